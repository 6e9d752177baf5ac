#include "internal/trayspawn/trayspawn.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/daemon/ipc/ipctest.h"
#include "internal/daemon/ipc/server.h"
#include "internal/doorbuild/fakedoor_testing.h"

namespace vantrel::trayspawn {
namespace {

using doorbuild::testing::FakeFiles;
using doorbuild::testing::FakeSess;
using doorbuild::testing::Script;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program folder with fake door-server executables that write their argv to a file, a
// configuration folder for the sockets, and the package's hooks pointed at them.
class SpawnTest : public ::testing::Test {
 protected:
  SpawnTest() {
    char tmpl[] = "/tmp/trayspawn-XXXXXX";
    root = mkdtemp(tmpl);
    bin = root + "/bin";
    config = root + "/config";
    fs::create_directories(bin);
    fs::create_directories(config);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(config, fs::perms::owner_all);
    for (const char* c : {"sess", "files"}) MakeExe(c);
    saved_spawn = spawnFn;
    saved_decide = decideFn;
    saved_stop = stopFn;
    saved_reexec = reexecFn;
    saved_self = internal::selfFn;
    saved_euid = internal::euidFn;
    saved_lives = internal::livesFn;
    internal::selfFn = [this]() -> base::Result<std::string> { return bin + "/vantrel"; };
    internal::euidFn = [] { return uid_t{4242}; };
    SetNote([this](const std::string& line) {
      std::lock_guard lk(mu);
      notes.push_back(line);
    });
  }
  ~SpawnTest() override {
    spawnFn = saved_spawn;
    decideFn = saved_decide;
    stopFn = saved_stop;
    reexecFn = saved_reexec;
    internal::selfFn = saved_self;
    internal::euidFn = saved_euid;
    internal::livesFn = saved_lives;
    SetNote(nullptr);
    fs::remove_all(root);
  }

  std::string Exe(const std::string& c) const { return bin + "/vantrel-" + c; }
  std::string Sock(const std::string& c) const { return config + "/" + c + ".sock"; }
  std::string ArgvFile(const std::string& c) const { return root + "/argv-" + c; }
  void MakeExe(const std::string& c) {
    std::ofstream(Exe(c)) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << ArgvFile(c)
                          << ".tmp && mv " << ArgvFile(c) << ".tmp " << ArgvFile(c) << "\n";
    fs::permissions(Exe(c), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  // The arguments the fake executable was started with, one a line.
  std::string StartedWith(const std::string& c) {
    EXPECT_TRUE(base::testwait::Eventually([&] { return fs::exists(ArgvFile(c)); }))
        << c << " was not started";
    return ReadFile(ArgvFile(c));
  }
  std::vector<std::string> Notes() {
    std::lock_guard lk(mu);
    return notes;
  }

  std::string root, bin, config;
  std::mutex mu;
  std::vector<std::string> notes;
  SpawnFunc saved_spawn;
  DecideFunc saved_decide;
  StopFunc saved_stop;
  ReexecFunc saved_reexec;
  std::function<base::Result<std::string>()> saved_self;
  std::function<uid_t()> saved_euid;
  std::function<bool(int64_t)> saved_lives;
};

// Runs fn in a task and moves the virtual clock on by `step` each time the task waits on it.
template <typename F>
auto OnClock(base::VirtualClock& clock, base::Duration step, F fn) {
  decltype(fn()) out;
  base::TaskHandle t = base::Go("on clock", [&] { out = fn(); });
  while (!t.JoinFor(std::chrono::milliseconds(1))) {
    if (clock.WaitForTimers(1, std::chrono::milliseconds(5))) clock.Advance(step);
  }
  return out;
}

TEST_F(SpawnTest, StartsWhatIsNotRunning) {
  struct Case {
    std::string component;
    bool with_config;
    std::vector<std::string> extra;
    std::string argv;
  };
  const Case cases[] = {
      {"sess", false, {}, ""},
      {"sess", true, {}, "--config=" + config + "\n"},
      {"files", true, {"--share-home=/home/x"}, "--config=" + config + "\n--share-home=/home/x\n"},
      {"files", false, {"--daemon-socket=/run/d.sock"}, "--daemon-socket=/run/d.sock\n"},
  };
  config::ScopedEnv state("XDG_STATE_HOME", (root + "/state").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component + (c.with_config ? " with config" : ""));
    fs::remove(ArgvFile(c.component));
    const Door& d = c.component == "sess" ? Sess : Files;
    base::Result<Action> got = Summon(d, c.with_config ? config : "", c.extra);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "started it");
    EXPECT_EQ(StartedWith(c.component), c.argv);
  }

