#include <algorithm>

#include "base/format.h"
#include "internal/screenctl/conn_linux.h"

// clang-format off
#include <X11/Xlibint.h>
// clang-format on

namespace vantrel::screenctl {

bool IsBadWindow(const base::Error& err) {
  const XError* x = base::As<XError>(err);
  return x != nullptr && x->code() == BadWindow;
}

base::Error Vanished(uint64_t handle) {
  return base::Errorf("there is no window %d any more (it closed); list the windows again",
                      handle);
}

Conn::~Conn() {
  std::lock_guard<std::mutex> lock(mu_);
  DisconnectLocked();
}

base::Result<Conn::Use> Conn::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  // A server that went away may have come back (a new log-in): connect afresh.
  LiveLocked();
  if (base::Error err = ConnectLocked()) return base::Fail(err);
  Use use(this, std::move(lock));
  use.DrainEvents();
  use.Mark();
  return use;
}

base::Error Conn::ConnectLocked() {
  if (dpy_) return {};
  rdinput::xerrors::Install();
  const char* name = display_.empty() ? nullptr : display_.c_str();
  const std::string shown = XDisplayName(name);
  Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return base::Errorf("cannot open the X display %q", shown);
  rdinput::xerrors::Register(dpy, this);
  dpy_ = dpy;
  shown_ = shown;
  lost_ = false;
  errors_.clear();
  error_codes_.clear();
  pongs_.clear();
  redirected_.clear();
  shm_broken_ = false;
  const char* names[] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME",
      "UTF8_STRING",               "_NET_WM_DESKTOP",  "_NET_CURRENT_DESKTOP",
      "_NET_FRAME_EXTENTS",        "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN",
      "_NET_WM_STATE_STICKY",      "_NET_WM_PID",      "_NET_ACTIVE_WINDOW",
      "WM_STATE",                  "_NET_MOVERESIZE_WINDOW", "_NET_CLOSE_WINDOW",
      "WM_PROTOCOLS",              "_NET_WM_PING",
  };
  constexpr int kCount = sizeof names / sizeof names[0];
  static_assert(kCount * sizeof(Atom) == sizeof(Atoms));
  Atom got[kCount] = {};
  XInternAtoms(dpy_, const_cast<char**>(names), kCount, False, got);
  std::copy(got, got + kCount, reinterpret_cast<Atom*>(&atoms_));
  // Answers to _NET_WM_PING come back to the root window, to those who listen there.
  XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  XSync(dpy_, False);
  if (lost_) {
    DisconnectLocked();
    return base::Errorf("lost the connection to the X display %q", shown);
  }
  return {};
}

// Whether there is a connection that the server has not closed. A closed one is found here,
// before Xlib meets it in a call.
bool Conn::LiveLocked() {
  if (!dpy_) return false;
  pollfd p{.fd = ConnectionNumber(dpy_), .events = POLLRDHUP, .revents = 0};
  if (!lost_ && !(poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
    return true;
  }
  DisconnectLocked();
  return false;
}

void Conn::DisconnectLocked() {
  if (!dpy_) return;
  const bool gone = lost_ || [&] {
    pollfd p{.fd = ConnectionNumber(dpy_), .events = POLLRDHUP, .revents = 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }();
  if (gone) {
    // Marked as Xlib marks a connection it lost, so that closing it sends nothing.
    dpy_->flags = dpy_->flags | XlibDisplayIOError;
    if (shm_) shm_->dpy = nullptr;
  }
  shm_.reset();
  rdinput::xerrors::Unregister(dpy_);
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  redirected_.clear();
  pongs_.clear();
}

void Conn::OnXError(unsigned long serial, int error_code, int request_code,
                    const std::string& text) {
  if (serial < mark_) return;
  char request[64] = {};
  if (request_code < 128) {
    XGetErrorDatabaseText(dpy_, "XRequest", std::to_string(request_code).c_str(), "", request,
                          sizeof request);
  }
  std::string full = text;
  if (request[0] != '\0') full += base::Sprintf(" in %s", request);
  errors_.emplace_back(serial, std::move(full));
  error_codes_.push_back(error_code);
}

void Conn::Use::Mark() {
  conn_->mark_ = NextRequest(conn_->dpy_);
  conn_->errors_.clear();
  conn_->error_codes_.clear();
}

base::Error Conn::Use::Errors(std::string_view doing) {
  Conn& c = *conn_;
  // The connection is closed at the next Acquire; until then Xlib's calls on it do nothing.
  if (c.lost_) return base::Errorf("%s: lost the connection to the X display %q", doing, c.shown_);
  if (c.errors_.empty()) return {};
  base::Error err = base::MakeError<XError>(base::Sprintf("%s: %s", doing, c.errors_[0].second),
                                            c.error_codes_[0]);
  c.errors_.clear();
  c.error_codes_.clear();
  return err;
}

base::Error Conn::Use::Check(std::string_view doing) {
  if (!conn_->lost_) XSync(conn_->dpy_, False);
  return Errors(doing);
}

namespace {

// Hands the property's items to take when the property has the type and the format.
template <typename Take>
void ReadProperty(Display* dpy, XID w, Atom prop, Atom type, int want_format, long length,
                  Take take) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(dpy, w, prop, 0, length, False, type, &actual, &format, &n, &after, &data);
  if (status == Success && data != nullptr && format == want_format && actual == type) {
    take(data, n);
  }
  if (data != nullptr) XFree(data);
}

}  // namespace

std::optional<std::vector<unsigned long>> Conn::Use::Longs(XID w, Atom prop, Atom type) {
  std::optional<std::vector<unsigned long>> out;
  if (conn_->lost_) return out;
  ReadProperty(dpy(), w, prop, type, 32, 1 << 20, [&](const unsigned char* data, unsigned long n) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + n);
  });
  return out;
}

