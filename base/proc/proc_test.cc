#include "base/proc/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "gtest/gtest.h"

namespace vantrel::base::proc {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "proc_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> OpenFds(const std::string& dir = "/proc/self/fd") {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

bool GoneOrZombieNow(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// True once pid is gone or only a zombie waiting for whoever adopted it (a signal is delivered
// a moment after kill returns).
bool GoneOrZombie(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (GoneOrZombieNow(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Fails unless pid is gone (or a zombie) by now, and ends it if it is not. A pid that is gone is
// never signalled: the kernel may already have given it to another process (or a thread of
// one), which the signal would kill.
void EndOrFail(pid_t pid) {
  if (GoneOrZombie(pid)) return;
  ADD_FAILURE() << "process " << pid << " outlived its group";
  ::kill(pid, SIGKILL);
}

Outcome RunArgs(std::vector<std::string> argv) {
  Options options;
  options.argv = std::move(argv);
  return proc::Run(Background(), options);
}

TEST(ProcTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {{"true"}, 0, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, 0, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, -1, SIGKILL, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Outcome out = RunArgs(c.argv);
    EXPECT_TRUE(out.started);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.signal, c.signal);
    EXPECT_FALSE(out.timed_out || out.canceled || out.held);
    if (c.text.empty()) {
      EXPECT_TRUE(out.Ok()) << out.err.Message();
      EXPECT_FALSE(out.Failure());
    } else {
      EXPECT_EQ(out.err.Message(), c.text);
      const ExitError* exit = As<ExitError>(out.err);
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(exit->Status().code, c.code);
    }
  }
}

// With SIGCHLD ignored the kernel reaps our children itself; a run must still end, and say that
// the exit status was lost rather than report success.
TEST(ProcTest, ChildReapedElsewhereEndsTheRun) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto run = std::async(std::launch::async, [] { return RunArgs({"sh", "-c", "echo hi"}); });
  bool ended = run.wait_for(10s) == std::future_status::ready;
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(ended) << "the run never noticed that its program had ended";
  Outcome out = run.get();
  EXPECT_TRUE(out.started);
  EXPECT_EQ(out.stdout_data, "hi\n");
  EXPECT_EQ(out.status.code, -1);
  EXPECT_EQ(out.err.Message(), "wait: no child processes");
}

TEST(ProcTest, CapturesStreamsApartOrTogether) {
  Options options;
  options.argv = {"sh", "-c", "echo out1; echo err1 >&2; echo out2"};
  Outcome apart = proc::Run(Background(), options);
  EXPECT_EQ(apart.stdout_data, "out1\nout2\n");
  EXPECT_EQ(apart.stderr_data, "err1\n");

  options.combine_output = true;
  Outcome together = proc::Run(Background(), options);
  EXPECT_EQ(together.stdout_data, "out1\nerr1\nout2\n");
  EXPECT_EQ(together.stderr_data, "");
}

TEST(ProcTest, OutputPastTheCapIsCountedNotKept) {
  Options options;
  options.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 70000 /dev/zero >&2"};
  options.stdout_cap = 1 << 20;
  options.stderr_cap = 1000;
  Outcome out = proc::Run(Background(), options);
  ASSERT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_EQ(out.stdout_data.size(), 1u << 20);
  EXPECT_EQ(out.stdout_dropped, 3000000u - (1u << 20));
  EXPECT_EQ(out.stderr_data.size(), 1000u);
  EXPECT_EQ(out.stderr_dropped, 69000u);
}

TEST(ProcTest, FailureTextHasCommandLineAndTrimmedOutput) {
  Outcome said = RunArgs({"sh", "-c", "echo '  oops  ' >&2; exit 1"});
  EXPECT_EQ(said.Failure().Message(), "sh -c \"echo '  oops  ' >&2; exit 1\": exit status 1: oops");
  EXPECT_TRUE(Is(said.Failure(), said.err));

  Outcome quiet = RunArgs({"sh", "-c", "exit 2"});
  EXPECT_EQ(quiet.Failure().Message(), "sh -c \"exit 2\": exit status 2");
  EXPECT_EQ(CommandFailure("plumbing: ip route add 10.0.0.0/8", quiet, " \n").Message(),
            "plumbing: ip route add 10.0.0.0/8: exit status 2");

  Outcome only_stdout = RunArgs({"sh", "-c", "echo from-stdout; exit 4"});
  EXPECT_EQ(only_stdout.Failure().Message(),
            "sh -c \"echo from-stdout; exit 4\": exit status 4: "
            "from-stdout");
}

TEST(ProcTest, QuoteArgOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"ip", "ip"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"name=vantrel0", "name=vantrel0"},
      {"a b", "\"a b\""},
      {"", "\"\""},
      {"a;b", "\"a;b\""},
      {"$HOME", "\"$HOME\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(QuoteArg(arg), want);
}

TEST(ProcTest, ArgumentsReachTheProgramLiterally) {
  Outcome out = RunArgs({"printf", "%s|", "a;b", "$HOME", "`id`", "x && y", "*", "'q'"});
  ASSERT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_EQ(out.stdout_data, "a;b|$HOME|`id`|x && y|*|'q'|");
}

TEST(ProcTest, EnvironmentAndDirectory) {
  TempDir dir;
  Options options;
  options.argv = {"/usr/bin/env"};
  options.env = std::vector<std::string>{"FOO=bar", "EMPTY="};
  Outcome out = proc::Run(Background(), options);
  EXPECT_EQ(out.stdout_data, "FOO=bar\nEMPTY=\n");

  ::setenv("PROC_TEST_INHERITED", "yes", 1);
  options.env.reset();
  options.argv = {"sh", "-c", "echo $PROC_TEST_INHERITED; pwd"};
  options.dir = dir.path();
  out = proc::Run(Background(), options);
  EXPECT_EQ(out.stdout_data, "yes\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcTest, StandardInput) {
  Options options;
  options.argv = {"cat"};
  options.stdin_data = "hello\nworld";
  Outcome out = proc::Run(Background(), options);
  EXPECT_EQ(out.stdout_data, "hello\nworld");

  // Without stdin_data the program reads an empty /dev/null, never our own input.
  options.stdin_data.reset();
  out = proc::Run(Background(), options);
  EXPECT_TRUE(out.Ok());
  EXPECT_EQ(out.stdout_data, "");

  // A program that stops reading early leaves a broken pipe behind, which must not end us.
  options.argv = {"head", "-c", "5"};
  options.stdin_data = std::string(4 << 20, 'x');
  out = proc::Run(Background(), options);
  EXPECT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_EQ(out.stdout_data, "xxxxx");
}

// A $PATH entry that is empty or relative names whatever directory we happen to be in; a
// program found through one is refused, as Go refuses it, instead of being run.
TEST(ProcTest, ProgramFoundRelativeToTheCurrentDirectoryIsRefused) {
  TempDir dir;
  const std::string name = "vantrel-proc-dot-probe";
  { std::ofstream(dir.path() + "/" + name) << "#!/bin/sh\necho ran\n"; }
  ASSERT_EQ(::chmod((dir.path() + "/" + name).c_str(), 0755), 0);
  std::string old_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const std::string path : {":/usr/bin:/bin", ".:/usr/bin:/bin", "/usr/bin::/bin"}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path.c_str(), 1);
    Outcome out = RunArgs({name});
    EXPECT_FALSE(out.started);
    EXPECT_TRUE(Is(out.err, kErrDot));
    EXPECT_EQ(out.err.Message(),
              "exec: \"" + name + "\": cannot run executable found relative to current directory");
    EXPECT_EQ(out.stdout_data, "");
  }
  // A name with a slash is the caller's explicit choice and runs.
  ::setenv("PATH", old_path.c_str(), 1);
  Outcome explicit_run = RunArgs({"./" + name});
  EXPECT_TRUE(explicit_run.Ok()) << explicit_run.err.Message();
  EXPECT_EQ(explicit_run.stdout_data, "ran\n");
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(ProcTest, StartFailures) {
  TempDir dir;
  Outcome missing = RunArgs({"no-such-program-vantrel"});
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(Is(missing.err, kErrNotFound));
  EXPECT_EQ(missing.err.Message(),
            "exec: \"no-such-program-vantrel\": executable file not found in $PATH");

  Outcome bad_path = RunArgs({dir.path() + "/nothing"});
  EXPECT_FALSE(bad_path.started);
  EXPECT_EQ(bad_path.err.Message(),
            "fork/exec " + dir.path() + "/nothing: no such file or directory");

  Options options;
  options.argv = {"true"};
  options.dir = dir.path() + "/absent";
  Outcome bad_dir = proc::Run(Background(), options);
  EXPECT_FALSE(bad_dir.started);
  EXPECT_EQ(bad_dir.err.Message(), "chdir " + dir.path() + "/absent: no such file or directory");

  Outcome empty = RunArgs({});
  EXPECT_FALSE(empty.started);
  EXPECT_TRUE(empty.err);
}

TEST(ProcTest, NoDescriptorLeaks) {
  std::set<std::string> before = OpenFds();
  // The child sees its three streams and the directory ls opened, nothing of ours.
  Outcome out = RunArgs({"ls", "/proc/self/fd"});
  ASSERT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_EQ(out.stdout_data, "0\n1\n2\n3\n");
  Options options;
  options.argv = {"cat"};
  options.stdin_data = "x";
  proc::Run(Background(), options);
  RunArgs({"no-such-program-vantrel"});
  EXPECT_EQ(OpenFds(), before);
}

// Waits until the program has written its file, so the deadline meets it running.
void AwaitFile(const std::string& path) {
  std::error_code err;
  while (std::filesystem::file_size(path, err) == 0 || err) std::this_thread::sleep_for(2ms);
}

// The deadline runs on a virtual clock: the test moves it until the run notices.
Outcome RunToDeadline(Options options, const std::string& ready) {
  VirtualClock clock;
  options.timeout = 20s;
  options.clock = &clock;
  Outcome out;
  auto done = std::make_shared<Signal>();
  TaskHandle task = Go("run", [&, done] {
    out = proc::Run(Background(), options);
    done->Raise();
  });
  AwaitFile(ready);
  while (!done->WaitFor(5ms)) clock.Advance(20s);
  task.Join();
  return out;
}

TEST(ProcTest, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  std::string ready = dir.path() + "/pid";
  Options options;
  options.argv = {"sh", "-c", "sleep 100 & echo $! > \"$0\"; wait", ready};
  Outcome out = RunToDeadline(options, ready);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.canceled);
  EXPECT_TRUE(Is(out.err, kDeadlineExceeded));
  EXPECT_EQ(out.status.signal, SIGTERM);
  EXPECT_TRUE(GoneOrZombie(std::stoi(ReadFile(ready))));
  EXPECT_EQ(out.Failure().Message(), "sh -c \"sleep 100 & echo $! > \\\"$0\\\"; wait\" " +
                                         QuoteArg(ready) +
                                         ": stopped before it answered: context deadline exceeded");
}

TEST(ProcTest, GroupMembersIgnoringTermAreKilled) {
  TempDir dir;
  std::string ready = dir.path() + "/ready";
  Options options;
  // The shell and its sleep ignore SIGTERM, and the sleep holds the output open: only the
  // SIGKILL after the grace ends them. What it said is out before it says it is ready: the
  // deadline meets it at once after that.
  options.argv = {"sh", "-c", "trap '' TERM; echo said; echo ready > \"$0\"; sleep 100", ready};
  options.kill_grace = 50ms;
  Outcome out = RunToDeadline(options, ready);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.held);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.Failure().Message(),
            "sh -c \"trap '' TERM; echo said; echo ready > \\\"$0\\\"; "
            "sleep 100\" " +
                QuoteArg(ready) + ": context deadline exceeded: said");
}

