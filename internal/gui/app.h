// The app window program: one process per user, which opens the windows; a second start hands
// its request to the first over gui.sock and ends.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::gui {

// How long a second start waits for the first one to serve gui.sock (it holds the lock, so it
// is on its way up).
inline constexpr base::Duration kHandOverWait = std::chrono::seconds(5);
// How long a request waits for the window thread to take it.
inline constexpr base::Duration kRequestWait = std::chrono::seconds(4);

// Runs the program: until its last window closes (the first instance), or until the request is
// handed over (another instance runs; never an error then).
base::Error Run(const std::string& title, const std::string& query);

// The request of a second start, as the page query names it: the diagnostics window, a
// device's files, or the last window to the front. Failures are logged.
void handOver(const std::string& query);

}  // namespace vantrel::gui
