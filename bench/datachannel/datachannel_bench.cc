// datachannel_bench: data channels between two of our processes over loopback (ICE, DTLS, SCTP
// over DTLS, the establishment protocol; descriptions and candidates exchanged through pipes as
// the daemon's signaling does, candidates trickled after their description), beside headless
// Chromium doing the same in one page, kernel TCP over loopback and a UDP GSO send loop moving
// the same bytes in the same run (the machine is shared, so only figures of one run compare).
//
//   datachannel_bench [--mb N] [--size BYTES] [--runs N] [--connections N] [--chromium 0|1]
//                     [--chromium-mb N] [--rwnd BYTES] [--daemon-suites 0|1] [--trace 1|2]
//
// Set-up: the median (with the range) of --connections connections (default 10), each timed
// from the moment both peer connections exist to the offering side's open event: ours, the
// bench's Chromium page, and a plain Chromium page that only sets up connections, as a check
// that the bench's page costs the browser nothing. Goodput: one more connection moves --mb MiB
// (Chromium --chromium-mb MiB) in --size messages; the sender keeps writing while the channel's
// buffered amount is at most 4 MiB and resumes at 1 MiB, as a browser page does with
// bufferedAmountLowThreshold. Figures: goodput (first write to last byte read) and CPU seconds
// per GB of both ends together over the transfer (for Chromium all of the browser's processes,
// from /proc). The GSO loop sends datagrams of the size our records take and is the kernel
// UDP path's own line; what its reader misses is not counted.
//
// --rwnd sets both ends' SCTP receive buffer (the advertised window; 0 keeps the 1 MiB default,
// the daemon uses 4 MiB). --trace 1 writes both processes' debug log to stderr, each line with
// the milliseconds since that connection's offer began, to see where the set-up time goes;
// --trace 2 adds the ICE agent's trace lines (each check sent and answered).
// The channel negotiates the DTLS library's default suite (AES-GCM); the daemon's peer connections
// offer ChaCha20-Poly1305 first, so one more transfer runs with the daemon's suites and is
// printed on a line of its own (--daemon-suites 0 leaves it out).
// --runs repeats everything, printing the load average before each round.

#include <arpa/inet.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/clock_pool_testing.h"
#include "base/context.h"
#include "base/format.h"
#include "internal/daemon/peer/conn.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "bench/tcp_reference.h"
#include "rtc/webrtc/peer_connection_testutil.h"

namespace {

namespace net = vantrel::base::net;
namespace webrtc = vantrel::webrtc;
namespace datachannel = vantrel::datachannel;
using Clock = std::chrono::steady_clock;

struct Opts {
  size_t total = 512 << 20;
  size_t size = 65536;
  int runs = 1;
  int connections = 10;
  bool chromium = true;
  uint32_t rwnd = 0;
  int trace = 0;
  // The DTLS suites the daemon's peer connections offer instead of the library's default choice.
  bool daemon_suites = false;
};

// The offer's start, on the steady clock both processes share; log lines count from it.
std::atomic<int64_t> g_trace_origin{0};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Debug lines to stderr with the milliseconds since the offer began and the process's role.
class TraceSink final : public vantrel::base::LogSink {
 public:
  TraceSink(const char* who, bool ice_trace) : who_(who), ice_trace_(ice_trace) {}
  void Write(const vantrel::base::LogRecord& r) override {
    const bool ice = ice_trace_ && r.scope == "ice";
    if (r.level < vantrel::base::LogLevel::kDebug && !ice) return;
    const double ms = static_cast<double>(SteadyNanos() - g_trace_origin.load()) / 1e6;
    std::fprintf(stderr, "%9.3f %s %.*s: %s\n", ms, who_, static_cast<int>(r.scope.size()),
                 r.scope.data(), r.message.c_str());
  }

