#include "term/vt/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::vt {
namespace {

// The row as text: placeholders as '_', other cells by content.
std::string RowText(const Screen& s, int y) {
  std::string out;
  for (const Cell& c : s.RowAt(y)) out += c.IsPlaceholder() ? "_" : std::string(c.content());
  return out;
}

void Put(Screen& s, int x, int y, std::string_view text, int width = 1) {
  s.SetCell(x, y, text, width, ansi::Style{}, CellLink());
}

void PutRow(Screen& s, int y, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) Put(s, static_cast<int>(i), y, text.substr(i, 1));
}

TEST(ScreenCells, WideCellRules) {
  struct Case {
    std::string name;
    std::function<void(Screen&)> act;
    std::string row;
  };
  const Case cases[] = {
      {"wide cell takes two columns", [](Screen& s) { Put(s, 1, 0, "中", 2); }, " 中_   "},
      {"overwriting the first column blanks the whole wide cell",
       [](Screen& s) {
         Put(s, 1, 0, "中", 2);
         Put(s, 1, 0, "a");
       },
       " a    "},
      {"overwriting the placeholder blanks the whole wide cell",
       [](Screen& s) {
         Put(s, 1, 0, "中", 2);
         Put(s, 2, 0, "b");
       },
       "  b   "},
      {"a wide cell over another wide cell's second half",
       [](Screen& s) {
         Put(s, 0, 0, "中", 2);
         Put(s, 1, 0, "文", 2);
       },
       " 文_   "},
      {"a wide cell that does not fit blanks the rest of the row",
       [](Screen& s) {
         PutRow(s, 0, "abcdef");
         Put(s, 5, 0, "中", 2);
       },
       "abcde "},
  };
  for (const Case& c : cases) {
    Screen s(6, 1, nullptr);
    c.act(s);
    EXPECT_EQ(RowText(s, 0), c.row) << c.name;
  }
}

TEST(ScreenCells, OutOfGridIsIgnored) {
  Screen s(3, 2, nullptr);
  Put(s, 3, 0, "x");
  Put(s, -1, 0, "x");
  Put(s, 0, 2, "x");
  EXPECT_EQ(RowText(s, 0) + RowText(s, 1), "      ");
  EXPECT_EQ(s.CellAt(3, 0), nullptr);
  EXPECT_EQ(s.CellAt(0, -1), nullptr);
  ASSERT_NE(s.CellAt(2, 1), nullptr);
}

TEST(ScreenErase, FullWidthEraseClearsWrapFlagsPartialKeepsThem) {
  Screen s(5, 3, nullptr);
  for (int y = 0; y < 3; ++y) {
    PutRow(s, y, "abcde");
    s.SetWrapped(y, true);
  }
  s.ClearArea(MakeRect(2, 0, 5, 1));  // from a cursor past column 0 to the end of its row
  s.ClearArea(MakeRect(0, 1, 5, 2));  // the whole row
  EXPECT_EQ(RowText(s, 0), "ab   ");
  EXPECT_TRUE(s.Wrapped(0));
  EXPECT_EQ(RowText(s, 1), "     ");
  EXPECT_FALSE(s.Wrapped(1));
  EXPECT_TRUE(s.Wrapped(2));
}

TEST(ScreenErase, EraseUsesThePenBackground) {
  Screen s(4, 1, nullptr);
  s.cursor().pen.bg = ansi::Color(ansi::Blue);
  s.cursor().pen.attrs = ansi::kBold;
  s.FillArea(nullptr, s.Bounds());
  EXPECT_TRUE(s.CellAt(0, 0)->IsBlank());  // FillArea without a cell: plain blanks
  s.SetCursor(1, 0, false);
  s.InsertCell(1);
  const Cell* c = s.CellAt(1, 0);
  EXPECT_EQ(c->content(), " ");
  EXPECT_EQ(c->style().bg, ansi::Color(ansi::Blue));
  EXPECT_EQ(c->style().attrs, 0);  // the background only, not the rest of the pen
}

