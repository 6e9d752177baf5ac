#include "base/task.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>

#include <pthread.h>

#include "base/format.h"

namespace vantrel::base {
namespace internal {

struct TaskState {
  uint64_t id = 0;
  std::string name;
  Time started;
  std::string origin;
  bool outliving = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string step;       // guarded by mu
  bool finished = false;  // guarded by mu
};

}  // namespace internal

namespace {

using internal::TaskState;

struct Registry {
  std::mutex mu;
  std::condition_variable ended;  // a task left `live`
  std::map<uint64_t, std::shared_ptr<TaskState>> live;  // keyed by id, so oldest first
  uint64_t next_id = 1;
  TaskFailureHandler failure;
};

Registry& registry() {
  // Never destroyed: detached tasks may still unregister while the process exits.
  static Registry* r = new Registry();
  return *r;
}

thread_local TaskState* current_task = nullptr;

}  // namespace

void ReportTaskFailure(const std::string& name, const std::string& what) {
  TaskFailureHandler handler;
  {
    std::lock_guard lock(registry().mu);
    handler = registry().failure;
  }
  if (handler) {
    handler(name, what);
  } else {
    std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), what.c_str());
  }
}

uint64_t TaskHandle::id() const { return state_ ? state_->id : 0; }

bool TaskHandle::Finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

void TaskHandle::Join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->finished; });
}

bool TaskHandle::JoinFor(Duration timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

namespace {

// Takes the task off the live list and wakes its joiners.
void Finish(const std::shared_ptr<TaskState>& state) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.live.erase(state->id);
    r.ended.notify_all();
  }
  std::lock_guard lock(state->mu);
  state->finished = true;
  state->cv.notify_all();
}

void RunBody(const std::shared_ptr<TaskState>& state, std::function<void()>& fn) {
  current_task = state.get();
  // The thread carries the task's name (the system keeps 15 bytes of it), so that ps -L, top
  // and a debugger tell the threads apart.
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  try {
    fn();
  } catch (const std::exception& e) {
    ReportTaskFailure(state->name, e.what());
  } catch (...) {
    ReportTaskFailure(state->name, "unknown exception");
  }
  // Release what the function captured before the task counts as finished, so that a joiner
  // sees its resources gone.
  fn = nullptr;
  current_task = nullptr;
  Finish(state);
}

}  // namespace

namespace {

// The repository root as the compiler spelled this file's path, so that every origin reads from
// the root whether the build passed absolute or relative paths.
std::string_view SourceRoot() {
  static const std::string_view root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "base/task.cc";
    return self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  }();
  return root;
}

// "vantrel/<package folder>.<function>": the function's qualified name without its return type
// and parameters.
std::string OriginOf(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.starts_with(SourceRoot())) file.remove_prefix(SourceRoot().size());
  const size_t slash = file.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);

  std::string_view fn = where.function_name();
  int depth = 0;
  size_t open = fn.size();
  size_t start = 0;
  for (size_t i = 0; i < fn.size(); ++i) {
    const char c = fn[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ' ') start = i + 1;
    if (c == '(') {
      open = i;
      break;
    }
  }
  fn = fn.substr(start, open - start);
  std::string out = "vantrel/";
  out.append(dir);
  out.push_back('.');
  out.append(fn);
  return out;
}

}  // namespace

namespace {

TaskHandle Start(std::string name, std::function<void()> fn, std::source_location where,
                 bool outliving) {
  auto state = std::make_shared<TaskState>();
  state->name = std::move(name);
  state->outliving = outliving;
  state->origin = OriginOf(where);
  state->started = internal::RealNow();
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    state->id = r.next_id++;
    r.live.emplace(state->id, state);
  }
  try {
    std::thread([state, fn = std::move(fn)]() mutable { RunBody(state, fn); }).detach();
  } catch (const std::exception& e) {
    // The system refused a thread: the task never runs, and says so instead of staying listed.
    ReportTaskFailure(state->name, std::string("cannot start: ") + e.what());
    Finish(state);
  }
  return TaskHandle(state);
}

TaskInfo InfoOf(const TaskState& s) {
  TaskInfo info{s.id, s.name, {}, s.started, s.origin, s.outliving};
  std::lock_guard lock(s.mu);
  info.step = s.step;
  return info;
}

}  // namespace

TaskHandle Go(std::string name, std::function<void()> fn, std::source_location where) {
  return Start(std::move(name), std::move(fn), where, false);
}

TaskHandle GoOutliving(std::string name, std::function<void()> fn, std::source_location where) {
  return Start(std::move(name), std::move(fn), where, true);
}

std::vector<TaskInfo> WaitForTasks(Duration limit, uint64_t since) {
  auto& r = registry();
  const TaskState* self = current_task;
  auto waited_for = [&](const TaskState& s) {
    return !s.outliving && &s != self && s.id >= since;
  };
  std::vector<std::shared_ptr<TaskState>> left;
  {
    std::unique_lock lock(r.mu);
    r.ended.wait_for(lock, limit, [&] {
      for (const auto& [id, s] : r.live) {
        if (waited_for(*s)) return false;
      }
      return true;
    });
    for (const auto& [id, s] : r.live) {
      if (waited_for(*s)) left.push_back(s);
    }
  }
  std::vector<TaskInfo> out;
  out.reserve(left.size());
  for (const auto& s : left) out.push_back(InfoOf(*s));
  return out;
}

void SetStep(std::string_view step) {
  if (TaskState* t = current_task) {
    std::lock_guard lock(t->mu);
    t->step.assign(step);
  }
}

std::string CurrentTaskName() { return current_task ? current_task->name : std::string(); }

std::vector<TaskInfo> LiveTasks() {
  std::vector<std::shared_ptr<TaskState>> states;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [id, s] : r.live) states.push_back(s);
  }
  std::vector<TaskInfo> out;
  out.reserve(states.size());
  for (auto& s : states) out.push_back(InfoOf(*s));
  return out;
}

uint64_t NextTaskID() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.next_id;
}

std::string TaskNames(const std::vector<TaskInfo>& tasks) {
  std::string out;
  for (const TaskInfo& t : tasks) {
    if (!out.empty()) out += ", ";
    AppendSprintf(&out, "%q", t.name);
  }
  return out;
}

std::string DumpTasks() {
  const Time now = internal::RealNow();
  std::string out;
  for (const TaskInfo& t : LiveTasks()) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.started);
    AppendSprintf(&out, "#%d %s", t.id, t.name);
    if (!t.step.empty()) AppendSprintf(&out, " [%s]", t.step);
    AppendSprintf(&out, " running for %v\n", age);
  }
  return out;
}

TaskFailureHandler SetTaskFailureHandler(TaskFailureHandler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::swap(r.failure, handler);
  return handler;
}

}  // namespace vantrel::base
