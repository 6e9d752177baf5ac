#include "rtc/webrtc/ice_candidate.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/ice_enums.h"

namespace vantrel::webrtc {
namespace {

ice::CandidatePtr Line(std::string_view line) {
  auto c = ice::UnmarshalCandidate(line);
  EXPECT_TRUE(c) << line << ": " << c.error().Message();
  return c ? *c : nullptr;
}

TEST(IceCandidate, FromTheAgentsCandidate) {
  auto host = newICECandidateFromICE(
      *Line("candidate:4039356076 1 udp 2113937151 192.0.2.7 54232 typ host generation 0 "
            "network-cost 999"),
      "0", 3);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->Foundation, "4039356076");
  EXPECT_EQ(host->Priority, 2113937151u);
  EXPECT_EQ(host->Address, "192.0.2.7");
  EXPECT_EQ(host->Protocol, ICEProtocol::kUDP);
  EXPECT_EQ(host->Port, 54232);
  EXPECT_EQ(host->Typ, ICECandidateType::kHost);
  EXPECT_EQ(host->Component, 1);
  EXPECT_EQ(host->RelatedAddress, "");
  EXPECT_EQ(host->RelatedPort, 0);
  EXPECT_EQ(host->TCPType, "");
  EXPECT_EQ(host->SDPMid, "0");
  EXPECT_EQ(host->SDPMLineIndex, 3);
  EXPECT_EQ(host->extensions, "generation 0 network-cost 999");
  EXPECT_FALSE(host->statsID.empty());

  auto srflx = newICECandidateFromICE(
      *Line("842163049 2 udp 1677729535 203.0.113.9 3478 typ srflx raddr 10.0.0.2 rport 5000"), "a",
      0);
  ASSERT_TRUE(srflx) << srflx.error().Message();
  EXPECT_EQ(srflx->Typ, ICECandidateType::kSrflx);
  EXPECT_EQ(srflx->Component, 2);
  EXPECT_EQ(srflx->RelatedAddress, "10.0.0.2");
  EXPECT_EQ(srflx->RelatedPort, 5000);

  auto tcp = newICECandidateFromICE(
      *Line("1 1 TCP 1518280447 2001:db8::1 9 typ host tcptype active"), "0", 0);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_EQ(tcp->Protocol, ICEProtocol::kTCP);
  EXPECT_EQ(tcp->TCPType, "active");

  auto relay = newICECandidateFromICE(
      *Line("2 1 udp 16777215 198.51.100.1 61000 typ relay raddr 203.0.113.9 rport 3478"), "0", 0);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Typ, ICECandidateType::kRelay);

  // A browser's host candidate hidden behind a multicast-DNS name.
  auto mdns = newICECandidateFromICE(
      *Line("3 1 udp 2113937151 7919983c-8f72-4fe3-a3bf-31c0a06ff7b0.local 54232 typ host"), "0",
      0);
  ASSERT_TRUE(mdns) << mdns.error().Message();
  EXPECT_EQ(mdns->Address, "7919983c-8f72-4fe3-a3bf-31c0a06ff7b0.local");
}

TEST(IceCandidate, Enumerations) {
  EXPECT_EQ(String(ICECandidateType::kPrflx), "prflx");
  EXPECT_EQ(String(static_cast<ICECandidateType>(0)), "unknown");
  EXPECT_EQ(String(ICEProtocol::kTCP), "tcp");
  EXPECT_EQ(*NewICEProtocol("UDP"), ICEProtocol::kUDP);
  EXPECT_EQ(NewICEProtocol("Unknown").error().Message(), "unknown protocol: Unknown");
  EXPECT_EQ(*NewICECandidateType("relay"), ICECandidateType::kRelay);
  auto upper = NewICECandidateType("HOST");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "unknown candidate type: HOST");
  EXPECT_TRUE(base::Is(upper.error(), errICECandidateTypeUnknown));
  EXPECT_EQ(convertTypeFromICE(ice::CandidateType::kUnspecified).error().Message(),
            "unknown candidate type: Unknown candidate type");
  EXPECT_EQ(setExtensions({{"a", "1"}, {"b", ""}, {"c", "3"}}), "a 1 b  c 3");
  EXPECT_EQ(setExtensions({}), "");
}

