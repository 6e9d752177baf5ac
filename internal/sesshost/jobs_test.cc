// Commands, detached jobs and their letters, the shell history and the assistant's registration,
// through the host's method table: real processes and files in a temp folder, letters on a
// virtual clock, logind played on a private bus.
#include "internal/sesshost/jobs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/daemon/plumbing/private_bus_test.h"
#include "internal/gui/sess/log.h"
#include "internal/sesshost/history.h"
#include "internal/sesshost/host.h"
#include "internal/sesshost/mcp.h"

namespace vantrel::sesshost {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace testwait = base::testwait;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The lines the session package logs.
class Lines final : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back(r.message);
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Letter {
  std::string device, box, text;
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessjobs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    lines_ = std::make_shared<Lines>();
    sess::SetLogger(std::make_shared<base::Logger>("", lines_));
    h_ = Host::NewWith(sess::Manager::New(), {.clock = &clock_,
                                              .build = [] { return std::string("1"); },
                                              .hold_awake = [this]() -> std::function<void()> {
                                                holds_++;
                                                return [this] { holds_--; };
                                              }});
    h_->SetLetter([this](const base::Context& ctx, const std::string& device,
                         const std::string& box, const std::string& text) -> base::Error {
      std::lock_guard lk(mu_);
      letters_.push_back({device, box, text});
      // A send's context ends once the send returns; its deadline timer is stopped by then.
      (void)base::AfterFunc(ctx, [over = sends_over_] { ++*over; });
      return refuse_ ? base::Errorf("the door is not up") : base::Error();
    });
    conn_ = h_->NewHandler([](std::string_view, const sessrpc::Value&) {});
  }
  void TearDown() override {
    conn_->Close("test over");
    h_.reset();
    sess::SetLogger(nullptr);
    fs::remove_all(dir_);
    setenv("HOME", home_.c_str(), 1);
  }

  base::Result<Json> Call(std::string_view method, std::vector<std::string> params = {}) {
    auto got = conn_->Call(method, params);
    if (!got) return base::Fail(got.error());
    auto text = sessrpc::Marshal(*got);
    if (!text) return base::Fail(text.error());
    return Json::parse(*text);
  }
  std::string Err(std::string_view method, std::vector<std::string> params = {}) {
    auto got = Call(method, std::move(params));
    return got ? "<no error: " + got->dump() + ">" : got.error().Message();
  }
  std::vector<Letter> Letters() {
    std::lock_guard lk(mu_);
    return letters_;
  }
  std::string Arg(std::string_view json_text) { return std::string(json_text); }

  std::string dir_, home_;
  base::VirtualClock clock_;
  std::shared_ptr<Lines> lines_;
  std::atomic<int> holds_{0};
  std::shared_ptr<Host> h_;
  std::shared_ptr<sessrpc::Handler> conn_;
  std::mutex mu_;
  std::vector<Letter> letters_;
  std::atomic<bool> refuse_{false};
  // Counted on tasks that may outlive the test's body, hence shared.
  std::shared_ptr<std::atomic<size_t>> sends_over_ = std::make_shared<std::atomic<size_t>>(0);
};

// --- History ------------------------------------------------------------------------------------

TEST(ParseHistory, Cases) {
  const std::string long_line(3000, 'x');
  const std::string at_limit(2000, 'y');
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"newest first without repeats", "dir\ngit status\ndir\n", {"dir", "git status"}},
      {"crlf and blanks", "  ls -l \t\r\n\r\n\t\npwd\r\n", {"pwd", "ls -l"}},
      {"backslash continuation leaves both lines out",
       "a\nfor x in 1 \\\n  2; do :; done\nb",
       {"b", "a"}},
      {"backtick continuation leaves both lines out", "a\nGet-Thing `\n  -Name x\nb", {"b", "a"}},
      {"a continued line after a continued line", "x \\\ny \\\nz\nw", {"w"}},
      {"time stamps out, a comment in", "#1700000000\nls\n# note this\n", {"# note this", "ls"}},
      {"a lone number sign stays", "#\n", {"#"}},
      {"too long out, at the limit in", long_line + "\n" + at_limit + "\n", {at_limit}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHistory(c.text), c.want) << c.name;
  }
}

