// What the real-window test suites share: one X desktop (Xvfb with openbox) for the whole suite,
// fresh per-user folders for each test, a WebKitWebDriver session on vantrel-gui, and the waits
// and reads every such test uses. A suite derives from it, calls its SetUp first and goes on only
// when that neither skipped nor failed (`Ready()`).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/gui/single.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
// Last: Xlib's macros.
#include "internal/screenctl/x11/desktop_testing.h"

namespace vantrel::gui::testing {

class WindowFixture : public ::testing::Test {
 protected:
  using Desktop = screenctl::screenctl_testing::Desktop;

  static void SetUpTestSuite() { desktop = new Desktop; }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  // Skips without a desktop or a driver, else makes the test's user folders.
  void SetUp() override {
    if (!desktop->why.empty()) GTEST_SKIP() << desktop->why;
    if (!base::proc::LookPath("WebKitWebDriver")) {
      GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup installs webkit2gtk-driver)";
    }
    dirs = std::make_unique<UserDirs>();
    user = dirs->User();
  }
  // The driver's session ends with the program it started: its lock is free again after.
  void TearDown() override {
    if (driver) {
      driver.reset();
      (void)waitGone();
    }
    dirs.reset();
  }
  bool Ready() const { return !IsSkipped() && !HasFailure(); }

  // The program is gone once its lock is free again.
  bool waitGone() {
    return base::testwait::Eventually([&] {
      Single s = takeSingle(user);
      s.release();
      return s.first;
    });
  }
  std::string log() { return ReadText(user + "/gui.log"); }
  // A script's answer as text (a string as it is, anything else as JSON), or "error: ...".
  std::string script(const std::string& js, Json args = Json::array()) {
    base::Result<Json> v = driver->Exec(js, std::move(args));
    if (!v) return "error: " + v.error().Message();
    return v->is_string() ? v->get<std::string>() : v->dump();
  }

  static inline Desktop* desktop = nullptr;
  std::unique_ptr<UserDirs> dirs;
  std::string user;
  std::unique_ptr<WebDriver> driver;
};

}  // namespace vantrel::gui::testing
