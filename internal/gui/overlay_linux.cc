// The ink overlay on X11: one transparent window over the whole screen, kept above the others and
// out of the task bar, showing the ink page. While no tool is on its input shape is empty, so
// every click reaches the window beneath; while drawing it takes the pointer everywhere except
// over the owner's tool bar. Main windows and the ink page command it through the process-wide
// order queue, which the window thread runs; it also copies screen rectangles to the clipboard
// as pictures, with a short frame flashed round them.
#include <algorithm>
#include <cmath>
#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "internal/gui/assets.h"
#include "internal/gui/host.h"
#include "internal/gui/ink.h"
#include "internal/gui/log.h"
#include "internal/gui/overlay.h"

// Last: Xlib's macros (Bool, Status, None) would rewrite the headers above.
// clang-format off
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace vantrel::gui {

namespace {

constexpr std::string_view kTitle = "vantrel overlay";
// Larger than any screen: a rectangle this big comes from broken coordinates.
constexpr int kMaxCopySide = 32768;
constexpr guint kFlashMs = 500;
// The web view's message channel as the ink page expects it.
constexpr std::string_view kChannel =
    "Object.defineProperty(window,'external',{configurable:true,value:{invoke:function(s){"
    "window.webkit.messageHandlers.vantrelInk.postMessage(String(s));}}});";

struct Overlay {
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  bool passing = true;
  int marks = 0;
  std::string tool;
  screenRect virt;
  screenRect hole;
  WindowId owner = 0;
};

// The overlay, on the window thread only.
std::unique_ptr<Overlay>& overlay() {
  static auto* o = new std::unique_ptr<Overlay>;
  return *o;
}

// The owner while it is open; else the last active main window; else any.
Window* target() {
  if (overlay()) {
    if (Window* w = findWindow(overlay()->owner)) return w;
  }
  return lastActive();
}

void tell(std::string_view event, std::string_view payload) {
  if (!overlay()) return;
  Window* w = findWindow(overlay()->owner);
  if (w != nullptr) pushEvent(*w, event, payload);
}

void tellMarks(int n) { tell("inkMarks", base::Sprintf("{\"n\":%d}", n)); }

void run(std::string_view script) {
  Overlay* o = overlay().get();
  if (o == nullptr || o->view == nullptr) return;
  webkit_web_view_evaluate_javascript(o->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void giveBackFocus(std::string_view why) {
  Window* w = target();
  if (w == nullptr || w->view == nullptr) return;
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  Logf("오버레이: 초점을 세션창에 돌려줬다(%s)", why);
}

// A toplevel's client area in device pixels.
clientArea areaOf(GtkWidget* toplevel) {
  clientArea a;
  GdkWindow* g = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (g == nullptr) return a;
  const int scale = gdk_window_get_scale_factor(g);
  const int width = gtk_widget_get_allocated_width(toplevel) * scale;
  const int height = gtk_widget_get_allocated_height(toplevel) * scale;
  a.size = std::pair{width, height};
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  if (gdk_window_is_viewable(g)) a.origin = std::pair{x * scale, y * scale};
  return a;
}

}  // namespace

clientArea clientAreaOf(void* toplevel) { return areaOf(static_cast<GtkWidget*>(toplevel)); }

namespace {

cssPlace placeOn(GtkWidget* toplevel, const inkOrder& order) {
  if (toplevel == nullptr) return cssToScreen(nullptr, order);
  const clientArea a = areaOf(toplevel);
  return cssToScreen(&a, order);
}

void applyRegion(Overlay& o) {
  GdkWindow* g = gtk_widget_get_window(o.win);
  if (g == nullptr) return;
  const int w = o.virt.width(), h = o.virt.height();
  // Passing: an empty input shape, so the pointer goes to the window beneath everywhere.
  cairo_region_t* region = cairo_region_create();
  if (!o.passing) {
    const cairo_rectangle_int_t all{0, 0, w, h};
    cairo_region_union_rectangle(region, &all);
    if (o.hole.width() >= 1 && o.hole.height() >= 1) {
      const cairo_rectangle_int_t hole{o.hole.left - o.virt.left, o.hole.top - o.virt.top,
                                       o.hole.width(), o.hole.height()};
      cairo_region_subtract_rectangle(region, &hole);
      Logf("오버레이: 도구모음을 창에서 도려냈다 — 창좌표 (%d,%d)-(%d,%d)", hole.x, hole.y,
           hole.x + hole.width, hole.y + hole.height);
    }
  }
  if (cairo_region_status(region) != CAIRO_STATUS_SUCCESS) {
    Logf("⚠ 오버레이: 영역을 못 만들었다 — 도구모음이 안 눌린다");
  } else {
    gdk_window_input_shape_combine_region(g, region, 0, 0);
  }
  cairo_region_destroy(region);
}

void apply(Overlay& o) {
  gtk_window_set_accept_focus(GTK_WINDOW(o.win), FALSE);
  applyRegion(o);
  run(base::Sprintf("window.__vlInkTool&&window.__vlInkTool(%s)", base::json::Quote(o.tool)));
  Logf("오버레이: 도구=%q · %s (표시 %d개 · 통과 영역 %dx%d)", o.tool, o.passing ? "통과" : "그리기",
       o.marks, o.hole.width(), o.hole.height());
}

void measure(Overlay& o, Window* owner, const inkOrder& order) {
  o.hole = {};
  const cssPlace p = placeOn(owner ? GTK_WIDGET(owner->gtk) : nullptr, order);
  if (!p.err.empty()) {
    Logf("⚠ 오버레이: 통과 영역을 못 쟀다(%s) — 도구모음이 안 눌린다", p.err);
    return;
  }
  o.hole = p.rect;
  Logf("오버레이: 통과 영역 = (%d,%d)-(%d,%d) 화면좌표 · 배율 %.2f (CSS %gx%g @ %g,%g)", p.rect.left,
       p.rect.top, p.rect.right, p.rect.bottom, p.scale, order.w, order.h, order.x, order.y);
}

void onInkMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string text = raw ? raw : "";
  g_free(raw);
  base::Result<base::json::Json> v = base::json::Parse(text);
  std::string kind, why;
  int64_t n = 0;
  if (!v || !v->is_object() || base::json::Get(*v, "ink", &kind) ||
      base::json::Get(*v, "why", &why) || base::json::Get(*v, "n", &n)) {
    Logf("오버레이: 못 읽은 알림 — %.120s", text);
    return;
  }
  Window* t = target();
  const WindowId to = t ? t->id : 0;
  if (kind == "err") {
    Logf("오버레이: 화면이 오류를 말했다 — %s", why);
  } else if (kind == "esc") {
    Logf("오버레이: 화면이 Esc 를 받았다 — 세션창에 되민다");
    overlayPost(to, "esc", "");
  } else if (kind == "clip") {
    overlayPost(to, "clip", text);
  } else if (kind == "marks") {
    overlayPost(to, "marks", std::to_string(n));
  } else if (kind == "ready") {
    overlayPost(to, "ready", "");
  } else {
    Logf("오버레이: 모르는 알림 %q", kind);
  }
}

void onOverlayDestroy(GtkWidget* widget, gpointer) {
  std::unique_ptr<Overlay>& o = overlay();
  if (!o || o->win != widget) return;
  if (o->marks != 0) {
    o->marks = 0;
    tellMarks(0);
  }
  o.reset();
}

gboolean onOverlayKey(GtkWidget*, GdkEventKey* e, gpointer) {
  if (e->keyval != GDK_KEY_Escape) return FALSE;
  Logf("오버레이: 틀이 Esc 를 받았다 — 세션창에 되민다");
  Window* t = target();
  overlayPost(t ? t->id : 0, "esc", "");
  return TRUE;
}

// The union of the monitors, in screen pixels.
screenRect virtualScreen() {
  screenRect r;
  GdkDisplay* d = gdk_display_get_default();
  const int n = d ? gdk_display_get_n_monitors(d) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle g;
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const screenRect one{g.x * s, g.y * s, (g.x + g.width) * s, (g.y + g.height) * s};
    if (i == 0) {
      r = one;
    } else {
      r = {std::min(r.left, one.left), std::min(r.top, one.top), std::max(r.right, one.right),
           std::max(r.bottom, one.bottom)};
    }
  }
  return r;
}

bool attachView(Overlay& o) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kChannel).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  if (webkit_user_content_manager_register_script_message_handler(ucm, "vantrelInk")) {
    g_signal_connect(ucm, "script-message-received::vantrelInk", G_CALLBACK(onInkMessage), nullptr);
  }
  GtkWidget* widget = static_cast<GtkWidget*>(newPageView(ucm));
  g_object_unref(ucm);
  if (widget == nullptr) return false;
  o.view = WEBKIT_WEB_VIEW(widget);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(o.view, &clear);
  gtk_container_add(GTK_CONTAINER(o.win), widget);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(o.view, pageAddress("o.html", "").c_str());
  return true;
}

