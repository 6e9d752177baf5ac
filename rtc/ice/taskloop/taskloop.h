// The agent's task loop: every operation on an ICE agent's state runs as one task on this loop,
// strictly one after another. The hand-over is unbuffered: a caller's task is taken only when
// the loop is ready for it, and waiting callers are served in the order they offered.
//
// A caller that finds the loop free runs its task at once on its own thread, so an answer to a
// connectivity check leaves from the thread that read the check, with no hand-over to another
// thread and back. Callers that find it busy queue their tasks, and the queue is run back to
// back on one pooled thread: while a tunnel opens, every candidate's reader, the check task and
// the signalling offer work together, and passing the turn from caller to caller would cost a
// thread's wake-up (tens of microseconds) for every task of a few microseconds. A waiting
// caller's wake-up now overlaps the next task instead of delaying it.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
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
  // A task waiting for its turn. Its caller waits until `done`, and keeps `fn` alive until then
  // or until it withdraws the offer, which it may do only while the offer is not yet taken.
  struct Offer {
    const Task* fn = nullptr;
    bool taken = false;         // guarded by mu_
    std::exception_ptr thrown;  // what fn threw; written before done is raised
    base::Signal done;
  };

  Loop() = default;
  // Runs fn as the loop's current task on the calling thread, then passes the turn on.
  void RunTaken(const Task& fn);
  // After a task: hands the queued tasks to a pooled thread, or frees the loop.
  void PassTurn();
  // Runs the queued tasks one after another until none is left or closing begins.
  void Drain();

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
