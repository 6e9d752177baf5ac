#include "internal/tui/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tui/text.h"
#include "internal/tui/tui_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::tui {
namespace {

using tui_testing::MemoryScreen;
using tui_testing::Repeat;
using tui_testing::Text;

const Styles kSt = AppStyles();

TEST(Frame, AnEmptyFrameWithAOneLetterTitle) {
  auto s = MemoryScreen(80, 24);
  Frame f;
  f.Title = "X";
  f.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 9, 11, 58), "┌─ X " + Repeat("─", 52) + "┐");
  EXPECT_EQ(Text(*s, 10, 11, 58), "└" + Repeat("─", 56) + "┘");
  EXPECT_EQ(Text(*s, 8), std::string(80, ' '));
  EXPECT_EQ(Text(*s, 11), std::string(80, ' '));
  EXPECT_EQ(s->GetContent(10, 9).text, " ");
  EXPECT_EQ(s->GetContent(69, 9).text, " ");
  EXPECT_EQ(s->GetContent(11, 9).style, kSt.Frame);
  EXPECT_EQ(s->GetContent(13, 9).style, kSt.Title);
  EXPECT_EQ(s->GetContent(14, 9).style, kSt.Title);
  EXPECT_EQ(s->GetContent(16, 9).style, kSt.Frame);

  auto narrow = MemoryScreen(40, 24);
  f.Draw(*narrow, kSt);
  EXPECT_EQ(Text(*narrow, 9, 0, 40), " ┌─ X " + Repeat("─", 32) + "┐ ");  // d = 36

  auto tiny = MemoryScreen(7, 24);
  f.Draw(*tiny, kSt);
  EXPECT_EQ(Text(*tiny, 9), "┌─  ─┐ ");  // d = 4: no room for the title

  f.Title = "";
  f.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 9, 11, 58), "┌─  " + Repeat("─", 53) + "┐");
}

TEST(Frame, AnArrowStandsInTheLastTextCell) {
  auto s = MemoryScreen(80, 24);
  Frame f;
  f.Min = 20;
  f.Line("ab ▸");
  f.Styled("plain text", kSt.Dim);
  f.Draw(*s, kSt);
  // d = 20: the box spans columns 29 to 50, rows 8 to 11.
  EXPECT_EQ(Text(*s, 9, 29, 22), "│ ab" + std::string(15, ' ') + "▸ │");
  EXPECT_EQ(s->GetContent(31, 9).style, kSt.Text);
  EXPECT_EQ(Text(*s, 10, 29, 22), "│ plain text" + std::string(9, ' ') + "│");
  EXPECT_EQ(s->GetContent(31, 10).style, kSt.Dim);
  EXPECT_EQ(s->GetContent(30, 10).style, kSt.Dim);  // the row's style fills its margins
}

TEST(Frame, RowsRulesSegmentsAndCutting) {
  auto s = MemoryScreen(30, 12);
  Frame f;
  f.Title = "A title far too long for this box";
  f.Line("a line much wider than the box can hold");
  f.Rule();
  f.Segs({Seg{"left ", kSt.Sel}, Seg{"right side that runs off", kSt.Warn}});
  f.Draw(*s, kSt);
  // d = 26: columns 1 to 28, rows 2 to 6.
  EXPECT_EQ(Text(*s, 2, 1, 28), "┌─ A title far too long f ─┐");
  EXPECT_EQ(Text(*s, 3, 1, 28), "│ a line much wider than t │");
  EXPECT_EQ(Text(*s, 4, 1, 28), "├" + Repeat("─", 26) + "┤");
  // Segments run up to the last inner cell: no right margin.
  EXPECT_EQ(Text(*s, 5, 1, 28), "│ left right side that runs│");
  EXPECT_EQ(s->GetContent(3, 5).style, kSt.Sel);
  EXPECT_EQ(s->GetContent(8, 5).style, kSt.Warn);
  EXPECT_EQ(s->GetContent(2, 5).style, kSt.Text);
  EXPECT_EQ(Text(*s, 6, 1, 28), "└" + Repeat("─", 26) + "┘");
}

