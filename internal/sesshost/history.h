// The user's shell history, newest first without repeats, for picking a command to run again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::sesshost {

// The most read from the end of the file, the longest line kept (bytes), the most entries.
inline constexpr size_t kHistoryTail = 512 * 1024;
inline constexpr size_t kHistoryLong = 2000;
inline constexpr size_t kHistoryMax = 500;

// bash's history file: $HISTFILE, else .bash_history in the home folder.
base::Result<std::string> HistoryFile();
// The file's commands (at most its last kHistoryTail bytes, the cut first line dropped).
base::Result<std::vector<std::string>> ReadHistory(const std::string& path);
// The commands of a history text, newest first: lines continued with a backslash or backtick
// left out with the line after each, "#" and digits alone (time stamps) left out, lines of 1 to
// kHistoryLong bytes once each, at most kHistoryMax.
std::vector<std::string> ParseHistory(std::string_view text);

}  // namespace vantrel::sesshost
