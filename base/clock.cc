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

#include <pthread.h>

#include "base/clock_pool_testing.h"
#include "base/context.h"
#include "base/task.h"

namespace vantrel::base {
namespace internal {
namespace {

constexpr size_t kNotQueued = std::numeric_limits<size_t>::max();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min() + 1;
  }
  return r;
}

// A callback that throws is reported like a failed task; the worker carries on.
void RunGuarded(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportTaskFailure(what, e.what());
  } catch (...) {
    ReportTaskFailure(what, "unknown exception");
  }
}

// Threads for callbacks and tasks. A task goes to a waiting worker when one is free, else to a
// new thread while there are fewer than `limit`, else it waits in the queue. Workers idle for a
// while exit. The worker woken is the one that went idle last, so that a trickle of work keeps
// one thread busy and lets the others of a past burst time out, rather than waking each in turn
// and keeping them all. A pool lives for the whole process and its threads are detached, so
// nothing waits for them at exit.
// How long a batch of timer callbacks may wait for a busy worker before the pool grows for it.
constexpr Duration kBacklogGrace = std::chrono::milliseconds(2);
std::atomic<int64_t> g_backlog_grace_ns{kBacklogGrace.count()};
// How long a pool worker waits for work before it exits: a few seconds, so that a tick every
// second keeps its one worker while the rest of a past burst (or of two ticks that once fell due
// together) leave soon after it.
constexpr Duration kWorkerIdleExit = std::chrono::seconds(2);
std::atomic<int64_t> g_idle_exit_ns{kWorkerIdleExit.count()};

class WorkerPool {
 public:
  WorkerPool(size_t limit, const char* what, const char* thread_name)
      : limit_(limit), what_(what), thread_name_(thread_name) {}

  void Run(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
    StartLocked(1);
  }

  // Queues a batch with one lock and as few wake-ups as it needs. A batch of timer callbacks that
  // fell due together (ticks that keep in step, say) sets one worker going, the one that went
  // idle last (a new thread only when there is no worker at all): callbacks return promptly, so
  // it takes them in turn, where waking a worker for each would keep as many threads as the
  // largest batch for as long as such batches come. A callback queued for longer than
  // kBacklogGrace with no worker coming (one ahead of it blocks) gets one from CheckBacklog.
  void RunAll(std::vector<std::function<void()>>& fns, int64_t now_ns) {
    if (fns.empty()) return;
    std::lock_guard lk(mu_);
    for (auto& fn : fns) tasks_.push_back(std::move(fn));
    fns.clear();
    // One worker set going is enough for callbacks that return promptly: it takes them in turn.
    if (ComingLocked() == 0) {
      if (!waiting_.empty()) {
        WakeLocked();
      } else if (workers_ == 0) {
        StartLocked(1);
      }
    }
    if (tasks_.size() > ComingLocked() && !backlog_since_) backlog_since_ = now_ns;
  }

  // For the clock's thread: threads for the tasks that waited kBacklogGrace with no worker free.
  // When to look again: nullopt while none waits for a worker.
  std::optional<int64_t> CheckBacklog(int64_t now_ns) {
    std::lock_guard lk(mu_);
    if (tasks_.size() <= ComingLocked()) {
      backlog_since_.reset();
      return std::nullopt;
    }
    if (!backlog_since_) backlog_since_ = now_ns;
    const int64_t grace = g_backlog_grace_ns.load(std::memory_order_relaxed);
    if (now_ns - *backlog_since_ < grace) return *backlog_since_ + grace;
    backlog_since_.reset();
    // An idle worker for each task left waiting, else a new thread.
    size_t need = tasks_.size() - ComingLocked();
    for (; need > 0 && !waiting_.empty(); --need) WakeLocked();
    if (need > 0) StartLocked(need, true);
    return std::nullopt;
  }

  size_t Workers() const {
    std::lock_guard lk(mu_);
    return workers_;
  }
  size_t Limit() const { return limit_; }

