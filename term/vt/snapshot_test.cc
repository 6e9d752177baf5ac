#include "term/vt/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "term/vt/drain_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {
namespace {

void Feed(Emulator& e, std::string_view s) { ASSERT_TRUE(e.WriteString(s).has_value()); }

using Term = vt_testing::DrainedEmulator;

// True when the cell at x is a placeholder that no wide cell to its left covers: the row format
// has no way to say so, and it comes back as a blank.
bool OrphanPlaceholder(std::span<const Cell> row, size_t x) {
  if (!row[x].IsPlaceholder()) return false;
  for (size_t i = x; i-- > 0 && x - i < 4;) {
    if (!row[i].IsPlaceholder()) return i + static_cast<size_t>(row[i].width()) <= x;
  }
  return true;
}

std::string Describe(const Cell& c) {
  std::string s = "\"" + std::string(c.content()) + "\" w" + std::to_string(c.width());
  if (c.link()) s += " link " + c.link()->url;
  if (!c.style().IsDefault()) s += " styled";
  return s;
}

// Every cell, the wrap flags and the cursor of two screens are the same.
void ExpectSameScreen(const Screen& want, const Screen& got, const std::string& where) {
  ASSERT_EQ(want.Width(), got.Width()) << where;
  ASSERT_EQ(want.Height(), got.Height()) << where;
  for (int y = 0; y < want.Height(); ++y) {
    const std::span<const Cell> a = want.RowAt(y), b = got.RowAt(y);
    for (size_t x = 0; x < a.size(); ++x) {
      const bool same = OrphanPlaceholder(a, x) ? b[x].IsBlank() : a[x] == b[x];
      if (!same) {
        ADD_FAILURE() << where << ": cell (" << x << "," << y << ") want " << Describe(a[x])
                      << ", got " << Describe(b[x]) << "; row " << RenderRow(a);
        return;
      }
    }
    EXPECT_EQ(want.Wrapped(y), got.Wrapped(y)) << where << ": row " << y;
  }
  EXPECT_EQ(want.CursorPosition(), got.CursorPosition()) << where;
  EXPECT_EQ(want.cursor().hidden, got.cursor().hidden) << where;
}

void ExpectPaintReproduces(Emulator& src, Emulator& dst, const std::string& where) {
  const ScreenSnaps snaps = src.SnapScreens();
  dst.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
  EXPECT_EQ(dst.IsAltScreen(), src.IsAltScreen()) << where;
  ExpectSameScreen(src.MainScreen(), dst.MainScreen(), where + " (main)");
  ExpectSameScreen(src.AltScreen(), dst.AltScreen(), where + " (alternate)");
}

TEST(RenderRow, Rows) {
  const std::string bg_red = "\x1b[0m\x1b[41m";
  struct Case {
    std::string name;
    std::string input;  // printed from the top-left corner of a 12-column screen
    std::string want;
  };
  const Case cases[] = {
      {"blank row", "", ""},
      {"trailing blanks are not stored", "ab  ", "ab"},
      {"inner blanks come back as spaces", "a  b", "a  b"},
      {"a coloured blank in the middle keeps its colour", "a\x1b[41m \x1b[mb",
       "a" + bg_red + " \x1b[mb"},
      {"a trailing coloured blank is kept and the style reset", "a\x1b[41m ",
       "a" + bg_red + " \x1b[m"},
      {"a blank under a style ends it before the pending space", "\x1b[1ma\x1b[m b",
       "\x1b[0;1ma\x1b[m b"},
      {"a hyperlinked word ends its link before plain text",
       "\x1b]8;id=1;http://x/\x07word\x1b]8;;\x07 plain",
       "\x1b]8;id=1;http://x/\x07word\x1b]8;;\x07 plain"},
      {"a link open at the end of the row is ended", "\x1b]8;;u\aab", "\x1b]8;;u\aab\x1b]8;;\a"},
      {"wide characters skip their placeholders", "中a文", "中a文"},
      {"a placeholder left by a wide character's wrap is dropped at the end", "abcdefghijk中",
       "abcdefghijk"},
      {"a combining mark in a cell of its own stays apart", "e\x1b[m\xcc\x81", "e\x1b\\\xcc\x81"},
      {"a cell that takes no width keeps its column for what follows", "a\x1b[m\xcc\x81\x1b[Cb",
       "a\x1b\\\xcc\x81\x1b[Cb"},
      {"and for blanks that follow it", "\xcc\x81\x1b[2Cb", "\xcc\x81\x1b[C b"},
      {"colours of every kind", "\x1b[31;102;38:2:1:2:3;58;5;9;4:3;1;2;3;5;6;7;8;9mx",
       "\x1b[0;1;2;3;5;6;7;8;9;4:3m\x1b[38;2;1;2;3m\x1b[102m\x1b[58;5;9mx\x1b[m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e(12, 2);
    Feed(e, c.input);
    EXPECT_EQ(RenderRow(e.MainScreen().RowAt(0)), c.want);
    Emulator painted(12, 2);
    ExpectPaintReproduces(e, painted, c.name);
  }
}

TEST(RenderRow, OrphanPlaceholderInTheMiddle) {
  Screen s(6, 1, nullptr);
  s.SetCell(0, 0, "a", 1, ansi::Style{}, CellLink());
  s.SetCell(1, 0, Cell());  // a placeholder no wide cell owns
  s.SetCell(2, 0, "b", 1, ansi::Style{}, CellLink());
  EXPECT_EQ(RenderRow(s.RowAt(0)), "a b");
}

// Three marks in a rendered row that plain text would lose: the space for a placeholder that no
// wide character owns, the string terminator between two cells whose texts would join into one
// cluster, and the step past a cell that takes no width. Without them the row paints back wrong.
TEST(RenderRow, MarksThatKeepCellsInTheirColumns) {
  struct Case {
    std::string name;
    std::string input;  // printed from the top-left corner of a 6-column screen
    std::string want;   // the rendered row
    std::string plain;  // the same cells as plain text, which paints a different row
  };
  const Case cases[] = {
      {"a stray placeholder holds its column", "abcde中\x1b[1;1H\x1b[P\x1b[1;6HX", "bcde X",
       "bcdeX"},
      {"a mark in a cell of its own stays apart", "e\x1b[m\xcc\x81", "e\x1b\\\xcc\x81",
       "e\xcc\x81"},
      {"a cell that takes no width keeps its column", "\xcc\x81\x1b[Cb", "\xcc\x81\x1b[Cb",
       "\u0301b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator src(6, 2);
    Feed(src, c.input);
    const ScreenSnaps snaps = src.SnapScreens();
    EXPECT_EQ(snaps.main.lines[0], c.want);
    Emulator painted(6, 2);
    painted.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
    ExpectSameScreen(src.MainScreen(), painted.MainScreen(), "rendered");
    ScreenSnap plain = snaps.main;
    plain.lines[0] = c.plain;
    Emulator wrong(6, 2);
    wrong.PaintScreens(plain, snaps.alt, snaps.alt_screen);
    EXPECT_NE(RenderRow(wrong.MainScreen().RowAt(0)), c.want);
  }
}

// Every style the parser can make comes back from its rendering.
TEST(RenderRow, StylesRoundTrip) {
  const std::vector<std::string> sgr = {
      "1",
      "2",
      "1;2",
      "3",
      "4",
      "4:2",
      "4:3",
      "4:4",
      "4:5",
      "5",
      "6",
      "7",
      "8",
      "9",
      "31",
      "97",
      "38;5;200",
      "38;2;1;2;3",
      "38:6:0:1:2:3:4",
      "38:1",
      "38:4:0:1:2:3:4",
      "38:3:0:1:2:3",
      "41",
      "107",
      "48;5;17",
      "48;2;9;8;7",
      "48:6:0:5:6:7:8",
      "58;5;3",
      "58;2;4;5;6",
      "58:4:0:9:8:7:6",
      "1;3;4:3;7;9;38;2;10;20;30;48;5;100;58:6:0:1:2:3:0",
  };
  const int rows = static_cast<int>(sgr.size());
  Emulator src(40, rows);
  for (size_t i = 0; i < sgr.size(); ++i) {
    Feed(src, "\x1b[m");
    if (i > 0) Feed(src, "\r\n");
    Feed(src, "x\x1b[" + sgr[i] + "mstyled \x1b]8;p=1;http://h/a\x07link\x1b]8;;\x07 \x1b[mend");
  }
  Emulator dst(40, rows);
  ExpectPaintReproduces(src, dst, "styles");
  for (size_t i = 0; i < sgr.size(); ++i) {
    EXPECT_FALSE(src.MainScreen().CellAt(1, static_cast<int>(i))->style().IsDefault()) << sgr[i];
  }
}

TEST(Snapshot, BlankRowsAndCursor) {
  Emulator src(10, 4);
  Feed(src, "top\r\n\x1b[44m  \x1b[m\r\n\x1b[?25l");
  const ScreenSnaps snaps = src.SnapScreens();
  EXPECT_EQ(snaps.main.lines, (std::vector<std::string>{"top", "\x1b[0m\x1b[44m  \x1b[m", "", ""}));
  EXPECT_EQ(snaps.main.x, 0);
  EXPECT_EQ(snaps.main.y, 2);
  EXPECT_TRUE(snaps.main.hidden);
  EXPECT_FALSE(snaps.alt_screen);

  // Painting replaces what the screen held.
  Emulator dst(10, 4);
  Feed(dst, "old text\r\nmore old text");
  dst.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
  EXPECT_EQ(dst.String(), "top\n\n\n");
  EXPECT_EQ(dst.CellAt(0, 1)->style().bg, ansi::Color(ansi::Blue));
  EXPECT_TRUE(dst.CursorHidden());
  EXPECT_EQ(dst.CursorPosition(), (Point{0, 2}));
}

TEST(Snapshot, PaintingKeepsWrapFlagsAndScrollRegionAndIgnoresExtraRows) {
  Emulator src(4, 3);
  Feed(src, "abcdefg\x1b[1;2r");
  ScreenSnaps snaps = src.SnapScreens();
  snaps.main.lines.push_back("beyond the screen");
  snaps.main.wrapped.push_back(true);
  snaps.main.x = 99;
  snaps.main.y = -5;
  Emulator dst(4, 3);
  Feed(dst, "\x1b[2;3r\x1b(0");
  dst.PaintScreens(snaps.main, ScreenSnap{}, false);
  EXPECT_EQ(dst.String(), "abcd\nefg\n");
  EXPECT_TRUE(dst.Wrapped(1));
  EXPECT_FALSE(dst.Wrapped(2));
  EXPECT_EQ(dst.CursorPosition(), (Point{3, 0}));
  EXPECT_EQ(dst.ActiveScreen().ScrollRegion(), MakeRect(0, 1, 4, 3));
  // The line-drawing set designated before the paint did not touch the text, and still holds.
  Feed(dst, "\x1b[3;1Hq");
  EXPECT_EQ(dst.CellAt(0, 2)->content(), "─");
}

TEST(Snapshot, AlternateScreenAndEmptySnapshots) {
  Emulator src(8, 2);
  Feed(src, "main\x1b[?1049h\x1b[2;3Halt");
  const ScreenSnaps snaps = src.SnapScreens();
  EXPECT_TRUE(snaps.alt_screen);
  EXPECT_EQ(snaps.alt.lines, (std::vector<std::string>{"", "  alt"}));

  Emulator dst(8, 2);
  int alt_calls = 0;
  Callbacks cb;
  cb.AltScreen = [&](bool) { ++alt_calls; };
  dst.SetCallbacks(cb);
  dst.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
  EXPECT_TRUE(dst.IsAltScreen());
  EXPECT_EQ(alt_calls, 0);
  EXPECT_EQ(dst.String(), "\n  alt");
  EXPECT_EQ(dst.CursorPosition(), (Point{5, 1}));

  // Snapshots without lines leave their screens as they are.
  dst.PaintScreens(ScreenSnap{}, ScreenSnap{}, false);
  EXPECT_FALSE(dst.IsAltScreen());
  EXPECT_EQ(dst.String(), "main\n");
}

TEST(Snapshot, PaintingStartsFromAPlainPenAndKeepsThePrintingState) {
  Emulator src(10, 2);
  Feed(src, "plain\r\n\x1b[4mline\x1b[m two");
  const ScreenSnaps snaps = src.SnapScreens();
  // The output replayed before the paint left a style, an open hyperlink and a character to
  // repeat; none of them belongs to the painted cells.
  Emulator dst(10, 2);
  Feed(dst, "\x1b[1;31m\x1b]8;;http://left/open\x07z");
  dst.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
  ExpectSameScreen(src.MainScreen(), dst.MainScreen(), "main");
  // What the program prints next comes out as it would have before the paint.
  Feed(dst, "\x1b[b");
  const Cell* next = dst.CellAt(8, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->content(), "z");
  EXPECT_EQ(next->style().fg, ansi::Color(ansi::Red));
  ASSERT_NE(next->link(), nullptr);
  EXPECT_EQ(next->link()->url, "http://left/open");
}

// The output replayed before a paint may leave a character set and a pen that the program means
// for its next output. The painted rows hold the characters as they show, in their own styles:
// printed through that set and pen they would come out as line drawing on a red ground.
TEST(Snapshot, PaintingIgnoresTheCharacterSetAndPenTheOutputLeft) {
  Emulator src(10, 2);
  Feed(src, "hello\r\nworld");
  const ScreenSnaps snaps = src.SnapScreens();
  const std::string primed = "\x1b(0\x1b[41m";

  Emulator dst(10, 2);
  Feed(dst, primed);
  dst.PaintScreens(snaps.main, snaps.alt, snaps.alt_screen);
  ExpectSameScreen(src.MainScreen(), dst.MainScreen(), "main");
  Feed(dst, "q");
  EXPECT_EQ(dst.CellAt(5, 1)->content(), "─");
  EXPECT_EQ(dst.CellAt(5, 1)->style().bg, ansi::Color(ansi::Red));

  // The rows written through the set and pen in force, one by one from column 0.
  Emulator through(10, 2);
  Feed(through, primed);
  for (size_t y = 0; y < snaps.main.lines.size(); ++y) {
    Feed(through, "\x1b[" + std::to_string(y + 1) + "H" + snaps.main.lines[y] + "\x1b[m");
  }
  EXPECT_NE(through.String(), src.String());
  EXPECT_EQ(through.CellAt(0, 0)->style().bg, ansi::Color(ansi::Red));
}

TEST(Snapshot, CorpusScreensComeBackFromTheirSnapshots) {
  // Cut points at an odd stride land inside sequences, clusters and wide characters alike.
  constexpr size_t kStride = 199;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VT_CORPUS_DIR)) {
    if (entry.path().extension() != ".bin") continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    const std::string name = entry.path().filename().string();
    Term src(80, 24);
    Term dst(80, 24);
    for (size_t off = 0; off < data.size(); off += kStride) {
      Feed(*src, std::string_view(data).substr(off, kStride));
      ExpectPaintReproduces(
          *src, *dst,
          name + " after " + std::to_string(std::min(off + kStride, data.size())) + " bytes");
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(files, 5u);
}

TEST(ModeTable, SetModeTableSwitchesScreens) {
  Emulator e(10, 3);
  std::vector<std::string> events;
  Callbacks cb;
  cb.AltScreen = [&](bool on) { events.push_back(on ? "alt" : "main"); };
  cb.EnableMode = [&](ansi::Mode) { events.push_back("enable"); };
  cb.DisableMode = [&](ansi::Mode) { events.push_back("disable"); };
  e.SetCallbacks(cb);

  const ModeEntry on[] = {{1049, true, 1}, {20, false, 1}, {7, true, 2}};
  e.SetModeTable(on);
  EXPECT_TRUE(e.IsAltScreen());
  EXPECT_TRUE(e.IsModeSet(ansi::ModeLineFeedNewLine));
  // Autowrap is off: the row does not wrap.
  Feed(e, "0123456789ab");
  EXPECT_EQ(e.String(), "012345678b\n\n");

  e.SetModeTable(on);  // already on the alternate screen: no switch
  const ModeEntry off[] = {{1049, true, 2}};
  e.SetModeTable(off);
  EXPECT_FALSE(e.IsAltScreen());
  e.SetModeTable({});  // neither set: stays on the main screen
  EXPECT_FALSE(e.IsAltScreen());
  EXPECT_EQ(events, (std::vector<std::string>{"alt", "main"}));

  std::vector<ModeEntry> table = e.ModeTable();
  EXPECT_NE(std::find(table.begin(), table.end(), ModeEntry{20, false, 1}), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), ModeEntry{1049, true, 2}), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), ModeEntry{25, true, 1}), table.end());
}

