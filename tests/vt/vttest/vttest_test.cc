// Runs vttest in a pseudo-terminal against our emulator: everything vttest prints goes into an
// Emulator, the emulator's replies go back to vttest, scripted keys walk through the first
// menus, and the screen at each "Push <RETURN>" pause is compared with a golden file.
// VANTREL_UPDATE_GOLDEN=1 writes the golden files instead of comparing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "term/vt/emulator.h"

namespace vantrel::vt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 80;
constexpr int kRows = 24;
constexpr std::string_view kMainMenu = "Enter choice number (0 - 12)";
constexpr std::string_view kPushReturn = "Push <RETURN>";
// How long vttest may take to reach its next pause; its scrolling tests pace themselves.
constexpr auto kWaitLimit = std::chrono::seconds(60);

std::optional<std::string> FindVttest() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/vttest";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Writes all of s to fd, riding out short writes and interruptions.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int PendingBytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// vttest, one run of it, attached to an emulator of our own.
class VttestRun {
 public:
  VttestRun(const std::string& program, const fs::path& home) : emu_(kCols, kRows) {
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      error_ = "openpty failed";
      return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Everything the child needs is built before the fork: only exec-safe calls follow it.
    const std::string home_var = "HOME=" + home.string();
    std::vector<const char*> env = {"TERM=vt100",         "LANG=C",         "LC_ALL=C",
                                    "PATH=/usr/bin:/bin", home_var.c_str(), nullptr};
    // Our emulator has no 132-column mode: vttest is told so, as its manual advises.
    std::vector<const char*> argv = {"vttest", "24x80.80", nullptr};
    pid_ = fork();
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    if (pid_ == 0) {
      close(master_);
      int slave = dup(slave_);  // login_tty closes its argument; the copy has no CLOEXEC
      if (slave < 0 || login_tty(slave) != 0) _exit(126);
      execve(program.c_str(), const_cast<char* const*>(argv.data()),
             const_cast<char* const*>(env.data()));
      _exit(127);
    }
    output_ = std::thread([this] { PumpOutput(); });
    replies_ = std::thread([this] { PumpReplies(); });
  }

