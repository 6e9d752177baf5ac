// The installer and the uninstaller against a machine of the test's own: every folder below a
// temporary root (with its own password and group files), a private system bus with a stand-in
// service manager and session manager, and stand-in programs to install.
#include "installer/installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/proc/proc.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "installer/fake_bus_testing.h"

namespace vantrel::installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The account at the desktop: nobody, whose home is below the test's root.
constexpr uid_t kDeskUid = 65534;
constexpr const char* kHome = "/home/desk";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installer's tests run as root (ownership and modes)";
    char tmpl[] = "/tmp/vantrel-installer-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The desktop account has to reach its own files below the root.
    chmod(base_.c_str(), 0755);
    root_ = base_ + "/root";
    src_ = base_ + "/setup";
    fs::create_directories(root_ + "/etc");
    Write(root_ + "/etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "nobody:x:65534:65534:nobody:" +
              std::string(kHome) + ":/usr/sbin/nologin\n");
    Write(root_ + "/etc/group", "root:x:0:\nnogroup:x:65534:\n");
    fs::create_directories(Home());
    chown(Home().c_str(), kDeskUid, kDeskUid);
    // Where the stand-in programs say they ran.
    fs::create_directories(base_ + "/marks");
    chmod((base_ + "/marks").c_str(), 0777);
    MakeSetup(src_);

    bus_ = std::make_unique<testing::Bus>(base_);
    ASSERT_TRUE(bus_->Up()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str(), 1);
    systemd_ = std::make_unique<testing::FakeSystemd>();
    ASSERT_TRUE(systemd_->Start(bus_->Address()));
    StartLogind(kDeskUid);
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    logind_.reset();
    systemd_.reset();
    bus_.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!base_.empty()) fs::remove_all(base_);
  }

  void StartLogind(std::optional<uint32_t> uid) {
    logind_.reset();
    logind_ = std::make_unique<testing::FakeLogind>();
    ASSERT_TRUE(logind_->Start(bus_->Address(), uid));
  }

  // Stand-in programs: each notes its name, its arguments and its user when run.
  void MakeSetup(const std::string& dir, const std::string& version = "new") {
    for (const std::string& name : Programs()) {
      Write(dir + "/" + name,
            "#!/bin/sh\n# " + version + "\necho \"" + name + " $* $(id -u)\" >> " + base_ +
                "/marks/ran\n",
            0755);
    }
    Write(dir + "/installer", "stand-in for the installer's own file\n", 0755);
  }

  std::string Home() const { return root_ + kHome; }
  std::string Folder() const { return root_ + "/opt/vantrel/bin"; }

  Options Opts(std::vector<std::string> args) {
    Options o;
    o.args = std::move(args);
    o.root = root_;
    o.source = src_;
    o.self = src_ + "/installer";
    o.machine = "x86_64";
    o.release = "6.1.0-18-amd64";
    o.out = [this](const std::string& line) { out_ += line + "\n"; };
    o.box = [this](const std::string& text) { box_ += text; };
    o.getenv = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    return o;
  }

  std::string Steps() { return Read(root_ + "/run/vantrel/update-steps"); }

  // Every file and folder below the root with its owner, mode and content.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string p = e.path().string();
      if (p.ends_with("/update-steps")) continue;
      const Stat s = StatOf(p);
      std::string line =
          std::to_string(s.uid) + ":" + std::to_string(s.gid) + " " + std::to_string(s.mode);
      if (e.is_regular_file()) line += " " + Read(p);
      out[p.substr(root_.size())] = line;
    }
    return out;
  }

  // A program running from the install folder, started by the test.
  pid_t RunFromFolder(const std::string& name, const std::string& real,
                      std::vector<std::string> args) {
    fs::create_directories(Folder());
    fs::copy_file(real, Folder() + "/" + name, fs::copy_options::overwrite_existing);
    chmod((Folder() + "/" + name).c_str(), 0755);
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      std::string exe = Folder() + "/" + name;
      argv.push_back(exe.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    started_.push_back(pid);
    // Until it runs from that file.
    for (int i = 0; i < 500; ++i) {
      char buf[4096];
      const ssize_t n =
          readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, n).starts_with(Folder())) break;
      usleep(5000);
    }
    return pid;
  }

  static bool Alive(pid_t pid) {
    // A zombie is no longer running.
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  std::string base_, root_, src_, out_, box_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::Bus> bus_;
  std::unique_ptr<testing::FakeSystemd> systemd_;
  std::unique_ptr<testing::FakeLogind> logind_;
  std::vector<pid_t> started_;
};

