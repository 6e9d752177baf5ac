// l3_bench: the stack on a TUN with the tunnel twin behind it, as a program on this machine sees
// a device of the account, beside the same servers reached directly, all in one run:
//
//   connect    the time from connect() to the first echoed byte: direct to a TCP echo on
//              loopback; through the stack and the twin (the far side dials the same echo); and
//              the twin alone (open a stream, wait for the status, echo a byte): the ceiling of
//              the path of our own without the TUN and the stack
//   bulk       1 GiB fetched by curl from an HTTP server on loopback, direct and through the
//              stack and the twin; and the twin alone reading the same 1 GiB off a stream
//   idle       1,000 idle connections held through the twin alone, then through the stack and
//              the twin: the process's memory (RSS) and threads per connection, and the tasks
//              of the stack's own package per connection
//
// Runs in a network namespace of its own (the wrapper runs it under `unshare -n`; root only).
//   l3_bench [CONNECTS [IDLE]]     (300 and 1000 by default)
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/l3/l3test/openers.h"
#include "internal/daemon/l3/stack.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/tun/tun.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kHTTPPort = 8080;
constexpr uint64_t kBulk = 1ull << 30;

bool Run(std::vector<std::string> argv, std::string* out = nullptr) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::minutes(5);
  o.combine_output = true;
  auto r = base::proc::Run(base::Background(), o);
  if (out) *out = r.stdout_data;
  if (!r.Ok()) std::fprintf(stderr, "l3_bench: %s: %s\n", r.CommandLine().c_str(), r.stdout_data.c_str());
  return r.Ok();
}

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("l3_bench: listen");
    std::exit(1);
  }
  return fd;
}

// A TCP echo on one epoll thread, for any number of connections.
void EchoServer(int lfd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> evs(256);
  char buf[65536];
  for (;;) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event e{EPOLLIN, {.fd = c}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fd);
        continue;
      }
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::write(fd, buf + off, static_cast<size_t>(r - off));
        if (w <= 0) break;
        off += w;
      }
    }
  }
}

// An HTTP server that answers every request with kBulk bytes, a thread per connection.
void HTTPServer(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) {
          ::close(c);
          return;
        }
        req.append(buf, static_cast<size_t>(r));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBulk) +
                         "\r\nConnection: close\r\n\r\n";
      (void)!::write(c, head.data(), head.size());
      static const std::vector<char> block(1 << 20, 'v');
      for (uint64_t sent = 0; sent < kBulk;) {
        ssize_t w = ::write(c, block.data(), block.size());
        if (w <= 0) break;
        sent += static_cast<uint64_t>(w);
      }
      ::close(c);
    }).detach();
  }
}

