#include "term/display/render.h"

#include <algorithm>
#include <climits>

namespace vantrel::display {
namespace {

void AppendInt(std::string& out, int v) {
  char buf[12];
  int n = 0;
  unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// ";<base>;5;<n>", ";<base>;2;<r>;<g>;<b>" or the short palette forms for the first 16 entries.
// base is 38, 48 or 58.
void AppendColor(std::string& out, const Color& c, int base, ColorMode mode) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return;
    case Color::Kind::kBasic:
    case Color::Kind::kIndexed: {
      const int n = c.index();
      out.push_back(';');
      if (n < 16 && base != 58) {
        AppendInt(out, (n < 8 ? base - 8 : base + 52) + n % 8);
        return;
      }
      AppendInt(out, base);
      out += ";5;";
      AppendInt(out, n);
      return;
    }
    default:
      break;
  }
  ansi::RGBA64 rgba = c.RGBA();
  auto r = static_cast<uint8_t>(rgba.r >> 8);
  auto g = static_cast<uint8_t>(rgba.g >> 8);
  auto b = static_cast<uint8_t>(rgba.b >> 8);
  out.push_back(';');
  AppendInt(out, base);
  if (mode == ColorMode::kTrueColor) {
    out += ";2;";
    AppendInt(out, r);
    out.push_back(';');
    AppendInt(out, g);
    out.push_back(';');
    AppendInt(out, b);
  } else {
    out += ";5;";
    AppendInt(out, Nearest256(r, g, b));
  }
}

}  // namespace

ColorMode ColorModeFor(std::string_view colorterm) {
  return colorterm == "truecolor" || colorterm == "24bit" ? ColorMode::kTrueColor
                                                          : ColorMode::k256;
}

uint8_t Nearest256(uint8_t r, uint8_t g, uint8_t b) {
  int best = 16;
  int best_d = INT_MAX;
  for (int n = 16; n < 256; ++n) {
    ansi::RGBA32 p = ansi::PaletteColor(static_cast<uint8_t>(n));
    const int dr = p.r - r, dg = p.g - g, db = p.b - b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return static_cast<uint8_t>(best);
}

void AppendSgr(std::string& out, const Style& style, ColorMode mode) {
  out += "\x1b[0";
  static constexpr struct {
    uint8_t bit;
    char code;
  } kAttrs[] = {{ansi::kBold, '1'},       {ansi::kFaint, '2'},      {ansi::kItalic, '3'},
                {ansi::kSlowBlink, '5'},  {ansi::kRapidBlink, '6'}, {ansi::kReverse, '7'},
                {ansi::kConceal, '8'},    {ansi::kStrikethrough, '9'}};
  for (const auto& a : kAttrs) {
    if ((style.attrs & a.bit) != 0) {
      out.push_back(';');
      out.push_back(a.code);
    }
  }
  if (style.underline == ansi::SingleUnderline) {
    out += ";4";
  } else if (style.underline != ansi::NoUnderline) {
    out += ";4:";
    AppendInt(out, style.underline);
  }
  AppendColor(out, style.fg, 38, mode);
  AppendColor(out, style.bg, 48, mode);
  if (style.underline != ansi::NoUnderline) AppendColor(out, style.underline_color, 58, mode);
  out.push_back('m');
}

void Renderer::MoveTo(int x, int y, std::string& out) {
  if (row_known_ && col_known_ && cx_ == x && cy_ == y) return;
  out += "\x1b[";
  if (row_known_ && cy_ == y) {
    // Same row: the column alone (CHA).
    AppendInt(out, x + 1);
    out.push_back('G');
  } else {
    AppendInt(out, y + 1);
    out.push_back(';');
    AppendInt(out, x + 1);
    out.push_back('H');
  }
  cx_ = x;
  cy_ = y;
  col_known_ = row_known_ = true;
}

void Renderer::Render(const CellBuffer& back, std::string& out) {
  const int w = back.Width();
  const int h = back.Height();
  if (front_.Width() != w || front_.Height() != h) valid_ = false;
  const bool full = !valid_;
  if (full) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    pen_ = Style{};
    pen_known_ = true;
    cx_ = cy_ = 0;
    col_known_ = row_known_ = true;
    front_.Resize(w, h, Style{});
  }
  for (int y = 0; y < h; ++y) {
    // Cells the terminal may have blanked by itself: overwriting half of a wide character
    // erases its other half, and what it leaves there differs between terminals.
    int force_to = -1;
    for (int x = 0; x < w; ++x) {
      const CellBuffer::Cell& b = back.At(x, y);
      if (b.width == 0) continue;  // drawn with its left half
      const CellBuffer::Cell& f = front_.At(x, y);
      if (!full && x > force_to && f == b) continue;
      if (f.width == 2 && b.width == 1) force_to = std::max(force_to, x + 1);
      if (b.width == 2 && x + 2 < w && front_.At(x + 1, y).width == 2) {
        force_to = std::max(force_to, x + 2);
      }
      MoveTo(x, y, out);
      if (!pen_known_ || pen_ != b.style) {
        AppendSgr(out, b.style, mode_);
        pen_ = b.style;
        pen_known_ = true;
      }
      out += b.text;
      if (b.text.size() == 1 && static_cast<unsigned char>(b.text[0]) < 0x80) {
        cx_ = x + 1;
        // At the last column the cursor stays put or waits to wrap, depending on the terminal.
        col_known_ = cx_ < w;
      } else {
        col_known_ = false;
      }
      front_.Set(x, y, b.text, b.style);
    }
  }
  valid_ = true;
}

}  // namespace vantrel::display
