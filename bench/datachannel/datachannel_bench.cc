// datachannel_bench: one detached ordered data channel between two of our processes over
// loopback (ICE, DTLS, SCTP over DTLS, the establishment protocol; descriptions exchanged as SDP
// through pipes), printed beside kernel TCP over loopback moving the same bytes in the same run
// (the machine is shared, so only figures of one run compare).
//
//   datachannel_bench [--mb N] [--size BYTES] [--runs N]
//
// The sender keeps writing while the channel's buffered amount is at most 4 MiB and resumes at
// 1 MiB, as a browser page does with bufferedAmountLowThreshold. Figures: goodput (first write to
// last byte read), CPU seconds per GB of both processes together over the transfer, and set-up
// time (from the start of the offer to the channel's open handler on the offering side).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "rtc/webrtc/peer_testutil.h"

namespace {

namespace net = vantrel::base::net;
namespace webrtc = vantrel::webrtc;
namespace datachannel = vantrel::datachannel;
using Clock = std::chrono::steady_clock;

struct Opts {
  size_t total = 512 << 20;
  size_t size = 65536;
  int runs = 1;
};

constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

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
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) return {};
  std::string addr = (*l)->LocalAddr().text;
  const int64_t cpu0 = CPUNanos();
  auto recv = std::async(std::launch::async, [&]() -> Clock::time_point {
    auto c = (*l)->Accept();
    if (!c) return Clock::now();
    std::vector<uint8_t> buf(o.size);
    size_t got = 0;
    while (got < o.total) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      got += *n;
    }
    return Clock::now();
  });
  auto c = net::Dial(vantrel::base::Background(), "tcp", addr);
  if (!c) return {};
  std::vector<uint8_t> msg(o.size, 7);
  auto start = Clock::now();
  for (size_t off = 0; off < o.total; off += o.size) (void)(*c)->Write(msg);
  auto end = recv.get();
  (void)(*c)->Close();
  return {Gbps(o.total, end - start), SecondsPerGB(CPUNanos() - cpu0, o.total), 0};
}

// --- The data channel ---------------------------------------------------------------------------

webrtc::SettingEngine Settings() {
  webrtc::SettingEngine s = webrtc::testutil::LoopbackSettings();
  s.DetachDataChannels();
  return s;
}

bool WriteText(int fd, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  return write(fd, &n, sizeof n) == sizeof n &&
         write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::string ReadText(int fd) {
  uint32_t n = 0;
  if (read(fd, &n, sizeof n) != sizeof n) return {};
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return s;
}

struct Pipes {
  int offer[2], answer[2], result[2];
};

// The answering side: takes the channel, reads every byte, reports when the last one came and
// the CPU it spent from the channel's arrival, then waits for the sender's word to close.
[[noreturn]] void Receiver(const Opts& o, const Pipes& p) {
  webrtc::testutil::Peer b(Settings(), static_cast<uint32_t>(o.size));
  std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> arrived;
  b.OnDataChannel([&](std::shared_ptr<webrtc::DataChannel> dc) {
    dc->OnOpen([&, weak = std::weak_ptr<webrtc::DataChannel>(dc)] {
      auto d = weak.lock();
      auto s = d ? d->DetachWithDeadline() : std::shared_ptr<datachannel::ReadWriteCloserDeadliner>();
      arrived.set_value(s ? *s : nullptr);
    });
  });
  std::string offer = ReadText(p.offer[0]);
  auto answer = b.Describe(false);
  if (offer.empty() || !answer || !WriteText(p.answer[1], *answer)) _exit(1);
  if (vantrel::base::Error err = b.Connect(offer)) {
    std::fprintf(stderr, "datachannel_bench: receiver: %s\n", err.Message().c_str());
    _exit(1);
  }
  auto s = arrived.get_future().get();
  if (!s) _exit(1);
  const int64_t cpu0 = CPUNanos();
  std::vector<uint8_t> buf(o.size);
  size_t got = 0;
  while (got < o.total) {
    auto n = s->Read(buf);
    if (!n) break;
    got += *n;
  }
  int64_t report[2] = {
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
      CPUNanos() - cpu0};
  if (got < o.total) report[0] = 0;
  (void)!write(p.result[1], report, sizeof report);
  char done;
  (void)!read(p.offer[0], &done, 1);
  b.Close();
  _exit(0);
}

Figures SenderRun(const Opts& o, const Pipes& p);

Figures ChannelRun(const Opts& o) {
  Pipes p{};
  if (pipe(p.offer) != 0 || pipe(p.answer) != 0 || pipe(p.result) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p.offer[1]);
    close(p.answer[0]);
    close(p.result[0]);
    Receiver(o, p);
  }
  close(p.offer[0]);
  close(p.answer[1]);
  close(p.result[1]);
  Figures f = SenderRun(o, p);
  // A failed run leaves the receiver waiting.
  if (f.gbps == 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {p.offer[1], p.answer[0], p.result[0]}) close(fd);
  return f;
}

