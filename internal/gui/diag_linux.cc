// The single windows on GTK 3 and WebKitGTK: the diagnostics window with its bridge and its own
// event watcher, the console window with a plain web view on the organisation's console, and the
// hidden host of a diagnostics-only start.
#include <atomic>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/appwindow/appwindow.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/gui/accounts.h"
#include "internal/gui/assets.h"
#include "internal/gui/bridge.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/diag.h"
#include "internal/gui/log.h"
#include "internal/gui/query.h"

// Last: Xlib's macros would rewrite the headers above.
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace vantrel::gui {

namespace {

// Sizes in logical pixels: GTK scales them to the screen.
constexpr int kDiagW = 1100, kDiagH = 760, kDiagMinW = 720, kDiagMinH = 480;
constexpr int kConsoleW = 1280, kConsoleH = 820, kConsoleMinW = 900, kConsoleMinH = 560;
constexpr double kBgRed = 38 / 255.0, kBgGreen = 35 / 255.0, kBgBlue = 32 / 255.0;

// The single windows, on the window thread only.
struct Singles {
  std::unique_ptr<Window> diag;
  bool diag_to_driver = false;  // the diagnostics view went to the test driver
  std::unique_ptr<Window> console;
  bool host = false;  // a diagnostics-only start's hidden host stands in for a main window
};

Singles& singles() {
  static Singles* s = new Singles;
  return *s;
}

std::atomic<bool>& consoleFlag() {
  static std::atomic<bool> up{false};
  return up;
}

WindowId idOf(GtkWidget* widget) {
  gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) return gdk_x11_window_get_xid(gw);
  static WindowId next = 1ull << 40;  // a number of our own, far from the host's counter
  return next++;
}

// A top-level window of the program's own: title, size centred on the screen, smallest size.
GtkWidget* newToplevel(const char* title, int w, int h, int min_w, int min_h) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return nullptr;
  gtk_window_set_title(GTK_WINDOW(widget), title);
  gtk_window_set_default_size(GTK_WINDOW(widget), w, h);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = min_w;
  hints.min_height = min_h;
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
  return widget;
}

// The handlers of one single window's life.
struct SingleHandlers {
  GCallback on_delete, on_destroy, on_active;
};

gboolean onSingleState(GtkWidget*, GdkEventWindowState* e, gpointer data);

// Makes a single window into its slot: created, recorded, its handlers connected and shown;
// false (logged under `who`) when the window cannot be made.
bool makeSingle(std::unique_ptr<Window>& slot, std::string_view who, const char* title, int w, int h,
                int min_w, int min_h, const SingleHandlers& on) {
  GtkWidget* widget = newToplevel(title, w, h, min_w, min_h);
  if (widget == nullptr) {
    Logf("%s: 창을 못 만들었다: %v", who, base::NewError("gtk_window_new"));
    return false;
  }
  slot = std::make_unique<Window>();
  slot->id = idOf(widget);
  slot->gtk = widget;
  g_signal_connect(widget, "delete-event", on.on_delete, nullptr);
  g_signal_connect(widget, "destroy", on.on_destroy, nullptr);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(onSingleState), slot.get());
  g_signal_connect(widget, "notify::is-active", on.on_active, nullptr);
  gtk_widget_show(widget);
  slot->ready = true;
  return true;
}

// Restores a window when minimised and brings it to the front.
void raise(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.gtk));
  if (gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_window_deiconify(GTK_WINDOW(w.gtk));
  }
  presentWindow(w.gtk);
}

// The page of a window minimised is hidden, as the main windows' are.
gboolean onSingleState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (w->view != nullptr && iconified != w->iconified) {
    gtk_widget_set_visible(GTK_WIDGET(w->view), !iconified);
  }
  w->iconified = iconified;
  return FALSE;
}

// --- The diagnostics window -------------------------------------------------------------------

// Closes a single window's view and destroys the window, whose destroy handler forgets it.
void closeSingle(const std::unique_ptr<Window>& w, std::string_view who) {
  if (!w) return;
  closeController(who, w->view);
  w->view = nullptr;
  gtk_widget_destroy(GTK_WIDGET(w->gtk));
}

gboolean onDiagDelete(GtkWidget*, GdkEvent*, gpointer) {
  closeSingle(singles().diag, "진단 창");
  return TRUE;
}

void onDiagDestroy(GtkWidget*, gpointer) {
  Singles& s = singles();
  if (!s.diag) return;
  std::unique_ptr<Window> w = std::move(s.diag);
  s.diag_to_driver = false;
  if (w->stopEvents) w->stopEvents();
  w->done->Raise();
  Logf("진단 창: 닫혔다");
  if (windowCount() == 0) endPump();
}

