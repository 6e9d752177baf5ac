#include "term/display/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/vt/drain_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::display {
namespace {

using std::chrono::milliseconds;

const base::Time kT0 = base::Time::FromReadings(std::chrono::seconds(100),
                                                std::chrono::seconds(100));

// Everything the bytes decode to once the wait has passed, as names.
std::vector<std::string> Names(std::string_view bytes) {
  KeyDecoder d;
  std::vector<KeyEvent> keys;
  d.Feed(bytes, kT0, keys);
  d.Expire(kT0 + KeyDecoder::kEscapeWait, keys);
  std::vector<std::string> names;
  for (const KeyEvent& k : keys) names.push_back(k.Name());
  return names;
}

TEST(KeyDecoder, SequencesOfTheXtermFamily) {
  struct Case {
    std::string bytes;
    std::string name;
  } cases[] = {
      {"a", "a"},
      {" ", "Space"},
      {"\xc3\xa9", "é"},
      {"\xed\x95\x9c", "한"},
      {"\r", "Enter"},
      {"\t", "Tab"},
      {"\x08", "Backspace"},
      {"\x7f", "Backspace"},
      {"\x02", "Ctrl+B"},
      {"\x13", "Ctrl+S"},
      {std::string("\x00", 1), "Ctrl+@"},
      {"\x1c", "Ctrl+\\"},
      {"\x1bx", "Alt+x"},
      {"\x1b\x7f", "Alt+Backspace"},
      {"\x1b\x02", "Ctrl+Alt+B"},
      {"\x1b[A", "Up"},
      {"\x1bOB", "Down"},
      {"\x1b[1;5C", "Ctrl+Right"},
      {"\x1b[1;3D", "Alt+Left"},
      {"\x1b[1;9A", "Alt+Up"},  // Meta reads as Alt
      {"\x1b\x1b[A", "Alt+Up"},
      {"\x1b[H", "Home"},
      {"\x1b[4~", "End"},
      {"\x1b[2~", "Insert"},
      {"\x1b[3;2~", "Shift+Delete"},
      {"\x1b[5~", "PgUp"},
      {"\x1b[6;5~", "Ctrl+PgDn"},
      {"\x1b[Z", "Backtab"},
      {"\x1bOP", "F1"},
      {"\x1bO2Q", "Shift+F2"},
      {"\x1b[1;2P", "Shift+F1"},
      {"\x1b[1;5R", "Ctrl+F3"},
      {"\x1b[[E", "F5"},
      {"\x1b[15~", "F5"},
      {"\x1b[15;5~", "Ctrl+F5"},
      {"\x1b[17;2~", "Shift+F6"},
      {"\x1b[21;2~", "Shift+F10"},
      {"\x1b[24~", "F12"},
      {"\x1b[29~", "F16"},
      {"\x1b[34~", "F20"},
      {"\x1b[23$", "Shift+F11"},
      {"\x1b[11^", "Ctrl+F1"},
      {"\x1bOM", "Enter"},
      {"\x1b[27;5;98~", "Ctrl+B"},  // xterm's modifyOtherKeys
      {"\x1b[98;6u", "Ctrl+Shift+B"},
      {"\x1b[9;2u", "Backtab"},
      {"\x1b[97;3u", "Alt+a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(c.bytes), std::vector<std::string>{c.name}) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, CodesAndModifiersAsTheUiReadsThem) {
  KeyDecoder d;
  std::vector<KeyEvent> k;
  d.Feed("\x02\x08\x7f\x1b[21;2~x", kT0, k);
  ASSERT_EQ(k.size(), 5u);
  EXPECT_TRUE(k[0].Is(static_cast<Key>('B'), kModCtrl));
  EXPECT_EQ(k[0].rune, 0u);
  EXPECT_TRUE(k[1].Is(kKeyBackspace));
  EXPECT_EQ(k[1].key, 8);
  EXPECT_TRUE(k[2].Is(kKeyBackspace2));
  EXPECT_EQ(k[2].key, 127);
  EXPECT_TRUE(k[3].Is(KeyF(10), kModShift));
  EXPECT_TRUE(k[4].Is(kKeyRune));
  EXPECT_EQ(k[4].rune, U'x');
  EXPECT_EQ(k[4].when, kT0);
}

TEST(KeyDecoder, ALoneEscapeWaitsForWhatMayFollow) {
  KeyDecoder d;
  std::vector<KeyEvent> k;
  d.Feed("\x1b", kT0, k);
  EXPECT_TRUE(k.empty());
  ASSERT_TRUE(d.Deadline());
  EXPECT_EQ(*d.Deadline(), kT0 + KeyDecoder::kEscapeWait);
  d.Expire(kT0 + milliseconds(49), k);
  EXPECT_TRUE(k.empty());
  // The rest of the sequence in time: one key.
  d.Feed("[B", kT0 + milliseconds(30), k);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].Name(), "Down");
  EXPECT_FALSE(d.Deadline());

  k.clear();
  d.Feed("\x1b", kT0 + milliseconds(100), k);
  d.Expire(kT0 + milliseconds(150), k);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_TRUE(k[0].Is(kKeyEscape));
  EXPECT_EQ(k[0].key, 27);
  EXPECT_FALSE(d.Deadline());

  // ESC [ alone is Alt+[ once the wait is over; ESC ESC is Alt+Escape.
  EXPECT_EQ(Names("\x1b["), std::vector<std::string>{"Alt+["});
  EXPECT_EQ(Names("\x1bO"), std::vector<std::string>{"Alt+O"});
  EXPECT_EQ(Names("\x1b\x1b"), std::vector<std::string>{"Alt+Escape"});
}

TEST(KeyDecoder, UnknownOrCutSequencesNeverStallInput) {
  // Mouse reports, pastes, focus notices and cursor reports are dropped whole.
  EXPECT_EQ(Names("\x1b[<0;3;4Mq\x1b[200~\x1b[201~\x1b[I\x1b[3;1R\x1b[99~w"),
            (std::vector<std::string>{"q", "w"}));
  // A sequence cut short is dropped after the wait; the next key comes through.
  KeyDecoder d;
  std::vector<KeyEvent> k;
  d.Feed("\x1b[1;5", kT0, k);
  EXPECT_TRUE(k.empty());
  d.Expire(kT0 + KeyDecoder::kEscapeWait, k);
  EXPECT_TRUE(k.empty());
  d.Feed("a", kT0 + milliseconds(60), k);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].Name(), "a");
  // A cut character likewise, and a stray byte inside a sequence ends it.
  EXPECT_EQ(Names("\xe2\x82"), std::vector<std::string>{});
  EXPECT_EQ(Names("\x1b[1\x02"), std::vector<std::string>{"Ctrl+B"});
  EXPECT_EQ(Names("\xff\xc3("), std::vector<std::string>{"("});
  // Endless parameters are cut without waiting for a final byte that never comes.
  KeyDecoder e;
  k.clear();
  e.Feed("\x1b[" + std::string(200, ';') + "z", kT0, k);
  EXPECT_FALSE(e.Deadline());
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.back().Name(), "z");
}

