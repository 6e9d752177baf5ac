// The desktop's tray library: a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// user's session bus, over sd-bus. Its loop runs on the thread that calls Run; the bus objects
// belong to that thread, and every change made from another thread reaches it through a queue
// and an eventfd, so no caller ever waits on the bus.
#pragma once

#include <memory>
#include <string>

#include "internal/daemon/tray/library.h"

namespace vantrel::tray {

struct StatusNotifierOptions {
  // The bus to use; the user's session bus when empty (an address such as
  // "unix:path=/run/user/1000/bus").
  std::string bus_address;
  // Called on the loop thread with a line about a bus failure (a lost bus, a refused
  // registration); nothing when unset.
  std::function<void(const std::string&)> log;
};

std::shared_ptr<Library> NewStatusNotifier(StatusNotifierOptions opts = {});

}  // namespace vantrel::tray
