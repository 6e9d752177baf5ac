#include "internal/daemon/peer/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/machine_test.h"
#include "internal/daemon/peer/peer_testutil.h"
#include "internal/verify/verify.h"

// Options are spelled with designated initializers naming only what a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantrel::peer {

// Reaches the walk's state that the signaling exchange and the ICE handlers set in a running
// connection.
struct routeTestAccess {
  static routeExchange& exchange(Conn& c) { return c.ex_; }
  static void setICE(Conn& c, webrtc::ICEConnectionState s, bool everConnected) {
    c.iceState_.store(static_cast<int32_t>(s));
    c.everConnected_.store(everConnected);
  }
  static void setRepairWait(Conn& c, base::Duration d) {
    std::lock_guard lock(c.restartMu_);
    c.repairWait_ = d;
  }
  static void setLookup(Conn& c, hostLookup l) { c.lookup_ = std::move(l); }
};

namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using webrtc::ICEConnectionState;
using webrtc::SignalingState;
using A = routeTestAccess;
using Recorded = testutil::Events;
using testutil::testIdentity;

// The exchange's side of a restart offer: each offer sent is answered at once unless told not.
struct fakeExchange {
  std::mutex mu;
  SignalingState signaling = SignalingState::kStable;  // guarded by mu
  bool answer = true;                                  // guarded by mu
  base::Error sendFails;                               // guarded by mu
  int offersSent = 0;                                  // guarded by mu
  gatherCounts counts;                                 // guarded by mu

  void set(SignalingState s) {
    std::lock_guard lock(mu);
    signaling = s;
  }
  void answering(bool a) {
    std::lock_guard lock(mu);
    answer = a;
  }
  void failing(base::Error e) {
    std::lock_guard lock(mu);
    sendFails = std::move(e);
  }
  int sent() {
    std::lock_guard lock(mu);
    return offersSent;
  }

  void attach(Conn& c) {
    auto& ex = A::exchange(c);
    ex.signalingState = [this] {
      std::lock_guard lock(mu);
      return signaling;
    };
    ex.localDescription = [] { return std::optional<webrtc::SessionDescription>(); };
    ex.createRestartOffer = [] {
      webrtc::SessionDescription d;
      d.Type = webrtc::SDPType::kOffer;
      d.SDP = "v=0\r\n";
      return base::Result<webrtc::SessionDescription>(d);
    };
    ex.setLocalDescription = [](const webrtc::SessionDescription&) { return base::Error(); };
    ex.sendDescriptionFirst = [this, &c](std::string_view, const webrtc::SessionDescription&,
                                         bool restart) {
      EXPECT_TRUE(restart);
      bool answerNow = false;
      {
        std::lock_guard lock(mu);
        ++offersSent;
        if (sendFails) return sendFails;
        answerNow = answer;
      }
      if (answerNow) c.answerArrived();
      return base::Error();
    };
    ex.gatherSoFar = [this] {
      std::lock_guard lock(mu);
      return counts;
    };
  }
};

struct fixtureOptions {
  std::string self = "a-self";
  std::string stun;
  std::vector<std::string> exclude;
  std::string own;
  std::function<protocol::Verdict(const base::Context&)> ask;
  std::function<protocol::Floor(const base::Context&)> claim;
};

// One connection on a virtual clock, on a machine of two interfaces.
struct Fixture {
  base::VirtualClock clock;
  Recorded rec;
  fakeExchange ex;
  std::mutex mu;
  std::vector<Outcome> walked;  // guarded by mu
  std::shared_ptr<Conn> conn;

  Fixture() : Fixture(fixtureOptions{}) {}
  explicit Fixture(fixtureOptions o) {
    Config cfg;
    cfg.Identity = testIdentity();
    cfg.ExpectedFingerprint = "sha-256 00";
    cfg.PeerID = "peer-b";
    cfg.SelfID = o.self;
    cfg.STUNURL = o.stun;
    cfg.ExcludeInterfaces = o.exclude;
    cfg.OwnInterface = o.own;
    cfg.Ask = o.ask;
    cfg.ClaimRepair = o.claim;
    cfg.Clock = &clock;
    cfg.Send = [](const protocol::Envelope&) { return base::Error(); };
    cfg.Events = rec.emit();
    cfg.OnRouteWalked = [this](const std::string&, Outcome out) {
      std::lock_guard lock(mu);
      walked.push_back(out);
    };
    auto net = stdnet::Net::New(machine({
        [] {
          auto lo = ifc(1, "lo", true, {"127.0.0.1"});
          lo.flags |= stdnet::kFlagLoopback;
          return lo;
        }(),
        ifc(2, "eth0", true, {"192.0.2.10"}),
    }));
    EXPECT_TRUE(net);
    cfg.Net = *net;
    auto c = Conn::New(cfg);
    EXPECT_TRUE(c) << c.error().Message();
    conn = *c;
    ex.attach(*conn);
    rec.clear();  // what New said about its settings
  }
  ~Fixture() { testutil::closeAndWait(*conn); }