// A fresh install from the setup window's run: every file, owner, mode and group; the unit and
// the desktop entries as the checkers of their formats take them; the step lines; the service
// enabled and started; the tray started as the desktop's account.
TEST_F(InstallerTest, FreshInstallPlacesEverythingAndStartsTheService) {
  // The home is a link to where it really lies, as homes often are.
  fs::create_directories(root_ + "/data");
  fs::rename(Home(), root_ + "/data/desk");
  fs::create_directory_symlink(root_ + "/data/desk", Home());
  Write(Home() + "/.config/user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  chown((Home() + "/.config/user-dirs.dirs").c_str(), kDeskUid, kDeskUid);
  ASSERT_EQ(Install(Opts({"/S", "/FRONT", "/D=" + Folder()})), kExitInstalled) << out_;

  EXPECT_EQ(Steps(), "close\r\ninstall\r\nstart\r\ndone\r\n");
  EXPECT_THAT(systemd_->Calls(),
              ElementsAre("StopUnit vantrel.service", "Reload", "EnableUnitFiles vantrel.service",
                          "GetUnitFileState vantrel.service", "StartUnit vantrel.service"));
  EXPECT_EQ(systemd_->Get("vantrel.service")->active, "active");

  // The group, with the desktop's account in it.
  const std::string group = Read(root_ + "/etc/group");
  EXPECT_THAT(group, HasSubstr("\nvantrel:x:"));
  EXPECT_THAT(group, HasSubstr(":nobody\n"));
  const gid_t gid = std::stoi(group.substr(group.find("vantrel:x:") + 10));

  for (const std::string& name : Programs()) {
    const Stat s = StatOf(Folder() + "/" + name);
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(s.mode, 0755) << name;
    EXPECT_EQ(Read(Folder() + "/" + name), Read(src_ + "/" + name)) << name;
  }
  EXPECT_EQ(Read(Folder() + "/uninstall"), Read(src_ + "/installer"));
  Stat s = StatOf(root_ + "/var/lib/vantrel");
  EXPECT_EQ(s.uid, 0u);
  EXPECT_EQ(s.gid, 0u);
  EXPECT_EQ(s.mode, 0700);
  s = StatOf(root_ + "/run/vantrel");
  EXPECT_EQ(s.uid, 0u);
  EXPECT_EQ(s.gid, gid);
  EXPECT_EQ(s.mode, 0750);
  s = StatOf(root_ + "/run/vantrel/update-steps");
  EXPECT_EQ(s.gid, gid);
  EXPECT_EQ(s.mode, 0640);
  s = StatOf(root_ + "/var/lib/vantrel/install.json");
  EXPECT_EQ(s.mode, 0600);

  // The share folder is the account's own download folder, made by the account.
  EXPECT_EQ(Read(root_ + "/etc/vantrel/vantrel.env"),
            "VANTREL_SERVER_URL=https://control.vantrel.net\n"
            "VANTREL_STUN_URL=stun:control.vantrel.net:3478\n"
            "VANTREL_SHARE_HOME=/home/desk/Fetched\n");
  s = StatOf(Home() + "/Fetched");
  EXPECT_EQ(s.uid, kDeskUid);

  const std::string unit = Read(root_ + "/etc/systemd/system/vantrel.service");
  EXPECT_EQ(unit, UnitText(Folder()));
  for (const char* line :
       {"\nType=notify\n", "\nSuccessExitStatus=78\n", "\nRestartPreventExitStatus=78\n",
        "\nRestart=on-failure\n", "\nWantedBy=multi-user.target\n"}) {
    EXPECT_THAT(unit, HasSubstr(line));
  }
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + Folder() + "/vantrel --tun vantrel0\n"));
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    base::proc::Options po;
    po.argv = {"systemd-analyze", "verify", root_ + "/etc/systemd/system/vantrel.service"};
    po.combine_output = true;
    po.timeout = std::chrono::seconds(60);
    const base::proc::Outcome out = base::proc::Run(base::Background(), po);
    EXPECT_TRUE(out.Ok()) << out.stdout_data;
    EXPECT_EQ(out.stdout_data, "");
  }
  const std::string app = root_ + "/usr/share/applications/vantrel.desktop";
  const std::string tray = root_ + "/etc/xdg/autostart/vantrel-tray.desktop";
  EXPECT_THAT(Read(app), HasSubstr("\nExec=\"" + Folder() + "/vantrel\" open\n"));
  EXPECT_THAT(Read(tray), HasSubstr("\nExec=\"" + Folder() + "/vantrel\" tray\n"));
  if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    for (const std::string& entry : {app, tray}) {
      base::proc::Options po;
      po.argv = {"desktop-file-validate", entry};
      po.combine_output = true;
      po.timeout = std::chrono::seconds(60);
      const base::proc::Outcome out = base::proc::Run(base::Background(), po);
      EXPECT_TRUE(out.Ok()) << entry << ": " << out.stdout_data;
      EXPECT_EQ(out.stdout_data, "") << entry;
    }
  }

  // The record names this version, the folder, the edition and every file it put down.
  const std::string record = Read(root_ + "/var/lib/vantrel/install.json");
  EXPECT_THAT(record, HasSubstr("\"DisplayVersion\": \"2.4.5\""));
  EXPECT_THAT(record, HasSubstr("\"InstallLocation\": \"" + Folder() + "\""));
  EXPECT_THAT(record, HasSubstr("\"Flavor\": \"v\""));
  for (const std::string& f : {Folder() + "/vantrel", Folder() + "/uninstall", app, tray,
                               root_ + "/etc/systemd/system/vantrel.service"}) {
    EXPECT_THAT(record, HasSubstr("\"" + f + "\"")) << f;
  }

  // The tray, as the desktop's account.
  for (int i = 0; i < 500 && Read(base_ + "/marks/ran").empty(); ++i) usleep(10000);
  EXPECT_EQ(Read(base_ + "/marks/ran"), "vantrel tray 65534\n");
  EXPECT_THAT(out_, HasSubstr("Vantrel is installed and running.\n"));
}