std::optional<std::string> Conn::Use::Bytes(XID w, Atom prop, Atom type) {
  std::optional<std::string> out;
  if (conn_->lost_) return out;
  ReadProperty(dpy(), w, prop, type, 8, 1 << 16, [&](const unsigned char* data, unsigned long n) {
    out.emplace(reinterpret_cast<const char*>(data), n);
  });
  return out;
}

base::Result<Rect> Conn::Use::ClientRect(XID w) {
  XID root_return = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  int rx = 0, ry = 0;
  if (!XGetGeometry(dpy(), w, &root_return, &x, &y, &width, &height, &border, &depth) ||
      !XTranslateCoordinates(dpy(), w, root(), 0, 0, &rx, &ry, &child)) {
    if (base::Error err = Errors("XGetGeometry")) return base::Fail(err);
    return base::Fail(base::NewError("XGetGeometry: the window has no geometry"));
  }
  if (base::Error err = Errors("XGetGeometry")) return base::Fail(err);
  return Rect{rx, ry, int(width), int(height)};
}

base::Result<Rect> Conn::Use::Frame(XID w) {
  base::Result<Rect> r = ClientRect(w);
  if (!r) return r;
  auto extents = Longs(w, atoms().frame_extents, XA_CARDINAL);
  if (extents && extents->size() >= 4) {
    const int left = int((*extents)[0]), right = int((*extents)[1]);
    const int top = int((*extents)[2]), bottom = int((*extents)[3]);
    r->x -= left;
    r->y -= top;
    r->w += left + right;
    r->h += top + bottom;
  }
  return r;
}

bool Conn::Use::Hidden(XID w) {
  auto states = Longs(w, atoms().net_wm_state, XA_ATOM);
  return states && std::find(states->begin(), states->end(), atoms().state_hidden) != states->end();
}

uint64_t Conn::Use::Active() {
  auto active = Longs(root(), atoms().active_window, XA_WINDOW);
  if (!active || active->empty()) return 0;
  return (*active)[0];
}

void Conn::Use::DrainEvents() {
  Conn& c = *conn_;
  while (!c.lost_ && XPending(c.dpy_) > 0) {
    XEvent ev;
    XNextEvent(c.dpy_, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == c.atoms_.wm_protocols &&
        Atom(ev.xclient.data.l[0]) == c.atoms_.net_wm_ping) {
      c.pongs_.emplace(XID(ev.xclient.data.l[2]), ev.xclient.data.l[1]);
    }
  }
}

base::Error Conn::RoundTrip(uint64_t w, base::Clock& clock, base::Time deadline,
                            const base::Context& ctx) {
  long stamp = 0;
  int fd = -1;
  {
    base::Result<Use> use = Acquire();
    if (!use) return use.error();
    const Atoms& a = use->atoms();
    auto protocols = use->Longs(w, a.wm_protocols, XA_ATOM);
    if (base::Error err = use->Errors("XGetWindowProperty")) return err;
    const bool pings = protocols && std::find(protocols->begin(), protocols->end(),
                                              a.net_wm_ping) != protocols->end();
    if (!pings) return use->Check("XSync");
    // The stamp only has to tell our pings apart; clients send it back as it came.
    stamp = ++ping_stamp_ & 0x7FFFFFFF;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = a.wm_protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(a.net_wm_ping);
    ev.xclient.data.l[1] = stamp;
    ev.xclient.data.l[2] = long(w);
    XSendEvent(use->dpy(), w, False, NoEventMask, &ev);
    if (base::Error err = use->Check("_NET_WM_PING")) return err;
    fd = ConnectionNumber(use->dpy());
  }
  // The answer is read by whichever caller holds the display next; this one looks every few
  // milliseconds, and sleeps on the connection in between.
  while (true) {
    {
      base::Result<Use> use = Acquire();
      if (!use) return use.error();
      if (pongs_.erase({XID(w), stamp})) return {};
      fd = ConnectionNumber(use->dpy());
    }
    const base::Duration left = clock.Until(deadline);
    if (left <= base::Duration(0)) {
      return base::Errorf("window %d did not answer a ping in time", w);
    }
    if (ctx.Err()) return base::Cause(ctx);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    (void)poll(&p, 1, int(std::clamp<int64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1, 5)));
  }
}

}  // namespace vantrel::screenctl
