// The screen tools on an Xvfb of the tests' own, under openbox, against windows of a small
// test client (which paints known colours and records the events that reach it) and an xterm.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/rdinput.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/screenctl/screenctl.h"
#include "internal/screenctl/x11/desktop_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace vantrel::screenctl {
namespace {

using base::testwait::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace screenctl_testing;

constexpr char kLocked[] =
    "the screen is locked or showing a secure prompt (UAC), which this user cannot see; a person "
    "has to unlock it";

Desktop* g_desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_desktop;
    g_desktop = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Moves the virtual clock on whenever a pause waits on it.
class ClockDriver {
 public:
  explicit ClockDriver(base::VirtualClock& clock) : clock_(clock) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (clock_.PendingTimers() > 0) clock_.Advance(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  base::VirtualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_desktop == nullptr) g_desktop = new Desktop();
  }

  void SetUp() override {
    if (!g_desktop->why.empty()) GTEST_SKIP() << "no X desktop for these tests: " << g_desktop->why;
    display_ = g_desktop->server.display();
    screen_ = std::make_unique<Screen>(
        Options{.display = display_, .desk = &desk_, .clock = &clock_, .sender = nullptr});
  }

  std::unique_ptr<Client> Open(std::vector<std::string> args) {
    auto c = std::make_unique<Client>(display_, std::move(args));
    EXPECT_NE(c->id(), 0u) << "the test client did not start";
    return c;
  }

  std::optional<Window> Find(uint64_t handle) {
    for (const Window& w : screen_->Windows()) {
      if (w.handle == handle) return w;
    }
    return std::nullopt;
  }

  // Waits until the window manager has put the window in front.
  bool Front(uint64_t handle) {
    return Eventually([&] { return screen_->Foreground() == handle; });
  }

  std::string display_;
  base::VirtualClock clock_;
  ClockDriver driver_{clock_};
  std::atomic<bool> locked_{false};
  rddesk::Desk desk_{[this]() -> base::Result<bool> { return locked_.load(); }};
  std::unique_ptr<Screen> screen_;
};

std::array<int, 3> Rgb(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2]};
}

TEST_F(X11, WindowsListsTitledWindowsOfThisDesktopFrontFirst) {
  auto back = Open({"--title", "Back", "--geometry", "300x200+100+100", "--colour", "FF0000"});
  auto untitled = Open({"--geometry", "300x200+500+100", "--colour", "00FF00"});
  auto elsewhere =
      Open({"--title", "Elsewhere", "--desktop", "1", "--geometry", "300x200+900+100"});
  auto front = Open({"--title", "앞 창", "--geometry", "320x240+200+150", "--colour", "0000FF"});
  ASSERT_TRUE(Front(front->id()));

  std::vector<Window> list = screen_->Windows();
  std::vector<std::string> titles;
  for (const Window& w : list) titles.push_back(w.title);
  // The untitled window and the one on another desktop are left out.
  EXPECT_THAT(titles, ElementsAre("앞 창", "Back"));
  ASSERT_EQ(list.size(), 2u);
  const Window& f = list[0];
  EXPECT_EQ(f.handle, front->id());
  EXPECT_EQ(f.process, "screenctl_testclient");
  EXPECT_TRUE(f.foreground);
  EXPECT_FALSE(f.minimized);
  EXPECT_FALSE(list[1].foreground);

  // xdotool agrees on the window in front, and on its client area inside the frame.
  EXPECT_EQ(RunX(display_, {"xdotool", "getactivewindow"}), std::to_string(front->id()) + "\n");
  const std::string geometry =
      RunX(display_, {"xdotool", "getwindowgeometry", "--shell", std::to_string(front->id())});
  EXPECT_THAT(geometry, HasSubstr("WIDTH=320\n"));
  EXPECT_THAT(geometry, HasSubstr("HEIGHT=240\n"));
  // The frame holds the 320 x 240 client area and the decorations around it.
  EXPECT_GT(f.w, 320);
  EXPECT_GT(f.h, 240);
  // The client area's corner, as xdotool reads it from the X server.
  const std::string xy = RunX(display_, {"xwininfo", "-id", std::to_string(front->id())});
  const int ax = std::stoi(xy.substr(xy.find("Absolute upper-left X:") + 22));
  const int ay = std::stoi(xy.substr(xy.find("Absolute upper-left Y:") + 22));
  EXPECT_LE(f.x, ax);
  EXPECT_LE(f.y, ay);
  EXPECT_GE(f.x + f.w, ax + 320);
  EXPECT_GE(f.y + f.h, ay + 240);

  // Minimized windows stay in the list, flagged.
  RunX(display_, {"xdotool", "windowminimize", "--sync", std::to_string(back->id())});
  ASSERT_TRUE(Eventually([&] {
    auto w = Find(back->id());
    return w && w->minimized;
  }));
}

