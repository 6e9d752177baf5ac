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

// A rig with a viewer and a watch on its lane, its capture running.
struct Watching {
  Rig rig;
  std::shared_ptr<Viewer> v = rig.NewViewer();
  Told told;
  std::shared_ptr<Session> s;
  size_t idle = 0;  // timers pending while nothing sleeps

  // The start's error, or empty once the capture runs.
  std::string Start(int64_t kbps) {
    const int runs = rig.screen->Runs();
    auto r = rig.host->StartWatch(Params(*v, kbps), told.Callbacks());
    if (!r) return r.error().Message();
    s = *r;
    if (!rig.screen->WaitRun(runs + 1, std::chrono::seconds(20))) return "no run";
    idle = rig.clock.PendingTimers();
    return "";
  }
};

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

// The pacing example through the real sender on virtual time: after an idle second a frame of
// 100,000 bytes at 8000 kbps leaves 15 pieces at once and the other 76 paced, about 28 ms in all.
TEST(Watch, PacesAFrameOnVirtualTime) {
  Watching w;
  ASSERT_EQ(w.Start(8000), "");
  auto& [rig, v, told, s, idle] = w;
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
  WatchResult r = s->Stop();
  EXPECT_EQ(r.PiecesSent, 91);
  EXPECT_EQ(r.BytesSent, 100910);
  EXPECT_EQ(r.FramesSent, 1);
  EXPECT_EQ(r.KeyBytesMax, 100000);
}

// --- Frames on the lane --------------------------------------------------------------------------

TEST(Watch, FramesComeBackByteForByte) {
  Watching w;
  ASSERT_EQ(w.Start(8000), "");
  auto& [rig, v, told, s, idle] = w;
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

  WatchResult r = s->Stop();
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
  Watching w;
  ASSERT_EQ(w.Start(kMaxKbps), "");
  auto& [rig, v, told, s, idle] = w;
  const rdcap::FakeScreen::Turn frame{.bytes = 14 * 1100};
  ASSERT_TRUE(rig.screen->Tick({.bytes = 14 * 1100, .key = true}));
  ASSERT_TRUE(rig.Drive(idle, [&] { return v->Count() == 14; }));

  // The viewer stops taking datagrams: the lane backs up, then the queue, then frames drop, and
  // a second after the queue was first found full the backlog goes and capturing pauses. While
  // the sender is still writing what the lane takes it may find the queue empty and take the
  // hold back at once; this goes on until the lane is full and the sender stuck behind it.
  v->Stall();
  int runs = 0;  // runs of refusals seen in the log, each logged at its first refusal
  auto refill = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (!rig.screen->Tick(frame)) return false;
      rig.clock.Advance(1ms);
      const int n = rig.Logged("send queue full");
      if (n > runs) {
        runs = n;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(refill());
  bool stuck = false;
  int drained = 0;
  for (int attempt = 0; attempt < 50 && !stuck; ++attempt) {
    const int holds = rig.Logged("holding capture");
    drained = rig.Logged("the lane drained after");
    rig.clock.Advance(1s);
    ASSERT_TRUE(rig.screen->Tick(frame));
    const int n = rig.Logged("send queue full");
    const bool new_run = n > runs;
    runs = n;
    if (rig.Logged("watch: the viewer has not taken frames for 1s - holding capture until the "
                   "lane drains (seq=") == holds) {
      // A frame was taken since the run began: the queue was not full all the second.
      if (!new_run) { ASSERT_TRUE(refill()); }
      continue;
    }
    std::this_thread::sleep_for(50ms);
    const size_t made = rig.screen->Frames().size();
    ASSERT_TRUE(rig.screen->Tick(frame));
    stuck = rig.screen->Frames().size() == made &&  // held: nothing captured
            rig.Logged("the lane drained after") == drained;
    if (!stuck) { ASSERT_TRUE(refill()); }  // the sender took the hold back: not stuck yet
  }
  ASSERT_TRUE(stuck);

  rig.clock.Advance(2350ms);
  v->Release();
  ASSERT_TRUE(rig.Drive(idle, [&] { return rig.Logged("the lane drained after") > drained; }))
      << ::testing::PrintToString(rig.LogLines()) << " timers=" << rig.clock.PendingTimers()
      << " idle=" << idle << " got=" << v->Count() << " made=" << rig.screen->Frames().size() << " "
      << MarshalWatchResult(s->Stop()).value_or("");
  EXPECT_EQ(rig.Logged("watch: the lane drained after 2.35s - capturing again"), 1);

  // Capturing again: the gap holds frames back until the viewer's keyframe request is met.
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.Drive(idle, [&] { return !Assemble(v->Got()).back().second; }));
  s->Keyframe();
  ASSERT_TRUE(rig.screen->Tick(frame));
  ASSERT_TRUE(rig.Drive(idle, [&] {
    auto f = Assemble(v->Got());
    return f.back().first.Key && f.back().second;
  }));

  WatchResult r = s->Stop();
  EXPECT_GE(r.FramesDropped, 2);
  EXPECT_EQ(r.DropRuns, rig.Logged("send queue full"));
  EXPECT_EQ(r.Holds, rig.Logged("holding capture"));
  EXPECT_GE(r.stats.Held, 1);
  EXPECT_EQ(r.KeyAsked, 1);
  EXPECT_EQ(r.stats.Forced, 1);
  EXPECT_LT(r.FramesSent + r.FramesDropped, r.stats.Encoded);  // the thrown-away backlog
}

