// The vantrel program as people and service managers start it: help, unknown words and bad flags,
// the log file and its copy on standard error (a pipe, a terminal under tmux, the journal's
// stream socket, a closed descriptor), and real daemon runs against vantrel-control with a
// stored session, ended by SIGTERM, SIGINT, SIGHUP and the control socket's stop request.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/proc/proc.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads a descriptor to its end on a thread of its own, so the program never waits on us.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Drain() { Abandon(); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Waits for the end of the stream (the program and whatever inherited the descriptor ended).
  void Stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Stops reading now and closes the descriptor: the writer meets a pipe nobody reads.
  void Abandon() {
    abandon_ = true;
    Stop();
  }

 private:
  void Run() {
    char buf[4096];
    while (!abandon_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lk(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> abandon_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

enum class Err { kPipe, kClosed, kGiven };

struct Start {
  Args args;
  Args env = {};  // in place of ours
  Err err = Err::kPipe;
  int err_fd = -1;  // for kGiven
};

// A started vantrel: standard input on /dev/null, standard output on a pipe, standard error as
// asked.
class Program {
 public:
  explicit Program(const Start& s) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (s.err == Err::kPipe) {
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    switch (s.err) {
      case Err::kPipe:
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        break;
      case Err::kClosed:
        posix_spawn_file_actions_addclose(&fa, 2);
        break;
      case Err::kGiven:
        posix_spawn_file_actions_adddup2(&fa, s.err_fd, 2);
        break;
    }
    std::vector<std::string> argv = {VANTREL_BIN};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Ours, with the given variables in place of our own.
    std::vector<std::string> env = s.env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view key = entry.substr(0, entry.find('=') + 1);
      const bool given = std::any_of(s.env.begin(), s.env.end(),
                                     [&](const std::string& g) { return g.starts_with(key); });
      if (!given) env.emplace_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, VANTREL_BIN, &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    close(out[1]);
    out_ = std::make_unique<Drain>(out[0]);
    if (s.err == Err::kPipe) {
      close(err[1]);
      err_ = std::make_unique<Drain>(err[0]);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Stops reading standard error: the program's next copies meet a pipe nobody reads.
  void CloseStderr() { err_->Abandon(); }

  // The exit status; -1 when a signal ended it, -2 when it had not ended within a minute.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (out_) out_->Stop();
        if (err_) err_->Stop();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }
  std::string Stdout() { return out_->Text(); }
  std::string Stderr() { return err_ ? err_->Text() : ""; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<Drain> out_, err_;
};

struct Ran {
  int status;
  std::string out, err;
};
Ran RunToEnd(const Start& s) {
  Program p(s);
  const int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

// Ended: no such process, or one nobody has reaped yet.
bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// "vantrel: 2006/01/02 15:04:05 message".
const std::regex kLine(R"(vantrel: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_program_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  std::string Dir(const std::string& name) { return tmp_ + "/" + name; }
  std::string tmp_;
};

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

// A control server on loopback with one account, and daemons started against it with a stored
// session.
class DaemonRunTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(
        server_.Start({VANTREL_CONTROL_BIN, "--data", Dir("control"), "--listen", "127.0.0.1:0",
                       "--signup", "--password-cost", "1000", "--log-level", "warn"}));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        url_ = line->substr(13);
        break;
      }
    }
    ASSERT_FALSE(url_.empty());
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url_ + "/v1/signup");
    req.body = R"({"email":"run@example.com","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    ASSERT_TRUE(resp && resp->status == 201);
    client::Client api(url_);
    auto token = api.Login(base::Background(), "run@example.com", "correct horse battery", "t");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }

  // A state directory with the stored session.
  std::string Stored(const std::string& name) {
    const std::string d = Dir(name);
    state::State st;
    st.token = token_;
    EXPECT_FALSE(state::Save(d, st));
    return d;
  }
  Args Env(const std::string& journal_stream = "") const {
    return {"VANTREL_SERVER_URL=" + url_, "VANTREL_STUN_URL=stun:127.0.0.1:3478",
            "JOURNAL_STREAM=" + journal_stream};
  }
  static bool Registered(const std::string& d) {
    return base::testwait::Eventually([&] {
      return ReadFile(d + "/vantrel.log").find("registered as device ") != std::string::npos;
    });
  }
  // The log's lines are all stamped, and it tells the build, the zone and the registration.
  static void ExpectStartLines(const std::string& log) {
    const std::vector<std::string> lines = Lines(log);
    ASSERT_GE(lines.size(), 4u) << log;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_THAT(lines[0], HasSubstr(" vantrel 2.4.5 ("));
    EXPECT_TRUE(std::regex_search(
        lines[1], std::regex(R"( log times are local time: [+-]\d{2}:\d{2} \(.*\), and every )"
                             R"(line below is stamped with no offset$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( registered as device \S+ \(LINUX\)\n)")));
    EXPECT_EQ(Count(log, "registered as device "), 1) << log;
  }

  base::http::testing::Peer server_;
  std::string url_;
  std::string token_;
};

TEST_F(DaemonRunTest, SigtermEndsTheRunAndTheLogIsCopiedThroughThePipe) {
  const std::string d = Stored("term");
  Program p({{"--config", d, "--name", "a"}, Env()});
  ASSERT_TRUE(Registered(d));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string log = ReadFile(d + "/vantrel.log");
  ExpectStartLines(log);
  EXPECT_THAT(log, ::testing::EndsWith(" daemon stopped: signal\n"));
  EXPECT_EQ(p.Stderr(), log);
  EXPECT_EQ(p.Stdout(), "");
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
