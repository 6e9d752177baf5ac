#include "internal/rdcap/geometry.h"

#include <algorithm>
#include <cmath>

namespace vantrel::rdcap {

namespace {

// The height of a view S wide is a × S, as a share of the screen height.
double Aspect(int w, int h, int ow, int oh) {
  if (w < 1 || h < 1 || ow < 1 || oh < 1) return 1;
  return double(int64_t(w) * oh) / double(int64_t(h) * ow);
}

// Halves away from zero.
int64_t RoundHalfAway(double v) { return int64_t(std::round(v)); }

int Even(int64_t v) { return int(v - (v % 2 + 2) % 2); }

int ToInt(int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

std::pair<int, int> Fit(int w, int h, int bw, int bh) {
  if (bw < 1 || bh < 1 || w < 1 || h < 1) return {Even(w), Even(h)};
  int64_t cw, ch;
  if (int64_t(w) * bh < int64_t(h) * bw) {
    cw = w;
    ch = int64_t(w) * bh / bw;
  } else {
    cw = int64_t(h) * bw / bh;
    ch = h;
  }
  int64_t ow = bw, oh = bh;
  if (cw < bw) {
    ow = cw;
    oh = ch;
  }
  return {std::max(2, Even(ow)), std::max(2, Even(oh))};
}

View Cover(int w, int h, int ow, int oh) {
  const double a = Aspect(w, h, ow, oh);
  const int64_t s = int64_t(ViewSpan * std::min(1.0, 1 / a));
  const int64_t vh = RoundHalfAway(a * double(s));
  return View{ToInt((ViewSpan - s) / 2), ToInt((ViewSpan - vh) / 2), ToInt(s), 0};
}

View View::Clamp(int w, int h, int ow, int oh) const {
  const double a = Aspect(w, h, ow, oh);
  const int64_t lo = (w > 0 && ow > 0 && ow < w) ? int64_t(ow) * ViewSpan / w : ViewSpan;
  const int64_t hi = int64_t(std::ceil(ViewSpan * std::max(1.0, 1 / a)));
  const int64_t s = std::min<int64_t>(hi, std::max<int64_t>(S, std::min(lo, hi)));
  View v;
  v.S = ToInt(s);
  v.X = s < ViewSpan ? ToInt(std::clamp<int64_t>(X, 0, ViewSpan - s)) : ToInt((ViewSpan - s) / 2);
  const int64_t vh = RoundHalfAway(a * double(s));
  v.Y =
      vh < ViewSpan ? ToInt(std::clamp<int64_t>(Y, 0, ViewSpan - vh)) : ToInt((ViewSpan - vh) / 2);
  v.Gen = Gen;
  return v;
}

std::pair<Rect, Rect> View::Rects(int w, int h, int ow, int oh) const {
  // An empty view has no rectangles of its own; its clamped form has.
  if (S < 1) {
    View c = Clamp(w, h, ow, oh);
    c.S = std::max(c.S, 1);
    return c.Rects(w, h, ow, oh);
  }
  const double a = Aspect(w, h, ow, oh);
  const double span = ViewSpan;
  const double vx = X, vy = Y, vw = S, vh = a * S;
  const double x0 = std::max(vx, 0.0), y0 = std::max(vy, 0.0);
  const double x1 = std::min(vx + vw, span), y1 = std::min(vy + vh, span);
  Rect src{ToInt(int64_t(x0 * w / span)), ToInt(int64_t(y0 * h / span)),
           ToInt(int64_t(x1 * w / span)), ToInt(int64_t(y1 * h / span))};
  src.Right = std::max(src.Right, src.Left + 2);
  src.Bottom = std::max(src.Bottom, src.Top + 2);
  Rect dst{ToInt(RoundHalfAway((x0 - vx) / vw * ow)), ToInt(RoundHalfAway((y0 - vy) / vh * oh)),
           ToInt(RoundHalfAway((x1 - vx) / vw * ow)), ToInt(RoundHalfAway((y1 - vy) / vh * oh))};
  return {src, dst};
}

}  // namespace vantrel::rdcap
