// The screen capture's pipeline, piece by piece: a desktop that hands out the screen's image
// when it changed (the X server, or a scripted one in the tests), the conversion of that image
// under the current view into a ring of NV12 pictures at the encoded size (libswscale), the
// encoder (x264), and the frame loop that drives them tick by tick and keeps the statistics.
//
// The frame loop takes its time from a Clock and never sleeps itself: each turn says how long
// to wait before the next, so that the tests run its timing on the virtual clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/rdcap/capture.h"
#include "internal/rdcap/media.h"

struct SwsContext;

namespace vantrel::rdcap::internal {

// Blue, green, red and a byte unused, four bytes a pixel, rows top to bottom.
struct Picture {
  const uint8_t* data = nullptr;
  int stride = 0;
  int w = 0;
  int h = 0;
};

// What one look at the desktop found.
struct Acquired {
  enum Kind {
    kUnchanged,  // nothing new since the last image
    kNew,        // a new image, taken at `at`
    kLost,       // the desktop went away (the X connection closed)
    kResized,    // the desktop is now w × h
  };
  Kind kind = kUnchanged;
  base::Time at;
  int w = 0;
  int h = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool Present() const = 0;
  // Takes the desktop's image when it changed since the last one, or whatever it shows when
  // fresh is set; a pointer whose shape or visibility changed is reported through cursor (when
  // set) on the way. A failed step is recorded in the run context.
  virtual Acquired Acquire(bool fresh, const std::function<void(const Cursor&)>& cursor) = 0;
  // The last image taken.
  virtual Picture Image() const = 0;
  // Lets the lost desktop go.
  virtual void Drop() = 0;
  // One try to have the desktop again: its size, or why it cannot be had yet.
  virtual base::Result<std::pair<int, int>> Reopen() = 0;
  // The display sleeps (its screen saver is on), and the way to wake it.
  virtual bool Asleep() = 0;
  virtual void Wake() = 0;
};

// An NV12 picture: the luma plane, then the interleaved chroma plane at half height.
struct Nv12 {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> buf;
  uint8_t* y() { return buf.data(); }
  uint8_t* uv() { return buf.data() + size_t(w) * size_t(h); }
  const uint8_t* y() const { return buf.data(); }
  const uint8_t* uv() const { return buf.data() + size_t(w) * size_t(h); }
};

inline constexpr int kRing = 4;

// Converts the desktop's image under a view into the next of four NV12 pictures, scaled into
// the view's destination rectangle and the rest filled with the background colour. BT.709
// coefficients, limited range, as the encoder's stream says.
class Converter {
 public:
  Converter(RunCtx& rc, int w, int h, int ow, int oh);
  void SetBackground(uint8_t r, uint8_t g, uint8_t b);
  // Into the next picture of the ring that is not busy (the one the encoder still reads).
  void Convert(const Picture& pic, const View& view, int busy = -1);
  int cur() const { return cur_; }  // -1 before the first conversion
  const Nv12& ring(int i) const { return ring_[size_t(i)]; }
  uint8_t ring_view(int i) const { return ring_view_[size_t(i)]; }

 private:
  RunCtx& rc_;
  const int w_, h_, ow_, oh_;
  std::array<Nv12, kRing> ring_;
  std::array<uint8_t, kRing> ring_view_{};
  int cur_ = -1;
  uint8_t bg_y_ = 16, bg_u_ = 128, bg_v_ = 128;
  SwsContext* sws_ = nullptr;  // kept by rc_
  int sws_sw_ = 0, sws_sh_ = 0, sws_dw_ = 0, sws_dh_ = 0;
};

// The BT.709 limited-range colour of an RGB one, for the bars.
std::array<uint8_t, 3> Yuv709(uint8_t r, uint8_t g, uint8_t b);

// One encoded access unit and the sample time of the picture it carries.
struct Encoded {
  std::vector<uint8_t> data;
  bool key = false;
  int64_t pts = 0;
};

// An encoder as the frame loop drives it: it says how many pictures it takes now, takes one
// without waiting, and hands out what it has finished without waiting. A picture handed in
// stays untouched until its unit is out (the converter's ring sees to that).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual int NeedInput() = 0;
  // Hands in one picture (as an IDR when idr is set). A failure is recorded in the run context.
  virtual void Feed(const Nv12& pic, int64_t pts, bool idr) = 0;
  // Appends the units finished so far to out.
  virtual void Pump(std::vector<Encoded>& out) = 0;
};

// The encoder's settings besides the size.
struct EncoderConfig {
  int fps = kDefaultFPS;
  int kbps = kDefaultKbps;
  // Encodes on a thread of its own, one picture at a time, while the loop takes the next
  // image; otherwise a picture is encoded as it is fed (for the loop's tests on the virtual
  // clock).
  bool async = true;
};

// x264 in Main profile without latency: slices on a few threads, no lookahead, no B-frames, a
// keyframe only at the start and when asked (keyint 216,000), Annex B with the parameter sets
// before every keyframe and no access unit delimiters. Stats' Encoder and GOP are filled in.
std::unique_ptr<Encoder> NewX264(RunCtx& rc, int ow, int oh, const EncoderConfig& c,
                                 Stats& stats);

// How long the desktop may stay away before the run gives up.
inline constexpr base::Duration kRegainLimit = std::chrono::seconds(10);
// How long the display may take to wake at the start.
inline constexpr base::Duration kWakeLimit = std::chrono::seconds(4);

struct LoopParts {
  base::Clock& clock;
  RunCtx& rc;
  Desktop& desk;
  Converter& conv;
  Encoder& enc;
  // The input desktop's name (rddesk's Attach); may be empty.
  std::function<std::pair<std::string, base::Error>()> attach;
};

// One screen capture's frame loop over the desktop's first image. o has its defaults applied;
// stats has the set-up's members (sizes, encoder, desktop) filled in.
class FrameLoop {
 public:
  FrameLoop(LoopParts parts, const Options& o, const FrameFunc& on_frame, Stats& stats);

  // The loop begins now.
  void Begin();
  // One turn: what is pending, then the tick when it is due. Returns how long to wait before
  // the next turn (zero: at once). Stops doing anything once the run context has an error.
  base::Duration Turn();
  // The loop's length, CPU and latency figures.
  void End();

 private:
  void Feed();
  void Pump();
  // The ring picture the encoder still reads, or -1.
  int Busy() { return p_.enc.NeedInput() > 0 ? -1 : fed_slot_; }
  void TakeOutput(Encoded& e, base::Time now);
  void Regain(base::Time now);

  LoopParts p_;
  const Options o_;
  const FrameFunc on_frame_;
  Stats& st_;
  const base::Duration tick_;
  View view_;
  base::Time start_, next_;
  double cpu0_ = 0;
  bool due_ = false;
  bool key_asked_ = false;
  bool rearm_ = false;  // a held turn: the next tick is due at the next turn
  int fed_slot_ = -1;   // the ring picture fed last
  base::Time cap_new_;
  base::Time lost_at_;
  base::Time woke_at_;
  int64_t last_pts_ = -1;
  base::Duration lat_sum_{0}, lat_max_{0};
  // By sample time: when it was fed, when its image was taken, its view's generation.
  std::map<int64_t, base::Time> fed_at_;
  std::map<int64_t, base::Time> cap_of_;
  std::map<int64_t, uint8_t> view_of_;
  std::vector<Encoded> out_;
};

}  // namespace vantrel::rdcap::internal
