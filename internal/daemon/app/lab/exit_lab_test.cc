// The exit route table with the real table, in host a of the lab's "nat" topology (192.168.1.2
// on eth0, the default route through router ra at 192.168.1.1) with a TUN made here: each lay
// read back with `ip -json`, each withdraw compared with the tables before it. Run by
// exit_lab_test.sh inside the lab host; it refuses to run in the machine's own namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/plumbing/names.h"
#include "tests/lab/commands.h"
#include "tests/lab/in_lab_host.h"

namespace vantrel::app {

// What the tests below reach inside a daemon: its exit routes, the tunnel it opens for the exit
// and whether the exit is on.
struct ExitTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Routes(Daemon& d, std::shared_ptr<exitRoutes> r) { d.exit_ = std::move(r); }
  static void HoldsByKillSwitch(Daemon& d, exitRoutes& r) {
    r.holds = [&d] { return d.killSwitchOn(); };
  }
  static void OpenTunnel(Daemon& d, std::function<base::Error()> open) {
    d.open_tunnel_ = [open](const base::Context&, const std::string&) { return open(); };
  }
  static bool On(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_on_;
  }
};

namespace {

using base::net::IP;
using testing::HasSubstr;

constexpr const char* kTun = "vt0";

IP A(std::string_view s) { return *IP::Parse(s); }

std::string Sh(std::vector<std::string> argv) {
  base::proc::Outcome out = lab::RunCmd(argv);
  EXPECT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.stdout_data;
  return out.stdout_data;
}

// Both main tables as `ip` shows them.
std::string Tables() {
  return Sh({"ip", "-json", "route", "show", "table", "main"}) +
         Sh({"ip", "-json", "-6", "route", "show", "table", "main"});
}

// The main table's route to exactly this destination ("0.0.0.0/1", "203.0.113.10"), or null.
nlohmann::json RouteTo(std::string_view dst) {
  for (const char* family : {"-4", "-6"}) {
    auto rows =
        nlohmann::json::parse(Sh({"ip", "-json", family, "route", "show", "table", "main"}));
    for (const auto& r : rows) {
      if (r.value("dst", "") == dst) return r;
    }
  }
  return nullptr;
}

// An interface that is up with its carrier (this kernel has no dummy interfaces): one end of a
// veth pair whose other end is up too, returned once it runs. Deleting it takes both.
void Veth(const std::string& name) {
  Sh({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
  Sh({"ip", "link", "set", name + "p", "up"});
  Sh({"ip", "link", "set", name, "up"});
  // Running (carrier on) follows a moment after both ends are up.
  for (int i = 0; i < 100; ++i) {
    auto link = nlohmann::json::parse(Sh({"ip", "-json", "link", "show", name}));
    if (!link.empty() && link[0].value("operstate", "") == "UP") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << name << " did not come up";
}

class ExitLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab::InLabHost() || std::getenv("EXIT_LAB_RESOLVER") == nullptr) {
      std::fprintf(stderr, "exit_lab: runs only inside a lab host (exit_lab_test.sh)\n");
      std::exit(1);
    }
    // The name rules go to a resolver file of the test's own, never the machine's.
    const std::string dir = std::getenv("EXIT_LAB_RESOLVER");
    Sh({"touch", dir + "/resolv.conf"});
    plumbing::NameRulesOptions o;
    o.root = dir + "/names";
    o.resolver_file = dir + "/resolv.conf";
    plumbing::UseNameRules(plumbing::NewFileNameRules(o));
  }

  void SetUp() override {
    Sh({"ip", "tuntap", "add", kTun, "mode", "tun"});
    Sh({"ip", "link", "set", kTun, "up"});
    before_ = Tables();
    r_.tun = kTun;
    r_.cloud = {"https://203.0.113.10:8443/v1", "stun:203.0.113.11:3478"};
    r_.device = [] { return std::string("far"); };
    r_.lookup = resolveOutside(kTun);
    r_.peers = [] { return std::vector<IP>{A("198.51.100.7")}; };
    r_.table = newRealTable();
    r_.ask = std::make_shared<realAsker>();
    r_.probe = preLayProbe;
    r_.probeRoutes = probeRoutes;
    r_.inbound = plumbing::InboundTCP;
    r_.atRisk = [this](const base::Context& ctx, const std::vector<plumbing::Session>& s) {
      return base::Result<std::vector<cut>>(sessionsAtRisk(ctx, *r_.askerFor(ctx, s), s));
    };
    r_.escapes = l3::NewEscapes(escapedHosts(r_.cloud));
    r_.events = [this](const event::Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
  }

  void TearDown() override {
    // Whatever a failed test left laid, and the TUN.
    (void)r_.close(base::Context());
    lab::RunCmd({"ip", "link", "del", kTun});
  }

  std::optional<event::Event> Find(std::string_view kind) {
    std::lock_guard lk(mu_);
    for (const auto& e : events_) {
      if (e.kind == kind) return e;
    }
    return std::nullopt;
  }

  std::string before_;
  std::shared_ptr<exitRoutes> owned_ = std::make_shared<exitRoutes>();
  exitRoutes& r_ = *owned_;
  std::mutex mu_;
  std::vector<event::Event> events_;
};

TEST_F(ExitLab, LaysAndWithdrawsLeavingTheTablesAsTheyWere) {
  ASSERT_FALSE(r_.apply(base::Context(), true));
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    SCOPED_TRACE(half);
    nlohmann::json row = RouteTo(half);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row.value("dev", ""), kTun);
  }
  for (const char* escaped : {"203.0.113.10", "203.0.113.11", "198.51.100.7"}) {
    SCOPED_TRACE(escaped);
    nlohmann::json row = RouteTo(escaped);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row.value("dev", ""), "eth0");
    EXPECT_EQ(row.value("gateway", ""), "192.168.1.1");
  }
  auto captured = Find("exit.captured");
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->detail, "eth0");
  // The host would now send a fresh destination into the TUN, and a cloud address around it.
  base::Result<plumbing::Match> fresh =
      plumbing::RouteFor(base::Context(), A("198.51.100.99"), IP());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->dev, kTun);
  base::Result<plumbing::Match> cloud =
      plumbing::RouteFor(base::Context(), A("203.0.113.10"), IP());
  ASSERT_TRUE(cloud) << cloud.error().Message();
  EXPECT_EQ(cloud->dev, "eth0");
  auto timed = Find("exit.routing_timed");
  ASSERT_TRUE(timed);
  EXPECT_THAT(timed->detail, testing::StartsWith("on: "));

  ASSERT_FALSE(r_.apply(base::Context(), false));
  EXPECT_EQ(Tables(), before_);
  EXPECT_TRUE(Find("exit.released"));
  EXPECT_FALSE(Find("exit.capture_stuck"));
}

