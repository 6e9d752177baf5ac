// The frame loop's rules on the virtual clock: a scripted desktop, the real conversion and the
// real encoder at a small size.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "base/sync.h"
#include "internal/rdcap/pipeline.h"

namespace vantrel::rdcap::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 64, kH = 36;

class ScriptedDesktop final : public Desktop {
 public:
  explicit ScriptedDesktop(base::Clock& clock) : clock_(clock) { Paint(0); }

  void Paint(uint8_t shade) {
    img_.assign(size_t(kW) * kH * 4, shade);
    changed_ = true;
  }
  void Lose() { lose_ = true; }
  void Resize(int w, int h) { resize_ = {w, h}; }
  // Reopen's answers, in turn; without any it fails.
  std::deque<base::Result<std::pair<int, int>>> reopen;
  bool asleep = false;
  int wakes = 0, acquires = 0, reopens = 0, fresh_asks = 0;

  bool Present() const override { return present_; }
  Acquired Acquire(bool fresh, const std::function<void(const Cursor&)>&) override {
    ++acquires;
    if (fresh) ++fresh_asks;
    Acquired a;
    if (std::exchange(lose_, false)) {
      a.kind = Acquired::kLost;
    } else if (resize_) {
      a.kind = Acquired::kResized;
      a.w = resize_->first;
      a.h = resize_->second;
    } else if (changed_ || fresh) {
      changed_ = false;
      a.kind = Acquired::kNew;
      a.at = clock_.Now();
    }
    return a;
  }
  Picture Image() const override { return Picture{img_.data(), kW * 4, kW, kH}; }
  void Drop() override { present_ = false; }
  base::Result<std::pair<int, int>> Reopen() override {
    ++reopens;
    if (reopen.empty()) return base::Fail(base::NewError("cannot open the X display \":7\""));
    auto r = reopen.front();
    reopen.pop_front();
    if (r) present_ = true;
    return r;
  }
  bool Asleep() override { return asleep; }
  void Wake() override { ++wakes; }

 private:
  base::Clock& clock_;
  std::vector<uint8_t> img_;
  bool present_ = true;
  bool changed_ = false;
  bool lose_ = false;
  std::optional<std::pair<int, int>> resize_;
};

// Hands out each picture's unit one picture late, numbered by its sample time, and can make
// up a unit for a sample time it never had.
class LateEncoder final : public Encoder {
 public:
  int NeedInput() override { return 1; }
  void Feed(const Nv12&, int64_t pts, bool idr) override {
    if (held_) ready_.push_back(std::move(*held_));
    held_ = Encoded{{uint8_t(pts)}, idr, pts};
    if (stranger) {
      ready_.push_back(Encoded{{1}, false, 999'999'999});
      stranger = false;
    }
  }
  void Pump(std::vector<Encoded>& out) override {
    for (Encoded& e : ready_) out.push_back(std::move(e));
    ready_.clear();
  }
  bool stranger = false;

 private:
  std::optional<Encoded> held_;
  std::vector<Encoded> ready_;
};

struct Rig {
  explicit Rig(int fps = 30, bool late = false) {
    o.FPS = fps;
    o.Kbps = 500;
    o.KeyFrame = base::MakeChan<KeyRequest>(1);
    o.View = base::MakeChan<View>(1);
    o.Hold = [this] { return hold; };
    st.Width = kW;
    st.Height = kH;
    st.OutW = kW;
    st.OutH = kH;
    if (late) {
      enc = std::make_unique<LateEncoder>();
    } else {
      enc = NewX264(rc, kW, kH, {fps, 500, /*async=*/false}, st);
    }
    conv.SetBackground(35, 32, 25);
    attach = [this] { return std::pair{desktop_name, base::Error()}; };
    loop.emplace(LoopParts{clock, rc, desk, conv, *enc, attach}, o,
                 [this](Frame&& f) {
                   at.push_back(clock.Now());
                   frames.push_back(std::move(f));
                 },
                 st);
    loop->Begin();
  }

  // Turns the loop for d of virtual time, moving the clock by what each turn asks to wait.
  void RunFor(base::Duration d) {
    const base::Time end = clock.Now().Add(d);
    while (clock.Now() < end && !rc.failed()) {
      const base::Duration w = loop->Turn();
      if (w > base::Duration(0)) clock.Advance(std::min(w, end - clock.Now()));
    }
  }
  // Turns until the loop asks to wait (everything due is done).
  void Settle() {
    for (int i = 0; i < 1000 && !rc.failed(); ++i) {
      if (loop->Turn() > base::Duration(0)) return;
    }
  }

