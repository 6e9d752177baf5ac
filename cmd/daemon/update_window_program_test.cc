// vantrel update-window as the daemon starts it, under an X server of the test's own: the first
// process copies the window program beside it into a folder of its own, starts the copy and ends;
// the copy's window follows a scripted step file, as screenshots compared with the scenes
// rendered off screen show, closes itself once the tray's lock is taken, and shows a failure's
// reason until its close box is clicked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/updatewin/scene_testing.h"
#include "internal/updatewin/update_window.h"

extern char** environ;

namespace vantrel::daemoncmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updatewin::Differ;
using updatewin::surface;
using updatewin::Within;
using updatewin::View;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UpdateWindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "no X server for the window: " << xvfb_.why();
    base::proc::Options version;
    version.argv = {"xdotool", "--version"};
    if (base::proc::Run(base::Background(), version).status.code != 0) {
      GTEST_SKIP() << "xdotool is missing (scripts/setup installs it)";
    }
    char tmpl[] = "/tmp/vantrel_updwin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    for (const char* d : {"run", "runtime", "state", "home"}) fs::create_directory(tmp_ + "/" + d);
    fs::permissions(tmp_ + "/runtime", fs::perms::owner_all);
    fs::create_directories(tmp_ + "/state/vantrel");
    // The copy is left to this process when its parent ends, so the test can wait for it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    canvas_.setScale(96);
    canvas_.makeFonts(false);
    options_.From = "2.4.5";
    options_.To = "2.5.0";
    options_.words = updatewin::WordsFor("en", "2.5.0", true);
  }
  void TearDown() override {
    if (window_pid_ > 0) {
      kill(window_pid_, SIGKILL);
      waitpid(window_pid_, nullptr, 0);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  std::string Steps() const { return tmp_ + "/run/update-steps"; }
  void Append(const std::string& text) { std::ofstream(Steps(), std::ios::app) << text; }

  // Starts the command as the daemon does and waits for the first process to end.
  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv = *e;
      for (const char* drop : {"DISPLAY=", "HOME=", "XDG_", "LSAN_OPTIONS=", "TMPDIR=",
                               "ASAN_OPTIONS=", "TSAN_OPTIONS="}) {
        if (kv.starts_with(drop)) goto next;
      }
      env.emplace_back(kv);
    next:;
    }
    env.push_back("DISPLAY=" + xvfb_.display());
    env.push_back("HOME=" + tmp_ + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + tmp_ + "/runtime");
    env.push_back("XDG_STATE_HOME=" + tmp_ + "/state");
    // The desktop libraries' leaks are suppressed by their frames, which only the slow unwinder
    // reaches through libraries built without frame pointers.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                  ":fast_unwind_on_malloc=0");
    env.push_back("LSAN_OPTIONS=suppressions=" + std::string(UPDATEWIN_SUPP) + "/lsan.supp");
    const char* tsan = std::getenv("TSAN_OPTIONS");
    env.push_back("TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") +
                  ":suppressions=" + std::string(UPDATEWIN_SUPP) + "/tsan.supp");
    const std::string log = tmp_ + "/window.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    base::proc::DetachedOptions o;
    o.env = env;
    o.stdout_fd = out;
    o.stderr_fd = out;
    auto first = base::proc::SpawnDetached(
        {VANTREL_BIN, "update-window", "--from", "2.4.5", "--to", "2.5.0", "--lang", "en",
         "--steps", Steps(), "--keeps"},
        o);
    close(out);
    ASSERT_TRUE(first) << first.error().Message();
    auto status = first->WaitFor(60s);
    ASSERT_TRUE(status && *status) << "the first process did not end";
    ASSERT_EQ((*status)->code, 0) << Slurp(log);
    // The window: its id, and the copy's pid from it.
    ASSERT_TRUE(Within(60s, [&] {
      auto found = X({"xdotool", "search", "--name", "^Updating vantrel to 2\\.5\\.0$"});
      window_ = std::string(base::text::TrimSpace(found));
      return !window_.empty() && window_.find('\n') == std::string::npos;
    })) << Slurp(log);
    window_pid_ = std::stoi(X({"xdotool", "getwindowpid", window_}));
    ASSERT_GT(window_pid_, 0);
  }
  std::string X(std::vector<std::string> argv) {
    base::proc::Options o;
    o.argv = std::move(argv);
    o.env = std::vector<std::string>{"DISPLAY=" + xvfb_.display(),
                                     "PATH=/usr/local/bin:/usr/bin:/bin"};
    o.timeout = 30s;
    return base::proc::Run(base::Background(), o).stdout_data;
  }
  surface Shot() {
    const std::string file = tmp_ + "/shot.png";
    fs::remove(file);
    X({"import", "-window", window_, file});
    return surface(cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
  }
  surface Expected(const View& v) {
    return surface(updatewin::renderOffscreen(canvas_, updatewin::sceneSpec(canvas_, options_, v)),
                   cairo_surface_destroy);
  }
  // Waits until the window shows the scene.
  bool Shows(const View& v) {
    surface want = Expected(v);
    double last = 1;
    const bool seen = Within(60s, [&] {
      surface got = Shot();
      if (cairo_surface_status(got.get()) != CAIRO_STATUS_SUCCESS) return false;
      last = Differ(got.get(), want.get());
      return last == 0;
    });
    if (!seen) ADD_FAILURE() << "the window never showed the scene; last difference " << last;
    return seen;
  }
  // The copy's end: its exit status, or -1 when it did not end in time.
  int Ended(base::Duration limit) {
    int status = 0;
    const bool ended =
        Within(limit, [&] { return waitpid(window_pid_, &status, WNOHANG) == window_pid_; });
    if (!ended) return -1;
    window_pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  rdinput::rdinput_testing::Xvfb xvfb_;
  std::string tmp_, window_;
  pid_t window_pid_ = 0;
  int lock_fd_ = -1;
  updatewin::canvas canvas_;
  updatewin::Options options_;
};

TEST_F(UpdateWindowProgramTest, FollowsTheStepsToDoneAndClosesOnceTheTrayIsBack) {
  // Screenshots must match the scene pixel for pixel; scenes differ in far more than one pixel.
  ASSERT_GT(Differ(Expected({updatewin::SceneSteps, updatewin::RowInstall, ""}).get(),
                   Expected({updatewin::SceneSteps, updatewin::RowReopen, ""}).get()),
            0.005);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The copy ran from a folder of its own and took it away once it was up.
  ASSERT_TRUE(Within(20s, [&] { return fs::is_empty(tmp_ + "/runtime"); }));
  ASSERT_TRUE(Shows({updatewin::SceneSteps, updatewin::RowClose, ""}));
  Append("close\r\ninstall\r\n");
  ASSERT_TRUE(Shows({updatewin::SceneSteps, updatewin::RowInstall, ""}));
  Append("start\r\n");
  ASSERT_TRUE(Shows({updatewin::SceneSteps, updatewin::RowReopen, ""}));
  // Done, but nothing is back yet: the reopen row runs on.
  Append("done\r\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Differ(Shot().get(), Expected({updatewin::SceneSteps, updatewin::RowReopen, ""}).get()),
            0);
  // The tray takes its lock: the window says so and closes itself.
  lock_fd_ = open((tmp_ + "/state/vantrel/tray.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Ended(60s), 0) << Slurp(tmp_ + "/window.log");
}

TEST_F(UpdateWindowProgramTest, AFailureShowsItsReasonUntilTheCloseBoxIsClicked) {
  Append("install\r\nfailed the installer could not write to the disk\n");
  ASSERT_GT(Differ(Expected({updatewin::SceneFailed, updatewin::RowClose, "the disk"}).get(),
                   Expected({updatewin::SceneFailed, updatewin::RowClose, ""}).get()),
            0.001);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(
      Shows({updatewin::SceneFailed, updatewin::RowClose, "the installer could not write to the disk"}));
  // A press where the scene shows nothing does not close it; the close box does.
  X({"xdotool", "mousemove", "--window", window_, "200", "20", "click", "1"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(waitpid(window_pid_, nullptr, WNOHANG), 0);
  X({"xdotool", "mousemove", "--window", window_, "379", "19", "click", "1"});
  EXPECT_EQ(Ended(60s), 0) << Slurp(tmp_ + "/window.log");
}

}  // namespace
}  // namespace vantrel::daemoncmd
