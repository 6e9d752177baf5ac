// The display scale as a desktop sets it: xrdb loads Xft.dpi into the resources of an Xvfb of
// the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/proc/proc.h"
#include "internal/rdhost/rdhost.h"
#include "internal/rdinput/xvfb_testing.h"

namespace vantrel::rdhost {
namespace {

void Resources(const std::string& text) {
  base::proc::Options o;
  o.argv = {"xrdb", "-nocpp", "-load", "-"};
  o.stdin_data = text;
  o.timeout = std::chrono::seconds(30);
  auto out = base::proc::Run(base::Background(), o);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message();
}

TEST(ScreenScale, FollowsXftDpi) {
  rdinput::rdinput_testing::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  if (!base::proc::LookPath("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  setenv("DISPLAY", x.display().c_str(), 1);
  EXPECT_EQ(ScreenScale(), 1);  // no resources at all
  Resources("Xft.dpi:\t144\n");
  EXPECT_EQ(ScreenScale(), 1.5);
  Resources("Xft.antialias: 1\n");
  EXPECT_EQ(ScreenScale(), 1);  // resources without a dpi
  Resources("Xft.dpi: 0\n");
  EXPECT_EQ(ScreenScale(), 1);
  x.Stop();
  EXPECT_EQ(ScreenScale(), 1);  // no display
  unsetenv("DISPLAY");
  EXPECT_EQ(ScreenScale(), 1);
}

}  // namespace
}  // namespace vantrel::rdhost
