// What the remote desktop's end-to-end viewers share (the lab test's rd_lab_watch through two
// daemons, and the bench over the bare session link): the frames and sound units of a lane
// decoded with libavcodec (pictures checked against the test pattern at the number they show,
// sound units kept for the tone), and the figures printed as lines:
//   open MS           from the start of opening to the first decoded picture
//   psnr MIN MEAN N wrong_size=W   decoded pictures against the pattern (1024 x 768 expected)
//   g2g MEDIAN P99 N  glass to glass: from the pattern's frame drawn on the far screen (its
//                     log's SYNCED stamp, CLOCK_MONOTONIC of the same machine) to the first
//                     decoded picture showing it, in ms
//   tone HZ AMPLITUDE units=N   the sound heard, from the steady part of the first channel
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/rdcap/pulse/pulse_testing.h"
#include "internal/rdcap/x11/pattern.h"
#include "internal/rdcap/x11/screen_testing.h"
#include "internal/rdwire/rdwire.h"

namespace vantrel::rdprog::watchfigures {

using rdcap::x11testing::MonoNs;

inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The AudioSpecificConfig of an rd.audio push's padded Base64 "asc" (two bytes).
inline std::vector<uint8_t> AscOf(const std::string& b64) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (b64.size() != 4) return {};
  uint32_t v = 0;
  for (size_t i = 0; i < 3; ++i) v = (v << 6) | uint32_t(kAlphabet.find(b64[i]));
  return {uint8_t(v >> 10), uint8_t(v >> 2)};
}

// The SYNCED stamps of a pattern's log of "frame K PUT SYNCED" lines.
inline std::map<uint32_t, int64_t> ReadPatternLog(const std::string& path) {
  std::ifstream in(path);
  std::map<uint32_t, int64_t> drawn;
  for (std::string line; std::getline(in, line);) {
    unsigned k = 0;
    long long put = 0, synced = 0;
    if (std::sscanf(line.c_str(), "frame %u %lld %lld", &k, &put, &synced) == 3) drawn[k] = synced;
  }
  return drawn;
}

class Figures {
 public:
  explicit Figures(int64_t opened) : opened_(opened) {}

  // One datagram of the lane, read as it comes: a sound unit is kept, a piece goes through the
  // frame gate, and the whole decodable frame it completes, if any, is returned for Frame (on
  // the same task, or on one that decodes apart from the reader). One caller at a time.
  std::optional<std::vector<uint8_t>> Gather(std::span<const uint8_t> dg) {
    uint32_t seq = 0;
    std::span<const uint8_t> unit;
    if (rdwire::ParseAudio(dg, &seq, &unit)) {
      Unit(unit);
      return std::nullopt;
    }
    rdwire::Gate::Result r = gate_.Add(dg);
    if (!r.frame || !r.ok) return std::nullopt;
    return std::move(r.frame->Data);
  }
  // Gather, with the frame decoded at once (the bench over the bare session link).
  void Datagram(std::span<const uint8_t> dg) {
    if (std::optional<std::vector<uint8_t>> frame = Gather(dg)) Frame(*frame);
  }
  // One sound unit, or one whole decodable frame, as the viewer gathered them (Gather, or the
  // app window's probe from its pushes): sound units from one task at a time, frames from one
  // task at a time (it may be another one).
  void Unit(std::span<const uint8_t> unit) {
    std::lock_guard lk(mu_);
    units_.emplace_back(unit.begin(), unit.end());
  }
  void Frame(const std::vector<uint8_t>& frame) {
    std::optional<rdcap::x11testing::Decoded> d = dec_.Decode(frame);
    if (!d) return;
    const int64_t at = MonoNs();
    const int w = d->w, h = d->h;
    const uint32_t k = rdcap::testpattern::ReadNumber(d->bgra.data(), w * 4);
    // The pattern's frame is drawn once for the pictures that show it (the screen is taken more
    // often than the pattern moves).
    if (want_.size() != d->bgra.size() || want_k_ != k || want_w_ != w) {
      want_.resize(d->bgra.size());
      rdcap::testpattern::Render(k, want_.data(), w * 4, w, 0, h);
      want_k_ = k;
      want_w_ = w;
    }
    const double p = rdcap::testpattern::PSNR(d->bgra.data(), w * 4, want_.data(), w * 4, w, h);
    std::lock_guard lk(mu_);
    if (pictures_++ == 0) first_picture_ = at;
    if (w != 1024 || h != 768) ++wrong_size_;
    psnr_.push_back(p);
    shown_.emplace(k, at);
  }

