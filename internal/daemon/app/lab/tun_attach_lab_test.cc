// The TUN attach with the real TUN, routes and resolver file, in host a of the lab's "lan"
// topology. Run by tun_attach_lab_test.sh inside the lab host, in a private mount namespace whose
// /etc/resolv.conf is a file of the run naming dnsmasq in host b; it refuses to run in the
// machine's own namespace. The devices' streams go over a tunnel twin whose far side serves
// targets on this host. Under the kill switch the TUN's end blocks the capture's halves; the
// shutdown's releases leave the routes and the resolver file as they were; a fake logind on the
// run's own bus says the machine sleeps and wakes. Then the host's uplink moves to another
// address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/private_bus_test.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"
#include "tests/lab/commands.h"
#include "tests/lab/in_lab_host.h"

namespace vantrel::app {

struct TunTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Build(Daemon& d) { d.buildExitRouting(); }
  static base::Error Pin(Daemon& d) { return d.pinOwnLookups(); }
  static void Serve(Daemon& d, const base::Context& ctx, proxy::Opener open) {
    d.serveTun(ctx, std::move(open), [](const base::Context&, const std::string&)
                                         -> base::Result<std::shared_ptr<proxy::UDPCarrier>> {
      return base::Fail(base::NewError("no UDP in this test"));
    });
  }
  static void WatchNetwork(Daemon& d, const base::Context& ctx) {
    d.watchNetwork(ctx);
    d.startNetRepair(ctx, nullptr);
  }
  // The shutdown's releases; `asked`: a stop a person asked for.
  static void Release(Daemon& d, bool asked = true) {
    d.releaseExitRouting(asked);
    d.forgetResolver();
  }
  // The exit chosen and on, and the kill switch, as the settings would have them at start.
  static void Exit(Daemon& d, const std::string& device, bool kill_switch) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
    d.exit_on_ = true;
    d.kill_switch_ = kill_switch;
  }
  static bool Lost(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_lost_;
  }
};

namespace {

using base::testwait::Eventually;
using testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kTun = "vantrel0";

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
  auto rows = nlohmann::json::parse(Sh({"ip", "-json", "-4", "route", "show", "table", "main"}));
  for (const auto& r : rows) {
    if (r.value("dst", "") == dst) return r;
  }
  return nullptr;
}

