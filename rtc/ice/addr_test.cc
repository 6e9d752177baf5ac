#include "rtc/ice/addr.h"

#include <gtest/gtest.h>

namespace vantrel::ice {
namespace {

using base::net::AddrPort;
using base::net::IP;

IP P(const char* s) { return *IP::Parse(s); }

TEST(AddressForms, KeysEqualityAndZones) {
  const uint8_t four[] = {10, 0, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  auto a = ipAddrToNetIP(four, "");
  auto b = ipAddrToNetIP(mapped, "eth0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // mapped becomes IPv4, and IPv4 takes no zone
  EXPECT_EQ(toAddrPort(NetAddr::UDP(*a, 9)), toAddrPort(NetAddr::UDP(P("::ffff:10.0.0.1"), 9)));
  EXPECT_EQ(toAddrPort(NetAddr::UDP(P("fe80::1%eth0"), 9)), toAddrPort(NetAddr::UDP(P("fe80::1"), 9)));
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(ipAddrToNetIP(three, ""));
  const auto key = toAddrPort(NetAddr::UDP(P("10.0.0.1"), 0x1234));
  EXPECT_EQ(key[10], 0xFF);
  EXPECT_EQ(key[15], 1);
  EXPECT_EQ(key[16], 0x12);
  EXPECT_EQ(key[17], 0x34);
  EXPECT_EQ(toAddrPort(NetAddr{AddrKind::kOther, {}, 0, -1, "*net.UnixAddr"}), AddrPortKey{});

  EXPECT_EQ(addrWithOptionalZone(P("fe80::1"), "eth0").Zone(), "eth0");
  EXPECT_EQ(addrWithOptionalZone(P("ff02::1"), "eth0").Zone(), "eth0");
  EXPECT_EQ(addrWithOptionalZone(P("2001:db8::1"), "eth0").Zone(), "");
  EXPECT_EQ(addrWithOptionalZone(P("10.0.0.1"), "eth0").Zone(), "");

  EXPECT_FALSE(addrEqual(NetAddr::UDP(P("10.0.0.1"), 1), NetAddr::TCP(P("10.0.0.1"), 1)));
  EXPECT_TRUE(addrEqual(NetAddr::UDP(P("10.0.0.1"), 1), NetAddr::UDP(P("::ffff:10.0.0.1"), 1)));
  EXPECT_FALSE(addrEqual(NetAddr::UDP(P("fe80::1%a"), 1), NetAddr::UDP(P("fe80::1%b"), 1)));

  auto other = parseAddr(NetAddr{AddrKind::kOther, {}, 0, -1, "*net.UnixAddr"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "do not know how to parse address type *net.UnixAddr");
  auto tcp = parseAddr(NetAddr::TCP(P("2001:db8::1"), 7));
  EXPECT_EQ(tcp->network_type, static_cast<int>(NetworkType::kTCP6));
  auto pre = parseAddrFromIface({P("fe80::1"), 64}, "eth0");
  EXPECT_EQ(pre->ip.Zone(), "eth0");
  EXPECT_EQ(pre->network_type, 0);
  EXPECT_EQ(parseAddrFromIface({P("fe80::1"), -1}, "eth0")->ip.Zone(), "");
  EXPECT_EQ(createAddr(NetworkType::kTCP4, P("10.0.0.1"), 5).kind, AddrKind::kTCP);
  EXPECT_EQ(createAddr(static_cast<NetworkType>(0), P("10.0.0.1"), 5).kind, AddrKind::kUDP);
}

// Interface lists as a test platform hands them to the provider.
std::shared_ptr<stdnet::Net> FakeNet(std::vector<stdnet::Interface> list) {
  stdnet::Platform p;
  p.interfaces = [list]() -> Result<std::vector<stdnet::PlatformInterface>> {
    std::vector<stdnet::PlatformInterface> out(list.begin(), list.end());
    return out;
  };
  p.interface_addrs = [list](const stdnet::PlatformInterface& pi)
      -> Result<std::vector<stdnet::Address>> {
    for (const auto& i : list) {
      if (i.index == pi.index) return i.addrs;
    }
    return std::vector<stdnet::Address>{};
  };
  return *stdnet::Net::New(p);
}

TEST(LocalInterfaces, FiltersByFlagsFamilyAndKind) {
  stdnet::Interface up;
  up.index = 2;
  up.name = "eth0";
  up.flags = stdnet::kFlagUp;
  up.addrs = {{P("::1"), 128}, {P("fe80::1"), 64}, {P("fec0::1"), 64}};
  stdnet::Interface down = up;
  down.index = 3;
  down.name = "eth1";
  down.flags = 0;
  down.addrs = {{P("10.0.0.1"), 24}};
  stdnet::Interface v6only = up;
  v6only.index = 4;
  v6only.name = "eth2";
  v6only.addrs = {{P("2001:db8::1"), 64}};
  auto net = FakeNet({up, down, v6only});

  auto all = localInterfaces(*net, nullptr, nullptr, {}, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->addrs.size(), 2u);
  EXPECT_EQ(all->addrs[0].addr.String(), "fe80::1%eth0");
  EXPECT_EQ(all->addrs[1].addr.String(), "2001:db8::1");

  const NetworkType v4[] = {NetworkType::kUDP4};
  auto only4 = localInterfaces(*net, nullptr, nullptr, v4, false);
  ASSERT_TRUE(only4);
  EXPECT_TRUE(only4->addrs.empty());
  EXPECT_TRUE(only4->interfaces.empty());
}

TEST(PortRange, ScanRulesOnLoopback) {
  auto net = *stdnet::Net::New();
  base::Logger log;
  const auto lo = *AddrPort::Parse("127.0.0.1:0");
  // An inverted range fails without trying.
  auto inv = listenUDPInPortRange(*net, log, 5000, 6000, "udp4", lo);
  ASSERT_FALSE(inv);
  EXPECT_TRUE(base::Is(inv.error(), ErrPort));

  // A range of one taken port fails with ErrPort after one try.
  auto taken = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  const int port = AddrPort::Parse(taken->LocalAddr().text)->Port();
  auto one = listenUDPInPortRange(*net, log, port, port, "udp4", lo);
  ASSERT_FALSE(one);
  EXPECT_TRUE(base::Is(one.error(), ErrPort));
  (void)taken->Close();
  auto free_now = listenUDPInPortRange(*net, log, port, port, "udp4", lo);
  ASSERT_TRUE(free_now) << free_now.error().Message();
  EXPECT_EQ(AddrPort::Parse((*free_now)->LocalAddr().text)->Port(), port);
  (void)(*free_now)->Close();

  // A given port is used whatever the range says.
  auto fixed = listenUDPInPortRange(*net, log, 1, 1, "udp4",
                                    AddrPort(P("127.0.0.1"), static_cast<uint16_t>(port)));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(AddrPort::Parse((*fixed)->LocalAddr().text)->Port(), port);
  (void)(*fixed)->Close();

  // An address the machine does not have stops the scan at the first try.
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger counting("ice", sink, base::LogLevel::kDebug);
  auto foreign = listenUDPInPortRange(*net, counting, 60010, 60000, "udp4",
                                      AddrPort(P("192.0.2.77"), 0));
  ASSERT_FALSE(foreign);
  EXPECT_FALSE(base::Is(foreign.error(), ErrPort));
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST(MulticastDNS, NamesAndTheDisabledOutcome) {
  auto n = generateMulticastDNSName();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 42u);
  EXPECT_TRUE(n->ends_with(".local"));
  EXPECT_EQ(std::count(n->begin(), n->end(), '.'), 1);
  EXPECT_EQ((*n)[14], '4');  // version 4
  EXPECT_NE(*n, *generateMulticastDNSName());
}

TEST(MulticastDNS, Connection) {
  auto sink = std::make_shared<base::MemorySink>();
  auto factory = std::make_shared<base::LoggerFactory>(sink, base::LogLevel::kTrace);
  base::Logger log = factory->NewLogger("ice");
  auto n = stdnet::Net::New();
  ASSERT_TRUE(n);
  const std::vector<stdnet::Interface> all = *(*n)->Interfaces();
  const std::vector<NetworkType> v4 = {NetworkType::kUDP4};

  // Disabled opens nothing.
  auto off = createMulticastDNS(v4, all, false, std::nullopt, MulticastDNSMode::kDisabled,
                                "a.local", log, factory, nullptr);
  EXPECT_EQ(off.mode, MulticastDNSMode::kDisabled);
  EXPECT_FALSE(off.conn);
  EXPECT_FALSE(off.err);

  // Without an interface that takes the group, the connection fails and the mode stays.
  auto none = createMulticastDNS(v4, {}, false, std::nullopt, MulticastDNSMode::kQueryOnly,
                                 "a.local", log, factory, nullptr);
  EXPECT_EQ(none.mode, MulticastDNSMode::kQueryOnly);
  EXPECT_FALSE(none.conn);
  EXPECT_TRUE(base::Is(none.err, mdns::ErrJoiningMulticastGroup));

  bool multicast = false;
  for (const auto& i : all) {
    multicast = multicast || ((i.flags & stdnet::kFlagMulticast) && (i.flags & stdnet::kFlagUp) &&
                              !(i.flags & stdnet::kFlagLoopback));
  }
  if (!multicast) GTEST_SKIP() << "no interface carries multicast here";
  for (MulticastDNSMode mode : {MulticastDNSMode::kQueryOnly, MulticastDNSMode::kQueryAndGather}) {
    auto r = createMulticastDNS(v4, all, false, std::nullopt, mode, "a.local", log, factory,
                                nullptr);
    EXPECT_EQ(r.mode, mode);
    ASSERT_TRUE(r.conn) << r.err.Message();
    EXPECT_FALSE(r.conn->Close());
  }
}

}  // namespace
}  // namespace vantrel::ice
