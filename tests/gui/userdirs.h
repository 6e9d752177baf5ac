// Per-user folders of a test's or a benchmark's own for the app window (home, state, cache,
// data, config and runtime), and the environment that points a program on a display at them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"

namespace vantrel::gui::testing {

// A file's text, empty when it is missing or unreadable: the logs and notes the programs leave in
// these folders read as empty until they are written.
inline std::string ReadText(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? *text : std::string();
}

class UserDirs {
 public:
  UserDirs() {
    char tmpl[] = "/tmp/gui_user_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    for (const char* d : {"home", "state", "cache", "data", "config", "run"}) {
      std::filesystem::create_directory(root_ + "/" + d);
    }
    chmod((root_ + "/run").c_str(), 0700);
  }
  ~UserDirs() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  UserDirs(const UserDirs&) = delete;
  UserDirs& operator=(const UserDirs&) = delete;

  const std::string& root() const { return root_; }
  // The app window's per-user folder inside them.
  std::string User() const { return root_ + "/state/vantrel"; }
  std::vector<std::string> Env(const std::string& display) const {
    return {"DISPLAY=" + display,
            "HOME=" + root_ + "/home",
            "XDG_STATE_HOME=" + root_ + "/state",
            "XDG_CACHE_HOME=" + root_ + "/cache",
            "XDG_DATA_HOME=" + root_ + "/data",
            "XDG_CONFIG_HOME=" + root_ + "/config",
            "XDG_RUNTIME_DIR=" + root_ + "/run",
            "PATH=/usr/bin:/bin",
            "NO_AT_BRIDGE=1"};
  }

 private:
  std::string root_;
};

}  // namespace vantrel::gui::testing