 private:
  // Each new task goes to an idle worker while the queue is no longer than the idle workers
  // (a woken worker counts as idle until it runs), else to a new thread while the pool may grow.
  // `lazy`: no new thread while there is a worker (RunAll's batches). `spawn_only`: the tasks
  // are queued already and every idle worker woken: threads for them.
  // `spawn_only`: every idle worker is woken already; new threads for `added` tasks.
  void StartLocked(size_t added, bool spawn_only = false) {
    const size_t before = tasks_.size() - added;
    for (size_t j = 1; j <= added; ++j) {
      if (!spawn_only && before + j <= idle_) {
        // The rest of the idle workers are woken already and will take the task.
        if (!waiting_.empty()) WakeLocked();
        continue;
      }
      if (workers_ >= limit_) return;  // the rest wait in the queue for a worker
      try {
        std::thread([this] {
          pthread_setname_np(pthread_self(), thread_name_);
          Work();
        }).detach();
      } catch (const std::exception& e) {
        if (workers_ > 0) return;  // the workers there are will drain the queue
        std::fprintf(stderr, "fatal: cannot start a worker thread: %s\n", e.what());
        std::abort();
      }
      ++workers_;
    }
  }

  // Wakes the worker that went idle last.
  void WakeLocked() {
    Idler* w = waiting_.back();
    waiting_.pop_back();
    w->woken = true;
    w->cv.notify_one();
  }
  // Idle workers woken already and on their way to the queue.
  size_t ComingLocked() const { return idle_ - waiting_.size(); }

  void Work() {
    std::unique_lock lk(mu_);
    Idler me;
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        RunGuarded(fn, what_);
        fn = nullptr;  // release what the task captured before taking the lock again
        lk.lock();
        continue;
      }
      ++idle_;
      me.woken = false;
      waiting_.push_back(&me);
      const bool woken = me.cv.wait_for(
          lk, Duration(g_idle_exit_ns.load(std::memory_order_relaxed)), [&] { return me.woken; });
      --idle_;
      if (!woken) {
        std::erase(waiting_, &me);
        if (tasks_.empty()) {
          --workers_;
          return;
        }
      }
    }
  }

  const size_t limit_;
  const char* const what_;
  const char* const thread_name_;
  // An idle worker's own wake-up.
  struct Idler {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  // Idle workers not yet woken, the last to go idle on top; guarded by mu_.
  std::vector<Idler*> waiting_;
  size_t idle_ = 0;     // workers waiting for a task; guarded by mu_
  size_t workers_ = 0;  // live workers; guarded by mu_
  // Since when tasks wait with no worker free (steady ns); guarded by mu_.
  std::optional<int64_t> backlog_since_;
};

WorkerPool& TaskPool() {
  static WorkerPool* pool =
      new WorkerPool(std::numeric_limits<size_t>::max(), "timer callback", "clock-task");
  return *pool;
}

// Timer callbacks return promptly, so a few threads per core serve any number of them.
WorkerPool& CallbackPool() {
  static WorkerPool* pool = new WorkerPool(
      std::max<size_t>(8, 2 * static_cast<size_t>(std::thread::hardware_concurrency())),
      "timer callback", "clock-pool");
  return *pool;
}

Duration NonNegative(Duration d) { return std::max(d, Duration::zero()); }

}  // namespace

void RunTask(std::function<void()> fn) { TaskPool().Run(std::move(fn)); }
size_t TimerWorkers() { return CallbackPool().Workers(); }
size_t TaskWorkers() { return TaskPool().Workers(); }
Duration WorkerIdleExit() { return kWorkerIdleExit; }
void SetBacklogGrace(Duration d) { g_backlog_grace_ns.store(d.count(), std::memory_order_relaxed); }
Duration BacklogGrace() { return kBacklogGrace; }
size_t TimerWorkerLimit() { return CallbackPool().Limit(); }
void SetWorkerIdleExit(Duration d) { g_idle_exit_ns.store(d.count(), std::memory_order_relaxed); }