TEST_F(X11, CapturesTheScreenAndWindowsOwnPictures) {
  auto covered = Open({"--title", "Covered", "--geometry", "400x300+100+100", "--colour", "C81E1E",
                       "--right", "1EC81E"});
  auto over = Open({"--title", "Over", "--geometry", "400x400+300+50", "--colour", "1E1EC8"});
  ASSERT_TRUE(Front(over->id()));

  base::Result<Shot> whole = screen_->Capture(0);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->Img.w, 1920);
  EXPECT_EQ(whole->Img.h, 1080);
  EXPECT_EQ(whole->X, 0);
  EXPECT_EQ(whole->Y, 0);
  EXPECT_EQ(whole->Note, "");
  auto covered_frame = Find(covered->id());
  auto over_frame = Find(over->id());
  ASSERT_TRUE(covered_frame && over_frame);
  EXPECT_EQ(Rgb(whole->Img, 1000, 800), (std::array{0, 0, 0}));  // the bare root
  EXPECT_EQ(Rgb(whole->Img, over_frame->x + over_frame->w / 2, over_frame->y + over_frame->h / 2),
            (std::array{0x1E, 0x1E, 0xC8}));

  // The covered window's own picture: its frame, both halves in its own colours, even the
  // part the other window hides on the screen.
  base::Result<Shot> shot = screen_->Capture(covered->id());
  ASSERT_TRUE(shot) << shot.error().Message();
  EXPECT_EQ(shot->Note, "");
  EXPECT_EQ(shot->X, covered_frame->x);
  EXPECT_EQ(shot->Y, covered_frame->y);
  EXPECT_EQ(shot->Img.w, covered_frame->w);
  EXPECT_EQ(shot->Img.h, covered_frame->h);
  const int bottom = shot->Img.h - 10;  // inside the client area, below the title bar
  EXPECT_EQ(Rgb(shot->Img, shot->Img.w / 4, bottom), (std::array{0xC8, 0x1E, 0x1E}));
  EXPECT_EQ(Rgb(shot->Img, shot->Img.w * 3 / 4, bottom), (std::array{0x1E, 0xC8, 0x1E}));
  // That right half lies under the other window on the screen.
  const int sx = shot->X + shot->Img.w * 3 / 4, sy = shot->Y + bottom;
  ASSERT_GE(sx, over_frame->x);
  ASSERT_GE(sy, over_frame->y);
  EXPECT_EQ(Rgb(whole->Img, sx, sy), (std::array{0x1E, 0x1E, 0xC8}));
}

TEST_F(X11, AWindowThatGivesAnEmptyPictureIsTheScreenAtItsPlace) {
  auto black = Open(
      {"--title", "Black", "--undecorated", "--geometry", "200x200+700+500", "--colour", "000000"});
  auto over = Open(
      {"--title", "Over", "--undecorated", "--geometry", "100x100+800+600", "--colour", "FFFF00"});
  ASSERT_TRUE(Front(over->id()));
  base::Result<Shot> shot = screen_->Capture(black->id());
  ASSERT_TRUE(shot) << shot.error().Message();
  EXPECT_EQ(shot->Note,
            "the window would not draw itself (it gave an empty picture), so this is the screen "
            "at its place: windows on top of it show too");
  EXPECT_EQ(shot->X, 700);
  EXPECT_EQ(shot->Y, 500);
  EXPECT_EQ(shot->Img.w, 200);
  EXPECT_EQ(shot->Img.h, 200);
  EXPECT_EQ(Rgb(shot->Img, 50, 50), (std::array{0, 0, 0}));
  EXPECT_EQ(Rgb(shot->Img, 150, 150), (std::array{0xFF, 0xFF, 0}));  // the window on top
}

