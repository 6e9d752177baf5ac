#include "base/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock_pool_testing.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/task.h"

namespace vantrel::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kPatience = seconds(10);

// Runs fn on a thread of its own; Finished waits for it to return.
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          finished_.Raise();
        }) {}
  ~Background() { thread_.join(); }
  bool Finished() { return finished_.WaitFor(kPatience); }

 private:
  Signal finished_;
  std::thread thread_;
};

// Hundreds of timers over ten minutes, some stopped, some reset, some arming more from their
// callbacks: each fires once, at its due time, in due order with ties in arming order.
TEST(VirtualClockTest, LongScheduleFiresInOrderAtExactTimes) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  const Time end = t0 + minutes(10);

  struct Fired {
    int id;
    Time at;
  };
  std::mutex mu;
  std::vector<Fired> fired;       // guarded by mu
  std::map<int, Time> due;        // what should fire, and when; guarded by mu
  std::map<int, uint64_t> armed;  // arming order; guarded by mu
  uint64_t next_arm = 0;

  std::vector<std::shared_ptr<Timer>> timers;
  auto record = [&](int id) {
    std::lock_guard lk(mu);
    fired.push_back({id, clock.Now()});
  };
  auto arm = [&](int id, Duration d, std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      due[id] = clock.Now() + d;
      armed[id] = next_arm++;
    }
    return clock.AfterFunc(d, std::move(fn));
  };

  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> span_ms(1, 600'000);
  std::uniform_int_distribution<int64_t> child_ms(0, 120'000);
  constexpr int kTimers = 400;
  for (int id = 0; id < kTimers; ++id) {
    Duration d = milliseconds(span_ms(rng));
    if (id < 12) d = seconds(90);  // a deliberate tie
    if (id % 5 == 4) {
      // Arms a child from its callback, while the clock is advancing.
      const Duration offset = milliseconds(child_ms(rng));
      const int child = id + 1000;
      timers.push_back(arm(id, d, [&, id, offset, child] {
        record(id);
        auto t = arm(child, offset, [&, child] { record(child); });
        std::lock_guard lk(mu);
        timers.push_back(t);
      }));
    } else {
      timers.push_back(arm(id, d, [&, id] { record(id); }));
    }
  }
  for (int id = 0; id < kTimers; id += 7) {
    EXPECT_TRUE(timers[id]->Stop());
    EXPECT_FALSE(timers[id]->Stop());
    due.erase(id);
  }
  for (int id = 3; id < kTimers; id += 11) {
    if (id % 7 == 0) continue;
    const Duration d = milliseconds(span_ms(rng));
    {
      std::lock_guard lk(mu);
      due[id] = t0 + d;
      armed[id] = next_arm++;
    }
    EXPECT_TRUE(timers[id]->Reset(d));
  }
  EXPECT_EQ(clock.PendingTimers(), due.size());

  // In two steps, checking the midpoint.
  const Time mid = t0 + minutes(5);
  clock.AdvanceTo(mid);
  EXPECT_EQ(clock.Now(), mid);
  {
    std::lock_guard lk(mu);
    for (const Fired& f : fired) EXPECT_LE(f.at, mid);
  }
  clock.AdvanceTo(end);
  EXPECT_EQ(clock.Now(), end);

  std::lock_guard lk(mu);
  size_t late = 0;
  std::map<int, Time> want;
  for (const auto& [id, at] : due) {
    if (at <= end) {
      want[id] = at;
    } else {
      ++late;
    }
  }
  EXPECT_EQ(clock.PendingTimers(), late);
  ASSERT_EQ(fired.size(), want.size());
  std::map<int, int> times_fired;
  for (size_t i = 0; i < fired.size(); ++i) {
    const Fired& f = fired[i];
    ++times_fired[f.id];
    ASSERT_TRUE(want.contains(f.id)) << "timer " << f.id << " should not have fired";
    EXPECT_EQ(f.at, want[f.id]) << "timer " << f.id;
    if (i == 0) continue;
    const Fired& prev = fired[i - 1];
    EXPECT_LE(prev.at, f.at) << "timers " << prev.id << " and " << f.id;
    if (prev.at == f.at) {
      EXPECT_LT(armed[prev.id], armed[f.id]) << "tie between " << prev.id << " and " << f.id;
    }
  }
  for (const auto& [id, n] : times_fired) EXPECT_EQ(n, 1) << "timer " << id;
}

TEST(VirtualClockTest, CallbacksMayStopAndResetTimersIncludingThemselves) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  std::mutex mu;
  std::vector<std::pair<char, Time>> fired;
  auto record = [&](char name) {
    std::lock_guard lk(mu);
    fired.emplace_back(name, clock.Now());
  };
  std::shared_ptr<Timer> a;
  std::shared_ptr<Timer> b = clock.AfterFunc(seconds(12), [&] { record('b'); });
  std::shared_ptr<Timer> c = clock.AfterFunc(seconds(20), [&] { record('c'); });
  std::thread::id test_thread = std::this_thread::get_id();
  std::thread::id callback_thread;
  int a_runs = 0;
  a = clock.AfterFunc(seconds(10), [&] {
    record('a');
    callback_thread = std::this_thread::get_id();
    if (++a_runs == 1) {
      EXPECT_TRUE(b->Stop());
      EXPECT_TRUE(c->Reset(seconds(20)));  // now due at 30s
    }
    if (a_runs < 3) {
      EXPECT_FALSE(a->Reset(seconds(5)));
    }
  });
  clock.Advance(minutes(1));
  EXPECT_NE(callback_thread, test_thread);
  const std::vector<std::pair<char, Time>> want = {{'a', t0 + seconds(10)},
                                                   {'a', t0 + seconds(15)},
                                                   {'a', t0 + seconds(20)},
                                                   {'c', t0 + seconds(30)}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(VirtualClockTest, TimersDueNowFireOnTheNextAdvance) {
  VirtualClock clock;
  Signal fired;
  clock.AfterFunc(-seconds(1), [&] { fired.Raise(); });
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(Duration::zero());
  EXPECT_TRUE(fired.Raised());
  EXPECT_EQ(clock.Since(VirtualClock::kDefaultStart), Duration::zero());
}

// AdvanceTo a time at or before Now() moves nothing, but still fires what is already due.
TEST(VirtualClockTest, AdvanceToThePastStillFiresTimersDueNow) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  clock.Advance(seconds(10));
  std::atomic<int> fired{0};
  clock.AfterFunc(Duration::zero(), [&] { ++fired; });
  auto due = clock.NewTimer(-seconds(1));
  clock.AfterFunc(seconds(1), [&] { fired += 100; });
  clock.AdvanceTo(t0);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(due->C()->TryRecv(), t0 + seconds(10));
  EXPECT_EQ(clock.Now(), t0 + seconds(10));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

// Two threads advancing at once each move the clock by their full step: the second measures its
// step from where the first left the clock, not from a time it read while the first was running.
TEST(VirtualClockTest, ConcurrentAdvancesAddUp) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  Signal in_callback;
  Signal second_started;
  clock.AfterFunc(seconds(1), [&] {
    in_callback.Raise();
    second_started.Wait();
    // Gives the second Advance time to reach the clock; the outcome must not depend on it.
    std::this_thread::sleep_for(milliseconds(20));
  });
  Background first([&] { clock.Advance(seconds(10)); });
  ASSERT_TRUE(in_callback.WaitFor(kPatience));
  Background second([&] {
    second_started.Raise();
    clock.Advance(seconds(10));
  });
  ASSERT_TRUE(first.Finished());
  ASSERT_TRUE(second.Finished());
  EXPECT_EQ(clock.Now(), t0 + seconds(20));
}

// Timers that outlive their virtual clock hold the clock's queue; re-arming one must not put it
// back on that queue, where the two would keep each other alive.
TEST(VirtualClockTest, TimersRearmedAfterTheClockIsGoneAreReleased) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<Ticker> ticker;
  {
    VirtualClock clock;
    timer = clock.AfterFunc(seconds(1), [token] {});
    ticker = clock.NewTicker(seconds(1));
  }
  token.reset();
  EXPECT_FALSE(timer->Reset(seconds(1)));
  ticker->Reset(seconds(1));  // a leak here shows under the leak checker
  std::weak_ptr<Timer> watch_timer = timer;
  timer.reset();
  ticker.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(watch_timer.expired());
}

