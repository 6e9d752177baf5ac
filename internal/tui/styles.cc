#include "internal/tui/styles.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vantrel::tui {
namespace {

using display::Color;
using display::Style;
using display::StyleOf;

// The colours of the app window's dark theme, by token.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTokenHex = {{
    {"--bg", "#262320"},
    {"--bg-side", "#181818"},
    {"--bg-bar", "#1c1a17"},
    {"--line", "#3a352f"},
    {"--line-strong", "#46403a"},
    {"--fg", "#e6ddd0"},
    {"--fg-dim", "#a3968a"},
    {"--fg-faint", "#6f665d"},
    {"--sel", "#3d3830"},
    {"--accent", "#d97757"},
    {"--warn", "#d4a458"},
}};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb" to an RGB colour; anything else is the default colour.
Color ParseHex(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return Color();
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = Hex(text[static_cast<size_t>(i) + 1]);
    if (v[i] < 0) return Color();
  }
  return Color::Rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                    static_cast<uint8_t>(v[4] * 16 + v[5]));
}

Color C(std::string_view token) { return Token(token).Color(); }

// Red, green and blue of a colour as Mix reads them.
std::array<double, 3> Channels(const Color& c) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return {-1, -1, -1};
    case Color::Kind::kBasic:
    case Color::Kind::kIndexed: {
      ansi::RGBA32 p = ansi::PaletteColor(c.index());
      return {static_cast<double>(p.r), static_cast<double>(p.g), static_cast<double>(p.b)};
    }
    default: {
      ansi::RGBA64 p = c.RGBA();
      return {static_cast<double>(p.r >> 8), static_cast<double>(p.g >> 8),
              static_cast<double>(p.b >> 8)};
    }
  }
}

}  // namespace

Color Token::Color() const {
  for (auto [name, hex] : kTokenHex) {
    if (name == name_) return ParseHex(hex);
  }
  return display::Color();
}

Styles DefaultStyles() {
  const uint8_t bold = ansi::kBold;
  Styles s;
  s.Text = StyleOf(C("--fg"), C("--bg"));
  s.Dim = StyleOf(C("--fg-faint"), C("--bg"));
  s.Sel = StyleOf(C("--fg"), C("--sel"));
  s.Frame = StyleOf(C("--line-strong"), C("--bg"));
  s.Title = StyleOf(C("--accent"), C("--bg"), bold);
  s.Warn = StyleOf(C("--warn"), C("--bg"), bold);
  s.Field = StyleOf(C("--fg"), C("--line"));
  s.Label = StyleOf(C("--fg"), C("--sel"));
  s.Key = StyleOf(C("--fg"), C("--sel"), bold);
  s.KeyGap = StyleOf(C("--fg-faint"), C("--sel"));
  s.KeyOff = StyleOf(C("--fg-faint"), C("--sel"));
  return s;
}

Styles AppStyles() {
  Styles s = DefaultStyles();
  const Color side = C("--bg-side");
  const Color band = C("--bg");
  s.Text.bg = side;
  s.Dim.bg = side;
  s.Title.bg = side;
  s.Warn.bg = side;
  s.Frame.fg = C("--line-strong");
  s.Frame.bg = side;
  s.Field.bg = C("--line");
  s.Label.bg = band;
  s.Key.bg = band;
  s.KeyGap.fg = C("--line-strong");
  s.KeyGap.bg = band;
  s.KeyOff.fg = Mix(C("--fg-faint"), C("--bg"), 0.6);
  s.KeyOff.bg = band;
  return s;
}

Color Mix(const Color& a, const Color& b, double p) {
  const std::array<double, 3> ca = Channels(a);
  const std::array<double, 3> cb = Channels(b);
  uint8_t out[3];
  for (int i = 0; i < 3; ++i) {
    double d = ca[static_cast<size_t>(i)] * p + cb[static_cast<size_t>(i)] * (1 - p) + 0.5;
    // Only a fraction far outside 0..1 leaves the 32-bit range; the conversion must stay defined.
    if (!(d > -2147483648.0 && d < 2147483648.0)) d = 0;
    const auto v = static_cast<int32_t>(d);
    out[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFF);
  }
  return Color::Rgb(out[0], out[1], out[2]);
}

}  // namespace vantrel::tui
