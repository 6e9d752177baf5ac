// The exit's state, its carry guard and the kill switch, on a daemon with a scripted directory,
// a settings folder of its own and the exit route table over the fake table.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/eventually_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes_rig.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {

struct ExitTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Routes(Daemon& d, std::shared_ptr<exitRoutes> r) { d.exit_ = std::move(r); }
  static void Clock(Daemon& d, base::Clock& c) { d.clock_ = &c; }
  static void On(Daemon& d, const std::string& device, bool on, bool kill) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
    d.exit_on_ = on;
    d.kill_switch_ = kill;
  }
  static bool Lost(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_lost_;
  }
  static bool On(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_on_;
  }
  static bool Suspended(Daemon& d) { return d.exitSuspendedNow(); }
  static exitGuard& Guard(Daemon& d) { return *d.guard_; }
  static void Reachability(Daemon& d, bool rebuilding, bool unreachable) {
    d.exit_rebuilding_ = [rebuilding](const std::string&) { return rebuilding; };
    d.exit_unreachable_ = [unreachable](const std::string&) { return unreachable; };
  }
  static void OpenTunnel(Daemon& d, std::function<base::Error()> open) {
    d.open_tunnel_ = [open](const base::Context&, const std::string&) { return open(); };
  }
  static base::Error Set(Daemon& d, const std::string& device, exitCause cause) {
    return d.setExitVia(device, cause);
  }
  static void Carry(Daemon& d, const proxy::Route& r, base::Error err) { d.watchExitCarry(r, err); }
  static base::Error AtStart(Daemon& d) { return d.captureAtStart(base::Context()); }
  static void NotMade(Daemon& d, base::Error err, bool byPerson) {
    d.exitNotMade(d.ExitDevice(), err, byPerson);
  }
  static void Open(Daemon& d, bool byPerson) { d.openExitThenCapture(byPerson); }
  static void NetSettled(Daemon& d, std::function<int()> f) {
    d.net_settled_ = [f](const base::Context&) { return f(); };
  }
  static void Settle(Daemon& d) { d.settleAfterCapture(); }
  static void Live(Daemon& d, const base::Context& life) { d.liveUntil(life); }
  static void HoldsByKillSwitch(Daemon& d, exitRoutes& r) {
    r.holds = [&d] { return d.killSwitchOn(); };
  }
  static void StackDied(Daemon& d) {
    d.abandonExitRouting(base::Background(),
                         base::NewError("the tunnel interface stopped carrying traffic"));
  }
  static base::Error Lay(Daemon& d) { return d.layExitRouting(base::Context(), true); }
  static void Release(Daemon& d, bool asked) { d.releaseExitRouting(asked); }
  static void OwnLeft(Daemon& d) { d.ownLeftRouting(); }
  static void TakeBackStale(Daemon& d, std::shared_ptr<base::LogSink> sink) {
    d.logger_ = base::Logger("daemon", std::move(sink));
    d.takeBackStaleRules();
  }
  static connect::Options& ConnectOptions(Daemon& d) {
    d.fillConnectOptions(config::DaemonEnv{}, Options{});
    return d.Connect;
  }
};

