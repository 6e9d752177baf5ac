#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>

#include "base/task.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/rdhost/cursor_png.h"
#include "internal/rdhost/pacer.h"
#include "internal/rdhost/rig_testing.h"
#include "internal/rdwire/rdwire.h"

namespace vantrel::rdhost {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::HasSubstr;
using testing::Rig;
using testing::Viewer;

// What a watch told its connection.
struct Told {
  std::mutex mu;
  std::vector<WatchResult> ends;
  std::vector<Stamp> stamps;
  std::vector<CursorMsg> pointers;
  std::vector<SizeMsg> sizes;

  WatchCallbacks Callbacks() {
    WatchCallbacks cb;
    cb.end = [this](const WatchResult& r) {
      std::lock_guard lk(mu);
      ends.push_back(r);
    };
    cb.stamp = [this](const Stamp& s) {
      std::lock_guard lk(mu);
      stamps.push_back(s);
    };
    cb.pointer = [this](const CursorMsg& m) {
      std::lock_guard lk(mu);
      pointers.push_back(m);
    };
    cb.size = [this](const SizeMsg& m) {
      std::lock_guard lk(mu);
      sizes.push_back(m);
    };
    return cb;
  }
  template <typename F>
  auto With(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }
};

WatchParams Params(const Viewer& v, int64_t kbps = kMaxKbps) {
  WatchParams p;
  p.lane = v.token;
  p.kbps = kbps;
  return p;
}

// The frames the viewer's datagrams put together, each with whether its gate let it through.
std::vector<std::pair<rdwire::Frame, bool>> Assemble(const std::vector<Bytes>& dgrams) {
  rdwire::Gate g;
  std::vector<std::pair<rdwire::Frame, bool>> out;
  for (const Bytes& d : dgrams) {
    auto r = g.Add(d);
    if (r.frame) out.emplace_back(std::move(*r.frame), r.ok);
  }
  return out;
}

// --- Pacing --------------------------------------------------------------------------------------

TEST(Pacer, TokenBucket) {
  struct Row {
    std::string name;
    int64_t kbps;
    base::Duration idle;
    size_t frame;
    size_t at_once;        // pieces that leave without a wait
    base::Duration total;  // from the first piece to the last
  };
  const std::vector<Row> rows = {
      // 3,000,000 bytes a second: 91 pieces of 1110 bytes (the last 1010), 15 at once, the rest
      // paced, 83,516 bytes after the burst and the last piece.
      {"100,000 bytes at 8000 kbps", 8000, 1s, 100000, 15, 27'838'666ns},
      {"a frame within the burst", 8000, 1s, 14 * 1100, 14, 0ns},
      {"no idle time: the burst is spent", 8000, 0s, 100000, 15, 27'838'666ns},
      {"1000 kbps", 1000, 1s, 50000, 15, 89'509'333ns},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int64_t rate = r.kbps * 1000 / 8 * paceFactor;
    base::Time t0 = base::VirtualClock::kDefaultStart;
    Pacer p(rate, paceBurst, t0);
    base::Time now = t0 + r.idle;
    rdwire::Pieces pieces(1, true, 0, Bytes(r.frame));
    size_t at_once = 0;
    bool waited = false;
    const base::Time first = now;
    for (size_t i = 0; i < pieces.Count(); ++i) {
      base::Duration wait = p.Take(now, pieces.Len(i));
      if (wait > 0ns) waited = true;
      if (!waited) ++at_once;
      now = now + wait;
    }
    EXPECT_EQ(at_once, r.at_once);
    EXPECT_NEAR(double((now - first).count()), double(r.total.count()), 1000);
  }
}

TEST(Pacer, ALongWaitIsCreditedToTheNextPiece) {
  base::Time t0 = base::VirtualClock::kDefaultStart;
  Pacer p(1'000'000, 1000, t0);
  EXPECT_EQ(p.Take(t0, 1000), 0ns);
  EXPECT_EQ(p.Take(t0, 1000), 0ns);  // the budget is at 0 before it: no wait yet
  EXPECT_EQ(p.Take(t0, 1000), 1ms);  // -1000 bytes: a millisecond
  // The sleep ran 3 ms long: the 3 ms count for this piece, which goes at once.
  EXPECT_EQ(p.Take(t0 + 4ms, 1000), 0ns);
}

// The Part's example through the real sender on virtual time: after an idle second a frame of
// 100,000 bytes at 8000 kbps leaves 15 pieces at once and the other 76 paced, about 28 ms in all.
TEST(Watch, PacesAFrameOnVirtualTime) {
  Rig rig;
  auto v = rig.NewViewer();
  Told told;
  auto s = rig.host->StartWatch(Params(*v, 8000), told.Callbacks());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  const size_t idle = rig.clock.PendingTimers();
  rig.clock.Advance(1s);
  const base::Time start = rig.clock.Now();
  ASSERT_TRUE(rig.screen->Tick({.bytes = 100000, .key = true}));
  // The sender asleep after its burst: the burst has gone and nothing after it.
  ASSERT_TRUE(rig.clock.WaitForTimers(idle + 1, base::testwait::kPatience));
  ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() >= 15; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(v->Count(), 15u);
  ASSERT_TRUE(rig.Drive(
      idle, [&] { return v->Count() == 91; }, 10us));
  const base::Duration took = rig.clock.Now() - start;
  EXPECT_GE(took, 27'800us);
  EXPECT_LE(took, 28'200us);
  auto frames = Assemble(v->Got());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.Data, rig.screen->Frames()[0].Data);
  WatchResult r = (*s)->Stop();
  EXPECT_EQ(r.PiecesSent, 91);
  EXPECT_EQ(r.BytesSent, 100910);
  EXPECT_EQ(r.FramesSent, 1);
  EXPECT_EQ(r.KeyBytesMax, 100000);
}

// --- Frames on the lane
// ----------------------------------------------------------------------------

TEST(Watch, FramesComeBackByteForByte) {
  Rig rig;
  auto v = rig.NewViewer();
  Told told;
  auto s = rig.host->StartWatch(Params(*v, 8000), told.Callbacks());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  const size_t idle = rig.clock.PendingTimers();
  const std::vector<size_t> sizes = {0, 1, 1100, 1101, 30000, 100000, 5000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(rig.screen->Tick({.bytes = sizes[i], .key = i == 0}));
  }
  ASSERT_TRUE(rig.Drive(idle, [&] { return Assemble(v->Got()).size() == sizes.size(); }));
  auto frames = Assemble(v->Got());
  auto sent = rig.screen->Frames();
  ASSERT_EQ(sent.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].first.Seq, i + 1);
    EXPECT_EQ(frames[i].first.Key, i == 0);
    EXPECT_TRUE(frames[i].second);
    EXPECT_EQ(frames[i].first.Data, sent[i].Data);
  }
  // Every datagram starts a piece: the daemon took the token off.
  for (const Bytes& d : v->Got()) ASSERT_EQ(d[0], rdwire::Version);

