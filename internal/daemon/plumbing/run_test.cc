// The runners' failure forms, with the command line as what was being done: a command that
// outlives its 20 s (on the virtual clock), one its caller stops waiting for, and one that
// says why it failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "internal/daemon/plumbing/run.h"

namespace vantrel::plumbing {
namespace {

using testing::HasSubstr;

class PlumbingRunner : public testing::Test {
 protected:
  void SetUp() override { SetRunnerClock(&clock_); }
  void TearDown() override { SetRunnerClock(nullptr); }

  base::VirtualClock clock_;
};

TEST_F(PlumbingRunner, CommandPastItsLimit) {
  base::Error err;
  std::thread run([&] { err = RunCmd(base::Background(), "sleep", {"30"}); });
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(20)));
  clock_.Advance(kCommandLimit);
  run.join();
  EXPECT_EQ(err.Message(), "plumbing: sleep 30: stopped before it answered: context deadline exceeded");
}

TEST_F(PlumbingRunner, CommandItsCallerGaveUpOn) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&, ctx = ctx] { err = RunCmd(ctx, "sleep", {"30"}); });
  // The limit's timer is armed once the program runs.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(20)));
  cancel();
  run.join();
  EXPECT_EQ(err.Message(), "plumbing: sleep 30: no longer waited for: context canceled");
}

TEST_F(PlumbingRunner, CommandThatSaysWhy) {
  const uint64_t before = CommandsRun();
  base::Error err = RunCmd(base::Background(), "sh", {"-c", "echo out; echo boom >&2; exit 3"});
  // Both streams are what it said, and the arguments are joined by single spaces.
  EXPECT_EQ(err.Message(), "plumbing: sh -c echo out; echo boom >&2; exit 3: exit status 3: out\nboom");
  EXPECT_EQ(CommandsRun(), before + 1);
  EXPECT_FALSE(RunCmd(base::Background(), "true", {}));
  EXPECT_EQ(CommandsRun(), before + 2);
}

TEST_F(PlumbingRunner, MissingProgram) {
  base::Error err = RunCmd(base::Background(), "no-such-program-here", {"x"});
  EXPECT_THAT(err.Message(), HasSubstr("plumbing: no-such-program-here x: exec: "));
}

TEST_F(PlumbingRunner, QueryAnswerAndComplaint) {
  base::Result<std::string> ok = RunQuery(base::Background(), kAskingForARoute, "sh",
                                          {"-c", "echo '[1]'; echo noise >&2"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "[1]\n");  // standard error is no part of the answer

  base::Result<std::string> fed =
      RunQuery(base::Background(), kAskingForARoute, "cat", {}, std::string("a\nb\n"));
  ASSERT_TRUE(fed);
  EXPECT_EQ(*fed, "a\nb\n");

  base::Result<std::string> bad = RunQuery(base::Background(), kAskingForARoute, "sh",
                                           {"-c", "echo '[]'; echo 'no route' >&2; exit 2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "plumbing: asking Linux for a route: exit status 2: no route");

  std::thread stop;
  base::Result<std::string> late = [&] {
    stop = std::thread([&] {
      ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(20)));
      clock_.Advance(kCommandLimit);
    });
    return RunQuery(base::Background(), kAskingForARoute, "sleep", {"30"});
  }();
  stop.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "plumbing: asking Linux for a route: stopped before it answered: context deadline "
            "exceeded");
}

TEST(PlumbingWords, SplitsOnBlanks) {
  EXPECT_EQ(Words("  route get\tfibmatch  192.0.2.1 "),
            (std::vector<std::string>{"route", "get", "fibmatch", "192.0.2.1"}));
  EXPECT_TRUE(Words("   ").empty());
}

}  // namespace
}  // namespace vantrel::plumbing