namespace {

namespace fs = std::filesystem;
using namespace exitrig;
using base::testwait::Eventually;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

proxy::Route viaExit(std::string host = "93.184.216.34") {
  proxy::Route r;
  r.device = "nas";
  r.via_exit = true;
  r.target.host = std::move(host);
  r.target.port = 443;
  return r;
}

// A daemon with the exit routes of the rig, a directory holding "NAS", and its settings in a
// temporary folder.
class ExitStateTest : public testing::Test, public exitRig {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("exitst-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    d = ExitTestAccess::Make();
    d->Dir = dir_.string();
    d->Events = r.events;
    d->Directory = directory::Cache::New(
        [](const base::Context&) -> base::Result<directory::DeviceList> {
          directory::Device nas;
          nas.device_id = "dev-nas";
          nas.name = "NAS";
          return directory::DeviceList{nas};
        },
        [] { return std::string("dev-self"); }, clock);
    ExitTestAccess::Clock(*d, clock);
    ExitTestAccess::Routes(*d, owned);
    ExitTestAccess::HoldsByKillSwitch(*d, r);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string settingsText() const {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  settings::Settings saved() const {
    auto loaded = settings::Load(dir_.string());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->settings : settings::Settings{};
  }
  bool hasCapture() const { return count(kindCapture) == 2; }
  size_t count(routeKind k) const {
    return std::count_if(r.laid.begin(), r.laid.end(), [k](const route& x) { return x.kind == k; });
  }
  std::vector<std::string> callsLike(std::string_view start) const {
    std::vector<std::string> out;
    for (const std::string& c : table->calls) {
      if (c.starts_with(start)) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> kindsNow() {
    std::lock_guard lk(events_mu);
    return kinds();
  }

  fs::path dir_;
  std::shared_ptr<Daemon> d;
};

TEST(ExitGuard, Judgements) {
  struct Case {
    std::string name;
    base::Error err;
    carryOutcome want;
  };
  const std::vector<Case> cases = {
      {"none", {}, carryWorked},
      {"no target", base::Errorf("stream: %w", proxy::ErrNoTarget), carryWorked},
      {"no status", proxy::ErrNoStatus, carryWorked},
      {"tunnel dead", proxy::ErrTunnelDead, carryBroke},
      {"route dead", base::Errorf("open: %w", proxy::ErrRouteDead), carryBroke},
      {"unreachable", base::Errorf("%w: %v", errExitUnreachable, base::NewError("x")), carryBroke},
      {"rebuilding", errRebuilding, carryUnknown},
      {"other", base::NewError("connection reset"), carryUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(judgeCarry(c.err), c.want) << c.name;
  EXPECT_TRUE(placeholderTarget("198.18.0.7", 80));
  EXPECT_TRUE(placeholderTarget("198.19.255.1", 80));
  EXPECT_FALSE(placeholderTarget("198.20.0.1", 80));
  EXPECT_FALSE(placeholderTarget("example.com", 80));
}

TEST(ExitGuard, CountsReleasesAndRearms) {
  exitGuard g;
  // A placeholder target and a route beside the exit are never judged.
  EXPECT_FALSE(g.carried(viaExit("198.18.0.9"), proxy::ErrTunnelDead));
  proxy::Route direct = viaExit();
  direct.via_exit = false;
  EXPECT_FALSE(g.carried(direct, proxy::ErrTunnelDead));
  EXPECT_EQ(g.failedNow(), 0);

  // Two broken carries at once start one release.
  EXPECT_TRUE(g.carried(viaExit(), proxy::ErrTunnelDead));
  EXPECT_FALSE(g.carried(viaExit(), proxy::ErrRouteDead));
  EXPECT_EQ(g.failedNow(), 2);
  g.released();

  // The budget of re-arms, and a refund at 0.
  g.refundRearm();
  EXPECT_EQ(g.rearmsNow(), 0);
  EXPECT_TRUE(g.mayRearm());
  EXPECT_TRUE(g.mayRearm());
  EXPECT_TRUE(g.mayRearm());
  EXPECT_FALSE(g.mayRearm());
  g.refundRearm();
  EXPECT_EQ(g.rearmsNow(), 2);

  // The exit device answering, even with a refusal of the target, clears both counts.
  EXPECT_FALSE(g.carried(viaExit(), proxy::ErrNoTarget));
  EXPECT_EQ(g.failedNow(), 0);
  EXPECT_EQ(g.rearmsNow(), 0);
}

TEST_F(ExitStateTest, ChoosingTheExitInEffectAgainDoesNothing) {
  ASSERT_FALSE(d->SetExitVia("nas"));
  const std::string written = settingsText();
  EXPECT_THAT(written, HasSubstr("\"exit_on\""));
  // The device keeps its spelling; its ID is the directory's, found letter case aside.
  EXPECT_EQ(saved().exit_device, "nas");
  EXPECT_EQ(saved().exit_device_id, "dev-nas");
  EXPECT_TRUE(saved().exit_on);
  EXPECT_EQ(d->ExitDevice(), "nas");

  fs::remove(dir_ / "settings.json");
  events.clear();
  ASSERT_FALSE(d->SetExitVia("nas"));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_THAT(kindsNow(), IsEmpty());

  // Lost, the same choice goes through again.
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(d->SetKillSwitch(true));
  ExitTestAccess::NotMade(*d, base::NewError("no path"), false);
  ASSERT_TRUE(ExitTestAccess::Lost(*d));
  ASSERT_FALSE(d->SetExitVia("nas"));
  EXPECT_FALSE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
}

TEST_F(ExitStateTest, SwitchingOff) {
  {
    SCOPED_TRACE("already off");
    ASSERT_FALSE(ExitTestAccess::Set(*d, "", exitByPerson));
    EXPECT_THAT(settingsText(), HasSubstr("\"exit_on\""));
    EXPECT_THAT(settingsText(), HasSubstr("\"exit_suspended\""));
    EXPECT_THAT(kindsNow(), IsEmpty());
  }
  {
    SCOPED_TRACE("by the guard");
    ExitTestAccess::On(*d, "nas", true, false);
    ASSERT_FALSE(ExitTestAccess::Set(*d, "", exitByGuard));
    ASSERT_THAT(kindsNow(), ElementsAre("exit.switched_off"));
    EXPECT_EQ(events[0].device, "nas");
    EXPECT_EQ(events[0].detail, "by this daemon: it was carrying nothing");
    EXPECT_TRUE(saved().exit_suspended);
    EXPECT_FALSE(saved().exit_on);
    EXPECT_TRUE(ExitTestAccess::Suspended(*d));
    EXPECT_EQ(d->ExitDevice(), "nas");
  }
  {
    SCOPED_TRACE("a settings write that fails stops the switch");
    ExitTestAccess::On(*d, "nas", true, false);
    d->Dir = (dir_ / "settings.json").string();  // a file where the folder should be
    EXPECT_TRUE(ExitTestAccess::Set(*d, "", exitByPerson));
    EXPECT_TRUE(ExitTestAccess::On(*d));
  }
}

// A stand-down inside the switch's own lay switches the exit off again; the switch returns the
// refusal and leaves that state alone.
TEST_F(ExitStateTest, ARefusalInsideTheSwitchIsReturned) {
  ask->routes[A("192.0.2.1")] = Match{P("0.0.0.0/1"), "wg0", "main"};
  base::Error err = d->SetExitVia("nas");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errExitHeld));
  EXPECT_FALSE(ExitTestAccess::On(*d));
  EXPECT_FALSE(saved().exit_on);
  EXPECT_THAT(kindsNow(), ElementsAre("proxy.exit_changed", "exit.refused", "exit.switched_off"));
  EXPECT_THAT(r.laid, IsEmpty());
}

TEST_F(ExitStateTest, WithoutTheKillSwitchTheCaptureWaitsForTheTunnel) {
  ExitTestAccess::On(*d, "nas", true, false);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_THAT(r.laid, IsEmpty());
  // A tunnel that cannot be made at start switches the exit off and suspends it.
  ExitTestAccess::NotMade(*d, base::NewError("no path"), false);
  EXPECT_FALSE(ExitTestAccess::On(*d));
  EXPECT_TRUE(saved().exit_suspended);
  const event::Event* refused = find("exit.refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->err.Message(),
            "no tunnel to nas could be opened, so there would be nothing to capture for: no path");
  const event::Event* off = find("exit.switched_off");
  ASSERT_TRUE(off);
  EXPECT_THAT(off->detail, HasSubstr("could not be opened at start"));
}

TEST_F(ExitStateTest, UnderTheKillSwitchTheCaptureComesFirstAndIsHeld) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_TRUE(hasCapture());
  // The exit's tunnel cannot be made: the exit is lost, not off, and the capture stays.
  ExitTestAccess::NotMade(*d, base::NewError("no path"), false);
  EXPECT_TRUE(ExitTestAccess::On(*d));
  EXPECT_TRUE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_TRUE(find("exit.lost"));
  EXPECT_FALSE(find("exit.switched_off"));

  // The kill switch off while lost: no longer lost, the capture left where it is.
  ASSERT_FALSE(d->SetKillSwitch(false));
  EXPECT_FALSE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_FALSE(saved().kill_switch);
}

TEST_F(ExitStateTest, AnExitDeviceTheDirectoryDoesNotKnowIsNotMade) {
  ExitTestAccess::On(*d, "printer", true, true);
  ExitTestAccess::OpenTunnel(*d, [] { return base::Error(); });
  ExitTestAccess::Open(*d, false);
  const event::Event* lost = find("exit.lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->err.Message(),
            "no tunnel to printer could be opened, so there would be nothing to capture for: the "
            "directory could not say which device \"printer\" is");
}

TEST_F(ExitStateTest, TheGuardUnderTheKillSwitchHoldsOnce) {
  ExitTestAccess::On(*d, "nas", true, true);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  EXPECT_THAT(kindsNow(), ElementsAre("exit.lost"));
  EXPECT_TRUE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(ExitTestAccess::On(*d));
  // The device answering clears the lost state and the counts.
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrNoTarget);
  EXPECT_FALSE(ExitTestAccess::Lost(*d));
  EXPECT_EQ(ExitTestAccess::Guard(*d).failedNow(), 0);
}

TEST_F(ExitStateTest, TheGuardCountsARebuildOnlyWhileTheDeviceIsOffline) {
  ExitTestAccess::On(*d, "nas", true, true);
  ExitTestAccess::Reachability(*d, true, false);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  EXPECT_EQ(ExitTestAccess::Guard(*d).failedNow(), 0);
  EXPECT_THAT(kindsNow(), IsEmpty());

  ExitTestAccess::Reachability(*d, true, true);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  EXPECT_EQ(ExitTestAccess::Guard(*d).failedNow(), 1);
  const event::Event* lost = find("exit.lost");
  ASSERT_TRUE(lost);
  EXPECT_TRUE(base::Is(lost->err, errExitUnreachable));
}

TEST_F(ExitStateTest, TheGuardWithoutTheKillSwitchAbandonsTheExit) {
  // After the exit went off, a broken carry is ignored.
  ExitTestAccess::On(*d, "nas", false, false);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  EXPECT_EQ(ExitTestAccess::Guard(*d).failedNow(), 0);

  ExitTestAccess::On(*d, "nas", true, false);
  ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
  // The abandon runs on a task of its own; its last step marks the exit suspended.
  ASSERT_TRUE(Eventually([&] { return ExitTestAccess::Suspended(*d); }));
  EXPECT_THAT(kindsNow(), ElementsAre("exit.abandoned", "exit.switched_off"));
  EXPECT_FALSE(ExitTestAccess::On(*d));
  EXPECT_TRUE(saved().exit_suspended);
  // The release is over: the next broken carry may release again.
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_TRUE(Eventually([&] {
    ExitTestAccess::Carry(*d, viaExit(), proxy::ErrTunnelDead);
    return ExitTestAccess::Lost(*d);
  }));
}

TEST_F(ExitStateTest, ASecondCaptureWithinTheSettleRestartsIt) {
  std::atomic<int> asked{0};
  ExitTestAccess::NetSettled(*d, [&asked] { return 2 + asked++; });
  ExitTestAccess::Settle(*d);
  clock.Advance(10s);
  ExitTestAccess::Settle(*d);
  clock.Advance(10s);
  EXPECT_EQ(asked.load(), 0);
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(events_mu);
    return find("exit.capture_settled") != nullptr;
  }));
  std::lock_guard lk(events_mu);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(find("exit.capture_settled")->detail, "2");
}

