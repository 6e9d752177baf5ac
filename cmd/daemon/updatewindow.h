// `vantrel update-window` (hidden): the progress window the daemon starts on the desktop user's
// screen before the installer runs. The window is a program of its own beside this executable
// (vantrel-update-window), so that the desktop toolkit never loads into vantrel itself. The
// installer replaces both, so this command copies the window program into a folder of its own in
// the user's runtime folder, starts the copy with --copied and ends; the copy shows the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag/flag.h"

namespace vantrel::daemoncmd {

// The copy's name, inside a fresh folder "vantrel-update-window-XXXXXX" (0700).
inline constexpr std::string_view kWindowCopyName = "vantrel-update-window";

// The window's flags as the daemon gives them, defined alike by the command and the window
// program (which also takes --copied).
struct windowFlags {
  std::string* from;
  std::string* to;
  std::string* lang;
  bool* keeps;
  std::string* steps;
};
inline windowFlags defineWindowFlags(flag::FlagSet& fs) {
  return {fs.String("from", "", "the version being replaced"),
          fs.String("to", "", "the version being installed"),
          fs.String("lang", "en", "the person's language"),
          fs.Bool("keeps", false, "this machine's sessions survive the update"),
          fs.String("steps", "", "the installer's step file")};
}

base::Error runUpdateWindow(const base::Context& ctx, const std::vector<std::string>& args);

// The window program: vantrel-update-window in the folder of this executable (/proc/self/exe).
base::Result<std::string> windowProgram();

// Copies `program` into a fresh folder of its own and starts the copy with "--copied" and
// `args`, without waiting for it.
base::Error relaunchOutsideInstallFolder(const std::string& program,
                                         const std::vector<std::string>& args);

// Copies a file to a new executable file; the destination must not exist yet and is removed
// again when the copy fails.
base::Error copyFile(const std::string& from, const std::string& to);

// The folder the copy's folder is made in: the user's runtime folder when it is a folder of
// this user's own, else TMPDIR (when absolute), else /tmp.
std::string windowCopyParent();

}  // namespace vantrel::daemoncmd
