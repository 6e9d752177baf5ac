// The loopback web API under a flood of authorised event streams: one thread of this benchmark
// asks for N streams (all with the right token) and reads whatever they send, while the daemon's
// picture changes every 50 ms. The table gives the server's threads and resident memory alone and
// with the flood, and a fresh client's latency (each request on a new connection) for the status
// route and for a new event stream (time to its first event, or to its refusal) while idle and
// while the flood runs. The flood thread is this process's own and is counted in its figures.
//
// usage: localapi_streams_bench [N]   (default 2000)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/localapi/localapi.h"
#include "internal/daemon/screen/joiner.h"

using namespace vantrel;
using namespace std::chrono_literals;
namespace net = base::net;

namespace {

struct Usage {
  long threads = 0;
  double rss_mib = 0;
};

Usage Measure() {
  Usage u;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::atol(line.c_str() + 6) / 1024.0;
  }
  return u;
}

// A directory of 16 devices whose first one is renamed by every change.
struct Directory {
  std::mutex mu;
  int version = 0;

  std::shared_ptr<const screen::Joiner> Joiner() {
    auto j = std::make_shared<screen::Joiner>();
    j->self_id = [] { return std::string("self"); };
    j->dir = [this](const base::Context&)
        -> base::Result<std::shared_ptr<const std::vector<client::Device>>> {
      auto list = std::make_shared<std::vector<client::Device>>(16);
      std::lock_guard lk(mu);
      for (size_t i = 0; i < list->size(); ++i) {
        (*list)[i].device_id = i == 0 ? "self" : "dev-" + std::to_string(i);
        (*list)[i].name = "device-" + std::to_string(i) + "-" + std::to_string(version);
        (*list)[i].online = true;
      }
      return list;
    };
    return j;
  }
  void Change() {
    std::lock_guard lk(mu);
    ++version;
  }
};

std::string Request(const std::string& path, const std::string& addr, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + token +
         "\r\n\r\n";
}

// One request on a new connection: the time until `until` has arrived (or the connection ended),
// and the status line's code.
struct Timed {
  double ms = -1;
  int status = 0;
};

Timed Ask(const std::string& addr, const std::string& token, const std::string& path,
          const std::string& until) {
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  auto c = net::Dial(base::Background(), "tcp", addr);
  if (!c) return t;
  (void)(*c)->SetDeadline(base::RealClock().Now().Add(5s));
  if ((*c)->Write(Request(path, addr, token))) return t;
  std::string got;
  char buf[16 << 10];
  while (true) {
    auto n = (*c)->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) break;
    got.append(buf, *n);
    if (got.size() >= 12 && t.status == 0) t.status = std::atoi(got.c_str() + 9);
    if (t.status != 0 && t.status != 200) break;
    if (got.find(until) != std::string::npos) break;
  }
  (void)(*c)->Close();
  if (t.status != 0) {
    t.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  return t;
}

struct Latency {
  double median = -1, p99 = -1, max = -1;
  int failed = 0;
  std::string statuses;
};

Latency Fresh(const std::string& addr, const std::string& token, const std::string& path,
              const std::string& until, int n) {
  std::vector<double> ms;
  Latency l;
  int ok = 0, refused = 0;
  for (int i = 0; i < n; ++i) {
    Timed t = Ask(addr, token, path, until);
    if (t.ms < 0) {
      ++l.failed;
      continue;
    }
    ms.push_back(t.ms);
    (t.status == 200 ? ok : refused)++;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    l.median = ms[ms.size() / 2];
    l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    l.max = ms.back();
  }
  l.statuses = std::to_string(ok) + " ok";
  if (refused) l.statuses += ", " + std::to_string(refused) + " refused";
  if (l.failed) l.statuses += ", " + std::to_string(l.failed) + " no answer";
  return l;
}

