// The drawing kit of the setup window and the update progress window: small borderless windows
// drawn entirely by the program in one dark look. A scale from the desktop's resolution turns
// layout units (1/96 inch) into pixels; five fonts; a fixed palette; a paint pass that draws the
// plain content into a fresh back buffer and then the round shapes (the product mark, check
// marks, the close cross) anti-aliased on the same buffer before it is copied out. Every
// drawing goes to a cairo_t, so a scene renders off screen (to a PNG) as it does in a window.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vantrel::updatewin {

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(Colour, Colour) = default;
};

inline constexpr Colour colBG{0x2B, 0x27, 0x24};           // background
inline constexpr Colour colLine{0x3A, 0x35, 0x2F};         // window frame, empty track
inline constexpr Colour colFG{0xE6, 0xDD, 0xD0};           // names, headings, checked text
inline constexpr Colour colDim{0xA3, 0x96, 0x8A};          // version line, captions, the cross
inline constexpr Colour colDimmer{0x8A, 0x7F, 0x74};       // the install folder line, notes
inline constexpr Colour colAccent{0xD9, 0x77, 0x57};       // button face, progress fill
inline constexpr Colour colAccentHover{0xE6, 0x8C, 0x6D};  // button face under the mouse
inline constexpr Colour colAccentDown{0xBF, 0x62, 0x45};   // button face while pressed
inline constexpr Colour colGood{0x7F, 0xA8, 0x7F};         // check marks
inline constexpr Colour colBtnFG{0x1C, 0x1A, 0x17};        // button label

// The faces: the desktop's sans family, and for the Korean catalogue a CJK face with Korean
// glyph forms (Debian's fonts-dejavu-core and fonts-noto-cjk), each falling back to the sans.
inline constexpr const char* kFace = "Sans";
inline constexpr const char* kKoreanFace = "Noto Sans CJK KR, Sans";

// A rectangle in pixels; right and bottom are exclusive.
struct rect {
  int L = 0, T = 0, R = 0, B = 0;
  bool has(int x, int y) const { return L <= x && x < R && T <= y && y < B; }
  int width() const { return R - L; }
  int height() const { return B - T; }
};

// One font: a Pango description, freed with its owner.
using font = std::shared_ptr<PangoFontDescription>;

// A window's scale and fonts; made once per window.
struct canvas {
  double scale = 1;  // pixels per unit
  font title, name, body, small, row;

  // The scale from the desktop's resolution in dots per inch; 1 for a resolution not known (0
  // or less).
  void setScale(double dpi);
  // v units in pixels, rounded half up.
  int px(double v) const { return static_cast<int>(v * scale + 0.5); }
  // The five fonts at the current scale, in the Korean face and weights when `korean`.
  void makeFonts(bool korean);
};

// Text layout flags, as the windows' rectangles ask for them.
enum textFlags : unsigned {
  kLeft = 0,
  kCenter = 1,      // centred across
  kVCenter = 2,     // centred down (single lines)
  kSingleLine = 4,  // one line, clipped at the rectangle
  kWordBreak = 8,   // wrapped at word ends within the rectangle's width
};

// The anti-aliased pass over the back buffer; without a drawing context every operation does
// nothing. Coordinates are in pixels.
class smooth {
 public:
  explicit smooth(cairo_t* cr) : cr_(cr) {}
  bool ok() const { return cr_ != nullptr; }
  void disc(Colour c, double cx, double cy, double r);
  void ring(Colour c, double cx, double cy, double r, double width);
  // An open polyline through x0, y0, x1, y1, ...; nothing for fewer than two points.
  void lines(Colour c, double width, const std::vector<double>& pts);
  // The product mark in the square of side `size` with its top-left corner at (x, y).
  void logo(double x, double y, double size);

 private:
  void pen(Colour c, double width);
  cairo_t* cr_;
};

// One paint pass's plain drawing, with the round shapes queued for the smooth pass.
class gfx {
 public:
  gfx(cairo_t* cr, const canvas& c) : cr_(cr), c_(c) {}
  const canvas& c() const { return c_; }
  cairo_t* cr() const { return cr_; }

  void later(std::function<void(smooth&)> f) { marks_.push_back(std::move(f)); }
  void fill(rect r, Colour c);
  // A one-pixel border inside r.
  void frame(rect r, Colour c);
  // Writes s in r; nothing for an empty text. Text is never markup: "&" and "<" show as such.
  void text(std::string_view s, const font& f, Colour c, rect r, unsigned flags);
  // The width of s in pixels; 0 for an empty text.
  int measure(std::string_view s, const font& f);
  // Queues a check mark centred at (cx, cy).
  void check(Colour c, double cx, double cy);
  // Queues a small filled disc.
  void dot(Colour c, double cx, double cy, double r);
  // A line of text with a check mark before it, the pair centred across r.
  void checkedLine(std::string_view s, rect r);
  // A rounded button face with its label centred on one line.
  void drawButton(rect b, std::string_view label, Colour bg, Colour fg);
  // Runs the queued steps in the order they were queued.
  void runMarks(smooth& s);
  size_t queued() const { return marks_.size(); }

 private:
  cairo_t* cr_;
  const canvas& c_;
  std::vector<std::function<void(smooth&)>> marks_;
};

// What a window hands the paint pass: its size and logo place in units, its plain drawing.
struct paintPlan {
  double width = 0, height = 0;
  double logoTop = 0, logoSize = 0;
  std::function<void(gfx&)> draw;
};

// The paint pass: a fresh back buffer of px(width) x px(height), filled with colBG and framed
// with colLine; the plain content; the smooth pass (the logo, then the queued marks, unless
// `smoothOK` is false, when they are run without drawing); then the buffer copied onto `target`
// at (0, 0).
void paint(cairo_t* target, const canvas& c, const paintPlan& plan, bool smoothOK = true);

// Renders a pass into a new image surface of its own size (for a PNG, or a test's look).
cairo_surface_t* renderOffscreen(const canvas& c, const paintPlan& plan, bool smoothOK = true);

}  // namespace vantrel::updatewin
