// The screen on a real pseudo-terminal: raw mode and its restoration (on Fini, on SIGTERM, on a
// crash), keys and resizes as events, posts from other tasks, and the end of events.
#include "term/display/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "term/display/tty.h"

namespace vantrel::display {
namespace {

using namespace std::chrono_literals;

// The master side of a pseudo-terminal, read on a thread of its own so that the screen never
// waits for its output to be taken.
class PtyReader {
 public:
  explicit PtyReader(int master) : master_(master) {
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] {
      char buf[4096];
      while (true) {
        struct pollfd fds[2] = {{stop_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) return;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {  // the slave side is gone
          ended_ = true;
          return;
        }
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PtyReader() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    ssize_t ignored = ::write(stop_[1], "x", 1);
    (void)ignored;
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Once the program on the slave side has gone: waits up to 10 s of real time until everything
  // it wrote has been read (the kernel hands pty output on a moment later), then stops.
  void StopAtTheEnd() {
    for (int i = 0; i < 1000 && !ended_; ++i) std::this_thread::sleep_for(10ms);
    Stop();
  }
  // Waits up to 10 s of real time for text to appear.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Got().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int master_;
  int stop_[2];
  std::mutex mu_;
  std::string got_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

tcflag_t LocalFlags(int fd) {
  struct termios t {};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t.c_lflag;
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

KeyEvent NextKey(Screen& s) {
  std::optional<Event> ev = s.PollEvent();
  EXPECT_TRUE(ev.has_value());
  if (!ev) return {};
  auto* k = std::get_if<KeyEvent>(&*ev);
  EXPECT_NE(k, nullptr);
  return k ? *k : KeyEvent{};
}

TEST(Screen, RawModeWhileInitialisedAndRestoredByFini) {
  Pty pty(80, 24);
  PtyReader reader(pty.master);
  ASSERT_TRUE(LocalFlags(pty.slave) & ICANON);
  auto s = Screen::NewOnTerminal(pty.slave, ColorMode::kTrueColor);
  ASSERT_FALSE(s->Init());
  EXPECT_EQ(s->Width(), 80);
  EXPECT_EQ(s->Height(), 24);
  EXPECT_EQ(LocalFlags(pty.slave) & (ICANON | ECHO | ISIG), 0u);
  s->PutString(0, 0, "hello", Style{});
  s->Show();
  ASSERT_TRUE(reader.WaitFor("hello"));
  EXPECT_EQ(reader.Got().find(tty::kStartSequence), 0u);

  s->Fini();
  EXPECT_EQ(LocalFlags(pty.slave) & (ICANON | ECHO | ISIG), ICANON | ECHO | ISIG);
  ASSERT_TRUE(reader.WaitFor(std::string(tty::kRestoreSequence)));
  // Finalised: no event any more, and posts go nowhere.
  s->PostInterrupt(1);
  EXPECT_FALSE(s->PollEvent().has_value());
  s->Fini();
}

TEST(Screen, KeysAndResizesArriveAsEvents) {
  Pty pty(80, 24);
  PtyReader reader(pty.master);
  auto s = Screen::NewOnTerminal(pty.slave, ColorMode::kTrueColor);
  ASSERT_FALSE(s->Init());
  pty.Send("\x1b[15~\x02\x1b[17;2~\x1bx\x1b[Z\x7f");
  for (const char* name : {"F5", "Ctrl+B", "Shift+F6", "Alt+x", "Backtab", "Backspace"}) {
    EXPECT_EQ(NextKey(*s).Name(), name);
  }
  // A lone ESC becomes Escape after the short wait, without another key behind it.
  pty.Send("\x1b");
  EXPECT_TRUE(NextKey(*s).Is(kKeyEscape));

  struct winsize ws {};
  ws.ws_col = 40;
  ws.ws_row = 12;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  ASSERT_EQ(kill(getpid(), SIGWINCH), 0);  // as the kernel tells the terminal's foreground
  std::optional<Event> ev = s->PollEvent();
  ASSERT_TRUE(ev.has_value());
  auto* r = std::get_if<ResizeEvent>(&*ev);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->width, 40);
  EXPECT_EQ(r->height, 12);
  EXPECT_EQ(s->Width(), 40);
  EXPECT_EQ(s->Height(), 12);
  s->Fini();
}

// Posts from many tasks while the owner is busy: all of them arrive, each task's in its order,
// and no post waits.
TEST(Screen, PostsArriveInOrderAndAreNeverDropped) {
  auto s = Screen::NewMemory(10, 2);
  ASSERT_FALSE(s->Init());
  constexpr int kTasks = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) s->PostInterrupt(std::pair<int, int>(t, i));
    });
  }
  for (auto& t : tasks) t.join();
  std::map<int, int> next;
  for (int n = 0; n < kTasks * kEach; ++n) {
    std::optional<Event> ev = s->PollEvent();
    ASSERT_TRUE(ev.has_value());
    auto* in = std::get_if<InterruptEvent>(&*ev);
    ASSERT_NE(in, nullptr);
    auto [t, i] = std::any_cast<std::pair<int, int>>(in->data);
    ASSERT_EQ(i, next[t]++) << "task " << t;
  }
  // The owner waiting while another task posts: it wakes with the post.
  std::thread late([&s] {
    std::this_thread::sleep_for(20ms);
    s->PostInterrupt(std::string("late"));
  });
  std::optional<Event> ev = s->PollEvent();
  late.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::any_cast<std::string>(std::get<InterruptEvent>(*ev).data), "late");
  // A resize of a memory screen arrives the same way and takes effect when read.
  s->SetSize(30, 5);
  ev = s->PollEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<ResizeEvent>(*ev));
  EXPECT_EQ(s->Width(), 30);
  // Finalising wakes an owner that waits.
  std::thread fini([&s] {
    std::this_thread::sleep_for(20ms);
    s->Fini();
  });
  EXPECT_FALSE(s->PollEvent().has_value());
  fini.join();
}

