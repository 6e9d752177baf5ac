#include "base/net/addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace vantrel::base::net {
namespace {

TEST(IPTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // the canonical text
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.0.2.1", "192.0.2.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      // The longest run of zero groups is compressed; the first of equal runs; never one group.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%25", "fe80::1%25", 128},
      // IPv4-mapped and embedded IPv4 stay IPv6.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1", 128},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
  };
  for (const Case& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in << ": " << ip.error().Message();
    EXPECT_EQ(ip->String(), c.out) << c.in;
    EXPECT_EQ(ip->BitLen(), c.bits) << c.in;
    // The canonical text parses back to the same address.
    EXPECT_EQ(IP::Parse(ip->String()).value(), *ip) << c.in;
  }
  EXPECT_EQ(IP().String(), "invalid IP");
  EXPECT_EQ(IP::Parse("fe80::1%eth0")->Zone(), "eth0");
}

TEST(IPTest, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "1.2.3",          // too short
      "1.2.3.4.5",      // too long
      "1.2.3.256",      // out of range
      "01.2.3.4",       // leading zero
      "1.2..4",         // empty field
      ".1.2.3",         //
      "1.2.3.",         //
      "1.2.3.4%eth0",   // zones are IPv6 only
      "%eth0",          //
      "[::1]",          // brackets belong to host:port
      "1.2.3.4:80",     //
      "::1%",           // empty zone
      "1:2:3:4:5:6:7",  // too short without ::
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",  // two ::
      "12345::",  // group too long
      "1:2:3:4:5:6:7:8::",
      "1:2:3:4:5:6:7:8:1.2.3.4",
      "::1.2.3",            // bad embedded IPv4
      "1:2:3:4:5:1.2.3.4",  // embedded IPv4 in the wrong place
      "g::1",
      ":1::",
      "1:",
      "localhost",
  };
  for (const char* in : bad) {
    auto ip = IP::Parse(in);
    EXPECT_FALSE(ip.has_value()) << in << " parsed as " << ip->String();
  }
  EXPECT_EQ(IP::Parse("1.2.3.256").error().Message(),
            "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255");
}

TEST(IPTest, Classes) {
  struct Case {
    const char* ip;
    bool loopback, unspecified, priv, link_local, multicast, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, true},
      {"172.16.0.1", false, false, true, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, true},
      {"fd00::1", false, false, true, false, false, true},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"224.0.0.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    IP ip = IP::Parse(c.ip).value();
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
  }
  IP invalid;
  EXPECT_FALSE(invalid.IsLoopback() || invalid.IsUnspecified() || invalid.IsGlobalUnicast());
}

TEST(IPTest, MappingZonesAndOrder) {
  IP mapped = IP::Parse("::ffff:10.0.0.1").value();
  IP v4 = IP::V4(10, 0, 0, 1);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(mapped.WithZone("eth0").Unmap(), v4);

  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 takes no zone
  IP ll = IP::Parse("fe80::1").value();
  EXPECT_EQ(ll.WithZone("eth0").String(), "fe80::1%eth0");
  EXPECT_NE(ll.WithZone("eth0"), ll);
  EXPECT_EQ(ll.WithZone("eth0").WithZone(""), ll);

  // Invalid, then IPv4, then IPv6; by bytes within a family; no zone before a zone.
  std::vector<IP> sorted = {IP(),
                            IP::V4(1, 2, 3, 4),
                            IP::V4(10, 0, 0, 0),
                            IP::Parse("::1").value(),
                            IP::Parse("fe80::1").value(),
                            IP::Parse("fe80::1%a").value(),
                            IP::Parse("fe80::1%b").value()};
  std::vector<IP> shuffled(sorted.rbegin(), sorted.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
}

TEST(AddrPortTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case good[] = {
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"[fe80::1%eth0]:65535", "[fe80::1%eth0]:65535"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"1.2.3.4:080", "1.2.3.4:80"},
  };
  for (const Case& c : good) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << c.in << ": " << ap.error().Message();
    EXPECT_EQ(ap->String(), c.out);
  }
  const char* bad[] = {"1.2.3.4",     "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1",
                       "1.2.3.4:0x1", "::1:80",   "[1.2.3.4]:80",  "[::1:80",
                       "[::1]",       "host:80",  ":80",           "[::1]:8 0"};
  for (const char* in : bad) EXPECT_FALSE(AddrPort::Parse(in).has_value()) << in;
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(AddrPortTest, SockaddrRoundTrip) {
  for (const char* text : {"192.0.2.1:443", "[2001:db8::5]:8080", "[fe80::1%7]:53"}) {
    AddrPort ap = AddrPort::Parse(text).value();
    sockaddr_storage ss;
    unsigned len = ap.ToSockaddr(&ss);
    EXPECT_EQ(len, ap.Addr().Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto back = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(back.has_value());
    if (ap.Addr().Zone().empty()) {
      EXPECT_EQ(*back, ap);
    } else {
      // The zone travels as an interface index and comes back as its name when one exists.
      EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 7u);
      EXPECT_FALSE(back->Addr().Zone().empty());
    }
  }
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).has_value());
}