TEST(VirtualClockTest, ChannelTimerDeliversDueTimeAndStopTakesItBack) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  auto t = clock.NewTimer(seconds(5));
  clock.Advance(seconds(4));
  EXPECT_EQ(t->C()->TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_EQ(t->C()->TryRecv(), t0 + seconds(5));
  EXPECT_FALSE(t->Stop()) << "already fired and received";
  EXPECT_FALSE(t->Reset(seconds(1)));
  EXPECT_TRUE(t->Reset(seconds(2))) << "pending";
  clock.Advance(seconds(2));
  EXPECT_EQ(t->C()->Len(), 1u);
  EXPECT_TRUE(t->Stop()) << "an unreceived fire counts as pending";
  EXPECT_EQ(t->C()->TryRecv(), std::nullopt) << "no stale time after Stop";
  EXPECT_EQ(clock.Until(t0), -seconds(7));
}

TEST(VirtualClockTest, TickerFollowsVirtualTimeAndDropsTicksForASlowReader) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  auto ticker = clock.NewTicker(seconds(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(ticker->C()->TryRecv(), t0 + seconds(1));
  clock.Advance(seconds(5));
  EXPECT_EQ(ticker->C()->TryRecv(), t0 + seconds(2));
  EXPECT_EQ(ticker->C()->TryRecv(), std::nullopt);

  ticker->Reset(milliseconds(500));
  clock.Advance(milliseconds(499));
  EXPECT_EQ(ticker->C()->TryRecv(), std::nullopt);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ticker->C()->TryRecv(), t0 + milliseconds(6500));

  // A reader blocked on the channel sees every tick when it keeps up.
  std::vector<Time> got;
  auto ack = MakeChan<int>(1);
  Background reader([&] {
    for (int i = 0; i < 3; ++i) {
      got.push_back(*ticker->C()->Recv());
      ack->Send(i);
    }
  });
  for (int i = 0; i < 3; ++i) {
    clock.Advance(milliseconds(500));
    ASSERT_EQ(ack->Recv(), i);
  }
  ASSERT_TRUE(reader.Finished());
  EXPECT_EQ(got, (std::vector<Time>{t0 + seconds(7), t0 + milliseconds(7500), t0 + seconds(8)}));

  ticker->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(minutes(1));
  EXPECT_EQ(ticker->C()->TryRecv(), std::nullopt);
}

