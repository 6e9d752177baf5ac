// The daemon's stop requests from the system: SIGINT, SIGTERM and SIGHUP (the terminal going
// away), read on a task of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <utility>

#include "base/context.h"

namespace vantrel::daemoncmd {

// Blocks the three signals in the calling thread, and so in every thread it starts from now on,
// so that they reach the watch below instead of ending the process. Call before any thread
// starts.
void blockStopSignals();

// Calls `fn` with the signal's number for each stop signal that arrives, from the executable's
// one signal reader, until the returned function is called (once, on every way out). `fn` runs
// on the reader's task and must not block; it may still run once while the release is under way.
std::function<void()> watchStopSignals(std::function<void(int)> fn);

// As watchStopSignals, with the sender's process id (the signal's si_pid, 0 when the kernel sent
// it).
std::function<void()> watchStopSignalsFrom(std::function<void(int signo, pid_t pid)> fn);

// A context that ends when one of the three signals arrives (or the parent ends), and the
// function that releases the watch; call it once on every way out.
std::pair<base::Context, std::function<void()>> signalContext(const base::Context& parent);

}  // namespace vantrel::daemoncmd
