#include "internal/tui/overlay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"
#include "internal/tui/text.h"
#include "internal/tui/tui_testing.h"

namespace vantrel::tui {
namespace {

using tui_testing::MemoryScreen;
using tui_testing::Repeat;
using tui_testing::Text;

const Styles kSt = AppStyles();

display::Style Bold(display::Style s) {
  s.attrs |= ansi::kBold;
  return s;
}

TEST(Overlay, AQuestionWithTwoButtons) {
  auto s = MemoryScreen(80, 24);
  const std::vector<std::string> buttons = {"Yes", "No"};
  EXPECT_EQ(OverlaySize(80, "Title", {}, buttons), std::make_pair(19, 4));
  Overlay(*s, kSt, "Title", {}, buttons, 1);
  // The button row is 15 wide, the inner width 17: a 19 x 4 box at column 30, rows 9 to 12.
  EXPECT_EQ(Text(*s, 9, 30, 19), "┌─ Title " + Repeat("─", 9) + "┐");
  EXPECT_EQ(Text(*s, 10, 30, 19), "│" + std::string(17, ' ') + "│");
  EXPECT_EQ(Text(*s, 11, 30, 19), "│ [ Yes ]  [ No ] │");
  EXPECT_EQ(Text(*s, 12, 30, 19), "└" + Repeat("─", 17) + "┘");
  EXPECT_EQ(s->GetContent(32, 11).style, kSt.Text);
  EXPECT_EQ(s->GetContent(38, 11).style, kSt.Text);
  EXPECT_EQ(s->GetContent(41, 11).style, Bold(kSt.Sel));
  EXPECT_EQ(s->GetContent(46, 11).style, Bold(kSt.Sel));
  EXPECT_EQ(s->GetContent(39, 11).style, kSt.Text);
  // A focus that names no button lights none.
  for (int focus : {-1, 2}) {
    Overlay(*s, kSt, "Title", {}, buttons, focus);
    EXPECT_EQ(s->GetContent(32, 11).style, kSt.Text) << focus;
    EXPECT_EQ(s->GetContent(41, 11).style, kSt.Text) << focus;
  }
}

TEST(Overlay, LinesInTheirOwnStyleCutToTheBox) {
  auto s = MemoryScreen(80, 24);
  const std::vector<Seg> lines = {Seg{"first", kSt.Text}, Seg{"warning", kSt.Warn}};
  EXPECT_EQ(OverlaySize(80, "T", lines, {}), std::make_pair(11, 4));  // no button rows
  Overlay(*s, kSt, "T", lines, {}, 0);
  // 11 x 4 at column 34, rows 9 to 12 (c = 10).
  EXPECT_EQ(Text(*s, 10, 34, 11), "│ first   │");
  EXPECT_EQ(Text(*s, 11, 34, 11), "│ warning │");
  EXPECT_EQ(s->GetContent(35, 11).style, kSt.Warn);  // the margins take the line's style
  EXPECT_EQ(s->GetContent(43, 11).style, kSt.Warn);
  EXPECT_EQ(s->GetContent(34, 11).style, kSt.Frame);

  // Inner width at most wd - 4, never below 4: wide lines are cut to iw - 2.
  const std::vector<Seg> wide = {Seg{std::string(40, 'w'), kSt.Text}};
  EXPECT_EQ(OverlaySize(10, "T", wide, {}).first, 8);
  EXPECT_EQ(OverlaySize(8, "T", wide, {}).first, 6);
  EXPECT_EQ(OverlaySize(3, "T", wide, {}).first, 6);
  auto narrow = MemoryScreen(10, 6);
  Overlay(*narrow, kSt, "T", wide, {}, 0);
  EXPECT_EQ(Text(*narrow, 1, 1, 8), "│ wwww │");
}

TEST(Overlay, TallerThanTheScreenStartsAtTheTop) {
  auto s = MemoryScreen(40, 6);
  std::vector<Seg> lines(8, Seg{"x", kSt.Text});
  Overlay(*s, kSt, "T", lines, {"OK"}, 0);
  EXPECT_EQ(Text(*s, 0).find("┌─ T"), 15u);
  // One line fewer than needed for c >= 2 also starts at row 0.
  auto t = MemoryScreen(40, 9);
  Overlay(*t, kSt, "T", std::vector<Seg>(3, Seg{"x", kSt.Text}), {}, 0);  // bh = 5, c = 2
  EXPECT_NE(Text(*t, 1).find("┌"), std::string::npos);
  auto u = MemoryScreen(40, 8);
  Overlay(*u, kSt, "T", std::vector<Seg>(3, Seg{"x", kSt.Text}), {}, 0);  // c = 1
  EXPECT_NE(Text(*u, 0).find("┌"), std::string::npos);
}

// The box hides what is under it and touches nothing else.
TEST(Overlay, TheBoxWritesExactlyItsRectangle) {
  auto s = MemoryScreen(30, 12);
  for (int y = 0; y < 12; ++y) s->PutString(0, y, std::string(30, '.'), display::Style{});
  OverlayBox(*s, kSt, 4, 2, 12, "Menu", {Seg{"a", kSt.Text}, Seg{"日本", kSt.Sel}},
             {"Go", "Stop"}, 0);
  // 14 wide (x 4 to 17) and 2 + 2 + 2 rows high (y 2 to 7).
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 30; ++x) {
      const bool inside = x >= 4 && x <= 17 && y >= 2 && y <= 7;
      const display::Content c = s->GetContent(x, y);
      if (inside) {
        EXPECT_NE(c.text, ".") << x << "," << y;
      } else {
        EXPECT_EQ(c.text, ".") << x << "," << y;
      }
    }
  }
  EXPECT_EQ(Text(*s, 4, 4, 14), "│ 日本       │");
  // The button row (16 cells) is wider than the box: cut at the inner edges, borders kept.
  EXPECT_EQ(Text(*s, 6, 4, 14), "│Go ]  [ Stop│");
  EXPECT_EQ(s->GetContent(5, 6).style, Bold(kSt.Sel));
}

