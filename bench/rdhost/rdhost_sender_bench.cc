// The remote desktop host's piece sender on the real clock: its CPU cost per 1,000 pieces and how
// far each piece leaves from the token bucket's ideal time, beside a bare sendmmsg loop of the
// same piece sizes over loopback UDP in the same run (unpaced for the cost, paced to the same
// ideal times with clock_nanosleep for the error).
//
// The sender writes to the bench's own lane sink (a local socket that answers the lane request
// and reads lane frames, stamping each as it arrives); frames come from a capture source of the
// bench's that hands a ready frame over at a fixed period. The sender's CPU is the process's less
// the capture thread, the sink and the main thread, each measured on its own thread.
//
//   rdhost_sender_bench [SECONDS]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/rdhost/pacer.h"
#include "internal/rdhost/rdhost.h"
#include "internal/rdwire/rdwire.h"

namespace rdhost = vantrel::rdhost;
namespace rdcap = vantrel::rdcap;
namespace rdwire = vantrel::rdwire;
namespace base = vantrel::base;

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kFrameBytes = 100000;
const std::string kToken = "0123456789abcdef0123456789abcdef";

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void SleepUntil(Steady::time_point t) {
  const auto ns = t.time_since_epoch().count();
  timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Hands the same ready frame over at a fixed period, noting when each went, then waits for the
// end of the run. Keeps its own thread's CPU apart.
class PeriodicScreen final : public rdcap::ScreenSource {
 public:
  PeriodicScreen(int frames, Steady::duration period) : frames_(frames), period_(period) {
    frame_.resize(kFrameBytes);
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = uint8_t(i * 7);
  }
  std::pair<rdcap::Stats, base::Error> Run(const base::Context& ctx, const rdcap::Options&,
                                           const rdcap::FrameFunc& on_frame) override {
    const double cpu0 = CpuSeconds(RUSAGE_THREAD);
    const auto start = Steady::now() + std::chrono::milliseconds(50);
    for (int k = 0; k < frames_ && !ctx.Err(); ++k) {
      SleepUntil(start + k * period_);
      rdcap::Frame f;
      f.Data = frame_;
      f.Key = k == 0;
      {
        std::lock_guard lk(mu_);
        handed_.push_back(Steady::now());
      }
      on_frame(std::move(f));
    }
    cpu_ = CpuSeconds(RUSAGE_THREAD) - cpu0;
    ctx.Done().Wait();
    return {rdcap::Stats{}, base::Error()};
  }
  std::vector<Steady::time_point> Handed() {
    std::lock_guard lk(mu_);
    return handed_;
  }
  double Cpu() const { return cpu_; }

 private:
  const int frames_;
  const Steady::duration period_;
  std::vector<uint8_t> frame_;
  std::mutex mu_;
  std::vector<Steady::time_point> handed_;
  std::atomic<double> cpu_{0};
};

class NoAudio final : public rdcap::AudioSource {
 public:
  std::pair<rdcap::AudioStats, base::Error> RunAudio(const base::Context&,
                                                     const rdcap::AudioOptions&,
                                                     const rdcap::FormatFunc&,
                                                     const rdcap::UnitFunc&) override {
    return {{}, base::NewError("no audio in this bench")};
  }
};

// A daemon's lane route cut down to a reader: answers the request, then stamps every lane frame.
class LaneSink {
 public:
  LaneSink() {
    char tmpl[] = "/tmp/rdhost_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/daemon.sock";
    ln_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ln_, 4) != 0) {
      std::perror("lane sink");
      std::exit(1);
    }
    reader_ = std::thread([this] { Serve(); });
  }
  ~LaneSink() {
    shutdown(ln_, SHUT_RDWR);
    close(ln_);
    reader_.join();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& Path() const { return path_; }
  size_t Count() {
    std::lock_guard lk(mu_);
    return arrived_.size();
  }
  std::vector<Steady::time_point> Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    arrived_.clear();
  }
  double Cpu() const { return cpu_.load(); }

 private:
  void Serve() {
    const double cpu0 = CpuSeconds(RUSAGE_THREAD);
    for (;;) {
      int c = accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
      const char ok[] = "HTTP/1.1 200 OK\r\n\r\n";
      if (write(c, ok, sizeof ok - 1) < 0) break;
      std::vector<uint8_t> buf(1 << 16);
      size_t have = 0;
      for (;;) {
        ssize_t n = read(c, buf.data() + have, buf.size() - have);
        if (n <= 0) break;
        have += size_t(n);
        const auto now = Steady::now();
        size_t at = 0, frames = 0;
        while (have - at >= 2) {
          const size_t len = size_t(buf[at]) << 8 | buf[at + 1];
          if (have - at < 2 + len) break;
          at += 2 + len;
          ++frames;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
        std::lock_guard lk(mu_);
        arrived_.insert(arrived_.end(), frames, now);
        cpu_ = CpuSeconds(RUSAGE_THREAD) - cpu0;
      }
      close(c);
    }
  }

  std::string dir_, path_;
  int ln_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Steady::time_point> arrived_;
  std::atomic<double> cpu_{0};
};