// The daemon ending stops a settle timer that is waiting, and a capture after its end arms none:
// no settle reaches the tunnels of a daemon that has stopped.
TEST_F(ExitStateTest, TheSettleEndsWithTheDaemon) {
  std::atomic<int> asked{0};
  ExitTestAccess::NetSettled(*d, [&asked] { return ++asked; });
  auto [life, end] = base::WithCancel(base::Background());
  ExitTestAccess::Live(*d, life);
  const size_t before = clock.PendingTimers();
  ExitTestAccess::Settle(*d);
  ASSERT_EQ(clock.PendingTimers(), before + 1);
  end();
  EXPECT_TRUE(Eventually([&] { return clock.PendingTimers() == before; }));
  ExitTestAccess::Settle(*d);
  EXPECT_EQ(clock.PendingTimers(), before);
  clock.Advance(20s);
  EXPECT_EQ(asked.load(), 0);
  std::lock_guard lk(events_mu);
  EXPECT_EQ(find("exit.capture_settled"), nullptr);
}

const std::vector<std::string> kBackstop = {"block 0.0.0.0/1", "block 128.0.0.0/1", "block ::/1",
                                            "block 8000::/1"};

// Under the kill switch the backstop goes in beneath the capture before it, for both families.
TEST_F(ExitStateTest, UnderTheKillSwitchTheBackstopGoesInBeforeTheCapture) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_THAT(callsLike("block"), ElementsAre(kBackstop[0], kBackstop[1], kBackstop[2], kBackstop[3]));
  const auto at = [&](const std::string& call) {
    return std::find(table->calls.begin(), table->calls.end(), call) - table->calls.begin();
  };
  EXPECT_LT(at("block 8000::/1"), at("capture vt0 0.0.0.0/1"));
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("backstop 4×"));

  // Without the kill switch there is none.
  ASSERT_FALSE(d->SetExitVia(""));
  ASSERT_FALSE(d->SetKillSwitch(false));
  table->calls.clear();
  ExitTestAccess::On(*d, "nas", true, false);
  ASSERT_FALSE(ExitTestAccess::Lay(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_THAT(callsLike("block"), IsEmpty());
}

// A lay that fails under the kill switch holds: the backstop of both families and the catch-all
// name rule stand, so neither traffic nor names leave on the physical line, and the next network
// change lays the capture over them.
TEST_F(ExitStateTest, ALayThatFailsUnderTheKillSwitchHolds) {
  names.erase("ctl.example");
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_THAT(callsLike("block"), ElementsAre(kBackstop[0], kBackstop[1], kBackstop[2], kBackstop[3]));
  EXPECT_THAT(callsLike("names"), ElementsAre("names vt0 on"));
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(r.laid.size(), 4u);
  EXPECT_FALSE(r.capturing());
  EXPECT_TRUE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(ExitTestAccess::On(*d));
  const event::Event* lost = find("exit.lost");
  ASSERT_TRUE(lost);
  EXPECT_THAT(lost->err.Message(), HasSubstr("cannot resolve it"));
  EXPECT_FALSE(find("exit.capture_failed"));
  EXPECT_FALSE(find("exit.released"));

  // The next network change lays the capture over the backstop, which stays. The question of
  // who holds the way out finds the backstop alone, which is no other tunnel.
  names["ctl.example"] = std::vector<IP>{A("203.0.113.10")};
  table->calls.clear();
  events.clear();
  r.repair(base::Context());
  EXPECT_FALSE(find("exit.check_unavailable"));
  EXPECT_TRUE(hasCapture());
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_THAT(callsLike("unblock"), IsEmpty());

  // Without the kill switch the same failure leaves nothing laid, and says so.
  ASSERT_FALSE(d->SetExitVia(""));
  ASSERT_FALSE(d->SetKillSwitch(false));
  ExitTestAccess::On(*d, "nas", true, false);
  names.erase("ctl.example");
  events.clear();
  table->calls.clear();
  ASSERT_FALSE(ExitTestAccess::Lay(*d));
  EXPECT_THAT(r.laid, IsEmpty());
  EXPECT_THAT(callsLike("block"), IsEmpty());
  EXPECT_TRUE(find("exit.capture_failed"));
  EXPECT_FALSE(ExitTestAccess::Lost(*d));
}

// Under the kill switch an IPv6 half that cannot be closed fails the lay, which holds; without it
// IPv6 is left open and the lay stands.
TEST_F(ExitStateTest, AnIPv6HalfThatStaysOpenFailsTheLayUnderTheKillSwitch) {
  table->failOnce("close vt0 8000::/1");
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_FALSE(r.capturing());
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(count(kindClosed), 0u);
  EXPECT_TRUE(ExitTestAccess::Lost(*d));
  EXPECT_TRUE(find("exit.v6_open"));

  ASSERT_FALSE(d->SetExitVia(""));
  ASSERT_FALSE(d->SetKillSwitch(false));
  events.clear();
  table->failOnce("close vt0 8000::/1");
  ExitTestAccess::On(*d, "nas", true, false);
  ASSERT_FALSE(ExitTestAccess::Lay(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_TRUE(find("exit.v6_open"));
  EXPECT_FALSE(ExitTestAccess::Lost(*d));
}

TEST_F(ExitStateTest, TheBackstopComesOutWithTheKillSwitchOrTheExit) {
  // Held with nothing captured: switching the kill switch off takes everything out.
  names.erase("ctl.example");
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  ASSERT_EQ(count(kindBackstop), 4u);
  table->calls.clear();
  ASSERT_FALSE(d->SetKillSwitch(false));
  EXPECT_THAT(callsLike("unblock"), ElementsAre("unblock 0.0.0.0/1", "unblock 128.0.0.0/1",
                                                "unblock ::/1", "unblock 8000::/1"));
  EXPECT_THAT(callsLike("names"), ElementsAre("names vt0 off"));
  EXPECT_THAT(r.laid, IsEmpty());
  EXPECT_FALSE(ExitTestAccess::Lost(*d));

  // Captured: switching it off takes the backstop alone, switching it on lays it again, and the
  // exit switched off takes everything.
  names["ctl.example"] = std::vector<IP>{A("203.0.113.10")};
  ASSERT_FALSE(d->SetKillSwitch(true));
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  ASSERT_TRUE(hasCapture());
  table->calls.clear();
  ASSERT_FALSE(d->SetKillSwitch(false));
  EXPECT_EQ(callsLike("unblock").size(), 4u);
  EXPECT_EQ(table->calls.size(), 4u);
  EXPECT_TRUE(hasCapture());
  EXPECT_EQ(count(kindBackstop), 0u);
  ASSERT_FALSE(d->SetKillSwitch(true));
  EXPECT_THAT(callsLike("block"), ElementsAre(kBackstop[0], kBackstop[1], kBackstop[2], kBackstop[3]));
  table->calls.clear();
  ASSERT_FALSE(d->SetExitVia(""));
  EXPECT_EQ(callsLike("unblock").size(), 4u);
  EXPECT_THAT(r.laid, IsEmpty());
}

// The stack dying while its interface still exists: the capture comes out with it (the record
// says what the table holds), the backstop and the escapes stay, and the rebuilt TUN is captured.
TEST_F(ExitStateTest, TheStackDyingUnderTheKillSwitchHoldsAndTheRebuiltTunIsCaptured) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  ASSERT_TRUE(hasCapture());
  table->calls.clear();
  ExitTestAccess::StackDied(*d);
  EXPECT_THAT(callsLike("remove vt0"), ElementsAre("remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1"));
  EXPECT_THAT(callsLike("open vt0"), ElementsAre("open vt0 ::/1", "open vt0 8000::/1"));
  EXPECT_THAT(callsLike("names"), IsEmpty());
  EXPECT_EQ(count(kindCapture), 0u);
  EXPECT_EQ(count(kindClosed), 0u);
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(count(kindEscape), 2u);
  EXPECT_FALSE(r.capturing());
  EXPECT_TRUE(ExitTestAccess::Lost(*d));
  ASSERT_TRUE(find("exit.lost"));
  EXPECT_EQ(find("exit.lost")->err.Message(), "the tunnel interface stopped carrying traffic");
  EXPECT_FALSE(find("tun.died")) << "under the kill switch traffic does not leave on this line";

  // The rebuilt TUN is captured again.
  table->calls.clear();
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_THAT(callsLike("capture"), ElementsAre("capture vt0 0.0.0.0/1", "capture vt0 128.0.0.0/1"));
  EXPECT_TRUE(hasCapture());
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(count(kindEscape), 2u);

  // Without the kill switch the stack's end withdraws everything.
  ASSERT_FALSE(d->SetKillSwitch(false));
  table->gone.insert("vt0");
  table->calls.clear();
  ExitTestAccess::StackDied(*d);
  EXPECT_THAT(callsLike("block"), IsEmpty());
  ASSERT_TRUE(find("tun.died"));
  EXPECT_THAT(r.laid, IsEmpty());
}

// A stop nobody asked for here leaves the backstop, the escapes and the name rule for the next
// run; a stop a person asked for takes everything out.
TEST_F(ExitStateTest, AStopLeavesTheBackstopUnlessAPersonAskedForIt) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  table->calls.clear();
  ExitTestAccess::Release(*d, false);
  EXPECT_EQ(count(kindCapture), 0u);
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(count(kindEscape), 2u);
  EXPECT_THAT(callsLike("names"), IsEmpty());
  EXPECT_THAT(callsLike("unblock"), IsEmpty());
  ASSERT_TRUE(find("exit.backstop_kept"));
  EXPECT_EQ(find("exit.backstop_kept")->device, "nas");

  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  table->calls.clear();
  ExitTestAccess::Release(*d, true);
  EXPECT_THAT(r.laid, IsEmpty());
  EXPECT_EQ(callsLike("unblock").size(), 4u);
  EXPECT_THAT(callsLike("names"), ElementsAre("names vt0 off"));
  // The teardown that follows that stop lays nothing again.
  table->calls.clear();
  ExitTestAccess::Release(*d, false);
  EXPECT_THAT(r.laid, IsEmpty());
  EXPECT_THAT(table->calls, IsEmpty());

  // Without the kill switch any stop takes everything out.
  ASSERT_FALSE(d->SetKillSwitch(false));
  ASSERT_FALSE(ExitTestAccess::Lay(*d));
  ExitTestAccess::Release(*d, false);
  EXPECT_THAT(r.laid, IsEmpty());
}

// What an earlier run left (found in the tables): a daemon that starts with the exit and the kill
// switch on owns it and lays its capture over it; one that starts with either off takes it out.
TEST_F(ExitStateTest, WhatAnEarlierRunLeftIsOwnedOrTakenOut) {
  const plumbing::Ours left{{P("0.0.0.0/1"), P("128.0.0.0/1"), P("::/1"), P("8000::/1")},
                            {{"eth0", P("198.51.100.77/32"), A("192.168.1.1")},
                             {"eth0", P("203.0.113.10/32"), A("192.168.1.1")}},
                            {{"eth0", P("0.0.0.0/1"), A("192.168.1.1")}}};
  struct Case {
    std::string name;
    bool on, kill;
  };
  for (const Case& c : std::vector<Case>{{"exit off", false, true}, {"kill switch off", true, false}}) {
    SCOPED_TRACE(c.name);
    table->left = left;
    table->calls.clear();
    events.clear();
    ExitTestAccess::On(*d, "nas", c.on, c.kill);
    ExitTestAccess::OwnLeft(*d);
    EXPECT_THAT(table->calls,
                ElementsAre("ours?", "unblock 0.0.0.0/1", "unblock 128.0.0.0/1", "unblock ::/1",
                            "unblock 8000::/1", "remove eth0 198.51.100.77/32",
                            "remove eth0 203.0.113.10/32",
                            "unscope 0.0.0.0/1 via 192.168.1.1 on eth0"));
    EXPECT_THAT(r.laid, IsEmpty());
    EXPECT_TRUE(find("exit.backstop_lifted"));
  }

  table->left = left;
  table->calls.clear();
  events.clear();
  ExitTestAccess::On(*d, "nas", true, true);
  ExitTestAccess::OwnLeft(*d);
  EXPECT_THAT(table->calls, ElementsAre("ours?", "def"));
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_EQ(count(kindEscape), 2u);
  EXPECT_FALSE(r.capturing());
  ASSERT_TRUE(find("exit.backstop_owned"));
  // The capture goes in over it: the backstop stays as it is, the cloud's escape is laid again,
  // and the one no destination of this run needs comes out.
  table->calls.clear();
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  EXPECT_TRUE(hasCapture());
  EXPECT_THAT(callsLike("block"), IsEmpty());
  EXPECT_THAT(callsLike("escape 203.0.113.10/32"), ElementsAre("escape 203.0.113.10/32 via 192.168.1.1 on eth0"));
  EXPECT_THAT(callsLike("remove"), ElementsAre("remove eth0 198.51.100.77/32"));
  EXPECT_EQ(count(kindBackstop), 4u);
  EXPECT_TRUE(std::none_of(r.laid.begin(), r.laid.end(), [](const route& x) { return x.stale; }));
}

// At start the catch-all a stopped run left is taken back and said so in the log; with the
// resolver file's own servers held for it, they come back.
TEST_F(ExitStateTest, TheCatchAllAStoppedRunLeftIsTakenBackAtStart) {
  const fs::path resolv = dir_ / "resolv.conf";
  { std::ofstream(resolv) << "nameserver 192.0.2.53\n"; }
  plumbing::NameRulesOptions o;
  o.root = (dir_ / "names").string();
  o.resolver_file = resolv.string();
  auto rules = plumbing::NewFileNameRules(o);
  struct Restore {
    std::shared_ptr<plumbing::NameRules> before = plumbing::NameRulesInUse();
    ~Restore() { plumbing::UseNameRules(before); }
  } restore;
  plumbing::UseNameRules(rules);
  ASSERT_FALSE(rules->CatchAll(base::Context(), "vt0", "vantrel.internal", A("198.18.0.2"), true));
  d->Tun = "vt0";
  auto sink = std::make_shared<base::MemorySink>();
  ExitTestAccess::TakeBackStale(*d, sink);
  std::ifstream in(resolv);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "nameserver 192.0.2.53\n");
  std::vector<std::string> said;
  for (const auto& l : sink->Lines()) said.push_back(l.message);
  EXPECT_THAT(said, testing::Contains("took back 1 DNS rule(s) a stopped daemon left behind; until "
                                      "now every name this machine looked up went into a tunnel "
                                      "that is gone"));
  // Nothing left: nothing said.
  sink->Clear();
  ExitTestAccess::TakeBackStale(*d, sink);
  EXPECT_TRUE(sink->Lines().empty());
}