TEST(PrefixTest, ParseMaskContains) {
  struct Case {
    const char* in;
    const char* masked;
  };
  const Case good[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits kept by Parse, cleared by Masked
      {"192.168.1.77/26", "192.168.1.64/26"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
  };
  for (const Case& c : good) {
    auto p = Prefix::Parse(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->String(), c.in);
    EXPECT_EQ(p->Masked().String(), c.masked) << c.in;
  }
  // A long run of digits after the slash used to be summed whole (a signed overflow) before
  // being refused.
  const char* bad[] = {"10.0.0.0",
                       "10.0.0.0/33",
                       "10.0.0.0/-1",
                       "10.0.0.0/08",
                       "10.0.0.0/",
                       "::/129",
                       "fe80::%eth0/64",
                       "10.0.0.0/+8",
                       "/8",
                       "10.0.0.0/4294967296",
                       "::/99999999999999999999"};
  for (const char* in : bad) EXPECT_FALSE(Prefix::Parse(in).has_value()) << in;
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Prefix(IP::V4(1, 2, 3, 4), 33).IsValid());

  Prefix p = Prefix::Parse("10.1.0.0/16").value();
  EXPECT_TRUE(p.Contains(IP::V4(10, 1, 255, 255)));
  EXPECT_FALSE(p.Contains(IP::V4(10, 2, 0, 0)));
  // No family crossing, no zones, as in Go.
  EXPECT_FALSE(p.Contains(IP::Parse("::ffff:10.1.0.1").value()));
  Prefix v6 = Prefix::Parse("fe80::/10").value();
  EXPECT_TRUE(v6.Contains(IP::Parse("febf::1").value()));
  EXPECT_FALSE(v6.Contains(IP::Parse("fe80::1%eth0").value()));
  EXPECT_FALSE(Prefix().Contains(IP::V4(0, 0, 0, 0)));

  auto overlaps = [](const char* a, const char* b) {
    return Prefix::Parse(a)->Overlaps(Prefix::Parse(b).value());
  };
  EXPECT_TRUE(overlaps("10.0.0.0/8", "10.20.0.0/16"));
  EXPECT_TRUE(overlaps("10.20.0.0/16", "10.0.0.0/8"));
  EXPECT_FALSE(overlaps("10.0.0.0/16", "10.1.0.0/16"));
  EXPECT_TRUE(overlaps("0.0.0.0/0", "192.0.2.0/24"));
  EXPECT_FALSE(overlaps("0.0.0.0/0", "::/0"));
}

// Per-client bounds count an IPv6 client by its /64: the addresses of one host's prefix share a
// key, another prefix has its own.
TEST(ClientKeyTest, IPv6ClientsCountByTheirSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(ClientKey(IP::Parse(in).value()), key) << in;
  EXPECT_EQ(ClientKey(IP()), "");
}

TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case good[] = {
      {"localhost:80", "localhost", "80"},
      {"192.0.2.1:http", "192.0.2.1", "http"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:0", "fe80::1%eth0", "0"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {"[]:1", "", "1"},
  };
  for (const Case& c : good) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Message();
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  struct Bad {
    const char* in;
    const char* msg;
  };
  const Bad bad[] = {
      {"localhost", "address localhost: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const Bad& b : bad) {
    auto hp = SplitHostPort(b.in);
    ASSERT_FALSE(hp.has_value()) << b.in;
    EXPECT_EQ(hp.error().Message(), b.msg);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("", "1"), ":1");
}

}  // namespace
}  // namespace vantrel::base::net
