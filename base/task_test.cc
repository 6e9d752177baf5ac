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

}  // namespace
}  // namespace vantrel::base
