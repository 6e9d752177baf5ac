#include "internal/gui/pty/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/proc/proc.h"
#include "internal/gui/pty/pty_internal.h"
#include "internal/gui/sess/rawlog.h"
#include "term/vt/emulator.h"

extern char** environ;

namespace vantrel::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the output of real programs: generous, since these run under the sanitizers on a
// shared machine; a test that passes never waits this long.
constexpr auto kPatience = 30s;

std::vector<std::string> EnvWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(c);
  }
  return env;
}

bool LoginShellIsBash() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && fs::path(pw->pw_shell).filename() == "bash";
}

// The processes whose session is sid, ended ones (zombies) included.
std::vector<pid_t> SessionProcesses(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile(entry.path().string() + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid) out.push_back(std::stoi(name));
  }
  return out;
}

// The processes whose command line is exactly `args`.
std::vector<pid_t> Running(const std::vector<std::string>& args) {
  std::string want;
  for (const std::string& a : args) want += a + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile(entry.path().string() + "/cmdline");
    if (cmdline && *cmdline == want) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until the child (or the keeper) is reaped: by then the watcher has said all it has to
// say.
void ExpectReaped(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists(proc)) << "the child was never reaped";
}

// A started terminal whose output a thread of its own reads, as a session's reader does, into a
// raw log with the size marks of every resize.
class Term {
 public:
  explicit Term(std::shared_ptr<Pty> pty, int cols, int rows)
      : pty_(std::move(pty)), keeper_(internal::KeeperForTesting(*pty_)) {
    log_.MarkSize(cols, rows);
    reader_ = std::thread([this] {
      uint8_t buf[32 << 10];
      while (true) {
        auto n = pty_->Read(buf);
        std::lock_guard lock(mu_);
        if (!n) {
          end_ = n.error();
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(reinterpret_cast<char*>(buf), *n);
        log_.Add(std::span<const uint8_t>(buf, *n));
        cv_.notify_all();
      }
    });
  }
  ~Term() {
    (void)pty_->Close();
    reader_.join();
    ExpectReaped(pty_->Pid());
    ExpectReaped(keeper_);
  }

  Pty& pty() { return *pty_; }
  void Type(std::string_view s) { ASSERT_FALSE(pty_->Write(s)) << "typing " << s; }
  void Resize(int cols, int rows) {
    ASSERT_FALSE(pty_->Resize(cols, rows));
    std::lock_guard lock(mu_);
    log_.MarkSize(cols, rows);
  }

  // Waits until text shows in the output from offset `from` on; returns the offset after it, or
  // std::string::npos when it did not come.
  size_t WaitFor(std::string_view text, size_t from = 0) {
    std::unique_lock lock(mu_);
    size_t at = std::string::npos;
    cv_.wait_for(lock, kPatience, [&] {
      at = out_.find(text, from);
      return at != std::string::npos || ended_;
    });
    if (at == std::string::npos) at = out_.find(text, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << base::Sprintf("no %q in the output: %q", std::string(text),
                                     out_.substr(std::min(from, out_.size())));
      return std::string::npos;
    }
    return at + text.size();
  }
  // Waits until the reader saw the end of the output; returns the error that ended it.
  base::Error WaitEnd() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return ended_; })) << "the output never ended";
    return end_;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The screen the output so far draws, replayed into an emulator at the recorded sizes.
  std::string Screen(bool* alt = nullptr) {
    std::lock_guard lock(mu_);
    const std::vector<sess::SizeMark> marks = log_.SizesIn(log_.First(), log_.Total());
    const std::string bytes = log_.Bytes();
    vt::Emulator e(marks.at(0).cols, marks.at(0).rows);
    std::thread drain([&e] {
      uint8_t buf[256];
      while (e.Read(buf)) {
      }
    });
    int64_t at = log_.First();
    for (size_t i = 1; i <= marks.size(); ++i) {
      const int64_t to = i < marks.size() ? marks[i].at : log_.Total();
      (void)e.WriteString(std::string_view(bytes).substr(static_cast<size_t>(at - log_.First()),
                                                         static_cast<size_t>(to - at)));
      if (i < marks.size()) e.Resize(marks[i].cols, marks[i].rows);
      at = to;
    }
    const std::string screen = e.String();
    if (alt != nullptr) *alt = e.IsAltScreen();
    e.Close();
    drain.join();
    return screen;
  }

  // Waits until Foreground names want (with a deadline: the name changes as programs start).
  void ExpectForeground(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string got;
    while ((got = pty_->Foreground()) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string out = Output();
    EXPECT_EQ(got, want) << base::Sprintf("the output's end: %q",
                                          out.substr(out.size() - std::min<size_t>(out.size(), 400)));
  }
  // Waits until the shell is back at its prompt after output offset `from`, as a person would
  // before typing: bash's prompt hook writes the folder before each prompt. Other shells have no
  // hook, and their prompt is not waited for.
  void WaitPrompt(size_t from) {
    if (LoginShellIsBash()) { ASSERT_NE(WaitFor("\x1b]7;file://", from), std::string::npos); }
  }

 private:
  std::shared_ptr<Pty> pty_;
  const pid_t keeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  sess::RawLog log_;
  bool ended_ = false;
  base::Error end_;
  std::thread reader_;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<base::MemorySink>();
    SetLogger(std::make_shared<base::Logger>("pty", sink_));
  }
  void TearDown() override {
    SetLogger(nullptr);
    fs::remove_all(dir_);
  }

  // The default program (the login shell, with the prompt hook for bash), at home in a folder
  // of the test's own, so that no start-up file of the machine's user is read.
  Config Shell() {
    Config cfg;
    cfg.env = EnvWith({"HOME=" + dir_, "HISTFILE=/dev/null"});
    cfg.dir = dir_;
    return cfg;
  }
  std::unique_ptr<Term> Run(Config cfg) {
    const int cols = cfg.cols < 1 ? 80 : cfg.cols, rows = cfg.rows < 1 ? 24 : cfg.rows;
    auto pty = Start(cfg);
    if (!pty) {
      ADD_FAILURE() << "start: " << pty.error().Message();
      return nullptr;
    }
    return std::make_unique<Term>(std::move(*pty), cols, rows);
  }
  // Runs a command at the shell and waits for what it printed; the marker keeps the typed line's
  // echo from matching.
  void RunAndExpect(Term& t, const std::string& command, const std::string& want) {
    const size_t from = t.Output().size();
    t.Type(command + "; echo done-$((40+2))\r");
    const size_t end = t.WaitFor("done-42", from);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(t.Output().substr(from, end - from).find(want), std::string::npos) << command;
  }
  std::vector<std::string> LogLines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.message.starts_with(prefix)) out.push_back(l.message);
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<base::MemorySink> sink_;
};

