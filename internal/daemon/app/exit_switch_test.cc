// Resuming a suspended exit, switching it once a tunnel opens, following a renamed device, and
// asking names where the exit is: a daemon with a scripted directory, a scripted tunnel opener,
// the exit route table over the fake table, and for names a far daemon over the tunnel twin.
#include <filesystem>
#include <map>

#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/door_dial.h"
#include "internal/daemon/app/exit_routes_rig.h"
#include "internal/daemon/app/exit_switch.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {

struct ExitSwitchTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Routes(Daemon& d, std::shared_ptr<exitRoutes> r) { d.exit_ = std::move(r); }
  static void Clock(Daemon& d, base::Clock& c) { d.clock_ = &c; }
  static void Self(Daemon& d, const std::string& id) { d.who_->Set(self::Identity{.device_id = id}); }
  static void State(Daemon& d, const std::string& device, bool on, bool suspended) {
    std::lock_guard lk(d.proxy_mu_);
    d.exit_device_ = device;
    d.exit_on_ = on;
    d.exit_suspended_ = suspended;
  }
  static bool On(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_on_;
  }
  static void Lost(Daemon& d, bool lost) { d.setExitLost(lost); }
  static bool Lost(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return d.exit_lost_;
  }
  static bool Suspended(Daemon& d) { return d.exitSuspendedNow(); }
  static exitGuard& Guard(Daemon& d) { return *d.guard_; }
  static void OpenTunnel(Daemon& d,
                         std::function<base::Error(const base::Context&, const std::string&)> f) {
    d.open_tunnel_ = std::move(f);
  }
  static void OpenDoor(Daemon& d, std::function<base::Result<std::shared_ptr<proxy::Stream>>(
                                      const base::Context&, const std::string&,
                                      const std::string&)>
                                      f) {
    std::lock_guard lk(d.open_door_mu_);
    d.open_door_ = std::move(f);
  }
  static void OfferExit(Daemon& d, bool on) {
    std::lock_guard lk(d.offer_mu_);
    d.offer_exit_ = on;
  }
  static void Resume(Daemon& d) { d.resumeExit(base::Background()); }
  static bool Resuming(Daemon& d) {
    std::lock_guard lk(d.resume_mu_);
    return d.resuming_;
  }
  static base::Error Off(Daemon& d, exitCause cause) { return d.setExitVia("", cause); }
  static void Wire(Daemon& d) { d.wireExitTriggers(base::Background()); }
  static std::pair<std::string, std::string> Row(Daemon& d) {
    std::lock_guard lk(d.proxy_mu_);
    return {d.exit_pending_, d.exit_failed_};
  }
  static base::Error DialDevice(Daemon& d, const std::string& device) {
    return d.dialExitDevice(base::Background(), device);
  }
  static void Follow(Daemon& d) { d.followExitRename(); }
  static void Orgs(Daemon& d, screen::Orgs o) {
    d.setOrgs(std::make_shared<const screen::Orgs>(std::move(o)));
  }
  static std::shared_ptr<proxy::Doors> Doors(Daemon& d) { return d.remoteDoors(); }
};

namespace {

namespace fs = std::filesystem;
using namespace exitrig;
using base::testwait::Eventually;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using Acc = ExitSwitchTestAccess;

client::Device dev(std::string id, std::string name, bool online = true,
                   std::vector<std::string> caps = {"EXIT"}, std::string tag = {}) {
  client::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  d.capabilities = std::move(caps);
  d.tag = std::move(tag);
  return d;
}

// A daemon whose directory lists what `devices` holds when it is first asked, whose tunnel
// opener is `open`, and whose exit routes are the rig's (a TUN, so a capture takes only once
// the exit's tunnel is open; `noTun` makes every lay count as captured).
class ExitSwitchTest : public testing::Test, public exitRig {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("exitsw-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    d = Acc::Make();
    d->Dir = dir_.string();
    d->Events = r.events;
    Acc::Clock(*d, clock);
    Acc::Self(*d, "dev-self");
    Acc::Routes(*d, owned);
    list(devices);
    Acc::OpenTunnel(*d, [this](const base::Context& ctx, const std::string& id) {
      {
        std::lock_guard lk(mu);
        opened.push_back(id);
      }
      return open ? open(ctx, id) : base::Error();
    });
  }
  void TearDown() override {
    settle();
    fs::remove_all(dir_);
  }
  // Tasks the switches and the exit's opening started hold the daemon until they end; a test
  // whose opener reaches its own locals waits for them before it returns.
  void settle() {
    EXPECT_TRUE(Eventually([&] {
      for (const base::TaskInfo& t : base::LiveTasks()) {
        if (t.name == "open the exit" || t.name == "exit switch" || t.name == "exit resume" ||
            t.name == "resolve door") {
          return false;
        }
      }
      return d.use_count() == 1;
    }));
  }

