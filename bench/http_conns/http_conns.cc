// What an HTTP server costs per connection: threads, resident memory and descriptors of this
// process, and how long another client waits for an answer, while a client (a forked child, so
// that its sockets are not counted) holds N connections open and silent, then idle between
// requests, then each sending a body slowly, then each with a request in progress in its handler.
// The first row is the server alone, the reference the others are read against.
//
// usage: http_conns_bench [N]   (default 2000)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"

using namespace vantrel::base;

namespace {

// Bytes each slow body announces; the client sends a little of it, then a byte now and then.
constexpr int kSlowBody = 16384;
constexpr int kSlowStart = 100;

struct Figures {
  long threads = 0;
  double rss_mib = 0;
  long fds = 0;
  double p50_ms = 0, p99_ms = 0;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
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

// Reads until `marker` has come (or the peer closed).
bool ReadUntil(int fd, const char* marker) {
  std::string got;
  char buf[512];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// One request of another client on a connection of its own, from connect to the answer's end:
// milliseconds, or -1 when it failed.
double OneRequest(uint16_t port) {
  auto start = std::chrono::steady_clock::now();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            WriteAll(s, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
            ReadUntil(s, "hello");
  if (s >= 0) close(s);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

Figures Measure(uint16_t port) {
  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < 100; ++i) lat.push_back(OneRequest(port));
  std::sort(lat.begin(), lat.end());
  f.p50_ms = lat[lat.size() / 2];
  f.p99_ms = lat[lat.size() * 99 / 100];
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

void Print(const char* what, const Figures& f) {
  std::printf("  %-34s %8ld %10.1f %12ld %9.2f %9.2f\n", what, f.threads, f.rss_mib, f.fds,
              f.p50_ms, f.p99_ms);
  std::fflush(stdout);
}

// The client, in the child: one step per byte from the parent, a byte back after each.
[[noreturn]] void Client(int n, uint16_t port, int cmd, int done) {
  std::vector<int> socks;
  sockaddr_in sa = Loopback(port);
  char c;
  auto step_done = [&] {
    c = 1;
    if (write(done, &c, 1) != 1) _exit(3);
  };
  auto next = [&] {
    if (read(cmd, &c, 1) != 1) _exit(0);
  };
  for (int i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(4);
    socks.push_back(s);
  }
  step_done();
  next();
  for (int s : socks) {
    if (!WriteAll(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") || !ReadUntil(s, "hello")) _exit(5);
  }
  step_done();
  next();
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSlowBody) +
      "\r\n\r\n";
  for (int s : socks) {
    if (!WriteAll(s, head + std::string(kSlowStart, 'b'))) _exit(6);
  }
  step_done();
  // A byte on every connection every 50 ms until the parent has measured.
  int sent = kSlowStart;
  fcntl(cmd, F_SETFL, O_NONBLOCK);
  while (read(cmd, &c, 1) != 1) {
    if (sent + 1 < kSlowBody) {
      for (int s : socks) {
        if (!WriteAll(s, "b")) _exit(7);
      }
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fcntl(cmd, F_SETFL, 0);
  for (int s : socks) {
    if (!WriteAll(s, std::string(kSlowBody - sent, 'b')) || !ReadUntil(s, "uploaded")) _exit(8);
  }
  step_done();
  next();
  for (int s : socks) {
    if (!WriteAll(s, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")) _exit(9);
  }
  step_done();
  next();
  for (int s : socks) {
    if (!ReadUntil(s, "released")) _exit(10);
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4 * n + 256));
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<int> waiting{0}, uploads{0};
  auto release = std::make_shared<Signal>();
  http::ServeMux mux;
  mux.Handle("GET /hello", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("hello"); });
  mux.Handle("POST /upload", [&](http::ResponseWriter& w, http::Request& r) {
    ++uploads;
    std::string body;
    (void)ReadAll(*r.body_reader, &body);
    (void)w.Write(body.size() == kSlowBody ? "uploaded" : "short");
  });
  mux.Handle("GET /wait", [&](http::ResponseWriter& w, http::Request& r) {
    ++waiting;
    Select({OnDone(r.ctx), OnSignal(*release)});
    (void)w.Write("released");
  });
  http::ServerOptions opts;
  opts.max_conns = static_cast<size_t>(n) + 64;
  opts.read_timeout = std::chrono::seconds(120);
  auto server = http::Server::New(mux.AsHandler(), opts);
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  const uint16_t port = (*listener)->LocalAddr().IPPort()->Port();
  TaskHandle serve = Go("serve", [server, l = *listener] { (void)server->Serve(l); });

  std::printf(
      "http_conns_bench: %d connections     threads  RSS (MiB)  descriptors  "
      "another client's answer p50 p99 (ms)\n",
      n);
  // Settles first, so that the figures are not those of a moment in between.
  auto settle = [](auto ready) {
    for (int i = 0; i < 3000 && !ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  Print("server alone (reference)", Measure(port));

  int cmd[2], done[2];
  if (pipe(cmd) != 0 || pipe(done) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(cmd[1]);
    close(done[0]);
    Client(n, port, cmd[0], done[1]);
  }
  close(cmd[0]);
  close(done[1]);
  char c = 1;
  auto wait_child = [&] { return read(done[0], &c, 1) == 1; };
  auto next = [&] { return write(cmd[1], &c, 1) == 1; };

  if (!wait_child()) return 2;
  settle([&] { return server->ConnCount() == static_cast<size_t>(n); });
  Print("open, no request yet", Measure(port));
  if (!next() || !wait_child()) return 2;
  settle([] { return true; });
  Print("idle keep-alive between requests", Measure(port));
  if (!next() || !wait_child()) return 2;
  settle([] { return true; });
  Print("each sending a body slowly", Measure(port));
  if (!next() || !wait_child()) return 2;
  if (uploads.load() != n) std::fprintf(stderr, "%d uploads ran, not %d\n", uploads.load(), n);
  if (!next() || !wait_child()) return 2;
  settle([&] { return waiting.load() == n; });
  Print("each with a request in its handler", Measure(port));
  release->Raise();
  next();
  int status = 0;
  waitpid(child, &status, 0);
  (void)server->Close();
  serve.Join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "client failed (status %d)\n", status);
    return 3;
  }
  return 0;
}