TEST(ChildEnv, Rules) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string exe_dir, term;
    std::vector<std::string> want;
  };
  const std::vector<std::string> fixed = {"TERM=xterm-256color", "TERM_PROGRAM=kitty"};
  auto with_fixed = [&](std::vector<std::string> v) {
    v.insert(v.end(), fixed.begin(), fixed.end());
    return v;
  };
  const Case cases[] = {
      {"TERM and TERM_PROGRAM give way to the fixed pair at the end",
       {"TERM=dumb", "A=1", "TERM_PROGRAM=other", "TERM_PROGRAM_VERSION=3", "B=2"},
       "",
       "",
       with_fixed({"A=1", "TERM_PROGRAM_VERSION=3", "B=2"})},
      {"only the exact upper-case names are dropped",
       {"term=x", "TERMINFO=/t", "Term_Program=y"},
       "",
       "",
       with_fixed({"term=x", "TERMINFO=/t", "Term_Program=y"})},
      {"the folder joins PATH",
       {"PATH=/usr/bin:/bin", "X=1"},
       "/opt/vantrel/bin",
       "",
       with_fixed({"PATH=/usr/bin:/bin:/opt/vantrel/bin", "X=1"})},
      {"a PATH that holds it already, with a trailing slash, is left",
       {"PATH=/opt/vantrel/bin/:/usr/bin"},
       "/opt/vantrel/bin",
       "",
       with_fixed({"PATH=/opt/vantrel/bin/:/usr/bin"})},
      {"in another case it is another folder",
       {"PATH=/OPT/vantrel/bin"},
       "/opt/vantrel/bin",
       "",
       with_fixed({"PATH=/OPT/vantrel/bin:/opt/vantrel/bin"})},
      {"trailing separators go before the folder is added",
       {"PATH=/usr/bin::"},
       "/opt/v/",
       "",
       with_fixed({"PATH=/usr/bin:/opt/v/"})},
      {"an empty PATH becomes the folder", {"PATH="}, "/opt/v", "", with_fixed({"PATH=/opt/v"})},
      {"no PATH: one is appended", {"A=1"}, "/opt/v", "", with_fixed({"A=1", "PATH=/opt/v"})},
      {"only the first PATH entry counts, and only the exact name",
       {"Path=/x", "PATH=/a", "PATH=/b"},
       "/opt/v",
       "",
       with_fixed({"Path=/x", "PATH=/a:/opt/v", "PATH=/b"})},
      {"entries holding a NUL are left out",
       {std::string("A=x\0y", 5), "B=2"},
       "",
       "",
       with_fixed({"B=2"})},
      {"the TERM override", {}, "", "screen", {"TERM=screen", "TERM_PROGRAM=kitty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChildEnv(c.env, c.exe_dir, c.term), c.want);
  }
}

TEST_F(PtyTest, ShellEchoesAndRunsWithTheFixedEnvironment) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  t->Type("echo round-$((20+3))-trip\r");
  EXPECT_NE(t->WaitFor("round-23-trip\r\n"), std::string::npos);
  RunAndExpect(*t, "echo \"$TERM $TERM_PROGRAM\"", "xterm-256color kitty");
  // 80 x 24 when no size is given; the shell's own folder is the one asked for.
  RunAndExpect(*t, "stty size", "24 80");
  RunAndExpect(*t, "pwd", dir_ + "\r\n");
  ASSERT_TRUE(t->pty().TTY().starts_with("/dev/pts/"));
  RunAndExpect(*t, "tty", t->pty().TTY() + "\r\n");
  const auto started = LogLines("pty: started pid=");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(" job=true jobErr=<nil> exe=/"), std::string::npos) << started[0];
}