base::Error open() {
  const screenRect virt = virtualScreen();
  Logf("오버레이: 가상 화면 = (%d,%d) %dx%d", virt.left, virt.top, virt.width(), virt.height());
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (win == nullptr) return base::NewError("gui: 오버레이 창을 만들지 못했다");
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, std::string(kTitle).c_str());
  gtk_window_set_decorated(gw, FALSE);
  gtk_window_set_keep_above(gw, TRUE);
  gtk_window_set_skip_taskbar_hint(gw, TRUE);
  gtk_window_set_skip_pager_hint(gw, TRUE);
  gtk_window_set_accept_focus(gw, FALSE);
  gtk_window_set_focus_on_map(gw, FALSE);
  gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_set_app_paintable(win, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(win);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(win, rgba);
  } else {
    Logf("⚠ 오버레이: RGBA 비주얼이 없다 — 투명이 안 선다");
  }
  if (!gdk_screen_is_composited(screen)) {
    Logf("⚠ 오버레이: 합성 관리자가 없다 — 투명이 안 선다");
  }
  const int scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
  gtk_window_move(gw, virt.left / scale, virt.top / scale);
  gtk_window_set_default_size(gw, virt.width() / scale, virt.height() / scale);
  g_signal_connect(win, "destroy", G_CALLBACK(onOverlayDestroy), nullptr);
  g_signal_connect(win, "key-press-event", G_CALLBACK(onOverlayKey), nullptr);

  auto o = std::make_unique<Overlay>();
  o->win = win;
  o->virt = virt;
  Overlay& ref = *o;
  overlay() = std::move(o);
  gtk_widget_realize(win);
  applyRegion(ref);  // passing until the tool is set: nothing is caught on the way up
  gtk_widget_show(win);
  if (!attachView(ref)) {
    gtk_widget_destroy(win);
    return base::NewError("gui: 오버레이에 웹 뷰를 못 붙였다");
  }
  return {};
}

