// The screen capture against a real X server: an Xvfb of the test's own, the moving test
// pattern drawn by rdcap_testpattern, and what the capture encoded decoded with libavcodec.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "internal/rdcap/media.h"
#include "internal/rdcap/x11.h"
#include "internal/rdcap/x11/pattern.h"
#include "internal/rdcap/x11/screen_testing.h"

// clang-format off
#include <X11/cursorfont.h>
// clang-format on

namespace vantrel::rdcap {
namespace {

using namespace std::chrono_literals;
using x11testing::MonoNs;

constexpr int kW = 1920, kH = 1080;

struct Got {
  Frame f;
  int64_t out = 0;  // when the callback had it, CLOCK_MONOTONIC ns
};


// The monotonic reading of a capture time, as CLOCK_MONOTONIC nanoseconds.
int64_t MonoOf(base::Time t) {
  const base::Time now = base::RealClock().Now();
  return MonoNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
}

// A capture on a thread of its own.
class Capture {
 public:
  Capture(const std::string& display, Options o) : screen_(display), o_(std::move(o)) {
    o_.OnSize = [this](int w, int h, int ow, int oh) {
      std::lock_guard lk(mu_);
      size_ = {w, h, ow, oh};
      cpu_at_size_ = CpuSeconds();
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      result_ = screen_.Run(ctx_, o_, [this](Frame&& f) {
        std::lock_guard lk(mu_);
        got_.push_back(Got{std::move(f), MonoNs()});
        cv_.notify_all();
      });
      cpu_at_end_ = CpuSeconds();
      returned_ = MonoNs();
      ended_.Raise();
    });
  }
  ~Capture() { Stop(); }

  // Ends the run; the time it was asked to, CLOCK_MONOTONIC ns.
  int64_t Stop() {
    const int64_t at = MonoNs();
    cancel_();
    if (thread_.joinable()) thread_.join();
    return at;
  }
  bool WaitFrames(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
  }
  bool WaitEnd(base::Duration limit) { return ended_.WaitFor(limit); }
  std::vector<Got> Frames() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  const std::pair<Stats, base::Error>& result() const { return result_; }
  std::array<int, 4> size() const {
    std::lock_guard lk(mu_);
    return size_;
  }
  double cpu_used() const { return cpu_at_end_ - cpu_at_size_; }
  int64_t returned() const { return returned_; }

 private:
  X11Screen screen_;
  Options o_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::array<int, 4> size_{};
  double cpu_at_size_ = 0, cpu_at_end_ = 0;
  int64_t returned_ = 0;
  std::pair<Stats, base::Error> result_;
  base::Signal ended_;
};

#define SERVER_OR_SKIP(x)                          \
  if ((x).display().empty()) GTEST_SKIP() << (x).why()

// The viewers' picture check: colours counted, alpha not, every pixel of a row whether it falls in
// the eight-byte loads or after them.
TEST(TestPattern, PSNRCountsEachColourOfEveryPixelAndNotAlpha) {
  struct Case {
    int w, h, x, y, channel;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 0}, {2, 3, 1, 2, 2}, {3, 2, 2, 1, 1}, {5, 4, 4, 3, 0}, {17, 3, 0, 0, 2},
      {17, 3, 16, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    // Rows padded past the picture, with bytes there that must not count.
    const int stride = c.w * 4 + 8;
    std::vector<uint8_t> a(size_t(stride) * c.h, 7), b(a);
    for (int y = 0; y < c.h; ++y) b[size_t(y) * stride + c.w * 4] = 200;
    EXPECT_EQ(testpattern::PSNR(a.data(), stride, b.data(), stride, c.w, c.h), 99);
    b[size_t(c.y) * stride + c.x * 4 + 3] = 90;  // alpha
    EXPECT_EQ(testpattern::PSNR(a.data(), stride, b.data(), stride, c.w, c.h), 99);
    b[size_t(c.y) * stride + c.x * 4 + c.channel] = 17;  // off by 10
    const double want = 10 * std::log10(255.0 * 255.0 * c.w * c.h * 3 / 100);
    EXPECT_NEAR(testpattern::PSNR(a.data(), stride, b.data(), stride, c.w, c.h), want, 1e-9);
  }
}

TEST(X11Screen, WatchOfTheMovingPattern) {
  x11testing::XServer x(kW, kH);
  SERVER_OR_SKIP(x);
  x11testing::Pattern pattern(x.display(), {"--fps", "25"});
  ASSERT_TRUE(pattern.running());
  ASSERT_TRUE(pattern.WaitFrames(3));

  Options o;  // 30 frames a second and 8,000 kbit/s by default
  o.KeyFrame = base::MakeChan<KeyRequest>(1);
  // Each burst of keyframe requests is sent while the capture thread waits in Hold, which the
  // loop asks once a turn after it took the pending requests: the whole burst is then pending at
  // its next turn. Sent while the loop runs, a turn could take the first request before the
  // others came.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool want = false;    // the test's: the capture thread is to wait in Hold
    bool parked = false;  // it waits there
  } gate;
  o.Hold = [&gate] {
    std::unique_lock lk(gate.mu);
    if (gate.want) {
      gate.parked = true;
      gate.cv.notify_all();
      gate.cv.wait(lk, [&] { return !gate.want; });
      gate.parked = false;
    }
    return false;
  };
  Capture cap(x.display(), o);
  ASSERT_TRUE(cap.WaitFrames(10)) << cap.result().second.Message();
  EXPECT_EQ(cap.size(), (std::array<int, 4>{kW, kH, kW, kH}));

