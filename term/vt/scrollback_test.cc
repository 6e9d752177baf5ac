#include "term/vt/scrollback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::vt {
namespace {

std::vector<Cell> RowOf(std::string_view text) {
  std::vector<Cell> row;
  for (char ch : text) {
    Cell c = Cell::Blank();
    c.set_content(std::string_view(&ch, 1));
    row.push_back(c);
  }
  return row;
}

std::string LineText(const Scrollback& sb, int i) {
  std::string s;
  for (const Cell& c : sb.Line(i)) s += c.content().empty() ? "_" : std::string(c.content());
  return s;
}

TEST(Scrollback, RingEvictsOldestAtCapacityAndCountsEveryPush) {
  Scrollback sb;
  for (int i = 0; i < 10001; ++i) sb.Push(RowOf(std::to_string(i)), i % 2 == 1);
  EXPECT_EQ(sb.Len(), 10000);
  EXPECT_EQ(sb.Pushed(), 10001);
  EXPECT_EQ(LineText(sb, 0), "1");
  EXPECT_TRUE(sb.Wrapped(0));
  EXPECT_EQ(LineText(sb, 9999), "10000");
  EXPECT_FALSE(sb.Wrapped(9999));
  // Keep going around the ring more than once: order stays oldest first.
  for (int i = 10001; i < 25003; ++i) sb.Push(RowOf(std::to_string(i)), false);
  EXPECT_EQ(sb.Len(), 10000);
  EXPECT_EQ(sb.Pushed(), 25003);
  EXPECT_EQ(LineText(sb, 0), "15003");
  EXPECT_EQ(LineText(sb, 5000), "20003");
  EXPECT_EQ(LineText(sb, 9999), "25002");
}

TEST(Scrollback, SmallCapacityWrapsAndClearKeepsCount) {
  Scrollback sb(3);
  for (std::string s : {"a", "b", "c", "d", "e"}) sb.Push(RowOf(s), false);
  ASSERT_EQ(sb.Len(), 3);
  EXPECT_EQ(LineText(sb, 0) + LineText(sb, 1) + LineText(sb, 2), "cde");
  sb.Clear();
  EXPECT_EQ(sb.Len(), 0);
  EXPECT_EQ(sb.Pushed(), 5);
  sb.Push(RowOf("f"), true);
  EXPECT_EQ(sb.Len(), 1);
  EXPECT_EQ(LineText(sb, 0), "f");
  EXPECT_EQ(sb.Pushed(), 6);
}

TEST(Scrollback, ZeroCapacityStoresNothing) {
  Scrollback sb(0);
  sb.Push(RowOf("x"), false);
  sb.PushWhole(RowOf("x"), false);
  EXPECT_EQ(sb.Len(), 0);
  EXPECT_EQ(sb.Pushed(), 0);
}

TEST(Scrollback, PushTrimsPlainBlanksAndPlaceholdersOnly) {
  Scrollback sb;
  std::vector<Cell> row = RowOf("ab  ");
  row.push_back(Cell());
  sb.Push(row, false);
  EXPECT_EQ(LineText(sb, 0), "ab");

  // A blank with a background colour is content.
  std::vector<Cell> coloured = RowOf("ab ");
  coloured.push_back(Cell::BlankWithBackground(ansi::Color(ansi::Red)));
  coloured.push_back(Cell::Blank());
  sb.Push(coloured, false);
  EXPECT_EQ(sb.Line(1).size(), 4u);

  sb.PushWhole(RowOf("cd  "), true);
  EXPECT_EQ(LineText(sb, 2), "cd  ");
  EXPECT_EQ(sb.CellAt(3, 2)->content(), " ");
  EXPECT_EQ(sb.CellAt(4, 2), nullptr);
  EXPECT_EQ(sb.CellAt(0, 3), nullptr);
  EXPECT_FALSE(sb.Wrapped(-1));
  EXPECT_FALSE(sb.Wrapped(3));
}

TEST(Scrollback, ReplaceKeepsTheNewestLinesWithinCapacity) {
  Scrollback sb(2);
  sb.Replace({RowOf("a"), RowOf("b"), RowOf("c")}, {false, true, true}, 7);
  ASSERT_EQ(sb.Len(), 2);
  EXPECT_EQ(LineText(sb, 0), "b");
  EXPECT_TRUE(sb.Wrapped(0));
  EXPECT_EQ(sb.Pushed(), 7);
  sb.Push(RowOf("d"), false);
  EXPECT_EQ(LineText(sb, 0) + LineText(sb, 1), "cd");
}

TEST(Scrollback, ReplacedLinesKeepTheirLengthInBlanks) {
  Scrollback sb(1);
  sb.Replace({RowOf("ab")}, {false}, 1, 5);
  EXPECT_EQ(LineText(sb, 0), "ab");  // the blank tail is not stored
  EXPECT_TRUE(sb.CellAt(4, 0)->IsBlank());
  EXPECT_EQ(sb.CellAt(5, 0), nullptr);
  // The slot that takes the next line forgets the tail.
  sb.Push(RowOf("c"), false);
  EXPECT_EQ(LineText(sb, 0), "c");
  EXPECT_EQ(sb.CellAt(1, 0), nullptr);
}

TEST(Scrollback, TakeMovesMostlyFullRowsAndCopiesShortOnes) {
  Scrollback sb(2);
  std::vector<Cell> full = RowOf("abcd");
  const Cell* storage = full.data();
  sb.Take(full, false, false);
  EXPECT_EQ(LineText(sb, 0), "abcd");
  EXPECT_EQ(sb.Line(0).data(), storage);  // the line took the row's cells
  EXPECT_TRUE(full.empty());              // nothing evicted yet: the caller refills

  std::vector<Cell> short_row = RowOf("a       ");
  sb.Take(short_row, true, false);
  EXPECT_EQ(LineText(sb, 1), "a");
  EXPECT_TRUE(sb.Wrapped(1));
  EXPECT_EQ(short_row.size(), 8u);  // copied: the row keeps its cells

  // Whole lines keep their trailing blanks; at capacity the evicted storage comes back.
  std::vector<Cell> spaced = RowOf("ab  ");
  sb.Take(spaced, false, true);
  EXPECT_EQ(LineText(sb, 1), "ab  ");
  EXPECT_EQ(LineText(sb, 0), "a");
  EXPECT_EQ(spaced.data(), storage);
  EXPECT_EQ(sb.Pushed(), 3);
  EXPECT_EQ(sb.Len(), 2);
}

}  // namespace
}  // namespace vantrel::vt
