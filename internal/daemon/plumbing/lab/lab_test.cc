// The plumbing against the kernel of a lab host (host a of the lab's "lan" topology, with a
// TUN beside its uplink), each operation read back with `ip -json`, and each through both
// paths: the kernel's own interfaces and, forced, the `ip`/`ss` fallback. Run by
// plumbing_lab_test.sh inside the lab host; it refuses to run in the machine's own network
// namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"
#include "tests/lab/in_lab_host.h"

namespace vantrel::plumbing {
namespace {

using base::net::AddrPort;
using base::net::IP;
using base::net::Prefix;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kTun = "vt0";
constexpr const char* kUplink = "eth0";
const char* const kSelf = "192.168.10.2";  // host a
const char* const kPeer = "192.168.10.3";  // host b
const char* const kGateway = "192.168.10.10";

Prefix P(std::string_view text) { return *Prefix::Parse(text); }
IP A(std::string_view text) { return *IP::Parse(text); }

std::string Sh(std::string_view line) {
  base::proc::Options o;
  o.argv = Words(line);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << line << ": " << out.Failure().Message();
  return out.stdout_data;
}

// The main tables of both families and the TUN's IPv4 addresses, as `ip` shows them.
std::string Snapshot() {
  return Sh("ip -json route show table main") + Sh("ip -json -6 route show table main") +
         Sh("ip -json -4 addr show dev vt0");
}

nlohmann::json RouteRow(std::string_view family_flag, std::string_view dst) {
  auto rows = nlohmann::json::parse(Sh(std::string("ip -json ") + std::string(family_flag) +
                                       " route show table main"));
  for (const auto& r : rows) {
    if (r.value("dst", "") == dst) return r;
  }
  return nullptr;
}

class Counted {
 public:
  Counted() : start_(CommandsRun()) {}
  uint64_t Ran() const { return CommandsRun() - start_; }

 private:
  uint64_t start_;
};

// Runs the body once through the kernel and once with the fallback forced.
template <typename F>
void BothPaths(F body) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "commands" : "kernel");
    SetForceFallback(forced);
    body(forced);
    SetForceFallback(false);
  }
}

class PlumbingLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::InLabHost() || std::getenv("PLUMBING_LAB_PEER_NS") == nullptr) {
      std::fprintf(stderr, "plumbing_lab: runs only inside a lab host (plumbing_lab_test.sh)\n");
      std::exit(1);
    }
    for (const char* line : {
             "ip tuntap add vt0 mode tun",
             "ip link set vt0 up",
             "ip route add default via 192.168.10.10 dev eth0 metric 100",
             "ip route add default via 192.168.10.3 dev eth0 metric 200",
             "ip route add 10.0.0.0/8 via 192.168.10.10 dev eth0 metric 50",
             "ip route add 10.20.0.0/16 via 192.168.10.10 dev eth0",
             // Table 100 leads into a TUN of its own, which never holds an address: the last
             // address leaving an interface takes that interface's routes with it.
             "ip tuntap add vt1 mode tun",
             "ip link set vt1 up",
             "ip route add 10.100.0.0/16 dev vt1 table 100",
             "ip rule add to 10.100.0.0/16 lookup 100",
             "ip -6 addr add 2001:db8:10::2/64 dev eth0 nodad",
         }) {
      Sh(line);
    }
  }
};

// ---- Routes and addresses ----------------------------------------------------------------

