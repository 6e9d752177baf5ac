#include "rtc/ice/taskloop/taskloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::taskloop {
namespace {

using base::Signal;

// Tries fn until the loop is free: the thread that ran queued tasks lets the loop go a moment
// after their callers have returned.
bool TryRunOnceFree(Loop& loop, const Loop::Task& fn) {
  for (int i = 0; i < 100000; ++i) {
    if (loop.TryRun(fn)) return true;
    std::this_thread::yield();
  }
  return false;
}

// Holds the loop with a task of its own until `release` is raised; returns once it holds it.
base::TaskHandle HoldLoop(Loop& loop, Signal& release) {
  auto held = std::make_shared<Signal>();
  auto holder = base::Go("holder", [&loop, &release, held] {
    (void)loop.Run(base::Background(), [&](const base::Context&) {
      held->Raise();
      release.Wait();
    });
  });
  held->Wait();
  return holder;
}

TEST(Loop, RunsTasksOneAtATimeAndRefusesAfterClose) {
  std::atomic<int> closes{0};
  auto loop = Loop::New([&] { closes++; });
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int total = 0;  // only touched on the loop
  std::vector<base::TaskHandle> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(base::Go("caller", [&] {
      for (int k = 0; k < 50; ++k) {
        ASSERT_FALSE(loop->Run(base::Background(), [&](const base::Context&) {
          int now = ++inside;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          ++total;
          --inside;
        }));
      }
    }));
  }
  for (auto& c : callers) c.Join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(total, 400);

  loop->Close();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(base::Is(loop->Err(), kErrClosed));
  EXPECT_EQ(loop->Err().Message(), "the agent is closed");
  bool ran = false;
  EXPECT_TRUE(base::Is(loop->Run(base::Background(), [&](const base::Context&) { ran = true; }),
                       kErrClosed));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(loop->Context().Done().Raised());
  EXPECT_TRUE(base::Is(base::Cause(loop->Context()), kErrClosed));
}

// A long task holds the loop; the close's pre-stop step frees it. The caller queued behind it
// is refused, the long task's own Run reports success, and the close function runs after it.
TEST(Loop, CloseWithPreStopFreesABlockedTask) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    order.push_back(std::move(s));
  };
  auto loop = Loop::New([&] { note("onClose"); });
  Signal release, started;
  base::Error long_err = base::NewError("unset"), queued_err;
  bool queued_ran = false;
  auto long_task = base::Go("long", [&] {
    long_err = loop->Run(base::Background(), [&](const base::Context&) {
      started.Raise();
      release.Wait();
      note("long task end");
    });
  });
  started.Wait();
  auto queued = base::Go("queued", [&] {
    queued_err = loop->Run(base::Background(), [&](const base::Context&) { queued_ran = true; });
  });
  std::atomic<int> pre_stops{0};
  Signal in_pre_stop;
  auto closer1 = base::Go("closer1", [&] {
    loop->CloseWithPreStop([&] {
      pre_stops++;
      in_pre_stop.Raise();
      release.Raise();
    });
    note("closer1 returned");
  });
  in_pre_stop.Wait();
  // A second close waits for the same end without running a pre-stop of its own.
  auto closer2 = base::Go("closer2", [&] {
    loop->CloseWithPreStop([&] { pre_stops++; });
    note("closer2 returned");
  });
  closer1.Join();
  closer2.Join();
  long_task.Join();
  queued.Join();
  EXPECT_EQ(pre_stops.load(), 1);
  EXPECT_FALSE(long_err);
  EXPECT_TRUE(base::Is(queued_err, kErrClosed));
  EXPECT_FALSE(queued_ran);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "long task end");
  EXPECT_EQ(order[1], "onClose");
}

