// The cell grid of a screen and the editing operations on it.
#include "term/vt/screen.h"

#include <algorithm>
#include <utility>

namespace vantrel::vt {

namespace {

// A wide cell's owner is never further left than this; the bound keeps a scan over a run of
// wrap placeholders short.
constexpr int kMaxCellWidth = 4;

void MakeBlankKeepingStyle(Cell& c, const ansi::Style& style) { c.Set(" ", 1, style, CellLink()); }

}  // namespace

Screen::Screen(int width, int height, const Callbacks* cb)
    : cb_(cb),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      rows_(static_cast<size_t>(height_), Row(static_cast<size_t>(width_), Cell::Blank())),
      scroll_(MakeRect(0, 0, width_, height_)),
      scrollback_(std::make_unique<Scrollback>(kDefaultScrollbackSize)),
      wrapped_(static_cast<size_t>(height_), false) {}

void Screen::Reset() {
  const Cell blank = Cell::Blank();
  for (Row& row : rows_) std::fill(row.begin(), row.end(), blank);
  cur_ = Cursor{};
  saved_ = Cursor{};
  scroll_ = Bounds();
  std::fill(wrapped_.begin(), wrapped_.end(), false);
}

void Screen::Resize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  rows_.resize(static_cast<size_t>(height), Row(static_cast<size_t>(width_), Cell::Blank()));
  for (Row& row : rows_) {
    row.resize(static_cast<size_t>(width), Cell::Blank());
    // A wide cell whose placeholders fell off the new right edge is no longer whole.
    if (width > 0) {
      for (int x = std::max(0, width - kMaxCellWidth); x < width; ++x) {
        Cell& c = row[static_cast<size_t>(x)];
        if (c.width() > 1 && x + c.width() > width) MakeBlankKeepingStyle(c, c.style());
      }
    }
  }
  width_ = width;
  height_ = height;
  wrapped_.resize(static_cast<size_t>(height), false);
  scroll_ = Bounds();
}

const Cell* Screen::CellAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
  return &rows_[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

std::span<const Cell> Screen::RowAt(int y) const {
  if (y < 0 || y >= height_) return {};
  return rows_[static_cast<size_t>(y)];
}

void Screen::BreakWideAt(Row& row, int col) {
  int start;
  const Cell& c = row[static_cast<size_t>(col)];
  if (c.width() > 1) {
    start = col;
  } else if (c.IsPlaceholder()) {
    int p = col - 1;
    const int stop = std::max(-1, col - kMaxCellWidth);
    while (p > stop && row[static_cast<size_t>(p)].IsPlaceholder()) --p;
    if (p <= stop || p < 0) return;
    const Cell& owner = row[static_cast<size_t>(p)];
    if (owner.width() <= 1 || p + owner.width() <= col) return;
    start = p;
  } else {
    return;
  }
  const ansi::Style style = row[static_cast<size_t>(start)].style();
  const int end = std::min(start + row[static_cast<size_t>(start)].width(), width_);
  for (int i = start; i < end; ++i) MakeBlankKeepingStyle(row[static_cast<size_t>(i)], style);
}

void Screen::SplitAt(Row& row, int col) {
  if (col <= 0 || col >= width_) return;
  const Cell& c = row[static_cast<size_t>(col)];
  if (c.IsPlaceholder()) BreakWideAt(row, col);
}

int Screen::PrepareCell(Row& row, int x, int width, const ansi::Style& style) {
  if (width > 1 && x + width > width_) {
    for (int i = x; i < width_; ++i) {
      BreakWideAt(row, i);
      MakeBlankKeepingStyle(row[static_cast<size_t>(i)], style);
    }
    return 0;
  }
  const int end = std::min(x + std::max(width, 1), width_);
  for (int i = x; i < end; ++i) BreakWideAt(row, i);
  for (int i = x + 1; i < end; ++i) row[static_cast<size_t>(i)] = Cell();
  return end;
}

void Screen::SetCell(int x, int y, const Cell& cell) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  Row& row = rows_[static_cast<size_t>(y)];
  if (PrepareCell(row, x, cell.width(), cell.style()) == 0) return;
  row[static_cast<size_t>(x)] = cell;
}

void Screen::SetCell(int x, int y, std::string_view content, int width, const ansi::Style& style,
                     const CellLink& link) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  Row& row = rows_[static_cast<size_t>(y)];
  if (PrepareCell(row, x, width, style) == 0) return;
  row[static_cast<size_t>(x)].Set(content, width, style, link);
}

