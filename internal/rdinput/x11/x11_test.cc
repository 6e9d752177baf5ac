// Batches injected into an Xvfb of the test's own, as a client window there sees them: the keysym
// of each key event (as the client's own keyboard map reads it), buttons and pointer motion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/text.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/rdinput.h"
#include "internal/rdinput/xerrors.h"
#include "internal/rdinput/xvfb_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace vantrel::rdinput {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

rdinput_testing::Xvfb* g_server = nullptr;

class XEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new XEnvironment);

// A keysym as the client would name it: its name, or U+ and the character's number.
std::string Name(KeySym sym) {
  if ((sym & 0xFF000000) == 0x01000000) return base::Sprintf("U+%04X", unsigned(sym & 0xFFFFFF));
  const char* name = XKeysymToString(sym);
  return name ? name : std::to_string(sym);
}

// A window over the whole screen, with the keyboard focus, that records what reaches it.
class Recorder {
 public:
  explicit Recorder(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    const Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, root, 0, 0, DisplayWidth(dpy_, 0), DisplayHeight(dpy_, 0), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Each test starts with the pointer at a spot that none of its moves goes to.
    XWarpPointer(dpy_, None, root, 0, 0, 0, 0, 7, 7);
    (void)Drain();
  }
  ~Recorder() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // What arrived so far, one line per event: "key+ A", "button- 4 @0,0", "motion 1023,0".
  std::vector<std::string> Drain() {
    // The injector waited for the server to take its batch; this round trip brings every event
    // that batch made.
    XSync(dpy_, False);
    std::vector<std::string> seen;
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress:
        case KeyRelease: {
          KeySym sym = NoSymbol;
          char text[16];
          XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
          seen.push_back(std::string(ev.type == KeyPress ? "key+ " : "key- ") + Name(sym));
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          seen.push_back(std::string(ev.type == ButtonPress ? "button+ " : "button- ") +
                         std::to_string(ev.xbutton.button) + " @" + std::to_string(ev.xbutton.x) +
                         "," + std::to_string(ev.xbutton.y));
          break;
        case MotionNotify:
          seen.push_back("motion " + std::to_string(ev.xmotion.x) + "," +
                         std::to_string(ev.xmotion.y));
          break;
        default:
          break;
      }
    }
    return seen;
  }

  // Whether any key code maps to sym now, read afresh from the server.
  bool Mapped(KeySym sym) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    KeySym* map = XGetKeyboardMapping(dpy_, KeyCode(min), max - min + 1, &per);
    bool found = false;
    for (int i = 0; i < (max - min + 1) * per; ++i) found = found || map[i] == sym;
    XFree(map);
    return found;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

Event Move(int64_t x, int64_t y) { return Event{.T = "m", .X = x, .Y = y}; }
Event Button(int64_t b, bool d, int64_t x, int64_t y) {
  return Event{.T = "b", .X = x, .Y = y, .B = b, .D = d};
}
Event Key(std::string c, bool d) { return Event{.T = "k", .D = d, .C = std::move(c)}; }
Event Text(std::string s) { return Event{.T = "u", .S = std::move(s)}; }
Event Wheel(int64_t dx, int64_t dy) { return Event{.T = "w", .DX = dx, .DY = dy}; }

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_server == nullptr) g_server = new rdinput_testing::Xvfb(1024, 768);
  }

  void SetUp() override {
    if (g_server->display().empty()) {
      GTEST_SKIP() << "no X server for these tests: " << g_server->why();
    }
    recorder_ = std::make_unique<Recorder>(g_server->display());
    ASSERT_TRUE(recorder_->ok());
    sender_ = NewXTestSender(g_server->display(), &clock_);
    injector_ = std::make_unique<Injector>(desk_, sender_);
  }

  Result Apply(std::vector<Event> events) {
    auto [result, err] = injector_->Apply(Batch{.Ev = std::move(events)});
    EXPECT_FALSE(err) << err.Message();
    return result;
  }

  base::VirtualClock clock_;
  std::atomic<bool> locked_{false};
  rddesk::Desk desk_{[this]() -> base::Result<bool> { return locked_.load(); }};
  std::unique_ptr<Recorder> recorder_;
  std::shared_ptr<Sender> sender_;
  std::unique_ptr<Injector> injector_;
};

TEST_F(X11, KeysArriveAsTheKeysTheyName) {
  Result r =
      Apply({Key("ShiftLeft", true), Key("KeyA", true), Key("KeyA", false), Key("ShiftLeft", false),
             Key("KeyA", true), Key("KeyA", false), Key("Digit0", true), Key("Digit0", false),
             Key("ArrowUp", true), Key("ArrowUp", false), Key("Pause", true), Key("Pause", false),
             Key("NumpadEnter", true), Key("NumpadEnter", false), Key("F12", true),
             Key("F12", false), Key("NoSuchKey", true)});
  EXPECT_EQ(r.Sent, 16);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_THAT(recorder_->Drain(),
              ElementsAre("key+ Shift_L", "key+ A", "key- A", "key- Shift_L", "key+ a", "key- a",
                          "key+ 0", "key- 0", "key+ Up", "key- Up", "key+ Pause", "key- Pause",
                          "key+ KP_Enter", "key- KP_Enter", "key+ F12", "key- F12"));
}

