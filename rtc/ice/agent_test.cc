// Building, configuring, restarting and closing an agent.
#include <gtest/gtest.h>

#include "rtc/ice/agent_testutil.h"

namespace vantrel::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A configuration that builds quickly and quietly: udp4 only, no multicast DNS.
AgentConfig Quiet() {
  AgentConfig c;
  c.NetworkTypes = {NetworkType::kUDP4};
  c.MulticastDNSMode = MulticastDNSMode::kDisabled;
  c.LoggerFactory = std::make_shared<base::LoggerFactory>(base::NullSink());
  return c;
}

AddressRewriteRule ExternalOnly(std::string ip) {
  AddressRewriteRule r;
  r.External = {std::move(ip)};
  return r;
}

Error Build(AgentConfig config, std::vector<AgentOption> opts = {}) {
  auto a = Agent::newAgentFromConfig(config, opts);
  if (!a) return a.error();
  EXPECT_FALSE((*a)->Close());
  return {};
}

TEST(AgentConstruction, ConfigurationErrors) {
  auto stun_url = *stun::URI::Parse("stun:stun.example.org:3478");
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> edit;
    std::vector<AgentOption> opts;
    Error want;  // empty: builds
  };
  const Case cases[] = {
      {"port range reversed", [](AgentConfig& c) { c.PortMin = 5000, c.PortMax = 4000; }, {}, ErrPort},
      {"port range equal", [](AgentConfig& c) { c.PortMin = 5000, c.PortMax = 5000; }, {}, {}},
      {"network type 9", [](AgentConfig& c) { c.NetworkTypes = {NetworkType(9)}; }, {}, ErrProtoType},
      {"mdns name host.local", [](AgentConfig& c) { c.MulticastDNSHostName = "host.local"; }, {}, {}},
      {"mdns name a.b.local", [](AgentConfig& c) { c.MulticastDNSHostName = "a.b.local"; }, {},
       ErrInvalidMulticastDNSHostName},
      {"mdns name host.lan", [](AgentConfig& c) { c.MulticastDNSHostName = "host.lan"; }, {},
       ErrInvalidMulticastDNSHostName},
      {"mdns name local", [](AgentConfig& c) { c.MulticastDNSHostName = "local"; }, {},
       ErrInvalidMulticastDNSHostName},
      {"lite with every type", [](AgentConfig& c) { c.Lite = true; }, {},
       ErrLiteUsingNonHostCandidates},
      {"lite with host", [](AgentConfig& c) { c.Lite = true, c.CandidateTypes = {CandidateType::kHost}; },
       {}, {}},
      {"urls without srflx or relay",
       [&](AgentConfig& c) { c.Urls = {stun_url}, c.CandidateTypes = {CandidateType::kHost}; }, {},
       ErrUselessUrlsProvided},
      {"two ipv4 catch-alls", [](AgentConfig& c) { c.NAT1To1IPs = {"1.2.3.4", "5.6.7.8"}; }, {},
       ErrInvalidNAT1To1IPMapping},
      {"ipv4 and ipv6 catch-alls", [](AgentConfig& c) { c.NAT1To1IPs = {"1.2.3.4", "::1"}; }, {}, {}},
      {"three parts", [](AgentConfig& c) { c.NAT1To1IPs = {"1.2.3.4/10.0.0.1/10.0.0.2"}; }, {},
       ErrInvalidNAT1To1IPMapping},
      {"blank before the slash", [](AgentConfig& c) { c.NAT1To1IPs = {"1.2.3.4 /10.0.0.1"}; }, {},
       ErrInvalidNAT1To1IPMapping},
      {"blanks around the local part", [](AgentConfig& c) { c.NAT1To1IPs = {" 1.2.3.4/ 10.0.0.1 "}; },
       {}, {}},
      {"host rewrite without host candidates",
       [](AgentConfig& c) {
         c.NAT1To1IPs = {"1.2.3.4"}, c.CandidateTypes = {CandidateType::kRelay};
       },
       {}, ErrIneffectiveNAT1To1IPMappingHost},
      {"srflx rewrite without srflx candidates",
       [](AgentConfig& c) {
         c.NAT1To1IPs = {"1.2.3.4"}, c.NAT1To1IPCandidateType = CandidateType::kServerReflexive,
         c.CandidateTypes = {CandidateType::kHost};
       },
       {}, ErrIneffectiveNAT1To1IPMappingSrflx},
      {"prflx rewrite", [](AgentConfig& c) {
         c.NAT1To1IPs = {"1.2.3.4"}, c.NAT1To1IPCandidateType = CandidateType::kPeerReflexive;
       }, {}, ErrUnsupportedNAT1To1IPCandidateType},
      {"short ufrag", [](AgentConfig& c) { c.LocalUfrag = "ab"; }, {}, ErrLocalUfragInsufficientBits},
      {"short password", [](AgentConfig& c) { c.LocalPwd = "0123456789abcde"; }, {},
       ErrLocalPwdInsufficientBits},
      {"no generator", nullptr, {WithRenomination(nullptr)}, ErrInvalidNominationValueGenerator},
      {"nomination attribute 0", nullptr, {WithNominationAttribute(0)},
       ErrInvalidNominationAttribute},
      {"bad rewrite rule option", nullptr, {WithAddressRewriteRules({ExternalOnly("10.0.0.0/8")})},
       ErrInvalidNAT1To1IPMapping},
      {"options stop at the first failure", nullptr,
       {WithNetworkTypes({NetworkType(0)}), WithNominationAttribute(0)}, ErrProtoType},
  };
  for (const auto& c : cases) {
    AgentConfig config = Quiet();
    if (c.edit) c.edit(config);
    Error got = Build(config, c.opts);
    if (c.want) {
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got.Message();
      EXPECT_EQ(got.Message(), c.want.Message()) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    }
  }
}

