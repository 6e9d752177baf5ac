// The vantrel program as people and service managers start it: help, unknown words and bad flags,
// the log file and its copy on standard error (a pipe, a terminal under tmux, the journal's
// stream socket, a closed descriptor), and real daemon runs against vantrel-control with a
// stored session, ended by SIGTERM, SIGINT, SIGHUP and the control socket's stop request.
#include "cmd/daemon/program_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/proc/proc.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace programtest;

TEST_F(ProgramTest, HelpPrintsTheCommandListOnStandardOutput) {
  const std::string want = ReadFile(std::string(VANTREL_DAEMON_TESTDATA) + "/help.txt");
  ASSERT_FALSE(want.empty());
  for (const std::string word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    const Ran r = RunToEnd({{word}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ProgramTest, WordsTheTableDoesNotTakeReachTheDaemonFlags) {
  const std::string help = ReadFile(std::string(VANTREL_DAEMON_TESTDATA) + "/help.txt");
  struct Case {
    Args args;
    int status;
    std::string stderr_has;
    std::string log_has;  // empty: no log line asked for
  };
  const std::string d = Dir("d");
  const std::vector<Case> cases = {
      {{"--config", d, "Status"}, 1, help, "unknown command \"Status\""},
      {{"--config", d, "--name", "x", "door", "a", "b"}, 1, help, "unknown command \"door\""},
      {{"--config", d, "--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of vantrel:\n",
       ""},
      {{"--config", d, "--local-api-port", "x"}, 2, "invalid value \"x\" for flag", ""},
      {{"--config", d, "-help"}, 0, "Usage of vantrel:\n  --config string\n", ""},
      {{"--config", d, "--name", "x", "--help"}, 0, "  --tun string\n", ""},
      {{"--config", d, "--device-type="},
       1,
       "--device-type cannot be empty; omit it to use this build's value",
       "--device-type cannot be empty; omit it to use this build's value"},
      {{"--config", d, "--proxy", "nope"}, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove_all(d);
    const Ran r = RunToEnd({c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.stderr_has));
    EXPECT_EQ(r.out, "");
    if (!c.log_has.empty()) {
      const std::string log = ReadFile(d + "/vantrel.log");
      const std::vector<std::string> lines = Lines(log);
      ASSERT_EQ(lines.size(), 1u) << log;
      EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
      EXPECT_THAT(lines[0], ::testing::EndsWith(" " + c.log_has));
      // The copy on standard error, through the pipe.
      EXPECT_THAT(r.err, HasSubstr(lines[0] + "\n"));
    }
  }
}

TEST_F(ProgramTest, EverySpellingOfConfigPutsTheLogThere) {
  const std::vector<std::pair<std::string, Args>> spellings = {
      {"a", {"-config", Dir("a")}},
      {"b", {"--config", Dir("b")}},
      {"c", {"-config=" + Dir("c")}},
      {"d", {"--config=" + Dir("d"), "--config", Dir("x")}},
  };
  for (const auto& [name, args] : spellings) {
    Args with = args;
    with.push_back("Status");
    EXPECT_EQ(RunToEnd({with}).status, 1);
    EXPECT_THAT(ReadFile(Dir(name) + "/vantrel.log"), HasSubstr("unknown command \"Status\""))
        << name;
  }
  EXPECT_FALSE(fs::exists(Dir("x")));
}

TEST_F(ProgramTest, LogoutKeepsTheDeviceIdAndDropsTheToken) {
  const std::string d = Dir("d");
  state::State st;
  st.token = "secret-token";
  st.device_id = "dev-1";
  st.email = "a@example.com";
  ASSERT_FALSE(state::Save(d, st));
  // Honoured before the device type is checked.
  const Ran r = RunToEnd({{"--config", d, "--logout", "--device-type="}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(ReadFile(d + "/vantrel.log"), HasSubstr(" stored token discarded\n"));
  auto loaded = state::Load(d);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_token);
  EXPECT_EQ(loaded->state.device_id, "dev-1");
  EXPECT_THAT(ReadFile(d + "/session.json"), Not(HasSubstr("secret-token")));
}

TEST_F(ProgramTest, AStateDirectoryThatCannotBeMadeLogsToStandardError) {
  std::ofstream(Dir("file")) << "x";
  const std::string d = Dir("file") + "/state";
  const Ran r =
      RunToEnd({{"--config", d, "--name", "a"},
                {"VANTREL_SERVER_URL=http://127.0.0.1:9", "VANTREL_STUN_URL=stun:127.0.0.1:9"}});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_THAT(lines[0], HasSubstr("vantrel 2.4.5 ("));
  EXPECT_THAT(lines[1], HasSubstr("log times are local time: "));
}

TEST_F(DaemonRunTest, SigtermEndsTheRunAndTheLogIsCopiedThroughThePipe) {
  const std::string d = Stored("term");
  Program p({{"--config", d, "--name", "a"}, Env()});
  ASSERT_TRUE(Registered(d));
  // The directory is listed at start: the count in the log, the devices on standard output.
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return ReadFile(d + "/vantrel.log").find("directory holds 1 device(s) for this account:") !=
           std::string::npos;
  }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string log = ReadFile(d + "/vantrel.log");
  ExpectStartLines(log);
  EXPECT_THAT(log, ::testing::EndsWith(" daemon stopped: signal\n"));
  EXPECT_EQ(p.Stderr(), log);
  EXPECT_TRUE(std::regex_match(p.Stdout(), std::regex(R"(  \* LINUX    (online  | {8})a {20}\S+  )"
                                                      R"([0-9A-F:]{95}  FILES,NARROW,WHY\n)")))
      << p.Stdout();
}

TEST_F(DaemonRunTest, SigintEndsTheRunEvenWithNobodyReadingStandardError) {
  const std::string d = Stored("int");
  Program p({{"-config=" + d, "-name", "b"}, Env()});
  ASSERT_TRUE(Registered(d));
  p.CloseStderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(ReadFile(d + "/vantrel.log"), ::testing::EndsWith(" daemon stopped: signal\n"));
}

TEST_F(DaemonRunTest, TheControlSocketsStopQuitsTheRun) {
  const std::string d = Stored("stop");
  Program p({{"--config", d, "--name", "c"}, Env()});
  ASSERT_TRUE(Registered(d));
  base::proc::Options o;
  o.argv = {"curl",
            "-s",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code}",
            "--unix-socket",
            d + "/run/daemon.sock",
            "-X",
            "POST",
            "http://d/stop"};
  o.timeout = std::chrono::seconds(30);
  const base::proc::Outcome curl = base::proc::Run(base::Background(), o);
  EXPECT_EQ(curl.stdout_data, "204") << curl.stderr_data;
  EXPECT_EQ(p.Wait(), 0);
  const std::string log = ReadFile(d + "/vantrel.log");
  EXPECT_THAT(log, ::testing::EndsWith(" daemon stopped: quit selected from the menu\n"));
  EXPECT_EQ(Count(log, "daemon stopped: "), 1);
}

// The desktop toolkit stays out of vantrel, whose every start (the daemon, the tray, each
// command, proxy-connect under ssh) would pay for it; the window programs beside it carry it.
TEST(ProgramLibrariesTest, VantrelLoadsNoDesktopToolkit) {
  auto libraries = [](const std::string& exe) {
    base::proc::Options o;
    o.argv = {"ldd", exe};
    const base::proc::Outcome out = base::proc::Run(base::Background(), o);
    EXPECT_EQ(out.status.code, 0) << exe << ": " << out.stderr_data;
    return out.stdout_data;
  };
  ASSERT_THAT(libraries(VANTREL_UPDATE_WINDOW_BIN), HasSubstr("libgtk-3.so"));
  const std::string needed = libraries(VANTREL_BIN);
  ASSERT_THAT(needed, HasSubstr("libc.so"));
  for (const char* toolkit : {"libgtk", "libgdk", "libcairo", "libpango"}) {
    EXPECT_THAT(needed, Not(HasSubstr(toolkit)));
  }
}

// Without the window program beside it, update-window says which file it lacks, fails, and
// leaves no copy folder behind.
TEST_F(ProgramTest, UpdateWindowWithoutItsProgramFailsAndLeavesNothing) {
  const std::string bin = Dir("bin"), runtime = Dir("runtime");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // A second name of the same file: /proc/self/exe then names this folder.
  ASSERT_EQ(link(VANTREL_BIN, (bin + "/vantrel").c_str()), 0) << strerror(errno);
  base::proc::Options o;
  o.argv = {bin + "/vantrel", "update-window", "--to", "2.5.0", "--steps", Dir("steps")};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + Dir("home"),
                                   "XDG_RUNTIME_DIR=" + runtime};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    o.env->push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  const base::proc::Outcome out = base::proc::Run(base::Background(), o);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.stderr_data, HasSubstr(bin + "/vantrel-update-window"));
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

TEST_F(ProgramTest, AClosedStandardErrorLeavesTheLogAlone) {
  // With descriptor 2 closed the log file must not become the program's standard error: the
  // command list would land in the log.
  const std::string d = Dir("d");
  Program p({{"--config", d, "Status"}, {}, Err::kClosed});
  EXPECT_EQ(p.Wait(), 1);
  const std::vector<std::string> lines = Lines(ReadFile(d + "/vantrel.log"));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(d + "/vantrel.log");
  EXPECT_THAT(lines[0], ::testing::EndsWith(" unknown command \"Status\""));
}

TEST_F(DaemonRunTest, AClosedStandardErrorTakesNoCopy) {
  const std::string d = Stored("closed");
  Program p({{"--config", d, "--name", "e"}, Env(), Err::kClosed});
  ASSERT_TRUE(Registered(d));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string log = ReadFile(d + "/vantrel.log");
  ExpectStartLines(log);
  EXPECT_EQ(Count(log, "daemon stopped: signal"), 1);
}

TEST_F(DaemonRunTest, TheJournalsStreamTakesACopyAndAnotherSocketDoesNot) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "other socket");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct stat st {};
    ASSERT_EQ(fstat(sv[1], &st), 0);
    const Args env = Env(base::Sprintf("%d:%d", static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino) + (journal ? 0 : 1)));
    const std::string d = Stored(journal ? "journal" : "socket");
    Program p({{"--config", d, "--name", journal ? "f" : "g"}, env, Err::kGiven, sv[1]});
    close(sv[1]);
    Drain copy(sv[0]);
    ASSERT_TRUE(Registered(d));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    copy.Stop();
    const std::string log = ReadFile(d + "/vantrel.log");
    EXPECT_EQ(copy.Text(), journal ? log : "");
  }
}

