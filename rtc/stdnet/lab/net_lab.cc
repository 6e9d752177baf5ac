// Lab check of the network provider against the kernel as `ip` shows it. Run inside a network
// namespace of its own (`unshare -n`): it builds veth interfaces, one of them down and
// one without carrier, with IPv4, IPv6 and link-local addresses, then compares what Net reads
// with `ip -j addr`, and checks which addresses ICE would use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "base/format.h"
#include "base/proc/proc.h"
#include "rtc/ice/addr.h"
#include "rtc/stdnet/net.h"

namespace vantrel::stdnet {
namespace {

std::string Sh(std::vector<std::string> argv) {
  base::proc::Options o;
  o.argv = std::move(argv);
  auto out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.Failure().Message();
  return out.stdout_data;
}

std::string Mac(const std::vector<uint8_t>& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += base::Sprintf(i ? ":%02x" : "%02x", b[i]);
  return s;
}

class NetLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only ever in a namespace of our own: it must hold nothing but its loopback.
    auto links = nlohmann::json::parse(Sh({"ip", "-j", "link"}));
    if (links.size() != 1 || links[0]["ifname"] != "lo") {
      std::fprintf(stderr, "net_lab: not in a fresh network namespace; run it under unshare -n\n");
      std::exit(77);
    }
    for (const char* cmd : {
             "ip link set lo up",
             // No duplicate address detection: a tentative link-local address cannot be bound.
             "sysctl -qw net.ipv6.conf.default.accept_dad=0",
             // This kernel has no dummy links: veth pairs stand in, the far ends left bare.
             "ip link add d0 type veth peer name d0peer",
             "ip link set d0 addrgenmode none",
             "ip link set d0 mtu 1400 up",
             "ip link set d0peer addrgenmode none",
             "ip link set d0peer up",
             "ip addr add 10.1.0.1/24 dev d0",
             "ip addr add 10.1.0.9/32 dev d0",
             "ip addr add 2001:db8:1::1/64 dev d0 nodad",
             "ip addr add fec0::5/64 dev d0 nodad",
             "ip link add v0 type veth peer name v1",
             "ip link set v1 addrgenmode none",
             "ip link set v0 up",
             "ip link set v1 up",
             "ip addr add 10.2.0.1/30 dev v0",
             "ip link add d1 type veth peer name d1peer",
             "ip addr add 10.3.0.1/24 dev d1",
             "ip link add v2 type veth peer name v3",
             "ip link set v2 up",
             "ip addr add 10.4.0.1/24 dev v2",
         }) {
      std::vector<std::string> argv;
      std::string_view rest = cmd;
      while (!rest.empty()) {
        const size_t sp = rest.find(' ');
        argv.emplace_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
      }
      Sh(argv);
    }
    // The kernel gives v0 its link-local address once the link has carrier.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Sh({"ip", "-6", "addr", "show", "dev", "v0"}).find("fe80::") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(NetLab, ProviderMatchesIpAddr) {
  auto net = Net::New();
  ASSERT_TRUE(net) << net.error().Message();
  const auto ours = (*net)->Interfaces();
  const auto theirs = nlohmann::json::parse(Sh({"ip", "-j", "addr"}));
  ASSERT_EQ(ours->size(), theirs.size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    const auto& t = theirs[i];
    const Interface& o = (*ours)[i];
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.index, t["ifindex"].get<int>());
    EXPECT_EQ(o.name, t["ifname"].get<std::string>());
    EXPECT_EQ(o.mtu, t["mtu"].get<int>());
    std::string mac = t.value("address", "");
    if (mac == "00:00:00:00:00:00") mac.clear();
    EXPECT_EQ(Mac(o.hardware_addr), mac);
    std::set<std::string> flags;
    for (const auto& f : t["flags"]) flags.insert(f.get<std::string>());
    const std::string oper = t.value("operstate", "");
    const bool up = flags.count("UP") && (oper == "UP" || oper == "UNKNOWN");
    EXPECT_EQ(bool(o.flags & kFlagUp), up) << oper;
    EXPECT_EQ(bool(o.flags & kFlagLoopback), flags.count("LOOPBACK") == 1);
    std::vector<std::string> want, got;
    for (const auto& a : t["addr_info"]) {
      want.push_back(base::Sprintf("%s/%d", a["local"].get<std::string>(), a["prefixlen"].get<int>()));
    }
    for (const auto& a : o.addrs) got.push_back(a.String());
    EXPECT_EQ(got, want);
  }
  // The cases the lab is built to show.
  auto find = [&](std::string_view name) -> const Interface* {
    for (const auto& i : *ours) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  ASSERT_NE(find("d1"), nullptr);
  EXPECT_FALSE(find("d1")->flags & kFlagUp);   // administratively down
  EXPECT_FALSE(find("v2")->flags & kFlagUp);   // up, but its peer is down: no carrier
  EXPECT_TRUE(find("v0")->flags & kFlagUp);
  EXPECT_EQ(find("d0")->mtu, 1400);
}

TEST_F(NetLab, LocalInterfacesKeepWhatICEMayUse) {
  auto net = *Net::New();
  auto li = ice::localInterfaces(*net, nullptr, nullptr, {}, false);
  ASSERT_TRUE(li);
  std::vector<std::string> got;
  for (const auto& a : li->addrs) got.push_back(a.iface + " " + a.addr.String());
  // d0: both IPv4 addresses and the global IPv6 one, not the site-local one; v0: its IPv4
  // address and its link-local address zoned with the interface's name; nothing from lo, the
  // down d1 or v2 without carrier.
  ASSERT_EQ(got.size(), 5u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "d0 10.1.0.1");
  EXPECT_EQ(got[1], "d0 10.1.0.9");
  EXPECT_EQ(got[2], "d0 2001:db8:1::1");
  EXPECT_EQ(got[3], "v0 10.2.0.1");
  EXPECT_TRUE(got[4].starts_with("v0 fe80::")) << got[4];
  EXPECT_TRUE(got[4].ends_with("%v0")) << got[4];

  const ice::NetworkType v4[] = {ice::NetworkType::kUDP4};
  auto only4 = ice::localInterfaces(*net, nullptr, nullptr, v4, true);
  ASSERT_TRUE(only4);
  for (const auto& a : only4->addrs) EXPECT_TRUE(a.addr.Is4()) << a.addr.String();
  EXPECT_EQ(only4->addrs.front().iface, "lo");

  auto filtered = ice::localInterfaces(
      *net, [](const std::string& n) { return n != "d0"; },
      [](std::span<const uint8_t> ip) { return ip.size() == 4; }, {}, false);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->addrs.size(), 1u);
  EXPECT_EQ(filtered->addrs[0].addr.String(), "10.2.0.1");
  ASSERT_EQ(filtered->interfaces.size(), 1u);
  EXPECT_EQ(filtered->interfaces[0].name, "v0");

  // A socket on the link-local address with its zone works.
  base::Logger log;
  auto ll = li->addrs[4].addr;
  auto c = ice::listenUDPInPortRange(*net, log, 0, 0, "udp6", base::net::AddrPort(ll, 0));
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
}

}  // namespace
}  // namespace vantrel::stdnet