bool TunExists() { return lab::RunCmd({"ip", "link", "show", kTun}).Ok(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct eventLog {
  std::mutex mu;
  std::vector<event::Event> all;
  event::Emit sink() {
    return [this](const event::Event& e) {
      std::lock_guard lk(mu);
      std::cout << "event " << e.kind << " | " << e.detail
                << (e.err ? " | " + e.err.Message() : std::string()) << std::endl;
      all.push_back(e);
      return true;
    };
  }
  // Prints what another party met, marked with its name, without keeping it for find.
  event::Emit printer(std::string who) {
    return [this, who = std::move(who)](const event::Event& e) {
      std::lock_guard lk(mu);
      std::cout << who << " event " << e.kind << " | " << e.detail
                << (e.err ? " | " + e.err.Message() : std::string()) << std::endl;
    };
  }
  // The first event of the kind (with that detail, when given).
  std::optional<event::Event> find(std::string_view kind, std::string_view detail = {}) {
    std::lock_guard lk(mu);
    for (const auto& e : all) {
      if (e.kind == kind && (detail.empty() || e.detail == detail)) return e;
    }
    return std::nullopt;
  }
};

// The name rules go to the resolver file of the run, bind-mounted over /etc/resolv.conf in this
// private mount namespace.
void UseRunResolverFile() {
  const char* tmp = std::getenv("TUN_LAB_TMP");
  ASSERT_NE(tmp, nullptr);
  plumbing::NameRulesOptions ro;
  ro.root = std::string(tmp) + "/names";
  ro.resolver_file = "/etc/resolv.conf";
  plumbing::UseNameRules(plumbing::NewFileNameRules(ro));
}

// The account's one other device, "nas".
std::shared_ptr<directory::Cache> NasDirectory() {
  return directory::Cache::New(
      [](const base::Context&) -> base::Result<directory::DeviceList> {
        directory::Device nas;
        nas.device_id = "dev-nas";
        nas.name = "nas";
        nas.online = true;
        return directory::DeviceList{nas};
      },
      [] { return std::string("dev-self"); });
}

TEST(TunAttachLab, AttachesAnswersNamesAndGoesWhenDeleted) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  const char* tmp = std::getenv("TUN_LAB_TMP");
  ASSERT_NE(tmp, nullptr);
  const std::string resolv_before = ReadAll("/etc/resolv.conf");
  const std::string tables_before = Tables();
  UseRunResolverFile();

  eventLog log;
  // Each side of the twin prints what it meets beside the daemon's events, so that a connection
  // the capture resets shows which side's stream ended it.
  proxytest::TwinTunnelsOptions twin_options;
  twin_options.a_events = log.printer("twin a");
  twin_options.b_events = log.printer("twin b");
  proxytest::TwinTunnels twin(std::move(twin_options));
  auto d = TunTestAccess::Make();
  d->Tun = kTun;
  d->Events = log.sink();
  d->Directory = NasDirectory();
  TunTestAccess::Build(*d);
  ASSERT_FALSE(TunTestAccess::Pin(*d));
  proxy::Opener open = proxy::WithStatus([&twin](std::string_view device) -> proxy::OpenFunc {
    EXPECT_EQ(device, "nas");
    return [&twin](const base::Context& ctx, const proxy::Target& target) {
      return twin.a->Open(ctx, target);
    };
  });

  auto [ctx, cancel] = base::WithCancel(base::Background());
  const base::Time began = base::RealClock().Now();
  TunTestAccess::Serve(*d, ctx, open);
  ASSERT_TRUE(log.find("tun.attached")) << "the TUN was not attached";
  std::cout << "figure serveTun→tun.attached " << base::FormatDuration(base::RealClock().Since(began))
            << std::endl;
  ASSERT_TRUE(log.find("dns.split"));
  EXPECT_EQ(log.find("dns.split")->detail, "vantrel.internal");
  EXPECT_THAT(Sh({"ip", "-o", "-4", "addr", "show", "dev", kTun}), HasSubstr("198.18.0.1/15"));
  EXPECT_THAT(Sh({"ip", "-4", "route", "show", "198.18.0.0/15"}), HasSubstr("dev vantrel0"));
  // tshark captures on the TUN before anything is asked.
  const std::string tmp_dir = tmp;
  for (int i = 0; i < 200 && ReadAll(tmp_dir + "/tshark.log").find("Capturing on") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(ReadAll(tmp_dir + "/tshark.log"), HasSubstr("Capturing on"));
  // "Capturing on" can come before the first packets are taken: a question of its own, asked
  // until tshark shows it, makes sure it sees the ones that count.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Sh({"dig", "+short", "+tries=1", "+time=1", "capture-check.lab"});
        return ReadAll(tmp_dir + "/asked.txt").find("capture-check.lab") != std::string::npos;
      }))
      << "tshark never showed a question asked on the TUN";
  const std::string resolv = ReadAll("/etc/resolv.conf");
  EXPECT_THAT(resolv, HasSubstr("nameserver 198.18.0.2"));

  // A device's name through the host's resolver gets a placeholder, and curl to it reaches the
  // twin's far side.
  const std::string placeholder =
      Sh({"dig", "+short", "+tries=1", "+time=5", "nas.vantrel.internal"});
  EXPECT_THAT(placeholder, testing::StartsWith("198.18."));
  EXPECT_THAT(Sh({"curl", "-sS", "--max-time", "20", "http://nas.vantrel.internal:8080/"}),
              HasSubstr("far side"));
  // A name of the lab's dnsmasq is answered through the servers outside.
  EXPECT_EQ(Sh({"dig", "+short", "+tries=1", "+time=5", "web.lab"}), "192.168.10.3\n");
  // The daemon's own lookups go through the outside resolver, never the built-in one.
  base::Result<std::vector<base::net::IP>> own = base::net::LookupIP(ctx, "web.lab");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->size(), 1u);
  // Only dig's question for web.lab reached the built-in resolver: the daemon's lookup behind
  // it and its own lookup went to the servers outside.
  // tshark writes what it saw a little later: the last question asked on the TUN shows when the
  // ones before it have.
  EXPECT_TRUE(Eventually(
      [&] { return ReadAll(tmp_dir + "/asked.txt").find("web.lab") != std::string::npos; }));
  // A stray question of the daemon's own would come just after dig's.
  std::this_thread::sleep_for(1s);
  const std::string asked = ReadAll(tmp_dir + "/asked.txt");
  size_t web = 0;
  for (size_t at = asked.find("web.lab"); at != std::string::npos; at = asked.find("web.lab", at + 1)) {
    ++web;
  }
  EXPECT_EQ(web, 1u) << "questions seen on the TUN:\n" << asked;
  EXPECT_THAT(asked, HasSubstr("nas.vantrel.internal"));

  // Deleting the TUN takes the stack down; it lived too short a time to be built again.
  Sh({"ip", "link", "del", kTun});
  for (int i = 0; i < 200 && !log.find("tun.stopped"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(log.find("tun.stopped"));
  ASSERT_TRUE(log.find("tun.died", kTun));
  EXPECT_EQ(log.find("tun.died", kTun)->err.Message(),
            "the tunnel interface stopped carrying traffic");
  EXPECT_THAT(log.find("tun.stopped")->err.Message(), HasSubstr("too soon to build again"));
  EXPECT_EQ(Sh({"ip", "-4", "route", "show", "198.18.0.0/15"}), "");

  cancel();
  TunTestAccess::Release(*d);
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv_before) << "the resolver file was not restored";
  EXPECT_EQ(Tables(), tables_before);
}

