// Turning a cell grid into terminal output: the difference against what the terminal shows,
// cursor placement and SGR pens, in 24-bit colour or the nearest 256-colour entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "term/display/cells.h"

namespace vantrel::display {

enum class ColorMode : uint8_t {
  k256,        // RGB colours as the nearest entry of the 256-colour palette
  kTrueColor,  // RGB colours as 24-bit SGR
};

// The mode the value of COLORTERM asks for: "truecolor" or "24bit" give 24-bit colour.
ColorMode ColorModeFor(std::string_view colorterm);

// The palette entry from 16 to 255 (the colour cube and the grey ramp) nearest to an RGB colour;
// the first 16 are left out because terminals theme them.
uint8_t Nearest256(uint8_t r, uint8_t g, uint8_t b);

// Appends the SGR sequence that sets the pen to style, from a reset.
void AppendSgr(std::string& out, const Style& style, ColorMode mode);

// Keeps what the terminal shows and brings it to a new grid with as little output as it can:
// only changed cells, each placed with an explicit cursor move unless the cursor is known to
// stand there. After a cluster that is not plain ASCII the column is never assumed, so a
// terminal that measures the cluster differently cannot shift the rest of the row.
class Renderer {
 public:
  explicit Renderer(ColorMode mode) : mode_(mode) {}

  ColorMode mode() const { return mode_; }
  // Appends the output that makes the terminal show back.
  void Render(const CellBuffer& back, std::string& out);
  // Forgets what the terminal shows: the next Render clears it and draws every cell.
  void Invalidate() { valid_ = false; }

 private:
  void MoveTo(int x, int y, std::string& out);

  ColorMode mode_;
  CellBuffer front_;
  bool valid_ = false;
  Style pen_;
  bool pen_known_ = false;
  int cx_ = 0;
  int cy_ = 0;
  bool col_known_ = false;
  bool row_known_ = false;
};

}  // namespace vantrel::display