  WatchResult r = (*s)->Stop();
  EXPECT_EQ(r.FramesSent, 7);
  EXPECT_EQ(r.FramesDropped, 0);
  EXPECT_EQ(r.PiecesSent, int64_t(v->Count()));
  EXPECT_EQ(r.KeyBytesSum, 0);
  EXPECT_EQ(r.DeltaBytesMax, 100000);
  EXPECT_EQ(r.DeltaBytesSum, 1 + 1100 + 1101 + 30000 + 100000 + 5000);
  EXPECT_TRUE(r.Err.empty()) << r.Err;
  EXPECT_EQ(
      rig.Logged("watch: start lane=" + v->token.substr(0, 8) + ".. secs=3600 fps=0 kbps=8000"), 1);
  EXPECT_EQ(rig.Logged("watch: screen 1920x1080 encoded at 1920x1080 (box 0x0)"), 1);
  EXPECT_EQ(rig.Logged("watch: done encoded=7 key=1 forced=0 asked=0 sent=7 dropped=0"), 1);
  told.With([](Told& t) {
    ASSERT_EQ(t.sizes.size(), 1u);
    EXPECT_EQ(t.sizes[0].ow, 1920);
    // Stopped, not ended by itself: the connection is still told the result.
    EXPECT_EQ(t.ends.size(), 1u);
  });
}

TEST(Watch, AStalledViewerDropsHoldsAndComesBackWithAKeyframe) {
  Rig rig;
  auto v = rig.NewViewer();
  Told told;
  auto s = rig.host->StartWatch(Params(*v), told.Callbacks());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  const size_t idle = rig.clock.PendingTimers();
  const rdcap::FakeScreen::Turn frame{.bytes = 14 * 1100};
  ASSERT_TRUE(rig.screen->Tick({.bytes = 14 * 1100, .key = true}));
  ASSERT_TRUE(rig.Drive(idle, [&] { return v->Count() == 14; }));

  // The viewer stops taking datagrams: the lane backs up, then the queue, then frames drop.
  v->Stall();
  for (int i = 0; i < 1000 && rig.Logged("send queue full") == 0; ++i) {
    ASSERT_TRUE(rig.screen->Tick(frame));
    rig.clock.Advance(1ms);
  }
  ASSERT_EQ(rig.Logged("send queue full"), 1);
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.screen->Tick(frame));
  EXPECT_EQ(rig.Logged("send queue full"), 1);  // one run, logged once
  EXPECT_EQ(rig.Logged("holding capture"), 0);
  // A second after the queue was first found full, the backlog goes and capturing pauses.
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_EQ(rig.Logged("watch: the viewer has not taken frames for 1s - holding capture until "
                       "the lane drains (seq="),
            1);
  const size_t made = rig.screen->Frames().size();
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.screen->Tick(frame));
  EXPECT_EQ(rig.screen->Frames().size(), made);  // held: nothing captured

  rig.clock.Advance(2350ms);
  v->Release();
  ASSERT_TRUE(rig.Drive(idle, [&] { return rig.Logged("the lane drained after") == 1; }));
  EXPECT_EQ(rig.Logged("watch: the lane drained after 2.35s - capturing again"), 1);

  // Capturing again: the gap holds frames back until the viewer's keyframe request is met.
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.Drive(idle, [&] { return !Assemble(v->Got()).back().second; }));
  (*s)->Keyframe();
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.Drive(idle, [&] {
    auto f = Assemble(v->Got());
    return f.back().first.Key && f.back().second;
  }));

  WatchResult r = (*s)->Stop();
  EXPECT_GE(r.FramesDropped, 3);
  EXPECT_EQ(r.DropRuns, 1);
  EXPECT_EQ(r.Holds, 1);
  EXPECT_EQ(r.stats.Held, 2);
  EXPECT_EQ(r.KeyAsked, 1);
  EXPECT_EQ(r.stats.Forced, 1);
  EXPECT_LT(r.FramesSent + r.FramesDropped, r.stats.Encoded);  // the thrown-away backlog
}

}  // namespace
}  // namespace vantrel::rdhost
