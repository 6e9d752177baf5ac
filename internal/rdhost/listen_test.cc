#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/rdhost/rig_testing.h"
#include "internal/rdwire/rdwire.h"

namespace vantrel::rdhost {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Rig;
using testing::Viewer;

struct Heard {
  std::mutex mu;
  std::vector<rdcap::AudioFormat> formats;
  size_t units_at_format = 0;  // units the viewer had when the format was told
  std::vector<ListenResult> ends;
  const Viewer* viewer = nullptr;

  ListenCallbacks Callbacks() {
    ListenCallbacks cb;
    cb.format = [this](const rdcap::AudioFormat& f) {
      std::lock_guard lk(mu);
      formats.push_back(f);
      units_at_format = viewer ? viewer->Count() : 0;
    };
    cb.end = [this](const ListenResult& r) {
      std::lock_guard lk(mu);
      ends.push_back(r);
    };
    return cb;
  }
};

ListenParams Params(const Viewer& v, int64_t kbps = 0) {
  ListenParams p;
  p.lane = v.token;
  p.kbps = kbps;
  return p;
}

// The sequence numbers and units of the audio datagrams.
std::vector<std::pair<uint32_t, Bytes>> Units(const std::vector<Bytes>& dgrams) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (const Bytes& d : dgrams) {
    uint32_t seq;
    std::span<const uint8_t> unit;
    if (rdwire::ParseAudio(d, &seq, &unit)) out.emplace_back(seq, Bytes(unit.begin(), unit.end()));
  }
  return out;
}

TEST(Listen, UnitsAreNumberedFromOneEveryListen) {
  Rig rig;
  auto v = rig.NewViewer();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const size_t before = v->Count();
    Heard heard;
    heard.viewer = v.get();
    auto l = rig.host->StartListen(Params(*v, 175), heard.Callbacks());
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_TRUE(rig.audio->WaitRun(run, 20s));
    EXPECT_EQ(rig.audio->LastOptions().Kbps, 175);
    ASSERT_TRUE(rig.audio->Format({48000, 2, {0x11, 0x90}, 160}));
    const std::vector<Bytes> sent = {{0x21, 0x10}, Bytes(700, 0x5a), {0x01}};
    for (const Bytes& u : sent) ASSERT_TRUE(rig.audio->Unit(u));
    ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() == before + 3; }));
    ListenResult r = (*l)->Stop();
    EXPECT_EQ(r.Sent, 3);
    EXPECT_EQ(r.Dropped, 0);
    EXPECT_EQ(r.stats.Encoded, 3);
    EXPECT_TRUE(r.Err.empty());
    const std::vector<Bytes> all = v->Got();
    auto got = Units(std::vector<Bytes>(all.begin() + long(before), all.end()));
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].first, i + 1);
      EXPECT_EQ(got[i].second, sent[i]);
    }
    std::lock_guard lk(heard.mu);
    ASSERT_EQ(heard.formats.size(), 1u);
    EXPECT_EQ(heard.formats[0].Kbps, 160);
    EXPECT_EQ(heard.units_at_format, before);  // the format before the first unit
  }
  EXPECT_EQ(rig.Logged("listen: start lane=" + v->token.substr(0, 8) + ".. kbps=175"), 2);
  EXPECT_EQ(rig.Logged("listen: capturing 48000Hz 2ch -> AAC 160kbps asc=1190"), 2);
  EXPECT_EQ(rig.Logged("listen: done hwvol=false makeup=0.0dB muted_ticks=0 mix=48000Hz/2ch/32bit "
                       "float=true packets=0 frames=0 silent=0 discont=0 encoded=3"),
            2);
}

TEST(Listen, AStalledViewerLosesUnitsButNoNumbers) {
  Rig rig;
  auto v = rig.NewViewer();
  auto l = rig.host->StartListen(Params(*v), {});
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(rig.audio->WaitRun(1, 20s));
  v->Stall();
  const int pushed = 200;
  for (int i = 0; i < pushed; ++i) ASSERT_TRUE(rig.audio->Unit(Bytes(30000, uint8_t(i))));
  v->Release();
  ListenResult r = (*l)->Stop();
  EXPECT_GT(r.Dropped, 0);
  EXPECT_EQ(r.Sent + r.Dropped, pushed);
  ASSERT_TRUE(base::testwait::Eventually([&] { return v->Count() == size_t(r.Sent); }));
  auto got = Units(v->Got());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, i + 1);
  // The units that went are the first ones taken, in order.
  EXPECT_EQ(got[0].second[0], 0);
}

