// The window host on GTK 3 and WebKitGTK 4.1.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/appwindow/appwindow.h"
#include "internal/daemon/tray/icon.h"
#include "internal/gui/assets.h"
#include "internal/gui/clip.h"
#include "internal/gui/host.h"
#include "internal/gui/log.h"

// Last: Xlib's macros (Bool, Status, None) would rewrite the headers above.
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace vantrel::gui {

namespace {

// The page background (#262320), for the window before the page paints and for the web view.
constexpr double kBgRed = 38 / 255.0, kBgGreen = 35 / 255.0, kBgBlue = 32 / 255.0;
constexpr std::string_view kWindowCss = "window { background-color: #262320; }";
// Moves and resizes that keep coming closer together than this are one move: the geometry is
// written once it has settled.
constexpr guint kSettleMs = 400;
// Reloads of a page whose web process ended, before the window is left as it is.
constexpr int kMaxReloads = 3;
// The environment switch under which WebKitWebDriver may drive the windows (the tests').
constexpr const char* kAutomationEnv = "VANTREL_GUI_AUTOMATION";

// Reports Content-Security-Policy refusals of the top document to the program's log.
constexpr std::string_view kRefusalScript =
    "document.addEventListener('securitypolicyviolation',function(e){try{"
    "window.webkit.messageHandlers.vantrelRefused.postMessage("
    "String(e.blockedURI||'')+' '+String(e.effectiveDirective||''));}catch(_){}},true);";

// Process-wide state, on the window thread only.
struct HostState {
  std::string title;
  std::string query;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  bool automation_claimed = false;  // the first window went to the driver
  std::map<WindowId, std::unique_ptr<Window>> windows;
  WindowId last_active = 0;
  std::optional<Geometry> last_saved;
  WindowId next_id = 1;
  base::Error fatal;       // what ends the program with an error
  bool ended = false;      // the main loop is to end (or not to start)
  bool pumping = false;    // the main loop runs
  base::TaskHandle icons;  // draws the program's icon
};

HostState& host() {
  static HostState* s = new HostState;
  return *s;
}

Hooks* hooksPtr() {
  static Hooks* h = new Hooks;
  return h;
}

GtkWindow* gtkOf(const Window& w) { return GTK_WINDOW(w.gtk); }
WebKitWebView* viewOf(const Window& w) { return WEBKIT_WEB_VIEW(w.view); }

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

void logOutside(std::string_view address) { Logf("gui: 바깥 요청 — %s", printable(address)); }

// Whether an address stays inside the app: its own pages, and the blank document.
bool ours(std::string_view address) {
  return address.starts_with(kAssetPrefix) || address == kOrigin || address == "about:blank" ||
         address == "about:srcdoc";
}

// --- Assets --------------------------------------------------------------------------------

void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> name = assetName(uri ? uri : "");
  if (!name) {
    logOutside(uri ? uri : "");
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an asset of the app");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  AssetAnswer a = answerAsset(*name);
  std::span<const uint8_t> body = a.Body();
  GInputStream* stream;
  if (a.status == 200) {
    // The carried bytes live as long as the program: no copy.
    stream =
        g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  } else {
    stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                 static_cast<gssize>(body.size()), g_free);
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), a.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : a.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- Geometry ------------------------------------------------------------------------------

std::vector<Rect> monitors(Rect* primary) {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  GdkMonitor* first = display ? gdk_display_get_primary_monitor(display) : nullptr;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    out.push_back({g.x, g.y, g.width, g.height});
    if (first == nullptr && i == 0) first = m;
    if (m == first) *primary = out.back();
  }
  return out;
}

void readNormal(Window& w) {
  if (w.maximized || w.iconified) return;
  int x, y, width, height;
  gtk_window_get_position(gtkOf(w), &x, &y);
  gtk_window_get_size(gtkOf(w), &width, &height);
  w.normal = {x, y, width, height};
}

void remember(Window& w) {
  if (!w.ready) return;
  Geometry g{w.normal.x, w.normal.y, w.normal.w, w.normal.h, w.maximized};
  HostState& h = host();
  if (h.last_saved && *h.last_saved == g) return;
  h.last_saved = g;
  if (base::Result<std::string> path = geometryPath()) (void)saveGeometry(*path, g);
}

gboolean settled(gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return G_SOURCE_REMOVE;
  w->settle = 0;
  w->sizing = false;
  remember(*w);
  return G_SOURCE_REMOVE;
}

// A move or resize: the geometry is remembered once they stop coming.
void moved(Window& w) {
  readNormal(w);
  w.sizing = true;
  if (w.settle != 0) g_source_remove(w.settle);
  w.settle = g_timeout_add(kSettleMs, settled, reinterpret_cast<gpointer>(w.id));
}

// --- Window life ---------------------------------------------------------------------------

// Brings a window to the front with the X server's time as its stamp: a window manager that
// guards against focus stealing keeps a window stamped with no time behind the others.
void present(GtkWindow* window) {
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  guint32 stamp = GDK_CURRENT_TIME;
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) stamp = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(window, stamp);
}