  // A second run while this one lasts is refused at once.
  {
    X11Screen second(x.display());
    auto [st, err] = second.Run(base::Background(), Options{}, nullptr);
    EXPECT_TRUE(base::Is(err, ErrBusy)) << err.Message();
    EXPECT_EQ(st.Encoded, 0);
    EXPECT_EQ(st.Width, 0);
  }

  std::vector<int64_t> asked;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(300ms);
    std::unique_lock lk(gate.mu);
    gate.want = true;
    const bool parked = gate.cv.wait_for(lk, 20s, [&] { return gate.parked; });
    if (parked) {
      asked.push_back(MonoNs());
      // Three requests at once make one keyframe.
      for (int j = 0; j < 3; ++j) (void)o.KeyFrame->TrySend({});
    }
    gate.want = false;
    gate.cv.notify_all();
    ASSERT_TRUE(parked) << "the capture thread never asked Hold";
  }
  std::this_thread::sleep_for(300ms);
  const int64_t stopped = cap.Stop();
  const auto& [st, err] = cap.result();
  ASSERT_FALSE(err) << err.Message();
  const std::vector<Got> got = cap.Frames();
  const auto drawn = pattern.Frames();

  // Keyframes: the first, then one for each burst of requests, each made at the first tick
  // after the request (a frame already on its way may come between).
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].f.Key);
  EXPECT_EQ(st.Forced, 3);
  EXPECT_EQ(st.Keyframes, 4);
  // Counted in frames fed, not in milliseconds, so that a loaded machine's late ticks do not
  // count against it: after a request, at most the one frame already on its way comes first.
  for (int64_t at : asked) {
    size_t i = 0, before = 0;
    for (; i < got.size(); ++i) {
      if (got[i].out - got[i].f.Latency.count() < at) continue;
      if (got[i].f.Key) break;
      ++before;
    }
    ASSERT_LT(i, got.size());
    EXPECT_LE(before, 1u) << "frames fed after the request before its keyframe";
  }

  // Annex B: keyframes carry the parameter sets first, and no unit delimiters anywhere.
  for (const Got& g : got) {
    const auto nals = x11testing::Nals(g.f.Data);
    ASSERT_FALSE(nals.empty());
    for (const auto& n : nals) EXPECT_NE(n.type, 9);
    if (g.f.Key) {
      EXPECT_EQ(nals[0].type, 7);
      EXPECT_LT(nals[0].at, 258u);
    }
  }

  // Every picture shows the pattern the screen showed when it was taken.
  x11testing::H264Decoder dec;
  std::vector<uint8_t> expect(size_t(kW) * kH * 4);
  int64_t shown_at = 0;  // the capture time of the image a repeat repeats
  double worst = 99;
  size_t checked = 0;
  for (const Got& g : got) {
    auto pic = dec.Decode(g.f.Data);
    ASSERT_TRUE(pic.has_value());
    ASSERT_EQ(pic->w, kW);
    ASSERT_EQ(pic->h, kH);
    EXPECT_EQ(pic->colorspace, AVCOL_SPC_BT709);
    if (!g.f.Captured.IsZero()) shown_at = MonoOf(g.f.Captured);
    const uint32_t k = testpattern::ReadNumber(pic->bgra.data(), kW * 4);
    auto it = drawn.find(k);
    ASSERT_NE(it, drawn.end()) << "frame number " << k;
    // The pattern's frame was on the screen at the capture time: drawn before the image was
    // taken (the server takes it within the grab's round trip), and not yet replaced.
    EXPECT_LE(it->second.put, shown_at + 30'000'000);
    auto next = drawn.find(k + 1);
    if (next != drawn.end()) { EXPECT_GE(next->second.synced, shown_at); }
    testpattern::Render(k, expect.data(), kW * 4, kW, 0, kH);
    const double psnr =
        testpattern::PSNR(pic->bgra.data(), kW * 4, expect.data(), kW * 4, kW, kH);
    worst = std::min(worst, psnr);
    ++checked;
  }
  EXPECT_GT(worst, 30) << "worst PSNR of " << checked << " pictures";

  // The statistics against what the test saw.
  int64_t bytes = 0;
  int keys = 0, fresh = 0;
  double lat_sum = 0, lat_max = 0;
  for (const Got& g : got) {
    bytes += int64_t(g.f.Data.size());
    keys += g.f.Key;
    fresh += !g.f.Captured.IsZero();
    const double ms = std::chrono::duration<double, std::milli>(g.f.Latency).count();
    lat_sum += ms;
    lat_max = std::max(lat_max, ms);
    if (!g.f.Captured.IsZero()) {
      // Encoding came after the image was taken.
      EXPECT_LE(g.f.Latency.count(), g.out - MonoOf(g.f.Captured));
    }
  }
  EXPECT_EQ(st.Width, kW);
  EXPECT_EQ(st.Height, kH);
  EXPECT_EQ(st.OutW, kW);
  EXPECT_EQ(st.OutH, kH);
  EXPECT_EQ(st.Encoded, int(got.size()));
  // The encoder is not drained at the end: the picture it had then never comes out.
  EXPECT_GE(st.Fed, st.Encoded);
  EXPECT_LE(st.Fed, st.Encoded + 1);
  EXPECT_EQ(st.Bytes, bytes);
  EXPECT_EQ(st.Keyframes, keys);
  // Nor does an image taken but not yet fed, or one that a newer image replaced while the
  // encoder was busy (the newest is fed).
  EXPECT_GE(st.NewFrames, fresh);
  EXPECT_GT(fresh, 0);
  EXPECT_NE(st.Encoder.find("x264"), std::string::npos);
  EXPECT_NEAR(st.LatAvgMs, lat_sum / double(got.size()), 0.01);
  EXPECT_NEAR(st.LatMaxMs, lat_max, 0.01);
  // The loop ran from the first image until it saw the stop, at the end of the turn it was in
  // (after the last frame and the stop, before the run returned).
  const int64_t first = MonoOf(got[0].f.Captured);
  const int64_t last = std::max(stopped, got.back().out);
  EXPECT_GE(st.Secs, double(last - first) / 1e9 - 0.005);
  EXPECT_LE(st.Secs, double(cap.returned() - first) / 1e9 + 0.005);
  // One input a tick at 30 a second, at most (a loaded machine may keep the loop behind).
  EXPECT_LE(st.Fed, int(st.Secs * kDefaultFPS) + 1);
  // The loop's CPU is the run's but for its set-up and teardown.
  EXPECT_LE(st.Cores * st.Secs, cap.cpu_used() + 0.005);
  EXPECT_GT(st.Cores * st.Secs, 0.7 * cap.cpu_used());
  // 8,000 kbit/s asked: what came out is of that order.
  EXPECT_LT(double(bytes) * 8 / st.Secs / 1000, 8000 * 2.0);
}