// The token bucket's ideal departure of every piece, given when each frame was handed over.
std::vector<Steady::time_point> Ideal(const std::vector<Steady::time_point>& handed, int64_t rate) {
  const base::Time zero = base::VirtualClock::kDefaultStart;
  const Steady::time_point origin = handed.empty() ? Steady::now() : handed[0];
  rdhost::Pacer p(rate, rdhost::paceBurst, zero - std::chrono::seconds(1));
  std::vector<Steady::time_point> out;
  base::Duration now{0};
  rdwire::Pieces pieces(0, false, 0, std::vector<uint8_t>(kFrameBytes));
  for (const auto& h : handed) {
    now = std::max(now, base::Duration(h - origin));
    for (size_t i = 0; i < pieces.Count(); ++i) {
      now += p.Take(zero + now, pieces.Len(i));
      out.push_back(origin + now);
    }
  }
  return out;
}

struct Errors {
  double mean = 0, p50 = 0, p99 = 0, max = 0;  // microseconds
};
Errors Compare(const std::vector<Steady::time_point>& got,
               const std::vector<Steady::time_point>& ideal) {
  std::vector<double> e;
  for (size_t i = 0; i < std::min(got.size(), ideal.size()); ++i) {
    e.push_back(std::chrono::duration<double, std::micro>(got[i] - ideal[i]).count());
  }
  Errors out;
  if (e.empty()) return out;
  double sum = 0;
  for (double v : e) sum += v;
  out.mean = sum / double(e.size());
  std::sort(e.begin(), e.end());
  out.p50 = e[e.size() / 2];
  out.p99 = e[std::min(e.size() - 1, e.size() * 99 / 100)];
  out.max = e.back();
  return out;
}

struct SenderRun {
  size_t pieces = 0;
  double cpu_per_1000_us = 0;
  double mb_per_s = 0;
  Errors err;
};

SenderRun RunSender(int64_t kbps, int frames, Steady::duration period) {
  LaneSink sink;
  auto screen = std::make_shared<PeriodicScreen>(frames, period);
  rdhost::Options o;
  o.daemon_path = sink.Path();
  o.screen = screen;
  o.audio = std::make_shared<NoAudio>();
  o.screen_scale = [] { return 1.0; };
  auto host = rdhost::Host::New(o).value();
  rdwire::Pieces per(0, false, 0, std::vector<uint8_t>(kFrameBytes));
  const size_t want = per.Count() * size_t(frames);

  const double cpu0 = CpuSeconds(RUSAGE_SELF), main0 = CpuSeconds(RUSAGE_THREAD);
  const auto t0 = Steady::now();
  rdhost::WatchParams p;
  p.lane = kToken;
  p.kbps = kbps;
  auto s = host->StartWatch(p, {});
  if (!s) {
    std::fprintf(stderr, "watch: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  // Until every frame has been handed over and the sink has seen nothing new for a while.
  size_t seen = 0;
  auto quiet_since = Steady::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t n = sink.Count();
    if (n != seen) {
      seen = n;
      quiet_since = Steady::now();
    } else if (screen->Handed().size() == size_t(frames) &&
               (n >= want || Steady::now() - quiet_since > std::chrono::milliseconds(300))) {
      break;
    }
  }
  const auto t1 = quiet_since;
  rdhost::WatchResult r = (*s)->Stop();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0 - (CpuSeconds(RUSAGE_THREAD) - main0) -
                     screen->Cpu() - sink.Cpu();
  SenderRun out;
  out.pieces = size_t(r.PiecesSent);
  out.cpu_per_1000_us = cpu / double(out.pieces) * 1e3 * 1e6;
  out.mb_per_s = double(r.BytesSent) / std::chrono::duration<double>(t1 - t0).count() / 1e6;
  const int64_t rate = kbps * 1000 / 8 * rdhost::paceFactor;
  out.err = Compare(sink.Arrived(), Ideal(screen->Handed(), rate));
  if (r.FramesDropped > 0)
    std::printf("  (the sender dropped %lld frames)\n", (long long)r.FramesDropped);
  return out;
}

// The same pieces as UDP datagrams of token and piece, each batch of the pieces that are due
// at one time in one sendmmsg. With a rate, the batches go at the token bucket's ideal times.
struct BareRun {
  double cpu_per_1000_us = 0;
  Errors err;
};

BareRun RunBare(int64_t rate, int frames, Steady::duration period) {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
  connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);

  std::vector<uint8_t> frame(kFrameBytes, 7);
  rdwire::Pieces pieces(0, false, 0, frame);
  const size_t per = pieces.Count(), want = per * size_t(frames);
  std::vector<std::vector<uint8_t>> dgrams(per);
  for (size_t i = 0; i < per; ++i) {
    dgrams[i].resize(kToken.size() + pieces.Len(i));
    std::memcpy(dgrams[i].data(), kToken.data(), kToken.size());
    pieces.Put(i, dgrams[i].data() + kToken.size());
  }

  std::vector<Steady::time_point> arrived;
  arrived.reserve(want);
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 2048);
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    for (size_t i = 0; i < 64; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    timeval tv{1, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (arrived.size() < want) {
      int n = recvmmsg(rx, msgs.data(), 64, MSG_WAITFORONE, nullptr);
      if (n <= 0) break;
      arrived.insert(arrived.end(), size_t(n), Steady::now());
    }
  });

  std::vector<Steady::time_point> handed;
  std::vector<Steady::time_point> ideal;
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  std::vector<mmsghdr> msgs(per);
  std::vector<iovec> iov(per);
  auto send = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      iov[i - from] = {dgrams[i].data(), dgrams[i].size()};
      msgs[i - from].msg_hdr = {};
      msgs[i - from].msg_hdr.msg_iov = &iov[i - from];
      msgs[i - from].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < to - from) {
      int n = sendmmsg(tx, msgs.data() + done, unsigned(to - from - done), 0);
      if (n <= 0) break;
      done += size_t(n);
    }
  };
  const auto start = Steady::now() + std::chrono::milliseconds(50);
  for (int k = 0; k < frames; ++k) {
    if (rate > 0) SleepUntil(start + k * period);
    handed.push_back(Steady::now());
    if (rate <= 0) {
      for (size_t at = 0; at < per; at += 16) send(at, std::min(per, at + 16));
      continue;
    }
    // This frame's ideal times, from the frames so far.
    ideal = Ideal(handed, rate);
    const size_t base = size_t(k) * per;
    for (size_t i = 0; i < per;) {
      size_t j = i + 1;
      while (j < per && ideal[base + j] == ideal[base + i]) ++j;
      SleepUntil(ideal[base + i]);
      send(i, j);
      i = j;
    }
  }
  const double cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
  reader.join();
  close(tx);
  close(rx);
  BareRun out;
  out.cpu_per_1000_us = cpu / double(want) * 1e3 * 1e6;
  if (rate > 0) out.err = Compare(arrived, ideal);
  if (arrived.size() < want) {
    std::printf("  (the bare loop's reader saw %zu of %zu datagrams)\n", arrived.size(), want);
  }
  return out;
}

