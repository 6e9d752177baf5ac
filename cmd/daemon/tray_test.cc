// The tray process's parts in-process: the change feed against the fake daemon with door servers
// of the test's own, the quit paths clicked over a private session bus, the service checks
// against a systemd of the test's own, and the file page without the app window.
#include "cmd/daemon/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually_test.h"
#include "cmd/daemon/frontend.h"
#include "internal/appwindow/appwindow.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/tray/sessionbus_testing.h"
#include "internal/daemon/tray/statusnotifier.h"
#include "internal/doorbuild/fakedoor_testing.h"
#include "internal/doorsock/doorsock.h"
#include "internal/rdinput/xvfb_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::daemoncmd {
namespace {

using base::testwait::Eventually;
using ::testing::HasSubstr;

// The lines a tray logger wrote.
struct Log {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{"", sink};
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.starts_with(prefix);
    return n;
  }
  bool has(const std::string& prefix) const {
    return Eventually([&] { return count(prefix) > 0; });
  }
};

// A program folder holding stand-in door servers, with trayspawn pointed at it and its starts
// recorded instead of run; the tray counts as a plain user.
struct Doors {
  std::string bin;
  std::mutex mu;
  std::vector<std::vector<std::string>> started;  // exe's base name, then the arguments

  Doors() {
    char tmpl[] = "/tmp/tray_bin_XXXXXX";
    bin = mkdtemp(tmpl);
    for (const char* name : {"vantrel-sess", "vantrel-files"}) {
      const std::string p = bin + "/" + name;
      std::ofstream(p) << "#!/bin/sh\n";
      chmod(p.c_str(), 0755);
    }
    trayspawn::internal::selfFn = [b = bin]() -> base::Result<std::string> {
      return b + "/vantrel";
    };
    trayspawn::internal::euidFn = [] { return uid_t{1000}; };
    trayspawn::spawnFn = [this](const std::string& exe, const std::vector<std::string>& args) {
      std::vector<std::string> row{std::filesystem::path(exe).filename().string()};
      row.insert(row.end(), args.begin(), args.end());
      std::lock_guard lk(mu);
      started.push_back(row);
      return base::Error();
    };
    appwindow::internal::selfFn = [b = bin]() -> base::Result<std::string> {
      return b + "/vantrel";
    };
  }
  ~Doors() {
    trayspawn::spawnFn = trayspawn::spawn;
    trayspawn::internal::euidFn = [] { return geteuid(); };
    std::filesystem::remove_all(bin);
  }
  std::vector<std::vector<std::string>> Started() {
    std::lock_guard lk(mu);
    return started;
  }
  // A stand-in app window program that notes each start in bin/gui-starts.
  void installGui() {
    const std::string p = bin + "/vantrel-gui";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> " << bin << "/gui-starts\n";
    chmod(p.c_str(), 0755);
  }
  int guiStarts() {
    std::ifstream in(bin + "/gui-starts");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

std::string sockIn(const std::string& dir, const char* door) {
  return doorsock::Path(dir, doorsock::SockName(door)).value();
}

int sessionServerCalls(const fakedaemon::Daemon& d, const std::string& door) {
  int n = 0;
  for (const fakedaemon::Call& c : d.Calls()) {
    n += c.route == "/session-server" && c.body.find("\"" + door + "\"") != std::string::npos;
  }
  return n;
}

TEST(TrayChangeFeed, AnnouncesAndStartsDoorsOnEachRecovery) {
  Doors doors;
  fakedaemon::Fixture fd;
  ASSERT_TRUE(fd.daemon) << fd.err.Message();
  doorbuild::testing::FakeSess sess(sockIn(fd.dir, "sess"));
  Log log;
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  trayClient c;
  c.sock = fd.Path();
  c.configDir = fd.dir;
  c.logger = log.logger;
  c.quit = cancel;
  c.ctx = ctx;
  tray::Tray t;
  EXPECT_TRUE(base::Is(c.why(), errNotAskedYet));
  base::TaskHandle watch = base::Go("watch", [&, ctx = ctx] {
    ipc::WatchLoop(ctx, c.sock, [&] { c.changed(t); }, [&](const base::Error& e) { c.watchEnded(e); });
  });

  ASSERT_TRUE(log.has("the daemon is answering"));
  ASSERT_TRUE(Eventually([&] { return doors.Started().size() == 1; }));
  EXPECT_EQ(doors.Started()[0], (std::vector<std::string>{"vantrel-files", "--config=" + fd.dir,
                                                          "--daemon-socket=" + fd.Path(),
                                                          "--share-home="}));
  EXPECT_TRUE(log.has("session server: told the daemon where it is"));
  EXPECT_TRUE(log.has("file server: started it"));
  EXPECT_TRUE(log.has("file server: nothing to announce"));
  EXPECT_EQ(sessionServerCalls(*fd.daemon, "sess"), 1);
  EXPECT_FALSE(c.why());
  EXPECT_EQ(c.model().email, "me@example.com");

  // The daemon goes away: one line however often the watch tries again; the last status stays.
  ipc::Snapshot withShare = fakedaemon::SampleSnapshot();
  withShare.share_home = "/srv/share";
  fd.Snapshot(withShare);
  (void)fd.daemon->Stop();
  ASSERT_TRUE(log.has("the daemon stopped answering: "));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // one retry of the watch
  EXPECT_EQ(log.count("the daemon stopped answering: "), 1);
  EXPECT_TRUE(c.why());
  EXPECT_EQ(c.model().email, "me@example.com");

  // It comes back: both doors are announced again, and the file server started with the share
  // folder of the new answer.
  fakedaemon::Options o;
  o.config_dir = fd.dir;
  o.snapshot_file = fd.snapshot_file;
  auto again = fakedaemon::Daemon::Start(o);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(Eventually([&] { return log.count("the daemon is answering") == 2; }));
  ASSERT_TRUE(Eventually([&] { return doors.Started().size() == 2; }));
  EXPECT_EQ(doors.Started()[1].back(), "--share-home=/srv/share");
  EXPECT_TRUE(Eventually([&] { return sessionServerCalls(**again, "sess") == 1; }));
  EXPECT_EQ(log.count("the daemon stopped answering: "), 1);
  EXPECT_EQ(c.shareHome(), "/srv/share");

  cancel({});
  watch.Join();
  (void)(*again)->Stop();
}

// The tray on a private session bus, its client on the fake daemon, door servers of the test's
// own, and a question box that answers as told.
struct RunningTray {
  tray::testing::PrivateBus bus;
  std::unique_ptr<tray::testing::Watcher> watcher;
  Doors doors;
  fakedaemon::Fixture fd;
  Log log;
  base::VirtualClock clock;
  base::Context ctx;
  base::CancelCauseFunc cancel;
  trayClient c;
  tray::Tray t;
  std::thread loop;
  std::atomic<bool> ran{false};
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked;  // language, sessions
  quitAnswer answer;

  RunningTray() {
    watcher = std::make_unique<tray::testing::Watcher>(bus);
    auto [cx, cn] = base::WithCancelCause(base::Background());
    ctx = cx;
    cancel = cn;
    c.sock = fd.Path();
    c.configDir = fd.dir;
    c.logger = log.logger;
    c.quit = cancel;
    c.ctx = ctx;
    c.clock = &clock;
    c.confirm = [this](const std::string& lang, int n) {
      std::lock_guard lk(mu);
      asked.emplace_back(lang, n);
      return answer;
    };
    (void)c.reload(ctx);
    t.lib = tray::NewStatusNotifier({bus.address, nullptr});
    c.attach(t);
    loop = std::thread([this] {
      (void)t.Run();
      ran = true;
    });
  }
  ~RunningTray() {
    t.Stop();
    loop.join();
  }
  bool up(tray::testing::Host& host) {
    return Eventually([&] { return host.Find("Quit") >= 0; });
  }
  int clickQuit(tray::testing::Host& host) { return host.Click(host.Find("Quit")); }
  // Whether the tray's loop ends, with the quit's waits on the clock moved along meanwhile.
  bool quitEnds() {
    return Eventually([&] {
      clock.Advance(std::chrono::milliseconds(200));
      return ran.load();
    });
  }
  int stops() {
    int n = 0;
    for (const auto& call : fd.daemon->Calls()) n += call.route == "/stop";
    return n;
  }
};

TEST(TrayQuit, NoSessionsAsksNothing) {
  RunningTray rt;
  tray::testing::Host host(rt.bus);
  ASSERT_TRUE(rt.up(host));
  // The daemon goes once it is asked to.
  base::TaskHandle gone = base::Go("stop", [&] {
    if (rt.fd.daemon->StopAsked().WaitFor(std::chrono::seconds(20))) (void)rt.fd.daemon->Stop();
  });
  EXPECT_GE(rt.clickQuit(host), 0);
  ASSERT_TRUE(rt.quitEnds()) << ::testing::PrintToString(rt.log.lines());
  gone.Join();
  EXPECT_TRUE(rt.asked.empty());
  EXPECT_EQ(rt.stops(), 1);
  EXPECT_TRUE(base::Is(base::Cause(rt.ctx), errQuitFromMenu));
  EXPECT_TRUE(rt.log.has("app window: none were open"));
  EXPECT_TRUE(rt.log.has("session server: nothing was up"));
  EXPECT_TRUE(rt.log.has("file server: nothing was up"));
  EXPECT_EQ(rt.log.count("the daemon accepted the stop"), 0);
}

TEST(TrayQuit, SessionsAskFirst) {
  struct Case {
    quitAnswer answer;
    bool quits;
    std::string line;  // a line that must be logged
  } cases[] = {
      {{false, true, {}}, false, ""},
      {{true, true, {}}, true, "session server: asked it to stop"},
      {{true, false, base::NewError("no display")}, true,
       "the quit question could not be shown (no display); quitting ends 3 terminal sessions"},
  };
  for (const Case& k : cases) {
    RunningTray rt;
    rt.answer = k.answer;
    doorbuild::testing::FakeSess sess(sockIn(rt.fd.dir, "sess"));
    sess.script().Answer("sess.list", "[{},{},{}]");
    sess.script().Answer("sess.quit", "null");
    doorbuild::testing::FakeFiles files(sockIn(rt.fd.dir, "files"));
    files.script().Answer("files.quit", "null");
    tray::testing::Host host(rt.bus);
    ASSERT_TRUE(rt.up(host));
    base::TaskHandle gone = base::Go("stop", [&] {
      if (rt.fd.daemon->StopAsked().WaitFor(std::chrono::seconds(5))) (void)rt.fd.daemon->Stop();
    });
    EXPECT_GE(rt.clickQuit(host), 0);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(rt.mu);
      return rt.asked.size() == 1;
    }));
    EXPECT_EQ(rt.asked[0], (std::pair<std::string, int>{"en", 3}));
    if (!k.quits) {
      // Cancel: the icon, the door servers and the daemon stay as they were.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(rt.ran.load());
      EXPECT_FALSE(rt.ctx.Err());
      EXPECT_EQ(sess.script().Count("sess.quit"), 0u);
      EXPECT_EQ(files.script().Count("files.quit"), 0u);
      EXPECT_EQ(rt.stops(), 0);
      EXPECT_GE(host.Find("Quit"), 0);
    } else {
      ASSERT_TRUE(rt.quitEnds()) << ::testing::PrintToString(rt.log.lines());
      EXPECT_EQ(sess.script().Count("sess.quit"), 1u);
      EXPECT_EQ(files.script().Count("files.quit"), 1u);
      EXPECT_EQ(rt.stops(), 1);
      EXPECT_TRUE(rt.log.has(k.line));
      EXPECT_TRUE(base::Is(base::Cause(rt.ctx), errQuitFromMenu));
    }
    gone.Join();
  }
}

