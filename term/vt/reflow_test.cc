#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "term/vt/emulator.h"
#include "term/vt/screen.h"

namespace vantrel::vt {
namespace {

void Feed(Emulator& e, std::string_view s) { ASSERT_TRUE(e.WriteString(s).has_value()); }

// Cells as text: placeholders as '_', trailing blanks dropped; a leading '+' marks a row whose
// wrap flag is set.
std::string CellsText(std::span<const Cell> cells, bool wrapped) {
  std::string out = wrapped ? "+" : "";
  for (const Cell& c : cells) out += c.IsPlaceholder() ? "_" : std::string(c.content());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The scrollback lines, then a "|" line, then the screen rows.
std::vector<std::string> Dump(const Emulator& e) {
  std::vector<std::string> out;
  const Screen& s = e.MainScreen();
  const Scrollback* sb = s.scrollback();
  for (int i = 0; i < sb->Len(); ++i) out.push_back(CellsText(sb->Line(i), sb->Wrapped(i)));
  out.push_back("|");
  for (int y = 0; y < s.Height(); ++y) out.push_back(CellsText(s.RowAt(y), s.Wrapped(y)));
  return out;
}

using Lines = std::vector<std::string>;

TEST(Reflow, Cases) {
  struct Case {
    std::string name;
    int w, h;
    std::string input;
    std::function<void(Emulator&)> act;
    Lines want;
    Point cursor;
  };
  const Case cases[] = {
      {"a wrapped line joins when widened",
       6,
       3,
       "hello world",
       [](Emulator& e) { e.Resize(11, 3); },
       {"|", "hello world", "+", ""},
       {0, 1}},
      {"and breaks again when narrowed back",
       6,
       3,
       "hello world",
       [](Emulator& e) {
         e.Resize(11, 3);
         e.Resize(6, 3);
       },
       {"|", "hello", "+world", ""},
       {5, 1}},
      {"a cursor behind a prompt's trailing blank keeps its column",
       10,
       3,
       "$ ",
       [](Emulator& e) { e.Resize(4, 3); },
       {"|", "$", "", ""},
       {2, 0}},
      {"a cursor after trailing blanks past the new edge goes to a continuation row",
       10,
       3,
       "ab      ",
       [](Emulator& e) { e.Resize(4, 3); },
       {"|", "ab", "+", "+"},
       {0, 2}},
      {"a wide character that no longer fits moves whole",
       6,
       2,
       "abcd中\r\n",
       [](Emulator& e) { e.Resize(5, 2); },
       {"abcd_", "|", "+中_", ""},
       {0, 1}},
      {"a cursor right after a wide character that ends the text stays right after it",
       6,
       2,
       "ab中",
       [](Emulator& e) { e.Resize(3, 2); },
       {"|", "ab_", "+中_"},
       {2, 1}},
      {"widening leaves a cursor right after a trailing wide character right after it",
       10,
       3,
       "中",
       [](Emulator& e) {
         e.Resize(12, 3);
         Feed(e, "Z");
       },
       {"|", "中_Z", "", ""},
       {3, 0}},
      {"narrowing pushes top rows to the scrollback",
       6,
       3,
       "aaaaaa\r\nbbbbbb\r\ncc",
       [](Emulator& e) { e.Resize(3, 3); },
       {"aaa", "+aaa", "|", "bbb", "+bbb", "cc"},
       {2, 2}},
      {"the cursor's row is never pushed; rows below it are lost",
       4,
       3,
       "x\r\nabcd\r\nefgh\r\x1bM\x1bM",
       [](Emulator& e) { e.Resize(2, 3); },
       {"|", "x", "ab", "+cd"},
       {0, 0}},
      {"empty rows below the cursor go, empty rows above it stay",
       4,
       5,
       "\r\nabcdefgh\r",
       [](Emulator& e) { e.Resize(2, 5); },
       {"|", "", "ab", "+cd", "+ef", "+gh"},
       {0, 3}},
      {"widening brings lines back from the scrollback",
       3,
       2,
       "abcdef\r\ngh",
       [](Emulator& e) { e.Resize(6, 2); },
       {"|", "abcdef", "gh"},
       {2, 1}},
      {"a line feed on a continuation row starts a new line",
       4,
       3,
       "abcdef\x1bM\n",
       [](Emulator& e) { e.Resize(8, 3); },
       {"|", "abcd", "ef", ""},
       {2, 1}},
      {"a width change on the alternate screen leaves the main screen unreflowed",
       6,
       3,
       "hello world\x1b[?1049h",
       [](Emulator& e) {
         e.Resize(11, 3);
         Feed(e, "\x1b[?1049l");
       },
       {"|", "hello", "+world", ""},
       {5, 1}},
      {"a pending wrap at the old last column puts the cursor after the character",
       4,
       2,
       "abcd",
       [](Emulator& e) { e.Resize(6, 2); },
       {"|", "abcd", ""},
       {4, 0}},
      {"a pending wrap after a wide character puts the cursor after the whole character",
       4,
       2,
       "ab中",
       [](Emulator& e) { e.Resize(6, 2); },
       {"|", "ab中_", ""},
       {4, 0}},
      {"shrinking the height drops rows below the cursor, then pushes the top",
       3,
       6,
       "a\r\nb\r\nc\r\nd\r\ne\r\n\x1bM",
       [](Emulator& e) { e.Resize(3, 3); },
       {"a", "b", "|", "c", "d", "e"},
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator e(c.w, c.h);
    Feed(e, c.input);
    c.act(e);
    EXPECT_EQ(Dump(e), c.want);
    EXPECT_EQ(e.CursorPosition(), c.cursor);
    for (int y = 0; y < e.Height(); ++y) EXPECT_EQ(e.MainScreen().RowAt(y).size(), e.Width());
  }
}

// Rows that a reflow moves into the scrollback are rows of the new width, blanks included.
TEST(Reflow, RowsPushedIntoTheScrollbackSpanTheNewWidth) {
  Emulator e(10, 2);
  Feed(e, "ab\r\ncd\r\nef");
  ASSERT_EQ(e.GetScrollback()->Len(), 1);
  EXPECT_EQ(e.GetScrollback()->CellAt(3, 0), nullptr);  // scrolled off: stored trimmed
  e.Resize(5, 2);
  const Scrollback* sb = e.GetScrollback();
  ASSERT_EQ(sb->Len(), 1);
  EXPECT_EQ(sb->CellAt(1, 0)->content(), "b");
  for (int x = 2; x < 5; ++x) {
    ASSERT_NE(sb->CellAt(x, 0), nullptr) << x;
    EXPECT_TRUE(sb->CellAt(x, 0)->IsBlank()) << x;
  }
  EXPECT_EQ(sb->CellAt(5, 0), nullptr);
}

TEST(Reflow, ScrollbackCapacityAndPushedCount) {
  Screen s(4, 2, nullptr);
  s.DisableScrollback();
  Screen full(4, 2, nullptr);
  // Fill a scrollback of the default capacity with two-row lines, and evict a few.
  const int lines = kDefaultScrollbackSize / 2 + 3;
  const ansi::Style pen;
  for (int i = 0; i < lines; ++i) {
    full.WriteAscii(0, 0, "abcd", pen, CellLink());
    full.WriteAscii(0, 1, "ef", pen, CellLink());
    full.SetWrapped(1, true);
    full.PushRows(0, 2);
    full.SetWrapped(1, false);
  }
  Scrollback* sb = full.scrollback();
  ASSERT_EQ(sb->Len(), kDefaultScrollbackSize);
  ASSERT_EQ(sb->Pushed(), 2 * lines);
  // At width 2 every line takes three rows, far more than the scrollback holds; as many rows
  // as possible leave the screen, all but the cursor's.
  EXPECT_EQ(full.ReflowWidth(2, {0, 0}), (Point{0, 1}));
  EXPECT_EQ(sb->Len(), kDefaultScrollbackSize);
  const int64_t evicted_before = 2 * lines - kDefaultScrollbackSize;
  const int64_t rows = 3 * (kDefaultScrollbackSize / 2);  // the cursor's row follows them
  EXPECT_EQ(sb->Pushed(), evicted_before + rows - 1);
  auto line = [&](int i) { return CellsText(sb->Line(i), sb->Wrapped(i)); };
  EXPECT_EQ(line(0), "+cd");
  EXPECT_EQ(line(sb->Len() - 2), "ab");
  EXPECT_EQ(line(sb->Len() - 1), "+cd");
  EXPECT_EQ(CellsText(full.RowAt(0), full.Wrapped(0)), "+ef");
  EXPECT_EQ(CellsText(full.RowAt(1), full.Wrapped(1)), "");

  // Without a scrollback the rows above the screen are simply gone.
  s.WriteAscii(0, 0, "abcd", pen, CellLink());
  s.WriteAscii(0, 1, "ef", pen, CellLink());
  s.SetWrapped(1, true);
  EXPECT_EQ(s.ReflowWidth(1, {2, 1}), (Point{0, 1}));
  EXPECT_EQ(CellsText(s.RowAt(0), s.Wrapped(0)), "+f");
  EXPECT_EQ(CellsText(s.RowAt(1), s.Wrapped(1)), "+");
}

TEST(Reflow, ContinuedLinesStoredWithoutTrailingBlanksArePaddedBack) {
  Screen s(4, 2, nullptr);
  const ansi::Style pen;
  s.WriteAscii(0, 0, "ab  ", pen, CellLink());
  s.WriteAscii(0, 1, "cd", pen, CellLink());
  s.SetWrapped(1, true);
  s.ClearWithScrollback();  // stores both rows without their trailing blanks
  ASSERT_EQ(s.scrollback()->Line(0).size(), 2u);
  s.ReflowWidth(8, {0, 0});
  EXPECT_EQ(s.scrollback()->Len(), 0);
  EXPECT_EQ(CellsText(s.RowAt(0), s.Wrapped(0)), "ab  cd");

  // A wide character at the end of such a row lost its placeholder; the padding takes its place.
  Screen t(3, 2, nullptr);
  t.SetCell(0, 0, "a", 1, pen, CellLink());
  t.SetCell(1, 0, "中", 2, pen, CellLink());
  t.SetCell(0, 1, "b", 1, pen, CellLink());
  t.SetWrapped(1, true);
  t.ClearWithScrollback();
  ASSERT_EQ(t.scrollback()->Line(0).size(), 2u);
  t.ReflowWidth(5, {0, 0});
  EXPECT_EQ(CellsText(t.RowAt(0), t.Wrapped(0)), "a中_b");
}

TEST(Reflow, NoOps) {
  Screen s(4, 2, nullptr);
  s.WriteAscii(0, 0, "abcd", ansi::Style{}, CellLink());
  for (int w : {4, 0, -3}) EXPECT_EQ(s.ReflowWidth(w, {3, 1}), (Point{3, 1}));
  EXPECT_EQ(s.Width(), 4);
  Screen empty(4, 0, nullptr);
  EXPECT_EQ(empty.ReflowWidth(2, {1, 0}), (Point{1, 0}));
  EXPECT_EQ(empty.Width(), 4);
}

// Logical lines of the main screen's history and grid, joined by wrap flags, as text without
// placeholders and without trailing blanks; trailing empty lines are dropped. The cursor comes
// back as its line's index and its cell offset in that line.
struct Logical {
  std::vector<std::string> lines;
  int cursor_line = -1;
  int cursor_offset = -1;
};

Logical Logicals(const Emulator& e) {
  Logical out;
  const Screen& s = e.MainScreen();
  const Scrollback* sb = s.scrollback();
  std::string cur;
  int cells = 0;
  auto add_row = [&](std::span<const Cell> row, bool wrapped, bool is_cursor_row) {
    if (!wrapped && (!out.lines.empty() || !cur.empty() || cells > 0)) {
      out.lines.push_back(cur);
      cur.clear();
      cells = 0;
    }
    if (is_cursor_row) {
      out.cursor_line = static_cast<int>(out.lines.size());
      out.cursor_offset = cells + e.CursorPosition().x;
    }
    for (const Cell& c : row) {
      if (!c.IsPlaceholder()) cur += c.content();
    }
    cells += static_cast<int>(row.size());
  };
  for (int i = 0; i < sb->Len(); ++i) add_row(sb->Line(i), sb->Wrapped(i), false);
  for (int y = 0; y < s.Height(); ++y) {
    add_row(s.RowAt(y), s.Wrapped(y) && (y > 0 || sb->Len() > 0), y == e.CursorPosition().y);
  }
  out.lines.push_back(cur);
  for (std::string& l : out.lines) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
  }
  while (!out.lines.empty() && out.lines.back().empty() &&
         static_cast<int>(out.lines.size()) - 1 > out.cursor_line) {
    out.lines.pop_back();
  }
  return out;
}

TEST(Reflow, RandomRoundTripsKeepTextAndCursor) {
  const std::vector<std::string> pieces = {"a",  "b",  "x", "y", "z",    " ",    " ", "中",
                                           "文", "한", "é", "—", "\r\n", "\r\n", "😀"};
  std::mt19937 rng(20260817);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const int w = std::uniform_int_distribution<int>(3, 40)(rng);
    const int h = std::uniform_int_distribution<int>(2, 12)(rng);
    Emulator e(w, h);
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int i = 0; i < n; ++i) {
      text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    Feed(e, text);
    // Sometimes the cursor stands in the middle of the text, sometimes after trailing blanks.
    switch (round % 3) {
      case 1:
        Feed(e, std::string(static_cast<size_t>(round % (w + 3)), '\b') + "\x1bM");
        break;
      case 2:
        Feed(e, "   ");
        break;
    }
    // A pending wrap is not kept by a resize (the cursor comes back onto its character when that
    // lands in the last column), so the round trip starts from a settled cursor.
    if (e.AtPhantom()) Feed(e, "\r");
    const Logical before = Logicals(e);
    const int narrow = std::uniform_int_distribution<int>(2, w + 30)(rng);
    e.Resize(narrow, h);
    EXPECT_EQ(Logicals(e).lines, before.lines) << "at width " << narrow;
    e.Resize(w, h);
    const Logical after = Logicals(e);
    EXPECT_EQ(after.lines, before.lines) << "via width " << narrow;
    EXPECT_EQ(after.cursor_line, before.cursor_line) << "via width " << narrow;
    EXPECT_EQ(after.cursor_offset, before.cursor_offset) << "via width " << narrow;
  }
}

}  // namespace
}  // namespace vantrel::vt
