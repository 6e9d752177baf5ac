// The grid of cells a screen is drawn into: one grapheme cluster per cell with its style, wide
// clusters taking two cells, and the text rules every writer shares (what a cluster shows as and
// how wide it is).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/ansi/style.h"

namespace vantrel::display {

// A colour: none (the terminal's default), a palette entry (Color::Indexed) or an RGB colour.
using Color = ansi::Color;
// A cell style: colours, attribute bits (ansi::kBold ...) and underline settings. The default
// value is the terminal's own default style.
using Style = ansi::Style;

// A style with these colours and attribute bits, the rest as the default style has it.
inline Style StyleOf(Color fg, Color bg = Color(), uint8_t attrs = 0) {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.attrs = attrs;
  return s;
}

// One grapheme cluster as the screen shows it.
struct Cluster {
  std::string_view source;  // the bytes of the text it came from
  std::string_view text;    // what is drawn: source, or U+FFFD in place of a control character
  int width = 0;            // cells: 1 or 2, or 0 for a cluster that is not drawn
};

// The first cluster of s. Cell text never reaches the terminal as a control character: C0, DEL
// and C1 controls and bytes that are not UTF-8 show as U+FFFD, one cell wide. Clusters of no
// width (a combining mark with nothing to combine with, a format character) are not drawn.
Cluster FirstCluster(std::string_view s);

// The cells s takes when drawn: the sum of its clusters' widths.
int StringWidth(std::string_view s);

// What one cell holds, as GetContent reads it.
struct Content {
  std::string text;  // one cluster; empty in the right half of a wide cluster
  Style style;
  int width = 1;  // 1, 2 for a wide cluster's left half, 0 for its right half
};

// A width x height grid. Writes outside it, negative positions too, are ignored; a wide cluster
// cut by an edge leaves a blank in its style in the half that is inside. Overwriting either half
// of a wide cluster blanks the other half, so the grid never holds half a character.
class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height, const Style& fill);

  int Width() const { return w_; }
  int Height() const { return h_; }

  // Changes the size; what fits stays, new cells are blanks in fill.
  void Resize(int width, int height, const Style& fill);
  // Every cell a blank in style.
  void Fill(const Style& style);
  // Draws the clusters of s from (x, y) rightwards; returns the cells they span (StringWidth).
  int Put(int x, int y, std::string_view s, const Style& style);
  // Draws the first cluster of text at (x, y).
  void Set(int x, int y, std::string_view text, const Style& style);
  // The cell at (x, y); a blank in the default style outside the grid.
  Content Get(int x, int y) const;

  // For the renderer: the cell at a position inside the grid.
  struct Cell {
    std::string text;  // empty in a wide cluster's right half
    Style style;
    uint8_t width = 1;
    friend bool operator==(const Cell&, const Cell&) = default;
  };
  const Cell& At(int x, int y) const { return cells_[Index(x, y)]; }

 private:
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x);
  }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
  // Stores one drawable cluster; x may be one left of the grid for a wide cluster.
  void Store(int x, int y, std::string_view text, int width, const Style& style);
  // Puts a blank in the cell, first blanking the other half of a wide cluster it holds part of.
  void Blank(int x, int y, const Style& style);
  void Unhalf(int x, int y);

  int w_ = 0;
  int h_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace vantrel::display