TEST(TrayQuit, DaemonGoneOrSlow) {
  {
    // Already gone: no warning.
    RunningTray rt;
    tray::testing::Host host(rt.bus);
    ASSERT_TRUE(rt.up(host));
    (void)rt.fd.daemon->Stop();
    EXPECT_GE(rt.clickQuit(host), 0);
    ASSERT_TRUE(rt.quitEnds()) << ::testing::PrintToString(rt.log.lines());
    EXPECT_EQ(rt.log.count("the daemon accepted the stop"), 0);
    EXPECT_EQ(rt.log.count("stop the daemon"), 0);
  }
  {
    // Still answering when the 45 s are up.
    RunningTray rt;
    tray::testing::Host host(rt.bus);
    ASSERT_TRUE(rt.up(host));
    EXPECT_GE(rt.clickQuit(host), 0);
    ASSERT_TRUE(Eventually([&] { return rt.stops() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(rt.ran.load());
    ASSERT_TRUE(Eventually([&] {
      rt.clock.Advance(std::chrono::seconds(1));
      return rt.ran.load();
    }));
    EXPECT_TRUE(rt.log.has(
        "the daemon accepted the stop but had not finished after 45s; this machine's DNS and "
        "routing may not have been put back"));
  }
}

// systemd's manager and the unit vantrel.service on a private bus, with the unit's state set by
// the test and the calls counted.
class FakeSystemd {
 public:
  explicit FakeSystemd(const tray::testing::PrivateBus& bus) {
    bus_ = bus.Connect();
    ok = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", kManager, this) >= 0 &&
         sd_bus_add_object_vtable(bus_, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnit,
                                  this) >= 0 &&
         sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) >= 0;
    loop_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) (void)sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeSystemd() {
    stop_ = true;
    loop_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // "": no such unit.
  void Set(const std::string& active) {
    std::lock_guard lk(mu_);
    active_ = active;
  }
  int Loads() { return loads_; }
  int Starts() { return starts_; }
  bool ok = false;

 private:
  static constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/vantrel_2eservice";
  static int load(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(u);
    const char* name = nullptr;
    (void)sd_bus_message_read(m, "s", &name);
    s->loads_++;
    return sd_bus_reply_method_return(m, "o", kUnitPath);
  }
  static int start(sd_bus_message* m, void* u, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(u);
    const char *name = nullptr, *mode = nullptr;
    (void)sd_bus_message_read(m, "ss", &name, &mode);
    if (std::string(name) == "vantrel.service" && std::string(mode) == "replace" &&
        sd_bus_message_get_allow_interactive_authorization(m) > 0) {
      s->starts_++;
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }
  static int prop(sd_bus*, const char*, const char*, const char* p, sd_bus_message* reply,
                  void* u, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(u);
    std::lock_guard lk(s->mu_);
    if (std::string(p) == "LoadState") {
      return sd_bus_message_append(reply, "s", s->active_.empty() ? "not-found" : "loaded");
    }
    return sd_bus_message_append(reply, "s", s->active_.empty() ? "inactive" : s->active_.c_str());
  }
  static inline const sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", load, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", start, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static inline const sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", prop, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", prop, 0, 0),
      SD_BUS_VTABLE_END,
  };
  sd_bus* bus_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string active_;
  std::atomic<int> loads_{0}, starts_{0};
};

TEST(TrayService, StartsOnlyAStoppedService) {
  tray::testing::PrivateBus bus;
  FakeSystemd systemd(bus);
  ASSERT_TRUE(systemd.ok);
  struct Case {
    std::string active;
    uint32_t state;
    bool starts;
  } cases[] = {
      {"", 0, false},           {"inactive", 1, true},     {"failed", 1, true},
      {"activating", 2, false}, {"active", 4, false},      {"reloading", 4, false},
  };
  Log log;
  base::VirtualClock clock;
  for (const Case& k : cases) {
    systemd.Set(k.active);
    EXPECT_EQ(serviceState(bus.address), k.state) << k.active;
    const int before = systemd.Starts();
    reviveEngine(log.logger, bus.address, clock);
    EXPECT_EQ(systemd.Starts() - before, k.starts ? 1 : 0) << k.active;
  }
  EXPECT_EQ(serviceState("unix:path=/nonexistent/bus"), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TrayService, WaitsOutAStop) {
  tray::testing::PrivateBus bus;
  FakeSystemd systemd(bus);
  ASSERT_TRUE(systemd.ok);
  Log log;
  systemd.Set("deactivating");
  base::VirtualClock clock;
  base::TaskHandle revive =
      base::Go("revive", [&] { reviveEngine(log.logger, bus.address, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  clock.Advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(systemd.Starts(), 0);
  systemd.Set("inactive");
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::milliseconds(500));
    return revive.Finished();
  }));
  EXPECT_EQ(systemd.Starts(), 1);

  // A stop that never ends is waited for 15 s at most.
  systemd.Set("deactivating");
  base::TaskHandle again =
      base::Go("revive", [&] { reviveEngine(log.logger, bus.address, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  const base::Time from = clock.Now();
  // The clock moves only while the waiter sleeps (its deadline and its tick both pending), so a
  // slow bus call is not counted as time waited.
  ASSERT_TRUE(Eventually([&] {
    if (clock.WaitForTimers(2, std::chrono::milliseconds(10))) {
      clock.Advance(std::chrono::milliseconds(500));
    }
    return again.Finished();
  }));
  EXPECT_LE(clock.Since(from), std::chrono::seconds(16));
  EXPECT_EQ(systemd.Starts(), 2);
}

TEST(TrayService, TwoQuickClicksGiveOneCheckAndOneSummon) {
  RunningTray rt;
  FakeSystemd systemd(rt.bus);
  ASSERT_TRUE(systemd.ok);
  rt.c.serviceBus = rt.bus.address;
  rt.doors.installGui();
  systemd.Set("deactivating");
  tray::testing::Host host(rt.bus);
  ASSERT_TRUE(rt.up(host));
  EXPECT_GE(host.Activate(), 0);
  ASSERT_TRUE(rt.clock.WaitForTimers(1, std::chrono::seconds(20)));
  EXPECT_GE(host.Activate(), 0);  // while the first waits out the stop
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  systemd.Set("inactive");
  ASSERT_TRUE(Eventually([&] {
    rt.clock.Advance(std::chrono::milliseconds(500));
    return rt.log.count("app window: started the app") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(systemd.Starts(), 1);
  EXPECT_EQ(rt.log.count("app window: "), 1);
  EXPECT_TRUE(Eventually([&] { return rt.doors.guiStarts() == 1; }));
  // Summoning again once the first is done is taken.
  EXPECT_GE(host.Activate(), 0);
  EXPECT_TRUE(Eventually([&] { return rt.doors.guiStarts() == 2; }));
}

TEST(TrayFiles, FilePageWithoutTheAppWindow) {
  Doors doors;
  Log log;
  trayClient c;
  c.logger = log.logger;
  std::vector<std::string> opened;
  c.browse = [&](const std::string& a) { opened.push_back(a); };
  c.openFiles("my pc");
  EXPECT_EQ(opened, (std::vector<std::string>{"http://my%20pc.vantrel.internal:4321/"}));

  // Only web addresses are handed to the desktop's opener.
  openBrowser("file:///etc/passwd", log.logger);
  EXPECT_EQ(log.lines().back(),
            "not opening \"file:///etc/passwd\" in the browser: only http and https addresses are "
            "opened");
}

// The menu's callbacks: the views log their outcome (the session server first for files, login
// and organisations), the daemon switches send their requests.
TEST(TrayActions, ViewsAndSwitches) {
  Doors doors;
  doors.installGui();
  fakedaemon::Fixture fd;
  ASSERT_TRUE(fd.daemon) << fd.err.Message();
  Log log;
  trayClient c;
  c.sock = fd.Path();
  c.configDir = fd.dir;
  c.logger = log.logger;
  tray::Tray t;
  c.attach(t);
  struct Case {
    std::function<void()> pick;
    std::string line;
    bool session;
  } cases[] = {
      {[&] { t.OpenSettings(); }, "app window: started the app, settings", false},
      {[&] { t.OpenFiles("nas"); }, "app window: started the app, files of nas", true},
      {[&] { t.Login(); }, "app window: started the app, login box", true},
      {[&] { t.OpenDiag(); }, "app window: started the app, diagnostics", false},
      {[&] { t.OpenOrg("move:42"); }, "app window: started the app, organisation box move:42", true},
      {[&] { t.OpenUpdate(); }, "app window: started the app, update", false},
  };
  for (const Case& k : cases) {
    const size_t before = doors.Started().size();
    k.pick();
    EXPECT_TRUE(log.has(k.line)) << k.line;
    EXPECT_EQ(doors.Started().size() - before, k.session ? 1u : 0u) << k.line;
  }
  EXPECT_TRUE(Eventually([&] { return doors.guiStarts() == 6; }));

  t.SetExit("nas");  // on the caller: answered when this returns
  t.UseAccount("you@example.com");
  t.UseOrg("org-7");
  auto sent = [&](const std::string& route, const std::string& body) {
    for (const fakedaemon::Call& call : fd.daemon->Calls()) {
      if (call.method == "POST" && call.route == route && call.body == body) return true;
    }
    return false;
  };
  EXPECT_TRUE(sent("/exit", R"({"device":"nas","detach":true})"));
  EXPECT_TRUE(Eventually([&] { return sent("/accounts/use", R"({"email":"you@example.com"})"); }));
  EXPECT_TRUE(Eventually([&] { return sent("/orgs/use", R"({"account_id":"org-7"})"); }));

  // A refusal is logged with the request's wording.
  fd.Script(R"({"routes": {"POST /exit": {"status": 409, "text": "not now"}}})");
  t.SetExit("phone");
  EXPECT_THAT(log.lines().back(), HasSubstr("exit device: "));
  EXPECT_THAT(log.lines().back(), HasSubstr("not now"));
}

// The icon's registration: found on a later try, or given up after 100 tries (10 s).
TEST(TrayWindowWatch, OnOrGivenUp) {
  tray::testing::PrivateBus bus;
  tray::testing::Watcher watcher(bus);
  ASSERT_TRUE(watcher.ok);
  const closewatch::Options buses{bus.address, bus.address};
  {
    Log log;
    base::VirtualClock clock;
    base::TaskHandle w = base::Go("watch", [&] {
      watchTrayWindow(log.logger, base::Background(), buses, clock);
    });
    ASSERT_TRUE(Eventually([&] {
      if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(100));
      return w.Finished();
    }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "tray window watch: no systray window appeared in 10s"}));
    EXPECT_EQ(clock.Now() - base::VirtualClock::kDefaultStart, std::chrono::seconds(10));
  }
  {
    Log log;
    base::VirtualClock clock;
    base::TaskHandle w = base::Go("watch", [&] {
      watchTrayWindow(log.logger, base::Background(), buses, clock);
    });
    ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
    sd_bus* b = bus.Connect();
    ASSERT_GE(sd_bus_call_method(b, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                 nullptr, nullptr, "s",
                                 ("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1")
                                     .c_str()),
              0);
    sd_bus_flush_close_unref(b);
    ASSERT_TRUE(Eventually([&] {
      clock.Advance(std::chrono::milliseconds(100));
      return w.Finished();
    }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"tray window watch: on (1 window)"}));
    closewatch::Unwatch();
  }
}

// The question program beside this test finds no display: the quit goes on, and says why.
TEST(TrayQuestion, NoDisplayCountsAsOK) {
  if (getenv("DISPLAY") != nullptr || getenv("WAYLAND_DISPLAY") != nullptr) {
    GTEST_SKIP() << "a display is set; the question would be shown";
  }
  quitAnswer a = confirmQuit("en", 3);
  EXPECT_TRUE(a.go);
  EXPECT_FALSE(a.shown);
  EXPECT_EQ(a.why.Message(), "no display to show the question on");
}

// On a display the question is a box captioned "Vantrel": Enter takes OK, Escape cancels.
TEST(TrayQuestion, EnterQuitsEscapeCancels) {
  rdinput::rdinput_testing::Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.why();
  const std::string question =
      (std::filesystem::canonical("/proc/self/exe").parent_path() / "vantrel-question").string();
  base::proc::DetachedOptions o;
  // GTK keeps some memory to the end, which the leak check would count against the answer, and
  // its own threads are not instrumented (the program itself starts none): the sanitizers'
  // verdicts there would only hide the answer.
  o.env = std::vector<std::string>{"DISPLAY=" + x.display(), "HOME=/tmp", "PATH=/usr/bin:/bin",
                                   "ASAN_OPTIONS=detect_leaks=0", "TSAN_OPTIONS=report_bugs=0"};
  struct Case {
    std::string key;
    int code;
  } cases[] = {{"Return", 0}, {"Escape", 1}};
  for (const Case& k : cases) {
    auto q = base::proc::SpawnDetached(
        {question, "Vantrel", "3 sessions are open and will end. Quit anyway?"}, o);
    ASSERT_TRUE(q.has_value());
    base::proc::Options press;
    press.argv = {"xdotool", "search", "--sync", "--name", "^Vantrel$", "windowfocus", "--sync",
                  "key", k.key};
    press.env = std::vector<std::string>{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::proc::Outcome out = base::proc::Run(ctx, press);
    cancel();
    EXPECT_TRUE(out.started) << out.err.Message();
    auto st = q->WaitFor(std::chrono::seconds(20));
    ASSERT_TRUE(st.has_value() && st->has_value()) << k.key;
    EXPECT_EQ((*st)->code, k.code) << k.key;
  }
}

}  // namespace
}  // namespace vantrel::daemoncmd