// The daemon's own update (silent, no /FRONT) starts no tray; a second run over the first changes
// no file, owner or mode and leaves an env file alone.
TEST_F(InstallerTest, SecondRunChangesNothingAndSilentStartsNoTray) {
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  const auto before = Snapshot();
  out_.clear();
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(out_, HasSubstr("Keeping the existing " + root_ + "/etc/vantrel/vantrel.env\n"));
  EXPECT_THAT(out_, HasSubstr("names a folder somebody chose; left alone\n"));
  EXPECT_EQ(Steps(), "close\r\ninstall\r\nstart\r\ndone\r\nclose\r\ninstall\r\nstart\r\ndone\r\n");
  usleep(100000);
  EXPECT_EQ(Read(base_ + "/marks/ran"), "");
  // The default folder, taken again from the record.
  EXPECT_TRUE(fs::exists(Folder() + "/vantrel"));
}

// An upgrade with the old versions running: the daemon and the app window end, the session
// server runs on with its shells, and the new programs are in place.
TEST_F(InstallerTest, UpgradeEndsOurProgramsButKeepsTheSessionServerAndItsShells) {
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  const pid_t daemon = RunFromFolder("vantrel", "/usr/bin/sleep", {"600"});
  const pid_t window = RunFromFolder("vantrel-gui", "/usr/bin/sleep", {"600"});
  // A session server with a shell of its own below it.
  const pid_t sess = RunFromFolder("vantrel-sess", "/bin/sh",
                                   {"-c", "sleep 600 & echo $! > " + base_ + "/marks/shell; wait"});
  for (int i = 0; i < 500 && Read(base_ + "/marks/shell").empty(); ++i) usleep(10000);
  const pid_t shell = std::stoi(Read(base_ + "/marks/shell"));
  // Someone else's sleep elsewhere is not ours.
  base::Result<base::proc::Detached> other = base::proc::SpawnDetached({"sleep", "600"});
  ASSERT_TRUE(other);

  MakeSetup(src_, "newer");
  out_.clear();
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  EXPECT_FALSE(Alive(daemon));
  EXPECT_FALSE(Alive(window));
  EXPECT_TRUE(Alive(sess));
  EXPECT_TRUE(Alive(shell));
  EXPECT_TRUE(Alive(other->Pid()));
  kill(other->Pid(), SIGKILL);
  EXPECT_THAT(out_,
              HasSubstr("  stopped vantrel\n  stopped vantrel-gui\n  session server is running"));
  EXPECT_THAT(Read(Folder() + "/vantrel-sess"), HasSubstr("# newer"));
  EXPECT_THAT(Read(Folder() + "/vantrel"), HasSubstr("# newer"));

  // An install into another folder still ends what runs from the earlier one.
  const pid_t old_tray = RunFromFolder("vantrel", "/usr/bin/sleep", {"600"});
  ASSERT_EQ(Install(Opts({"/S", "/D=" + root_ + "/srv/elsewhere"})), kExitInstalled) << out_;
  EXPECT_FALSE(Alive(old_tray));
  EXPECT_TRUE(Alive(sess));
  kill(shell, SIGKILL);
}

