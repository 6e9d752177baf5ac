// The signaling session's lifecycle as the daemon keeps it: one run task at a time, started and
// stopped under one lock, and what the daemon does when a run ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task.h"

namespace vantrel::app {

// What a run's end may touch.
struct sessionEffects {
  std::shared_ptr<std::atomic<bool>> token_dead;  // the status model shows the token as dead
  std::function<void()> wake_ui;                  // absent without the loopback web API
  base::Logger log;
  std::function<void(base::Error)> fatal;  // offers an error that ends the serve loop; never waits
};

// A run ended with err: nothing for no error; eviction, replacement and other errors are logged
// and the session stays down; a refused token marks the token dead, wakes the app, logs, and
// offers ErrLoginRequired as fatal, in that order.
void sessionEnded(const sessionEffects& fx, const base::Error& err);

// The run task of the one signaling session. A run is meant to run while a cancel function is
// held; every start raises a generation, and a run that ends clears the cancel function only
// while the generation is still its own, so a stop followed at once by a start keeps the new run
// recorded as running.
class sessionRunner : public std::enable_shared_from_this<sessionRunner> {
 public:
  using RunFunc = std::function<base::Error(const base::Context& ctx)>;
  using EndFunc = std::function<void(const base::Error& err)>;

  // Runs derive their contexts from `life`.
  static std::shared_ptr<sessionRunner> New(base::Context life, RunFunc run, EndFunc ended);

  // Starts a run unless one is running.
  void start();
  // Cancels the running run; its task ends later and hands its result to `ended`.
  void stop();
  bool running() const;
  // Waits until every run task started so far has ended.
  void join();

 private:
  sessionRunner(base::Context life, RunFunc run, EndFunc ended)
      : life_(std::move(life)), run_(std::move(run)), ended_(std::move(ended)) {}

  const base::Context life_;
  const RunFunc run_;
  const EndFunc ended_;

  mutable std::mutex mu_;  // a leaf: never held while a run or a callback runs
  base::CancelFunc cancel_;
  uint64_t gen_ = 0;
  std::vector<base::TaskHandle> tasks_;
};

}  // namespace vantrel::app
