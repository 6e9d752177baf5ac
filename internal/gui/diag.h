// The app window's single windows and what stands around them: the diagnostics window on d.html
// fed with the daemon's status and per-peer samples, the console window on the organisation's
// web console (no bridge, its own content manager, the sign-in seed put in by a script), the
// start with the diagnostics window alone behind a hidden host that takes the tray's requests,
// and the export of the daemon's logs and diagnosis records into the per-user folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/client/client.h"
#include "internal/gui/guisock.h"
#include "internal/gui/host.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// The limits of one text fetch from the loopback API.
inline constexpr base::Duration kLocalTextDeadline = std::chrono::seconds(20);
inline constexpr size_t kLocalTextMax = 32 << 20;

// Merges a request query into a base query for a new main window: the base without `diag`, each
// key of the request set over it; keys in sorted order with a leading "?", or "" when none is
// left. A query that does not parse counts as empty.
std::string hostQuery(std::string_view base, std::string_view request);

// The hand-over slots between the bridge's tasks and the window thread. The peer slot keeps its
// value (every request overwrites it first); the console slot is emptied when read.
void requestDiag(WindowId window, const std::string& peer);
std::string takeDiagPending();
void requestConsole(WindowId window, const std::optional<client::ConsoleToken>& token);
std::optional<client::ConsoleToken> takeConsolePending();

// One GET of the loopback API at the UI address: the body as text (at most kLocalTextMax), or
// "로컬 API 에 못 닿았다: %w" / "로컬 API 가 <status line>".
base::Result<std::string> getLocalText(const base::Context& ctx, std::string_view ui,
                                       std::string_view path);
// Writes the daemon's diagnosis records one a line into path (0600, atomically) and counts
// them; with none the file is removed.
base::Result<int64_t> exportDiag(const base::Context& ctx, std::string_view ui,
                                 const std::string& path);

struct exportResult {
  bool daemon = false;  // at least one of the daemon's logs was copied
  int64_t diag = 0;     // diagnosis records written
  std::string dir;
  std::string why;  // why the daemon's logs are missing, when they are
};
// Copies the daemon's current and previous log and its records into the per-user folder and
// shows the folder with the copied log (else gui.log) selected.
base::Result<exportResult> exportLogs(const base::Context& ctx);
std::string encodeExport(const exportResult& r);

// Shows a folder with a file selected; replaced in tests.
using revealer = std::function<base::Error(const std::string& path)>;
void setRevealer(revealer reveal);

// diag.open and app.exportLogs.
methodArea diagMethods();

// --- The windows (window thread only) --------------------------------------------------------

// Opens the diagnostics window, or raises it and points its page at the peer ("" the device).
void openDiag(const std::string& peer);
void closeDiag();
bool diagOpen();
// Opens the console window with a token (replacing one that is open), or raises it without.
void openConsole(const std::optional<client::ConsoleToken>& token);
void closeConsole();
// Whether the console window is up; from any thread.
bool consoleUp();
// Starts with the diagnostics window alone; ErrNoWebView when it cannot come up.
base::Error startDiagOnly();
// A main window opened from the hidden host with the request merged into the page query.
void openMain(const std::string& request);
// What the hidden host of a diagnostics-only start does with a request of gui.sock; nothing
// when there is no hidden host (the main windows take it).
std::optional<bool> hostRequest(const SockRequest& r);
// Closes a window's web view, logging the outcome under the window's label.
void closeController(std::string_view who, void* view);

// Fills the host's hooks for the single windows, the tray's request and the start.
void installDiag();

}  // namespace vantrel::gui