TEST(VirtualClockTest, SleepFollowsVirtualTimeAndContext) {
  VirtualClock clock;
  Error slept = NewError("unset");
  {
    Background sleeper([&] { slept = clock.Sleep(Context(), minutes(3)); });
    ASSERT_TRUE(clock.WaitForTimers(1, kPatience));
    clock.Advance(minutes(3));
    ASSERT_TRUE(sleeper.Finished());
  }
  EXPECT_TRUE(slept.ok());

  auto [ctx, cancel] = WithCancel(Context());
  {
    Background sleeper([&] { slept = clock.Sleep(ctx, minutes(3)); });
    ASSERT_TRUE(clock.WaitForTimers(1, kPatience));
    cancel();
    ASSERT_TRUE(sleeper.Finished());
  }
  EXPECT_EQ(slept, kCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "Sleep stops its timer";
  EXPECT_EQ(clock.Sleep(ctx, Duration::zero()), kCanceled);
  EXPECT_TRUE(clock.Sleep(Context(), -seconds(1)).ok());
}

TEST(VirtualClockTest, AThrowingCallbackIsReportedAndLaterTimersStillFire) {
  std::mutex mu;
  std::vector<std::string> reports;
  auto previous = SetTaskFailureHandler([&](const std::string& task, const std::string& what) {
    std::lock_guard lock(mu);
    reports.push_back(task + ": " + what);
  });
  VirtualClock clock;
  std::atomic<int> fired{0};
  clock.AfterFunc(seconds(1), [] { throw std::runtime_error("bad state"); });
  clock.AfterFunc(seconds(2), [&] { ++fired; });
  clock.Advance(seconds(3));
  SetTaskFailureHandler(previous);
  EXPECT_EQ(fired.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"timer callback: bad state"});
}

TEST(VirtualClockTest, WaitForTimersTimesOut) {
  VirtualClock clock(Time(seconds(1'000'000)));
  EXPECT_EQ(clock.Now(), Time(seconds(1'000'000)));
  EXPECT_FALSE(clock.WaitForTimers(1, milliseconds(5)));
}

