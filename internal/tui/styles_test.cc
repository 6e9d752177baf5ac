#include "internal/tui/styles.h"

#include <gtest/gtest.h>

namespace vantrel::tui {
namespace {

using display::Color;

Color Rgb(uint32_t v) {
  return Color::Rgb(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

TEST(Styles, DefaultStylesFromTheTokens) {
  const Styles s = DefaultStyles();
  struct Case {
    const char* name;
    display::Style got;
    uint32_t fg, bg;
    bool bold;
  } cases[] = {
      {"Text", s.Text, 0xe6ddd0, 0x262320, false},   {"Dim", s.Dim, 0x6f665d, 0x262320, false},
      {"Sel", s.Sel, 0xe6ddd0, 0x3d3830, false},     {"Frame", s.Frame, 0x46403a, 0x262320, false},
      {"Title", s.Title, 0xd97757, 0x262320, true},  {"Warn", s.Warn, 0xd4a458, 0x262320, true},
      {"Field", s.Field, 0xe6ddd0, 0x3a352f, false}, {"Label", s.Label, 0xe6ddd0, 0x3d3830, false},
      {"Key", s.Key, 0xe6ddd0, 0x3d3830, true},      {"KeyGap", s.KeyGap, 0x6f665d, 0x3d3830, false},
      {"KeyOff", s.KeyOff, 0x6f665d, 0x3d3830, false},
  };
  for (const Case& c : cases) {
    display::Style want = display::StyleOf(Rgb(c.fg), Rgb(c.bg), c.bold ? ansi::kBold : 0);
    EXPECT_EQ(c.got, want) << c.name;
  }
}

TEST(Styles, AppStylesOnTheSideBackgroundWithTheKeyBarOnTheBand) {
  const Styles d = DefaultStyles();
  const Styles a = AppStyles();
  const Color side = Rgb(0x181818), band = Rgb(0x262320);
  EXPECT_EQ(a.Text, display::StyleOf(d.Text.fg, side));
  EXPECT_EQ(a.Dim, display::StyleOf(d.Dim.fg, side));
  EXPECT_EQ(a.Title, display::StyleOf(d.Title.fg, side, ansi::kBold));
  EXPECT_EQ(a.Warn, display::StyleOf(d.Warn.fg, side, ansi::kBold));
  EXPECT_EQ(a.Frame, display::StyleOf(Rgb(0x46403a), side));
  EXPECT_EQ(a.Sel, d.Sel);
  EXPECT_EQ(a.Field, display::StyleOf(Rgb(0xe6ddd0), Rgb(0x3a352f)));
  EXPECT_EQ(a.Label, display::StyleOf(Rgb(0xe6ddd0), band));
  EXPECT_EQ(a.Key, display::StyleOf(Rgb(0xe6ddd0), band, ansi::kBold));
  EXPECT_EQ(a.KeyGap, display::StyleOf(Rgb(0x46403a), band));
  EXPECT_EQ(a.KeyOff, display::StyleOf(Rgb(0x524b45), band));
  // Only Title, Warn and Key are bold; nothing else carries an attribute.
  for (const display::Style* st : {&a.Text, &a.Dim, &a.Sel, &a.Frame, &a.Field, &a.Label,
                                   &a.KeyGap, &a.KeyOff}) {
    EXPECT_EQ(st->attrs, 0);
  }
}

TEST(Styles, MixBlendsByChannel) {
  const Color c = Rgb(0x102030), d = Rgb(0xa0b0c0);
  EXPECT_EQ(Mix(c, d, 1), c);
  EXPECT_EQ(Mix(c, d, 0), d);
  // An exact half goes up.
  EXPECT_EQ(Mix(Rgb(0), Rgb(0x010101), 0.5), Rgb(0x010101));
  EXPECT_EQ(Mix(Token("--fg-faint").Color(), Token("--bg").Color(), 0.6), Rgb(0x524b45));
  // Palette colours blend as their palette entries; the default colour as -1 per channel.
  EXPECT_EQ(Mix(Color::Indexed(15), Color::Indexed(0), 0.5), Rgb(0x808080));
  EXPECT_EQ(Mix(Color(), Color(), 0.5), Rgb(0));
  EXPECT_EQ(Mix(Color(), Rgb(0xffffff), 0.5), Rgb(0x7f7f7f));
}

TEST(Styles, TokensAndTheQrStyle) {
  EXPECT_EQ(Token("--accent").Color(), Rgb(0xd97757));
  EXPECT_EQ(Token("--bg-bar").Color(), Rgb(0x1c1a17));
  EXPECT_EQ(Token("--fg-dim").Color(), Rgb(0xa3968a));
  EXPECT_TRUE(Token("--nope").Color().IsNone());
  EXPECT_EQ(QRStyle, display::StyleOf(Color::Indexed(0), Color::Indexed(15)));
}

}  // namespace
}  // namespace vantrel::tui
