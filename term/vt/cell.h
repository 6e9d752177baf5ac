// Cells of a terminal screen: one grapheme cluster with its width, style and hyperlink, plus the
// two cells every screen operation is written in terms of (the blank and the placeholder).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "term/ansi/style.h"

namespace vantrel::vt {

// A hyperlink (OSC 8): the URL and its parameters.
struct Link {
  std::string url;
  std::string params;
  friend bool operator==(const Link&, const Link&) = default;
};

namespace detail {

// What few cells have, kept out of line so that a cell stays small: a hyperlink and a cluster
// too long for the cell's own bytes. Immutable once made; cells, cursors and copies of them share
// it by reference count (atomic, because copies of cells may leave the owner's lock).
struct CellExtra {
  std::atomic<int32_t> refs{1};
  Link link;
  std::string text;  // a long cluster; empty when the record only carries a link

  static void Ref(CellExtra* e) { e->refs.fetch_add(1, std::memory_order_relaxed); }
  static void Unref(CellExtra* e) {
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
  }
};

}  // namespace detail

// A hyperlink as the cursor holds it and the cells printed under it share it; null when none.
class CellLink {
 public:
  CellLink() = default;
  // Null when both the URL and the parameters are empty.
  static CellLink Make(std::string url, std::string params) {
    CellLink l;
    if (url.empty() && params.empty()) return l;
    l.p_ = new detail::CellExtra;
    l.p_->link = Link{std::move(url), std::move(params)};
    return l;
  }
  CellLink(const CellLink& o) : p_(o.p_) {
    if (p_) detail::CellExtra::Ref(p_);
  }
  CellLink(CellLink&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CellLink& operator=(CellLink o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~CellLink() {
    if (p_) detail::CellExtra::Unref(p_);
  }

  // The link, or null.
  const Link* get() const { return p_ ? &p_->link : nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  friend class Cell;
  detail::CellExtra* p_ = nullptr;
};

// One column of a screen. 32 bytes: the style inline, clusters of up to kInlineBytes bytes
// inline, and a shared out-of-line record for a hyperlink or a longer cluster.
class Cell {
 public:
  static constexpr size_t kInlineBytes = 5;

  // The placeholder: no content, width 0, default style, no link.
  Cell() = default;
  Cell(const Cell& o) : extra_(o.extra_), v_(o.v_) {
    if (extra_) detail::CellExtra::Ref(extra_);
  }
  Cell(Cell&& o) noexcept : extra_(std::exchange(o.extra_, nullptr)), v_(o.v_) {}
  Cell& operator=(const Cell& o) {
    if (extra_ != o.extra_) {
      if (o.extra_) detail::CellExtra::Ref(o.extra_);
      if (extra_) detail::CellExtra::Unref(extra_);
      extra_ = o.extra_;
    }
    v_ = o.v_;
    return *this;
  }
  Cell& operator=(Cell&& o) noexcept {
    if (this != &o) {
      if (extra_) detail::CellExtra::Unref(extra_);
      extra_ = std::exchange(o.extra_, nullptr);
      v_ = o.v_;
    }
    return *this;
  }
  ~Cell() {
    if (extra_) detail::CellExtra::Unref(extra_);
  }

  // One space of width 1 in the default style.
  static Cell Blank() {
    Cell c;
    c.v_.width = 1;
    c.v_.len = 1;
    c.v_.text[0] = ' ';
    return c;
  }
  // The blank that erasing and inserting use under a pen: it carries the pen's background only.
  static Cell BlankWithBackground(const ansi::Color& bg) {
    Cell c = Blank();
    c.v_.style.bg = bg;
    return c;
  }

  // One grapheme cluster as UTF-8; empty in a placeholder.
  std::string_view content() const {
    return v_.len == kLong ? std::string_view(extra_->text) : std::string_view(v_.text, v_.len);
  }
  // Columns taken: 1, 2 for wide characters, 0 in a placeholder.
  int width() const { return v_.width; }
  const ansi::Style& style() const { return v_.style; }
  // The hyperlink, or null.
  const Link* link() const { return extra_ && HasLinkIn(*extra_) ? &extra_->link : nullptr; }
  bool HasLink() const { return link() != nullptr; }

  void set_width(int w) { v_.width = static_cast<uint8_t>(w < 0 ? 0 : w > 255 ? 255 : w); }
  void set_content(std::string_view text);
  void set_link(const CellLink& link);

  // The whole cell at once: content, width, style and link.
  void Set(std::string_view text, int width, const ansi::Style& style, const CellLink& link) {
    if (extra_ == link.p_ && text.size() <= kInlineBytes) {
      SetInline(text);
    } else {
      SetSlow(text, link);
    }
    set_width(width);
    v_.style = style;
  }
  // A printable ASCII byte of width 1: the printing fast path.
  void SetAscii(char b, const ansi::Style& style, const CellLink& link) {
    if (extra_ != link.p_) {
      if (link.p_) detail::CellExtra::Ref(link.p_);
      if (extra_) detail::CellExtra::Unref(extra_);
      extra_ = link.p_;
    }
    v_.text[0] = b;
    std::memset(v_.text + 1, 0, kInlineBytes - 1);
    v_.len = 1;
    v_.width = 1;
    v_.style = style;
  }

  // Every field empty: the columns after a wide character's first, and what a wrap clears.
  bool IsPlaceholder() const { return SameAs(Plain{}); }
  // Equal to Blank().
  bool IsBlank() const { return SameAs(kBlank); }
  // Neither empty nor a single space, whatever the style.
  bool HasText() const {
    std::string_view c = content();
    return !c.empty() && !(c.size() == 1 && c[0] == ' ');
  }

  friend bool operator==(const Cell& a, const Cell& b) {
    if (a.v_.width != b.v_.width || a.content() != b.content() ||
        !SameBytes(a.v_.style, b.v_.style)) {
      return false;
    }
    const Link* al = a.link();
    const Link* bl = b.link();
    if ((al == nullptr) != (bl == nullptr)) return false;
    return al == nullptr || al == bl || *al == *bl;
  }

 private:
  static constexpr uint8_t kLong = 0xFF;  // len when the cluster lives in extra_->text

  // Everything but the out-of-line record; copied and compared as plain bytes.
  struct Plain {
    ansi::Style style;
    uint8_t width = 0;
    uint8_t len = 0;
    char text[kInlineBytes] = {};
  };
  static_assert(std::has_unique_object_representations_v<Plain>,
                "cells are compared byte for byte");
  static constexpr Plain kBlank = {ansi::Style{}, 1, 1, {' ', 0, 0, 0, 0}};

  template <typename T>
  static bool SameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  }
  // Equal to a cell of these fields without a link. Unused inline bytes are always zero (see
  // SetInline), so equal cells have equal bytes.
  bool SameAs(const Plain& p) const {
    return SameBytes(v_, p) && (extra_ == nullptr || !HasLinkIn(*extra_));
  }
  static bool HasLinkIn(const detail::CellExtra& e) {
    return !e.link.url.empty() || !e.link.params.empty();
  }
  // text may point into this cell's own bytes.
  void SetInline(std::string_view text) {
    char bytes[kInlineBytes] = {};
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    std::memcpy(v_.text, bytes, kInlineBytes);
    v_.len = static_cast<uint8_t>(text.size());
  }
  void SetSlow(std::string_view text, const CellLink& link);

  detail::CellExtra* extra_ = nullptr;
  Plain v_;
};

static_assert(sizeof(Cell) == 32, "a cell is meant to fill half a cache line");

}  // namespace vantrel::vt