  int pictures() {
    std::lock_guard lk(mu_);
    return pictures_;
  }

  // The figures' lines, given when the pattern's frames were drawn (their SYNCED stamps).
  std::vector<std::string> Report(const std::map<uint32_t, int64_t>& drawn,
                                  const std::vector<uint8_t>& asc) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.push_back(base::Sprintf("open %.1f", double(first_picture_ - opened_) / 1e6));
    double sum = 0, least = 1e9;
    for (double p : psnr_) {
      sum += p;
      least = std::min(least, p);
    }
    out.push_back(base::Sprintf("psnr %.1f %.1f %d wrong_size=%d", least,
                                psnr_.empty() ? 0.0 : sum / double(psnr_.size()), psnr_.size(),
                                wrong_size_));
    std::vector<double> g2g;
    for (auto [k, at] : shown_) {
      if (auto it = drawn.find(k); it != drawn.end() && at > it->second) {
        g2g.push_back(double(at - it->second) / 1e6);
      }
    }
    out.push_back(base::Sprintf("g2g %.1f %.1f %d", Pct(g2g, 0.5), Pct(g2g, 0.99), g2g.size()));
    rdcap::pulsetesting::AacDecoder adec(asc);
    std::vector<float> samples;
    for (const auto& u : units_) {
      auto got = adec.Decode(u);
      samples.insert(samples.end(), got.begin(), got.end());
    }
    const int rate = adec.rate() > 0 ? adec.rate() : 48000;
    const auto tone = rdcap::pulsetesting::Measure(rdcap::pulsetesting::Steady(samples, rate), rate);
    out.push_back(base::Sprintf("tone %.1f %.4f units=%d", tone.hz, tone.amplitude, units_.size()));
    return out;
  }

 private:
  const int64_t opened_;
  rdwire::Gate gate_;  // Gather's
  rdcap::x11testing::H264Decoder dec_;
  std::vector<uint8_t> want_;  // the pattern's frame want_k_ at width want_w_
  uint32_t want_k_ = 0;
  int want_w_ = 0;
  std::mutex mu_;  // guards what follows
  int64_t first_picture_ = 0;
  int pictures_ = 0, wrong_size_ = 0;
  std::vector<double> psnr_;
  std::map<uint32_t, int64_t> shown_;  // pattern frame -> first decoded at
  std::vector<std::vector<uint8_t>> units_;
};

// What a viewer's reader took (a lane's frame, a window's push) decoded on a task of its own, in
// the order given, so that the reader never waits behind a picture's decoding. A reader that
// decodes in turn falls behind the host where a picture takes longer than a frame's interval
// (under ThreadSanitizer 150 to 350 ms, against 33): the daemon's queue of the lane fills and
// drops datagrams.
template <typename T>
class DecodeBehind {
 public:
  explicit DecodeBehind(std::function<void(T&)> decode)
      : task_(base::Go("frame decoder", [decode = std::move(decode), items = items_] {
          while (std::optional<T> item = items->Recv()) decode(*item);
        })) {}
  ~DecodeBehind() { Finish(); }
  DecodeBehind(const DecodeBehind&) = delete;
  DecodeBehind& operator=(const DecodeBehind&) = delete;

  // Queues an item (waiting only while kBacklog items wait); false once Stop was called.
  bool Add(T item) { return items_->Send(std::move(item)); }
  // Takes no more items; those waiting are still decoded. How many were waiting.
  size_t Stop() {
    const size_t waiting = items_->Len();
    items_->Close();
    return waiting;
  }
  // Stops, and waits until every item taken has been decoded.
  void Finish() {
    (void)Stop();
    task_.Join();
  }

 private:
  static constexpr size_t kBacklog = 4096;
  std::shared_ptr<base::Chan<T>> items_ = base::MakeChan<T>(kBacklog);
  base::TaskHandle task_;
};

}  // namespace vantrel::rdprog::watchfigures