 private:
  const char* who_;
  const bool ice_trace_;
};

constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

// A full SCTP packet of our channel (1191 bytes) in a DTLS 1.2 AES-GCM record: 13 bytes of
// header, 8 of explicit nonce and 16 of tag.
constexpr size_t kWireDatagram = 1191 + 13 + 8 + 16;

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

int64_t CPUNanos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_usec * 1000; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

double Gbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}
double SecondsPerGB(int64_t cpu_ns, size_t bytes) {
  return static_cast<double>(cpu_ns) / 1e9 / (static_cast<double>(bytes) / 1e9);
}

struct Figures {
  double gbps = 0;
  double cpu_s_per_gb = 0;
  double setup_ms = 0;
};

// --- Kernel TCP -------------------------------------------------------------------------------

Figures TcpRun(const Opts& o) {
  const int64_t cpu0 = CPUNanos();
  const auto took = vantrel::bench::LoopbackTcp(o.size, o.total);
  if (took <= Clock::duration::zero()) return {};
  return {Gbps(o.total, took), SecondsPerGB(CPUNanos() - cpu0, o.total), 0};
}

// --- The data channel ---------------------------------------------------------------------------

webrtc::SettingEngine Settings(const Opts& o, const char* who) {
  webrtc::SettingEngine s = webrtc::testutil::LoopbackSettings(
      o.trace ? std::make_shared<TraceSink>(who, o.trace > 1) : nullptr);
  s.DetachDataChannels();
  if (o.rwnd != 0) s.SetSCTPMaxReceiveBufferSize(o.rwnd);
  if (o.daemon_suites) {
    s.SetDTLSCipherSuites({vantrel::peer::dtlsCipherSuites.begin(),
                           vantrel::peer::dtlsCipherSuites.end()});
  }
  return s;
}

// One end of the signaling between the two processes: typed messages over a pair of pipes,
// written from any thread.
class Link {
 public:
  Link(int rfd, int wfd) : rfd_(rfd), wfd_(wfd) {}
  bool Send(char type, const std::string& s) {
    std::lock_guard lk(mu_);
    uint32_t n = static_cast<uint32_t>(s.size());
    char head[5];
    head[0] = type;
    std::memcpy(head + 1, &n, sizeof n);
    return WriteAll(head, sizeof head) && WriteAll(s.data(), s.size());
  }
  bool Recv(char& type, std::string& s) {
    char head[5];
    if (!ReadAll(head, sizeof head)) return false;
    type = head[0];
    uint32_t n = 0;
    std::memcpy(&n, head + 1, sizeof n);
    s.assign(n, '\0');
    return ReadAll(s.data(), n);
  }

