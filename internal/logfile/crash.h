// The process's crash line: where it goes, and the fatal-signal handlers that write it.
#pragma once

#include "base/error.h"

namespace vantrel::logfile {

// Makes the crash line go to (a duplicate of) `fd`, installing the fatal-signal handlers on the
// first call. Later calls swap the file under the same descriptor number in one step, so a
// signal arriving meanwhile writes to either the old file or the new one, never to nowhere.
// Returns an error carrying a base::ErrnoError on failure.
base::Error PointCrashOutput(int fd);

}  // namespace vantrel::logfile
