#include "base/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace vantrel::base {
namespace internal {
namespace {

constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

// Threads for callbacks. A task is handed to a waiting worker when one is free, else to a new
// thread; workers idle for a while exit. The pool lives for the whole process and its threads are
// detached, so nothing waits for them at exit.
class WorkerPool {
 public:
  void Run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: cannot start a worker thread: %s\n", e.what());
      std::abort();
    }
  }

 private:
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        RunGuarded(fn);
        fn = nullptr;  // release what the task captured before taking the lock again
        lk.lock();
        continue;
      }
      ++idle_;
      const bool timed_out = cv_.wait_for(lk, kIdleExit) == std::cv_status::timeout;
      --idle_;
      if (timed_out && tasks_.empty()) return;
    }
  }

  // A callback that throws is reported like a failed task; the worker carries on.
  static void RunGuarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      ReportTaskFailure("timer callback", e.what());
    } catch (...) {
      ReportTaskFailure("timer callback", "unknown exception");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // workers waiting for a task; guarded by mu_
};

WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

Duration NonNegative(Duration d) { return std::max(d, Duration::zero()); }

}  // namespace

void RunTask(std::function<void()> fn) { Pool().Run(std::move(fn)); }

Time AddSaturating(Time t, Duration d) {
  if (d > Duration::zero() && d > Time::max() - t) return Time::max();
  if (d < Duration::zero() && d < Time::min() - t) return Time::min();
  return t + d;
}

// The armed timers of one clock, in a binary heap ordered by due time and then by arming order.
// Lock order: mu_, then a timer channel's lock (fires and drains happen under mu_ so that Stop
// and Reset are exact for channel timers).
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  virtual ~TimerQueue() = default;

  std::shared_ptr<Timer> Make(Duration d, std::function<void()> fn, std::shared_ptr<Chan<Time>> c,
                              Duration period) {
    auto t = std::make_shared<Timer>(Timer::Key(), shared_from_this(), std::move(fn), std::move(c),
                                     period);
    std::lock_guard lk(mu_);
    ArmLocked(t, NonNegative(d));
    return t;
  }

  // The time on the queue's ordering scale: the steady clock for the real clock, the virtual
  // time for a virtual one.
  virtual Duration MonoNowLocked() const = 0;
  // The time delivered into timer channels.
  virtual Time WallNowLocked() const = 0;
  // Told after each arming; `earliest` when the new timer is now first in line.
  virtual void ArmedLocked(bool earliest) = 0;

  // d >= 0.
  void ArmLocked(const std::shared_ptr<Timer>& t, Duration d) {
    if (closed_) return;  // the timer would hold the queue that holds it
    const Duration now = MonoNowLocked();
    t->when_ = d > Duration::max() - now ? Duration::max() : now + d;
    t->seq_ = next_seq_++;
    t->heap_index_ = heap_.size();
    heap_.push_back(t);
    Up(t->heap_index_);
    ArmedLocked(t->heap_index_ == 0);
  }

  bool DisarmLocked(Timer& t) {
    if (t.heap_index_ == kNotQueued) return false;
    RemoveAt(t.heap_index_);
    return true;
  }

  std::optional<Duration> NextLocked() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front()->when_;
  }

  size_t SizeLocked() const { return heap_.size(); }

  // Fires the first timer, which the caller has found due at `now`: a channel timer delivers
  // here, under the lock; a callback timer is returned for the caller to run outside it.
  std::shared_ptr<Timer> FireFirstLocked(Duration now, Time wall) {
    std::shared_ptr<Timer> t = heap_.front();
    if (t->period_ > Duration::zero()) {
      // Skip the ticks already missed, keeping the ticker's phase.
      const Duration behind = now - t->when_;
      const Duration step = t->period_ * (1 + behind / t->period_);
      t->when_ = step > Duration::max() - t->when_ ? Duration::max() : t->when_ + step;
      t->seq_ = next_seq_++;
      Down(0);
    } else {
      RemoveAt(0);
    }
    if (t->c_) {
      t->c_->TrySend(wall);
      return nullptr;
    }
    return t;
  }

  // Takes every armed timer out for good: they hold the queue, so a dead clock must let go of
  // them. The caller destroys them after unlocking, since a callback may own anything.
  std::vector<std::shared_ptr<Timer>> TakeAllLocked() {
    std::vector<std::shared_ptr<Timer>> all;
    all.swap(heap_);
    for (auto& t : all) t->heap_index_ = kNotQueued;
    closed_ = true;
    return all;
  }

  static void RunCallback(const Timer& t) { t.fn_(); }

  mutable std::mutex mu_;

 private:
  static bool Less(const Timer& a, const Timer& b) {
    return a.when_ < b.when_ || (a.when_ == b.when_ && a.seq_ < b.seq_);
  }

  void Swap(size_t i, size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_[i]->heap_index_ = i;
    heap_[j]->heap_index_ = j;
  }

  void Up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Less(*heap_[i], *heap_[parent])) break;
      Swap(i, parent);
      i = parent;
    }
  }

  void Down(size_t i) {
    const size_t n = heap_.size();
    for (;;) {
      size_t least = i;
      const size_t l = 2 * i + 1;
      const size_t r = l + 1;
      if (l < n && Less(*heap_[l], *heap_[least])) least = l;
      if (r < n && Less(*heap_[r], *heap_[least])) least = r;
      if (least == i) return;
      Swap(i, least);
      i = least;
    }
  }

  void RemoveAt(size_t i) {
    const size_t last = heap_.size() - 1;
    if (i != last) Swap(i, last);
    heap_.back()->heap_index_ = kNotQueued;
    heap_.pop_back();
    if (i < heap_.size()) {
      Down(i);
      Up(i);
    }
  }

  std::vector<std::shared_ptr<Timer>> heap_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;  // the clock is gone: nothing is armed again
};

