// Two vantrel processes of one account on this machine, each with its own --config and proxy
// port, against the development control server on loopback; a web server of the bench's own on
// loopback stands for what the second device serves. Through the first device's local proxy:
// - the first request with no tunnel up, from sending it to its first byte (the tunnel's whole
//   making: directory, signaling, ICE on loopback, DTLS, SCTP, the stream and its status), beside
//   the same request once the tunnel is up and beside it sent straight to the web server;
// - one TCP connection's throughput through the proxy and the tunnel, beside the same bytes
//   fetched straight from the web server over loopback TCP in the same run (the ceiling of the
//   machine's own path; the tunnel's own ceiling is the data channel bench's).
// Each cold run starts both daemons afresh, so that no tunnel is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/test_peer.h"
#include "bench/daemon/bench_processes.h"
#include "internal/daemon/state/state.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;
using benchdaemon::Started;

namespace {

constexpr int kColdRuns = 5;
constexpr int kBulkRuns = 3;
constexpr size_t kBlob = 64u << 20;
constexpr auto kIOLimit = std::chrono::seconds(60);

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Fail(const std::string& why) {
  std::printf("failed: %s\n", why.c_str());
  return 1;
}

int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port free right now.
int FreePort() {
  int port = 0;
  const int fd = Listen(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The bench's web server: "/" answers a short page, "/blob" kBlob bytes; one request per
// connection.
class WebServer {
 public:
  WebServer() : fd_(Listen(&port_)) {
    if (fd_ >= 0) loop_ = std::thread([this] { Serve(); });
  }
  ~WebServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (loop_.joinable()) loop_.join();
    close(fd_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return fd_ >= 0 ? port_ : 0; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([c] { Answer(c); });
    }
  }
  static void Answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const bool blob = req.find(" /blob ") != std::string::npos;
    const std::string body = blob ? std::string() : "hello from the second device\n";
    const size_t length = blob ? kBlob : body.size();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                             "\r\nConnection: close\r\n\r\n";
    bool ok = WriteAll(c, head.data(), head.size()) && WriteAll(c, body.data(), body.size());
    static const std::string chunk(64 << 10, 'v');
    for (size_t left = blob ? kBlob : 0; ok && left > 0;) {
      const size_t n = std::min(left, chunk.size());
      ok = WriteAll(c, chunk.data(), n);
      left -= n;
    }
    shutdown(c, SHUT_WR);
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> conns_;
};

struct Fetched {
  double first_byte_ms = 0;
  double total_ms = 0;
  size_t bytes = 0;
  std::string head;
};

// Sends one request on a fresh connection to `port` and reads the answer to its end.
std::optional<Fetched> Fetch(int port, const std::string& request) {
  const auto t0 = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  Fetched f;
  if (!WriteAll(fd, request.data(), request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::vector<char> buf(256 << 10);
  const auto deadline = t0 + kIOLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close(fd);
      return std::nullopt;
    }
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (f.bytes == 0) f.first_byte_ms = Millis(Clock::now() - t0);
    if (f.head.size() < 256) f.head.append(buf.data(), std::min<size_t>(n, 256));
    f.bytes += static_cast<size_t>(n);
  }
  f.total_ms = Millis(Clock::now() - t0);
  close(fd);
  return f;
}

std::string Get(const std::string& host, int port, const std::string& path, bool via_proxy) {
  const std::string authority = host + ":" + std::to_string(port);
  const std::string target = via_proxy ? "http://" + authority + path : path;
  return "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
}

bool Answered(const std::optional<Fetched>& f) {
  return f && f->head.starts_with("HTTP/1.1 200");
}

// Waits until something accepts on the port, at most 30 s.
bool Accepting(int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main() {
  for (const char* bin : {VANTREL_BIN, VANTREL_CONTROL_BIN}) {
    if (access(bin, X_OK) != 0) {
      std::printf("skipped: %s is not built\n", bin);
      return 0;
    }
  }
  char tmpl[] = "/tmp/daemon_proxy_bench_XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{tmp};

  base::http::testing::Peer server;
  const std::string url = benchdaemon::StartControl(server, VANTREL_CONTROL_BIN, tmp + "/control");
  if (url.empty()) return Fail("vantrel-control did not start");
  std::optional<std::string> token =
      benchdaemon::SignUp(url, "bench@example.com", "correct horse battery");
  if (!token) return Fail("sign-up failed");
  const int proxy_a = FreePort();
  const int proxy_b = FreePort();
  // Each device's proxy on a port of its own, from its settings: --proxy would also choose an
  // exit, whose tunnel opens at start.
  for (auto [who, port] : {std::pair{"/a", proxy_a}, std::pair{"/b", proxy_b}}) {
    state::State st;
    st.token = *token;
    if (base::Error err = state::Save(tmp + who, st)) return Fail(err.Message());
    std::ofstream(tmp + who + "/settings.json") << R"({"proxy_port": )" << port << "}";
  }
  WebServer web;
  if (web.port() == 0) return Fail("the web server did not listen");
  const std::vector<std::string> env = {"VANTREL_SERVER_URL=" + url,
                                        "VANTREL_STUN_URL=stun:127.0.0.1:3478"};
  const std::string host = "bench-b.vantrel.internal";
  auto start = [&](const std::string& who) {
    return std::make_unique<Started>(
        std::vector<std::string>{VANTREL_BIN, "--config", tmp + "/" + who, "--name", "bench-" + who},
        env);
  };

  std::vector<double> cold_ms, warm_ms, direct_ms, tunnel_mbps, loopback_mbps;
  for (int run = 0; run < kColdRuns; ++run) {
    // b first, so that a's directory lists it online.
    auto b = start("b");
    if (!b->ok() || !b->WaitFor("registered as device ")) return Fail("device b did not start");
    auto a = start("a");
    if (!a->ok() || !a->WaitFor("registered as device ")) return Fail("device a did not start");
    if (!Accepting(proxy_a)) return Fail("a's proxy never listened");

    std::optional<Fetched> cold = Fetch(proxy_a, Get(host, web.port(), "/", true));
    if (!Answered(cold)) return Fail("the first request through the proxy was not answered");
    cold_ms.push_back(cold->first_byte_ms);
    std::optional<Fetched> warm = Fetch(proxy_a, Get(host, web.port(), "/", true));
    if (!Answered(warm)) return Fail("the second request through the proxy was not answered");
    warm_ms.push_back(warm->first_byte_ms);
    std::optional<Fetched> direct = Fetch(web.port(), Get("127.0.0.1", web.port(), "/", false));
    if (!Answered(direct)) return Fail("the web server did not answer");
    direct_ms.push_back(direct->first_byte_ms);

    if (run == 0) {
      for (int i = 0; i < kBulkRuns; ++i) {
        std::optional<Fetched> via = Fetch(proxy_a, Get(host, web.port(), "/blob", true));
        if (!Answered(via) || via->bytes < kBlob) return Fail("the blob did not come through");
        tunnel_mbps.push_back(via->bytes * 8 / (via->total_ms / 1000) / 1e6);
        std::optional<Fetched> lo = Fetch(web.port(), Get("127.0.0.1", web.port(), "/blob", false));
        if (!Answered(lo) || lo->bytes < kBlob) return Fail("the blob did not come over loopback");
        loopback_mbps.push_back(lo->bytes * 8 / (lo->total_ms / 1000) / 1e6);
      }
    }
    if (a->Stop() != 0 || b->Stop() != 0) return Fail("a daemon did not stop cleanly on SIGTERM");
  }

  std::printf("first request with no tunnel up, to its first byte through the proxy: median %.1f ms "
              "(%d runs)\n",
              Median(cold_ms), kColdRuns);
  std::printf("  the same request with the tunnel up: median %.2f ms; straight to the web server: "
              "median %.3f ms\n",
              Median(warm_ms), Median(direct_ms));
  std::printf("one TCP connection's throughput, %zu MiB through the proxy and the tunnel: median "
              "%.0f Mbit/s (%d runs)\n",
              kBlob >> 20, Median(tunnel_mbps), kBulkRuns);
  std::printf("  the same bytes over loopback TCP: median %.0f Mbit/s\n", Median(loopback_mbps));
  std::printf("note: a cold request costs %.1f ms against %.2f ms once the tunnel is up; the tunnel "
              "carries %.0f Mbit/s against loopback TCP's %.0f Mbit/s (%.1f%%)\n",
              Median(cold_ms), Median(warm_ms), Median(tunnel_mbps), Median(loopback_mbps),
              100 * Median(tunnel_mbps) / Median(loopback_mbps));
  return 0;
}
