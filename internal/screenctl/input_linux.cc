// Mouse, key chords and typing sent through XTest, and windows brought forward, moved and
// closed through requests to the window manager (EWMH).
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/rdinput.h"
#include "internal/screenctl/conn_linux.h"

// clang-format off
#include <X11/extensions/XTest.h>
// clang-format on

namespace vantrel::screenctl {

namespace {

// Mouse record flags, as the input records of the desktop's own input format name them.
constexpr uint32_t kLeftDown = 2, kLeftUp = 4, kRightDown = 8, kRightUp = 16, kMiddleDown = 32,
                   kMiddleUp = 64, kWheel = 2048, kHWheel = 4096;

constexpr base::Duration kDragPress = std::chrono::milliseconds(120);
constexpr base::Duration kDragStep = std::chrono::milliseconds(15);
constexpr int kDragSteps = 12;
constexpr base::Duration kRaiseLook = std::chrono::milliseconds(50);
constexpr int kRaiseLooks = 8;
// A wheel record turns into at most this many notches: each is a click of its own here, and a
// caller's absurd amount would otherwise hold the display for hours.
constexpr int64_t kMaxNotches = 256;

// The pager's source indication: a request made on a person's behalf, which window managers
// honour without their focus-stealing rules.
constexpr long kSourcePager = 2;

struct MouseRec {
  uint32_t flags = 0;
  int32_t data = 0;
};

void SendClientMessage(Conn::Use& use, XID w, Atom type, std::initializer_list<long> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  int i = 0;
  for (long v : data) ev.xclient.data.l[i++] = v;
  XSendEvent(use.dpy(), use.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Whether w is still a window; the vanished error when it is not.
base::Error Exists(Conn::Use& use, uint64_t handle) {
  XWindowAttributes attrs{};
  use.Mark();
  if (XGetWindowAttributes(use.dpy(), XID(handle), &attrs)) return use.Errors("");
  base::Error err = use.Errors("XGetWindowAttributes");
  if (!err || IsBadWindow(err)) return Vanished(handle);
  return err;
}

}  // namespace

Screen::Screen(Options options)
    : desk_(options.desk ? *options.desk : rddesk::Shared()),
      clock_(options.clock ? *options.clock : base::RealClock()),
      sender_(options.sender ? options.sender
              : options.display.empty()
                  ? rdinput::DefaultSender()
                  : rdinput::NewXTestSender(options.display, &clock_)),
      conn_(std::make_shared<Conn>(options.display)) {}

Screen::~Screen() = default;

// The desktop check, then the pointer placed at (x, y) and a pause for hover effects.
base::Error Screen::MouseStart(int x, int y) {
  if (std::string why = secureDesktop(); !why.empty()) return base::NewError(why);
  {
    base::Result<Conn::Use> use = conn_->Acquire();
    if (!use) return base::Errorf("SetCursorPos(%d, %d): %v", x, y, use.error());
    XTestFakeMotionEvent(use->dpy(), DefaultScreen(use->dpy()), x, y, CurrentTime);
    if (base::Error err = use->Check("XTestFakeMotionEvent")) {
      return base::Errorf("SetCursorPos(%d, %d): %v", x, y, err);
    }
  }
  (void)clock_.Sleep(base::Background(), hoverPause);
  return {};
}

namespace {

// Sends the records at the pointer in one go; an X error is matched to the record whose
// requests caused it.
base::Error SendMouse(Conn& conn, const std::vector<MouseRec>& recs) {
  base::Result<Conn::Use> use = conn.Acquire();
  const int total = int(recs.size());
  if (!use) return base::Errorf("SendInput took %d of %d: %v", 0, total, use.error());
  Display* dpy = use->dpy();
  auto click = [&](unsigned button, bool down) {
    XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
  };
  int taken = 0;
  for (const MouseRec& r : recs) {
    use->Mark();
    const std::pair<uint32_t, unsigned> buttons[] = {
        {kLeftDown, 1}, {kLeftUp, 1},     {kRightDown, 3},
        {kRightUp, 3},  {kMiddleDown, 2}, {kMiddleUp, 2},
    };
    for (const auto& [flag, button] : buttons) {
      if (r.flags & flag) click(button, flag & (kLeftDown | kRightDown | kMiddleDown));
    }
    if (r.flags & (kWheel | kHWheel)) {
      const int64_t notches =
          std::clamp<int64_t>(int64_t(r.data) / wheelDelta, -kMaxNotches, kMaxNotches);
      // Away from the person (up) and to the right are the positive directions.
      const unsigned button =
          (r.flags & kWheel) ? (notches > 0 ? 4 : 5) : (notches > 0 ? 7 : 6);
      for (int64_t i = 0; i < std::abs(notches); ++i) {
        click(button, true);
        click(button, false);
      }
    }
    if (base::Error err = use->Check("XTestFakeButtonEvent")) {
      return base::Errorf("SendInput took %d of %d: %v", taken, total, err);
    }
    ++taken;
  }
  return {};
}

}  // namespace

base::Error Screen::Click(int x, int y, std::string_view button, bool dbl) {
  uint32_t down = 0, up = 0;
  if (button.empty() || button == "left") {
    down = kLeftDown;
    up = kLeftUp;
  } else if (button == "right") {
    down = kRightDown;
    up = kRightUp;
  } else if (button == "middle") {
    down = kMiddleDown;
    up = kMiddleUp;
  } else {
    return base::Errorf("button must be left, right or middle, got %q", button);
  }
  if (base::Error err = MouseStart(x, y)) return err;
  std::vector<MouseRec> recs = {{down, 0}, {up, 0}};
  if (dbl) recs.insert(recs.end(), {{down, 0}, {up, 0}});
  return SendMouse(*conn_, recs);
}

base::Error Screen::Scroll(int x, int y, int dy, int dx) {
  if (base::Error err = MouseStart(x, y)) return err;
  std::vector<MouseRec> recs;
  // The record carries a 32-bit amount.
  if (dy != 0) recs.push_back({kWheel, int32_t(int64_t(dy) * wheelDelta)});
  if (dx != 0) recs.push_back({kHWheel, int32_t(int64_t(dx) * wheelDelta)});
  if (recs.empty()) return {};
  return SendMouse(*conn_, recs);
}

base::Error Screen::Drag(int x1, int y1, int x2, int y2) {
  if (base::Error err = MouseStart(x1, y1)) return err;
  if (base::Error err = SendMouse(*conn_, {{kLeftDown, 0}})) return err;
  (void)clock_.Sleep(base::Background(), kDragPress);
  base::Error move_err;
  for (int i = 1; i <= kDragSteps && !move_err; ++i) {
    (void)clock_.Sleep(base::Background(), kDragStep);
    const int x = int(x1 + int64_t(x2 - x1) * i / kDragSteps);
    const int y = int(y1 + int64_t(y2 - y1) * i / kDragSteps);
    base::Result<Conn::Use> use = conn_->Acquire();
    if (!use) {
      move_err = base::Errorf("SetCursorPos(%d, %d): %v", x, y, use.error());
      break;
    }
    XTestFakeMotionEvent(use->dpy(), DefaultScreen(use->dpy()), x, y, CurrentTime);
    if (base::Error err = use->Check("XTestFakeMotionEvent")) {
      move_err = base::Errorf("SetCursorPos(%d, %d): %v", x, y, err);
    }
  }
  // The button always goes up again, after a failed move too.
  base::Error up_err = SendMouse(*conn_, {{kLeftUp, 0}});
  return move_err ? move_err : up_err;
}

base::Error Screen::Keys(const std::vector<std::string>& codes) {
  if (std::string why = secureDesktop(); !why.empty()) return base::NewError(why);
  rdinput::Batch batch;
  for (const std::string& code : codes) batch.Ev.push_back({.T = "k", .D = true, .C = code});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    batch.Ev.push_back({.T = "k", .D = false, .C = *it});
  }
  rdinput::Injector injector(desk_, sender_);
  auto [result, err] = injector.Apply(batch);
  auto [lifted, release_err] = injector.Release();
  if (err) return err;
  if (release_err) return release_err;
  // Each key is in the batch twice, going down and coming up.
  if (result.Skipped > 0) {
    return base::Errorf(
        "%d of the keys are not known to vantrel (names like ctrl, shift, alt, win, enter, esc, "
        "tab, f5, a-z, 0-9, up, pageup)",
        (result.Skipped + 1) / 2);
  }
  return {};
}

// Waits until the front window has handled everything sent to it so far: n round trips to it,
// until the deadline. A window that went away ends the wait early, which counts as done while
// time is left.
base::Error Screen::drainFront(int rounds, base::Time deadline, const base::Context& ctx) {
  const uint64_t front = Foreground();
  if (front == 0) return {};
  for (int i = 0; i < rounds; ++i) {
    if (clock_.Until(deadline) <= base::Duration(0)) return base::NewError("out of time");
    if (ctx.Err()) return base::Cause(ctx);
    if (base::Error err = conn_->RoundTrip(front, clock_, deadline, ctx)) {
      if (ctx.Err()) return base::Cause(ctx);
      if (clock_.Until(deadline) > base::Duration(0)) return {};
      return err;
    }
  }
  return {};
}

base::Error Screen::Type(std::string_view text, const base::Context& ctx) {
  if (text.empty()) return base::NewError("there is no text to type");
  if (std::string why = secureDesktop(); !why.empty()) return base::NewError(why);
  std::vector<std::string> points;
  while (!text.empty()) {
    const base::text::DecodedRune r = base::text::DecodeRune(text);
    points.push_back(base::text::EncodeRune(r.rune));
    text.remove_prefix(std::max<size_t>(r.size, 1));
  }
  const base::Time deadline = clock_.Now() + typeLimit;
  const int total = int(points.size());
  for (int start = 0; start < total; start += typeChunk) {
    if (ctx.Err()) return base::Cause(ctx);
    const int end = std::min(total, start + typeChunk);
    std::string piece;
    for (int i = start; i < end; ++i) piece += points[size_t(i)];
    rdinput::Injector injector(desk_, sender_);
    auto [result, err] = injector.Apply(rdinput::Batch{.Ev = {{.T = "u", .S = piece}}});
    (void)injector.Release();
    if (err) return err;
    const int rounds = 3 * (end - start) + 1 + (end == total ? 12 : 0);
    if (drainFront(rounds, deadline, ctx)) {
      if (ctx.Err()) return base::Cause(ctx);
      return base::Errorf(
          "typed %d of %d characters, but the front window did not take them within %v; capture "
          "to see where it stopped",
          end, total, typeLimit);
    }
  }
  return {};
}

base::Result<bool> Screen::Raise(uint64_t handle) {
  {
    base::Result<Conn::Use> use = conn_->Acquire();
    if (!use) return base::Fail(use.error());
    if (base::Error err = Exists(*use, handle)) return base::Fail(err);
    const uint64_t active = use->Active();
    // A minimized window may still be the active one here; it is brought back all the same.
    const bool hidden = use->Hidden(XID(handle));
    if (active == handle && !hidden) return true;
    // A minimized window is brought back as ICCCM says: by mapping it.
    if (hidden) XMapWindow(use->dpy(), XID(handle));
    SendClientMessage(*use, XID(handle), use->atoms().active_window,
                      {kSourcePager, CurrentTime, long(active)});
    if (base::Error err = use->Check("_NET_ACTIVE_WINDOW")) {
      return base::Fail(IsBadWindow(err) ? Vanished(handle) : err);
    }
  }
  auto in_front = [&] {
    base::Result<Conn::Use> use = conn_->Acquire();
    return use && use->Active() == handle && !use->Hidden(XID(handle));
  };
  for (int i = 0; i < kRaiseLooks; ++i) {
    if (in_front()) return true;
    (void)clock_.Sleep(base::Background(), kRaiseLook);
  }
  return false;
}

base::Error Screen::Move(uint64_t handle, int x, int y, int w, int h) {
  base::Result<Conn::Use> use = conn_->Acquire();
  if (!use) return base::Errorf("SetWindowPos: %v", use.error());
  if (base::Error err = Exists(*use, handle)) return err;
  base::Result<Rect> client = use->ClientRect(XID(handle));
  base::Result<Rect> frame = use->Frame(XID(handle));
  if (!client || !frame) {
    base::Error err = client ? frame.error() : client.error();
    return IsBadWindow(err) ? Vanished(handle) : err;
  }
  // The decorations around the client area stay as they are; the client area takes the rest.
  const int left = client->x - frame->x, top = client->y - frame->y;
  const int right = frame->w - client->w - left, bottom = frame->h - client->h - top;
  const long cw = std::max<long>(1, long(w) - left - right);
  const long ch = std::max<long>(1, long(h) - top - bottom);
  // Static gravity: the numbers are the client area's own position.
  constexpr long kStaticGravity = 10;
  constexpr long kAll = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11);
  SendClientMessage(*use, XID(handle), use->atoms().moveresize_window,
                    {kStaticGravity | kAll | (kSourcePager << 12), long(x) + left, long(y) + top,
                     cw, ch});
  if (base::Error err = use->Check("_NET_MOVERESIZE_WINDOW")) {
    return IsBadWindow(err) ? Vanished(handle) : base::Errorf("SetWindowPos: %v", err);
  }
  return {};
}

base::Error Screen::Close(uint64_t handle) {
  base::Result<Conn::Use> use = conn_->Acquire();
  if (!use) return base::Errorf("PostMessage(WM_CLOSE): %v", use.error());
  if (base::Error err = Exists(*use, handle)) return err;
  SendClientMessage(*use, XID(handle), use->atoms().close_window, {CurrentTime, kSourcePager});
  if (base::Error err = use->Check("_NET_CLOSE_WINDOW")) {
    return IsBadWindow(err) ? Vanished(handle) : base::Errorf("PostMessage(WM_CLOSE): %v", err);
  }
  return {};
}

Screen& Default() {
  // Never destroyed: calls on detached tasks may still run while the process exits.
  static Screen* screen = new Screen();
  return *screen;
}

std::vector<Window> Windows() { return Default().Windows(); }
base::Result<Shot> Capture(uint64_t handle) { return Default().Capture(handle); }
std::string secureDesktop() { return Default().secureDesktop(); }
base::Error Click(int x, int y, std::string_view button, bool dbl) {
  return Default().Click(x, y, button, dbl);
}
base::Error Scroll(int x, int y, int dy, int dx) { return Default().Scroll(x, y, dy, dx); }
base::Error Drag(int x1, int y1, int x2, int y2) { return Default().Drag(x1, y1, x2, y2); }
base::Error Keys(const std::vector<std::string>& codes) { return Default().Keys(codes); }
base::Error Type(std::string_view text, const base::Context& ctx) {
  return Default().Type(text, ctx);
}
base::Result<bool> Raise(uint64_t handle) { return Default().Raise(handle); }
base::Error Move(uint64_t handle, int x, int y, int w, int h) {
  return Default().Move(handle, x, y, w, h);
}
base::Error Close(uint64_t handle) { return Default().Close(handle); }
uint64_t Foreground() { return Default().Foreground(); }

}  // namespace vantrel::screenctl
