#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kPatience = seconds(10);

VANTREL_SENTINEL(kErrShutdown, "shutting down");
VANTREL_SENTINEL(kErrOther, "something else");

TEST(ContextTest, BackgroundIsNeverDone) {
  for (const Context& ctx : {Background(), Context(), WithoutCancel(Background())}) {
    EXPECT_FALSE(ctx.Done().Raised());
    EXPECT_TRUE(ctx.Err().ok());
    EXPECT_TRUE(Cause(ctx).ok());
    EXPECT_EQ(ctx.Deadline(), std::nullopt);
  }
  EXPECT_EQ(kCanceled.Message(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesEveryDescendantButNoAncestor) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_EQ(mid.Err(), kCanceled);
  EXPECT_TRUE(leaf.Done().Raised());
  EXPECT_EQ(leaf.Err(), kCanceled);
  EXPECT_EQ(Cause(leaf), kCanceled);
  EXPECT_TRUE(root.Err().ok());
  EXPECT_TRUE(sibling.Err().ok());

  cancel_root();
  cancel_root();
  EXPECT_EQ(sibling.Err(), kCanceled);
  cancel_leaf();
  cancel_sibling();
}

TEST(ContextTest, FirstCauseWinsAndChildrenInheritIt) {
  auto [parent, cancel_parent] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancelCause(child);
  cancel_parent(kErrShutdown);
  cancel_parent(kErrOther);
  cancel_grandchild(kErrOther);
  for (const Context& ctx : {parent, child, grandchild}) {
    EXPECT_EQ(ctx.Err(), kCanceled);
    EXPECT_EQ(Cause(ctx), kErrShutdown);
  }

  auto [plain, cancel_plain] = WithCancelCause(Background());
  EXPECT_TRUE(Cause(plain).ok());
  cancel_plain(Error());
  EXPECT_EQ(Cause(plain), kCanceled) << "a nil cause reports the error";

  // Born of a parent that is already done: done at once, with the parent's cause.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), kCanceled);
  EXPECT_EQ(Cause(late), kErrShutdown);
  cancel_child();
  cancel_late();
}

TEST(ContextTest, ConcurrentCancelsAgreeOnOneCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  std::vector<Error> causes;
  for (int i = 0; i < 8; ++i) causes.push_back(NewError("cause " + std::to_string(i)));
  std::vector<std::thread> threads;
  for (const Error& c : causes) threads.emplace_back([&cancel, c] { cancel(c); });
  Error seen = Cause(ctx);  // nil or the winner, never anything else
  for (auto& t : threads) t.join();
  const Error winner = Cause(ctx);
  EXPECT_NE(std::find(causes.begin(), causes.end(), winner), causes.end());
  EXPECT_TRUE(seen.ok() || seen == winner);
}

// Whichever cancel call loses the race, it returns only once every descendant is done, as the
// winner's does.
TEST(ContextTest, EveryCancelReturnsWithTheDescendantsDone) {
  constexpr int kRounds = 200;
  constexpr int kChildren = 40;
  for (int round = 0; round < kRounds; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < kChildren; ++i) children.push_back(WithCancel(root));
    std::atomic<int> undone{0};
    std::atomic<int> ready{0};
    auto cancel_and_check = [&, cancel = cancel_root] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      cancel();
      for (const auto& [child, unused] : children) {
        if (!child.Err()) ++undone;
      }
    };
    std::thread other(cancel_and_check);
    cancel_and_check();
    other.join();
    ASSERT_EQ(undone.load(), 0) << "round " << round;
  }
}

TEST(ContextTest, CancelWakesABlockedSelect) {
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = MakeChan<int>(1);
  Signal started;
  int fired = -2;
  std::thread waiter([&] {
    started.Raise();
    fired = Select({OnRecv(ch), OnDone(ctx)});
  });
  started.Wait();
  cancel();
  waiter.join();
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, TimeoutOnVirtualClock) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  EXPECT_EQ(ctx.Deadline(), t0 + seconds(5));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(milliseconds(4999));
  EXPECT_TRUE(ctx.Err().ok());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_EQ(Cause(ctx), kDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded) << "the first ending stays";

  auto [with_cause, cancel_with_cause] =
      WithTimeoutCause(Background(), seconds(1), kErrOther, clock);
  clock.Advance(seconds(1));
  EXPECT_EQ(with_cause.Err(), kDeadlineExceeded);
  EXPECT_EQ(Cause(with_cause), kErrOther);
  cancel_with_cause();
}