void toForeground(Window& w) {
  present(gtkOf(w));
  Logf("앞으로: %#x", w.id);
}

void focusView(Window& w) {
  if (w.view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

bool confirmCloseWhileTransferring() {
  const int n = hooksPtr()->transfers ? hooksPtr()->transfers() : 0;
  if (n <= 0) return true;
  GtkWidget* box = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
      base::Sprintf("파일 %d개를 옮기는 중입니다.\n\n창을 닫으면 전송이 멈춥니다. 닫을까요?", n)
          .c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Vantrel");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  present(GTK_WINDOW(box));
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_OK;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return FALSE;
  if (!confirmCloseWhileTransferring()) return TRUE;
  remember(*w);
  if (w->view != nullptr) Logf("앱 창: 웹 뷰를 닫는다");
  gtk_widget_destroy(GTK_WIDGET(w->gtk));
  return TRUE;
}

void endLoop() {
  HostState& h = host();
  if (h.ended) return;
  h.ended = true;
  if (h.pumping) gtk_main_quit();
}

void onDestroy(GtkWidget*, gpointer data) {
  HostState& h = host();
  auto it = h.windows.find(reinterpret_cast<WindowId>(data));
  if (it == h.windows.end()) return;
  std::unique_ptr<Window> w = std::move(it->second);
  h.windows.erase(it);
  if (w->settle != 0) g_source_remove(w->settle);
  if (hooksPtr()->deactivated) hooksPtr()->deactivated(*w);
  if (hooksPtr()->stop_events) hooksPtr()->stop_events(*w);
  w->done->Raise();
  if (h.windows.empty()) {
    if (hooksPtr()->last_closed) hooksPtr()->last_closed();
    endLoop();
  }
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  if (Window* w = findWindow(reinterpret_cast<WindowId>(data))) moved(*w);
  return FALSE;
}

gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return FALSE;
  const bool was_iconified = w->iconified;
  if (!(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
    w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  w->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // A window minimised from maximised stays maximised in its geometry.
  if (w->view != nullptr && was_iconified != w->iconified) {
    gtk_widget_set_visible(GTK_WIDGET(w->view), !w->iconified);
  }
  moved(*w);
  return FALSE;
}

void onActive(GObject* object, GParamSpec*, gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return;
  if (!gtk_window_is_active(GTK_WINDOW(object))) {
    if (hooksPtr()->deactivated) hooksPtr()->deactivated(*w);
    return;
  }
  host().last_active = w->id;
  if (w->view != nullptr) {
    focusView(*w);
    pushEvent(*w, "front", "null");
  }
}

// --- The web view --------------------------------------------------------------------------

gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                  gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  if (!ours(address)) {
    logOutside(address);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Pages open no windows of their own: a new window comes through the bridge.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void onResource(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view address = uri ? uri : "";
  if (!ours(address) && !address.starts_with("data:") && !address.starts_with("blob:")) {
    logOutside(address);
  }
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // the pages draw their own menus
}

void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  const char* uri = webkit_web_view_get_uri(view);
  if (w != nullptr && uri != nullptr && std::string_view(uri).starts_with(kAssetPrefix)) {
    w->loaded = true;
  }
}

void endWith(base::Error err) {
  HostState& h = host();
  if (!h.fatal) h.fatal = std::move(err);
  endLoop();
}

void onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                         : "ended";
  Logf("gui: 웹 프로세스가 끝났다 (%s, hwnd=%#x)", why, w->id);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The only window never showed a page: there is no web view to be had.
  if (!w->loaded && host().windows.size() == 1 && host().windows.contains(w->id)) {
    endWith(ErrNoWebView);
    return;
  }
  if (w->reloads >= kMaxReloads) {
    Logf("gui: 웹 프로세스가 %d번 끝났다 — 다시 싣지 않는다", w->reloads + 1);
    return;
  }
  ++w->reloads;
  webkit_web_view_reload(view);
}

// The page or the driver closed the view: the window closes as its close button would.
void onViewClose(WebKitWebView*, gpointer data) {
  if (Window* w = findWindow(reinterpret_cast<WindowId>(data))) gtk_window_close(gtkOf(*w));
}

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Window* w = findWindow(reinterpret_cast<WindowId>(data));
  if (w == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  if (hooksPtr()->on_message) hooksPtr()->on_message(*w, text ? text : "");
  g_free(text);
}

void onRefused(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string_view line = text ? text : "";
  const size_t space = line.rfind(' ');
  const std::string_view blocked = line.substr(0, space);
  const std::string_view directive = space == std::string_view::npos ? "" : line.substr(space + 1);
  if (blocked.find(':') != std::string_view::npos) {
    logOutside(blocked);
  } else {
    Logf("gui: 보안 정책이 막았다 — %s (%s)", printable(blocked), printable(directive));
  }
  g_free(text);
}

void addScript(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

WebKitSettings* viewSettings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  // Connections made ahead of a load never meet the page's policy: none are made at all.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    if (id == "LinkPreconnect" || id == "LinkDNSPrefetch" || id == "LinkPrefetch" ||
        id == "LinkPreconnectEarlyHints" || id == "LinkPreload") {
      webkit_settings_set_feature_enabled(s, f, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  return s;
}

#ifndef VANTREL_WEBKIT_EXEC_DIR
#define VANTREL_WEBKIT_EXEC_DIR "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
#endif

// WebKit cannot go on without its helper programs: it ends the whole process when it fails to
// start one. They are checked first, so that a broken install shows the alert instead.
bool helpersRun() {
  for (const char* name : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    const std::string path = std::string(VANTREL_WEBKIT_EXEC_DIR) + "/" + name;
    if (access(path.c_str(), X_OK) != 0) {
      Logf("gui: 웹 뷰의 도움 프로그램을 못 띄운다: %s: %v", path, base::Errno(errno));
      return false;
    }
  }
  return true;
}

std::string hwndText(WindowId id) { return base::Sprintf("hwnd 0x%X", id); }

bool attach(Window& w) {
  HostState& h = host();
  if (!helpersRun()) return false;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = viewSettings();
  // The remote desktop's sound starts from a device's event, not always inside a click.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h.context, "user-content-manager", ucm,
                   "settings", settings, "website-policies", policies,
                   "is-controlled-by-automation", h.automation, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  if (widget == nullptr) {
    g_object_unref(ucm);
    return false;
  }
  w.view = widget;
  WebKitWebView* view = viewOf(w);
  const gpointer key = reinterpret_cast<gpointer>(w.id);
  const GdkRGBA bg{kBgRed, kBgGreen, kBgBlue, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  // The toolkit's default menu gives way to the page's own; WebKitGTK has no zoom of its own
  // on Ctrl and the wheel, so the page keeps those keys.
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  addScript(ucm, base::Sprintf("window.vantrelHwnd = %s;", base::json::Quote(hwndText(w.id))));
  addScript(ucm, std::string(kRefusalScript));
  if (webkit_user_content_manager_register_script_message_handler(ucm, "vantrel")) {
    g_signal_connect(ucm, "script-message-received::vantrel", G_CALLBACK(onMessage), key);
  }
  if (webkit_user_content_manager_register_script_message_handler(ucm, "vantrelRefused")) {
    g_signal_connect(ucm, "script-message-received::vantrelRefused", G_CALLBACK(onRefused),
                     nullptr);
  }
  if (hooksPtr()->bridge_script) addScript(ucm, hooksPtr()->bridge_script(w));
  g_object_unref(ucm);  // the view holds it
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecide), nullptr);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(onResource), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), key);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onTerminated), key);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), key);
  hookDropPaths(w);
  gtk_container_add(GTK_CONTAINER(w.gtk), widget);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(view, pageAddress(w.page, w.query).c_str());
  focusView(w);
  return true;
}

