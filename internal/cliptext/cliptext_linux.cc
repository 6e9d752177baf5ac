// The watcher on X11: a window that is never shown, on an X connection of the watcher's own, served
// by one thread that waits on the connection and on an eventfd that wakes it for queued work.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/cliptext/cliptext.h"
#include "internal/rdinput/xerrors.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace vantrel::cliptext {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long the clipboard's owner may take to answer a conversion, or to hand over the next
// increment of a large text; and how long a program we hand a large text to may take for each.
constexpr base::Duration kAnswerWait = std::chrono::seconds(2);
constexpr base::Duration kSendIdle = std::chrono::seconds(10);
// Texts up to this go to a requestor in one property, larger ones in increments of kChunk: a
// property change must fit in one request, which without big requests holds 256 KiB.
constexpr size_t kDirectMax = 128 * 1024;
constexpr size_t kChunk = 64 * 1024;

using Work = std::function<void()>;

// The text of a property's bytes: up to the first NUL, invalid UTF-8 replaced.
std::string TextOf(std::string bytes) {
  if (size_t nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  return base::text::ToValidUTF8(bytes);
}

}  // namespace

struct Watcher::Core final : rdinput::xerrors::Sink {
  OnChange on_change;
  std::string display_name;
  base::Chan<Work> reqs{kQueue};
  base::Signal done;
  base::Fd wake;
  std::atomic<bool> closing{false};
  std::once_flag close_once;
  base::TaskHandle thread;

  // Everything below belongs to the window thread.
  Display* dpy = nullptr;
  Window win = 0;
  int fixes_event = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, timestamp = 0, text = 0, mime = 0;
  Atom prop = 0;     // where conversions for us land
  Atom ts_prop = 0;  // changed to learn the server's time
  bool lost = false;
  std::string open_error;  // the first protocol error while opening
  // The text this watcher put on the clipboard, while its window owns the selection.
  bool owned = false;
  Time own_time = 0;
  std::shared_ptr<const std::string> own_text;
  // Large texts being handed to other programs in increments.
  struct Send {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::shared_ptr<const std::string> data;
    size_t at = 0;
    Clock::time_point idle_until;
  };
  std::vector<Send> sends;
  // Owner notices met while waiting for an answer, handled once the wait is over.
  std::deque<XEvent> deferred;

  void OnXError(unsigned long, int, int request_code, const std::string& text) override {
    // A requestor whose window went away before its answer; nothing else to do about it.
    if (open_error.empty() && win == 0) open_error = base::Sprintf("%s (request %d)", text, request_code);
  }
  void OnXLost() override { lost = true; }

  base::Error Open();
  void Serve();
  void Shut();

  void Handle(XEvent& ev);
  void OwnerChanged(Window owner);
  base::Result<XEvent> WaitFor(const std::function<bool(const XEvent&)>& match,
                               base::Duration limit);
  base::Result<std::string> GetProperty(Atom* type);
  base::Result<std::string> ReadNow();
  base::Result<Time> ServerTime();
  base::Error WriteNow(std::string_view text);
  void Answer(const XSelectionRequestEvent& req);
  void Continue(Window w, Atom property);
  void Forget(size_t i);
  void Expire();
  base::Error Do(Work work);
};

base::Error Watcher::Core::Open() {
  rdinput::xerrors::Install();
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  dpy = XOpenDisplay(name);
  if (dpy == nullptr) {
    const char* env = std::getenv("DISPLAY");
    return base::Errorf("cliptext: cannot open the X display %q",
                        name ? display_name : std::string(env ? env : ""));
  }
  rdinput::xerrors::Register(dpy, this);
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base)) {
    return base::NewError("cliptext: the X display has no XFixes extension");
  }
  int major = 0, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  fixes_event = event_base + XFixesSelectionNotify;
  const char* names[] = {"CLIPBOARD", "UTF8_STRING",   "TARGETS",
                         "INCR",      "TIMESTAMP",     "TEXT",
                         "text/plain;charset=utf-8",   "VANTREL_CLIPTEXT",
                         "VANTREL_CLIPTEXT_TIME"};
  Atom atoms[9] = {};
  XInternAtoms(dpy, const_cast<char**>(names), 9, False, atoms);
  clipboard = atoms[0];
  utf8 = atoms[1];
  targets = atoms[2];
  incr = atoms[3];
  timestamp = atoms[4];
  text = atoms[5];
  mime = atoms[6];
  prop = atoms[7];
  ts_prop = atoms[8];
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, w, PropertyChangeMask);
  XFixesSelectSelectionInput(dpy, w, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(dpy, False);
  if (lost) return base::NewError("cliptext: the X display went away while the watcher started");
  if (!open_error.empty()) return base::Errorf("cliptext: XCreateWindow: %s", open_error);
  win = w;
  return {};
}