void Screen::WriteAscii(int x, int y, std::string_view bytes, const ansi::Style& style,
                        const CellLink& link) {
  if (x < 0 || y < 0 || y >= height_) return;
  Row& row = rows_[static_cast<size_t>(y)];
  const size_t n = std::min(bytes.size(), static_cast<size_t>(std::max(width_ - x, 0)));
  Cell* cells = row.data() + x;
  for (size_t i = 0; i < n; ++i) {
    // Only a wide cell or a placeholder can belong to a wider cell.
    if (cells[i].width() != 1) BreakWideAt(row, x + static_cast<int>(i));
    cells[i].SetAscii(bytes[i], style, link);
  }
}

void Screen::FillRow(Row& row, int x0, int x1, const Cell& c) {
  if (x0 >= x1) return;
  SplitAt(row, x0);
  SplitAt(row, x1);
  for (int i = x0; i < x1; ++i) {
    // A wide fill cell would need room of its own; areas are filled cell by cell.
    if (c.width() > 1) {
      const int y = static_cast<int>(&row - rows_.data());
      SetCell(i, y, c);
      i += c.width() - 1;
    } else {
      row[static_cast<size_t>(i)] = c;
    }
  }
}

void Screen::Clear() { ClearArea(Bounds()); }

void Screen::ClearWithScrollback() {
  if (scrollback_) {
    const Cell blank = Cell::Blank();
    for (int y = 0; y < height_; ++y) {
      Row& row = rows_[static_cast<size_t>(y)];
      if (std::any_of(row.begin(), row.end(), [](const Cell& c) { return c.HasText(); })) {
        scrollback_->Take(row, wrapped_[static_cast<size_t>(y)], false);
        row.assign(static_cast<size_t>(width_), blank);
      }
    }
  }
  Clear();
}

void Screen::ClearArea(Rect r) { FillArea(nullptr, r); }

void Screen::FillArea(const Cell* cell, Rect r) {
  const int x0 = std::max(r.min.x, 0), x1 = std::min(r.max.x, width_);
  const int y0 = std::max(r.min.y, 0), y1 = std::min(r.max.y, height_);
  if (x0 >= x1 || y0 >= y1) return;
  const Cell fill = cell ? *cell : Cell::Blank();
  for (int y = y0; y < y1; ++y) FillRow(rows_[static_cast<size_t>(y)], x0, x1, fill);
  if (x0 == 0 && x1 == width_) {
    for (int y = y0; y < y1; ++y) wrapped_[static_cast<size_t>(y)] = false;
  }
}

void Screen::NotifyMove(Point old_pos) {
  if (old_pos != cur_.position && cb_ && cb_->CursorPosition) {
    cb_->CursorPosition(old_pos, cur_.position);
  }
}

void Screen::SetCursor(int x, int y, bool relative_to_margins) {
  const Point old = cur_.position;
  if (relative_to_margins) {
    x = std::clamp(x + scroll_.min.x, scroll_.min.x, std::max(scroll_.min.x, scroll_.max.x - 1));
    y = std::clamp(y + scroll_.min.y, scroll_.min.y, std::max(scroll_.min.y, scroll_.max.y - 1));
  } else {
    x = std::clamp(x, 0, std::max(0, width_ - 1));
    y = std::clamp(y, 0, std::max(0, height_ - 1));
  }
  cur_.position = {x, y};
  NotifyMove(old);
}

void Screen::MoveCursor(int dx, int dy) {
  const Point old = cur_.position;
  int left = scroll_.min.x, right = scroll_.max.x;
  if (old.x >= right) right = width_;
  if (old.x < left) left = 0;
  int x = old.x + dx, y = old.y + dy;
  if (old.y < scroll_.min.y || old.y >= scroll_.max.y) {
    x = std::clamp(x, 0, std::max(0, width_ - 1));
    y = std::clamp(y, 0, std::max(0, height_ - 1));
  } else {
    x = std::clamp(x, left, std::max(left, right - 1));
    y = std::clamp(y, scroll_.min.y, std::max(scroll_.min.y, scroll_.max.y - 1));
  }
  cur_.position = {x, y};
  NotifyMove(old);
}

void Screen::RestoreCursor() {
  const Point old = cur_.position;
  cur_ = saved_;
  // A cursor saved before the screen shrank would otherwise stand outside the grid, where
  // nothing printed would ever show.
  cur_.position.x = std::clamp(cur_.position.x, 0, std::max(0, width_ - 1));
  cur_.position.y = std::clamp(cur_.position.y, 0, std::max(0, height_ - 1));
  NotifyMove(old);
}

