// View geometry of the remote desktop: the host encodes the screen into a frame of a fixed output
// size, and the viewer zooms and pans by choosing which part of the screen fills that output. A
// view is measured in 1/65536 of the screen (ViewSpan is the whole width or height); its height
// follows from the output's aspect. Values past 0..65536 are legal and show as bars.
#pragma once

#include <cstdint>
#include <utility>

namespace vantrel::rdcap {

inline constexpr int ViewSpan = 65536;

// Left, top, right, bottom.
struct Rect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct View {
  int X = 0;        // left edge, as a share of the screen width
  int Y = 0;        // top edge, as a share of the screen height
  int S = 0;        // width, as a share of the screen width
  uint8_t Gen = 0;  // 0..127, chosen by the viewer and carried on every frame made with it

  // The view made legal for a w × h screen encoded at ow × oh: no closer than one screen pixel
  // to an output pixel, no wider than the whole screen in the output, and inside the screen
  // where it is smaller than the screen (centred where it is not). Gen is kept.
  View Clamp(int w, int h, int ow, int oh) const;
  // The source rectangle on the screen (pixels) and the destination rectangle in the output
  // (pixels) of a clamped view; output pixels outside the destination are bars.
  std::pair<Rect, Rect> Rects(int w, int h, int ow, int oh) const;

  friend bool operator==(const View&, const View&) = default;
};

// The output size for a w × h screen and a viewer's box bw × bh (below 1: no box): the box's
// aspect, never larger than the box or the screen, both sides even and at least 2.
std::pair<int, int> Fit(int w, int h, int bw, int bh);
// The largest centred view that fills the output without bars.
View Cover(int w, int h, int ow, int oh);

}  // namespace vantrel::rdcap