TEST_F(PtyTest, EveryLineArrivesBeforeTheEnd) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  t->Type("seq 1 200000; exit\r");
  EXPECT_TRUE(base::Is(t->WaitEnd(), base::kEOF));
  // The numbers the terminal carried, in order, none missing: the last lines were written just
  // before the shell ended.
  const std::string out = t->Output();
  size_t at = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos) << base::Sprintf("%q", out.substr(0, 200));
  for (int want = 1; want <= 200000; ++want) {
    const size_t end = out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "the output stops before " << want;
    ASSERT_EQ(out.substr(at, end - at), std::to_string(want));
    at = end + 2;
  }
}

TEST_F(PtyTest, ResizeReachesProgramsAndForegroundNamesThem) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  RunAndExpect(*t, "true", "");
  EXPECT_EQ(t->pty().Foreground(), "");
  t->Resize(100, 30);
  RunAndExpect(*t, "stty size", "30 100");

  t->Type("sleep 100\r");
  t->ExpectForeground("sleep");
  EXPECT_NE(t->pty().ForegroundPgid(), t->pty().Pid());
  // Ctrl+C ends the program in front, not the shell.
  size_t mark = t->Output().size();
  t->Type("\x03");
  t->ExpectForeground("");
  t->WaitPrompt(mark);
  RunAndExpect(*t, "echo shell-$((1+1))-alive", "shell-2-alive");

  t->Type("vim -N -u NONE -i NONE\r");
  t->ExpectForeground("vim");
  // Typed once vim has taken the screen, as a person would.
  bool alt = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)t->Screen(&alt);
    if (alt) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(alt) << "vim never took the screen";
  t->Type(":echo &columns\r");
  // Replayed at the recorded sizes, the output shows vim's answer on its last row.
  std::string screen;
  while (std::chrono::steady_clock::now() < deadline) {
    screen = t->Screen(&alt);
    if (screen.substr(screen.rfind('\n') + 1) == "100") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(screen.substr(screen.rfind('\n') + 1), "100") << screen;
  EXPECT_TRUE(alt);
  mark = t->Output().size();
  t->Type(":q!\r");
  t->ExpectForeground("");
  t->WaitPrompt(mark);

  // The shell's newest child is named, not what runs under it...
  t->Type("sh -c 'sleep 30; true'\r");
  t->ExpectForeground("sh");
  mark = t->Output().size();
  t->Type("\x03");
  t->ExpectForeground("");
  t->WaitPrompt(mark);
  // ...and a job in the background counts as well.
  t->Type("sleep 300 & echo bg-$((5+5))\r");
  ASSERT_NE(t->WaitFor("bg-10"), std::string::npos);
  t->ExpectForeground("sleep");
  RunAndExpect(*t, "kill %1; wait", "");
  t->ExpectForeground("");

  const base::Error err = t->pty().Resize(70000, 10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("pty: 크기를 70000x10 로 못 바꿨다: ")) << err.Message();
  EXPECT_TRUE(t->pty().Resize(-1, 10));
  RunAndExpect(*t, "stty size", "30 100");
}