  base::VirtualClock clock;
  RunCtx rc;
  ScriptedDesktop desk{clock};
  Converter conv{rc, kW, kH, kW, kH};
  Options o;
  Stats st;
  bool hold = false;
  std::string desktop_name = "Default";
  std::function<std::pair<std::string, base::Error>()> attach;
  std::unique_ptr<Encoder> enc;
  std::optional<FrameLoop> loop;
  std::vector<Frame> frames;
  std::vector<base::Time> at;
};

TEST(FrameLoop, StillScreenFeedsEveryTickWithoutCaptureTimes) {
  Rig r;
  r.RunFor(1s - 1ms);  // ticks at 0, 33.3 ms, ..., 966.7 ms
  ASSERT_FALSE(r.rc.failed()) << r.rc.err().Message();
  EXPECT_EQ(r.st.Fed, 30);
  EXPECT_EQ(r.st.Encoded, 30);
  EXPECT_EQ(r.st.NewFrames, 1);
  ASSERT_EQ(r.frames.size(), 30u);
  EXPECT_TRUE(r.frames[0].Key);
  EXPECT_FALSE(r.frames[0].Captured.IsZero());
  for (size_t i = 1; i < r.frames.size(); ++i) {
    EXPECT_TRUE(r.frames[i].Captured.IsZero()) << i;
    EXPECT_FALSE(r.frames[i].Key) << i;
    EXPECT_EQ(r.at[i] - r.at[0], std::chrono::nanoseconds(33'333'333 * int64_t(i))) << i;
  }
  EXPECT_EQ(r.st.Keyframes, 1);
  // Damage said nothing changed, so the desktop was asked for a fresh image only at the start.
  EXPECT_EQ(r.desk.fresh_asks, 1);
  r.desk.Paint(9);
  r.RunFor(40ms);
  EXPECT_EQ(r.st.NewFrames, 2);
  EXPECT_EQ(std::count_if(r.frames.begin(), r.frames.end(),
                          [](const Frame& f) { return !f.Captured.IsZero(); }),
            2);
}

TEST(FrameLoop, LateLoopCatchesUpTickByTick) {
  Rig r;
  r.Settle();
  ASSERT_EQ(r.st.Fed, 1);
  // The capture thread was kept from running for five ticks and a bit.
  r.clock.Advance(5 * 33'333'334ns + 2ms);
  int turns_without_wait = 0;
  while (r.loop->Turn() == base::Duration(0)) ++turns_without_wait;
  EXPECT_EQ(r.st.Fed, 6);  // every tick missed is fed, none skipped
  EXPECT_EQ(turns_without_wait, 5);
  r.RunFor(1s);
  EXPECT_EQ(r.st.Fed, 6 + 30);
}

TEST(FrameLoop, KeyframeRequestsMergeAndComeWithinOneTick) {
  Rig r;
  r.RunFor(100ms);
  const size_t before = r.frames.size();
  const base::Time asked = r.clock.Now();
  for (int i = 0; i < 3; ++i) (void)r.o.KeyFrame->TrySend({});
  r.RunFor(100ms);
  EXPECT_EQ(r.st.Forced, 1);
  EXPECT_EQ(r.st.Keyframes, 2);
  ASSERT_GT(r.frames.size(), before);
  EXPECT_TRUE(r.frames[before].Key);
  EXPECT_LE(r.at[before] - asked, 33'333'334ns);
  // A keyframe is made of a fresh image.
  EXPECT_EQ(r.desk.fresh_asks, 2);
  for (size_t i = before + 1; i < r.frames.size(); ++i) EXPECT_FALSE(r.frames[i].Key);

  // A request taken at a turn between ticks and another taken at the next turn, before the
  // keyframe the first asked for was fed: that keyframe answers both, and counts once.
  r.Settle();
  const size_t second = r.frames.size();
  (void)r.o.KeyFrame->TrySend({});
  ASSERT_GT(r.loop->Turn(), base::Duration(0));
  (void)r.o.KeyFrame->TrySend({});
  ASSERT_GT(r.loop->Turn(), base::Duration(0));
  r.RunFor(100ms);
  EXPECT_EQ(r.st.Forced, 2);
  EXPECT_EQ(r.st.Keyframes, 3);
  ASSERT_GT(r.frames.size(), second);
  EXPECT_TRUE(r.frames[second].Key);
}