void Screen::SetCursorHidden(bool hidden) {
  if (cur_.hidden == hidden) return;
  cur_.hidden = hidden;
  if (cb_ && cb_->CursorVisibility) cb_->CursorVisibility(!hidden);
}

void Screen::SetCursorStyle(int style, bool blink) {
  const bool steady = !blink;
  if (cur_.style == style && cur_.steady == steady) return;
  cur_.style = style;
  cur_.steady = steady;
  if (cb_ && cb_->CursorStyle) cb_->CursorStyle(style, steady);
}

Cell Screen::PenBlank() const {
  return cur_.pen.bg.IsNone() ? Cell::Blank() : Cell::BlankWithBackground(cur_.pen.bg);
}

void Screen::InsertCell(int n) {
  const Point p = cur_.position;
  const int left = scroll_.min.x, right = std::min(scroll_.max.x, width_);
  if (n < 1 || p.y < 0 || p.y >= height_ || p.x < left || p.x >= right) return;
  n = std::min(n, right - p.x);
  Row& row = rows_[static_cast<size_t>(p.y)];
  SplitAt(row, p.x);
  SplitAt(row, right);
  std::rotate(row.begin() + p.x, row.begin() + (right - n), row.begin() + right);
  const Cell blank = PenBlank();
  for (int i = p.x; i < p.x + n; ++i) row[static_cast<size_t>(i)] = blank;
  // A wide cell pushed against the margin lost its placeholders to the rotation.
  for (int i = std::max(p.x + n, right - kMaxCellWidth); i < right; ++i) {
    Cell& c = row[static_cast<size_t>(i)];
    if (c.width() > 1 && i + c.width() > right) MakeBlankKeepingStyle(c, c.style());
  }
}

void Screen::DeleteCell(int n) {
  const Point p = cur_.position;
  const int left = scroll_.min.x, right = std::min(scroll_.max.x, width_);
  if (n < 1 || p.y < 0 || p.y >= height_ || p.x < left || p.x >= right) return;
  n = std::min(n, right - p.x);
  Row& row = rows_[static_cast<size_t>(p.y)];
  SplitAt(row, p.x);
  SplitAt(row, p.x + n);
  SplitAt(row, right);
  std::rotate(row.begin() + p.x, row.begin() + (p.x + n), row.begin() + right);
  const Cell blank = PenBlank();
  for (int i = right - n; i < right; ++i) row[static_cast<size_t>(i)] = blank;
}

bool Screen::InsertLine(int n) {
  const Point p = cur_.position;
  if (n <= 0 || p.y < scroll_.min.y || p.y >= scroll_.max.y || p.x < scroll_.min.x ||
      p.x >= scroll_.max.x) {
    return false;
  }
  const int bottom = std::min(scroll_.max.y, height_);
  n = std::min(n, bottom - p.y);
  const Cell blank = PenBlank();
  if (FullWidthRegion()) {
    std::rotate(rows_.begin() + p.y, rows_.begin() + (bottom - n), rows_.begin() + bottom);
    for (int y = p.y; y < p.y + n; ++y) {
      std::fill(rows_[static_cast<size_t>(y)].begin(), rows_[static_cast<size_t>(y)].end(), blank);
    }
    for (int y = bottom - 1; y >= p.y + n; --y) {
      wrapped_[static_cast<size_t>(y)] = wrapped_[static_cast<size_t>(y - n)];
    }
    for (int y = p.y; y < p.y + n; ++y) wrapped_[static_cast<size_t>(y)] = false;
    return true;
  }
  const int x0 = scroll_.min.x, x1 = std::min(scroll_.max.x, width_);
  for (int y = p.y; y < bottom; ++y) {
    SplitAt(rows_[static_cast<size_t>(y)], x0);
    SplitAt(rows_[static_cast<size_t>(y)], x1);
  }
  for (int y = bottom - 1; y >= p.y + n; --y) {
    std::copy(rows_[static_cast<size_t>(y - n)].begin() + x0,
              rows_[static_cast<size_t>(y - n)].begin() + x1,
              rows_[static_cast<size_t>(y)].begin() + x0);
  }
  for (int y = p.y; y < p.y + n; ++y) FillRow(rows_[static_cast<size_t>(y)], x0, x1, blank);
  return true;
}

