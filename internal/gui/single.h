// One app window process per user: an exclusive lock on gui.lock in the per-user folder, held
// for the life of the first process (the update window probes it, beside the tray's tray.lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel::gui {

inline constexpr std::string_view kLockName = "gui.lock";

struct Single {
  std::function<void()> release;  // lets the lock go; does nothing when none was taken
  bool first = true;              // false only when another process holds the lock
};

// Takes the lock in the folder (made 0700 when missing). A lock that cannot be had for any other
// reason than another holder does not block the start: the process runs as the first, holding
// nothing.
Single takeSingle(const std::string& dir);

}  // namespace vantrel::gui