TEST(ModeTable, CopyModesFrom) {
  Emulator src(10, 3), dst(10, 3);
  Feed(src, "\x1b[?2004h\x1b[4h");
  Feed(dst, "\x1b[?1047h\x1b[?2026h");
  dst.CopyModesFrom(&src);
  EXPECT_TRUE(dst.IsAltScreen());  // the source is on the main screen; nothing switched back
  EXPECT_TRUE(dst.IsModeSet(ansi::ModeBracketedPaste));
  EXPECT_TRUE(dst.IsModeSet(ansi::ModeInsertReplace));
  EXPECT_TRUE(dst.IsModeSet(ansi::ModeSynchronizedOutput));  // not in the source's table
  EXPECT_FALSE(dst.IsModeSet(ansi::ModeAltScreen));          // the source's entry overwrote it

  Emulator fresh(10, 3);
  Feed(src, "\x1b[?1049h");
  fresh.CopyModesFrom(&src);
  EXPECT_TRUE(fresh.IsAltScreen());
  fresh.CopyModesFrom(nullptr);
  fresh.CopyModesFrom(&fresh);
  EXPECT_TRUE(fresh.IsAltScreen());
}

TEST(ScreenCopy, CopyScreenFrom) {
  Term src(10, 3);
  Feed(*src, "one\r\ntwo\r\nthree\r\nfour\x1b]2;title\x07\x1b(0\x1b[2;3r\x1b[?1047h\x1b[31mq");
  Term dst(10, 3);
  Feed(*dst, "mine\r\n\r\n\r\n\r\n");
  const int dst_history = dst->GetScrollback()->Len();
  dst->CopyScreenFrom(&*src);
  EXPECT_TRUE(dst->IsAltScreen());
  EXPECT_EQ(dst->CellAt(0, 0)->content(), "─");
  ExpectSameScreen(src->MainScreen(), dst->MainScreen(), "main");
  ExpectSameScreen(src->AltScreen(), dst->AltScreen(), "alternate");
  EXPECT_EQ(dst->MainScreen().ScrollRegion(), src->MainScreen().ScrollRegion());
  EXPECT_EQ(dst->GetScrollback()->Len(), dst_history);
  EXPECT_EQ(dst->GetScrollback()->Line(0)[0].content(), "m");
  // The printing state came along: the pen and the line-drawing set.
  Feed(*dst, "q");
  EXPECT_EQ(dst->CellAt(1, 0)->content(), "─");
  EXPECT_EQ(dst->CellAt(1, 0)->style().fg, ansi::Color(ansi::Red));
  // The copy shares nothing with its source.
  Feed(*src, "\x1b[?1047lX");
  EXPECT_EQ(dst->MainScreen().RowAt(2)[0].content(), "f");
  dst->CopyScreenFrom(nullptr);
  dst->CopyScreenFrom(&*dst);
  EXPECT_TRUE(dst->IsAltScreen());
}