void onDiagActive(GObject* object, GParamSpec*, gpointer) {
  Singles& s = singles();
  if (!s.diag || !gtk_window_is_active(GTK_WINDOW(object))) return;
  if (s.diag->view != nullptr) {
    gtk_widget_grab_focus(GTK_WIDGET(s.diag->view));
    pushEvent(*s.diag, "front", "null");
  }
}

// --- The console window -----------------------------------------------------------------------

gboolean onConsoleDelete(GtkWidget*, GdkEvent*, gpointer) {
  closeSingle(singles().console, "콘솔 창");
  return TRUE;
}

void onConsoleDestroy(GtkWidget*, gpointer) {
  Singles& s = singles();
  if (!s.console) return;
  std::unique_ptr<Window> w = std::move(s.console);
  consoleFlag().store(false);
  w->done->Raise();
  Logf("콘솔 창: 닫혔다");
  if (windowCount() == 0 && !s.diag) endPump();
}

void onConsoleActive(GObject* object, GParamSpec*, gpointer) {
  Singles& s = singles();
  if (!s.console || !gtk_window_is_active(GTK_WINDOW(object))) return;
  if (s.console->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(s.console->view));
}

gboolean noMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The console's web view: the toolkit's own context, not the app's, so no page of ours is
// served to it and no bridge is there; the seed goes in at the start of every document.
GtkWidget* consoleView(const std::string& seed) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(seed.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  GtkWidget* widget = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  return widget;
}

}  // namespace

void closeController(std::string_view who, void* view) {
  if (view == nullptr) {
    Logf("⚠ %s: 컨트롤러가 nil — Close 를 못 불렀다(브라우저가 남을 수 있다)", who);
    return;
  }
  // Destroying the view ends its page and lets its web process go.
  gtk_widget_destroy(GTK_WIDGET(view));
  Logf("%s: 컨트롤러 Close hr=0x%X", who, 0);
}

bool diagOpen() { return singles().diag != nullptr; }

void openDiag(const std::string& peer) {
  Singles& s = singles();
  if (s.diag) {
    raise(*s.diag);
    if (s.diag->view != nullptr) pushEvent(*s.diag, "diagPeer", base::json::Quote(peer));
    return;
  }
  if (!makeSingle(s.diag, "진단 창", "vantrel 진단", kDiagW, kDiagH, kDiagMinW, kDiagMinH,
                  {G_CALLBACK(onDiagDelete), G_CALLBACK(onDiagDestroy), G_CALLBACK(onDiagActive)})) {
    return;
  }
  Window& win = *s.diag;
  GtkWidget* widget = GTK_WIDGET(win.gtk);
  win.page = "d.html";
  if (!peer.empty()) {
    QueryValues q;
    q["peer"] = {peer};
    win.query = "?" + EncodeQuery(q);
  }
  if (!attachPage(win)) {
    Logf("진단 창: 웹 뷰를 못 붙였다");
    win.view = nullptr;
    gtk_widget_destroy(widget);
    return;
  }
  // States and every peer's samples; `down` alone for an attempt that never connected; no
  // session links.
  startWatcher(win, true);
  presentWindow(widget);
  Logf("진단 창: 열었다 (peer=%q)", peer);
}

void closeDiag() { closeSingle(singles().diag, "진단 창"); }

bool consoleUp() { return consoleFlag().load(); }

void openConsole(const std::optional<client::ConsoleToken>& token) {
  Singles& s = singles();
  // Destroyed at once: the new window takes its place.
  if (token) closeSingle(s.console, "콘솔 창");
  if (s.console) {
    raise(*s.console);
    return;
  }
  if (!token) return;
  base::Result<std::string> seed = ConsoleSeed(*token);
  if (!seed) {
    Logf("콘솔 창: %v", seed.error());
    return;
  }
  if (!makeSingle(s.console, "콘솔 창", "콘솔", kConsoleW, kConsoleH, kConsoleMinW, kConsoleMinH,
                  {G_CALLBACK(onConsoleDelete), G_CALLBACK(onConsoleDestroy), G_CALLBACK(onConsoleActive)})) {
    return;
  }
  consoleFlag().store(true);
  Window& win = *s.console;
  GtkWidget* widget = GTK_WIDGET(win.gtk);
  GtkWidget* view = consoleView(*seed);
  if (view == nullptr) {
    Logf("콘솔 창: 웹 뷰를 못 붙였다");
    gtk_widget_destroy(widget);
    return;
  }
  win.view = view;
  const GdkRGBA bg{kBgRed, kBgGreen, kBgBlue, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  g_signal_connect(view, "context-menu", G_CALLBACK(noMenu), nullptr);
  gtk_container_add(GTK_CONTAINER(widget), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), token->url.c_str());
  gtk_widget_grab_focus(view);
  presentWindow(widget);
  Logf("콘솔 창: 열었다 (%s)", token->url);
}

