// The agent's checks, nomination and connection states, driven by hand on a virtual clock: the
// test runs each contact step and plays the peer.
#include <gtest/gtest.h>

#include "base/task.h"
#include "rtc/ice/agent_testutil.h"

namespace vantrel::ice {
namespace {

using testing::AP;
using testing::Core;
using testing::Out;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStep = milliseconds(200);

std::vector<Out> Requests(const std::vector<Out>& sent, bool use_candidate) {
  std::vector<Out> out;
  for (const auto& o : sent) {
    if (o.IsRequest() && o.UseCandidate() == use_candidate) out.push_back(o);
  }
  return out;
}

// Connects a controlling core over its first pair: check, answer (which nominates the pair at
// once), answer the nomination. The answer to the check can come `later` than the check.
void Connect(Core& c, const CandidatePtr& local, const base::net::AddrPort& remote,
             base::Duration later = base::Duration::zero()) {
  c.Begin(true);
  c.Step();
  c.clock.Advance(later);
  for (const auto& o : c.Sent()) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  auto nominations = Requests(c.Sent(), true);
  ASSERT_EQ(nominations.size(), 1u);
  c.Deliver(Core::Answer(nominations[0].m, AP("192.0.2.1:1")), local, remote);
  ASSERT_EQ(c.State(), ConnectionState::kConnected);
}

TEST(AgentChecks, AnUnansweredPairGetsEightChecksAndTheAgentFailsAfterThirtySeconds) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.Begin(true);
  std::vector<size_t> per_sweep;
  for (int sweep = 1; sweep <= 9; ++sweep) {
    if (sweep > 1) c.clock.Advance(kStep);
    c.Step();
    per_sweep.push_back(Requests(c.Sent(), false).size());
  }
  EXPECT_EQ(per_sweep, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  c.OnLoop([&] {
    ASSERT_EQ(c.agent->checklist().size(), 1u);
    EXPECT_EQ(c.agent->checklist()[0]->state, CandidatePairState::kFailed);
  });
  EXPECT_TRUE(c.Logged("Maximum requests reached for pair %s, marking it as failed"));

  // The first step in Checking was at 0; at 30 s the agent still checks, past it it fails.
  while (c.clock.Now() - base::VirtualClock::kDefaultStart < seconds(30)) c.Tick(kStep);
  EXPECT_EQ(c.State(), ConnectionState::kChecking);
  c.Tick(kStep);
  EXPECT_EQ(c.State(), ConnectionState::kFailed);
  c.OnLoop([&] { EXPECT_TRUE(c.agent->checklist().empty()); });
  auto remotes = c.agent->GetRemoteCandidates();
  ASSERT_TRUE(remotes);
  EXPECT_TRUE(remotes->empty());
  EXPECT_TRUE(c.Sent().empty());
  c.Tick(kStep);
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_TRUE(Core::Eventually([&] {
    return c.States() == std::vector<ConnectionState>{ConnectionState::kChecking,
                                                      ConnectionState::kFailed};
  }));
  (void)local;
}

TEST(AgentChecks, SilenceGivesDisconnectedThenFailedNeverFailedStraightAway) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  ASSERT_NO_FATAL_FAILURE(Connect(c, local, AP("10.0.0.2:2000")));
  // The peer fell silent when it answered the nomination; keepalives go out every 2 s.
  std::vector<std::pair<int, ConnectionState>> changes;
  ConnectionState last = c.State();
  for (int s = 2; s <= 34; s += 2) {
    c.Tick(seconds(2));
    if (c.State() != last) changes.push_back({s, last = c.State()});
    // A failed agent has dropped its pairs and sends nothing more.
    EXPECT_EQ(Requests(c.Sent(), false).size(), last == ConnectionState::kFailed ? 0u : 1u)
        << "keepalive at " << s;
  }
  // Silence of 6 s is the first above 5 s; 32 s the first above 30 s.
  EXPECT_EQ(changes, (std::vector<std::pair<int, ConnectionState>>{
                         {6, ConnectionState::kDisconnected}, {32, ConnectionState::kFailed}}));
}

TEST(AgentChecks, ALongSilenceSeenFirstWhileConnectedDisconnectsBeforeItFails) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  auto remote = c.AddRemote("10.0.0.2", 2000);
  ASSERT_NO_FATAL_FAILURE(Connect(c, local, AP("10.0.0.2:2000")));
  c.Tick(seconds(31));
  EXPECT_EQ(c.State(), ConnectionState::kDisconnected);
  (void)c.Sent();
  // Traffic from the selected remote brings it back at the next step.
  stun::Message ind;
  ASSERT_FALSE(stun::Build(ind, stun::MessageType{stun::Method::kBinding, stun::Class::kIndication},
                           stun::kTransactionID, stun::kFingerprint));
  c.Deliver(ind, local, AP("10.0.0.2:2000"));
  EXPECT_EQ(remote->LastReceived(), c.clock.Now());
  EXPECT_TRUE(c.Sent().empty());
  c.Step();
  EXPECT_EQ(c.State(), ConnectionState::kConnected);
  c.Tick(seconds(31));
  EXPECT_EQ(c.State(), ConnectionState::kDisconnected);
  c.Step();
  EXPECT_EQ(c.State(), ConnectionState::kFailed);
  EXPECT_TRUE(Core::Eventually([&] {
    return c.States() ==
           std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kConnected,
                                        ConnectionState::kDisconnected, ConnectionState::kConnected,
                                        ConnectionState::kDisconnected, ConnectionState::kFailed};
  }));
}

