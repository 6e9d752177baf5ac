// What the benches of the real app window's main page share: their flags, reading a file, and
// the stage they run on (root, an Xvfb of their own, and the fake daemon serving the recorded
// home state where the program looks for the real one, its socket folder to be mounted over
// /run/vantrel for the driver and the program).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/rdinput/xvfb_testing.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/gui/webdriver.h"

namespace vantrel::gui::bench {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after `name` on the command line, else the fallback.
inline int Flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// The display and the fake daemon; `ok` false once the reason was printed under `who`.
struct Stage {
  explicit Stage(const char* who, int width = 1280, int height = 900) : x(width, height) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "%s: needs root for a mount namespace over /run/vantrel\n", who);
      return;
    }
    if (x.display().empty()) {
      std::fprintf(stderr, "%s: %s\n", who, x.why().c_str());
      return;
    }
    fakedaemon::Options o;
    o.ui = true;
    daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    if (!daemon->daemon) {
      std::fprintf(stderr, "%s: %s\n", who, daemon->err.Message().c_str());
      return;
    }
    daemon->daemon->SetUIState(ReadFile(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
    std::filesystem::create_directories("/run/vantrel");
    ok = true;
  }
  // The command the driver is started under: the daemon's socket folder over /run/vantrel.
  std::vector<std::string> Mount() const { return gui::testing::MountOverRun(daemon->dir + "/run"); }

  rdinput::rdinput_testing::Xvfb x;
  std::unique_ptr<fakedaemon::Fixture> daemon;
  bool ok = false;
};

}  // namespace vantrel::gui::bench