TEST(RealClockTest, AfterFuncFiresAndStopResetReport) {
  Clock& clock = RealClock();
  auto fired = std::make_shared<Signal>();
  auto t = clock.AfterFunc(milliseconds(2), [fired] { fired->Raise(); });
  ASSERT_TRUE(fired->WaitFor(kPatience));
  EXPECT_FALSE(t->Stop());

  auto parked = std::make_shared<Signal>();
  auto late = clock.AfterFunc(hours(1), [parked] { parked->Raise(); });
  EXPECT_TRUE(late->Stop());
  EXPECT_FALSE(late->Stop());
  EXPECT_FALSE(late->Reset(milliseconds(1)));
  EXPECT_TRUE(parked->WaitFor(kPatience));

  auto moved = std::make_shared<Signal>();
  auto pending = clock.AfterFunc(hours(1), [moved] { moved->Raise(); });
  EXPECT_TRUE(pending->Reset(milliseconds(1)));
  EXPECT_TRUE(moved->WaitFor(kPatience));

  const Time before = clock.Now();
  auto timer = clock.NewTimer(milliseconds(1));
  std::optional<Time> at = timer->C()->Recv();
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, before);

  auto ticker = clock.NewTicker(milliseconds(1));
  std::optional<Time> first = ticker->C()->Recv();
  std::optional<Time> second = ticker->C()->Recv();
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
}

TEST(RealClockTest, ASlowCallbackDelaysNoOtherAndMayResetItself) {
  Clock& clock = RealClock();
  auto release = std::make_shared<Signal>();
  auto slow_done = std::make_shared<Signal>();
  clock.AfterFunc(Duration::zero(), [release, slow_done] {
    release->Wait();
    slow_done->Raise();
  });
  clock.AfterFunc(milliseconds(1), [release] { release->Raise(); });
  EXPECT_TRUE(slow_done->WaitFor(kPatience));

  struct Self {
    Signal armed;
    Signal twice;
    std::atomic<int> runs{0};
    std::shared_ptr<Timer> timer;
  };
  auto self = std::make_shared<Self>();
  self->timer = clock.AfterFunc(milliseconds(1), [weak = std::weak_ptr<Self>(self)] {
    auto s = weak.lock();
    s->armed.Wait();
    if (++s->runs == 1) {
      EXPECT_FALSE(s->timer->Reset(milliseconds(1)));
    } else {
      s->twice.Raise();
    }
  });
  self->armed.Raise();
  EXPECT_TRUE(self->twice.WaitFor(kPatience));
}

// Steps of the wall clock either way move no timer and no context deadline: both are measured
// on the monotonic reading, which only Advance moves.
TEST(VirtualClockTest, WallStepsFireNothingEarlyOrLate) {
  for (const Duration step : {Duration(hours(1)), -Duration(hours(1))}) {
    VirtualClock clock;
    const Time t0 = clock.Now();
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto timer = clock.AfterFunc(seconds(5), [fired] { ++*fired; });
    auto [by_timeout, cancel1] = WithTimeout(Context(), seconds(5), clock);
    auto [by_deadline, cancel2] = WithDeadline(Context(), t0 + seconds(5), clock);
    clock.StepWall(step);
    EXPECT_EQ(clock.Now() - t0, Duration::zero());
    EXPECT_EQ(clock.Now().Wall() - t0, step);
    clock.Advance(seconds(4));
    EXPECT_EQ(*fired, 0);
    EXPECT_FALSE(by_timeout.Done().Raised());
    EXPECT_FALSE(by_deadline.Done().Raised());
    EXPECT_EQ(clock.Until(*by_deadline.Deadline()), seconds(1));
    clock.Advance(seconds(1));
    EXPECT_EQ(*fired, 1);
    EXPECT_TRUE(by_timeout.Done().Raised());
    EXPECT_TRUE(by_deadline.Done().Raised());
    cancel1();
    cancel2();
  }
}

// Every Reset that finds a timer idle arms it again and every one that finds it pending replaces
// that arming, so the fires add up to the first armings plus the Resets that reported false,
// however the lock-free Resets race the service firing the same timers.
TEST(RealClockTest, ContendedResetsLoseAndDoubleNoFire) {
  Clock& clock = RealClock();
  constexpr int kTimers = 64;
  constexpr int kThreads = 4;
  constexpr int kResetsEach = 3000;
  auto fires = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock.AfterFunc(std::chrono::microseconds(100 + i), [fires] { ++*fires; }));
  }
  std::atomic<int> rearmed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kResetsEach; ++i) {
        const Duration d = std::chrono::microseconds(rng() % 400);
        if (!timers[rng() % kTimers]->Reset(d)) ++rearmed;
      }
    });
  }
  for (auto& th : threads) th.join();
  const int want = kTimers + rearmed.load();
  for (int i = 0; i < 10000 && *fires < want; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(*fires, want);
  for (auto& timer : timers) EXPECT_FALSE(timer->Stop());
}

