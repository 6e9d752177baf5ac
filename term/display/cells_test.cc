#include "term/display/cells.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::display {
namespace {

const Style kRed = StyleOf(Color::Rgb(255, 0, 0));
const Style kBlue = StyleOf(Color(), Color::Rgb(0, 0, 255));

TEST(Cluster, WidthsAndWhatControlsShowAs) {
  struct Case {
    std::string in;
    std::string text;
    int width;
    size_t source;
  } cases[] = {
      {"ab", "a", 1, 1},
      {"日本", "日", 2, 3},
      {"😀x", "😀", 2, 4},
      {"e\u0301x", "e\u0301", 1, 3},           // a combining mark joins its letter
      {"\x1b[31m", "\uFFFD", 1, 1},             // C0: names come from other devices
      {"\x7f", "\uFFFD", 1, 1},                 // DEL
      {"\u009b31m", "\uFFFD", 1, 2},            // C1 (CSI in UTF-8)
      {"\r\nx", "\uFFFD", 1, 2},                // CR LF is one cluster, still a control
      {"\xff" "a", "\uFFFD", 1, 1},             // not UTF-8
      {"\u0301a", "\u0301", 0, 2},              // nothing to combine with: not drawn
      {"\u202e" "abc", "\u202e", 0, 3},         // a format character: not drawn
  };
  for (const Case& c : cases) {
    Cluster got = FirstCluster(c.in);
    EXPECT_EQ(got.text, c.text) << c.in;
    EXPECT_EQ(got.width, c.width) << c.in;
    EXPECT_EQ(got.source.size(), c.source) << c.in;
  }
  EXPECT_EQ(StringWidth(""), 0);
  EXPECT_EQ(StringWidth("a日😀\x01\u0301"), 6);
}

std::string Row(const CellBuffer& b, int y) {
  std::string s;
  for (int x = 0; x < b.Width(); ++x) {
    const CellBuffer::Cell& c = b.At(x, y);
    s += c.width == 0 ? "_" : c.text;
  }
  return s;
}

TEST(CellBuffer, WritesOutsideAreIgnoredAndCutWideClustersLeaveBlanks) {
  CellBuffer b(6, 2, Style{});
  b.Put(-3, 0, "abcdefghij", kRed);  // starts off the left edge and runs off the right one
  EXPECT_EQ(Row(b, 0), "defghi");
  b.Put(0, -1, "zz", kRed);
  b.Put(0, 2, "zz", kRed);
  b.Set(6, 1, "z", kRed);
  b.Set(-1, 1, "z", kRed);
  EXPECT_EQ(Row(b, 1), "      ");
  // A wide cluster half outside: its visible half is a blank in its style.
  b.Put(-1, 1, "日x", kBlue);
  b.Put(5, 1, "本", kBlue);
  EXPECT_EQ(Row(b, 1), " x    ");
  EXPECT_EQ(b.At(0, 1).style, kBlue);
  EXPECT_EQ(b.At(5, 1).style, kBlue);
  EXPECT_EQ(b.Put(4, 1, "日本", kBlue), 4);  // the cells it spans, whatever fits
  EXPECT_EQ(Row(b, 1), " x  日_");
  EXPECT_EQ(b.Get(-1, 0).text, " ");
  EXPECT_EQ(b.Get(0, 9).width, 1);
}

TEST(CellBuffer, OverwritingHalfAWideClusterBlanksTheOtherHalf) {
  CellBuffer b(8, 1, Style{});
  b.Put(0, 0, "日本語", kRed);
  EXPECT_EQ(Row(b, 0), "日_本_語_  ");
  b.Set(1, 0, "a", kBlue);  // right half of 日
  EXPECT_EQ(Row(b, 0), " a本_語_  ");
  EXPECT_EQ(b.At(0, 0).style, kRed);  // the blank keeps the old style
  b.Set(2, 0, "b", kBlue);  // left half of 本
  EXPECT_EQ(Row(b, 0), " ab 語_  ");
  b.Set(3, 0, "😀", kBlue);  // a wide cluster over a blank and the left half of 語
  EXPECT_EQ(Row(b, 0), " ab😀_   ");
  Content c = b.Get(3, 0);
  EXPECT_EQ(c.text, "😀");
  EXPECT_EQ(c.width, 2);
  EXPECT_EQ(b.Get(4, 0).width, 0);
  EXPECT_EQ(b.Get(4, 0).text, "");
}

TEST(CellBuffer, ControlsNeverReachACell) {
  CellBuffer b(10, 1, Style{});
  b.Put(0, 0, "a\x1b[2Jb\u0085c", Style{});
  EXPECT_EQ(Row(b, 0), "a\uFFFD[2Jb\uFFFDc  ");
  b.Set(9, 0, "\x07", Style{});
  EXPECT_EQ(b.At(9, 0).text, "\uFFFD");
}

TEST(CellBuffer, ResizeKeepsWhatFits) {
  CellBuffer b(4, 2, Style{});
  b.Put(0, 0, "ab日", kRed);
  b.Put(0, 1, "cdef", kRed);
  b.Resize(3, 3, kBlue);
  EXPECT_EQ(Row(b, 0), "ab ");  // the cut wide cluster went
  EXPECT_EQ(Row(b, 1), "cde");
  EXPECT_EQ(Row(b, 2), "   ");
  EXPECT_EQ(b.At(0, 2).style, kBlue);
}

}  // namespace
}  // namespace vantrel::display
