#include "rtc/webrtc/ice_candidate.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/errors.h"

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
      *Line("842163049 2 udp 1677729535 203.0.113.9 3478 typ srflx raddr 10.0.0.2 rport 5000"),
      "a", 0);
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

}  // namespace
}  // namespace vantrel::webrtc
