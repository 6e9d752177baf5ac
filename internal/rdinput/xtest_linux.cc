// Planned input records sent as fake input through the X server's XTest extension.
//
// Keys go by their Linux input key code (+8 in X); absolute positions are scaled onto the root
// window; buttons are X buttons 1, 2, 3, 8 and 9; each wheel notch (120 units) is a click of
// button 4/5 (vertical) or 6/7 (horizontal); typed text goes through spare key codes, mapped to
// the character's keysym while it is needed. A batch is one flush and one round trip, after which
// any X error is matched to the record whose requests caused it.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "internal/rdinput/rdinput.h"
#include "internal/rdinput/xerrors.h"

// Xlib defines macros (Bool, Status, None) that our headers' names would collide with, so it
// comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/Xlibint.h>
// clang-format on
#undef min
#undef max

namespace vantrel::rdinput {

namespace {

// Text stays mapped this long after it was last typed: a client reads the keyboard map when it
// handles a key event, which may be well after the event was sent.
constexpr base::Duration kTextRestoreAfter = std::chrono::seconds(1);
// For the same reason a spare key is given another symbol only this long after it was pressed.
constexpr base::Duration kSpareReuseAfter = std::chrono::milliseconds(100);
constexpr int64_t kNotch = 120;
// A wheel record turns into at most this many notches; a larger amount is no real wheel turn,
// and would otherwise become millions of clicks.
constexpr int64_t kMaxNotches = 256;

KeySym TextKeysym(char32_t cp) {
  switch (cp) {
    case '\r':
    case '\n':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

// A lost connection of a sender's display, and its protocol errors, are that sender's errors,
// not the end of the process.
class XTestSender final : public Sender,
                          public xerrors::Sink,
                          public std::enable_shared_from_this<XTestSender> {
 public:
  XTestSender(std::string display, base::Clock& clock)
      : display_(std::move(display)), clock_(clock) {}

  ~XTestSender() override {
    if (restore_timer_) restore_timer_->Stop();
    std::lock_guard<std::mutex> lock(mu_);
    if (LiveLocked()) {
      RestoreLocked();
      XSync(dpy_, False);
    }
    DisconnectLocked();
  }

  std::pair<int, base::Error> Send(std::span<const act> acts, WheelRest& rest) override {
    if (acts.empty()) return {0, {}};
    std::lock_guard<std::mutex> lock(mu_);
    // A server that went away may have come back (a new log-in): connect afresh.
    LiveLocked();
    if (base::Error err = ConnectLocked()) return {0, err};

    DrainEventsLocked();
    Outgoing batch(acts.size());
    for (size_t i = 0; i < acts.size(); ++i) {
      batch.starts[i] = NextRequest(dpy_);
      if (base::Error err = SendOneLocked(acts[i], rest, batch)) batch.Fail(i, err);
    }
    XSync(dpy_, False);
    if (lost_) {
      DisconnectLocked();
      return {0, base::Errorf("lost the connection to the X display %q", display_)};
    }
    for (const auto& [serial, text] : x_errors_) {
      auto it = std::upper_bound(batch.starts.begin(), batch.starts.end(), serial);
      if (it == batch.starts.begin()) continue;
      batch.Fail(size_t(it - batch.starts.begin()) - 1, base::Errorf("X error: %s", text));
    }
    x_errors_.clear();
    DrainEventsLocked();
    if (batch.typed) ArmRestoreLocked();
    return {int(acts.size()) - batch.failed, batch.cause};
  }

  // Errors are reported on the thread that made the request, which holds the sender's lock.
  void OnXError(unsigned long serial, int, int, const std::string& text) override {
    x_errors_.emplace_back(serial, text);
  }
  void OnXLost() override { lost_ = true; }

 private:
  struct Spare {
    KeyCode code;
    KeySym sym = NoSymbol;
    uint64_t used = 0;     // for least recently used first
    base::Time pressed{};  // when it last went down
  };

  struct TextKey {
    KeyCode code = 0;
    bool shift = false;  // typed with Shift held
  };

  // What one Send keeps while it goes through the records.
  struct Outgoing {
    explicit Outgoing(size_t n) : starts(n), failed_at(n, false) {}
    void Fail(size_t i, base::Error err) {
      if (failed_at[i]) return;
      failed_at[i] = true;
      ++failed;
      if (!cause) cause = std::move(err);
    }
    std::vector<unsigned long> starts;  // the first request serial of each record
    std::vector<bool> failed_at;
    int failed = 0;
    base::Error cause;
    bool typed = false;  // a spare key was used
    // A high surrogate waiting for its low half, and the key each pressed text unit went down on.
    uint16_t high = 0;
    std::map<uint16_t, TextKey> down;
    // Whether the modifiers in force leave the keyboard's keys giving their plain symbols; read
    // again after any key record, which may have changed them.
    bool state_stale = true;
    bool plain = false;
    bool keymap_read = false;
    std::map<KeySym, TextKey> keymap;
    KeyCode shift_code = 0;
  };

  base::Error ConnectLocked() {
    if (dpy_) return {};
    xerrors::Install();
    Display* dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    const std::string name = XDisplayName(display_.empty() ? nullptr : display_.c_str());
    if (dpy == nullptr) return base::Errorf("cannot open the X display %q", name);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(dpy);
      return base::Errorf("the X display %q has no XTest extension", name);
    }
    xerrors::Register(dpy, this);
    dpy_ = dpy;
    display_ = name;
    lost_ = false;
    XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
    // The root window's size follows the screen's; its changes come as events, read at each
    // batch without a round trip.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), StructureNotifyMask);
    width_ = unsigned(DisplayWidth(dpy_, DefaultScreen(dpy_)));
    height_ = unsigned(DisplayHeight(dpy_, DefaultScreen(dpy_)));
    spares_.clear();
    return {};
  }

  // Whether there is a connection that the server has not closed. A closed one is found here,
  // before Xlib meets it: Xlib's own handling of a lost connection, when the process goes on
  // after it, leaves the display's lock released twice.
  bool LiveLocked() {
    if (!dpy_) return false;
    pollfd p{.fd = ConnectionNumber(dpy_), .events = POLLRDHUP, .revents = 0};
    if (!lost_ && !(poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      return true;
    }
    // Marked as Xlib marks a connection it lost, so that closing it sends nothing.
    dpy_->flags = dpy_->flags | XlibDisplayIOError;
    DisconnectLocked();
    return false;
  }

  void DisconnectLocked() {
    if (!dpy_) return;
    xerrors::Unregister(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    spares_.clear();
    x_errors_.clear();
  }

  base::Error SendOneLocked(const act& a, WheelRest& rest, Outgoing& batch) {
    if (a.key) {
      if (a.flags & keyUnicode) return TextLocked(a, batch);
      const uint16_t code = (a.flags & keyScancode)
                                ? EvdevKey(a.scan, (a.flags & keyExtended) != 0, 0)
                                : EvdevKey(0, false, a.vk);
      const int keycode = code + 8;
      if (code == 0 || keycode < min_keycode_ || keycode > max_keycode_) {
        return base::Errorf("no X key for scan code %#x, virtual key %#x", a.scan, a.vk);
      }
      XTestFakeKeyEvent(dpy_, unsigned(keycode), (a.flags & keyUp) ? False : True, CurrentTime);
      batch.state_stale = true;
      return {};
    }
    if ((a.flags & mouseMove) && (a.flags & mouseAbsolute)) {
      XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), Scale(a.x, width_), Scale(a.y, height_),
                           CurrentTime);
    }
    const std::pair<uint32_t, unsigned> buttons[] = {
        {mouseLeftDown, 1}, {mouseLeftUp, 1},     {mouseRightDown, 3},
        {mouseRightUp, 3},  {mouseMiddleDown, 2}, {mouseMiddleUp, 2},
    };
    for (const auto& [flag, button] : buttons) {
      if (a.flags & flag) {
        const bool down = flag & (mouseLeftDown | mouseRightDown | mouseMiddleDown);
        XTestFakeButtonEvent(dpy_, button, down ? True : False, CurrentTime);
      }
    }
    if (a.flags & (mouseXDown | mouseXUp)) {
      if (a.data != xButton1 && a.data != xButton2) {
        return base::Errorf("no X button for extra button %d", a.data);
      }
      const unsigned button = a.data == xButton1 ? 8 : 9;
      if (a.flags & mouseXDown) XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      if (a.flags & mouseXUp) XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    if (a.flags & mouseWheel) WheelLocked(rest.dy, a.data, 4, 5);
    if (a.flags & mouseHWheel) WheelLocked(rest.dx, a.data, 7, 6);
    return {};
  }

  // Takes the events Xlib has read so far: the root window's new size, and the keyboard map
  // changes that every client is told of (ours among them), which would otherwise pile up.
  void DrainEventsLocked() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ConfigureNotify && ev.xconfigure.window == DefaultRootWindow(dpy_)) {
        width_ = unsigned(ev.xconfigure.width);
        height_ = unsigned(ev.xconfigure.height);
      }
    }
  }

