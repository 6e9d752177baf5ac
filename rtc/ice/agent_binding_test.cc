// The binding exchange, candidate sets and renomination, driven by hand on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "rtc/ice/agent_testutil.h"
#include "rtc/stun/client.h"

namespace vantrel::ice {
namespace {

using testing::AP;
using testing::Core;
using testing::MemConn;
using testing::Out;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<Out> OfType(const std::vector<Out>& sent, stun::MessageType t) {
  std::vector<Out> out;
  for (const auto& o : sent) {
    if (o.m.Type() == t) out.push_back(o);
  }
  return out;
}

TEST(AgentBinding, RoleConflictsAreSettledByTheTieBreaker) {
  struct Case {
    std::string name;
    bool controlling;   // the agent's role
    bool request_tb_up; // the request's tie-breaker is above the agent's
    bool want_487;
  };
  const std::vector<Case> cases = {
      {"controlling, own larger", true, false, true},
      {"controlling, own smaller", true, true, false},
      {"controlled, own smaller", false, true, true},
      {"controlled, own larger", false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Core c;
    const uint64_t tb = c.agent->tieBreaker();
    if (tb == 0 || tb == UINT64_MAX) GTEST_SKIP() << "tie-breaker at the edge";
    auto local = c.AddLocal("10.0.0.1", 1000);
    c.AddRemote("10.0.0.2", 2000);
    c.Begin(tc.controlling);
    // Same role as the agent: a controlling agent gets ICE-CONTROLLING.
    c.Deliver(Core::Check(tc.controlling, tc.request_tb_up ? tb + 1 : tb - 1, 100), local,
              AP("10.0.0.2:2000"));
    auto sent = c.Sent();
    if (tc.want_487) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].m.Type(), stun::kBindingError);
      stun::ErrorCodeAttribute code;
      ASSERT_FALSE(code.GetFrom(sent[0].m));
      EXPECT_EQ(code.code, 487);
      EXPECT_EQ(code.reason, "Role Conflict");
      EXPECT_FALSE(stun::MessageIntegrity::ShortTerm(Core::kLocalPwd).Check(sent[0].m));
      EXPECT_EQ(c.agent->isControlling(), tc.controlling);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(c.agent->isControlling(), !tc.controlling);
    }
    EXPECT_TRUE(c.Logged("Role conflict local and remote same role(%s), localIsGreaterOrEqual(%t)"));
  }
}

TEST(AgentBinding, OnlyAuthenticatedChecksCreatePeerReflexiveCandidates) {
  std::atomic<int> filtered{0};
  Core c({WithRemoteIPFilter([&](std::span<const uint8_t>) {
    ++filtered;
    return true;
  })});
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.Begin(true);

  // Wrong password, then wrong username: no answer, no candidate, the filter never asked.
  stun::Message bad_integrity;
  ASSERT_FALSE(stun::Build(bad_integrity, stun::kBindingRequest, stun::kTransactionID,
                           stun::Username(std::string(Core::kLocalUfrag) + ":" + Core::kRemoteUfrag),
                           AttrControlled{1}, PriorityAttr{7},
                           stun::MessageIntegrity::ShortTerm("not-the-password-at-all"),
                           stun::kFingerprint));
  c.Deliver(bad_integrity, local, AP("10.0.0.8:3000"));
  stun::Message bad_user;
  ASSERT_FALSE(stun::Build(bad_user, stun::kBindingRequest, stun::kTransactionID,
                           stun::Username("someone:else"), AttrControlled{1}, PriorityAttr{7},
                           stun::MessageIntegrity::ShortTerm(Core::kLocalPwd), stun::kFingerprint));
  c.Deliver(bad_user, local, AP("10.0.0.8:3000"));
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_EQ(filtered.load(), 0);
  EXPECT_TRUE(c.agent->GetRemoteCandidates()->empty());
  EXPECT_TRUE(c.Logged("Discard request with broken integrity from (%s), %v"));
  EXPECT_TRUE(c.Logged("Discard request with wrong username from (%s), %v"));

  // A good one from an unknown source: a peer-reflexive remote with the request's priority,
  // answered at that source.
  c.Deliver(Core::Check(false, 1, 12345), local, AP("10.0.0.9:3000"));
  EXPECT_EQ(filtered.load(), 1);
  auto remotes = *c.agent->GetRemoteCandidates();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0]->Type(), CandidateType::kPeerReflexive);
  EXPECT_EQ(remotes[0]->Priority(), 12345u);
  auto answers = OfType(c.Sent(), stun::kBindingSuccess);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to, AP("10.0.0.9:3000"));
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(answers[0].m));
  EXPECT_EQ(mapped.addr, AP("10.0.0.9:3000"));
  EXPECT_FALSE(stun::MessageIntegrity::ShortTerm(Core::kLocalPwd).Check(answers[0].m));
  EXPECT_FALSE(stun::FingerprintAttr::Check(answers[0].m));
}