TEST_F(X11, TextIsTypedThroughSpareKeysMappedForTheMoment) {
  // A character outside the basic plane is two records down and two up, typed as one key.
  Result r = Apply(
      {Text("h\xC3\xA9\U0001F600\n"), Key("ShiftLeft", true), Text("q"), Key("ShiftLeft", false)});
  EXPECT_EQ(r.Sent, 2 + 2 + 4 + 2 + 1 + 2 + 1);
  EXPECT_THAT(recorder_->Drain(),
              ElementsAre("key+ h", "key- h", "key+ eacute", "key- eacute", "key+ U+1F600",
                          "key- U+1F600", "key+ Return", "key- Return", "key+ Shift_L", "key+ q",
                          "key- q", "key- Shift_L"));

  // The spare keys keep their characters a little while, for clients slow to read the map...
  EXPECT_TRUE(recorder_->Mapped(0x101F600));
  EXPECT_TRUE(recorder_->Mapped(XK_eacute));
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(recorder_->Mapped(0x101F600));
  // ...and are empty again once text has stopped for a second.
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(base::testwait::Eventually([&] { return !recorder_->Mapped(0x101F600); }));
  EXPECT_FALSE(recorder_->Mapped(XK_eacute));

  // Typing again maps again.
  r = Apply({Text("\xC3\xA9")});
  EXPECT_EQ(r.Sent, 2);
  EXPECT_THAT(recorder_->Drain(), ElementsAre("key+ eacute", "key- eacute"));
}

TEST_F(X11, TextOnTheKeyboardUsesItsOwnKeys) {
  // Every printable ASCII character, some with Shift: no key changes its symbol, so any number
  // of them goes out at once and a client reading them late still reads them right.
  std::string text;
  std::vector<std::string> expected;
  for (char c = ' '; c <= '~'; ++c) {
    text += c;
    expected.push_back("key+ " + Name(KeySym(c)));
    expected.push_back("key- " + Name(KeySym(c)));
  }
  Result r = Apply({Text(text)});
  EXPECT_EQ(r.Sent, 2 * 95);
  std::vector<std::string> seen = recorder_->Drain();
  std::erase_if(seen, [](const std::string& s) { return s.ends_with(" Shift_L"); });
  EXPECT_EQ(seen, expected);
}