// The offering side: connects, opens the channel, sends, and takes the receiver's report.
Figures SenderRun(const Opts& o, const Pipes& p) {
  Figures f;
  {
    webrtc::testutil::Peer a(Settings(), static_cast<uint32_t>(o.size));
    const auto t0 = Clock::now();
    auto offer = a.Describe(true);
    if (!offer || !WriteText(p.offer[1], *offer)) return {};
    std::string answer = ReadText(p.answer[0]);
    if (answer.empty()) return {};
    if (vantrel::base::Error err = a.Connect(answer)) {
      std::fprintf(stderr, "datachannel_bench: sender: %s\n", err.Message().c_str());
      return {};
    }
    auto dc = a.CreateDataChannel({.Label = "bench", .Ordered = true});
    if (!dc) return {};
    std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> opened;
    (*dc)->OnOpen([&] {
      auto s = (*dc)->DetachWithDeadline();
      opened.set_value(s ? *s : nullptr);
    });
    auto s = opened.get_future().get();
    f.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!s) return {};

    // The callback can still run after the loop ends, so what it touches is shared with it.
    struct Signal {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto sig = std::make_shared<Signal>();
    (*dc)->SetBufferedAmountLowThreshold(kLow);
    (*dc)->OnBufferedAmountLow([sig] {
      std::lock_guard lk(sig->mu);
      sig->cv.notify_all();
    });
    std::vector<uint8_t> msg(o.size, 7);
    const int64_t cpu0 = CPUNanos();
    const auto start = Clock::now();
    for (size_t off = 0; off < o.total; off += o.size) {
      {
        std::unique_lock lk(sig->mu);
        sig->cv.wait(lk, [&] { return (*dc)->BufferedAmount() <= kHigh; });
      }
      if (!s->Write(msg)) {
        std::fprintf(stderr, "datachannel_bench: write failed\n");
        break;
      }
    }
    int64_t report[2] = {0, 0};
    if (read(p.result[0], report, sizeof report) != sizeof report || report[0] == 0) return {};
    const int64_t cpu = CPUNanos() - cpu0 + report[1];
    (void)!write(p.offer[1], "x", 1);
    // steady_clock is the same CLOCK_MONOTONIC in both processes.
    Clock::time_point end{std::chrono::nanoseconds(report[0])};
    f.gbps = Gbps(o.total, end - start);
    f.cpu_s_per_gb = SecondsPerGB(cpu, o.total);
    a.Close();
  }
  return f;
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
    if (f == "--runs") o.runs = static_cast<int>(v);
  }
  o.total = o.total / o.size * o.size;
  std::printf("datachannel_bench: %zu MiB in messages of %zu bytes\n", o.total >> 20, o.size);
  for (int r = 0; r < o.runs; r++) {
    // The channel run forks first, before this process has threads of its own.
    Figures dc = ChannelRun(o);
    Figures tcp = TcpRun(o);
    std::printf("kernel TCP loopback          goodput %6.2f Gbit/s  CPU %6.2f s/GB\n", tcp.gbps,
                tcp.cpu_s_per_gb);
    std::printf("data channel, two processes  goodput %6.2f Gbit/s  CPU %6.2f s/GB  set-up %.1f ms\n",
                dc.gbps, dc.cpu_s_per_gb, dc.setup_ms);
    std::fflush(stdout);
  }
  return 0;
}
