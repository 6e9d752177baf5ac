// Work that comes back every period without a thread of its own between turns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace vantrel::base {

// Runs a turn every period on the clock's timer pool. The next turn is armed when a turn returns,
// so turns never overlap and none is queued while one runs; between turns nothing but a timer is
// held. A turn must return promptly (the timer pool is bounded): work that may block starts a task
// of its own.
//
// Stop never waits: no turn starts after it returns, and `ended` runs exactly once after the last
// turn, at the end of the turn under way if there is one (on its thread), else on a short task of
// its own. What the turn and `ended` hold is let go once the turns have ended, so they may hold
// their owner. Dropping the last reference stops the turns without running `ended`.
class Periodic {
 public:
  struct Key {
   private:
    friend class Periodic;
    Key() = default;
  };

  // The first turn comes `period` from now; each gets the time it was due at. With a context the
  // turns stop when it is done (at once if it already is).
  static std::shared_ptr<Periodic> Start(Clock& clock, Duration period,
                                         std::function<void(Time)> turn,
                                         std::function<void()> ended = {});
  static std::shared_ptr<Periodic> Start(const Context& ctx, Clock& clock, Duration period,
                                         std::function<void(Time)> turn,
                                         std::function<void()> ended = {});

  Periodic(Key, Clock& clock, Duration period, std::function<void(Time)> turn,
           std::function<void()> ended);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // True for the call that stopped the turns.
  bool Stop();
  bool Stopped() const;

 private:
  void fire();
  // Under mu_, once stopped with no turn under way: what the last turn leaves to do.
  std::function<void()> takeEnd();

  Clock& clock_;
  const Duration period_;
  mutable std::mutex mu_;
  // Called without mu_ while running_; cleared under mu_ once stopped and not running.
  std::function<void(Time)> turn_;
  std::function<void()> ended_;     // guarded by mu_; taken by whoever runs it
  std::shared_ptr<Timer> timer_;    // guarded by mu_
  std::function<bool()> unhook_;    // guarded by mu_: the context's stop hook
  bool stopped_ = false;            // guarded by mu_
  bool running_ = false;            // guarded by mu_: a turn is under way
};

}  // namespace vantrel::base