TEST_F(ExitLab, AnInboundConnectionBecomesACut) {
  const char* from = std::getenv("EXIT_LAB_CUT_FROM");
  ASSERT_NE(from, nullptr);
  ASSERT_FALSE(r_.apply(base::Context(), true));
  auto kept = Find("exit.sessions_excepted");
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->detail,
              testing::StartsWith("1 inbound connection would have lost its replies and is kept "
                                  "out of the capture: " +
                                  std::string(from) + ":"));
  EXPECT_THAT(kept->detail, HasSubstr(" -> 192.168.1.2:2222 (follows 0.0.0.0/0 in main)"));
  nlohmann::json row = RouteTo(from);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row.value("gateway", ""), "192.168.1.1");
  ASSERT_FALSE(r_.apply(base::Context(), false));
  EXPECT_EQ(Tables(), before_);
}

// Another VPN's two halves, as such a VPN lays them. The conflict probe address (192.0.2.1)
// lies in the upper half, so the refusal names that one.
TEST_F(ExitLab, AnotherInterfaceHoldingTheHalvesRefusesTheLay) {
  Veth("hold0");
  Sh({"ip", "route", "add", "0.0.0.0/1", "dev", "hold0"});
  Sh({"ip", "route", "add", "128.0.0.0/1", "dev", "hold0"});
  const std::string held = Tables();
  base::Error err = r_.apply(base::Context(), true);
  EXPECT_TRUE(base::Is(err, errExitHeld)) << err.Message();
  EXPECT_THAT(err.Message(),
              HasSubstr("128.0.0.0/1 leads to hold0, and this daemon did not lay it"));
  EXPECT_TRUE(r_.laid.empty());
  EXPECT_EQ(Tables(), held);
  lab::RunCmd({"ip", "link", "del", "hold0"});
}

