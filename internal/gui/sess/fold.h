// Folding a terminal's cells to a window of another size. On the main screen, rows the child's
// text wrapped across are joined back into logical lines by their wrap flags, lose their trailing
// blanks and are broken again at the window's width, the cursor carried along; the window sees
// the newest rows. On the alternate screen every row folds on its own and the window sees a
// vertical crop that follows the cursor and can be panned. Scroll-back pages fold the stored
// lines much as the main screen.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/gui/sess/records.h"
#include "term/vt/cell.h"
#include "term/vt/emulator.h"
#include "term/vt/scrollback.h"

namespace vantrel::sess {

// A grid of cells to fold: an emulator's active screen, or a scrollback.
class Cells {
 public:
  virtual ~Cells() = default;
  // The cell at column x of row y, or null.
  virtual const vt::Cell* CellAt(int x, int y) const = 0;
};

class ScreenCells final : public Cells {
 public:
  explicit ScreenCells(const vt::Emulator& em) : em_(em) {}
  const vt::Cell* CellAt(int x, int y) const override { return em_.CellAt(x, y); }

 private:
  const vt::Emulator& em_;
};

// Row y is the scrollback's line y; nothing outside a stored line.
class ScrollbackCells final : public Cells {
 public:
  explicit ScrollbackCells(const vt::Scrollback& sb) : sb_(sb) {}
  const vt::Cell* CellAt(int x, int y) const override { return sb_.CellAt(x, y); }

 private:
  const vt::Scrollback& sb_;
};

// One printed cell of a source grid: a wide character is one reference of width 2, and the
// placeholders after it are never referenced.
struct CellRef {
  int x = 0;
  int y = 0;
  int w = 1;
  friend bool operator==(const CellRef&, const CellRef&) = default;
};
using Refs = std::vector<CellRef>;

// A main-screen logical line: its references after trimming and its first and last source row.
struct LogLine {
  Refs refs;
  int y0 = 0;
  int y1 = 0;
};

// Where a frame row of the alternate screen comes from: the source row (-1 for padding) and the
// source column where the row's piece starts. Mouse positions go through it.
struct FoldRow {
  int py = -1;
  int x0 = 0;
  friend bool operator==(const FoldRow&, const FoldRow&) = default;
};

// The fold state of the alternate screen, kept by a view between frames.
struct Crop {
  int64_t y = 0;      // the first folded row shown: the pan position
  int cx = 0, cy = 0;  // the cursor at the last fold
  int vc = 0, vr = 0;  // the window at the last fold
  int total = 0;       // folded rows at the last fold
  bool seen = false;   // a fold has happened
  std::vector<FoldRow> rows;  // one per frame row
};

// The references of source row y, columns 0 to pc - 1. A column with no cell is a reference of
// width 1.
Refs RowRefs(const Cells& cells, int pc, int y);
// Drops trailing references that are blank (no cell, or empty or a single space in the default
// span style) and not at (cx, cy).
void TrimTail(const Cells& cells, Refs& refs, int cx, int cy);
// The references cut into rows of at most vc cells; a reference wider than vc is a row of its
// own; no references give one empty row.
std::vector<Refs> FoldRefs(const Refs& refs, int vc);
// The screen's rows joined by their wrap flags (untrimmed).
std::vector<LogLine> LogicalLines(const vt::Emulator& em, int pc, int pr);
// The spans of one row, padded with default blanks to cols.
std::vector<Span> SpansOf(const Cells& cells, const Refs& refs, int cols);

// The frame of the emulator's active screen for a window of vc x vr (vc, vr at least 1): the
// main-screen fold, or the alternate screen's through the crop. Gen is left 0, and Base is the
// emulator's own numbering. A main-screen fold empties the crop.
Frame Reflow(const vt::Emulator& em, int vc, int vr, bool cursor_visible, Crop& crop);
// The alternate screen's fold.
Frame Folded(const vt::Emulator& em, int vc, int vr, bool cursor_visible, Crop& crop);
// The scrollback's lines, oldest first, joined by their wrap flags (each stored row trimmed
// first) and folded to vc.
std::vector<Line> FoldScrollback(const vt::Scrollback* sb, int pc, int vc);

// The span fields of a colour: "#rrggbb", the session palette for entries 0 to 15, empty for no
// colour or a fully transparent one.
std::string SpanColor(const ansi::Color& c);

}  // namespace vantrel::sess