TEST_F(PlumbingLab, LaysAndRemovesTheSameTableThroughEitherPath) {
  const base::Context ctx;
  struct Step {
    std::string name;
    std::function<base::Error()> op;
  };
  const std::vector<Step> steps = {
      {"lay", [&] { return Route(ctx, kTun, P("10.77.0.0/16")); }},
      {"lay again", [&] { return Route(ctx, kTun, P("10.77.0.0/16")); }},
      {"through a gateway", [&] { return RouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)); }},
      {"through a gateway again",
       [&] { return RouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)); }},
      {"close the first IPv6 half", [&] { return Unreachable(ctx, kTun, P("::/1")); }},
      {"close the second IPv6 half", [&] { return Unreachable(ctx, kTun, P("8000::/1")); }},
      {"close it again", [&] { return Unreachable(ctx, kTun, P("8000::/1")); }},
      {"address", [&] { return Address(ctx, kTun, P("198.18.0.1/15")); }},
      {"address already held", [&] { return Address(ctx, kTun, P("198.18.0.1/15")); }},
      {"remove", [&] { return Unroute(ctx, kTun, P("10.77.0.0/16")); }},
      {"remove through the gateway",
       [&] { return UnrouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)); }},
      {"open the first IPv6 half", [&] { return Reachable(ctx, kTun, P("::/1")); }},
      {"open the second IPv6 half", [&] { return Reachable(ctx, kTun, P("8000::/1")); }},
  };
  const std::string before = Snapshot();
  std::vector<std::string> seen[2];
  BothPaths([&](bool forced) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Counted counted;
      base::Error err = step.op();
      EXPECT_FALSE(err) << err.Message();
      if (forced) {
        EXPECT_GE(counted.Ran(), 1u);
      } else {
        EXPECT_EQ(counted.Ran(), 0u);  // the replace paths too
      }
      seen[forced].push_back(Snapshot());
    }
    Sh("ip addr flush dev vt0");
    EXPECT_EQ(Snapshot(), before);
  });
  ASSERT_EQ(seen[0].size(), steps.size());
  ASSERT_EQ(seen[1].size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(seen[0][i], seen[1][i]) << "after " << steps[i].name;
  }
}

TEST_F(PlumbingLab, WhatALayLeaves) {
  const base::Context ctx;
  ASSERT_FALSE(Route(ctx, kTun, P("10.77.0.0/16")));
  ASSERT_FALSE(RouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)));
  ASSERT_FALSE(Unreachable(ctx, kTun, P("::/1")));
  ASSERT_FALSE(Unreachable(ctx, kTun, P("8000::/1")));
  ASSERT_FALSE(Address(ctx, kTun, P("198.18.0.1/15")));
  ASSERT_FALSE(Address(ctx, kTun, P("198.18.0.1/15")));

  nlohmann::json onlink = RouteRow("-4", "10.77.0.0/16");
  ASSERT_FALSE(onlink.is_null());
  EXPECT_EQ(onlink["dev"], kTun);
  EXPECT_EQ(onlink["protocol"], "118");
  EXPECT_EQ(onlink["scope"], "link");
  EXPECT_EQ(onlink["metric"], 256);
  EXPECT_FALSE(onlink.contains("gateway"));
  nlohmann::json via = RouteRow("-4", "203.0.113.7");
  ASSERT_FALSE(via.is_null());
  EXPECT_EQ(via["dev"], kUplink);
  EXPECT_EQ(via["gateway"], kGateway);
  EXPECT_EQ(via["metric"], 256);
  EXPECT_EQ(via["protocol"], "118");
  for (const char* half : {"::/1", "8000::/1"}) {
    nlohmann::json row = RouteRow("-6", half);
    ASSERT_FALSE(row.is_null()) << half;
    EXPECT_EQ(row["dev"], kTun);
    EXPECT_EQ(row["metric"], 256);
    EXPECT_FALSE(row.contains("gateway"));
  }
  auto addrs = nlohmann::json::parse(Sh("ip -json addr show dev vt0"))[0]["addr_info"];
  std::vector<std::string> v4;
  for (const auto& a : addrs) {
    if (a["family"] == "inet") v4.push_back(a["local"].get<std::string>() + "/" +
                                            std::to_string(a["prefixlen"].get<int>()));
  }
  EXPECT_EQ(v4, std::vector<std::string>{"198.18.0.1/15"});

  ASSERT_FALSE(Unroute(ctx, kTun, P("10.77.0.0/16")));
  ASSERT_FALSE(UnrouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)));
  ASSERT_FALSE(Reachable(ctx, kTun, P("::/1")));
  ASSERT_FALSE(Reachable(ctx, kTun, P("8000::/1")));
  EXPECT_TRUE(RouteRow("-4", "10.77.0.0/16").is_null());
  EXPECT_TRUE(RouteRow("-6", "::/1").is_null());
  Sh("ip addr flush dev vt0");
}