  static int Scale(int32_t v, unsigned size) {
    if (size <= 1) return 0;
    return int((int64_t(v) * (size - 1) + 32767) / 65535);
  }

  // Positive amounts turn the wheel away from the user (up) or to the right.
  void WheelLocked(int64_t& rest, int32_t amount, unsigned positive, unsigned negative) {
    rest += amount;
    int64_t notches = rest / kNotch;
    rest -= notches * kNotch;
    if (notches > kMaxNotches || notches < -kMaxNotches) {
      notches = std::clamp(notches, -kMaxNotches, kMaxNotches);
      rest = 0;
    }
    const unsigned button = notches > 0 ? positive : negative;
    for (int64_t i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
  }

  // A text record carries one UTF-16 unit. The two halves of a surrogate pair are typed as one
  // character, when the low half goes down.
  base::Error TextLocked(const act& a, Outgoing& batch) {
    const uint16_t unit = a.scan;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (a.flags & keyUp) {
      auto it = batch.down.find(unit);
      if (it == batch.down.end()) return {};
      XTestFakeKeyEvent(dpy_, it->second.code, False, CurrentTime);
      if (it->second.shift) XTestFakeKeyEvent(dpy_, batch.shift_code, False, CurrentTime);
      batch.down.erase(it);
      return {};
    }
    if (high) {
      batch.high = unit;
      return {};
    }
    char32_t cp = unit;
    if (low) {
      cp = batch.high ? 0x10000 + ((char32_t(batch.high) - 0xD800) << 10) + (unit - 0xDC00)
                      : char32_t(0xFFFD);
    }
    batch.high = 0;
    base::Result<TextKey> key = TextKeyLocked(TextKeysym(cp), cp, batch);
    if (!key) return key.error();
    if (key->shift) XTestFakeKeyEvent(dpy_, batch.shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, key->code, True, CurrentTime);
    batch.down[unit] = *key;
    return {};
  }

  // The key to type sym on: a spare key already mapped to it; else, while no modifier changes
  // what the keyboard's keys give, the key that gives it (with Shift when it is the shifted
  // character); else a spare key mapped to it now.
  base::Result<TextKey> TextKeyLocked(KeySym sym, char32_t cp, Outgoing& batch) {
    for (Spare& s : spares_) {
      if (s.sym == sym) return UseSpareLocked(s, batch);
    }
    if (batch.state_stale) {
      Window root, child;
      int rx, ry, wx, wy;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      // Shift, Caps Lock, the third level and any group but the first change which symbol a key
      // gives; Control, Alt and the like do not.
      constexpr unsigned kGroupBits = 3u << 13;
      batch.plain = (mask & (ShiftMask | LockMask | Mod5Mask | kGroupBits)) == 0;
      batch.state_stale = false;
    }
    if (batch.plain) {
      if (!batch.keymap_read) ReadKeymapLocked(batch);
      auto it = batch.keymap.find(sym);
      if (it != batch.keymap.end() && (!it->second.shift || batch.shift_code != 0)) {
        return it->second;
      }
    }
    // Spare keys are looked for afresh whenever none is in use, so that the search follows
    // changes of the keyboard map.
    if (std::none_of(spares_.begin(), spares_.end(),
                     [](const Spare& s) { return s.sym != NoSymbol; })) {
      FindSparesLocked();
    }
    if (spares_.empty()) {
      return base::Fail(base::Errorf("no spare key code to type U+%04X", unsigned(cp)));
    }
    Spare& s = *std::min_element(spares_.begin(), spares_.end(),
                                 [](const Spare& a, const Spare& b) { return a.used < b.used; });
    // A client reads the keyboard map when it handles a key event, so a spare key pressed a
    // moment ago keeps its symbol until the clients have had time for that event.
    if (s.sym != NoSymbol) {
      const base::Duration since = clock_.Since(s.pressed);
      if (since < kSpareReuseAfter) {
        XSync(dpy_, False);
        (void)clock_.Sleep(base::Background(), kSpareReuseAfter - since);
      }
    }
    KeySym syms[2] = {sym, sym};  // the same on both levels: Shift changes nothing
    XChangeKeyboardMapping(dpy_, s.code, 2, syms, 1);
    s.sym = sym;
    return UseSpareLocked(s, batch);
  }

  TextKey UseSpareLocked(Spare& s, Outgoing& batch) {
    s.used = ++use_counter_;
    s.pressed = clock_.Now();
    batch.typed = true;
    return TextKey{.code = s.code, .shift = false};
  }

  // Where each symbol sits on the keyboard's first group, and the Shift key.
  void ReadKeymapLocked(Outgoing& batch) {
    batch.keymap.clear();
    batch.shift_code = 0;
    batch.keymap_read = true;
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min_keycode_), count, &per);
    if (map == nullptr) return;
    std::set<KeyCode> spare_codes;
    for (const Spare& s : spares_) spare_codes.insert(s.code);
    for (int level = 0; level < std::min(per, 2); ++level) {
      for (int i = 0; i < count; ++i) {
        const KeyCode code = KeyCode(min_keycode_ + i);
        const KeySym sym = map[i * per + level];
        if (sym == NoSymbol || spare_codes.count(code)) continue;
        if (sym == XK_Shift_L && level == 0 && batch.shift_code == 0) batch.shift_code = code;
        batch.keymap.emplace(sym, TextKey{.code = code, .shift = level == 1});
      }
    }
    XFree(map);
  }