TEST_F(PtyTest, ChildHoldsNoDescriptorOfOurs) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  // ls itself holds the folder it lists as 3.
  RunAndExpect(*t, "echo fds: $(ls /proc/self/fd)", "fds: 0 1 2 3\r\n");
  // The keeper lives as long as the session and holds only its report pipe: no other terminal
  // or socket of ours outlives its close there.
  const pid_t keeper = internal::KeeperForTesting(t->pty());
  ASSERT_GT(keeper, 0);
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(keeper) + "/fd")) {
    held.push_back(fs::read_symlink(e.path()).string());
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].starts_with("pipe:")) << held[0];
}

TEST_F(PtyTest, PromptReportsTheFolderPercentEncoded) {
  if (!LoginShellIsBash()) GTEST_SKIP() << "the login shell is not bash: no prompt hook";
  const std::string odd = dir_ + "/a b%ç";
  fs::create_directory(odd);
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  const size_t from = t->Output().size();
  t->Type("cd 'a b%ç'\r");
  const std::string lead = "\x1b]7;file://";
  const size_t end = t->WaitFor("/a%20b%25%C3%A7\x1b\\", from);
  ASSERT_NE(end, std::string::npos);
  const std::string out = t->Output();
  const size_t start = out.rfind(lead, end) + lead.size();
  const std::string url = out.substr(start, end - 2 - start);
  const std::string host = url.substr(0, url.find('/'));
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(host, name);
  std::string path;
  for (size_t i = url.find('/'); i < url.size(); ++i) {
    if (url[i] == '%') {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  EXPECT_EQ(path, fs::canonical(odd).string());
}

TEST_F(PtyTest, GivenCommandsRunAsAskedWithoutTheHook) {
  Config cfg = Shell();
  cfg.args = {"-c", "echo \"[$0] ${PROMPT_COMMAND:-none}\""};
  auto t = Run(cfg);
  ASSERT_TRUE(t);
  EXPECT_NE(t->WaitFor("] none"), std::string::npos);
  (void)t->WaitEnd();

  cfg = Shell();
  cfg.cmd = "sh";
  cfg.args = {"-c", "printf 'x%sy' \"$1\"", "sh", "a b"};
  t = Run(cfg);
  ASSERT_TRUE(t);
  EXPECT_NE(t->WaitFor("xa by"), std::string::npos);
}

// A program first, then the login shell with its prompt hook: the program's arguments arrive as
// they were given, quotes and all, and a Ctrl+C that ends the program leaves the shell to come.
TEST_F(PtyTest, ThenShellRunsTheProgramFirst) {
  if (!LoginShellIsBash()) GTEST_SKIP() << "the login shell is not bash: no prompt hook";
  Config cfg = Shell();
  cfg.cmd = "sh";
  cfg.args = {"-c", "printf '<%s>' \"$0\" \"$@\"; echo; trap 'exit 130' INT; sleep 1001", "it's",
              "a b", "$HOME;"};
  cfg.then_shell = true;
  auto t = Run(cfg);
  ASSERT_TRUE(t);
  const size_t at = t->WaitFor("<it's><a b><$HOME;>");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(base::testwait::Eventually([] { return Running({"sleep", "1001"}).size() == 1; }));
  t->Type("\x03");
  t->Type("echo then-$((6*7))\r");
  EXPECT_NE(t->WaitFor("then-42", at), std::string::npos);
  EXPECT_NE(t->WaitFor("\x1b]7;file://", at), std::string::npos);
}

TEST_F(PtyTest, CloseEndsTheWholeSessionOnce) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  const pid_t sid = t->pty().Pid();
  t->Type("sleep 1000 & nohup sleep 1001 >/dev/null 2>&1 & sleep 1002 | cat & echo bg-$((3*3))\r");
  ASSERT_NE(t->WaitFor("bg-9"), std::string::npos);
  EXPECT_GE(SessionProcesses(sid).size(), 5u);
  // The session and the watcher may both close; the work is done once.
  std::thread other([&] { EXPECT_FALSE(t->pty().Close()); });
  EXPECT_FALSE(t->pty().Close());
  other.join();
  (void)t->WaitEnd();
  // Every one of them is reaped by the keeper.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!SessionProcesses(sid).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(SessionProcesses(sid).empty());
  EXPECT_EQ(LogLines("pty: closing pid=").size(), 1u);
  EXPECT_EQ(LogLines("pty: closed pid=").size(), 1u);
  EXPECT_EQ(t->pty().Foreground(), "");
  EXPECT_TRUE(base::Is(t->pty().Write("late"), kErrClosed));
  EXPECT_TRUE(base::Is(t->pty().Resize(80, 24), kErrClosed));
}

// A process that started a session of its own, and one whose parent ended first, still belong
// to the terminal: Close ends them. Nothing that our own process waits for is taken from it
// meanwhile.
// A released terminal lets go without ending or signalling anything; adopted from its ticket,
// the same child on the same terminal goes on, and the adopted one's Close ends it and its keeper.
TEST_F(PtyTest, ReleasedTerminalIsAdoptedWithTheSameChild) {
  Config cfg;
  cfg.cmd = "cat";
  cfg.env = EnvWith({});
  auto t = Run(cfg);
  ASSERT_TRUE(t);
  const pid_t pid = t->pty().Pid();
  const std::string tty = t->pty().TTY();
  t->Type("one\n");
  ASSERT_NE(t->WaitFor("one"), std::string::npos);

  auto* r = dynamic_cast<Releaser*>(&t->pty());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->Released());
  // A failed duplication changes nothing: the terminal stays ours and running.
  for (int index : {0, 1}) {
    internal::FailDupForTesting(index);
    base::Result<Ticket> failed = r->Release();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              base::Sprintf("pty: 넘길 핸들 %d 를 복제 못 했다: too many open files", index));
    EXPECT_FALSE(r->Released());
    t->Type("still-" + std::to_string(index) + "\n");
    ASSERT_NE(t->WaitFor("still-" + std::to_string(index)), std::string::npos);
  }
  base::Result<Ticket> ticket = r->Release();
  ASSERT_TRUE(ticket) << ticket.error().Message();
  EXPECT_TRUE(r->Released());
  EXPECT_EQ(ticket->pid, pid);
  EXPECT_EQ(ticket->keeper, internal::KeeperForTesting(t->pty()));
  EXPECT_TRUE(base::Is(t->WaitEnd(), kErrClosed));
  EXPECT_TRUE(base::Is(r->Release().error(), kErrClosed));
  EXPECT_TRUE(base::Is(t->pty().Write("x"), kErrClosed));
  EXPECT_EQ(t->pty().Foreground(), "");
  EXPECT_EQ(::kill(pid, 0), 0) << "the child must run on";
  EXPECT_EQ(LogLines("pty: released pid=" + std::to_string(pid)).size(), 1u);
  EXPECT_TRUE(LogLines("pty: clos").empty());

  base::Result<std::shared_ptr<Pty>> adopted = Adopt(*ticket, pid);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ((*adopted)->TTY(), tty);
  EXPECT_EQ((*adopted)->Pid(), pid);
  EXPECT_EQ(LogLines("pty: adopted pid=" + std::to_string(pid) + " job=true").size(), 1u);
  for (int fd : {ticket->master, ticket->status}) EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  {
    // The same cat answers; the adopted Close ends it and reaps the keeper, our own child.
    Term t2(std::move(*adopted), 80, 24);
    t2.Type("two\n");
    ASSERT_NE(t2.WaitFor("two"), std::string::npos);
  }
  EXPECT_EQ(LogLines("pty: closing pid=").size(), 1u);
}