bool Screen::DeleteLine(int n) {
  const Point p = cur_.position;
  if (n <= 0 || p.y < scroll_.min.y || p.y >= scroll_.max.y || p.x < scroll_.min.x ||
      p.x >= scroll_.max.x) {
    return false;
  }
  const int bottom = std::min(scroll_.max.y, height_);
  n = std::min(n, bottom - p.y);
  const Cell blank = PenBlank();
  if (FullWidthRegion()) {
    // The rows that leave go to the scrollback by move; their slots come back for refilling.
    if (scrollback_ && p.y == scroll_.min.y) MoveRowsToScrollback(p.y, n);
    std::rotate(rows_.begin() + p.y, rows_.begin() + (p.y + n), rows_.begin() + bottom);
    for (int y = bottom - n; y < bottom; ++y) {
      rows_[static_cast<size_t>(y)].assign(static_cast<size_t>(width_), blank);
    }
    for (int y = p.y; y < bottom - n; ++y) {
      wrapped_[static_cast<size_t>(y)] = wrapped_[static_cast<size_t>(y + n)];
    }
    for (int y = bottom - n; y < bottom; ++y) wrapped_[static_cast<size_t>(y)] = false;
    return true;
  }
  const int x0 = scroll_.min.x, x1 = std::min(scroll_.max.x, width_);
  for (int y = p.y; y < bottom; ++y) {
    SplitAt(rows_[static_cast<size_t>(y)], x0);
    SplitAt(rows_[static_cast<size_t>(y)], x1);
  }
  for (int y = p.y; y < bottom - n; ++y) {
    std::copy(rows_[static_cast<size_t>(y + n)].begin() + x0,
              rows_[static_cast<size_t>(y + n)].begin() + x1,
              rows_[static_cast<size_t>(y)].begin() + x0);
  }
  for (int y = bottom - n; y < bottom; ++y) FillRow(rows_[static_cast<size_t>(y)], x0, x1, blank);
  return true;
}

void Screen::MoveRowsToScrollback(int y, int n) {
  if (!scrollback_ || n <= 0 || y < 0) return;
  const int end = y + std::min(n, height_ - y);
  for (int i = y; i < end; ++i) {
    scrollback_->Take(rows_[static_cast<size_t>(i)], Wrapped(i), Wrapped(i + 1));
  }
}

void Screen::PushRows(int y, int n) {
  if (!scrollback_ || n <= 0 || y < 0) return;
  MoveRowsToScrollback(y, n);
  const int end = y + std::min(n, height_ - y);
  const Cell blank = Cell::Blank();
  for (int i = y; i < end; ++i)
    rows_[static_cast<size_t>(i)].assign(static_cast<size_t>(width_), blank);
}

void Screen::DropTopRows(int n) {
  n = std::min(n, height_);
  if (n <= 0) return;
  std::rotate(rows_.begin(), rows_.begin() + n, rows_.end());
  std::rotate(wrapped_.begin(), wrapped_.begin() + n, wrapped_.end());
  const Cell blank = Cell::Blank();
  for (int y = height_ - n; y < height_; ++y) {
    rows_[static_cast<size_t>(y)].assign(static_cast<size_t>(width_), blank);
    wrapped_[static_cast<size_t>(y)] = false;
  }
}

void Screen::ScrollUp(int n) {
  const Point saved = cur_.position;
  // The line operations act only from inside the region.
  cur_.position = {std::clamp(saved.x + scroll_.min.x, scroll_.min.x,
                              std::max(scroll_.min.x, scroll_.max.x - 1)),
                   scroll_.min.y};
  DeleteLine(n);
  cur_.position = saved;
}

void Screen::ScrollDown(int n) {
  const Point saved = cur_.position;
  cur_.position = {std::clamp(saved.x + scroll_.min.x, scroll_.min.x,
                              std::max(scroll_.min.x, scroll_.max.x - 1)),
                   scroll_.min.y};
  InsertLine(n);
  cur_.position = saved;
}

bool Screen::Wrapped(int y) const {
  if (y < 0 || y >= static_cast<int>(wrapped_.size())) return false;
  return wrapped_[static_cast<size_t>(y)];
}

void Screen::SetWrapped(int y, bool wrapped) {
  if (y < 0 || y >= static_cast<int>(wrapped_.size())) return;
  wrapped_[static_cast<size_t>(y)] = wrapped;
}

}  // namespace vantrel::vt