TEST(ProcTest, CancelThroughContext) {
  TempDir dir;
  std::string ready = dir.path() + "/ready";
  auto [ctx, cancel] = WithCancel(Background());
  Options options;
  options.argv = {"sh", "-c", "touch \"$0\"; sleep 100", ready};
  Outcome out;
  TaskHandle task = Go("run", [&, ctx = ctx] { out = proc::Run(ctx, options); });
  while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
  cancel();
  task.Join();
  EXPECT_TRUE(out.canceled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_TRUE(Is(out.err, kCanceled));
  EXPECT_EQ(out.Failure().Message(), "sh -c \"touch \\\"$0\\\"; sleep 100\" " + QuoteArg(ready) +
                                         ": no longer waited for: context "
                                         "canceled");

  // A context that is already done starts nothing.
  Outcome late = proc::Run(ctx, options);
  EXPECT_FALSE(late.started);
  EXPECT_TRUE(late.canceled);
}

TEST(ProcTest, OutputHeldOpenAfterExitIsCutOff) {
  Options options;
  options.argv = {"sh", "-c", "sleep 100 & echo $!"};
  options.wait_delay = 100ms;
  Outcome out = proc::Run(Background(), options);
  EXPECT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_TRUE(out.held);
  EXPECT_FALSE(out.timed_out || out.canceled);
  pid_t background = std::stoi(out.stdout_data);
  // What held the output was ended with the group.
  EndOrFail(background);

  // The time limit passes while the output is held: the wait ends there, not after the delay,
  // and the result says the limit cut it short.
  options.timeout = 200ms;
  options.wait_delay = 60s;
  out = proc::Run(Background(), options);
  EXPECT_TRUE(out.Ok()) << out.err.Message();
  EXPECT_TRUE(out.held);
  EXPECT_TRUE(out.timed_out);
  EXPECT_LT(out.elapsed, 30s);
  background = std::stoi(out.stdout_data);
  EndOrFail(background);
}

TEST(ProcTest, DetachedRunsInItsOwnSessionAndReportsItsExit) {
  TempDir dir;
  int out_fd = ::open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int err_fd = ::open((dir.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  DetachedOptions options;
  options.stdout_fd = out_fd;
  options.stderr_fd = err_fd;
  options.dir = dir.path();
  Result<Detached> job =
      SpawnDetached({"sh", "-c", "echo out; echo err >&2; pwd >&2; exit 7"}, options);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_TRUE(job) << job.error().Message();
  Result<ExitStatus> status = job->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(ReadFile(dir.path() + "/out"), "out\n");
  EXPECT_EQ(ReadFile(dir.path() + "/err"),
            "err\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(job->Wait());

  Result<Detached> sleeper = SpawnDetached({"sleep", "100"});
  ASSERT_TRUE(sleeper);
  pid_t pid = sleeper->Pid();
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(sleeper->Wait()->signal, SIGKILL);

  EXPECT_TRUE(Is(SpawnDetached({"no-such-program-vantrel"}).error(), kErrNotFound));
}

// Passed descriptors arrive as 3, 4, ... in the order given, wherever they sat here (one at a
// number another is moved to), and nothing else of ours comes along.
TEST(ProcTest, DetachedGetsThePassedDescriptorsAndNoOthers) {
  TempDir dir;
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // A stray descriptor without close-on-exec stays behind.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::write(a[1], "to-3\n", 5), 5);
  ::close(a[1]);
  const int out_fd = ::open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  DetachedOptions options;
  options.stdout_fd = out_fd;
  options.pass = {a[0], b[1]};
  Result<Detached> job = SpawnDetached(
      {"sh", "-c", "read l <&3; echo \"$l\" >&4; ls /proc/self/fd | sort -n | tr '\\n' ' '"},
      options);
  ::close(out_fd);
  ::close(a[0]);
  ::close(b[1]);
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_EQ(job->Wait()->code, 0);
  char got[16] = {};
  EXPECT_EQ(::read(b[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "to-3\n");
  ::close(b[0]);
  ::close(stray);
  // 0 to 4, and the one ls reads /proc/self/fd through.
  Result<std::string> fds = ReadFile(dir.path() + "/out");
  ASSERT_TRUE(fds);
  EXPECT_EQ(*fds, "0 1 2 3 4 5 ");
}

TEST(ProcTest, DetachedOutlivesItsStarter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    Result<Detached> job = SpawnDetached({"sleep", "100"});
    pid_t pid = job ? job->Pid() : -1;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(starter, &wstatus, 0), starter);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(GoneOrZombieNow(pid));
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vantrel::base::proc