void setTool(WindowId from, const std::string& arg) {
  inkOrder order;
  if (base::Result<inkOrder> o = decodeInkOrder(arg)) {
    order = *o;
  } else {
    Logf("⚠ 오버레이: 주문을 못 읽었다(%v) — 도구 없음으로 친다: %.120s", o.error(), arg);
  }
  if (order.tool.empty()) {
    if (Overlay* o = overlay().get()) {
      o->tool.clear();
      o->passing = true;
      apply(*o);
    }
    return;
  }
  if (!overlay()) {
    if (base::Error err = open()) {
      Logf("❌ 오버레이를 못 세웠다: %v", err);
      return;
    }
  }
  Overlay& o = *overlay();
  if (o.owner != 0 && o.owner != from) {
    if (Window* prev = findWindow(o.owner)) pushEvent(*prev, "inkOff", "null");
  }
  o.owner = from;
  o.tool = order.tool;
  o.passing = false;
  measure(o, findWindow(from), order);
  apply(o);
  giveBackFocus("tool");
}

gboolean closeFlash(gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(data));
  return G_SOURCE_REMOVE;
}

gboolean paintFlash(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 224 / 255.0, 96 / 255.0, 58 / 255.0);
  cairo_paint(cr);
  return TRUE;
}

// One side of the frame: a solid strip that never takes the pointer or the focus.
void flashStrip(int x, int y, int w, int h) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_POPUP);
  if (win == nullptr) {
    Logf("⚠ 선택 테: 창을 못 만들었다 — 테 없이 지난다");
    return;
  }
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "draw", G_CALLBACK(paintFlash), nullptr);
  gtk_window_move(GTK_WINDOW(win), x, y);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  gtk_widget_realize(win);
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(win, none);
  cairo_region_destroy(none);
  gtk_widget_show(win);
  g_timeout_add(kFlashMs, closeFlash, win);
}

// A frame t pixels wide just outside the copied rectangle, for half a second: four strips, so
// that nothing of the frame covers what was copied.
void clipFlash(const screenRect& r, double scale) {
  const int t = std::max(2, static_cast<int>(std::floor(2.25 * scale + 0.5)));
  const int w = r.width() + 2 * t;
  flashStrip(r.left - t, r.top - t, w, t);
  flashStrip(r.left - t, r.bottom, w, t);
  flashStrip(r.left - t, r.top, t, r.height());
  flashStrip(r.right, r.top, t, r.height());
}

