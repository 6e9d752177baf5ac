#include "internal/daemon/peer/addresses.h"

#include <gtest/gtest.h>

namespace vantrel::peer {
namespace {

using base::net::IP;

TEST(PublicV4, Table) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.9", true},  {"198.51.100.4", true},
      {"8.8.8.8", true},      {"100.63.255.255", true},
      {"100.128.0.0", true},  {"198.17.255.255", true},
      {"198.20.0.0", true},   {"10.0.0.8", false},
      {"172.16.0.1", false},  {"172.31.255.255", false},
      {"192.168.1.1", false}, {"127.0.0.1", false},
      {"169.254.1.1", false}, {"0.0.0.0", false},
      {"224.0.0.1", false},   {"100.64.1.1", false},
      {"100.72.0.5", false},  {"100.127.255.255", false},
      {"198.18.4.4", false},  {"198.19.255.255", false},
      {"2001:db8::1", false}, {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(publicV4(*IP::Parse(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(publicV4(IP()));
}

TEST(ReflexiveSet, KeepsFirstSeenOrderWithoutDuplicates) {
  reflexiveSet s;
  const auto a = *IP::Parse("198.51.100.4");
  const auto b = *IP::Parse("203.0.113.9");
  EXPECT_TRUE(s.add(a));
  EXPECT_TRUE(s.add(b));
  EXPECT_FALSE(s.add(a));
  EXPECT_EQ(s.list(), (std::vector<IP>{a, b}));
  EXPECT_TRUE(s.has(b));
  s.reset();
  EXPECT_TRUE(s.list().empty());
  EXPECT_FALSE(s.has(a));
}

TEST(IceGeneration, UfragAndPasswordLinesOnly) {
  const std::string a =
      "v=0\r\na=ice-ufrag:abcd\r\na=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\n"
      "  a=ice-pwd:secretsecretsecretsecret  \r\n";
  EXPECT_EQ(iceGeneration(a), "a=ice-ufrag:abcd\na=ice-pwd:secretsecretsecretsecret\n");
  EXPECT_EQ(iceGeneration("v=0\r\n"), "");
  EXPECT_EQ(iceGeneration(a), iceGeneration(a + "a=candidate:2 1 udp 1 5.6.7.8 9 typ host\r\n"));
  EXPECT_NE(iceGeneration(a), iceGeneration("a=ice-ufrag:efgh\na=ice-pwd:x\n"));
}

}  // namespace
}  // namespace vantrel::peer