TEST(AgentBinding, ASignalledCandidateReplacesThePeerReflexiveOneAndKeepsItsPair) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.Begin(true);
  c.Deliver(Core::Check(false, 1, 777), local, AP("10.0.0.2:5000"));
  (void)c.Sent();
  c.Step();
  for (const auto& o : c.Sent()) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  c.Tick(milliseconds(1000));  // the peer-reflexive wait
  auto nominations = c.Sent();
  ASSERT_EQ(nominations.size(), 1u);
  ASSERT_TRUE(nominations[0].UseCandidate());
  c.Deliver(Core::Answer(nominations[0].m, AP("192.0.2.1:1")), local, AP("10.0.0.2:5000"));
  auto old_pair = c.agent->getSelectedPair();
  ASSERT_TRUE(old_pair);
  ASSERT_EQ(old_pair->Remote->Type(), CandidateType::kPeerReflexive);
  const uint64_t old_priority = old_pair->priority();
  const uint64_t requests_sent = old_pair->requestsSent.load();
  ASSERT_TRUE(Core::Eventually([&] { return c.Selections() == 1; }));

  auto srflx = c.AddRemote("10.0.0.2", 5000, CandidateType::kServerReflexive, 5);
  auto remotes = *c.agent->GetRemoteCandidates();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0], srflx);
  auto pair = c.agent->getSelectedPair();
  ASSERT_NE(pair, old_pair);
  EXPECT_EQ(pair->Remote, srflx);
  EXPECT_EQ(pair->id, old_pair->id);
  EXPECT_EQ(pair->state, CandidatePairState::kSucceeded);
  EXPECT_EQ(pair->priority(), old_priority);
  EXPECT_EQ(pair->requestsSent.load(), requests_sent);
  EXPECT_EQ(pair->firstRequestSentAt.Load(), old_pair->firstRequestSentAt.Load());
  EXPECT_FALSE(srflx->LastReceived().IsZero());
  c.OnLoop([&] {
    ASSERT_EQ(c.agent->checklist().size(), 1u);
    EXPECT_EQ(c.agent->checklist()[0], pair);
  });
  ASSERT_TRUE(Core::Eventually([&] { return c.Selections() == 2; }));
  EXPECT_EQ(c.LastSelection().second, srflx);

  // A new peer-reflexive candidate never replaces anything.
  c.OnLoop([&] {
    auto prflx = *NewCandidatePeerReflexive({"", "udp", "10.0.0.2", 5000, 1, 9, "", "", 0});
    EXPECT_TRUE(c.agent->addRemoteCandidate(prflx));
  });
  EXPECT_EQ(c.agent->GetRemoteCandidates()->size(), 2u);
}

TEST(AgentBinding, AnAnswerFourSecondsLateMatchesNothing) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.AddRemote("10.0.0.3", 2000);
  c.Begin(true);
  c.Step();
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 2u);
  c.clock.Advance(milliseconds(3999));
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, sent[0].to);
  c.clock.Advance(milliseconds(1));
  c.Deliver(Core::Answer(sent[1].m, AP("192.0.2.1:1")), local, sent[1].to);
  c.OnLoop([&] {
    const auto& list = c.agent->checklist();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->state, CandidatePairState::kSucceeded);
    EXPECT_EQ(list[0]->currentRoundTripTime.load(),
              std::chrono::nanoseconds(milliseconds(3999)).count());
    EXPECT_EQ(list[1]->state, CandidatePairState::kInProgress);
    // What is pending is the nomination the first answer sent; the late answer matched nothing.
    EXPECT_EQ(c.agent->pendingBindingRequestCount(), 1u);
  });
  EXPECT_TRUE(c.Logged("Discard success response from (%s), unknown TransactionID 0x%x"));
}