void PrintErrors(const char* who, const Errors& e) {
  std::printf("  %-34s mean %7.1f µs  p50 %7.1f µs  p99 %7.1f µs  max %8.1f µs\n", who, e.mean,
              e.p50, e.p99, e.max);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const double secs = argc > 1 ? std::atof(argv[1]) : 3;
  const size_t per = rdwire::Pieces(0, false, 0, std::vector<uint8_t>(kFrameBytes)).Count();

  // Cost: frames as fast as the fastest pacing a viewer may ask for lets them go.
  const auto fast = std::chrono::milliseconds(2);
  const int fast_frames = std::max(1, int(secs / 0.002));
  std::printf("cost: %zu-byte frames (%zu pieces each) every 2 ms, %d frames\n", kFrameBytes, per,
              fast_frames);
  SenderRun s = RunSender(rdhost::kMaxKbps, fast_frames, fast);
  BareRun b = RunBare(0, fast_frames, fast);
  std::printf(
      "  sender at %lld kbps (paced to %.0f MB/s)     %7.1f µs CPU per 1000 pieces, %.1f MB/s\n",
      (long long)rdhost::kMaxKbps, double(rdhost::kMaxKbps * 1000 / 8 * rdhost::paceFactor) / 1e6,
      s.cpu_per_1000_us, s.mb_per_s);
  std::printf("  bare sendmmsg loop, same sizes        %7.1f µs CPU per 1000 datagrams\n",
              b.cpu_per_1000_us);

  // Pacing: 8000 kbps at 30 frames a second; each frame takes about 28 ms to leave.
  const auto period = std::chrono::microseconds(33333);
  const int frames = std::max(1, int(secs * 30));
  const int64_t rate = 8000 * 1000 / 8 * rdhost::paceFactor;
  std::printf("pacing: 8000 kbps (%lld bytes/s), %zu-byte frames at 30 per second, %d frames\n",
              (long long)rate, kFrameBytes, frames);
  SenderRun ps = RunSender(8000, frames, period);
  BareRun pb = RunBare(rate, frames, period);
  std::printf("  sender CPU                            %7.1f µs per 1000 pieces\n",
              ps.cpu_per_1000_us);
  std::printf("  bare sendmmsg + clock_nanosleep CPU   %7.1f µs per 1000 datagrams\n",
              pb.cpu_per_1000_us);
  PrintErrors("sender, late against the ideal", ps.err);
  PrintErrors("bare sendmmsg + clock_nanosleep", pb.err);
  return 0;
}
