#include "internal/gui/sess/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "internal/gui/sess/sess_fixture_test.h"
#include "internal/gui/sess/tmux.h"
#include "internal/gui/sess/trace.h"

namespace vantrel::sess {
namespace {

using ::testing::ElementsAre;

class KeysTest : public SessTest {
 protected:
  // Everything the child is sent for one key, waited for through a plain key behind it.
  std::string Typed(Session& s, FakePty& p, const KeyPress& k) {
    p.ClearSent();
    EXPECT_FALSE(s.KeyPress(k));
    EXPECT_FALSE(s.KeyPress({.k = "z"}));
    EXPECT_TRUE(base::testwait::Eventually([&] { return p.Sent().ends_with("z"); }))
        << "sent so far: " << p.Sent();
    std::string sent = p.Sent();
    sent.pop_back();
    return sent;
  }
};

constexpr std::string_view kKitty = "\x1b[>1u";
constexpr std::string_view kWin32 = "\x1b[?9001h";

TEST_F(KeysTest, EncodingTable) {
  struct Case {
    std::string_view form;  // what the child wrote before the key
    KeyPress key;
    std::string want;
  };
  const Case cases[] = {
      {"", {.k = "ArrowUp", .ctrl = true}, "\x1b[1;5A"},
      {"", {.k = "Delete", .shift = true}, "\x1b[3;2~"},
      {"", {.k = "ArrowLeft", .alt = true}, "\x1b[1;3D"},
      {"", {.k = "PageDown", .ctrl = true, .alt = true, .shift = true}, "\x1b[6;8~"},
      {"", {.k = "ArrowUp"}, "\x1b[A"},
      {"", {.k = "F5", .ctrl = true}, "\x1b[15;5~"},
      {"", {.k = "F1", .shift = true}, "\x1b[1;2P"},
      {"", {.k = "F12", .ctrl = true, .alt = true}, "\x1b[24;7~"},
      {"", {.k = "F5", .alt = true}, "\x1b\x1b[15~"},
      {"", {.k = "a"}, "a"},
      {"",
       {.k = "a", .alt = true},
       "\x1b"
       "a"},
      {"", {.k = "a", .ctrl = true}, "\x01"},
      {"", {.k = "A", .ctrl = true, .shift = true}, "\x01"},
      {"", {.k = "Enter"}, "\r"},
      {"", {.k = "Enter", .shift = true}, "\r"},
      {"", {.k = "Enter", .soft = true}, "\r"},
      {"", {.k = "Tab", .shift = true}, "\x1b[Z"},
      {"", {.k = "Backspace"}, "\x7f"},
      {"", {.k = "Escape"}, "\x1b"},
      {"", {.k = "한"}, "한"},
      {"", {.k = "NoSuchKey", .ctrl = true}, ""},
      {kKitty, {.k = "Enter", .ctrl = true}, "\x1b[13;2u"},
      {kKitty, {.k = "Enter", .shift = true}, "\x1b[13;2u"},
      {kKitty, {.k = "Enter", .ctrl = true, .shift = true}, "\x1b[13;6u"},
      {kKitty, {.k = "A", .ctrl = true, .shift = true}, "\x1b[97;6u"},
      {kKitty, {.k = "a", .ctrl = true}, "\x01"},
      {kKitty, {.k = "Backspace", .ctrl = true}, "\x1b[127;5u"},
      {kKitty, {.k = "Tab", .shift = true}, "\x1b[Z"},
      {kKitty, {.k = "Tab", .alt = true, .shift = true}, "\x1b[9;4u"},
      {kKitty, {.k = "ArrowUp", .ctrl = true}, "\x1b[1;5A"},
      {kWin32, {.k = "Enter", .ctrl = true}, "\x1b[13;0;10;1;8;1_"},
      {kWin32, {.k = "Enter", .shift = true}, "\x1b[13;0;10;1;8;1_"},
      {kWin32, {.k = "A", .ctrl = true, .shift = true}, "\x1b[65;0;97;1;24;1_"},
      {kWin32, {.k = " ", .alt = true, .shift = true}, "\x1b[32;0;32;1;18;1_"},
      {kWin32, {.k = "Tab", .shift = true}, "\x1b[Z"},
      {kWin32, {.k = "a", .ctrl = true}, "\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + c.key.k + (c.key.ctrl ? " ctrl" : "") +
                 (c.key.alt ? " alt" : "") + (c.key.shift ? " shift" : ""));
    auto s = Open();
    auto p = LastFake();
    Output(*s, *p, c.form);
    EXPECT_EQ(Typed(*s, *p, c.key), c.want);
    ASSERT_FALSE(mgr_->Close(s->ID()));
  }
}

// The form is logged once per change, with the session id in front.
TEST_F(KeysTest, FormLoggedOncePerChange) {
  auto s = Open();
  auto p = LastFake();
  Typed(*s, *p, {.k = "Enter", .ctrl = true});
  Typed(*s, *p, {.k = "Enter", .ctrl = true});
  Output(*s, *p, kKitty);
  Typed(*s, *p, {.k = "Enter", .ctrl = true});
  Typed(*s, *p, {.k = "Enter", .ctrl = true});
  EXPECT_EQ(Count("sid=s1 keys: form=legacy (kitty stack=0, modifyOther=0, win32=false)"), 1);
  EXPECT_EQ(Count("sid=s1 keys: form=kitty (kitty stack=1, modifyOther=0, win32=false)"), 1);
  EXPECT_EQ(Count("sid=s1 keys: kitty push flags=1 depth=1"), 1);
}

TEST_F(KeysTest, ProtocolControls) {
  struct Case {
    std::string name;
    std::string output;  // what the child writes
    Keyboard::State want;
    std::string sent;  // what goes back to the child
  };
  std::string many;
  for (int i = 0; i < 70; ++i) many += "\x1b[>" + std::to_string(i + 1) + "u";
  std::vector<int> first64;
  for (int i = 0; i < 64; ++i) first64.push_back(i + 1);
  const Case cases[] = {
      {"push and pop", "\x1b[>1u\x1b[>3u\x1b[>5u\x1b[<2u", {{1}, 0, false}, ""},
      {"push past the limit", many, {first64, 0, false}, ""},
      {"pop of 0 pops one", "\x1b[>1u\x1b[>3u\x1b[<0u", {{1}, 0, false}, ""},
      {"pop beyond the depth", "\x1b[>1u\x1b[<9u", {{}, 0, false}, ""},
      {"set mode 2 on an empty stack", "\x1b[=5;2u", {{5}, 0, false}, ""},
      {"set modes", "\x1b[>1u\x1b[=6u\x1b[=1;2u\x1b[=2;3u\x1b[=8;9u", {{8}, 0, false}, ""},
      {"query of an empty stack", "\x1b[?u", {{}, 0, false}, "\x1b[?0u"},
      {"query", "\x1b[>1u\x1b[=3;2u\x1b[?u", {{3}, 0, false}, "\x1b[?3u"},
      {"modifyOtherKeys", "\x1b[>4;2m", {{}, 2, false}, ""},
      {"modifyOtherKeys out of range", "\x1b[>4;2m\x1b[>4;7m", {{}, 0, false}, ""},
      {"modifyOtherKeys without a level", "\x1b[>4;2m\x1b[>4m", {{}, 0, false}, ""},
      {"another CSI > m", "\x1b[>1;2m", {{}, 0, false}, ""},
      {"win32-input-mode", "\x1b[?25;9001h", {{}, 0, true}, ""},
      {"win32-input-mode off", "\x1b[?9001h\x1b[?9001l", {{}, 0, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    auto p = LastFake();
    Output(*s, *p, c.output);
    EXPECT_EQ(SessionTestPeer::Keys(*s), c.want);
    EXPECT_EQ(p->Sent(), c.sent);
    ASSERT_FALSE(mgr_->Close(s->ID()));
  }
  // win32-input-mode is also the emulator's DEC mode 9001.
  auto s = Open();
  Output(*s, *LastFake(), kWin32);
  EXPECT_TRUE(SessionTestPeer::WithMaster(
      *s, [](vt::Emulator& em) { return em.IsModeSet(ansi::DECMode(9001)); }));
  EXPECT_EQ(Count("sid=s16 keys: kitty query seen, answered flags=3 n=5/5 err=<nil>"), 0);
  EXPECT_EQ(Count("sid=s8 keys: kitty query seen, answered flags=3 n=5/5 err=<nil>"), 1);
}

TEST_F(KeysTest, MouseAndPaste) {
  struct Case {
    std::string modes;
    MousePress m;
    std::string want;
  };
  const Case cases[] = {
      {"", {.x = 3, .y = 4, .b = "left", .k = ""}, ""},
      {"\x1b[?1000h\x1b[?1006h", {.x = 3, .y = 4, .b = "left", .k = ""}, "\x1b[<0;4;5M"},
      {"\x1b[?1000h\x1b[?1006h", {.x = 3, .y = 4, .b = "right", .k = "release"}, "\x1b[<2;4;5m"},
      {"\x1b[?1000h\x1b[?1006h",
       {.x = 0, .y = 0, .b = "wheelup", .k = "", .ctrl = true},
       "\x1b[<80;1;1M"},
      {"\x1b[?1000h\x1b[?1006h", {.x = 3, .y = 4, .b = "none", .k = "motion"}, ""},
      {"\x1b[?1003h\x1b[?1006h", {.x = 3, .y = 4, .b = "none", .k = "motion"}, "\x1b[<35;4;5M"},
      {"\x1b[?1003h\x1b[?1006h", {.x = 3, .y = 4, .b = "none", .k = ""}, ""},
      {"\x1b[?1003h\x1b[?1006h", {.x = 3, .y = 4, .b = "back", .k = ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes + " " + c.m.b + " " + c.m.k);
    auto s = Open();
    auto p = LastFake();
    Output(*s, *p, c.modes);
    s->Mouse(c.m);
    s->Paste("");
    s->Paste("z");
    ASSERT_TRUE(base::testwait::Eventually([&] { return p->Sent().ends_with("z"); }));
    EXPECT_EQ(p->Sent(), c.want + "z");
    ASSERT_FALSE(mgr_->Close(s->ID()));
  }
  auto s = Open();
  auto p = LastFake();
  Output(*s, *p, "\x1b[?2004h");
  s->Paste("ls\nexit");
  ASSERT_TRUE(base::testwait::Eventually([&] { return p->Sent().ends_with("\x1b[201~"); }));
  EXPECT_EQ(p->Sent(), "\x1b[200~ls\nexit\x1b[201~");
}

TEST_F(KeysTest, EmulatorSetUp) {
  auto s = Open();
  auto p = LastFake();
  const std::string kittyImage = "\x1b_Gf=100,a=T;iVBORw0KGgo=\x1b\\";
  Output(*s, *p, "A" + kittyImage + "B" + kittyImage + "\x1b_Xother\x1b\\");
  EXPECT_THAT(SessionTestPeer::Screen(*s), ::testing::StartsWith("AB\n\n"));
  EXPECT_EQ(Count("vt[sess]: kitty graphics APC ignored - we do not draw images "
                  "(TERM_PROGRAM=kitty is for the keyboard protocol)"),
            1);
  EXPECT_EQ(Count("vt[sess]: unhandled sequence: APC \"Xother\""), 1);

  auto em = NewEmulator("view", 10, 2);
  ASSERT_TRUE(
      em->WriteString("\x1b[?1049h"
                      "1\r\n2\r\n3\r\n4"));
  EXPECT_EQ(em->GetScrollback()->Len(), 0);
  EXPECT_EQ(SessionPalette()[0], ansi::Color::Rgb(0x28, 0x2c, 0x34));
  EXPECT_EQ(SessionPalette()[8], ansi::Color::Rgb(0x5a, 0x63, 0x74));
  EXPECT_EQ(SessionPalette()[9], SessionPalette()[1]);
  EXPECT_EQ(SessionPalette()[15], ansi::Color::Rgb(0xdc, 0xdf, 0xe4));
}

TEST_F(KeysTest, TraceWritesEachTextOnceUpToTheLimit) {
  SeqTrace trace("view");
  for (int i = 0; i < 1000; ++i) trace.Printf("unhandled sequence: CSI %q", std::string("?5$p"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"vt[view]: unhandled sequence: CSI \"?5$p\""});
  for (int i = 1; i < kTraceKinds; ++i) trace.Say("kind " + std::to_string(i));
  EXPECT_EQ(Messages().size(), static_cast<size_t>(kTraceKinds));
  trace.Say("kind 201");
  EXPECT_EQ(Messages().back(),
            "vt[view]: too many unknown sequence kinds (200) - not logging more");
  trace.Say("kind 202");
  trace.Say("kind 1");
  EXPECT_EQ(Messages().size(), static_cast<size_t>(kTraceKinds) + 1);
}

TEST(TmuxTest, ServerArgs) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"-L", "work", "-S", "/tmp/s", "new"}, {"-L", "work", "-S", "/tmp/s"}},
      {{"-Lwork", "-f", "conf", "attach"}, {"-L", "work"}},
      {{"-S", "/tmp/a b/sock", "attach"}, {"-S", "/tmp/a b/sock"}},
      {{"-2", "-u", "-T", "RGB", "-L", "x"}, {"-L", "x"}},
      {{"-c", "-L", "-L", "y"}, {"-L", "y"}},
      {{"-L"}, {"-L", ""}},
      {{"--", "-L", "x"}, {}},
      {{"new", "-L", "x"}, {}},
      {{"-", "-L", "x"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TmuxServerArgs(c.words), c.want) << ::testing::PrintToString(c.words);
  }
  // Nothing to ask: no such process, or no terminal.
  EXPECT_EQ(TmuxPaneCommand(0x7ffffff0, "/dev/pts/0"), "");
  EXPECT_EQ(TmuxPaneCommand(::getpid(), ""), "");
}

// A real program asks for the kitty keyboard protocol and dumps the bytes it receives.
TEST_F(KeysTest, KittyProgramReceivesShiftEnter) {
  UseRealTerminals();
  auto s = Open(Program("bash", {"-c", "stty raw -echo; printf '\\e[>1u'; exec od -An -tx1"}));
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return SessionTestPeer::Keys(*s).kitty == std::vector<int>{1}; }));
  ASSERT_FALSE(s->KeyPress({.k = "Enter", .shift = true}));
  ASSERT_FALSE(s->Key("abcdefghi"));  // od writes a line per 16 bytes
  EXPECT_TRUE(ScreenShows(*s, "1b 5b 31 33 3b 32 75 61 62 63 64 65 66 67 68 69"))
      << SessionTestPeer::Screen(*s);
}