// The armed timers of one clock, in a binary heap ordered by queue key and then by arming order.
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

  // The monotonic reading in nanoseconds, on which timers are due.
  virtual int64_t MonoNowLocked() const = 0;
  // The time delivered into timer channels.
  virtual Time NowLocked() const = 0;
  // Told after each arming; `earliest` when the new timer, due at `when`, is now first in line.
  virtual void ArmedLocked(bool earliest, int64_t when) = 0;
  // Whether Reset may move a pending timer later without the lock (see Timer::Reset); also the
  // reading it then uses, taken without the lock.
  virtual bool LazyResets() const = 0;
  virtual int64_t MonoNow() const { return 0; }

  // d >= 0.
  void ArmLocked(const std::shared_ptr<Timer>& t, Duration d) {
    if (closed_) return;  // the timer would hold the queue that holds it
    const int64_t when = SatAdd(MonoNowLocked(), d.count());
    t->when_.store(when, std::memory_order_release);
    t->key_ = when;
    t->seq_ = next_seq_++;
    t->heap_index_ = heap_.size();
    heap_.push_back(t);
    Up(t->heap_index_);
    ArmedLocked(t->heap_index_ == 0, when);
  }

  bool DisarmLocked(Timer& t) {
    if (t.heap_index_ == kNotQueued) return false;
    t.when_.store(Timer::kIdle, std::memory_order_release);
    RemoveAt(t.heap_index_);
    return true;
  }

  // When the first timer is due, after moving timers whose time a lock-free Reset made later.
  std::optional<int64_t> NextLocked() {
    while (!heap_.empty()) {
      Timer& top = *heap_.front();
      const int64_t when = top.when_.load(std::memory_order_acquire);
      if (when == top.key_) return when;
      top.key_ = when;
      top.seq_ = next_seq_++;
      Down(0);
    }
    return std::nullopt;
  }

  size_t SizeLocked() const { return heap_.size(); }

  // Fires the first timer if it is due at `now`: a channel timer delivers here, under the lock;
  // a callback timer is returned for the caller to run outside it. False when nothing is due.
  bool FireFirstLocked(int64_t now, std::shared_ptr<Timer>* callback) {
    for (;;) {
      const std::optional<int64_t> next = NextLocked();
      if (!next || *next > now) return false;
      std::shared_ptr<Timer> t = heap_.front();
      int64_t when = *next;
      if (t->period_ > Duration::zero()) {
        // Skip the ticks already missed, keeping the ticker's phase.
        const int64_t period = t->period_.count();
        const int64_t behind = now - when;
        const int64_t step = period * (1 + behind / period);
        const int64_t next_when = SatAdd(when, step);
        t->when_.store(next_when, std::memory_order_release);
        t->key_ = next_when;
        t->seq_ = next_seq_++;
        Down(0);
      } else {
        // A Reset racing here either moved the time later first (the timer stays) or finds it
        // idle and arms it again under the lock.
        if (!t->when_.compare_exchange_strong(when, Timer::kIdle, std::memory_order_acq_rel)) {
          continue;
        }
        RemoveAt(0);
      }
      if (t->c_) {
        t->c_->TrySend(NowLocked());
        *callback = nullptr;
      } else {
        *callback = std::move(t);
      }
      return true;
    }
  }

  // Takes every armed timer out for good: they hold the queue, so a dead clock must let go of
  // them. The caller destroys them after unlocking, since a callback may own anything.
  std::vector<std::shared_ptr<Timer>> TakeAllLocked() {
    std::vector<std::shared_ptr<Timer>> all;
    all.swap(heap_);
    for (auto& t : all) {
      t->heap_index_ = kNotQueued;
      t->when_.store(Timer::kIdle, std::memory_order_release);
    }
    closed_ = true;
    return all;
  }

  static const std::function<void()>& Callback(const Timer& t) { return t.fn_; }

  mutable std::mutex mu_;

 private:
  static bool Less(const Timer& a, const Timer& b) {
    return a.key_ < b.key_ || (a.key_ == b.key_ && a.seq_ < b.seq_);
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

int64_t SteadyNanos() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class RealQueue final : public TimerQueue {
 public:
  int64_t MonoNowLocked() const override { return SteadyNanos(); }
  Time NowLocked() const override { return RealNow(); }
  // The service is woken only for a timer due before the time it sleeps until: a timer armed
  // later than that (an association moving its next deadline about with every batch) waits for
  // that wake-up, when the service looks at the queue again anyway.
  void ArmedLocked(bool earliest, int64_t when) override {
    if (!earliest || when >= sleep_until_) return;
    sleep_until_ = kAwake;
    cv_.notify_one();
  }
  bool LazyResets() const override { return true; }
  int64_t MonoNow() const override { return SteadyNanos(); }

  // The timer service loop; never returns. Every callback due at one wake-up is handed to the
  // pool in one batch.
  void Serve() {
    std::vector<std::function<void()>> due;
    std::unique_lock lk(mu_);
    for (;;) {
      const int64_t now = MonoNowLocked();
      std::shared_ptr<Timer> t;
      while (FireFirstLocked(now, &t)) {
        if (t) due.push_back([t = std::move(t)] { Callback(*t)(); });
      }
      if (!due.empty()) {
        lk.unlock();
        CallbackPool().RunAll(due, now);
        lk.lock();
        continue;
      }
      lk.unlock();
      const std::optional<int64_t> backlog = CallbackPool().CheckBacklog(now);
      lk.lock();
      // Looked at after the pool: a timer armed meanwhile woke nothing (the service was awake).
      std::optional<int64_t> next = NextLocked();
      if (backlog && (!next || *backlog < *next)) next = backlog;
      sleep_until_ = next ? *next : std::numeric_limits<int64_t>::max();
      if (!next) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   Duration(*next))));
      }
      sleep_until_ = kAwake;
    }
  }

 private:
  // While the service runs it looks at the queue before it sleeps again: no arming wakes it.
  static constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();

  std::condition_variable cv_;
  int64_t sleep_until_ = kAwake;  // guarded by mu_
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : queue_(std::make_shared<RealQueue>()) {
    std::thread([q = queue_] {
      pthread_setname_np(pthread_self(), "clock");
      q->Serve();
    }).detach();
  }

  Time Now() const override { return RealNow(); }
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
      periodic_(period > Duration::zero()),
      period_(period),
      heap_index_(internal::kNotQueued) {}

