// Whether the daemon's log can be copied to standard error. There is no console to attach to:
// standard error takes a copy when it is a terminal, a regular file, a pipe, or the service
// manager's journal stream.
#pragma once

#include <functional>

namespace vantrel::daemoncmd {

// Whether standard error can take a copy of the log. Standard descriptors the process was
// started without are opened on /dev/null first, so that no file opened later takes their
// place (a log file on descriptor 2 would take the usage listings and the command list).
bool attachConsole();

// There is no console input mode to change; the restore function does nothing. Kept so the
// daemon role's order of resources reads as everywhere else.
std::function<void()> disableQuickEdit();

}  // namespace vantrel::daemoncmd
