// The display scale from the X resources that toolkits scale their drawing by (Xft.dpi), read
// from the display of $DISPLAY on a connection of its own.
#include <cstdlib>
#include <mutex>

#include "internal/rdhost/rdhost.h"

// Xlib's macros (Bool, CursorShape...) would clash with names above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xresource.h>
// clang-format on

namespace vantrel::rdhost {

double ScreenScale() {
  static std::once_flag init;
  std::call_once(init, [] { XrmInitialize(); });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  double dpi = 0;
  if (const char* res = XResourceManagerString(dpy)) {
    XrmDatabase db = XrmGetStringDatabase(res);
    char* type = nullptr;
    XrmValue value{};
    if (db && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
      dpi = std::strtod(value.addr, nullptr);
    }
    if (db) XrmDestroyDatabase(db);
  }
  XCloseDisplay(dpy);
  return dpi > 0 ? dpi / 96 : 1;
}

}  // namespace vantrel::rdhost
