// A small X client for the screen tools' tests: one window painted in known colours, which
// writes what reaches it to its standard output, one line per event.
//
//   screenctl_testclient [--title T] [--geometry WxH+X+Y] [--colour RRGGBB] [--right RRGGBB]
//                        [--desktop N] [--undecorated] [--override] [--noping] [--mute-pings]
//                        [--log-pings]
//
// Without --title the window has no title. --right paints the right half in a second colour.
// --noping leaves _NET_WM_PING out of the window's protocols; --mute-pings keeps it but never
// answers, as a hung program would; --log-pings writes "ping" for each ping it answers. Lines: "ready <window id>" once the window is mapped and
// painted, then "button+ 1 @x,y" and "button- 1 @x,y" (root pixels), "motion x,y" while a
// button is held, "key+ <keysym>" and "key- <keysym>", and "delete" when asked to close (after
// which it ends).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

unsigned long Colour(const char* hex) { return std::strtoul(hex, nullptr, 16); }

std::string KeyName(XKeyEvent* ev) {
  KeySym sym = NoSymbol;
  char text[16];
  XLookupString(ev, text, sizeof text, &sym, nullptr);
  if ((sym & 0xFF000000) == 0x01000000) {
    char buf[32];
    snprintf(buf, sizeof buf, "U+%04lX", sym & 0xFFFFFF);
    return buf;
  }
  const char* name = XKeysymToString(sym);
  return name ? name : std::to_string(sym);
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = nullptr;
  int w = 300, h = 200, x = 50, y = 50;
  unsigned long left = 0xFF0000, right = 0;
  bool split = false, undecorated = false, override = false, ping = true, mute = false,
       log_pings = false;
  long desktop = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--title") {
      title = next, ++i;
    } else if (a == "--geometry") {
      sscanf(next, "%dx%d+%d+%d", &w, &h, &x, &y), ++i;
    } else if (a == "--colour") {
      left = Colour(next), ++i;
    } else if (a == "--right") {
      right = Colour(next), split = true, ++i;
    } else if (a == "--desktop") {
      desktop = std::atol(next), ++i;
    } else if (a == "--undecorated") {
      undecorated = true;
    } else if (a == "--override") {
      override = true;
    } else if (a == "--noping") {
      ping = false;
    } else if (a == "--mute-pings") {
      mute = true;
    } else if (a == "--log-pings") {
      log_pings = true;
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  const ::Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = override ? True : False;
  attrs.background_pixel = left;
  attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | ButtonMotionMask | StructureNotifyMask;
  const ::Window win = XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                     InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
  if (title != nullptr) {
    XStoreName(dpy, win, title);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False),
                    XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(strlen(title)));
  }
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(dpy, win, &hints);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(dpy, win, &wm);
  const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  const Atom net_wm_ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Atom protocols[2] = {wm_delete, net_wm_ping};
  XSetWMProtocols(dpy, win, protocols, ping ? 2 : 1);
  const long pid = long(getpid());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  if (desktop >= 0) {
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop), 1);
  }
  if (undecorated) {
    // _MOTIF_WM_HINTS: flags (decorations), functions, decorations (none), input mode, status.
    const long motif[5] = {2, 0, 0, 0, 0};
    const Atom a = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy, win, a, a, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
  }
  const GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapWindow(dpy, win);
  XSync(dpy, False);

  // Painted at once, so that a ping answered after an exposure comes after its painting.
  auto paint = [&] {
    XSetForeground(dpy, gc, left);
    XFillRectangle(dpy, win, gc, 0, 0, unsigned(w), unsigned(h));
    if (split) {
      XSetForeground(dpy, gc, right);
      XFillRectangle(dpy, win, gc, w / 2, 0, unsigned(w - w / 2), unsigned(h));
    }
    XSync(dpy, False);
  };
  // A window on another desktop is not shown: it is ready as it is.
  bool ready = desktop >= 0;
  if (ready) printf("ready %lu\n", win);
  while (true) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case Expose:
        paint();
        break;
      case MapNotify:
        paint();
        if (!ready) {
          ready = true;
          printf("ready %lu\n", win);
        }
        break;
      case ConfigureNotify:
        w = ev.xconfigure.width;
        h = ev.xconfigure.height;
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
      case KeyRelease:
        printf("%s %s\n", ev.type == KeyPress ? "key+" : "key-", KeyName(&ev.xkey).c_str());
        break;
      case ButtonPress:
      case ButtonRelease:
        printf("%s %u @%d,%d\n", ev.type == ButtonPress ? "button+" : "button-",
               ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case MotionNotify:
        printf("motion %d,%d\n", ev.xmotion.x_root, ev.xmotion.y_root);
        break;
      case ClientMessage:
        if (ev.xclient.message_type != wm_protocols) break;
        if (Atom(ev.xclient.data.l[0]) == wm_delete) {
          printf("delete\n");
          XCloseDisplay(dpy);
          return 0;
        }
        if (Atom(ev.xclient.data.l[0]) == net_wm_ping && !mute) {
          if (log_pings) printf("ping\n");
          ev.xclient.window = root;
          XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
          XFlush(dpy);
        }
        break;
      default:
        break;
    }
  }
}
