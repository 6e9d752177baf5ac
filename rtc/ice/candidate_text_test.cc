#include <gtest/gtest.h>

#include <fstream>

#include "rtc/ice/candidate.h"

namespace vantrel::ice {
namespace {

TEST(CandidateText, RoundTripsAndFields) {
  auto c = UnmarshalCandidate("1 1 udp 100 10.0.0.1 5000 typ host");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Type(), CandidateType::kHost);
  EXPECT_EQ((*c)->GetNetworkType(), NetworkType::kUDP4);
  EXPECT_EQ((*c)->Address(), "10.0.0.1");
  EXPECT_EQ((*c)->Port(), 5000);
  EXPECT_EQ((*c)->Priority(), 100u);
  EXPECT_EQ((*c)->Marshal(), "1 1 udp 100 10.0.0.1 5000 typ host");
  auto p = UnmarshalCandidate("candidate:1 1 udp 100 10.0.0.1 5000 typ host");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Equal(**c));

  auto space = UnmarshalCandidate(" 1 udp 100 10.0.0.1 5000 typ host");
  ASSERT_TRUE(space) << space.error().Message();
  EXPECT_EQ((*space)->Foundation(), " ");
  EXPECT_EQ((*space)->Marshal(), " 1 udp 100 10.0.0.1 5000 typ host");

  auto computed = UnmarshalCandidate("1 1 udp 0 10.0.0.1 5000 typ host");
  EXPECT_EQ((*computed)->Priority(), (126u << 24) + (65535u << 8) + 255);

  auto zoned = UnmarshalCandidate("1 1 udp 100 fe80::1%eth0 5000 typ host");
  ASSERT_TRUE(zoned);
  EXPECT_EQ((*zoned)->Address(), "fe80::1");

  EXPECT_TRUE(UnmarshalCandidate(std::string(32, 'a') + " 1 udp 1 10.0.0.1 1 typ host"));

  auto srflx = UnmarshalCandidate("2 1 udp 5 1.2.3.4 9 typ srflx raddr 0.0.0.0 rport 0");
  ASSERT_TRUE(srflx);
  EXPECT_EQ((*srflx)->Marshal(), "2 1 udp 5 1.2.3.4 9 typ srflx");

  auto passive = UnmarshalCandidate("1 1 tcp 5 10.0.0.1 9 typ host tcptype passive generation 0");
  ASSERT_TRUE(passive);
  EXPECT_EQ((*passive)->GetTCPType(), TCPType::kPassive);
  EXPECT_EQ((*passive)->Extensions(),
            (std::vector<CandidateExtension>{{"tcptype", "passive"}, {"generation", "0"}}));
  EXPECT_EQ((*passive)->Marshal(), "1 1 tcp 5 10.0.0.1 9 typ host tcptype passive generation 0");

  auto srflx_tcp = UnmarshalCandidate(
      "1 1 tcp 5 1.2.3.4 9 typ srflx raddr 10.0.0.1 rport 4 tcptype passive");
  ASSERT_TRUE(srflx_tcp);
  EXPECT_EQ((*srflx_tcp)->GetTCPType(), TCPType::kUnspecified);
  EXPECT_EQ((*srflx_tcp)->RelatedAddress()->address, "10.0.0.1");

  auto last_key = UnmarshalCandidate("1 1 udp 5 10.0.0.1 9 typ host ufrag");
  ASSERT_TRUE(last_key);
  EXPECT_EQ((*last_key)->Extensions(), (std::vector<CandidateExtension>{{"ufrag", ""}}));

  auto relay = UnmarshalCandidate("3 1 udp 7 1.2.3.4 9 typ relay raddr 5.6.7.8 rport 10");
  ASSERT_TRUE(relay);
  EXPECT_EQ((*relay)->Type(), CandidateType::kRelay);
  EXPECT_EQ((*relay)->Marshal(), "3 1 udp 7 1.2.3.4 9 typ relay raddr 5.6.7.8 rport 10");
}

// Extensions are kept pair by pair as the line carries them and written back the same way: a
// repeated key is not merged, and two spaces in a row give an empty key, not an error.
TEST(CandidateText, ExtensionsKeptAsRead) {
  const std::string head = "1 1 udp 5 10.0.0.1 9 typ host";
  struct Case {
    std::string extensions;
    std::vector<CandidateExtension> want;
  } cases[] = {
      {"ufrag a ufrag b", {{"ufrag", "a"}, {"ufrag", "b"}}},
      {"a 1  b 2", {{"a", "1"}, {"", "b"}, {"2", ""}}},
      {"generation 0 tcptype passive network-id 1", {{"generation", "0"}, {"network-id", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extensions);
    auto parsed = UnmarshalCandidate(head + " " + c.extensions);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    std::vector<CandidateExtension> got = (*parsed)->Extensions();
    if (!got.empty() && got.front().key == "tcptype") got.erase(got.begin());
    EXPECT_EQ(got, c.want);
    auto again = UnmarshalCandidate((*parsed)->Marshal());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)->Extensions(), (*parsed)->Extensions());
  }
  auto repeated = UnmarshalCandidate(head + " ufrag a ufrag b");
  EXPECT_EQ((*repeated)->Marshal(), head + " ufrag a ufrag b");
  // A server-reflexive candidate has no TCP type: its line would begin the extensions with the
  // empty key, which no line can carry.
  auto leading_empty = UnmarshalCandidate(
      "2 1 tcp 5 1.2.3.4 9 typ srflx raddr 10.0.0.1 rport 4 tcptype passive  x 1");
  ASSERT_FALSE(leading_empty);
  EXPECT_TRUE(base::Is(leading_empty.error(), errParseExtension));
}