// A daemon with the TUN, the exit routing laid through the real table (the control server at a
// documentation address, escaped through host b), the exit "nas" chosen and on, and the kill
// switch as given. No tunnel to the exit exists: what the stack captures fails to open.
std::shared_ptr<Daemon> ExitDaemon(eventLog& log, bool kill_switch) {
  auto d = TunTestAccess::Make();
  d->Tun = kTun;
  d->Cloud = {"https://203.0.113.10:8443/v1"};
  d->Events = log.sink();
  d->Directory = NasDirectory();
  TunTestAccess::Build(*d);
  TunTestAccess::Exit(*d, "nas", kill_switch);
  return d;
}

proxy::Opener NoTunnels() {
  return [](std::string_view) -> proxy::OpenFunc {
    return [](const base::Context&,
              const proxy::Target&) -> base::Result<std::shared_ptr<proxy::Stream>> {
      return base::Fail(base::NewError("no tunnel in this test"));
    };
  };
}

// How the host answers a connection to an address: the route's line, or its error.
std::string WayTo(const std::string& addr) {
  base::proc::Outcome out = lab::RunCmd({"ip", "route", "get", addr});
  return out.stdout_data + out.stderr_data;
}

// Under the kill switch the capture is laid at start over its backstop; deleting the TUN then
// says the exit is lost, and the backstop's unreachable routes beneath the capture's halves take
// over, so that nothing leaves on the host's own line. A stop nobody asked for leaves them for
// the next run; the stop a person asks for takes them out again.
TEST(TunAttachLab, UnderTheKillSwitchTheTunsEndLeavesTheBackstop) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  const std::string resolv_before = ReadAll("/etc/resolv.conf");
  const std::string tables_before = Tables();
  UseRunResolverFile();
  eventLog log;
  auto d = ExitDaemon(log, true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  TunTestAccess::Serve(*d, ctx, NoTunnels());
  ASSERT_TRUE(log.find("tun.attached"));
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    SCOPED_TRACE(half);
    nlohmann::json row = RouteTo(half);
    ASSERT_FALSE(row.is_null()) << Tables();
    EXPECT_EQ(row.value("dev", ""), kTun);
  }
  ASSERT_FALSE(RouteTo("203.0.113.10").is_null()) << "the control server is not escaped";
  EXPECT_THAT(WayTo("198.51.100.80"), HasSubstr("dev vantrel0"));
  EXPECT_FALSE(TunTestAccess::Lost(*d));

  Sh({"ip", "link", "del", kTun});
  for (int i = 0; i < 200 && !log.find("tun.stopped"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(log.find("exit.lost"));
  EXPECT_EQ(log.find("exit.lost")->device, "nas");
  EXPECT_EQ(log.find("exit.lost")->err.Message(), "the tunnel interface stopped carrying traffic");
  EXPECT_TRUE(TunTestAccess::Lost(*d));
  EXPECT_FALSE(log.find("tun.died")) << "under the kill switch nothing leaves on this line";
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    SCOPED_TRACE(half);
    nlohmann::json row = RouteTo(half);
    ASSERT_FALSE(row.is_null()) << Tables();
    EXPECT_EQ(row.value("type", ""), "unreachable");
  }
  EXPECT_THAT(WayTo("198.51.100.80"), HasSubstr("No route to host"));
  EXPECT_FALSE(lab::RunCmd({"curl", "-sS", "--max-time", "3", "http://198.51.100.80/"}).Ok());
  // The lab's own network stays reachable, and so does the escaped control server.
  EXPECT_THAT(WayTo("192.168.10.3"), HasSubstr("dev eth0"));
  EXPECT_THAT(WayTo("203.0.113.10"), HasSubstr("dev eth0"));

  TunTestAccess::Release(*d, false);
  ASSERT_TRUE(log.find("exit.backstop_kept"));
  EXPECT_EQ(RouteTo("0.0.0.0/1").value("type", ""), "unreachable");
  EXPECT_THAT(WayTo("203.0.113.10"), HasSubstr("dev eth0"));
  EXPECT_THAT(ReadAll("/etc/resolv.conf"), HasSubstr("nameserver 198.18.0.2"));
  cancel();
  TunTestAccess::Release(*d, true);
  EXPECT_FALSE(log.find("exit.capture_failed"));
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv_before) << "the resolver file was not restored";
  EXPECT_EQ(Tables(), tables_before);
}

