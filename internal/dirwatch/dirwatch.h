// Watching one folder (not its subfolders) for changes of names, sizes and last-write times: a
// call when the watch is set, then one call after each settled burst of changes. A burst gives
// one report at least `kSettle` after it began, reports are at least `kMinGap` apart, and a
// change during the wait folds into the coming report.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace vantrel::dirwatch {

inline constexpr base::Duration kSettle = std::chrono::milliseconds(300);
inline constexpr base::Duration kMinGap = std::chrono::seconds(1);

VANTREL_SENTINEL(kErrUnsupported, "watching a folder is not supported on this system");

// Watches dir until ctx ends: `armed` once the system watch is set, then `changed` after each
// settled burst (never concurrently with itself; both run on the calling thread). Returns the
// watch's failure ("watch %s: %w"), or ctx's error after a normal end. Every watch of the process
// shares one system watch instance; watches of one folder share its descriptor.
base::Error Watch(const base::Context& ctx, const std::string& dir,
                  const std::function<void()>& armed, const std::function<void()>& changed,
                  base::Clock& clock = base::RealClock());

// The same on a folder already open (dir_fd, which stays the caller's); `shown` names it in
// errors. The file server opens the folder confined beneath a connection's root and watches that.
base::Error WatchOpen(const base::Context& ctx, int dir_fd, const std::string& shown,
                      const std::function<void()>& armed, const std::function<void()>& changed,
                      base::Clock& clock = base::RealClock());

// Folders the process's system watch holds now, each once however many watch it (tests).
size_t WatchedFolders();

// The coalescing task: waits for a kick, then max(kSettle, the time left until kMinGap after the
// previous report began), takes any kick that came meanwhile and calls `changed`; until ctx
// ends or the kick queue is closed. The kick queue holds one pending kick.
void Coalesce(const base::Context& ctx, base::Chan<int>& kicks, base::Clock& clock,
              const std::function<void()>& changed);

}  // namespace vantrel::dirwatch
