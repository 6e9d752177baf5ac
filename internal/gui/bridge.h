// The page bridge plugged into the window host: the process's method tables (the core methods,
// then the organisation methods, then daemon.update), the document-start script with each
// window's secret, the routing of every message, the window's script queue drained on the window
// thread, and each window's event watcher.
#pragma once

#include <string_view>

#include "internal/gui/host.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// Appends a script to the window's queue and wakes the window thread to run it; from any thread.
void queueScript(WindowId id, const std::shared_ptr<rpcQueue>& q, std::string script);

// Starts the window's watcher of the daemon's event stream until the window goes: each state as
// `state`, and for an attempt that never connected `outdated` (an older daemon) and `down`; with
// diag, the stream's samples too as `diag`, and `down` alone.
void startWatcher(Window& w, bool diag);

// The app and window methods: app.info, app.echo, app.log, app.openURL, app.newWindow.
methodArea appMethods();

// Builds the method tables (a repeated name ends the program with its text) and fills the host's
// bridge hooks. Once, before the first window.
void installBridge();

// Routes one message of a window's page (on the window thread).
void onMessage(Window& w, std::string_view text);
// What a method receives of the window.
rpcWin winContext(const Window& w);

}  // namespace vantrel::gui