TEST(ScreenErase, ClearWithScrollbackStoresOnlyRowsWithText) {
  Screen s(4, 4, nullptr);
  PutRow(s, 0, "one");
  PutRow(s, 2, "two");
  s.SetCell(0, 3, Cell::BlankWithBackground(ansi::Color(ansi::Green)));  // style alone is not text
  s.ClearWithScrollback();
  const Scrollback* sb = s.scrollback();
  ASSERT_EQ(sb->Len(), 2);
  EXPECT_EQ(sb->CellAt(0, 0)->content(), "o");
  EXPECT_EQ(sb->CellAt(0, 1)->content(), "t");
  EXPECT_EQ(sb->Line(0).size(), 3u);
  EXPECT_EQ(RowText(s, 0), "    ");
}

TEST(ScreenCells, InsertAndDeleteCellsWithinMargins) {
  Screen s(6, 1, nullptr);
  PutRow(s, 0, "abcdef");
  s.SetScrollRegion(MakeRect(1, 0, 5, 1));
  s.SetCursor(2, 0, false);
  s.InsertCell(2);
  EXPECT_EQ(RowText(s, 0), "ab  cf");
  s.DeleteCell(1);
  EXPECT_EQ(RowText(s, 0), "ab c f");
  s.DeleteCell(0);  // below 1: nothing
  EXPECT_EQ(RowText(s, 0), "ab c f");

  // Shifting a wide cell into the margin cuts it rather than leave half of it.
  Screen w(5, 1, nullptr);
  PutRow(w, 0, "ab");
  Put(w, 2, 0, "中", 2);
  w.SetCursor(0, 0, false);
  w.InsertCell(1);
  EXPECT_EQ(RowText(w, 0), " ab中_");
  w.InsertCell(1);
  EXPECT_EQ(RowText(w, 0), "  ab ");
  // Deleting inside a wide cell blanks all of it.
  Screen d(5, 1, nullptr);
  Put(d, 0, 0, "中", 2);
  PutRow(d, 0, "");
  Put(d, 2, 0, "x");
  d.SetCursor(1, 0, false);
  d.DeleteCell(1);
  EXPECT_EQ(RowText(d, 0), " x   ");
}

TEST(ScreenLines, DeleteLineAtRegionTopGoesToScrollbackOnlyForFullWidth) {
  struct Case {
    Rect region;
    int pushed;
  };
  const Case cases[] = {
      {MakeRect(0, 5, 6, 10), 1},  // top at row 5, full width: still history
      {MakeRect(1, 5, 5, 10), 0},  // left and right margins set
  };
  for (const Case& c : cases) {
    Screen s(6, 10, nullptr);
    for (int y = 0; y < 10; ++y) PutRow(s, y, std::string(6, static_cast<char>('a' + y)));
    s.SetScrollRegion(c.region);
    s.SetCursor(c.region.min.x, 5, false);
    EXPECT_TRUE(s.DeleteLine(1));
    EXPECT_EQ(s.scrollback()->Len(), c.pushed);
    EXPECT_EQ(s.RowAt(5)[c.region.min.x].content(), "g");
    EXPECT_EQ(RowText(s, 9).substr(1, 4), "    ");
  }
}

TEST(ScreenLines, InsertAndDeleteMoveWrapFlagsAndRefuseOutsideRegion) {
  Screen s(4, 6, nullptr);
  for (int y = 0; y < 6; ++y) PutRow(s, y, std::string(4, static_cast<char>('a' + y)));
  s.SetWrapped(2, true);
  s.SetWrapped(3, true);
  s.SetScrollRegion(MakeRect(0, 1, 4, 5));
  s.SetCursor(0, 0, false);
  EXPECT_FALSE(s.InsertLine(1));  // above the region
  s.SetCursor(0, 2, false);
  EXPECT_FALSE(s.InsertLine(0));
  EXPECT_TRUE(s.InsertLine(1));
  EXPECT_EQ(RowText(s, 2), "    ");
  EXPECT_EQ(RowText(s, 3), "cccc");
  EXPECT_EQ(RowText(s, 4), "dddd");
  EXPECT_EQ(RowText(s, 5), "ffff");  // below the region: untouched
  EXPECT_FALSE(s.Wrapped(2));
  EXPECT_TRUE(s.Wrapped(3));
  EXPECT_TRUE(s.Wrapped(4));
  EXPECT_TRUE(s.DeleteLine(2));
  EXPECT_EQ(RowText(s, 2), "dddd");
  EXPECT_TRUE(s.Wrapped(2));
  EXPECT_FALSE(s.Wrapped(3));
  EXPECT_FALSE(s.Wrapped(4));
  EXPECT_EQ(s.scrollback()->Len(), 0);  // not at the region's top
}

