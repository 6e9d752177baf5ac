// Why the tray icon ended or was suspended, as one log line: the stop signals with the process
// that sent them, the notification area's watcher going away and coming back, the session bus
// closing, and logind's sleep and shutdown announcements. The descriptions are pure functions;
// Watch follows the buses for the icon once it is registered with a watcher.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vantrel::closewatch {

enum class Kind {
  Signal,              // a signal reached the process
  WatcherGone,         // the StatusNotifierWatcher left the session bus
  WatcherBack,         // a StatusNotifierWatcher appeared on the session bus
  BusClosed,           // our connection to the session bus ended
  PrepareForSleep,     // logind: the machine is about to sleep (start) or has woken (!start)
  PrepareForShutdown,  // logind: the machine is about to shut down (start) or that was cancelled
};

struct Event {
  Kind kind = Kind::Signal;
  int signo = 0;      // Signal
  pid_t pid = 0;      // Signal: the sender's si_pid, 0 when the kernel sent it
  std::string image;  // Signal: the sender's executable ("?" when unreadable)
  bool start = false;  // PrepareForSleep, PrepareForShutdown
  std::string from;    // bus events: the sending connection's unique name
};

// The event's text, and whether it is one of those described.
std::pair<std::string, bool> Describe(const Event& e);
// How the event arrived and who sent it.
std::string Sender(const Event& e);
// The description, " · " and the sender; nothing (false) for an event not described.
std::pair<std::string, bool> Line(const Event& e);

// A signal's event, with the sender's executable read from /proc.
Event FromSignal(int signo, pid_t pid);
// The executable of a process: the target of its /proc exe link, "?" when unreadable.
std::string ImageName(pid_t pid);

using LogFunc = std::function<void(const std::string& line)>;

struct Options {
  // The buses; the user's session bus and the system bus when empty.
  std::string session_bus;
  std::string system_bus;
};

// Once the item (its bus name, as registered) is listed by the session's StatusNotifierWatcher,
// starts following the buses on a task of its own and gives 1; gives 0 while it is not listed,
// and 0 when the item is already watched. The log function is replaced on every call. An error
// when the session bus cannot be reached.
base::Result<int> Watch(const std::string& item, LogFunc logf, const Options& opts = {});
// Stops following the buses; the next Watch starts afresh.
void Unwatch();

}  // namespace vantrel::closewatch