// A ticket that cannot be stood up is ended whole: the child and everything it started, and the
// keeper, our own child here, reaped.
TEST_F(PtyTest, DiscardedTicketEndsItsTerminal) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  t->Type("sleep 4248 & echo bg-$((2*4))\r");
  ASSERT_NE(t->WaitFor("bg-8"), std::string::npos);
  // The echo can come before the background job has become sleep.
  ASSERT_TRUE(base::testwait::Eventually([] { return Running({"sleep", "4248"}).size() == 1; }));
  base::Result<Ticket> ticket = dynamic_cast<Releaser&>(t->pty()).Release();
  ASSERT_TRUE(ticket);
  Discard(*ticket);
  EXPECT_EQ(ticket->master, 0);
  EXPECT_EQ(ticket->status, 0);
  EXPECT_TRUE(Running({"sleep", "4248"}).empty());
  // The Term's end waits for the child and the keeper to be reaped.
}

TEST(PtyAdopt, RefusesATicketWithAnEmptyField) {
  struct Case {
    Ticket t;
    std::string want;
  };
  const Case cases[] = {
      {{5, 0, 1, 2}, "pty: 넘겨받은 표가 비었다(master=0x5 status=0x0 keeper=0x1 pid=0x2)"},
      {{0, 7, 1, 2}, "pty: 넘겨받은 표가 비었다(master=0x0 status=0x7 keeper=0x1 pid=0x2)"},
      {{5, 7, 0, 0x1f}, "pty: 넘겨받은 표가 비었다(master=0x5 status=0x7 keeper=0x0 pid=0x1f)"},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Pty>> got = Adopt(c.t, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(PtyTest, CloseEndsProcessesThatLeftTheSessionOrLostTheirParent) {
  auto t = Run(Shell());
  ASSERT_TRUE(t);
  const pid_t sid = t->pty().Pid();
  const std::string tag = std::to_string(::getpid());
  const std::vector<std::string> left = {"sleep", "777." + tag};
  const std::vector<std::string> orphan = {"sleep", "778." + tag};
  t->Type("setsid sleep 777." + tag + " & (sleep 778." + tag + " &); echo gone-$((6*7))\r");
  ASSERT_NE(t->WaitFor("gone-42"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while ((Running(left).size() != 1 || Running(orphan).size() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(Running(left).size(), 1u);
  ASSERT_EQ(Running(orphan).size(), 1u);
  const std::vector<pid_t> pids = {Running(left)[0], Running(orphan)[0]};
  const std::vector<pid_t> in_session = SessionProcesses(sid);
  EXPECT_EQ(std::count(in_session.begin(), in_session.end(), pids[0]), 0)
      << "the first left the session";
  std::vector<base::Fd> handles;
  for (pid_t pid : pids) {
    handles.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(handles.back().valid());
  }

  base::proc::Options run;
  run.argv = {"sh", "-c", "exit 7"};
  const base::proc::Outcome out = base::proc::Run(base::Background(), run);
  EXPECT_EQ(out.status.code, 7) << out.err.Message();

  EXPECT_FALSE(t->pty().Close());
  (void)t->WaitEnd();
  for (size_t i = 0; i < handles.size(); ++i) {
    pollfd p{handles[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kPatience / 1ms)), 1) << pids[i] << " survived";
    ExpectReaped(pids[i]);
  }
}

TEST_F(PtyTest, CloseRacingTheWatcherLogsOnce) {
  for (int i = 0; i < 10; ++i) {
    sink_->Clear();
    Config cfg;
    cfg.cmd = "true";
    auto t = Run(cfg);
    ASSERT_TRUE(t);
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    EXPECT_FALSE(t->pty().Close());
    (void)t->WaitEnd();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (LogLines("pty: child exited").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(LogLines("pty: child exited").size(), 1u);
    EXPECT_EQ(LogLines("pty: closing pid=").size(), 1u);
    EXPECT_EQ(LogLines("pty: closed pid=").size(), 1u);
  }
}

TEST_F(PtyTest, CloseWakesABlockedRead) {
  Config cfg;
  cfg.cmd = "sleep";
  cfg.args = {"100"};
  auto pty = Start(cfg);
  ASSERT_TRUE(pty) << pty.error().Message();
  std::thread reader([&] {
    uint8_t buf[64];
    while ((*pty)->Read(buf)) {
    }
  });
  std::this_thread::sleep_for(50ms);  // the reader is inside Read, or about to be
  EXPECT_FALSE((*pty)->Close());
  reader.join();
  uint8_t buf[8];
  EXPECT_FALSE((*pty)->Read(buf));
  ExpectReaped((*pty)->Pid());
}

TEST_F(PtyTest, ExitCodesAreLogged) {
  for (const auto& [script, want] : std::vector<std::pair<std::string, std::string>>{
           {"exit 3", "err=pty: 자식이 3 로 끝났다"},
           {"exit 0", "err=<nil>"},
           {"kill -9 $$", "err=pty: 자식이 137 로 끝났다"}}) {
    sink_->Clear();
    Config cfg;
    cfg.cmd = "sh";
    cfg.args = {"-c", script};
    auto t = Run(cfg);
    ASSERT_TRUE(t);
    (void)t->WaitEnd();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (LogLines("pty: child exited").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const auto lines = LogLines("pty: child exited");
    ASSERT_EQ(lines.size(), 1u) << script;
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
  }
}

TEST_F(PtyTest, StartFailures) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // the start of the message
  };
  Config missing;
  missing.cmd = "no-such-program-here";
  Config not_executable;
  not_executable.cmd = dir_ + "/plain";
  std::ofstream(not_executable.cmd) << "not a program\n";
  fs::permissions(not_executable.cmd, fs::perms::owner_read | fs::perms::owner_write);
  Config bad_dir;
  bad_dir.cmd = "true";
  bad_dir.dir = "/no/such/folder";
  Config nul_arg;
  nul_arg.cmd = "true";
  nul_arg.args = {std::string("a\0b", 3)};
  Config nul_dir;
  nul_dir.cmd = "true";
  nul_dir.dir = std::string("/tmp\0x", 6);
  Config huge;
  huge.cmd = "true";
  huge.cols = 70000;
  const Case cases[] = {
      {"no such program", missing,
       "pty: \"no-such-program-here\" 를 못 찾았다: exec: \"no-such-program-here\": executable "
       "file not found in $PATH"},
      {"not a program", not_executable,
       base::Sprintf("pty: %q 를 못 띄웠다: fork/exec %s: permission denied", not_executable.cmd,
                     not_executable.cmd)},
      {"no such folder", bad_dir,
       "pty: \"true\" 를 못 띄웠다: chdir /no/such/folder: no such file or directory"},
      {"a NUL in an argument", nul_arg, "pty: 명령줄을 못 만들었다: "},
      {"a NUL in the folder", nul_dir, "pty: 시작 자리를 못 바꿨다: "},
      {"a size the terminal cannot hold", huge, "pty: 의사 콘솔을 못 만들었다: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = Start(c.cfg);
    ASSERT_FALSE(pty);
    EXPECT_TRUE(pty.error().Message().starts_with(c.want)) << pty.error().Message();
  }
  EXPECT_TRUE(LogLines("pty: started").empty());
}

TEST_F(PtyTest, TraceLogsWritesAndWarnsOnce) {
  Config cfg;
  cfg.cmd = "cat";
  auto t = Run(cfg);
  ASSERT_TRUE(t);
  t->Type("quiet\r");
  EXPECT_TRUE(LogLines("pty: -> child").empty());
  internal::SetTraceForTesting(true);
  t->Type("ab\r");
  t->Type("cd\r");
  internal::SetTraceForTesting(false);
  EXPECT_EQ(LogLines("pty: -> child"),
            (std::vector<std::string>{"pty: -> child 3 bytes: \"ab\\r\"",
                                      "pty: -> child 3 bytes: \"cd\\r\""}));
  EXPECT_EQ(LogLines(std::string("pty: ") + std::string(kTraceEnv)).size(), 1u);
  EXPECT_NE(t->WaitFor("cd"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::pty
