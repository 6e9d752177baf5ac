// sctp_bench: goodput of one SCTP association over loopback UDP, without DTLS, printed beside
// kernel TCP over loopback moving the same bytes in the same run (the machine is shared, so
// only figures of one run compare).
//
//   sctp_bench [--mb N] [--size BYTES] [--mtu N] [--runs N]
//
// Four figures: kernel TCP (one writer, one reader thread); bare datagrams of one MTU from a
// send loop (the per-datagram ceiling); two associations in one process; two associations in
// two processes (the receiver is a forked child). Messages of --size bytes
// (64 KiB by default, the largest a data channel sends), the writer keeping at most 1 MiB
// buffered, as a data channel user does with the low-threshold callback.

#include <sys/wait.h>
#include <unistd.h>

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

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "bench/tcp_reference.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/udp_conn.h"

namespace {

namespace net = vantrel::base::net;
namespace sctp = vantrel::sctp;
using Clock = std::chrono::steady_clock;

struct Opts {
  size_t total = 256 << 20;
  size_t size = 65536;
  uint32_t mtu = 1191;
  int runs = 1;
};

double Mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e6;
}

// --- Kernel TCP -------------------------------------------------------------------------------

double TcpRun(const Opts& o) {
  const auto took = vantrel::bench::LoopbackTcp(o.size, o.total);
  return took > Clock::duration::zero() ? Mbps(o.total, took) : 0;
}

// --- Plain UDP ------------------------------------------------------------------------------

// Datagrams of one MTU from a bare WriteTo loop, counted by a reader thread: what the kernel's
// per-datagram cost alone allows on this machine, the ceiling for any protocol over UDP that
// sends one packet per datagram. Loopback drops what the reader cannot take, so the figure is
// what arrived, over the time from the first to the last arrival.
double UdpRun(const Opts& o) {
  auto pa = net::ListenPacket("udp4", "127.0.0.1:0");
  auto pb = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pa || !pb) return 0;
  (void)(*pb)->SetReadBuffer(4 << 20);
  auto to = *net::AddrPort::Parse((*pb)->LocalAddr().text);
  std::atomic<bool> done{false};
  auto recv = std::async(std::launch::async, [&]() -> double {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    Clock::time_point first{}, last{};
    (void)(*pb)->SetReadDeadline(vantrel::base::RealClock().Now() + std::chrono::seconds(2));
    while (got < o.total) {
      auto r = (*pb)->ReadFrom(buf);
      if (!r) break;
      last = Clock::now();
      if (got == 0) first = last;
      got += r->n;
      if (done.load()) {
        (void)(*pb)->SetReadDeadline(vantrel::base::RealClock().Now() + std::chrono::milliseconds(50));
      }
    }
    return got == 0 ? 0 : Mbps(got, last - first);
  });
  std::vector<uint8_t> dgram(o.mtu, 7);
  for (size_t off = 0; off < o.total; off += dgram.size()) (void)(*pa)->WriteTo(dgram, to);
  done = true;
  return recv.get();
}

// --- SCTP -------------------------------------------------------------------------------------

std::vector<sctp::ClientOption> Options(std::shared_ptr<net::Conn> conn, const Opts& o,
                                        const char* name) {
  sctp::Config named;
  named.Name = name;
  return {sctp::WithNetConn(std::move(conn)),
          sctp::WithLoggerFactory(std::make_shared<vantrel::base::LoggerFactory>(
              vantrel::base::NullSink(), vantrel::base::LogLevel::kError)),
          sctp::WithMTU(o.mtu), sctp::WithMaxMessageSize(static_cast<uint32_t>(o.size)),
          sctp::WithMaxReceiveBufferSize(4 << 20), named};
}

void Send(sctp::Stream& s, const Opts& o) {
  // The callback can still run after this returns, so what it touches is shared with it.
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
  std::vector<uint8_t> msg(o.size, 7);
  for (size_t off = 0; off < o.total; off += o.size) {
    {
      std::unique_lock lk(sig->mu);
      sig->cv.wait(lk, [&] { return s.BufferedAmount() < kHigh; });
    }
    if (!s.Write(msg)) {
      std::fprintf(stderr, "sctp_bench: write failed\n");
      return;
    }
  }
}

