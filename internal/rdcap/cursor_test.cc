#include "internal/rdcap/cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vantrel::rdcap {
namespace {

using Px = std::array<uint8_t, 4>;
constexpr Px T = {0, 0, 0, 0};
constexpr Px B = {0, 0, 0, 255};
constexpr Px W = {255, 255, 255, 255};

Px At(const Image& img, int x, int y) {
  const uint8_t* p = img.Pix.data() + (size_t(y) * size_t(img.Width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::string Show(const Px& p) {
  return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
         "," + std::to_string(p[3]) + ")";
}

void ExpectImage(const std::optional<Image>& img, int w, const std::vector<Px>& want) {
  ASSERT_TRUE(img);
  ASSERT_EQ(img->Width, w);
  ASSERT_EQ(size_t(img->Width) * size_t(img->Height), want.size());
  ASSERT_EQ(img->Pix.size(), want.size() * 4);
  for (size_t i = 0; i < want.size(); ++i) {
    const int x = int(i) % w, y = int(i) / w;
    EXPECT_EQ(At(*img, x, y), want[i]) << "pixel " << x << "," << y << " is "
                                       << Show(At(*img, x, y)) << ", wants " << Show(want[i]);
  }
}

TEST(CursorShape, Monochrome) {
  // AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0 transparent, AND 1 XOR 1 inverting.
  CursorShape s{CursorMonochrome, 8, 4, 1, 0, 0, {0b00001111, 0xff, 0b00110011, 0x00}};
  ExpectImage(s.RGBA(), 8,
              {B, B, W, W, T, W, B, B,  //
               T, T, T, T, T, W, W, W});
}

TEST(CursorShape, MonochromeShortDataReadsAsZero) {
  // The XOR mask is missing: every bit of it reads 0, so AND 0 is black and AND 1 transparent.
  CursorShape s{CursorMonochrome, 16, 2, 2, 0, 0, {0xf0, 0x0f}};
  ExpectImage(s.RGBA(), 16, {T, T, T, T, B, B, B, B, B, B, B, B, T, T, T, T});
}

TEST(CursorShape, MonochromeSizes) {
  CursorShape s{CursorMonochrome, 32, 64, 4, 3, 4, std::vector<uint8_t>(4 * 64, 0xff)};
  auto img = s.RGBA();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width, 32);
  EXPECT_EQ(img->Height, 32);
}

TEST(CursorShape, Colour) {
  // Blue, green, red, alpha in; red, green, blue and the same alpha out. A pixel past the data
  // stays transparent.
  CursorShape s{CursorColor, 3, 1, 12, 0, 0, {10, 20, 30, 40, 1, 2, 3, 0, 9, 9, 9}};
  ExpectImage(s.RGBA(), 3, {{30, 20, 10, 40}, {3, 2, 1, 0}, T});
}

TEST(CursorShape, MaskedColour) {
  // Alpha 0: the colour, opaque. A mask pixel: black stays transparent, white inverts, any
  // other colour is opaque. The inverting pixel rings only what was transparent.
  CursorShape s{CursorMaskedColor, 4, 2, 16, 0, 0, {10,  20,  30,  0,   0, 0, 0, 255,
                                                    255, 255, 255, 255, 5, 6, 7, 255,  //
                                                    0,   0,   0,   1,   0, 0, 0, 1,
                                                    0,   0,   0,   1,   0, 0, 0, 1}};
  ExpectImage(s.RGBA(), 4,
              {{30, 20, 10, 255},
               W,
               B,
               {7, 6, 5, 255},  //
               T,
               W,
               W,
               W});
}

TEST(CursorShape, InvertingIBeamIsOutlined) {
  // An I-beam of inverting pixels on a transparent 9 × 10 shape.
  const int w = 9, h = 10;
  std::vector<std::string> beam = {
      ".........",  //
      "..xxxxx..",  //
      "....x....",  //
      "....x....",  //
      "....x....",  //
      "....x....",  //
      "....x....",  //
      "....x....",  //
      "..xxxxx..",  //
      ".........",
  };
  const int pitch = 2;
  std::vector<uint8_t> data(size_t(pitch) * h * 2, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // AND 1 everywhere; XOR 1 on the beam.
      data[size_t(y * pitch + x / 8)] |= uint8_t(0x80 >> (x % 8));
      if (beam[size_t(y)][size_t(x)] == 'x') {
        data[size_t((h + y) * pitch + x / 8)] |= uint8_t(0x80 >> (x % 8));
      }
    }
  }
  CursorShape s{CursorMonochrome, w, h * 2, pitch, 4, 5, data};
  // Black on the beam, white on every other pixel that touches it, transparent elsewhere.
  std::vector<Px> want;
  auto on = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && beam[size_t(y)][size_t(x)] == 'x';
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool near = false;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) near = near || on(x + dx, y + dy);
      }
      want.push_back(on(x, y) ? B : near ? W : T);
    }
  }
  ExpectImage(s.RGBA(), w, want);
}

TEST(CursorShape, None) {
  struct Row {
    std::string name;
    CursorShape s;
  };
  const std::vector<Row> rows = {
      {"type 3", {3, 8, 8, 32, 0, 0, std::vector<uint8_t>(256)}},
      {"no width", {CursorColor, 0, 8, 32, 0, 0, std::vector<uint8_t>(256)}},
      {"no height", {CursorColor, 8, 0, 32, 0, 0, {}}},
      {"monochrome one row", {CursorMonochrome, 8, 1, 1, 0, 0, {0, 0}}},
  };
  for (const Row& r : rows) EXPECT_FALSE(r.s.RGBA()) << r.name;
}

}  // namespace
}  // namespace vantrel::rdcap
