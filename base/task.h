// Named tasks: every long-lived activity is a thread started by Go(), registered by name with its
// current step so that diagnostics can list what runs and where it is; what a task throws is
// caught and reported instead of ending the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vantrel::base {

struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  std::string step;  // what the task said it is doing last; empty until it says
  Time started;
  // Where it was started, with its package path as Go prints it: "vantrel/rtc/sctp" and the
  // starting function, joined by a dot ("vantrel/rtc/sctp.vantrel::sctp::Association::Start").
  std::string origin;
  // Started by GoOutliving: it may run on when the program ends.
  bool outliving = false;
};

namespace internal {
struct TaskState;
}

// A started task. Dropping the handle lets the task run on by itself, as a goroutine does;
// Join waits for it to end.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<internal::TaskState> state) : state_(std::move(state)) {}

  uint64_t id() const;
  bool Finished() const;
  // Blocks until the task's function has returned (or thrown).
  void Join() const;
  // Waits at most `timeout` of real time; true when the task has ended.
  bool JoinFor(Duration timeout) const;

 private:
  std::shared_ptr<internal::TaskState> state_;
};

// Starts fn on a thread of its own under `name`; `where` (the caller) becomes its origin.
TaskHandle Go(std::string name, std::function<void()> fn,
              std::source_location where = std::source_location::current());
// The same for a task that may run on when the program ends, such as the reaper of a program
// that outlives us: WaitForTasks does not wait for it.
TaskHandle GoOutliving(std::string name, std::function<void()> fn,
                       std::source_location where = std::source_location::current());

// At the end of a program: waits at most `limit` of real time until no task started by Go runs
// any more besides the caller (only those whose id is `since` or more, when given); gives those
// still running then, oldest first. A program returns from main only when none is left, since a
// task still running may touch what exit tears down.
std::vector<TaskInfo> WaitForTasks(Duration limit, uint64_t since = 0);
// The id the next task will get: every task started from now on has this id or a higher one.
uint64_t NextTaskID();
// Their names, each quoted, separated by commas: "\"a\", \"b\"".
std::string TaskNames(const std::vector<TaskInfo>& tasks);

// Records what the calling task is doing now ("dial stun", "wait for answer"). Outside a task it
// does nothing.
void SetStep(std::string_view step);

// The name of the calling task, or "" outside one.
std::string CurrentTaskName();

// The live tasks, oldest first.
std::vector<TaskInfo> LiveTasks();

// One line per live task: "#id name [step] running for 1m2s".
std::string DumpTasks();

// Where a task's escaped exception is reported: task name and what() (or "unknown exception").
// The default writes one line to stderr. Returns the previous handler.
using TaskFailureHandler = std::function<void(const std::string& task, const std::string& what)>;
TaskFailureHandler SetTaskFailureHandler(TaskFailureHandler handler);

// Hands a failure to the current handler; for threads of the kit that are not started by Go
// (timer callbacks).
void ReportTaskFailure(const std::string& task, const std::string& what);

}  // namespace vantrel::base
