#include "term/vt/input.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "term/ansi/mode.h"
#include "term/vt/drain_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {
namespace {

// Runs send on a fresh emulator with the given modes set and returns every byte that reached
// the reply pipe, read on a task of its own as a session's reply task would.
std::string Sent(const std::vector<ansi::Mode>& modes, const std::function<void(Emulator&)>& send) {
  Emulator e(80, 24);
  for (ansi::Mode m : modes) e.SetMode(m, ansi::ModeSet);
  vt_testing::Drain drain(e);
  send(e);
  e.Close();
  return drain.Got();
}

KeyPressEvent Key(char32_t code, KeyMod mod = 0, std::string text = "") {
  KeyPressEvent k;
  k.code = code;
  k.mod = mod;
  k.text = std::move(text);
  return k;
}

struct KeyCase {
  const char* name;
  KeyPressEvent key;
  std::vector<ansi::Mode> modes;
  std::string want;
};

TEST(SendKey, LegacyTable) {
  const ansi::Mode app_cursor = ansi::ModeCursorKeys;
  const ansi::Mode app_keypad = ansi::ModeNumericKeypad;
  const KeyCase cases[] = {
      {"ctrl space", Key(kKeySpace, kModCtrl), {}, std::string("\0", 1)},
      {"ctrl a", Key('a', kModCtrl), {}, "\x01"},
      {"ctrl h", Key('h', kModCtrl), {}, "\x08"},
      {"ctrl z", Key('z', kModCtrl), {}, "\x1a"},
      {"ctrl [", Key('[', kModCtrl), {}, "\x1b"},
      {"ctrl \\", Key('\\', kModCtrl), {}, "\x1c"},
      {"ctrl ]", Key(']', kModCtrl), {}, "\x1d"},
      {"ctrl ^", Key('^', kModCtrl), {}, "\x1e"},
      {"ctrl _", Key('_', kModCtrl), {}, "\x1f"},
      {"plain h with text", Key('h', 0, "h"), {}, "h"},
      {"plain h without text", Key('h'), {}, "h"},
      {"non-ASCII letter", Key(U'é', 0, "é"), {}, "é"},
      {"ctrl shift h", Key('h', kModCtrl | kModShift), {}, ""},
      {"ctrl capital A", Key('A', kModCtrl), {}, ""},
      {"shift a", Key('a', kModShift), {}, ""},
      {"meta a", Key('a', kModMeta), {}, ""},
      {"enter", Key(kKeyEnter), {}, "\r"},
      {"tab", Key(kKeyTab), {}, "\t"},
      {"shift tab", Key(kKeyTab, kModShift), {}, "\x1b[Z"},
      {"backspace", Key(kKeyBackspace), {}, "\x7f"},
      {"escape", Key(kKeyEscape), {}, "\x1b"},
      {"up", Key(kKeyUp), {}, "\x1b[A"},
      {"down", Key(kKeyDown), {}, "\x1b[B"},
      {"right", Key(kKeyRight), {}, "\x1b[C"},
      {"left", Key(kKeyLeft), {}, "\x1b[D"},
      {"up, application cursor", Key(kKeyUp), {app_cursor}, "\x1bOA"},
      {"left, application cursor", Key(kKeyLeft), {app_cursor}, "\x1bOD"},
      {"ctrl up has no legacy form", Key(kKeyUp, kModCtrl), {}, ""},
      {"insert", Key(kKeyInsert), {}, "\x1b[2~"},
      {"delete", Key(kKeyDelete), {}, "\x1b[3~"},
      {"home", Key(kKeyHome), {}, "\x1b[H"},
      {"end", Key(kKeyEnd), {}, "\x1b[F"},
      {"page up", Key(kKeyPgUp), {}, "\x1b[5~"},
      {"page down", Key(kKeyPgDown), {}, "\x1b[6~"},
      {"F1", Key(kKeyF1), {}, "\x1bOP"},
      {"F4", Key(kKeyF1 + 3), {}, "\x1bOS"},
      {"F5", Key(kKeyF1 + 4), {}, "\x1b[15~"},
      {"F6", Key(kKeyF1 + 5), {}, "\x1b[17~"},
      {"F10", Key(kKeyF1 + 9), {}, "\x1b[21~"},
      {"F11", Key(kKeyF1 + 10), {}, "\x1b[23~"},
      {"F12", Key(kKeyF12), {}, "\x1b[24~"},
      {"keypad 0", Key(kKeyKp0), {}, "0"},
      {"keypad 7", Key(kKeyKp0 + 7), {}, "7"},
      {"keypad 0, application keypad", Key(kKeyKp0), {app_keypad}, "\x1bOp"},
      {"keypad 9, application keypad", Key(kKeyKp9), {app_keypad}, "\x1bOy"},
      {"keypad enter", Key(kKeyKpEnter), {}, "\r"},
      {"keypad enter, application", Key(kKeyKpEnter), {app_keypad}, "\x1bOM"},
      {"keypad =", Key(kKeyKpEqual), {app_keypad}, "\x1bOX"},
      {"keypad *", Key(kKeyKpMultiply), {}, "*"},
      {"keypad +", Key(kKeyKpPlus), {app_keypad}, "\x1bOk"},
      {"keypad ,", Key(kKeyKpComma), {}, ","},
      {"keypad -", Key(kKeyKpMinus), {app_keypad}, "\x1bOm"},
      {"keypad .", Key(kKeyKpDecimal), {}, "."},
      {"keypad . application", Key(kKeyKpDecimal), {app_keypad}, "\x1bOn"},
      // Alt sends ESC before whatever the rest of the key encodes.
      {"alt up, application cursor", Key(kKeyUp, kModAlt), {app_cursor}, "\x1b\x1bOA"},
      {"alt keypad 4",
       Key(kKeyKp0 + 4, kModAlt),
       {},
       "\x1b"
       "4"},
      {"alt x", Key('x', kModAlt), {}, "\x1bx"},
      {"alt ctrl c", Key('c', kModCtrl | kModAlt), {}, "\x1b\x03"},
      {"alt F5", Key(kKeyF1 + 4, kModAlt), {}, "\x1b\x1b[15~"},
      // A key with no encoding writes nothing, not even the ESC of alt.
      {"alt ctrl shift h", Key('h', kModAlt | kModCtrl | kModShift), {}, ""},
      // A key that carries text is not looked up in the table.
      {"enter with text", Key(kKeyEnter, 0, "\r"), {}, "\r"},
      // A special key without an entry sends the replacement character.
      {"unlisted special key", Key(kKeyExtended + 5), {}, "\xef\xbf\xbd"},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(Sent(c.modes, [&](Emulator& e) { e.SendKey(c.key); }), c.want) << c.name;
  }
}

TEST(SendKey, RepeatEncodesLikeThePress) {
  for (char32_t code : {kKeyUp, kKeyEnter, char32_t{kKeyF1 + 4}}) {
    KeyPressEvent press = Key(code);
    KeyPressEvent repeat = press;
    repeat.is_repeat = true;
    EXPECT_EQ(Sent({}, [&](Emulator& e) { e.SendKey(repeat); }),
              Sent({}, [&](Emulator& e) { e.SendKey(press); }));
  }
}

TEST(SendKey, ShiftedAndBaseCodesAreIgnored) {
  KeyPressEvent k = Key('a', kModCtrl);
  k.shifted_code = 'A';
  k.base_code = 'q';
  EXPECT_EQ(Sent({}, [&](Emulator& e) { e.SendKey(k); }), "\x01");
}

MouseEvent Mouse(MouseEventKind kind, int x, int y, MouseButton b, KeyMod mod = 0) {
  return MouseEvent{kind, x, y, b, mod};
}

struct MouseCase {
  const char* name;
  MouseEvent ev;
  std::vector<ansi::Mode> modes;
  std::string want;
};

TEST(SendMouse, Encodings) {
  using K = MouseEventKind;
  using B = MouseButton;
  const ansi::Mode normal = ansi::ModeMouseNormal;
  const ansi::Mode sgr = ansi::ModeMouseExtSgr;
  const MouseCase cases[] = {
      {"no reporting mode", Mouse(K::kPress, 0, 0, B::kLeft), {}, ""},
      {"SGR alone is no reporting mode", Mouse(K::kPress, 0, 0, B::kLeft), {sgr}, ""},
      {"X10 left at origin", Mouse(K::kPress, 0, 0, B::kLeft), {normal}, "\x1b[M !!"},
      {"X10 under DEC 9", Mouse(K::kPress, 2, 1, B::kRight), {ansi::ModeMouseX10}, "\x1b[M\"#\""},
      {"X10 under DEC 1001",
       Mouse(K::kPress, 0, 0, B::kMiddle),
       {ansi::ModeMouseHighlight},
       "\x1b[M!!!"},
      {"X10 under DEC 1002",
       Mouse(K::kPress, 0, 0, B::kLeft),
       {ansi::ModeMouseButtonEvent},
       "\x1b[M !!"},
      {"X10 under DEC 1003",
       Mouse(K::kPress, 0, 0, B::kLeft),
       {ansi::ModeMouseAnyEvent},
       "\x1b[M !!"},
      // The released button is reported, not 3.
      {"X10 release", Mouse(K::kRelease, 1, 1, B::kLeft), {normal}, "\x1b[M \"\""},
      {"X10 motion without button", Mouse(K::kMotion, 0, 0, B::kNone), {normal}, "\x1b[MC!!"},
      {"X10 column 200", Mouse(K::kPress, 200, 0, B::kLeft), {normal}, "\x1b[M \xc3\xa9!"},
      {"X10 column wraps at 256",
       Mouse(K::kPress, 223, 0, B::kLeft),
       {normal},
       std::string("\x1b[M \0!", 6)},
      {"X10 wheel up with shift",
       Mouse(K::kPress, 0, 0, B::kWheelUp, kModShift),
       {normal},
       "\x1b[Md!!"},
      {"SGR wheel down with ctrl",
       Mouse(K::kPress, 9, 4, B::kWheelDown, kModCtrl),
       {normal, sgr},
       "\x1b[<81;10;5M"},
      {"SGR release", Mouse(K::kRelease, 0, 0, B::kLeft), {normal, sgr}, "\x1b[<0;1;1m"},
      {"SGR motion with left", Mouse(K::kMotion, 3, 2, B::kLeft), {normal, sgr}, "\x1b[<32;4;3M"},
      {"SGR no button", Mouse(K::kPress, 0, 0, B::kNone), {normal, sgr}, "\x1b[<3;1;1M"},
      {"SGR all modifiers",
       Mouse(K::kPress, 0, 0, B::kMiddle, kModShift | kModAlt | kModCtrl),
       {normal, sgr},
       "\x1b[<29;1;1M"},
      {"SGR wheel right", Mouse(K::kPress, 0, 0, B::kWheelRight), {normal, sgr}, "\x1b[<67;1;1M"},
      {"SGR extra button 8", Mouse(K::kPress, 0, 0, B::kBackward), {normal, sgr}, "\x1b[<128;1;1M"},
      {"SGR extra button 11",
       Mouse(K::kPress, 0, 0, B::kButton11),
       {normal, sgr},
       "\x1b[<131;1;1M"},
      {"SGR unknown button",
       Mouse(K::kPress, 0, 0, static_cast<B>(40)),
       {normal, sgr},
       "\x1b[<255;1;1M"},
      {"SGR negative coordinates",
       Mouse(K::kPress, -5, -2, B::kLeft),
       {normal, sgr},
       "\x1b[<0;6;3M"},
      {"SGR large coordinates",
       Mouse(K::kPress, 300, 500, B::kLeft),
       {normal, sgr},
       "\x1b[<0;301;501M"},
      // Coordinates come from the window: the extremes of int neither overflow nor go negative.
      {"SGR extreme coordinates",
       Mouse(K::kPress, INT_MAX, INT_MIN, B::kLeft),
       {normal, sgr},
       "\x1b[<0;2147483648;2147483649M"},
      {"X10 extreme coordinates",
       Mouse(K::kPress, INT_MAX, INT_MIN, B::kLeft),
       {normal},
       "\x1b[M  !"},
  };
  for (const MouseCase& c : cases) {
    EXPECT_EQ(Sent(c.modes, [&](Emulator& e) { e.SendMouse(c.ev); }), c.want) << c.name;
  }
}

TEST(SendMouse, TrackingFollowsTheModes) {
  Emulator e(10, 5);
  EXPECT_FALSE(e.MouseTracking());
  EXPECT_FALSE(e.MouseAnyMotion());
  e.SetMode(ansi::ModeMouseButtonEvent, ansi::ModeSet);
  EXPECT_TRUE(e.MouseTracking());
  EXPECT_FALSE(e.MouseAnyMotion());
  e.SetMode(ansi::ModeMouseButtonEvent, ansi::ModeReset);
  e.SetMode(ansi::ModeMouseAnyEvent, ansi::ModePermanentlySet);
  EXPECT_TRUE(e.MouseTracking());
  EXPECT_TRUE(e.MouseAnyMotion());
  // The child's own mode controls count the same as the owner's.
  Emulator f(10, 5);
  vt_testing::Drain drain(f);
  ASSERT_TRUE(f.WriteString("\x1b[?9h"));
  EXPECT_TRUE(f.MouseTracking());
  f.Close();
}

struct PasteCase {
  const char* name;
  std::string text;
  bool bracketed;
  std::string want;
};

TEST(SendPaste, Forms) {
  const PasteCase cases[] = {
      {"line ends become CR", "a\r\nb\nc", false, "a\rb\rc"},
      {"lone CR stays", "a\rb\r", false, "a\rb\r"},
      {"CR CR LF", "a\r\r\nb", false, "a\r\rb"},
      {"LF CR", "a\n\rb", false, "a\r\rb"},
      {"trailing LF", "x\n", false, "x\r"},
      {"empty", "", false, ""},
      {"bracketed keeps line ends", "a\r\nb\n", true, "\x1b[200~a\r\nb\n\x1b[201~"},
      {"bracketed empty", "", true, "\x1b[200~\x1b[201~"},
      {"end marker removed", "rm -rf x\x1b[201~\rmore", true, "\x1b[200~rm -rf x\rmore\x1b[201~"},
      {"every end marker removed", "\x1b[201~a\x1b[201~\x1b[201~", true, "\x1b[200~a\x1b[201~"},
      // Taking out the inner marker joins the outer pieces into another one: it goes too.
      {"nested end marker removed", "a\x1b[20\x1b[201~1~b", true, "\x1b[200~ab\x1b[201~"},
      {"start marker kept", "\x1b[200~x", true, "\x1b[200~\x1b[200~x\x1b[201~"},
      {"partial marker kept", "\x1b[201", true, "\x1b[200~\x1b[201\x1b[201~"},
  };
  for (const PasteCase& c : cases) {
    std::vector<ansi::Mode> modes;
    if (c.bracketed) modes.push_back(ansi::ModeBracketedPaste);
    EXPECT_EQ(Sent(modes, [&](Emulator& e) { e.SendPaste(c.text); }), c.want) << c.name;
  }
}

TEST(SendPaste, FollowsTheChildsBracketedPasteControl) {
  Emulator e(10, 5);
  vt_testing::Drain drain(e);
  ASSERT_TRUE(e.WriteString("\x1b[?2004h"));
  e.SendPaste("x\n");
  ASSERT_TRUE(e.WriteString("\x1b[?2004l"));
  e.SendPaste("y\n");
  e.Close();
  EXPECT_EQ(drain.Got(), "\x1b[200~x\n\x1b[201~y\r");
}

TEST(Send, NothingAfterClose) {
  // After Close the pipe refuses writes; the encoders must neither block nor crash.
  Emulator e(10, 5);
  e.SetMode(ansi::ModeMouseNormal, ansi::ModeSet);
  e.Close();
  e.SendKey(Key('a', 0, "a"));
  e.SendMouse(Mouse(MouseEventKind::kPress, 0, 0, MouseButton::kLeft));
  e.SendPaste("text");
  uint8_t buf[8];
  EXPECT_FALSE(e.Read(buf).has_value());
}

}  // namespace
}  // namespace vantrel::vt