TEST(ContextTest, DeadlineIsTheEarlierOfParentAndOwn) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  auto [parent, cancel_parent] = WithDeadline(Background(), t0 + seconds(10), clock);
  auto [later, cancel_later] = WithDeadline(parent, t0 + seconds(60), clock);
  auto [sooner, cancel_sooner] = WithTimeout(parent, seconds(3), clock);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), t0 + seconds(10));
  EXPECT_EQ(plain.Deadline(), t0 + seconds(10));
  EXPECT_EQ(sooner.Deadline(), t0 + seconds(3));
  EXPECT_EQ(WithoutCancel(parent).Deadline(), std::nullopt);

  clock.Advance(seconds(3));
  EXPECT_EQ(sooner.Err(), kDeadlineExceeded);
  EXPECT_TRUE(parent.Err().ok());
  clock.Advance(seconds(7));
  EXPECT_EQ(later.Err(), kDeadlineExceeded);
  EXPECT_EQ(plain.Err(), kDeadlineExceeded);

  auto [past, cancel_past] = WithDeadline(Background(), t0, clock);
  EXPECT_EQ(past.Err(), kDeadlineExceeded);

  auto [endless, cancel_endless] = WithTimeout(Background(), Duration::max(), clock);
  EXPECT_EQ(endless.Deadline(), Time::max());
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(endless.Err().ok());
  cancel_endless();
  cancel_parent();
  cancel_later();
  cancel_sooner();
  cancel_plain();
  cancel_past();
}

TEST(ContextTest, CancelStopsTheDeadlineTimer) {
  VirtualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30), clock);
  auto [child, cancel_child] = WithTimeout(ctx, seconds(20), clock);
  EXPECT_EQ(clock.PendingTimers(), 2u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(child.Err(), kCanceled);
  cancel_child();
}

TEST(ContextTest, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = WithCancel(Background());
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_TRUE(child.Err().ok());
  cancel_child();
  EXPECT_EQ(child.Err(), kCanceled);
}

TEST(ContextTest, FinishedChildrenLetGoOfTheirParent) {
  VirtualClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
  }
  EXPECT_EQ(internal::ChildCount(parent), 0u) << "cancelled children";
  for (int i = 0; i < 100; ++i) WithCancel(parent);
  EXPECT_EQ(internal::ChildCount(parent), 0u) << "dropped children";
  auto [timed, cancel_timed] = WithTimeout(parent, seconds(1), clock);
  EXPECT_EQ(internal::ChildCount(parent), 1u);
  clock.Advance(seconds(1));
  EXPECT_EQ(internal::ChildCount(parent), 0u) << "children past their deadline";
  cancel_timed();
  cancel_parent();
}

TEST(ContextTest, AfterFuncRunsOnceDoneUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  auto ran = std::make_shared<Signal>();
  auto never = std::make_shared<std::atomic<bool>>(false);
  const std::thread::id test_thread = std::this_thread::get_id();
  auto ran_on = std::make_shared<std::thread::id>();
  auto stop_run = AfterFunc(ctx, [ran, ran_on] {
    *ran_on = std::this_thread::get_id();
    ran->Raise();
  });
  auto stop_early = AfterFunc(ctx, [never] { *never = true; });
  EXPECT_TRUE(stop_early());
  EXPECT_FALSE(stop_early());
  cancel();
  ASSERT_TRUE(ran->WaitFor(kPatience));
  EXPECT_NE(*ran_on, test_thread);
  EXPECT_FALSE(stop_run());

  auto at_once = std::make_shared<Signal>();
  auto stop_late = AfterFunc(ctx, [at_once] { at_once->Raise(); });
  EXPECT_TRUE(at_once->WaitFor(kPatience)) << "registered on a done context";
  EXPECT_FALSE(stop_late());

  auto stop_background = AfterFunc(Background(), [never] { *never = true; });
  EXPECT_TRUE(stop_background());
  EXPECT_FALSE(stop_background());
  EXPECT_FALSE(never->load());
}

// AfterFunc functions may block: each gets a thread of its own, so forty that wait for one
// another all get to run.
TEST(ContextTest, AfterFuncsThatBlockEachRunOnTheirOwnThread) {
  constexpr int kFuncs = 40;
  auto [ctx, cancel] = WithCancel(Context());
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto all_met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kFuncs; ++i) {
    AfterFunc(ctx, [shared, all_met] {
      std::unique_lock lk(shared->mu);
      ++shared->started;
      shared->cv.notify_all();
      if (shared->cv.wait_for(lk, std::chrono::seconds(10),
                              [&] { return shared->started == kFuncs; })) {
        ++*all_met;
      }
    });
  }
  cancel();
  for (int i = 0; i < 10000 && *all_met < kFuncs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(*all_met, kFuncs);
}

}  // namespace
}  // namespace vantrel::base