// A later Reset keeps its place in the queue without the lock; it must still not fire at the
// earlier time, and an earlier Reset after it must fire at once.
TEST(RealClockTest, ResetLaterHoldsTheTimerAndEarlierBringsItBack) {
  Clock& clock = RealClock();
  auto fired = std::make_shared<Signal>();
  // Far enough out that a thread stalled by a loaded machine still resets it before it is due;
  // the wait then runs past the time it was first due.
  const auto armed = std::chrono::steady_clock::now();
  auto timer = clock.AfterFunc(milliseconds(100), [fired] { fired->Raise(); });
  EXPECT_TRUE(timer->Reset(hours(1)));
  EXPECT_FALSE(fired->WaitFor(milliseconds(150) - (std::chrono::steady_clock::now() - armed)));
  EXPECT_TRUE(timer->Reset(milliseconds(1)));
  EXPECT_TRUE(fired->WaitFor(kPatience));
}

// The service sleeps until its first timer; a timer armed no earlier than that wakes nothing
// and must still fire at its own time, after the service wakes to find the first one gone.
TEST(RealClockTest, ATimerArmedPastTheServicesSleepStillFires) {
  Clock& clock = RealClock();
  auto never = clock.AfterFunc(milliseconds(5), [] { ADD_FAILURE() << "a stopped timer fired"; });
  auto first = std::make_shared<Signal>();
  auto second = std::make_shared<Signal>();
  EXPECT_TRUE(never->Stop());
  auto a = clock.AfterFunc(milliseconds(10), [first] { first->Raise(); });
  auto b = clock.AfterFunc(milliseconds(10), [second] { second->Raise(); });
  EXPECT_TRUE(first->WaitFor(kPatience));
  EXPECT_TRUE(second->WaitFor(kPatience));
}

int ThreadsAlive() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Two thousand callbacks due at once run on the bounded pool: every one runs, and the process
// gains no more threads than the pool's limit.
TEST(RealClockTest, ABurstOfDueTimersStaysWithinThePool) {
  Clock& clock = RealClock();
  clock.AfterFunc(Duration::zero(), [] {});  // the service thread is up before counting
  const int before = ThreadsAlive();
  constexpr int kBurst = 2000;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<Signal>();
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kBurst; ++i) {
    timers.push_back(clock.AfterFunc(milliseconds(20), [ran, all] {
      // Long enough that the burst keeps every worker busy.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (++*ran == kBurst) all->Raise();
    }));
  }
  int peak = 0;
  while (!all->WaitFor(milliseconds(1))) peak = std::max(peak, ThreadsAlive());
  EXPECT_EQ(*ran, kBurst);
  EXPECT_LE(peak - before, static_cast<int>(internal::TimerWorkerLimit()));
  EXPECT_LE(internal::TimerWorkers(), internal::TimerWorkerLimit());
}

// Sets how long idle pool workers stay for one test, and puts the default back after it.
struct IdleExit {
  explicit IdleExit(Duration d) { internal::SetWorkerIdleExit(d); }
  ~IdleExit() { internal::SetWorkerIdleExit(internal::WorkerIdleExit()); }
};

// After a burst, a trickle of callbacks keeps one worker (the last to go idle) and lets the rest
// of the burst's workers exit, rather than waking each in turn and keeping them all.
TEST(RealClockTest, ATrickleAfterABurstLetsThePoolShrink) {
  Clock& clock = RealClock();
  IdleExit idle_exit(milliseconds(100));
  constexpr int kBurst = 64;
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kBurst; ++i) {
    timers.push_back(clock.AfterFunc(Duration::zero(), [ran] {
      std::this_thread::sleep_for(milliseconds(5));
      ++*ran;
    }));
  }
  ASSERT_TRUE(testwait::Eventually([&] { return ran->load() == kBurst; }));
  ASSERT_GE(internal::TimerWorkers(), 4u);
  // One callback every 2 ms, each waited for: at most one worker is ever busy.
  bool shrunk = false;
  for (int i = 0; i < 2000 && !shrunk; ++i) {
    auto done = std::make_shared<Signal>();
    clock.AfterFunc(Duration::zero(), [done] { done->Raise(); });
    ASSERT_TRUE(done->WaitFor(std::chrono::seconds(10)));
    std::this_thread::sleep_for(milliseconds(2));
    shrunk = internal::TimerWorkers() <= 2;
  }
  EXPECT_TRUE(shrunk) << internal::TimerWorkers() << " workers";
}

