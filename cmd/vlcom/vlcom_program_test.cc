// vlcom as a shell runs it: a copy of the launcher in a temporary folder beside a stub vantrel (a
// shell script whose first argument picks what it does), and beside the real vantrel on a
// terminal under tmux, where a question of vantrel is answered through the launcher.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/proc/proc.h"
#include "tests/fakedaemon/fixture.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::HasSubstr;

constexpr const char* kStub = R"(#!/bin/sh
case "$1" in
  status) exit "$2" ;;
  args) shift; for a in "$@"; do printf '<%s>\n' "$a"; done ;;
  term) kill -TERM $$ ;;
  trap) trap 'exit 3' INT QUIT; echo $PPID > "$2.new"; mv "$2.new" "$2"
        while :; do sleep 0.05; done ;;
  fds) exec ls /proc/self/fd ;;
  echo) read line; echo "out $line"; echo "err $line" >&2 ;;
esac
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadAllOf(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

struct Ended {
  int status = -1;  // the exit status; -1 when a signal ended the launcher itself
  std::string out, err;
};

// The launcher started in a process group of its own, its standard input holding `in`, its
// output and errors kept in memory files, and an extra descriptor 7 it must not pass on.
class Launch {
 public:
  Launch(const std::string& vlcom, const Args& args, const std::string& in = "") {
    const int in_fd = memfd_create("in", MFD_CLOEXEC);
    EXPECT_EQ(write(in_fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    lseek(in_fd, 0, SEEK_SET);
    out_ = memfd_create("out", MFD_CLOEXEC);
    err_ = memfd_create("err", MFD_CLOEXEC);
    const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_, 1);
    posix_spawn_file_actions_adddup2(&fa, err_, 2);
    posix_spawn_file_actions_adddup2(&fa, extra, 7);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> argv = {vlcom};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, vlcom.c_str(), &fa, &attr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in_fd);
    close(extra);
  }
  ~Launch() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  pid_t pid() const { return pid_; }

  Ended Wait() {
    Ended e;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        e.out = ReadAllOf(out_);
        e.err = ReadAllOf(err_);
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "vlcom did not end within 30 s";
    return e;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlcom_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    vlcom_ = dir_ + "/vlcom";
    fs::copy_file(VLCOM_BIN, vlcom_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Stub() {
    std::ofstream(dir_ + "/vantrel") << kStub;
    fs::permissions(dir_ + "/vantrel", fs::perms::owner_all);
  }
  Ended Run(const Args& args, const std::string& in = "") {
    Launch l(vlcom_, args, in);
    return l.Wait();
  }

  std::string dir_, vlcom_;
};

TEST_F(LauncherTest, TheStatusComesBackUnchanged) {
  Stub();
  for (int status : {0, 1, 2, 78, 255}) {
    const Ended e = Run({"status", std::to_string(status)});
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.err, "");
  }
  // A child ended by a signal: the status a shell gives it.
  EXPECT_EQ(Run({"term"}).status, 128 + SIGTERM);
}

TEST_F(LauncherTest, ArgumentsAndStreamsPassThrough) {
  Stub();
  Ended e = Run({"args", "a b", "\"quoted\"", "it's", "", "--config=/x y", "  "});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "<a b>\n<\"quoted\">\n<it's>\n<>\n<--config=/x y>\n<  >\n");

  e = Run({"echo"}, "typed line\n");
  EXPECT_EQ(e.out, "out typed line\n");
  EXPECT_EQ(e.err, "err typed line\n");

  // Descriptor 7 of the launcher stays behind; ls's own listing is descriptor 3.
  e = Run({"fds"});
  EXPECT_EQ(e.out, "0\n1\n2\n3\n");
}

TEST_F(LauncherTest, NoVantrelBesideIt) {
  const Ended e = Run({"status", "0"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "vantrel: could not start " + dir_ + "/vantrel: no such file or directory\n");
  EXPECT_EQ(e.out, "");

  // One without an execute bit, which even root may not run.
  std::ofstream(dir_ + "/vantrel") << "not a program";
  fs::permissions(dir_ + "/vantrel", fs::perms::owner_read | fs::perms::owner_write);
  const Ended denied = Run({});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "vantrel: could not start " + dir_ + "/vantrel: permission denied\n");
}

// The terminal's interrupt goes to the whole foreground group: the launcher lets the child decide
// and ends with the child's status.
TEST_F(LauncherTest, InterruptsAreTheChildsToHandle) {
  Stub();
  for (int sig : {SIGINT, SIGQUIT}) {
    const std::string ready = dir_ + "/ready-" + std::to_string(sig);
    Launch l(vlcom_, {"trap", ready});
    ASSERT_TRUE(base::testwait::Eventually([&] { return fs::exists(ready); }));
    EXPECT_EQ(std::stoi(ReadFile(ready)), l.pid());
    ASSERT_EQ(kill(-l.pid(), sig), 0);
    const Ended e = l.Wait();
    EXPECT_EQ(e.status, 3) << strsignal(sig);
  }
}

// Through the launcher, vantrel's question is asked and answered on the same terminal.
TEST(LauncherTerminalTest, AQuestionOfVantrelIsAnsweredThroughIt) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  fakedaemon::Fixture f;
  ASSERT_FALSE(f.err) << f.err.Message();
  char tmpl[] = "/tmp/vlcom_tty_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::copy_file(VLCOM_BIN, dir + "/vlcom");
  fs::create_symlink(VANTREL_BIN, dir + "/vantrel");
  const std::string sock = "vlcom-test-" + std::to_string(getpid());
  auto tmux = [&](Args args) {
    base::proc::Options o;
    o.argv = {"tmux", "-L", sock, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(30);
    return base::proc::Run(base::Background(), o);
  };
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    (void)tmux({"kill-server"});
    fs::remove_all(dir);
  }};
  auto pane = [&] { return tmux({"capture-pane", "-p"}).stdout_data; };
  auto shows = [&](const std::string& text) {
    return base::testwait::Eventually([&] { return pane().find(text) != std::string::npos; });
  };
  const std::string run = dir + "/vlcom offer-files off --config " + f.dir;
  ASSERT_TRUE(tmux({"new-session", "-d", "-x", "120", "-y", "30", "sh", "-c",
                    run + "; echo exit=$?; " + run + "; echo exit=$?; sleep 60"})
                  .Ok());
  // The pane is read without the blank after the question.
  const std::string question =
      "File pages other devices have open on this machine will close now. Continue? [y/N]";
  ASSERT_TRUE(shows(question)) << pane();
  ASSERT_TRUE(tmux({"send-keys", "n", "Enter"}).Ok());
  ASSERT_TRUE(shows("exit=1")) << pane();
  EXPECT_THAT(pane(), HasSubstr("vantrel: left as it was"));
  EXPECT_TRUE(f.daemon->Calls().empty());

  ASSERT_TRUE(base::testwait::Eventually([&] {
    const std::string p = pane();
    return p.find(question, p.find("exit=1")) != std::string::npos;
  })) << pane();
  ASSERT_TRUE(tmux({"send-keys", "y", "Enter"}).Ok());
  ASSERT_TRUE(shows("exit=0")) << pane();
  const std::vector<fakedaemon::Call> calls = f.daemon->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].route, "/offer-files");
  EXPECT_THAT(calls[0].body, HasSubstr("false"));
}

}  // namespace
}  // namespace vantrel
