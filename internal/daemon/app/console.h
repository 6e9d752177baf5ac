// The session on this machine's console: logind's active session of seat0 (sd-login), or a file
// in the form of logind's seat file ("ACTIVE=", "ACTIVE_UID=") standing in for it in tests and
// benches. Session ids are logind's, which are text ("c1", "2").
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app {

struct ConsoleSession {
  std::string id;
  uid_t uid = 0;
};

// From the text of a seat file: the active session and its user, or none when the seat has no
// active session (no "ACTIVE=", an empty one, or a user id that is missing or not a number).
std::optional<ConsoleSession> ParseSeatFile(std::string_view text);

// From a process's environment block (NUL-separated "KEY=value", as /proc/<pid>/environ has it):
// the entries whose key is one of `keys`, in the order of `keys`, the first of each key.
std::vector<std::string> PickEnvironment(std::string_view block,
                                         const std::vector<std::string_view>& keys);

// The session on the console now; none when nobody is on it.
std::optional<ConsoleSession> ActiveConsole();

// The variables of the session that a program started in it needs: XDG_RUNTIME_DIR, DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS, those that the session has, from
// logind and the session leader's environment.
std::vector<std::string> SessionEnvironment(const ConsoleSession& session);

// Reads the console from a seat file at `path` from now on; an empty path goes back to logind.
void UseSeatFile(std::string path);

// Wakes the remote-desktop host's keeper: posts a notice without waiting; a notice posted while
// one is waiting is dropped.
void ConsoleSessionChanged();

// Watches seat0's active session (sd-login's monitor, or the stand-in file through inotify) and
// calls ConsoleSessionChanged on each change. Returns the function that ends the watch.
std::function<void()> WatchConsole();

}  // namespace vantrel::app