TEST(FrameLoop, ViewChangeOnAStillScreenShowsAtOnce) {
  Rig r;
  r.RunFor(50ms);
  const size_t before = r.frames.size();
  // Two views before the loop looks: the last counts.
  (void)r.o.View->TrySend(View{0, 0, 32768, 4});
  View v{16384, 16384, 32768, 5};
  (void)r.o.View->TryRecv();
  (void)r.o.View->TrySend(v);
  const base::Time sent = r.clock.Now();
  r.Settle();
  ASSERT_EQ(r.frames.size(), before + 1);
  EXPECT_EQ(r.at.back(), sent);  // before the next tick
  EXPECT_EQ(r.frames.back().View, 5);
  EXPECT_TRUE(r.frames.back().Captured.IsZero());
  EXPECT_EQ(r.st.Views, 1);
  r.RunFor(100ms);
  EXPECT_EQ(r.frames.back().View, 5);
}

TEST(FrameLoop, HoldSkipsTicksAndTheNextTickIsDueOnRelease) {
  Rig r;
  r.RunFor(50ms);
  const int fed = r.st.Fed;
  r.hold = true;
  r.RunFor(500ms);
  EXPECT_EQ(r.st.Fed, fed);
  EXPECT_EQ(r.st.Held, 16);  // a tick's sleep each, the last at 500 ms less 5 ns
  EXPECT_EQ(r.desk.acquires, fed);
  r.hold = false;
  const base::Time released = r.clock.Now();
  r.Settle();
  EXPECT_EQ(r.st.Fed, fed + 1);
  EXPECT_EQ(r.at.back(), released);
}

TEST(FrameLoop, BriefLossIsRegainedAtTheSameSize) {
  Rig r;
  r.RunFor(100ms);
  r.desk.Lose();
  r.desktop_name = "Winlogon";
  r.RunFor(40ms);
  ASSERT_EQ(r.st.Lost, 1);
  const int fed = r.st.Fed;
  r.RunFor(2s);
  // While lost every tick still feeds the last image.
  EXPECT_EQ(r.st.Fed, fed + 60);
  r.desk.reopen.push_back(std::pair{kW, kH});
  r.RunFor(100ms);
  ASSERT_FALSE(r.rc.failed()) << r.rc.err().Message();
  EXPECT_EQ(r.st.Regained, 1);
  EXPECT_NEAR(r.st.RegainMs, 2000, 40 + 34);
  EXPECT_GT(r.st.RegainMs, 2000);
  EXPECT_EQ(r.st.Desktop, "Winlogon");
  EXPECT_EQ(r.st.DesktopSwitches, 1);
  EXPECT_GE(r.desk.reopens, 60);
}

TEST(FrameLoop, LossPastTenSecondsEndsTheRun) {
  Rig r;
  r.RunFor(100ms);
  r.desk.Lose();
  r.Settle();
  r.RunFor(34ms);
  ASSERT_EQ(r.st.Lost, 1);
  const base::Time lost = r.clock.Now();
  r.RunFor(9900ms);
  EXPECT_FALSE(r.rc.failed());
  r.RunFor(200ms);
  ASSERT_TRUE(r.rc.failed());
  EXPECT_EQ(r.rc.err().Message(),
            "rdcap: XOpenDisplay (again) failed: cannot open the X display \":7\"");
  const base::Duration took = r.clock.Now() - lost;
  EXPECT_GT(took, kRegainLimit);
  EXPECT_LE(took, kRegainLimit + 34ms);
  EXPECT_EQ(r.st.Regained, 0);
}

TEST(FrameLoop, SizeChangesEndTheRun) {
  {
    Rig r;  // the desktop came back at another size
    r.RunFor(50ms);
    r.desk.Lose();
    r.RunFor(100ms);
    r.desk.reopen.push_back(std::pair{80, 40});
    r.RunFor(100ms);
    ASSERT_TRUE(r.rc.failed());
    EXPECT_EQ(r.rc.err().Message(), "rdcap: screen size changed 64x36 -> 80x40");
    EXPECT_EQ(r.st.Lost, 1);
    EXPECT_EQ(r.st.Regained, 0);
  }
  {
    Rig r;  // the server said so
    r.RunFor(50ms);
    const int fed = r.st.Fed;
    r.desk.Resize(1280, 720);
    r.RunFor(100ms);
    ASSERT_TRUE(r.rc.failed());
    EXPECT_EQ(r.rc.err().Message(), "rdcap: screen size changed 64x36 -> 1280x720");
    EXPECT_EQ(r.st.Fed, fed);
  }
}

