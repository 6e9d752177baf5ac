// The window host: the app windows of the vantrel-gui process on GTK 3, each filled by a WebKit
// web view that shows the carried web front-end. Every window, web view and toolkit call runs on
// the window thread (the program's main thread, which runs the GLib main loop); other tasks reach
// it only through Invoke and Post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "internal/gui/geometry.h"
#include "internal/gui/guisock.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

VANTREL_SENTINEL(ErrNoWebView,
                 "gui: 웹 뷰를 붙이지 못했다 — WebKitGTK 가 없거나 웹 프로세스가 뜨지 못했다");

// Messages that other tasks and processes send to a window (the tray's show and dismiss, and the
// wake-ups of the bridge, the ink overlay and the single windows).
enum class Msg {
  NewWindow,    // open another app window
  Raise,        // bring the last active window to the front
  RunScripts,   // run the window's queued page scripts
  RunInk,       // run the ink overlay's queued orders
  CloseAll,     // close every app window
  OpenDiag,     // open the diagnostics window that was asked for
  OpenConsole,  // open the console window that was asked for
};

// A window's handle: its X window id (what screen tools see), or a number of the process's own
// where the display has none.
using WindowId = uint64_t;

// One app window. Lives on the window thread from newWindow until its destruction.
struct Window {
  WindowId id = 0;
  void* gtk = nullptr;   // GtkWindow*
  void* view = nullptr;  // WebKitWebView*, null until attached
  std::string query;     // the page query of this window
  std::string page;      // the page shown; empty: z.html
  bool ready = false;    // shown; before that its geometry is never remembered
  bool sizing = false;   // moves or resizes are still arriving
  Rect normal;           // the last normal (not maximised or minimised) rectangle
  bool maximized = false, iconified = false;
  bool loaded = false;  // a page of ours finished loading once
  int reloads = 0;      // reloads after the web process ended
  unsigned settle = 0;  // the timer that ends `sizing`
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  // The page bridge: the scripts waiting to run in the page, the ordered input lane, the secret
  // that the document-start script puts on every message, and the end of the event watcher.
  std::shared_ptr<rpcQueue> rpc = std::make_shared<rpcQueue>();
  std::shared_ptr<inputLane> input = std::make_shared<inputLane>();
  std::string secret;
  std::function<void()> stopEvents;
  // The paths of the last drop of files onto the web view, until the page asks for them.
  std::vector<std::string> dropped;
};

// What later parts of the program plug into the host. Unset hooks do nothing (and count nothing).
struct Hooks {
  // The number of file transfers running in the process; a close asks first while any run.
  std::function<int()> transfers;
  // The page bridge: the script put into every top-level document at its start, the handler of
  // the page's messages, and the window's queued scripts (Msg::RunScripts).
  std::function<std::string(Window&)> bridge_script;
  std::function<void(Window&, std::string_view message)> on_message;
  std::function<void(Window&)> run_scripts;
  // The window's event watcher and session links, started once it is attached, and stopped
  // when it goes.
  std::function<void(Window&)> start_events;
  std::function<void(Window&)> stop_events;
  // The window stopped being the active one, or is being destroyed (before its events stop).
  std::function<void(Window&)> deactivated;
  // The ink overlay (Msg::RunInk), the single windows (Msg::OpenDiag, Msg::OpenConsole), the
  // tray's diagnostics request; open_diag answers whether it took the request.
  std::function<void(Window&)> run_ink;
  std::function<bool()> open_diag;
  // Msg::OpenDiag: the diagnostics window that a page asked for.
  std::function<void()> run_diag;
  // A window of the program's own beside the main ones (the diagnostics window) by its id, for
  // its page's messages and scripts; null when none has the id.
  std::function<Window*(WindowId)> single_window;
  // A request of gui.sock that a diagnostics-only start's hidden host takes before the main
  // windows do; nothing to let them.
  std::function<std::optional<bool>(const SockRequest&)> host_request;
  // The web view the test driver gets before a new main window is made for it; null for none.
  std::function<void*()> driver_view;
  // A start whose query asks for the diagnostics window alone.
  std::function<base::Error()> start_diag_only;
  std::function<void(Window&)> open_console;
  // When the last app window is gone: staged files removed, single windows closed.
  std::function<void()> last_closed;
};
Hooks& hooks();

// Runs fn on the window thread at its next turn, after the calls handed over before it.
void Invoke(std::function<void()> fn);
// Sends a message to a window from any thread.
void Post(WindowId window, Msg msg);

// Sets up the toolkit, the window look (background colour, dark theme, icons) and the web
// context with its asset scheme. Once per process, on the window thread.
base::Error registerClass(const std::string& title, const std::string& query);
// Opens one app window: created, placed, shown and attached. ErrNoWebView when the web view
// cannot be attached.
base::Error newWindow();
// Runs the main loop until the last window is gone; then the error that ended the program, if
// any (the first window's web process never started: ErrNoWebView).
base::Error pump();

// Waits for the host's own background work (the icon's drawing) when the program ends without
// running the main loop.
void stopHost();

// The tray's and a second start's requests, on the window thread; whether it was taken.
bool handleRequest(const SockRequest& request);

// Brings the last active window (or any) to the front, restored; null when there is none.
Window* raiseLast();
// Asks every app window to close, each as if its close button were pressed.
void closeAll();
// The machine woke from sleep: every window with a web view is told (page event `resume`).
void resumed();
// Runs a page event in the window's page at once: window.__vlEvent(name, payload).
void pushEvent(Window& w, std::string_view name, std::string_view payload_json);
// Runs one script in the window's page; a script holding a NUL byte is dropped and logged.
void evalJS(Window& w, std::string_view script);

// The window table (and the program's single windows), on the window thread.
Window* findWindow(WindowId id);
// Puts a web view on the program's pages into a window of the host's or the program's own, as
// for a main window (assets, bridge, navigation to its page and query); false when none can be.
bool attachPage(Window& w);
// Brings a GtkWindow to the front with the X server's time.
void presentWindow(void* gtk_window);
// Ends the main loop (or keeps it from starting).
void endPump();
// The program's page query, which new main windows start with.
std::string pageQuery();
void setPageQuery(std::string query);
// The most recently active window, else any; null when there is none. Nothing is raised.
Window* lastActive();
// A web view (a GtkWidget*) on the app's web context with the same settings and navigation rules
// as a window's, for a window of the host's own (the ink overlay); null when it cannot be made.
void* newPageView(void* user_content_manager);
size_t windowCount();

// The alert shown when the web view cannot be had. Returns when the person closes it.
void AlertNoWebView();

}  // namespace vantrel::gui
