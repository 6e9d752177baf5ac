#include "term/display/cells.h"

#include <algorithm>

#include "base/text.h"
#include "term/ansi/width.h"

namespace vantrel::display {
namespace {

constexpr std::string_view kReplacement = "\uFFFD";

// Controls are clusters of their own under the segmentation rules (CR LF being the one pair), so
// looking at the first character is enough.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

}  // namespace

Cluster FirstCluster(std::string_view s) {
  if (s.empty()) return {};
  ansi::GraphemeCluster g = ansi::FirstGraphemeCluster(s, ansi::GraphemeWidth);
  base::text::DecodedRune first = base::text::DecodeRune(g.cluster);
  bool invalid = first.rune == base::text::kRuneError && first.size == 1;
  if (invalid || IsControl(first.rune)) return {g.cluster, kReplacement, 1};
  return {g.cluster, g.cluster, g.width};
}

int StringWidth(std::string_view s) {
  int w = 0;
  while (!s.empty()) {
    Cluster c = FirstCluster(s);
    w += c.width;
    s.remove_prefix(c.source.size());
  }
  return w;
}

CellBuffer::CellBuffer(int width, int height, const Style& fill) { Resize(width, height, fill); }

void CellBuffer::Resize(int width, int height, const Style& fill) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  std::vector<Cell> next(static_cast<size_t>(width) * static_cast<size_t>(height),
                         Cell{" ", fill, 1});
  for (int y = 0; y < std::min(h_, height); ++y) {
    for (int x = 0; x < std::min(w_, width); ++x) {
      next[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          cells_[Index(x, y)];
    }
  }
  cells_ = std::move(next);
  w_ = width;
  h_ = height;
  // A wide cluster whose right half was cut off becomes a blank.
  if (w_ > 0) {
    for (int y = 0; y < h_; ++y) {
      Cell& last = cells_[Index(w_ - 1, y)];
      if (last.width == 2) last = Cell{" ", last.style, 1};
    }
  }
}

void CellBuffer::Fill(const Style& style) {
  for (Cell& c : cells_) c = Cell{" ", style, 1};
}

int CellBuffer::Put(int x, int y, std::string_view s, const Style& style) {
  const int start = x;
  while (!s.empty()) {
    Cluster c = FirstCluster(s);
    s.remove_prefix(c.source.size());
    if (c.width == 0) continue;
    Store(x, y, c.text, c.width, style);
    x += c.width;
  }
  return x - start;
}

void CellBuffer::Set(int x, int y, std::string_view text, const Style& style) {
  Cluster c = FirstCluster(text);
  if (c.width == 0) return;
  Store(x, y, c.text, c.width, style);
}

Content CellBuffer::Get(int x, int y) const {
  if (!Inside(x, y)) return Content{" ", Style{}, 1};
  const Cell& c = At(x, y);
  return Content{c.text, c.style, c.width};
}

void CellBuffer::Store(int x, int y, std::string_view text, int width, const Style& style) {
  if (y < 0 || y >= h_) return;
  if (width == 1) {
    if (x < 0 || x >= w_) return;
    Unhalf(x, y);
    Cell& c = cells_[Index(x, y)];
    c.text.assign(text);
    c.style = style;
    c.width = 1;
    return;
  }
  // A wide cluster: both halves inside, or a blank in the one half that is.
  if (x == -1) {
    if (w_ > 0) Blank(0, y, style);
    return;
  }
  if (x < 0 || x >= w_) return;
  if (x == w_ - 1) {
    Blank(x, y, style);
    return;
  }
  Unhalf(x, y);
  Unhalf(x + 1, y);
  Cell& left = cells_[Index(x, y)];
  left.text.assign(text);
  left.style = style;
  left.width = 2;
  Cell& right = cells_[Index(x + 1, y)];
  right.text.clear();
  right.style = style;
  right.width = 0;
}

void CellBuffer::Blank(int x, int y, const Style& style) {
  Unhalf(x, y);
  cells_[Index(x, y)] = Cell{" ", style, 1};
}

void CellBuffer::Unhalf(int x, int y) {
  Cell& c = cells_[Index(x, y)];
  if (c.width == 0 && x > 0) {
    Cell& left = cells_[Index(x - 1, y)];
    left = Cell{" ", left.style, 1};
  } else if (c.width == 2 && x + 1 < w_) {
    Cell& right = cells_[Index(x + 1, y)];
    right = Cell{" ", right.style, 1};
  }
}

}  // namespace vantrel::display
