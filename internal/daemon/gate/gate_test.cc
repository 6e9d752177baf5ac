#include "internal/daemon/gate/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace vantrel::gate {
namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr backoff::Policy kNoJitter{1s, 900s, 0};

// How long the gate makes the peer wait right now, read from a refusal.
Duration WaitLeft(Gate& g, const std::string& peer) {
  const Decision d = g.Allow(peer, true);
  return d.attempt ? Duration::zero() : d.retry_after;
}

TEST(Gate, BackOffDoublesWithinTheJitterBounds) {
  struct Case {
    std::string name;
    backoff::Policy policy;
    double draw;  // negative: the real random draw
    double low, high;  // bounds as a factor of the nominal delay
  };
  const std::vector<Case> cases = {
      {"no jitter", kNoJitter, -1, 1.0, 1.0},
      {"lowest draw", backoff::PeerRetry, 0.0, 0.8, 0.8},
      {"middle draw", backoff::PeerRetry, 0.5, 1.0, 1.0},
      {"random draw", backoff::PeerRetry, -1, 0.8, 1.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto g = Gate::New(c.policy, clock,
                       c.draw < 0 ? std::function<double()>() : [d = c.draw] { return d; });
    Duration nominal = 1s;
    for (int i = 0; i < 4; ++i, nominal *= 2) {
      EXPECT_EQ(g->Record("p", Outcome::PunchFailed), i == 0) << "a repeat is not news";
      const Duration left = WaitLeft(*g, "p");
      EXPECT_GE(left, Duration(static_cast<int64_t>(nominal.count() * c.low)));
      EXPECT_LE(left, Duration(static_cast<int64_t>(nominal.count() * c.high)));
      EXPECT_EQ(g->Standing("p"), Standing::Paced);
      const Decision d = g->Allow("p", true);
      EXPECT_EQ(d.reason, "waiting before trying p again");
      EXPECT_FALSE(d.notify);
      clock.Advance(left);
      EXPECT_TRUE(g->Allow("p", true).attempt) << "the wait is over at its last nanosecond";
    }
  }
}

TEST(Gate, NonPositiveStartTakesThePeerRetryPolicyWhole) {
  base::VirtualClock clock;
  // Max and jitter given here are dropped together with the start.
  auto g = Gate::New(backoff::Policy{0s, 5s, 0}, clock, [] { return 0.0; });
  g->Record("p", Outcome::PunchFailed);
  EXPECT_EQ(WaitLeft(*g, "p"), 800ms);  // 1 s less PeerRetry's 20 % spread
  g->Record("q", Outcome::Security);
  EXPECT_EQ(WaitLeft(*g, "q"), 900s);
}

TEST(Gate, ReopenEndsTheWaitButKeepsTheCount) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  for (int i = 0; i < 3; ++i) g->Record("p", Outcome::PunchFailed);
  EXPECT_EQ(WaitLeft(*g, "p"), 4s);
  g->Reopen("p");
  EXPECT_TRUE(g->Allow("p", true).attempt);
  EXPECT_EQ(g->Standing("p"), Standing::Failing);
  g->Record("p", Outcome::PunchFailed);
  EXPECT_EQ(WaitLeft(*g, "p"), 8s);
  // Only a success resets the count.
  g->Record("p", Outcome::Success);
  EXPECT_EQ(g->Standing("p"), Standing::Clear);
  g->Record("p", Outcome::PunchFailed);
  EXPECT_EQ(WaitLeft(*g, "p"), 1s);
  // Reopening a peer never seen leaves no record behind.
  g->Reopen("ghost");
  EXPECT_EQ(g->Peers(), std::vector<std::string>{"p"});
}

TEST(Gate, SecurityAlwaysNotifiesAndRestartsTheWaitAtMax) {
  base::VirtualClock clock;
  auto g = Gate::New(backoff::PeerRetry, clock, [] { return 0.99; });
  EXPECT_TRUE(g->Record("p", Outcome::Security));
  EXPECT_EQ(WaitLeft(*g, "p"), 900s) << "no jitter on the security wait";
  clock.Advance(100s);
  EXPECT_EQ(WaitLeft(*g, "p"), 800s);
  EXPECT_TRUE(g->Record("p", Outcome::Security)) << "a repeat still notifies";
  EXPECT_EQ(WaitLeft(*g, "p"), 900s);
}

TEST(Gate, OfflineNotifiesOncePerCause) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  struct Step {
    enum { AllowOffline, Record } what;
    Outcome outcome;
    bool want_notify;
  };
  const std::vector<Step> steps = {
      {Step::AllowOffline, {}, true},
      {Step::AllowOffline, {}, false},
      {Step::Record, Outcome::Success, false},
      {Step::AllowOffline, {}, true},  // after a success the refusal is news again
      {Step::Record, Outcome::PunchFailed, true},
      {Step::AllowOffline, {}, true},  // the cause changed
      {Step::AllowOffline, {}, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.what == Step::AllowOffline) {
      const Decision d = g->Allow("p", false);
      EXPECT_FALSE(d.attempt);
      EXPECT_EQ(d.notify, s.want_notify);
      EXPECT_EQ(d.reason, "the peer is offline, so nothing was attempted");
      EXPECT_EQ(d.retry_after, Duration::zero());
    } else {
      EXPECT_EQ(g->Record("p", s.outcome), s.want_notify);
    }
  }
  // The punch failure's wait kept running through the offline refusals.
  EXPECT_EQ(g->Standing("p"), Standing::Paced);
  EXPECT_EQ(WaitLeft(*g, "p"), 1s);
}