// How the kernel routes a destination, unbound or for a socket bound to an interface: the
// device, or the failure `ip route get` printed.
std::string Way(const std::string& dst, const std::string& oif = "") {
  std::vector<std::string> argv = {"ip", "route", "get", dst};
  if (!oif.empty()) {
    argv.push_back("oif");
    argv.push_back(oif);
  }
  base::proc::Options o;
  o.argv = argv;
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.Ok()) return out.stdout_data + out.stderr_data;
  std::vector<std::string> w = Words(out.stdout_data);
  std::string way;
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "via") way += "via " + w[i + 1] + " ";
    if (w[i] == "dev") way += "dev " + w[i + 1];
  }
  return way;
}

// A block stops what it covers for every socket, a capture laid beside it wins while it stands,
// and the sockets bound to the uplink pass through their scoped routes.
TEST_F(PlumbingLab, BlocksAndScopedRoutesThroughEitherPath) {
  const base::Context ctx;
  const std::string before = Snapshot();
  const std::string rules_before = Sh("ip -json rule show") + Sh("ip -json -6 rule show");
  BothPaths([&](bool) {
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      ASSERT_FALSE(Block(ctx, P(half))) << half;
      ASSERT_FALSE(Block(ctx, P(half))) << "laid again: " << half;
    }
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      nlohmann::json row = RouteRow("-4", half);
      ASSERT_FALSE(row.is_null()) << half;
      EXPECT_EQ(row["type"], "unreachable");
      EXPECT_EQ(row["metric"], kBlockMetric);
      EXPECT_EQ(row["protocol"], "118");
    }
    EXPECT_EQ(RouteRow("-6", "8000::/1")["type"], "unreachable");
    EXPECT_THAT(Way("198.51.100.9"), HasSubstr("No route to host"));
    // The lab's own segment is more specific than either half.
    EXPECT_EQ(Way(kPeer), "dev eth0");
    // A socket bound to the uplink finds no way out either, until its scoped routes stand.
    EXPECT_EQ(Way("198.51.100.9", kUplink), "dev eth0");  // taken for on-link: nothing answers
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      ASSERT_FALSE(Scope(ctx, kUplink, P(half), A(kGateway))) << half;
      ASSERT_FALSE(Scope(ctx, kUplink, P(half), A(kGateway))) << "again: " << half;
    }
    auto rules = nlohmann::json::parse(Sh("ip -json rule show"));
    int ours = 0;
    for (const auto& r : rules) ours += r.value("table", "") == "118" && r.value("oif", "") == kUplink;
    EXPECT_EQ(ours, 1) << rules.dump();
    EXPECT_EQ(Way("198.51.100.9", kUplink), "via 192.168.10.10 dev eth0");
    EXPECT_THAT(Way("198.51.100.9"), HasSubstr("No route to host"));
    // A capture beside the block wins while it stands, and the block takes over when it goes.
    ASSERT_FALSE(Route(ctx, kTun, P("128.0.0.0/1")));
    EXPECT_EQ(Way("198.51.100.9"), "dev vt0");
    EXPECT_EQ(Way("198.51.100.9", kUplink), "via 192.168.10.10 dev eth0");
    ASSERT_FALSE(Unroute(ctx, kTun, P("128.0.0.0/1")));
    EXPECT_THAT(Way("198.51.100.9"), HasSubstr("No route to host"));

    base::Result<Ours> found = OursNow(ctx);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_THAT(found->blocks, testing::UnorderedElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1"),
                                                           P("::/1"), P("8000::/1")));
    EXPECT_THAT(found->scoped,
                testing::UnorderedElementsAre(OurRoute{kUplink, P("0.0.0.0/1"), A(kGateway)},
                                              OurRoute{kUplink, P("128.0.0.0/1"), A(kGateway)}));
    EXPECT_TRUE(found->escapes.empty());
    // An escape is found; a route of another protocol is not.
    ASSERT_FALSE(RouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)));
    Sh("ip route add 203.0.113.8 via 192.168.10.10 dev eth0");
    found = OursNow(ctx);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->escapes,
              (std::vector<OurRoute>{{kUplink, P("203.0.113.7/32"), A(kGateway)}}));
    Sh("ip route del 203.0.113.8 via 192.168.10.10 dev eth0");
    ASSERT_FALSE(UnrouteVia(ctx, kUplink, P("203.0.113.7/32"), A(kGateway)));

    ASSERT_FALSE(Unscope(ctx, kUplink, P("0.0.0.0/1"), A(kGateway)));
    // The rule stays while the interface has a scoped route, and goes with its last.
    EXPECT_THAT(Sh("ip rule show"), HasSubstr("oif eth0 lookup 118"));
    ASSERT_FALSE(Unscope(ctx, kUplink, P("128.0.0.0/1"), A(kGateway)));
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      ASSERT_FALSE(Unblock(ctx, P(half))) << half;
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Sh("ip -json rule show") + Sh("ip -json -6 rule show"), rules_before);
    EXPECT_EQ(Sh("ip -json route show table 118"), "[]\n");
  });
}