TEST(IceCandidate, BackToTheAgent) {
  // Every kind goes back and forth; extensions and the TCP type survive.
  for (std::string_view line : {
           "4039356076 1 udp 2113937151 192.0.2.7 54232 typ host generation 0 network-cost 999",
           "842163049 2 udp 1677729535 203.0.113.9 3478 typ srflx raddr 10.0.0.2 rport 5000",
           "9 1 udp 1845501695 203.0.113.9 3478 typ prflx raddr 0.0.0.0 rport 0",
           "2 1 udp 16777215 198.51.100.1 61000 typ relay raddr 203.0.113.9 rport 3478",
           "1 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active",
       }) {
    SCOPED_TRACE(line);
    auto rec = newICECandidateFromICE(*Line(line), "0", 0);
    ASSERT_TRUE(rec) << rec.error().Message();
    auto back = rec->ToICE();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ((*back)->Marshal(), Line(line)->Marshal());
    EXPECT_EQ((*back)->ID(), rec->statsID);
    EXPECT_EQ(rec->String(), (*back)->String());
    EXPECT_EQ(rec->ToJSON().Candidate, "candidate:" + (*back)->Marshal());
  }

  // A server-reflexive record takes its TCP type from its extensions only.
  ICECandidate srflx;
  srflx.Typ = ICECandidateType::kSrflx;
  srflx.Protocol = ICEProtocol::kTCP;
  srflx.Address = "203.0.113.9";
  srflx.Port = 9;
  srflx.Component = 1;
  srflx.RelatedAddress = "10.0.0.1";
  srflx.TCPType = "passive";
  auto c = srflx.ToICE();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->GetTCPType(), ice::TCPType::kUnspecified);
  srflx.extensions = "tcptype passive";
  c = srflx.ToICE();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->GetTCPType(), ice::TCPType::kPassive);

  // A host record's TCP type is read in any case.
  ICECandidate host = srflx;
  host.Typ = ICECandidateType::kHost;
  host.extensions = "";
  host.TCPType = "SO";
  c = host.ToICE();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->GetTCPType(), ice::TCPType::kSimultaneousOpen);
}

TEST(IceCandidate, UnknownTypeAndTheFallbacks) {
  ICECandidate rec;
  rec.SDPMid = "audio";
  rec.SDPMLineIndex = 2;
  auto c = rec.ToICE();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "unknown candidate type: unknown");
  ICECandidateInit init = rec.ToJSON();
  EXPECT_EQ(init.Candidate, "candidate:");
  EXPECT_EQ(init.SDPMid, "audio");
  EXPECT_EQ(init.SDPMLineIndex, 2);
  EXPECT_FALSE(init.UsernameFragment);
  // The copy is the record's as it was.
  rec.SDPMid = "video";
  EXPECT_EQ(init.SDPMid, "audio");
  EXPECT_EQ(rec.String(),
            "webrtc.ICECandidate{statsID:\"\", Foundation:\"\", Priority:0x0, Address:\"\", "
            "Protocol:0, Port:0x0, Typ:0, Component:0x0, RelatedAddress:\"\", RelatedPort:0x0, "
            "TCPType:\"\", SDPMid:\"video\", SDPMLineIndex:0x2, extensions:\"\"} failed to convert "
            "to ICE: unknown candidate type: unknown");

  // An agent candidate of no known network does not convert.
  auto host = ice::NewCandidateHost({.Network = "udp", .Address = "192.0.2.1", .Port = 1});
  ASSERT_TRUE(host);
  EXPECT_TRUE(newICECandidateFromICE(**host, "", 0));
  EXPECT_EQ(getCandidateType(ice::CandidateType::kRelay).value(), ICECandidateType::kRelay);
  EXPECT_EQ(getCandidateType(ice::CandidateType::kUnspecified).error().Message(),
            "cannot convert ice.CandidateType into webrtc.ICECandidateType, invalid type: "
            "Unknown candidate type");
  auto list = newICECandidatesFromICE({*host, *host}, "0", 1);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(IceCandidate, ExtensionTexts) {
  struct Case {
    std::string text;
    std::vector<ice::CandidateExtension> want;
    bool fails;
  } cases[] = {
      {"a 1 b 2", {{"a", "1"}, {"b", "2"}}, false},
      {"a", {{"a", ""}}, false},
      {"a  b 2", {{"a", ""}, {"b", "2"}}, false},
      {" a 1", {{"a", "1"}}, false},
      {"a 1 ", {{"a", "1"}}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("/" + c.text + "/");
    auto host = *ice::NewCandidateHost({.Network = "udp", .Address = "192.0.2.1", .Port = 1});
    base::Error err = exportExtensions(c.text, *host);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    if (!c.fails) { EXPECT_EQ(host->Extensions(), c.want); }
  }
  // What setExtensions writes comes back as the same pairs.
  std::vector<ice::CandidateExtension> pairs = {{"x", "1"}, {"y", ""}, {"z", "3"}};
  auto host = *ice::NewCandidateHost({.Network = "udp", .Address = "192.0.2.1", .Port = 1});
  ASSERT_FALSE(exportExtensions(setExtensions(pairs), *host));
  EXPECT_EQ(host->Extensions(), pairs);
}

TEST(IceCandidate, PairsAndSignalingForm) {
  ICECandidate x, y;
  x.statsID = "x";
  y.statsID = "y";
  auto p = NewICECandidatePair(&x, &y);
  EXPECT_EQ(p.statsID, "x-y");
  EXPECT_EQ(String(static_cast<const ICECandidatePair*>(nullptr)), "<nil>");
  EXPECT_TRUE(String(&p).starts_with("(local) webrtc.ICECandidate{statsID:\"x\""));

  ICECandidateInit init{"candidate:1 1 udp 1 192.0.2.1 1 typ host", "0", 0, std::nullopt};
  EXPECT_EQ(MarshalJSON(init),
            "{\"candidate\":\"candidate:1 1 udp 1 192.0.2.1 1 typ host\",\"sdpMid\":\"0\","
            "\"sdpMLineIndex\":0,\"usernameFragment\":null}");
  ICECandidateInit back;
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(init), &back));
  EXPECT_EQ(back, init);
  ASSERT_FALSE(
      UnmarshalJSON(R"({"CANDIDATE":"c","sdpmid":null,"usernameFragment":"u","x":1})", &back));
  EXPECT_EQ(back.Candidate, "c");
  EXPECT_FALSE(back.SDPMid);
  EXPECT_EQ(back.UsernameFragment, "u");
  EXPECT_TRUE(UnmarshalJSON(R"({"sdpMLineIndex":70000})", &back));
  EXPECT_TRUE(UnmarshalJSON(R"({"candidate":5})", &back));
  EXPECT_TRUE(UnmarshalJSON("[]", &back));
  EXPECT_FALSE(UnmarshalJSON("null", &back));
}

