// What the windows' scene tests share: rendered surfaces, the ink in a part of one, the share
// of pixels two differ in, and polling a window's state until it holds.
#pragma once

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/time.h"
#include "internal/updatewin/kit.h"

namespace vantrel::updatewin {

using surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Pixels of the rectangle (in units) that differ from the background.
inline int inked(cairo_surface_t* s, const canvas& c, double l, double t, double r, double b) {
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int n = 0;
  for (int y = c.px(t); y < c.px(b); ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = c.px(l); x < c.px(r); ++x) n += (row[x] & 0xFFFFFF) != 0x2B2724;
  }
  return n;
}

// The share of pixels that differ between two images of one size; 1 when the sizes differ.
inline double Differ(cairo_surface_t* a, cairo_surface_t* b) {
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return 1;
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  long n = 0;
  for (int y = 0; y < h; ++y) {
    const auto* ra = reinterpret_cast<const uint32_t*>(da + y * sa);
    const auto* rb = reinterpret_cast<const uint32_t*>(db + y * sb);
    for (int x = 0; x < w; ++x) n += (ra[x] & 0xFFFFFF) != (rb[x] & 0xFFFFFF);
  }
  return static_cast<double>(n) / (static_cast<double>(w) * h);
}

// Polls f every 100 ms until it holds or `limit` has passed (screenshots are slow to take).
template <typename F>
bool Within(base::Duration limit, F f) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace vantrel::updatewin
