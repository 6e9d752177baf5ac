#include "internal/daemon/tray/icon.h"

#include <png.h>

#include <gtest/gtest.h>

namespace vantrel::tray {
namespace {

constexpr State kAll[] = {Brand, Offline, Idle, Direct, Relay, Connecting};

// Decodes a PNG back into straight RGBA.
std::vector<uint8_t> DecodePNG(const std::string& data, int* w, int* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return out;
}

TEST(Icon, FixedPixelsOfEveryLookAndFrame) {
  const Colour clear{0, 0, 0, 0};
  for (State s : kAll) {
    for (bool exit : {false, true}) {
      for (int frame : {-1, 0, 1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "state " << s << " exit " << exit << " frame " << frame);
        Image small = render({s, exit}, 16, frame);
        Image big = render({s, exit}, 32, frame);
        ASSERT_EQ(small.size, 16);
        ASSERT_EQ(big.size, 32);
        EXPECT_EQ(small.At(0, 0), clear);
        EXPECT_EQ(big.At(0, 0), clear);
        EXPECT_EQ(small.At(8, 8), s == Offline ? colInactive : colInner);
        // Inside the ring (or the solid disc of the offline look).
        Colour ring = s == Brand ? colBrand : s == Relay ? colRelay : colInactive;
        EXPECT_EQ(big.At(22, 16), ring);
        // The centre of each node's block: lit nodes are the accent colour.
        const int nodeAt[4][2] = {{3, 3}, {12, 3}, {12, 12}, {3, 12}};
        int spin = ((frame % 4) + 4) % 4;
        for (int n = 0; n < 4; ++n) {
          bool lit = s == Brand || s == Direct || s == Relay || (s == Connecting && n == spin);
          EXPECT_EQ(small.At(nodeAt[n][0], nodeAt[n][1]), lit ? colAccent : colInactive)
              << "node " << n;
        }
        // The arrow's shaft, between the lower nodes.
        Colour arrow = s == Brand || s == Direct || s == Relay ? colAccent : colInactive;
        EXPECT_EQ(small.At(7, 13), exit ? arrow : clear);
        EXPECT_EQ(big.At(14, 27), exit ? arrow : clear);
      }
    }
  }
}

TEST(Icon, SpinnerFramesLightOneNodeClockwise) {
  // Frame -1 wraps to the bottom-left node and frame 4 equals frame 0.
  const int nodeAt[4][2] = {{3, 3}, {12, 3}, {12, 12}, {3, 12}};
  const struct {
    int frame, node;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 3}, {-4, 0}, {7, 3}};
  for (auto c : cases) {
    Image img = render({Connecting, false}, 16, c.frame);
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(img.At(nodeAt[n][0], nodeAt[n][1]), n == c.node ? colAccent : colInactive)
          << "frame " << c.frame << " node " << n;
    }
  }
  EXPECT_EQ(render({Connecting, true}, 32, 4).pix, render({Connecting, true}, 32, 0).pix);
}

TEST(Icon, DirectDiffersFromIdleOnlyInNodesAndArrow) {
  for (int px : {16, 32}) {
    Image idle = render({Idle, true}, px, 0), direct = render({Direct, true}, px, 0);
    int changed = 0;
    for (int y = 0; y < px; ++y) {
      for (int x = 0; x < px; ++x) {
        if (idle.At(x, y) == direct.At(x, y)) continue;
        ++changed;
        // Every changed pixel lies in a node's corner region or the arrow's band.
        bool corner = (x < px * 3 / 8 || x >= px * 5 / 8) && (y < px * 3 / 8 || y >= px * 5 / 8);
        bool arrowBand = y >= px * 11 / 16;
        EXPECT_TRUE(corner || arrowBand) << px << " px at " << x << "," << y;
      }
    }
    EXPECT_GT(changed, 0);
  }
}

