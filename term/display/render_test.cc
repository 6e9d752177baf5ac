// The screen's output read back by our terminal emulator: every cell, colour and width as drawn.
#include "term/display/render.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/ansi/width.h"
#include "term/display/screen.h"
#include "term/vt/emulator.h"

namespace vantrel::display {
namespace {

// Colours compared by what they show: a palette entry equals the RGB colour it stands for.
ansi::RGBA64 Shown(const Color& c) { return c.IsNone() ? ansi::RGBA64{} : c.RGBA(); }

Color Expected(const Color& c, ColorMode mode) {
  if (mode == ColorMode::k256 && c.kind() == Color::Kind::kRgba) {
    auto ch = c.channels();
    return Color::Indexed(Nearest256(ch[0], ch[1], ch[2]));
  }
  return c;
}

// Checks that the emulator shows exactly what the screen holds.
void ExpectSame(const Screen& s, const vt::Emulator& e, ColorMode mode, const std::string& where) {
  ASSERT_EQ(s.Width(), e.Width());
  ASSERT_EQ(s.Height(), e.Height());
  for (int y = 0; y < s.Height(); ++y) {
    for (int x = 0; x < s.Width(); ++x) {
      Content want = s.GetContent(x, y);
      const vt::Cell* got = e.CellAt(x, y);
      ASSERT_NE(got, nullptr);
      if (want.width == 0) {
        EXPECT_EQ(got->width(), 0);
        continue;  // the right half of a wide cluster: nothing of its own to compare
      }
      const std::string at = where + " at " + std::to_string(x) + "," + std::to_string(y);
      EXPECT_EQ(got->content(), want.text) << at;
      EXPECT_EQ(got->width(), want.width) << at;
      EXPECT_EQ(Shown(got->style().fg), Shown(Expected(want.style.fg, mode))) << at;
      EXPECT_EQ(Shown(got->style().bg), Shown(Expected(want.style.bg, mode))) << at;
      EXPECT_EQ(got->style().attrs, want.style.attrs) << at;
      EXPECT_EQ(got->style().underline, want.style.underline) << at;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void Feed(vt::Emulator& e, const std::string& out) { ASSERT_TRUE(e.WriteString(out)); }

TEST(Render, TheEmulatorReadsBackEveryCellInBothColourModes) {
  for (ColorMode mode : {ColorMode::kTrueColor, ColorMode::k256}) {
    auto s = Screen::NewMemory(30, 6, mode);
    s->SetStyle(StyleOf(Color(), Color::Rgb(0x18, 0x18, 0x18)));
    ASSERT_FALSE(s->Init());
    s->Clear();
    s->PutString(0, 0, "plain ASCII", Style{});
    s->PutString(0, 1, "日本語 and 😀 wide", StyleOf(Color::Rgb(0xe6, 0xdd, 0xd0)));
    s->PutString(0, 2, "e\u0301 combining", StyleOf(Color::Indexed(3), Color(), ansi::kBold));
    s->PutString(0, 3, "┌─ box ─┐", StyleOf(Color::Indexed(0), Color::Indexed(15)));
    s->PutString(2, 4, "palette 200", StyleOf(Color::Indexed(200), Color::Indexed(9)));
    Style curly = StyleOf(Color(), Color(), ansi::kItalic | ansi::kReverse);
    curly.underline = ansi::CurlyUnderline;
    s->PutString(0, 5, "styles", curly);
    s->PutString(28, 5, "日", Style{});  // cut at the right edge
    s->Show();
    vt::Emulator e(30, 6);
    Feed(e, s->TakeOutput());
    EXPECT_TRUE(e.IsAltScreen());
    EXPECT_TRUE(e.CursorHidden());
    ExpectSame(*s, e, mode, mode == ColorMode::k256 ? "256" : "rgb");
    s->Fini();
    Feed(e, s->TakeOutput());
    EXPECT_FALSE(e.IsAltScreen());
    EXPECT_FALSE(e.CursorHidden());
  }
}

// Random writes over random writes, shown after each few: only the differences go out, and the
// emulator still ends up with exactly the screen's cells, wide clusters overwritten by halves
// included.
TEST(Render, DifferencesKeepTheTerminalInStep) {
  const std::vector<std::string> pool = {"a",  "hello", "日本", "😀", "e\u0301", "─│┌", "\x01z",
                                         "ab日c", " ", "한글", "x😀y"};
  const std::vector<Style> styles = {
      Style{}, StyleOf(Color::Rgb(1, 2, 3)), StyleOf(Color(), Color::Indexed(4)),
      StyleOf(Color::Rgb(0xd9, 0x77, 0x57), Color(), ansi::kBold)};
  std::mt19937 rng(7);
  auto s = Screen::NewMemory(17, 5);
  ASSERT_FALSE(s->Init());
  vt::Emulator e(17, 5);
  for (int round = 0; round < 300; ++round) {
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < ops; ++i) {
      const std::string& text = pool[rng() % pool.size()];
      const Style& st = styles[rng() % styles.size()];
      const int x = static_cast<int>(rng() % 21) - 2;
      const int y = static_cast<int>(rng() % 7) - 1;
      switch (rng() % 8) {
        case 0:
          s->SetStyle(st);
          s->Clear();
          break;
        case 1:
          s->SetContent(x, y, text, st);
          break;
        default:
          s->PutString(x, y, text, st);
      }
    }
    if (rng() % 10 == 0) {
      s->Sync();
    } else {
      s->Show();
    }
    Feed(e, s->TakeOutput());
    ExpectSame(*s, e, ColorMode::kTrueColor, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

TEST(Render, OneChangedCellCostsOnlyItsOwnUpdate) {
  auto s = Screen::NewMemory(80, 24);
  ASSERT_FALSE(s->Init());
  s->SetStyle(StyleOf(Color(), Color::Rgb(0x18, 0x18, 0x18)));
  s->Clear();
  for (int y = 0; y < 24; ++y) s->PutString(0, y, std::string(80, 'a' + y % 26), Style{});
  s->Show();
  vt::Emulator e(80, 24);
  Feed(e, s->TakeOutput());

  const Style st = StyleOf(Color::Rgb(0xd4, 0xa4, 0x58));
  s->SetContent(10, 4, "Z", st);
  s->Show();
  std::string out = s->TakeOutput();
  std::string sgr;
  AppendSgr(sgr, st, ColorMode::kTrueColor);
  EXPECT_EQ(out, "\x1b[5;11H" + sgr + "Z");
  Feed(e, out);
  ExpectSame(*s, e, ColorMode::kTrueColor, "after one change");

  s->Show();  // nothing changed: nothing goes out
  EXPECT_EQ(s->TakeOutput(), "");
  s->Sync();  // everything goes out again
  out = s->TakeOutput();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_GT(out.size(), 80u * 24u);
}

// A terminal that measures a cluster differently from us (here: ambiguous-width characters as
// two cells) must not shift the rest of the row: after every cluster that is not plain ASCII the
// next cell is placed explicitly.
TEST(Render, ATerminalThatMeasuresDifferentlyKeepsColumns) {
  ansi::SetAmbiguousWide(false);
  auto s = Screen::NewMemory(12, 1);
  ASSERT_FALSE(s->Init());
  s->PutString(0, 0, "│──│x·yz│ab", Style{});
  s->Show();
  std::string out = s->TakeOutput();
  ansi::SetAmbiguousWide(true);  // the terminal's view of the same text
  vt::Emulator e(12, 1);
  Feed(e, out);
  ansi::SetAmbiguousWide(false);
  EXPECT_EQ(e.CellAt(4, 0)->content(), "x");
  EXPECT_EQ(e.CellAt(6, 0)->content(), "y");
  EXPECT_EQ(e.CellAt(7, 0)->content(), "z");
  // The wide-measured box character is overwritten by the next cell, but nothing moves.
  EXPECT_EQ(e.CellAt(9, 0)->content(), "a");
  EXPECT_EQ(e.CellAt(10, 0)->content(), "b");
}

TEST(Render, ColoursBySgr) {
  struct Case {
    Style style;
    ColorMode mode;
    std::string sgr;
  } cases[] = {
      {Style{}, ColorMode::kTrueColor, "\x1b[0m"},
      {StyleOf(Color::Indexed(0), Color::Indexed(15)), ColorMode::k256,
       "\x1b[0;30;107m"},
      {StyleOf(Color::Indexed(9), Color::Indexed(4)), ColorMode::k256, "\x1b[0;91;44m"},
      {StyleOf(Color::Indexed(100)), ColorMode::kTrueColor, "\x1b[0;38;5;100m"},
      {StyleOf(Color::Rgb(0x52, 0x4b, 0x45), Color(), ansi::kBold), ColorMode::kTrueColor,
       "\x1b[0;1;38;2;82;75;69m"},
      {StyleOf(Color::Rgb(0x52, 0x4b, 0x45)), ColorMode::k256, "\x1b[0;38;5;239m"},
      {StyleOf(Color(), Color::Rgb(0, 0, 0)), ColorMode::k256, "\x1b[0;48;5;16m"},
      {StyleOf(Color(), Color::Rgb(255, 255, 255)), ColorMode::k256, "\x1b[0;48;5;231m"},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendSgr(got, c.style, c.mode);
    EXPECT_EQ(got, c.sgr);
  }
  EXPECT_EQ(ColorModeFor("truecolor"), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFor("24bit"), ColorMode::kTrueColor);
  EXPECT_EQ(ColorModeFor(""), ColorMode::k256);
  EXPECT_EQ(ColorModeFor("yes"), ColorMode::k256);
}

}  // namespace
}  // namespace vantrel::display