TEST(QR, LinesOfACodeWithItsQuietZone) {
  auto lines = QR("HELLO", 2);
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  // A 21-module code and a quiet zone of 2: 25 modules, 13 lines.
  ASSERT_EQ(lines->size(), 13u);
  for (const std::string& l : *lines) EXPECT_EQ(Width(l), 25);
  EXPECT_EQ(lines->front(), std::string(25, ' '));
  EXPECT_EQ(lines->back(), std::string(25, ' '));
  // The second line holds the first two module rows: the finder patterns' tops.
  const std::string second = (*lines)[1];
  EXPECT_EQ(second.substr(0, 2), "  ");
  EXPECT_EQ(second.substr(2, 3), "█");  // rows 0 and 1 dark at column 0
  EXPECT_EQ(second.substr(5, 3), "▀");  // row 1 light inside the finder
  // The twelfth line holds the last module row: upper halves and blanks only.
  for (size_t i = 0; i < (*lines)[11].size();) {
    if ((*lines)[11][i] == ' ') {
      ++i;
      continue;
    }
    EXPECT_EQ((*lines)[11].compare(i, 3, "▀"), 0) << i;
    i += 3;
  }
  EXPECT_NE((*lines)[11].find("▀"), std::string::npos);

  auto bare = QR("HELLO", 0);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->size(), 11u);  // 21 rows: the last line holds one row
}

TEST(QR, ATextTooLongIsRefused) {
  auto lines = QR(std::string(4000, 'x'), 2);
  ASSERT_FALSE(lines.has_value());
  EXPECT_TRUE(base::Is(lines.error(), kErrQRTooLong));
}

// A real reader decodes the lines back to the text.
TEST(QR, ABarcodeReaderReadsTheLines) {
  if (!base::proc::LookPath("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  const std::string text = "https://vantrel.example/join/Zq8-3xWv_kPe?org=studio&role=member";
  auto lines = QR(text, 2);
  ASSERT_TRUE(lines.has_value());
  char dir[] = "/tmp/tui-qr-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/code.pbm";
  std::ofstream(path) << tui_testing::QrPicture(*lines, 4);
  base::proc::Options o;
  o.argv = {"zbarimg", "--raw", "-q", path};
  o.timeout = std::chrono::seconds(30);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
  EXPECT_EQ(out.stdout_data, text + "\n");
}

}  // namespace
}  // namespace vantrel::tui