namespace {

std::shared_ptr<Ticker> MakeTicker(TimerQueue& q, Duration period) {
  if (period <= Duration::zero()) Die("non-positive interval for NewTicker");
  return std::make_shared<Ticker>(q.Make(period, nullptr, MakeChan<Time>(1), period));
}

class RealQueue final : public TimerQueue {
 public:
  Duration MonoNowLocked() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  Time WallNowLocked() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  void ArmedLocked(bool earliest) override {
    if (earliest) cv_.notify_one();
  }

  // The timer service loop; never returns.
  void Serve() {
    std::unique_lock lk(mu_);
    for (;;) {
      const std::optional<Duration> next = NextLocked();
      if (!next) {
        cv_.wait(lk);
        continue;
      }
      const Duration now = MonoNowLocked();
      if (*next > now) {
        cv_.wait_until(lk,
                       std::chrono::steady_clock::time_point(
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)));
        continue;
      }
      std::shared_ptr<Timer> t = FireFirstLocked(now, WallNowLocked());
      if (t) {
        lk.unlock();
        RunTask([t = std::move(t)] { RunCallback(*t); });
        lk.lock();
      }
    }
  }

 private:
  std::condition_variable cv_;
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : queue_(std::make_shared<RealQueue>()) {
    std::thread([q = queue_] { q->Serve(); }).detach();
  }

  Time Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return queue_->Make(d, std::move(fn), nullptr, Duration::zero());
  }
  std::shared_ptr<Timer> NewTimer(Duration d) override {
    return queue_->Make(d, nullptr, MakeChan<Time>(1), Duration::zero());
  }
  std::shared_ptr<Ticker> NewTicker(Duration period) override {
    return MakeTicker(*queue_, period);
  }

 private:
  std::shared_ptr<RealQueue> queue_;
};

}  // namespace
}  // namespace internal

Timer::Timer(Key, std::shared_ptr<internal::TimerQueue> queue, std::function<void()> fn,
             std::shared_ptr<Chan<Time>> c, Duration period)
    : queue_(std::move(queue)),
      fn_(std::move(fn)),
      c_(std::move(c)),
      period_(period),
      heap_index_(internal::kNotQueued) {}

bool Timer::Stop() {
  std::lock_guard lk(queue_->mu_);
  bool pending = queue_->DisarmLocked(*this);
  if (c_ && c_->TryRecv()) pending = true;
  return pending;
}

bool Timer::Reset(Duration d) { return Rearm(d, Duration::zero()); }

