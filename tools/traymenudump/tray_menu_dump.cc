// tray-menu-dump SNAPSHOT.json: prints the look and the menu tree the tray would show for a
// status snapshot as the daemon's GET /status answers it.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/tray/dump.h"
#include "internal/daemon/tray/menu.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray-menu-dump SNAPSHOT.json\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tray-menu-dump: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  base::Result<ipc::Snapshot> snap = ipc::ParseSnapshot(text.str());
  if (!snap) {
    std::fprintf(stderr, "tray-menu-dump: %s: %s\n", argv[1], snap.error().Message().c_str());
    return 1;
  }
  tray::Exit exit{snap->exit_device, snap->exit_on,     snap->exit_suspended,
                  snap->exit_pending, snap->exit_failed, snap->exit_lost};
  tray::Look look;
  tray::Menu menu;
  tray::ScreenOf(base::Error(), snap->model, snap->language, exit, snap->engine_off, &look, &menu);
  std::fputs(tray::DumpScreen(look, menu).c_str(), stdout);
  return 0;
}