  fs::remove(Exe("sess"));
  EXPECT_EQ(Summon(Sess, config, {}).value_or("?"), "not in this build");
}

TEST_F(SpawnTest, LeavesACurrentServer) {
  FakeSess sess(Sock("sess"));
  sess.script().Answer("sess.build", base::json::Quote(doorbuild::StampOf(Exe("sess"))));
  EXPECT_EQ(Summon(Sess, config, {}).value_or("?"), "was already up");
  EXPECT_EQ(sess.script().Count("sess.reexec") + sess.script().Count("sess.quit"), 0u);
  // A running server whose build cannot be told, or whose executable is gone, is left too.
  sess.script().Hang("sess.build");
  fs::remove(Exe("sess"));
  EXPECT_EQ(Summon(Sess, config, {}).value_or("?"), "was already up");
  EXPECT_FALSE(fs::exists(ArgvFile("sess")));
}

TEST_F(SpawnTest, OldSessionServerHandsItsSessionsOver) {
  FakeSess sess(Sock("sess"));
  Script& s = sess.script();
  s.Answer("sess.build", "\"1-1\"");
  // Re-executing "as the new build": from now on it answers the file's stamp.
  s.On("sess.reexec", [&s, stamp = doorbuild::StampOf(Exe("sess"))](const auto&) {
    s.Answer("sess.build", base::json::Quote(stamp));
    return Script::Reply{"\"ok\"", ""};
  });
  base::VirtualClock clock;
  base::Result<Action> got =
      OnClock(clock, reexecStep, [&] { return Summon(Sess, config, {}, clock); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "handed its sessions over to the new build");
  EXPECT_EQ(s.Count("sess.reexec " + base::json::Quote(Exe("sess"))), 1u);
  EXPECT_EQ(s.Count("sess.quit"), 0u);
  EXPECT_FALSE(fs::exists(ArgvFile("sess")));
}

TEST_F(SpawnTest, SessionServerThatDoesNotComeBackIsStopped) {
  FakeSess sess(Sock("sess"));
  Script& s = sess.script();
  s.Answer("sess.build", "\"1-1\"");
  s.Answer("sess.reexec", "\"ok\"");
  base::VirtualClock clock;
  // Stopping is faked: the server stays, and after 7 s it is kept.
  std::vector<std::string> stopped;
  stopFn = [&](const Door& d, const std::string&) { stopped.push_back(d.Component); };
  base::Time start = clock.Now();
  base::Result<Action> got =
      OnClock(clock, reexecStep, [&] { return Summon(Sess, config, {}, clock); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "is an older build but was kept");
  EXPECT_EQ(stopped, std::vector<std::string>{"sess"});
  EXPECT_GE(clock.Now() - start, reexecWait + replaceGrace);
  EXPECT_EQ(Notes(), std::vector<std::string>{
                         "session server could not hand its sessions over (it did not come back "
                         "as the new build within 20s) - stopping it instead; its sessions end"});
}

TEST_F(SpawnTest, OldSessionServerWithoutReexecIsReplaced) {
  auto sess = std::make_unique<FakeSess>(Sock("sess"));
  Script& s = sess->script();
  s.Answer("sess.build", "\"1-1\"");
  // The fake runs in this process: its process ends, as far as the tray can tell, when it stops.
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> asked_about{0};
  internal::livesFn = [&](int64_t pid) {
    asked_about = pid;
    return !stopped.load();
  };
  s.On("sess.quit", [&](const auto&) {
    base::Go("quit", [&] {
      sess->Stop();
      stopped = true;
    });
    return Script::Reply{"{\"stopping\":true}", ""};
  });
  base::VirtualClock clock;
  base::Result<Action> got =
      OnClock(clock, replaceStep, [&] { return Summon(Sess, config, {"--x"}, clock); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "replaced an older build that outlived the upgrade");
  EXPECT_EQ(s.Count("sess.quit"), 1u);
  EXPECT_EQ(asked_about.load(), getpid());
  EXPECT_EQ(StartedWith("sess"), "--config=" + config + "\n--x\n");
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Notes()[0],
            "session server could not hand its sessions over (this server does not know "
            "\"sess.reexec\") - stopping it instead; its sessions end");
}

// An old session server that took the hand-over but is still in it when the tray stops waiting:
// its socket is closed while its process holds the sessions. The tray starts no second server
// beside it, which would take the socket the first needs to stand its sessions up again.
TEST_F(SpawnTest, SessionServerStillHandingOverGetsNoSecondServer) {
  auto sess = std::make_unique<FakeSess>(Sock("sess"));
  Script& s = sess->script();
  s.Answer("sess.build", "\"1-1\"");
  // The socket goes as the hand-over begins, while the answer still goes out on the connection
  // that asked for it (stopping the whole server could cut that answer off first).
  s.On("sess.reexec", [&](const auto&) {
    fs::remove(Sock("sess"));
    return Script::Reply{"\"ok\"", ""};
  });
  // The process answering "link.hello" (this one, for the fake) still runs.
  base::VirtualClock clock;
  const base::Time start = clock.Now();
  base::Result<Action> got =
      OnClock(clock, reexecStep, [&] { return Summon(Sess, config, {}, clock); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "is an older build but was kept");
  EXPECT_GE(clock.Now() - start, reexecWait + replaceGrace);
  EXPECT_FALSE(fs::exists(ArgvFile("sess")));
  EXPECT_EQ(s.Count("sess.quit"), 0u);
  // It took the hand-over and then did not come back, rather than failing to answer.
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_NE(Notes()[0].find("(it did not come back as the new build within"), std::string::npos)
      << Notes()[0];

  // Once its process has ended, with its socket gone, the new build is started.
  internal::livesFn = [](int64_t) { return false; };
  got = Summon(Sess, config, {}, clock);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "started it");
  EXPECT_EQ(StartedWith("sess"), "--config=" + config + "\n");
}

TEST_F(SpawnTest, OldFileServerThatIgnoresQuitIsKept) {
  FakeFiles files(Sock("files"));
  files.script().Answer("files.build", "\"1-1\"");
  files.script().Answer("files.quit", "\"stopping\"");
  base::VirtualClock clock;
  const base::Time start = clock.Now();
  base::Result<Action> got =
      OnClock(clock, replaceStep, [&] { return Summon(Files, config, {}, clock); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "is an older build but was kept");
  EXPECT_EQ(files.script().Count("files.quit"), 1u);
  EXPECT_EQ(clock.Now() - start, replaceGrace);
  EXPECT_FALSE(fs::exists(ArgvFile("files")));
  EXPECT_TRUE(Notes().empty());
}

TEST_F(SpawnTest, RefusesExecutablesOthersCanChangeAndRunningAsRoot) {
  int spawned = 0;
  spawnFn = [&](const std::string&, const std::vector<std::string>&) {
    ++spawned;
    return base::Error();
  };
  const std::string exe = Exe("sess");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string why;
  };
  const Case cases[] = {
      {"group-writable file", [&] { chmod(exe.c_str(), 0775); },
       "the executable " + exe + " can be written by other users"},
      {"world-writable folder", [&] { chmod(bin.c_str(), 0777); },
       "its folder " + bin + " can be written by other users"},
      {"file of another user", [&] { ASSERT_EQ(chown(exe.c_str(), 777, -1), 0); },
       "the executable " + exe + " belongs to uid 777, neither root nor this user"},
      {"root", [&] { internal::euidFn = [] { return uid_t{0}; }; },
       "the tray runs as root, and a door server it started would serve the user's files and "
       "terminals as root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chmod(exe.c_str(), 0755);
    chmod(bin.c_str(), 0755);
    ASSERT_EQ(chown(exe.c_str(), 0, -1), 0);
    internal::euidFn = [] { return uid_t{4242}; };
    ASSERT_FALSE(startable(exe));
    c.arrange();
    base::Result<Action> got = Summon(Sess, config, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "trayspawn: could not start " + exe + ": " + c.why);
  }
  EXPECT_EQ(spawned, 0);

  // Nor is such a file handed to an older server to re-execute.
  int reexecs = 0;
  reexecFn = [&](const std::string&, const std::string&, base::Clock&) {
    ++reexecs;
    return base::Error();
  };
  decideFn = [](std::string_view, const std::string&, const std::string&) {
    return std::make_pair(doorbuild::Decision("replace"), std::string("old"));
  };
  FakeSess sess(Sock("sess"));
  base::Result<Action> got = Summon(Sess, config, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(reexecs, 0);
  EXPECT_EQ(sess.script().Count("sess.quit"), 0u);
}

TEST_F(SpawnTest, DismissAndSessions) {
  EXPECT_EQ(Dismiss(config).value_or("?"), "nothing was up");
  EXPECT_EQ(DismissFiles(base::Background(), config).value_or("?"), "nothing was up");
  EXPECT_EQ(Sessions(config), 0);

  FakeSess sess(Sock("sess"));
  sess.script().Answer("sess.list", "[]");
  EXPECT_EQ(Sessions(config), 0);
  sess.script().Answer("sess.list", "[{\"id\":1},{\"id\":2}]");
  EXPECT_EQ(Sessions(config), 2);
  sess.script().Answer("sess.list", "{\"id\":1}");
  EXPECT_EQ(Sessions(config), 0);
  sess.script().Answer("sess.quit", "{\"stopping\":true}");
  EXPECT_EQ(Dismiss(config).value_or("?"), "asked it to stop");
  EXPECT_EQ(sess.script().Count("sess.quit"), 1u);

  FakeFiles files(Sock("files"));
  files.script().Answer("files.quit", "\"stopping\"");
  EXPECT_EQ(DismissFiles(base::Background(), config).value_or("?"), "asked it to stop");
  EXPECT_EQ(files.script().Count("files.quit"), 1u);
}

// A session server that accepts and never answers holds neither question for ever.
TEST_F(SpawnTest, SilentSessionServerHoldsDismissAndSessionsForAWhileOnly) {
  FakeSess sess(Sock("sess"));
  sess.script().Hang("sess.list");
  sess.script().Hang("sess.quit");
  base::VirtualClock clock;
  base::Time start = clock.Now();
  EXPECT_EQ(OnClock(clock, doorbuild::askTimeout, [&] { return Sessions(config, clock); }), 0);
  EXPECT_EQ(clock.Now() - start, doorbuild::askTimeout);
  start = clock.Now();
  EXPECT_EQ(OnClock(clock, replaceGrace, [&] { return Dismiss(config, clock); }).value_or("?"),
            "asked it to stop");
  EXPECT_EQ(clock.Now() - start, replaceGrace);
}

TEST_F(SpawnTest, AnnounceTellsTheDaemonWithTheUserName) {
  ipc::ipctest::TempDir run;
  const std::string daemon = run.path + "/daemon.sock";
  std::mutex regs_mu;
  std::vector<sessreg::Registration> regs;
  ipc::Options o;
  o.lang = [] { return std::string("en"); };
  o.register_session_server = [&](const sessreg::Registration& r, const sessreg::Caller&) {
    std::lock_guard lk(regs_mu);
    regs.push_back(r);
    return r.door == "files" ? base::NewError("the table broke") : base::Error();
  };
  base::Result<ipc::StopFunc> stop = ipc::Serve(daemon, std::move(o));
  ASSERT_TRUE(stop) << stop.error().Message();

  EXPECT_EQ(Announce(base::Background(), daemon, config, Sess).value_or("?"),
            "nothing to announce");
  {
    std::lock_guard lk(regs_mu);
    EXPECT_TRUE(regs.empty());
  }

  FakeSess sess(Sock("sess"));
  EXPECT_EQ(Announce(base::Background(), daemon, config, Sess).value_or("?"),
            "told the daemon where it is");
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  {
    std::lock_guard lk(regs_mu);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].door, "sess");
    EXPECT_EQ(regs[0].address, Sock("sess"));
    EXPECT_EQ(regs[0].user, pw->pw_name);
  }

  FakeFiles files(Sock("files"));
  base::Result<Action> got = Announce(base::Background(), daemon, config, Files);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "trayspawn: the daemon did not take the file server registration: "))
      << got.error().Message();
  (void)(*stop)();
}

}  // namespace
}  // namespace vantrel::trayspawn
