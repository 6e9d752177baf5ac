#include "rtc/stun/uri.h"

#include <gtest/gtest.h>

namespace vantrel::stun {
namespace {

TEST(URI, ParsesTheForms) {
  struct Case {
    const char* text;
    SchemeType scheme;
    const char* host;
    int port;
    ProtoType proto;
    const char* back;
  } cases[] = {
      {"stun:stun.example.org", SchemeType::kSTUN, "stun.example.org", 3478, ProtoType::kUnknown,
       "stun:stun.example.org:3478"},
      {"STUNS:example.org", SchemeType::kSTUNS, "example.org", 5349, ProtoType::kUnknown,
       "stuns:example.org:5349"},
      {"stun:192.0.2.1:19302", SchemeType::kSTUN, "192.0.2.1", 19302, ProtoType::kUnknown,
       "stun:192.0.2.1:19302"},
      {"stun:[2001:db8::1]:1000", SchemeType::kSTUN, "2001:db8::1", 1000, ProtoType::kUnknown,
       "stun:[2001:db8::1]:1000"},
      {"stun:[2001:db8::1]", SchemeType::kSTUN, "2001:db8::1", 3478, ProtoType::kUnknown,
       "stun:[2001:db8::1]:3478"},
      {"turn:turn.example.org?transport=udp", SchemeType::kTURN, "turn.example.org", 3478,
       ProtoType::kUDP, "turn:turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:443?transport=tcp", SchemeType::kTURNS, "turn.example.org", 443,
       ProtoType::kTCP, "turns:turn.example.org:443?transport=tcp"},
      {"turn:10.0.0.1:3478", SchemeType::kTURN, "10.0.0.1", 3478, ProtoType::kUnknown,
       "turn:10.0.0.1:3478"},
  };
  for (const auto& c : cases) {
    auto u = URI::Parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->proto, c.proto) << c.text;
    EXPECT_EQ(u->String(), c.back) << c.text;
  }
}

TEST(URI, RefusesBadForms) {
  struct Case {
    const char* text;
    base::Error want;
  } cases[] = {
      {"http://example.org", kErrSchemeType},
      {"example.org", kErrSchemeType},
      {"stun:example.org?transport=udp", kErrSTUNQuery},
      {"turn:example.org?transport=sctp", kErrProtoType},
      {"turn:example.org?foo=bar", kErrInvalidQuery},
      {"turn:example.org?", kErrInvalidQuery},
      {"stun:", kErrHost},
      {"stun://example.org", kErrHost},
      {"stun:user@example.org", kErrHost},
      {"stun:[2001:db8::1", kErrHost},
      {"stun:[example.org]:1", kErrHost},
      {"stun:example.org:", kErrPort},
      {"stun:example.org:0", kErrPort},
      {"stun:example.org:65536", kErrPort},
      {"stun:example.org:+1", kErrPort},
      {"stun:example.org:1x", kErrPort},
  };
  for (const auto& c : cases) {
    auto u = URI::Parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_TRUE(base::Is(u.error(), c.want)) << c.text << ": " << u.error().Message();
  }
}

}  // namespace
}  // namespace vantrel::stun
