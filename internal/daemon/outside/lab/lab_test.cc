// The watchers, the default route and the pinned lookups against the kernel of a lab host (host a
// of the lab's "lan" topology, uplink eth0, with a TUN beside it). Run by outside_lab_test.sh
// inside the lab host, with dnsmasq answering in host b; it refuses to run in the machine's own
// network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/proc/proc.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/outside/rows.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"
#include "tests/lab/in_lab_host.h"

namespace vantrel::outside {
namespace {

using base::net::IP;

std::string Sh(std::string_view line) {
  base::proc::Options o;
  o.argv = plumbing::Words(line);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << line << ": " << out.Failure().Message();
  return out.stdout_data;
}

class OutsideLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::InLabHost() || std::getenv("OUTSIDE_LAB_DIR") == nullptr) {
      std::fprintf(stderr, "outside_lab: runs only inside a lab host (outside_lab_test.sh)\n");
      std::exit(1);
    }
    Sh("ip tuntap add vt0 mode tun");
    Sh("ip link set vt0 up");
    Sh("ip link set lo up");
    // The host's link-local IPv6 addresses end their duplicate address detection a second or so
    // after the run came up, and the kernel then lays each one's local route: a route message that
    // no test made, which a test counting messages would count. The tests start once every
    // link-local address is settled and has its route.
    (void)base::testwait::Eventually(LinkLocalSettled);
  }
  static bool LinkLocalSettled() {
    if (!Sh("ip -6 addr show tentative").empty()) return false;
    const std::string routes = Sh("ip -6 route show table local");
    std::istringstream addrs(Sh("ip -6 -o addr show scope link"));
    for (std::string line; std::getline(addrs, line);) {
      const size_t at = line.find("inet6 ");
      if (at == std::string::npos) continue;
      const size_t from = at + 6, to = line.find('/', from);
      if (routes.find("local " + line.substr(from, to - from) + " ") == std::string::npos) {
        return false;
      }
    }
    return true;
  }
};

// Counts the kernel messages the route watcher read, so the test waits for the kernel rather
// than for time. The watcher's task may still report a read after the test is done with it, so
// what it writes to is shared with that task.
struct ReadCount {
  struct Shared {
    std::atomic<int> total{0};
    std::shared_ptr<base::Chan<int>> reads = base::MakeChan<int>(1024);
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<int>& total = shared->total;
  std::function<void(int)> Fn() {
    return [shared = shared](int n) {
      shared->total += n;
      (void)shared->reads->TrySend(n);
    };
  }
  // Waits until at least n messages were read in all.
  bool WaitFor(int n) {
    while (total < n) {
      std::optional<int> got;
      if (base::Select({base::OnRecv(*shared->reads, got),
                        base::OnTimeout(std::chrono::seconds(10))}) == 1) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(OutsideLab, ABurstOfRouteChangesIsOneMessage) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ReadCount count;
  RouteWatchOptions options;
  options.on_read = count.Fn();
  auto w = WatchRoutesWith(ctx, options);
  ASSERT_TRUE(w) << w.error().Message();

  std::string script;
  for (int i = 1; i <= 10; ++i) {
    script += "route add 10.50." + std::to_string(i) + ".0/24 dev vt0\n";
  }
  const std::string batch = std::string(std::getenv("OUTSIDE_LAB_DIR")) + "/routes.batch";
  { std::ofstream(batch) << script; }
  Sh("ip -batch " + batch);
  ASSERT_TRUE(count.WaitFor(10)) << "the watcher read " << count.total << " messages";
  EXPECT_EQ((*w)->Len(), 1u);
  EXPECT_TRUE((*w)->TryRecv());
  EXPECT_FALSE((*w)->TryRecv());

  const int before = count.total;
  Sh("ip addr add 10.60.0.1/32 dev vt0");
  ASSERT_TRUE(count.WaitFor(before + 1));
  EXPECT_TRUE((*w)->TryRecv());
  EXPECT_FALSE((*w)->TryRecv());
  cancel();
}

// The daemon's own route changes (what it laid and took out through the plumbing) wake nobody;
// another program's change does, also when it takes out a route the daemon laid. (An address
// the daemon gives an interface still wakes the watchers once: the kernel lays its local route
// itself.)
TEST_F(OutsideLab, ChangesThisProcessMadeAreNotChanges) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ReadCount count;
  RouteWatchOptions options;
  options.on_read = count.Fn();
  auto w = WatchRoutesWith(ctx, options);
  ASSERT_TRUE(w) << w.error().Message();
  const base::Context plain;
  const auto prefix = *base::net::Prefix::Parse("10.52.0.0/24");
  ASSERT_FALSE(plumbing::Route(plain, "vt0", prefix));
  ASSERT_FALSE(plumbing::Unroute(plain, "vt0", prefix));
  ASSERT_FALSE(plumbing::Block(plain, *base::net::Prefix::Parse("10.53.0.0/24")));
  // Another program's change, read after every notice of the ones above.
  Sh("ip route del unreachable 10.53.0.0/24 proto 118 metric 4096");
  ASSERT_TRUE(count.WaitFor(1));
  EXPECT_EQ(count.total, 1);
  EXPECT_TRUE((*w)->TryRecv());
  EXPECT_FALSE((*w)->TryRecv());
  cancel();
}

TEST_F(OutsideLab, AnOverrunCountsAsAChange) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ReadCount count;
  RouteWatchOptions options;
  options.on_read = count.Fn();
  options.receive_buffer = 1;  // the kernel's floor: a few messages overrun it
  options.hold = std::make_shared<base::Signal>();
  auto w = WatchRoutesWith(ctx, options);
  ASSERT_TRUE(w) << w.error().Message();
  std::string script;
  for (int i = 1; i <= 200; ++i) {
    script += "route add 10.51." + std::to_string(i) + ".0/24 dev vt0\n";
  }
  const std::string batch = std::string(std::getenv("OUTSIDE_LAB_DIR")) + "/overrun.batch";
  { std::ofstream(batch) << script; }
  Sh("ip -batch " + batch);
  options.hold->Raise();
  ASSERT_TRUE(count.WaitFor(1));
  EXPECT_TRUE((*w)->TryRecv());
  cancel();
}

TEST_F(OutsideLab, TheDefaultRouteIsTheKernelsOwnChoice) {
  Sh("ip link add d0 type veth peer name d1");
  Sh("ip link set d1 up");
  Sh("ip addr add 10.9.0.1/24 dev d0");
  Sh("ip link set d0 up");
  Sh("ip route add default via 192.168.10.10 dev eth0 metric 100");
  Sh("ip route add default via 10.9.0.2 dev d0 metric 50 src 10.9.0.1");
  base::Result<Default> d = DefaultRoute();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->interface, "d0");
  EXPECT_EQ(d->gateway, IP::V4(10, 9, 0, 2));
  EXPECT_EQ(d->addr, IP::V4(10, 9, 0, 1));
  auto got = nlohmann::json::parse(Sh("ip -json route get 192.0.2.1"));
  EXPECT_EQ(got[0].value("dev", ""), d->interface);

