// SGR reading into a pen.
#include "term/ansi/style.h"

namespace vantrel::ansi {

int ReadStyleColor(Params ps, Color& c) {
  const size_t n = ps.size();
  if (n < 2) return 0;
  auto more = [&](size_t i) { return i < n && ps[i].HasMore(); };
  // A component is the parameter's low 8 bits; a missing one is 0.
  auto comp = [&](size_t i) -> uint8_t {
    return i < n ? static_cast<uint8_t>(ps[i].Value(0) & 0xFF) : 0;
  };
  const int type = ps[1].Value(0);
  switch (type) {
    case 0:
      c = Color();
      return 2;
    case 1:
      c = Color::Transparent();
      return 2;
    case 5:
      if (n < 3) return 0;
      c = Color::Indexed(comp(2));
      return 3;
    case 2:
    case 3:
    case 4:
    case 6:
      break;
    default:
      return 0;
  }
  if (n < ((type == 2 || type == 3) ? 5u : 6u)) return 0;

  if (!ps[0].HasMore()) {
    // Semicolon form: 38;2;r;g;b only.
    if (type != 2 || more(1) || more(2) || more(3) || more(4)) return 0;
    c = Color::Rgb(comp(2), comp(3), comp(4));
    return 5;
  }

  if (more(1) && more(2) && more(3) && more(4)) {
    // With a colour space: 38:T:space:a:b:c, then an optional fourth component and the
    // tolerance pair.
    int used;
    if (more(5) && more(6) && more(7) && n >= 9) {
      used = 9;
    } else if (more(5) && more(6) && n >= 8) {
      used = 8;
    } else if (more(5) && n >= 7) {
      used = 7;
    } else if (!more(5) && n >= 6) {
      used = 6;
    } else {
      return 0;
    }
    const bool fourth = used >= 7;
    if (!fourth && (type == 4 || type == 6)) return 0;
    const uint8_t a = comp(3), b = comp(4), d = comp(5), e = fourth ? comp(6) : 0;
    switch (type) {
      case 2:
        c = Color::Rgb(a, b, d);
        break;
      case 3:
        c = Color::Cmyk(a, b, d, 0);
        break;
      case 4:
        c = Color::Cmyk(a, b, d, e);
        break;
      default:
        c = Color::Rgba(a, b, d, e);
        break;
    }
    return used;
  }

  if (type == 2 && more(1) && more(2) && more(3) && !more(4)) {
    c = Color::Rgb(comp(2), comp(3), comp(4));
    return 5;
  }
  return 0;
}

void ReadStyle(Params ps, Style& pen) {
  if (ps.empty()) {
    pen = Style();
    return;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    const Param& p = ps[i];
    const int v = p.Value(0);
    switch (v) {
      case 0:
        pen = Style();
        break;
      case 1:
        pen.attrs |= kBold;
        break;
      case 2:
        pen.attrs |= kFaint;
        break;
      case 3:
        pen.attrs |= kItalic;
        break;
      case 4:
        if (!p.HasMore() || i + 1 >= ps.size()) {
          pen.underline = SingleUnderline;
        } else if (int s = ps[i + 1].Value(0); s >= 0 && s <= 5) {
          pen.underline = static_cast<uint8_t>(s);
          ++i;
        }
        // Any other sub-parameter: the 4 does nothing and the sub-parameter is read next.
        break;
      case 5:
        pen.attrs |= kSlowBlink;
        break;
      case 6:
        pen.attrs |= kRapidBlink;
        break;
      case 7:
        pen.attrs |= kReverse;
        break;
      case 8:
        pen.attrs |= kConceal;
        break;
      case 9:
        pen.attrs |= kStrikethrough;
        break;
      case 22:
        pen.attrs &= static_cast<uint8_t>(~(kBold | kFaint));
        break;
      case 23:
        pen.attrs &= static_cast<uint8_t>(~kItalic);
        break;
      case 24:
        pen.underline = NoUnderline;
        break;
      case 25:
        pen.attrs &= static_cast<uint8_t>(~(kSlowBlink | kRapidBlink));
        break;
      case 27:
        pen.attrs &= static_cast<uint8_t>(~kReverse);
        break;
      case 28:
        pen.attrs &= static_cast<uint8_t>(~kConceal);
        break;
      case 29:
        pen.attrs &= static_cast<uint8_t>(~kStrikethrough);
        break;
      case 38:
      case 48:
      case 58: {
        Color c;
        int used = ReadStyleColor(ps.From(i), c);
        if (used == 0) break;  // only the 38, 48 or 58 itself is used up
        (v == 38 ? pen.fg : v == 48 ? pen.bg : pen.underline_color) = c;
        i += static_cast<size_t>(used) - 1;
        break;
      }
      case 39:
        pen.fg = Color();
        break;
      case 49:
        pen.bg = Color();
        break;
      case 59:
        pen.underline_color = Color();
        break;
      default:
        if (v >= 30 && v <= 37) {
          pen.fg = static_cast<BasicColor>(v - 30);
        } else if (v >= 40 && v <= 47) {
          pen.bg = static_cast<BasicColor>(v - 40);
        } else if (v >= 90 && v <= 97) {
          pen.fg = static_cast<BasicColor>(v - 90 + 8);
        } else if (v >= 100 && v <= 107) {
          pen.bg = static_cast<BasicColor>(v - 100 + 8);
        }
        break;
    }
  }
}

}  // namespace vantrel::ansi
