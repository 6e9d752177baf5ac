// The agent's task loop: every operation on an ICE agent's state runs as one task on this loop,
// strictly one after another. The hand-over is unbuffered: a task is never queued inside the
// loop, and waiting callers are served in the order they offered.
//
// The loop is an executor without a thread of its own: the caller whose turn it is runs its task
// on its own thread while the others wait. A caller that finds the loop free runs at once, so an
// answer to a connectivity check leaves from the thread that read the check, with no hand-over
// to another thread and back (two wake-ups per packet, each waiting for a CPU on a busy host).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"

namespace vantrel::taskloop {

VANTREL_SENTINEL(kErrClosed, "the agent is closed");

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  using Task = std::function<void(const base::Context& ctx)>;

  // Opens the loop. on_close runs once, after the last task, on the thread that closes the loop.
  static std::shared_ptr<Loop> New(std::function<void()> on_close);
  ~Loop();

  // Runs fn on the loop and waits for it: no error once the loop has taken the task (however
  // long it runs, even if ctx ends meanwhile), kErrClosed when the loop closes first, or ctx's
  // error when ctx ends first. A task must never call Run on its own loop.
  base::Error Run(const base::Context& ctx, Task fn);

  // Runs fn at once on the calling thread when the loop is free and nobody waits for it, and
  // says whether it did; a busy or closed loop leaves fn unrun. Safe to call from a task on this
  // loop (it then finds the loop busy).
  bool TryRun(const Task& fn);

  // Closes the loop and waits until its thread has ended. pre_stop runs once, on the caller's
  // thread, after the loop has been told to stop but possibly while a task still runs: it is
  // how the agent breaks a task loose from blocked I/O. Never call from a task on this loop.
  void CloseWithPreStop(const std::function<void()>& pre_stop);
  void Close() { CloseWithPreStop(nullptr); }

  // How many callers wait for their turn; for tests.
  size_t WaitingForTest() {
    std::lock_guard lk(mu_);
    return offers_.size();
  }

  // The loop as a context: done once closing begins; Err is then kErrClosed.
  const base::Signal& Done() const { return ctx_.Done(); }
  base::Error Err() const { return Done().Raised() ? kErrClosed : base::Error(); }
  // A context that ends when closing begins, with kErrClosed as its cause. Tasks receive it.
  const base::Context& Context() const { return ctx_; }

 private:
  // A caller waiting for its turn; `taken` is raised (under mu_) when the turn passes to it.
  struct Offer {
    base::Signal taken;
  };

  Loop() = default;
  // Runs fn as the loop's current task, then passes the turn on.
  void RunTaken(const Task& fn);
  void PassTurn();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Offer>> offers_;  // guarded by mu_
  bool busy_ = false;                          // a task holds the loop; guarded by mu_
  bool stopping_ = false;                      // guarded by mu_

  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  std::function<void()> on_close_;
  base::Once close_once_;
  base::Signal loop_done_;
};

}  // namespace vantrel::taskloop
