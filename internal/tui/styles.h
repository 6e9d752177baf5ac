// The cell styles both terminal UIs draw with, built from the colour tokens of the app window's
// dark theme, the colour blend between two colours, and the style of QR code lines.
#pragma once

#include <string_view>

#include "term/display/cells.h"

namespace vantrel::tui {

// A colour token: the name of one of the theme's colours, such as "--bg" or "--accent".
class Token {
 public:
  constexpr Token(std::string_view name) : name_(name) {}  // NOLINT: tokens are written as text
  constexpr std::string_view name() const { return name_; }
  // The token's RGB colour; the terminal's default colour for a name the theme does not have.
  display::Color Color() const;

 private:
  std::string_view name_;
};

// The eleven cell styles of the kit, copied into every drawing call.
struct Styles {
  display::Style Text;    // body text of frames and overlays, the ground of segment rows
  display::Style Dim;     // descriptions and other secondary text
  display::Style Sel;     // the selected row; with bold, an overlay's focused button
  display::Style Frame;   // borders and rules
  display::Style Title;   // the title in a box's top border
  display::Style Warn;    // the strip above the key bar, and warnings
  display::Style Field;   // input fields
  display::Style Label;   // key-bar cells and their labels
  display::Style Key;     // key names in the key bar
  display::Style KeyGap;  // the separator between key-bar cells
  display::Style KeyOff;  // name and label of a key that is switched off
};

// The base set: each style the default style with a foreground, a background and, for Title,
// Warn and Key, bold.
Styles DefaultStyles();
// The set the terminal UIs use: DefaultStyles on the side background, the key bar on the band
// colour and fields on the line colour.
Styles AppStyles();

// a blended with b: p of a and 1 - p of b, channel by channel, rounded half up. A palette colour
// counts as the RGB value of its palette entry, the terminal's default colour as -1 per
// channel; the result keeps the low 8 bits of each channel.
display::Color Mix(const display::Color& a, const display::Color& b, double p);

// QR code lines: palette black on palette white, so that dark modules print black on white
// whatever the theme.
inline const display::Style QRStyle = display::StyleOf(display::Color::Indexed(0),
                                                       display::Color::Indexed(15));

}  // namespace vantrel::tui