// --- What the connection is told -----------------------------------------------------------------

TEST(Watch, StampsOnlyNewImagesAtLeast30Apart) {
  for (bool stamps : {false, true}) {
    SCOPED_TRACE(stamps);
    Rig rig;
    auto v = rig.NewViewer();
    Told told;
    WatchParams p = Params(*v);
    p.stamps = stamps;
    auto s = rig.host->StartWatch(p, told.Callbacks());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
    // Frames 30 to 39 repeat the image before them: they carry no capture time.
    // Each frame is taken before the next comes, so that none is dropped.
    for (int seq = 1; seq <= 100; ++seq) {
      ASSERT_TRUE(rig.screen->Tick({.bytes = 100, .fresh = seq < 30 || seq >= 40}));
      ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() == size_t(seq); }));
      rig.clock.Advance(1ms);
    }
    (void)(*s)->Stop();
    auto sent = rig.screen->Frames();
    told.With([&](Told& t) {
      if (!stamps) {
        EXPECT_TRUE(t.stamps.empty());
        return;
      }
      ASSERT_EQ(t.stamps.size(), 3u);
      const uint32_t want[] = {40, 70, 100};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.stamps[i].seq, want[i]);
        EXPECT_EQ(t.stamps[i].cap, sent[want[i] - 1].Captured.time_since_epoch().count());
      }
    });
  }
}

rdcap::CursorShape Arrow(uint8_t shade) {
  rdcap::CursorShape c;
  c.Type = rdcap::CursorColor;
  c.Width = 4;
  c.Height = 3;
  c.Pitch = 16;
  c.HotX = 1;
  c.HotY = 2;
  for (int i = 0; i < 12; ++i) {
    c.Data.insert(c.Data.end(), {shade, uint8_t(i * 20), 200, uint8_t(255 - i)});
  }
  return c;
}

// The PNG read back as RGBA.
rdcap::Image ReadPNG(const std::vector<uint8_t>& png) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  rdcap::Image img;
  if (!png_image_begin_read_from_memory(&p, png.data(), png.size())) return img;
  p.format = PNG_FORMAT_RGBA;
  img.Pix.resize(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, img.Pix.data(), 0, nullptr)) return img;
  img.Width = int(p.width);
  img.Height = int(p.height);
  return img;
}