// A restart gives its checks the whole 30 s, however the checks before it went: still checking
// 20 s in, or connected with no contact step between the connection and the restart.
TEST(AgentChecks, ARestartCountsItsCheckingTimeAnew) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "restart right after connecting" : "restart while checking");
    Core c;
    auto local = c.AddLocal("10.0.0.1", 1000);
    c.AddRemote("10.0.0.2", 2000);
    if (connected) {
      // Connected 3 s into the checks, and restarted before a contact step has seen it.
      ASSERT_NO_FATAL_FAILURE(Connect(c, local, AP("10.0.0.2:2000"), seconds(3)));
    } else {
      c.Begin(true);
      c.Step();
      for (int i = 0; i < 100; ++i) c.Tick(kStep);
      ASSERT_EQ(c.State(), ConnectionState::kChecking);
    }
    ASSERT_FALSE(c.agent->Restart("", ""));
    ASSERT_EQ(c.State(), ConnectionState::kChecking);
    const base::Time restarted = c.clock.Now();
    c.Step();
    while (c.clock.Now() - restarted < seconds(30)) {
      c.Tick(kStep);
      ASSERT_EQ(c.State(), ConnectionState::kChecking)
          << "failed "
          << std::chrono::duration_cast<milliseconds>(c.clock.Now() - restarted).count()
          << " ms after the restart";
    }
    c.Tick(kStep);
    EXPECT_EQ(c.State(), ConnectionState::kFailed);
  }
}

TEST(AgentChecks, TimeoutSettings) {
  struct Case {
    std::string name;
    base::Duration disconnected, failed, silence;
    ConnectionState want;
  };
  const std::vector<Case> cases = {
      {"failed 0 never fails", seconds(5), seconds(0), seconds(300), ConnectionState::kDisconnected},
      {"disconnected 0 fails straight", seconds(0), seconds(25), seconds(26),
       ConnectionState::kFailed},
      {"disconnected 0 within failed", seconds(0), seconds(25), seconds(24),
       ConnectionState::kConnected},
      {"both 0 never leave", seconds(0), seconds(0), seconds(300), ConnectionState::kConnected},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Core c({WithDisconnectedTimeout(tc.disconnected), WithFailedTimeout(tc.failed)});
    auto local = c.AddLocal("10.0.0.1", 1000);
    c.AddRemote("10.0.0.2", 2000);
    ASSERT_NO_FATAL_FAILURE(Connect(c, local, AP("10.0.0.2:2000")));
    c.Tick(tc.silence);
    EXPECT_EQ(c.State(), tc.want);
  }
}

