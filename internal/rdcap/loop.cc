#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "internal/rdcap/pipeline.h"

namespace vantrel::rdcap::internal {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr base::Duration kIdleWait = std::chrono::milliseconds(1);

// Sample times count in 100 ns from the loop's start.
int64_t Hundreds(base::Duration d) { return int64_t(duration_cast<nanoseconds>(d).count() / 100); }

}  // namespace

FrameLoop::FrameLoop(LoopParts parts, const Options& o, const FrameFunc& on_frame, Stats& stats)
    : p_(std::move(parts)),
      o_(o),
      on_frame_(on_frame),
      st_(stats),
      tick_(nanoseconds(1'000'000'000 / std::max(1, o.FPS))),
      view_(Cover(stats.Width, stats.Height, stats.OutW, stats.OutH)) {}

void FrameLoop::Begin() {
  start_ = next_ = p_.clock.Now();
  cpu0_ = CpuSeconds();
}

void FrameLoop::End() {
  st_.Secs = std::chrono::duration<double>(p_.clock.Since(start_)).count();
  if (st_.Secs > 0) st_.Cores = (CpuSeconds() - cpu0_) / st_.Secs;
  if (st_.Encoded > 0) {
    st_.LatAvgMs = double(duration_cast<microseconds>(lat_sum_).count()) / st_.Encoded / 1000;
    st_.LatMaxMs = double(duration_cast<microseconds>(lat_max_).count()) / 1000;
  }
}

base::Duration FrameLoop::Turn() {
  if (p_.rc.failed()) return base::Duration(0);
  Pump();
  if (p_.rc.failed()) return base::Duration(0);
  if (rearm_) {
    next_ = p_.clock.Now();
    rearm_ = false;
  }
  // Views: the last one pending counts, shown at once on the last image.
  if (o_.View) {
    bool any = false;
    while (auto v = o_.View->TryRecv()) {
      view_ = v->Clamp(st_.Width, st_.Height, st_.OutW, st_.OutH);
      any = true;
    }
    if (any && p_.conv.cur() != -1) {
      ++st_.Views;
      p_.conv.Convert(p_.desk.Image(), view_, Busy());
      due_ = true;
    }
  }
  // Keyframes: every pending request together makes one, and a request taken while the
  // keyframe an earlier turn asked for is still to be fed joins it: Forced counts keyframes,
  // not the turns that found requests.
  if (o_.KeyFrame) {
    bool asked = false;
    while (o_.KeyFrame->TryRecv()) asked = true;
    if (asked && !key_asked_) {
      key_asked_ = true;
      ++st_.Forced;
    }
  }
  if (o_.Hold && o_.Hold()) {
    ++st_.Held;
    rearm_ = true;
    return tick_;
  }
  base::Time now = p_.clock.Now();
  if (now < next_) {
    if (due_ && p_.conv.cur() != -1 && p_.enc.NeedInput() > 0) {
      Feed();
      return base::Duration(0);
    }
    return std::min(kIdleWait, next_ - now);
  }
  // The tick is due. A late loop catches up tick by tick.
  next_ = next_.Add(tick_);
  if (!p_.desk.Present()) Regain(now);
  if (p_.rc.failed()) return base::Duration(0);
  if (p_.desk.Present()) {
    // A keyframe shows a fresh image, whatever the damage said.
    const Acquired a = p_.desk.Acquire(key_asked_ || p_.conv.cur() == -1, o_.Cursor);
    if (p_.rc.failed()) return base::Duration(0);
    switch (a.kind) {
      case Acquired::kUnchanged:
        break;
      case Acquired::kLost:
        ++st_.Lost;
        p_.desk.Drop();
        lost_at_ = p_.clock.Now();
        break;
      case Acquired::kResized:
        p_.rc.Fail(base::NewError(base::Sprintf("rdcap: screen size changed %dx%d -> %dx%d",
                                                st_.Width, st_.Height, a.w, a.h)));
        return base::Duration(0);
      case Acquired::kNew:
        p_.conv.Convert(p_.desk.Image(), view_, Busy());
        ++st_.NewFrames;
        cap_new_ = a.at;
        break;
    }
  }
  due_ = true;
  if (!p_.rc.failed() && p_.conv.cur() != -1 && p_.enc.NeedInput() > 0) Feed();
  return base::Duration(0);
}

void FrameLoop::Regain(base::Time now) {
  if (p_.attach) {
    auto [name, err] = p_.attach();
    if (!err && name != st_.Desktop) {
      st_.Desktop = name;
      ++st_.DesktopSwitches;
    }
  }
  auto size = p_.desk.Reopen();
  if (!size) {
    if (now - lost_at_ > kRegainLimit) {
      p_.rc.Fail(StepError("XOpenDisplay (again)", size.error().Message()));
    }
    return;
  }
  if (p_.desk.Asleep() && (woke_at_.IsZero() || now - woke_at_ > std::chrono::seconds(1))) {
    woke_at_ = now;
    ++st_.Woke;
    p_.desk.Wake();
  }
  if (size->first == st_.Width && size->second == st_.Height) {
    ++st_.Regained;
    const double ms = double(duration_cast<microseconds>(now - lost_at_).count()) / 1000;
    st_.RegainMs = std::max(st_.RegainMs, ms);
  } else {
    p_.rc.Fail(base::NewError(base::Sprintf("rdcap: screen size changed %dx%d -> %dx%d",
                                            st_.Width, st_.Height, size->first,
                                            size->second)));
  }
  lost_at_ = base::Time();
}

void FrameLoop::Feed() {
  due_ = false;
  const int cur = p_.conv.cur();
  base::Time fed = p_.clock.Now();
  // Sample times only grow, also for two feeds within 100 ns of each other.
  const int64_t pts = std::max(Hundreds(fed - start_), last_pts_ + 1);
  last_pts_ = pts;
  fed_at_[pts] = fed;
  cap_of_[pts] = std::exchange(cap_new_, base::Time());
  view_of_[pts] = p_.conv.ring_view(cur);
  fed_slot_ = cur;
  p_.enc.Feed(p_.conv.ring(cur), pts, std::exchange(key_asked_, false));
  ++st_.Fed;
  // A synchronous encoder has the unit already.
  Pump();
}

void FrameLoop::Pump() {
  out_.clear();
  p_.enc.Pump(out_);
  if (out_.empty()) return;
  const base::Time now = p_.clock.Now();
  for (Encoded& e : out_) {
    if (p_.rc.failed()) break;
    TakeOutput(e, now);
  }
}

void FrameLoop::TakeOutput(Encoded& e, base::Time now) {
  Frame f;
  if (auto it = fed_at_.find(e.pts); it != fed_at_.end()) {
    f.Latency = now - it->second;
    lat_sum_ += f.Latency;
    lat_max_ = std::max(lat_max_, f.Latency);
    fed_at_.erase(it);
  }
  if (auto it = cap_of_.find(e.pts); it != cap_of_.end()) {
    f.Captured = it->second;
    cap_of_.erase(it);
  }
  if (auto it = view_of_.find(e.pts); it != view_of_.end()) {
    f.View = it->second;
    view_of_.erase(it);
  }
  f.Key = e.key;
  ++st_.Encoded;
  st_.Bytes += int64_t(e.data.size());
  if (f.Key) ++st_.Keyframes;
  f.Data = std::move(e.data);
  if (on_frame_) on_frame_(std::move(f));
}

}  // namespace vantrel::rdcap::internal
