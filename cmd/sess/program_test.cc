// vantrel-sess as a program: its flags and exit codes, one server per folder, the registration
// with the daemon, the session methods driven over its real socket, and the ways it stops.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/sesshost/upgrade.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::sessprog {
namespace {

using ::testing::HasSubstr;
using namespace sesshost::testing;
namespace testwait = base::testwait;

std::string ThisUser() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The children of a process, each with its command line (arguments joined by blanks).
std::vector<std::pair<int, std::string>> Children(int parent) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcText(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    std::string cmdline = ProcText(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
    out.emplace_back(std::stoi(name), cmdline);
  }
  return out;
}

// The pid of the child of `parent` that runs `cmdline`; 0 when there is none.
int ChildRunning(int parent, std::string_view cmdline) {
  for (const auto& [pid, cmd] : Children(parent)) {
    if (cmd == cmdline) return pid;
  }
  return 0;
}

// Whether the process still runs `cmdline` (a process that ended, a zombie too, has none).
bool Runs(int pid, std::string_view cmdline) {
  std::string text = ProcText("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text == cmdline;
}

// The argument of "sess.exec" for a command of five minutes.
constexpr std::string_view kLongExec = R"({"command":"sleep 300","timeoutSec":600})";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessprog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0700);
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_.emplace_back(*e);
    }
    // The sessions' shells read no start-up file of the person running the tests.
    env_.push_back("HOME=" + dir_);
  }
  void TearDown() override {
    for (auto& s : servers_) {
      if (s.Pid() > 0) kill(s.Pid(), SIGKILL);
      (void)s.Wait();
    }
    // A session's shell is the server's child, not ours: one still ending may write its history
    // into the home directory while it is removed, so the removal is tried until it holds.
    EXPECT_TRUE(testwait::Eventually([&] {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      return !ec;
    }));
  }

  // Runs the program to its end.
  base::proc::Outcome RunIt(std::vector<std::string> args) {
    base::proc::Options o;
    o.argv = {VANTREL_SESS_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_;
    o.timeout = std::chrono::seconds(60);
    return base::proc::Run(base::Background(), o);
  }
  // Starts a server on the temp folder and waits until it answers; its index in servers_.
  size_t Start(std::vector<std::string> more = {"--daemon-socket", "/nonexistent/daemon.sock"},
               std::string program = VANTREL_SESS_PROGRAM) {
    std::vector<std::string> argv = {program, "--config", dir_};
    argv.insert(argv.end(), more.begin(), more.end());
    base::proc::DetachedOptions o;
    o.env = env_;
    // Standard error (the log, and a sanitizer's report) goes to a file the failures show.
    const int err =
        open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    auto d = base::proc::SpawnDetached(argv, o);
    close(err);
    EXPECT_TRUE(d) << d.error().Message();
    servers_.push_back(std::move(*d));
    EXPECT_TRUE(testwait::Eventually([&] { return sessrpc::Dial(Sock()).has_value(); }));
    return servers_.size() - 1;
  }
  std::string Sock() const { return dir_ + "/sess.sock"; }
  std::string Stderr() const {
    std::ifstream f(dir_ + "/stderr");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::string Log() const {
    std::ifstream f(dir_ + "/sess.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  Window Dial(std::string_view suffix = "") {
    auto c = sessrpc::Dial(Sock() + std::string(suffix));
    EXPECT_TRUE(c) << c.error().Message();
    return Window{std::move(*c)};
  }

  std::string dir_;
  std::vector<std::string> env_;
  std::vector<base::proc::Detached> servers_;
};

TEST_F(ProgramTest, FlagsAndHello) {
  base::proc::Outcome out = RunIt({"--config", dir_, "stray"});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_THAT(out.stderr_data, HasSubstr("unexpected argument \"stray\": a door server takes "
                                         "flags only (--hello asks the running one who it is)"));
  EXPECT_FALSE(std::filesystem::exists(Sock()));
  out = RunIt({"--nope"});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_THAT(out.stderr_data, HasSubstr("where the daemon listens (the spawner passes this; "
                                         "empty follows --config)"));
  EXPECT_EQ(RunIt({"-h"}).status.code, 0);
  out = RunIt({"--config", dir_, "--hello"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.stderr_data, HasSubstr("hello: could not connect - "));
}

// With no daemon it serves anyway; --hello finds it; a second server leaves with 3.
TEST_F(ProgramTest, OneServerPerFolder) {
  const size_t i = Start();
  const int pid = servers_[i].Pid();
  base::proc::Outcome out = RunIt({"--config", dir_, "--hello"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_THAT(out.stderr_data, HasSubstr(base::Sprintf("hello: pid=%d version=", pid)));
  out = RunIt({"--config", dir_});
  EXPECT_EQ(out.status.code, 3);
  EXPECT_THAT(out.stderr_data,
              HasSubstr("another session server is already listening on " + Sock() + " - leaving"));
  EXPECT_TRUE(testwait::Eventually(
      [&] { return Log().find("register: the daemon did not take it - ") != std::string::npos; }));
  EXPECT_THAT(Log(), HasSubstr(base::Sprintf("session server up - pid=%d version=", pid)));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/sess.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Still serving after all that.
  Window w = Dial();
  EXPECT_TRUE(w.Call("sess.list"));
}

// Against the control socket's server: it registers its door, its address and its user.
TEST_F(ProgramTest, RegistersWithTheDaemon) {
  struct Snap final : ipc::Snapshotter {
    base::Result<screen::Model> Snapshot(const base::Context&) override { return screen::Model{}; }
  };
  std::mutex mu;
  std::vector<sessreg::Registration> seen;
  ipc::Options o;
  o.snap = std::make_shared<Snap>();
  o.lang = [] { return std::string("en"); };
  o.register_session_server = [&](const sessreg::Registration& r, const sessreg::Caller&) {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return base::Error();
  };
  const std::string dsock = dir_ + "/daemon.sock";
  auto stop = ipc::Serve(dsock, o);
  ASSERT_TRUE(stop) << stop.error().Message();
  Start({"--daemon-socket", dsock});
  EXPECT_TRUE(testwait::Eventually([&] {
    std::lock_guard lk(mu);
    return !seen.empty();
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].door, "sess");
    EXPECT_EQ(seen[0].address, Sock());
    EXPECT_EQ(seen[0].user, ThisUser());
  }
  EXPECT_TRUE(testwait::Eventually([&] {
    return Log().find("register: told the daemon - door=sess user=" + ThisUser() +
                      " socket=" + Sock()) != std::string::npos;
  }));
  (void)(*stop)();
}

// The session methods over the program's own socket.
TEST_F(ProgramTest, DrivesSessions) {
  Start();
  Window a = Dial(), b = Dial();
  auto opened = a.Call("sess.open", {R"({"cols":80,"rows":24})"});
  ASSERT_TRUE(opened) << opened.error().Message();
  const std::string sid = opened->at("id");
  const std::string q = base::json::Quote(sid);
  ASSERT_TRUE(a.Call("sess.watch", {Watch1(sid, 80, 24)}));
  ASSERT_TRUE(b.Call("sess.watch", {Watch1(sid, 40, 30)}));
  EXPECT_TRUE(testwait::Eventually([&] {
    auto list = a.Call("sess.list");
    return list && list->at(0).at("cols") == 40 && list->at(0).at("rows") == 24;
  }));
  ASSERT_TRUE(a.Call("sess.key", {q, R"("echo hi\r")"}));
  auto hi = [](const Json& j) {
    for (const std::string& r : Rows(j.at("f"))) {
      if (r == "hi") return true;
    }
    return false;
  };
  EXPECT_TRUE(a.Next("sess", hi)) << a.LastRows();
  EXPECT_TRUE(b.Next("sess", hi)) << b.LastRows();

  // Ctrl+C ends a sleep.
  ASSERT_TRUE(a.Call("sess.key", {q, R"("sleep 4244\r")"}));
  ASSERT_TRUE(testwait::Eventually([] { return !Pids("sleep 4244").empty(); }));
  EXPECT_EQ(*a.Call("sess.close", {q, "true"}), Json::parse(R"({"closed":false})"));
  ASSERT_TRUE(a.Call("sess.keypress", {q, R"({"k":"c","c":true})"}));
  EXPECT_TRUE(testwait::Eventually([] { return Pids("sleep 4244").empty(); }));

  EXPECT_EQ(*a.Call("sess.clearbuf", {q}), Json());
  EXPECT_EQ(*a.Call("sess.rename", {q, R"("build")"}), Json());
  EXPECT_TRUE(b.Next("sessInfo", [](const Json& j) { return j.at("i").at("name") == "build"; }));
  EXPECT_EQ(*a.Call("sess.layout", {R"("h:s1")"}), Json::parse(R"({"v":"h:s1"})"));
  EXPECT_EQ(*b.Call("sess.layout"), Json::parse(R"({"v":"h:s1"})"));
  EXPECT_EQ(*a.Call("sess.mouse", {q, R"({"x":1,"y":1,"b":"left"})"}), Json());
  EXPECT_EQ(*a.Call("sess.pan", {q, "1"}), Json());
  auto page = a.Call("sess.scrollback", {q, "0"});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->contains("top"));
  auto raw = a.Call("sess.raw", {q});
  ASSERT_TRUE(raw);
  EXPECT_GT(raw->at("total").get<int64_t>(), 0);

  // Ids in numeric order.
  for (int i = 0; i < 9; i++) ASSERT_TRUE(a.Call("sess.open", {R"({"cols":20,"rows":5})"}));
  auto list = a.Call("sess.list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 10u);
  EXPECT_EQ(list->at(1).at("id"), "s2");
  EXPECT_EQ(list->at(9).at("id"), "s10");
  for (int i = 2; i <= 10; i++) {
    ASSERT_EQ(*a.Call("sess.close", {base::Sprintf("\"s%d\"", i), "false"}), Json());
  }

  // A session that exits while watched: one last frame and its end.
  ASSERT_TRUE(a.Call("sess.key", {q, R"("exit\r")"}));
  EXPECT_TRUE(a.Next("sessGone", [&](const Json& j) { return j.at("sid") == sid; }));
  EXPECT_TRUE(b.Next("sessGone", [&](const Json& j) { return j.at("sid") == sid; }));
}

// "sess.quit" twice: two answers, one stop.
TEST_F(ProgramTest, QuitTwiceStopsOnce) {
  const size_t i = Start();
  Window w = Dial();
  auto first = w.c->Start("sess.quit");
  auto second = w.c->Start("sess.quit");
  ASSERT_TRUE(first) << first.error().Message();
  auto a1 = (*first)();
  ASSERT_TRUE(a1) << a1.error().Message();
  EXPECT_EQ(Json::parse(*a1), Json::parse(R"({"stopping":true})"));
  // The second is answered alike unless the shutdown closed the link first, even before it was
  // sent (the host's own test shows both answered); either way the server stops once.
  if (second) {
    auto a2 = (*second)();
    if (a2) { EXPECT_EQ(Json::parse(*a2), Json::parse(R"({"stopping":true})")); }
  }
  auto st = servers_[i].Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << Stderr();
  const std::string log = Log();
  const size_t at = log.find("stopping - the tray asked (sess.quit)");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("stopping", at + 1), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Sock()));
}

// SIGTERM ends the server and every process of its sessions.
TEST_F(ProgramTest, SignalEndsEverything) {
  const size_t i = Start();
  Window w = Dial();
  for (int n = 0; n < 2; n++) {
    auto opened = w.Call("sess.open", {R"({"cols":80,"rows":24})"});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(w.Call("sess.key", {base::json::Quote(opened->at("id").get<std::string>()),
                                    R"("sleep 4245 & sleep 4246\r")"}));
  }
  ASSERT_TRUE(testwait::Eventually([] { return Pids("sleep 4246").size() == 2; }));
  ASSERT_EQ(kill(servers_[i].Pid(), SIGTERM), 0);
  auto st = servers_[i].Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << Stderr();
  EXPECT_THAT(Log(), HasSubstr("stopping - a signal arrived"));
  EXPECT_TRUE(testwait::Eventually(
      [] { return Pids("sleep 4245").empty() && Pids("sleep 4246").empty(); }));
}

// A stop while a window's command runs for minutes: the command is called off (its caller gets an
// error and its process ends), the sessions close as at any stop, and the server ends at once.
TEST_F(ProgramTest, StopCallsOffARunningCommand) {
  for (const std::string how : {"signal", "sess.quit"}) {
    SCOPED_TRACE(how);
    const size_t i = Start();
    const int pid = servers_[i].Pid();
    Window w = Dial();
    auto opened = w.Call("sess.open", {R"({"cols":80,"rows":24})"});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(w.Call("sess.key", {base::json::Quote(opened->at("id").get<std::string>()),
                                    R"("sleep 4254\r")"}));
    ASSERT_TRUE(testwait::Eventually([] { return Pids("sleep 4254").size() == 1; }));
    Window x = Dial();
    auto running = x.c->Start("sess.exec", {std::string(kLongExec)});
    ASSERT_TRUE(running) << running.error().Message();
    int sleeper = 0;
    ASSERT_TRUE(testwait::Eventually([&] { return (sleeper = ChildRunning(pid, "sleep 300")) > 0; }));

    const base::Time asked = base::RealClock().Now();
    if (how == "signal") {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    } else {
      ASSERT_TRUE(w.Call("sess.quit"));
    }
    auto st = servers_[i].WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(st && *st) << "still running 10 s after the stop\n" << Log();
    EXPECT_EQ((*st)->code, 0) << Stderr();
    EXPECT_LT(base::RealClock().Since(asked), std::chrono::seconds(5));
    EXPECT_FALSE((*running)());
    EXPECT_TRUE(testwait::Eventually([&] { return !Runs(sleeper, "sleep 300"); }));
    EXPECT_TRUE(testwait::Eventually([] { return Pids("sleep 4254").empty(); }));
    // Every task ended before the program returned.
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("still running after the stop"))) << Log();
    servers_.clear();
  }
}

// --- Commands and detached jobs over the link --------------------------------------------------

// "sess.exec" against the running server: caps, held output, the limit with the whole tree ended,
// exit codes, text that travels unchanged, and what is refused before anything runs.
TEST_F(ProgramTest, ExecOverTheLink) {
  Start();
  Window w = Dial();
  auto exec = [&](const std::string& command, int timeout = 0) {
    base::json::Writer a;
    a.BeginObject().String("command", command).OmitEmptyInt("timeoutSec", timeout).EndObject();
    auto got = w.Call("sess.exec", {*a.Finish()});
    EXPECT_TRUE(got) << command << ": " << got.error().Message();
    return got ? *got : Json();
  };

  Json got = exec("head -c 3M /dev/zero");
  EXPECT_EQ(got["stdout"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(got["dropped"], 2097152);
  EXPECT_EQ(got["exit"], 0);
  EXPECT_EQ(got["shell"], "bash");

  struct Case {
    std::string command;
    int exit;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"false", 1, ""},
      {"echo a; exit 7", 7, "a\n"},
      {"printf '%s\\n' \"it's \\\"quoted\\\"\" '한국어 글'\necho $((6*7))", 0,
       "it's \"quoted\"\n한국어 글\n42\n"},
      {"printf 'a\\377b\\300'", 0, "a\uFFFDb\uFFFD"},
  };
  for (const Case& c : cases) {
    got = exec(c.command);
    EXPECT_EQ(got["exit"], c.exit) << c.command;
    EXPECT_EQ(got["stdout"], c.out) << c.command;
    EXPECT_FALSE(got.contains("timedOut") || got.contains("held")) << c.command;
  }
  got = exec("echo oops >&2; true", 600);
  EXPECT_EQ(got["stderr"], "oops\n");

  // A background child that holds the output: answered about 3 s after the command ended.
  got = exec("sleep 4247 & echo now");
  EXPECT_EQ(got["held"], true);
  EXPECT_EQ(got["exit"], 0);
  EXPECT_EQ(got["stdout"], "now\n");
  EXPECT_GE(got["ms"].get<int>(), 2900);
  EXPECT_LT(got["ms"].get<int>(), 10000);
  EXPECT_TRUE(testwait::Eventually([] { return Pids("sleep 4247").empty(); }));

  // Past the limit: the output so far, and nothing of the tree is left, not even a child that
  // left the session.
  got = exec("sleep 4248 & setsid sleep 4249 & echo so far; sleep 4250", 1);
  EXPECT_EQ(got["timedOut"], true);
  EXPECT_EQ(got["exit"], -1);
  EXPECT_EQ(got["stdout"], "so far\n");
  EXPECT_TRUE(testwait::Eventually([] {
    return Pids("sleep 4248").empty() && Pids("sleep 4249").empty() && Pids("sleep 4250").empty();
  }));

  // One argument of the system's limit at most: a 200 KiB command does not start.
  base::json::Writer big;
  big.BeginObject().String("command", ": " + std::string(200 * 1024, 'x')).EndObject();
  EXPECT_THAT(w.Err("sess.exec", {*big.Finish()}), HasSubstr("sess.exec: could not start "));
  got = exec("pwd");
  EXPECT_EQ(got["stdout"], dir_ + "\n");
}

// A job still running when the server stops keeps writing its output, and gets no exit file.
TEST_F(ProgramTest, SpawnedJobOutlivesTheServer) {
  const size_t i = Start();
  Window w = Dial();
  auto got = w.Call("sess.spawn", {base::Sprintf(R"({"command":"echo started; sleep 2; echo done",)"
                                                 R"("cwd":"%s","stdout":"job.txt"})",
                                                 dir_)});
  ASSERT_TRUE(got) << got.error().Message();
  const std::string out = dir_ + "/job.txt";
  EXPECT_EQ(got->at("exitFile"), out + ".exit");
  ASSERT_TRUE(w.Call("sess.quit"));
  auto st = servers_[i].Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << Stderr();
  auto read = [&] {
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(), "started\n");
  EXPECT_TRUE(testwait::Eventually([&] { return read() == "started\ndone\n"; }));
  EXPECT_FALSE(std::filesystem::exists(out + ".exit"));
}

// The end-of-job letter leaves through the daemon: the door "chan-<box>" on the device, the
// sender box "vantrel-job", and the receipt read back.
TEST_F(ProgramTest, EndOfJobLetterThroughTheDaemon) {
  class NoModel final : public ipc::Snapshotter {
   public:
    base::Result<screen::Model> Snapshot(const base::Context&) override { return screen::Model{}; }
  };
  struct Got {
    std::mutex mu;
    std::vector<std::string> doors;
    std::vector<std::string> letters;
  };
  auto got = std::make_shared<Got>();
  ipc::Options o;
  o.snap = std::make_shared<NoModel>();
  o.lang = [] { return std::string("en"); };
  o.open_door = [got](const base::Context&, const std::string& device,
                      const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto [near, far] = proxytest::MemPair();
    {
      std::lock_guard lk(got->mu);
      got->doors.push_back(device + "/" + door);
    }
    // The mailbox: one letter line, then the receipt.
    base::Go("test mailbox", [got, far] {
      std::string line;
      std::vector<uint8_t> buf(70000);
      while (line.find('\n') == std::string::npos) {
        auto n = far->Read(buf);
        if (!n || *n == 0) break;
        line.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      line = line.substr(0, line.find('\n'));
      {
        std::lock_guard lk(got->mu);
        got->letters.push_back(line);
      }
      (void)far->Write(std::string_view("{\"ok\":true}\n"));
    });
    return std::shared_ptr<proxy::Stream>(near);
  };
  const std::string daemon = dir_ + "/daemon.sock";
  auto stop = ipc::Serve(daemon, std::move(o));
  ASSERT_TRUE(stop) << stop.error().Message();
  Start({"--daemon-socket", daemon});
  Window w = Dial();
  auto spawned =
      w.Call("sess.spawn", {base::Sprintf(R"({"command":"echo hi","stdout":"%s/l.txt",)"
                                          R"("notify":{"device":"dev-2","box":"inbox"}})",
                                          dir_)});
  ASSERT_TRUE(spawned) << spawned.error().Message();
  ASSERT_TRUE(testwait::Eventually([&] {
    std::lock_guard lk(got->mu);
    return got->letters.size() == 1;
  })) << Stderr();
  std::lock_guard lk(got->mu);
  EXPECT_EQ(got->doors, std::vector<std::string>{"dev-2/chan-inbox"});
  Json letter = Json::parse(got->letters[0]);
  EXPECT_EQ(letter["from_box"], "vantrel-job");
  EXPECT_THAT(
      letter["text"].get<std::string>(),
      HasSubstr(base::Sprintf("vantrel: a job you started has ended: pid %d, exit 0, after ",
                              spawned->at("pid").get<int>())));
  EXPECT_THAT(letter["text"].get<std::string>(), HasSubstr("(3 bytes)"));
  EXPECT_FALSE((*stop)());
}

// --- The upgrade hand-over ------------------------------------------------------------------------

class HandoverTest : public ProgramTest {
 protected:
  // A copy of the built server in a folder of its own, as an update installs one.
  std::string CopyOfServer(const std::string& name) {
    const std::string folder = dir_ + "/" + name;
    std::filesystem::create_directory(folder);
    const std::string to = folder + "/vantrel-sess";
    std::filesystem::copy_file(VANTREL_SESS_PROGRAM, to);
    return to;
  }
  // A stand-in for a new build that runs a shell script.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string to = dir_ + "/" + name;
    std::ofstream(to) << "#!/bin/sh\n" << body << "\n";
    chmod(to.c_str(), 0755);
    return to;
  }
  std::string Open(Window& w) {
    auto opened = w.Call("sess.open", {R"({"cols":80,"rows":24})"});
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? opened->at("id").get<std::string>() : "";
  }
  void Type(Window& w, const std::string& sid, const std::string& text) {
    ASSERT_TRUE(w.Call("sess.key", {base::json::Quote(sid), base::json::Quote(text)}));
  }
  // Watches sid and waits for a frame that shows text; the frame.
  std::optional<Json> Shown(Window& w, const std::string& sid, std::string_view text) {
    return w.Next("sess", [&](const Json& j) { return j.at("sid") == sid && Shows(j.at("f"), text); });
  }
  // Starts watching sid; the first frame that shows text, from the answer or a later push.
  std::optional<Json> WatchShows(Window& w, const std::string& sid, std::string_view text) {
    auto got = w.Call("sess.watch", {Watch1(sid, 80, 24)});
    EXPECT_TRUE(got) << got.error().Message();
    if (got && Shows(got->at(0).at("f"), text)) return got->at(0);
    return Shown(w, sid, text);
  }
  int64_t RawTotal(Window& w, const std::string& sid) {
    auto raw = w.Call("sess.raw", {base::json::Quote(sid)});
    EXPECT_TRUE(raw) << raw.error().Message();
    return raw ? raw->at("total").get<int64_t>() : -1;
  }
  // Waits until the session's output has been quiet for a while; its raw total then.
  int64_t Settled(Window& w, const std::string& sid) {
    int64_t last = -1;
    int still = 0;
    for (int i = 0; i < 200 && still < 5; ++i) {
      const int64_t now = RawTotal(w, sid);
      still = now == last ? still + 1 : 0;
      last = now;
      usleep(100 * 1000);
    }
    return last;
  }
  // The window is told of the restart and loses its link: the old server has stopped serving.
  void LosesItsLink(Window& w) {
    EXPECT_TRUE(w.Next("sess.restarting"));
    const base::Time until = base::RealClock().Now() + testwait::kPatience;
    while (base::RealClock().Now() < until) {
      std::optional<sessrpc::Push> p;
      const int i = base::Select({base::OnRecv(w.c->Pushes(), p),
                                  base::OnTimeout(until - base::RealClock().Now())});
      if (i != 0 || !p) return;
    }
    ADD_FAILURE() << "the link stayed up";
  }
  // The link answers again after the restart.
  Window Redial() {
    std::optional<Window> w;
    EXPECT_TRUE(testwait::Eventually([&] {
      auto c = sessrpc::Dial(Sock());
      if (!c) return false;
      w.emplace(Window{std::move(*c)});
      return w->Call("sess.list").has_value();
    }));
    return w ? std::move(*w) : Dial();
  }
  std::vector<std::string> Ids(Window& w) {
    std::vector<std::string> ids;
    auto list = w.Call("sess.list");
    EXPECT_TRUE(list);
    if (list) {
      for (const Json& i : *list) ids.push_back(i.at("id"));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  bool HandoffLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("handoff-win")) return true;
    }
    return false;
  }
  void TearDown() override {
    // The new build is the old one's child, not ours: stopped by its pid, which ends its
    // sessions' shells as any stop does.
    for (int pid : adopted_pids_) {
      kill(pid, SIGTERM);
      EXPECT_TRUE(testwait::Eventually([&] { return kill(pid, 0) != 0; }));
      kill(pid, SIGKILL);
    }
    ProgramTest::TearDown();
  }
  std::vector<int> adopted_pids_;
};

// Two copies of the built server: the first runs bash (vim on the alternate screen over text on
// the main one) and a program that pushed kitty flags, turned bracketed paste on and set the
// clipboard; the second takes all of it over.
TEST_F(HandoverTest, NewBuildTakesEverySessionOver) {
  const std::string old_exe = CopyOfServer("old");
  const std::string new_exe = CopyOfServer("new");
  const size_t i = Start({"--daemon-socket", "/nonexistent/daemon.sock"}, old_exe);
  std::ofstream(dir_ + "/v.txt") << "VIMFRAME-LINE\n";

  Window w = Dial();
  const std::string s1 = Open(w), s2 = Open(w);
  ASSERT_TRUE(w.Call("sess.watch", {Watch1(s1, 80, 24)}));
  Type(w, s1, "echo PID=$$; echo MAIN-TEXT-$((6*7))\r");
  auto shown = Shown(w, s1, "MAIN-TEXT-42");
  ASSERT_TRUE(shown) << w.LastRows();
  int pid1 = 0;
  for (const std::string& r : Rows(shown->at("f"))) {
    if (r.starts_with("PID=")) pid1 = std::stoi(r.substr(4));
  }
  ASSERT_GT(pid1, 0);
  Type(w, s1, "vim -u NONE -N " + dir_ + "/v.txt\r");
  ASSERT_TRUE(Shown(w, s1, "VIMFRAME-LINE")) << w.LastRows();

  ASSERT_TRUE(w.Call("sess.watch", {Watch1(s2, 80, 24)}));
  Type(w, s2, "echo PID=$$\r");
  shown = Shown(w, s2, "PID=");
  ASSERT_TRUE(shown);
  int pid2 = 0;
  for (const std::string& r : Rows(shown->at("f"))) {
    if (r.starts_with("PID=")) pid2 = std::stoi(r.substr(4));
  }
  ASSERT_GT(pid2, 0);
  // Kitty flag 1 pushed, bracketed paste on, a clipboard text, then every byte typed shown.
  Type(w, s2,
       "printf '\\033[>1u\\033[?2004h\\033]52;c;Q0xJUC1URVhU\\a'; stty raw -echo; "
       "echo READY; cat -v\r");
  // The clipboard's push and the frame that shows READY come in either order.
  bool clip = false, ready = false;
  while (!clip || !ready) {
    ASSERT_TRUE(w.NextOf([&](std::string_view name, const Json& j) {
      if (name == "sessClip" && j.at("t") == "CLIP-TEXT") return clip = true;
      if (name == "sess" && j.at("sid") == s2 && Shows(j.at("f"), "READY")) return ready = true;
      return false;
    })) << "clipboard " << clip << ", READY " << ready << "\n" << w.LastRows();
  }
  ASSERT_TRUE(w.Call("sess.keypress", {base::json::Quote(s2), R"({"k":"Enter","s":true})"}));
  ASSERT_TRUE(Shown(w, s2, "^[[13;2u")) << w.LastRows();

  const std::string start1 = StartTime(pid1), start2 = StartTime(pid2);
  const int64_t total1 = Settled(w, s1), total2 = Settled(w, s2);
  auto before = w.Call("sess.list");
  ASSERT_TRUE(before);
  const int64_t seq = 2;

  ASSERT_EQ(*w.Call("sess.reexec", {base::json::Quote(new_exe)}), Json("ok"));
  LosesItsLink(w);
  // The old server leaves once the new one listens, with 0.
  auto st = servers_[i].Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << Stderr();

  Window n = Redial();
  auto hello = n.c->Hello();
  ASSERT_TRUE(hello);
  adopted_pids_.push_back(hello->pid);
  EXPECT_NE(hello->pid, servers_[i].Pid());
  EXPECT_EQ(Ids(n), (std::vector<std::string>{s1, s2}));
  EXPECT_EQ(StartTime(pid1), start1);
  EXPECT_EQ(StartTime(pid2), start2);
  EXPECT_EQ(RawTotal(n, s1), total1);
  EXPECT_EQ(RawTotal(n, s2), total2);
  EXPECT_FALSE(HandoffLeft());
  EXPECT_THAT(Log(), HasSubstr("resumed 2 session(s) after the upgrade hand-over"));

  // vim's frame on the alternate screen; the main screen's text kept underneath.
  auto frame = WatchShows(n, s1, "VIMFRAME-LINE");
  ASSERT_TRUE(frame) << n.LastRows();
  EXPECT_TRUE(frame->at("f").at("alt").get<bool>());
  Type(n, s1, "\x1b:q\r");
  ASSERT_TRUE(Shown(n, s1, "MAIN-TEXT-42")) << n.LastRows();
  // Typing goes on.
  Type(n, s1, "echo AFTER-$((7*6))\r");
  EXPECT_TRUE(Shown(n, s1, "AFTER-42")) << n.LastRows();

  // The keyboard state and the modes came along; the clipboard text is not delivered again.
  ASSERT_TRUE(n.Call("sess.watch", {Watch1(s2, 80, 24)}));
  ASSERT_TRUE(n.Call("sess.keypress", {base::json::Quote(s2), R"({"k":"Enter","s":true})"}));
  ASSERT_TRUE(n.Call("sess.paste", {base::json::Quote(s2), R"("PASTED")"}));
  EXPECT_TRUE(Shown(n, s2, "^[[13;2u^[[200~PASTED^[[201~")) << n.LastRows();
  EXPECT_FALSE(n.Next("sessClip", [](const Json&) { return true; }, std::chrono::milliseconds(500)));

  // The next new session gets the number after the last one given out.
  EXPECT_EQ(Open(n), base::Sprintf("s%d", seq + 1));
}

// A command of five minutes running when the upgrade is asked for does not hold it: the command is
// called off (its caller gets an error, its process ends) and the same shells are served by the
// new build within a second.
TEST_F(HandoverTest, ALongCommandDoesNotHoldTheHandover) {
  const std::string old_exe = CopyOfServer("old");
  const std::string new_exe = CopyOfServer("new");
  const size_t i = Start({"--daemon-socket", "/nonexistent/daemon.sock"}, old_exe);
  const int old_pid = servers_[i].Pid();
  Window w = Dial();
  const std::string s1 = Open(w), s2 = Open(w);
  // Each terminal's keeper is the server's child, and the shell the keeper's.
  std::map<int, std::string> shells;  // pid: start time
  ASSERT_TRUE(testwait::Eventually([&] {
    shells.clear();
    for (const auto& [keeper, cmd] : Children(old_pid)) {
      for (const auto& [pid, shell] : Children(keeper)) shells[pid] = StartTime(pid);
    }
    return shells.size() == 2;
  }));

  Window x = Dial();
  auto running = x.c->Start("sess.exec", {std::string(kLongExec)});
  ASSERT_TRUE(running) << running.error().Message();
  int sleeper = 0;
  ASSERT_TRUE(
      testwait::Eventually([&] { return (sleeper = ChildRunning(old_pid, "sleep 300")) > 0; }));

  const base::Time asked = base::RealClock().Now();
  ASSERT_EQ(*w.Call("sess.reexec", {base::json::Quote(new_exe)}), Json("ok"));
  auto st = servers_[i].WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st && *st) << "the old server still runs 10 s after the upgrade was asked for\n"
                         << Log();
  EXPECT_EQ((*st)->code, 0) << Stderr();
  Window n = Redial();
  const base::Duration took = base::RealClock().Since(asked);
  auto hello = n.c->Hello();
  ASSERT_TRUE(hello);
  adopted_pids_.push_back(hello->pid);
  EXPECT_EQ(Ids(n), (std::vector<std::string>{s1, s2}));
  for (const auto& [pid, start] : shells) EXPECT_EQ(StartTime(pid), start) << pid;
  // Within a second and a half: under the 2 s that a request still running is waited for at
  // most, so a hand-over that waited for the command fails here, with room for a loaded machine
  // (about 0.3 s when quiet, 1.07 s seen with the whole suite starting at once).
  // ThreadSanitizer's build takes about a second just to start the new server and answer, so
  // there the bound only shows that the command (five minutes) held nothing.
#if defined(__SANITIZE_THREAD__)
  constexpr base::Duration kHandOverBound = std::chrono::seconds(5);
#else
  constexpr base::Duration kHandOverBound = std::chrono::milliseconds(1500);
#endif
  EXPECT_LT(took, kHandOverBound) << base::FormatDuration(took);
  std::cout << "the hand-over took " << base::FormatDuration(took) << " with a command running\n";

  EXPECT_FALSE((*running)());
  EXPECT_TRUE(testwait::Eventually([&] { return !Runs(sleeper, "sleep 300"); }));
  EXPECT_FALSE(HandoffLeft());
}

