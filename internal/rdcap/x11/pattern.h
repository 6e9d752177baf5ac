// The moving test pattern of the capture's tests and bench: smooth moving gradients with the
// frame's number written across the top left as a row of black and white cells, so that a
// decoded picture tells which frame of the pattern it shows.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantrel::rdcap::testpattern {

inline constexpr int kCell = 40;
inline constexpr int kBits = 20;

inline uint8_t Tri(int v) {
  v &= 511;
  return uint8_t(v < 256 ? v : 511 - v);
}

// Pixel (x, y) of frame k, as blue, green, red.
inline void Pixel(uint32_t k, int x, int y, uint8_t* bgr) {
  if (y < kCell && x < kCell * kBits) {
    const uint8_t v = ((k >> (x / kCell)) & 1) ? 235 : 20;
    bgr[0] = bgr[1] = bgr[2] = v;
    return;
  }
  bgr[2] = Tri(x + 6 * int(k));
  bgr[1] = Tri(y + 4 * int(k));
  bgr[0] = Tri((x + y) / 2 + 2 * int(k));
}

// Rows y0..y1 of frame k into a BGRA picture of width w and the given stride.
inline void Render(uint32_t k, uint8_t* pix, int stride, int w, int y0, int y1, int x0 = 0,
                   int x1 = -1) {
  if (x1 < 0) x1 = w;
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = pix + size_t(y) * size_t(stride);
    for (int x = x0; x < x1; ++x) {
      Pixel(k, x, y, row + 4 * x);
      row[4 * x + 3] = 255;
    }
  }
}

// The frame number written in a BGRA picture.
inline uint32_t ReadNumber(const uint8_t* pix, int stride) {
  uint32_t k = 0;
  for (int i = 0; i < kBits; ++i) {
    const uint8_t* p = pix + size_t(kCell / 2) * size_t(stride) + size_t(i * kCell + kCell / 2) * 4;
    if ((int(p[0]) + p[1] + p[2]) / 3 > 128) k |= 1u << i;
  }
  return k;
}

// Peak signal to noise ratio in dB of two BGRA pictures of w × h over their colours. Two pixels
// are read a load: read a byte at a time, under ThreadSanitizer (which checks every load) this
// took most of a viewer's time for each picture.
inline double PSNR(const uint8_t* a, int astride, const uint8_t* b, int bstride, int w, int h) {
  uint64_t sum = 0;  // in whole numbers: at most 3 × 255² a pixel
  const auto add = [&sum](int da, int db) { sum += uint64_t((da - db) * (da - db)); };
  for (int y = 0; y < h; ++y) {
    const uint8_t* pa = a + size_t(y) * size_t(astride);
    const uint8_t* pb = b + size_t(y) * size_t(bstride);
    int x = 0;
    for (; x + 8 <= w * 4; x += 8) {
      uint8_t ca[8], cb[8];
      std::memcpy(ca, pa + x, sizeof ca);
      std::memcpy(cb, pb + x, sizeof cb);
      for (int i = 0; i < 8; ++i) {
        if ((i & 3) != 3) add(ca[i], cb[i]);
      }
    }
    for (; x < w * 4; ++x) {
      if ((x & 3) != 3) add(pa[x], pb[x]);
    }
  }
  const double mse = double(sum) / (double(w) * h * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vantrel::rdcap::testpattern