// An older env file: a share folder that is the home itself moves to the download folder, every
// other line stays byte for byte; one without the key gets it after an empty line.
TEST_F(InstallerTest, UpgradeMergesTheShareFolderIntoAnOlderEnvFile) {
  struct Case {
    std::string before, after, line;
  } cases[] = {
      {"# mine\r\nVANTREL_SERVER_URL=https://example.test\r\nVANTREL_SHARE_HOME=/home/desk\r\n"
       "VANTREL_RELAY_WAIT=3s\n",
       "# mine\r\nVANTREL_SERVER_URL=https://example.test\r\n"
       "VANTREL_SHARE_HOME=/home/desk/Downloads\nVANTREL_RELAY_WAIT=3s\n",
       "  moved VANTREL_SHARE_HOME from /home/desk to /home/desk/Downloads\n"},
      {"VANTREL_SERVER_URL=https://example.test",
       "VANTREL_SERVER_URL=https://example.test\n\n"
       "# Added by the installer: the folder this machine offers.\n"
       "VANTREL_SHARE_HOME=/home/desk/Downloads\n",
       "  added VANTREL_SHARE_HOME=/home/desk/Downloads\n"},
      {"VANTREL_SHARE_HOME=/srv/share\n", "VANTREL_SHARE_HOME=/srv/share\n",
       "names a folder somebody chose; left alone\n"},
  };
  for (const Case& c : cases) {
    Write(root_ + "/etc/vantrel/vantrel.env", c.before, 0640);
    out_.clear();
    ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
    EXPECT_EQ(Read(root_ + "/etc/vantrel/vantrel.env"), c.after) << c.before;
    EXPECT_THAT(out_, HasSubstr(c.line));
    // The file keeps its mode, and no .new file is left beside it.
    EXPECT_EQ(StatOf(root_ + "/etc/vantrel/vantrel.env").mode, 0640);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/etc/vantrel"), {}), 1);
  }
}

// The service does not come up: the steps end with start and failed with the reason, the exit
// code is 2 and no tray starts.
TEST_F(InstallerTest, ServiceThatFailsToStartStopsTheRunWithItsReason) {
  systemd_->StartEndsIn("failed");
  EXPECT_EQ(Install(Opts({"/S", "/FRONT"})), kExitStopped);
  EXPECT_EQ(Steps(),
            "close\r\ninstall\r\nstart\r\nfailed Starting the service — failed. Nothing was "
            "started; see the details above.\r\n");
  EXPECT_THAT(out_, HasSubstr("  failed (the service is failed; journalctl -u vantrel.service"));
  usleep(100000);
  EXPECT_EQ(Read(base_ + "/marks/ran"), "");
}

// A service that never finishes stopping holds the run up 90 s (on the virtual clock), then the
// install goes on without it.
TEST_F(InstallerTest, ServiceThatNeverStopsIsWaitedForNinetySeconds) {
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  systemd_->StopEndsIn("deactivating");
  base::VirtualClock clock;
  Options o = Opts({"/S"});
  o.clock = &clock;
  out_.clear();
  std::atomic<int> code{-1};
  std::thread run([&] { code = Install(o); });
  int waited = 0;
  while (code == -1 && waited < 200) {
    if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) {
      clock.Advance(std::chrono::seconds(1));
      ++waited;
    }
  }
  run.join();
  EXPECT_EQ(code, kExitInstalled) << out_;
  EXPECT_EQ(waited, 90);
  EXPECT_THAT(out_, HasSubstr("Stopping any running service\n  still stopping after 90 seconds; "
                              "going on without it\n"));
}