TEST(X11Screen, ScreenSizeChangeEndsTheRun) {
  x11testing::XServer x(kW, kH);
  SERVER_OR_SKIP(x);
  x11testing::Pattern pattern(x.display(), {"--fps", "10"});
  ASSERT_TRUE(pattern.WaitFrames(1));
  Capture cap(x.display(), Options{});
  ASSERT_TRUE(cap.WaitFrames(3)) << cap.result().second.Message();
  const int64_t asked = MonoNs();
  // What `xrandr` does, from a client that stays connected: Xvfb drops a mode its maker left.
  ASSERT_TRUE(pattern.Do("resize 1280 720"));
  ASSERT_TRUE(cap.WaitEnd(10s));
  const int64_t ended = MonoNs();
  const auto& [st, err] = cap.result();
  EXPECT_EQ(err.Message(), "rdcap: screen size changed 1920x1080 -> 1280x720");
  EXPECT_LT(ended - asked, 2'000'000'000);
  EXPECT_GT(st.Encoded, 0);
  EXPECT_GT(st.Secs, 0);
}

TEST(X11Screen, PointerShapeOncePerChange) {
  x11testing::XServer x(800, 600);
  SERVER_OR_SKIP(x);
  x11testing::Pattern pattern(x.display(), {"--fps", "10"});
  ASSERT_TRUE(pattern.WaitFrames(1));
  ASSERT_TRUE(pattern.Do("cursor " + std::to_string(XC_xterm)));
  ASSERT_TRUE(pattern.Do("warp 100 100"));
  std::mutex mu;
  std::vector<Cursor> reports;
  Options o;
  o.Cursor = [&](const Cursor& c) {
    std::lock_guard lk(mu);
    reports.push_back(c);
  };
  Capture cap(x.display(), o);
  ASSERT_TRUE(cap.WaitFrames(3));
  auto count = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  };
  auto wait_count = [&](size_t n) {
    for (int i = 0; i < 200 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count();
  };
  EXPECT_EQ(wait_count(1), 1u);  // the shape at the start
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pattern.Do("warp " + std::to_string(120 + 30 * i) + " 200"));
  ASSERT_TRUE(cap.WaitFrames(cap.Count() + 4));
  EXPECT_EQ(count(), 1u);  // moves alone are not reported
  ASSERT_TRUE(pattern.Do("cursor " + std::to_string(XC_hand2)));
  EXPECT_EQ(wait_count(2), 2u);
  ASSERT_TRUE(cap.WaitFrames(cap.Count() + 4));
  // Not the watch: a cursor theme animates it, which is a change each time.
  ASSERT_TRUE(pattern.Do("cursor " + std::to_string(XC_crosshair)));
  EXPECT_EQ(wait_count(3), 3u);
  ASSERT_TRUE(cap.WaitFrames(cap.Count() + 4));
  cap.Stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 3u);
  for (const Cursor& c : reports) {
    ASSERT_TRUE(c.Shape.has_value());
    EXPECT_TRUE(c.Visible);
    EXPECT_EQ(c.Shape->Type, CursorColor);
    EXPECT_EQ(c.Shape->Data.size(), size_t(c.Shape->Width) * size_t(c.Shape->Height) * 4);
    EXPECT_GT(c.Shape->Width, 0);
    EXPECT_TRUE(c.Shape->RGBA().has_value());
  }
  EXPECT_NE(reports[0].Shape->Data, reports[1].Shape->Data);
  EXPECT_NE(reports[1].Shape->Data, reports[2].Shape->Data);
}

