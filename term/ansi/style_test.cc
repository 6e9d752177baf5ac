#include "term/ansi/style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/ansi/parser.h"

namespace vantrel::ansi {
namespace {

// Parses "CSI <body> m" with the real parser and reads it into a pen that starts as given.
class SgrGrab : public Handler {
 public:
  Style pen;
  void HandleCsi(Cmd cmd, Params params) override {
    if (cmd.Final() == 'm') ReadStyle(params, pen);
  }
};

Style Sgr(const std::string& body, Style start = {}) {
  SgrGrab g;
  g.pen = start;
  Parser p;
  p.SetHandler(&g);
  p.Parse("\x1b[" + body + "m");
  return g.pen;
}

Style Fg(Color c, uint8_t attrs = 0) {
  Style s;
  s.fg = c;
  s.attrs = attrs;
  return s;
}

struct SgrCase {
  const char* body;
  Style want;
};

TEST(ReadStyle, Table) {
  Style curly;
  curly.underline = CurlyUnderline;
  Style ul_color;
  ul_color.underline_color = Color::Rgb(1, 2, 3);
  Style bg_cmyk;
  bg_cmyk.bg = Color::Cmyk(10, 20, 30, 40);
  Style bg_cmy;
  bg_cmy.bg = Color::Cmyk(10, 20, 30, 0);
  Style rgba;
  rgba.fg = Color::Rgba(1, 2, 3, 4);
  Style single;
  single.underline = SingleUnderline;
  const SgrCase cases[] = {
      {"38;5;196", Fg(Color::Indexed(196))},
      {"38:5:196", Fg(Color::Indexed(196))},
      {"38:2::10:20:30", Fg(Color::Rgb(10, 20, 30))},
      {"38:2:10:20:30", Fg(Color::Rgb(10, 20, 30))},
      {"38;2;10;20;30", Fg(Color::Rgb(10, 20, 30))},
      // Too few for an indexed colour: the 38 is dropped and 5 turns on slow blink.
      {"38;5", Fg(Color(), kSlowBlink)},
      {"38;2;300;0;0", Fg(Color::Rgb(44, 0, 0))},
      {"4:3", curly},
      // 4 with a sub-parameter out of range does nothing; the 9 is then read on its own.
      {"4:9", Fg(Color(), kStrikethrough)},
      {"4", single},
      {"4:0", Style()},
      {"38;0", Style()},
      {"38:1", Fg(Color::Transparent())},
      {"58:2::1:2:3", ul_color},
      // Colour space forms with a fourth component and the tolerance pair.
      {"48:4::10:20:30:40", bg_cmyk},
      {"48:4::10:20:30:40:7", bg_cmyk},
      {"48:4::10:20:30:40:7:1", bg_cmyk},
      {"48:3::10:20:30", bg_cmy},
      {"38:6::1:2:3:4", rgba},
      // CMY and CMYK have no semicolon form; only the 48 is dropped, then 3 and the rest read.
      {"48;3;1;2;3", Fg(Color(), kItalic | kBold | kFaint)},
      // RGBA needs its fourth component: 6 turns on rapid blink, the empty parameter resets.
      {"38:6::1:2:3", Fg(Color(), kBold | kFaint | kItalic)},
      // Mixed separators are no colour.
      {"38;2:1:2:3", Fg(Color(), kBold | kFaint | kItalic)},
      {"38:2;1;2;3", Fg(Color(), kBold | kFaint | kItalic)},
      {"38;7;1", Fg(Color(), kReverse | kBold)},
      {"38:2::1:2:3;1", Fg(Color::Rgb(1, 2, 3), kBold)},
      {"31;1;91", Fg(BrightRed, kBold)},
      {"97", Fg(BrightWhite)},
      {"1;2;3;5;6;7;8;9", Fg(Color(), 0xFF)},
      {"1;2;22", Style()},
      {"1;;3", Fg(Color(), kItalic)},  // a missing parameter resets
      {"", Style()},
      {"21;26;50;65535", Style()},
  };
  for (const SgrCase& c : cases) {
    EXPECT_EQ(Sgr(c.body), c.want) << "CSI " << c.body << " m";
  }
}

TEST(ReadStyle, ClearsAndResets) {
  Style all;
  all.attrs = 0xFF;
  all.underline = DoubleUnderline;
  all.fg = Red;
  all.bg = Color::Indexed(7);
  all.underline_color = Color::Rgb(1, 1, 1);
  Style s = Sgr("23;24;25;27;28;29;39;49;59", all);
  EXPECT_EQ(s.attrs, kBold | kFaint);
  EXPECT_EQ(s.underline, NoUnderline);
  EXPECT_TRUE(s.fg.IsNone());
  EXPECT_TRUE(s.bg.IsNone());
  EXPECT_TRUE(s.underline_color.IsNone());
  EXPECT_EQ(Sgr("0", all), Style());
  EXPECT_EQ(Sgr("", all), Style());
  EXPECT_EQ(Sgr("42;103", {}).bg, Color(BrightYellow));
}

TEST(ReadStyleColor, UsedCounts) {
  auto count = [](std::vector<Param> ps) {
    Color c = Blue;
    int n = ReadStyleColor(Params(ps), c);
    return std::pair(n, c);
  };
  constexpr int64_t M = HasMoreFlag;
  EXPECT_EQ(count({38 | M, 2 | M, MissingParam | M, 10 | M, 20 | M, 30}),
            std::pair(6, Color::Rgb(10, 20, 30)));
  EXPECT_EQ(count({38 | M, 2 | M, 0 | M, 10 | M, 20 | M, 30 | M, 0}),
            std::pair(7, Color::Rgb(10, 20, 30)));
  EXPECT_EQ(count({38 | M, 2 | M, 0 | M, 10 | M, 20 | M, 30 | M, 0 | M, 5}),
            std::pair(8, Color::Rgb(10, 20, 30)));
  EXPECT_EQ(count({38 | M, 2 | M, 0 | M, 10 | M, 20 | M, 30 | M, 0 | M, 5 | M, 1}),
            std::pair(9, Color::Rgb(10, 20, 30)));
  // A has-more flag with nothing after it is no colour, and the colour is left alone.
  EXPECT_EQ(count({38 | M, 2 | M, 0 | M, 10 | M, 20 | M, 30 | M}), std::pair(0, Color(Blue)));
  EXPECT_EQ(count({38, 2, 1, 2}), std::pair(0, Color(Blue)));
  EXPECT_EQ(count({38}), std::pair(0, Color(Blue)));
  EXPECT_EQ(count({38, MissingParam}), std::pair(2, Color()));
  EXPECT_EQ(count({38, 5, 256 + 17}), std::pair(3, Color::Indexed(17)));
  EXPECT_EQ(count({38, 9, 1, 2, 3}), std::pair(0, Color(Blue)));
}

}  // namespace
}  // namespace vantrel::ansi
