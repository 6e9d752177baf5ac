// vantrel tray and vantrel open as processes: run as an ordinary user on a private session bus
// with a notification watcher, against the fake daemon, with stand-in door servers, app window
// and browser opener beside a link to the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/eventually_test.h"
#include "base/proc/proc.h"
#include "internal/daemon/tray/sessionbus_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel {
namespace {

using base::testwait::Eventually;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeProgram(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A door server stand-in: notes its arguments, then listens on its socket in the per-user
// folder until it is killed.
std::string fakeDoor(const std::string& notes, const std::string& sock) {
  return "#!/bin/sh\necho $$ >> " + notes + ".pids\necho \"$(basename \"$0\") $*\" >> " + notes +
         "\nexec python3 -c 'import socket,sys\ns=socket.socket(socket.AF_UNIX)\n"
         "s.bind(sys.argv[1])\ns.listen(8)\nwhile True:\n  c,_=s.accept()\n' " +
         sock + "\n";
}

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv to run the tray as an ordinary user";
    }
    ASSERT_TRUE(bus.ready);
    char tmpl[] = "/tmp/tray_program_XXXXXX";
    top = mkdtemp(tmpl);
    chmod(top.c_str(), 0755);
    bin = top + "/bin";
    tools = top + "/tools";
    notes = top + "/notes";
    dir = top + "/user";
    fs::create_directory(bin);
    fs::create_directory(tools);
    fs::create_directory(notes);
    chmod(notes.c_str(), 0777);
    // The per-user folder, which the fake daemon (run as the same user, whose door servers it
    // keeps) shares for its socket.
    fs::create_directory(dir);
    ASSERT_EQ(chown(dir.c_str(), kNobody, 0), 0);
    chmod(dir.c_str(), 0700);
    snapshot = top + "/status.json";
    fakedaemon::ReplaceFile(snapshot, ipc::Marshal(fakedaemon::SampleSnapshot()).value_or(""));
    calls = notes + "/calls.jsonl";
    startDaemon();
    // The door servers are looked for beside the program: a link to it in a folder of our own.
    fs::create_hard_link(VANTREL_BIN, bin + "/vantrel");
    writeProgram(bin + "/vantrel-sess", fakeDoor(notes + "/doors", dir + "/sess.sock"));
    writeProgram(bin + "/vantrel-files", fakeDoor(notes + "/doors", dir + "/files.sock"));
    writeProgram(tools + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + notes + "/browser\n");
  }
  void TearDown() override {
    stopDaemon();
    for (auto& t : trays) {
      (void)t.Kill(SIGKILL);
      (void)t.Wait();
    }
    // The stand-in door servers run in sessions of their own; each noted its process id.
    std::istringstream pids(readFile(notes + "/doors.pids"));
    for (pid_t p = 0; pids >> p;) {
      if (p > 0) kill(p, SIGKILL);
    }
    if (!top.empty()) fs::remove_all(top);
  }

  // The fake daemon as a program of the same user.
  void startDaemon() {
    auto d = base::proc::SpawnDetached(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=0", "--clear-groups", FAKEDAEMON_BIN,
         "--config", dir, "--snapshot", snapshot, "--calls", calls});
    ASSERT_TRUE(d.has_value());
    daemon.emplace(std::move(*d));
    ASSERT_TRUE(Eventually([&] { return fs::exists(sock()); }));
  }
  void stopDaemon() {
    if (!daemon) return;
    (void)daemon->Kill(SIGTERM);
    (void)daemon->Wait();
    daemon.reset();
  }
  std::string sock() { return dir + "/run/daemon.sock"; }

  std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=0",
                                 "--clear-groups",   bin + "/vantrel"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  base::proc::DetachedOptions options() {
    base::proc::DetachedOptions o;
    o.env = std::vector<std::string>{
        "PATH=" + tools + ":/usr/bin:/bin", "HOME=" + dir,
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + top + "/no-system-bus"};
    // The sanitizers' settings reach the program, whose reports land in its log.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = getenv(name)) o.env->push_back(std::string(name) + "=" + v);
    }
    return o;
  }
  // Starts vantrel tray; its process id.
  pid_t startTray() {
    auto d = base::proc::SpawnDetached(argv({"tray", "--config", dir}), options());
    EXPECT_TRUE(d.has_value());
    if (!d) return -1;
    const pid_t pid = d->Pid();
    trays.push_back(std::move(*d));
    return pid;
  }
  // Runs a command to its end; its exit status.
  int runToEnd(const std::vector<std::string>& args) {
    auto d = base::proc::SpawnDetached(argv(args), options());
    if (!d) return -1;
    auto st = d->WaitFor(std::chrono::seconds(60));
    if (!st.has_value() || !st->has_value()) {
      (void)d->Kill(SIGKILL);
      return -2;
    }
    return (*st)->code;
  }
  std::string trayLog() { return readFile(dir + "/tray.log"); }
  bool logged(const std::string& what, int times = 1) {
    return Eventually([&] { return count(trayLog(), what) >= times; });
  }
  bool owned(const std::string& name) {
    sd_bus* b = bus.Connect();
    int has = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0) {
      (void)sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(b);
    return has != 0;
  }
  int callsTo(const std::string& route, const std::string& with = "") {
    int n = 0;
    for (const auto& c : fakedaemon::ReadCalls(calls).value_or(std::vector<fakedaemon::Call>{})) {
      n += c.route == route && c.body.find(with) != std::string::npos;
    }
    return n;
  }

  tray::testing::PrivateBus bus{true};
  tray::testing::Watcher watcher{bus};
  std::optional<base::proc::Detached> daemon;
  std::string top, bin, tools, notes, dir, snapshot, calls;
  std::vector<base::proc::Detached> trays;
};