// Tab stops are not copied: the destination keeps its own, set ones included; columns a wider
// source brings get the default stops.
TEST(ScreenCopy, TabStopsStayTheDestinationsOwn) {
  Emulator src(20, 2), dst(10, 2);
  Feed(dst, "\x1b[3g\x1bH\x1b[5G\x1bH\x1b[9G\x1bH\r");
  ASSERT_EQ(dst.TabStops(), (std::vector<int>{0, 4, 8}));
  dst.CopyScreenFrom(&src);
  EXPECT_EQ(dst.Width(), 20);
  EXPECT_EQ(dst.TabStops(), (std::vector<int>{0, 4, 8, 16}));
  Feed(dst, "\t\t\tx");
  EXPECT_EQ(dst.CellAt(16, 0)->content(), "x");
  Emulator narrow(6, 2);
  dst.CopyScreenFrom(&narrow);
  EXPECT_EQ(dst.TabStops(), (std::vector<int>{0, 4}));
}

TEST(SnapshotJson, Forms) {
  auto json = [](const auto& v) {
    base::json::Writer w;
    v.WriteJson(w);
    return w.Finish().value_or("error");
  };
  EXPECT_EQ(json(ModeEntry{20, false, 1}), R"({"n":20,"set":1})");
  EXPECT_EQ(json(ModeEntry{1049, true, 2}), R"({"n":1049,"dec":true,"set":2})");
  EXPECT_EQ(json(ScreenSnap{{"a<b", ""}, {}, 1, 2, false}),
            R"({"lines":["a\u003cb",""],"x":1,"y":2})");
  const ScreenSnap full{{"\x1b[0;1mx\x1b[m"}, {true}, 0, 0, true};
  const std::string text = json(full);
  EXPECT_EQ(text,
            R"({"lines":["\u001b[0;1mx\u001b[m"],"wrapped":[true],"x":0,"y":0,"hidden":true})");

  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  auto snap = ScreenSnap::FromJson(*parsed);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(*snap, full);
  auto mode = ModeEntry::FromJson(*base::json::Parse(R"({"N":7,"DEC":true,"Set":1,"x":0})"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, (ModeEntry{7, true, 1}));

  for (const char* bad : {R"({"n":"7"})", R"({"set":300})", R"({"dec":1})", R"([])"}) {
    EXPECT_FALSE(ModeEntry::FromJson(*base::json::Parse(bad)).has_value()) << bad;
  }
  for (const char* bad : {R"({"lines":"x"})", R"({"lines":[1]})", R"({"wrapped":[1]})",
                          R"({"hidden":1})", R"({"x":1.5})", R"(7)"}) {
    EXPECT_FALSE(ScreenSnap::FromJson(*base::json::Parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::vt
