#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "cmd/daemon/signals.h"

extern char** environ;

namespace vantrel::daemoncmd {
namespace {

using base::testwait::Eventually;

bool SignalTaskLive() {
  for (const base::TaskInfo& t : base::LiveTasks()) {
    if (t.name == "signal watch") return true;
  }
  return false;
}

// The child's half: the stop signals are blocked before any thread starts, as the daemon's main
// does, which only a process of its own can do.
TEST(StopSignals, ChildHearsEachSignalAndHoldsNoTaskBetween) {
  if (std::getenv("VANTREL_SIGNALS_CHILD") == nullptr) GTEST_SKIP() << "run by the next test";
  blockStopSignals();
  std::atomic<int> hups{0}, terms{0};
  std::atomic<pid_t> from{0};
  auto unwatch_hups = watchStopSignalsFrom([&](int signo, pid_t pid) {
    if (signo == SIGHUP) ++hups;
    from = pid;
  });
  auto unwatch_terms = watchStopSignals([&](int signo) {
    if (signo == SIGTERM) ++terms;
  });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(Eventually([] { return !SignalTaskLive(); }));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(Eventually([&] { return hups.load() == i; }));
  }
  EXPECT_EQ(from.load(), getpid());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return terms.load() == 1; }));
  // A watcher let go hears nothing more; the others still do.
  unwatch_terms();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return hups.load() == 4; }));
  EXPECT_EQ(terms.load(), 1);
  unwatch_hups();
}

TEST(StopSignals, EachSignalReachesItsWatchersWithNoTaskWaiting) {
  if (std::getenv("VANTREL_SIGNALS_CHILD") != nullptr) GTEST_SKIP() << "the child";
  base::proc::Options opts;
  opts.argv = {"/proc/self/exe",
               "--gtest_filter=StopSignals.ChildHearsEachSignalAndHoldsNoTaskBetween"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("VANTREL_SIGNALS_CHILD=1");
  opts.env = env;
  opts.timeout = std::chrono::seconds(120);
  auto out = base::proc::Run(base::Background(), opts);
  ASSERT_TRUE(out.Ok()) << out.Failure().Message() << "\n" << out.stdout_data;
  EXPECT_NE(out.stdout_data.find("[  PASSED  ] 1 test."), std::string::npos) << out.stdout_data;
  EXPECT_EQ(out.stdout_data.find("SKIPPED"), std::string::npos) << out.stdout_data;
}

}  // namespace
}  // namespace vantrel::daemoncmd
