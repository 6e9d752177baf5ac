// One screen of the emulator: a grid of cells with its cursor, saved cursor, scroll region,
// per-row wrap flags and (for the main screen) the scrollback that rows leave into.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/vt/callbacks.h"
#include "term/vt/cell.h"
#include "term/vt/geometry.h"
#include "term/vt/scrollback.h"

namespace vantrel::vt {

struct Cursor {
  ansi::Style pen;  // style of newly printed cells
  CellLink link;    // hyperlink of newly printed cells
  Point position;
  int style = 0;  // 0 block, 1 underline, 2 bar
  bool steady = false;
  bool hidden = false;

  std::string String() const { return position.String(); }
};

class Screen {
 public:
  using Row = std::vector<Cell>;

  // A grid of blank cells with the whole screen as scroll region and a scrollback of the
  // default capacity. cb may be null; it must outlive the screen.
  Screen(int width, int height, const Callbacks* cb);

  int Width() const { return width_; }
  int Height() const { return height_; }
  Rect Bounds() const { return MakeRect(0, 0, width_, height_); }

  // Blank grid, cursor and saved cursor zeroed, region the whole screen, wrap flags dropped;
  // the scrollback stays.
  void Reset();
  // Keeps the top-left content; cells that no longer fit are lost and new ones are blank. The
  // region becomes the whole screen; the cursor is left for the caller to clamp.
  void Resize(int width, int height);

  const Cell* CellAt(int x, int y) const;
  std::span<const Cell> RowAt(int y) const;
  // Writes a cell under the grid's rules: a wide cell turns the columns after it into
  // placeholders, writing over part of a wide cell blanks all of it, and a wide cell that does
  // not fit before the right edge blanks the rest of the row in its style instead.
  void SetCell(int x, int y, const Cell& cell);
  void SetCell(int x, int y, std::string_view content, int width, const ansi::Style& style,
               const CellLink& link);
  // Writes printable ASCII bytes as cells of width 1 from column x of row y on, as SetCell would
  // one by one; the bytes must fit before the right edge.
  void WriteAscii(int x, int y, std::string_view bytes, const ansi::Style& style,
                  const CellLink& link);

  void Clear();
  // Stores every row holding text in the scrollback (top to bottom, with its own wrap flag),
  // then clears the screen.
  void ClearWithScrollback();
  void ClearArea(Rect r);
  // Fills r with cell (blank cells when null); whole-width areas also clear their wrap flags.
  void FillArea(const Cell* cell, Rect r);

  const Cursor& cursor() const { return cur_; }
  Cursor& cursor() { return cur_; }
  Point CursorPosition() const { return cur_.position; }
  // Absolute move, clamped to the screen, or with relative_to_margins into the scroll region
  // counted from its top-left corner. Calls CursorPosition when the position changed.
  void SetCursor(int x, int y, bool relative_to_margins);
  // Relative move clamped by the region's rules.
  void MoveCursor(int dx, int dy);
  // Moves the cursor without telling anyone (used where a move is undone at once).
  void PlaceCursorSilently(Point p) { cur_.position = p; }
  void SaveCursor() { saved_ = cur_; }
  void RestoreCursor();
  const Cursor& SavedCursor() const { return saved_; }
  void SetCursorHidden(bool hidden);
  void SetCursorStyle(int style, bool blink);

  // The blank that erasing and inserting use: it carries the pen's background when set.
  Cell PenBlank() const;

  void InsertCell(int n);
  void DeleteCell(int n);
  bool InsertLine(int n);
  bool DeleteLine(int n);
  void ScrollUp(int n);
  void ScrollDown(int n);

  Rect ScrollRegion() const { return scroll_; }
  void SetScrollRegion(Rect r) { scroll_ = r; }

  bool Wrapped(int y) const;
  void SetWrapped(int y, bool wrapped);

  Scrollback* scrollback() { return scrollback_.get(); }
  const Scrollback* scrollback() const { return scrollback_.get(); }
  void DisableScrollback() { scrollback_.reset(); }

  // Moves rows y .. y+n-1 of the grid into the scrollback with their flags, leaving blank rows;
  // a row whose next row continues it keeps its trailing blanks.
  void PushRows(int y, int n);
  // Removes the top n rows with their wrap flags; blank rows fill in at the bottom.
  void DropTopRows(int n);

  // Re-breaks every line of the scrollback and the grid at a new width (reflow.cc): rows joined
  // by wrap flags are laid out again, wide characters move whole, the cursor stays on its
  // character and its row never leaves for the scrollback. Returns the cursor's new position,
  // which is also where the cursor now stands; the scroll region becomes the whole screen. No-op
  // returning cursor without a grid or when the width is unchanged or not positive.
  Point ReflowWidth(int width, Point cursor);
  // Makes the grid, cursor, saved cursor, scroll region and wrap flags a copy of src's; the
  // scrollback and callbacks stay this screen's own (snapshot.cc).
  void CopyGridFrom(const Screen& src);

 private:
  // Turns a wide cell that covers both col-1 and col into blanks in its style.
  void SplitAt(Row& row, int col);
  // When col belongs to a wide cell, blanks every column of it.
  void BreakWideAt(Row& row, int col);
  void FillRow(Row& row, int x0, int x1, const Cell& c);
  // Readies columns x .. x+width-1 of row for a cell of that width: breaks the wide cells it
  // overlaps and makes the columns after x placeholders. Returns 0 when the cell does not fit
  // (the rest of the row is then blank in style), else the column after the cell.
  int PrepareCell(Row& row, int x, int width, const ansi::Style& style);
  // PushRows without the refill: the rows left behind have no size until the caller assigns
  // them a full row.
  void MoveRowsToScrollback(int y, int n);
  bool FullWidthRegion() const { return scroll_.min.x == 0 && scroll_.max.x == width_; }
  void NotifyMove(Point old_pos);

  const Callbacks* cb_;
  int width_;
  int height_;
  std::vector<Row> rows_;
  Cursor cur_;
  Cursor saved_;
  Rect scroll_;
  std::unique_ptr<Scrollback> scrollback_;
  std::vector<bool> wrapped_;
};

}  // namespace vantrel::vt