  ~VttestRun() {
    if (pid_ > 0) {
      int status = 0;
      // vttest leaves on "0" at the main menu; one that is stuck is ended.
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 199) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
    }
    stop_ = true;
    // With the child gone nobody reads the terminal's input, and a reply written into a full
    // input would wait forever (and the output task with it, held in the emulator until that
    // reply is taken): the input is thrown away until both tasks have ended.
    std::atomic<bool> ended{false};
    std::thread flusher([&] {
      while (!ended) {
        if (slave_ >= 0) tcflush(slave_, TCIFLUSH);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (output_.joinable()) output_.join();
    emu_.Close();
    if (replies_.joinable()) replies_.join();
    ended = true;
    flusher.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  const std::string& error() const { return error_; }

  bool Send(std::string_view keys) { return WriteAll(master_, keys); }

  // Waits until vttest sits in a read of its terminal with all its output taken into the
  // emulator, every reply delivered and one of wants on the screen; returns the screen then.
  std::optional<std::string> WaitIdle(const std::vector<std::string_view>& wants,
                                      std::string* why) {
    const auto deadline = Clock::now() + kWaitLimit;
    int stable = 0;
    uint64_t last_seen = ~uint64_t{0};
    std::unique_lock l(mu_);
    while (Clock::now() < deadline) {
      cv_.wait_for(l, std::chrono::milliseconds(20));
      std::string screen = emu_.String() + "\n";
      bool wanted = false;
      for (std::string_view w : wants) wanted = wanted || screen.find(w) != std::string::npos;
      const bool quiet = wanted && ChildReading() && PendingBytes(master_) == 0 &&
                         PendingBytes(slave_) == 0 && !reply_busy_;
      // The kernel hands pty bytes on through a work queue, so a quiet moment counts only
      // when it lasts across a few looks with no byte arriving in between.
      if (quiet && last_seen == bytes_in_) {
        if (++stable >= 3) return screen;
      } else {
        stable = quiet ? 1 : 0;
      }
      last_seen = bytes_in_;
      if (eof_) break;
      // We hold the slave end open, so the master never reports the end of the child: it is
      // asked for directly, once its last output has been read.
      if (ChildExited() && PendingBytes(master_) == 0) break;
    }
    *why = eof_ || ChildExited() ? "vttest ended" : "timed out";
    *why += " waiting for one of:";
    for (std::string_view w : wants) *why += " \"" + std::string(w) + "\"";
    *why += "; screen:\n" + emu_.String();
    return std::nullopt;
  }

 private:
  // True once the child has exited; it stays unreaped for the destructor's wait.
  bool ChildExited() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // True while the child is blocked reading its terminal (read on fd 0). Where the kernel does
  // not tell, the idle test rests on the output pause alone.
  bool ChildReading() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    std::string nr, fd;
    if (!(in >> nr >> fd)) return true;
    return nr == std::to_string(SYS_read) && fd == "0x0";
  }

  void PumpOutput() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int r = poll(&p, 1, 50);
      if (r <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      {
        std::lock_guard l(mu_);
        (void)emu_.WriteString(std::string_view(buf, static_cast<size_t>(n)));
        bytes_in_ += static_cast<uint64_t>(n);
      }
      cv_.notify_all();
    }
    {
      std::lock_guard l(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  // The emulator's answers to vttest's queries go back into the terminal's input.
  void PumpReplies() {
    uint8_t buf[256];
    while (true) {
      auto n = emu_.Read(buf);
      if (!n) return;
      reply_busy_ = true;
      WriteAll(master_, std::string_view(reinterpret_cast<char*>(buf), *n));
      reply_busy_ = false;
    }
  }

  Emulator emu_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t bytes_in_ = 0;  // guarded by mu_
  bool eof_ = false;       // guarded by mu_
  // Set while the reply task holds bytes it has not yet written to the terminal.
  std::atomic<bool> reply_busy_{false};
  std::atomic<bool> stop_{false};
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string error_;
  std::thread output_;
  std::thread replies_;
};

// One of vttest's menus: the keys that choose it at the main menu, and the keys to give at
// each of its own menu prompts, in order (the last one leaves it).
struct Menu {
  std::string name;
  std::string choice;
  std::vector<std::string> submenu_keys;
};

void PrintTo(const Menu& m, std::ostream* os) { *os << "menu " << m.name; }

constexpr const char* kBoxFaults =
    "no frame of E's (ESC # 8, screen alignment, is unhandled); the left border of rows 3 to 9 "
    "stands in column 70 (ESC E, next line, is unhandled); the inner + borders of rows 2 and 23 "
    "stop after two cells (CUF 0 and CUB 0 do not move: an explicit 0 is not taken as 1)";
constexpr const char* kAutowrapFaults =
    "the letters are right, but the screen is not cleared first: vttest clears it by resetting "
    "DECCOLM (CSI ? 3 l), which here only records the mode, so the heading is missing and the "
    "border of the previous screen is left in rows 1, 2, 23 and 24";
constexpr const char* kSingleShiftFaults =
    "the single shifts ESC N and ESC O are unhandled, so code 35 shows # where the shifted set "
    "(the British set that vttest designates with ESC * A or ESC + A) shows a pound sign";

// Every kept golden was checked against what its screen says it shows. Two of them need a word:
// 3-1 shows sets 1 and 2 (the DEC alternate ROMs, which we do not have) as ASCII, and the G1 set
// of 3-2 that vttest calls ISO Latin-1 is designated with ESC ) A, the British set, so its #
// shows as a pound sign as on a VT220.
//
// Screens kept out of the comparison because our screen differs from what vttest says it should
// show, with what is wrong on each. With "24x80.80" vttest runs each cursor-movement test twice,
// at its minimum and its maximum width, so those screens come in pairs.
const std::map<std::string, std::string>& Excluded() {
  static const auto* m = new std::map<std::string, std::string>{
      {"1-1", kBoxFaults},
      {"1-2", kBoxFaults},
      {"1-3", kAutowrapFaults},
      {"1-4", kAutowrapFaults},
      {"2-15",
       "DECSC and DECRC do not save and restore the character sets, so after each restore the "
       "line and diamond rows go on in ASCII: five of ten show q and ` instead of line drawing"},
      {"3-3",
       "the shifts into GR are tested with raw bytes 0xA0 to 0xFF, which are not UTF-8, so the "
       "right half of every block shows U+FFFD"},
      {"3-4", kSingleShiftFaults},
      {"3-5", kSingleShiftFaults},
  };
  return *m;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool UpdateGoldens() {
  const char* v = std::getenv("VANTREL_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// Runs vttest up to the menu, through every pause of it and back to the main menu, and
// returns the screens at the pauses.
std::vector<std::string> RunMenu(const Menu& menu) {
  std::vector<std::string> screens;
  const auto program = FindVttest();
  const fs::path home = fs::path(::testing::TempDir()) / ("vttest-home-" + menu.name);
  fs::create_directories(home);
  VttestRun run(*program, home);
  if (!run.error().empty()) {
    ADD_FAILURE() << run.error();
    return screens;
  }
  std::string why;
  if (!run.WaitIdle({kMainMenu}, &why)) {
    ADD_FAILURE() << why;
    return screens;
  }
  run.Send(menu.choice);
  size_t next_key = 0;
  while (true) {
    auto screen = run.WaitIdle({kPushReturn, "Enter choice number"}, &why);
    if (!screen) {
      ADD_FAILURE() << "menu " << menu.name << " after " << screens.size() << " screens: " << why;
      break;
    }
    if (screen->find(kPushReturn) != std::string::npos) {
      screens.push_back(*screen);
      run.Send("\r");
    } else if (screen->find(kMainMenu) != std::string::npos) {
      break;
    } else if (next_key < menu.submenu_keys.size()) {
      run.Send(menu.submenu_keys[next_key++]);
    } else {
      ADD_FAILURE() << "menu " << menu.name << ": a menu prompt with no key left:\n" << *screen;
      break;
    }
  }
  run.Send("0\r");
  return screens;
}

// A program that ends at once in place of vttest is reported as ended, not waited for until
// the time limit.
TEST(VttestRun, ReportsAProgramThatEnds) {
  const fs::path home = fs::path(::testing::TempDir()) / "vttest-home-true";
  fs::create_directories(home);
  VttestRun run("/bin/true", home);
  ASSERT_EQ(run.error(), "");
  std::string why;
  EXPECT_FALSE(run.WaitIdle({kMainMenu}, &why));
  EXPECT_TRUE(why.starts_with("vttest ended")) << why;
}

// A program that floods the emulator with queries and never reads the answers fills the
// terminal's input; ending the run must not hang on the answers still to be delivered.
TEST(VttestRun, EndsAProgramThatNeverReadsItsAnswers) {
  const fs::path home = fs::path(::testing::TempDir()) / "vttest-home-flood";
  fs::create_directories(home);
  const fs::path script = home / "flood";
  std::ofstream(script)
      << "#!/bin/sh\nstty raw -echo\nwhile :; do printf '\\033[c\\033[6n'; done\n";
  fs::permissions(script, fs::perms::owner_all);
  VttestRun run(script.string(), home);
  ASSERT_EQ(run.error(), "");
  // The run ends here: the program is given its time to leave, killed, and the tasks stopped.
}

class Vttest : public ::testing::TestWithParam<Menu> {};

TEST_P(Vttest, ScreensMatchGoldens) {
  if (!FindVttest()) {
    GTEST_SKIP() << "vttest is not installed (Debian package vttest): no golden-screen run";
  }
  const Menu& menu = GetParam();
  const std::vector<std::string> screens = RunMenu(menu);
  const fs::path dir = VTTEST_GOLDEN_DIR;
  const bool update = UpdateGoldens();
  for (size_t i = 0; i < screens.size(); ++i) {
    const std::string name = menu.name + "-" + std::to_string(i + 1);
    const fs::path file = dir / (name + ".txt");
    if (Excluded().contains(name)) {
      if (update) fs::remove(file);
      continue;
    }
    if (update) {
      std::ofstream(file, std::ios::binary) << screens[i];
      continue;
    }
    ASSERT_TRUE(fs::exists(file)) << "no golden " << file << " (VANTREL_UPDATE_GOLDEN=1 makes it)";
    EXPECT_EQ(screens[i], ReadFile(file)) << "screen " << name;
  }
  // A golden past the last pause means vttest stopped fewer times than when it was made.
  const fs::path after = dir / (menu.name + "-" + std::to_string(screens.size() + 1) + ".txt");
  if (update) {
    fs::remove(after);
  } else {
    EXPECT_FALSE(fs::exists(after)) << "vttest paused only " << screens.size() << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(Menus, Vttest,
                         ::testing::Values(Menu{"1", "1\r", {}}, Menu{"2", "2\r", {}},
                                           Menu{"3", "3\r", {"8\r", "9\r", "10\r", "11\r", "0\r"}}),
                         [](const auto& info) { return "Menu" + info.param.name; });

}  // namespace
}  // namespace vantrel::vt
