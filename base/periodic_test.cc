#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/sync.h"

namespace vantrel::base {
namespace {

using std::chrono::seconds;

constexpr Duration kPatience = seconds(10);

struct Record {
  std::mutex mu;
  std::vector<Time> turns;
  std::atomic<int> ended{0};
  void turn(Time at) {
    std::lock_guard lk(mu);
    turns.push_back(at);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return turns.size();
  }
};

// Turns come every period at their due times, one timer held between them, and none after Stop;
// the end runs once; a second Stop changes nothing.
TEST(Periodic, TurnsEveryPeriodUntilStopped) {
  VirtualClock clock;
  const Time t0 = clock.Now();
  Record r;
  // What the turn and the end hold (their owner, say) is let go once the turns have ended.
  auto owner = std::make_shared<int>(0);
  auto p = Periodic::Start(
      clock, seconds(10), [&, owner](Time at) { r.turn(at); }, [&, owner] { ++r.ended; });
  EXPECT_EQ(owner.use_count(), 3);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(9));
  EXPECT_EQ(r.count(), 0u);
  clock.Advance(seconds(26));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.turns, (std::vector<Time>{t0 + seconds(10), t0 + seconds(20), t0 + seconds(30)}));
  }
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_TRUE(p->Stop());
  EXPECT_FALSE(p->Stop());
  EXPECT_TRUE(p->Stopped());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_TRUE(testwait::Eventually([&] { return r.ended == 1 && owner.use_count() == 1; }));
  clock.Advance(seconds(60));
  EXPECT_EQ(r.count(), 3u);
  EXPECT_EQ(r.ended, 1);
}

// A turn that stops its own turns: the end runs on its thread once it returns, and nothing is
// armed after.
TEST(Periodic, ATurnStopsItself) {
  VirtualClock clock;
  Record r;
  std::shared_ptr<Periodic> p;
  std::mutex p_mu;
  std::thread::id turn_thread, end_thread;
  std::atomic<bool> returned{false};
  p = Periodic::Start(
      clock, seconds(1),
      [&](Time at) {
        r.turn(at);
        turn_thread = std::this_thread::get_id();
        if (r.count() == 2) {
          std::lock_guard lk(p_mu);
          EXPECT_TRUE(p->Stop());
          EXPECT_EQ(r.ended, 0);  // not before the turn is over
        }
        returned = true;
      },
      [&] {
        EXPECT_TRUE(returned.load());
        end_thread = std::this_thread::get_id();
        ++r.ended;
      });
  clock.Advance(seconds(5));
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(end_thread, turn_thread);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Stop while a turn is under way returns at once; the turn finishes, arms nothing, and the end
// follows it.
TEST(Periodic, StopDuringATurnDoesNotWaitForIt) {
  VirtualClock clock;
  Record r;
  Signal inside, release;
  auto p = Periodic::Start(
      clock, seconds(1),
      [&](Time at) {
        inside.Raise();
        release.Wait();
        r.turn(at);
      },
      [&] { ++r.ended; });
  std::thread advancer([&] { clock.Advance(seconds(1)); });
  ASSERT_TRUE(inside.WaitFor(kPatience));
  EXPECT_TRUE(p->Stop());
  EXPECT_EQ(r.ended, 0);
  release.Raise();
  advancer.join();
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The owner's context ends the turns (also one that is done before they start); the hook on a
// context that lives on is let go when the turns stop or their owner drops them.
TEST(Periodic, StopsWithItsContext) {
  VirtualClock clock;
  {
    Record r;
    auto [ctx, cancel] = WithCancel(Background());
    auto p = Periodic::Start(ctx, clock, seconds(1), [&](Time at) { r.turn(at); },
                             [&] { ++r.ended; });
    clock.Advance(seconds(2));
    EXPECT_EQ(r.count(), 2u);
    cancel();
    ASSERT_TRUE(testwait::Eventually([&] { return r.ended == 1; }));
    EXPECT_TRUE(p->Stopped());
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(seconds(2));
    EXPECT_EQ(r.count(), 2u);
  }
  {
    Record r;
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto p = Periodic::Start(ctx, clock, seconds(1), [&](Time at) { r.turn(at); },
                             [&] { ++r.ended; });
    ASSERT_TRUE(testwait::Eventually([&] { return r.ended == 1; }));
    clock.Advance(seconds(3));
    EXPECT_EQ(r.count(), 0u);
  }
  {
    // Dropped without Stop: no turn and no end, and the context's cancel later finds nothing.
    Record r;
    auto [ctx, cancel] = WithCancel(Background());
    auto p = Periodic::Start(ctx, clock, seconds(1), [&](Time at) { r.turn(at); },
                             [&] { ++r.ended; });
    p.reset();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(seconds(3));
    cancel();
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(r.ended, 0);
  }
}

// On the real clock: many owners stopping while their turns run end each exactly once.
TEST(Periodic, ManyStoppedWhileTurningEndOnce) {
  constexpr int kOwners = 40;
  std::atomic<int> turns{0}, ended{0};
  std::vector<std::shared_ptr<Periodic>> ps;
  for (int i = 0; i < kOwners; ++i) {
    ps.push_back(Periodic::Start(
        RealClock(), std::chrono::milliseconds(1), [&](Time) { ++turns; }, [&] { ++ended; }));
  }
  ASSERT_TRUE(testwait::Eventually([&] { return turns >= 4 * kOwners; }));
  for (auto& p : ps) p->Stop();
  ASSERT_TRUE(testwait::Eventually([&] { return ended == kOwners; }));
  for (auto& p : ps) EXPECT_FALSE(p->Stop());
  EXPECT_EQ(ended, kOwners);
}

}  // namespace
}  // namespace vantrel::base
