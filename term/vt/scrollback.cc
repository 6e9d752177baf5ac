// The scrollback ring.
#include "term/vt/scrollback.h"

#include <algorithm>
#include <utility>

namespace vantrel::vt {

Scrollback::Scrollback(int max_lines) : max_lines_(max_lines) {
  if (max_lines_ > 0) ring_.reserve(static_cast<size_t>(std::min(max_lines_, 1000)));
}

Scrollback::Slot& Scrollback::NextSlot() {
  const size_t cap = static_cast<size_t>(max_lines_);
  ++pushed_;
  if (len_ == cap) {
    // Full: the oldest slot becomes the newest, and its storage is reused.
    Slot& s = ring_[head_];
    head_ = (head_ + 1) % cap;
    return s;
  }
  if (ring_.size() < cap && head_ == 0 && len_ == ring_.size()) {
    ++len_;
    return ring_.emplace_back();
  }
  Slot& s = ring_[(head_ + len_) % ring_.size()];
  ++len_;
  return s;
}

namespace {

// The length of row without its trailing placeholder and plain blank cells.
size_t TrimmedLength(std::span<const Cell> row) {
  size_t n = row.size();
  while (n > 0 && (row[n - 1].IsPlaceholder() || row[n - 1].IsBlank())) --n;
  return n;
}

}  // namespace

void Scrollback::Push(std::span<const Cell> row, bool wrap) {
  PushWhole(row.first(TrimmedLength(row)), wrap);
}

void Scrollback::Take(std::vector<Cell>& row, bool wrap, bool whole) {
  if (max_lines_ <= 0) return;
  const size_t n = whole ? row.size() : TrimmedLength(row);
  Slot& s = NextSlot();
  s.wrap = wrap;
  s.width = n;
  if (n * 4 >= row.size()) {
    // A mostly full line takes the row's storage as it is.
    s.cells.swap(row);
    s.cells.resize(n);
    return;
  }
  // A short line is copied, so that the history does not keep a screen width of storage for
  // every short or empty line; the row keeps its own storage.
  if (s.cells.capacity() > 4 * n + 16) {
    std::vector<Cell>(row.begin(), row.begin() + static_cast<ptrdiff_t>(n)).swap(s.cells);
  } else {
    s.cells.assign(row.begin(), row.begin() + static_cast<ptrdiff_t>(n));
  }
}

void Scrollback::PushWhole(std::span<const Cell> row, bool wrap) {
  if (max_lines_ <= 0) return;
  Slot& s = NextSlot();
  s.cells.assign(row.begin(), row.end());
  s.wrap = wrap;
  s.width = row.size();
}

const Cell* Scrollback::CellAt(int x, int i) const {
  if (i < 0 || i >= Len() || x < 0) return nullptr;
  const Slot& s = At(i);
  const size_t col = static_cast<size_t>(x);
  if (col < s.cells.size()) return &s.cells[col];
  static const Cell kBlank = Cell::Blank();
  return col < s.width ? &kBlank : nullptr;
}

std::span<const Cell> Scrollback::Line(int i) const {
  if (i < 0 || i >= Len()) return {};
  return At(i).cells;
}

bool Scrollback::Wrapped(int i) const {
  if (i < 0 || i >= Len()) return false;
  return At(i).wrap;
}

void Scrollback::Clear() {
  ring_.clear();
  head_ = 0;
  len_ = 0;
}

void Scrollback::Replace(std::vector<std::vector<Cell>> lines, std::vector<bool> wraps,
                         int64_t pushed, int width) {
  Clear();
  pushed_ = pushed;
  if (max_lines_ <= 0) return;
  size_t first = lines.size() > static_cast<size_t>(max_lines_)
                     ? lines.size() - static_cast<size_t>(max_lines_)
                     : 0;
  ring_.reserve(lines.size() - first);
  for (size_t i = first; i < lines.size(); ++i) {
    const size_t len = std::max(lines[i].size(), static_cast<size_t>(std::max(width, 0)));
    ring_.push_back(Slot{std::move(lines[i]), i < wraps.size() && wraps[i], len});
  }
  len_ = ring_.size();
}

void Scrollback::TakeAll(std::vector<std::vector<Cell>>& lines, std::vector<bool>& wraps) {
  lines.reserve(lines.size() + len_);
  wraps.reserve(wraps.size() + len_);
  for (size_t i = 0; i < len_; ++i) {
    Slot& s = ring_[(head_ + i) % ring_.size()];
    lines.push_back(std::move(s.cells));
    wraps.push_back(s.wrap);
  }
  Clear();
}

}  // namespace vantrel::vt