  // A fresh directory cache over `list`.
  void list(std::vector<client::Device> l) {
    devices = std::move(l);
    d->Directory = directory::Cache::New(
        [this](const base::Context&) -> base::Result<directory::DeviceList> {
          ++fetches;
          return devices;
        },
        [] { return std::string("dev-self"); }, clock);
  }
  void noTun() { r.tun.clear(); }
  void clearEvents() {
    std::lock_guard lk(events_mu);
    events.clear();
  }
  std::vector<std::string> kindsNow() {
    std::lock_guard lk(events_mu);
    return kinds();
  }
  std::vector<std::string> openedNow() {
    std::lock_guard lk(mu);
    return opened;
  }
  settings::Settings saved() const {
    auto loaded = settings::Load(dir_.string());
    EXPECT_TRUE(loaded);
    return loaded ? loaded->settings : settings::Settings{};
  }
  event::Event eventOf(std::string_view kind) {
    std::lock_guard lk(events_mu);
    const event::Event* e = find(kind);
    return e ? *e : event::Event{};
  }

  fs::path dir_;
  std::shared_ptr<Daemon> d;
  std::vector<client::Device> devices = {dev("dev-nas", "NAS"), dev("dev-box", "box")};
  std::atomic<int> fetches{0};
  std::function<base::Error(const base::Context&, const std::string&)> open;
  std::mutex mu;
  std::vector<std::string> opened;  // guarded by mu
};

// ---- Resume ----------------------------------------------------------------------------------------

TEST_F(ExitSwitchTest, ResumeLeavesAnExitItNeedNotPutBackAlone) {
  struct Case {
    std::string name;
    std::string device;
    bool suspended;
    std::vector<client::Device> devices;
  };
  const std::vector<Case> cases = {
      {"off, not suspended", "nas", false, {dev("dev-nas", "NAS")}},
      {"no device chosen", "", true, {dev("dev-nas", "NAS")}},
      {"not in the directory", "nas", true, {dev("dev-box", "box")}},
      {"offline", "nas", true, {dev("dev-nas", "NAS", false)}},
      {"online without the exit offer", "nas", true, {dev("dev-nas", "NAS", true, {"RD"})}},
      {"this machine", "nas", true, {dev("dev-self", "NAS")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list(c.devices);
    Acc::State(*d, c.device, false, c.suspended);
    Acc::Resume(*d);
    EXPECT_THAT(openedNow(), IsEmpty());
    EXPECT_THAT(kindsNow(), IsEmpty());
    EXPECT_FALSE(Acc::Resuming(*d));
    EXPECT_EQ(Acc::Guard(*d).rearmsNow(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  }
  // Nothing to put back: the directory is not even asked.
  list({dev("dev-nas", "NAS")});
  fetches = 0;
  Acc::State(*d, "nas", true, false);
  Acc::Resume(*d);
  EXPECT_EQ(fetches, 0);
}

TEST_F(ExitSwitchTest, AResumeWhoseDialFailsWaitsForTheNextTrigger) {
  open = [](const base::Context&, const std::string&) { return base::NewError("no path"); };
  Acc::State(*d, "nas", false, true);
  Acc::Resume(*d);
  EXPECT_THAT(openedNow(), ElementsAre("dev-nas"));
  EXPECT_THAT(kindsNow(), ElementsAre("tunnel.open_failed", "exit.resume_waiting"));
  const event::Event e = eventOf("exit.resume_waiting");
  EXPECT_EQ(e.device, "NAS");
  EXPECT_THAT(e.err.Message(), HasSubstr("no path"));
  EXPECT_TRUE(Acc::Suspended(*d));
  EXPECT_FALSE(Acc::On(*d));
  EXPECT_EQ(Acc::Guard(*d).rearmsNow(), 0);
}

TEST_F(ExitSwitchTest, AReArmWhoseCaptureNeverTookIsGivenBack) {
  // With a TUN and no open tunnel in the registry, switching on captures nothing.
  Acc::State(*d, "nas", false, true);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Acc::Resume(*d);
    EXPECT_EQ(Acc::Guard(*d).rearmsNow(), 0);
    EXPECT_TRUE(Acc::Suspended(*d));
    EXPECT_FALSE(Acc::On(*d));
  }
  EXPECT_THAT(kindsNow(), Not(testing::Contains("exit.resumed")));
  EXPECT_THAT(kindsNow(), Not(testing::Contains("exit.gave_up")));
  EXPECT_TRUE(saved().exit_suspended);
}

TEST_F(ExitSwitchTest, ThreeReArmsThatCarriedNothingUseTheBudgetUp) {
  noTun();
  Acc::State(*d, "nas", false, true);
  for (int i = 0; i < rearmBudget; ++i) {
    SCOPED_TRACE(i);
    Acc::Resume(*d);
    ASSERT_TRUE(Acc::On(*d));
    EXPECT_EQ(d->ExitDevice(), "NAS");  // the directory's spelling
    // The guard found it carrying nothing and switched it off again.
    ASSERT_FALSE(Acc::Off(*d, exitByGuard));
    ASSERT_TRUE(Acc::Suspended(*d));
  }
  {
    const auto k = kindsNow();
    EXPECT_EQ(std::count(k.begin(), k.end(), "exit.resumed"), rearmBudget);
  }
  clearEvents();
  Acc::Resume(*d);
  EXPECT_THAT(kindsNow(), ElementsAre("tunnel.opened", "exit.gave_up"));
  EXPECT_EQ(eventOf("exit.gave_up").device, "NAS");
  EXPECT_FALSE(Acc::On(*d));
  EXPECT_FALSE(Acc::Suspended(*d));
  EXPECT_FALSE(saved().exit_suspended);
  EXPECT_EQ(d->ExitDevice(), "NAS");
  // Given up, later triggers leave it alone until a person chooses.
  clearEvents();
  Acc::Resume(*d);
  EXPECT_THAT(kindsNow(), IsEmpty());
  EXPECT_FALSE(Acc::On(*d));
}

TEST_F(ExitSwitchTest, TheTriggersResumeOnComingOnlineAndClearLostOnTheExitsTunnel) {
  noTun();
  d->Conns = registry::Registry::New([] { return std::string("dev-self"); });
  std::vector<std::string> before_online, before_opened;
  d->Directory->OnCameOnline = [&](const std::string& id) { before_online.push_back(id); };
  d->Conns->OnOpened = [&](const std::string& id) { before_opened.push_back(id); };
  Acc::Wire(*d);

  Acc::State(*d, "nas", false, true);
  d->Directory->OnCameOnline("dev-nas");
  EXPECT_THAT(before_online, ElementsAre("dev-nas"));
  ASSERT_TRUE(Eventually([&] { return Acc::On(*d) && !Acc::Resuming(*d); }));
  EXPECT_THAT(kindsNow(), testing::Contains("exit.resumed"));

  Acc::Lost(*d, true);
  d->Conns->OnOpened("dev-box");
  EXPECT_TRUE(Acc::Lost(*d));
  d->Conns->OnOpened("dev-nas");
  EXPECT_FALSE(Acc::Lost(*d));
  EXPECT_THAT(before_opened, ElementsAre("dev-box", "dev-nas"));
}

// ---- Switch ----------------------------------------------------------------------------------------

TEST_F(ExitSwitchTest, ANewerSwitchSupersedesOneStillDialling) {
  noTun();
  base::Signal a_dialling, b_go;
  open = [&](const base::Context& ctx, const std::string& id) -> base::Error {
    if (id == "dev-nas") {
      a_dialling.Raise();
      ctx.Done().Wait();
      return ctx.Err();
    }
    b_go.Wait();
    return {};
  };
  auto first = d->switchExit(base::Background(), "NAS", "a command (exit-to)");
  a_dialling.Wait();
  EXPECT_EQ(Acc::Row(*d), std::make_pair(std::string("NAS"), std::string()));
  auto second = d->switchExit(base::Background(), "box", "a screen (tray, vantrel vpn, phone)");
  std::optional<base::Error> got = first->Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::Is(*got, errExitSwitchSuperseded)) << got->Message();
  EXPECT_EQ(Acc::Row(*d), std::make_pair(std::string("box"), std::string()));
  EXPECT_EQ(d->ExitDevice(), "");
  EXPECT_FALSE(second->TryRecv());

  b_go.Raise();
  got = second->Recv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << got->Message();
  EXPECT_EQ(d->ExitDevice(), "box");
  EXPECT_TRUE(Acc::On(*d));
  EXPECT_EQ(Acc::Row(*d), std::make_pair(std::string(), std::string()));
  auto k = kindsNow();
  EXPECT_EQ(std::count(k.begin(), k.end(), "exit.switching"), 2);
  EXPECT_EQ(std::count(k.begin(), k.end(), "exit.switch_failed"), 0);
  EXPECT_EQ(eventOf("exit.switching").detail, "a command (exit-to)");
  settle();
}

TEST_F(ExitSwitchTest, SwitchingToTheExitInUseOrToNoneAnswersAtOnce) {
  noTun();
  Acc::State(*d, "NAS", true, false);
  struct Case {
    std::string name;
    std::string device;
    bool on_after;
  };
  for (const Case& c : std::vector<Case>{{"the exit in use", "NAS", true}, {"none", "", false}}) {
    SCOPED_TRACE(c.name);
    auto out = d->switchExit(base::Background(), c.device, "a command (exit-to)");
    std::optional<base::Error> got = out->TryRecv();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(Acc::On(*d), c.on_after);
  }
  EXPECT_THAT(openedNow(), IsEmpty());
  EXPECT_THAT(kindsNow(), Not(testing::Contains("exit.switching")));
}

TEST_F(ExitSwitchTest, ADialPastItsLimitFailsTheSwitchAndLeavesTheExit) {
  Acc::State(*d, "box", true, false);
  base::Signal dialling;
  open = [&](const base::Context& ctx, const std::string&) -> base::Error {
    dialling.Raise();
    ctx.Done().Wait();
    return ctx.Err();
  };
  // The caller's own end does not stop the dial.
  auto [caller, cancel] = base::WithCancel(base::Background());
  auto out = d->switchExit(caller, "NAS", "a command (exit-to)");
  cancel();
  dialling.Wait();
  clock.Advance(59s);
  EXPECT_FALSE(out->TryRecv());
  clock.Advance(1s);
  std::optional<base::Error> got = out->Recv();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(base::Is(*got, base::kDeadlineExceeded)) << got->Message();
  EXPECT_THAT(got->Message(),
              HasSubstr("no tunnel to NAS could be opened, so the exit stays where it was"));
  EXPECT_EQ(Acc::Row(*d), std::make_pair(std::string(), std::string("NAS")));
  EXPECT_EQ(d->ExitDevice(), "box");
  EXPECT_TRUE(Acc::On(*d));
  const event::Event e = eventOf("exit.switch_failed");
  EXPECT_EQ(e.device, "NAS");
  EXPECT_TRUE(base::Is(e.err, base::kDeadlineExceeded));
  settle();
}

TEST_F(ExitSwitchTest, TheSwitchesDialFailsWithWhatStoodInItsWay) {
  list({dev("dev-nas", "NAS"), dev("dev-nas2", "nas")});
  EXPECT_THAT(Acc::DialDevice(*d, "Nas").Message(), HasSubstr("more than one device named"));
  EXPECT_EQ(Acc::DialDevice(*d, "zed").Message(), "no device named \"zed\" on this account");
  Acc::OpenTunnel(*d, nullptr);
  EXPECT_EQ(Acc::DialDevice(*d, "NAS").Message(),
            "this daemon has not finished starting, so no tunnel can be opened yet");
  EXPECT_THAT(openedNow(), IsEmpty());
}

// ---- Follow ----------------------------------------------------------------------------------------

TEST(ExitRenamed, WhatAListSaysAboutTheChosenDevice) {
  const std::vector<client::Device> list = {dev("dev-nas", "NAS"),
                                            dev("dev-box", "box.ops", true, {}, "ops")};
  struct Case {
    std::string name, chosen, id;
    exitRename want;
  };
  const std::vector<Case> cases = {
      {"the name under the stored ID", "nas", "dev-nas", {}},
      {"the name under another ID", "nas", "dev-old", {.id = "dev-nas"}},
      {"the name with no ID stored", "nas", "", {.id = "dev-nas"}},
      {"renamed", "cellar", "dev-box", {.name = "box.ops", .tag = "ops"}},
      {"gone, no ID stored", "cellar", "", {}},
      {"gone altogether", "cellar", "dev-old", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const exitRename got = exitRenamed(list, c.chosen, c.id);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.tag, c.want.tag);
    EXPECT_EQ(got.id, c.want.id);
  }
}

TEST_F(ExitSwitchTest, ARenamedExitDeviceIsFollowedUnlessItIsSomeoneElses) {
  Acc::Orgs(*d, screen::Orgs{.current = "acct-org", .seats = {{.account_id = "acct-home", .tag = "me"},
                                                             {.account_id = "acct-org", .tag = "ops"}}});
  struct Case {
    std::string name;
    std::string tag;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"no tag", "", true},
      {"this seat's tag", "ops", true},
      {"another seat's tag", "me", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(settings::Write(d->Dir, "exit_device", "cellar"));
    ASSERT_FALSE(settings::Write(d->Dir, "exit_device_id", "dev-cellar"));
    d->SetExitDevice("cellar");
    const std::string renamed = c.tag.empty() ? "vault" : "vault." + c.tag;
    list({dev("dev-cellar", renamed, true, {"EXIT"}, c.tag)});
    clearEvents();
    Acc::Follow(*d);
    Acc::Follow(*d);  // a second refresh that sees the same list
    if (c.followed) {
      EXPECT_EQ(d->ExitDevice(), renamed);
      EXPECT_EQ(saved().exit_device, renamed);
      EXPECT_EQ(saved().exit_device_id, "dev-cellar");
      const auto k = kindsNow();
      EXPECT_EQ(std::count(k.begin(), k.end(), "exit.followed"), 1);
      EXPECT_EQ(eventOf("exit.followed").detail, "cellar");
      EXPECT_EQ(eventOf("exit.followed").device, renamed);
    } else {
      EXPECT_EQ(d->ExitDevice(), "cellar");
      EXPECT_EQ(saved().exit_device, "cellar");
      EXPECT_THAT(kindsNow(), ElementsAre("exit.follow_refused"));
      EXPECT_EQ(eventOf("exit.follow_refused").device, renamed);
    }
  }
}

TEST_F(ExitSwitchTest, FollowStoresTheIDWhenTheNameNowLeadsElsewhere) {
  ASSERT_FALSE(settings::Write(d->Dir, "exit_device", "NAS"));
  ASSERT_FALSE(settings::Write(d->Dir, "exit_device_id", "dev-nas"));
  d->SetExitDevice("NAS");
  clearEvents();
  Acc::Follow(*d);
  EXPECT_EQ(saved().exit_device_id, "dev-nas");
  list({dev("dev-new", "nas")});
  Acc::Follow(*d);
  EXPECT_EQ(saved().exit_device_id, "dev-new");
  EXPECT_EQ(d->ExitDevice(), "NAS");
  EXPECT_THAT(kindsNow(), IsEmpty());
}

// ---- Names through the exit ------------------------------------------------------------------------

// A near daemon using "NAS" as its exit, its door streams opened over the tunnel twin to a far
// daemon that serves "resolve" with the test's lookup.
class AskExitTest : public ExitSwitchTest {
 protected:
  void SetUp() override {
    ExitSwitchTest::SetUp();
    noTun();
    far = Acc::Make();
    Acc::OfferExit(*far, true);
    proxytest::TwinTunnelsOptions o;
    o.b_local.doors = std::make_shared<remoteDoors>(
        diag::Recorder{}, nullptr,
        [f = std::weak_ptr<Daemon>(far), this]() -> base::Result<std::shared_ptr<base::net::Conn>> {
          auto self = f.lock();
          if (!self) return base::Fail(proxy::ErrDoorNotOffered);
          return self->serveResolveWith(
              [this](const base::Context& ctx, const std::string& name) { return lookup(ctx, name); });
        });
    twin = std::make_unique<proxytest::TwinTunnels>(std::move(o));
    Acc::OpenDoor(*d, [this](const base::Context& ctx, const std::string& id,
                           const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
      EXPECT_EQ(id, "dev-nas");
      auto s = twin->a->OpenDoor(ctx, door);
      if (s) {
        std::lock_guard lk(mu);
        streams.push_back(*s);
      }
      return s;
    });
    Acc::State(*d, "NAS", true, false);
  }
  void TearDown() override {
    twin.reset();
    ExitSwitchTest::TearDown();
  }

  base::Result<l3::Addrs> lookup(const base::Context&, const std::string& name) {
    if (name == "slow.example") {
      slow_entered.Raise();
      slow_go.Wait();
    }
    if (name == "gone.example") {
      return base::Fail(base::Errorf("lookup %s: %w", name, base::net::kErrNoSuchHost));
    }
    return l3::Addrs{exitrig::A("192.0.2.7"), exitrig::A("192.0.2.8")};
  }

  std::shared_ptr<Daemon> far;
  std::unique_ptr<proxytest::TwinTunnels> twin;
  std::vector<std::shared_ptr<proxy::Stream>> streams;  // guarded by mu
  base::Signal slow_entered, slow_go;
};

TEST_F(AskExitTest, TheExitAnswersNamesOverItsDoor) {
  auto got = d->askExit(base::Background(), "www.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(exitrig::A("192.0.2.7"), exitrig::A("192.0.2.8")));
  auto gone = d->askExit(base::Background(), "gone.example");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), l3::ErrNoSuchName)) << gone.error().Message();
  // Each question had its own stream, closed after its answer.
  std::lock_guard lk(mu);
  ASSERT_EQ(streams.size(), 2u);
  for (auto& s : streams) EXPECT_FALSE(s->Live());
}

TEST_F(AskExitTest, AnExitThatDoesNotOfferItselfCannotBeAsked) {
  Acc::OfferExit(*far, false);
  auto got = d->askExit(base::Background(), "www.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), l3::ErrExitCannotAsk)) << got.error().Message();
  EXPECT_THAT(got.error().Message(), HasSubstr("NAS does not answer names"));
}

TEST_F(AskExitTest, WithoutAnExitCapturingNothingIsAsked) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no exit chosen", [&] { Acc::State(*d, "", false, false); }},
      {"the exit switched off", [&] { Acc::State(*d, "NAS", false, true); }},
      {"the exit on, nothing captured yet",
       [&] {
         r.tun = "vt0";
         Acc::State(*d, "NAS", true, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto got = d->askExit(base::Background(), "www.example");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), l3::ErrExitCannotAsk)) << got.error().Message();
  }
  EXPECT_EQ(fetches, 0);
  std::lock_guard lk(mu);
  EXPECT_THAT(streams, IsEmpty());
}

