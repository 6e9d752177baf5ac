#include "term/vt/cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::vt {
namespace {

const std::string kFamily =
    "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // 18 bytes

TEST(Cell, BlankAndPlaceholder) {
  EXPECT_TRUE(Cell().IsPlaceholder());
  EXPECT_FALSE(Cell().IsBlank());
  EXPECT_TRUE(Cell::Blank().IsBlank());
  EXPECT_EQ(Cell::Blank().content(), " ");
  EXPECT_FALSE(Cell::BlankWithBackground(ansi::Color(ansi::Red)).IsBlank());
  // A cell printed over with a space is a blank again, whatever it held before.
  Cell c;
  c.Set("abcde", 1, ansi::Style{}, CellLink());
  c.SetAscii(' ', ansi::Style{}, CellLink());
  EXPECT_TRUE(c.IsBlank());
  EXPECT_EQ(c, Cell::Blank());
  c.Set(kFamily, 2, ansi::Style{}, CellLink());
  c.SetAscii(' ', ansi::Style{}, CellLink());
  EXPECT_TRUE(c.IsBlank());
  // A link is content: neither a blank nor a placeholder carries one.
  const CellLink link = CellLink::Make("http://x/", "");
  c.set_link(link);
  EXPECT_FALSE(c.IsBlank());
  Cell p;
  p.set_link(link);
  EXPECT_FALSE(p.IsPlaceholder());
  EXPECT_FALSE(CellLink::Make("", ""));
}

TEST(Cell, LongClustersAndLinksSurviveCopiesAndEdits) {
  const CellLink link = CellLink::Make("http://example.com/", "id=1");
  Cell a;
  a.Set(kFamily, 2, ansi::Style{}, link);
  EXPECT_EQ(a.content(), kFamily);
  ASSERT_NE(a.link(), nullptr);
  EXPECT_EQ(a.link()->url, "http://example.com/");
  EXPECT_EQ(a.link()->params, "id=1");

  std::vector<Cell> copies(3, a);
  Cell b = a;
  b.set_content("x");  // short content keeps the link
  EXPECT_EQ(b.content(), "x");
  ASSERT_NE(b.link(), nullptr);
  EXPECT_EQ(b.link()->url, "http://example.com/");
  b.set_content(kFamily + "!");  // long again, still linked
  EXPECT_EQ(b.content(), kFamily + "!");
  EXPECT_EQ(b.link()->params, "id=1");
  b.set_link(CellLink());  // the link goes, the content stays
  EXPECT_EQ(b.link(), nullptr);
  EXPECT_EQ(b.content(), kFamily + "!");
  b.set_content(b.content().substr(0, 4));  // content taken from the cell itself
  EXPECT_EQ(b.content(), kFamily.substr(0, 4));
  // The copies are untouched by edits of another cell.
  for (const Cell& c : copies) {
    EXPECT_EQ(c, a);
    EXPECT_EQ(c.content(), kFamily);
  }
  // Links compare by value, not by record.
  Cell d;
  d.Set(kFamily, 2, ansi::Style{}, CellLink::Make("http://example.com/", "id=1"));
  EXPECT_EQ(d, a);
  d.Set(kFamily, 2, ansi::Style{}, CellLink::Make("http://example.com/", "id=2"));
  EXPECT_NE(d, a);
  // Moving leaves the source a placeholder-sized shell and the target whole.
  Cell e = std::move(copies[0]);
  EXPECT_EQ(e, a);
}

TEST(Cell, InlineEditsMayReadTheCellsOwnText) {
  Cell c;
  c.set_content("abcd");
  c.set_content(c.content().substr(1));
  EXPECT_EQ(c.content(), "bcd");
  c.Set(c.content().substr(1, 1), 1, ansi::Style{}, CellLink());
  EXPECT_EQ(c.content(), "c");
  const CellLink link = CellLink::Make("http://example.com/", "");
  c.Set("xyz", 1, ansi::Style{}, link);
  c.Set(c.content().substr(2), 1, ansi::Style{}, link);  // same record: the inline path
  EXPECT_EQ(c.content(), "z");
  EXPECT_EQ(c, [&] {
    Cell want;
    want.Set("z", 1, ansi::Style{}, link);
    return want;
  }());
}

}  // namespace
}  // namespace vantrel::vt