TEST_F(JobsTest, HistoryReadsTheTailAndAnswersTheNewest) {
  const std::string file = dir_ + "/hist";
  setenv("HISTFILE", file.c_str(), 1);
  // No file: an empty list, not an error.
  auto got = Call("sess.history");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Json::array());

  // 800 different commands: the 500 newest, newest first.
  std::string text;
  for (int i = 0; i < 800; ++i) text += base::Sprintf("echo %d\n", i);
  Put(file, text);
  got = Call("sess.history");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ((*got)[0], "echo 799");
  EXPECT_EQ((*got)[499], "echo 300");

  // 2 MiB: only the last 512 KiB is read, and the line it cuts is not offered. The filler is
  // one line repeated, so a piece of it would show as a second filler entry.
  const std::string filler(100, 'x');
  text = "first-line\n";
  while (text.size() < 2 * 1024 * 1024) text += filler + "\n";
  text += "last-1\nlast-2\n";
  ASSERT_NE(text[text.size() - kHistoryTail - 1], '\n') << "the fixture must cut a line";
  Put(file, text);
  auto lines = ReadHistory(file);
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"last-2", "last-1", filler}));
  unsetenv("HISTFILE");
}

// --- sess.exec refusals (the runs themselves are tested against the program) --------------------

TEST_F(JobsTest, ExecRefusals) {
  Put(dir_ + "/afile", "x");
  struct Case {
    std::vector<std::string> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "sess.exec: there is no command"},
      {{"[1]"}, "sess.exec: the arguments did not read: "},
      {{R"({"command":""})"}, "sess.exec: the command is empty"},
      {{R"({"command":"true","timeoutSec":-1})"}, "sess.exec: timeoutSec must be 0..600"},
      {{R"({"command":"true","timeoutSec":601})"}, "sess.exec: timeoutSec must be 0..600"},
      {{base::Sprintf(R"({"command":"true","cwd":"%s/afile"})", dir_)},
       "sess.exec: the working directory is not there: " + dir_ + "/afile"},
  };
  for (const Case& c : cases) EXPECT_THAT(Err("sess.exec", c.params), HasSubstr(c.want));
  auto got = Call("sess.exec", {R"({"command":"pwd","timeoutSec":600})"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["stdout"], dir_ + "\n");  // an empty cwd runs in HOME
}

// --- sess.spawn
// -----------------------------------------------------------------------------------

TEST_F(JobsTest, SpawnWritesOutputAndExitFileAndOverwritesNothing) {
  const std::string req =
      base::Sprintf(R"({"command":"echo out; echo err >&2","cwd":"%s","stdout":"out.txt"})", dir_);
  auto got = Call("sess.spawn", {req});
  ASSERT_TRUE(got) << got.error().Message();
  const std::string out = dir_ + "/out.txt";
  EXPECT_EQ((*got)["stdoutFile"], out);
  EXPECT_EQ((*got)["stderrFile"], out);
  EXPECT_EQ((*got)["exitFile"], out + ".exit");
  EXPECT_FALSE(got->contains("notes"));
  EXPECT_GT((*got)["pid"].get<int>(), 0);
  EXPECT_TRUE(testwait::Eventually([&] { return Slurp(out + ".exit") == "0\n"; }));
  EXPECT_EQ(Slurp(out), "out\nerr\n");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same request again: refused, and nothing is touched.
  EXPECT_EQ(Err("sess.spawn", {req}),
            "sess.spawn: " + out + " is already there: pick a new name (nothing is overwritten)");
  EXPECT_EQ(Slurp(out), "out\nerr\n");
  EXPECT_EQ(Slurp(out + ".exit"), "0\n");
  // A dangling link counts as there too: it is never followed.
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/link.txt");
  EXPECT_THAT(
      Err("sess.spawn", {base::Sprintf(R"({"command":"true","stdout":"%s/link.txt"})", dir_)}),
      HasSubstr("is already there"));
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  // Only the exit file left from before also refuses.
  Put(dir_ + "/b.txt.exit", "9\n");
  EXPECT_THAT(Err("sess.spawn", {base::Sprintf(R"({"command":"true","stdout":"%s/b.txt"})", dir_)}),
              HasSubstr("b.txt.exit is already there"));
  EXPECT_FALSE(fs::exists(dir_ + "/b.txt"));
}