TEST_F(PlumbingLab, RouteViaWithoutAGatewayLaysWhatRouteLays) {
  const base::Context ctx;
  BothPaths([&](bool) {
    ASSERT_FALSE(Route(ctx, kTun, P("10.78.0.0/16")));
    const std::string by_route = Snapshot();
    ASSERT_FALSE(Unroute(ctx, kTun, P("10.78.0.0/16")));
    ASSERT_FALSE(RouteVia(ctx, kTun, P("10.78.0.0/16"), IP()));
    EXPECT_EQ(Snapshot(), by_route);
    ASSERT_FALSE(UnrouteVia(ctx, kTun, P("10.78.0.0/16"), IP()));
  });
}

TEST_F(PlumbingLab, RemovingWhatIsNotThereIsFinal) {
  const base::Context ctx;
  Counted counted;
  base::Error err = Unroute(ctx, kTun, P("10.99.0.0/16"));
  EXPECT_EQ(base::ErrnoOf(err), ESRCH);
  EXPECT_EQ(err.Message(), "plumbing: delete route 10.99.0.0/16 on vt0 via invalid IP: no such process");
  err = Reachable(ctx, kTun, P("::/1"));
  EXPECT_EQ(base::ErrnoOf(err), ESRCH);
  err = UnrouteVia(ctx, kUplink, P("203.0.113.9/32"), A(kGateway));
  EXPECT_EQ(err.Message(),
            "plumbing: delete route 203.0.113.9/32 on eth0 via 192.168.10.10: no such process");
  err = Unblock(ctx, P("0.0.0.0/1"));
  EXPECT_EQ(base::ErrnoOf(err), ESRCH) << err.Message();
  EXPECT_EQ(counted.Ran(), 0u);

  // The same removal through the command says what `ip` said.
  SetForceFallback(true);
  err = Unroute(ctx, kTun, P("10.99.0.0/16"));
  SetForceFallback(false);
  EXPECT_THAT(err.Message(),
              StartsWith("plumbing: ip -4 route del 10.99.0.0/16 dev vt0 proto 118 metric 256: "
                         "exit status 2: "));
  EXPECT_EQ(counted.Ran(), 1u);
}

TEST_F(PlumbingLab, RemovingOnAnInterfaceThatIsGone) {
  const base::Context ctx;
  Sh("ip tuntap add gone0 mode tun");
  Sh("ip link set gone0 up");
  ASSERT_FALSE(Route(ctx, "gone0", P("10.98.0.0/16")));
  Sh("ip link del gone0");
  Counted counted;
  base::Error err = Unroute(ctx, "gone0", P("10.98.0.0/16"));
  EXPECT_TRUE(base::Is(err, errRouteLookup)) << err.Message();
  EXPECT_EQ(err.Message(), "plumbing: rtnetlink route: interface \"gone0\": no such device");
  // Names no interface can have, one of them cut short by a zero into another's name.
  for (const std::string& bad : {std::string(), std::string("vt0\0x", 5),
                                 std::string("a-name-far-too-long")}) {
    err = Reachable(ctx, bad, P("::/1"));
    EXPECT_TRUE(base::Is(err, errRouteLookup)) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(": invalid argument"));
  }
  EXPECT_EQ(counted.Ran(), 0u);
}

