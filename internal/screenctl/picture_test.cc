#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "internal/screenctl/picture_testing.h"
#include "internal/screenctl/screenctl.h"

namespace vantrel::screenctl {
namespace {

using screenctl_testing::DecodeJPEG;
using screenctl_testing::DecodePNG;

// A picture whose pixel (x, y) is given by f, as {r, g, b}.
template <typename F>
Image Paint(int w, int h, F f) {
  Image img;
  img.w = w;
  img.h = h;
  img.pix.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto [r, g, b] = f(x, y);
      uint8_t* p = &img.pix[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(r);
      p[1] = uint8_t(g);
      p[2] = uint8_t(b);
      p[3] = 255;
    }
  }
  return img;
}

std::array<int, 4> Px(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Crop, RectanglesInThePicturesOwnPixels) {
  Shot shot{.Img = Paint(400, 300,
                         [](int x, int y) {
                           return std::array{x % 256, y % 256, 7};
                         }),
            .X = -1920,
            .Y = 40,
            .Note = "the screen at its place"};
  struct Case {
    int x, y, w, h;
    bool ok;
    int left, top, width, height;  // the part taken, in the picture's pixels
  };
  const Case cases[] = {
      {0, 0, 100, 100, true, 0, 0, 100, 100},
      {300, 10, -100, 20, true, 200, 10, 100, 20},   // a negative width counts leftwards
      {10, 250, 5, -50, true, 10, 200, 5, 50},       // and a negative height upwards
      {350, 280, 100, 100, true, 350, 280, 50, 20},  // cut at the picture's edges
      {-50, -50, 60, 70, true, 0, 0, 10, 20},
      {400, 0, 10, 10, false, 0, 0, 0, 0},      // just right of the picture
      {-100, -100, 50, 50, false, 0, 0, 0, 0},  // wholly outside
      {10, 10, 0, 10, false, 0, 0, 0, 0},       // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    std::optional<Shot> got = Crop(shot, c.x, c.y, c.w, c.h);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Img.w, c.width);
    EXPECT_EQ(got->Img.h, c.height);
    EXPECT_EQ(got->X, -1920 + c.left);
    EXPECT_EQ(got->Y, 40 + c.top);
    EXPECT_EQ(got->Note, shot.Note);
    EXPECT_EQ(Px(got->Img, 0, 0), Px(shot.Img, c.left, c.top));
    EXPECT_EQ(Px(got->Img, c.width - 1, c.height - 1),
              Px(shot.Img, c.left + c.width - 1, c.top + c.height - 1));
  }
}

TEST(Shrink, SizesAndScales) {
  struct Case {
    int w, h, maxW;
    int want_w, want_h;
    double scale;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 1280, 720, 0.5},
      {1000, 3, 600, 600, 2, 0.6},  // 1.8 rows round to 2
      {3840, 2160, 1280, 1280, 720, 1.0 / 3},
      {5000, 1, 7, 7, 1, 7.0 / 5000},   // never below one row
      {1280, 720, 1280, 1280, 720, 1},  // no wider than maxW: as it is
      {640, 480, 1280, 640, 480, 1},
      {640, 480, 0, 640, 480, 1},  // no limit
      {640, 480, -5, 640, 480, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.maxW);
    const Image img = Paint(c.w, c.h, [](int x, int y) { return std::array{x & 255, y & 255, 9}; });
    auto [out, scale] = Shrink(img, c.maxW);
    EXPECT_EQ(out.w, c.want_w);
    EXPECT_EQ(out.h, c.want_h);
    EXPECT_DOUBLE_EQ(scale, c.scale);
    EXPECT_EQ(out.pix.size(), size_t(c.want_w) * size_t(c.want_h) * 4);
    if (c.scale == 1) {
      EXPECT_EQ(out, img);
    }
  }
}