// --- Automation (the tests' WebKitWebDriver) -----------------------------------------------

WebKitWebView* onDriverWantsView(WebKitAutomationSession*, gpointer) {
  HostState& h = host();
  // The driver's first browsing context is the window the program opened at its start.
  if (!h.automation_claimed) {
    for (auto& [id, w] : h.windows) {
      if (w->view != nullptr) {
        h.automation_claimed = true;
        return viewOf(*w);
      }
    }
  }
  if (hooksPtr()->driver_view) {
    if (void* view = hooksPtr()->driver_view()) {
      h.automation_claimed = true;
      return WEBKIT_WEB_VIEW(view);
    }
  }
  if (base::Error err = newWindow()) {
    Logf("새 창을 못 띄웠다: %v", err);
    return nullptr;
  }
  for (auto it = h.windows.rbegin(); it != h.windows.rend(); ++it) {
    if (it->second->view != nullptr) return viewOf(*it->second);
  }
  return nullptr;
}

void onAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "vantrel-gui");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onDriverWantsView), nullptr);
  Logf("gui: 자동 조종이 붙었다");
}

// --- Looks ---------------------------------------------------------------------------------

// The program's icon at the sizes the desktop picks from, as PNG files; drawn off the window
// thread, since the largest takes a while and no window needs it to show its page.
std::vector<std::string> drawIcons() {
  std::vector<std::string> out;
  for (int px : {256, 48, 32, 16})
    out.push_back(tray::PNGAt(tray::Look{tray::Brand, false}, px, 0));
  return out;
}

