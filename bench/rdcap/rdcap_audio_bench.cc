// The sound capture (the sink's monitor through libpulse, 16-bit samples, libavcodec's AAC
// encoder) beside ffmpeg -f pulse -i <monitor> -c:a aac, one after the other on the same null
// sink of a pulseaudio of the bench's own, in the same run, and beside a bare libpulse record
// stream of the monitor (no encoding: the floor any capture of this server has).
//
// A player writes 10 ms blocks into the sink through libpulse: silence with a 100 ms burst of
// 1 kHz every 500 ms. Latency is from the moment a burst's first block was handed to the
// server to the moment the first unit carrying it was out (ours: the unit callback; ffmpeg's:
// the ADTS frame read from its standard output; the bare stream: the read that returned it),
// median and p99 over the bursts. CPU per minute of audio: ours the capture thread's own CPU
// time, ffmpeg's its rusage, over the seconds each ran.
//
// Usage: rdcap_audio_bench [seconds of each run, 20]
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/rdcap/audio.h"
#include "internal/rdcap/pulse/pulse_testing.h"

namespace {

using namespace vantrel;
using rdcap::pulsetesting::AacDecoder;
using rdcap::pulsetesting::PulseServer;

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;  // 10 ms
constexpr double kBurstAmplitude = 0.3;

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Plays silence with bursts into the default sink until stopped; keeps the bursts' times.
class Player {
 public:
  explicit Player(const std::string& server) {
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(kBlock * 8 * 2);  // 20 ms queued at most
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    s_ = pa_simple_new(server.c_str(), "bench player", PA_STREAM_PLAYBACK, nullptr, "bursts", &ss,
                       nullptr, &attr, &err);
    if (s_ == nullptr) {
      fprintf(stderr, "player: %s\n", pa_strerror(err));
      return;
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Player() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (s_ != nullptr) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }
  std::vector<int64_t> Bursts(int64_t from, int64_t to) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (int64_t t : bursts_) {
      if (t >= from && t < to) out.push_back(t);
    }
    return out;
  }

 private:
  void Loop() {
    std::vector<float> block(size_t(kBlock) * 2);
    int64_t n = 0;
    for (int k = 0; !stop_; ++k) {
      const int phase = k % 50;  // 50 blocks: 500 ms
      const bool loud = phase < 10;
      for (int i = 0; i < kBlock; ++i, ++n) {
        const float v = loud ? float(kBurstAmplitude * std::sin(2 * M_PI * 1000 * double(n) / kRate)) : 0.f;
        block[size_t(i) * 2] = block[size_t(i) * 2 + 1] = v;
      }
      if (phase == 0) {
        std::lock_guard lk(mu_);
        bursts_.push_back(MonoNs());
      }
      int err = 0;
      if (pa_simple_write(s_, block.data(), block.size() * sizeof(float), &err) < 0) return;
    }
  }

