// What the capture's X tests and bench share: an Xvfb with RandR, the test pattern client
// (rdcap_testpattern, whose path the including file defines as RDCAP_TESTPATTERN) with its
// frame log, an H.264 decoder (libavcodec) that gives back BGRA pictures, and the NAL units of
// an Annex B access unit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "internal/rdinput/xvfb_testing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#ifndef RDCAP_TESTPATTERN
#error "RDCAP_TESTPATTERN names the test pattern client"
#endif

extern char** environ;

namespace vantrel::rdcap::x11testing {

inline int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Our environment with these entries put in.
inline std::vector<std::string> Env(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || entry.starts_with(s.substr(0, s.find('=') + 1));
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Xvfb with RandR, stopped and started again on the same display by Restart.
class XServer : public rdinput::rdinput_testing::Xvfb {
 public:
  // On a display far above the first free ones that the other tests' servers take, so that none of
  // them takes its number in the moment between the end of this one and its start again.
  XServer(int w, int h) : Xvfb(w, h, {"+extension", "RANDR"}, 3000 + int(getpid() % 20000)) {}

  // Ends the server as a crash would, but keeps its display number from the other X servers that
  // start meanwhile (tests run side by side). Killed, the server leaves its lock file behind; the
  // file is made ours (a live process's, as a live server's is) before the dead server is reaped,
  // so no other server ever finds it stale and takes the number in between.
  void StopHoldingDisplay() {
    lock_ = "/tmp/.X" + display().substr(1) + "-lock";
    if (const pid_t server = pid()) kill(server, SIGKILL);
    const int fd = open(lock_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd >= 0) {
      char pid[16];
      const int n = snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
      (void)!write(fd, pid, size_t(n));
      close(fd);
    }
    Stop();
  }
  bool Restart() {
    if (!lock_.empty()) unlink(lock_.c_str());
    lock_.clear();
    return Xvfb::Restart();
  }
  ~XServer() {
    if (!lock_.empty()) unlink(lock_.c_str());
  }

 private:
  std::string lock_;
};

// The pattern client on a display, its frame log read on a thread of its own.
class Pattern {
 public:
  struct Drawn {
    int64_t put = 0;     // before drawing, CLOCK_MONOTONIC ns
    int64_t synced = 0;  // once the server had done it
  };

  Pattern(const std::string& display, std::vector<std::string> args = {}) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    base::proc::DetachedOptions options;
    options.env = Env({"DISPLAY=" + display});
    options.stdout_fd = out[1];
    options.stdin_fd = in[0];
    std::vector<std::string> argv = {RDCAP_TESTPATTERN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned = base::proc::SpawnDetached(argv, options);
    close(out[1]);
    close(in[0]);
    to_ = in[1];
    if (!spawned) {
      close(out[0]);
      return;
    }
    process_.emplace(std::move(*spawned));
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }
  ~Pattern() {
    if (to_ >= 0) close(to_);
    if (process_) {
      kill(process_->Pid(), SIGTERM);
      (void)process_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool running() const { return process_.has_value(); }
  // Waits until n frames were drawn.
  bool WaitFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return frames_.size() >= n; });
  }
  // Sends a command and waits for its answer.
  bool Do(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string line = cmd + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return false;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return acks_.count(cmd) > 0 && acks_[cmd]-- > 0; });
  }
  std::map<uint32_t, Drawn> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        std::lock_guard lk(mu_);
        unsigned k = 0;
        long long put = 0, synced = 0;
        if (sscanf(line.c_str(), "frame %u %lld %lld", &k, &put, &synced) == 3) {
          frames_[k] = Drawn{put, synced};
        } else if (line.starts_with("ok ")) {
          ++acks_[line.substr(3)];
        }
        cv_.notify_all();
      }
    }
    close(fd);
  }

  std::optional<base::proc::Detached> process_;
  int to_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Drawn> frames_;
  std::map<std::string, int> acks_;
};

// A decoded picture as BGRA.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  int colorspace = 0, range = 0;
};

class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    (void)avcodec_open2(ctx_, codec, nullptr);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    sws_freeContext(sws_);
  }

  // One access unit in, its picture out (none when the decoder gave none or refused it).
  std::optional<Decoded> Decode(const std::vector<uint8_t>& au) {
    av_packet_unref(pkt_);
    if (av_new_packet(pkt_, int(au.size())) < 0) return std::nullopt;
    memcpy(pkt_->data, au.data(), au.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return std::nullopt;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
    Decoded d;
    d.w = frame_->width;
    d.h = frame_->height;
    d.colorspace = frame_->colorspace;
    d.range = frame_->color_range;
    d.bgra.resize(size_t(d.w) * size_t(d.h) * 4);
    sws_ = sws_getCachedContext(sws_, d.w, d.h, AVPixelFormat(frame_->format), d.w, d.h,
                                AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
    // As the stream says: its matrix and its range.
    const int* coeffs = sws_getCoefficients(frame_->colorspace == AVCOL_SPC_BT709
                                                ? SWS_CS_ITU709
                                                : SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, coeffs, frame_->color_range == AVCOL_RANGE_JPEG, coeffs, 1, 0,
                             1 << 16, 1 << 16);
    uint8_t* planes[4] = {d.bgra.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {d.w * 4, 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, d.h, planes, strides);
    av_frame_unref(frame_);
    return d;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
};

struct Nal {
  size_t at = 0;  // offset of its start code
  int type = 0;
};

// The NAL units of an Annex B access unit, in order; empty when it does not begin with a start
// code.
inline std::vector<Nal> Nals(const std::vector<uint8_t>& au) {
  std::vector<Nal> out;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const size_t start = (i > 0 && au[i - 1] == 0) ? i - 1 : i;
      out.push_back(Nal{start, au[i + 3] & 31});
      i += 3;
    }
  }
  if (!out.empty() && out.front().at != 0) out.clear();
  return out;
}

}  // namespace vantrel::rdcap::x11testing
