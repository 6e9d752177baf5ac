// The TUN attach with the real TUN, routes and resolver file, in host a of the lab's "lan"
// topology. Run by tun_attach_lab_test.sh inside the lab host, in a private mount namespace whose
// /etc/resolv.conf is a file of the run naming dnsmasq in host b; it refuses to run in the
// machine's own namespace. The devices' streams go over a tunnel twin whose far side serves
// targets on this host. Then the host's uplink moves to another address.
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
  static void Release(Daemon& d) {
    d.releaseExitRouting();
    d.forgetResolver();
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
  // The first event of the kind (with that detail, when given).
  std::optional<event::Event> find(std::string_view kind, std::string_view detail = {}) {
    std::lock_guard lk(mu);
    for (const auto& e : all) {
      if (e.kind == kind && (detail.empty() || e.detail == detail)) return e;
    }
    return std::nullopt;
  }
};

TEST(TunAttachLab, AttachesAnswersNamesAndGoesWhenDeleted) {
  ASSERT_TRUE(lab::InLabHost()) << "runs only inside a lab host";
  const char* tmp = std::getenv("TUN_LAB_TMP");
  ASSERT_NE(tmp, nullptr);
  const std::string resolv_before = ReadAll("/etc/resolv.conf");
  plumbing::NameRulesOptions ro;
  ro.root = std::string(tmp) + "/names";
  ro.resolver_file = "/etc/resolv.conf";
  plumbing::UseNameRules(plumbing::NewFileNameRules(ro));

  proxytest::TwinTunnels twin(proxytest::TwinTunnelsOptions{});
  eventLog log;
  auto d = TunTestAccess::Make();
  d->Tun = kTun;
  d->Events = log.sink();
  d->Directory = directory::Cache::New(
      [](const base::Context&) -> base::Result<directory::DeviceList> {
        directory::Device nas;
        nas.device_id = "dev-nas";
        nas.name = "nas";
        nas.online = true;
        return directory::DeviceList{nas};
      },
      [] { return std::string("dev-self"); });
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

}  // namespace
}  // namespace vantrel::app