  pa_simple* s_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int64_t> bursts_;
};

// Chunks of decoded sound, each with the time it was out.
struct Timed {
  int64_t at;
  std::vector<float> samples;
};

// For each burst, the time from it to the first chunk out after it that is loud.
std::vector<double> Latencies(const std::vector<int64_t>& bursts, const std::vector<Timed>& out) {
  std::vector<double> ms;
  size_t j = 0;
  bool quiet = true;
  std::vector<int64_t> onsets;
  for (const Timed& t : out) {
    float peak = 0;
    for (float v : t.samples) peak = std::max(peak, std::fabs(v));
    const bool loud = peak > kBurstAmplitude / 3;
    if (loud && quiet) onsets.push_back(t.at);
    quiet = !loud && peak < kBurstAmplitude / 10 ? true : (loud ? false : quiet);
  }
  for (int64_t b : bursts) {
    while (j < onsets.size() && onsets[j] < b) ++j;
    if (j == onsets.size()) break;
    // Past 400 ms the onset belongs to a later burst: this one was lost.
    if (onsets[j] - b < 400'000'000) ms.push_back(double(onsets[j] - b) / 1e6);
  }
  return ms;
}

struct Figure {
  std::string name;
  std::vector<double> ms;
  double cpu = 0;
  double secs = 0;
  int bursts = 0;
};

// The latencies of the bursts played from `from` until 400 ms before `to`, out of the AAC units
// that came out at their times (raw with asc, or ADTS without).
void Score(Figure& f, Player& player, int64_t from, int64_t to, const std::vector<uint8_t>& asc,
           const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& units) {
  AacDecoder dec(asc);
  std::vector<Timed> out;
  for (auto& [at, u] : units) out.push_back({at, dec.Decode(u)});
  const auto bursts = player.Bursts(from, to - 400'000'000);
  f.bursts = int(bursts.size());
  f.ms = Latencies(bursts, out);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void Print(const Figure& f) {
  const double per_min = f.secs > 0 ? f.cpu / (f.secs / 60) : NAN;
  printf("%-34s latency median %6.1f ms  p99 %6.1f ms  (%zu of %d bursts)  CPU %6.2f s per minute\n",
         f.name.c_str(), Pct(f.ms, 0.5), Pct(f.ms, 0.99), f.ms.size(), f.bursts, per_min);
}

Figure Ours(const std::string& server, Player& player, double secs) {
  Figure f{"ours (libpulse + libavcodec aac)"};
  rdcap::PulseAudio src(server);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(int64_t(secs * 1000)));
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> units;
  units.reserve(size_t(secs * 50) + 100);
  std::vector<uint8_t> asc;
  const int64_t from = MonoNs();
  double cpu0 = 0;
  auto [st, err] = src.RunAudio(
      ctx, {128},
      [&](const rdcap::AudioFormat& fmt) {
        asc = fmt.ASC;
        cpu0 = ThreadCpu();
      },
      [&](std::vector<uint8_t>&& u) { units.emplace_back(MonoNs(), std::move(u)); });
  f.cpu = ThreadCpu() - cpu0;
  const int64_t to = MonoNs();
  cancel();
  if (err) fprintf(stderr, "ours: %s\n", err.Message().c_str());
  f.secs = st.Secs;
  Score(f, player, from, to, asc, units);
  return f;
}

Figure Bare(const std::string& server, Player& player, double secs) {
  Figure f{"bare libpulse record, 10 ms reads"};
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.fragsize = uint32_t(kBlock * 8);
  int err = 0;
  pa_simple* s = pa_simple_new(server.c_str(), "bench bare", PA_STREAM_RECORD, "out.monitor",
                               "bare", &ss, nullptr, &attr, &err);
  if (s == nullptr) {
    fprintf(stderr, "bare: %s\n", pa_strerror(err));
    return f;
  }
  std::vector<Timed> out;
  std::vector<float> block(size_t(kBlock) * 2);
  const int64_t from = MonoNs();
  const double cpu0 = ThreadCpu();
  while (MonoNs() - from < int64_t(secs * 1e9)) {
    if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &err) < 0) break;
    Timed t{MonoNs(), {}};
    for (int i = 0; i < kBlock; ++i) t.samples.push_back(block[size_t(i) * 2]);
    out.push_back(std::move(t));
  }
  f.cpu = ThreadCpu() - cpu0;
  const int64_t to = MonoNs();
  f.secs = double(to - from) / 1e9;
  pa_simple_free(s);
  const auto bursts = player.Bursts(from, to - 400'000'000);
  f.bursts = int(bursts.size());
  f.ms = Latencies(bursts, out);
  return f;
}

Figure Ffmpeg(const PulseServer& server, Player& player, double secs) {
  Figure f{"ffmpeg -f pulse -c:a aac"};
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel",
                                   "error", "-f", "pulse", "-fragment_size", "1920", "-i",
                                   "out.monitor", "-t", std::to_string(secs), "-c:a", "aac",
                                   "-b:a", "128k", "-flush_packets", "1", "-f", "adts", "pipe:1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = rdcap::pulsetesting::EnvFor(server.dir());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return f;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = 0;
  const int64_t from = MonoNs();
  if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), envp.data()) != 0) {
    fprintf(stderr, "ffmpeg cannot be started\n");
    return f;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  // ADTS frames as they arrive: a 7-byte header (no CRC) with the frame's length in it.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> frames;
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  for (ssize_t n; (n = read(out_pipe[0], chunk, sizeof chunk)) > 0;) {
    const int64_t at = MonoNs();
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= 7 && buf[0] == 0xff && (buf[1] & 0xf0) == 0xf0) {
      const size_t len = (size_t(buf[3] & 3) << 11) | (size_t(buf[4]) << 3) | (buf[5] >> 5);
      if (len < 7 || buf.size() < len) break;
      frames.emplace_back(at, std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(len)));
      buf.erase(buf.begin(), buf.begin() + ptrdiff_t(len));
    }
  }
  close(out_pipe[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const int64_t to = MonoNs();
  f.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  f.secs = double(to - from) / 1e9;
  Score(f, player, from, to, {}, frames);  // ADTS carries its own configuration
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? atof(argv[1]) : 20;
  PulseServer server({"module-null-sink sink_name=out rate=48000 channels=2 format=float32le"});
  if (!server.up()) {
    fprintf(stderr, "%s\n", server.why().c_str());
    return 1;
  }
  Player player(server.address());
  if (!player.ok()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  printf("1 kHz bursts of 100 ms every 500 ms into a null sink (float32 48 kHz stereo), AAC at 128 kbit/s, %g s a run\n",
         secs);
  Print(Bare(server.address(), player, secs));
  Print(Ours(server.address(), player, secs));
  Print(Ffmpeg(server, player, secs));
  return 0;
}
