// Where the assistant's command-line program is found on this device.
#pragma once

#include <string>

#include "base/error.h"

namespace vantrel::sesshost {

// "claude" on PATH, else ~/.local/bin/claude (a file, not a folder). Error: "sess.open: claude
// was not found on this device (not on PATH, not in ~/.local/bin)", or the home folder's.
base::Result<std::string> FindClaude();

// This user's home folder: $HOME, else the password database's.
base::Result<std::string> HomeDir();

}  // namespace vantrel::sesshost