TEST(AgentBinding, AnswersAreCheckedForIntegrityAndTheirSource) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.AddRemote("10.0.0.3", 2000);
  c.Begin(true);
  c.Step();
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Keyed with the wrong password; then the right answer from the other remote's address.
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1"), Core::kLocalPwd), local, sent[0].to);
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, sent[1].to);
  c.OnLoop([&] {
    for (const auto& p : c.agent->checklist()) EXPECT_NE(p->state, CandidatePairState::kSucceeded);
  });
  EXPECT_TRUE(c.Logged("Discard success response with broken integrity from (%s), %v"));
  EXPECT_TRUE(c.Logged(
      "Discard message: transaction source and destination does not match expected(%s), "
      "actual(%s)"));
}

TEST(AgentCandidates, RemoteCandidateRules) {
  Core c({WithRemoteIPFilter([](std::span<const uint8_t> ip) {
    return !(ip.size() == 4 && ip[0] == 192 && ip[1] == 168 && ip[2] == 1 && ip[3] == 5);
  })});
  c.AddLocal("10.0.0.1", 1000);
  auto r = c.AddRemote("10.0.0.2", 2000);
  // The same candidate again: one candidate, one pair.
  c.OnLoop([&] {
    auto again = *NewCandidateHost({"", "udp", "10.0.0.2", 2000, 1, 0, "", {}, false});
    EXPECT_TRUE(c.agent->addRemoteCandidate(again));
    EXPECT_EQ(c.agent->checklist().size(), 1u);
    auto filtered = *NewCandidateHost({"", "udp", "192.168.1.5", 2000, 1, 0, "", {}, false});
    EXPECT_FALSE(c.agent->addRemoteCandidate(filtered));
    // An address that cannot be parsed is no remote candidate.
    NetAddr odd;
    odd.kind = AddrKind::kOther;
    odd.type_name = "*net.UnixAddr";
    EXPECT_EQ(c.agent->findRemoteCandidate(NetworkType::kUDP4, odd), nullptr);
    EXPECT_EQ(c.agent->findRemoteCandidate(NetworkType::kUDP4, NetAddr::UDP(r->addr()->ip, 2000)), r);
  });
  EXPECT_TRUE(c.Logged("Ignoring remote candidate filtered by remote IP policy: %s"));
  EXPECT_TRUE(c.Logged("Failed to parse address: %s; error: %s"));

  // Signalled candidates that are never kept, and no error for them.
  CandidateHostConfig active{"", "tcp", "10.0.0.7", 9, 1, 0, "", TCPType::kActive, false};
  EXPECT_FALSE(c.agent->AddRemoteCandidate(*NewCandidateHost(active)));
  EXPECT_FALSE(c.agent->AddRemoteCandidate(
      *NewCandidateHost({"", "udp", "peer.local", 9, 1, 0, "", {}, false})));
  EXPECT_FALSE(c.agent->AddRemoteCandidate(nullptr));
  EXPECT_TRUE(c.Logged("Ignoring remote candidate with tcpType active: %s"));
  EXPECT_TRUE(c.Logged("Remote mDNS candidate added, but mDNS is disabled: (%s)"));
  // A signalled candidate arrives through a task of its own.
  EXPECT_FALSE(c.agent->AddRemoteCandidate(
      *NewCandidateHost({"", "udp", "10.0.0.3", 9, 1, 0, "", {}, false})));
  EXPECT_TRUE(Core::Eventually([&] { return c.agent->GetRemoteCandidates()->size() == 2; }));
}