void closeConsole() { closeSingle(singles().console, "콘솔 창"); }

base::Error startDiagOnly() {
  Singles& s = singles();
  s.host = true;
  setPageQuery(hostQuery(pageQuery(), ""));
  openDiag("");
  if (s.diag) {
    Logf("진단 전용으로 떴다 — 앱 창 없이 진단 창만");
    return {};
  }
  s.host = false;
  return ErrNoWebView;
}

void openMain(const std::string& request) {
  const std::string was = pageQuery();
  setPageQuery(hostQuery(was, request));
  base::Error err = newWindow();
  setPageQuery(was);
  if (err) Logf("진단 전용: 앱 창을 못 세웠다: %v", err);
}

std::optional<bool> hostRequest(const SockRequest& r) {
  if (!singles().host) return std::nullopt;
  const bool mains = windowCount() > 0;
  auto text = [&]() -> std::optional<std::string> {
    std::optional<std::string> t = DecodeBody(r.body);
    if (!t || t->empty()) return std::nullopt;
    return t;
  };
  switch (r.tag) {
    case appwindow::MsgShow:
      if (mains) {
        (void)raiseLast();
      } else {
        openMain("");
      }
      return true;
    case appwindow::MsgDismiss:
      if (mains) {
        closeAll();
      } else {
        closeDiag();
      }
      return true;
    case appwindow::CopyOpenDiag:
      Logf("트레이가 진단 창을 열라고 했다");
      openDiag("");
      return true;
    default:
      break;
  }
  // With a main window open, the rest is the main windows'.
  if (mains) return std::nullopt;
  auto open = [](std::string_view key, const std::string& value) {
    QueryValues q;
    q[std::string(key)] = {value};
    openMain("?" + EncodeQuery(q));
    return true;
  };
  switch (r.tag) {
    case appwindow::CopyOpenSettings:
      Logf("트레이가 설정 창을 열라고 했다 (진단 전용 → 앱 창)");
      return open("settings", "1");
    case appwindow::CopyOpenUpdate:
      Logf("트레이가 업데이트 물음을 열라고 했다 (진단 전용 → 앱 창)");
      return open("update", "1");
    case appwindow::CopyOpenLogin:
      Logf("트레이가 로그인 상자를 열라고 했다 (진단 전용 → 앱 창)");
      return open("login", "1");
    case appwindow::CopyOpenOrg: {
      std::optional<std::string> t = text();
      if (!t) return false;
      Logf("트레이가 조직 상자를 열라고 했다 (진단 전용 → 앱 창): %s", *t);
      return open("org", *t);
    }
    case appwindow::CopyOpenFiles: {
      std::optional<std::string> t = text();
      if (!t) return false;
      Logf("트레이가 %q 의 파일을 열라고 했다 (진단 전용 → 앱 창)", *t);
      QueryValues q;
      q["mode"] = {"files"};
      q["dev"] = {*t};
      openMain("?" + EncodeQuery(q));
      return true;
    }
    default:
      return false;
  }
}

void installDiag() {
  Hooks& h = hooks();
  h.run_diag = [] { openDiag(takeDiagPending()); };
  h.open_diag = [] {
    openDiag("");
    return true;
  };
  h.open_console = [](Window&) { openConsole(takeConsolePending()); };
  h.start_diag_only = startDiagOnly;
  h.host_request = hostRequest;
  h.single_window = [](WindowId id) -> Window* {
    Singles& s = singles();
    return s.diag && s.diag->id == id ? s.diag.get() : nullptr;
  };
  h.driver_view = []() -> void* {
    Singles& s = singles();
    if (!s.diag || s.diag->view == nullptr || s.diag_to_driver) return nullptr;
    s.diag_to_driver = true;
    return s.diag->view;
  };
  h.last_closed = [prev = std::move(h.last_closed)] {
    if (prev) prev();
    // The single windows go with the last main window, and their watchers with them.
    closeDiag();
    closeConsole();
  };
}

}  // namespace vantrel::gui