  std::vector<Outcome> walks() {
    std::lock_guard lock(mu);
    return walked;
  }
};

base::Error failed(std::string text) { return base::NewError(std::move(text)); }

std::function<base::Error(const base::Context&)> returns(base::Error err, int* calls = nullptr) {
  return [err, calls](const base::Context&) {
    if (calls) ++*calls;
    return err;
  };
}

bool taskWaiting(std::string_view name, std::string_view step) {
  for (const auto& t : base::LiveTasks()) {
    if (t.name == name && t.step == step) return true;
  }
  return false;
}

// Waits until the task has reached the wait named by its step and armed that wait's timer.
void reached(base::VirtualClock& clock, std::string_view task, std::string_view step) {
  ASSERT_TRUE(Eventually([&] { return taskWaiting(task, step); })) << base::DumpTasks();
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
}

TEST(RouteOutcome, SentencesAndOutOfRange) {
  EXPECT_EQ(String(Outcome::RouteRestored), "the route came back");
  EXPECT_EQ(String(Outcome::RouteDeadlocked), "both ends hold an offer the other cannot answer");
  EXPECT_EQ(String(Outcome(10)), "nobody was waiting");
  EXPECT_EQ(String(Outcome(13)), "nobody was waiting");
}

TEST(RouteBuild, OutcomesByVerdictAndNegotiation) {
  const auto mismatch = base::Errorf("refusing the tunnel: %w", verify::ErrMismatch);
  const auto full = base::Errorf("dial: %w", ErrPeerFull);
  struct Case {
    const char* name;
    protocol::Verdict verdict;
    base::Error negotiated;
    Outcome want;
    base::Error wantIs;  // none: the error is checked by text
    std::string wantText;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"restored",
       protocol::VerdictHeld,
       {},
       Outcome::RouteRestored,
       {},
       "",
       {"tunnel.held_one_sided"}},
      {"absent",
       protocol::VerdictAbsent,
       {},
       Outcome::PeerSilent,
       ErrPeerSilent,
       "",
       {"attempt.peer_absent"}},
      {"no answer",
       protocol::VerdictNoAnswer,
       {},
       Outcome::SignalingDown,
       ErrRouteUnrecoverable,
       "",
       {"route.step_stalled"}},
      {"gone goes on", protocol::VerdictGone, {}, Outcome::RouteRestored, {}, "", {}},
      {"mismatch",
       protocol::VerdictHeld,
       mismatch,
       Outcome::FingerprintMismatch,
       verify::ErrMismatch,
       "",
       {}},
      {"full", protocol::VerdictHeld, full, Outcome::TooManyConnections, ErrPeerFull, "", {}},
      // One attempt: the stall carries no attempt prefix and the build says nothing more.
      {"unrecoverable",
       protocol::VerdictHeld,
       failed("no channel opened"),
       Outcome::RouteUnrecoverable,
       {},
       "no channel opened",
       {"route.step_stalled"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto verdict = tc.verdict;
    Fixture f(fixtureOptions{.ask = [verdict](const base::Context&) { return verdict; }});
    int calls = 0;
    auto [out, err] = f.conn->BuildRoute(base::Background(), returns(tc.negotiated, &calls));
    EXPECT_EQ(out, tc.want);
    if (tc.wantIs) {
      EXPECT_TRUE(base::Is(err, tc.wantIs)) << err.Message();
    } else if (!tc.wantText.empty()) {
      EXPECT_EQ(err.Message(), tc.wantText);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    const bool negotiates =
        tc.verdict != protocol::VerdictAbsent && tc.verdict != protocol::VerdictNoAnswer;
    EXPECT_EQ(calls, negotiates ? 1 : 0);
    for (const auto& kind : tc.events) EXPECT_EQ(f.rec.count(kind), 1u) << kind;
    if (tc.want == Outcome::RouteUnrecoverable) {
      EXPECT_EQ(f.rec.details("route.step_stalled"), std::vector<std::string>{"no channel opened"});
      EXPECT_EQ(f.rec.count("route.gave_up"), 0u);
    }
    EXPECT_EQ(f.rec.count("repair.floor_taken") + f.rec.count("repair.floor_unknown"), 0u);
  }
}

TEST(RouteBuild, EndedContextGivesOutOfTimeOrAbandonedWithoutSteps) {
  Fixture f;
  auto [late, cancelLate] = base::WithTimeout(base::Background(), 1s, f.clock);
  f.clock.Advance(1s);
  int calls = 0;
  auto [out, err] = f.conn->BuildRoute(late, returns({}, &calls));
  EXPECT_EQ(out, Outcome::OutOfTime);
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
  cancelLate();

  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  std::tie(out, err) = f.conn->BuildRoute(gone, returns({}, &calls));
  EXPECT_EQ(out, Outcome::Abandoned);
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.rec.count("route.walk_steps"), 0u);
}

TEST(RouteRepair, OutcomesByVerdictFloorAndState) {
  struct Case {
    const char* name;
    protocol::Verdict verdict;
    protocol::Floor floor;
    bool connected;
    Outcome want;
    base::Error wantIs;
    std::vector<std::string> events;
    int offers;
  };
  using protocol::Floor;
  const Case cases[] = {
      {"restored",
       protocol::VerdictHeld,
       Floor::Granted,
       false,
       Outcome::RouteRestored,
       {},
       {"tunnel.held_by_peer", "repair.floor_taken", "route.answer_round_trip"},
       1},
      {"held",
       protocol::VerdictHeld,
       Floor::Granted,
       true,
       Outcome::RouteHeld,
       {},
       {"tunnel.held_by_peer"},
       0},
      {"gone",
       protocol::VerdictGone,
       Floor::Granted,
       false,
       Outcome::TunnelGone,
       {},
       {"route.step_stalled"},
       0},
      {"absent",
       protocol::VerdictAbsent,
       Floor::Granted,
       false,
       Outcome::PeerSilent,
       ErrRouteUnrecoverable,
       {"tunnel.peer_absent"},
       0},
      {"no answer",
       protocol::VerdictNoAnswer,
       Floor::Granted,
       false,
       Outcome::SignalingDown,
       ErrRouteUnrecoverable,
       {"route.step_stalled"},
       0},
      {"yielded",
       protocol::VerdictHeld,
       Floor::Yielded,
       false,
       Outcome::RepairRefused,
       {},
       {"repair.yielded"},
       0},
      {"floor unknown",
       protocol::VerdictHeld,
       Floor::Unknown,
       false,
       Outcome::RouteRestored,
       {},
       {"repair.floor_unknown"},
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto verdict = tc.verdict;
    const auto floor = tc.floor;
    Fixture f(fixtureOptions{.ask = [verdict](const base::Context&) { return verdict; },
                             .claim = [floor](const base::Context&) { return floor; }});
    if (tc.connected) A::setICE(*f.conn, ICEConnectionState::kConnected, true);
    auto [out, err] = f.conn->RepairRouteForRequest(base::Background());
    EXPECT_EQ(out, tc.want);
    if (tc.wantIs) {
      EXPECT_TRUE(base::Is(err, tc.wantIs)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(f.rec.count("ice.restarting_asked"), 1u);
    for (const auto& kind : tc.events) EXPECT_EQ(f.rec.count(kind), 1u) << kind;
    EXPECT_EQ(f.ex.sent(), tc.offers);
    if (tc.want == Outcome::TunnelGone) {
      EXPECT_EQ(f.rec.details("route.step_stalled"),
                std::vector<std::string>{"the peer says it no longer has this tunnel"});
    }
  }
}

TEST(RouteRepair, EndedConnectionIsAbandonedSilently) {
  Fixture f;
  (void)f.conn->Close();
  auto [out, err] = f.conn->RepairRouteForRequest(base::Background());
  EXPECT_EQ(out, Outcome::Abandoned);
  EXPECT_EQ(err.Message(), "the connection ended");
  EXPECT_TRUE(f.rec.all().empty());
}

// Three stalled attempts, waiting 3 s (this end sorts first) or 4.5 s (it sorts after the peer)
// between them and not after the last.
TEST(RouteRepair, RetryWaitsByIdOrderAndGivingUp) {
  struct Case {
    std::string self;
    base::Duration wait;
  };
  for (const auto& tc :
       {Case{"a-self", 3s}, Case{"", 3s}, Case{"peer-b", 3s}, Case{"z-self", 4500ms}}) {
    SCOPED_TRACE(tc.self);
    Fixture f(fixtureOptions{.self = tc.self});
    f.ex.failing(failed("signaling refused the offer"));
    std::pair<Outcome, base::Error> result;
    auto walker =
        base::Go("test walk", [&] { result = f.conn->RepairRouteForRequest(base::Background()); });
    for (int attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(Eventually([&] { return f.rec.count("route.step_stalled") == size_t(attempt); }));
      reached(f.clock, "test walk", "wait before the next attempt");
      f.clock.Advance(tc.wait - 1ms);
      EXPECT_EQ(f.ex.sent(), attempt);  // still waiting
      f.clock.Advance(1ms);
    }
    walker.Join();  // no wait after the last attempt: the clock stands still
    EXPECT_EQ(result.first, Outcome::RouteUnrecoverable);
    EXPECT_TRUE(base::Is(result.second, ErrRouteUnrecoverable));
    EXPECT_EQ(
        f.rec.details("route.step_stalled"),
        (std::vector<std::string>{"attempt 1/3: send the offer: signaling refused the offer",
                                  "attempt 2/3: send the offer: signaling refused the offer",
                                  "attempt 3/3: send the offer: signaling refused the offer"}));
    auto gaveUp = f.rec.of("route.gave_up");
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].detail, "3 attempts");
    EXPECT_EQ(gaveUp[0].err.Message(), "attempt 3/3: send the offer: signaling refused the offer");
    EXPECT_EQ(f.rec.count("route.stuck_awaiting_answer"), 0u);
    EXPECT_EQ(f.rec.count("route.walk_steps"), 0u);  // no step took any time
  }
}

TEST(RouteRepair, HeldUnanswerableOfferDeadlocks) {
  Fixture f;
  // The pending offer cannot be resent: every attempt stalls, and this end still holds it.
  f.ex.set(SignalingState::kHaveLocalOffer);
  std::pair<Outcome, base::Error> result;
  auto walker =
      base::Go("test walk", [&] { result = f.conn->RepairRouteForRequest(base::Background()); });
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return f.rec.count("route.step_stalled") == i; }));
    reached(f.clock, "test walk", "wait before the next attempt");
    f.clock.Advance(3s);
  }
  walker.Join();
  EXPECT_EQ(result.first, Outcome::RouteDeadlocked);
  EXPECT_TRUE(base::Is(result.second, ErrRouteDeadlocked));
  auto stuck = f.rec.of("route.stuck_awaiting_answer");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].err.Message(),
            "attempt 3/3: no offer to resend, and the connection is not stable");
  EXPECT_EQ(f.ex.sent(), 0);
}