TEST(AgentCandidates, RemoteCandidatesAreCapped) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.Begin(true);
  c.OnLoop([&] {
    for (size_t i = 0; i < kMaxRemoteCandidates; ++i) {
      auto r = *NewCandidateHost({"", "udp", "10.1.0.1", static_cast<int>(1000 + i), 1, 0, "", {},
                                  false});
      ASSERT_TRUE(c.agent->addRemoteCandidate(r));
    }
    auto one_more = *NewCandidateHost({"", "udp", "10.1.0.2", 1, 1, 0, "", {}, false});
    EXPECT_FALSE(c.agent->addRemoteCandidate(one_more));
    EXPECT_EQ(c.agent->checklist().size(), kMaxRemoteCandidates);
  });
  // A check from yet another source is refused too: no peer-reflexive candidate, no answer.
  c.Deliver(Core::Check(false, 1, 5), local, AP("10.1.0.3:7"));
  EXPECT_TRUE(OfType(c.Sent(), stun::kBindingSuccess).empty());
  EXPECT_EQ(c.agent->GetRemoteCandidates()->size(), kMaxRemoteCandidates);
}

TEST(AgentCandidates, ARemotePassiveTCPCandidateGetsAnActiveLocalPerAddress) {
  auto ln = base::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  const int port = (*ln)->LocalAddr().IPPort()->Port();
  auto only_loopback = [](std::span<const uint8_t> ip) { return ip.size() == 4 && ip[0] == 127; };
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "active TCP disabled" : "active TCP on");
    std::vector<AgentOption> opts = {WithNetworkTypes({NetworkType::kTCP4}), WithIncludeLoopback(),
                                     WithIPFilter(only_loopback)};
    if (disabled) opts.push_back(WithDisableActiveTCP());
    Core c(opts);
    std::atomic<int> announced{0};
    c.agent->OnCandidate([&](const CandidatePtr& cand) {
      if (cand) ++announced;
    });
    CandidateHostConfig passive{"", "tcp", "127.0.0.1", port, 1, 0, "", TCPType::kPassive, false};
    auto remote = *NewCandidateHost(passive);
    c.OnLoop([&] {
      EXPECT_TRUE(c.agent->addRemoteCandidate(remote));
      ASSERT_EQ(c.agent->checklist().size(), disabled ? 0u : 1u);
      if (!disabled) {
        EXPECT_EQ(c.agent->checklist()[0]->Remote, remote);
      }
    });
    auto locals = *c.agent->GetLocalCandidates();
    ASSERT_EQ(locals.size(), disabled ? 0u : 1u);
    if (disabled) continue;
    EXPECT_EQ(locals[0]->GetTCPType(), TCPType::kActive);
    EXPECT_EQ(locals[0]->Address(), "127.0.0.1");
    EXPECT_EQ(locals[0]->GetNetworkType(), NetworkType::kTCP4);
    EXPECT_TRUE(Core::Eventually([&] { return announced.load() == 1; }));
  }
  (void)(*ln)->Close();  // the test is over
}

TEST(AgentCandidates, ADuplicateLocalCandidateIsClosedWithItsConnection) {
  Core c;
  std::atomic<int> announced{0};
  c.agent->OnCandidate([&](const CandidatePtr& cand) {
    if (cand) ++announced;
  });
  c.AddLocal("10.0.0.1", 1000);
  auto dup = *NewCandidateHost({"", "udp", "10.0.0.1", 1000, 1, 0, "", {}, false});
  auto conn = std::make_shared<MemConn>(AP("10.0.0.1:1000"));
  EXPECT_FALSE(c.agent->addCandidate(base::Background(), dup, conn));
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(c.agent->GetLocalCandidates()->size(), 1u);
  EXPECT_TRUE(Core::Eventually([&] { return announced.load() == 1; }));
  EXPECT_TRUE(c.Logged("Ignore duplicate candidate: %s"));
  // The end of gathering comes after the candidates, as an empty one.
  std::vector<bool> seen;
  std::mutex mu;
  c.agent->OnCandidate([&](const CandidatePtr& cand) {
    std::lock_guard lk(mu);
    seen.push_back(cand != nullptr);
  });
  c.AddLocal("10.0.0.5", 1000);
  EXPECT_FALSE(c.agent->setGatheringState(GatheringState::kComplete));
  EXPECT_TRUE(Core::Eventually([&] {
    std::lock_guard lk(mu);
    return seen == std::vector<bool>{true, false};
  }));
  auto ext = (*c.agent->GetLocalCandidates())[0]->GetExtension("ufrag");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->value, Core::kLocalUfrag);
}