 private:
  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(wfd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool ReadAll(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(rfd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int rfd_, wfd_;
  std::mutex mu_;
};

// Sends a connection's candidates as they are gathered, as the daemon does: never before its
// description has gone out.
class Trickle {
 public:
  explicit Trickle(Link& link) : link_(link) {}
  void Candidate(const webrtc::ICECandidate* c) {
    std::string line = c ? c->ToJSON().Candidate : std::string();
    std::lock_guard lk(mu_);
    if (stopped_) return;
    if (!described_) {
      held_.push_back(line);
      return;
    }
    (void)link_.Send(line.empty() ? 'e' : 'c', line);
  }
  // Sends nothing more: the connection is closing, and what follows on the link belongs to the
  // next one (a fast set-up can close a connection before its gathering has ended).
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  // Sends the description, then what was held.
  bool Describe(char type, const std::string& sdp) {
    std::lock_guard lk(mu_);
    if (!link_.Send(type, sdp)) return false;
    described_ = true;
    for (const auto& line : held_) (void)link_.Send(line.empty() ? 'e' : 'c', line);
    held_.clear();
    return true;
  }

 private:
  Link& link_;
  std::mutex mu_;
  bool described_ = false;
  bool stopped_ = false;
  std::vector<std::string> held_;
};

void AddCandidate(webrtc::PeerConnection& pc, char type, const std::string& line) {
  webrtc::ICECandidateInit init;
  init.Candidate = type == 'e' ? std::string() : line;
  init.SDPMid = "";
  init.SDPMLineIndex = 0;
  (void)pc.AddICECandidate(init);
}

struct Pipes {
  int down[2], up[2];  // offerer to answerer, answerer to offerer
};

// The answering side: answers every connection the offerer begins ('n', then 'o' and its
// candidates), reads `total` bytes from a transfer connection's channel and reports when the
// last one came and the CPU it spent from the channel's opening ('r'), and closes the
// connection at the offerer's word ('x', answered 'k').
void CrashTrace(int sig) {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void Receiver(const Opts& o, Link& link) {
  signal(SIGSEGV, CrashTrace);
  // A link whose other end has gone fails its send rather than end the bench.
  signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<webrtc::PeerConnection> b;
  // Shared with the candidate handler, which may still run after the connection has closed.
  std::shared_ptr<Trickle> trickle;
  std::thread reader;
  char type;
  std::string msg;
  while (link.Recv(type, msg)) {
    switch (type) {
      case 'n': {
        // "origin total": the offer's start on the shared steady clock, and the bytes to read.
        std::istringstream in(msg);
        int64_t origin = 0;
        size_t total = 0;
        in >> origin >> total;
        g_trace_origin.store(origin);
        b = webrtc::testutil::NewPC(Settings(o, "answer"));
        if (!b) _exit(1);
        trickle = std::make_shared<Trickle>(link);
        b->OnICECandidate([t = trickle](const webrtc::ICECandidate* c) { t->Candidate(c); });
        b->OnDataChannel([&link, &reader, &o, total](std::shared_ptr<webrtc::DataChannel> dc) {
          dc->OnOpen([&link, &reader, &o, total, weak = std::weak_ptr<webrtc::DataChannel>(dc)] {
            auto d = weak.lock();
            auto s = d ? d->DetachWithDeadline() : std::shared_ptr<datachannel::ReadWriteCloserDeadliner>();
            if (!s || total == 0) return;
            auto ch = *s;
            reader = std::thread([&link, &o, ch, total] {
              const int64_t cpu0 = CPUNanos();
              std::vector<uint8_t> buf(o.size);
              size_t got = 0;
              while (got < total) {
                auto n = ch->Read(buf);
                if (!n) break;
                got += *n;
              }
              if (got < total) {
                std::fprintf(stderr, "datachannel_bench: the reader stopped after %zu bytes\n",
                             got);
              }
              const int64_t end = got < total ? 0 : SteadyNanos();
              (void)link.Send('r', std::to_string(end) + " " + std::to_string(CPUNanos() - cpu0));
            });
          });
        });
        (void)link.Send('k', "");
        break;
      }
      case 'o': {
        if (vantrel::base::Error err = b->SetRemoteDescription({webrtc::SDPType::kOffer, msg, nullptr})) {
          std::fprintf(stderr, "datachannel_bench: receiver: %s\n", err.Message().c_str());
          _exit(1);
        }
        auto answer = b->CreateAnswer();
        if (!answer) {
          std::fprintf(stderr, "datachannel_bench: receiver: %s\n",
                       answer.error().Message().c_str());
          _exit(1);
        }
        if (vantrel::base::Error err = b->SetLocalDescription(*answer)) {
          std::fprintf(stderr, "datachannel_bench: receiver: %s\n", err.Message().c_str());
          _exit(1);
        }
        if (!trickle->Describe('a', answer->SDP)) _exit(1);
        break;
      }
      case 'c':
      case 'e':
        if (b) AddCandidate(*b, type, msg);
        break;
      case 'x':
        if (trickle) trickle->Stop();
        if (reader.joinable()) reader.join();
        (void)b->Close();
        b.reset();
        trickle.reset();
        (void)link.Send('k', "");
        break;
      default: _exit(1);
    }
  }
  _exit(0);
}

struct Connection {
  double setup_ms = 0;  // 0 when it did not open
  Figures transfer;
};

Connection Failed(Connection out, const char* why) {
  std::fprintf(stderr, "datachannel_bench: a connection failed: %s\n", why);
  return out;
}

// The offering side of one connection: asks the answerer for a fresh connection, offers, opens
// the channel, sends `total` bytes when asked to, and closes both ends.
Connection Offer(const Opts& o, Link& link, size_t total) {
  Connection out;
  char type;
  std::string msg;
  auto a = webrtc::testutil::NewPC(Settings(o, "offer "));
  if (!a) return Failed(out, "no peer connection");
  // Both connections exist before the clock starts, as in the browser's page.
  const int64_t origin = SteadyNanos();
  if (!link.Send('n', std::to_string(origin) + " " + std::to_string(total)) ||
      !link.Recv(type, msg) || type != 'k') {
    return Failed(out, "the answerer did not begin");
  }
  const auto t0 = Clock::now();
  g_trace_origin.store(SteadyNanos());
  // Shared with the candidate handler, which may still run after this connection has closed.
  auto trickle = std::make_shared<Trickle>(link);
  a->OnICECandidate([trickle](const webrtc::ICECandidate* c) { trickle->Candidate(c); });
  webrtc::DataChannelInit init;
  init.Ordered = true;
  auto dc = a->CreateDataChannel("bench", &init);
  if (!dc) return Failed(out, "no data channel");
  std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> opened;
  (*dc)->OnOpen([&] {
    auto s = (*dc)->DetachWithDeadline();
    opened.set_value(s ? *s : nullptr);
  });
  auto offer = a->CreateOffer();
  if (!offer || a->SetLocalDescription(*offer) || !trickle->Describe('o', offer->SDP)) {
    return Failed(out, "the offer failed");
  }
  // The writer's wake: the buffer drained, or the answerer gone (its end of the link closed, or
  // the channel). Callbacks can still run after the loop ends, so what they touch is shared.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
  };
  auto wake = std::make_shared<Wake>();
  auto gone = [wake] {
    std::lock_guard lk(wake->mu);
    wake->closed = true;
    wake->cv.notify_all();
  };
  // The answer and the answerer's candidates, until the answerer's report or the close.
  std::promise<std::string> report;
  std::thread signals([&] {
    char t;
    std::string m;
    bool reported = false;
    while (link.Recv(t, m)) {
      if (t == 'a') {
        if (vantrel::base::Error err = a->SetRemoteDescription({webrtc::SDPType::kAnswer, m, nullptr})) {
          std::fprintf(stderr, "datachannel_bench: sender: %s\n", err.Message().c_str());
        }
      } else if (t == 'c' || t == 'e') {
        AddCandidate(*a, t, m);
      } else if (t == 'r') {
        reported = true;
        report.set_value(m);
      } else if (t == 'k') {
        break;
      }
    }
    if (!reported) report.set_value("");
    gone();
  });
  auto opened_future = opened.get_future();
  std::shared_ptr<datachannel::ReadWriteCloserDeadliner> s;
  if (opened_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    s = opened_future.get();
    if (s) out.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  if (!s) std::fprintf(stderr, "datachannel_bench: a connection did not open\n");
  if (s && total > 0) {
    (*dc)->SetBufferedAmountLowThreshold(kLow);
    (*dc)->OnBufferedAmountLow([wake] {
      std::lock_guard lk(wake->mu);
      wake->cv.notify_all();
    });
    (*dc)->OnClose(gone);
    std::vector<uint8_t> m(o.size, 7);
    const int64_t cpu0 = CPUNanos();
    const auto start = Clock::now();
    for (size_t off = 0; off < total; off += o.size) {
      bool closed = false;
      {
        std::unique_lock lk(wake->mu);
        wake->cv.wait(lk, [&] { return wake->closed || (*dc)->BufferedAmount() <= kHigh; });
        closed = wake->closed;
      }
      if (closed) {
        std::fprintf(stderr, "datachannel_bench: the answerer went away before the end\n");
        break;
      }
      if (!s->Write(m)) {
        std::fprintf(stderr, "datachannel_bench: write failed\n");
        break;
      }
    }
    std::istringstream in(report.get_future().get());
    int64_t end_ns = 0, peer_cpu = 0;
    in >> end_ns >> peer_cpu;
    if (end_ns != 0) {
      const int64_t cpu = CPUNanos() - cpu0 + peer_cpu;
      // steady_clock is the same CLOCK_MONOTONIC in both processes.
      Clock::time_point end{std::chrono::nanoseconds(end_ns)};
      out.transfer.gbps = Gbps(total, end - start);
      out.transfer.cpu_s_per_gb = SecondsPerGB(cpu, total);
    }
  }
  trickle->Stop();
  (void)link.Send('x', "");
  (void)a->Close();
  signals.join();
  return out;
}

double Median(std::vector<double> v) {
  std::erase(v, 0.0);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Both processes' figures: the median set-up of o.connections connections, then one transfer.
struct ChannelFigures {
  double setup_ms = 0, setup_min = 0, setup_max = 0;
  Figures transfer;
};

ChannelFigures ChannelRun(const Opts& o) {
  ChannelFigures f;
  Pipes p{};
  if (pipe(p.down) != 0 || pipe(p.up) != 0) return f;
  // The child gets only the forking thread: pooled threads left idle by an earlier run would be
  // missing there while its pools count them, and tasks handed to them would never run. They
  // leave after two seconds without work.
  for (int i = 0; i < 100 && (vantrel::base::internal::TaskWorkers() > 0 ||
                              vantrel::base::internal::TimerWorkers() > 0);
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(p.down[1]);
    close(p.up[0]);
    Link link(p.down[0], p.up[1]);
    Receiver(o, link);
  }
  close(p.down[0]);
  close(p.up[1]);
  {
    Link link(p.up[0], p.down[1]);
    std::vector<double> setups;
    for (int i = 0; i < o.connections; i++) setups.push_back(Offer(o, link, 0).setup_ms);
    f.setup_ms = Median(setups);
    std::erase(setups, 0.0);
    if (!setups.empty()) {
      f.setup_min = *std::min_element(setups.begin(), setups.end());
      f.setup_max = *std::max_element(setups.begin(), setups.end());
    }
    if (o.total > 0) f.transfer = Offer(o, link, o.total).transfer;
  }
  close(p.down[1]);  // the answerer ends at the end of its input
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "datachannel_bench: the answering process died of signal %d\n",
                 WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "datachannel_bench: the answering process failed\n");
  }
  close(p.up[0]);
  return f;
}

// --- A GSO UDP send loop -------------------------------------------------------------------------

// The same bytes in datagrams of the size our DTLS records take on the wire, sent 64 KiB at a
// time with UDP GSO to a reader that takes them with GRO: what the kernel's UDP path carries
// here. Datagrams the reader cannot keep up with are lost and not counted.
Figures GsoUdpRun(const Opts& o, size_t datagram) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0 || tx < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int big = 8 << 20, on = 1;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
  if (bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(rx);
    close(tx);
    return {};
  }
  const size_t per_send = 64 * 1024 / datagram * datagram;
  std::atomic<bool> sending{true};
  std::atomic<int64_t> last_ns{0};
  std::atomic<size_t> received{0};
  const int64_t cpu0 = CPUNanos();
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    timeval tv{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got < o.total) {
      ssize_t n = recv(rx, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (!sending.load()) break;  // the rest was lost
        continue;
      }
      got += static_cast<size_t>(n);
      received.store(got);
      last_ns.store(SteadyNanos());
    }
  });
  std::vector<uint8_t> payload(per_send, 7);
  const int64_t start = SteadyNanos();
  for (size_t off = 0; off < o.total; off += per_send) {
    char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    iovec iov{payload.data(), std::min(per_send, o.total - off)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = static_cast<uint16_t>(datagram);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    while (sendmsg(tx, &m, 0) < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
    }
  }
  sending.store(false);
  reader.join();
  close(rx);
  close(tx);
  const int64_t took = last_ns.load() - start;
  const size_t got = received.load();
  if (took <= 0 || got == 0) return {};
  return {static_cast<double>(got) * 8 / (static_cast<double>(took) / 1e9) / 1e9,
          SecondsPerGB(CPUNanos() - cpu0, got), 0};
}

// --- Headless Chromium ------------------------------------------------------------------------

// How two peer connections in one page connect, as a plain page does it: the clock starts once
// both exist, candidates go to the other side as they come (held only until it has the
// description they belong to, as a signaling channel would deliver them), and the set-up ends
// at the offering side's open event.
const char kConnect[] = R"(
function connect(prepare) {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  if (prepare) prepare(a, b);
  const trickle = (from, to) => {
    const held = [];
    let described = false;
    from.onicecandidate = e => {
      if (!e.candidate) return;
      if (described) to.addIceCandidate(e.candidate); else held.push(e.candidate);
    };
    return () => { described = true; for (const c of held.splice(0)) to.addIceCandidate(c); };
  };
  const toB = trickle(a, b), toA = trickle(b, a);
  const t0 = performance.now();
  const dc = a.createDataChannel('bench', {ordered: true});
  const opened = new Promise(r => { dc.onopen = () => r(performance.now() - t0); });
  return (async () => {
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    toB();
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    toA();
    return {a, b, dc, ms: await opened};
  })();
}
async function setups(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const c = await connect();
    out.push(c.ms.toFixed(2));
    c.a.close();
    c.b.close();
  }
  return out.join(',');
}
)";