TEST_F(JobsTest, SpawnSeparateErrorsSignalsAndRefusals) {
  auto got = Call("sess.spawn",
                  {base::Sprintf(R"({"command":"echo o; echo e >&2; kill -TERM $$","cwd":"%s",)"
                                 R"("stdout":"o.txt","stderr":"e.txt","keepAwake":true})",
                                 dir_)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["stderrFile"], dir_ + "/e.txt");
  EXPECT_EQ((*got)["notes"], Json::array({std::string(kNoteAwake)}));
  // Ended by a signal: 128 plus its number, as a shell says it.
  EXPECT_TRUE(testwait::Eventually([&] { return Slurp(dir_ + "/o.txt.exit") == "143\n"; }));
  EXPECT_EQ(Slurp(dir_ + "/o.txt"), "o\n");
  EXPECT_EQ(Slurp(dir_ + "/e.txt"), "e\n");
  EXPECT_TRUE(testwait::Eventually([&] { return holds_ == 0; }));

  struct Case {
    std::vector<std::string> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "sess.spawn: there is no command"},
      {{"7"}, "sess.spawn: the arguments did not read: "},
      {{R"({"command":"","stdout":"x"})"}, "sess.spawn: the command is empty"},
      {{R"({"command":"true"})"},
       "sess.spawn: detach needs a stdout file (where the output and, beside it, the exit code "
       "go)"},
      {{R"({"command":"true","stdout":"x","cwd":"/nonexistent/dir"})"},
       "sess.exec: the working directory is not there: /nonexistent/dir"},
      {{base::Sprintf(R"({"command":"true","stdout":"%s/no/such/x"})", dir_)},
       "sess.spawn: could not create the stdout file: "},
      {{base::Sprintf(R"({"command":"true","stdout":"%s/x2","stderr":"%s/no/such/e"})", dir_,
                      dir_)},
       "sess.spawn: could not create the stderr file: "},
  };
  for (const Case& c : cases) EXPECT_THAT(Err("sess.spawn", c.params), HasSubstr(c.want));
  // The failed request took back the output file it had made.
  EXPECT_FALSE(fs::exists(dir_ + "/x2"));
}