TEST(Screen, AHangUpEndsTheEvents) {
  Pty pty(80, 24);
  auto s = Screen::NewOnTerminal(pty.slave, ColorMode::kTrueColor);
  {
    PtyReader reader(pty.master);
    ASSERT_FALSE(s->Init());
  }
  ::close(pty.master);
  pty.master = -1;
  EXPECT_FALSE(s->PollEvent().has_value());
  s->Fini();
}

// The probe program on a pseudo-terminal of its own, as a person's terminal runs a program.
struct Probe {
  pid_t pid = -1;
  int master = -1;
  explicit Probe(const char* mode) {
    struct winsize ws {};
    ws.ws_col = 60;
    ws.ws_row = 20;
    pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      execl(DISPLAY_PROBE, DISPLAY_PROBE, mode, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Probe() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    return status;
  }
};

// What the terminal was left with: the restoring sequence after the starting one, and cooked
// mode again.
void ExpectRestored(const std::string& out, int master) {
  const size_t start = out.find(tty::kStartSequence);
  ASSERT_NE(start, std::string::npos);
  EXPECT_NE(out.find(tty::kRestoreSequence, start), std::string::npos);
  EXPECT_EQ(LocalFlags(master) & (ICANON | ECHO), ICANON | ECHO);
}

TEST(Screen, ATerminatedProgramLeavesTheTerminalUsable) {
  Probe p("wait");
  ASSERT_GT(p.pid, 0);
  PtyReader reader(p.master);
  ASSERT_TRUE(reader.WaitFor("ready"));
  EXPECT_EQ(LocalFlags(p.master) & ICANON, 0u);
  ::write(p.master, "\x1b[1;5A", 6);
  ASSERT_TRUE(reader.WaitFor("Ctrl+Up."));
  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  int status = p.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  reader.StopAtTheEnd();
  ExpectRestored(reader.Got(), p.master);
}

TEST(Screen, ACrashLeavesTheTerminalUsable) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes the crash signal for its own report and never lets the program's
  // handler run; the other builds check the restore.
  GTEST_SKIP() << "the crash handler cannot be seen under ThreadSanitizer";
#endif
  Probe p("crash");
  ASSERT_GT(p.pid, 0);
  PtyReader reader(p.master);
  int status = p.Wait();
  // Killed by SIGSEGV, or ended by the address sanitizer's report of it.
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
  reader.StopAtTheEnd();
  EXPECT_NE(reader.Got().find("ready"), std::string::npos);
  ExpectRestored(reader.Got(), p.master);
}

TEST(Screen, ReturningFromTheProgramRestoresTheTerminal) {
  Probe p("wait");
  ASSERT_GT(p.pid, 0);
  PtyReader reader(p.master);
  ASSERT_TRUE(reader.WaitFor("ready"));
  ::write(p.master, "q", 1);
  int status = p.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  reader.StopAtTheEnd();
  ExpectRestored(reader.Got(), p.master);
}

TEST(Screen, WithoutATerminalTheErrorSaysSo) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(DISPLAY_PROBE, DISPLAY_PROBE, "notty", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(said, "open /dev/tty: no such device or address\n");
}

}  // namespace
}  // namespace vantrel::display