TEST(CandidateText, ErrorTable) {
  const std::string a = std::string(33, 'a');
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"Candidate:1 1 udp 1 10.0.0.1 1 typ host",
       "failed to parse foundation: invalid ice-char token: : in Candidate:1 1 udp 1 10.0.0.1 1 "
       "typ host"},
      {a + " 1 udp 1 10.0.0.1 1 typ host",
       "failed to parse foundation: token too long: " + std::string(32, 'a') +
           " expected 1x32 in " + a + " 1 udp 1 10.0.0.1 1 typ host"},
      {"1", "attribute not long enough to be ICE candidate: expected component in 1"},
      {"1 x", "failed to parse component: invalid digit token: x in 1 x"},
      {"1 1", "attribute not long enough to be ICE candidate: expected transport in 1 1"},
      {"1 1 udp", "attribute not long enough to be ICE candidate: expected priority in 1 1 udp"},
      {"1 1 udp 12345678901 1", "failed to parse priority: token too long: 1234567890 expected "
                                "1x10 in 1 1 udp 12345678901 1"},
      {"1 1 udp 1", "attribute not long enough to be ICE candidate: expected address in 1 1 udp 1"},
      {"1 1 udp 1 10.0.0.1",
       "attribute not long enough to be ICE candidate: expected port in 1 1 udp 1 10.0.0.1"},
      {"1 1 udp 1 10.0.0.1 65536 typ host",
       "failed to parse port: invalid RFC 4566 port 65536 in 1 1 udp 1 10.0.0.1 65536 typ host"},
      {"1 1 udp 1 10.0.0.1 1", "unknown candidate typ ()"},
      {"1 1 udp 1 10.0.0.1 1 type host", "unknown candidate typ (type)"},
      {"1 1 udp 1 10.0.0.1 1 typ",
       "attribute not long enough to be ICE candidate: expected candidate type in 1 1 udp 1 "
       "10.0.0.1 1 typ"},
      {"1 1 udp 1 10.0.0.1 1 typ peer", "unknown candidate typ (peer)"},
      {"1 1 udp 1 1.2.3.4 1 typ srflx raddr",
       "failed to parse related addresses: expected raddr value in 1 1 udp 1 1.2.3.4 1 typ srflx "
       "raddr"},
      {"1 1 udp 1 1.2.3.4 1 typ srflx raddr 1.1.1.1 port 1",
       "failed to parse related addresses: expected rport in 1 1 udp 1 1.2.3.4 1 typ srflx raddr "
       "1.1.1.1 port 1"},
      {"1 1 udp 1 1.2.3.4 1 typ srflx raddr 1.1.1.1 rport",
       "failed to parse related addresses: expected rport value in 1 1 udp 1 1.2.3.4 1 typ srflx "
       "raddr 1.1.1.1 rport"},
      {"1 1 udp 1 1.2.3.4 1 typ srflx raddr 1.1.1.1 rport x",
       "failed to parse related addresses: invalid digit token: x"},
      {"1 1 udp 1 10.0.0.1 1 typ host  generation 0",
       "failed to parse extension: failed to parse extension: unexpected space  generation 0"},
      {"1 1 udp 1 10.0.0.1 1 typ host tcptype sideways",
       "failed to parse TCP type: invalid or unsupported TCPtype sideways"},
      {"1 1 sctp 1 10.0.0.1 1 typ host", "unable to determine networkType from sctp 10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalCandidate(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().Message(), c.want) << c.line;
  }
  EXPECT_FALSE(UnmarshalCandidate("1 1 udp 1 not-an-ip 1 typ host"));
}

// Candidate lines that a real browser (headless Chromium) gathered: each parses and writes back
// unchanged, and its foundation and priority follow the browser's own numbers.
TEST(CandidateText, BrowserFixtureRoundTrips) {
  std::ifstream in(VANTREL_ICE_TESTDATA "/chromium-candidates.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++n;
    auto c = UnmarshalCandidate(line);
    ASSERT_TRUE(c) << line << ": " << c.error().Message();
    EXPECT_EQ("candidate:" + (*c)->Marshal(), line);
    // The browser's numbers are kept as overrides; its type preference is the standard one.
    const auto fields = line.substr(line.find(' ') + 1);
    EXPECT_EQ((*c)->Foundation(), line.substr(10, line.find(' ') - 10));
    EXPECT_EQ(std::to_string((*c)->Priority()), line.substr(line.find("udp ") + 4, 10)) << fields;
    EXPECT_EQ((*c)->Priority() >> 24, Preference((*c)->Type())) << line;
    EXPECT_EQ((*c)->GetExtension("ufrag")->value.size(), 4u);
  }
  EXPECT_GE(n, 2);
}

}  // namespace
}  // namespace vantrel::ice
