#include "internal/rdcap/cursor.h"

#include <cstring>

namespace vantrel::rdcap {

namespace {

void Set(Image& img, size_t at, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = img.Pix.data() + at * 4;
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

}  // namespace

std::optional<Image> CursorShape::RGBA() const {
  if (Width < 1 || Height < 1) return std::nullopt;
  if (Type != CursorMonochrome && Type != CursorColor && Type != CursorMaskedColor) {
    return std::nullopt;
  }
  const int ih = Type == CursorMonochrome ? Height / 2 : Height;
  if (ih < 1) return std::nullopt;
  Image img;
  img.Width = Width;
  img.Height = ih;
  const size_t n = size_t(Width) * size_t(ih);
  img.Pix.assign(n * 4, 0);
  std::vector<bool> marked(n, false);
  const int64_t size = int64_t(Data.size());
  auto byteAt = [&](int64_t off) -> uint8_t {
    return off >= 0 && off < size ? Data[size_t(off)] : 0;
  };

  for (int y = 0; y < ih; ++y) {
    for (int x = 0; x < Width; ++x) {
      const size_t at = size_t(y) * size_t(Width) + size_t(x);
      if (Type == CursorMonochrome) {
        const int bit = 7 - x % 8;
        const bool and_bit = (byteAt(int64_t(y) * Pitch + x / 8) >> bit) & 1;
        const bool xor_bit = (byteAt(int64_t(ih + y) * Pitch + x / 8) >> bit) & 1;
        if (!and_bit) {
          const uint8_t v = xor_bit ? 255 : 0;
          Set(img, at, v, v, v, 255);
        } else if (xor_bit) {
          marked[at] = true;
        }
        continue;
      }
      const int64_t off = int64_t(y) * Pitch + int64_t(x) * 4;
      if (off < 0 || off + 4 > size) continue;
      const uint8_t* p = Data.data() + off;
      const uint8_t b = p[0], g = p[1], r = p[2], a = p[3];
      if (Type == CursorColor) {
        Set(img, at, r, g, b, a);
      } else if (a == 0) {
        Set(img, at, r, g, b, 255);
      } else if (r == 255 && g == 255 && b == 255) {
        marked[at] = true;
      } else if (r != 0 || g != 0 || b != 0) {
        Set(img, at, r, g, b, 255);
      }
    }
  }

  // Inverting pixels: opaque black, with a white ring on what was transparent around them.
  for (int y = 0; y < ih; ++y) {
    for (int x = 0; x < Width; ++x) {
      const size_t at = size_t(y) * size_t(Width) + size_t(x);
      if (!marked[at]) continue;
      Set(img, at, 0, 0, 0, 255);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= Width || ny >= ih) continue;
          const size_t nat = size_t(ny) * size_t(Width) + size_t(nx);
          if (marked[nat] || img.Pix[nat * 4 + 3] != 0) continue;
          Set(img, nat, 255, 255, 255, 255);
        }
      }
    }
  }
  return img;
}

}  // namespace vantrel::rdcap