TEST(Watch, EachPointerShapeTravelsOnceAWatch) {
  Rig rig(1.5);
  auto v = rig.NewViewer();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Told told;
    auto s = rig.host->StartWatch(Params(*v), told.Callbacks());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(rig.screen->WaitRun(run, 20s));
    const rdcap::CursorShape a = Arrow(10), b = Arrow(99);
    ASSERT_TRUE(rig.screen->Point({true, 5, 5, a}));
    ASSERT_TRUE(rig.screen->Point({false, 5, 5, std::nullopt}));
    ASSERT_TRUE(rig.screen->Point({true, 9, 9, b}));
    ASSERT_TRUE(rig.screen->Point({true, 9, 9, a}));
    rdcap::CursorShape odd = a;
    odd.Type = 3;
    ASSERT_TRUE(rig.screen->Point({true, 0, 0, odd}));
    ASSERT_TRUE(base::testwait::Eventually(
        [&] { return told.With([](Told& t) { return t.pointers.size() == 5; }); }));
    (void)(*s)->Stop();
    told.With([&](Told& t) {
      const auto& m = t.pointers;
      EXPECT_TRUE(m[0].v);
      ASSERT_FALSE(m[0].png.empty());
      EXPECT_EQ(m[0].id, ShapeID(m[0].png));
      EXPECT_EQ(m[0].id.size(), 16u);
      EXPECT_EQ(m[0].hx, 1);
      EXPECT_EQ(m[0].hy, 2);
      EXPECT_EQ(m[0].s, 1.5);
      rdcap::Image back = ReadPNG(m[0].png);
      EXPECT_EQ(back.Width, 4);
      EXPECT_EQ(back.Pix, a.RGBA()->Pix);
      // Hidden, no shape: visibility alone.
      EXPECT_FALSE(m[1].v);
      EXPECT_TRUE(m[1].id.empty());
      EXPECT_TRUE(m[1].png.empty());
      EXPECT_EQ(MarshalCursor(m[1]).value(), R"({"v":false})");
      // A new shape comes with its picture; the first again with its id alone.
      EXPECT_FALSE(m[2].png.empty());
      EXPECT_NE(m[2].id, m[0].id);
      EXPECT_EQ(m[3].id, m[0].id);
      EXPECT_TRUE(m[3].png.empty());
      EXPECT_EQ(m[3].s, 1.5);
      // A shape that makes no image: visibility alone.
      EXPECT_TRUE(m[4].v);
      EXPECT_TRUE(m[4].id.empty());
    });
  }
  EXPECT_EQ(rig.Logged("cursor: new shape id="), 4);  // two shapes in each of two watches
  EXPECT_EQ(rig.Logged("type=2 4x3 hot=1,2 scale=1.50 png="), 4);
}

TEST(Watch, KeyframeRequestsMergeIntoOne) {
  Rig rig;
  auto v = rig.NewViewer();
  auto s = rig.host->StartWatch(Params(*v), {});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  (*s)->Keyframe();
  (*s)->Keyframe();
  ASSERT_TRUE(rig.screen->Tick());
  ASSERT_TRUE(rig.screen->Tick());
  WatchResult r = (*s)->Stop();
  EXPECT_EQ(r.KeyAsked, 2);
  EXPECT_EQ(r.stats.Forced, 1);
  auto sent = rig.screen->Frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].Key);
  EXPECT_FALSE(sent[1].Key);
}

TEST(Watch, TheNewestViewReplacesOneNotTaken) {
  Rig rig;
  auto v = rig.NewViewer();
  auto s = rig.host->StartWatch(Params(*v), {});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  (*s)->SetView({0, 0, 1000, 5});
  (*s)->SetView({0, 0, 40000, 200 & rdwire::ViewMask});
  ASSERT_TRUE(rig.screen->Tick());
  WatchResult r = (*s)->Stop();
  EXPECT_EQ(r.stats.Views, 1);
  EXPECT_EQ(rig.screen->Frames()[0].View, 72);
}

// --- Limits --------------------------------------------------------------------------------------

TEST(Watch, WhatTheViewerAsksIsHeldToItsRanges) {
  struct Row {
    int64_t secs, fps, kbps, bw, bh;
    int want_secs, want_fps, want_kbps, want_bw, want_bh;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, 0, 0, 3600, 30, 8000, 0, 0},
      {-5, -3, -1, -1, -7, 3600, 30, 8000, 0, 0},
      {4000, 60, 1, 1280, 720, 3600, 60, 1, 1280, 720},
      {1, 100000, int64_t(1) << 40, int64_t(1) << 40, 99999, 1, 240, 240000, 32767, 32767},
      {3600, 1, 8000, 10, 10, 3600, 1, 8000, 10, 10},
  };
  Rig rig;
  auto v = rig.NewViewer();
  int run = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.secs);
    WatchParams p = Params(*v);
    p.secs = r.secs;
    p.fps = r.fps;
    p.kbps = r.kbps;
    p.bw = r.bw;
    p.bh = r.bh;
    auto s = rig.host->StartWatch(p, {});
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(rig.screen->WaitRun(++run, 20s));
    (void)(*s)->Stop();
    rdcap::Options o = rig.screen->LastOptions();
    EXPECT_EQ(o.FPS, r.want_fps);
    EXPECT_EQ(o.Kbps, r.want_kbps);
    EXPECT_EQ(o.BoxW, r.want_bw);
    EXPECT_EQ(o.BoxH, r.want_bh);
    EXPECT_EQ(rig.Logged(base::Sprintf("secs=%d fps=", r.want_secs)) > 0, true);
  }
}

