// How the loopback proxy answers a fresh client while hostile local programs flood it: the time
// from connecting to the end of a plain request's answer (the proxy dials the target itself,
// there being no exit device), idle and under each flood, with the proxy process's threads,
// resident memory and descriptors. The flooders are forked children, so that their sockets do
// not count against the proxy's process, which runs with a service's usual 1,024 descriptors.
// The first row asks the target without the proxy: the ceiling of the path.
//
// usage: proxy_flood_bench [N]   (connections per flood, default 1100)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/proxy/local_proxy.h"
#include "internal/daemon/proxy/serve.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  long threads = 0;
  double rss_mib = 0;
  long fds = 0;
};

Figures Measure() {
  Figures f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = std::atol(line.c_str() + 6) / 1024.0;
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) f.fds += e->d_name[0] != '.';
    closedir(d);
    --f.fds;  // the folder's own descriptor
  }
  return f;
}

int Connect(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One request as a fresh client makes it; its answer's time, or a negative one on failure.
double Ask(uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  int s = Connect(port);
  if (s < 0) return -1;
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  bool ok = WriteAll(s, request);
  char buf[4096];
  while (ok) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\r\n\r\nserved") != std::string::npos) break;
  }
  close(s);
  if (!ok || !got.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Row(const char* what, std::vector<double> ms, const Figures& f) {
  size_t failed = 0;
  std::vector<double> good;
  for (double v : ms) {
    if (v < 0) {
      ++failed;
    } else {
      good.push_back(v);
    }
  }
  std::sort(good.begin(), good.end());
  auto at = [&](double q) {
    return good.empty() ? 0.0 : good[std::min(good.size() - 1, size_t(q * good.size()))];
  };
  std::printf("  %-44s %8.2f %8.2f %8.2f %6zu %8ld %9.1f %6ld\n", what, at(0.5), at(0.99),
              good.empty() ? 0.0 : good.back(), failed, f.threads, f.rss_mib, f.fds);
  std::fflush(stdout);
}

// The floods, each in a child process, running until killed.
enum class Flood { kIdle, kHeads, kGarbage, kCarry };

[[noreturn]] void RunFlood(Flood kind, int n, uint16_t proxy, uint16_t target, uid_t uid,
                           gid_t gid) {
  if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(4);
  signal(SIGPIPE, SIG_IGN);
  const std::string carry =
      "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (kind == Flood::kGarbage) {
    // Malformed requests back to back: both Content-Length and Transfer-Encoding.
    const std::string bad = "POST http://127.0.0.1:" + std::to_string(target) +
                            "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    char buf[512];
    for (;;) {
      int s = Connect(proxy);
      if (s < 0) continue;
      if (WriteAll(s, bad)) {
        shutdown(s, SHUT_WR);
        while (read(s, buf, sizeof buf) > 0) {
        }
      }
      close(s);
    }
  }
  // Holds n connections: silent, with an unfinished head that grows a byte a second, or carrying
  // a CONNECT; one the proxy ends is opened again at once.
  auto open = [&] {
    int s = Connect(proxy);
    if (s < 0) return -1;
    if (kind == Flood::kHeads) (void)WriteAll(s, "GET http://127.0.0.1:9/ HTTP/1.1\r\nX-Slow: ");
    if (kind == Flood::kCarry) (void)WriteAll(s, carry);
    return s;
  };
  std::vector<pollfd> fds(static_cast<size_t>(n));
  for (auto& p : fds) p = pollfd{open(), POLLIN, 0};
  auto last_byte = Clock::now();
  char buf[4096];
  for (;;) {
    for (auto& p : fds) {
      if (p.fd < 0) p.fd = open();
    }
    poll(fds.data(), fds.size(), 100);
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (read(p.fd, buf, sizeof buf) <= 0) {
        close(p.fd);
        p.fd = -1;
      }
    }
    if (kind == Flood::kHeads && Clock::now() - last_byte > std::chrono::seconds(1)) {
      for (auto& p : fds) {
        if (p.fd >= 0) (void)!write(p.fd, "a", 1);
      }
      last_byte = Clock::now();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1100;
  constexpr int kSamples = 100;
  signal(SIGPIPE, SIG_IGN);
  // A service's usual table: what the floods would fill without the proxy's caps.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1024);
  setrlimit(RLIMIT_NOFILE, &lim);

  // The target: answers every request with a short body.
  auto web = base::http::Server::New(
      [](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("served"); });
  auto web_l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!web_l) return 1;
  const uint16_t target = (*web_l)->LocalAddr().IPPort()->Port();
  base::TaskHandle web_task = base::Go("web", [web, l = *web_l] { (void)web->Serve(l); });

  // The proxy: no device names, no exit, so every request is dialled from here.
  proxy::Router router;
  router.exit = [] { return std::string(); };
  proxy::Opener opener = [](std::string_view) -> proxy::OpenFunc {
    return [](const base::Context&,
              const proxy::Target&) -> base::Result<std::shared_ptr<proxy::Stream>> {
      return base::Fail(base::NewError("no tunnels here"));
    };
  };
  auto proxy_l = proxy::Listen(0);
  if (!proxy_l) return 1;
  const uint16_t port = (*proxy_l)->LocalAddr().IPPort()->Port();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskHandle serve = base::Go("proxy", [&, l = *proxy_l] {
    base::Error err = proxy::ServeProxy(ctx, l, router, opener, nullptr, nullptr);
    if (err) std::fprintf(stderr, "proxy stopped: %s\n", err.Message().c_str());
  });

  const std::string direct = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string proxied =
      "GET http://127.0.0.1:" + std::to_string(target) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  auto sample = [&](uint16_t to, const std::string& request) {
    std::vector<double> ms;
    for (int i = 0; i < kSamples; ++i) {
      ms.push_back(Ask(to, request));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ms;
  };

  std::printf(
      "proxy_flood_bench: a fresh client's request, %d samples (ms); %d connections per flood\n",
      kSamples, n);
  std::printf("  %-44s %8s %8s %8s %6s %8s %9s %6s\n", "", "p50", "p99", "max", "failed", "threads",
              "RSS (MiB)", "fds");
  Row("target without the proxy (path ceiling)", sample(target, direct), Measure());
  Row("proxy, idle (reference)", sample(port, proxied), Measure());

  uid_t other_uid = 0;
  gid_t other_gid = 0;
  if (geteuid() == 0) {
    if (passwd* nobody = getpwnam("nobody")) {
      other_uid = nobody->pw_uid;
      other_gid = nobody->pw_gid;
    }
  }
  struct Case {
    const char* what;
    Flood kind;
    bool other_user;
  };
  const Case cases[] = {
      {"idle connections, same user", Flood::kIdle, false},
      {"idle connections, another user", Flood::kIdle, true},
      {"unfinished heads, a byte a second, same user", Flood::kHeads, false},
      {"malformed requests back to back, same user", Flood::kGarbage, false},
      {"CONNECT tunnels held, another user", Flood::kCarry, true},
  };
  for (const Case& c : cases) {
    if (c.other_user && other_uid == 0) {
      std::printf("  %-44s (needs root and the user nobody)\n", c.what);
      continue;
    }
    pid_t child = fork();
    if (child == 0) {
      RunFlood(c.kind, n, port, target, c.other_user ? other_uid : 0, c.other_user ? other_gid : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> ms = sample(port, proxied);
    Row(c.what, ms, Measure());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Row("proxy, idle again", sample(port, proxied), Measure());

  cancel();
  serve.Join();
  (void)web->Close();
  web_task.Join();
  return 0;
}
