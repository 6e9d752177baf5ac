// What the sound capture's tests and bench share: a PulseAudio server of their own (never the
// system's or the user's: its folders are a temporary one, it never exits when idle, and it
// listens only on its own socket), pactl and sox against it, and an AAC decoder (libavcodec)
// with the tone's frequency and level.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

extern char** environ;

namespace vantrel::rdcap::pulsetesting {

// Our environment with PULSE_SERVER, HOME and XDG_RUNTIME_DIR pointing at the test's server.
inline std::vector<std::string> EnvFor(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("PULSE_") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("PULSE_SERVER=unix:" + dir + "/native");
  env.push_back("HOME=" + dir);
  env.push_back("XDG_RUNTIME_DIR=" + dir);
  return env;
}

class PulseServer {
 public:
  // Starts pulseaudio with these modules loaded (each a "-L" line, as "module-null-sink ...").
  explicit PulseServer(std::vector<std::string> modules) : modules_(std::move(modules)) {
    char tmpl[] = "/tmp/vantrel-pulse-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    Start();
  }
  ~PulseServer() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool up() const { return server_.has_value(); }
  const std::string& why() const { return why_; }
  // The address the capture takes.
  std::string address() const { return "unix:" + dir_ + "/native"; }
  const std::string& dir() const { return dir_; }

  // Ends the server, as a crash or a log-out would.
  void Stop() {
    if (!server_) return;
    (void)server_->Kill(SIGTERM);
    if (auto st = server_->WaitFor(std::chrono::seconds(10)); !st || !*st) {
      (void)server_->Kill(SIGKILL);
      (void)server_->Wait();
    }
    server_.reset();
  }

  // pactl against this server; its output, or nullopt when it failed.
  std::optional<std::string> Pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    base::proc::Options o;
    o.argv = std::move(args);
    o.env = EnvFor(dir_);
    o.timeout = std::chrono::seconds(20);
    auto out = base::proc::Run(base::Background(), o);
    if (!out.Ok()) return std::nullopt;
    return out.stdout_data;
  }

  // sox playing a sine of hz at amplitude (of full scale) for secs into the default sink.
  std::optional<base::proc::Detached> Tone(int hz, double amplitude, double secs) const {
    base::proc::DetachedOptions o;
    o.env = EnvFor(dir_);
    auto p = base::proc::SpawnDetached(
        {"sox", "-q", "-n", "-t", "pulseaudio", "default", "synth", std::to_string(secs), "sine",
         std::to_string(hz), "vol", std::to_string(amplitude)},
        o);
    if (!p) return std::nullopt;
    return std::move(*p);
  }

 private:
  void Start() {
    base::proc::DetachedOptions o;
    o.env = EnvFor(dir_);
    o.dir = dir_;
    std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--system=no", "--disable-shm=yes",
                                     "--log-target=stderr", "--log-level=error", "-L",
                                     "module-native-protocol-unix socket=" + dir_ + "/native"};
    for (const std::string& m : modules_) {
      argv.push_back("-L");
      argv.push_back(m);
    }
    auto p = base::proc::SpawnDetached(argv, o);
    if (!p) {
      why_ = "pulseaudio cannot be started: " + p.error().Message();
      return;
    }
    server_.emplace(std::move(*p));
    // Up once it answers (generous: the sanitizers and a loaded machine start it slowly).
    for (int i = 0; i < 300; ++i) {
      if (Pactl({"info"})) return;
      if (auto st = server_->Poll(); st && *st) {
        why_ = "pulseaudio ended at its start";
        server_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = "pulseaudio did not answer";
    Stop();
  }

  const std::vector<std::string> modules_;
  std::string dir_;
  std::optional<base::proc::Detached> server_;
  std::string why_;
};

// Decodes raw AAC units with the AudioSpecificConfig into the first channel's samples.
class AacDecoder {
 public:
  explicit AacDecoder(const std::vector<uint8_t>& asc) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    cx_ = avcodec_alloc_context3(codec);
    if (!asc.empty()) {
      cx_->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(asc.begin(), asc.end(), cx_->extradata);
      cx_->extradata_size = int(asc.size());
    }
    ok_ = avcodec_open2(cx_, codec, nullptr) == 0;
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AacDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&cx_);
  }
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  bool ok() const { return ok_; }
  int rate() const { return cx_->sample_rate; }
  int channels() const { return cx_->ch_layout.nb_channels; }

  // The first channel's samples of one unit (none when it did not decode).
  std::vector<float> Decode(const std::vector<uint8_t>& unit) {
    std::vector<float> out;
    if (!ok_ || av_new_packet(pkt_, int(unit.size())) != 0) return out;
    std::copy(unit.begin(), unit.end(), pkt_->data);
    const int rc = avcodec_send_packet(cx_, pkt_);
    av_packet_unref(pkt_);
    if (rc != 0) return out;
    while (avcodec_receive_frame(cx_, frame_) == 0) {
      const int n = frame_->nb_samples;
      if (frame_->format == AV_SAMPLE_FMT_FLTP) {
        const float* s = reinterpret_cast<const float*>(frame_->extended_data[0]);
        out.insert(out.end(), s, s + n);
      } else if (frame_->format == AV_SAMPLE_FMT_FLT) {
        const float* s = reinterpret_cast<const float*>(frame_->data[0]);
        for (int i = 0; i < n; ++i) out.push_back(s[size_t(i) * size_t(channels())]);
      }
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* cx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

// The peak amplitude of a steady tone (from its RMS) and its frequency (from the zero
// crossings, interpolated), over the samples.
struct Tone {
  double hz = 0;
  double amplitude = 0;
};
inline Tone Measure(const std::vector<float>& s, int rate) {
  Tone t;
  if (s.size() < 2) return t;
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  t.amplitude = std::sqrt(sum / double(s.size())) * std::sqrt(2.0);
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings >= 2) t.hz = double(crossings - 1) * rate / (last - first);
  return t;
}

// The stretch of samples where the level stays near its loudest (the tone's middle): from
// the first to the last sample above half the peak, with 50 ms cut from each end.
inline std::vector<float> Steady(const std::vector<float>& s, int rate) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  size_t from = s.size(), to = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > peak / 2) {
      from = std::min(from, i);
      to = i;
    }
  }
  const size_t cut = size_t(rate / 20);
  if (from >= to || to - from <= 2 * cut) return {};
  return {s.begin() + ptrdiff_t(from + cut), s.begin() + ptrdiff_t(to - cut)};
}

}  // namespace vantrel::rdcap::pulsetesting
