// The remote-desktop host's keeper against a seat file standing in for logind and a stand-in host
// that reports who it runs as, what it was given and what it holds open.
#include "internal/daemon/app/rd_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/logger.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ended: no such process, or one nobody has reaped yet.
bool Gone(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

struct Report {
  pid_t pid = 0;
  std::vector<std::string> lines;
  std::vector<std::string> Field(const std::string& key) const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.starts_with(key + " ")) out.push_back(l.substr(key.size() + 1));
    }
    return out;
  }
};

class RDHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting the host as another user needs root";
    char tmpl[] = "/tmp/vantrel_rd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // The host runs as nobody: it must reach its program and write its report.
    chmod(tmp_.c_str(), 0755);
    for (const char* d : {"bin", "other"}) fs::create_directory(tmp_ + "/" + d);
    fs::create_directory(State());
    chmod(State().c_str(), 0777);
    std::ofstream(Self()) << "";
    for (const std::string& to : {Host(), tmp_ + "/other/vantrel-rd"}) {
      fs::copy_file(RD_STANDIN_BIN, to);
      chmod(to.c_str(), 0755);
    }
    Seat("");
    UseSeatFile(tmp_ + "/seat0");
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    if (stop_) stop_();
    killRD(Host());
    killRD(tmp_ + "/other/vantrel-rd");
    UseSeatFile("");
    fs::remove_all(tmp_);
  }

  std::string Self() const { return tmp_ + "/bin/vantrel"; }
  std::string Host() const { return tmp_ + "/bin/vantrel-rd"; }
  std::string State() const { return tmp_ + "/state"; }
  // Replaces the seat file whole, as logind does.
  void Seat(const std::string& text) {
    std::ofstream(tmp_ + "/seat0.new") << text;
    fs::rename(tmp_ + "/seat0.new", tmp_ + "/seat0");
  }
  void Summon(const std::string& config_dir = "") {
    stop_ = summonDoorServers({"/run/test/daemon.sock", State(), config_dir, log_, Self()});
  }
  int Logged(const std::string& line) {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.message == line;
    return n;
  }
  bool WaitLogged(const std::string& line, int count = 1) {
    return Eventually([&] { return Logged(line) >= count; });
  }
  // The report of a host not seen before.
  std::optional<Report> NextReport() {
    std::optional<Report> found;
    Eventually([&] {
      for (const auto& e : fs::directory_iterator(State())) {
        const std::string name = e.path().filename();
        if (!name.starts_with("host-") || name.ends_with(".tmp") || seen_.count(name)) continue;
        seen_.insert(name);
        Report r;
        r.pid = std::stoi(name.substr(5));
        std::istringstream in(Read(e.path()));
        for (std::string l; std::getline(in, l);) r.lines.push_back(l);
        found = r;
        return true;
      }
      return false;
    });
    return found;
  }

  std::string tmp_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::Logger log_{"", sink_};
  std::function<void()> stop_;
  std::set<std::string> seen_;
};

// The console's states in turn: nobody on it, a session, a switch, a host that dies, and the
// change that brings it back.
TEST_F(RDHostTest, KeepsOneHostInTheConsoleSession) {
  Summon();
  EXPECT_EQ(Logged("remote desktop server: the daemon started, but no session is on the console "
                   "yet - waiting for the next change"),
            1);
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);

  Seat("# This is private data. Do not parse.\nACTIVE=c1\nACTIVE_UID=" + uid + "\n");
  ConsoleSessionChanged();
  ASSERT_TRUE(WaitLogged(
      "remote desktop server: started in session c1 as nobody (the console session changed)"));
  std::optional<Report> first = NextReport();
  ASSERT_TRUE(first);
  EXPECT_THAT(first->Field("uid"), ElementsAre(uid));
  EXPECT_THAT(first->Field("gid"), ElementsAre(gid));
  EXPECT_THAT(first->Field("groups"), ElementsAre(gid));
  EXPECT_THAT(first->Field("fd"), UnorderedElementsAre("0", "1", "2"));
  std::vector<std::string> env = first->Field("env");
  const std::set<std::string> allowed = {"HOME", "USER", "LOGNAME", "SHELL", "PATH",
                                         "XDG_RUNTIME_DIR"};
  for (const std::string& e : env) EXPECT_TRUE(allowed.count(e.substr(0, e.find('=')))) << e;
  const std::vector<std::string> from_entry = {"HOME=" + std::string(nobody->pw_dir),
                                               "USER=nobody", "LOGNAME=nobody",
                                               "SHELL=" + std::string(nobody->pw_shell)};
  EXPECT_THAT(env, ::testing::IsSupersetOf(from_entry));
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_THAT(first->Field("arg"),
              ElementsAre("--daemon-socket=/run/test/daemon.sock", "--state-dir=" + State()));

  // The same session again: nothing happens.
  ConsoleSessionChanged();
  Seat("ACTIVE=c2\nACTIVE_UID=" + uid + "\n");
  ConsoleSessionChanged();
  ASSERT_TRUE(WaitLogged(
      "remote desktop server: moved from session c1 to c2 (the console session changed)"));
  EXPECT_TRUE(Gone(first->pid));
  ASSERT_TRUE(WaitLogged(
      "remote desktop server: started in session c2 as nobody (the console session changed)"));
  std::optional<Report> second = NextReport();
  ASSERT_TRUE(second);

  // Killed from outside: reported once and not started again in the same session.
  kill(second->pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Gone(second->pid); }));
  ConsoleSessionChanged();
  ASSERT_TRUE(WaitLogged(
      "! remote desktop server: it died in session c2 (exit 137) - not starting another"));
  rdKeeper()->ensure("checked");
  EXPECT_EQ(Logged("! remote desktop server: it died in session c2 (exit 137) - not starting "
                   "another"),
            1);
  Seat("");
  ConsoleSessionChanged();
  ASSERT_TRUE(WaitLogged("remote desktop server: the console session changed, but no session is "
                         "on the console yet - waiting for the next change"));
  Seat("ACTIVE=c3\nACTIVE_UID=" + uid + "\n");
  ConsoleSessionChanged();
  ASSERT_TRUE(WaitLogged(
      "remote desktop server: started in session c3 as nobody (the console session changed)"));
  EXPECT_EQ(Logged("remote desktop server: started in session c2 as nobody (the console session "
                   "changed)"),
            1);
}