TEST_F(X11, SpareKeysTakeNewCharactersOnlyOnceClientsHadTimeForTheOld) {
  // More characters than there are spare keys, none of them on the keyboard.
  std::string text;
  std::vector<std::string> expected;
  for (char32_t c = 0xAC00; c < 0xAC00 + 100; ++c) {
    text += base::text::EncodeRune(c);
    expected.push_back("key+ " + Name(0x1000000 | c));
    expected.push_back("key- " + Name(0x1000000 | c));
  }
  std::atomic<bool> done{false};
  Result r;
  std::thread typist([&] {
    r = Apply({Text(text)});
    done = true;
  });
  // Whenever the sender waits to give a spare key its next character, the recorder reads what
  // came so far, as a client that keeps up would; then the wait is over.
  std::vector<std::string> seen;
  int waits = 0;
  while (!done) {
    if (clock_.PendingTimers() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    std::vector<std::string> more = recorder_->Drain();
    seen.insert(seen.end(), more.begin(), more.end());
    clock_.Advance(std::chrono::milliseconds(100));
    ++waits;
  }
  typist.join();
  std::vector<std::string> more = recorder_->Drain();
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(r.Sent, 200);
  EXPECT_EQ(seen, expected);
  EXPECT_GT(waits, 1);
}

TEST_F(X11, MovesAndButtonsLandWhereTheScaleSays) {
  Result r = Apply({Move(70000, -5), Button(0, true, 0, 65535), Button(0, false, 0, 65535),
                    Button(1, true, 32768, 32768), Button(1, false, 32768, 32768),
                    Button(2, true, 65535, 65535), Button(2, false, 65535, 65535),
                    Button(3, true, 65535, 0), Button(3, false, 65535, 0), Button(4, true, 0, 0),
                    Button(4, false, 0, 0), Button(5, true, 0, 0)});
  EXPECT_EQ(r.Sent, 11);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_THAT(
      recorder_->Drain(),
      ElementsAre("motion 1023,0", "motion 0,767", "button+ 1 @0,767", "motion 0,767",
                  "button- 1 @0,767", "motion 512,384", "button+ 2 @512,384", "motion 512,384",
                  "button- 2 @512,384", "motion 1023,767", "button+ 3 @1023,767", "motion 1023,767",
                  "button- 3 @1023,767", "motion 1023,0", "button+ 8 @1023,0", "motion 1023,0",
                  "button- 8 @1023,0", "motion 0,0", "button+ 9 @0,0", "motion 0,0",
                  "button- 9 @0,0"));
}

TEST_F(X11, WheelNotchesAreButtonClicks) {
  Result r = Apply({Move(0, 0), Wheel(-120, 120), Wheel(120, -240)});
  EXPECT_EQ(r.Sent, 5);
  EXPECT_THAT(recorder_->Drain(),
              ElementsAre("motion 0,0", "button+ 4 @0,0", "button- 4 @0,0", "button+ 6 @0,0",
                          "button- 6 @0,0", "button+ 5 @0,0", "button- 5 @0,0", "button+ 5 @0,0",
                          "button- 5 @0,0", "button+ 7 @0,0", "button- 7 @0,0"));
  // Part notches add up across batches of the same source.
  EXPECT_EQ(Apply({Wheel(0, 70)}).Sent, 1);
  EXPECT_THAT(recorder_->Drain(), IsEmpty());
  EXPECT_EQ(Apply({Wheel(0, 50)}).Sent, 1);
  EXPECT_THAT(recorder_->Drain(), ElementsAre("button+ 4 @0,0", "button- 4 @0,0"));
  // An absurd amount is a bounded number of clicks.
  EXPECT_EQ(Apply({Wheel(0, -2'000'000'000)}).Sent, 1);
  EXPECT_EQ(recorder_->Drain().size(), 2u * 256);
}

TEST_F(X11, ReleaseLiftsButtonsFirstThenKeysByName) {
  (void)Apply({Key("ShiftLeft", true), Key("KeyA", true), Button(0, true, 32768, 32768)});
  EXPECT_THAT(recorder_->Drain(),
              ElementsAre("key+ Shift_L", "key+ A", "motion 512,384", "button+ 1 @512,384"));
  auto [sent, err] = injector_->Release();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(sent, 3);
  EXPECT_THAT(recorder_->Drain(),
              ElementsAre("motion 512,384", "button- 1 @512,384", "key- A", "key- Shift_L"));
  std::tie(sent, err) = injector_->Release();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
}

TEST_F(X11, LockedSessionGetsNothing) {
  locked_ = true;
  auto [r, err] = injector_->Apply(
      Batch{.Ev = {Text("hunter2"), Key("Enter", true), Key("Enter", false), Move(1, 1),
                   Button(0, true, 1, 1), Button(0, false, 1, 1), Wheel(0, 120)}});
  EXPECT_TRUE(base::Is(err, rddesk::ErrRefused)) << err.Message();
  EXPECT_EQ(r.Sent, 0);
  EXPECT_THAT(recorder_->Drain(), IsEmpty());

  locked_ = false;
  EXPECT_EQ(Apply({Key("KeyZ", true), Key("KeyZ", false)}).Sent, 2);
  EXPECT_THAT(recorder_->Drain(), ElementsAre("key+ z", "key- z"));
}

TEST(X11Server, LostServerIsAnErrorAndNotTheEndOfTheProcess) {
  rdinput_testing::Xvfb server(320, 200);
  if (server.display().empty()) GTEST_SKIP() << "no X server for this test: " << server.why();
  rddesk::Desk desk([]() -> base::Result<bool> { return false; });
  Injector injector(desk, NewXTestSender(server.display()));
  auto [r, err] = injector.Apply(Batch{.Ev = {Move(100, 100)}});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Sent, 1);

  server.Stop();
  std::tie(r, err) = injector.Apply(Batch{.Ev = {Move(200, 200)}});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("SendInput took 0 of 1: "));
  // Later batches try to connect again.
  std::tie(r, err) = injector.Apply(Batch{.Ev = {Move(300, 300)}});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(err.Message(),
            "SendInput took 0 of 1: cannot open the X display \"" + server.display() + "\"");
}

// The Xlib call that meets the broken connection returns as any other: the display's lock is
// let go of once (a second release is what the thread sanitizer reports), and the calls that
// follow, from any thread, go through until the display is closed.
TEST(X11Server, TheCallThatMeetsALostServerLeavesTheDisplayUsable) {
  signal(SIGPIPE, SIG_IGN);
  rdinput_testing::Xvfb server(320, 200);
  if (server.display().empty()) GTEST_SKIP() << "no X server for this test: " << server.why();
  struct Sink final : xerrors::Sink {
    void OnXError(unsigned long, int, int, const std::string&) override {}
    void OnXLost() override { ++lost; }
    std::atomic<int> lost{0};
  } sink;
  xerrors::Install();
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  xerrors::Register(dpy, &sink);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  server.Stop();
  XGetInputFocus(dpy, &focus, &revert);  // a round trip that meets the closed connection
  EXPECT_EQ(sink.lost, 1);
  std::thread other([&] { XGetInputFocus(dpy, &focus, &revert); });
  other.join();
  XSync(dpy, False);
  xerrors::Unregister(dpy);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace vantrel::rdinput
