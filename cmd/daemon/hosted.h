// How the daemon's work runs: in the foreground, or hosted by the service manager.
#pragma once

#include <functional>

#include "base/context.h"

namespace vantrel::daemoncmd {

// Runs the daemon's work and gives the exit status it returned. The work runs in the
// foreground; hosting it under the service manager (readiness, stop requests, the service's
// own exit code) comes with the service host.
int runHosted(const std::function<int(const base::Context&)>& work);

// Whether this process runs as the service. No until the service host tells.
bool underServiceManager();

}  // namespace vantrel::daemoncmd