// Hosts beside this executable left from before are ended; a program of the same name elsewhere
// is not, whoever runs it.
TEST_F(RDHostTest, LeftoversBesideUsAreEndedAndOthersKept) {
  std::vector<base::proc::Detached> left;
  for (const std::string& exe : {Host(), Host(), tmp_ + "/other/vantrel-rd"}) {
    auto started = base::proc::SpawnDetached({exe, "--state-dir=" + State()});
    ASSERT_TRUE(started) << started.error().Message();
    left.push_back(std::move(*started));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextReport());
  Summon();
  EXPECT_EQ(Logged("remote desktop server: stopped 2 left from before"), 1);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Gone(left[i].Pid()));
  EXPECT_FALSE(Gone(left[2].Pid()));
}

// A frozen group of processes of the freezer hierarchy: what it holds does not end, even on
// SIGKILL, until it is thawed. Thawed and removed with the object.
class Frozen {
 public:
  explicit Frozen(const std::string& name) : dir_("/sys/fs/cgroup/freezer/" + name) {
    made_ = fs::is_directory("/sys/fs/cgroup/freezer") && ::mkdir(dir_.c_str(), 0755) == 0;
  }
  ~Frozen() {
    if (!made_) return;
    State("THAWED");
    for (int i = 0; i < 500 && ::rmdir(dir_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool made() const { return made_; }
  bool Freeze(pid_t pid) {
    std::ofstream(dir_ + "/tasks") << pid << "\n";
    State("FROZEN");
    return Eventually([&] { return Read(dir_ + "/freezer.state") == "FROZEN\n"; });
  }
  void State(const std::string& state) { std::ofstream(dir_ + "/freezer.state") << state << "\n"; }

 private:
  std::string dir_;
  bool made_ = false;
};

// A leftover that has not ended when the wait for it runs out is not counted as stopped.
TEST_F(RDHostTest, ALeftoverThatOutlastsItsWaitIsNotCounted) {
  Frozen frozen("vantrel-rd-test-" + std::to_string(getpid()));
  if (!frozen.made()) GTEST_SKIP() << "no freezer hierarchy to hold a process past SIGKILL";
  std::vector<base::proc::Detached> left;
  for (int i = 0; i < 2; ++i) {
    auto started = base::proc::SpawnDetached({Host(), "--state-dir=" + State()});
    ASSERT_TRUE(started) << started.error().Message();
    left.push_back(std::move(*started));
    ASSERT_TRUE(NextReport());
  }
  ASSERT_TRUE(frozen.Freeze(left[1].Pid()));
  EXPECT_EQ(killRD(Host()), 1);
  EXPECT_TRUE(Gone(left[0].Pid()));
  EXPECT_FALSE(Gone(left[1].Pid()));
  frozen.State("THAWED");
  EXPECT_TRUE(Eventually([&] { return Gone(left[1].Pid()); }));
}

// "--config=" comes third, and only when the daemon runs with a configuration folder.
TEST_F(RDHostTest, TheConfigFolderIsPassedOnlyWhenThereIsOne) {
  Seat("ACTIVE=c1\nACTIVE_UID=65534\n");
  for (const std::string config : {"", "/etc/vantrel-test"}) {
    SCOPED_TRACE(config);
    if (stop_) stop_();
    Summon(config);
    std::optional<Report> r = NextReport();
    ASSERT_TRUE(r);
    std::vector<std::string> want = {"--daemon-socket=/run/test/daemon.sock",
                                     "--state-dir=" + State()};
    if (!config.empty()) want.push_back("--config=" + config);
    EXPECT_EQ(r->Field("arg"), want);
  }
  // The second summoning ended the first one's host as a leftover.
  EXPECT_EQ(Logged("remote desktop server: stopped 1 left from before"), 1);
}

// A start that fails leaves the keeper unborn, so the next notice tries again.
TEST_F(RDHostTest, AFailedStartIsTriedAgain) {
  Seat("ACTIVE=7\nACTIVE_UID=3999999\n");
  Summon();
  const std::string failed =
      "! remote desktop server: could not start it in session 7: user 3999999: no such user in "
      "the user database";
  EXPECT_EQ(Logged(failed), 1);
  ConsoleSessionChanged();
  EXPECT_TRUE(WaitLogged(failed, 2));
}

TEST_F(RDHostTest, NoHostBesideUsIsNotAnError) {
  fs::remove(Host());
  Summon();
  EXPECT_EQ(Logged("remote desktop server: not in this build"), 1);
  EXPECT_FALSE(stop_) << "no keeper's task to end";
}

}  // namespace
}  // namespace vantrel::app