TEST_F(AskExitTest, AnExitNotInTheDirectoryIsSaidSo) {
  list({dev("dev-box", "box")});
  auto got = d->askExit(base::Background(), "www.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the exit NAS is not in the directory");
}

TEST_F(AskExitTest, AContextThatEndsFirstClosesTheStream) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto asked = base::Go("ask", [&, ctx = ctx] {
    auto got = d->askExit(ctx, "slow.example");
    ASSERT_FALSE(got);
    EXPECT_FALSE(base::Is(got.error(), l3::ErrExitCannotAsk));
    EXPECT_THAT(got.error().Message(), HasSubstr("the door's line did not end"));
  });
  slow_entered.Wait();
  cancel();
  asked.Join();
  slow_go.Raise();
  std::lock_guard lk(mu);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_FALSE(streams[0]->Live());
}

TEST_F(AskExitTest, ThisDevicesResolveDoorFollowsItsExitOffer) {
  auto doors = Acc::Doors(*far);
  Acc::OfferExit(*far, false);
  auto refused = doors->Dial(base::Background(), "resolve", "dev-a", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), proxy::ErrDoorNotOffered));
  // With the offer on, the door answers from the host's own lookup.
  Acc::OfferExit(*far, true);
  auto conn = doors->Dial(base::Background(), "resolve", "dev-a", "");
  ASSERT_TRUE(conn) << conn.error().Message();
  proxy::DirectStream s(*conn);
  auto got = l3::AskOver(s, "localhost");
  (void)s.Close();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, testing::Contains(exitrig::A("127.0.0.1")));
}

}  // namespace
}  // namespace vantrel::app