TEST_F(TrayProgram, IconDoorsRestartSecondIconOpenAndSignals) {
  const pid_t pid = startTray();
  ASSERT_GT(pid, 0);
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  ASSERT_TRUE(Eventually([&] { return watcher.Items().size() == 1; })) << trayLog();
  EXPECT_EQ(watcher.Items()[0], item);
  ASSERT_TRUE(logged("the daemon is answering")) << trayLog();
  EXPECT_TRUE(logged("tray window watch: on (1 window)")) << trayLog();
  EXPECT_TRUE(logged("session server: started it")) << trayLog();
  EXPECT_TRUE(logged("file server: started it")) << trayLog();
  ASSERT_TRUE(Eventually([&] { return count(readFile(notes + "/doors"), "\n") == 2; }));
  const std::string doors = readFile(notes + "/doors");
  EXPECT_THAT(doors, ::testing::HasSubstr("vantrel-sess --config=" + dir + "\n"));
  EXPECT_THAT(doors, ::testing::HasSubstr("vantrel-files --config=" + dir +
                                          " --daemon-socket=" + sock() + " --share-home=\n"));

  // The daemon restarts: one failure, the recovery, and both doors announced again.
  // (The first announcement of the session server may come before it listens.)
  const int sessBefore = callsTo("/session-server", "\"sess\"");
  const int filesBefore = callsTo("/session-server", "\"files\"");
  stopDaemon();
  ASSERT_TRUE(logged("the daemon stopped answering: ")) << trayLog();
  startDaemon();
  ASSERT_TRUE(logged("the daemon is answering", 2)) << trayLog();
  EXPECT_TRUE(logged("session server: told the daemon where it is")) << trayLog();
  EXPECT_TRUE(logged("file server: told the daemon where it is")) << trayLog();
  EXPECT_EQ(callsTo("/session-server", "\"sess\""), sessBefore + 1);
  EXPECT_EQ(callsTo("/session-server", "\"files\""), filesBefore + 1);
  EXPECT_EQ(count(trayLog(), "the daemon stopped answering: "), 1);
  EXPECT_EQ(count(trayLog(), "could not"), 0) << trayLog();

  // A device's files with no app window installed: the file page, in the browser.
  tray::testing::Host host(bus);
  host.name = item;
  int32_t nas = -1;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : host.Layout()) {
      auto it = r.props.find("label");
      // The device's own row, at the top level (the exit submenu names it too).
      if (nas < 0 && r.depth == 1 && it != r.props.end() &&
          it->second.find("nas") != std::string::npos) {
        nas = r.id;
      }
    }
    return nas >= 0;
  }));
  EXPECT_GE(host.Click(nas), 0);
  EXPECT_TRUE(Eventually([&] {
    return readFile(notes + "/browser") == "http://nas.vantrel.internal:4321/\n";
  })) << readFile(notes + "/browser") << trayLog() << [&] {
    std::string rows;
    for (auto& r : host.Layout()) rows += std::to_string(r.depth) + " " + r.props["label"] + "\n";
    return rows;
  }();

  // A second icon does not start; open puts the app window up and leaves the icon alone.
  EXPECT_EQ(runToEnd({"tray", "--config", dir}), 0);
  writeProgram(bin + "/vantrel-gui", "#!/bin/sh\necho \"[$*]\" >> " + notes + "/gui\n");
  EXPECT_EQ(runToEnd({"open", "--config", dir}), 0);
  EXPECT_TRUE(Eventually([&] { return readFile(notes + "/gui") == "[]\n"; }));
  EXPECT_TRUE(logged("app window: started the app")) << trayLog();
  EXPECT_EQ(watcher.Items().size(), 1u);
  EXPECT_EQ(count(trayLog(), " (tray)\n"), 1);

  // SIGTERM: the item goes, the stop line names the signal, the daemon is not asked to stop.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(logged("tray stopped: signal")) << trayLog();
  EXPECT_TRUE(logged("close watch: SIGTERM \u00b7 signal from pid=" + std::to_string(getpid())))
      << trayLog();
  EXPECT_TRUE(Eventually([&] { return !owned(item); }));
  auto st = trays.front().WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->code, 0);
  trays.erase(trays.begin());
  EXPECT_EQ(callsTo("/stop"), 0);

  // SIGHUP from a program of the same user: its pid and executable are named.
  const pid_t second = startTray();
  ASSERT_TRUE(logged(" (tray)\n", 2)) << trayLog();
  ASSERT_TRUE(logged("tray window watch: on (1 window)", 2)) << trayLog();
  auto killer = base::proc::SpawnDetached(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=0", "--clear-groups", "/bin/sh", "-c",
       "kill -HUP " + std::to_string(second) + "; sleep 5"});
  ASSERT_TRUE(killer.has_value());
  EXPECT_TRUE(logged("close watch: SIGHUP \u00b7 signal from pid=" +
                     std::to_string(killer->Pid()) + " " + fs::canonical("/bin/sh").string()))
      << trayLog();
  (void)killer->Kill(SIGKILL);
  (void)killer->Wait();
  EXPECT_TRUE(logged("tray stopped: signal", 2)) << trayLog();
  EXPECT_EQ(count(trayLog(), "Sanitizer"), 0) << trayLog();
  EXPECT_EQ(callsTo("/stop"), 0);
}

}  // namespace
}  // namespace vantrel