TEST(Icon, DrawingStepsFollowThePixelRules) {
  // The shaft's truncated corners at both canvas sizes.
  for (auto [px, x0, x1, y0, y1] : {std::tuple{16, 23, 33, 52, 57}, {32, 46, 67, 105, 114}}) {
    Image img(px * supersample);
    Colour c{1, 2, 3, 255};
    fillRect(img, 23.4 * px / 16, (54.8 - 2.2) * px / 16, 33.6 * px / 16, (54.8 + 2.2) * px / 16,
             c);
    for (int y = 0; y < img.size; ++y) {
      for (int x = 0; x < img.size; ++x) {
        bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
        ASSERT_EQ(img.At(x, y) == c, in) << px << " at " << x << "," << y;
      }
    }
  }
  // A circle takes pixels whose centre is on its edge; a clear circle writes transparency over
  // what is there; nothing is blended.
  Image img(8);
  fillCircle(img, 4, 4, 10, colAccent);
  fillCircle(img, 0.5, 0.5, 1, Colour{10, 20, 30, 40});
  EXPECT_EQ(img.At(1, 0), (Colour{10, 20, 30, 40}));  // centre (1.5, 0.5): distance exactly 1
  EXPECT_EQ(img.At(1, 1), colAccent);                   // distance sqrt 2
  clearCircle(img, 4, 4, 0.8);
  EXPECT_EQ(img.At(3, 3), (Colour{0, 0, 0, 0}));
  EXPECT_EQ(img.At(2, 3), colAccent);
  // A triangle pointing right: its tip column is the one whose centre is at most the length back.
  Image tri(16);
  fillTriRight(tri, 10, 8, 4, 8, colAccent);
  EXPECT_EQ(tri.At(8, 8), colAccent);                  // dx = 1.5 allows 0.75 either side
  EXPECT_EQ(tri.At(10, 8), (Colour{0, 0, 0, 0}));      // past the tip
  EXPECT_EQ(tri.At(2, 8), colAccent);                  // dx = 7.5, half height 3.75
  EXPECT_EQ(tri.At(1, 8), (Colour{0, 0, 0, 0}));       // dx = 8.5 is past the base
  EXPECT_EQ(tri.At(9, 8), (Colour{0, 0, 0, 0}));       // dx = 0.5 allows only 0.25 either side
}

TEST(Icon, DownsampleTruncatesEachSample) {
  Image src(4);
  // Fifteen pixels of 255 and one of 0: 3825 / 16 = 239.06, truncated to 239.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.Set(x, y, Colour{255, 17, 1, 255});
  src.Set(3, 3, Colour{0, 0, 0, 0});
  Image out = downsample(src, 1);
  EXPECT_EQ(out.At(0, 0), (Colour{239, 15, 0, 239}));
}

TEST(Icon, PNGHoldsStraightAlpha) {
  for (State s : kAll) {
    for (int px : {16, 32}) {
      Image want = render({s, true}, px, 1);
      int w = 0, h = 0;
      std::vector<uint8_t> got = DecodePNG(PNGAt({s, true}, px, 1), &w, &h);
      ASSERT_EQ(w, px);
      ASSERT_EQ(h, px);
      int partial = 0;
      for (int i = 0; i < px * px; ++i) {
        const uint8_t* p = &want.pix[i * 4];
        const uint8_t* q = &got[i * 4];
        ASSERT_EQ(q[3], p[3]) << "pixel " << i;
        if (p[3] == 0) {
          EXPECT_EQ(q[0] | q[1] | q[2], 0) << "pixel " << i;
          continue;
        }
        if (p[3] < 255) ++partial;
        for (int k = 0; k < 3; ++k) {
          // Multiplying the straight sample back by alpha gives the premultiplied one.
          EXPECT_NEAR(q[k] * p[3] / 255.0, p[k], 1.0) << "pixel " << i << " sample " << k;
        }
      }
      EXPECT_GT(partial, 0) << "the edges are anti-aliased";
    }
  }
}

TEST(Icon, ICOHasADirectoryThenThePNGs) {
  std::string file = Icon({Relay, true}, 0);
  std::string p16 = PNGAt({Relay, true}, 16, 0), p32 = PNGAt({Relay, true}, 32, 0);
  ASSERT_EQ(file.size(), 38 + p16.size() + p32.size());
  EXPECT_EQ(file.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3])) << 24;
  };
  EXPECT_EQ(file.substr(6, 8), std::string("\x10\x10\0\0\1\0\x20\0", 8));
  EXPECT_EQ(u32(14), p16.size());
  EXPECT_EQ(u32(18), 38u);
  EXPECT_EQ(file.substr(22, 8), std::string("\x20\x20\0\0\1\0\x20\0", 8));
  EXPECT_EQ(u32(30), p32.size());
  EXPECT_EQ(u32(34), 38 + p16.size());
  EXPECT_EQ(file.substr(38, p16.size()), p16);
  EXPECT_EQ(file.substr(38 + p16.size()), p32);
  // A 256 pixel entry keeps only its low eight bits, as the format writes it.
  std::string wide = wrapICO({"abc"}, {256});
  EXPECT_EQ(wide.substr(6, 2), std::string("\0\0", 2));
  EXPECT_EQ(u32(0), 0x00010000u);
}

}  // namespace
}  // namespace vantrel::tray