TEST(AgentConstruction, DefaultsAndWhatTheOptionsChange) {
  auto a = *Agent::newAgentFromConfig(Quiet(), {});
  EXPECT_EQ(a->disconnectedTimeout(), seconds(5));
  EXPECT_EQ(a->failedTimeout(), seconds(25));
  EXPECT_EQ(a->keepaliveInterval(), seconds(2));
  EXPECT_EQ(a->checkInterval(), milliseconds(200));
  EXPECT_EQ(a->maxBindingRequests(), 7);
  EXPECT_EQ(a->stunGatherTimeout(), seconds(5));
  EXPECT_EQ(a->nominationAttribute(), 0xC001);
  EXPECT_EQ(a->renominationInterval(), seconds(3));
  EXPECT_FALSE(a->enableRenomination());
  EXPECT_EQ(a->candidateTypes(), (std::vector<CandidateType>{CandidateType::kHost,
                                                             CandidateType::kServerReflexive,
                                                             CandidateType::kRelay}));
  bool known = false;
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kHost, &known), base::Duration::zero());
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kServerReflexive, &known), milliseconds(500));
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kPeerReflexive, &known), seconds(1));
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kRelay, &known), seconds(2));
  EXPECT_EQ(a->connectionState(), ConnectionState::kNew);
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kNew);
  EXPECT_FALSE(a->Close());

  // The relay wait is 0 for a relay-only configuration record, and only for that: a candidate
  // type option applied afterwards does not change it. A zero that is given wins over a default.
  AgentConfig relay_only = Quiet();
  relay_only.CandidateTypes = {CandidateType::kRelay};
  a = *Agent::newAgentFromConfig(relay_only, {});
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kRelay, &known), base::Duration::zero());
  EXPECT_FALSE(a->Close());
  AgentConfig mixed = Quiet();
  mixed.CandidateTypes = {CandidateType::kHost, CandidateType::kRelay};
  mixed.DisconnectedTimeout = base::Duration::zero();
  a = *Agent::newAgentFromConfig(mixed, {WithCandidateTypes({CandidateType::kRelay})});
  EXPECT_EQ(a->acceptanceMinWait(CandidateType::kRelay, &known), seconds(2));
  EXPECT_EQ(a->disconnectedTimeout(), base::Duration::zero());
  EXPECT_FALSE(a->Close());

  AgentConfig dup = Quiet();
  dup.NetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP4, NetworkType::kTCP4};
  a = *Agent::newAgentFromConfig(
      dup, {WithAutomaticRenomination(base::Duration::zero()), WithNominationAttribute(0xC002),
            WithMaxBindingRequests(3)});
  EXPECT_EQ(a->networkTypes(), (std::vector<NetworkType>{NetworkType::kUDP4, NetworkType::kTCP4}));
  EXPECT_TRUE(a->automaticRenomination());
  EXPECT_EQ(a->renominationInterval(), seconds(3));  // a zero interval keeps the default
  EXPECT_EQ(a->nominationAttribute(), 0xC002);
  EXPECT_EQ(a->maxBindingRequests(), 3);

  // Once built, only the server list may still change.
  Error err = a->UpdateOptions({WithICELite(true)});
  EXPECT_TRUE(base::Is(err, ErrAgentOptionNotUpdatable)) << err.Message();
  EXPECT_FALSE(a->lite());
  auto url = *stun::URI::Parse("stun:stun.example.org");
  EXPECT_FALSE(a->UpdateOptions({WithUrls({url})}));
  EXPECT_EQ(a->urls().size(), 1u);
  EXPECT_FALSE(a->Close());
}