void copyCSSRect(std::string_view label, GtkWidget* measured, const inkOrder& order) {
  const cssPlace p = placeOn(measured, order);
  if (!p.err.empty()) {
    Logf("⚠ %s: 고른 자리를 못 쟀다(%s) — 클립보드가 그대로다", label, p.err);
    return;
  }
  if (base::Error err = copyScreenRect(p.rect)) {
    Logf("⚠ %s: 화면 조각을 클립보드에 못 넣었다(%v) — 클립보드가 그대로다", label, err);
    return;
  }
  Logf("%s: 화면 조각을 클립보드에 넣었다 — (%d,%d) %dx%d 화면좌표 · 배율 %.2f", label,
       p.rect.left, p.rect.top, p.rect.width(), p.rect.height(), p.scale);
  clipFlash(p.rect, p.scale);
}

void reap() {
  Overlay* o = overlay().get();
  if (o == nullptr || !o->tool.empty() || o->marks > 0) return;
  Logf("오버레이: 표시 0개 · 도구 꺼짐 ⇒ 창을 없앤다");
  gtk_widget_destroy(o->win);  // its destroy handler forgets the overlay
}

}  // namespace

void overlayPost(WindowId window, std::string op, std::string arg) {
  overlayQueue().push(std::move(op), std::move(arg));
  Post(window, Msg::RunInk);
}

void overlayPump(Window& from) {
  for (inkQueue::op& op : overlayQueue().take()) {
    if (op.name == "esc") {
      tell("inkOff", "null");
    } else if (op.name == "tool") {
      setTool(from.id, op.arg);
    } else if (op.name == "clear") {
      if (Overlay* o = overlay().get()) {
        run("window.__vlInkClear&&window.__vlInkClear()");
        if (o->marks != 0) {
          o->marks = 0;
          tellMarks(0);
        }
      }
    } else if (op.name == "marks") {
      if (Overlay* o = overlay().get()) {
        base::Result<int64_t> n = intParam(op.arg);
        const int v = n ? static_cast<int>(std::clamp<int64_t>(*n, 0, 1 << 30)) : 0;
        if (v != o->marks) {
          o->marks = v;
          tellMarks(v);
        }
      }
    } else if (op.name == "ready") {
      if (Overlay* o = overlay().get()) {
        if (o->marks != 0) {
          o->marks = 0;
          tellMarks(0);
        }
        apply(*o);
        giveBackFocus("ready");
      }
    } else if (op.name == "clip") {
      if (Overlay* o = overlay().get()) {
        tell("inkOff", "null");
        base::Result<inkOrder> order = decodeInkOrder(op.arg);
        if (!order) {
          Logf("⚠ 오버레이: 고른 자리를 못 읽었다(%v) — 클립보드가 그대로다: %.120s", order.error(),
               op.arg);
        } else {
          copyCSSRect("오버레이", o->win, *order);
        }
      }
    } else if (op.name == "copy") {
      base::Result<inkOrder> order = decodeInkOrder(op.arg);
      if (!order) {
        Logf("⚠ 뷰어: 고른 자리를 못 읽었다(%v) — 클립보드가 그대로다: %.120s", order.error(),
             op.arg);
      } else {
        copyCSSRect("뷰어", GTK_WIDGET(from.gtk), *order);
      }
    }
  }
  reap();
}

base::Error copyScreenRect(const screenRect& r) {
  const int w = r.width(), h = r.height();
  if (w < 1 || h < 1) return base::Errorf("빈 사각형이다(%dx%d)", w, h);
  if (w > kMaxCopySide || h > kMaxCopySide) {
    return base::Errorf("사각형이 너무 크다(%dx%d) — 좌표가 깨진 판이다", w, h);
  }
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return base::NewError("화면을 못 얻었다");
  const int scale = gdk_window_get_scale_factor(root);
  GdkPixbuf* pic = gdk_pixbuf_get_from_window(root, r.left / scale, r.top / scale, w / scale,
                                              h / scale);
  if (pic == nullptr) return base::Errorf("화면을 못 읽었다(%dx%d @ %d,%d)", w, h, r.left, r.top);
  GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The toolkit offers the picture as image/png (and the other picture types) while we own it.
  gtk_clipboard_set_image(board, pic);
  g_object_unref(pic);
  return {};
}

void overlayReap() {
  if (Overlay* o = overlay().get()) gtk_widget_destroy(o->win);
}

bool overlayOpenNow() { return overlay() != nullptr; }

}  // namespace vantrel::gui