TEST_F(ExitLab, ARoutingRuleToAnotherTableRefusesTheLay) {
  Veth("hold1");
  Sh({"ip", "route", "add", "default", "dev", "hold1", "table", "100"});
  Sh({"ip", "rule", "add", "to", "192.0.2.1/32", "lookup", "100"});
  const std::string ruled = Tables();
  base::Error err = r_.apply(base::Context(), true);
  EXPECT_TRUE(base::Is(err, errExitHeld)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("a routing rule answers for 0.0.0.0/0 out of table 100"));
  EXPECT_TRUE(r_.laid.empty());
  EXPECT_EQ(Tables(), ruled);
  lab::RunCmd({"ip", "rule", "del", "to", "192.0.2.1/32", "lookup", "100"});
  lab::RunCmd({"ip", "link", "del", "hold1"});
}

TEST_F(ExitLab, AnOverlayKeepsItsControlServer) {
  Veth("tailscale0");
  EXPECT_THAT(overlaysUp(kTun), testing::Contains("tailscale0"));
  EXPECT_THAT(unguardedOverlays(kTun), testing::Not(testing::Contains("tailscale0")));
  const std::string with = Tables();
  ASSERT_FALSE(r_.apply(base::Context(), true));
  nlohmann::json row = RouteTo("198.51.100.40");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row.value("dev", ""), "eth0");
  EXPECT_EQ(row.value("gateway", ""), "192.168.1.1");
  EXPECT_THAT(r_.escapes->Addrs(kTailscaleControl).value_or(std::vector<IP>{}),
              testing::ElementsAre(A("198.51.100.40")));
  ASSERT_FALSE(r_.apply(base::Context(), false));
  EXPECT_EQ(Tables(), with);
  lab::RunCmd({"ip", "link", "del", "tailscale0"});
}

TEST_F(ExitLab, AWithdrawAfterTheTunWentAway) {
  ASSERT_FALSE(r_.apply(base::Context(), true));
  Sh({"ip", "link", "del", kTun});
  EXPECT_FALSE(r_.close(base::Context()));
  EXPECT_TRUE(Find("exit.released"));
  EXPECT_FALSE(Find("exit.capture_stuck"));
  EXPECT_TRUE(r_.laid.empty());
  EXPECT_EQ(Tables(), before_);
}

// The uplink moved to another gateway: the repair lays every escape through the new one and
// takes the old ones out.
// Gives host a's uplink its address again with another default gateway, through the lab's
// own `move` (run from here: the lab addresses namespaces by name).
void MoveUplink(const char* gateway) {
  const char* lab = std::getenv("EXIT_LAB_SH");
  const char* run = std::getenv("EXIT_LAB_RUN");
  ASSERT_TRUE(lab && run);
  Sh({lab, "move", run, "a", "192.168.1.2/24", gateway});
}

TEST_F(ExitLab, AMovedGatewayMovesTheEscapes) {
  ASSERT_FALSE(r_.apply(base::Context(), true));
  // As a network change does it: the uplink's address goes (and with it every route through
  // it), then comes back with another gateway.
  MoveUplink("192.168.1.254");
  r_.repair(base::Context());
  std::optional<event::Event> moved;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : events_) {
      if (e.kind == "exit.routing_timed" && e.detail.starts_with("moved: ")) moved = e;
    }
  }
  ASSERT_TRUE(moved);
  // The cloud's two, the peer's and the inbound connection's.
  EXPECT_THAT(moved->detail, HasSubstr("moved 4×"));
  for (const char* escaped : {"203.0.113.10", "203.0.113.11", "198.51.100.7"}) {
    SCOPED_TRACE(escaped);
    auto rows = nlohmann::json::parse(Sh({"ip", "-json", "route", "show", escaped}));
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0].value("gateway", ""), "192.168.1.254");
  }
  auto failed = Find("exit.capture_failed");
  EXPECT_FALSE(failed) << failed->err.Message();
  ASSERT_FALSE(r_.apply(base::Context(), false));
  MoveUplink("192.168.1.1");
  EXPECT_EQ(Tables(), before_);
}

// The web server on the internet side (EXIT_LAB_WEB) answers on every port below. Router ra
// records what reaches it on its public side, and exit_lab_test.sh checks afterwards that no
// packet for a port asked under the kill switch left this host, and that every port asked
// without it (or from a socket bound to the uplink) did.
constexpr int kBlockedFailedLay = 8001;
constexpr int kBlockedTunGone = 8002;
constexpr int kBlockedWhileOpening = 8003;
constexpr int kBoundThroughScoped = 8005;
constexpr int kOpenFailedLay = 8011;
constexpr int kOpenTunGone = 8012;
constexpr int kOpenWhileOpening = 8013;
// A web server on an address the exit routing escapes (the cloud's).
constexpr const char* kEscapedWeb = "http://203.0.113.10:8090/";