TEST(Shrink, IsAnExactAreaAverage) {
  // Halving a checkerboard of black and white averages each 2x2 block: 127.5, rounded up.
  const Image board = Paint(8, 4, [](int x, int y) {
    return (x + y) % 2 ? std::array{255, 255, 255} : std::array{0, 0, 0};
  });
  auto [half, scale] = Shrink(board, 4);
  EXPECT_EQ(scale, 0.5);
  for (int y = 0; y < half.h; ++y) {
    for (int x = 0; x < half.w; ++x) EXPECT_EQ(Px(half, x, y), (std::array{128, 128, 128, 255}));
  }

  // Three columns into two: each new column takes one whole source column and half of the
  // middle one, so the middle weighs a half at the end of the first span and at the start of
  // the second.
  const Image three = Paint(3, 1, [](int x, int) { return std::array{x * 90, 0, 255 - x * 90}; });
  auto [two, s] = Shrink(three, 2);
  ASSERT_EQ(two.w, 2);
  ASSERT_EQ(two.h, 1);
  EXPECT_EQ(Px(two, 0, 0), (std::array{30, 0, 225, 255}));   // (0 + 45) / 1.5, (255 + 82.5) / 1.5
  EXPECT_EQ(Px(two, 1, 0), (std::array{150, 0, 105, 255}));  // (45 + 180) / 1.5
  // Rows weigh the same way: 1000 x 3 into 600 x 2 spreads the middle row over both.
  const Image rows = Paint(1000, 3, [](int, int y) { return std::array{y * 100, 0, 0}; });
  auto [small, s2] = Shrink(rows, 600);
  EXPECT_EQ(Px(small, 0, 0)[0], 33);     // (0 * 1 + 100 * 0.5) / 1.5 = 33.3
  EXPECT_EQ(Px(small, 599, 1)[0], 167);  // (100 * 0.5 + 200 * 1) / 1.5 = 166.7
}

TEST(ToRGBA, TakesEachChannelThroughTheImagesMasks) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<uint8_t> bytes;  // one pixel
    std::array<int, 4> want;
  };
  const Case cases[] = {
      {"32-bit BGRX",
       {32, false, 0xFF0000, 0xFF00, 0xFF},
       {0x30, 0x20, 0x10, 0x99},
       {0x10, 0x20, 0x30, 255}},
      {"32-bit most significant byte first",
       {32, true, 0xFF0000, 0xFF00, 0xFF},
       {0x99, 0x10, 0x20, 0x30},
       {0x10, 0x20, 0x30, 255}},
      {"32-bit RGBX masks",
       {32, false, 0xFF, 0xFF00, 0xFF0000},
       {0x10, 0x20, 0x30, 0},
       {0x10, 0x20, 0x30, 255}},
      {"24-bit", {24, false, 0xFF0000, 0xFF00, 0xFF}, {0x03, 0x02, 0x01}, {1, 2, 3, 255}},
      // 5-6-5: full red, half green (32 of 63), no blue.
      {"16-bit 565", {16, false, 0xF800, 0x07E0, 0x001F}, {0x00, 0xFC}, {255, 130, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows of two pixels, with padding at the end of each row.
    const int bpp = int(c.bytes.size());
    const int stride = 2 * bpp + 3;
    std::vector<uint8_t> data(size_t(stride) * 2, 0xEE);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x)
        std::copy(c.bytes.begin(), c.bytes.end(), &data[size_t(y * stride + x * bpp)]);
    }
    const Image img = toRGBA(data.data(), 2, 2, stride, c.format);
    ASSERT_EQ(img.w, 2);
    ASSERT_EQ(img.h, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) EXPECT_EQ(Px(img, x, y), c.want);
    }
  }
}

TEST(Encode, PNGAndJPEGDecodeToThePicture) {
  // Broad areas of colour, as a screen has them, and a gradient.
  const Image img = Paint(200, 120, [](int x, int y) {
    if (x < 100) return y < 60 ? std::array{200, 30, 30} : std::array{30, 200, 30};
    return std::array{x, y, 128};
  });
  base::Result<std::string> png = EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(DecodePNG(*png), img);

  base::Result<std::string> jpeg = EncodeJPEG(img, 80);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  const Image back = DecodeJPEG(*jpeg);
  ASSERT_EQ(back.w, img.w);
  ASSERT_EQ(back.h, img.h);
  // Within the loss of quality 80, away from the edges between areas.
  for (auto [x, y] : {std::pair{20, 20}, {20, 100}, {150, 60}, {190, 110}}) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(Px(back, x, y)[ch], Px(img, x, y)[ch], 8);
  }

  EXPECT_FALSE(EncodePNG(Image{}));
  EXPECT_FALSE(EncodeJPEG(Image{}, 80));
}

}  // namespace
}  // namespace vantrel::screenctl