TEST(AgentConstruction, RestartCredentialsAndWhatItClears) {
  testing::Core c;
  // Empty credentials become 16 and 32 random letters.
  ASSERT_FALSE(c.agent->Restart("", ""));
  auto creds = *c.agent->GetLocalUserCredentials();
  EXPECT_EQ(creds.first.size(), 16u);
  EXPECT_EQ(creds.second.size(), 32u);
  for (char ch : creds.first + creds.second) EXPECT_TRUE(std::isalpha(static_cast<uint8_t>(ch)));
  auto again = *c.agent->GetLocalUserCredentials();
  EXPECT_EQ(again, creds);

  // Lengths count characters: three two-byte letters are a valid ufrag, two are not.
  EXPECT_TRUE(base::Is(c.agent->Restart("éé", "0123456789abcdef"), ErrLocalUfragInsufficientBits));
  EXPECT_TRUE(base::Is(c.agent->Restart("abc", "0123456789abcde"), ErrLocalPwdInsufficientBits));
  EXPECT_EQ(*c.agent->GetLocalUserCredentials(), creds);  // a refused restart changes nothing
  ASSERT_FALSE(c.agent->Restart("ééé", "0123456789abcdef"));

  // A restart while New leaves the state New.
  EXPECT_EQ(c.State(), ConnectionState::kNew);

  // With checks running: candidates, pairs, remote credentials go; Checking again.
  c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  c.Begin(true);
  c.Step();
  ASSERT_FALSE(c.agent->setGatheringState(GatheringState::kComplete));
  ASSERT_FALSE(c.agent->Restart("", ""));
  EXPECT_EQ(c.State(), ConnectionState::kChecking);
  EXPECT_EQ(c.agent->GetGatheringState(), GatheringState::kNew);
  EXPECT_EQ(*c.agent->GetRemoteUserCredentials(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(c.agent->GetLocalCandidates()->empty());
  EXPECT_TRUE(c.agent->GetRemoteCandidates()->empty());
  c.OnLoop([&] {
    EXPECT_TRUE(c.agent->checklist().empty());
    EXPECT_EQ(c.agent->pendingBindingRequestCount(), 0u);
  });
}

TEST(AgentConstruction, CloseTwiceThenEverythingSaysClosed) {
  testing::Core c;
  c.AddLocal("10.0.0.1", 1000);
  ASSERT_FALSE(c.agent->Close());
  EXPECT_FALSE(c.agent->Close());
  EXPECT_FALSE(c.agent->GracefulClose());
  EXPECT_TRUE(base::Is(c.agent->GetLocalUserCredentials().error(), ErrClosed));
  EXPECT_EQ(c.agent->GetLocalUserCredentials().error().Message(), "the agent is closed");
  EXPECT_TRUE(base::Is(c.agent->Restart("", ""), ErrClosed));
  EXPECT_TRUE(base::Is(c.agent->UpdateOptions({WithUrls({})}), ErrClosed));
  EXPECT_EQ(c.State(), ConnectionState::kClosed);
  // The last state the handler hears is Closed.
  EXPECT_TRUE(testing::Core::Eventually([&] {
    auto states = c.States();
    return !states.empty() && states.back() == ConnectionState::kClosed;
  }));
}

// Data packets queue for the connection's reads until a handler takes them: first what was
// queued, in order, then each batch as it arrives, counted as received. Without the handler they
// queue again; a closed agent hands nothing over.
TEST(AgentReceive, HandlerTakesQueuedThenArrivingPackets) {
  testing::Core c;
  Conn conn(c.agent);
  using Packets = std::vector<std::vector<uint8_t>>;
  const std::vector<uint8_t> p1{1}, p2{2, 2}, p3{3}, p4{4};
  const std::span<const uint8_t> first[] = {p1, p2};
  ASSERT_EQ(*c.agent->WriteBatchToBuffer(first), 2u);
  std::mutex mu;
  Packets got;
  auto take = [&](std::span<const std::span<const uint8_t>> pkts) {
    std::lock_guard lk(mu);
    for (const auto& p : pkts) got.emplace_back(p.begin(), p.end());
  };
  conn.SetPacketHandler(take);
  ASSERT_TRUE(c.agent->WriteToBuffer(p3));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (Packets{p1, p2, p3}));
  }
  EXPECT_EQ(conn.BytesReceived(), 4u);
  std::vector<uint8_t> buf(16);
  ASSERT_FALSE(conn.SetReadDeadline(base::RealClock().Now() - seconds(1)));
  EXPECT_TRUE(base::Is(conn.Read(buf).error(), base::net::kErrDeadlineExceeded));
  ASSERT_FALSE(conn.SetReadDeadline({}));

  conn.SetPacketHandler(nullptr);
  ASSERT_TRUE(c.agent->WriteToBuffer(p4));
  auto n = conn.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), p4);

  conn.SetPacketHandler(take);
  ASSERT_FALSE(c.agent->Close());
  EXPECT_FALSE(c.agent->WriteToBuffer(p4));
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 3u);
}