bool Timer::Stop() {
  std::lock_guard lk(queue_->mu_);
  bool pending = queue_->DisarmLocked(*this);
  if (c_ && c_->TryRecv()) pending = true;
  return pending;
}

bool Timer::Reset(Duration d) {
  // A pending timer moved later keeps its place in the queue; the service moves it when its old
  // time comes. While it is pending its channel is empty (a fire makes it idle under the lock), so
  // there is nothing to take back.
  if (!periodic_ && d > Duration::zero() && queue_->LazyResets()) {
    const int64_t target = internal::SatAdd(queue_->MonoNow(), d.count());
    int64_t when = when_.load(std::memory_order_acquire);
    while (when != kIdle && target >= when) {
      if (when_.compare_exchange_weak(when, target, std::memory_order_acq_rel)) return true;
    }
  }
  return Rearm(d, Duration::zero());
}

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
  // Far below zero, so that virtual readings stay negative for centuries of virtual time.
  static constexpr int64_t kMonoStart = std::numeric_limits<int64_t>::min() / 2;

  explicit Queue(Time start) : wall_(start.time_since_epoch().count()) {}

  int64_t MonoNowLocked() const override { return mono_; }
  Time NowLocked() const override { return Time::FromReadings(Duration(wall_), Duration(mono_)); }
  void ArmedLocked(bool, int64_t) override { armed_.notify_all(); }
  // Ties fire in the order their timers were armed or reset, so every Reset takes the lock.
  bool LazyResets() const override { return false; }

  // Moves both readings to the monotonic time `mono` (not before now).
  void MoveToLocked(int64_t mono) {
    if (mono <= mono_) return;
    wall_ = internal::SatAdd(wall_, mono - mono_);
    mono_ = std::min<int64_t>(mono, -1);
  }

  int64_t wall_;
  int64_t mono_ = kMonoStart;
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
  return queue_->NowLocked();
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
  int64_t target;
  {
    std::lock_guard lk(queue_->mu_);
    target = internal::SatAdd(queue_->mono_, internal::NonNegative(d).count());
  }
  AdvanceToLocked(target);
}

void VirtualClock::AdvanceTo(Time t) {
  std::lock_guard advancing(advance_mu_);
  int64_t target;
  {
    std::lock_guard lk(queue_->mu_);
    // How far ahead t lies: on the monotonic readings when t is one of this clock's.
    target = internal::SatAdd(queue_->mono_,
                              internal::NonNegative(t.Sub(queue_->NowLocked())).count());
  }
  AdvanceToLocked(target);
}

void VirtualClock::StepWall(Duration d) {
  std::lock_guard lk(queue_->mu_);
  queue_->wall_ = internal::SatAdd(queue_->wall_, d.count());
}

void VirtualClock::AdvanceToLocked(int64_t target) {
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(queue_->mu_);
      const std::optional<int64_t> next = queue_->NextLocked();
      if (!next || *next > target) {
        queue_->MoveToLocked(target);
        return;
      }
      queue_->MoveToLocked(*next);
      // A target in the past still fires what is due now.
      if (!queue_->FireFirstLocked(queue_->mono_, &t)) continue;
    }
    if (t) {
      // The callback gets a thread of its own so that blocking code behaves as in production;
      // time stands still until it returns.
      auto done = std::make_shared<Signal>();
      internal::RunTask([t, done] {
        // A callback that throws is reported before Advance goes on, as the callback's own
        // work would be: raising on the way out of the throw let Advance return first.
        internal::RunGuarded(internal::TimerQueue::Callback(*t), "timer callback");
        done->Raise();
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