// Reads until total bytes arrived; returns when the last one did.
Clock::time_point Receive(sctp::Association& a, const Opts& o) {
  auto s = a.AcceptStream();
  if (!s) return Clock::now();
  std::vector<uint8_t> buf(o.size);
  size_t got = 0;
  while (got < o.total) {
    auto r = (*s)->ReadSCTP(buf);
    if (r.err) break;
    got += r.n;
  }
  return Clock::now();
}

std::shared_ptr<sctp::UdpConn> Conn(std::shared_ptr<net::PacketConn> pc, const std::string& to) {
  (void)pc->SetReadBuffer(4 << 20);
  (void)pc->SetWriteBuffer(4 << 20);
  return std::make_shared<sctp::UdpConn>(pc, *net::AddrPort::Parse(to));
}

double InProcessRun(const Opts& o) {
  auto pa = net::ListenPacket("udp4", "127.0.0.1:0");
  auto pb = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pa || !pb) return 0;
  auto ca = Conn(*pa, (*pb)->LocalAddr().text);
  auto cb = Conn(*pb, (*pa)->LocalAddr().text);
  auto fb = std::async(std::launch::async, [&] { return sctp::ClientWithOptions(Options(cb, o, "b")); });
  auto a = sctp::ClientWithOptions(Options(ca, o, "a"));
  auto b = fb.get();
  if (!a || !b) return 0;
  auto recv = std::async(std::launch::async, [&] { return Receive(**b, o); });
  auto s = (*a)->OpenStream(1, sctp::PayloadTypeWebRTCBinary);
  auto start = Clock::now();
  Send(**s, o);
  auto end = recv.get();
  (void)(*a)->Close();
  (void)(*b)->Close();
  return Mbps(o.total, end - start);
}

// The child: receives, then reports the seconds from its first to its last byte on the pipe.
[[noreturn]] void Child(const Opts& o, int port_fd, int result_fd, const std::string& peer) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  std::string mine = (*pc)->LocalAddr().text;
  (void)!write(port_fd, mine.c_str(), mine.size() + 1);
  auto a = sctp::ClientWithOptions(Options(Conn(*pc, peer), o, "child"));
  if (!a) _exit(1);
  auto end = Receive(**a, o);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  (void)!write(result_fd, &ns, sizeof ns);
  // The sender closes; give its last SACKs time to go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)(*a)->Close();
  _exit(0);
}

double TwoProcessRun(const Opts& o) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return 0;
  int port_pipe[2], result_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(result_pipe) != 0) return 0;
  std::string mine = (*pc)->LocalAddr().text;
  pid_t pid = fork();
  if (pid == 0) Child(o, port_pipe[1], result_pipe[1], mine);
  char peer[64] = {};
  if (read(port_pipe[0], peer, sizeof peer) <= 0) return 0;
  auto a = sctp::ClientWithOptions(Options(Conn(*pc, peer), o, "parent"));
  if (!a) return 0;
  auto s = (*a)->OpenStream(1, sctp::PayloadTypeWebRTCBinary);
  auto start = Clock::now();
  Send(**s, o);
  int64_t end_ns = 0;
  if (read(result_pipe[0], &end_ns, sizeof end_ns) != sizeof end_ns) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  (void)(*a)->Close();
  // steady_clock is the same CLOCK_MONOTONIC in both processes.
  Clock::time_point end{std::chrono::nanoseconds(end_ns)};
  return Mbps(o.total, end - start);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (f == "--mb") o.total = static_cast<size_t>(v) << 20;
    if (f == "--size") o.size = static_cast<size_t>(v);
    if (f == "--mtu") o.mtu = static_cast<uint32_t>(v);
    if (f == "--runs") o.runs = static_cast<int>(v);
  }
  o.total = o.total / o.size * o.size;
  std::printf("sctp_bench: %zu MiB in messages of %zu bytes, MTU %u\n", o.total >> 20, o.size,
              o.mtu);
  for (int r = 0; r < o.runs; r++) {
    // The two-process run forks first, before this process has threads of its own.
    double two = TwoProcessRun(o);
    double tcp = TcpRun(o);
    double one = InProcessRun(o);
    double udp = UdpRun(o);
    std::printf("kernel TCP loopback           %8.0f Mbit/s\n", tcp);
    std::printf("UDP, MTU datagrams, no SCTP   %8.0f Mbit/s\n", udp);
    std::printf("SCTP over UDP, two processes  %8.0f Mbit/s\n", two);
    std::printf("SCTP over UDP, one process    %8.0f Mbit/s\n", one);
    std::fflush(stdout);
  }
  return 0;
}