TEST(Gate, EveryOutcomeButWayOutDivertedLiftsAHold) {
  const std::vector<std::pair<Outcome, Standing>> cases = {
      {Outcome::Success, Standing::Clear},       {Outcome::Offline, Standing::Failing},
      {Outcome::PunchFailed, Standing::Paced},   {Outcome::Security, Standing::Paced},
      {Outcome::WayOutDiverted, Standing::Held}, {Outcome::PathNotUp, Standing::Failing},
  };
  for (const auto& [outcome, after] : cases) {
    SCOPED_TRACE(static_cast<int>(outcome));
    base::VirtualClock clock;
    auto g = Gate::New(kNoJitter, clock);
    EXPECT_TRUE(g->Record("p", Outcome::WayOutDiverted));
    EXPECT_EQ(g->Standing("p"), Standing::Held);
    const Decision d = g->Allow("p", true);
    EXPECT_FALSE(d.attempt);
    EXPECT_FALSE(d.notify);
    EXPECT_EQ(d.reason,
              "another VPN is carrying this device's traffic, so nothing is attempted for p");
    g->Record("p", outcome);
    EXPECT_EQ(g->Standing("p"), after);
  }
}

TEST(Gate, ReleaseHeldPeer) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  g->Record("p", Outcome::PunchFailed);
  EXPECT_FALSE(g->ReleaseHeldPeer("p"));
  EXPECT_EQ(WaitLeft(*g, "p"), 1s) << "a peer that is not held keeps its wait";
  EXPECT_FALSE(g->ReleaseHeldPeer("ghost"));

  g->Record("p", Outcome::WayOutDiverted);
  EXPECT_TRUE(g->ReleaseHeldPeer("p"));
  EXPECT_FALSE(g->ReleaseHeldPeer("p"));
  EXPECT_EQ(g->Standing("p"), Standing::Failing);
  EXPECT_TRUE(g->Allow("p", true).attempt);
}

TEST(Gate, AWallClockStepNeitherStretchesNorCutsAWait) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  g->Record("p", Outcome::PunchFailed);
  clock.StepWall(std::chrono::hours(1));
  EXPECT_EQ(WaitLeft(*g, "p"), 1s);
  clock.StepWall(-std::chrono::hours(2));
  EXPECT_EQ(WaitLeft(*g, "p"), 1s);
  EXPECT_EQ(g->Standing("p"), Standing::Paced);
  clock.Advance(1s);
  EXPECT_EQ(g->Standing("p"), Standing::Failing);
}

TEST(Gate, StandingJustAfterAWaitPasses) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  EXPECT_EQ(g->Standing("p"), Standing::Clear);
  EXPECT_TRUE(g->Peers().empty()) << "Standing creates no record";
  g->Record("p", Outcome::PunchFailed);
  clock.Advance(1s - 1ns);
  EXPECT_EQ(g->Standing("p"), Standing::Paced);
  clock.Advance(1ns);
  EXPECT_EQ(g->Standing("p"), Standing::Failing);
  EXPECT_TRUE(g->Allow("p", true).attempt);
  EXPECT_EQ(g->Standing("p"), Standing::Failing) << "allowed but still failing until a success";
}

TEST(Gate, FirstAllowLeavesARecordAndForgetAllClearsEverything) {
  base::VirtualClock clock;
  auto g = Gate::New(kNoJitter, clock);
  const Decision d = g->Allow("a", true);
  EXPECT_TRUE(d.attempt);
  EXPECT_FALSE(d.notify);
  EXPECT_TRUE(d.reason.empty());
  EXPECT_EQ(d.retry_after, Duration::zero());
  g->Record("b", Outcome::PunchFailed);
  g->Record("c", Outcome::WayOutDiverted);
  auto peers = g->Peers();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"a", "b", "c"}));

  g->ForgetAll();
  EXPECT_TRUE(g->Peers().empty());
  for (const char* p : {"a", "b", "c"}) EXPECT_EQ(g->Standing(p), Standing::Clear);
  EXPECT_TRUE(g->Allow("b", true).attempt);
}

// Many threads on a few shared peers: the gate must stay consistent and race-free (run under
// TSan as well).
TEST(Gate, ConcurrentUseOfSharedPeers) {
  base::VirtualClock clock;
  auto g = Gate::New(backoff::PeerRetry, clock);
  const std::vector<std::string> peers = {"a", "b", "c"};
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string& p = peers[(i + t) % peers.size()];
        switch ((i * 7 + t) % 5) {
          case 0:
            if (g->Allow(p, (i & 1) != 0).attempt) ++allowed;
            break;
          case 1:
            g->Record(p, static_cast<Outcome>(i % 6));
            break;
          case 2:
            (void)g->Standing(p);
            break;
          case 3:
            g->Reopen(p);
            break;
          default:
            g->ReleaseHeldPeer(p);
            break;
        }
      }
    });
  }
  std::thread advancer([&] {
    for (int i = 0; i < 200; ++i) clock.Advance(100ms);
  });
  for (auto& th : threads) th.join();
  advancer.join();
  EXPECT_EQ(g->Peers().size(), peers.size());
  for (const std::string& p : peers) {
    g->Record(p, Outcome::Success);
    EXPECT_EQ(g->Standing(p), Standing::Clear);
  }
}

}  // namespace
}  // namespace vantrel::gate
