// The step file "update-steps" in the machine's run folder: the installer appends one step word
// per line while it runs (the daemon's update run may append "failed" and a reason), and the
// setup window and the update progress window follow it by reading it whole on every poll.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::updatesteps {

inline constexpr std::string_view kFileName = "update-steps";

// The step words in the order a successful run writes them.
inline constexpr std::array<std::string_view, 4> Order = {"close", "install", "start", "done"};
// The word of a run that did not finish; only after it does the rest of a line count.
inline constexpr std::string_view kFailed = "failed";

struct Step {
  std::string step;    // one of Order, "failed", or empty when no line was recognised
  std::string detail;  // the reason after "failed", else empty
};

// The last recognised line of the file's bytes wins; lines that are not a step word (a half
// written one among them) change nothing. Never fails.
Step Last(std::string_view bytes);

// The bigger files are not a step file; reading one is refused.
inline constexpr size_t kMaxBytes = 1 << 20;

// Reads the step file whole for a poll. The file must be a regular file named directly (a link
// in its place is refused, never followed) in a folder that only its owner can write, that owner
// being root or this process's user; a FIFO never blocks the read. Errors only say why this
// poll has nothing.
base::Result<std::string> Read(const std::string& path);

}  // namespace vantrel::updatesteps