// A failed timeout of zero means never failing, in Checking as well: otherwise an agent with
// both timeouts at zero would fail at its second contact step.
TEST(AgentChecks, CheckingNeverFailsWhenFailingIsOff) {
  for (base::Duration disconnected : {seconds(5), seconds(0)}) {
    Core c({WithDisconnectedTimeout(disconnected), WithFailedTimeout(seconds(0))});
    c.AddLocal("10.0.0.1", 1000);
    c.AddRemote("10.0.0.2", 2000);
    c.Begin(true);
    c.Step();
    c.Tick(kStep);
    c.Tick(seconds(60));
    EXPECT_EQ(c.State(), ConnectionState::kChecking);
  }
}

TEST(AgentChecks, CheckTaskIntervals) {
  struct Case {
    std::string name;
    std::vector<AgentOption> opts;
    ConnectionState state;
    base::Duration want;
  };
  std::vector<Case> cases = {
      {"checking", {}, ConnectionState::kChecking, milliseconds(200)},
      {"new", {}, ConnectionState::kNew, milliseconds(200)},
      {"connected", {}, ConnectionState::kConnected, seconds(2)},
      {"disconnected, keepalive 1s", {WithKeepaliveInterval(seconds(1))},
       ConnectionState::kDisconnected, seconds(1)},
      {"keepalive off", {WithKeepaliveInterval(seconds(0))}, ConnectionState::kConnected,
       seconds(2)},
      {"failed", {}, ConnectionState::kFailed, seconds(2)},
      {"short disconnected timeout", {WithDisconnectedTimeout(milliseconds(700))},
       ConnectionState::kConnected, milliseconds(700)},
      {"short failed timeout", {WithFailedTimeout(milliseconds(300))}, ConnectionState::kFailed,
       milliseconds(300)},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Core c(tc.opts);
    EXPECT_EQ(c.agent->checkTaskInterval(tc.state), tc.want);
  }
  AgentConfig slow;
  slow.CheckInterval = seconds(3);
  Core c({}, slow);
  EXPECT_EQ(c.agent->checkTaskInterval(ConnectionState::kChecking), seconds(2));
}

TEST(AgentChecks, CheckTaskWakesOnTheVirtualClockAndOnAForcedContact) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  auto conn = c.agent->StartDial(Core::kRemoteUfrag, Core::kRemotePwd);
  ASSERT_TRUE(conn);
  // The start makes one contact step itself: the check has left when the start returns. Then
  // the task sleeps 200 ms of virtual time.
  EXPECT_EQ(Requests(c.Sent(), false).size(), 1u);
  ASSERT_TRUE(c.clock.WaitForTimers(1, testing::kPatience));
  c.clock.Advance(milliseconds(199));
  EXPECT_TRUE(c.Sent().empty());
  c.clock.Advance(milliseconds(1));
  EXPECT_TRUE(Core::Eventually([&] { return Requests(c.Sent(), false).size() == 1; }));
  (void)local;
}

// The ticks hold no task between them: a forced contact (a new remote candidate) checks the
// new pair at once, with no tick; and once the agent is closed, nothing is armed or sent.
TEST(AgentChecks, ForcedContactsAndTheCloseOfTheTicks) {
  Core c;
  c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  auto conn = c.agent->StartDial(Core::kRemoteUfrag, Core::kRemotePwd);
  ASSERT_TRUE(conn);
  EXPECT_EQ(Requests(c.Sent(), false).size(), 1u);
  for (const auto& t : base::LiveTasks()) EXPECT_EQ(t.name.find("ice check"), std::string::npos);
  c.AddRemote("10.0.0.3", 3000);
  std::vector<Out> sent;
  ASSERT_TRUE(Core::Eventually([&] {
    for (auto& o : c.Sent()) sent.push_back(std::move(o));
    for (const auto& o : sent) {
      if (o.to.Port() == 3000) return true;
    }
    return false;
  }));
  // The forced step replaced the pending tick and armed the next: a tick still comes.
  c.clock.Advance(seconds(1));
  EXPECT_FALSE(Requests(c.Sent(), false).empty());
  EXPECT_FALSE(c.agent->Close());
  const size_t armed = c.clock.PendingTimers();
  c.clock.Advance(seconds(10));
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_LE(c.clock.PendingTimers(), armed);
}