TEST_F(X11, GoneAndMinimizedWindowsAreErrors) {
  auto gone = Open({"--title", "Gone"});
  const uint64_t id = gone->id();
  gone->Stop();
  ASSERT_TRUE(Eventually([&] { return !Find(id); }));
  const std::string vanished =
      base::Sprintf("there is no window %d any more (it closed); list the windows again", id);
  base::Result<Shot> shot = screen_->Capture(id);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().Message(), vanished);
  base::Result<bool> raised = screen_->Raise(id);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Message(), vanished);
  EXPECT_EQ(screen_->Move(id, 0, 0, 100, 100).Message(), vanished);
  EXPECT_EQ(screen_->Close(id).Message(), vanished);

  auto small = Open({"--title", "Small"});
  RunX(display_, {"xdotool", "windowminimize", "--sync", std::to_string(small->id())});
  ASSERT_TRUE(Eventually([&] {
    auto w = Find(small->id());
    return w && w->minimized;
  }));
  shot = screen_->Capture(small->id());
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().Message(),
            base::Sprintf("window %d is minimized, so it has no picture; bring it back first or "
                          "capture the whole screen",
                          small->id()));
  // Brought back, it has a picture again.
  base::Result<bool> back = screen_->Raise(small->id());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back);
  EXPECT_FALSE(Find(small->id())->minimized);
  EXPECT_TRUE(screen_->Capture(small->id()));
}

TEST_F(X11, MouseInputLandsAtExactPixelsInOrder) {
  // Out of the window manager's hands: its click-to-focus grabs would replay some of the
  // clicks a moment late, and the records are to show what the tools sent, in their order.
  auto c = Open({"--title", "Target", "--override", "--geometry", "800x600+100+100"});

  ASSERT_FALSE(screen_->Click(317, 211, "", false));
  EXPECT_THAT(c->Events(2), ElementsAre("button+ 1 @317,211", "button- 1 @317,211"));

  // A double click is four records in one go.
  ASSERT_FALSE(screen_->Click(400, 300, "right", true));
  EXPECT_THAT(c->Events(6),
              ElementsAre("button+ 1 @317,211", "button- 1 @317,211", "button+ 3 @400,300",
                          "button- 3 @400,300", "button+ 3 @400,300", "button- 3 @400,300"));
  ASSERT_FALSE(screen_->Click(101, 101, "middle", false));
  EXPECT_THAT(c->Events(8).back(), "button- 2 @101,101");

  EXPECT_EQ(screen_->Click(1, 1, "back", false).Message(),
            "button must be left, right or middle, got \"back\"");

  // Three notches down, then one to the right and one to the left.
  ASSERT_FALSE(screen_->Scroll(500, 400, -3, 0));
  std::vector<std::string> got = c->Events(14);
  EXPECT_THAT(std::vector<std::string>(got.begin() + 8, got.end()),
              ElementsAre("button+ 5 @500,400", "button- 5 @500,400", "button+ 5 @500,400",
                          "button- 5 @500,400", "button+ 5 @500,400", "button- 5 @500,400"));
  ASSERT_FALSE(screen_->Scroll(500, 400, 1, 1));
  got = c->Events(18);
  EXPECT_THAT(std::vector<std::string>(got.begin() + 14, got.end()),
              ElementsAre("button+ 4 @500,400", "button- 4 @500,400", "button+ 7 @500,400",
                          "button- 7 @500,400"));
  ASSERT_FALSE(screen_->Scroll(500, 400, 0, 0));  // nothing to send, no error

  // A drag: press at the start, twelve steps, release at the end.
  ASSERT_FALSE(screen_->Drag(200, 200, 320, 500));
  got = c->Events(18 + 14);
  std::vector<std::string> drag(got.begin() + 18, got.end());
  ASSERT_EQ(drag.size(), 14u) << ::testing::PrintToString(drag);
  EXPECT_EQ(drag.front(), "button+ 1 @200,200");
  EXPECT_EQ(drag[1], "motion 210,225") << ::testing::PrintToString(drag);
  EXPECT_EQ(drag[12], "motion 320,500");
  EXPECT_EQ(drag.back(), "button- 1 @320,500");
}