// A new build that ends before it listens: the old server takes everything back at once and
// serves the same socket with the sessions' history and screens as they were.
TEST_F(HandoverTest, OldServerTakesBackWhenTheNewOneEnds) {
  const std::string bad = Script("bad", "exit 3");
  Start();
  Window w = Dial();
  const std::string s1 = Open(w);
  ASSERT_TRUE(w.Call("sess.watch", {Watch1(s1, 80, 24)}));
  Type(w, s1, "echo BEFORE-$((6*7)); printf '\\033[?1049h'; echo ON-ALT\r");
  ASSERT_TRUE(Shown(w, s1, "ON-ALT"));
  const int64_t total = Settled(w, s1);

  const base::Time asked = base::RealClock().Now();
  ASSERT_EQ(*w.Call("sess.reexec", {base::json::Quote(bad)}), Json("ok"));
  LosesItsLink(w);
  Window n = Redial();
  // Well within the 20 s that a new build is given to listen, even on a loaded machine.
  EXPECT_LT(base::RealClock().Since(asked), sesshost::kHandoffWait / 2);
  EXPECT_TRUE(testwait::Eventually([&] {
    return Log().find("! re-exec into " + bad + " did not happen - the new server ended (exit 3) "
                      "before it listened - serving on as before") != std::string::npos;
  })) << Log();
  EXPECT_EQ(Ids(n), std::vector<std::string>{s1});
  EXPECT_EQ(RawTotal(n, s1), total);
  EXPECT_FALSE(HandoffLeft());
  auto frame = WatchShows(n, s1, "ON-ALT");
  ASSERT_TRUE(frame) << n.LastRows() << n.last.dump();
  EXPECT_TRUE(frame->at("f").at("alt").get<bool>());
  Type(n, s1, "printf '\\033[?1049l'\r");
  EXPECT_TRUE(Shown(n, s1, "BEFORE-42")) << n.LastRows();
  // The guest socket is served again too.
  EXPECT_TRUE(testwait::Eventually([&] { return sessrpc::Dial(Sock() + ".guest").has_value(); }));
}