TEST(Frame, WrappedDescriptionsKeepTheBoxSteady) {
  auto s = MemoryScreen(80, 24);
  Frame f;
  f.Wrap = true;
  f.Min = 20;  // text rows 18 cells wide
  f.Line("row");
  f.Desc = "one line";
  f.Descs = {"one line", "this description wraps to three lines here"};
  f.Draw(*s, kSt);
  // Rows: the line, a rule, the description and two empty rows: n = 5, y0 = (21 - 7) / 2 = 7.
  EXPECT_EQ(Text(*s, 7, 29, 22), "┌─  " + Repeat("─", 17) + "┐");
  EXPECT_EQ(Text(*s, 9, 29, 22), "├" + Repeat("─", 20) + "┤");
  EXPECT_EQ(Text(*s, 10, 29, 22), "│ one line" + std::string(11, ' ') + "│");
  EXPECT_EQ(s->GetContent(31, 10).style, kSt.Dim);
  EXPECT_EQ(Text(*s, 11, 29, 22), "│" + std::string(20, ' ') + "│");
  EXPECT_EQ(Text(*s, 12, 29, 22), "│" + std::string(20, ' ') + "│");
  EXPECT_EQ(Text(*s, 13, 29, 22), "└" + Repeat("─", 20) + "┘");

  // No description at all: no rule.
  Frame g;
  g.Wrap = true;
  g.Min = 20;
  g.Line("row");
  g.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 10, 29, 22), "│ row" + std::string(16, ' ') + "│");
  EXPECT_EQ(Text(*s, 11, 29, 22), "└" + Repeat("─", 20) + "┘");
}

TEST(Frame, UnwrappedDescriptionsWidenTheBox) {
  auto s = MemoryScreen(80, 24);
  Frame f;
  f.Min = 10;
  f.Line("row");
  f.Descs = {std::string(30, 'd')};
  f.Draw(*s, kSt);
  // d = 32 from the description, though none is shown; no rule, so two rows of box.
  EXPECT_EQ(Text(*s, 9, 23, 34), "┌─  " + Repeat("─", 29) + "┐");
  EXPECT_EQ(Text(*s, 10, 23, 34), "│ row" + std::string(28, ' ') + "│");
  EXPECT_EQ(Text(*s, 11, 23, 34), "└" + Repeat("─", 32) + "┘");

  f.Desc = "shown";
  f.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 10, 23, 34), "├" + Repeat("─", 32) + "┤");
  EXPECT_EQ(Text(*s, 11, 23, 34), "│ shown" + std::string(26, ' ') + "│");
  EXPECT_EQ(s->GetContent(25, 11).style, kSt.Dim);
}

TEST(Frame, InAnAreaTheScreenIsStillClearedAndTheBarsUseItsWidth) {
  auto s = MemoryScreen(60, 20);
  s->SetStyle(kSt.Text);
  s->PutString(0, 0, "left over", kSt.Warn);
  Frame f;
  f.Area = Area{40, 2, 20, 10};
  f.Strip = "a message";
  f.Keys = {Key{"F1", "Help"}};
  f.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 0, 0, 9), std::string(9, ' '));
  EXPECT_EQ(s->GetContent(0, 0).style, kSt.Text);
  // d = 16 (the area's width - 4): columns 41 to 58, rows 6 and 7.
  EXPECT_EQ(Text(*s, 6, 41, 18), "┌─  " + Repeat("─", 13) + "┐");
  EXPECT_EQ(Text(*s, 18), std::string(25, ' ') + "a message" + std::string(26, ' '));
  EXPECT_EQ(s->GetContent(25, 18).style, kSt.Warn);
  EXPECT_EQ(Text(*s, 19), std::string(26, ' ') + "F1 Help" + std::string(27, ' '));
  EXPECT_EQ(s->GetContent(0, 19).style, kSt.Label);
  EXPECT_EQ(s->GetContent(59, 19).style, kSt.Label);

  // Over: nothing cleared, neither strip nor bar.
  s->PutString(0, 0, "kept", kSt.Warn);
  f.Over = true;
  f.Strip = "other";
  f.Draw(*s, kSt);
  EXPECT_EQ(Text(*s, 0, 0, 4), "kept");
  EXPECT_EQ(Text(*s, 18, 25, 9), "a message");
}

std::vector<Key> Keys(std::vector<std::pair<int, int>> width_drop) {
  std::vector<Key> keys;
  char name = 'A';
  for (auto [w, drop] : width_drop) {
    keys.push_back(Key{std::string(1, name), std::string(static_cast<size_t>(w - 2), 'x'), false,
                       drop});
    ++name;
  }
  return keys;
}