void setIcons(const std::vector<std::string>& pngs) {
  GList* list = nullptr;
  for (const std::string& png : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) {
        list = g_list_append(list, g_object_ref(pix));
      }
    } else {
      (void)gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (list == nullptr) {
    Logf("gui: 앱 아이콘을 못 집었다 — 기본 아이콘으로 간다");
    return;
  }
  gtk_window_set_default_icon_list(list);
  for (auto& [id, w] : host().windows) gtk_window_set_icon_list(gtkOf(*w), list);
  g_list_free_full(list, g_object_unref);
}

void setLooks() {
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, kWindowCss.data(),
                                      static_cast<gssize>(kWindowCss.size()), nullptr)) {
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    Logf("gui: 창 배경색을 못 넣었다 — 뜰 때 한 번 밝다");
  }
  g_object_unref(css);
  // The dark variant of the toolkit's theme, and the dark title bar where the desktop draws one
  // by that wish.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  host().icons = base::Go("gui icons", [] {
    std::vector<std::string> pngs = drawIcons();
    Invoke([pngs = std::move(pngs)] { setIcons(pngs); });
  });
}

// What other threads hand the window thread, in order. The queue is ours, under our lock, so that
// what a thread wrote before handing a call over is seen by the call (the toolkit's own locks are
// invisible to the race checker).
struct Calls {
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool armed = false;                       // a drain is on its way; guarded by mu
};

Calls& calls() {
  static Calls* c = new Calls;
  return *c;
}

gboolean drainCalls(gpointer) {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lk(calls().mu);
    now.swap(calls().queue);
    calls().armed = false;
  }
  for (std::function<void()>& fn : now) fn();
  return G_SOURCE_REMOVE;
}

void dispatch(WindowId id, Msg msg) {
  Window* w = findWindow(id);
  Hooks& hk = *hooksPtr();
  switch (msg) {
    case Msg::NewWindow:
      if (base::Error err = newWindow()) Logf("새 창을 못 띄웠다: %v", err);
      return;
    case Msg::Raise:
      (void)raiseLast();
      return;
    case Msg::CloseAll:
      closeAll();
      return;
    case Msg::RunScripts:
      if (w != nullptr && hk.run_scripts) hk.run_scripts(*w);
      return;
    case Msg::RunInk:
      if (w != nullptr && hk.run_ink) hk.run_ink(*w);
      return;
    case Msg::OpenDiag:
      if (hk.run_diag) hk.run_diag();
      return;
    case Msg::OpenConsole:
      if (w != nullptr && hk.open_console) hk.open_console(*w);
      return;
  }
}

void scriptDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value != nullptr) g_object_unref(value);
  if (err != nullptr) {
    Logf("gui: 화면에 민 스크립트가 실패했다: %s", err->message);
    g_error_free(err);
  }
}

// A request that raises the last window and tells its page.
bool raiseAndPush(std::string_view event, std::string_view payload_json) {
  if (Window* w = raiseLast()) {
    if (w->view != nullptr) pushEvent(*w, event, payload_json);
  }
  return true;
}

}  // namespace

Hooks& hooks() { return *hooksPtr(); }