// A setup that lacks a program stops before anything is stopped or replaced: the running
// install goes on working.
TEST_F(InstallerTest, BrokenSetupLeavesThePreviousInstallRunning) {
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  const auto before = Snapshot();
  systemd_->ClearCalls();
  fs::remove(src_ + "/vantrel-rd");
  out_.clear();
  EXPECT_EQ(Install(Opts({"/S"})), kExitStopped);
  EXPECT_THAT(out_, HasSubstr("This setup does not carry vantrel-rd. Nothing was changed.\n"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(systemd_->Calls(), Not(::testing::Contains("StopUnit vantrel.service")));
  EXPECT_EQ(systemd_->Get("vantrel.service")->active, "active");
  EXPECT_THAT(Steps(), ::testing::EndsWith("done\r\nfailed This setup does not carry vantrel-rd. "
                                           "Nothing was changed.\r\n"));
}

// Links planted where root writes are never followed: the state folder as a link stops the run
// and the place it points to is untouched; an identity file that is a link to root's file is not
// taken.
TEST_F(InstallerTest, PlantedLinksAreNeverFollowed) {
  fs::create_directories(base_ + "/elsewhere");
  fs::create_directories(root_ + "/var/lib");
  fs::create_directory_symlink(base_ + "/elsewhere", root_ + "/var/lib/vantrel");
  EXPECT_EQ(Install(Opts({"/S"})), kExitStopped);
  EXPECT_THAT(out_, HasSubstr("a symbolic link or a file is in the way; refusing"));
  EXPECT_THAT(Steps(), HasSubstr("failed Locking down " + root_ + "/var/lib/vantrel — failed."));
  EXPECT_TRUE(fs::is_empty(base_ + "/elsewhere"));
  EXPECT_EQ(StatOf(base_ + "/elsewhere").mode, 0755);
  fs::remove(root_ + "/var/lib/vantrel");

  // A run folder someone else made and opened to all is taken back, and a link they left in it
  // in place of the step file is removed, not written through.
  fs::remove_all(root_ + "/run/vantrel");
  fs::create_directories(root_ + "/run/vantrel");
  chown((root_ + "/run/vantrel").c_str(), kDeskUid, kDeskUid);
  chmod((root_ + "/run/vantrel").c_str(), 0777);
  fs::create_symlink(base_ + "/secret-steps", root_ + "/run/vantrel/update-steps");

  // The account's old identity: the session is its own file, the key a link to root's secret.
  const std::string old = Home() + "/.local/state/vantrel";
  Write(old + "/session.json", "{\"token\":\"t\"}");
  chown((old + "/session.json").c_str(), kDeskUid, kDeskUid);
  Write(base_ + "/secret", "root's own", 0600);
  fs::create_symlink(base_ + "/secret", old + "/device-key.pem");
  out_.clear();
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  EXPECT_THAT(out_, HasSubstr("Moving this machine's identity from " + old + "\n"));
  EXPECT_EQ(Read(root_ + "/var/lib/vantrel/session.json"), "{\"token\":\"t\"}");
  EXPECT_EQ(StatOf(root_ + "/var/lib/vantrel/session.json").uid, 0u);
  EXPECT_EQ(StatOf(root_ + "/var/lib/vantrel/session.json").mode, 0600);
  EXPECT_FALSE(fs::exists(old + "/session.json"));
  EXPECT_FALSE(fs::exists(root_ + "/var/lib/vantrel/device-key.pem"));
  EXPECT_TRUE(fs::is_symlink(old + "/device-key.pem"));
  const Stat run = StatOf(root_ + "/run/vantrel");
  EXPECT_EQ(run.uid, 0u);
  EXPECT_EQ(run.mode, 0750);
  EXPECT_NE(run.gid, kDeskUid);
  EXPECT_FALSE(fs::exists(base_ + "/secret-steps"));
  EXPECT_EQ(Steps(), "close\r\ninstall\r\nstart\r\ndone\r\n");
}

// Who gets vantrel: the desktop's user, else whoever ran it through sudo; nobody at all stops
// the run before anything changes.
TEST_F(InstallerTest, DesktopAccountComesFromTheSeatThenSudo) {
  StartLogind(std::nullopt);
  EXPECT_EQ(Install(Opts({"/S"})), kExitStopped);
  EXPECT_THAT(out_, HasSubstr("Could not determine who is installing this"));
  EXPECT_FALSE(fs::exists(root_ + "/opt"));
  EXPECT_FALSE(fs::exists(root_ + "/var/lib/vantrel"));
  EXPECT_THAT(Steps(), HasSubstr("failed Could not determine who is installing this"));

  env_["SUDO_USER"] = "nobody";
  out_.clear();
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  EXPECT_THAT(out_, HasSubstr("  nobody is signed in at the desktop\n  nobody (/home/desk)\n"));

  // Someone else at the desktop wins over the one who ran sudo.
  StartLogind(kDeskUid);
  env_["SUDO_USER"] = "root";
  out_.clear();
  ASSERT_EQ(Install(Opts({"/S"})), kExitInstalled) << out_;
  EXPECT_THAT(out_, HasSubstr("  nobody (/home/desk)\n"));

  // An update while nobody is at the desktop stops early, and the running install's folder stays
  // the group's.
  StartLogind(std::nullopt);
  env_.clear();
  const Stat before = StatOf(root_ + "/run/vantrel");
  EXPECT_EQ(Install(Opts({"/S"})), kExitStopped);
  const Stat after = StatOf(root_ + "/run/vantrel");
  EXPECT_EQ(after.gid, before.gid);
  EXPECT_NE(after.gid, 0u);
  EXPECT_EQ(systemd_->Get("vantrel.service")->active, "active");
}

// The uninstaller removes what the record lists and no more: a file of someone else's in the
// install folder keeps the folder, a folder whose name merely looks like ours stays, the share
// folder stays, and the machine state goes only with --purge.
TEST_F(InstallerTest, UninstallRemovesOnlyWhatTheRecordLists) {
  const std::string custom = root_ + "/srv/VantrelBackups";
  Write(custom + "/backup-2026.tar", "someone's backup");
  ASSERT_EQ(Install(Opts({"/S", "/D=" + custom})), kExitInstalled) << out_;
  Write(root_ + "/opt/VantrelTools/tool", "another program");
  out_.clear();
  Options o = Opts({});
  o.self = custom + "/uninstall";
  systemd_->ClearCalls();
  EXPECT_EQ(Uninstall(o), 0);
  EXPECT_THAT(systemd_->Calls(), ::testing::Contains("DisableUnitFiles vantrel.service"));
  EXPECT_EQ(Read(custom + "/backup-2026.tar"), "someone's backup");
  for (const std::string& name : Programs()) EXPECT_FALSE(fs::exists(custom + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(custom + "/uninstall"));
  EXPECT_THAT(out_, HasSubstr(custom + " holds files that are not ours, so it was left\n"));
  EXPECT_TRUE(fs::exists(root_ + "/opt/VantrelTools/tool"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/vantrel.service"));
  EXPECT_FALSE(fs::exists(root_ + "/usr/share/applications/vantrel.desktop"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/xdg/autostart/vantrel-tray.desktop"));
  EXPECT_FALSE(fs::exists(root_ + "/var/lib/vantrel/install.json"));
  EXPECT_TRUE(fs::exists(root_ + "/var/lib/vantrel"));
  EXPECT_TRUE(fs::exists(root_ + "/etc/vantrel/vantrel.env"));
  EXPECT_TRUE(fs::exists(Home() + "/Downloads"));
  EXPECT_THAT(out_, HasSubstr("Vantrel is off this machine.\n"));

  // The default folder goes whole when nothing else is in it; --purge takes the state.
  ASSERT_EQ(Install(Opts({"/S", "/D=" + Folder()})), kExitInstalled) << out_;
  o = Opts({"--purge"});
  EXPECT_EQ(Uninstall(o), 0);
  EXPECT_FALSE(fs::exists(root_ + "/opt/vantrel"));
  EXPECT_FALSE(fs::exists(root_ + "/var/lib/vantrel"));
  EXPECT_FALSE(fs::exists(root_ + "/run/vantrel"));
  EXPECT_FALSE(fs::exists(root_ + "/etc/vantrel"));
  EXPECT_TRUE(fs::exists(Home() + "/Downloads"));
  EXPECT_TRUE(fs::exists(custom + "/backup-2026.tar"));
}

// The checks before anything changes.
TEST_F(InstallerTest, StartChecksRefuseOtherMachinesBeforeAnyChange) {
  struct Case {
    std::string machine, release;
    bool silent;
    int code;
    std::string box;
  } cases[] = {
      {"i686", "6.1.0", true, kExitStopped, ""},
      {"i686", "6.1.0", false, kExitStopped, "Vantrel 2.4.5 is 64-bit only, and this is a i686"},
      {"x86_64", "4.19.0-27-amd64", true, kExitTooOld, ""},
      {"x86_64", "4.19.0-27-amd64", false, kExitStopped,
       "Vantrel 2.4.5 needs Linux 5.6 or later.\n\nThis machine reports 4.19.0-27-amd64."},
      {"x86_64", "5.6.0", true, 0, ""},
  };
  for (const Case& c : cases) {
    Options o = Opts(c.silent ? std::vector<std::string>{"/S"} : std::vector<std::string>{});
    o.machine = c.machine;
    o.release = c.release;
    box_.clear();
    EXPECT_EQ(StartCheck(o, c.silent), c.code) << c.machine << " " << c.release;
    if (c.box.empty()) {
      EXPECT_EQ(box_, "");
    } else {
      EXPECT_THAT(box_, HasSubstr(c.box));
    }
    if (c.code != 0) {
      EXPECT_EQ(Install(o), c.code);
      EXPECT_FALSE(fs::exists(root_ + "/var")) << "changed the machine";
    }
  }
}

// setup /S carrying the real installer: the arguments as the setup window passes them (a folder
// with a blank), the programs in that folder, and the exit code back through setup.
TEST_F(InstallerTest, SetupCarriesTheInstallerThroughAWholeRun) {
  std::vector<std::string> argv = {SETUP_PACK_BIN, "--out", base_ + "/setup-file", SETUP_BIN,
                                   INSTALLER_BIN};
  for (const std::string& name : Programs()) argv.push_back(src_ + "/" + name);
  base::proc::Options pack;
  pack.argv = argv;
  pack.combine_output = true;
  pack.timeout = std::chrono::seconds(120);
  base::proc::Outcome packed = base::proc::Run(base::Background(), pack);
  ASSERT_TRUE(packed.Ok()) << packed.stdout_data;

  const std::string folder = root_ + "/opt/My Apps/Vantrel";
  base::proc::Options run;
  run.argv = {base_ + "/setup-file", "/S", "/FRONT", "/D=" + folder};
  run.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address(),
                                     "VANTREL_TEST_MACHINE_ROOT=" + root_, "TMPDIR=/tmp"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) run.env->push_back(std::string(name) + "=" + v);
  }
  run.timeout = std::chrono::seconds(120);
  const base::proc::Outcome out = base::proc::Run(base::Background(), run);
  EXPECT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
  EXPECT_EQ(Steps(), "close\r\ninstall\r\nstart\r\ndone\r\n");
  EXPECT_EQ(Read(folder + "/vantrel"), Read(src_ + "/vantrel"));
  EXPECT_EQ(Read(folder + "/uninstall"), Read(INSTALLER_BIN));
  EXPECT_THAT(Read(root_ + "/etc/systemd/system/vantrel.service"),
              HasSubstr("\nExecStart=\"" + folder + "/vantrel\" --tun vantrel0\n"));
  for (int i = 0; i < 500 && Read(base_ + "/marks/ran").empty(); ++i) usleep(10000);
  EXPECT_EQ(Read(base_ + "/marks/ran"), "vantrel tray 65534\n");

  // The uninstaller it left behind, run as itself.
  base::proc::Options un = run;
  un.argv = {folder + "/uninstall"};
  const base::proc::Outcome removed = base::proc::Run(base::Background(), un);
  EXPECT_TRUE(removed.Ok()) << removed.stdout_data << removed.stderr_data;
  EXPECT_THAT(removed.stdout_data, HasSubstr("Vantrel is off this machine."));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(root_ + "/opt/My Apps"));
}

}  // namespace
}  // namespace vantrel::installer