TEST(IceEnums, TextForms) {
  EXPECT_EQ(String(ICETransportState::kFailed), "failed");
  EXPECT_EQ(String(static_cast<ICETransportState>(5)), "failed");
  EXPECT_EQ(String(static_cast<ICEConnectionState>(5)), "disconnected");
  EXPECT_EQ(String(static_cast<ICETransportState>(6)), "disconnected");
  EXPECT_EQ(String(static_cast<ICEConnectionState>(6)), "failed");
  EXPECT_EQ(String(static_cast<ICEConnectionState>(8)), "unknown");
  EXPECT_EQ(UnmarshalICETransportState("checking"), ICETransportState::kChecking);
  EXPECT_EQ(UnmarshalICETransportState("Checking"), ICETransportState::kUnknown);
  EXPECT_EQ(MarshalText(ICETransportState::kClosed), "closed");
  EXPECT_EQ(String(ICEGathererState::kComplete), "complete");
  EXPECT_EQ(MarshalText(ICERole::kControlled), "controlled");
  EXPECT_EQ(UnmarshalICERole("CONTROLLING"), ICERole::kUnknown);
  EXPECT_EQ(UnmarshalICERole("controlling"), ICERole::kControlling);

  auto seven = static_cast<ICECredentialType>(7);
  EXPECT_EQ(String(seven), "unknown");
  EXPECT_EQ(MarshalJSON(seven), "\"unknown\"");
  ICECredentialType t = ICECredentialType::kOauth;
  EXPECT_FALSE(UnmarshalJSON("\"password\"", &t));
  EXPECT_EQ(t, ICECredentialType::kPassword);
  base::Error err = UnmarshalJSON("\"OAuth\"", &t);
  EXPECT_TRUE(base::Is(err, errInvalidICECredentialTypeString));
  EXPECT_EQ(err.Message(), "invalid ICECredentialType: (OAuth)");
  EXPECT_EQ(t, ICECredentialType::kPassword);
  EXPECT_TRUE(UnmarshalJSON("1", &t));

  for (auto [text, want] : std::vector<std::pair<std::string, ICETransportPolicy>>{
           {"\"relay\"", ICETransportPolicy::kRelay},
           {"\"nohost\"", ICETransportPolicy::kNoHost},
           {"\"all\"", ICETransportPolicy::kAll},
           {"\"ALL\"", ICETransportPolicy::kAll},
           {"\"Relay\"", ICETransportPolicy::kAll},
           {"\"bogus\"", ICETransportPolicy::kAll}}) {
    ICETransportPolicy p = ICETransportPolicy::kNoHost;
    EXPECT_FALSE(UnmarshalJSON(text, &p)) << text;
    EXPECT_EQ(p, want) << text;
  }
  EXPECT_EQ(MarshalJSON(ICETransportPolicy::kNoHost), "\"nohost\"");
}

}  // namespace
}  // namespace vantrel::webrtc