// Both pools let every idle worker go once work stops, and a timer that falls due after that
// still runs: on the real clock from its callback pool, on the virtual clock (whose callbacks run
// on the task pool) within the Advance that reaches it.
TEST(RealClockTest, IdlePoolsEmptyAndADueTimerStillRuns) {
  IdleExit idle_exit(milliseconds(50));
  Clock& clock = RealClock();
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < 16; ++i) {
    timers.push_back(clock.AfterFunc(Duration::zero(), [ran] {
      std::this_thread::sleep_for(milliseconds(5));
      ++*ran;
    }));
    internal::RunTask([ran] {
      std::this_thread::sleep_for(milliseconds(5));
      ++*ran;
    });
  }
  ASSERT_TRUE(testwait::Eventually([&] { return ran->load() == 32; }));
  EXPECT_GE(internal::TimerWorkers() + internal::TaskWorkers(), 4u);
  ASSERT_TRUE(testwait::Eventually([] { return internal::TimerWorkers() == 0; }))
      << internal::TimerWorkers() << " timer workers";
  ASSERT_TRUE(testwait::Eventually([] { return internal::TaskWorkers() == 0; }))
      << internal::TaskWorkers() << " task workers";

  auto fired = std::make_shared<Signal>();
  auto t = clock.AfterFunc(milliseconds(1), [fired] { fired->Raise(); });
  EXPECT_TRUE(fired->WaitFor(std::chrono::seconds(10)));

  VirtualClock vc;
  std::atomic<bool> due{false};
  auto vt = vc.AfterFunc(std::chrono::seconds(1), [&] { due = true; });
  vc.Advance(milliseconds(999));
  EXPECT_FALSE(due.load());
  vc.Advance(milliseconds(1));
  EXPECT_TRUE(due.load());
}

// Callbacks due together are taken in turn by one worker rather than each getting a
// thread, so ticks that keep in step hold one worker; one queued behind a callback that blocks
// still gets a thread of its own soon.
TEST(RealClockTest, CallbacksDueTogetherShareTheWorkersThereAre) {
  IdleExit idle_exit(milliseconds(50));
  // Long enough that no machine's load makes the one worker late for a batch.
  internal::SetBacklogGrace(std::chrono::seconds(2));
  struct RestoreGrace {
    ~RestoreGrace() { internal::SetBacklogGrace(internal::BacklogGrace()); }
  } restore_grace;
  Clock& clock = RealClock();
  // The workers earlier bursts left have gone.
  ASSERT_TRUE(testwait::Eventually([] { return internal::TimerWorkers() == 0; }));
  int grown = 0;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    auto left = std::make_shared<std::atomic<int>>(3);
    auto done = std::make_shared<Signal>();
    std::vector<std::shared_ptr<Timer>> ticks;
    for (int i = 0; i < 3; ++i) {
      ticks.push_back(clock.AfterFunc(milliseconds(1), [left, done] {
        if (--*left == 0) done->Raise();
      }));
    }
    ASSERT_TRUE(done->WaitFor(std::chrono::seconds(10)));
    if (internal::TimerWorkers() > 1) ++grown;
  }
  EXPECT_LE(grown, 2) << internal::TimerWorkers() << " workers";

  auto release = std::make_shared<Signal>();
  auto blocked = std::make_shared<Signal>();
  auto other = std::make_shared<Signal>();
  auto a = clock.AfterFunc(Duration::zero(), [release, blocked] {
    blocked->Raise();
    release->Wait();
  });
  ASSERT_TRUE(blocked->WaitFor(std::chrono::seconds(10)));
  auto b = clock.AfterFunc(Duration::zero(), [other] { other->Raise(); });
  EXPECT_TRUE(other->WaitFor(std::chrono::seconds(10)));
  release->Raise();
}

}  // namespace
}  // namespace vantrel::base
