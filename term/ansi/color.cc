// Colours, the palette, X colour texts and SGR colour parameters.
#include "term/ansi/color.h"

#include <cstdio>
#include <optional>

namespace vantrel::ansi {
namespace {

constexpr std::array<RGBA32, 256> BuildPalette() {
  std::array<RGBA32, 256> p{};
  constexpr uint8_t kBasic[16][3] = {
      {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
      {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
      {0x80, 0x80, 0x80}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
      {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
  };
  for (int i = 0; i < 16; ++i) p[i] = {kBasic[i][0], kBasic[i][1], kBasic[i][2], 0xFF};
  constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  for (int r = 0; r < 6; ++r) {
    for (int g = 0; g < 6; ++g) {
      for (int b = 0; b < 6; ++b) {
        p[16 + 36 * r + 6 * g + b] = {kLevels[r], kLevels[g], kLevels[b], 0xFF};
      }
    }
  }
  for (int k = 0; k < 24; ++k) {
    auto v = static_cast<uint8_t>(8 + 10 * k);
    p[232 + k] = {v, v, v, 0xFF};
  }
  return p;
}

constexpr std::array<RGBA32, 256> kPalette = BuildPalette();

RGBA64 Widen(RGBA32 c) {
  return {static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257),
          static_cast<uint16_t>(c.b * 257), static_cast<uint16_t>(c.a * 257)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of up to 32 bits; empty text and overflow fail.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// An X colour field: small values as they are, larger ones by their high byte.
uint8_t FieldByte(uint32_t v) { return static_cast<uint8_t>(v < 256 ? v : v >> 8); }

std::optional<Color> ParseFields(std::string_view s, int want) {
  uint8_t out[4] = {0, 0, 0, 0xFF};
  for (int i = 0; i < want; ++i) {
    size_t slash = s.find('/');
    bool last = i == want - 1;
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    auto v = ParseHex32(s.substr(0, slash));
    if (!v) return std::nullopt;
    out[i] = FieldByte(*v);
    if (!last) s.remove_prefix(slash + 1);
  }
  return Color::Rgba(out[0], out[1], out[2], out[3]);
}

// A 16-bit channel as an SGR component: small values as they are, larger ones by their high
// byte.
std::string Component(uint16_t v) { return std::to_string(v < 256 ? v : v >> 8); }

std::string DirectColor(const char* lead, const Color& c) {
  RGBA64 v = c.RGBA();
  return std::string(lead) + ";2;" + Component(v.r) + ";" + Component(v.g) + ";" + Component(v.b);
}

std::string ColorReport(const char* number, const Color& c) {
  return std::string("\x1b]") + number + ";" + XRGBColor(c) + "\x07";
}

}  // namespace

RGBA32 PaletteColor(uint8_t n) { return kPalette[n]; }

RGBA64 Color::RGBA() const {
  switch (kind_) {
    case Kind::kNone:
      return {};
    case Kind::kBasic:
      if (v_[0] > 15) return {0, 0, 0, 0xFFFF};
      return Widen(kPalette[v_[0]]);
    case Kind::kIndexed:
      return Widen(kPalette[v_[0]]);
    case Kind::kRgba:
      return Widen({v_[0], v_[1], v_[2], v_[3]});
    case Kind::kCmyk: {
      uint32_t w = 0xFFFF - uint32_t{v_[3]} * 0x101;
      auto channel = [w](uint8_t x) {
        return static_cast<uint16_t>((0xFFFF - uint32_t{x} * 0x101) * w / 0xFFFF);
      };
      return {channel(v_[0]), channel(v_[1]), channel(v_[2]), 0xFFFF};
    }
  }
  return {};
}

std::string XRGBColor(const Color& c) {
  if (c.IsNone()) return "";
  RGBA64 v = c.RGBA();
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb:%04x/%04x/%04x", v.r, v.g, v.b);
  return buf;
}

Color XParseColor(std::string_view text) {
  if (text.starts_with('#')) {
    std::string_view hex = text.substr(1);
    for (char c : hex) {
      if (HexDigit(c) < 0) return {};
    }
    if (hex.size() == 3) {
      auto d = [&](int i) { return static_cast<uint8_t>(HexDigit(hex[i]) * 17); };
      return Color::Rgb(d(0), d(1), d(2));
    }
    if (hex.size() == 6) {
      auto d = [&](int i) {
        return static_cast<uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
      };
      return Color::Rgb(d(0), d(1), d(2));
    }
    return {};
  }
  if (text.starts_with("rgb:")) return ParseFields(text.substr(4), 3).value_or(Color());
  if (text.starts_with("rgba:")) return ParseFields(text.substr(5), 4).value_or(Color());
  return {};
}

std::string SetForegroundColor(const Color& c) { return ColorReport("10", c); }
std::string SetBackgroundColor(const Color& c) { return ColorReport("11", c); }
std::string SetCursorColor(const Color& c) { return ColorReport("12", c); }

std::string ForegroundColorString(const Color& c) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return "39";
    case Color::Kind::kBasic:
      if (c.index() < 8) return std::to_string(30 + c.index());
      if (c.index() < 16) return std::to_string(90 + c.index() - 8);
      return "39";
    case Color::Kind::kIndexed:
      return "38;5;" + std::to_string(c.index());
    default:
      return DirectColor("38", c);
  }
}

std::string BackgroundColorString(const Color& c) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return "49";
    case Color::Kind::kBasic:
      if (c.index() < 8) return std::to_string(40 + c.index());
      if (c.index() < 16) return std::to_string(100 + c.index() - 8);
      return "49";
    case Color::Kind::kIndexed:
      return "48;5;" + std::to_string(c.index());
    default:
      return DirectColor("48", c);
  }
}

std::string UnderlineColorString(const Color& c) {
  switch (c.kind()) {
    case Color::Kind::kNone:
      return "59";
    case Color::Kind::kBasic:
    case Color::Kind::kIndexed:
      return "58;5;" + std::to_string(c.index());
    default:
      return DirectColor("58", c);
  }
}

}  // namespace vantrel::ansi
