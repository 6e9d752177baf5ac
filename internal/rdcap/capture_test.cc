#include "internal/rdcap/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/task.h"
#include "internal/rdcap/fake.h"

namespace vantrel::rdcap {
namespace {

using namespace std::chrono_literals;

TEST(AudioFormat, JSON) {
  EXPECT_EQ(MarshalAudioFormat({48000, 2, {0x11, 0x90}, 128}).value(),
            R"({"rate":48000,"ch":2,"asc":"EZA=","kbps":128})");
  EXPECT_EQ(MarshalAudioFormat({44100, 1, {}, 96}).value(),
            R"({"rate":44100,"ch":1,"asc":null,"kbps":96})");
}

TEST(Stats, FlatMembersInOrder) {
  Stats s;
  s.Width = 1920;
  s.Encoder = "x";
  s.Secs = 1.5;
  s.Bytes = int64_t{1} << 40;
  base::json::Writer w;
  w.BeginObject();
  WriteStats(w, s);
  w.EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"Width":1920,"Height":0,"Encoder":"x","Secs":1.5,"NewFrames":0,"Fed":0,)"
            R"("Encoded":0,"Keyframes":0,"GOP":"","Forced":0,"Bytes":1099511627776,"Cores":0,)"
            R"("LatAvgMs":0,"LatMaxMs":0,"Lost":0,"Regained":0,"RegainMs":0,"Desktop":"",)"
            R"("DesktopSwitches":0,"OutW":0,"OutH":0,"Views":0,"Woke":0,"Held":0})");
  AudioStats a;
  a.MixFloat = true;
  a.MakeupDB = 20;
  base::json::Writer aw;
  aw.BeginObject();
  WriteAudioStats(aw, a);
  aw.EndObject();
  EXPECT_EQ(aw.Finish().value(),
            R"({"MixRate":0,"MixChannels":0,"MixBits":0,"MixFloat":true,"Packets":0,)"
            R"("Frames":0,"Silent":0,"Discont":0,"Encoded":0,"Bytes":0,"Secs":0,"Encoder":"",)"
            R"("HWVolume":false,"MakeupDB":20,"MutedTicks":0})");
}

// A fake screen run on a task of its own, with queues and a hold the test holds.
struct Running {
  base::VirtualClock clock;
  FakeScreen screen{clock, 2560, 1440};
  Options o;
  std::vector<Frame> got;
  std::atomic<bool> hold{false};
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::pair<Stats, base::Error> result;
  base::TaskHandle task;

  Running() {
    o.KeyFrame = base::MakeChan<KeyRequest>(1);
    o.View = base::MakeChan<View>(1);
    o.BoxW = 1280;
    o.BoxH = 720;
    o.Hold = [this] { return hold.load(); };
    task = base::Go("fake capture", [this] {
      result = screen.Run(ctx.first, o, [this](Frame&& f) { got.push_back(std::move(f)); });
    });
    EXPECT_TRUE(screen.WaitRun(1, 20s));
  }
  std::pair<Stats, base::Error> Stop() {
    ctx.second();
    task.Join();
    return result;
  }
};

TEST(FakeScreen, TurnsTakeRequestsViewsAndTheHold) {
  Running r;
  // Two requests before a turn make one forced keyframe.
  (void)r.o.KeyFrame->TrySend({});
  (void)r.o.KeyFrame->TrySend({});
  ASSERT_TRUE(r.screen.Tick());
  ASSERT_TRUE(r.screen.Tick({.bytes = 10, .key = false, .fresh = false}));
  (void)r.o.View->TrySend(View{0, 0, 1000, 200 & 127});
  r.hold = true;
  ASSERT_TRUE(r.screen.Tick());
  r.hold = false;
  ASSERT_TRUE(r.screen.Tick());

  auto [stats, err] = r.Stop();
  EXPECT_FALSE(err);
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_TRUE(r.got[0].Key);
  EXPECT_FALSE(r.got[0].Captured.IsZero());
  EXPECT_FALSE(r.got[1].Key);
  EXPECT_TRUE(r.got[1].Captured.IsZero());
  EXPECT_EQ(r.got[2].View, 72);
  EXPECT_EQ(stats.Forced, 1);
  EXPECT_EQ(stats.Held, 1);
  EXPECT_EQ(stats.Views, 1);
  EXPECT_EQ(stats.Encoded, 3);
  EXPECT_EQ(stats.NewFrames, 2);
  EXPECT_EQ(stats.OutW, 1280);
  EXPECT_EQ(stats.OutH, 720);
  EXPECT_EQ(r.screen.Frames().size(), 3u);
  EXPECT_EQ(r.screen.Frames()[2].Data, r.got[2].Data);
  // No run, no turn.
  EXPECT_FALSE(r.screen.Tick());
}

TEST(FakeScreen, OneRunAtATime) {
  Running r;
  base::VirtualClock clock;
  FakeScreen other(clock);
  auto [stats, err] = other.Run(base::Background(), Options{}, nullptr);
  EXPECT_TRUE(base::Is(err, ErrBusy));
  EXPECT_EQ(stats.Width, 0);
  ASSERT_TRUE(r.screen.Fail(base::NewError("rdcap: AcquireNextFrame failed hr=0x887A0001")));
  r.task.Join();
  EXPECT_EQ(r.result.second.Message(), "rdcap: AcquireNextFrame failed hr=0x887A0001");
  // The lock is free again.
  auto ctx = base::WithCancel(base::Background());
  ctx.second();
  EXPECT_FALSE(other.Run(ctx.first, Options{}, nullptr).second);
  r.ctx.second();
}

}  // namespace
}  // namespace vantrel::rdcap