TEST(AgentRenomination, ManualRenominationErrors) {
  {
    Core c({WithRenomination([] { return 1u; })});
    auto l = c.AddLocal("10.0.0.1", 1000);
    auto r = c.AddRemote("10.0.0.2", 2000);
    c.Begin(false);
    EXPECT_EQ(c.agent->RenominateCandidate(l, r), errOnlyControllingAgentCanRenominate);
  }
  {
    Core c;
    auto l = c.AddLocal("10.0.0.1", 1000);
    auto r = c.AddRemote("10.0.0.2", 2000);
    c.Begin(true);
    EXPECT_EQ(c.agent->RenominateCandidate(l, r), errRenominationNotEnabled);
  }
  {
    Core c({WithRenomination([] { return 1u; })});
    auto l = c.AddLocal("10.0.0.1", 1000);
    c.Begin(true);
    auto stranger = *NewCandidateHost({"", "udp", "10.9.9.9", 1, 1, 0, "", {}, false});
    EXPECT_EQ(c.agent->RenominateCandidate(l, stranger), errCandidatePairNotFound);
    EXPECT_TRUE(c.Sent().empty());
  }
}

// Connects over the first remote, makes the second pair succeed, and returns the two remotes.
std::pair<CandidatePtr, CandidatePtr> ConnectWithASecondPair(Core& c, const CandidatePtr& local) {
  auto r1 = c.AddRemote("10.0.0.2", 2000, CandidateType::kHost, 2000);
  auto r2 = c.AddRemote("10.0.0.3", 2000, CandidateType::kHost, 1000);
  c.Begin(true);
  c.Step();
  for (const auto& o : c.Sent()) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  c.Tick(milliseconds(200));
  for (const auto& o : c.Sent()) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, r1);
  return {r1, r2};
}

TEST(AgentRenomination, AValueOfZeroIsAPlainNominationThatDoesNotSwitch) {
  std::atomic<uint32_t> next{0};
  Core c({WithRenomination([&] { return next.load(); })});
  auto local = c.AddLocal("10.0.0.1", 1000);
  auto [r1, r2] = ConnectWithASecondPair(c, local);
  ASSERT_FALSE(c.agent->RenominateCandidate(local, r2));
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].UseCandidate());
  EXPECT_FALSE(sent[0].Nomination());
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, sent[0].to);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, r1);

  next = 7;
  ASSERT_FALSE(c.agent->RenominateCandidate(local, r2));
  sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Nomination(), 7u);
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, sent[0].to);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, r2);
  EXPECT_TRUE(c.Logged(
      "Renomination success response received for pair %s (nomination value: %d), switching "
      "to this pair"));
}

TEST(AgentRenomination, AutomaticRenominationLeavesARelayAtMostOncePerInterval) {
  std::atomic<uint32_t> counter{0};
  Core c({WithRenomination([&] { return ++counter; }), WithAutomaticRenomination(seconds(0)),
          WithRelayAcceptanceMinWait(seconds(0)), WithDisconnectedTimeout(seconds(60))});
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000, CandidateType::kRelay);
  auto host = c.AddRemote("10.0.0.3", 2000, CandidateType::kHost);
  c.Begin(true);
  c.Step();
  for (const auto& o : c.Sent()) {
    if (o.to == AP("10.0.0.2:2000")) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  }
  c.Tick(milliseconds(500));
  for (const auto& o : c.Sent()) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  ASSERT_EQ(c.agent->getSelectedPair()->Remote->Type(), CandidateType::kRelay);

  // Every step now checks every pair: the host pair succeeds, but nothing moves before 3 s.
  std::vector<std::pair<int, uint32_t>> renominations;  // (ms since start, value)
  for (int ms = 1000; ms <= 7000; ms += 500) {
    c.Tick(milliseconds(500));
    for (const auto& o : c.Sent()) {
      if (auto v = o.Nomination()) {
        EXPECT_EQ(o.to, AP("10.0.0.3:2000"));
        renominations.push_back({ms, *v});
      } else if (!o.UseCandidate()) {
        c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
      }
    }
  }
  EXPECT_EQ(renominations, (std::vector<std::pair<int, uint32_t>>{{3000, 1}, {6000, 2}}));
  (void)host;
}