TEST(FrameLoop, SleepingDisplayIsWokenAtMostOnceASecondWhileRegaining) {
  Rig r;
  r.RunFor(50ms);
  r.desk.asleep = true;
  for (int i = 0; i < 3; ++i) {
    r.desk.Lose();
    r.RunFor(500ms);
    r.desk.reopen.push_back(std::pair{kW, kH});
    r.RunFor(100ms);
  }
  EXPECT_EQ(r.st.Regained, 3);
  EXPECT_EQ(r.st.Woke, 2);  // at about 0.6 s and 1.8 s; the one at 1.2 s was too soon
  EXPECT_EQ(r.desk.wakes, 2);
}

TEST(FrameLoop, OutputsAreMatchedToTheirPicturesBySampleTime) {
  Rig r(30, /*late=*/true);
  r.RunFor(50ms);  // ticks at 0 and 33 ms: the first unit comes out with the second picture
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].Latency, 33'333'333ns);
  EXPECT_FALSE(r.frames[0].Captured.IsZero());
  (void)r.o.View->TrySend(View{0, 0, 65536, 9});
  r.Settle();  // the view's picture is fed at once; out comes the second tick's
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1].View, 0);
  EXPECT_TRUE(r.frames[1].Captured.IsZero());
  static_cast<LateEncoder*>(r.enc.get())->stranger = true;
  r.RunFor(34ms);
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[2].View, 9);
  EXPECT_EQ(r.frames[2].Latency, 33'333'333ns - 16'666'667ns);
  // A unit for a sample time never fed.
  EXPECT_EQ(r.frames[3].Latency, base::Duration(0));
  EXPECT_TRUE(r.frames[3].Captured.IsZero());
  EXPECT_EQ(r.frames[3].View, 0);
  r.loop->End();
  EXPECT_EQ(r.st.Encoded, 4);
  EXPECT_NEAR(r.st.LatMaxMs, 33.333, 0.001);
}

TEST(Converter, BarsWhereTheViewLeavesTheOutputUncovered) {
  RunCtx rc;
  constexpr int kO = 64;  // a square output of a wide screen
  Converter conv(rc, kW, kH, kO, kO);
  conv.SetBackground(35, 32, 25);
  std::vector<uint8_t> red(size_t(kW) * kH * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = 255;  // blue, green, red, unused
  // The whole screen: centred, bars above and below.
  View v = View{0, 0, 2 * ViewSpan, 3}.Clamp(kW, kH, kO, kO);
  conv.Convert(Picture{red.data(), kW * 4, kW, kH}, v);
  ASSERT_FALSE(rc.failed()) << rc.err().Message();
  EXPECT_EQ(conv.cur(), 0);
  EXPECT_EQ(conv.ring_view(0), 3);
  const Nv12& p = conv.ring(0);
  const auto bar = Yuv709(35, 32, 25);
  const auto fill = Yuv709(255, 0, 0);
  EXPECT_EQ(p.y()[0], bar[0]);
  EXPECT_EQ(p.y()[size_t(kO - 1) * kO + kO - 1], bar[0]);
  EXPECT_EQ(p.uv()[0], bar[1]);
  EXPECT_EQ(p.uv()[1], bar[2]);
  EXPECT_NEAR(p.y()[size_t(kO / 2) * kO + kO / 2], fill[0], 2);
  EXPECT_NEAR(p.uv()[size_t(kO / 4) * kO + kO / 2], fill[1], 2);
  EXPECT_NEAR(p.uv()[size_t(kO / 4) * kO + kO / 2 + 1], fill[2], 2);
  // The ring goes round four pictures.
  for (int i = 1; i <= 4; ++i) conv.Convert(Picture{red.data(), kW * 4, kW, kH}, v);
  EXPECT_EQ(conv.cur(), 0);
}

}  // namespace
}  // namespace vantrel::rdcap::internal
