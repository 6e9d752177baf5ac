#include "internal/rdcap/media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::rdcap {
namespace {

TEST(RunCtx, FirstFailureSticksAndLaterStepsDoNothing) {
  RunCtx rc;
  EXPECT_TRUE(rc.Ok(true, "XOpenDisplay"));
  EXPECT_TRUE(rc.Code(1, "x264_encoder_encode"));  // a positive answer is success
  EXPECT_FALSE(rc.Code(-22, "sws_scale"));
  EXPECT_EQ(rc.err().Message(), "rdcap: sws_scale failed: error -22");
  // Nothing after the first failure runs or changes the error.
  bool ran = false;
  int* p = rc.Out(
      "x264_encoder_open",
      [&] {
        ran = true;
        return new int(1);
      },
      [](int* q) { delete q; });
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(rc.Ok(false, "XShmGetImage"));
  EXPECT_FALSE(rc.Ok(true, "XShmGetImage"));
  rc.Fail(base::NewError("later"));
  EXPECT_EQ(rc.err().Message(), "rdcap: sws_scale failed: error -22");
  EXPECT_EQ(rc.held(), 0u);
}

TEST(RunCtx, OutKeepsWhatItGotAndNamesWhatFailed) {
  RunCtx rc;
  std::vector<int> released;
  auto release = [&](int* q) {
    released.push_back(*q);
    delete q;
  };
  int* a = rc.Out("first", [] { return new int(1); }, release);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(rc.held(), 1u);
  int* b = rc.Out(
      "XOpenDisplay",
      [](std::string& why) -> int* {
        why = "cannot open the X display \":9\"";
        return nullptr;
      },
      release);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(rc.err().Message(), "rdcap: XOpenDisplay failed: cannot open the X display \":9\"");
  EXPECT_EQ(rc.held(), 1u);
  rc.ReleaseAll();
  EXPECT_EQ(released, std::vector<int>{1});
}

TEST(RunCtx, DropReleasesOnceAndReleaseAllGoesBackwards) {
  RunCtx rc;
  std::vector<std::string> log;
  int x = 0, y = 0, z = 0;
  rc.Keep(&x, [&] { log.push_back("x1"); });
  rc.Keep(&y, [&] { log.push_back("y"); });
  rc.Keep(&x, [&] { log.push_back("x2"); });
  rc.Keep(nullptr, [&] { log.push_back("null"); });
  rc.Keep(&z, [&] { log.push_back("z"); });
  rc.Drop(&x);  // the first of the two
  EXPECT_EQ(log, std::vector<std::string>{"x1"});
  rc.Drop(&log);  // not held
  EXPECT_EQ(rc.held(), 3u);
  rc.ReleaseAll();
  EXPECT_EQ(log, (std::vector<std::string>{"x1", "z", "x2", "y"}));
  EXPECT_EQ(rc.held(), 0u);
}

TEST(StepError, Shape) {
  EXPECT_EQ(StepError("XShmGetImage").Message(), "rdcap: XShmGetImage failed");
  EXPECT_EQ(StepError("pa_simple_read", "Connection terminated").Message(),
            "rdcap: pa_simple_read failed: Connection terminated");
}

TEST(CpuSeconds, CountsThisProcess) {
  const double before = CpuSeconds();
  volatile uint64_t sink = 0;
  while (CpuSeconds() - before < 0.02) sink = sink + 1;
  EXPECT_GE(CpuSeconds() - before, 0.02);
}

}  // namespace
}  // namespace vantrel::rdcap
