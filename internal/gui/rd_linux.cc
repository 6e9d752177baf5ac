// The remote desktop's mouse grab on X11: an input-only child of the app window covering the
// picture, and an active pointer grab of the window confined to that child, so the X server
// keeps the pointer inside (warps included) while the page still gets every event. One grab per
// process; everything here runs on the window thread.
#include "base/format.h"
#include "base/sync.h"
#include "internal/gui/host.h"
#include "internal/gui/overlay.h"
#include "internal/gui/rd.h"

// Xlib's macros (Status, Bool, None...) come last, after every header of ours.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace vantrel::gui {
namespace {

Display* grabDisplay = nullptr;
::Window confineWin = 0;  // the input-only child, 0 when no grab is held

GdkWindow* gdkOf(uint64_t win) {
  Window* w = findWindow(win);
  if (w == nullptr || w->gtk == nullptr) return nullptr;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk));
  return g != nullptr && GDK_IS_X11_WINDOW(g) ? g : nullptr;
}

std::optional<clientArea> areaOf(uint64_t win) {
  if (gdkOf(win) == nullptr) return std::nullopt;
  return clientAreaOf(findWindow(win)->gtk);
}

void drop() {
  if (grabDisplay == nullptr) return;
  XUngrabPointer(grabDisplay, CurrentTime);
  if (confineWin != 0) XDestroyWindow(grabDisplay, confineWin);
  confineWin = 0;
  XFlush(grabDisplay);
}

const char* grabText(int status) {
  switch (status) {
    case AlreadyGrabbed:
      return "AlreadyGrabbed";
    case GrabInvalidTime:
      return "GrabInvalidTime";
    case GrabNotViewable:
      return "GrabNotViewable";
    case GrabFrozen:
      return "GrabFrozen";
    default:
      return "?";
  }
}

std::string confine(uint64_t win, const screenRect& r) {
  GdkWindow* g = gdkOf(win);
  if (g == nullptr) return "이 창은 X 창이 아니다";
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(g));
  const ::Window xid = gdk_x11_window_get_xid(g);
  int ox = 0, oy = 0;
  gdk_window_get_origin(g, &ox, &oy);
  const int scale = gdk_window_get_scale_factor(g);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  const ::Window child = XCreateWindow(d, xid, r.left - ox * scale, r.top - oy * scale,
                                       static_cast<unsigned>(r.width()),
                                       static_cast<unsigned>(r.height()), 0, 0, InputOnly,
                                       CopyFromParent, CWOverrideRedirect, &attrs);
  XMapWindow(d, child);
  XSync(d, False);
  // The window itself is the grab window with the owner's events on, so the web view keeps
  // receiving the pointer as before.
  const int status = XGrabPointer(
      d, xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
      GrabModeAsync, child, None, CurrentTime);
  if (status != GrabSuccess) {
    XDestroyWindow(d, child);
    XFlush(d);
    return base::Sprintf("XGrabPointer 가 실패했다: %s", grabText(status));
  }
  // The earlier confining child goes once the new grab holds.
  if (confineWin != 0 && grabDisplay == d) XDestroyWindow(d, confineWin);
  grabDisplay = d;
  confineWin = child;
  XFlush(d);
  return "";
}

}  // namespace

void installGrab() {
  rdGrabOps ops;
  ops.area = areaOf;
  ops.confine = confine;
  ops.release = [](uint64_t) { drop(); };
  ops.onWindowThread = [](std::function<void()> fn) {
    base::Signal ran;
    Invoke([&] {
      fn();
      ran.Raise();
    });
    ran.Wait();
  };
  setGrabOps(std::move(ops));
}

}  // namespace vantrel::gui