// Asks for n event streams and reads them until stopped.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::atomic<int> refused{0};
  std::atomic<int> asked{0};
  base::TaskHandle task;

  Flood(const std::string& addr, const std::string& token, int n) {
    task = base::Go("streams flood", [this, addr, token, n] {
      std::vector<std::shared_ptr<net::Conn>> conns;
      std::vector<pollfd> fds;
      std::vector<bool> counted;
      const std::string req = Request("/v1/events", addr, token);
      for (int i = 0; i < n && !stop; ++i) {
        auto c = net::Dial(base::Background(), "tcp", addr);
        if (!c) break;
        (void)(*c)->Write(req);
        auto sock = std::dynamic_pointer_cast<net::SocketConn>(*c);
        conns.push_back(*c);
        fds.push_back(pollfd{sock->Fd(), POLLIN, 0});
        counted.push_back(false);
        ++asked;
      }
      char buf[64 << 10];
      while (!stop) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (!counted[i] && got >= 12) {
            counted[i] = true;
            (std::atoi(buf + 9) == 200 ? open : refused)++;
          }
          if (got == 0) fds[i].fd = -1;  // closed by the server: poll skips it
        }
      }
      for (auto& c : conns) (void)c->Close();
    });
  }
  ~Flood() {
    stop = true;
    task.Join();
  }
};

void PrintLatency(const char* when, const Latency& state, const Latency& events) {
  std::printf("  %-30s %8.2f %8.2f %8.2f   %8.2f %8.2f %8.2f   %s / %s\n", when, state.median,
              state.p99, state.max, events.median, events.p99, events.max, state.statuses.c_str(),
              events.statuses.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  constexpr int kFresh = 200;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(2 * n + 100)) {
    std::fprintf(stderr,
                 "localapi_streams_bench: %d streams need %d descriptors, the limit is %lu\n", n,
                 2 * n + 100, static_cast<unsigned long>(lim.rlim_cur));
    return 1;
  }

  auto made = localapi::Server::New(base::Logger(), nullptr);
  if (!made) return 1;
  std::shared_ptr<localapi::Server> server = *made;
  Directory dir;
  server->Attach(dir.Joiner());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = server->Serve(ctx, 0);
  if (!served) return 1;
  const std::string addr = served->first;
  const std::string url = server->URL();
  const std::string token = url.substr(url.find("token=") + 6);

  std::printf(
      "loopback web API, %d authorised event streams asked for (at most %zu served), the "
      "picture changing every 50 ms\n",
      n, localapi::kMaxEventStreams);
  std::printf("  %-30s %8s %10s %8s %8s\n", "", "threads", "RSS MiB", "streams", "refused");
  const Usage alone = Measure();
  std::printf("  %-30s %8ld %10.1f %8d %8d\n", "server alone", alone.threads, alone.rss_mib, 0, 0);

  std::printf(
      "\nfresh client, %d requests each on a new connection: GET /v1/state (ms) and a new "
      "event stream's first event or refusal (ms)\n",
      kFresh);
  std::printf("  %-30s %8s %8s %8s   %8s %8s %8s   %s\n", "while", "med", "p99", "max", "med",
              "p99", "max", "statuses");
  PrintLatency("idle", Fresh(addr, token, "/v1/state", "}\n", kFresh),
               Fresh(addr, token, "/v1/events", "\n\n", kFresh));

  std::atomic<bool> changing{true};
  auto changer = base::Go("changes", [&] {
    while (changing) {
      dir.Change();
      server->Changed();
      std::this_thread::sleep_for(50ms);
    }
  });
  {
    Flood flood(addr, token, n);
    while (flood.open + flood.refused < flood.asked || flood.asked < n) {
      std::this_thread::sleep_for(50ms);
      if (flood.stop) break;
    }
    std::this_thread::sleep_for(1s);  // a few publish passes to every stream
    const Usage with = Measure();
    std::printf("  (with the flood: %ld threads, %.1f MiB, %d streams open, %d refused)\n",
                with.threads, with.rss_mib, flood.open.load(), flood.refused.load());
    PrintLatency("flood of streams", Fresh(addr, token, "/v1/state", "}\n", kFresh),
                 Fresh(addr, token, "/v1/events", "\n\n", kFresh));
  }
  changing = false;
  changer.Join();
  std::this_thread::sleep_for(500ms);
  PrintLatency("idle again", Fresh(addr, token, "/v1/state", "}\n", kFresh),
               Fresh(addr, token, "/v1/events", "\n\n", kFresh));
  cancel();
  served->second();
  return 0;
}