TEST(Listen, EndsOfItsOwn) {
  Rig rig;
  auto v = rig.NewViewer(), w = rig.NewViewer();
  // A machine without sound: the start fails in the capture, and the end says so.
  rig.audio->FailNextStart(base::NewError("rdcap: no sound device"));
  Heard failed;
  auto l = rig.host->StartListen(Params(*v), failed.Callbacks());
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Done().WaitFor(base::testwait::kPatience));
  {
    std::lock_guard lk(failed.mu);
    ASSERT_EQ(failed.ends.size(), 1u);
    EXPECT_EQ(failed.ends[0].Err, "rdcap: no sound device");
    EXPECT_TRUE(failed.formats.empty());
  }

  // One audio capture at a time.
  auto first = rig.host->StartListen(Params(*v), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.audio->WaitRun(1, 20s));
  Heard busy;
  auto second = rig.host->StartListen(Params(*w), busy.Callbacks());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Done().WaitFor(base::testwait::kPatience));
  {
    std::lock_guard lk(busy.mu);
    ASSERT_EQ(busy.ends.size(), 1u);
    EXPECT_EQ(rdwire::WhyEnded(busy.ends[0].Err), rdwire::kWhyBusy);
  }
  EXPECT_FALSE((*first)->Done().Raised());

  // A day later the first one ends, with a word the viewer may start again on.
  rig.clock.Advance(24h);
  ASSERT_TRUE((*first)->Done().WaitFor(base::testwait::kPatience));
  ListenResult r = (*first)->Stop();
  EXPECT_EQ(r.Err, "the listen reached its time limit of 24h0m0s");
  EXPECT_EQ(rdwire::WhyEnded(r.Err), rdwire::kWhyLimit);
}

// --- Records -------------------------------------------------------------------------------------

TEST(Records, FixedKeyOrders) {
  WatchResult w;
  w.stats.Width = 1920;
  w.stats.Encoder = "x264";
  w.stats.Cores = 0.25;
  w.FramesSent = 3;
  w.KeyBytesMax = 9;
  EXPECT_EQ(MarshalWatchResult(w).value(),
            R"({"Width":1920,"Height":0,"Encoder":"x264","Secs":0,"NewFrames":0,"Fed":0,)"
            R"("Encoded":0,"Keyframes":0,"GOP":"","Forced":0,"Bytes":0,"Cores":0.25,)"
            R"("LatAvgMs":0,"LatMaxMs":0,"Lost":0,"Regained":0,"RegainMs":0,"Desktop":"",)"
            R"("DesktopSwitches":0,"OutW":0,"OutH":0,"Views":0,"Woke":0,"Held":0,)"
            R"("FramesSent":3,"FramesDropped":0,"DropRuns":0,"PiecesSent":0,"BytesSent":0,)"
            R"("KeyAsked":0,"Holds":0,"KeyBytesMax":9,"KeyBytesSum":0,"DeltaBytesMax":0,)"
            R"("DeltaBytesSum":0})");
  w.SendErr = "broken <pipe>";
  w.Err = "e";
  EXPECT_THAT(
      MarshalWatchResult(w).value(),
      ::testing::EndsWith(R"("DeltaBytesSum":0,"SendErr":"broken \u003cpipe\u003e","Err":"e"})"));

  ListenResult l;
  l.stats.MixRate = 48000;
  l.Sent = 2;
  l.Err = "rdcap: no sound device";
  EXPECT_EQ(MarshalListenResult(l).value(),
            R"({"MixRate":48000,"MixChannels":0,"MixBits":0,"MixFloat":false,"Packets":0,)"
            R"("Frames":0,"Silent":0,"Discont":0,"Encoded":0,"Bytes":0,"Secs":0,"Encoder":"",)"
            R"("HWVolume":false,"MakeupDB":0,"MutedTicks":0,"Sent":2,"Dropped":0,)"
            R"("Err":"rdcap: no sound device"})");

  EXPECT_EQ(MarshalCursor({true, "00ff00ff00ff00ff", {1, 2, 3}, 4, 5, 1.5}).value(),
            R"({"v":true,"id":"00ff00ff00ff00ff","png":"AQID","hx":4,"hy":5,"s":1.5})");
  EXPECT_EQ(MarshalCursor({true, "00ff00ff00ff00ff", {}, 0, 0, 1}).value(),
            R"({"v":true,"id":"00ff00ff00ff00ff","s":1})");
  EXPECT_EQ(MarshalCursor({}).value(), R"({"v":false})");
  EXPECT_EQ(MarshalSize({2560, 1440, 1280, 720}).value(),
            R"({"w":2560,"h":1440,"ow":1280,"oh":720})");
  EXPECT_EQ(MarshalStamp({4294967295u, 1735689600000000000}).value(),
            R"({"seq":4294967295,"cap":1735689600000000000})");
}

}  // namespace
}  // namespace vantrel::rdhost