// The exit code goes through a temporary of a fresh name: a link planted where a predictable
// temporary would be ("<stdout>.exit.tmp") is never followed, and its target keeps its bytes.
TEST_F(JobsTest, ExitFileNeverFollowsAPlantedLink) {
  Put(dir_ + "/victim", "precious\n");
  fs::create_symlink(dir_ + "/victim", dir_ + "/job.txt.exit.tmp");
  auto got =
      Call("sess.spawn", {base::Sprintf(R"({"command":"exit 4","stdout":"%s/job.txt"})", dir_)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(testwait::Eventually([&] { return Slurp(dir_ + "/job.txt.exit") == "4\n"; }));
  EXPECT_EQ(Slurp(dir_ + "/victim"), "precious\n");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/job.txt.exit.tmp"));
  // Nothing else is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.path().string().ends_with(".tmp");
  EXPECT_EQ(files, 1);
}

// --- sess.watchjob and the letters -------------------------------------------------------------

TEST_F(JobsTest, WatchJobRefusals) {
  const std::string to = R"("notify":{"device":"dev-2","box":"inbox"})";
  struct Case {
    std::vector<std::string> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "sess.watchjob: there is no request"},
      {{"\"x\""}, "sess.watchjob: the arguments did not read: "},
      {{R"({"pid":1})"}, "sess.watchjob: there is no mailbox to tell"},
      {{R"({"pid":1,"notify":{"device":"dev-2"}})"}, "sess.watchjob: there is no mailbox to tell"},
      {{"{" + to + "}"}, "sess.watchjob: give exactly one of pid or path"},
      {{base::Sprintf(R"({"pid":%d,"path":"/tmp/x",%s})", getpid(), to)},
       "sess.watchjob: give exactly one of pid or path"},
      {{R"({"path":"rel/x",)" + to + "}"}, "sess.watchjob: path must be absolute, got rel/x"},
      {{R"({"path":"/nonexistent/dir/x",)" + to + "}"},
       "sess.watchjob: the folder of /nonexistent/dir/x is not there"},
      {{R"({"pid":2147483000,)" + to + "}"},
       "sess.watchjob: there is no process 2147483000 here (already ended?)"},
  };
  for (const Case& c : cases) EXPECT_THAT(Err("sess.watchjob", c.params), HasSubstr(c.want));
}

TEST_F(JobsTest, LettersOfAJobAPathAndAPid) {
  const std::string to = R"("notify":{"device":"dev-2","box":"inbox"})";
  // A spawned job with a 301-character command: cut to 300 and "…".
  const std::string command = "true " + std::string(290, '#') + "ééééé#";
  ASSERT_EQ(base::text::RuneCount(command), 301u);
  auto got = Call("sess.spawn", {base::Sprintf(R"({"command":%s,"stdout":"%s/j.txt",%s})",
                                               Json(command).dump(), dir_, to)});
  ASSERT_TRUE(got) << got.error().Message();
  const int pid = (*got)["pid"];
  ASSERT_TRUE(testwait::Eventually([&] { return Letters().size() == 1; }));
  Letter l = Letters()[0];
  EXPECT_EQ(l.device, "dev-2");
  EXPECT_EQ(l.box, "inbox");
  EXPECT_EQ(l.text,
            base::Sprintf("vantrel: a job you started has ended: pid %d, exit 0, after 0s.\n"
                          "stdout: %s/j.txt (0 bytes)\nexit code file: %s/j.txt.exit\n"
                          "command: %s…\n",
                          pid, dir_, dir_, command.substr(0, command.size() - 1)) +
                "(This letter comes from the vantrel session server there, not from a Claude: "
                "there is no one to reply to.)");

  // A path that appears: seen at the next look, 2 s on.
  const std::string path = dir_ + "/later.txt";
  got = Call("sess.watchjob", {base::Sprintf(R"({"pid":0,"path":"%s",%s})", path, to)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["what"], path);
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(5)));
  clock_.Advance(std::chrono::seconds(2));  // not there yet
  Put(path, "hello");
  clock_.Advance(std::chrono::seconds(63));
  ASSERT_TRUE(testwait::Eventually([&] { return Letters().size() == 2; }));
  EXPECT_EQ(Letters()[1].text, "vantrel: " + path +
                                   " is there now (5 bytes), after 4s of watching.\n(This letter "
                                   "comes from the vantrel session server there, not from a "
                                   "Claude: there is no one to reply to.)");

  // A pid that ends.
  auto sleeper = base::proc::SpawnDetached({"sleep", "100"});
  ASSERT_TRUE(sleeper);
  got = Call("sess.watchjob",
             {base::Sprintf(R"({"pid":%d,"keepAwake":true,%s})", sleeper->Pid(), to)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["what"], base::Sprintf("pid %d", sleeper->Pid()));
  EXPECT_EQ((*got)["notes"], Json::array({std::string(kNoteAwake)}));
  EXPECT_EQ(holds_, 1);
  clock_.Advance(std::chrono::seconds(3605));
  ASSERT_FALSE(sleeper->Kill(SIGKILL));
  ASSERT_TRUE(sleeper->Wait());
  ASSERT_TRUE(testwait::Eventually([&] { return Letters().size() == 3; }));
  EXPECT_EQ(Letters()[2].text,
            base::Sprintf("vantrel: pid %d has ended — the process is gone (its exit code is not "
                          "known: it was not started here) — after 1h0m5s of watching.\n",
                          sleeper->Pid()) +
                "(This letter comes from the vantrel session server there, not from a Claude: "
                "there is no one to reply to.)");
  EXPECT_EQ(holds_, 0);
}

// Five tries 30 s apart, then one log line; nothing more after that.
TEST_F(JobsTest, UndeliverableLetterIsTriedFiveTimes) {
  refuse_ = true;
  Put(dir_ + "/there", "x");
  auto got =
      Call("sess.watchjob",
           {base::Sprintf(R"({"path":"%s/there","notify":{"device":"d","box":"b"}})", dir_)});
  ASSERT_TRUE(got) << got.error().Message();
  for (size_t tries = 1; tries < 5; ++tries) {
    // The timer waited for is the pause before the next try, not the send's own deadline.
    ASSERT_TRUE(testwait::Eventually([&] { return *sends_over_ == tries; }));
    ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(5)));
    clock_.Advance(std::chrono::seconds(29));
    EXPECT_EQ(Letters().size(), tries);
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(testwait::Eventually([&] {
    return lines_->Has(
        "sesshost: could not deliver the end-of-job letter for pid 0 to d/b: the "
        "door is not up");
  }));
  EXPECT_EQ(Letters().size(), 5u);
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(Letters().size(), 5u);
}