bool Timer::Rearm(Duration d, Duration period) {
  std::lock_guard lk(queue_->mu_);
  bool pending = queue_->DisarmLocked(*this);
  if (c_ && c_->TryRecv()) pending = true;
  period_ = period;
  queue_->ArmLocked(shared_from_this(), internal::NonNegative(d));
  return pending;
}

void Ticker::Stop() { timer_->Stop(); }

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) internal::Die("non-positive interval for Ticker.Reset");
  timer_->Rearm(period, period);
}

Error Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return Error();
  std::shared_ptr<Timer> timer = NewTimer(d);
  if (Select({OnRecv(timer->C()), OnSignal(ctx.Done())}) == 1) {
    timer->Stop();
    return ctx.Err();
  }
  return Error();
}

Clock& RealClock() {
  static Clock* clock = new internal::RealClockImpl;
  return *clock;
}

// The virtual clock's timers; virtual time itself is kept here, under the queue's lock.
class VirtualClock::Queue final : public internal::TimerQueue {
 public:
  explicit Queue(Time start) : now_(start) {}

  Duration MonoNowLocked() const override { return now_.time_since_epoch(); }
  Time WallNowLocked() const override { return now_; }
  void ArmedLocked(bool) override { armed_.notify_all(); }

  Time now_;
  mutable std::condition_variable armed_;
};

const Time VirtualClock::kDefaultStart =
    std::chrono::sys_days(std::chrono::year{2025} / 1 / 1) + Duration::zero();

VirtualClock::VirtualClock(Time start) : queue_(std::make_shared<Queue>(start)) {}

VirtualClock::~VirtualClock() {
  std::vector<std::shared_ptr<Timer>> dropped;
  std::lock_guard lk(queue_->mu_);
  dropped = queue_->TakeAllLocked();
}

Time VirtualClock::Now() const {
  std::lock_guard lk(queue_->mu_);
  return queue_->now_;
}

std::shared_ptr<Timer> VirtualClock::AfterFunc(Duration d, std::function<void()> fn) {
  return queue_->Make(d, std::move(fn), nullptr, Duration::zero());
}

std::shared_ptr<Timer> VirtualClock::NewTimer(Duration d) {
  return queue_->Make(d, nullptr, MakeChan<Time>(1), Duration::zero());
}

std::shared_ptr<Ticker> VirtualClock::NewTicker(Duration period) {
  return internal::MakeTicker(*queue_, period);
}

void VirtualClock::Advance(Duration d) {
  // The step counts from where any Advance running now leaves the clock.
  std::lock_guard advancing(advance_mu_);
  AdvanceToLocked(internal::AddSaturating(Now(), internal::NonNegative(d)));
}

void VirtualClock::AdvanceTo(Time target) {
  std::lock_guard advancing(advance_mu_);
  AdvanceToLocked(target);
}

void VirtualClock::AdvanceToLocked(Time target) {
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(queue_->mu_);
      // A target in the past still fires what is due now.
      const Duration end = std::max(target, queue_->now_).time_since_epoch();
      const std::optional<Duration> next = queue_->NextLocked();
      if (!next || *next > end) {
        if (target > queue_->now_) queue_->now_ = target;
        return;
      }
      if (*next > queue_->now_.time_since_epoch()) queue_->now_ = Time(*next);
      t = queue_->FireFirstLocked(queue_->now_.time_since_epoch(), queue_->now_);
    }
    if (t) {
      // The callback gets a thread of its own so that blocking code behaves as in production;
      // time stands still until it returns.
      auto done = std::make_shared<Signal>();
      internal::RunTask([t, done] {
        // Raised on the way out even when the callback throws, so Advance never hangs.
        struct RaiseOnExit {
          Signal& s;
          ~RaiseOnExit() { s.Raise(); }
        } raise_on_exit{*done};
        internal::TimerQueue::RunCallback(*t);
      });
      done->Wait();
    }
  }
}

size_t VirtualClock::PendingTimers() const {
  std::lock_guard lk(queue_->mu_);
  return queue_->SizeLocked();
}

bool VirtualClock::WaitForTimers(size_t n, Duration real_timeout) const {
  std::unique_lock lk(queue_->mu_);
  return queue_->armed_.wait_for(lk, real_timeout, [&] { return queue_->SizeLocked() >= n; });
}

}  // namespace vantrel::base
