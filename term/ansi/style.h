// The pen that SGR sequences change: colours, underline style and attribute bits, and the
// reading of SGR parameters into it, colon and semicolon forms alike.
#pragma once

#include <cstdint>

#include "term/ansi/color.h"
#include "term/ansi/parser.h"

namespace vantrel::ansi {

// Underline styles; the values reach the windows unchanged.
enum UnderlineStyle : uint8_t {
  NoUnderline = 0,
  SingleUnderline = 1,
  DoubleUnderline = 2,
  CurlyUnderline = 3,
  DottedUnderline = 4,
  DashedUnderline = 5,
};

// Attribute bits; the byte reaches the windows unchanged.
inline constexpr uint8_t kBold = 1;
inline constexpr uint8_t kFaint = 2;
inline constexpr uint8_t kItalic = 4;
inline constexpr uint8_t kSlowBlink = 8;
inline constexpr uint8_t kRapidBlink = 16;
inline constexpr uint8_t kReverse = 32;
inline constexpr uint8_t kConceal = 64;
inline constexpr uint8_t kStrikethrough = 128;

struct Style {
  Color fg;
  Color bg;
  Color underline_color;
  uint8_t underline = NoUnderline;
  uint8_t attrs = 0;

  bool IsDefault() const { return *this == Style(); }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

// Reads SGR parameters (CSI ... m) left to right into the pen. No parameters, or 0, resets it.
void ReadStyle(Params params, Style& pen);

// Reads an extended colour from the list that starts at its 38, 48 or 58. Returns the number of
// parameters used up and sets c, or returns 0 and leaves c alone when the list holds no colour.
int ReadStyleColor(Params params, Color& c);

}  // namespace vantrel::ansi