void Invoke(std::function<void()> fn) {
  {
    std::lock_guard lk(calls().mu);
    calls().queue.push_back(std::move(fn));
    if (std::exchange(calls().armed, true)) return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, drainCalls, nullptr, nullptr);
}

void Post(WindowId window, Msg msg) {
  Invoke([window, msg] { dispatch(window, msg); });
}

Window* findWindow(WindowId id) {
  HostState& h = host();
  auto it = h.windows.find(id);
  if (it != h.windows.end()) return it->second.get();
  return hooksPtr()->single_window ? hooksPtr()->single_window(id) : nullptr;
}

bool attachPage(Window& w) { return attach(w); }

void presentWindow(void* gtk_window) { present(GTK_WINDOW(gtk_window)); }

void endPump() { endLoop(); }

std::string pageQuery() { return host().query; }

void setPageQuery(std::string query) { host().query = std::move(query); }

size_t windowCount() { return host().windows.size(); }

Window* lastActive() {
  HostState& h = host();
  if (Window* w = findWindow(h.last_active)) return w;
  return h.windows.empty() ? nullptr : h.windows.rbegin()->second.get();
}

void* newPageView(void* user_content_manager) {
  if (!helpersRun()) return nullptr;
  WebKitSettings* settings = viewSettings();
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host().context,
                                              "user-content-manager", user_content_manager,
                                              "settings", settings, nullptr));
  g_object_unref(settings);
  if (widget == nullptr) return nullptr;
  g_signal_connect(widget, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(widget, "decide-policy", G_CALLBACK(onDecide), nullptr);
  g_signal_connect(widget, "resource-load-started", G_CALLBACK(onResource), nullptr);
  return widget;
}

base::Error registerClass(const std::string& title, const std::string& query) {
  HostState& h = host();
  h.title = title;
  h.query = query;
  g_set_prgname("vantrel-gui");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = getenv("DISPLAY");
    return base::Errorf("gui: 화면을 열지 못했다 (DISPLAY=%q)", display ? display : "");
  }
  setLooks();
  h.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(h.context, std::string(kScheme).c_str(), serveAsset,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(h.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  const char* automation = getenv(kAutomationEnv);
  h.automation = automation != nullptr && std::string_view(automation) == "1";
  if (h.automation) {
    webkit_web_context_set_automation_allowed(h.context, TRUE);
    g_signal_connect(h.context, "automation-started", G_CALLBACK(onAutomation), nullptr);
  }
  return {};
}

base::Error newWindow() {
  HostState& h = host();
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return base::NewError("gui: 창을 만들지 못했다");
  gtk_window_set_title(GTK_WINDOW(widget), h.title.empty() ? "vantrel" : h.title.c_str());
  gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  WindowId id = 0;
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) id = gdk_x11_window_get_xid(gw);
  if (id == 0 || h.windows.contains(id)) id = h.next_id++;

  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.id = id;
  w.gtk = widget;
  w.query = h.query;
  // Only the first window owns the saved session layout.
  if (!h.windows.empty()) w.query += w.query.empty() ? "?fresh=1" : "&fresh=1";
  const std::optional<Rect> last = [&]() -> std::optional<Rect> {
    Window* a = findWindow(h.last_active);
    if (a == nullptr) return std::nullopt;
    return a->normal;
  }();
  h.windows.emplace(id, std::move(owned));

  Rect primary;
  const std::vector<Rect> screens = monitors(&primary);
  std::optional<Geometry> saved;
  if (!last) {
    if (base::Result<std::string> path = geometryPath()) saved = loadGeometry(*path);
  }
  const Placement p = place(last, saved, screens, primary);
  w.normal = p.rect;
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(widget), p.rect.w, p.rect.h);
  gtk_window_move(GTK_WINDOW(widget), p.rect.x, p.rect.y);
  if (p.max) gtk_window_maximize(GTK_WINDOW(widget));
  w.maximized = p.max;

  const gpointer key = reinterpret_cast<gpointer>(id);
  g_signal_connect(widget, "delete-event", G_CALLBACK(onDelete), key);
  g_signal_connect(widget, "destroy", G_CALLBACK(onDestroy), key);
  g_signal_connect(widget, "configure-event", G_CALLBACK(onConfigure), key);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(onState), key);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(onActive), key);

  gtk_widget_show(widget);
  w.ready = true;
  if (!attach(w)) {
    gtk_widget_destroy(widget);
    return ErrNoWebView;
  }
  if (hooksPtr()->start_events) hooksPtr()->start_events(w);
  toForeground(w);
  return {};
}

