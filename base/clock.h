// Wall time, timers and tickers behind one Clock interface: the real clock for the running
// system and a virtual clock that tests move forward by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::base {

class Context;
class Ticker;

namespace internal {
class TimerQueue;
// Runs fn on a pooled thread of its own; the pool grows whenever every worker is busy, so a slow
// task never delays another.
void RunTask(std::function<void()> fn);
// t + d, saturating at the largest time instead of overflowing ("no deadline" durations).
Time AddSaturating(Time t, Duration d);
}  // namespace internal

// A pending action at a point in time (Go's *time.Timer). Made by Clock::AfterFunc (runs a
// callback on its own thread) or Clock::NewTimer (delivers the fire time into C()).
//
// For a channel timer, Stop and Reset also take back a fire time still sitting unreceived in C()
// and count it as pending, so no stale time is received after they return (Go 1.23 behaviour).
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  struct Key {
   private:
    friend class internal::TimerQueue;
    Key() = default;
  };
  Timer(Key, std::shared_ptr<internal::TimerQueue> queue, std::function<void()> fn,
        std::shared_ptr<Chan<Time>> c, Duration period);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True if this call kept the timer from firing; false if it had fired or been stopped already.
  bool Stop();
  // Re-arms the timer to fire `d` from now; true if it had been pending.
  bool Reset(Duration d);
  // The channel (capacity 1) receiving the fire time; null for AfterFunc timers.
  const std::shared_ptr<Chan<Time>>& C() const { return c_; }

 private:
  friend class internal::TimerQueue;
  friend class Ticker;

  bool Rearm(Duration d, Duration period);

  const std::shared_ptr<internal::TimerQueue> queue_;
  const std::function<void()> fn_;
  const std::shared_ptr<Chan<Time>> c_;
  // Guarded by queue_->mu_.
  Duration period_;
  Duration when_{0};
  uint64_t seq_ = 0;
  size_t heap_index_;
};

// Delivers the time into C() every period (Go's *time.Ticker). C() holds one tick; ticks are
// dropped while the reader is behind. Destroying the ticker stops it.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  // Restarts the ticker with a new period, the next tick `period` from now. Aborts unless
  // period > 0.
  void Reset(Duration period);
  const std::shared_ptr<Chan<Time>>& C() const { return timer_->C(); }

 private:
  std::shared_ptr<Timer> timer_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time.
  virtual Time Now() const = 0;
  // Runs fn on its own thread `d` from now (at once for d <= 0). The callback runs without any
  // clock lock held, so it may stop or reset any timer, itself included, and arm new ones.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // Aborts unless period > 0.
  virtual std::shared_ptr<Ticker> NewTicker(Duration period) = 0;

  // Waits `d`; the context's error if it is done first (or already), nil otherwise.
  Error Sleep(const Context& ctx, Duration d);
  Duration Since(Time t) const { return Now() - t; }
  Duration Until(Time t) const { return t - Now(); }
};

// The process-wide real clock: wall time from the system clock, timers on the steady clock
// served by one background thread. It lives for the whole process.
Clock& RealClock();

// A clock for tests: time stands still until Advance or AdvanceTo moves it.
//
// Advancing fires every timer that falls due, in due-time order (ties in the order they were
// armed), with Now() equal to the timer's due time while it fires. Callbacks run one at a time
// on a pool thread, and each finishes before the next timer fires; timers they arm within the
// advanced span fire in the same call. Timers already due (armed with d <= 0) fire at the next
// Advance, Advance(0) included. A callback must not advance the clock it runs on. Timers that
// outlive the clock never fire, and re-arming them does nothing.
class VirtualClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z.
  static const Time kDefaultStart;

  explicit VirtualClock(Time start = kDefaultStart);
  ~VirtualClock() override;

  Time Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> NewTimer(Duration d) override;
  std::shared_ptr<Ticker> NewTicker(Duration period) override;

  void Advance(Duration d);
  // Does nothing to time when t is not after Now(), but still fires timers already due.
  void AdvanceTo(Time t);
  // Timers armed and not yet fired or stopped (an active ticker counts once).
  size_t PendingTimers() const;
  // Waits in real time until at least n timers are pending: how a test learns that the code
  // under test has armed its timers. False on timeout.
  bool WaitForTimers(size_t n, Duration real_timeout) const;

 private:
  class Queue;
  void AdvanceToLocked(Time target);  // under advance_mu_

  std::shared_ptr<Queue> queue_;
  std::mutex advance_mu_;  // one Advance at a time
};

}  // namespace vantrel::base