TEST(X11Screen, ServerGoneAndBackAtTheSameSizeIsRegained) {
  x11testing::XServer x(640, 480);
  SERVER_OR_SKIP(x);
  Capture cap(x.display(), Options{});
  ASSERT_TRUE(cap.WaitFrames(3)) << cap.result().second.Message();
  const int64_t killed = MonoNs();
  x.StopHoldingDisplay();
  const int64_t gone = MonoNs();
  // Long enough that a loop slowed by a loaded machine (a sanitizer build among many tests) has
  // seen the server gone well before it comes back.
  std::this_thread::sleep_for(1s);
  const size_t while_lost = cap.Count();
  const int64_t restarting = MonoNs();
  ASSERT_TRUE(x.Restart()) << x.why();
  const int64_t back = MonoNs();
  std::this_thread::sleep_for(500ms);
  // Frames go on at the tick throughout.
  EXPECT_GT(cap.Count(), while_lost);
  cap.Stop();
  const auto& [st, err] = cap.result();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.Lost, 1);
  EXPECT_EQ(st.Regained, 1);
  // From when the loop saw the server gone (within a tick and a turn of its end, which a loaded
  // machine can stretch to a few hundred milliseconds) until it had it again (within a tick of
  // its start).
  EXPECT_GT(st.RegainMs, double(restarting - gone) / 1e6 - 500);
  EXPECT_LT(st.RegainMs, double(back - killed) / 1e6 + 100);
  EXPECT_GE(st.NewFrames, 2);
}

}  // namespace
}  // namespace vantrel::rdcap
