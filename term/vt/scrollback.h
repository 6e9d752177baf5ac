// The lines that scroll off the top of a screen, kept in a ring of bounded capacity so that a
// full scrollback takes a new line by overwriting its oldest slot instead of shifting the rest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "term/vt/cell.h"

namespace vantrel::vt {

inline constexpr int kDefaultScrollbackSize = 10000;

class Scrollback {
 public:
  explicit Scrollback(int max_lines = kDefaultScrollbackSize);

  // Appends a copy of row without its trailing placeholder and plain blank cells; wrap says the
  // line continues the one before it. Nothing happens when the capacity is 0 or less.
  void Push(std::span<const Cell> row, bool wrap);
  // Appends a copy of the whole row, trailing blanks included (a row that a continuation
  // follows keeps its full width).
  void PushWhole(std::span<const Cell> row, bool wrap);
  // Push or PushWhole (whole) without copying a mostly full row: the line takes row's storage,
  // and row gets the storage of an evicted line, or none. The caller refills row either way.
  void Take(std::vector<Cell>& row, bool wrap, bool whole);

  // Number of lines held; line 0 is the oldest.
  int Len() const { return static_cast<int>(len_); }
  int MaxLines() const { return max_lines_; }
  // Lines appended since creation, evicted ones included.
  int64_t Pushed() const { return pushed_; }

  // The cell at column x of line i, or null outside the line. A line that Replace stored reads
  // as blank cells up to the width it was given, past the cells Line returns.
  const Cell* CellAt(int x, int i) const;
  // The stored cells of line i (without the blank tail of a replaced line).
  std::span<const Cell> Line(int i) const;
  // The wrap flag of line i; false for a line that does not exist.
  bool Wrapped(int i) const;

  // Drops every line; Pushed() is unchanged.
  void Clear();

  // Replaces every line at once (the width reflow rebuilds the history): lines oldest first,
  // their flags, and the new count of lines ever appended. Lines beyond the capacity are dropped
  // from the front. A line stored shorter than width reads as blank cells up to width through
  // CellAt: the reflow's rows are all as wide as the screen, but their trailing blanks need no
  // memory.
  void Replace(std::vector<std::vector<Cell>> lines, std::vector<bool> wraps, int64_t pushed,
               int width = 0);
  // Moves every line out, oldest first, with its flag, and leaves the scrollback empty;
  // Pushed() is unchanged.
  void TakeAll(std::vector<std::vector<Cell>>& lines, std::vector<bool>& wraps);

 private:
  struct Slot {
    std::vector<Cell> cells;
    bool wrap = false;
    // The line's length in cells: those past cells.size() are plain blanks. Only Replace makes
    // it longer than the stored cells.
    size_t width = 0;
  };
  Slot& NextSlot();
  const Slot& At(int i) const { return ring_[(head_ + static_cast<size_t>(i)) % ring_.size()]; }

  int max_lines_;
  std::vector<Slot> ring_;  // grows to max_lines_ and then wraps around
  size_t head_ = 0;         // slot of the oldest line
  size_t len_ = 0;
  int64_t pushed_ = 0;
};

}  // namespace vantrel::vt