// A peer's public address learnt after the capture (reflexive or discovered) gets its escape
// through the connect options, so the exit's own tunnel can come back on the physical line.
TEST_F(ExitStateTest, PeersFoundAfterTheCaptureAreEscaped) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  connect::Options& c = ExitTestAccess::ConnectOptions(*d);
  ASSERT_TRUE(c.OnRemoteReflexive);
  ASSERT_TRUE(c.OnRemoteDiscovered);
  table->calls.clear();
  c.OnRemoteReflexive(A("198.51.100.7"));
  c.OnRemoteDiscovered(A("198.51.100.8"));
  EXPECT_THAT(table->calls, ElementsAre("escape 198.51.100.7/32 via 192.168.1.1 on eth0",
                                        "escape 198.51.100.8/32 via 192.168.1.1 on eth0"));
  EXPECT_TRUE(r.laid.back().peer);
  // Held with the exit's tunnel gone, a new address of the exit is escaped as well.
  ExitTestAccess::StackDied(*d);
  table->calls.clear();
  c.OnRemoteReflexive(A("198.51.100.9"));
  EXPECT_THAT(table->calls, ElementsAre("escape 198.51.100.9/32 via 192.168.1.1 on eth0"));
}

// The repair checks the capture's halves and the backstop, and lays again what went (an
// interface set down, another program's removal).
TEST_F(ExitStateTest, TheRepairLaysAgainAHalfOrABackstopThatWent) {
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  table->stillFor["vt0 0.0.0.0/1"] = false;
  std::erase(table->left.blocks, P("::/1"));
  table->calls.clear();
  r.repair(base::Context());
  EXPECT_THAT(callsLike("capture"), ElementsAre("capture vt0 0.0.0.0/1"));
  EXPECT_THAT(callsLike("block"), ElementsAre("block ::/1"));
  EXPECT_TRUE(hasCapture());
  EXPECT_EQ(count(kindBackstop), 4u);

  // One that cannot be laid again (the TUN down) is said, and tried again at the next change.
  table->failOnce("capture vt0 0.0.0.0/1");
  events.clear();
  r.repair(base::Context());
  ASSERT_TRUE(find("exit.capture_failed"));
  EXPECT_THAT(find("exit.capture_failed")->err.Message(), HasSubstr("backstop keeps"));
  table->stillFor.clear();
  table->calls.clear();
  r.repair(base::Context());
  EXPECT_THAT(callsLike("capture"), IsEmpty());
}

