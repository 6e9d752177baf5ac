// Wall time, timers and tickers behind one Clock interface: the real clock for the running
// system and a virtual clock that tests move forward by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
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
// task never delays another. For work that may block (context AfterFunc); timer callbacks run on
// a bounded pool instead.
void RunTask(std::function<void()> fn);
// t + d, saturating at the largest time instead of overflowing ("no deadline" durations).
inline Time AddSaturating(Time t, Duration d) { return t.Add(d); }
// Threads running timer callbacks now: at most TimerWorkerLimit().
size_t TimerWorkers();
size_t TimerWorkerLimit();
}  // namespace internal

// A pending action at a point in time (Go's *time.Timer). Made by Clock::AfterFunc (runs a
// callback on a pooled thread) or Clock::NewTimer (delivers the fire time into C()).
//
// For a channel timer, Stop and Reset also take back a fire time still sitting unreceived in C()
// and count it as pending, so no stale time is received after they return (Go 1.23 behaviour).
//
// Reset to a later time than a pending timer already has costs one atomic exchange on the real
// clock: the timer keeps its place in the queue and is moved when its old time comes, so an
// association restarting its retransmission timer on every packet never touches the queue lock.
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

  static constexpr int64_t kIdle = std::numeric_limits<int64_t>::min();

  bool Rearm(Duration d, Duration period);

  const std::shared_ptr<internal::TimerQueue> queue_;
  const std::function<void()> fn_;
  const std::shared_ptr<Chan<Time>> c_;
  const bool periodic_;  // a ticker's timer: never re-armed without the lock
  // The monotonic nanoseconds it is due at; kIdle when not pending. Changes from kIdle and to it
  // only under queue_->mu_; a lock-free Reset only moves it later (see Timer::Reset).
  std::atomic<int64_t> when_{kIdle};
  // Guarded by queue_->mu_.
  Duration period_;
  int64_t key_ = 0;  // its place in the queue: at most when_ while queued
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

  // The time now: wall time and a monotonic reading (see Time).
  virtual Time Now() const = 0;
  // Runs fn `d` from now (at once for d <= 0) on a thread of a bounded pool: callbacks return
  // promptly and never block, since a blocked one holds a worker that others queue for. The
  // callback runs without any clock lock held, so it may stop or reset any timer, itself
  // included, and arm new ones.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual std::shared_ptr<Timer> NewTimer(Duration d) = 0;
  // Aborts unless period > 0.
  virtual std::shared_ptr<Ticker> NewTicker(Duration period) = 0;

  // Waits `d`; the context's error if it is done first (or already), nil otherwise.
  Error Sleep(const Context& ctx, Duration d);
  Duration Since(Time t) const { return Now() - t; }
  Duration Until(Time t) const { return t - Now(); }
};

// The process-wide real clock: wall time from the system clock, the monotonic reading and every
// timer on the steady clock, served by one background thread. It lives for the whole process.
Clock& RealClock();

// A clock for tests: time stands still until Advance or AdvanceTo moves it. Its monotonic
// readings are negative, so they are never mixed up with the real clock's.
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

  // Moves both the wall time and the monotonic reading.
  void Advance(Duration d);
  // Does nothing to time when t is not after Now(), but still fires timers already due.
  void AdvanceTo(Time t);
  // Steps the wall time alone by d (either way), as a change of the system clock would: no
  // timer fires or moves, and durations between readings keep their monotonic length.
  void StepWall(Duration d);
  // Timers armed and not yet fired or stopped (an active ticker counts once).
  size_t PendingTimers() const;
  // Waits in real time until at least n timers are pending: how a test learns that the code
  // under test has armed its timers. False on timeout.
  bool WaitForTimers(size_t n, Duration real_timeout) const;

 private:
  class Queue;
  void AdvanceToLocked(int64_t mono_target);  // under advance_mu_

  std::shared_ptr<Queue> queue_;
  std::mutex advance_mu_;  // one Advance at a time
};

}  // namespace vantrel::base