TEST(RouteRepair, RestartedPathThatFailedAtOnceRetriesWithoutWaiting) {
  Fixture f;
  A::setICE(*f.conn, ICEConnectionState::kFailed, true);
  auto [out, err] = f.conn->RepairRouteForRequest(base::Background());
  EXPECT_EQ(out, Outcome::RouteUnrecoverable);
  EXPECT_EQ(f.ex.sent(), 3);
  const auto stalls = f.rec.details("route.step_stalled");
  ASSERT_EQ(stalls.size(), 3u);
  EXPECT_EQ(stalls[0],
            "attempt 1/3: the peer answered, but the restarted path failed before it carried — "
            "it inherited the timer of the restart before it");
}

TEST(RouteRepair, UnansweredOfferTimesOutAfterThreeSeconds) {
  Fixture f;
  f.ex.answering(false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::pair<Outcome, base::Error> result;
  auto walker =
      base::Go("test walk", [&, ctx = ctx] { result = f.conn->RepairRouteForRequest(ctx); });
  reached(f.clock, "test walk", "wait for the answer to the route offer");
  f.clock.Advance(2999ms);
  EXPECT_EQ(f.rec.count("route.step_stalled"), 0u);
  f.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return f.rec.count("route.step_stalled") == 1u; }));
  EXPECT_EQ(f.rec.details("route.step_stalled")[0],
            "attempt 1/3: no answer to the route offer within 3s");
  cancel();  // ends the retry wait
  walker.Join();
  EXPECT_EQ(result.first, Outcome::Abandoned);
  EXPECT_TRUE(base::Is(result.second, base::kCanceled));
}

