// What the remote desktop host captures: the screen, encoded to H.264 access units with pointer
// reports, view changes and keyframe requests; and the sound the machine plays, encoded to raw
// AAC units. Each is a source behind an interface, so that the host's sessions and sender run
// the same over the real capture and over the scripted one of the tests (fake.h).
//
// One screen capture and one audio capture run at a time in a process; a source takes its lock
// with TryScreenCapture or TryAudioCapture and answers ErrBusy when it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/rdcap/cursor.h"
#include "internal/rdcap/geometry.h"

namespace vantrel::rdcap {

VANTREL_SENTINEL(ErrBusy, "rdcap: a capture is already running");

inline constexpr int kDefaultFPS = 30;
inline constexpr int kDefaultKbps = 8000;

// A keyframe request; it carries nothing.
struct KeyRequest {};

// A pointer report: sent when the shape or the visibility changed. Shape is set only when the
// shape changed.
struct Cursor {
  bool Visible = false;
  int X = 0;
  int Y = 0;
  std::optional<CursorShape> Shape;
};

// One encoded access unit.
struct Frame {
  std::vector<uint8_t> Data;  // H.264, Annex B
  bool Key = false;
  base::Duration Latency{0};  // from feeding the encoder to taking its output
  base::Time Captured;        // zero when the frame repeats an image already encoded
  uint8_t View = 0;           // the generation of the view it was made with
};

// The caller's settings of one screen capture run; every member may be left empty.
struct Options {
  int FPS = 0;   // 0 or less: kDefaultFPS
  int Kbps = 0;  // 0 or less: kDefaultKbps; fixed for the run
  // Keyframe requests; the run only takes from it, all pending ones at each turn as one.
  std::shared_ptr<base::Chan<KeyRequest>> KeyFrame;
  std::function<void(const rdcap::Cursor&)> Cursor;
  int BoxW = 0;  // the box the encoded size must fit in (Fit); 0: none
  int BoxH = 0;
  // New views; the run only takes from it, and of several pending ones the last counts.
  std::shared_ptr<base::Chan<rdcap::View>> View;
  // Asked once a turn: true skips the capture for a tick.
  std::function<bool()> Hold;
  // Called once with the desktop's size and the encoded size.
  std::function<void(int w, int h, int ow, int oh)> OnSize;
};

struct Stats {
  int Width = 0;
  int Height = 0;
  std::string Encoder;
  double Secs = 0;
  int NewFrames = 0;
  int Fed = 0;
  int Encoded = 0;
  int Keyframes = 0;
  std::string GOP;
  int Forced = 0;
  int64_t Bytes = 0;
  double Cores = 0;
  double LatAvgMs = 0;
  double LatMaxMs = 0;
  int Lost = 0;
  int Regained = 0;
  double RegainMs = 0;
  std::string Desktop;
  int DesktopSwitches = 0;
  int OutW = 0;
  int OutH = 0;
  int Views = 0;
  int Woke = 0;
  int Held = 0;
};

// Every member of Stats, in its order, named as the field (for the flat result records).
void WriteStats(base::json::Writer& w, const Stats& s);

using FrameFunc = std::function<void(Frame&& f)>;

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Captures until ctx ends (no error) or an error stops the run, handing every encoded unit to
  // on_frame (which may be empty) on the capture thread; every callback of o runs there too,
  // synchronously. The statistics gathered so far come back in every case.
  virtual std::pair<Stats, base::Error> Run(const base::Context& ctx, const Options& o,
                                            const FrameFunc& on_frame) = 0;
};

// --- Audio --------------------------------------------------------------------------------------

struct AudioOptions {
  int Kbps = 0;  // wished AAC bit rate; the capture picks 96, 128, 160 or 192
};

struct AudioFormat {
  int Rate = 0;
  int Channels = 0;
  std::vector<uint8_t> ASC;  // the AudioSpecificConfig bytes; may be empty
  int Kbps = 0;
};

// {"rate","ch","asc","kbps"}: asc in padded Base64, or null when there are no bytes.
base::Result<std::string> MarshalAudioFormat(const AudioFormat& f);

struct AudioStats {
  int MixRate = 0;
  int MixChannels = 0;
  int MixBits = 0;
  bool MixFloat = false;
  int Packets = 0;
  int64_t Frames = 0;  // a 24-hour listen at 48 kHz counts past 2^31
  int Silent = 0;
  int Discont = 0;
  int Encoded = 0;
  int64_t Bytes = 0;
  double Secs = 0;
  std::string Encoder;
  bool HWVolume = false;
  double MakeupDB = 0;
  int MutedTicks = 0;
};

void WriteAudioStats(base::json::Writer& w, const AudioStats& s);

using FormatFunc = std::function<void(const AudioFormat& f)>;
// One raw AAC access unit, without an ADTS header; the callee owns it.
using UnitFunc = std::function<void(std::vector<uint8_t>&& unit)>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Captures until ctx ends or an error stops it; the format comes once, before the first unit.
  // Both callbacks (either may be empty) run on the capture thread, synchronously.
  virtual std::pair<AudioStats, base::Error> RunAudio(const base::Context& ctx,
                                                      const AudioOptions& o,
                                                      const FormatFunc& on_format,
                                                      const UnitFunc& on_unit) = 0;
};

// --- The process's capture locks ----------------------------------------------------------------

// Held for the whole of one run, by whichever thread; released when destroyed.
class CaptureLock {
 public:
  CaptureLock(CaptureLock&& o) noexcept : busy_(std::exchange(o.busy_, nullptr)) {}
  CaptureLock& operator=(CaptureLock&&) = delete;
  ~CaptureLock();

 private:
  friend std::optional<CaptureLock> TryScreenCapture();
  friend std::optional<CaptureLock> TryAudioCapture();
  explicit CaptureLock(std::atomic<bool>* busy) : busy_(busy) {}
  std::atomic<bool>* busy_;
};
// Without waiting; none when another run holds it.
std::optional<CaptureLock> TryScreenCapture();
std::optional<CaptureLock> TryAudioCapture();

}  // namespace vantrel::rdcap