// A controlling core with two local candidates (a preferred to b) and one remote, after its
// first step: the checks of the two pairs in `checks`.
void CheckTwoPairs(Core& c, CandidatePtr* a, CandidatePtr* b, std::vector<Out>* checks) {
  *a = c.AddLocal("10.0.0.1", 1000, 2000);
  *b = c.AddLocal("10.0.0.3", 1000, 1000);
  c.AddRemote("10.0.0.2", 2000, CandidateType::kHost, 1500);
  c.Begin(true);
  c.Step();
  *checks = Requests(c.Sent(), false);
  ASSERT_EQ(checks->size(), 2u);
}

TEST(AgentNomination, TheAnswerThatMakesTheBestPairValidNominatesItAtOnce) {
  Core c;
  CandidatePtr a, b;
  std::vector<Out> checks;
  ASSERT_NO_FATAL_FAILURE(CheckTwoPairs(c, &a, &b, &checks));
  const Out& worse = checks[0].local == b ? checks[0] : checks[1];
  const Out& better = checks[0].local == a ? checks[0] : checks[1];
  // The worse pair answers first: the better one is still being checked, so nothing is nominated.
  c.Deliver(Core::Answer(worse.m, AP("192.0.2.1:1")), worse.local, worse.to);
  EXPECT_TRUE(c.Sent().empty());
  // The better pair's answer nominates it with no step between.
  c.Deliver(Core::Answer(better.m, AP("192.0.2.1:1")), better.local, better.to);
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].UseCandidate());
  EXPECT_EQ(sent[0].local, a);
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), a, sent[0].to);
  EXPECT_EQ(c.State(), ConnectionState::kConnected);
  EXPECT_EQ(c.agent->getSelectedPair()->Local, a);
}

TEST(AgentNomination, AnUnansweredNominationIsGivenUpAndTheNextPairNominated) {
  Core c;
  CandidatePtr a, b;
  std::vector<Out> checks;
  ASSERT_NO_FATAL_FAILURE(CheckTwoPairs(c, &a, &b, &checks));
  for (const auto& o : checks) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), o.local, o.to);

  // Eight nominations on the better pair: the first as its check is answered, then one per
  // step, and nothing else.
  for (int step = 0; step < 8; ++step) {
    if (step > 0) c.Tick(kStep);
    auto sent = c.Sent();
    ASSERT_EQ(sent.size(), 1u) << "step " << step;
    EXPECT_TRUE(sent[0].UseCandidate());
    EXPECT_EQ(sent[0].local, a);
  }
  // The next step gives it up and nominates the next succeeded pair at once.
  c.Tick(kStep);
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].UseCandidate());
  EXPECT_EQ(sent[0].local, b);
  auto warned = c.LinesOf("Nominated pair %s did not answer %d nominations, trying the next valid pair");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].args[1], "8");
  c.OnLoop([&] {
    for (const auto& p : c.agent->checklist()) {
      EXPECT_EQ(p->state, p->Local == a ? CandidatePairState::kFailed : CandidatePairState::kSucceeded);
      EXPECT_EQ(p->nominated, p->Local == b);
    }
  });
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), b, sent[0].to);
  EXPECT_EQ(c.State(), ConnectionState::kConnected);
  EXPECT_EQ(c.agent->getSelectedPair()->Local, b);
}

