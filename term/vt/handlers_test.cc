#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "term/ansi/style.h"
#include "term/vt/drain_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {
namespace {

void Feed(Emulator& e, std::string_view s) { ASSERT_TRUE(e.WriteString(s).has_value()); }

std::string Row(const Emulator& e, int y) {
  std::string out;
  for (int x = 0; x < e.Width(); ++x) {
    const Cell* c = e.CellAt(x, y);
    out += c->IsPlaceholder() ? "_" : std::string(c->content());
  }
  return out;
}

std::string LineText(const Scrollback& sb, int i) {
  std::string out;
  for (const Cell& c : sb.Line(i)) out += c.content();
  return out;
}

using vt_testing::Drain;

// Everything the emulator replies to the input, with the unhandled-sequence notes it logged.
struct Answer {
  std::string reply;
  std::vector<std::string> unhandled;
};
Answer Ask(std::string_view input, int width = 20, int height = 10) {
  auto sink = std::make_shared<base::MemorySink>();
  Emulator e(width, height);
  e.SetLogger(std::make_shared<base::Logger>("vt", sink));
  Drain d(e);
  Feed(e, input);
  e.Close();
  Answer a;
  a.reply = d.Got();
  for (const auto& l : sink->Lines()) {
    if (l.message.starts_with("unhandled")) a.unhandled.push_back(l.message);
  }
  return a;
}

struct CursorCase {
  const char* name;
  const char* input;
  Point want;
};

// On a 20x10 screen. "\x1b[4;7r" makes rows 3 to 6 the region.
TEST(ControlFunctions, CursorMovesAndPositioning) {
  const CursorCase cases[] = {
      {"CUU 0 stays", "\x1b[5;5H\x1b[0A", {4, 4}},
      {"CUU default 1", "\x1b[5;5H\x1b[A", {4, 3}},
      {"CUU clamps at the top", "\x1b[5;5H\x1b[99A", {4, 0}},
      {"CUD clamps at the bottom", "\x1b[5;5H\x1b[2147483646B", {4, 9}},
      {"CUF clamps at the right", "\x1b[5;5H\x1b[99C", {19, 4}},
      {"CUB and BS", "\x1b[5;5H\x1b[2D\x08", {1, 4}},
      {"CNL returns the carriage", "\x1b[5;5H\x1b[2E", {0, 6}},
      {"CPL returns the carriage", "\x1b[5;5H\x1b[2F", {0, 2}},
      {"CUP 0 counts as 1", "\x1b[5;5H\x1b[0;0H", {0, 0}},
      {"CUP clamps to the screen", "\x1b[99;99H", {19, 9}},
      {"CHA", "\x1b[5;5H\x1b[12G", {11, 4}},
      {"CHA 0 and past the edge", "\x1b[5;5H\x1b[0G\x1b[3C\x1b[99G", {19, 4}},
      {"HPA", "\x1b[5;5H\x1b[3`", {2, 4}},
      {"HPR", "\x1b[5;5H\x1b[3a", {7, 4}},
      {"HPR clamps", "\x1b[5;5H\x1b[2147483646a", {19, 4}},
      {"VPA", "\x1b[5;5H\x1b[8d", {4, 7}},
      {"VPR", "\x1b[5;5H\x1b[2e", {4, 6}},
      {"HVP", "\x1b[3;4f", {3, 2}},
      // Scroll regions and origin mode.
      {"DECSTBM homes the cursor", "\x1b[5;5H\x1b[4;7r", {0, 0}},
      {"CUP with origin off ignores the region", "\x1b[4;7r\x1b[2;3H", {2, 1}},
      {"CUP with origin on counts from the region", "\x1b[4;7r\x1b[?6h\x1b[2;3H", {2, 4}},
      {"CUP with origin on clamps into the region", "\x1b[4;7r\x1b[?6h\x1b[9;3H", {2, 6}},
      {"origin on homes to the region", "\x1b[4;7r\x1b[5;5H\x1b[?6h\x1b[4;7r", {0, 3}},
      {"VPA with origin on", "\x1b[4;7r\x1b[?6h\x1b[2d", {0, 4}},
      {"VPR with origin on clamps into the region", "\x1b[4;7r\x1b[?6h\x1b[9e", {0, 6}},
      {"HVP ignores origin mode", "\x1b[4;7r\x1b[?6h\x1b[1;1f", {0, 0}},
      {"CR with origin on keeps the row", "\x1b[4;7r\x1b[?6h\x1b[3;5H\r", {0, 5}},
      {"CUD stops at the region's bottom", "\x1b[4;7r\x1b[5;1H\x1b[9B", {0, 6}},
      {"CUD below the region clamps to the screen", "\x1b[4;7r\x1b[8;1H\x1b[9B", {0, 9}},
      {"CUU above the region clamps to the screen", "\x1b[4;7r\x1b[2;1H\x1b[9A", {0, 0}},
      // Left and right margins.
      {"CSI s without DECLRMM saves the cursor",
       "\x1b[3;4H\x1b[5;9s\x1b[1;1H\x1b"
       "8",
       {3, 2}},
      {"DECSLRM homes the cursor", "\x1b[?69h\x1b[3;4H\x1b[5;9s", {0, 0}},
      {"DECSLRM with origin on homes into the margins", "\x1b[?69h\x1b[?6h\x1b[5;9s", {4, 0}},
      {"CUF stops at the right margin", "\x1b[?69h\x1b[5;9s\x1b[1;6H\x1b[99C", {8, 0}},
      {"CUB stops at the left margin", "\x1b[?69h\x1b[5;9s\x1b[1;6H\x1b[99D", {4, 0}},
      {"CUF right of the margin goes to the edge", "\x1b[?69h\x1b[5;9s\x1b[1;12H\x1b[99C", {19, 0}},
      {"CR inside the margins", "\x1b[?69h\x1b[5;9s\x1b[1;8H\r", {4, 0}},
      {"CR left of the margins", "\x1b[?69h\x1b[5;9s\x1b[1;2H\r", {0, 0}},
      // Saved cursor.
      {"DECSC and DECRC",
       "\x1b[3;4H\x1b"
       "7\x1b[9;9H\x1b"
       "8",
       {3, 2}},
      {"CSI u restores nothing", "\x1b[3;4H\x1b[s\x1b[9;9H\x1b[u", {8, 8}},
      {"mode 1048 saves and restores", "\x1b[3;4H\x1b[?1048h\x1b[9;9H\x1b[?1048l", {3, 2}},
  };
  for (const CursorCase& c : cases) {
    Emulator e(20, 10);
    Feed(e, c.input);
    EXPECT_EQ(e.CursorPosition(), c.want) << c.name;
  }
}

struct PhantomCase {
  const char* control;
  bool keeps;
};

// The cursor waits in the phantom column of row 1 when the control runs; a character printed
// afterwards lands at column 0 of row 2 only when the phantom state survived the control.
TEST(ControlFunctions, WhichControlsEndThePendingWrap) {
  const PhantomCase cases[] = {
      {"\x1b[A", false},     {"\x1b[0A", false}, {"\x1b[C", false}, {"\x1b[G", false},
      {"\x1b[2;20H", false}, {"\x1b[`", false},  {"\x1b[d", false}, {"\x1b[f", false},
      {"\x1b[K", false},     {"\x1b[X", false},  {"\x08", false},   {"\r", false},
      {"\x1b[I", true},      {"\x1b[Z", false},  {"\x1b[J", true},  {"\x1b[1K", true},
      {"\x1b[2K", true},     {"\x1b[@", true},   {"\x1b[P", true},  {"\x1b[m", true},
      {"\x1b[1;31m", true},  {"\x1b[S", true},   {"\x1b[T", true},  {"\x1b[ q", true},
      {"\x1b[s", true},      {"\x1b[?5W", true}, {"\x1b[g", true},  {"\x1bH", true},
  };
  for (const PhantomCase& c : cases) {
    Emulator e(20, 4);
    Feed(e, "\r\n" + std::string(20, 'x'));
    ASSERT_TRUE(e.AtPhantom());
    Feed(e, c.control);
    EXPECT_EQ(e.AtPhantom(), c.keeps) << testing::PrintToString(std::string(c.control));
  }
  // RI keeps it too: the character then wraps from the row above.
  Emulator e(20, 4);
  Feed(e, "\r\n" + std::string(20, 'x') + "\x1bMZ");
  EXPECT_EQ(e.CellAt(0, 1)->content(), "Z");
  EXPECT_TRUE(e.Wrapped(1));
}

TEST(ControlFunctions, TabStops) {
  Emulator e(40, 3);
  Feed(e, "\x1b[3I");
  EXPECT_EQ(e.CursorPosition().x, 24);
  Feed(e, "\x1b[2Z");
  EXPECT_EQ(e.CursorPosition().x, 8);
  Feed(e, "\x1b[9Z");
  EXPECT_EQ(e.CursorPosition().x, 0);
  Feed(e, "\x1b[99I");
  EXPECT_EQ(e.CursorPosition().x, 39);
  // Set and clear stops.
  Feed(e, "\x1b[1;4H\x1bH\x1b[1;6H\x88\x1b[1;9H\x1b[g");
  EXPECT_EQ(e.TabStops(), (std::vector<int>{0, 3, 5, 16, 24, 32}));
  Feed(e, "\x1b[3g");
  EXPECT_TRUE(e.TabStops().empty());
  Feed(e, "\r\t");
  EXPECT_EQ(e.CursorPosition().x, 39);
  Feed(e, "\x1b[?5W");
  EXPECT_EQ(e.TabStops(), (std::vector<int>{0, 8, 16, 24, 32}));
  // A tab stops short of the right margin; with origin mode CBT stops at the left one.
  Feed(e, "\x1b[?69h\x1b[5;20s\x1b[1;10H\x1b[9I");
  EXPECT_EQ(e.CursorPosition().x, 19);
  Feed(e, "\x1b[?6h\x1b[1;10H\x1b[9Z");
  EXPECT_EQ(e.CursorPosition().x, 4);
  // Right of the right margin a tab goes on towards the screen's edge, never back.
  Feed(e, "\x1b[?6l\x1b[1;23H\t");
  EXPECT_EQ(e.CursorPosition().x, 24);
  Feed(e, "\x1b[99I");
  EXPECT_EQ(e.CursorPosition().x, 39);
  // DECST8C needs exactly the one parameter 5.
  Answer a = Ask("\x1b[?5;5W\x1b[?W\x1b[?4W");
  EXPECT_EQ(a.unhandled.size(), 3u);
}

TEST(ControlFunctions, ErasingUsesThePenBackground) {
  const ansi::Color red = ansi::Color(ansi::Red);
  struct Case {
    const char* name;
    const char* erase;
    std::vector<std::string> rows;  // '#' marks a cell blanked with the red background
  };
  const Case cases[] = {
      {"ED 0", "\x1b[J", {"aaaaa", "bb###", "#####"}},
      {"ED 1 keeps the rest of the cursor's row", "\x1b[1J", {"#####", "###bb", "ccccc"}},
      {"EL 0", "\x1b[K", {"aaaaa", "bb###", "ccccc"}},
      {"EL 1", "\x1b[1K", {"aaaaa", "###bb", "ccccc"}},
      {"EL 2", "\x1b[2K", {"aaaaa", "#####", "ccccc"}},
      {"ECH", "\x1b[2X", {"aaaaa", "bb##b", "ccccc"}},
      {"ECH 0 erases one", "\x1b[0X", {"aaaaa", "bb#bb", "ccccc"}},
      {"ECH stops at the edge", "\x1b[99X", {"aaaaa", "bb###", "ccccc"}},
      {"ED 2 uses plain blanks", "\x1b[2J", {"     ", "     ", "     "}},
  };
  for (const Case& c : cases) {
    Emulator e(5, 3);
    Feed(e, "aaaaabbbbbccccc\x1b[2;3H\x1b[41m");
    Feed(e, c.erase);
    for (int y = 0; y < 3; ++y) {
      std::string got;
      for (int x = 0; x < 5; ++x) {
        const Cell* cell = e.CellAt(x, y);
        got += cell->style().bg == red ? "#" : std::string(cell->content());
      }
      EXPECT_EQ(got, c.rows[static_cast<size_t>(y)]) << c.name << " row " << y;
    }
    EXPECT_EQ(e.CursorPosition(), (Point{2, 1})) << c.name;
  }
  EXPECT_EQ(Ask("\x1b[4J\x1b[3K").unhandled,
            (std::vector<std::string>{"unhandled sequence: CSI \"4J\"",
                                      "unhandled sequence: CSI \"3K\""}));
}

TEST(ControlFunctions, ErasingTheDisplayAndTheHistory) {
  Emulator e(5, 4);
  Feed(e, "one\r\n\r\ntwo\x1b[2J");
  ASSERT_EQ(e.GetScrollback()->Len(), 2);
  EXPECT_EQ(LineText(*e.GetScrollback(), 0), "one");
  EXPECT_EQ(LineText(*e.GetScrollback(), 1), "two");
  EXPECT_EQ(e.String(), "\n\n\n");
  Feed(e, "x\x1b[3J");
  EXPECT_EQ(e.GetScrollback()->Len(), 0);
  EXPECT_EQ(e.String(), "\n\n\n");
  // Erasing the end of a continued row keeps its wrap flag; erasing the whole row drops it.
  Feed(e, "\x1b[Hxxxxxyy\x1b[2;2H\x1b[K");
  EXPECT_TRUE(e.Wrapped(1));
  Feed(e, "\x1b[2K");
  EXPECT_FALSE(e.Wrapped(1));
}

TEST(ControlFunctions, LineAndCellEditing) {
  // A region from row 5 to row 20 (1-based), the cursor on row 10: CSI L inserts there and
  // puts the cursor at the left column.
  Emulator e(10, 24);
  for (int i = 0; i < 24; ++i) Feed(e, "\x1b[" + std::to_string(i + 1) + ";1H" + std::to_string(i));
  Feed(e, "\x1b[5;20r\x1b[11;4H\x1b[L");
  EXPECT_EQ(e.CursorPosition(), (Point{0, 10}));
  EXPECT_EQ(Row(e, 10), "          ");
  EXPECT_EQ(Row(e, 11), "10        ");
  EXPECT_EQ(Row(e, 19), "18        ");  // row 19 fell out of the region's bottom
  EXPECT_EQ(Row(e, 20), "20        ");
  Feed(e, "\x1b[2M");
  EXPECT_EQ(Row(e, 10), "11        ");
  EXPECT_EQ(Row(e, 18), "          ");
  // Outside the region nothing happens, the cursor included.
  Feed(e, "\x1b[2;4H\x1b[L");
  EXPECT_EQ(e.CursorPosition(), (Point{3, 1}));
  EXPECT_EQ(Row(e, 1), "1         ");
  // Scrolling moves only the region; the line leaving its top goes to the history.
  const int64_t before = e.ScrolledOff();
  Feed(e, "\x1b[2S");
  EXPECT_EQ(Row(e, 4), "6         ");
  EXPECT_EQ(e.ScrolledOff(), before + 2);
  Feed(e, "\x1b[T");
  EXPECT_EQ(Row(e, 4), "          ");
  EXPECT_EQ(Row(e, 5), "6         ");

  Emulator c(8, 1);
  Feed(c, "abcdefgh\x1b[3G\x1b[2@");
  EXPECT_EQ(Row(c, 0), "ab  cdef");
  Feed(c, "\x1b[3P");
  EXPECT_EQ(Row(c, 0), "abdef   ");
}

TEST(ControlFunctions, RepeatPrintsTheLastSingleByteCharacter) {
  Emulator e(10, 3);
  Feed(e, "a\xc3\xa9\x1b[3b");
  EXPECT_EQ(Row(e, 0),
            "a\xc3\xa9"
            "aaa     ");
  // Through the print path: character sets and automatic wrap apply.
  Feed(e, "\r\n\x1b(0q\x1b[2b\x1b(B\x1b[0b");
  EXPECT_EQ(Row(e, 1), "\u2500\u2500\u2500       ");
  Feed(e, "\x1b[3;9Hz\x1b[2b");
  EXPECT_EQ(Row(e, 2), "z         ");
  EXPECT_TRUE(e.Wrapped(2));
  // Nothing printed yet, or a full reset since: nothing to repeat.
  Emulator f(10, 3);
  Feed(f, "\x1b[5b");
  EXPECT_EQ(f.String(), "\n\n");
  Feed(f,
       "x\x1b"
       "c\x1b[5b");
  EXPECT_EQ(f.String(), "\n\n");
}

TEST(ControlFunctions, RepeatCountIsCappedAtTheScreen) {
  Emulator e(10, 3);
  const auto start = std::chrono::steady_clock::now();
  Feed(e, "x\x1b[2147483646b");
  // The cap is the screen's cell count: 30 repeats after the first x, one of them on a new row.
  EXPECT_EQ(e.String(), "xxxxxxxxxx\nxxxxxxxxxx\nx");
  EXPECT_EQ(e.ScrolledOff(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ControlFunctions, Reports) {
  struct Case {
    const char* input;
    const char* reply;
  };
  const Case cases[] = {
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[3;4H\x1b[6n", "\x1b[3;4R"},
      {"\x1b[3;4H\x1b[?6n", "\x1b[?3;4R"},
      {"\x1b[4;7r\x1b[?6h\x1b[2;2H\x1b[6n", "\x1b[5;2R"},  // screen coordinates
      {"\x1b[c\x1b[0c", "\x1b[?62;1;6;22c\x1b[?62;1;6;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"\x1b[?2004h\x1b[?2004$p", "\x1b[?2004;1$y"},
      {"\x1b[?7$p", "\x1b[?7;1$y"},
      {"\x1b[12345$p", "\x1b[12345;0$y"},
      {"\x1b[12345h\x1b[12345$p", "\x1b[12345;1$y"},
      {"\x1b[20$p\x1b[?20$p", "\x1b[20;2$y\x1b[?20;0$y"},
      {"\x1b[$p\x1b[0$p\x1b[?$p", ""},
      {"\x1b[6n\x1b[5n\x1b[c", "\x1b[1;1R\x1b[0n\x1b[?62;1;6;22c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.input).reply, c.reply) << testing::PrintToString(std::string(c.input));
  }
  const Answer a = Ask("\x1b[n\x1b[0n\x1b[7n\x1b[?5n\x1b[1c\x1b[>1c");
  EXPECT_EQ(a.reply, "");
  EXPECT_EQ(a.unhandled.size(), 6u);
}

TEST(ControlFunctions, CursorStyle) {
  Emulator e(10, 3);
  std::vector<std::pair<int, bool>> seen;
  Callbacks cb;
  cb.CursorStyle = [&](int style, bool steady) { seen.emplace_back(style, steady); };
  e.SetCallbacks(cb);
  // 0 and 1 are the starting blinking block: no change, no callback.
  Feed(e, "\x1b[ q\x1b[0 q\x1b[1 q\x1b[2 q\x1b[3 q\x1b[6 q\x1b[6 q\x1b[7 q");
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, true}, {3, false}}));
  EXPECT_EQ(e.ActiveScreen().cursor().style, 3);
  EXPECT_FALSE(e.ActiveScreen().cursor().steady);
}

TEST(ControlFunctions, MarginsOutOfRangeAreUnhandled) {
  const Answer a =
      Ask("\x1b[5;5r\x1b[6;5r\x1b[11;20r\x1b[?69h\x1b[9;9s\x1b[30;40s\x1b[s"  // refused
          "\x1b[0;0r\x1b[2;99r\x1b[0;0s\x1b[2;99s");                          // taken
  EXPECT_EQ(a.unhandled, (std::vector<std::string>{
                             "unhandled sequence: CSI \"5;5r\"",
                             "unhandled sequence: CSI \"6;5r\"",
                             "unhandled sequence: CSI \"11;20r\"",
                             "unhandled sequence: CSI \"9;9s\"",
                             "unhandled sequence: CSI \"30;40s\"",
                         }));
  // A refused region leaves the old one and the cursor alone; a bottom past the screen is cut.
  Emulator e(20, 10);
  Feed(e, "\x1b[3;8r\x1b[5;5H\x1b[9;3r\x1b[2;99r");
  EXPECT_EQ(e.ActiveScreen().ScrollRegion(), MakeRect(0, 1, 20, 10));
  Feed(e, "\x1b[?69h\x1b[3;99s");
  EXPECT_EQ(e.ActiveScreen().ScrollRegion(), MakeRect(2, 1, 20, 10));
  // "CSI s" with DECLRMM on and no parameters is the whole width.
  Feed(e, "\x1b[s");
  EXPECT_EQ(e.ActiveScreen().ScrollRegion(), MakeRect(0, 1, 20, 10));
}

TEST(ControlFunctions, SavedCursorKeepsThePen) {
  Emulator e(10, 3);
  Feed(e,
       "\x1b[1;32m\x1b"
       "7\x1b[0m\x1b[3;3H\x1b"
       "8x");
  EXPECT_EQ(e.CellAt(0, 0)->style().fg, ansi::Color(ansi::Green));
  EXPECT_EQ(e.CellAt(0, 0)->style().attrs, ansi::kBold);
  // Each screen has its own slot.
  Feed(e,
       "\x1b[2;2H\x1b"
       "7\x1b[?1049h\x1b[3;3H\x1b"
       "7\x1b[?1049l\x1b[H\x1b"
       "8");
  EXPECT_EQ(e.CursorPosition(), (Point{1, 1}));
}

TEST(ControlFunctions, FullReset) {
  Emulator e(20, 3);
  std::vector<std::string> events;
  Callbacks cb;
  cb.EnableMode = [&](ansi::Mode m) { events.push_back("+" + std::to_string(m.Number())); };
  cb.DisableMode = [&](ansi::Mode m) { events.push_back("-" + std::to_string(m.Number())); };
  cb.AltScreen = [&](bool on) { events.push_back(on ? "alt on" : "alt off"); };
  std::string title;
  cb.Title = [&](std::string_view t) { title = t; };
  e.SetCallbacks(cb);
  Feed(e, "\x1b]2;kept\x07\x1b[3g\x1b[4;7r\x1b[?6h\x1b[?25l\x1b)0\x0e\x1b[?1049h");
  events.clear();
  Feed(e,
       "\x1b"
       "c");
  EXPECT_EQ(e.TabStops(), (std::vector<int>{0, 8, 16}));
  EXPECT_FALSE(e.IsModeSet(ansi::ModeOrigin));
  EXPECT_FALSE(e.CursorHidden());
  EXPECT_EQ(e.ActiveScreen().ScrollRegion(), MakeRect(0, 0, 20, 3));
  Feed(e, "q");  // G1 is gone and GL is G0 again
  EXPECT_EQ(e.CellAt(0, 0)->content(), "q");
  // One callback for every initial mode, and the switch back from the alternate screen.
  EXPECT_EQ(std::count(events.begin(), events.end(), "alt off"), 1);
  EXPECT_EQ(events.size(), 19u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+7"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+25"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "-1049"), 1);
  EXPECT_EQ(title, "kept");
}

// A pending wrap belongs to the place where the last column was printed. A restore that moves
// the cursor elsewhere ends it: the next character prints at the restored place rather than at
// column 0 of the row below it.
TEST(ControlFunctions, RestoringTheCursorEndsThePendingWrap) {
  struct Case {
    const char* save;
    const char* restore;
  };
  const Case cases[] = {{"\x1b"
                         "7",
                         "\x1b"
                         "8"},
                        {"\x1b[?1048h", "\x1b[?1048l"}};
  for (const auto& [save, restore] : cases) {
    Emulator e(20, 4);
    Feed(e, std::string("\x1b[1;3H") + save);
    Feed(e, "\x1b[3;1H" + std::string(20, 'x'));
    ASSERT_TRUE(e.AtPhantom());
    Feed(e, std::string(restore) + "Z");
    EXPECT_EQ(e.CellAt(2, 0)->content(), "Z") << testing::PrintToString(std::string(restore));
    EXPECT_EQ(e.String(), "  Z\n\n" + std::string(20, 'x') + "\n")
        << testing::PrintToString(std::string(restore));
    EXPECT_FALSE(e.Wrapped(1));
  }
}

// Controls that take the cursor away from the last column end the pending wrap there, so the next
// character prints where the cursor went.
TEST(ControlFunctions, MovingAwayFromThePendingWrap) {
  struct Case {
    const char* control;
    const char* want;
  };
  const Case cases[] = {
      {"\x1b[Z", "\nxxxxxxxxxxxxxxxxZxxx\n\n"},
      {"\x1b[L", "\nZ\nxxxxxxxxxxxxxxxxxxxx\n"},
      {"\x1b[M", "\nZ\n\n"},
  };
  for (const Case& c : cases) {
    Emulator e(20, 4);
    Feed(e, "\x1b[2;1H" + std::string(20, 'x'));
    ASSERT_TRUE(e.AtPhantom());
    Feed(e, std::string(c.control) + "Z");
    EXPECT_EQ(e.String(), c.want) << testing::PrintToString(std::string(c.control));
    EXPECT_FALSE(e.Wrapped(2));
  }
}

// --- Modes --------------------------------------------------------------------------------

TEST(Modes, AlternateScreenTakesTheMainCursor) {
  Emulator e(10, 3);
  std::vector<std::string> events;
  Callbacks cb;
  cb.AltScreen = [&](bool on) { events.push_back(on ? "alt on" : "alt off"); };
  cb.CursorVisibility = [&](bool v) { events.push_back(v ? "visible" : "hidden"); };
  e.SetCallbacks(cb);
  Feed(e, "main\x1b[44m\x1b[?25l\x1b[?1047h");
  EXPECT_TRUE(e.IsAltScreen());
  EXPECT_TRUE(e.CursorHidden());
  EXPECT_EQ(e.CursorPosition(), (Point{0, 0}));
  Feed(e, "x");
  EXPECT_EQ(e.CellAt(0, 0)->style().bg, ansi::Color(ansi::Blue));
  Feed(e, "\x1b[?1047l");
  EXPECT_EQ(e.String(), "main\n\n");
  EXPECT_EQ(events, (std::vector<std::string>{"hidden", "alt on", "hidden", "alt off", "hidden"}));
  // Entering again clears what the alternate screen held.
  Feed(e, "\x1b[?1047h");
  EXPECT_EQ(e.String(), "\n\n");
}

TEST(Modes, SettingsAndCallbacks) {
  auto sink = std::make_shared<base::MemorySink>();
  Emulator e(10, 3);
  e.SetLogger(std::make_shared<base::Logger>("vt", sink));
  std::vector<std::string> events;
  Callbacks cb;
  cb.EnableMode = [&](ansi::Mode m) { events.push_back("+" + std::to_string(m.Number())); };
  cb.DisableMode = [&](ansi::Mode m) { events.push_back("-" + std::to_string(m.Number())); };
  e.SetCallbacks(cb);
  e.SetMode(ansi::DECMode(1004), ansi::ModePermanentlyReset);
  e.SetMode(ansi::DECMode(1005), ansi::ModeReset);
  e.SetMode(ansi::DECMode(1006), ansi::ModePermanentlySet);
  e.SetMode(ansi::DECMode(1007), ansi::ModeNotRecognized);
  Feed(e, "\x1b[4;20h\x1b[?1004h");  // several in one; a permanent one stays
  EXPECT_EQ(events, (std::vector<std::string>{"-1004", "-1005", "+1006", "+4", "+20"}));
  EXPECT_TRUE(e.IsModeSet(ansi::DECMode(1006)));
  EXPECT_FALSE(e.IsModeSet(ansi::DECMode(1004)));
  // The keypad ESC sequences skip the permanence check.
  e.SetMode(ansi::ModeNumericKeypad, ansi::ModePermanentlyReset);
  Feed(e, "\x1b=");
  EXPECT_EQ(e.GetMode(ansi::ModeNumericKeypad), ansi::ModeSet);
  bool logged = false;
  for (const auto& l : sink->Lines()) {
    logged = logged || l.message == "setting mode ansi.ANSIMode(20) to 1";
  }
  EXPECT_TRUE(logged);
  // Line feed with LNM on returns the carriage.
  Feed(e, "ab\n");
  EXPECT_EQ(e.CursorPosition(), (Point{0, 1}));
}

// A program that leaves the alternate screen right after filling its last column must not make
// the main screen's next character wrap.
TEST(Modes, LeavingTheAlternateScreenEndsItsPendingWrap) {
  for (const char* leave : {"\x1b[?1049l", "\x1b[?1047l"}) {
    Emulator e(10, 3);
    Feed(e, std::string("ab") + (leave[5] == '9' ? "\x1b[?1049h" : "\x1b[?1047h"));
    Feed(e, "\x1b[3;1H" + std::string(10, 'y'));
    ASSERT_TRUE(e.AtPhantom());
    Feed(e, std::string(leave) + "Z");
    EXPECT_FALSE(e.IsAltScreen());
    EXPECT_EQ(e.String(), "abZ\n\n") << testing::PrintToString(std::string(leave));
    EXPECT_FALSE(e.Wrapped(1));
  }
}

// A full reset shows the cursor; the owner that follows visibility through the callback hears of
// it whichever screen was current.
TEST(Modes, FullResetReportsTheCursorShown) {
  for (const char* before : {"\x1b[?25l", "\x1b[?25l\x1b[?1049h", "\x1b[?1049h\x1b[?25l"}) {
    Emulator e(10, 3);
    std::vector<bool> seen;
    Callbacks cb;
    cb.CursorVisibility = [&](bool v) { seen.push_back(v); };
    e.SetCallbacks(cb);
    Feed(e, before);
    seen.clear();
    Feed(e,
         "\x1b"
         "c");
    EXPECT_FALSE(e.CursorHidden());
    ASSERT_FALSE(seen.empty()) << testing::PrintToString(std::string(before));
    EXPECT_TRUE(seen.back()) << testing::PrintToString(std::string(before));
  }
  // A cursor that was visible all along gets no news.
  Emulator e(10, 3);
  int calls = 0;
  Callbacks cb;
  cb.CursorVisibility = [&](bool) { ++calls; };
  e.SetCallbacks(cb);
  Feed(e,
       "\x1b"
       "c");
  EXPECT_EQ(calls, 0);
}

TEST(Modes, InBandResizeReportOnSet) {
  EXPECT_EQ(Ask("\x1b[?2048h\x1b[?2048l", 30, 12).reply, "\x1b[48;12;30;0;0t");
}

// --- OSC ----------------------------------------------------------------------------------

struct OscEvents {
  std::vector<std::string> list;
  Callbacks Make() {
    Callbacks cb;
    cb.Title = [this](std::string_view t) { list.push_back("title " + std::string(t)); };
    cb.IconName = [this](std::string_view t) { list.push_back("icon " + std::string(t)); };
    cb.WorkingDirectory = [this](std::string_view t) { list.push_back("cwd " + std::string(t)); };
    auto colour = [this](const char* what) {
      return [this, what](const ansi::Color& c) {
        list.push_back(std::string(what) + " " + ansi::XRGBColor(c));
      };
    };
    cb.ForegroundColor = colour("fg");
    cb.BackgroundColor = colour("bg");
    cb.CursorColor = colour("cursor");
    return cb;
  }
};

TEST(Osc, TitlesDirectoryAndColours) {
  struct Case {
    const char* input;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"\x1b]0;both\x07", {"title both", "icon both"}},
      {"\x1b]1;icon\x1b\\", {"icon icon"}},
      {"\x1b]2;title\x07", {"title title"}},
      {"\x1b]2;\x07", {"title "}},
      {"\x1b]0;a;b\x07\x1b]2\x07", {}},  // a ';' in the title, or no title field
      {"\x1b]7;file://host/tmp/x y\x07", {"cwd file://host/tmp/x y"}},
      {"\x1b]7\x07\x1b]7;a;b\x07", {}},
      {"\x1b]10;#ff0000\x07", {"fg rgb:ffff/0000/0000"}},
      {"\x1b]11;rgb:12/34/56\x07", {"bg rgb:1212/3434/5656"}},
      {"\x1b]12;#00f\x07", {"cursor rgb:0000/0000/ffff"}},
      {"\x1b]10;#ff0000\x07\x1b]110\x07", {"fg rgb:ffff/0000/0000", "fg rgb:ffff/ffff/ffff"}},
      {"\x1b]111\x07\x1b]112\x07", {"bg rgb:0000/0000/0000", "cursor rgb:ffff/ffff/ffff"}},
      {"\x1b]10\x07", {"fg rgb:ffff/ffff/ffff"}},
      {"\x1b]10;nonsense\x07\x1b]10;#fff;#000\x07\x1b]110;?\x07", {}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<base::MemorySink>();
    Emulator e(10, 3);
    e.SetLogger(std::make_shared<base::Logger>("vt", sink));
    OscEvents ev;
    e.SetCallbacks(ev.Make());
    Feed(e, c.input);
    EXPECT_EQ(ev.list, c.events) << testing::PrintToString(std::string(c.input));
    // Malformed payloads are taken all the same: nothing is logged.
    for (const auto& l : sink->Lines()) EXPECT_FALSE(l.message.starts_with("unhandled"));
  }
  EXPECT_EQ(Ask("\x1b]4;1;?\x07\x1b]99\x07").unhandled,
            (std::vector<std::string>{"unhandled sequence: OSC \"4;1;?\"",
                                      "unhandled sequence: OSC \"99\""}));
}

TEST(Osc, ColourQueries) {
  EXPECT_EQ(Ask("\x1b]11;?\x07").reply, "\x1b]11;rgb:0000/0000/0000\x07");
  EXPECT_EQ(Ask("\x1b]10;?\x07\x1b]12;?\x1b\\").reply,
            "\x1b]10;rgb:ffff/ffff/ffff\x07\x1b]12;rgb:ffff/ffff/ffff\x07");
  EXPECT_EQ(Ask("\x1b]10;#102030\x07\x1b]10;?\x07\x1b]110\x07\x1b]10;?\x07").reply,
            "\x1b]10;rgb:1010/2020/3030\x07\x1b]10;rgb:ffff/ffff/ffff\x07");
}

TEST(Osc, Hyperlinks) {
  Emulator e(10, 2);
  Feed(e,
       "a\x1b]8;id=1;http://x/\x07"
       "bc\x1b]8;;\x07"
       "d");
  EXPECT_FALSE(e.CellAt(0, 0)->HasLink());
  ASSERT_TRUE(e.CellAt(1, 0)->HasLink());
  EXPECT_EQ(*e.CellAt(2, 0)->link(), (Link{"http://x/", "id=1"}));
  EXPECT_FALSE(e.CellAt(3, 0)->HasLink());
  // A URL with ';' (four fields) is ignored: the link in force stays.
  Feed(e,
       "\x1b]8;;http://y/\x07"
       "e\x1b]8;;http://z/;q\x07"
       "f");
  ASSERT_TRUE(e.CellAt(5, 0)->HasLink());
  EXPECT_EQ(e.CellAt(5, 0)->link()->url, "http://y/");
}

}  // namespace
}  // namespace vantrel::vt