void Watcher::Core::Shut() {
  if (dpy == nullptr) return;
  if (!lost && win != 0) XDestroyWindow(dpy, win);
  rdinput::xerrors::Unregister(dpy);
  XCloseDisplay(dpy);
  dpy = nullptr;
}

void Watcher::Core::Serve() {
  const int xfd = ConnectionNumber(dpy);
  while (!closing.load() && !lost) {
    while (!lost && (!deferred.empty() || XPending(dpy) > 0)) {
      XEvent ev;
      if (!deferred.empty()) {
        ev = deferred.front();
        deferred.pop_front();
      } else {
        XNextEvent(dpy, &ev);
      }
      Handle(ev);
    }
    if (lost) break;
    XFlush(dpy);
    // A flush that cannot write all at once (a large increment to a slow server) reads what the
    // server sent meanwhile into Xlib's queue, where poll cannot see it.
    if (XQLength(dpy) > 0) continue;
    int timeout = -1;
    if (!sends.empty()) {
      Clock::time_point first = sends.front().idle_until;
      for (const Send& s : sends) first = std::min(first, s.idle_until);
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<milliseconds>(first - Clock::now()).count() + 1));
    }
    pollfd p[2] = {{xfd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(p, 2, timeout) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) {
      uint64_t n = 0;
      (void)!read(wake.get(), &n, sizeof n);
      while (!closing.load() && !lost) {
        std::optional<Work> w = reqs.TryRecv();
        if (!w) break;
        (*w)();
      }
    }
    Expire();
  }
}

void Watcher::Core::Handle(XEvent& ev) {
  if (ev.type == fixes_event) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == clipboard && n.subtype == XFixesSetSelectionOwnerNotify) {
      OwnerChanged(n.owner);
    }
    return;
  }
  switch (ev.type) {
    case SelectionRequest:
      Answer(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == win) {
        owned = false;
        own_text.reset();
      }
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) Continue(ev.xproperty.window, ev.xproperty.atom);
      break;
    default:
      break;
  }
}

void Watcher::Core::OwnerChanged(Window owner) {
  if (owner == None || owner == win) return;
  // A write of ours that came after this change is what the clipboard holds now.
  if (XGetSelectionOwner(dpy, clipboard) == win || lost) return;
  base::Result<std::string> t = ReadNow();
  if (!t || t->empty() || !on_change) return;
  base::Go("cliptext change", [fn = on_change, t = std::move(*t)] { fn(t); });
}