  // Key codes the keyboard map leaves empty and the key table does not use.
  void FindSparesLocked() {
    spares_.clear();
    std::set<int> table;
    for (const auto& [name, def] : keys()) {
      table.insert(EvdevKey(def.scan, def.extended, def.vk) + 8);
    }
    const int count = max_keycode_ - min_keycode_ + 1;
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min_keycode_), count, &per);
    if (map == nullptr) return;
    for (int i = 0; i < count; ++i) {
      const int code = min_keycode_ + i;
      if (table.count(code)) continue;
      bool empty = true;
      for (int j = 0; j < per && empty; ++j) empty = map[i * per + j] == NoSymbol;
      if (empty) spares_.push_back(Spare{.code = KeyCode(code)});
    }
    XFree(map);
  }

  void RestoreLocked() {
    for (Spare& s : spares_) {
      if (s.sym == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, s.code, 2, none, 1);
      s.sym = NoSymbol;
    }
  }

  void ArmRestoreLocked() {
    if (restore_timer_) {
      restore_timer_->Reset(kTextRestoreAfter);
      return;
    }
    std::weak_ptr<XTestSender> weak = weak_from_this();
    restore_timer_ = clock_.AfterFunc(kTextRestoreAfter, [weak] {
      std::shared_ptr<XTestSender> self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mu_);
      // Text typed since the timer was set re-armed it.
      if (!self->LiveLocked() || self->clock_.Since(self->last_text_) < kTextRestoreAfter) {
        return;
      }
      self->RestoreLocked();
      XSync(self->dpy_, False);
      self->x_errors_.clear();
      if (self->lost_) {
        self->DisconnectLocked();
      } else {
        self->DrainEventsLocked();
      }
    });
  }

  std::string display_;
  base::Clock& clock_;
  std::mutex mu_;  // one batch at a time on the display; guards everything below
  Display* dpy_ = nullptr;
  bool lost_ = false;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  unsigned width_ = 0;
  unsigned height_ = 0;
  std::vector<Spare> spares_;
  uint64_t use_counter_ = 0;
  base::Time last_text_;
  std::vector<std::pair<unsigned long, std::string>> x_errors_;
  std::shared_ptr<base::Timer> restore_timer_;
};

}  // namespace

std::shared_ptr<Sender> NewXTestSender(std::string display, base::Clock* clock) {
  return std::make_shared<XTestSender>(std::move(display), clock ? *clock : base::RealClock());
}

std::shared_ptr<Sender> DefaultSender() {
  // Never destroyed: injectors on detached tasks may send while the process exits.
  static auto* sender = new std::shared_ptr<Sender>(NewXTestSender());
  return *sender;
}

}  // namespace vantrel::rdinput