// What our emulator sends for each key decodes to that key.
TEST(KeyDecoder, ReadsWhatTheEmulatorSends) {
  auto key = [](char32_t code, vt::KeyMod mod = 0) {
    vt::KeyPressEvent k;
    k.code = code;
    k.mod = mod;
    return k;
  };
  struct Case {
    vt::KeyPressEvent key;
    std::string name;
  } cases[] = {
      {key(vt::kKeyUp), "Up"},           {key(vt::kKeyDown), "Down"},
      {key(vt::kKeyLeft), "Left"},       {key(vt::kKeyRight), "Right"},
      {key(vt::kKeyHome), "Home"},       {key(vt::kKeyEnd), "End"},
      {key(vt::kKeyInsert), "Insert"},   {key(vt::kKeyDelete), "Delete"},
      {key(vt::kKeyPgUp), "PgUp"},       {key(vt::kKeyPgDown), "PgDn"},
      {key(vt::kKeyEnter), "Enter"},     {key(vt::kKeyTab), "Tab"},
      {key(vt::kKeyBackspace), "Backspace"},
      {key(vt::kKeyTab, vt::kModShift), "Backtab"},
      {key('b', vt::kModCtrl), "Ctrl+B"},
      {key('x', vt::kModAlt), "Alt+x"},
  };
  for (const Case& c : cases) {
    vt::Emulator e(80, 24);
    vt::vt_testing::Drain drain(e);
    e.SendKey(c.key);
    EXPECT_EQ(Names(drain.Got()), std::vector<std::string>{c.name}) << c.name;
  }
  for (int n = 1; n <= 12; ++n) {
    vt::Emulator e(80, 24);
    vt::vt_testing::Drain drain(e);
    e.SendKey(key(vt::kKeyF1 + static_cast<char32_t>(n - 1)));
    EXPECT_EQ(Names(drain.Got()), std::vector<std::string>{"F" + std::to_string(n)});
  }
}

}  // namespace
}  // namespace vantrel::display
