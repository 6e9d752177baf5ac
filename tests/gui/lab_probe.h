// Tests and benches only: what the app window's probes in a lab host share. They call the file
// methods as the page would, with the daemon of the lab host where the app window looks for its
// own, and print one line per check.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "internal/config/config.h"
#include "internal/gui/files.h"

namespace vantrel::gui::probe {

inline int failures = 0;

inline void check(bool ok, const std::string& what, const std::string& detail = "") {
  if (!ok) ++failures;
  printf("%s %s%s%s\n", ok ? "ok" : "FAIL", what.c_str(), detail.empty() ? "" : ": ",
         detail.c_str());
  fflush(stdout);
}

inline std::string Q(std::string_view s) { return base::json::Quote(s); }

inline rpcAnswer call(const rpcWin& win, std::string_view method, std::vector<std::string> params) {
  for (auto& [name, handler] : fileMethods()) {
    if (name == method) return handler(win, params);
  }
  return base::Fail(base::NewError("no such method"));
}

inline std::string text(const rpcAnswer& a) { return a ? *a : "error: " + a.error().Message(); }

// Polls f every `step` until it holds or the limit passes.
template <typename F>
bool within(std::chrono::seconds limit, F f,
            std::chrono::milliseconds step = std::chrono::milliseconds(200)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// The app window dials <machine root>/run/vantrel/daemon.sock: a machine root of its own, with
// the lab host's run folder standing there, for as long as this lives.
class DaemonAt {
 public:
  explicit DaemonAt(const std::string& run_dir) {
    std::string tmpl = "/tmp/gui_lab_probe_XXXXXX";
    root_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_directory_symlink(run_dir, root_ + "/run/vantrel");
    config::SetMachineRootForTesting(root_);
  }
  ~DaemonAt() {
    config::SetMachineRootForTesting("");
    std::filesystem::remove_all(root_);
  }
  DaemonAt(const DaemonAt&) = delete;
  DaemonAt& operator=(const DaemonAt&) = delete;

 private:
  std::string root_;
};

}  // namespace vantrel::gui::probe