// A direct pair that went unanswered while a relay pair won is never checked again: with
// renomination on and automatic renomination off, the selected relay pair gets the only
// keepalives. Only a renomination names the failed pair again, and its answer both revives it and
// moves the connection onto it.
TEST(AgentRenomination, AFailedDirectPairIsLeftAloneUntilARenominationRevivesIt) {
  std::atomic<uint32_t> counter{0};
  Core c({WithRenomination([&] { return ++counter; })});
  auto local = c.AddLocal("192.168.1.2", 1000);
  auto direct = c.AddRemote("203.0.113.22", 40000, CandidateType::kServerReflexive);
  auto relay = c.AddRemote("198.51.100.7", 50000, CandidateType::kRelay);
  const auto direct_ap = AP("203.0.113.22:40000");

  // Direct checks are dropped on the way; the relay answers everything.
  size_t to_direct = 0;
  auto play = [&] {
    for (const auto& o : c.Sent()) {
      if (o.to == direct_ap) {
        to_direct++;
      } else {
        c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
      }
    }
  };
  c.Begin(true);
  c.Step();
  play();
  for (int i = 0; i < 15 && !c.agent->getSelectedPair(); ++i) {
    c.Tick(milliseconds(200));
    play();
  }
  ASSERT_TRUE(c.agent->getSelectedPair());
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, relay);
  EXPECT_EQ(to_direct, 8u);
  auto direct_state = [&] {
    CandidatePairState st = CandidatePairState::kWaiting;
    c.OnLoop([&] {
      auto p = c.agent->findPair(local, direct);
      ASSERT_TRUE(p);
      st = p->state;
    });
    return st;
  };
  EXPECT_EQ(direct_state(), CandidatePairState::kFailed);

  // 20 s on the relay: keepalives on it alone, nothing on the direct pair.
  to_direct = 0;
  for (int i = 0; i < 10; ++i) {
    c.Tick(seconds(2));
    play();
  }
  EXPECT_EQ(to_direct, 0u);
  EXPECT_EQ(c.State(), ConnectionState::kConnected);
  EXPECT_EQ(direct_state(), CandidatePairState::kFailed);

  // The path is open again: a renomination of the failed pair goes out and its answer moves.
  ASSERT_FALSE(c.agent->RenominateCandidate(local, direct));
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, direct_ap);
  EXPECT_TRUE(sent[0].UseCandidate());
  EXPECT_EQ(sent[0].Nomination(), 1u);
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, direct_ap);
  EXPECT_EQ(direct_state(), CandidatePairState::kSucceeded);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, direct);
}