TEST(ScreenLines, PushKeepsTrailingBlanksOnlyBeforeAContinuation) {
  Screen s(6, 3, nullptr);
  PutRow(s, 0, "ab");
  PutRow(s, 1, "cd");
  s.SetWrapped(1, true);
  PutRow(s, 2, "ef");
  s.ScrollUp(2);
  const Scrollback* sb = s.scrollback();
  ASSERT_EQ(sb->Len(), 2);
  EXPECT_EQ(sb->Line(0).size(), 6u);  // "cd" continues it
  EXPECT_FALSE(sb->Wrapped(0));
  EXPECT_EQ(sb->Line(1).size(), 2u);
  EXPECT_TRUE(sb->Wrapped(1));
  EXPECT_EQ(RowText(s, 0), "ef    ");
  EXPECT_EQ(s.CursorPosition(), (Point{0, 0}));
}

TEST(ScreenCursor, MovesClampAndReportChanges) {
  Callbacks cb;
  std::vector<std::pair<Point, Point>> moves;
  std::vector<bool> visible;
  std::vector<std::pair<int, bool>> styles;
  cb.CursorPosition = [&](Point a, Point b) { moves.emplace_back(a, b); };
  cb.CursorVisibility = [&](bool v) { visible.push_back(v); };
  cb.CursorStyle = [&](int st, bool steady) { styles.emplace_back(st, steady); };
  Screen s(10, 10, &cb);
  s.SetScrollRegion(MakeRect(2, 3, 8, 7));

  s.SetCursor(20, 20, false);
  EXPECT_EQ(s.CursorPosition(), (Point{9, 9}));
  s.SetCursor(1, 1, true);  // counted from the region's corner
  EXPECT_EQ(s.CursorPosition(), (Point{3, 4}));
  s.SetCursor(50, 50, true);
  EXPECT_EQ(s.CursorPosition(), (Point{7, 6}));
  s.MoveCursor(5, 5);  // inside the region: clamped to it
  EXPECT_EQ(s.CursorPosition(), (Point{7, 6}));
  s.SetCursor(9, 5, false);  // right of the right margin: the screen edge limits
  s.MoveCursor(-1, 0);
  EXPECT_EQ(s.CursorPosition(), (Point{8, 5}));
  s.SetCursor(0, 0, false);  // outside the region's rows: the screen limits
  s.MoveCursor(-3, 8);
  EXPECT_EQ(s.CursorPosition(), (Point{0, 8}));
  const size_t n = moves.size();
  s.MoveCursor(0, 0);
  EXPECT_EQ(moves.size(), n);  // no move, no call
  EXPECT_EQ(moves.front().first, (Point{0, 0}));

  s.SetCursorHidden(true);
  s.SetCursorHidden(true);
  s.SetCursorHidden(false);
  EXPECT_EQ(visible, (std::vector<bool>{false, true}));
  s.SetCursorStyle(2, true);
  s.SetCursorStyle(2, true);
  s.SetCursorStyle(2, false);
  EXPECT_EQ(styles, (std::vector<std::pair<int, bool>>{{2, false}, {2, true}}));

  s.cursor().pen.attrs = ansi::kItalic;
  s.SaveCursor();
  s.SetCursor(1, 1, false);
  s.cursor().pen.attrs = 0;
  s.Resize(5, 5);
  s.RestoreCursor();  // saved at (0,8): clamped into the smaller grid
  EXPECT_EQ(s.CursorPosition(), (Point{0, 4}));
  EXPECT_EQ(s.cursor().pen.attrs, ansi::kItalic);
}

TEST(ScreenResize, KeepsTopLeftAndCutsWideCellsAtTheEdge) {
  Screen s(6, 3, nullptr);
  PutRow(s, 0, "abc");
  Put(s, 3, 0, "中", 2);
  s.SetWrapped(1, true);
  s.SetScrollRegion(MakeRect(0, 1, 6, 2));
  s.Resize(4, 2);
  EXPECT_EQ(RowText(s, 0), "abc ");
  EXPECT_TRUE(s.Wrapped(1));
  EXPECT_EQ(s.ScrollRegion(), MakeRect(0, 0, 4, 2));
  s.Resize(5, 4);
  EXPECT_EQ(RowText(s, 3), "     ");
  EXPECT_FALSE(s.Wrapped(3));
}

}  // namespace
}  // namespace vantrel::vt
