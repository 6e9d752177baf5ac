#include "internal/daemon/peer/exclusion.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/daemon/peer/machine_test.h"
#include "internal/daemon/peer/peer_testutil.h"

namespace vantrel::peer {
namespace {

using base::net::IP;
using Recorded = testutil::Events;

stdnet::Platform broken() {
  stdnet::Platform p;
  p.interfaces = [] {
    return base::Result<std::vector<stdnet::PlatformInterface>>(
        base::Fail(base::NewError("no netlink")));
  };
  return p;
}

TEST(Excludes, PatternTable) {
  const std::vector<std::string> wgTun = {"wg*", "tun*"};
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {wgTun, "WG0", true},
      {wgTun, "  tun3 ", true},
      {wgTun, "w", false},
      {wgTun, "tu", false},
      {wgTun, "wg", true},  // the prefix alone is a name that begins with it
      {{"*"}, "eth0", false},
      {{"*"}, "", false},
      {{"", "  "}, "eth0", false},
      {{"eth0"}, "ETH0", true},
      {{"eth0"}, "eth01", false},
      {{" eth0 "}, "eth0", true},
      {defaultExclusions, "tailscale0", true},
      {defaultExclusions, "ZT12345", true},
      {defaultExclusions, "nebula1", true},
      {defaultExclusions, "eth0", false},
      {{}, "wg0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excludes(c.patterns, c.name), c.want) << c.name;
    EXPECT_EQ(Excluded(c.patterns, c.name), c.want) << c.name;
  }
}

TEST(Excludes, DefaultsAndExclusions) {
  EXPECT_EQ(defaultExclusions,
            (std::vector<std::string>{"tailscale*", "wg*", "zt*", "nebula*", "tun*"}));
  EXPECT_TRUE(platformExclusions.empty());
  EXPECT_EQ(Exclusions({}, ""), defaultExclusions);
  auto withTun = defaultExclusions;
  withTun.push_back("vantrel0");
  EXPECT_EQ(Exclusions({}, "vantrel0"), withTun);
  EXPECT_EQ(Exclusions({"eth9"}, "vantrel0"), (std::vector<std::string>{"eth9", "vantrel0"}));
  EXPECT_EQ(Exclusions({"eth9"}, ""), (std::vector<std::string>{"eth9"}));
}

TEST(Overlays, UpOverlaysOtherThanOwnTun) {
  auto p = machine({ifc(1, "lo", true), ifc(2, "Tailscale", true), ifc(3, "wg1", false),
                    ifc(4, "eth0", true), ifc(5, "tun7", true), ifc(6, "zt0", true)});
  EXPECT_EQ(OverlaysPresent("vantrel0", p), (std::vector<std::string>{"Tailscale", "tun7", "zt0"}));
  // An own TUN whose name matches a pattern is not another overlay.
  EXPECT_EQ(OverlaysPresent("TUN7", p), (std::vector<std::string>{"Tailscale", "zt0"}));
  EXPECT_TRUE(OverlaysPresent("", broken()).empty());
}

TEST(Interfaces, NowAndHolding) {
  auto p = machine({ifc(1, "eth0", true, {"192.0.2.7", "2001:db8::7"}), ifc(2, "eth1", true)});
  auto now = interfacesNow(p);
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(now->size(), 2u);
  EXPECT_EQ(interfacesNow(machine({})).error(), errEnumEmpty);
  EXPECT_FALSE(interfacesNow(broken()));

  // An interface that lists an IPv4 address in its mapped form still holds it.
  auto mapped =
      machine({ifc(1, "eth0", true, {"::ffff:198.51.100.3"}), ifc(2, "eth1", true, {"192.0.2.7"})});
  EXPECT_EQ(interfaceHolding("198.51.100.3", mapped), "eth0");
  EXPECT_EQ(interfaceHolding("::ffff:192.0.2.7", mapped), "eth1");
  EXPECT_EQ(interfaceHolding("203.0.113.1", mapped), "");
  for (const char* none : {"", "?", "not-an-ip"}) EXPECT_EQ(interfaceHolding(none, mapped), "");
  EXPECT_EQ(interfaceHolding("192.0.2.7", broken()), "");
}

TEST(LoopGuard, RefusesOwnAddressesUntilSignalled) {
  Recorded rec;
  auto p = machine({ifc(1, "lo", true, {"127.0.0.1"}), ifc(2, "eth0", true, {"192.0.2.7"})});
  loopGuard g(rec.emit(), "peer-1", p);
  const std::array<uint8_t, 4> own = {192, 0, 2, 7};
  std::array<uint8_t, 16> ownMapped{};
  ownMapped[10] = ownMapped[11] = 0xff;
  std::copy(own.begin(), own.end(), ownMapped.begin() + 12);
  const std::array<uint8_t, 4> other = {198, 51, 100, 4};
  const std::array<uint8_t, 4> loop = {127, 0, 0, 1};
  const std::array<uint8_t, 5> odd = {1, 2, 3, 4, 5};

  EXPECT_TRUE(g.keep(other));
  EXPECT_TRUE(g.keep(loop));  // this machine's too, but loopback passes
  EXPECT_TRUE(g.keep(odd));
  EXPECT_FALSE(g.keep(own));
  EXPECT_FALSE(g.keep(ownMapped));  // the same address, told once
  EXPECT_FALSE(g.keep(own));
  ASSERT_EQ(rec.all().size(), 1u);
  EXPECT_EQ(rec.all()[0].kind, "ice.loop.refused");
  EXPECT_EQ(rec.all()[0].peer_id, "peer-1");
  EXPECT_EQ(rec.all()[0].detail, "192.0.2.7");

  g.saw("garbage");
  EXPECT_FALSE(g.keep(own));
  g.saw("candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host");
  EXPECT_TRUE(g.keep(own));
  EXPECT_TRUE(g.keep(ownMapped));
  EXPECT_EQ(rec.all().size(), 1u);

  // A guard without a sink refuses all the same.
  loopGuard quiet(nullptr, "peer-2", p);
  EXPECT_FALSE(quiet.keep(own));
}

TEST(LoopGuard, SignalledMappedAddressCountsAsIPv4) {
  auto p = machine({ifc(2, "eth0", true, {"192.0.2.7"})});
  loopGuard g(nullptr, "peer", p);
  g.saw("candidate:1 1 udp 2130706431 ::ffff:192.0.2.7 50000 typ host");
  const std::array<uint8_t, 4> own = {192, 0, 2, 7};
  EXPECT_TRUE(g.keep(own));
}

}  // namespace
}  // namespace vantrel::peer
