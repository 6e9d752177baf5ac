#include <map>
#include <mutex>

#include "internal/rdinput/xerrors.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
// clang-format on

namespace vantrel::rdinput::xerrors {

namespace {

std::mutex g_mu;  // guards g_sinks
// Never destroyed: a display may report an error while the process exits.
std::map<Display*, Sink*>* g_sinks = new std::map<Display*, Sink*>();
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_once;

Sink* Find(Display* dpy) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_sinks->find(dpy);
  return it == g_sinks->end() ? nullptr : it->second;
}

int OnXError(Display* dpy, XErrorEvent* e) {
  Sink* sink = Find(dpy);
  if (sink == nullptr) return g_previous_handler ? g_previous_handler(dpy, e) : 0;
  char text[256] = {};
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  sink->OnXError(e->serial, e->error_code, e->request_code, text);
  return 0;
}

// Xlib calls the display's exit handler after this one returns; a registered display's exit
// handler tells its sink instead of ending the process.
int OnXIOError(Display* dpy) {
  if (Find(dpy) != nullptr) return 0;
  return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

void OnExit(Display* dpy, void*) {
  if (Sink* sink = Find(dpy)) {
    // Xlib takes the display's user lock for the exit that it expects to follow, on this
    // thread; the display lives on until it is closed, perhaps from another thread, which
    // would wait for that lock for ever.
    XUnlockDisplay(dpy);
    // Xlib also let go of the display's own lock before the handlers, and the call that met the
    // broken connection lets go of it once more on its way out when this returns: taken again
    // here, so that the lock is not released twice (undefined for the mutex) and the calls that
    // follow find it as they expect.
    LockDisplay(dpy);
    sink->OnXLost();
    return;
  }
  // What Xlib's own exit handler does.
  exit(1);
}

}  // namespace

void Install() {
  std::call_once(g_once, [] {
    XInitThreads();
    g_previous_handler = XSetErrorHandler(OnXError);
    g_previous_io_handler = XSetIOErrorHandler(OnXIOError);
  });
}

void Register(_XDisplay* dpy, Sink* sink) {
  Install();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    (*g_sinks)[dpy] = sink;
  }
  XSetIOErrorExitHandler(dpy, OnExit, nullptr);
}

void Unregister(_XDisplay* dpy) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sinks->erase(dpy);
}

}  // namespace vantrel::rdinput::xerrors
