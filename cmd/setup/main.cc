// setup: installs or upgrades vantrel from the installer it carries. "/S" among the arguments
// runs the installer silently with the arguments as given and exits with its code; otherwise
// the setup window runs it, and the program exits 0 once the window is closed (1 when the window
// could not be shown, after saying why).
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/setup/program.h"
#include "internal/config/config.h"
#include "internal/updatewin/setup_window.h"

namespace {

// The setup file is this program's own file, payload and all.
constexpr const char* kSelf = "/proc/self/exe";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (vantrel::setup::Silent(args)) {
    std::string err;
    const int code = vantrel::setup::RunSilent(kSelf, args, &err);
    if (!err.empty()) std::fprintf(stderr, "setup: %s\n", err.c_str());
    return code;
  }
  if (vantrel::base::Error err = vantrel::setup::RunWindow(kSelf)) {
    const std::string title =
        std::string(vantrel::setup::kTitle) + " " + std::string(vantrel::config::kVersion);
    std::fprintf(stderr, "%s: %s\n", title.c_str(), err.Message().c_str());
    vantrel::updatewin::Message(title, err.Message());
    return 1;
  }
  return 0;
}
