// sctp_path_bench: goodput and added queueing delay of one SCTP association over a lossy,
// delayed, rate-limited path, per congestion controller (plain Reno, loss-tolerant Reno, BBR),
// beside kernel TCP (cubic, reno, bbr) over the very same path in the same run.
//
//   sctp_path_bench [--seconds N] [--rtt MS] [--jitter MS] [--loss PERCENT] [--reorder PERCENT]
//                   [--rate MBIT] [--queue N] [--seed N] [--mib N] [--only NAME]
//
// The path: two network namespaces, each with a TUN device, bridged through the impairment
// relay (tools/impair) in this process: half the RTT of delay each way (give or take --jitter),
// random loss and reordering each way, and a bottleneck of --rate (0: none) with a drop-tail
// queue of --queue datagrams. Each flow runs for --seconds, or, with --mib, until the receiver
// has that many MiB (giving up after 900 s), and its goodput is the bytes over the time taken. Every flow crosses the
// same tunnel, so kernel TCP and SCTP (over UDP, as it runs under DTLS) meet the same loss,
// delay, rate and queue, in datagrams of the same size (the TUN MTU is the SCTP packet plus its
// UDP and IP headers). The relay carries UDP only, hence the tunnel: it is what lets the
// kernel's TCP be the reference.
//
// Queueing delay: a small UDP ping crosses the tunnel every 20 ms in both directions, through
// the same bottleneck queues as the flow; the figure is its round trip while the flow runs (the
// first quarter of the run, the start-up, left out) minus its round trip on the idle path just
// before. The SCTP runs also call Heartbeat once on the idle path and then once a second, as the
// daemon's health checks do; the heartbeats are what give loss-tolerant Reno its minimum RTT.
//
// Needs root (namespaces and TUN devices). The machine is shared: compare figures of one run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/udp_conn.h"
#include "bench/sctp/tunnel.h"
#include "tools/impair/relay.h"

