// Cells of a terminal screen: one grapheme cluster with its width, style and hyperlink, plus the
// two cells every screen operation is written in terms of (the blank and the placeholder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::vt {

// A colour of a cell or pen. kNone is the terminal's default colour; kBasic (0-15) and kIndexed
// (0-255) point into the palette; kRGBA and kCMYK hold 8-bit components in c; kTransparent is the
// fully transparent colour of SGR 38;1.
struct Color {
  enum class Kind : uint8_t { kNone, kBasic, kIndexed, kRGBA, kCMYK, kTransparent };
  Kind kind = Kind::kNone;
  uint8_t c[4] = {0, 0, 0, 0};

  static Color Basic(uint8_t n) { return Color{Kind::kBasic, {n, 0, 0, 0}}; }
  static Color Indexed(uint8_t n) { return Color{Kind::kIndexed, {n, 0, 0, 0}}; }
  static Color RGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
    return Color{Kind::kRGBA, {r, g, b, a}};
  }
  bool IsSet() const { return kind != Kind::kNone; }
  friend bool operator==(const Color& a, const Color& b) {
    return a.kind == b.kind && a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2] &&
           a.c[3] == b.c[3];
  }
};

// Attribute bits of a style; the byte travels to the windows unchanged.
inline constexpr uint8_t kAttrBold = 1;
inline constexpr uint8_t kAttrFaint = 2;
inline constexpr uint8_t kAttrItalic = 4;
inline constexpr uint8_t kAttrBlink = 8;
inline constexpr uint8_t kAttrRapidBlink = 16;
inline constexpr uint8_t kAttrReverse = 32;
inline constexpr uint8_t kAttrConceal = 64;
inline constexpr uint8_t kAttrStrikethrough = 128;

// Underline styles.
inline constexpr uint8_t kUnderlineNone = 0;
inline constexpr uint8_t kUnderlineSingle = 1;
inline constexpr uint8_t kUnderlineDouble = 2;
inline constexpr uint8_t kUnderlineCurly = 3;
inline constexpr uint8_t kUnderlineDotted = 4;
inline constexpr uint8_t kUnderlineDashed = 5;

struct Style {
  Color fg;
  Color bg;
  Color underline_color;
  uint8_t underline = kUnderlineNone;
  uint8_t attrs = 0;

  bool IsDefault() const {
    return !fg.IsSet() && !bg.IsSet() && !underline_color.IsSet() && underline == 0 && attrs == 0;
  }
  friend bool operator==(const Style&, const Style&) = default;
};

// A hyperlink (OSC 8): the URL and its parameters. Cells share one immutable record per link.
struct Link {
  std::string url;
  std::string params;
  friend bool operator==(const Link&, const Link&) = default;
};

struct Cell {
  std::string content;  // one grapheme cluster as UTF-8; empty in a placeholder
  uint8_t width = 0;    // columns taken: 1, 2 for wide characters, 0 in a placeholder
  Style style;
  std::shared_ptr<const Link> link;  // none when null or when the URL is empty

  // One space of width 1 in the default style.
  static Cell Blank() {
    Cell c;
    c.content = " ";
    c.width = 1;
    return c;
  }
  // The blank that erasing and inserting use under a pen: it carries the pen's background only.
  static Cell BlankWithBackground(const Color& bg) {
    Cell c = Blank();
    c.style.bg = bg;
    return c;
  }

  bool HasLink() const { return link != nullptr && !(link->url.empty() && link->params.empty()); }
  // Every field empty: the columns after a wide character's first, and what a wrap clears.
  bool IsPlaceholder() const {
    return content.empty() && width == 0 && style.IsDefault() && !HasLink();
  }
  // Equal to Blank().
  bool IsBlank() const {
    return width == 1 && content.size() == 1 && content[0] == ' ' && style.IsDefault() &&
           !HasLink();
  }
  // Neither empty nor a single space, whatever the style.
  bool HasText() const { return !content.empty() && !(content.size() == 1 && content[0] == ' '); }

  friend bool operator==(const Cell& a, const Cell& b) {
    if (a.width != b.width || a.content != b.content || !(a.style == b.style)) return false;
    bool al = a.HasLink(), bl = b.HasLink();
    if (al != bl) return false;
    return !al || a.link == b.link || *a.link == *b.link;
  }
};

// Fills `out` with the placeholder cell, reusing its storage.
inline void MakePlaceholder(Cell& out) {
  out.content.clear();
  out.width = 0;
  out.style = Style{};
  out.link.reset();
}

}  // namespace vantrel::vt
