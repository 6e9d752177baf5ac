#include "base/task.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace vantrel::base {
namespace {

bool IsLive(uint64_t id) {
  for (const TaskInfo& t : LiveTasks()) {
    if (t.id == id) return true;
  }
  return false;
}

TEST(Task, ListedWithStepWhileRunningAndGoneAfter) {
  std::promise<void> stepped, release;
  auto released = release.get_future().share();
  std::string seen_name;
  TaskHandle h = Go("dialer", [&] {
    seen_name = CurrentTaskName();
    SetStep("wait for answer");
    stepped.set_value();
    released.wait();
  });
  stepped.get_future().wait();

  bool found = false;
  for (const TaskInfo& t : LiveTasks()) {
    if (t.id != h.id()) continue;
    found = true;
    EXPECT_EQ(t.name, "dialer");
    EXPECT_EQ(t.step, "wait for answer");
    // The package folder and the function that started it, as a stack dump filters them.
    EXPECT_EQ(
        t.origin,
        "vantrel/base.vantrel::base::{anonymous}::Task_ListedWithStepWhileRunningAndGoneAfter_"
        "Test::TestBody");
  }
  EXPECT_TRUE(found);
  EXPECT_NE(DumpTasks().find("dialer [wait for answer] running for "), std::string::npos)
      << DumpTasks();
  EXPECT_FALSE(h.Finished());

  release.set_value();
  h.Join();
  EXPECT_TRUE(h.Finished());
  EXPECT_EQ(seen_name, "dialer");
  EXPECT_FALSE(IsLive(h.id()));
  EXPECT_EQ(CurrentTaskName(), "") << "the test thread is not a task";
}

TEST(Task, ThrownExceptionIsReportedNotFatal) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reports;
  auto previous = SetTaskFailureHandler([&](const std::string& task, const std::string& what) {
    std::lock_guard lock(mu);
    reports.emplace_back(task, what);
  });
  Go("thrower", [] { throw std::runtime_error("bad frame"); }).Join();
  Go("odd thrower", [] { throw 42; }).Join();
  SetTaskFailureHandler(previous);

  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("thrower"), std::string("bad frame")));
  EXPECT_EQ(reports[1].first, "odd thrower");
  EXPECT_EQ(reports[1].second, "unknown exception");
}

TEST(Task, CapturesReleasedBeforeJoinReturns) {
  auto resource = std::make_shared<int>(7);
  std::weak_ptr<int> weak = resource;
  TaskHandle h = Go("holder", [r = std::move(resource)] { (void)*r; });
  h.Join();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(h.JoinFor(std::chrono::milliseconds(1)));
}

// The end of a program waits for every task but itself and those meant to outlive it, up to its
// limit, and names what is still running then.
TEST(Task, WaitForTasksOutlastsAllButTheOutliving) {
  std::promise<void> release_slow, release_stuck, release_outliving;
  auto slow = release_slow.get_future().share();
  auto stuck = release_stuck.get_future().share();
  auto outliving = release_outliving.get_future().share();
  TaskHandle s = Go("slow to end", [slow] { slow.wait(); });
  TaskHandle o = GoOutliving("reaper", [outliving] { outliving.wait(); });
  // A task that waits itself sees everything else end and is not waited for.
  std::vector<TaskInfo> seen_by_task;
  TaskHandle w = Go("waiter", [&] { seen_by_task = WaitForTasks(std::chrono::seconds(30)); });
  TaskHandle k = Go("stuck", [stuck] { stuck.wait(); });

  std::vector<TaskInfo> left = WaitForTasks(std::chrono::milliseconds(50));
  std::vector<std::string> names;
  for (const TaskInfo& t : left) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"slow to end", "waiter", "stuck"}));
  EXPECT_EQ(TaskNames(left), "\"slow to end\", \"waiter\", \"stuck\"");
  EXPECT_FALSE(left.empty() || left[0].outliving);

  release_slow.set_value();
  release_stuck.set_value();
  w.Join();
  EXPECT_TRUE(seen_by_task.empty());
  EXPECT_TRUE(WaitForTasks(std::chrono::seconds(30)).empty());
  EXPECT_FALSE(o.Finished());

  // Only the tasks started since a mark, when one is given.
  std::promise<void> release_older;
  auto older = release_older.get_future().share();
  TaskHandle before = Go("older", [older] { older.wait(); });
  const uint64_t mark = NextTaskID();
  Go("newer", [] {}).Join();
  EXPECT_TRUE(WaitForTasks(std::chrono::milliseconds(1), mark).empty());
  ASSERT_EQ(WaitForTasks(std::chrono::milliseconds(1)).size(), 1u);
  release_older.set_value();
  before.Join();
  release_outliving.set_value();
  o.Join();
  s.Join();
  k.Join();
}

}  // namespace
}  // namespace vantrel::base