TEST(Watch, TheTimeLimitEndsTheWatchWithARestartableWord) {
  Rig rig;
  auto v = rig.NewViewer();
  for (int64_t secs : {1, 3600}) {
    SCOPED_TRACE(secs);
    Told told;
    WatchParams p = Params(*v);
    p.secs = secs;
    auto s = rig.host->StartWatch(p, told.Callbacks());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(rig.screen->WaitRun(secs == 1 ? 1 : 2, 20s));
    rig.clock.Advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_FALSE((*s)->Done().WaitFor(20ms));
    rig.clock.Advance(1ms);
    ASSERT_TRUE((*s)->Done().WaitFor(base::testwait::kPatience));
    told.With([&](Told& t) {
      ASSERT_EQ(t.ends.size(), 1u);
      const WatchResult& r = t.ends[0];
      EXPECT_EQ(r.Err, base::Sprintf("the watch reached its time limit of %v",
                                     std::chrono::seconds(secs)));
      EXPECT_EQ(rdwire::WhyEnded(r.Err), rdwire::kWhyLimit);
      EXPECT_TRUE(rdwire::Restartable(rdwire::WhyEnded(r.Err)));
      EXPECT_TRUE(r.SendErr.empty());
    });
    // Stopping an ended watch gives the same result.
    EXPECT_EQ((*s)->Stop().Err, told.With([](Told& t) { return t.ends[0].Err; }));
  }
  // A watch that is stopped is not one that ran out of time.
  auto s = rig.host->StartWatch(Params(*v), {});
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Stop().Err.empty());
}

TEST(Watch, ASecondWatchFindsTheCaptureBusy) {
  Rig rig;
  auto a = rig.NewViewer(), b = rig.NewViewer();
  auto first = rig.host->StartWatch(Params(*a), {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  Told told;
  auto second = rig.host->StartWatch(Params(*b), told.Callbacks());
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE((*second)->Done().WaitFor(base::testwait::kPatience));
  told.With([](Told& t) {
    ASSERT_EQ(t.ends.size(), 1u);
    EXPECT_EQ(t.ends[0].Err, "rdcap: a capture is already running");
    EXPECT_EQ(rdwire::WhyEnded(t.ends[0].Err), rdwire::kWhyBusy);
  });
  EXPECT_FALSE((*first)->Done().Raised());
  // A failing capture ends the watch with its error.
  ASSERT_TRUE(rig.screen->Fail(base::NewError("rdcap: AcquireNextFrame failed hr=0x887A0001")));
  ASSERT_TRUE((*first)->Done().WaitFor(base::testwait::kPatience));
  EXPECT_EQ(rdwire::WhyEnded((*first)->Stop().Err), rdwire::kWhyCapture);
}

// --- Starting and the lane ----------------------------------------------------------------------

TEST(Watch, RefusedStartsAskForNoLane) {
  Rig rig;
  struct Row {
    std::string lane, text;
  };
  const std::vector<Row> rows = {
      {"", R"(rd.watch: "" is not a lane token)"},
      {std::string(31, 'a'), R"(rd.watch: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" is not a lane token)"},
      {std::string(31, 'a') + "B",
       R"(rd.watch: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaB" is not a lane token)"},
      {std::string(30, 'a') + "\xc3\xa9",
       R"(rd.watch: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaé" is not a lane token)"},
  };
  for (const Row& r : rows) {
    WatchParams p;
    p.lane = r.lane;
    auto s = rig.host->StartWatch(p, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), r.text);
    ListenParams lp;
    lp.lane = r.lane;
    auto l = rig.host->StartListen(lp, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "rd.listen" + r.text.substr(8));
  }
  EXPECT_EQ(rig.LaneOpens(), 0);
  EXPECT_EQ(rig.screen->Runs(), 0);
}

TEST(Watch, LaneFailures) {
  Rig rig;
  auto v = rig.NewViewer();
  // No daemon socket known.
  rig.host->SetDaemonPath("");
  EXPECT_EQ(rig.host->StartWatch(Params(*v), {}).error().Message(),
            "rd.watch: the daemon socket is unknown");
  ListenParams lp;
  lp.lane = v->token;
  EXPECT_EQ(rig.host->StartListen(lp, {}).error().Message(),
            "rd.watch: the daemon socket is unknown");
  // No daemon on the socket.
  rig.host->SetDaemonPath(rig.daemon->dir + "/nobody.sock");
  auto gone = rig.host->StartWatch(Params(*v), {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ipc::ErrNotRunning));
  EXPECT_THAT(gone.error().Message(), HasSubstr("no daemon is listening: "));
  // A daemon without the lane route.
  rig.host->SetDaemonPath(rig.daemon->Path());
  rig.daemon->Script(
      R"({"routes": {"POST /lane/out": {"status": 404, "text": "404 page not found"}}})");
  EXPECT_TRUE(base::Is(rig.host->StartWatch(Params(*v), {}).error(), ipc::ErrOutdatedDaemon));
  // A daemon that does not answer within 3 s.
  rig.daemon->Script(R"({"routes": {"POST /lane/out": {"delay": "10s"}}})");
  const size_t idle = rig.clock.PendingTimers();
  base::Result<std::shared_ptr<Session>> slow = base::Fail(base::NewError("unset"));
  base::TaskHandle t = base::Go("start", [&] { slow = rig.host->StartWatch(Params(*v), {}); });
  // Its time limit and the daemon's delay.
  ASSERT_TRUE(rig.clock.WaitForTimers(idle + 2, base::testwait::kPatience));
  rig.clock.Advance(3s);
  t.Join();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::kDeadlineExceeded)) << slow.error().Message();
  EXPECT_EQ(rig.screen->Runs(), 0);
  rig.clock.Advance(10s);
}