// A new server given a table it cannot take as a whole leaves with 3 at once, so that the old one
// takes its sessions back.
TEST_F(HandoverTest, NewServerRefusesATableItCannotTake) {
  struct Case {
    std::string name;
    std::string content;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"version 2", R"({"table":{"v":2,"seq":4,"sessions":null},"tickets":[]})",
       "! sess: 넘긴 표의 모양 2 를 모른다(이 판은 1) - leaving so the old server takes its "
       "sessions back"},
      {"unreadable", "{not json", "could not be read - "},
  };
  for (const Case& c : cases) {
    const std::string file = dir_ + "/handoff-win.json";
    std::ofstream(file) << c.content;
    base::proc::Options o;
    o.argv = {VANTREL_SESS_PROGRAM, "--config", dir_};
    o.env = env_;
    o.env->push_back("VANTREL_SESS_HANDOFF=" + file);
    o.timeout = std::chrono::seconds(60);
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    EXPECT_EQ(out.status.code, 3) << c.name << ": " << out.stderr_data;
    EXPECT_THAT(Log(), HasSubstr(c.line)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Sock())) << c.name;
  }
}

// "sess.reexec" checks its path before it queues anything.
TEST_F(HandoverTest, ReexecChecksThePath) {
  Start();
  Window w = Dial();
  const std::string exe = Script("ok.bin", "exit 3");
  const std::string text = dir_ + "/notes.txt";
  std::ofstream(text) << "x";
  std::filesystem::create_directory(dir_ + "/folder");
  symlink(exe.c_str(), (dir_ + "/link").c_str());
  struct Case {
    std::vector<std::string> params;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "sess.reexec: 갈아탈 바이너리가 없다"},
      {{"12"},
       "sess.reexec: 경로가 문자열이 아니다: json: cannot unmarshal number into Go value of type "
       "string"},
      {{R"("relative/vantrel-sess")"}, "sess.reexec: \"relative/vantrel-sess\" 는 절대 경로가 아니다"},
      {{base::json::Quote(dir_ + "/folder")},
       base::Sprintf("sess.reexec: %q 는 실행 파일이 아니다 (<nil>)", dir_ + "/folder")},
      {{base::json::Quote(text)}, base::Sprintf("sess.reexec: %q 는 실행 파일이 아니다 (<nil>)", text)},
      {{base::json::Quote(dir_ + "/missing")},
       base::Sprintf("sess.reexec: %q 는 실행 파일이 아니다 (stat %s: no such file or directory)",
                     dir_ + "/missing", dir_ + "/missing")},
  };
  for (const Case& c : cases) EXPECT_EQ(w.Err("sess.reexec", c.params), c.err);
  // A link to a program is followed.
  EXPECT_EQ(*w.Call("sess.reexec", {base::json::Quote(dir_ + "/link")}), Json("ok"));
}

}  // namespace
}  // namespace vantrel::sessprog