TEST(RouteRepair, WaitsForAWayOffThisMachine) {
  Fixture f;
  {
    std::lock_guard lock(f.ex.mu);
    f.ex.counts = {
        .asked = true, .host = 2, .srflx = 0, .relay = 0, .summary = "host 2 · srflx 0 · relay 0"};
  }
  auto gathered = std::make_shared<base::Signal>();
  A::exchange(*f.conn).gathering = [gathered] { return gathered; };
  std::pair<Outcome, base::Error> result;
  auto walker =
      base::Go("test walk", [&] { result = f.conn->RepairRouteForRequest(base::Background()); });
  reached(f.clock, "test walk", "wait for a way off this machine");
  f.clock.Advance(3s);  // the pass found nothing: the attempt stalls
  ASSERT_TRUE(Eventually([&] { return f.rec.count("route.step_stalled") == 1u; }));
  EXPECT_EQ(f.rec.details("route.step_stalled")[0],
            "attempt 1/3: this pass gathered no way off this machine — host 2 · srflx 0 · relay 0");
  reached(f.clock, "test walk", "wait before the next attempt");
  {
    std::lock_guard lock(f.ex.mu);
    f.ex.counts.srflx = 1;
  }
  f.clock.Advance(3s);  // the retry; this pass's reflexive candidate is in already
  walker.Join();
  EXPECT_EQ(result.first, Outcome::RouteRestored);
}