// Asked to, the agent checks its failed direct pairs again, and only those: the relay pair and
// pairs that succeeded get no extra check. An answer revives the pair without moving the
// connection; the move is the renomination's.
TEST(AgentRenomination, FailedDirectPairsCheckedAgainOnRequest) {
  std::atomic<uint32_t> counter{0};
  Core c({WithRenomination([&] { return ++counter; })});
  auto local = c.AddLocal("192.168.1.2", 1000);
  auto direct = c.AddRemote("203.0.113.22", 40000, CandidateType::kServerReflexive);
  auto lan = c.AddRemote("192.168.1.9", 40001, CandidateType::kHost);
  auto relay = c.AddRemote("198.51.100.7", 50000, CandidateType::kRelay);
  const auto direct_ap = AP("203.0.113.22:40000");
  const auto lan_ap = AP("192.168.1.9:40001");
  const auto relay_ap = AP("198.51.100.7:50000");

  // Only the relay answers until one is selected.
  c.Begin(true);
  c.Step();
  auto play = [&] {
    for (const auto& o : c.Sent()) {
      if (o.to == relay_ap) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
    }
  };
  play();
  for (int i = 0; i < 15 && !c.agent->getSelectedPair(); ++i) {
    c.Tick(milliseconds(200));
    play();
  }
  ASSERT_TRUE(c.agent->getSelectedPair());
  ASSERT_EQ(c.agent->getSelectedPair()->Remote, relay);
  auto state = [&](const CandidatePtr& remote) {
    CandidatePairState st = CandidatePairState::kWaiting;
    c.OnLoop([&] {
      auto p = c.agent->findPair(local, remote);
      ASSERT_TRUE(p);
      st = p->state;
    });
    return st;
  };
  ASSERT_EQ(state(direct), CandidatePairState::kFailed);
  ASSERT_EQ(state(lan), CandidatePairState::kFailed);

  // One plain check per failed direct pair, each time it is asked; unanswered, they stay failed.
  for (int round = 0; round < 2; ++round) {
    c.Tick(seconds(1));
    (void)c.Sent();  // the relay's keepalive
    ASSERT_FALSE(c.agent->CheckDirectPairsAgain());
    auto sent = c.Sent();
    std::vector<base::net::AddrPort> to;
    for (const auto& o : sent) {
      EXPECT_TRUE(o.IsRequest());
      EXPECT_FALSE(o.UseCandidate());
      EXPECT_FALSE(o.Nomination());
      to.push_back(o.to);
    }
    std::ranges::sort(to);
    auto want = std::vector<base::net::AddrPort>{direct_ap, lan_ap};
    std::ranges::sort(want);
    EXPECT_EQ(to, want);
    EXPECT_EQ(state(direct), CandidatePairState::kFailed);
  }

  // The direct path opens: its answer revives the pair, the relay stays selected.
  ASSERT_FALSE(c.agent->CheckDirectPairsAgain());
  for (const auto& o : c.Sent()) {
    if (o.to == direct_ap) c.Deliver(Core::Answer(o.m, AP("192.0.2.1:1")), local, o.to);
  }
  EXPECT_EQ(state(direct), CandidatePairState::kSucceeded);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, relay);

  // A succeeded pair is not checked again; the failed one still is.
  ASSERT_FALSE(c.agent->CheckDirectPairsAgain());
  auto sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, lan_ap);

  ASSERT_FALSE(c.agent->RenominateCandidate(local, direct));
  sent = c.Sent();
  ASSERT_EQ(sent.size(), 1u);
  c.Deliver(Core::Answer(sent[0].m, AP("192.0.2.1:1")), local, direct_ap);
  EXPECT_EQ(c.agent->getSelectedPair()->Remote, direct);
}