base::Error pump() {
  HostState& h = host();
  if (!h.ended) {
    h.pumping = true;
    gtk_main();
    h.pumping = false;
  }
  h.icons.Join();
  return h.fatal;
}

void stopHost() { host().icons.Join(); }

Window* raiseLast() {
  HostState& h = host();
  Window* w = findWindow(h.last_active);
  if (w == nullptr && !h.windows.empty()) w = h.windows.rbegin()->second.get();
  if (w == nullptr) return nullptr;
  if (w->iconified) gtk_window_deiconify(gtkOf(*w));
  toForeground(*w);
  return w;
}

void closeAll() {
  HostState& h = host();
  std::vector<WindowId> ids;
  for (auto& [id, w] : h.windows) ids.push_back(id);
  Logf("closeAll: 창 %d개를 닫는다", ids.size());
  for (WindowId id : ids) {
    // Each asks for itself, as its close button would.
    Invoke([id] {
      if (Window* w = findWindow(id)) gtk_window_close(gtkOf(*w));
    });
  }
}

void resumed() {
  for (auto& [id, w] : host().windows) {
    if (w->view == nullptr) continue;
    Logf("gui: 절전에서 돌아왔다 — 화면에 resume 을 민다");
    pushEvent(*w, "resume", "null");
  }
}

void pushEvent(Window& w, std::string_view name, std::string_view payload_json) {
  evalJS(w, eventJS(name, payload_json));
}

void evalJS(Window& w, std::string_view script) {
  if (w.view == nullptr) return;
  if (std::optional<std::string> report = nulReport(script)) {
    Logf("%s", *report);
    return;
  }
  webkit_web_view_evaluate_javascript(viewOf(w), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, scriptDone, nullptr);
}

namespace {

// The view requests that raise the last window and tell its page: the tag, the log line, the
// page event, and whether a text comes with it (the line then names it).
struct ViewRequest {
  uint32_t tag;
  std::string_view line;
  std::string_view event;
  bool text;
};
constexpr ViewRequest kViewRequests[] = {
    {appwindow::CopyOpenSettings, "트레이가 설정 창을 열라고 했다", "openSettings", false},
    {appwindow::CopyOpenUpdate, "트레이가 업데이트 물음을 열라고 했다", "openUpdate", false},
    {appwindow::CopyOpenOrg, "트레이가 조직 상자를 열라고 했다: %s", "openOrg", true},
    {appwindow::CopyOpenLogin, "트레이가 로그인 상자를 열라고 했다", "openLogin", false},
    {appwindow::CopyOpenFiles, "트레이가 %q 의 파일을 열라고 했다", "openDev", true},
};

}  // namespace

bool handleRequest(const SockRequest& r) {
  if (hooksPtr()->host_request) {
    if (std::optional<bool> taken = hooksPtr()->host_request(r)) return *taken;
  }
  switch (r.tag) {
    case appwindow::MsgShow:
      (void)raiseLast();
      return true;
    case appwindow::MsgDismiss:
      closeAll();
      return true;
    case appwindow::CopyOpenDiag:
      Logf("트레이가 진단 창을 열라고 했다");
      return hooksPtr()->open_diag && hooksPtr()->open_diag();
    default:
      break;
  }
  for (const ViewRequest& v : kViewRequests) {
    if (v.tag != r.tag) continue;
    std::string payload = "\"\"";
    if (v.text) {
      std::optional<std::string> text = DecodeBody(r.body);
      if (!text || text->empty()) return false;
      logLine(base::Sprintf(v.line, printable(*text)));
      payload = base::json::Quote(*text);
    } else {
      logLine(v.line);
    }
    return raiseAndPush(v.event, payload);
  }
  return false;
}

void AlertNoWebView() {
  if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
      "앱 창을 띄우려면 WebKitGTK 웹 뷰가 필요한데 이 PC 에서 띄우지 못했습니다.\n\n"
      "VPN 과 트레이는 창 없이도 돌아갑니다.\n\n"
      "libwebkit2gtk-4.1-0 꾸러미를 설치한 뒤 다시 여십시오.");
  gtk_window_set_title(GTK_WINDOW(box), "Vantrel");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  present(GTK_WINDOW(box));
  (void)gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace vantrel::gui