// Nothing but the connections: their set-up times.
const char kPlainPage[] = R"(
(async () => {
  const q = new URLSearchParams(location.search);
  const list = await setups(Number(q.get('connections')));
  fetch('/end?setups=' + list);
})().catch(e => fetch('/end?error=' + encodeURIComponent(String(e))));
)";

// The bench's page: the same connections, then one that moves `total` bytes with the same
// message size and buffered-amount rule as our sender.
const char kBenchPage[] = R"(
(async () => {
  const q = new URLSearchParams(location.search);
  const total = Number(q.get('total')), size = Number(q.get('size'));
  const high = 4 << 20, low = 1 << 20;
  const list = await setups(Number(q.get('connections')));
  let done;
  const received = new Promise(resolve => { done = resolve; });
  const {dc} = await connect((a, b) => {
    b.ondatachannel = e => {
      const r = e.channel;
      r.binaryType = 'arraybuffer';
      let got = 0;
      r.onmessage = m => { got += m.data.byteLength; if (got >= total) done(performance.now()); };
    };
  });
  dc.binaryType = 'arraybuffer';
  await fetch('/start');
  const start = performance.now();
  const buf = new Uint8Array(size).fill(7);
  let sent = 0;
  const pump = () => { while (sent < total && dc.bufferedAmount <= high) { dc.send(buf); sent += size; } };
  dc.bufferedAmountLowThreshold = low;
  dc.onbufferedamountlow = pump;
  pump();
  const ms = (await received) - start;
  fetch('/end?ms=' + ms + '&setups=' + list);
})().catch(e => fetch('/end?error=' + encodeURIComponent(String(e))));
)";

