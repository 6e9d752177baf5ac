#include "rtc/webrtc/agent_options.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Names(const std::vector<namedAgentOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.emplace_back(o.name);
  return out;
}

// An agent built the way the gatherer builds it, on the system network but without sockets of
// multicast DNS.
base::Result<std::shared_ptr<ice::Agent>> Build(SettingEngine s, ICETransportPolicy policy =
                                                                     ICETransportPolicy::kAll,
                                                std::vector<stun::URI> servers = {}) {
  if (s.candidates.MulticastDNSMode == ice::MulticastDNSMode::kUnset) {
    s.candidates.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  }
  auto list = buildAgentOptions(s, servers, policy);
  if (!list) return base::Fail(list.error());
  std::vector<ice::AgentOption> opts;
  for (auto& o : *list) opts.push_back(o.option);
  return ice::Agent::NewAgentWithOptions(opts);
}

const std::vector<std::string> kBase = {
    "WithICELite",      "WithUrls",         "WithPortRange",
    "WithLoggerFactory", "WithInterfaceFilter", "WithIPFilter",
    "WithRemoteIPFilter", "WithNet",        "WithMulticastDNSMode",
    "WithTCPMux",       "WithUDPMux",       "WithProxyDialer",
    "WithBindingRequestHandler"};

std::vector<std::string> Plus(std::vector<std::string> middle) {
  std::vector<std::string> out = kBase;
  out.insert(out.end(), middle.begin(), middle.end());
  out.push_back("WithNetworkTypes");
  return out;
}

TEST(AgentOptions, TheListInOrder) {
  struct Case {
    const char* what;
    std::function<void(SettingEngine&)> set;
    ICETransportPolicy policy;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set", [](SettingEngine&) {}, ICETransportPolicy::kAll, Plus({})},
      {"relay policy", [](SettingEngine&) {}, ICETransportPolicy::kRelay,
       Plus({"WithCandidateTypes"})},
      {"everything",
       [](SettingEngine& s) {
         s.candidates.UsernameFragment = "abcd";
         s.candidates.NAT1To1IPs = {"203.0.113.1"};
         s.timeout.ICEDisconnectedTimeout = 1s;
         s.timeout.ICEFailedTimeout = 2s;
         s.timeout.ICEKeepaliveInterval = 3s;
         s.timeout.ICEHostAcceptanceMinWait = 4s;
         s.timeout.ICESrflxAcceptanceMinWait = 5s;
         s.timeout.ICEPrflxAcceptanceMinWait = 6s;
         s.timeout.ICERelayAcceptanceMinWait = 7s;
         s.timeout.ICESTUNGatherTimeout = 8s;
         s.candidates.MulticastDNSHostName = "me.local";
         s.candidates.IncludeLoopbackCandidate = true;
         s.iceDisableActiveTCP = true;
         s.iceMaxBindingRequests = 3;
         s.iceUseCandidateCheckPriority = true;
         (void)s.SetICERenomination({[](renominationSettings& r) { r.attributeType = 0xC002; }});
       },
       ICETransportPolicy::kNoHost,
       Plus({"WithCandidateTypes", "WithLocalCredentials", "WithAddressRewriteRules",
             "WithDisconnectedTimeout", "WithFailedTimeout", "WithKeepaliveInterval",
             "WithHostAcceptanceMinWait", "WithSrflxAcceptanceMinWait",
             "WithPrflxAcceptanceMinWait", "WithRelayAcceptanceMinWait",
             "WithSTUNGatherTimeout", "WithMulticastDNSHostName", "WithIncludeLoopback",
             "WithDisableActiveTCP", "WithMaxBindingRequests",
             "WithEnableUseCandidateCheckPriority", "WithRenomination",
             "WithNominationAttribute", "WithAutomaticRenomination"})},
      {"manual renomination without an attribute",
       [](SettingEngine& s) { (void)s.SetICERenomination({WithManualRenomination()}); },
       ICETransportPolicy::kAll, Plus({"WithRenomination"})},
  };
  for (const Case& c : cases) {
    SettingEngine s;
    c.set(s);
    auto list = buildAgentOptions(s, {}, c.policy);
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(Names(*list), c.want) << c.what;
  }

  SettingEngine both;
  both.candidates.NAT1To1IPs = {"203.0.113.1"};
  both.candidates.addressRewriteRules = {ice::AddressRewriteRule{{"203.0.113.2"}}};
  auto refused = buildAgentOptions(both, {}, ICETransportPolicy::kAll);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "address rewrite rules cannot be combined with NAT1To1IPs");
}