TEST(RouteGate, WalkAfterWalkWithinFifteenSeconds) {
  Fixture f;
  A::setICE(*f.conn, ICEConnectionState::kConnected, true);
  EXPECT_EQ(f.conn->RepairRouteForRequest(base::Background()).first, Outcome::RouteHeld);
  f.clock.Advance(15s);
  EXPECT_EQ(f.conn->RepairRouteForRequest(base::Background()).first, Outcome::RouteHeld);
  EXPECT_EQ(f.rec.details("route.walk_after_walk"),
            std::vector<std::string>{
                "15s after the last one ended (the tunnel and its path were both fine)"});
  f.clock.Advance(15001ms);
  EXPECT_EQ(f.conn->RepairRouteForRequest(base::Background()).first, Outcome::RouteHeld);
  EXPECT_EQ(f.rec.count("route.walk_after_walk"), 1u);
}

// An Ask that holds the first walk until the test lets it go.
struct heldAsk {
  std::shared_ptr<base::Signal> asked = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> release = std::make_shared<base::Signal>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<protocol::Verdict(const base::Context&)> fn() {
    return [asked = asked, release = release, calls = calls](const base::Context&) {
      if (calls->fetch_add(1) == 0) {
        asked->Raise();
        release->Wait();
      }
      return protocol::VerdictHeld;
    };
  }
};

TEST(RouteGate, MoveJoinerWalksAgainAfterHeldRoute) {
  heldAsk ask;
  Fixture f(fixtureOptions{.ask = ask.fn()});
  A::setICE(*f.conn, ICEConnectionState::kConnected, true);
  f.conn->ArmRestart();
  std::pair<Outcome, base::Error> request;
  auto leader = base::Go("test request",
                         [&] { request = f.conn->RepairRouteForRequest(base::Background()); });
  ASSERT_TRUE(ask.asked->WaitFor(20s));
  f.conn->RepairPathNow("");
  f.clock.Advance(0s);  // the repair timer is due at once
  ASSERT_TRUE(
      Eventually([] { return taskWaiting("peer path repair", "join the running route walk"); }));
  ask.release->Raise();
  leader.Join();
  EXPECT_EQ(request.first, Outcome::RouteHeld);
  // The move walked itself: a path that was fine before the move proves nothing after it.
  ASSERT_TRUE(Eventually([&] { return !f.walks().empty(); }));
  EXPECT_EQ(f.walks(), std::vector<Outcome>{Outcome::RouteRestored});
  EXPECT_EQ(*ask.calls, 2);
  EXPECT_EQ(f.ex.sent(), 1);
  EXPECT_EQ(f.rec.details("ice.restarting_moved"), std::vector<std::string>{"this machine moved"});
}