TEST_F(PlumbingLab, CommandsThatBothFailAreJoined) {
  const base::Context ctx;
  SetForceFallback(true);
  Counted counted;
  base::Error err = RouteVia(ctx, "nosuch0", P("10.1.0.0/16"), IP());
  base::Error addr = Address(ctx, "nosuch0", P("198.18.0.1/15"));
  SetForceFallback(false);
  // Without a gateway there is no "via"; the add's failure comes first.
  EXPECT_THAT(err.Message(),
              testing::MatchesRegex("plumbing: ip -4 route add 10.1.0.0/16 dev nosuch0 proto 118 "
                                    "metric 256: exit status [0-9]+: Cannot find device "
                                    "\"nosuch0\"\n"
                                    "plumbing: ip -4 route replace 10.1.0.0/16 dev nosuch0 proto "
                                    "118 metric 256: exit status [0-9]+: Cannot find device "
                                    "\"nosuch0\""));
  EXPECT_THAT(addr.Message(),
              testing::MatchesRegex("plumbing: ip addr add 198.18.0.1/15 dev nosuch0: .*\n"
                                    "plumbing: ip addr replace 198.18.0.1/15 dev nosuch0: .*"));
  EXPECT_EQ(counted.Ran(), 2u + 2u);
}

// ---- Queries -------------------------------------------------------------------------------

TEST_F(PlumbingLab, RouteForIsTheKernelsMatch) {
  const base::Context ctx;
  struct Case {
    std::string name;
    std::string destination;
    Match want;
  };
  const std::vector<Case> cases = {
      {"on-link", "192.168.10.77", {P("192.168.10.0/24"), kUplink, "main"}},
      {"through a gateway", "10.20.3.4", {P("10.20.0.0/16"), kUplink, "main"}},
      {"the default", "198.51.100.9", {P("0.0.0.0/0"), kUplink, "main"}},
      {"steered by a rule", "10.100.1.1", {P("10.100.0.0/16"), "vt1", "100"}},
      {"IPv6 on-link", "2001:db8:10::99", {P("2001:db8:10::/64"), kUplink, "main"}},
      {"this machine", "127.0.0.1", {}},
  };
  BothPaths([&](bool) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      base::Result<Match> got = RouteFor(ctx, A(c.destination), A(kSelf));
      ASSERT_TRUE(got) << got.error().Message();
      if (c.want.prefix.IsValid()) {
        EXPECT_EQ(*got, c.want);
      }
      // Whatever the case, what `ip` reads from the kernel.
      base::Result<Match> theirs =
          MatchFrom(Sh("ip -N -json route get fibmatch " + c.destination), A(c.destination).Is4() ? 4 : 6);
      ASSERT_TRUE(theirs) << theirs.error().Message();
      EXPECT_EQ(*got, *theirs);
    }
  });
  base::Result<Match> steered = RouteFor(ctx, A("10.100.1.1"), IP());
  ASSERT_TRUE(steered);
  EXPECT_FALSE(steered->InMain());
}

TEST_F(PlumbingLab, MainMatchesListsTheCoveringRoutesInOrder) {
  const base::Context ctx;
  struct Case {
    std::string destination;
    std::vector<Match> want;
  };
  const std::vector<Case> cases = {
      {"10.20.3.4",
       {{P("0.0.0.0/0"), kUplink, "main"},
        {P("0.0.0.0/0"), kUplink, "main"},
        {P("10.0.0.0/8"), kUplink, "main"},
        {P("10.20.0.0/16"), kUplink, "main"}}},
      // The route of table 100 is no part of main.
      {"10.100.1.1",
       {{P("0.0.0.0/0"), kUplink, "main"},
        {P("0.0.0.0/0"), kUplink, "main"},
        {P("10.0.0.0/8"), kUplink, "main"}}},
      {"2001:db8:10::99", {{P("2001:db8:10::/64"), kUplink, "main"}}},
      {"fd00::1", {}},
  };
  BothPaths([&](bool forced) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.destination);
      Counted counted;
      base::Result<std::vector<Match>> got = MainMatches(ctx, A(c.destination));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(counted.Ran(), forced ? 1u : 0u);
    }
  });
}