// connect() to the first echoed byte, in microseconds; the socket stays open in *fd when given.
double ConnectEcho(const std::string& ip, uint16_t port, int* keep = nullptr) {
  const auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("l3_bench: connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char b = 'x';
  if (::write(fd, &b, 1) != 1 || ::read(fd, &b, 1) != 1) {
    std::fprintf(stderr, "l3_bench: no echo from %s\n", ip.c_str());
    std::exit(1);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (keep) {
    *keep = fd;
  } else {
    ::close(fd);
  }
  return us;
}

// Stream open, status and one echoed byte through the twin alone, in microseconds.
double TwinEcho(const proxy::OpenFunc& open, std::shared_ptr<proxy::Stream>* keep = nullptr) {
  const auto t0 = Clock::now();
  auto s = open(base::Background(), proxy::Target{"nas.vantrel.internal", kEchoPort});
  if (!s) {
    std::fprintf(stderr, "l3_bench: twin open: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  uint8_t b = 'x';
  std::vector<uint8_t> buf(proxy::kMaxMessage);
  if (!(*s)->Write(std::span<const uint8_t>(&b, 1)) || !(*s)->Read(buf)) {
    std::fprintf(stderr, "l3_bench: no echo through the twin\n");
    std::exit(1);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (keep) {
    *keep = *s;
  } else {
    (void)(*s)->Close();
  }
  return us;
}

void PrintLatency(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-34s median %8.0f us   p90 %8.0f us   max %8.0f us\n", what, v[v.size() / 2],
              v[v.size() * 9 / 10], v.back());
}

struct Usage {
  long rss_kib = 0;
  long threads = 0;
  long l3_tasks = 0;
};

Usage Now() {
  ::malloc_trim(0);
  Usage u;
  std::ifstream f("/proc/self/status");
  std::string key;
  long v;
  std::string line;
  while (std::getline(f, line)) {
    if (std::sscanf(line.c_str(), "VmRSS: %ld", &v) == 1) u.rss_kib = v;
    if (std::sscanf(line.c_str(), "Threads: %ld", &v) == 1) u.threads = v;
  }
  for (const base::TaskInfo& t : base::LiveTasks()) {
    if (t.origin.find("daemon/l3") != std::string::npos) u.l3_tasks++;
  }
  return u;
}

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  const int connects = argc > 1 ? std::atoi(argv[1]) : 300;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (::geteuid() != 0) {
    std::printf("l3_bench: skipped: needs root\n");
    return 77;
  }
  rlimit rl{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (!Run({"ip", "link", "set", "lo", "up"})) return 1;
  std::thread(EchoServer, Listen(kEchoPort)).detach();
  std::thread(HTTPServer, Listen(kHTTPPort)).detach();

  proxytest::TwinTunnels twin{proxytest::TwinTunnelsOptions{}};
  const proxy::Router router = l3test::OneDeviceRouter("nas", "peer-b");
  const proxy::OpenFunc open = l3test::OpenVia(router, twin.a);
  auto dev = tun::Create("vantrel0");
  if (!dev) {
    std::fprintf(stderr, "l3_bench: %s\n", dev.error().Message().c_str());
    return 1;
  }
  if (!Run({"ip", "addr", "add", "198.18.0.1/15", "dev", "vantrel0"})) return 1;
  auto st = l3::Stack::Make();
  st->names = l3::NewNames();
  st->suffix = "vantrel.internal";
  st->carry = [](const base::Context&, const std::string& name) {
    return name == "nas" ? l3::CarriedByDevice : l3::NotCarried;
  };
  st->open = open;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  if (base::Error e = st->Start(ctx, *dev)) {
    std::fprintf(stderr, "l3_bench: %s\n", e.Message().c_str());
    return 1;
  }
  auto leased = st->names->Lease("nas.vantrel.internal");
  const std::string ip = leased->String();

  std::printf("l3_bench: the stack on a TUN with the tunnel twin behind it (nas = %s)\n", ip.c_str());
  std::printf("connect() to the first echoed byte, %d each:\n", connects);
  std::vector<double> direct, twin_only, stack;
  for (int i = 0; i < connects; i++) {
    direct.push_back(ConnectEcho("127.0.0.1", kEchoPort));
    twin_only.push_back(TwinEcho(open));
    stack.push_back(ConnectEcho(ip, kEchoPort));
  }
  PrintLatency("direct (kernel loopback)", direct);
  PrintLatency("twin alone (our ceiling)", twin_only);
  PrintLatency("through the stack and the twin", stack);

  Settle();
  std::printf("%d idle connections held:\n", idle);
  const Usage u0 = Now();
  std::vector<std::shared_ptr<proxy::Stream>> streams(static_cast<size_t>(idle));
  for (auto& s : streams) TwinEcho(open, &s);
  Settle();
  const Usage u1 = Now();
  for (auto& s : streams) (void)s->Close();
  streams.clear();
  Settle();
  const Usage u2 = Now();
  std::vector<int> fds(static_cast<size_t>(idle));
  for (int& fd : fds) ConnectEcho(ip, kEchoPort, &fd);
  Settle();
  const Usage u3 = Now();
  const double n = idle;
  std::printf("  %-34s %7.1f KiB RSS  %5.2f threads per connection\n", "through the twin alone",
              (u1.rss_kib - u0.rss_kib) / n, (u1.threads - u0.threads) / n);
  std::printf("  %-34s %7.1f KiB RSS  %5.2f threads per connection (%.2f of them the stack's)\n",
              "through the stack and the twin", (u3.rss_kib - u2.rss_kib) / n,
              (u3.threads - u2.threads) / n, (u3.l3_tasks - u2.l3_tasks) / n);
  std::printf("  %-34s %ld connections carried on readiness notices\n", "the stack's relay",
              static_cast<long>(st->Relayed()));
  for (int fd : fds) ::close(fd);

  Settle();
  std::printf("1 GiB over HTTP:\n");
  auto curl = [&](const char* what, const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    std::string out;
    if (!Run(argv, &out)) return;
    double size = 0, secs = 0;
    std::sscanf(out.c_str(), "%lf %lf", &size, &secs);
    std::printf("  %-34s %7.2f s  %8.1f MB/s%s\n", what, secs, size / secs / 1e6,
                size == static_cast<double>(kBulk) ? "" : "  (short!)");
  };
  curl("curl direct (kernel loopback)", {}, "http://127.0.0.1:8080/");
  {
    auto s = open(base::Background(), proxy::Target{"nas.vantrel.internal", kHTTPPort});
    if (s) {
      const auto t0 = Clock::now();
      (void)(*s)->Write(std::string_view("GET / HTTP/1.1\r\nHost: nas\r\n\r\n"));
      std::vector<uint8_t> buf(proxy::kMaxMessage);
      uint64_t got = 0;
      for (;;) {
        auto r = (*s)->Read(buf);
        if (!r) break;
        got += *r;
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("  %-34s %7.2f s  %8.1f MB/s\n", "twin alone (our ceiling)", secs, got / secs / 1e6);
      (void)(*s)->Close();
    }
  }
  curl("curl through the stack and the twin", {"--resolve", "nas.vantrel.internal:8080:" + ip},
       "http://nas.vantrel.internal:8080/");

  cancel();
  st->Wait();
  (void)(*dev)->Close();
  std::fflush(stdout);
  // The servers' threads run on: leave without unwinding them.
  std::_Exit(0);
}