TEST(RouteGate, RequestJoinerTakesTheLeadersResultOrReLeadsAfterAbandon) {
  // A request that joins takes the leader's outcome.
  {
    heldAsk ask;
    Fixture f(fixtureOptions{.ask = ask.fn()});
    A::setICE(*f.conn, ICEConnectionState::kConnected, true);
    std::pair<Outcome, base::Error> first, second;
    auto leader = base::Go("test request",
                           [&] { first = f.conn->RepairRouteForRequest(base::Background()); });
    ASSERT_TRUE(ask.asked->WaitFor(20s));
    auto joiner = base::Go("test joiner",
                           [&] { second = f.conn->RepairRouteForRequest(base::Background()); });
    ASSERT_TRUE(
        Eventually([] { return taskWaiting("test joiner", "join the running route walk"); }));
    ask.release->Raise();
    leader.Join();
    joiner.Join();
    EXPECT_EQ(first.first, Outcome::RouteHeld);
    EXPECT_EQ(second.first, Outcome::RouteHeld);
    EXPECT_EQ(*ask.calls, 1);
  }
  // A leader whose caller left ends with 10; the joiner leads a walk of its own.
  {
    heldAsk ask;
    Fixture f(fixtureOptions{.ask = ask.fn()});
    f.ex.answering(false);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::pair<Outcome, base::Error> first, second;
    auto leader =
        base::Go("test request", [&, ctx = ctx] { first = f.conn->RepairRouteForRequest(ctx); });
    ASSERT_TRUE(ask.asked->WaitFor(20s));
    auto joiner = base::Go("test joiner",
                           [&] { second = f.conn->RepairRouteForRequest(base::Background()); });
    ASSERT_TRUE(
        Eventually([] { return taskWaiting("test joiner", "join the running route walk"); }));
    ask.release->Raise();
    reached(f.clock, "test request", "wait for the answer to the route offer");
    f.ex.answering(true);
    cancel();
    leader.Join();
    joiner.Join();
    EXPECT_EQ(first.first, Outcome::Abandoned);
    EXPECT_EQ(second.first, Outcome::RouteRestored);
    EXPECT_EQ(*ask.calls, 2);
  }
}

TEST(RouteGate, RequestWaitsAtMostThreeSecondsForADueMove) {
  Fixture f;
  A::setICE(*f.conn, ICEConnectionState::kConnected, true);
  f.conn->ArmRestart();
  A::setRepairWait(*f.conn, 1h);  // the move stays due and never leads
  f.conn->RepairPathNow("wifi changed");
  std::pair<Outcome, base::Error> result;
  auto walker =
      base::Go("test walk", [&] { result = f.conn->RepairRouteForRequest(base::Background()); });
  ASSERT_TRUE(f.clock.WaitForTimers(2, 20s));
  f.clock.Advance(2999ms);
  EXPECT_FALSE(walker.Finished());
  f.clock.Advance(1ms);
  walker.Join();
  EXPECT_EQ(result.first, Outcome::RouteHeld);
}

TEST(RouteSchedule, UnarmedDoesNothingAndRefusalIsReported) {
  Fixture f;
  f.conn->RepairPathNow("");
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  { EXPECT_TRUE(f.rec.all().empty()); }
  f.conn->ArmRestart();
  f.ex.set(SignalingState::kHaveRemoteOffer);
  f.conn->RepairPathNow("");
  f.clock.Advance(0s);
  ASSERT_TRUE(Eventually([&] { return !f.walks().empty(); }));
  EXPECT_EQ(f.walks(), std::vector<Outcome>{Outcome::RepairRefused});
  EXPECT_EQ(f.rec.details("ice.restart_refused"),
            std::vector<std::string>{"armed=true signaling=have-remote-offer"});
  EXPECT_EQ(f.ex.sent(), 0);
}