TEST(AgentOptions, ConversionsTable) {
  using CT = ice::CandidateType;
  EXPECT_EQ(resolveCandidateTypes(true, ICETransportPolicy::kRelay), std::vector<CT>{CT::kHost});
  EXPECT_EQ(resolveCandidateTypes(false, ICETransportPolicy::kRelay), std::vector<CT>{CT::kRelay});
  EXPECT_EQ(resolveCandidateTypes(false, ICETransportPolicy::kNoHost),
            (std::vector<CT>{CT::kServerReflexive, CT::kRelay}));
  EXPECT_TRUE(resolveCandidateTypes(false, ICETransportPolicy::kAll).empty());

  using M = ice::MulticastDNSMode;
  for (auto [in, out] : {std::pair{M::kUnset, M::kQueryOnly}, std::pair{M::kQueryOnly, M::kQueryOnly},
                         std::pair{M::kDisabled, M::kDisabled},
                         std::pair{M::kQueryAndGather, M::kQueryAndGather},
                         std::pair{static_cast<M>(7), M::kQueryOnly}}) {
    EXPECT_EQ(sanitizedMDNSMode(in), out);
  }

  EXPECT_EQ(resolveNAT1To1CandidateType(ICECandidateType::kHost), CT::kHost);
  EXPECT_EQ(resolveNAT1To1CandidateType(ICECandidateType::kSrflx), CT::kServerReflexive);
  EXPECT_EQ(resolveNAT1To1CandidateType(ICECandidateType::kRelay), CT::kUnspecified);

  auto rules = legacyNAT1To1AddressRewriteRules({"198.51.100.1/10.0.0.1", "198.51.100.2"},
                                                CT::kServerReflexive);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].External, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(rules[0].Local, "10.0.0.1");
  EXPECT_EQ(rules[0].AsCandidateType, CT::kServerReflexive);
  EXPECT_EQ(rules[1].External, (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(rules[1].Local, "");
  EXPECT_EQ(rules[1].AsCandidateType, CT::kServerReflexive);
  EXPECT_TRUE(legacyNAT1To1AddressRewriteRules({}, CT::kHost).empty());
}

// What the options do to an agent built from them.
TEST(AgentOptions, AgentsBuiltFromThem) {
  auto plain = Build({});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->networkTypes(),
            (std::vector<ice::NetworkType>{ice::NetworkType::kUDP4, ice::NetworkType::kUDP6}));
  EXPECT_EQ((*plain)->nominationAttribute(), 0xC001);
  EXPECT_FALSE((*plain)->enableRenomination());

  SettingEngine lite;
  lite.candidates.ICELite = true;
  auto a = Build(lite, ICETransportPolicy::kRelay);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->candidateTypes(), std::vector<ice::CandidateType>{ice::CandidateType::kHost});

  auto relay = Build({}, ICETransportPolicy::kRelay);
  ASSERT_TRUE(relay);
  bool known;
  EXPECT_EQ((*relay)->acceptanceMinWait(ice::CandidateType::kRelay, &known), base::Duration(2s));
  SettingEngine relay_wait;
  relay_wait.SetRelayAcceptanceMinWait(100ms);
  auto relay2 = Build(relay_wait, ICETransportPolicy::kRelay);
  ASSERT_TRUE(relay2);
  EXPECT_EQ((*relay2)->acceptanceMinWait(ice::CandidateType::kRelay, &known),
            base::Duration(100ms));

  SettingEngine short_ufrag;
  short_ufrag.candidates.UsernameFragment = "ab";
  auto e = Build(short_ufrag);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "local username fragment is less than 24 bits long");
  SettingEngine wide_ufrag;
  wide_ufrag.candidates.UsernameFragment = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three é
  EXPECT_TRUE(Build(wide_ufrag));

  SettingEngine manual;
  ASSERT_FALSE(manual.SetICERenomination({WithManualRenomination()}));
  auto m = Build(manual);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->enableRenomination());
  EXPECT_FALSE((*m)->automaticRenomination());
  EXPECT_EQ((*m)->nominationAttribute(), 0xC001);

  SettingEngine automatic;
  ASSERT_FALSE(automatic.SetICERenomination());
  auto au = Build(automatic);
  ASSERT_TRUE(au);
  EXPECT_TRUE((*au)->automaticRenomination());
  EXPECT_EQ((*au)->renominationInterval(), base::Duration(3s));

  SettingEngine types;
  types.candidates.ICENetworkTypes = {NetworkType::kUDP4, NetworkType::kUDP4, NetworkType::kTCP4};
  auto t = Build(types);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->networkTypes(),
            (std::vector<ice::NetworkType>{ice::NetworkType::kUDP4, ice::NetworkType::kTCP4}));
  types.candidates.ICENetworkTypes = {static_cast<NetworkType>(9)};
  auto bad = Build(types);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid transport protocol type");

  SettingEngine mdns;
  mdns.candidates.MulticastDNSHostName = "a.b.local";
  auto badname = Build(mdns);
  ASSERT_FALSE(badname);
  EXPECT_TRUE(base::Is(badname.error(), ice::ErrInvalidMulticastDNSHostName));
}

}  // namespace
}  // namespace vantrel::webrtc