TEST_F(X11, ChordsReachTheFrontWindow) {
  auto c = Open({"--title", "Keys", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(Front(c->id()));
  base::Result<std::vector<std::string>> codes = ParseKeys("ctrl+shift+t");
  ASSERT_TRUE(codes);
  ASSERT_FALSE(screen_->Keys(*codes));
  EXPECT_THAT(c->Events(6), ElementsAre("key+ Control_L", "key+ Shift_L", "key+ T", "key- T",
                                        "key- Shift_L", "key- Control_L"));

  // An unknown key is counted; the known ones still go, and are lifted again.
  codes = ParseKeys("shift+f0");
  ASSERT_TRUE(codes);
  EXPECT_EQ(screen_->Keys(*codes).Message(),
            "1 of the keys are not known to vantrel (names like ctrl, shift, alt, win, enter, "
            "esc, tab, f5, a-z, 0-9, up, pageup)");
  EXPECT_THAT(c->Events(8).back(), "key- Shift_L");
}

TEST_F(X11, TypedKoreanAndAstralTextLandsWholeInAFile) {
  if (!base::proc::LookPath("xterm")) GTEST_SKIP() << "xterm is not installed";
  // Text goes through keys mapped for the moment; the real clock times their return.
  screen_ = std::make_unique<Screen>(Options{.display = display_,
                                             .desk = &desk_,
                                             .clock = &clock_,
                                             .sender = rdinput::NewXTestSender(display_)});
  const std::string file = g_desktop->home + "/typed.txt";
  Program xterm(display_,
                {"xterm", "-u8", "-title", "cat", "-geometry", "80x10+50+50", "-e", "sh", "-c",
                 "stty -echo; cat > '" + file + "'"},
                {"LC_ALL=C.UTF-8", "HOME=" + g_desktop->home});
  uint64_t term = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const Window& w : screen_->Windows()) {
      if (w.title == "cat") term = w.handle;
    }
    return term != 0;
  }));
  EXPECT_EQ(Find(term)->process, "xterm");
  ASSERT_TRUE(Eventually([&] { return *screen_->Raise(term); }));
  const std::string text = "안녕하세요, vantrel! \U0001F600 é 한국어 입력 끝\n";
  ASSERT_FALSE(screen_->Type(text));
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(file);
    got.assign(std::istreambuf_iterator<char>(in), {});
    return got == text;
  })) << got;
}