TEST_F(DaemonRunTest, UnderTmuxTheLogReachesTheTerminalAndHangupEndsTheRun) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string d = Stored("tmux");
  const std::string sock = "vantrel-test-" + std::to_string(getpid());
  auto tmux = [&](Args args) {
    base::proc::Options o;
    o.argv = {"tmux", "-L", sock, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(30);
    return base::proc::Run(base::Background(), o);
  };
  Args cmd = {"new-session", "-d", "-x", "200", "-y", "50", "env"};
  for (const std::string& e : Env()) cmd.push_back(e);
  for (const std::string a : {VANTREL_BIN, "--config", d.c_str(), "--name", "h"}) cmd.push_back(a);
  ASSERT_TRUE(tmux(cmd).Ok());
  struct KillServer {
    std::function<void()> fn;
    ~KillServer() { fn(); }
  } kill_server{[&] { (void)tmux({"kill-server"}); }};
  ASSERT_TRUE(Registered(d));
  const base::proc::Outcome pane = tmux({"list-panes", "-F", "#{pane_pid}"});
  const pid_t pid = std::stoi(pane.stdout_data);
  EXPECT_TRUE(base::testwait::Eventually([&] {
    return tmux({"capture-pane", "-p"}).stdout_data.find("registered as device ") !=
           std::string::npos;
  }));
  const std::string screen = tmux({"capture-pane", "-p"}).stdout_data;
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(vantrel: \d{4}/\d{2}/\d{2} )"))) << screen;
  // Closing the terminal hangs the daemon up.
  (void)tmux({"kill-server"});
  EXPECT_TRUE(base::testwait::Eventually([&] { return Gone(pid); }));
  EXPECT_THAT(ReadFile(d + "/vantrel.log"), ::testing::EndsWith(" daemon stopped: signal\n"));
}

}  // namespace
}  // namespace vantrel