  // The fallback through `ip` gives the same.
  base::Result<std::vector<Row>> rows = CommandRows();
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_GE(Choose(*rows), 0);
  EXPECT_EQ(ToDefault((*rows)[Choose(*rows)]), *d);

  // The way out is never the TUN, even as the best default.
  Sh("ip route add default dev vt0 metric 10");
  EXPECT_EQ(DefaultRoute().value().interface, "vt0");
  EXPECT_EQ(Way("vt0").value(), "d0");
  Sh("ip route del default dev vt0 metric 10");
  Sh("ip route del default via 10.9.0.2 dev d0 metric 50");
  Sh("ip link del d0");
  EXPECT_EQ(Way("vt0").value(), "eth0");
  Sh("ip route del default via 192.168.10.10 dev eth0 metric 100");
  base::Result<std::string> none = Way("vt0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoDefaultRoute));
  EXPECT_TRUE(base::Is(DefaultRoute().error(), ErrNoDefaultRoute));
}

TEST_F(OutsideLab, PinnedToTheUplink) {
  Sh("ip route add default via 192.168.10.10 dev eth0 metric 100");
  // The daemon's capture: everything into the TUN, which a pinned socket does not follow.
  Sh("ip route add 0.0.0.0/1 dev vt0");
  Sh("ip route add 128.0.0.0/1 dev vt0");

  for (const auto& [address, want] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:53", ""}, {"192.0.2.1:53", "eth0"}}) {
    SCOPED_TRACE(address);
    base::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_FALSE(Control("eth0")("udp4", address, fd.get()));
    char name[IF_NAMESIZE] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(getsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_EQ(std::string(name, strnlen(name, len)), want);
  }
  EXPECT_FALSE(Verify("eth0"));

  // Without the capture routes, a question to 198.18.0.2 would leave by the uplink, where the
  // script's capture sees it.
  Sh("ip route del 0.0.0.0/1 dev vt0");
  Sh("ip route del 128.0.0.0/1 dev vt0");

  // The name rules' block names the daemon's own server first, then what the file held: the
  // stub resolver asks dnsmasq in host b over the uplink instead (the script's capture shows
  // nothing went to 198.18.0.2).
  const std::string dir = std::getenv("OUTSIDE_LAB_DIR");
  const std::string resolv = dir + "/resolv.conf";
  { std::ofstream(resolv) << "nameserver 192.168.10.3\n"; }
  plumbing::NameRulesOptions names;
  names.root = dir + "/names";
  names.resolver_file = resolv;
  auto rules = plumbing::NewFileNameRules(names);
  ASSERT_FALSE(rules->Resolver(base::Context(), "vt0", "vantrel.internal", IP::V4(198, 18, 0, 2)));
  base::Result<std::string> text = base::ReadFile(resolv);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::HasSubstr("nameserver 198.18.0.2\n"));
  EXPECT_LT(text->find("198.18.0.2"), text->find("192.168.10.3"));

  ResolverOptions options;
  options.tun = "vt0";
  options.resolver_file = resolv;
  options.hosts_file = dir + "/hosts";
  options.servers_outside = [rules] { return rules->ServersOutside(); };
  options.timeout = std::chrono::seconds(3);
  auto resolver = std::make_shared<StubResolver>(options);
  base::Result<std::vector<IP>> got = resolver->LookupIPv4(base::Context(), "control.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, testing::ElementsAre(IP::V4(192, 0, 2, 77)));
  ASSERT_FALSE(rules->ForgetResolver(base::Context(), "vt0", "vantrel.internal"));

  Sh("ip route del default via 192.168.10.10 dev eth0 metric 100");
}

}  // namespace
}  // namespace vantrel::outside