TEST(AgentNomination, ARelayPairWaitsTwoSecondsFromTheStartWhileSweepsGoOn) {
  Core c({WithMaxBindingRequests(20)});
  CandidateRelayConfig rc{"", "udp", "10.0.0.1", 1000, 1, 0, "", "10.0.0.1", 999, "udp", nullptr};
  auto relay = c.AddLocalCandidate(*NewCandidateRelay(rc));
  c.AddRemote("10.0.0.2", 2000);
  c.AddRemote("10.0.0.4", 2000);  // never answers: its checks show the sweeps
  c.Begin(true);
  c.Step();
  for (const auto& o : c.Sent()) {
    if (o.to == AP("10.0.0.2:2000")) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), relay, o.to);
  }
  for (int step = 1; step <= 9; ++step) {
    c.Tick(kStep);
    auto sent = c.Sent();
    EXPECT_TRUE(Requests(sent, true).empty()) << "step " << step;
    EXPECT_EQ(Requests(sent, false).size(), 1u) << "step " << step;
  }
  c.Tick(kStep);  // 2 s since the start
  EXPECT_EQ(Requests(c.Sent(), true).size(), 1u);
}

TEST(AgentNomination, ControlledRefusesALowerNominationValueWithoutATriggeredCheck) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.AddRemote("10.0.0.3", 2000);
  c.Begin(false);
  c.Deliver(Core::Check(true, 1, 100, UseCandidateAttr{}, NominationSetter{5}), local,
            AP("10.0.0.2:2000"));
  auto first = c.Sent();
  EXPECT_EQ(first.size(), 2u);  // the answer and a triggered check
  EXPECT_EQ(Requests(first, false).size(), 1u);
  c.Deliver(Core::Check(true, 1, 100, UseCandidateAttr{}, NominationSetter{3}), local,
            AP("10.0.0.3:2000"));
  auto second = c.Sent();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].m.Type(), stun::kBindingSuccess);
  EXPECT_TRUE(c.Logged("Rejecting nomination request due to renomination rules"));
}

TEST(AgentNomination, ControlledSwitchesOnEqualPriorityOnlyThroughItsOwnCheck) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  for (auto ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) c.AddRemote(ip, 2000, CandidateType::kHost, 500);
  c.Begin(false);
  // Makes the pair to `from` succeed: the peer checks, the agent's triggered check is answered.
  auto succeed = [&](const char* from) {
    c.Deliver(Core::Check(true, 1, 500), local, AP(from));
    for (const auto& o : Requests(c.Sent(), false)) {
      c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
    }
  };
  succeed("10.0.0.2:2000");
  c.Deliver(Core::Check(true, 1, 500, UseCandidateAttr{}), local, AP("10.0.0.2:2000"));
  ASSERT_EQ(c.agent->getSelectedPair()->Remote->Address(), "10.0.0.2");

  // A plain nomination of another succeeded pair of equal priority does not switch...
  succeed("10.0.0.3:2000");
  c.Deliver(Core::Check(true, 1, 500, UseCandidateAttr{}), local, AP("10.0.0.3:2000"));
  EXPECT_EQ(c.agent->getSelectedPair()->Remote->Address(), "10.0.0.2");
  (void)c.Sent();
  // ... but one that arrives before the pair succeeded switches when the agent's check does.
  c.Deliver(Core::Check(true, 1, 500, UseCandidateAttr{}), local, AP("10.0.0.4:2000"));
  auto triggered = Requests(c.Sent(), false);
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote->Address(), "10.0.0.2");
  c.Deliver(Core::Answer(triggered[0].m, AP("192.0.2.1:1")), local, AP("10.0.0.4:2000"));
  EXPECT_EQ(c.agent->getSelectedPair()->Remote->Address(), "10.0.0.4");
}

TEST(AgentNomination, LiteControlledSendsNothingAndSelectsTheFirstNomination) {
  Core c({WithICELite(true), WithCandidateTypes({CandidateType::kHost})});
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.Begin(false);
  for (int i = 0; i < 5; ++i) c.Tick(kStep);
  EXPECT_TRUE(c.Sent().empty());
  c.Deliver(Core::Check(true, 1, 100, UseCandidateAttr{}), local, AP("10.0.0.2:2000"));
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].m.Type(), stun::kBindingSuccess);
  EXPECT_EQ(c.State(), ConnectionState::kConnected);
  c.Tick(seconds(2));
  EXPECT_TRUE(c.Sent().empty());
}

}  // namespace
}  // namespace vantrel::ice
