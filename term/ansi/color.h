// Terminal colours: the basic and indexed colours with the 256-colour palette, direct colours,
// their X text forms, the SGR parameters that select them and the OSC colour reports.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::ansi {

enum BasicColor : uint8_t {
  Black = 0,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  BrightBlack,
  BrightRed,
  BrightGreen,
  BrightYellow,
  BrightBlue,
  BrightMagenta,
  BrightCyan,
  BrightWhite,
};

// A colour with 16-bit channels, as the reports and X colour texts carry them.
struct RGBA64 {
  uint16_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(const RGBA64&, const RGBA64&) = default;
};

// 8-bit red, green, blue and alpha.
struct RGBA32 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend constexpr bool operator==(const RGBA32&, const RGBA32&) = default;
};

// The palette entry n (0-255): the 16 basic colours, the 6x6x6 cube and 24 greys; alpha FF.
RGBA32 PaletteColor(uint8_t n);

// One colour of a pen or of the emulator: none (the terminal's default), a basic colour (0-15),
// an indexed colour (0-255), an 8-bit RGBA colour (the fully transparent colour is RGBA 0) or an
// 8-bit CMYK colour.
class Color {
 public:
  enum class Kind : uint8_t { kNone, kBasic, kIndexed, kRgba, kCmyk };

  constexpr Color() = default;
  constexpr Color(BasicColor c) : kind_(Kind::kBasic), v_{c, 0, 0, 0} {}  // NOLINT
  static constexpr Color Indexed(uint8_t n) { return Color(Kind::kIndexed, n, 0, 0, 0); }
  static constexpr Color Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Color(Kind::kRgba, r, g, b, 0xFF);
  }
  static constexpr Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return Color(Kind::kRgba, r, g, b, a);
  }
  static constexpr Color Cmyk(uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
    return Color(Kind::kCmyk, c, m, y, k);
  }
  static constexpr Color Transparent() { return Color(Kind::kRgba, 0, 0, 0, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsNone() const { return kind_ == Kind::kNone; }
  // The number of a basic or indexed colour.
  constexpr uint8_t index() const { return v_[0]; }
  // The four stored channels: r, g, b, a for RGBA; c, m, y, k for CMYK.
  constexpr const std::array<uint8_t, 4>& channels() const { return v_; }

  // The colour with 16-bit channels: basic and indexed colours through the palette (a basic
  // colour above 15 is opaque black), 8-bit channels widened (x 257), CMYK converted to RGB.
  // No colour gives all zeros.
  RGBA64 RGBA() const;

  friend constexpr bool operator==(const Color&, const Color&) = default;

 private:
  constexpr Color(Kind kind, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
      : kind_(kind), v_{a, b, c, d} {}

  Kind kind_ = Kind::kNone;
  std::array<uint8_t, 4> v_{};
};

// "rgb:rrrr/gggg/bbbb" with four lower-case hex digits per 16-bit channel; empty for no colour.
std::string XRGBColor(const Color& c);

// Reads "#rgb", "#rrggbb", "rgb:r/g/b" and "rgba:r/g/b/a" (hex fields of up to 32 bits; values
// below 256 are taken as they are, larger ones shifted right by 8 bits). Anything else gives no
// colour.
Color XParseColor(std::string_view text);

// OSC 10, 11 and 12 with the colour's "rgb:" text, ended by BEL.
std::string SetForegroundColor(const Color& c);
std::string SetBackgroundColor(const Color& c);
std::string SetCursorColor(const Color& c);

// The SGR parameters that select the colour as foreground, background or underline colour.
std::string ForegroundColorString(const Color& c);
std::string BackgroundColorString(const Color& c);
std::string UnderlineColorString(const Color& c);

}  // namespace vantrel::ansi
