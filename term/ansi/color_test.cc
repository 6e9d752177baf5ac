#include "term/ansi/color.h"

#include <gtest/gtest.h>

namespace vantrel::ansi {
namespace {

TEST(Palette, Entries) {
  EXPECT_EQ(PaletteColor(1), (RGBA32{0x80, 0, 0, 0xFF}));
  EXPECT_EQ(PaletteColor(7), (RGBA32{0xC0, 0xC0, 0xC0, 0xFF}));
  EXPECT_EQ(PaletteColor(16), (RGBA32{0, 0, 0, 0xFF}));
  EXPECT_EQ(PaletteColor(16 + 36 * 1 + 6 * 2 + 5), (RGBA32{95, 135, 255, 0xFF}));
  EXPECT_EQ(PaletteColor(231), (RGBA32{255, 255, 255, 0xFF}));
  EXPECT_EQ(PaletteColor(232), (RGBA32{8, 8, 8, 0xFF}));
  EXPECT_EQ(PaletteColor(255), (RGBA32{238, 238, 238, 0xFF}));
}

TEST(Color, SixteenBitChannels) {
  EXPECT_EQ(Color(Red).RGBA(), (RGBA64{0x8080, 0, 0, 0xFFFF}));
  EXPECT_EQ(Color(static_cast<BasicColor>(16)).RGBA(), (RGBA64{0, 0, 0, 0xFFFF}));
  EXPECT_EQ(Color::Indexed(196).RGBA(), (RGBA64{0xFFFF, 0, 0, 0xFFFF}));
  EXPECT_EQ(Color::Rgb(1, 2, 3).RGBA(), (RGBA64{257, 514, 771, 0xFFFF}));
  EXPECT_EQ(Color::Cmyk(0, 0, 0, 0).RGBA(), (RGBA64{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(Color::Cmyk(255, 0, 0, 0).RGBA(), (RGBA64{0, 0xFFFF, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(Color::Cmyk(0, 0, 0, 255).RGBA(), (RGBA64{0, 0, 0, 0xFFFF}));
  EXPECT_EQ(Color().RGBA(), RGBA64{});
}

TEST(XColor, ParseAndFormat) {
  struct Case {
    const char* text;
    Color want;
  };
  const Case cases[] = {
      {"rgb:ffff/8000/0", Color::Rgb(0xFF, 0x80, 0x00)},
      {"rgb:f/f/f", Color::Rgb(0x0F, 0x0F, 0x0F)},  // small values are not scaled
      {"rgb:ff/80/00", Color::Rgb(0xFF, 0x80, 0x00)},
      {"rgb:ABCD/0/100", Color::Rgb(0xAB, 0x00, 0x01)},
      {"rgba:1/2/3/80", Color::Rgba(1, 2, 3, 0x80)},
      {"#abc", Color::Rgb(0xAA, 0xBB, 0xCC)},
      {"#1a2B3c", Color::Rgb(0x1A, 0x2B, 0x3C)},
      {"rgb:ffffffff/0/0", Color::Rgb(0xFF, 0, 0)},
      {"rgb:100000000/0/0", Color()},  // past 32 bits
      {"rgb:1/2", Color()},
      {"rgb:1/2/3/4", Color()},
      {"rgb:1//3", Color()},
      {"rgb:1/2/x", Color()},
      {"rgba:1/2/3", Color()},
      {"#abcd", Color()},
      {"#ggg", Color()},
      {"red", Color()},
      {"", Color()},
  };
  for (const Case& c : cases) EXPECT_EQ(XParseColor(c.text), c.want) << c.text;

  EXPECT_EQ(XRGBColor(Color::Rgb(0xFF, 0x80, 0)), "rgb:ffff/8080/0000");
  EXPECT_EQ(XRGBColor(Black), "rgb:0000/0000/0000");
  EXPECT_EQ(XRGBColor(Color()), "");
  EXPECT_EQ(SetForegroundColor(White), "\x1b]10;rgb:c0c0/c0c0/c0c0\x07");
  EXPECT_EQ(SetBackgroundColor(Black), "\x1b]11;rgb:0000/0000/0000\x07");
  EXPECT_EQ(SetCursorColor(Color::Rgb(1, 2, 3)), "\x1b]12;rgb:0101/0202/0303\x07");
}

TEST(SgrColorStrings, Table) {
  struct Case {
    Color c;
    const char *fg, *bg, *ul;
  };
  const Case cases[] = {
      {Color(), "39", "49", "59"},
      {Red, "31", "41", "58;5;1"},
      {BrightWhite, "97", "107", "58;5;15"},
      {static_cast<BasicColor>(20), "39", "49", "58;5;20"},
      {Color::Indexed(196), "38;5;196", "48;5;196", "58;5;196"},
      {Color::Rgb(10, 200, 255), "38;2;10;200;255", "48;2;10;200;255", "58;2;10;200;255"},
      {Color::Cmyk(255, 0, 0, 0), "38;2;0;255;255", "48;2;0;255;255", "58;2;0;255;255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForegroundColorString(c.c), c.fg);
    EXPECT_EQ(BackgroundColorString(c.c), c.bg);
    EXPECT_EQ(UnderlineColorString(c.c), c.ul);
  }
}

}  // namespace
}  // namespace vantrel::ansi
