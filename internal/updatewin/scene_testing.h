// What the windows' scene tests share: rendered surfaces, and the ink in a part of one.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>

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

}  // namespace vantrel::updatewin