// Held with the TUN gone, a repair lays nothing and takes nothing out: only the TUN's return
// brings the capture back.
TEST_F(ExitStateTest, HeldWithTheTunGoneARepairChangesNothing) {
  ask->main[A("203.0.113.10")] = std::vector<Match>{Match{P("203.0.113.10/32"), "eth0", "main"}};
  ExitTestAccess::On(*d, "nas", true, true);
  ASSERT_FALSE(ExitTestAccess::AtStart(*d));
  table->gone.insert("vt0");
  ExitTestAccess::StackDied(*d);
  const std::vector<route> held = r.laid;
  table->calls.clear();
  for (int i = 0; i < 3; ++i) r.repair(base::Context());
  for (const std::string& call : table->calls) {
    EXPECT_TRUE(call == "ours?" || call == "def" || call.starts_with("gone? ") ||
                call.starts_with("still? "))
        << call;
  }
  EXPECT_EQ(r.laid, held);
}

TEST_F(ExitStateTest, APersonSwitchingOnUnderTheKillSwitchIsCapturedAtOnce) {
  ASSERT_FALSE(d->SetKillSwitch(true));
  ASSERT_FALSE(d->SetExitVia("nas"));
  EXPECT_TRUE(hasCapture());
  // The tunnel never opens: a person asked, so the exit stands down and the capture comes out.
  ExitTestAccess::NotMade(*d, base::NewError("timed out"), true);
  EXPECT_FALSE(ExitTestAccess::On(*d));
  EXPECT_THAT(r.laid, IsEmpty());
  EXPECT_TRUE(find("exit.refused"));

  // Without the kill switch nothing is laid before the tunnel opens.
  ASSERT_FALSE(d->SetKillSwitch(false));
  ASSERT_FALSE(d->SetExitVia("nas"));
  EXPECT_THAT(r.laid, IsEmpty());
}

}  // namespace
}  // namespace vantrel::app