std::string Web() {
  const char* web = std::getenv("EXIT_LAB_WEB");
  return web ? web : "198.51.100.80";
}
std::string WebURL(int port) { return "http://" + Web() + ":" + std::to_string(port) + "/"; }

bool Reached(const std::string& url, int seconds) {
  return lab::RunCmd({"curl", "-sS", "-o", "/dev/null", "--max-time", std::to_string(seconds), url})
      .Ok();
}

// How the host answers a connection to an address: "eth0", "vt0", or the route's error.
std::string WayTo(const std::string& addr) {
  base::proc::Outcome out = lab::RunCmd({"ip", "route", "get", addr});
  if (!out.Ok()) return out.stdout_data + out.stderr_data;
  return out.stdout_data.find("dev eth0") != std::string::npos ? "eth0" : out.stdout_data;
}

// Under the kill switch a lay that cannot keep its cloud name holds: the backstop of both
// families stands, a connection to the internet fails at once instead of leaving on eth0, and
// names go to the built-in resolver alone.
TEST_F(ExitLab, AFailedLayUnderTheKillSwitchHolds) {
  r_.cloud = {"https://ctl.invalid/v1"};
  r_.holds = [] { return true; };
  base::Error err = r_.apply(base::Context(), true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("cannot resolve it"));
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    SCOPED_TRACE(half);
    nlohmann::json row = RouteTo(half);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row.value("type", ""), "unreachable");
    EXPECT_EQ(row.value("metric", 0), 4096);
  }
  EXPECT_THAT(WayTo(Web()), HasSubstr("No route to host"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reached(WebURL(kBlockedFailedLay), 10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The lab's own network stays reachable.
  EXPECT_EQ(WayTo("192.168.1.1"), "eth0");
  const std::string resolv = Sh({"cat", std::string(std::getenv("EXIT_LAB_RESOLVER")) + "/resolv.conf"});
  EXPECT_THAT(resolv, HasSubstr("nameserver 198.18.0.2"));
  ASSERT_FALSE(r_.close(base::Context()));
  EXPECT_EQ(Tables(), before_);
}

// The TUN deleted under a laid capture takes its halves with it, and the backstop beneath them
// takes over at once: there is no moment in which the host's own line carries. The escapes keep
// their way out, and a socket bound to the uplink (the daemon's own lookups) passes through the
// scoped routes.
TEST_F(ExitLab, TheTunGoneUnderTheKillSwitchLeavesTheBackstop) {
  r_.holds = [] { return true; };
  ASSERT_FALSE(r_.apply(base::Context(), true));
  EXPECT_THAT(WayTo(Web()), HasSubstr("dev vt0"));
  Sh({"ip", "link", "del", kTun});
  EXPECT_THAT(WayTo(Web()), HasSubstr("No route to host"));
  for (const char* escaped : {"203.0.113.10", "203.0.113.11", "198.51.100.7"}) {
    EXPECT_EQ(WayTo(escaped), "eth0") << escaped;
  }
  base::proc::Outcome bound = lab::RunCmd({"ip", "route", "get", Web(), "oif", "eth0"});
  EXPECT_THAT(bound.stdout_data, HasSubstr("via 192.168.1.1 dev eth0"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reached(WebURL(kBlockedTunGone), 10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(Reached(kEscapedWeb, 10));
  EXPECT_TRUE(lab::RunCmd({"curl", "-sS", "-o", "/dev/null", "--max-time", "10", "--interface",
                           "eth0", WebURL(kBoundThroughScoped)})
                  .Ok());
  // The record follows the table: the capture is gone, the backstop stands.
  ASSERT_FALSE(r_.hold(base::Context()));
  EXPECT_FALSE(r_.capturing());
  EXPECT_THAT(WayTo(Web()), HasSubstr("No route to host"));
  EXPECT_FALSE(r_.close(base::Context()));
  EXPECT_EQ(RouteTo("0.0.0.0/1"), nullptr);
  EXPECT_EQ(RouteTo("203.0.113.10"), nullptr);
  EXPECT_EQ(Sh({"ip", "rule", "show"}).find("lookup 118"), std::string::npos);
}

// Without the kill switch a lay that fails leaves the host's own line as it was.
TEST_F(ExitLab, AFailedLayWithoutTheKillSwitchLeavesTheLineOpen) {
  r_.cloud = {"https://ctl.invalid/v1"};
  r_.holds = [] { return false; };
  base::Error err = r_.apply(base::Context(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(RouteTo("0.0.0.0/1"), nullptr);
  EXPECT_EQ(WayTo(Web()), "eth0");
  EXPECT_TRUE(Reached(WebURL(kOpenFailedLay), 10));
  EXPECT_FALSE(r_.close(base::Context()));
  EXPECT_EQ(Tables(), before_);
}

// Without the kill switch nothing blocks once the TUN is gone: connections leave on eth0.
TEST_F(ExitLab, TheTunGoneWithoutTheKillSwitchLeavesTheLineOpen) {
  r_.holds = [] { return false; };
  ASSERT_FALSE(r_.apply(base::Context(), true));
  Sh({"ip", "link", "del", kTun});
  EXPECT_TRUE(Reached(WebURL(kOpenTunGone), 10));
  EXPECT_FALSE(r_.close(base::Context()));
  EXPECT_EQ(Tables(), before_);
}

// A daemon over the real table whose exit device ("NAS" in its directory) never answers: the
// tunnel it opens for the exit waits until the test lets it fail.
class ExitLabDaemon : public ExitLab {
 protected:
  void SetUp() override {
    ExitLab::SetUp();
    dir_ = "/tmp/exitlab-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    d_ = ExitTestAccess::Make();
    d_->Dir = dir_;
    d_->Events = r_.events;
    d_->Directory = directory::Cache::New(
        [](const base::Context&) -> base::Result<directory::DeviceList> {
          directory::Device nas;
          nas.device_id = "dev-nas";
          nas.name = "NAS";
          return directory::DeviceList{nas};
        },
        [] { return std::string("dev-self"); });
    ExitTestAccess::Routes(*d_, owned_);
    ExitTestAccess::HoldsByKillSwitch(*d_, r_);
    std::shared_future<void> released = release_.get_future().share();
    ExitTestAccess::OpenTunnel(*d_, [released] {
      released.wait();
      return base::NewError("the device did not answer");
    });
  }
  void TearDown() override {
    letTheTunnelFail();
    EXPECT_TRUE(base::testwait::Eventually([this] { return !ExitTestAccess::On(*d_); }));
    ExitLab::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void letTheTunnelFail() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  std::string dir_;
  std::shared_ptr<Daemon> d_;
  std::promise<void> release_;
  bool released_ = false;
};

// A person switches the exit on under the kill switch and its tunnel never opens: the capture
// stands from the start, so nothing leaves on the host's own line meanwhile, while the escaped
// addresses are still reached; once the tunnel fails the exit stands down and the capture goes.
TEST_F(ExitLabDaemon, SwitchingOnUnderTheKillSwitchCapturesBeforeTheTunnel) {
  ASSERT_FALSE(d_->SetKillSwitch(true));
  ASSERT_FALSE(d_->SetExitVia("nas"));
  nlohmann::json half = RouteTo("0.0.0.0/1");
  ASSERT_FALSE(half.is_null());
  EXPECT_EQ(half.value("dev", ""), kTun);
  EXPECT_FALSE(Reached(WebURL(kBlockedWhileOpening), 3));
  EXPECT_TRUE(Reached(kEscapedWeb, 10));
  letTheTunnelFail();
  EXPECT_TRUE(base::testwait::Eventually([this] { return Tables() == before_; }));
  EXPECT_FALSE(ExitTestAccess::On(*d_));
  EXPECT_TRUE(Find("exit.refused"));
}

// Without the kill switch the capture waits for the tunnel: while it opens, the host's own line
// carries its connections.
TEST_F(ExitLabDaemon, SwitchingOnWithoutTheKillSwitchWaitsForTheTunnel) {
  ASSERT_FALSE(d_->SetKillSwitch(false));
  ASSERT_FALSE(d_->SetExitVia("nas"));
  EXPECT_EQ(RouteTo("0.0.0.0/1"), nullptr);
  EXPECT_TRUE(Reached(WebURL(kOpenWhileOpening), 10));
  letTheTunnelFail();
  EXPECT_TRUE(base::testwait::Eventually([this] { return !ExitTestAccess::On(*d_); }));
  EXPECT_EQ(Tables(), before_);
}

}  // namespace
}  // namespace vantrel::app
