// Width reflow of a screen: the rows of the scrollback and the grid are joined into logical lines
// by their wrap flags and laid out again at the new width.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "term/vt/screen.h"

namespace vantrel::vt {

namespace {

bool IsEmptyCell(const Cell& c) { return c.IsPlaceholder() || c.IsBlank(); }

// Lays logical lines out into rows of a fixed width and remembers where the cursor went.
class LineLayout {
 public:
  explicit LineLayout(int width) : width_(width), blank_(Cell::Blank()) {
    cur_.assign(static_cast<size_t>(width_), blank_);
  }

  // Lays out one logical line; its cells are moved from. cursor is the cursor's offset in the
  // line, or -1 when the cursor is elsewhere.
  void Add(std::vector<Cell>& line, ptrdiff_t cursor) {
    size_t end = line.size();
    while (end > 0 && IsEmptyCell(line[end - 1])) --end;
    first_row_ = rows_.size();
    col_ = 0;
    bool cursor_placed = cursor < 0;
    const size_t t = cursor < 0 ? 0 : static_cast<size_t>(cursor);
    size_t i = 0;
    while (i < end) {
      if (line[i].IsPlaceholder()) {
        ++i;
        continue;
      }
      const int u = std::max(1, line[i].width());
      if (col_ + u > width_) {
        for (int k = col_; k < width_; ++k) cur_[static_cast<size_t>(k)] = Cell();
        Emit();
      }
      if (!cursor_placed && t >= i && t < i + static_cast<size_t>(u)) {
        cursor_row_ = rows_.size();
        cursor_col_ = std::min(col_ + static_cast<int>(t - i), width_ - 1);
        cursor_placed = true;
      }
      // A unit wider than the whole row has nowhere to go; it only takes up columns. The columns
      // after a wide character are its placeholders, whatever the line held there (a stored line
      // may have lost them to trimming and been padded with blanks instead).
      if (u <= width_) {
        cur_[static_cast<size_t>(col_)] = std::move(line[i]);
        for (int k = 1; k < u; ++k) cur_[static_cast<size_t>(col_ + k)] = Cell();
      }
      col_ += u;
      i += static_cast<size_t>(u);
    }
    if (!cursor_placed) {
      // The cursor stood on a skipped placeholder or after the text: it goes to the end of the
      // text, keeping its distance from a text it was behind. The text ends after its last unit:
      // a wide character at the end reaches over its placeholders, which the trim dropped.
      const size_t text_end = std::max(end, i);
      size_t c = static_cast<size_t>(col_);
      if (t >= text_end) c += t - text_end;
      while (c >= static_cast<size_t>(width_)) {
        Emit();
        c -= static_cast<size_t>(width_);
      }
      cursor_row_ = rows_.size();
      cursor_col_ = static_cast<int>(c);
    }
    Emit();
  }

  std::vector<std::vector<Cell>>& rows() { return rows_; }
  std::vector<bool>& flags() { return flags_; }
  size_t cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }

 private:
  void Emit() {
    flags_.push_back(rows_.size() != first_row_);
    rows_.push_back(std::move(cur_));
    cur_.assign(static_cast<size_t>(width_), blank_);
    col_ = 0;
  }

  const int width_;
  const Cell blank_;
  std::vector<std::vector<Cell>> rows_;
  std::vector<bool> flags_;
  std::vector<Cell> cur_;
  int col_ = 0;
  size_t first_row_ = 0;
  size_t cursor_row_ = 0;
  int cursor_col_ = 0;
};

}  // namespace

Point Screen::ReflowWidth(int width, Point cursor) {
  if (width_ <= 0 || height_ <= 0 || width <= 0 || width == width_) return cursor;
  const size_t old_w = static_cast<size_t>(width_);
  cursor.y = std::clamp(cursor.y, 0, height_ - 1);
  cursor.x = std::max(cursor.x, 0);

  std::vector<Row> history;
  std::vector<bool> history_wraps;
  int64_t evicted_before = 0;
  if (scrollback_) {
    evicted_before = scrollback_->Pushed() - scrollback_->Len();
    scrollback_->TakeAll(history, history_wraps);
  }
  const size_t s = history.size();
  const size_t total = s + static_cast<size_t>(height_);
  const size_t cursor_row = s + static_cast<size_t>(cursor.y);
  auto row_at = [&](size_t k) -> Row& { return k < s ? history[k] : rows_[k - s]; };
  auto flag_at = [&](size_t k) -> bool {
    return k < s ? (k < history_wraps.size() && history_wraps[k]) : wrapped_[k - s];
  };

  LineLayout layout(width);
  std::vector<Cell> line;
  ptrdiff_t line_cursor = -1;
  const Cell blank = Cell::Blank();
  for (size_t k = 0; k < total; ++k) {
    if (k > 0 && !flag_at(k)) {
      layout.Add(line, line_cursor);
      line.clear();
      line_cursor = -1;
    }
    if (k == cursor_row) line_cursor = static_cast<ptrdiff_t>(line.size()) + cursor.x;
    Row& row = row_at(k);
    std::move(row.begin(), row.end(), std::back_inserter(line));
    Row().swap(row);
    if (k + 1 < total && flag_at(k + 1)) {
      // A row that continues onto the next always spans whole rows of the old width, whatever
      // was stored of it.
      const size_t len = std::max(old_w, (line.size() + old_w - 1) / old_w * old_w);
      line.resize(len, blank);
    }
  }
  layout.Add(line, line_cursor);

  std::vector<Row>& out = layout.rows();
  std::vector<bool>& flags = layout.flags();
  const size_t c = layout.cursor_row();
  while (out.size() > c + 1 && std::all_of(out.back().begin(), out.back().end(), IsEmptyCell)) {
    out.pop_back();
    flags.pop_back();
  }
  const size_t r = out.size();
  const size_t h = static_cast<size_t>(height_);
  const size_t v = std::min(r > h ? r - h : 0, c);

  if (scrollback_) {
    const size_t cap = static_cast<size_t>(std::max(scrollback_->MaxLines(), 0));
    const size_t first = v > cap ? v - cap : 0;
    std::vector<Row> kept;
    std::vector<bool> kept_wraps;
    kept.reserve(v - first);
    kept_wraps.reserve(v - first);
    for (size_t i = first; i < v; ++i) {
      Row& row = out[i];
      // Every row keeps the new width in the history. As when rows scroll off, one that a
      // continuation follows is stored whole; the trailing blanks of any other are not stored,
      // and read back as blanks.
      if (i + 1 >= r || !flags[i + 1]) {
        size_t n = row.size();
        while (n > 0 && row[n - 1].IsBlank()) --n;
        row.resize(n);
        if (n * 4 < static_cast<size_t>(width)) row.shrink_to_fit();
      }
      kept.push_back(std::move(row));
      kept_wraps.push_back(flags[i]);
    }
    scrollback_->Replace(std::move(kept), std::move(kept_wraps),
                         evicted_before + static_cast<int64_t>(v), width);
  }

  width_ = width;
  for (size_t k = 0; k < h; ++k) {
    if (v + k < r) {
      rows_[k] = std::move(out[v + k]);
      wrapped_[k] = flags[v + k];
    } else {
      rows_[k].assign(static_cast<size_t>(width_), blank);
      wrapped_[k] = false;
    }
  }
  scroll_ = Bounds();
  cur_.position = {layout.cursor_col(), static_cast<int>(c - v)};
  return cur_.position;
}

}  // namespace vantrel::vt
