#include "internal/rdcap/capture.h"

#include <atomic>

#include "base/text.h"

namespace vantrel::rdcap {

void WriteStats(base::json::Writer& w, const Stats& s) {
  w.Int("Width", s.Width)
      .Int("Height", s.Height)
      .String("Encoder", s.Encoder)
      .Float("Secs", s.Secs)
      .Int("NewFrames", s.NewFrames)
      .Int("Fed", s.Fed)
      .Int("Encoded", s.Encoded)
      .Int("Keyframes", s.Keyframes)
      .String("GOP", s.GOP)
      .Int("Forced", s.Forced)
      .Int("Bytes", s.Bytes)
      .Float("Cores", s.Cores)
      .Float("LatAvgMs", s.LatAvgMs)
      .Float("LatMaxMs", s.LatMaxMs)
      .Int("Lost", s.Lost)
      .Int("Regained", s.Regained)
      .Float("RegainMs", s.RegainMs)
      .String("Desktop", s.Desktop)
      .Int("DesktopSwitches", s.DesktopSwitches)
      .Int("OutW", s.OutW)
      .Int("OutH", s.OutH)
      .Int("Views", s.Views)
      .Int("Woke", s.Woke)
      .Int("Held", s.Held);
}

void WriteAudioStats(base::json::Writer& w, const AudioStats& s) {
  w.Int("MixRate", s.MixRate)
      .Int("MixChannels", s.MixChannels)
      .Int("MixBits", s.MixBits)
      .Bool("MixFloat", s.MixFloat)
      .Int("Packets", s.Packets)
      .Int("Frames", s.Frames)
      .Int("Silent", s.Silent)
      .Int("Discont", s.Discont)
      .Int("Encoded", s.Encoded)
      .Int("Bytes", s.Bytes)
      .Float("Secs", s.Secs)
      .String("Encoder", s.Encoder)
      .Bool("HWVolume", s.HWVolume)
      .Float("MakeupDB", s.MakeupDB)
      .Int("MutedTicks", s.MutedTicks);
}

base::Result<std::string> MarshalAudioFormat(const AudioFormat& f) {
  base::json::Writer w;
  w.BeginObject().Int("rate", f.Rate).Int("ch", f.Channels).Key("asc");
  if (f.ASC.empty()) {
    w.Null();
  } else {
    w.String(base::text::Base64Encode(std::span<const uint8_t>(f.ASC)));
  }
  w.Int("kbps", f.Kbps).EndObject();
  return w.Finish();
}

namespace {
std::atomic<bool> screen_busy{false};
std::atomic<bool> audio_busy{false};
}  // namespace

CaptureLock::~CaptureLock() {
  if (busy_) busy_->store(false, std::memory_order_release);
}

std::optional<CaptureLock> TryScreenCapture() {
  if (screen_busy.exchange(true, std::memory_order_acquire)) return std::nullopt;
  return CaptureLock(&screen_busy);
}

std::optional<CaptureLock> TryAudioCapture() {
  if (audio_busy.exchange(true, std::memory_order_acquire)) return std::nullopt;
  return CaptureLock(&audio_busy);
}

}  // namespace vantrel::rdcap
