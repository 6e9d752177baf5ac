// Window mode under an X server of the test's own, in this process (the machine's folders moved
// under a temporary root): the Install button starts the packed stand-in installer with
// "/S /FRONT /D=" and the folder, the window follows its step lines to the done scene, pixel for
// pixel as rendered off screen, and the Open button closes it; then an installer that ends with
// an error after "start", with this version recorded as installed and its service running, is
// rescued: the tray's entry is started and the window shows done; and a program that carries
// no installer shows why, and closes without an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/proc/proc.h"
#include "base/text.h"
#include "cmd/setup/program.h"
#include "internal/config/config.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/updatewin/scene_testing.h"
#include "internal/updatewin/setup_window.h"

// The desktop libraries' leaks are suppressed by their frames, which only the slow unwinder
// reaches through libraries built without frame pointers.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace vantrel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updatewin::surface;
using updatewin::Within;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SetupWindowTest : public ::testing::Test {
 protected:
  // One X server for every test of this process: GTK keeps the display it first opened.
  static void SetUpTestSuite() { xvfb_ = new rdinput::rdinput_testing::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << "no X server for the window: " << xvfb_->why();
    base::proc::Options version;
    version.argv = {"xdotool", "--version"};
    if (base::proc::Run(base::Background(), version).status.code != 0) {
      GTEST_SKIP() << "xdotool is missing (scripts/setup installs it)";
    }
    char tmpl[] = "/tmp/vantrel_setupwin_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    for (const char* d :
         {"root/run/vantrel", "root/var/lib/vantrel", "root/etc/xdg/autostart", "tmp", "bin"}) {
      fs::create_directories(tmp_ + "/" + d);
    }
    fs::permissions(tmp_ + "/tmp", fs::perms::owner_all);
    config::SetMachineRootForTesting(tmp_ + "/root");
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("TMPDIR", (tmp_ + "/tmp").c_str(), 1);
    setenv("PATH", (tmp_ + "/bin:/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    // The service manager's answer, and the tray's entry, which marks that it was started.
    Script(tmp_ + "/bin/systemctl", "echo active\n");
    Script(tmp_ + "/bin/tray-standin", "touch " + tmp_ + "/tray-started\n");
    std::ofstream(tmp_ + "/root/etc/xdg/autostart/vantrel-tray.desktop")
        << "[Desktop Entry]\nType=Application\nName=Vantrel\nExec=tray-standin %U\n";
  }
  void TearDown() override {
    config::SetMachineRootForTesting("");
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }
  static void Script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // The setup file: the program with a stand-in installer that records its arguments, writes
  // `lines` into the step file one by one and ends with `code`.
  std::string Packed(const std::string& lines, int code) {
    const std::string installer = tmp_ + "/installer.sh", out = tmp_ + "/setup";
    Script(installer, "printf '%s\\n' \"$@\" > " + tmp_ + "/args\nfor l in " + lines +
                          "; do echo $l >> " + tmp_ + "/root/run/vantrel/update-steps; " +
                          "sleep 0.3; done\nexit " + std::to_string(code) + "\n");
    fs::remove(out);
    base::proc::Options o;
    o.argv = {SETUP_PACK_BIN, "--out", out, SETUP_BIN, installer};
    EXPECT_EQ(base::proc::Run(base::Background(), o).status.code, 0);
    return out;
  }
  std::string X(std::vector<std::string> argv) {
    base::proc::Options o;
    o.argv = std::move(argv);
    o.timeout = 30s;
    return base::proc::Run(base::Background(), o).stdout_data;
  }
  // The scene the window must end on, rendered off screen: done, or (with `launch`) the
  // failure of an installer that could not start.
  surface Final(const std::string& launch = "") {
    updatewin::SetupOptions o;
    o.Title = "Vantrel";
    o.Version = std::string(config::kVersion);
    o.Dir = "/opt/vantrel";
    o.Words = updatewin::SetupWordsFor("en", o.Title);
    auto slot = std::make_shared<base::Chan<int>>(1);
    slot->TrySend(0);
    o.Start = [slot, launch](const std::string&) -> base::Result<updatewin::ExitSlot> {
      if (!launch.empty()) return base::Fail(base::NewError(launch));
      return slot;
    };
    updatewin::setupState s(o, clock_);
    s.install();
    s.tick();
    updatewin::canvas c;
    c.setScale(96);
    c.makeFonts(false);
    return surface(updatewin::renderOffscreen(c, updatewin::setupSpec(s)), cairo_surface_destroy);
  }
  // Runs the window here while a second thread plays the person: Install, then, once the
  // window shows `want`, a click on its button (at `buttonY`). What the person saw goes into
  // `seen`.
  void Run(const std::string& setupFile, const surface& want, int buttonY, std::string* seen) {
    std::atomic<bool> stop = false;
    std::thread person([&] {
      std::string window;
      if (!Within(30s, [&] {
            window = std::string(
                base::text::TrimSpace(X({"xdotool", "search", "--name", "^Vantrel 2\\.4\\.5$"})));
            return !window.empty() || stop;
          })) {
        *seen += "no window;";
        return;
      }
      X({"xdotool", "mousemove", "--window", window, "210", "208", "click", "1"});
      const std::string shot = tmp_ + "/shot.png";
      const bool done = Within(60s, [&] {
        fs::remove(shot);
        X({"import", "-window", window, shot});
        surface got(cairo_image_surface_create_from_png(shot.c_str()), cairo_surface_destroy);
        return stop || (cairo_surface_status(got.get()) == CAIRO_STATUS_SUCCESS &&
                        updatewin::Differ(got.get(), want.get()) == 0);
      });
      *seen += done ? "shown;" : "never shown;";
      X({"xdotool", "mousemove", "--window", window, "210", std::to_string(buttonY), "click", "1"});
    });
    const base::Error err = RunWindow(setupFile);
    stop = true;
    person.join();
    EXPECT_FALSE(err) << err.Message();
  }
  static inline rdinput::rdinput_testing::Xvfb* xvfb_ = nullptr;
  base::VirtualClock clock_;
  std::string tmp_;
};

TEST_F(SetupWindowTest, InstallRunsToDoneAndARunThatEndsBadlyAfterStartIsRescued) {
  // Drawn here, before the window runs: the person's thread keeps off the desktop libraries.
  const surface done = Final();
  std::string seen;
  Run(Packed("close install start done", 0), done, 254, &seen);  // then Open
  EXPECT_EQ(seen, "shown;");
  EXPECT_EQ(Slurp(tmp_ + "/args"), "/S\n/FRONT\n/D=/opt/vantrel/bin\n");
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp"));  // the unpacked installer is gone
  EXPECT_FALSE(fs::exists(tmp_ + "/tray-started"));

  // Installed here already: the recorded folder is the one the installer is given.
  std::ofstream(tmp_ + "/root/var/lib/vantrel/install.json")
      << R"({"DisplayVersion":")" << config::kVersion
      << R"(","InstallLocation":"/srv/vantrel/bin","Flavor":"c"})";
  seen.clear();
  Run(Packed("close install start", 1), done, 254, &seen);
  EXPECT_EQ(seen, "shown;");
  EXPECT_EQ(Slurp(tmp_ + "/args"), "/S\n/FRONT\n/D=/srv/vantrel/bin\n");
  EXPECT_TRUE(Within(10s, [&] { return fs::exists(tmp_ + "/tray-started"); }));
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp"));
}

TEST_F(SetupWindowTest, AProgramWithoutAnInstallerShowsWhyAndClosesWithoutAnError) {
  fs::remove(tmp_ + "/root/var/lib/vantrel/install.json");
  const surface failed = Final("this build carries no installer (installer) - setup-pack");
  std::string seen;
  Run(SETUP_BIN, failed, 262, &seen);  // then Close
  EXPECT_EQ(seen, "shown;");
  EXPECT_TRUE(fs::is_empty(tmp_ + "/tmp"));
}

}  // namespace
}  // namespace vantrel::setup