TEST(AgentRenomination, QualityScores) {
  base::VirtualClock clock;
  auto cand = [](CandidateType t, const char* ip) -> CandidatePtr {
    switch (t) {
      case CandidateType::kHost: return *NewCandidateHost({"", "udp", ip, 1, 1, 0, "", {}, false});
      case CandidateType::kServerReflexive:
        return *NewCandidateServerReflexive({"", "udp", ip, 1, 1, 0, "", "0.0.0.0", 0});
      default: return *NewCandidateRelay({"", "udp", ip, 1, 1, 0, "", "0.0.0.0", 0, "udp", nullptr});
    }
  };
  int next_ip = 2;
  auto pair = [&](CandidateType l, CandidateType r, int rtt_ms, bool fresh) {
    const std::string remote_ip = "10.0.0." + std::to_string(next_ip++);
    auto p = std::make_shared<CandidatePair>(1, true, cand(l, "10.0.0.1"), cand(r, remote_ip.c_str()));
    p->state = CandidatePairState::kSucceeded;
    if (rtt_ms > 0) p->UpdateRoundTripTime(milliseconds(rtt_ms), clock.Now() - seconds(fresh ? 1 : 10));
    return p;
  };
  using T = CandidateType;
  struct Case {
    T l, r;
    int rtt;
    bool fresh;
    double want;
  };
  const std::vector<Case> cases = {
      {T::kHost, T::kHost, 1, true, 120},
      {T::kHost, T::kHost, 100, true, 100},
      {T::kServerReflexive, T::kServerReflexive, 10, true, 60},
      {T::kRelay, T::kRelay, 50, true, 13.0103},
      {T::kHost, T::kHost, 0, false, 70},
      {T::kRelay, T::kHost, 20, true, 61.9897},
      {T::kHost, T::kHost, 100, false, 80},
  };
  for (const auto& tc : cases) {
    EXPECT_NEAR(pairQualityScore(pair(tc.l, tc.r, tc.rtt, tc.fresh).get(), clock.Now()), tc.want,
                1e-3);
  }
  auto waiting = pair(T::kHost, T::kHost, 1, true);
  waiting->state = CandidatePairState::kInProgress;
  EXPECT_EQ(pairQualityScore(waiting.get(), clock.Now()), 0);
  EXPECT_EQ(pairQualityScore(nullptr, clock.Now()), 0);

  Core c;
  c.clock.AdvanceTo(clock.Now());
  auto current = pair(T::kHost, T::kHost, 40, true);
  EXPECT_TRUE(c.agent->shouldRenominate(pair(T::kRelay, T::kHost, 5, true),
                                        pair(T::kHost, T::kHost, 300, false)));
  EXPECT_FALSE(c.agent->shouldRenominate(current, pair(T::kHost, T::kHost, 31, true)));
  EXPECT_TRUE(c.agent->shouldRenominate(current, pair(T::kHost, T::kHost, 29, true)));
  EXPECT_FALSE(c.agent->shouldRenominate(current, current));
  EXPECT_FALSE(c.agent->shouldRenominate(current, nullptr));
  // Quality alone: a stale host pair against a fresh server-reflexive one.
  EXPECT_TRUE(c.agent->shouldRenominate(pair(T::kServerReflexive, T::kServerReflexive, 0, false),
                                        pair(T::kHost, T::kHost, 0, false)));
}

TEST(AgentConn, WritesAndTheirRefusals) {
  Core c;
  auto local = c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  auto conn = c.agent->StartDial(Core::kRemoteUfrag, Core::kRemotePwd);
  ASSERT_TRUE(conn);
  EXPECT_FALSE((*conn)->LocalAddr());
  std::vector<uint8_t> data(19, 0);
  data[4] = 0x21, data[5] = 0x12, data[6] = 0xA4, data[7] = 0x42;
  EXPECT_EQ((*conn)->Write(data).error(), ErrNoCandidatePairs);
  std::vector<uint8_t> stunlike = data;
  stunlike.push_back(0);
  EXPECT_EQ((*conn)->Write(stunlike).error(), errWriteSTUNMessageToIceConn);
  EXPECT_EQ(c.agent->StartDial(Core::kRemoteUfrag, Core::kRemotePwd).error(), ErrMultipleStart);
  EXPECT_EQ(c.agent->Accept(base::Background(), Core::kRemoteUfrag, Core::kRemotePwd).error(),
            ErrMultipleStart);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(c.agent->AwaitConnect(ctx), ErrCanceledByCaller);

  ASSERT_TRUE(Core::Eventually([&] { return !c.Sent().empty(); }));
  (void)c.Sent();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ((*conn)->Write(data).error(), ErrClosed);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ((*conn)->Read(buf).error(), ErrClosed);
  EXPECT_EQ(c.agent->GetLocalUserCredentials().error(), ErrClosed);
  EXPECT_FALSE(c.agent->Close());
  EXPECT_EQ(c.State(), ConnectionState::kClosed);
  (void)local;
}

TEST(AgentConn, AnEmptyRemoteCredentialStartsNothing) {
  Core c;
  EXPECT_EQ(c.agent->StartDial("", Core::kRemotePwd).error(), ErrRemoteUfragEmpty);
  EXPECT_EQ(c.agent->StartDial(Core::kRemoteUfrag, "").error(), ErrRemotePwdEmpty);
  EXPECT_TRUE(c.agent->StartDial(Core::kRemoteUfrag, Core::kRemotePwd));
}

}  // namespace
}  // namespace vantrel::ice
