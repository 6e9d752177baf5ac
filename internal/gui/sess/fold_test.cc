#include "internal/gui/sess/fold.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/gui/sess/keys.h"
#include "internal/gui/sess/records.h"

namespace vantrel::sess {
namespace {

}  // namespace

void PrintTo(const Span& s, std::ostream* os) {
  *os << "{t=\"" << s.t << "\" w=" << s.w << (s.d ? " d" : "") << " f=" << s.f << " b=" << s.b
      << " a=" << int{s.a} << " u=" << int{s.u} << " l=" << s.l << "}";
}

namespace {

Span S(std::string t, int w, bool d = false) {
  Span s;
  s.t = std::move(t);
  s.w = w;
  s.d = d;
  return s;
}

std::string Text(const Line& line) {
  std::string t;
  for (const Span& s : line.s) t += s.t;
  return t;
}

std::string Trimmed(const Line& line) {
  std::string t = Text(line);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

int Width(const Line& line) {
  int w = 0;
  for (const Span& s : line.s) w += s.w;
  return w;
}

// A twin fed the bytes; its reply pipe drained so that queries cannot block it.
std::unique_ptr<vt::Emulator> Twin(int pc, int pr, std::string_view bytes) {
  auto em = NewEmulator("view", pc, pr);
  (void)em->WriteString(bytes);
  return em;
}

// --- Records -------------------------------------------------------------------------------------

TEST(RecordsTest, GoldenJSON) {
  Frame main;
  main.cols = 4;
  main.rows = 2;
  Span colored = S("ab", 2);
  colored.f = "#e06c75";
  colored.a = 1;
  Span wide = S("世", 2, true);
  wide.l = "http://x/?a=1&b=<2>";
  Span blank = S("    ", 4);
  main.l = {Line{{colored, wide}, false}, Line{{blank}, true}};
  main.gen = 3;
  main.cur_x = 1;
  main.cur_y = 0;
  main.cur_v = true;
  main.base = 12;

  Frame alt;
  alt.cols = 2;
  alt.rows = 1;
  Span under = S("  ", 2);
  under.b = "#00ff00";
  under.a = 160;
  under.u = 3;
  alt.l = {Line{{under}, false}};
  alt.cur_y = -1;
  alt.alt = true;
  alt.mouse = true;

  Scroll page{100, {Line{{S("hi \"x\"", 6)}, false}, Line{{S("ok", 2)}, true}}, false, 2,
              262144};
  Scroll empty{0, {}, true, 1, 262144};
  Info full{"s1", "셸 1", "/home/x", 80, 24, true, true};
  Info bare{"s2", "bash", "", 80, 24, false, false};

  const std::string got = FrameJSON(main) + "\n" + FrameJSON(alt) + "\n" + ScrollJSON(page) +
                          "\n" + ScrollJSON(empty) + "\n" + InfoJSON(full) + "\n" +
                          InfoJSON(bare) + "\n";
  std::ifstream in(std::string(VANTREL_SESS_TESTDATA) + "/records.jsonl", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(RecordsTest, DecodeKeysAndMouse) {
  auto k = ParseKeyPress(R"({"k":"Enter","c":true,"a":false,"s":true,"n":true})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, (KeyPress{"Enter", true, false, true, true}));
  // Names match as the other end's decoder matches them; null is the empty record.
  EXPECT_EQ(*ParseKeyPress(R"({"K":"a","C":true})"), (KeyPress{"a", true}));
  EXPECT_EQ(*ParseKeyPress("null"), KeyPress{});
  EXPECT_FALSE(ParseKeyPress(R"({"k":1})").has_value());
  EXPECT_FALSE(ParseKeyPress("[]").has_value());
  EXPECT_FALSE(ParseKeyPress("{").has_value());

  auto m = ParseMousePress(R"({"x":3,"y":4,"b":"left","k":"release","c":true,"a":true,"s":true})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MousePress{3, 4, "left", "release", true, true, true}));
  // Positions beyond an int are held at its ends rather than wrapped.
  m = ParseMousePress(R"({"x":99999999999,"y":-99999999999,"b":"none"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->x, std::numeric_limits<int>::max());
  EXPECT_EQ(m->y, std::numeric_limits<int>::min());
  EXPECT_FALSE(ParseMousePress(R"({"x":"3"})").has_value());
  EXPECT_FALSE(ParseMousePress(R"({"x":1.5})").has_value());
}

// --- Folding -------------------------------------------------------------------------------------

struct FoldCase {
  std::string name;
  int pc, pr;
  std::string bytes;
  int vc, vr;
  std::vector<std::string> rows;  // each frame row without trailing blanks
  std::vector<bool> wraps;
  int cur_x, cur_y;
  int64_t base;
};

TEST(FoldTest, MainScreenTable) {
  const std::string a70(70, 'a'), b100(100, 'b');
  const std::vector<FoldCase> cases = {
      {"70 characters at 40 columns", 80, 5, a70 + "\r\n$ ", 40, 4,
       {std::string(40, 'a'), std::string(30, 'a'), "$", ""}, {false, true, false, false}, 2, 2, 0},
      {"a wrapped line joins at 120", 80, 5, b100 + "\r\nnext", 120, 3,
       {b100, "next", ""}, {false, false, false}, 4, 1, 0},
      {"a wrapped line joins, then is cut at 40", 80, 5, b100 + "\r\nnext", 40, 5,
       {std::string(40, 'b'), std::string(40, 'b'), std::string(20, 'b'), "next", ""},
       {false, true, true, false, false}, 4, 3, 0},
      // Erasing the screen keeps the text it held in the scrollback.
      {"the prompt on a cleared screen", 80, 5, "junk\r\n\x1b[H\x1b[2J$ ", 80, 5,
       {"$", "", "", "", ""}, {false, false, false, false, false}, 2, 0, 1},
      {"a wide character that does not fit moves whole", 10, 2, "abcd\xe4\xb8\x96" "e", 5, 3,
       {"abcd", "\xe4\xb8\x96" "e", ""}, {false, true, false}, 3, 1, 0},
      {"a wide character wider than the window is a row of its own", 10, 2,
       "\xe4\xb8\x96" "a", 1, 3, {"\xe4\xb8\x96", "a", " "}, {false, true, true}, 0, 2, 0},
      {"the newest rows, with the base they start at", 10, 5, "1\r\n2\r\n3\r\n4\r\n5", 10, 3,
       {"3", "4", "5"}, {false, false, false}, 1, 2, 2},
      {"scrolled-off lines count in the base", 10, 3, "1\r\n2\r\n3\r\n4\r\n5", 10, 2,
       {"4", "5"}, {false, false}, 1, 1, 3},
      {"empty lines above the cursor stay", 10, 5, "x\r\n\r\n\r\n", 10, 5,
       {"x", "", "", "", ""}, {false, false, false, false, false}, 0, 3, 0},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto em = Twin(c.pc, c.pr, c.bytes);
    Crop crop;
    const Frame f = Reflow(*em, c.vc, c.vr, true, crop);
    EXPECT_EQ(f.cols, c.vc);
    EXPECT_EQ(f.rows, c.vr);
    EXPECT_FALSE(f.alt);
    ASSERT_EQ(f.l.size(), static_cast<size_t>(c.vr));
    std::vector<std::string> rows;
    std::vector<bool> wraps;
    for (const Line& l : f.l) {
      rows.push_back(c.vc == 1 && Trimmed(l).empty() ? Text(l) : Trimmed(l));
      wraps.push_back(l.w);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(wraps, c.wraps);
    EXPECT_EQ(f.cur_x, c.cur_x);
    EXPECT_EQ(f.cur_y, c.cur_y);
    EXPECT_EQ(f.base, c.base);
    EXPECT_TRUE(crop.rows.empty());
    // A row continued by the next ends where its text ends; every other row is the window's
    // width.
    for (size_t i = 0; i < f.l.size(); ++i) {
      const bool continued = i + 1 < f.l.size() && f.l[i + 1].w;
      if (!continued && c.vc > 1) {
        EXPECT_EQ(Width(f.l[i]), c.vc) << "row " << i;
      }
    }
  }
}

TEST(FoldTest, SpansCarryStylesAndKeepColouredBlanks) {
  {
    // Coloured trailing blanks are kept; the row is padded with default blanks after them.
    auto em = Twin(10, 2, "ab\x1b[41m   \x1b[0m\r\n");
    Crop crop;
    const Frame f = Reflow(*em, 10, 2, true, crop);
    Span red = S("   ", 3);
    red.b = "#e06c75";
    EXPECT_EQ(f.l[0].s, (std::vector<Span>{S("ab", 2), red, S("     ", 5)}));
  }
  {
    // Default blanks at the end are not sent: the padding continues the plain span.
    auto em = Twin(10, 2, "ab   \r\n");
    Crop crop;
    const Frame f = Reflow(*em, 10, 2, true, crop);
    EXPECT_EQ(f.l[0].s, (std::vector<Span>{S("ab        ", 10)}));
  }
  {
    auto em = Twin(20, 2,
                   "\x1b[1;4:3;38;5;200;48;2;1;2;3mX\x1b[0m"
                   "\x1b[31mR\x1b[0m\x1b[38;5;1mR\x1b[0m"
                   "\x1b]8;;http://x/\x1b\\L\x1b]8;;\x1b\\"
                   "\xe4\xb8\x96");
    Crop crop;
    const Frame f = Reflow(*em, 8, 1, true, crop);
    const ansi::RGBA32 p200 = ansi::PaletteColor(200);
    Span x = S("X", 1);
    x.f = SpanColor(ansi::Color::Rgb(p200.r, p200.g, p200.b));
    x.b = "#010203";
    x.a = 1;
    x.u = 3;
    // A basic red and indexed entry 1 are the same palette colour: one span.
    Span red = S("RR", 2);
    red.f = "#e06c75";
    Span link = S("L", 1);
    link.l = "http://x/";
    Span wide = S("\xe4\xb8\x96", 2, true);
    EXPECT_EQ(f.l[0].s, (std::vector<Span>{x, red, link, wide, S("  ", 2)}));
  }
  EXPECT_EQ(SpanColor(ansi::Color::Rgba(1, 2, 3, 0)), "");
  EXPECT_EQ(SpanColor(ansi::Color::Rgba(1, 2, 3, 4)), "#010203");
  EXPECT_EQ(SpanColor(ansi::Color()), "");
  EXPECT_EQ(SpanColor(ansi::BrightBlack), "#5a6374");
}

TEST(FoldTest, ScrollbackRowsLoseTheirBlanksBeforeJoining) {
  // "hello " fills the 6 columns and "world" wraps; both scroll off.
  auto em = Twin(6, 2, "hello world\r\n\r\nz");
  ASSERT_EQ(em->GetScrollback()->Len(), 2);
  std::vector<Line> lines = FoldScrollback(em->GetScrollback(), 6, 20);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Trimmed(lines[0]), "helloworld");
  EXPECT_EQ(Width(lines[0]), 20);

  lines = FoldScrollback(em->GetScrollback(), 6, 4);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Text(lines[0]), "hell");
  EXPECT_EQ(Text(lines[1]), "owor");
  EXPECT_EQ(Text(lines[2]), "ld  ");
  EXPECT_EQ((std::vector<bool>{lines[0].w, lines[1].w, lines[2].w}),
            (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(FoldScrollback(nullptr, 6, 4).empty());
}

// An alternate screen of ten rows "r0" .. "r9" and one long row, shown four rows at a time.
TEST(FoldTest, AlternateScreenCrop) {
  std::string draw = "\x1b[?1049h\x1b[H";
  for (int i = 0; i < 10; ++i) draw += "\x1b[" + std::to_string(i + 1) + ";1Hr" + std::to_string(i);
  auto em = Twin(10, 10, draw + "\x1b[1;1H");
  Crop crop;
  Frame f = Folded(*em, 10, 4, true, crop);
  EXPECT_TRUE(f.alt);
  EXPECT_EQ(f.base, 0);
  EXPECT_EQ(Trimmed(f.l[0]), "r0");
  EXPECT_EQ(f.cur_y, 0);
  EXPECT_TRUE(f.cur_v);

  // A pan holds while the cursor stays.
  crop.y += 3;
  f = Folded(*em, 10, 4, true, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r3");
  EXPECT_EQ(f.cur_y, -3);
  EXPECT_FALSE(f.cur_v);
  f = Folded(*em, 10, 4, true, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r3");

  // The cursor moves: the crop follows it.
  (void)em->WriteString("\x1b[2;1H");
  f = Folded(*em, 10, 4, true, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r1");
  EXPECT_EQ(f.cur_y, 0);
  (void)em->WriteString("\x1b[9;1H");
  f = Folded(*em, 10, 4, true, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r6");
  EXPECT_EQ(f.cur_y, 2);

  // A hidden cursor: a new window size shows the bottom, and a pan up holds.
  (void)em->WriteString("\x1b[?25l\x1b[1;1H");
  f = Folded(*em, 10, 3, false, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r7");
  crop.y -= 2;
  f = Folded(*em, 10, 3, false, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r5");
  // A pan beyond the rows is held within them.
  crop.y = 1000;
  f = Folded(*em, 10, 3, false, crop);
  EXPECT_EQ(Trimmed(f.l[0]), "r7");
  EXPECT_EQ(crop.y, 7);

  // Short content sits at the bottom, below padding rows that map nowhere.
  f = Folded(*em, 10, 12, false, crop);
  EXPECT_EQ(Trimmed(f.l[2]), "r0");
  EXPECT_EQ(crop.rows[0], (FoldRow{-1, 0}));
  EXPECT_EQ(crop.rows[2], (FoldRow{0, 0}));
}

TEST(FoldTest, AlternateScreenPiecesMapToTheirSource) {
  // A 100-column row in a 60-column window: two frame rows, the second continuing the first.
  auto em = Twin(100, 3, "\x1b[?1049h\x1b[?1000h\x1b[H" + std::string(60, 'a') +
                             std::string(40, 'b') + "\x1b[3;1H");
  Crop crop;
  const Frame f = Folded(*em, 60, 4, true, crop);
  EXPECT_TRUE(f.mouse);
  EXPECT_EQ(Text(f.l[0]), std::string(60, 'a'));
  EXPECT_FALSE(f.l[0].w);
  EXPECT_EQ(Trimmed(f.l[1]), std::string(40, 'b'));
  EXPECT_TRUE(f.l[1].w);
  EXPECT_EQ(Width(f.l[0]), 60);
  EXPECT_EQ(Width(f.l[1]), 60);
  EXPECT_EQ(crop.rows[1], (FoldRow{0, 60}));
  EXPECT_EQ(crop.rows[3], (FoldRow{2, 0}));
  EXPECT_EQ(f.cur_y, 3);
  EXPECT_TRUE(f.cur_v);
}

}  // namespace
}  // namespace vantrel::sess
