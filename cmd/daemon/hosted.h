// How the daemon's work runs: in the foreground, or hosted by the service manager (systemd,
// `Type=notify`).
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace vantrel::daemoncmd {

// Runs the daemon's work and gives the exit status for the process. Without NOTIFY_SOCKET the
// work runs at once with a fresh background context and the service manager is never touched.
// Hosted: "READY=1" before the work starts; SIGTERM cancels the work and the stop is bounded by
// awaitStop (past its limit the process ends with status 1 without waiting for the work); the
// console watch runs meanwhile. The work's status is returned as it is: the unit file counts 78
// (sign-in required) as a clean stop that is not restarted.
int runHosted(const std::function<int(const base::Context&)>& work);

// Whether this process runs as the service: NOTIFY_SOCKET is set.
bool underServiceManager();

// One message to the service manager.
using Notify = std::function<base::Error(std::string_view state)>;

// How long a stop may take, and how often the service manager hears that it is under way.
inline constexpr base::Duration kStopLimit = std::chrono::seconds(90);
inline constexpr base::Duration kStopTick = std::chrono::seconds(5);

// The wait after a stop request: "STOPPING=1" with a 15 s extension of the stop time-out at once
// and every kStopTick, until the work's status arrives on `done` (returned) or kStopLimit has
// passed (the sentence goes to `complain`, `overran` is set and the result is 1).
int awaitStop(base::Clock& clock, const Notify& notify, base::Chan<int>& done,
              const std::function<void(std::string_view)>& complain, bool* overran = nullptr);

}  // namespace vantrel::daemoncmd