TEST(Watch, ConcurrentStartsShareOneLaneOpen) {
  Rig rig;
  auto v = rig.NewViewer(), w = rig.NewViewer();
  rig.daemon->Script(R"({"routes": {"POST /lane/out": {"delay": "1s"}}})");
  const size_t idle = rig.clock.PendingTimers();
  base::Result<std::shared_ptr<Session>> watch = base::Fail(base::NewError("unset"));
  base::Result<std::shared_ptr<Listening>> listen = base::Fail(base::NewError("unset"));
  base::TaskHandle a = base::Go("watch", [&] { watch = rig.host->StartWatch(Params(*v), {}); });
  base::TaskHandle b = base::Go("listen", [&] {
    ListenParams lp;
    lp.lane = w->token;
    listen = rig.host->StartListen(lp, {});
  });
  ASSERT_TRUE(rig.clock.WaitForTimers(idle + 2, base::testwait::kPatience));
  rig.clock.Advance(1s);
  a.Join();
  b.Join();
  ASSERT_TRUE(watch) << watch.error().Message();
  ASSERT_TRUE(listen) << listen.error().Message();
  EXPECT_EQ(rig.LaneOpens(), 1);
  (void)(*watch)->Stop();
  (void)(*listen)->Stop();
}

TEST(Watch, ALaneWriteFailureEndsTheWatchAndTheListenSharingIt) {
  Rig rig;
  auto v = rig.NewViewer();
  Told told;
  auto s = rig.host->StartWatch(Params(*v), told.Callbacks());
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<ListenResult> heard;
  std::mutex heard_mu;
  ListenCallbacks lcb;
  lcb.end = [&](const ListenResult& r) {
    std::lock_guard lk(heard_mu);
    heard.push_back(r);
  };
  ListenParams lp;
  lp.lane = v->token;
  auto l = rig.host->StartListen(lp, lcb);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(rig.screen->WaitRun(1, 20s));
  ASSERT_TRUE(rig.audio->WaitRun(1, 20s));
  ASSERT_TRUE(rig.screen->Tick());
  ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() == 2; }));
  EXPECT_EQ(rig.LaneOpens(), 1);

  // The daemon drops the lane: the watch's next write fails, which ends it and drops the lane;
  // the listen's next write then fails on the closed lane.
  ASSERT_EQ(rig.daemon->daemon->CutLanes(), 1u);
  ASSERT_TRUE(rig.screen->Tick());
  ASSERT_TRUE((*s)->Done().WaitFor(base::testwait::kPatience));
  (void)rig.audio->Unit({1, 2, 3});
  ASSERT_TRUE((*l)->Done().WaitFor(base::testwait::kPatience));
  told.With([](Told& t) {
    ASSERT_EQ(t.ends.size(), 1u);
    EXPECT_FALSE(t.ends[0].SendErr.empty());
    EXPECT_TRUE(t.ends[0].Err.empty());
    EXPECT_EQ(t.ends[0].FramesSent, 1);
  });
  {
    std::lock_guard lk(heard_mu);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard[0].SendErr.empty());
    EXPECT_EQ(heard[0].Sent, 0);
  }
  EXPECT_THAT(rig.LogLines(), ::testing::Contains(HasSubstr("senderr=")));

  // The next watch opens a new lane.
  auto again = rig.host->StartWatch(Params(*v), {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(rig.LaneOpens(), 2);
  ASSERT_TRUE(rig.screen->WaitRun(2, 20s));
  ASSERT_TRUE(rig.screen->Tick());
  ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() == 4; }));
  EXPECT_EQ((*again)->Stop().PiecesSent, 2);
}

}  // namespace
}  // namespace vantrel::rdhost