base::Result<XEvent> Watcher::Core::WaitFor(const std::function<bool(const XEvent&)>& match,
                                            base::Duration limit) {
  const Clock::time_point until = Clock::now() + limit;
  const int xfd = ConnectionNumber(dpy);
  for (;;) {
    while (!lost && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (match(ev)) return ev;
      if (ev.type == fixes_event) {
        deferred.push_back(ev);
      } else {
        Handle(ev);
      }
    }
    if (lost) return base::Fail(ErrClosed);
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    XFlush(dpy);
    pollfd p{xfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  return base::Fail(
      base::Errorf("cliptext: the clipboard's owner did not answer within %v", limit));
}

base::Result<std::string> Watcher::Core::GetProperty(Atom* type) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // In 32-bit units; a reply holds the whole property.
  if (XGetWindowProperty(dpy, win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, type, &format,
                         &n, &after, &data) != Success) {
    return base::Fail(base::NewError("cliptext: the clipboard's text could not be read"));
  }
  std::string out;
  if (data != nullptr && format == 8) out.assign(reinterpret_cast<const char*>(data), n);
  if (data != nullptr) XFree(data);
  return out;
}

base::Result<std::string> Watcher::Core::ReadNow() {
  const Window owner = XGetSelectionOwner(dpy, clipboard);
  if (lost) return base::Fail(ErrClosed);
  if (owner == None) return std::string();
  if (owner == win) return owned && own_text ? *own_text : std::string();
  XDeleteProperty(dpy, win, prop);
  XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
  base::Result<XEvent> answer = WaitFor(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == win &&
               e.xselection.selection == clipboard;
      },
      kAnswerWait);
  if (!answer) return base::Fail(answer.error());
  // Refused: nothing on the clipboard reads as text.
  if (answer->xselection.property == None) return std::string();
  Atom type = None;
  base::Result<std::string> bytes = GetProperty(&type);
  if (!bytes) return bytes;
  // Some owners answer any target with what they hold (a picture, say): only text counts.
  auto is_text = [&](Atom t) { return t == utf8 || t == mime || t == text || t == XA_STRING; };
  if (type != incr) return is_text(type) ? TextOf(std::move(*bytes)) : std::string();
  // In increments: deleting the property (done as it was read) asks for the next one, and an
  // empty one ends the text.
  std::string all;
  for (;;) {
    base::Result<XEvent> more = WaitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win &&
                 e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
        },
        kAnswerWait);
    if (!more) return base::Fail(more.error());
    base::Result<std::string> part = GetProperty(&type);
    if (!part) return part;
    if (part->empty()) break;
    if (!is_text(type)) continue;
    all += *part;
  }
  return TextOf(std::move(all));
}

base::Result<Time> Watcher::Core::ServerTime() {
  // An empty append changes nothing but makes the server tell the time of the change.
  XChangeProperty(dpy, win, ts_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  base::Result<XEvent> ev = WaitFor(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win &&
               e.xproperty.atom == ts_prop;
      },
      kAnswerWait);
  if (!ev) {
    if (base::Is(ev.error(), ErrClosed)) return base::Fail(ev.error());
    return base::Fail(base::NewError("cliptext: the X server did not tell its time"));
  }
  return ev->xproperty.time;
}

base::Error Watcher::Core::WriteNow(std::string_view t) {
  base::Result<Time> when = ServerTime();
  if (!when) return when.error();
  XSetSelectionOwner(dpy, clipboard, win, *when);
  const Window owner = XGetSelectionOwner(dpy, clipboard);
  if (lost) return ErrClosed;
  if (owner != win) return base::NewError("cliptext: could not take the clipboard");
  owned = true;
  own_time = *when;
  own_text = std::make_shared<const std::string>(base::text::ToValidUTF8(t));
  return {};
}