// CPU nanoseconds of pid and every process below it, from /proc.
int64_t TreeCPUNanos(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, int64_t> ticks;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command may hold spaces; the fields after it are counted from its closing parenthesis.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(std::stol(fields[1]));
    ticks[static_cast<pid_t>(pid)] = std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  closedir(d);
  int64_t sum = 0;
  for (const auto& [pid, t] : ticks) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += t;
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return sum * (1000000000 / sysconf(_SC_CLK_TCK));
}

std::string QueryValue(const std::string& target, const std::string& key) {
  size_t at = target.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return target.substr(at, target.find('&', at) - at);
}

// Serves a page, waits for its marks, and measures; ok false (with why) when it cannot run.
struct BrowserFigures {
  Figures f;
  double setup_min = 0, setup_max = 0;
  bool ok = false;
  std::string why;
};

BrowserFigures ChromiumRun(const std::string& script, const std::string& query) {
  BrowserFigures out;
  if (access("/usr/bin/chromium", X_OK) != 0) {
    out.why = "/usr/bin/chromium is not installed";
    return out;
  }
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    out.why = "no listener";
    return out;
  }
  const std::string addr = (*l)->LocalAddr().text;
  char dir_template[] = "/tmp/datachannel-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    out.why = "no profile directory";
    return out;
  }
  const std::string page =
      "<!doctype html><html><body><script>" + std::string(kConnect) + script + "</script></body></html>";
  const std::string url = "http://" + addr + "/?" + query;
  const std::string profile = std::string("--user-data-dir=") + dir;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the browser and its helpers form a group that ends as one
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
          "--disable-quic", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--allow-loopback-in-peer-connection",
          "--disable-features=WebRtcHideLocalIpsWithMdns", profile.c_str(), url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);

  int64_t cpu_start = 0, cpu_end = 0;
  std::string end_target;
  auto serve = std::async(std::launch::async, [&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)(*c)->SetReadDeadline(vantrel::base::RealClock().Now() + std::chrono::seconds(10));
      std::string req;
      std::vector<uint8_t> buf(4096);
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        req.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      std::string target;
      if (req.starts_with("GET ")) target = req.substr(4, req.find(' ', 4) - 4);
      std::string body, status = "200 OK";
      bool done = false;
      if (target.starts_with("/start")) {
        cpu_start = TreeCPUNanos(pid);
      } else if (target.starts_with("/end")) {
        cpu_end = TreeCPUNanos(pid);
        end_target = target;
        done = true;
      } else if (target.starts_with("/?")) {
        body = page;
      } else {
        status = "404 Not Found";
      }
      std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)(*c)->Write(resp);
      (void)(*c)->Close();
      if (done) return;
    }
  });
  // A browser that never reports ends the run after two minutes.
  bool reported = serve.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  kill(-pid, SIGKILL);
  (void)(*l)->Close();
  serve.wait();
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!reported) {
    out.why = "the page did not report within two minutes";
    return out;
  }
  std::string err = QueryValue(end_target, "error");
  if (!err.empty()) {
    out.why = "the page failed: " + err;
    return out;
  }
  std::vector<double> setups;
  std::istringstream list(QueryValue(end_target, "setups"));
  for (std::string item; std::getline(list, item, ',');) setups.push_back(std::strtod(item.c_str(), nullptr));
  out.f.setup_ms = Median(setups);
  std::erase(setups, 0.0);
  if (setups.empty()) {
    out.why = "no set-up times from the page";
    return out;
  }
  out.setup_min = *std::min_element(setups.begin(), setups.end());
  out.setup_max = *std::max_element(setups.begin(), setups.end());
  const double ms = std::strtod(QueryValue(end_target, "ms").c_str(), nullptr);
  const size_t total = std::strtoull(QueryValue(query, "total").c_str(), nullptr, 10);
  if (ms > 0 && total > 0) {
    out.f.gbps = static_cast<double>(total) * 8 / (ms / 1000) / 1e9;
    out.f.cpu_s_per_gb = SecondsPerGB(cpu_end - cpu_start, total);
  }
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGSEGV, CrashTrace);
  // A link whose other end has gone fails its send rather than end the bench.
  signal(SIGPIPE, SIG_IGN);
  vantrel::base::TuneAllocator();
  Opts o;
  size_t chromium_total = 128 << 20;
  bool daemon_suites = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (f == "--mb") o.total = static_cast<size_t>(v) << 20;
    if (f == "--size") o.size = static_cast<size_t>(v);
    if (f == "--runs") o.runs = static_cast<int>(v);
    if (f == "--connections") o.connections = static_cast<int>(std::max(1L, v));
    if (f == "--chromium-mb") chromium_total = static_cast<size_t>(v) << 20;
    if (f == "--chromium") o.chromium = v != 0;
    if (f == "--rwnd") o.rwnd = static_cast<uint32_t>(v);
    if (f == "--trace") o.trace = static_cast<int>(v);
    if (f == "--daemon-suites") daemon_suites = v != 0;
  }
  o.total = o.total / o.size * o.size;
  chromium_total = chromium_total / o.size * o.size;
  std::printf("datachannel_bench: %zu MiB in messages of %zu bytes; set-up: median of %d "
              "connections (offer to open), [min-max]\n",
              o.total >> 20, o.size, o.connections);
  auto setup = [](double median, double lo, double hi) {
    return vantrel::base::Sprintf("set-up %6.1f ms [%.1f-%.1f]", median, lo, hi);
  };
  for (int r = 0; r < o.runs; r++) {
    if (o.runs > 1) std::printf("round %d, load %.2f\n", r + 1, LoadAverage());
    // The channel run forks first, before this process has threads of its own.
    ChannelFigures dc = ChannelRun(o);
    Figures tcp = TcpRun(o);
    Figures gso = GsoUdpRun(o, kWireDatagram);
    std::printf("kernel TCP loopback            goodput %6.2f Gbit/s  CPU %6.2f s/GB\n", tcp.gbps,
                tcp.cpu_s_per_gb);
    std::printf("UDP GSO send loop (%zu B)    goodput %6.2f Gbit/s  CPU %6.2f s/GB\n",
                kWireDatagram, gso.gbps, gso.cpu_s_per_gb);
    std::printf("data channel, two processes    goodput %6.2f Gbit/s  CPU %6.2f s/GB  %s\n",
                dc.transfer.gbps, dc.transfer.cpu_s_per_gb,
                setup(dc.setup_ms, dc.setup_min, dc.setup_max).c_str());
    std::fflush(stdout);
    if (daemon_suites && o.total > 0) {
      Opts d = o;
      d.daemon_suites = true;
      d.connections = 0;
      ChannelFigures dd = ChannelRun(d);
      std::printf("  the same, the daemon's suites goodput %6.2f Gbit/s  CPU %6.2f s/GB\n",
                  dd.transfer.gbps, dd.transfer.cpu_s_per_gb);
      std::fflush(stdout);
    }
    if (!o.chromium) continue;
    const std::string n = "connections=" + std::to_string(o.connections);
    BrowserFigures chrome = ChromiumRun(kBenchPage, n + "&total=" + std::to_string(chromium_total) +
                                                        "&size=" + std::to_string(o.size));
    if (chrome.ok) {
      std::printf("chromium, bench page (%zu MiB) goodput %6.2f Gbit/s  CPU %6.2f s/GB  %s\n",
                  chromium_total >> 20, chrome.f.gbps, chrome.f.cpu_s_per_gb,
                  setup(chrome.f.setup_ms, chrome.setup_min, chrome.setup_max).c_str());
    } else {
      std::printf("chromium, bench page: not run: %s\n", chrome.why.c_str());
    }
    BrowserFigures plain = ChromiumRun(kPlainPage, n);
    if (plain.ok) {
      std::printf("chromium, plain page                                                %s\n",
                  setup(plain.f.setup_ms, plain.setup_min, plain.setup_max).c_str());
    } else {
      std::printf("chromium, plain page: not run: %s\n", plain.why.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