namespace {

namespace net = vantrel::base::net;
namespace sctp = vantrel::sctp;
namespace impair = vantrel::impair;
using namespace vantrel::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPingPort = 7007, kTcpPort = 5001;

struct Opts {
  int seconds = 20;
  int rtt_ms = 50;
  int jitter_ms = 0;
  double loss_pct = 1;
  double reorder_pct = 0;
  double rate_mbit = 20;
  size_t queue = 200;
  uint64_t seed = 1;
  uint64_t mib = 0;  // 0: run for `seconds`
  std::string only;
};

constexpr auto kMibLimit = 900s;

impair::Settings PathSettings(const Opts& o) {
  impair::Settings s;
  s.loss = o.loss_pct / 100;
  s.reorder = o.reorder_pct / 100;
  s.delay = std::chrono::microseconds(o.rtt_ms * 1000 / 2);
  s.jitter = std::chrono::milliseconds(o.jitter_ms);
  s.rate = static_cast<uint64_t>(o.rate_mbit * 1e6 / 8);
  s.queue = o.queue;
  s.seed = o.seed;
  return s;
}

// --- The ping ---------------------------------------------------------------------------------

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An echo in B and a prober in A sending a small datagram every 20 ms; keeps every round trip
// with the time it came back.
class Ping {
 public:
  explicit Ping(const Tunnel& t) {
    echo_ = InNs(t.ns_b, [] { return UdpSocket(kAddrB, kPingPort); });
    probe_ = InNs(t.ns_a, [] { return UdpSocket(kAddrA, 0); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPingPort);
    inet_pton(AF_INET, kAddrB, &to.sin_addr);
    if (connect(probe_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect ping");
    echo_thread_ = std::thread([this] { Echo(); });
    probe_thread_ = std::thread([this] { Probe(); });
  }
  ~Ping() {
    stop_ = true;
    echo_thread_.join();
    probe_thread_.join();
    close(echo_);
    close(probe_);
  }

  // Round trips (ms) of the echoes that came back in [from, to).
  std::vector<double> Between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(mu_);
    std::vector<double> v;
    for (auto& [at, rtt] : samples_) {
      if (at >= from && at < to) v.push_back(rtt);
    }
    return v;
  }

 private:
  void Echo() {
    uint8_t buf[64];
    pollfd p{echo_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = recvfrom(echo_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        (void)sendto(echo_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  void Probe() {
    auto next = Clock::now();
    pollfd p{probe_, POLLIN, 0};
    while (!stop_) {
      auto now = Clock::now();
      if (now >= next) {
        int64_t t = now.time_since_epoch().count();
        uint8_t msg[32] = {};
        std::memcpy(msg, &t, sizeof t);
        (void)send(probe_, msg, sizeof msg, 0);
        next += 20ms;
      }
      int wait = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
      if (poll(&p, 1, wait) <= 0) continue;
      uint8_t buf[64];
      while (recv(probe_, buf, sizeof buf, 0) >= static_cast<ssize_t>(sizeof(int64_t))) {
        int64_t t;
        std::memcpy(&t, buf, sizeof t);
        auto back = Clock::now();
        std::lock_guard lk(mu_);
        samples_.emplace_back(back, Ms(back - Clock::time_point(Clock::duration(t))));
      }
    }
  }

  int echo_ = -1, probe_ = -1;
  std::atomic<bool> stop_{false};
  std::thread echo_thread_, probe_thread_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, double>> samples_;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// --- One run ----------------------------------------------------------------------------------

struct Figures {
  double mbps = 0;
  double idle_ms = 0, added_med_ms = 0, added_p95_ms = 0;
  double seconds = 0;
  bool short_of_mib = false;  // --mib: gave up before the receiver had it all
  std::string extra;
};

// The phases every run goes through once its flow is connected: a second of idle pings, then
// the transfer for o.seconds (or until o.mib MiB arrived) with the bytes the receiver counted
// sampled at its start and end.
template <typename StartFn, typename StopFn>
Figures Measure(const Opts& o, Ping& ping, std::atomic<uint64_t>& received, StartFn start,
                StopFn stop) {
  Figures f;
  auto idle_from = Clock::now();
  std::this_thread::sleep_for(1s);
  f.idle_ms = Quantile(ping.Between(idle_from, Clock::now()), 0.5);
  auto t0 = Clock::now();
  uint64_t b0 = received.load();
  start();
  auto run = std::chrono::seconds(o.seconds);
  if (o.mib > 0) {
    uint64_t want = b0 + (o.mib << 20);
    while (received.load() < want && Clock::now() - t0 < kMibLimit) {
      std::this_thread::sleep_for(5ms);
    }
    f.short_of_mib = received.load() < want;
    run = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
  } else {
    std::this_thread::sleep_for(run);
  }
  uint64_t b1 = std::min(received.load(), o.mib > 0 ? b0 + (o.mib << 20) : UINT64_MAX);
  auto t1 = Clock::now();
  stop();
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.mbps = static_cast<double>(b1 - b0) * 8 / f.seconds / 1e6;
  auto loaded = ping.Between(t0 + run / 4, t1);
  f.added_med_ms = Quantile(loaded, 0.5) - f.idle_ms;
  f.added_p95_ms = Quantile(loaded, 0.95) - f.idle_ms;
  return f;
}

// Kernel TCP with the named congestion control, A sending to B.
Figures TcpRun(const Opts& o, Tunnel& t, Ping& ping, const char* cc, bool* ok) {
  int ls = InNs(t.ns_b, [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kAddrB, &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) {
      Die("tcp listen");
    }
    return s;
  });
  int cs = InNs(t.ns_a, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  *ok = setsockopt(cs, IPPROTO_TCP, TCP_CONGESTION, cc, std::strlen(cc)) == 0;
  if (!*ok) {
    close(cs);
    close(ls);
    return {};
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kAddrB, &to.sin_addr);
  if (connect(cs, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("tcp connect");
  int as = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (as < 0) Die("tcp accept");
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    ssize_t n;
    while ((n = read(as, buf.data(), buf.size())) > 0) received += static_cast<uint64_t>(n);
  });
  std::atomic<bool> stopping{false};
  std::thread writer;
  Figures f = Measure(
      o, ping, received,
      [&] {
        writer = std::thread([&] {
          std::vector<uint8_t> msg(1 << 16, 7);
          while (!stopping && write(cs, msg.data(), msg.size()) > 0) {
          }
        });
      },
      [&] {
        stopping = true;
        shutdown(cs, SHUT_RDWR);
        shutdown(as, SHUT_RDWR);
        writer.join();
        reader.join();
      });
  close(cs);
  close(as);
  close(ls);
  return f;
}

// One association with the given controller, A sending to B in messages of 64 KiB with at most
// 1 MiB buffered (a data channel user with the low-threshold callback).
Figures SctpRun(const Opts& o, Tunnel& t, Ping& ping, const char* cc, bool loss_tolerant) {
  // The ports are known only once bound, so each side's socket comes first.
  auto a_sock = InNs(t.ns_a, [] { return *net::ListenPacket("udp4", std::string(kAddrA) + ":0"); });
  auto b_sock = InNs(t.ns_b, [] { return *net::ListenPacket("udp4", std::string(kAddrB) + ":0"); });
  for (auto& s : {a_sock, b_sock}) {
    (void)s->SetReadBuffer(4 << 20);
    (void)s->SetWriteBuffer(4 << 20);
  }
  auto ca = std::make_shared<sctp::UdpConn>(a_sock, *net::AddrPort::Parse(b_sock->LocalAddr().text));
  auto cb = std::make_shared<sctp::UdpConn>(b_sock, *net::AddrPort::Parse(a_sock->LocalAddr().text));
  auto options = [&](std::shared_ptr<net::Conn> conn, const char* name) {
    sctp::Config c;
    c.Name = name;
    c.CongestionControl = cc;
    return std::vector<sctp::ClientOption>{
        sctp::WithNetConn(std::move(conn)),
        sctp::WithLoggerFactory(std::make_shared<vantrel::base::LoggerFactory>(
            vantrel::base::NullSink(), vantrel::base::LogLevel::kError)),
        sctp::WithMTU(kSctpMTU), sctp::WithMaxReceiveBufferSize(4 << 20),
        sctp::WithLossTolerant(loss_tolerant), c};
  };
  auto fb = std::async(std::launch::async, [&] { return sctp::ClientWithOptions(options(cb, "b")); });
  auto a = sctp::ClientWithOptions(options(ca, "a"));
  auto b = fb.get();
  if (!a || !b) {
    std::fprintf(stderr, "sctp_path_bench: the handshake failed\n");
    std::exit(1);
  }
  auto stream = (*a)->OpenStream(1, sctp::PayloadTypeWebRTCBinary);
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    auto s = (*b)->AcceptStream();
    if (!s) return;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = (*s)->ReadSCTP(buf);
      if (r.err) break;
      received += r.n;
    }
  });
  // The first message opens the stream at B before the idle second.
  std::vector<uint8_t> msg(1 << 16, 7);
  (void)(*stream)->Write(std::span(msg).first(1));
  std::atomic<bool> stopping{false};
  std::thread writer, beat;
  std::vector<double> beats;
  auto heartbeat = [&] {
    auto [ctx, cancel] = vantrel::base::WithTimeout(vantrel::base::Background(), 2s);
    auto r = (*a)->Heartbeat(ctx);
    cancel();
    if (r) beats.push_back(Ms(*r));
  };
  Figures f = Measure(
      o, ping, received,
      [&] {
        heartbeat();  // on the idle path: the minimum RTT
        writer = std::thread([&] {
          auto& s = **stream;
          // The callback can still run after this thread ends, so what it touches is shared.
          struct Signal {
            std::mutex mu;
            std::condition_variable cv;
          };
          auto sig = std::make_shared<Signal>();
          constexpr uint64_t kHigh = 1 << 20;
          s.SetBufferedAmountLowThreshold(kHigh / 2);
          s.OnBufferedAmountLow([sig] {
            std::lock_guard lk(sig->mu);
            sig->cv.notify_all();
          });
          while (!stopping) {
            {
              std::unique_lock lk(sig->mu);
              sig->cv.wait_for(lk, 100ms, [&] { return s.BufferedAmount() < kHigh || stopping; });
            }
            if (stopping) break;
            if (s.BufferedAmount() >= kHigh) continue;
            if (!s.Write(msg)) break;
          }
        });
        beat = std::thread([&] {
          for (auto next = Clock::now() + 1s; !stopping; next += 1s) {
            while (!stopping && Clock::now() < next) std::this_thread::sleep_for(20ms);
            if (!stopping) heartbeat();
          }
        });
      },
      [&] {
        stopping = true;
        writer.join();
        beat.join();
      });
  auto [t3, fast] = (*a)->Retransmits();
  auto [random, queue] = (*a)->LossJudgments();
  f.extra = vantrel::base::Sprintf(
      "t3=%d fast-rtx=%d losses random/queue=%d/%d bbr-restarts=%d heartbeat rtt median %.0f ms",
      t3, fast, random, queue, (*a)->WireCounts().BBRRestarts, Quantile(beats, 0.5));
  (void)(*a)->Close();
  (void)(*b)->Close();
  reader.join();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::string took;
  if (f.short_of_mib) {
    took = vantrel::base::Sprintf("  gave up after %.0f s", f.seconds);
  } else if (f.seconds > 0) {
    took = vantrel::base::Sprintf("  in %.1f s", f.seconds);
  }
  std::printf("%-30s %7.2f Mbit/s%s  idle RTT %5.1f ms  added delay median %6.1f ms  p95 %6.1f ms%s%s\n",
              name, f.mbps, took.c_str(), f.idle_ms, f.added_med_ms, f.added_p95_ms,
              f.extra.empty() ? "" : "  ", f.extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    const char* v = argv[i + 1];
    if (f == "--seconds") o.seconds = std::atoi(v);
    else if (f == "--rtt") o.rtt_ms = std::atoi(v);
    else if (f == "--jitter") o.jitter_ms = std::atoi(v);
    else if (f == "--loss") o.loss_pct = std::atof(v);
    else if (f == "--reorder") o.reorder_pct = std::atof(v);
    else if (f == "--mib") o.mib = static_cast<uint64_t>(std::atoll(v));
    else if (f == "--rate") o.rate_mbit = std::atof(v);
    else if (f == "--queue") o.queue = static_cast<size_t>(std::atol(v));
    else if (f == "--seed") o.seed = static_cast<uint64_t>(std::atoll(v));
    else if (f == "--only") o.only = v;
    else {
      std::fprintf(stderr, "sctp_path_bench: unknown flag %s\n", f.c_str());
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::printf("sctp_path_bench: skipped: needs root for its network namespaces and TUN devices\n");
    return 0;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("sctp_path_bench: skipped: no /dev/net/tun\n");
    return 0;
  }
  std::string per_flow = o.mib > 0 ? vantrel::base::Sprintf("%d MiB", o.mib)
                                   : vantrel::base::Sprintf("%d s", o.seconds);
  std::string bottleneck =
      o.rate_mbit > 0
          ? vantrel::base::Sprintf(
                "bottleneck %.1f Mbit/s with a queue of %d datagrams (%.0f ms at full packets)",
                o.rate_mbit, o.queue,
                static_cast<double>(o.queue) * kTunMTU * 8 / (o.rate_mbit * 1e6) * 1000)
          : std::string("no bottleneck");
  std::printf(
      "sctp_path_bench: %s per flow through impair: RTT %d ms (jitter %d ms each way), loss "
      "%.1f%% and reordering %.1f%% each way, %s, datagrams of up to %d bytes, seed %llu\n",
      per_flow.c_str(), o.rtt_ms, o.jitter_ms, o.loss_pct, o.reorder_pct, bottleneck.c_str(),
      kTunMTU, static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  Tunnel tunnel(PathSettings(o));
  Ping ping(tunnel);
  auto want = [&](const std::string& name) { return o.only.empty() || o.only == name; };
  for (const char* cc : {"cubic", "reno", "bbr"}) {
    if (!want(std::string("tcp-") + cc)) continue;
    bool ok = false;
    Figures f = TcpRun(o, tunnel, ping, cc, &ok);
    std::string name = std::string("kernel TCP ") + cc;
    if (!ok) {
      std::printf("%-30s not available in this kernel\n", name.c_str());
      continue;
    }
    Print(name.c_str(), f);
    std::this_thread::sleep_for(1s);  // the queues drain before the next flow
  }
  if (want("reno")) {
    Print("SCTP plain Reno", SctpRun(o, tunnel, ping, "", false));
    std::this_thread::sleep_for(1s);
  }
  if (want("tlr")) {
    Print("SCTP loss-tolerant Reno", SctpRun(o, tunnel, ping, "", true));
    std::this_thread::sleep_for(1s);
  }
  if (want("bbr")) {
    Print("SCTP BBR", SctpRun(o, tunnel, ping, "bbr", false));
  }
  auto c = tunnel.Counters();
  std::printf("impair: forward received=%llu lost=%llu overflow=%llu; back received=%llu lost=%llu overflow=%llu\n",
              (unsigned long long)c[impair::kUp].received, (unsigned long long)c[impair::kUp].lost,
              (unsigned long long)c[impair::kUp].overflow, (unsigned long long)c[impair::kDown].received,
              (unsigned long long)c[impair::kDown].lost, (unsigned long long)c[impair::kDown].overflow);
  return 0;
}