// Sockets for the connection questions: listeners here, a connection to each from host b,
// one from loopback and one from here out to a listener on b.
class Connections {
 public:
  Connections() {
    const std::string peer_ns = std::getenv("PLUMBING_LAB_PEER_NS");
    v4_listener_ = Listen(AF_INET, &v4_port_);
    v6_listener_ = Listen(AF_INET6, &v6_port_);  // takes IPv4 as mapped addresses
    std::thread peer([&] {
      base::Fd ns(::open(("/var/run/netns/" + peer_ns).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns.valid());
      ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << base::ErrnoError::ErrnoText(errno);
      from_peer_v4_ = Dial(kSelf, v4_port_, &peer_port_v4_);
      from_peer_v6_ = Dial(kSelf, v6_port_, &peer_port_v6_);
      peer_listener_ = Listen(AF_INET, &peer_listen_port_);
    });
    peer.join();
    uint16_t ignored;
    from_loopback_ = Dial("127.0.0.1", v4_port_, &ignored);
    outbound_ = Dial(kPeer, peer_listen_port_, &ignored);
  }

  std::vector<Session> Inbound() const {
    return {{AddrPort(A(kSelf), v4_port_), AddrPort(A(kPeer), peer_port_v4_)},
            {AddrPort(A(kSelf), v6_port_), AddrPort(A(kPeer), peer_port_v6_)}};
  }

 private:
  static base::Fd Listen(int family, uint16_t* port) {
    base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      len = sizeof *sin;
    } else {
      int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      len = sizeof *sin6;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    *port = LocalPort(fd.get());
    return fd;
  }

  static base::Fd Dial(const char* host, uint16_t port, uint16_t* local_port) {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &sin.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0)
        << host << ":" << port << ": " << base::ErrnoError::ErrnoText(errno);
    *local_port = LocalPort(fd.get());
    return fd;
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  uint16_t v4_port_ = 0, v6_port_ = 0, peer_port_v4_ = 0, peer_port_v6_ = 0,
           peer_listen_port_ = 0;
  base::Fd v4_listener_, v6_listener_, from_peer_v4_, from_peer_v6_, peer_listener_,
      from_loopback_, outbound_;
};

std::vector<Session> Sorted(std::vector<Session> s) {
  std::sort(s.begin(), s.end(), [](const Session& a, const Session& b) {
    return std::tie(a.local, a.remote) < std::tie(b.local, b.remote);
  });
  return s;
}

TEST_F(PlumbingLab, InboundTCPCountsOnlyConnectionsFromOtherMachines) {
  Connections conns;
  BothPaths([&](bool forced) {
    Counted counted;
    base::Result<std::vector<Session>> got = InboundTCP(base::Context());
    ASSERT_TRUE(got) << got.error().Message();
    // The one to the dual-stack listener is reported with plain IPv4 addresses.
    EXPECT_EQ(Sorted(*got), Sorted(conns.Inbound()));
    EXPECT_EQ(counted.Ran(), forced ? 1u : 0u);
  });
}

TEST_F(PlumbingLab, PreLayProbeBothWays) {
  const base::Context ctx;
  Connections conns;
  const Match route{P("0.0.0.0/0"), kUplink, "main"};
  const std::string defaults =
      R"([{"InterfaceAlias":"eth0","NextHop":"192.168.10.10","RouteMetric":100,"IfMetric":0},)"
      R"({"InterfaceAlias":"eth0","NextHop":"192.168.10.3","RouteMetric":200,"IfMetric":0}])";

  Counted counted;
  base::Result<PreLay> system = PreLayProbeWin32(ctx, A("192.0.2.1"));
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(system->route, route);
  EXPECT_EQ(Sorted(system->sessions), Sorted(conns.Inbound()));
  EXPECT_EQ(system->defaults, defaults);
  EXPECT_EQ(counted.Ran(), 0u);

  const Statement extra{Statement::Tool::kIp, "route show default table main"};
  base::Result<PreLay> commands = PreLayProbe(ctx, A("192.0.2.1"), extra);
  ASSERT_TRUE(commands) << commands.error().Message();
  EXPECT_EQ(commands->route, route);
  EXPECT_EQ(Sorted(commands->sessions), Sorted(conns.Inbound()));
  base::Result<std::string> rows = DefaultRowsFromIP(commands->defaults);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, defaults);
  EXPECT_EQ(counted.Ran(), 2u);  // one `ip` run for two questions, one `ss` run

