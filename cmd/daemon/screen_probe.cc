// A test program for the screen commands' frame: runScreen with a screen program that shows how
// many devices the daemon behind the socket has, and ends on the first key. After the frame
// returns, "returned: " and its error (or "ok") go to standard output, on the restored terminal.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "cmd/daemon/clientcmds.h"
#include "internal/tui/doors/doors.h"
#include "term/display/screen.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  const std::vector<std::string> args(argv + 1, argv + argc);
  base::Error err = daemoncmd::runScreen(
      "vpn", args,
      [](const base::Context& ctx, display::Screen& screen, doors::Daemon& daemon,
         const std::string& socket) -> base::Error {
        auto snap = daemon.Fetch(ctx);
        if (!snap) return snap.error();
        screen.PutString(
            0, 0, base::Sprintf("on screen: %d devices at %s", snap->model.devices.size(), socket),
            display::Style{});
        screen.Show();
        while (auto ev = screen.PollEvent()) {
          if (std::holds_alternative<display::KeyEvent>(*ev)) return {};
        }
        return base::NewError("the screen ended without a key");
      });
  std::printf("returned: %s\n", err ? err.Message().c_str() : "ok");
  return err ? 1 : 0;
}
