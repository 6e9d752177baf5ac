// `vantrel update-window` (hidden): the progress window the daemon starts on the desktop user's
// screen before the installer runs. The installer replaces this executable, so the first process
// copies it into a folder of its own in the user's runtime folder, starts the copy with
// --copied and ends; the copy shows the window.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::daemoncmd {

// The copy's name, inside a fresh folder "vantrel-update-window-XXXXXX" (0700).
inline constexpr std::string_view kWindowCopyName = "vantrel-update-window";

base::Error runUpdateWindow(const base::Context& ctx, const std::vector<std::string>& args);

// Copies this executable out and starts the copy with "update-window", "--copied" and `args`,
// without waiting for it.
base::Error relaunchOutsideInstallFolder(const std::vector<std::string>& args);

// Copies a file to a new executable file; the destination must not exist yet and is removed
// again when the copy fails.
base::Error copyFile(const std::string& from, const std::string& to);

// The folder the copy's folder is made in: the user's runtime folder when it is a folder of
// this user's own, else TMPDIR (when absolute), else /tmp.
std::string windowCopyParent();

}  // namespace vantrel::daemoncmd