  SetForceFallback(true);
  base::Result<PreLay> forced = PreLayProbeWin32(ctx, A("192.0.2.1"));
  SetForceFallback(false);
  EXPECT_FALSE(forced);
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  base::Result<PreLay> late = PreLayProbeWin32(done, A("192.0.2.1"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::kCanceled));
}

TEST_F(PlumbingLab, AskAtOnceGivesOneAnswerPerStatement) {
  const base::Context ctx;
  Counted counted;
  base::Result<std::vector<std::string>> answers = AskAtOnce(
      ctx, {FindRouteStmt(A("10.20.3.4")), ConnectionStmt(),
            {Statement::Tool::kIp, "route show default table main"},
            FindRouteStmt(A("2001:db8:10::99"))});
  ASSERT_TRUE(answers) << answers.error().Message();
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ(*MatchFrom((*answers)[0], 4), (Match{P("10.20.0.0/16"), kUplink, "main"}));
  EXPECT_TRUE(InboundFrom((*answers)[1]));
  EXPECT_THAT((*answers)[2], StartsWith("[{\"dst\":\"default\""));
  EXPECT_EQ(*MatchFrom((*answers)[3], 6), (Match{P("2001:db8:10::/64"), kUplink, "main"}));
  EXPECT_EQ(counted.Ran(), 2u);

  // A statement that prints two lines leaves four answers for three questions.
  Counted again;
  base::Result<std::vector<std::string>> shape = AskAtOnce(
      ctx, {FindRouteStmt(A("10.20.3.4")),
            {Statement::Tool::kIp, "route show table main\nroute show table local"},
            {Statement::Tool::kIp, "route show default table main"}});
  ASSERT_FALSE(shape);
  EXPECT_TRUE(base::Is(shape.error(), errProbeShape));
  EXPECT_EQ(again.Ran(), 1u);

  base::Result<std::vector<std::string>> failed =
      AskAtOnce(ctx, {{Statement::Tool::kIp, "route get fibmatch 10.20.3.4"},
                      {Statement::Tool::kIp, "route get fibmatch nowhere"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("plumbing: asking Linux for a route: exit status"));
}

TEST_F(PlumbingLab, RoutesForAsksEachAddressOnce) {
  const base::Context ctx;
  const IP d1 = A("10.20.3.4"), d2 = A("10.100.1.1"), d3 = A("2001:db8:10::99");
  BothPaths([&](bool forced) {
    Counted counted;
    base::Result<std::map<IP, Match>> once = RoutesFor(ctx, {d1, d1, d1});
    ASSERT_TRUE(once) << once.error().Message();
    ASSERT_EQ(once->size(), 1u);
    EXPECT_EQ(once->at(d1), (Match{P("10.20.0.0/16"), kUplink, "main"}));
    EXPECT_EQ(counted.Ran(), forced ? 1u : 0u);

    base::Result<std::map<IP, Match>> three = RoutesFor(ctx, {d2, d1, d3, d2});
    ASSERT_TRUE(three) << three.error().Message();
    ASSERT_EQ(three->size(), 3u);
    for (const IP& d : {d1, d2, d3}) EXPECT_EQ(three->at(d), *RouteFor(ctx, d, IP())) << d.String();

    Counted none;
    base::Result<std::map<IP, Match>> empty = RoutesFor(ctx, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(none.Ran(), 0u);
  });
}

}  // namespace
}  // namespace vantrel::plumbing