TEST(RouteSchedule, CancelledRepairReleasesTheDueMove) {
  Fixture f;
  A::setICE(*f.conn, ICEConnectionState::kConnected, true);
  f.conn->ArmRestart();
  A::setRepairWait(*f.conn, 1h);
  f.conn->RepairPathNow("");
  f.conn->cancelPathRepair();
  // No move will lead, so a request does not wait for one.
  EXPECT_EQ(f.conn->RepairRouteForRequest(base::Background()).first, Outcome::RouteHeld);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(RouteSteps, StepLineWithTimes) {
  base::VirtualClock* clock = nullptr;
  Fixture f(fixtureOptions{.ask = [&clock](const base::Context&) {
    clock->Advance(1234ms);
    return protocol::VerdictHeld;
  }});
  clock = &f.clock;
  auto [out, err] = f.conn->BuildRoute(base::Background(), [&](const base::Context&) {
    f.clock.Advance(250400us);
    return base::Error();
  });
  EXPECT_EQ(out, Outcome::RouteRestored);
  EXPECT_EQ(f.rec.details("route.walk_steps"),
            std::vector<std::string>{"2 ask 1.23s · 1 look 0s (interfaces 0s, way out 0s) · 3 "
                                     "negotiate 250ms over 1 attempt(s) = the route came back"});
  EXPECT_EQ(stepTook(1235ms), "1.24s");
  EXPECT_EQ(stepTook(999600us), "1s");
  EXPECT_EQ(stepTook(0s), "0s");
}

TEST(RouteWayOut, DivertedWayOutStopsBuildAndDropsRepair) {
  // The way out towards 127.0.0.1 is "lo", which ICE is told to ignore.
  fixtureOptions o{.stun = "stun:127.0.0.1:3478", .exclude = {"lo"}};
  {
    Fixture f(o);
    int calls = 0;
    auto [out, err] = f.conn->BuildRoute(base::Background(), returns({}, &calls));
    EXPECT_EQ(out, Outcome::WayOutDiverted);
    EXPECT_TRUE(base::Is(err, ErrWayOutDiverted));
    EXPECT_EQ(err.Message(),
              "the way out (127.0.0.1) is on an interface ICE is told to ignore: another VPN is "
              "carrying this device's traffic");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(f.conn->Diverted());
    EXPECT_FALSE(f.conn->Closed().Raised());  // never connected: nothing to drop
  }
  {
    Fixture f(o);
    A::setICE(*f.conn, ICEConnectionState::kConnected, true);
    auto [out, err] = f.conn->RepairRouteForRequest(base::Background());
    EXPECT_EQ(out, Outcome::WayOutDiverted);
    EXPECT_TRUE(f.conn->DroppedForWayOut());
    EXPECT_TRUE(f.conn->Closed().Raised());
  }
}

TEST(RouteWayOut, WayOutOnOwnTunnelStallsTheAttempt) {
  Fixture f(fixtureOptions{.stun = "stun:127.0.0.1:3478", .own = "LO"});
  int calls = 0;
  auto [out, err] = f.conn->BuildRoute(base::Background(), returns({}, &calls));
  EXPECT_EQ(out, Outcome::RouteUnrecoverable);
  EXPECT_EQ(err.Message(), "the way out (127.0.0.1) is not among this machine's ICE interfaces");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(f.conn->Diverted());
}

TEST(RouteWayOut, ProbeResolvesWithinOneSecondAndLeavesASlowLookupBehind) {
  base::VirtualClock clock;
  // Literal addresses need no lookup; texts that name no server are unknown.
  EXPECT_EQ(outboundAddr("stun:127.0.0.1:3478", clock), base::net::IP::Parse("127.0.0.1").value());
  EXPECT_EQ(outboundAddr("stun:127.0.0.1:3478?transport=udp", clock),
            base::net::IP::Parse("127.0.0.1").value());
  for (const char* unknown : {"", "stun:", "stun:?x", "stun:127.0.0.1", "stun:127.0.0.1:http"}) {
    EXPECT_FALSE(outboundAddr(unknown, clock)) << unknown;
  }

  const auto quick = [](std::string_view host) {
    EXPECT_EQ(host, "stun.example");
    return base::Result<std::vector<base::net::IP>>(std::vector<base::net::IP>{
        *base::net::IP::Parse("::1"), *base::net::IP::Parse("127.0.0.1")});
  };
  // An IPv4 address of the name is preferred.
  EXPECT_EQ(outboundAddr("stuns:stun.example:5349", clock, quick),
            base::net::IP::Parse("127.0.0.1").value());

  auto release = std::make_shared<base::Signal>();
  auto lookedUp = std::make_shared<base::Signal>();
  const hostLookup slow = [release, lookedUp](std::string_view) {
    release->Wait();
    lookedUp->Raise();
    return base::Result<std::vector<base::net::IP>>(
        std::vector<base::net::IP>{*base::net::IP::Parse("127.0.0.1")});
  };
  std::optional<base::net::IP> got = base::net::IP();
  auto probe =
      base::Go("test probe", [&] { got = outboundAddr("stun:stun.example:3478", clock, slow); });
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  clock.Advance(999ms);
  EXPECT_FALSE(probe.Finished());
  clock.Advance(1ms);
  probe.Join();
  EXPECT_FALSE(got);  // unknown, while the lookup runs on
  EXPECT_FALSE(lookedUp->Raised());
  release->Raise();
  EXPECT_TRUE(lookedUp->WaitFor(20s));
}

TEST(RouteWayOut, HoldersOfTheWayOut) {
  const auto ip = base::net::IP::Parse("10.1.2.3").value();
  const std::vector<stdnet::Interface> machine = {
      ifc(1, "wg0", true, {"10.1.2.3"}),
      ifc(2, "tun7", true, {"::ffff:10.1.2.3"}),
      ifc(3, "eth0", true, {"10.1.2.3"}),
  };
  const std::vector<std::string> exclude = {"wg*"};
  struct Case {
    const char* name;
    std::vector<stdnet::Interface> listed;
    std::string own;
    bool diverted, ok;
  };
  const Case cases[] = {
      {"a usable holder", machine, "", false, true},
      {"own TUN left out, then only excluded", {machine[0], machine[1]}, "TUN7", true, true},
      {"own TUN not excluded counts", {machine[0], machine[1]}, "", false, true},
      {"nobody holds it", {ifc(4, "eth1", true, {"192.0.2.1"})}, "", false, true},
      {"nothing listed", {}, "", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = wayOutFrom(ip, tc.listed, exclude, tc.own);
    EXPECT_EQ(v.addr, ip);
    EXPECT_EQ(v.diverted, tc.diverted);
    EXPECT_EQ(v.ok, tc.ok);
  }
  EXPECT_FALSE(wayOutFrom(std::nullopt, machine, exclude, "").ok);
  const auto failing =
      base::Result<std::vector<stdnet::Interface>>(base::Fail(base::NewError("x")));
  EXPECT_FALSE(wayOutFrom(ip, failing, exclude, "").ok);

  // The first holder decides, the own TUN included.
  EXPECT_EQ(wayOutInterfaceFrom(ip, machine, {}), "wg0");
  EXPECT_EQ(wayOutInterfaceFrom(ip, machine, exclude), std::nullopt);
  EXPECT_EQ(
      wayOutInterfaceFrom(ip, std::vector<stdnet::Interface>{machine[1], machine[2]}, exclude),
      "tun7");
  EXPECT_EQ(wayOutInterfaceFrom(std::nullopt, machine, {}), std::nullopt);
  EXPECT_EQ(wayOutInterfaceFrom(ip, failing, {}), std::nullopt);
}

// The restart offer's steps on the offer clock, and an unanswered offer cleared before it.
TEST(RouteRestart, StepsTimedAndPendingOfferResent) {
  Fixture f;
  std::vector<std::string> order;
  auto& ex = A::exchange(*f.conn);
  const auto step = [&](std::string name, base::Duration took) {
    return [&, name, took] {
      order.push_back(name);
      f.clock.Advance(took);
    };
  };
  ex.beginGather = step("begin gather", 100ms);
  ex.forgetSelectedPair = step("forget pair", 0ms);
  ex.refreshRelay = step("refresh relay", 700ms);
  ex.holdCandidates = step("hold", 0ms);
  ex.dropHeldCandidates = step("drop", 0ms);
  auto send = ex.sendDescriptionFirst;
  ex.sendDescriptionFirst = [&, send](std::string_view kind, const webrtc::SessionDescription& d,
                                      bool restart) {
    order.push_back("send " + std::string(kind));
    f.clock.Advance(400ms);
    return send(kind, d, restart);
  };
  // This end still holds an unanswered offer: it is sent again and answered first.
  f.ex.set(SignalingState::kHaveLocalOffer);
  webrtc::SessionDescription pending;
  pending.Type = webrtc::SDPType::kOffer;
  ex.localDescription = [pending] { return std::optional(pending); };
  ex.sendDescription = [&](std::string_view kind, const webrtc::SessionDescription&, bool restart) {
    order.push_back("resend " + std::string(kind) + (restart ? " restart" : ""));
    f.ex.set(SignalingState::kStable);
    f.conn->answerArrived();
    return base::Error();
  };

  auto [out, err] = f.conn->RepairRouteForRequest(base::Background());
  EXPECT_EQ(out, Outcome::RouteRestored) << err.Message();
  EXPECT_EQ(order, (std::vector<std::string>{"resend offer restart", "begin gather", "forget pair",
                                             "refresh relay", "hold", "send offer"}));
  EXPECT_EQ(f.rec.count("route.offer_resent"), 1u);
  EXPECT_EQ(f.rec.count("route.answer_round_trip"), 2u);
  EXPECT_EQ(f.rec.details("route.offer_slow"),
            std::vector<std::string>{
                "1.2s (gather 100ms · relay 700ms · create 0s · set 0s · send 400ms)"});

  // A refused local description drops the held candidates and says where it failed.
  order.clear();
  ex.setLocalDescription = [](const webrtc::SessionDescription&) { return failed("bad ufrag"); };
  EXPECT_EQ(f.conn->RestartICE().Message(), "set local restart offer: bad ufrag");
  EXPECT_EQ(order.back(), "drop");
}

}  // namespace
}  // namespace vantrel::peer