// An agent whose callers drop it without Close is closed and then freed, although its check
// task and its candidate's receive loop were running: its socket is free for others again.
TEST(AgentConstruction, DroppedWithoutCloseEnds) {
  AgentConfig config = Quiet();
  config.CandidateTypes = {CandidateType::kHost};
  config.IncludeLoopback = true;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  auto made = Agent::newAgentFromConfig(config, {});
  ASSERT_TRUE(made) << made.error().Message();
  std::shared_ptr<Agent> a = std::move(*made);
  auto gathered = std::make_shared<base::Signal>();
  a->OnCandidate([gathered](const CandidatePtr& c) {
    if (!c) gathered->Raise();
  });
  ASSERT_FALSE(a->GatherCandidates());
  ASSERT_TRUE(gathered->WaitFor(testing::kPatience));
  auto locals = a->GetLocalCandidates();
  ASSERT_TRUE(locals);
  ASSERT_EQ(locals->size(), 1u);
  const std::string bound = "127.0.0.1:" + std::to_string((*locals)[0]->Port());
  ASSERT_TRUE(a->StartDial("remoteufrag", "remotepassword-0123456789"));
  EXPECT_FALSE(base::net::ListenPacket("udp4", bound));

  std::weak_ptr<Agent> agent = a->weak_from_this();
  a.reset();
  EXPECT_TRUE(testing::Eventually([&] { return agent.expired(); }));
  auto again = base::net::ListenPacket("udp4", bound);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(AgentEvents, HandlersRunOffTheLoopAndABlockedOneHoldsUpOnlyItsKind) {
  testing::Core c;
  base::Signal release;
  std::mutex mu;
  std::vector<ConnectionState> states;
  std::vector<std::string> candidates;  // "" for the end of gathering
  size_t pairs_seen_in_handler = 0;
  c.agent->OnConnectionStateChange([&](ConnectionState s) {
    // Statistics run on the loop: asked from the loop itself this would wait forever.
    auto stats = c.agent->GetCandidatePairsStats();
    release.Wait();
    std::lock_guard lk(mu);
    states.push_back(s);
    pairs_seen_in_handler = stats.size();
  });
  c.agent->OnCandidate([&](const CandidatePtr& cand) {
    std::lock_guard lk(mu);
    candidates.push_back(cand ? std::to_string(cand->Port()) : "");
  });

  c.AddRemote("10.0.0.9", 9000);
  c.Begin(true);  // Checking: its handler now waits
  for (int port : {1001, 1002, 1003}) c.AddLocal("10.0.0.1", port);
  ASSERT_FALSE(c.agent->setGatheringState(GatheringState::kComplete));
  EXPECT_TRUE(testing::Core::Eventually([&] {
    std::lock_guard lk(mu);
    return candidates.size() == 4;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(candidates, (std::vector<std::string>{"1001", "1002", "1003", ""}));
    EXPECT_TRUE(states.empty());
  }
  release.Raise();
  ASSERT_FALSE(c.agent->GracefulClose());
  // A graceful close has waited for every queued handler, the Closed state's included.
  std::lock_guard lk(mu);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::kChecking,
                                                  ConnectionState::kClosed}));
  EXPECT_EQ(pairs_seen_in_handler, 0u);  // asked once closed: empty, and no wait
}

TEST(AgentEvents, StatisticsOfAClosedAgentAreEmptyAndLogged) {
  testing::Core c;
  c.AddLocal("10.0.0.1", 1000);
  c.AddRemote("10.0.0.2", 2000);
  auto [none, selected] = c.agent->GetSelectedCandidatePairStats();
  EXPECT_FALSE(selected);
  auto pairs = c.agent->GetCandidatePairsStats();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].State, CandidatePairState::kWaiting);
  EXPECT_EQ(pairs[0].FirstResponseTimestamp, base::Time{});
  EXPECT_EQ(pairs[0].CurrentRoundTripTime, 0);
  EXPECT_EQ(c.agent->GetLocalCandidatesStats().size(), 1u);

  ASSERT_FALSE(c.agent->Close());
  EXPECT_TRUE(c.agent->GetCandidatePairsStats().empty());
  EXPECT_FALSE(c.agent->GetSelectedCandidatePairStats().second);
  EXPECT_TRUE(c.agent->GetRemoteCandidatesStats().empty());
  EXPECT_TRUE(c.Logged("Failed to get candidate pairs stats: %v"));
  EXPECT_TRUE(c.Logged("Failed to get selected candidate pair stats: %v"));
  EXPECT_TRUE(c.Logged("Failed to get candidate pair stats: %v"));
}

}  // namespace
}  // namespace vantrel::ice