TEST(Keybar, CellsShareTheWidth) {
  auto s = MemoryScreen(80, 24);
  std::vector<Key> keys = Keys({{9, 0}, {10, 0}, {8, 0}, {9, 0}, {8, 0}});
  keys[2].Off = true;
  Keybar(*s, kSt, keys);
  for (int x : {15, 31, 47, 63}) {
    EXPECT_EQ(s->GetContent(x, 23).text, "│") << x;
    EXPECT_EQ(s->GetContent(x, 23).style, kSt.KeyGap) << x;
  }
  EXPECT_EQ(Text(*s, 23, 0, 16), "   A xxxxxxx   │");
  EXPECT_EQ(s->GetContent(3, 23).style, kSt.Key);
  EXPECT_EQ(s->GetContent(5, 23).style, kSt.Label);
  EXPECT_EQ(s->GetContent(0, 23).style, kSt.Label);
  // The last cell is 16 wide and ends at the last column.
  EXPECT_EQ(Text(*s, 23, 64, 16), "    E xxxxxx    ");
  // An Off key keeps its cell and separator; only its colours change.
  EXPECT_EQ(Text(*s, 23, 32, 15), "   C xxxxxx    ");
  EXPECT_EQ(s->GetContent(35, 23).style, kSt.KeyOff);
  EXPECT_EQ(s->GetContent(37, 23).style, kSt.KeyOff);
  EXPECT_EQ(s->GetContent(32, 23).style, kSt.Label);
}

TEST(Keybar, KeysDropByRankUntilTheBarFits) {
  const std::vector<Key> keys = Keys({{20, 0}, {20, 1}, {20, 2}});
  struct Case {
    int wd;
    std::string names;
  } cases[] = {{45, "AC"}, {30, "A"}, {15, "A"}};
  for (const Case& c : cases) {
    auto s = MemoryScreen(c.wd, 3);
    Keybar(*s, kSt, keys);
    std::string names;
    for (int x = 0; x < c.wd; ++x) {
      if (s->GetContent(x, 2).style == kSt.Key) names += s->GetContent(x, 2).text;
    }
    EXPECT_EQ(names, c.names) << c.wd;
  }
  // At 15 cells A alone remains, cut at the bar's right edge.
  auto s = MemoryScreen(15, 3);
  Keybar(*s, kSt, keys);
  EXPECT_EQ(Text(*s, 2), "A " + std::string(13, 'x'));
  // Offset and width of a bar drawn into part of a row.
  auto t = MemoryScreen(30, 3);
  KeybarAt(*t, kSt, Keys({{4, 0}}), 10, 1, 8);
  EXPECT_EQ(Text(*t, 1), std::string(12, ' ') + "A xx" + std::string(14, ' '));
  EXPECT_EQ(t->GetContent(9, 1).style, display::Style{});
  EXPECT_EQ(t->GetContent(17, 1).style, kSt.Label);
  EXPECT_EQ(t->GetContent(18, 1).style, display::Style{});
  KeybarAt(*t, kSt, Keys({{4, 0}}), 0, 0, 0);  // no width: nothing
  EXPECT_EQ(Text(*t, 0), std::string(30, ' '));
}

// What a terminal makes of the frame: borders keep their column on rows with wide text.
TEST(Frame, BordersKeepTheirColumnOnTheTerminal) {
  auto s = MemoryScreen(60, 14);
  Frame f;
  f.Title = "幅";
  f.Line("日本語のテキスト");
  f.Line("😀 emoji 🎉");
  f.Line("plain");
  f.Keys = {Key{"F2", "Open"}, Key{"F10", "Quit"}};
  f.Draw(*s, kSt);
  s->Show();
  vt::Emulator e(60, 14);
  ASSERT_TRUE(e.WriteString(s->TakeOutput()));
  // d = 56: the right border is on column 58 of rows 4 to 6.
  for (int y = 4; y <= 6; ++y) {
    EXPECT_EQ(e.CellAt(1, y)->content(), "│") << y;
    EXPECT_EQ(e.CellAt(58, y)->content(), "│") << y;
  }
  EXPECT_EQ(e.CellAt(3, 4)->content(), "日");
  EXPECT_EQ(e.CellAt(3, 4)->width(), 2);
}

}  // namespace
}  // namespace vantrel::tui