// --- keepAwake through logind ------------------------------------------------------------------

// org.freedesktop.login1 with one method, Inhibit: each call gets the write end of a pipe of its
// own, whose read end tells when the caller let the inhibitor go.
class StubInhibit {
 public:
  struct Call {
    std::string what, who, why, mode;
    int read_end = -1;
  };
  ~StubInhibit() {
    svc.Stop();
    for (const Call& c : calls) close(c.read_end);
  }
  bool Start(const std::string& address) {
    return svc.Start(address, "org.freedesktop.login1", [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", kVtable, this) >= 0;
    });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Whether the caller still holds the inhibitor of call i.
  bool Held(size_t i) {
    pollfd p{Calls()[i].read_end, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  bustest::Service svc;
  std::mutex mu;
  std::vector<Call> calls;

 private:
  static int Inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StubInhibit*>(userdata);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    // Recorded before the reply: the caller may look at the calls as soon as it has its answer.
    {
      std::lock_guard lk(self->mu);
      self->calls.push_back({what, who, why, mode, fds[0]});
    }
    r = sd_bus_reply_method_return(m, "h", fds[1]);
    close(fds[1]);
    return r;
  }
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
};

TEST(LogindAwake, OneIdleInhibitorPerHoldReleasedWhenTheJobEnds) {
  bustest::PrivateBus bus;
  const std::string address = bus.Start();
  if (address.empty()) GTEST_SKIP() << "no dbus-daemon to play logind on";
  StubInhibit logind;
  ASSERT_TRUE(logind.Start(address));

  char tmpl[] = "/tmp/sessjobs-awake-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::shared_ptr<Jobs> jobs = Jobs::New(base::RealClock(), LogindAwake(address));
  auto start = [&](const std::string& name) {
    auto job = base::proc::SpawnDetached(
        {"/bin/sh", "-c", base::Sprintf("while [ ! -e %s/%s ]; do sleep 0.02; done", dir, name)});
    EXPECT_TRUE(job);
    Job j{.cmd = std::move(*job),
          .stdout_path = dir + "/" + name + ".out",
          .exit_file = dir + "/" + name + ".out.exit",
          .keep_awake = true};
    j.pid = j.cmd->Pid();
    jobs->Follow(std::move(j));
  };
  start("a");
  start("b");
  ASSERT_EQ(logind.Calls().size(), 2u);
  for (const auto& c : logind.Calls()) {
    EXPECT_EQ(c.what, "idle");
    EXPECT_EQ(c.mode, "block");
    EXPECT_EQ(c.who, "vantrel");
  }
  EXPECT_TRUE(logind.Held(0));
  EXPECT_TRUE(logind.Held(1));
  Put(dir + "/a", "");
  EXPECT_TRUE(testwait::Eventually([&] { return !logind.Held(0); }));
  EXPECT_TRUE(logind.Held(1));
  Put(dir + "/b", "");
  EXPECT_TRUE(testwait::Eventually([&] { return !logind.Held(1); }));
  EXPECT_EQ(Slurp(dir + "/b.out.exit"), "0\n");
  jobs->Stop();
  fs::remove_all(dir);

  // No logind on the bus: the job goes on unheld, and the log says why.
  auto lines = std::make_shared<Lines>();
  sess::SetLogger(std::make_shared<base::Logger>("", lines));
  std::function<void()> release = LogindAwake("unix:path=/nonexistent/bus")();
  release();
  EXPECT_TRUE(lines->Has("sesshost: could not hold off idle sleep: "));
  sess::SetLogger(nullptr);
}

// --- sess.mcp and sess.mcpset ------------------------------------------------------------------

// A stand-in for the assistant's tool that edits .claude.json in the home folder as the real one
// does, and says so with blanks around its words.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
[ "$PWD" = "$HOME" ] || { echo "not run in the home folder" >&2; exit 9; }
if [ "$1 $2" = "mcp add" ]; then
  [ -e "$HOME/.claude.json" ] && grep -q '"vantrel"' "$HOME/.claude.json" && { echo "MCP server vantrel already exists in user config" >&2; exit 1; }
  printf '{"numStartups":3,"mcpServers":{"vantrel":{"type":"stdio","command":"%s","args":["%s","%s"]}}}' "$7" "$8" "$9" > "$HOME/.claude.json"
  printf '\n  Added stdio MCP server vantrel with command: %s %s %s to user config  \n\n' "$7" "$8" "$9"
elif [ "$1 $2" = "mcp remove" ]; then
  printf '{"numStartups":3,"mcpServers":{}}' > "$HOME/.claude.json"
  echo "Removed MCP server vantrel from user config" >&2
else
  exit 2
fi
)";

TEST_F(JobsTest, McpStateAndSwitch) {
  const std::string vantrel =
      fs::read_symlink("/proc/self/exe").parent_path().string() + "/vantrel";
  // No file: not registered, with both command texts.
  auto got = Call("sess.mcp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Json({{"registered", false},
                        {"add", McpAddCommand(vantrel)},
                        {"remove", "claude mcp remove vantrel -s user; claude mcp get vantrel"}}));
  EXPECT_EQ(McpAddCommand("/opt/My Apps/vantrel"),
            "claude mcp add --scope user vantrel -- \"/opt/My Apps/vantrel\" mcp --channel; "
            "claude mcp get vantrel");

  // A file that is not JSON.
  Put(dir_ + "/.claude.json", "{not json");
  EXPECT_THAT(Err("sess.mcp"), HasSubstr("invalid character"));

  const std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(Err("sess.mcpset", {"true"}),
            "claude was not found on this device (not on PATH, not in ~/.local/bin)");
  EXPECT_THAT(Err("sess.mcpset", {"\"yes\""}),
              HasSubstr("sess.mcpset: the argument is not true/false: "));
  EXPECT_EQ(Err("sess.mcpset"), "sess.mcpset: register or not is missing");

  // The tool in ~/.local/bin is found too.
  fs::remove(dir_ + "/.claude.json");
  fs::create_directories(dir_ + "/.local/bin");
  Put(dir_ + "/.local/bin/claude", kFakeClaude);
  fs::permissions(dir_ + "/.local/bin/claude", fs::perms::owner_all);
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  got = Call("sess.mcpset", {"true"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Json({{"registered", true},
                        {"exit", 0},
                        {"output", "Added stdio MCP server vantrel with command: " + vantrel +
                                       " mcp --channel to user config"}}));
  got = Call("sess.mcp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["registered"], true);
  // The tool's own refusal is an answer, not an error.
  got = Call("sess.mcpset", {"true"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["exit"], 1);
  EXPECT_EQ((*got)["registered"], true);
  EXPECT_EQ((*got)["output"], "MCP server vantrel already exists in user config");
  got = Call("sess.mcpset", {"false"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Json({{"registered", false},
                        {"exit", 0},
                        {"output", "Removed MCP server vantrel from user config"}}));
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vantrel::sesshost
