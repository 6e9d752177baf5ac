// The tray icon, drawn by the program itself: four corner nodes around a centre ring whose
// colours tell the connection state, an optional exit arrow, and a spinner for connecting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace vantrel::tray {

enum State : int {
  Brand = 0,
  Offline = 1,
  Idle = 2,
  Direct = 3,
  Relay = 4,
  Connecting = 5,
};

// Only the connecting state animates.
inline bool Spins(State s) { return s == Connecting; }

struct Look {
  State state = Brand;
  bool exit_on = false;  // draw the exit arrow

  friend bool operator==(const Look&, const Look&) = default;
};

inline constexpr int supersample = 4;
inline constexpr int SpinFrames = 4;
inline constexpr base::Duration SpinPeriod = std::chrono::milliseconds(250);

struct Colour {
  uint8_t r, g, b, a;
  friend bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr Colour colInactive{0x64, 0x74, 0x8b, 255};
inline constexpr Colour colAccent{0x38, 0xbd, 0xf8, 255};
inline constexpr Colour colBrand{0x63, 0x66, 0xf1, 255};
inline constexpr Colour colInner{0xa5, 0xb4, 0xfc, 255};
inline constexpr Colour colRelay{0x81, 0x8c, 0xf8, 255};

struct nodePos {
  double x, y;
};
// Node centres in a 64 by 64 design square, clockwise from the top left.
inline constexpr nodePos corners[4] = {{11.6, 11.6}, {52.4, 11.6}, {52.4, 52.4}, {11.6, 52.4}};

// A square RGBA image of 8-bit premultiplied samples, fully transparent when made.
struct Image {
  int size = 0;
  std::vector<uint8_t> pix;  // size * size * 4

  explicit Image(int n) : size(n), pix(static_cast<size_t>(n) * n * 4, 0) {}
  Colour At(int x, int y) const {
    const uint8_t* p = &pix[(static_cast<size_t>(y) * size + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  void Set(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= size || y >= size) return;
    uint8_t* p = &pix[(static_cast<size_t>(y) * size + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
};

// Drawing steps on the canvas, in canvas pixels. Each replaces pixels; nothing is blended.
void fillCircle(Image& img, double cx, double cy, double r, Colour c);
void clearCircle(Image& img, double cx, double cy, double r);
void fillRect(Image& img, double x0, double y0, double x1, double y1, Colour c);
void fillTriRight(Image& img, double tipX, double cy, double halfH, double length, Colour c);
void drawArrow(Image& img, double scale, Colour c);
// The 4x4 box average of src (truncated), px by px.
Image downsample(const Image& src, int px);

// The look at px by px pixels; frame picks the spinner's lit node.
Image render(Look look, int px, int frame);
// render with straight alpha as ARGB32 samples in network byte order (A, R, G, B bytes), row by
// row: the desktop's icon pixmap.
std::vector<uint8_t> ARGBAt(Look look, int px, int frame);
// render encoded as a PNG file with straight alpha.
std::string PNGAt(Look look, int px, int frame);
// The ICO container around PNG payloads; sizes[i] is the pixel size of payloads[i].
std::string wrapICO(const std::vector<std::string>& payloads, const std::vector<int>& sizes);
std::string ico(Look look, int frame, const std::vector<int>& sizes);
// The tray's icon file: 16 and 32 pixel images.
std::string Icon(Look look, int frame);

}  // namespace vantrel::tray