// Inside real tmux, a program whose argv[0] is claude gets a line break as ESC CR, whatever
// keyboard form the session is in.
TEST_F(KeysTest, ClaudeInsideTmuxReceivesAltEnter) {
  auto tmux = base::proc::LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  UseRealTerminals();
  const std::string server = "vantrel-sess-test-" + std::to_string(::getpid());
  struct KillServer {
    std::string tmux, server;
    ~KillServer() {
      base::proc::Options o;
      o.argv = {tmux, "-L", server, "kill-server"};
      o.timeout = std::chrono::seconds(5);
      (void)base::proc::Run(base::Background(), o);
    }
  } kill{*tmux, server};
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  ASSERT_FALSE(s->Key("env -u TMUX tmux -L " + server +
                      " -f /dev/null new-session bash -c 'stty raw -echo; exec -a claude od "
                      "-An -tx1'\r"));
  ASSERT_TRUE(base::testwait::Eventually([&] {
    return TmuxInner(SessionTestPeer::Terminal(*s)).inner == "claude";
  })) << "pane: "
      << TmuxInner(SessionTestPeer::Terminal(*s)).inner;

  ASSERT_FALSE(s->KeyPress({.k = "Enter", .shift = true}));
  SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) { (void)em.WriteString(kKitty); });
  ASSERT_FALSE(s->KeyPress({.k = "Enter", .ctrl = true}));
  ASSERT_FALSE(s->KeyPress({.k = "Enter", .soft = true}));
  ASSERT_FALSE(s->Key("abcdefghij"));
  EXPECT_TRUE(ScreenShows(*s, "1b 0d 1b 0d 1b 0d 61 62 63 64 65 66 67 68 69 6a"))
      << SessionTestPeer::Screen(*s);
}

}  // namespace
}  // namespace vantrel::sess