TEST_F(X11, TypingGoesInPiecesPacedByTheFrontWindow) {
  auto c = Open({"--title", "Paced", "--log-pings", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(Front(c->id()));
  ASSERT_FALSE(screen_->Type("abcdefghi"));
  // Each piece of four characters, then 3 rounds per character and one more, and twelve more
  // after the last piece.
  std::vector<std::string> want;
  auto piece = [&](std::string_view chars, int pings) {
    for (char ch : chars) {
      want.push_back(std::string("key+ ") + ch);
      want.push_back(std::string("key- ") + ch);
    }
    want.insert(want.end(), size_t(pings), "ping");
  };
  piece("abcd", 13);
  piece("efgh", 13);
  piece("i", 16);
  EXPECT_EQ(c->Events(want.size()), want);
}

TEST_F(X11, TypingStopsWhereTheFrontWindowStopsTakingIt) {
  // A window that says it answers pings but never does, as a hung program.
  auto hung = Open({"--title", "Hung", "--mute-pings", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(Front(hung->id()));
  base::Error err;
  std::atomic<bool> done{false};
  std::thread typist([&] {
    err = screen_->Type("abcdefghi");
    done = true;
  });
  // The first piece goes out, and nothing more while the window does not answer.
  EXPECT_THAT(hung->Events(8), ElementsAre("key+ a", "key- a", "key+ b", "key- b", "key+ c",
                                           "key- c", "key+ d", "key- d"));
  EXPECT_FALSE(done);
  clock_.Advance(typeLimit);
  typist.join();
  EXPECT_EQ(err.Message(),
            "typed 4 of 9 characters, but the front window did not take them within 25s; capture "
            "to see where it stopped");
  EXPECT_EQ(hung->Events().size(), 8u);

  EXPECT_EQ(screen_->Type("").Message(), "there is no text to type");
}

TEST_F(X11, RaiseMoveAndCloseThroughTheWindowManager) {
  auto a = Open({"--title", "A", "--geometry", "300x200+100+100"});
  auto b = Open({"--title", "B", "--geometry", "300x200+150+150"});
  ASSERT_TRUE(Front(b->id()));

  base::Result<bool> raised = screen_->Raise(a->id());
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_TRUE(*raised);
  EXPECT_EQ(screen_->Foreground(), a->id());
  EXPECT_EQ(screen_->Windows()[0].handle, a->id());
  raised = screen_->Raise(a->id());  // already in front
  EXPECT_TRUE(raised && *raised);

  // The visible frame goes where it was asked, in the numbers of the list.
  ASSERT_FALSE(screen_->Move(a->id(), 100, 120, 500, 400));
  ASSERT_TRUE(Eventually([&] {
    auto w = Find(a->id());
    return w && w->x == 100 && w->y == 120 && w->w == 500 && w->h == 400;
  })) << Find(a->id())->x
      << "," << Find(a->id())->y << " " << Find(a->id())->w << "x" << Find(a->id())->h;
  // Moved to the numbers it shows, it stays put.
  const Window now = *Find(a->id());
  ASSERT_FALSE(screen_->Move(a->id(), now.x, now.y, now.w, now.h));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*Find(a->id()), now);

  // A window the window manager does not manage does not come forward; that is no error.
  auto loose = Open({"--title", "Loose", "--override", "--geometry", "100x100+10+10"});
  const base::Time start = clock_.Now();
  raised = screen_->Raise(loose->id());
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_FALSE(*raised);
  EXPECT_GE(clock_.Since(start), std::chrono::milliseconds(400));

  ASSERT_FALSE(screen_->Close(b->id()));
  EXPECT_THAT(b->Events(1), ElementsAre("delete"));
  EXPECT_TRUE(Eventually([&] { return !Find(b->id()); }));
}

TEST_F(X11, NothingGoesToALockedScreen) {
  auto c = Open({"--title", "Locked", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(Front(c->id()));
  locked_ = true;
  EXPECT_EQ(screen_->Click(150, 150, "", true).Message(), kLocked);
  EXPECT_EQ(screen_->Scroll(150, 150, 1, 0).Message(), kLocked);
  EXPECT_EQ(screen_->Drag(150, 150, 200, 200).Message(), kLocked);
  EXPECT_EQ(screen_->Keys({"KeyA"}).Message(), kLocked);
  EXPECT_EQ(screen_->Type("hunter2\n").Message(), kLocked);
  base::Result<Shot> shot = screen_->Capture(0);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().Message(), kLocked);
  EXPECT_EQ(screen_->secureDesktop(), kLocked);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(c->Events(), IsEmpty());

  locked_ = false;
  EXPECT_EQ(screen_->secureDesktop(), "");
  ASSERT_FALSE(screen_->Click(150, 150, "", false));
  EXPECT_THAT(c->Events(2), ElementsAre("button+ 1 @150,150", "button- 1 @150,150"));
}

bool SaverOn(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
  const bool on = info->state == ScreenSaverOn;
  XFree(info);
  XCloseDisplay(dpy);
  return on;
}

TEST_F(X11, ACaptureWakesTheScreenSaverFirst) {
  RunX(display_, {"xset", "s", "activate"});
  ASSERT_TRUE(Eventually([&] { return SaverOn(display_); }));
  base::Result<Shot> shot = screen_->Capture(0);
  ASSERT_TRUE(shot) << shot.error().Message();
  EXPECT_FALSE(SaverOn(display_));

  // The lock screen coming up instead fails the capture.
  RunX(display_, {"xset", "s", "activate"});
  ASSERT_TRUE(Eventually([&] { return SaverOn(display_); }));
  desk_.SetOnChange([](const std::string&) {});
  std::atomic<int> reads{0};
  rddesk::Desk locking([&]() -> base::Result<bool> { return ++reads > 1; });
  Screen screen(
      Options{.display = display_, .desk = &locking, .clock = &clock_, .sender = nullptr});
  shot = screen.Capture(0);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().Message(),
            "the screen saver was dismissed but the screen is now locked; a person has to unlock "
            "it");
}

TEST(X11Server, StaleIdsAndALostServerAreErrors) {
  // Xlib writes to a server that went away; the programs that use the screen tools ignore
  // SIGPIPE, and so does this test.
  signal(SIGPIPE, SIG_IGN);
  rdinput::rdinput_testing::Xvfb server(1920, 1080);
  if (server.display().empty()) GTEST_SKIP() << "no X server for this test: " << server.why();
  rddesk::Desk desk([]() -> base::Result<bool> { return false; });
  Screen screen(
      Options{.display = server.display(), .desk = &desk, .clock = nullptr, .sender = nullptr});
  // An id no window has.
  EXPECT_EQ(screen.Capture(0x3FFFFF).error().Message(),
            "there is no window 4194303 any more (it closed); list the windows again");
  EXPECT_EQ(screen.Close(0x3FFFFF).Message(),
            "there is no window 4194303 any more (it closed); list the windows again");
  ASSERT_TRUE(screen.Capture(0));

  // Captures run while the server goes away: the one that meets it fails, the process goes on.
  std::atomic<int> captures{0};
  base::Error last;
  std::thread capturer([&] {
    while (true) {
      base::Result<Shot> shot = screen.Capture(0);
      if (!shot) {
        last = shot.error();
        return;
      }
      ++captures;
    }
  });
  ASSERT_TRUE(Eventually([&] { return captures > 2; }));
  server.Stop();
  capturer.join();
  EXPECT_TRUE(last);
  EXPECT_THAT(screen.Windows(), IsEmpty());
  EXPECT_EQ(screen.Foreground(), 0u);
  base::Result<Shot> after = screen.Capture(0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(),
            base::Sprintf("cannot open the X display %q", server.display()));
  EXPECT_THAT(screen.Click(1, 1, "", false).Message(), HasSubstr("SetCursorPos(1, 1): "));
}

}  // namespace
}  // namespace vantrel::screenctl