// The shutdown's releases run while the TUN still stands (the serve loop's context ends only
// after them): the capture, the escapes and the resolver rules go, and once the TUN is closed
// the tables are as they were.
TEST(TunAttachLab, AtShutdownTheRoutesAndResolverFileAreAsTheyWere) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  const std::string resolv_before = ReadAll("/etc/resolv.conf");
  const std::string tables_before = Tables();
  UseRunResolverFile();
  eventLog log;
  auto d = ExitDaemon(log, true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  TunTestAccess::Serve(*d, ctx, NoTunnels());
  ASSERT_TRUE(log.find("tun.attached"));
  ASSERT_TRUE(log.find("dns.split"));
  ASSERT_FALSE(RouteTo("0.0.0.0/1").is_null());
  ASSERT_FALSE(RouteTo("203.0.113.10").is_null());
  EXPECT_NE(ReadAll("/etc/resolv.conf"), resolv_before);

  TunTestAccess::Release(*d);
  EXPECT_FALSE(log.find("exit.capture_failed"));
  EXPECT_FALSE(log.find("dns.split_unavailable"));
  EXPECT_TRUE(TunExists());
  EXPECT_TRUE(RouteTo("0.0.0.0/1").is_null());
  EXPECT_TRUE(RouteTo("128.0.0.0/1").is_null());
  EXPECT_TRUE(RouteTo("203.0.113.10").is_null());
  EXPECT_EQ(ReadAll("/etc/resolv.conf"), resolv_before) << "the resolver file was not restored";
  cancel();
  for (int i = 0; i < 100 && TunExists(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(TunExists()) << "the TUN outlived the daemon's context";
  EXPECT_FALSE(log.find("tun.died"));
  EXPECT_FALSE(log.find("tun.stopped"));
  EXPECT_EQ(Tables(), tables_before);
}

TEST(TunAttachLab, AMoveOfTheUplinkIsANetworkChange) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  eventLog log;
  auto d = TunTestAccess::Make();
  d->Events = log.sink();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  TunTestAccess::WatchNetwork(*d, ctx);
  // What lab.sh move does to the host's uplink.
  std::this_thread::sleep_for(200ms);
  Sh({"ip", "-4", "addr", "flush", "dev", "eth0"});
  Sh({"ip", "addr", "add", "192.168.10.12/24", "dev", "eth0"});
  Sh({"ip", "route", "replace", "default", "via", "192.168.10.3", "dev", "eth0"});
  for (int i = 0; i < 100 && !log.find("network.changed"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(log.find("network.changed"));
  EXPECT_THAT(log.find("network.changed")->detail,
              testing::StartsWith("eth0=192.168.10.2 → eth0=192.168.10.12; 0 connection(s) "
                                  "waiting for signaling; "));
  cancel();
}

// The login1 on the run's own bus: DBUS_SYSTEM_BUS_ADDRESS names it, so the daemon's watchers
// take it for the system bus.
TEST(TunAttachLab, LogindsSleepAndWakeAreSuspendingAndResumed) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "the run's bus is not named";
  bustest::FakeLogind logind;
  ASSERT_TRUE(logind.Start(bus));
  eventLog log;
  auto d = TunTestAccess::Make();
  d->Events = log.sink();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  TunTestAccess::WatchNetwork(*d, ctx);
  // The watchers subscribe on their own tasks: logind says it again until they have heard it.
  for (int i = 0; i < 100 && !log.find("machine.resumed"); ++i) {
    logind.PrepareForSleep(false);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(log.find("machine.resumed"));
  EXPECT_EQ(log.find("machine.resumed")->detail, "automatic");
  EXPECT_FALSE(log.find("machine.suspending")) << "a wake is no sleep";
  for (int i = 0; i < 100 && !log.find("machine.suspending"); ++i) {
    logind.PrepareForSleep(true);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(log.find("machine.suspending"));
  EXPECT_EQ(log.find("machine.suspending")->detail, "0");  // no tunnels to let go
  EXPECT_FALSE(log.find("suspend.watch_failed"));
  cancel();
}

}  // namespace
}  // namespace vantrel::app