void Watcher::Core::Answer(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // Old clients name no property: the target's name is used.
  const Atom property = req.property == None ? req.target : req.property;
  const bool ours = owned && own_text && req.selection == clipboard && req.owner == win &&
                    (req.time == CurrentTime || req.time >= own_time);
  if (ours && req.target == targets) {
    const Atom list[] = {targets, timestamp, utf8, text, mime};
    XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), 5);
    reply.property = property;
  } else if (ours && req.target == timestamp) {
    const long t = static_cast<long>(own_time);
    XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    reply.property = property;
  } else if (ours && (req.target == utf8 || req.target == text || req.target == mime)) {
    const Atom type = req.target == mime ? mime : utf8;
    const std::string& data = *own_text;
    if (data.size() <= kDirectMax) {
      XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    } else {
      // The requestor deletes the property to ask for each increment.
      XSelectInput(dpy, req.requestor, PropertyChangeMask);
      const long size = static_cast<long>(data.size());
      XChangeProperty(dpy, req.requestor, property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      sends.push_back(Send{req.requestor, property, type, own_text, 0, Clock::now() + kSendIdle});
    }
    reply.property = property;
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void Watcher::Core::Continue(Window w, Atom property) {
  for (size_t i = 0; i < sends.size(); ++i) {
    Send& s = sends[i];
    if (s.requestor != w || s.property != property) continue;
    const size_t n = std::min(kChunk, s.data->size() - s.at);
    XChangeProperty(dpy, w, property, s.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.data->data() + s.at),
                    static_cast<int>(n));
    s.at += n;
    s.idle_until = Clock::now() + kSendIdle;
    // The empty increment that ends the text has gone.
    if (n == 0) Forget(i);
    return;
  }
}

void Watcher::Core::Forget(size_t i) {
  const Window w = sends[i].requestor;
  sends.erase(sends.begin() + static_cast<std::ptrdiff_t>(i));
  const bool more = std::any_of(sends.begin(), sends.end(),
                                [w](const Send& s) { return s.requestor == w; });
  if (!more && !lost) XSelectInput(dpy, w, NoEventMask);
}

void Watcher::Core::Expire() {
  const Clock::time_point now = Clock::now();
  for (size_t i = sends.size(); i-- > 0;) {
    if (sends[i].idle_until <= now) Forget(i);
  }
}

base::Error Watcher::Core::Do(Work work) {
  auto finished = std::make_shared<base::Signal>();
  Work item = [work = std::move(work), finished] {
    work();
    finished->Raise();
  };
  bool sent = false;
  if (done.Raised() ||
      base::Select({base::OnSend(reqs, item, &sent), base::OnSignal(done)}) != 0 || !sent) {
    return ErrClosed;
  }
  const uint64_t one = 1;
  (void)!write(wake.get(), &one, sizeof one);
  base::Select({base::OnSignal(*finished), base::OnSignal(done)});
  return finished->Raised() ? base::Error() : ErrClosed;
}

base::Result<std::shared_ptr<Watcher>> Watcher::Start(OnChange on_change, std::string display) {
  auto core = std::make_shared<Core>();
  core->on_change = std::move(on_change);
  core->display_name = std::move(display);
  core->wake = base::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto started = std::make_shared<base::Chan<base::Error>>(1);
  core->thread = base::Go("cliptext window", [core, started] {
    base::Error err = core->Open();
    if (err) {
      core->Shut();
      (void)started->TrySend(err);
      core->done.Raise();
      return;
    }
    (void)started->TrySend(base::Error());
    core->Serve();
    core->Shut();
    core->done.Raise();
    // What was queued too late never runs.
    while (core->reqs.TryRecv()) {
    }
  });
  std::optional<base::Error> err = started->Recv();
  if (err && *err) {
    core->thread.Join();
    return base::Fail(*err);
  }
  return std::shared_ptr<Watcher>(new Watcher(core));
}

Watcher::~Watcher() { Close(); }

base::Result<std::string> Watcher::Read() {
  // Work items hold the core by a plain pointer: the core outlives every item that runs (the
  // caller holds it meanwhile), and an item left in the queue must not keep it alive.
  auto out = std::make_shared<base::Result<std::string>>(base::Fail(ErrClosed));
  Core* c = core_.get();
  if (base::Error err = c->Do([c, out] { *out = c->ReadNow(); })) return base::Fail(err);
  return *out;
}

base::Error Watcher::Write(std::string_view text) {
  auto out = std::make_shared<base::Error>(ErrClosed);
  Core* c = core_.get();
  if (base::Error err = c->Do([c, out, t = std::string(text)] { *out = c->WriteNow(t); })) {
    return err;
  }
  return *out;
}

void Watcher::Close() {
  std::call_once(core_->close_once, [this] {
    core_->closing.store(true);
    const uint64_t one = 1;
    (void)!write(core_->wake.get(), &one, sizeof one);
    core_->thread.Join();
  });
}

const base::Signal& Watcher::Done() const { return core_->done; }

}  // namespace vantrel::cliptext
