// What the lab's real-window programs share: vantrel-gui on an Xvfb of its own, driven through
// WebKitWebDriver, with a lab host's real daemon (its socket folder mounted over /run/vantrel),
// the "ok"/"FAIL" check lines, waiting with patience and scripts run in the page.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "internal/rdinput/xvfb_testing.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"

namespace vantrel::gui::testing {

// Polls f every 100 ms until it holds or the patience is over (then once more).
template <typename F>
bool Until(F f, std::chrono::seconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class LabWindow {
 public:
  // Starts the window with the page query arguments on a display of w × h; `extraEnv` is added
  // to its environment. Empty `Why()` when it runs.
  LabWindow(const std::string& name, const std::string& runDir, const std::vector<std::string>& args, int w,
            int h, const std::vector<std::string>& extraEnv = {})
      : x_(w, h) {
    if (x_.display().empty()) {
      why_ = name + ": " + x_.why();
      return;
    }
    std::vector<std::string> env = dirs_.Env(x_.display());
    env.push_back("VANTREL_GUI_AUTOMATION=1");
    for (const std::string& e : extraEnv) env.push_back(e);
    for (const std::string& e : SanitizerEnv()) env.push_back(e);
    driver_ = std::make_unique<WebDriver>(env, MountOverRun(runDir));
    if (!driver_->why().empty()) {
      why_ = name + ": " + driver_->why();
      return;
    }
    if (base::Error err = driver_->NewSession(VANTREL_GUI, args)) why_ = name + ": " + err.Message();
  }

  const std::string& Why() const { return why_; }
  WebDriver& Driver() { return *driver_; }
  const UserDirs& Dirs() const { return dirs_; }
  // The window's log so far.
  std::string Log() const { return ReadText(dirs_.User() + "/gui.log"); }

  // A script's answer as text (a string as it is, anything else as JSON), or "error: ...".
  std::string Script(const std::string& js, base::json::Json args = base::json::Json::array()) {
    base::Result<base::json::Json> v = driver_->Exec(js, std::move(args));
    if (!v) return "error: " + v.error().Message();
    return v->is_string() ? v->get<std::string>() : v->dump();
  }

 private:
  rdinput::rdinput_testing::Xvfb x_;
  UserDirs dirs_;
  std::unique_ptr<WebDriver> driver_;
  std::string why_;
};

// Prints "ok   WHAT" or "FAIL WHAT" and counts the failures.
struct Checks {
  int failed = 0;
  bool operator()(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failed;
    return ok;
  }
};

}  // namespace vantrel::gui::testing