TEST(Loop, ContextEndsWaitButNotATakenTask) {
  auto loop = Loop::New(nullptr);
  // A taken task runs to its end although the caller's context ends while it runs.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool finished = false;
  Signal started, go_on;
  base::Error err = base::NewError("unset");
  auto t = base::Go("run", [&, ctx = ctx] {
    err = loop->Run(ctx, [&](const base::Context&) {
      started.Raise();
      go_on.Wait();
      finished = true;
    });
  });
  started.Wait();
  // A second caller gives up waiting when its own context ends.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  base::Error err2;
  auto t2 = base::Go("waiter", [&, ctx2 = ctx2] {
    err2 = loop->Run(ctx2, [](const base::Context&) { ADD_FAILURE() << "ran after cancel"; });
  });
  cancel();
  cancel2();
  t2.Join();
  EXPECT_TRUE(base::Is(err2, base::kCanceled));
  go_on.Raise();
  t.Join();
  EXPECT_FALSE(err);
  EXPECT_TRUE(finished);
  loop->Close();
}

// A caller that finds the loop free runs its task on its own thread, with no hand-over; the
// tasks of callers that find it busy run in the order they came, back to back on one other
// thread; TryRun runs only on a free loop, so a task that tries its own loop is refused instead
// of deadlocking.
TEST(Loop, FreeLoopRunsOnCallerAndBusyLoopKeepsOrder) {
  auto loop = Loop::New(nullptr);
  std::thread::id ran_on;
  ASSERT_FALSE(loop->Run(base::Background(),
                         [&](const base::Context&) { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  Signal release;
  auto holder = HoldLoop(*loop, release);
  bool tried = false;
  EXPECT_FALSE(loop->TryRun([&](const base::Context&) { tried = true; }));
  EXPECT_FALSE(tried);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> callers(4), runners(4);
  std::vector<base::TaskHandle> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(base::Go("waiter", [&, i] {
      {
        std::lock_guard lk(mu);
        callers[i] = std::this_thread::get_id();
      }
      EXPECT_FALSE(loop->Run(base::Background(), [&, i](const base::Context&) {
        std::lock_guard lk(mu);
        runners[i] = std::this_thread::get_id();
        order.push_back(i);
      }));
    }));
    // The next waiter offers only once this one is queued.
    for (;;) {
      bool queued = false;
      if (loop->TryRun([](const base::Context&) {})) ADD_FAILURE() << "loop free while held";
      {
        std::lock_guard lk(mu);
        queued = loop->WaitingForTest() == static_cast<size_t>(i + 1);
      }
      if (queued) break;
      std::this_thread::yield();
    }
  }
  release.Raise();
  holder.Join();
  for (auto& w : waiters) w.Join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runners[i], runners[0]);
    EXPECT_NE(runners[i], callers[i]);
  }

  bool nested = true;
  ASSERT_FALSE(loop->Run(base::Background(), [&](const base::Context&) {
    nested = loop->TryRun([](const base::Context&) {});
  }));
  EXPECT_FALSE(nested);
  EXPECT_TRUE(TryRunOnceFree(*loop, [&](const base::Context&) { tried = true; }));
  EXPECT_TRUE(tried);
  loop->Close();
  EXPECT_FALSE(loop->TryRun([](const base::Context&) { ADD_FAILURE() << "ran after close"; }));
}

// A queued task that throws ends its own caller's Run with what it threw, as it would have on
// the caller's thread; the loop goes on with the next task and is free afterwards.
TEST(Loop, AQueuedTaskThrowsToItsOwnCaller) {
  auto loop = Loop::New(nullptr);
  Signal release;
  auto holder = HoldLoop(*loop, release);
  std::string caught;
  auto thrower = base::Go("thrower", [&] {
    try {
      (void)loop->Run(base::Background(),
                      [](const base::Context&) { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  while (loop->WaitingForTest() < 1) std::this_thread::yield();
  bool after = false;
  auto next = base::Go("next", [&] {
    EXPECT_FALSE(loop->Run(base::Background(), [&](const base::Context&) { after = true; }));
  });
  while (loop->WaitingForTest() < 2) std::this_thread::yield();
  release.Raise();
  holder.Join();
  thrower.Join();
  next.Join();
  EXPECT_EQ(caught, "boom");
  EXPECT_TRUE(after);
  EXPECT_TRUE(TryRunOnceFree(*loop, [](const base::Context&) {}));
  loop->Close();
}

}  // namespace
}  // namespace vantrel::taskloop
