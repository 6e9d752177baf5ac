// The app window's log: "15:04:05 text" lines in gui.log in the per-user folder (rotated once at
// 5 MiB) and on standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/logger.h"

namespace vantrel::gui {

// Opens gui.log; when the folder or the file cannot be had, lines go to standard error only.
void OpenLog();
// Routes crash lines into gui.log, and standard error too (the toolkit's own warnings) unless
// that is a terminal, where a person starting the program reads it. Nothing without the file.
void SendCrashesToLog();
// Closes gui.log; later lines go to standard error only.
void CloseLog();

void logLine(std::string_view text);
template <typename... A>
void Logf(std::string_view format, const A&... args) {
  logLine(base::Sprintf(format, args...));
}

// A logger whose lines land in this log (for the packages that take one).
std::shared_ptr<const base::Logger> LogAsLogger();

// The log file's path, empty when it is not open.
std::string LogPath();

}  // namespace vantrel::gui
