#include "internal/rdcap/geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::rdcap {
namespace {

TEST(Fit, OutputSizes) {
  struct Row {
    int w, h, bw, bh;
    int ow, oh;
  };
  const std::vector<Row> rows = {
      {1920, 1080, 0, 0, 1920, 1080},      // no box
      {1366, 768, 1920, 1080, 1364, 768},  // the screen is smaller than the box: even sides
      {2560, 1440, 1280, 720, 1280, 720},  // the box is smaller than the screen
      {1920, 1080, 1000, 1000, 1000, 1000},
      {1, 1, 1920, 1080, 2, 2},  // raised to 2 after even rounding
      {1, 1, 7, 3, 2, 2},
      {1921, 1081, 0, 1000, 1920, 1080},  // half a box is no box
      {1920, 1080, 32767, 32767, 1080, 1080},
  };
  for (const Row& r : rows) {
    auto [ow, oh] = Fit(r.w, r.h, r.bw, r.bh);
    EXPECT_EQ(ow, r.ow) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
    EXPECT_EQ(oh, r.oh) << r.w << "x" << r.h << " in " << r.bw << "x" << r.bh;
  }
}

TEST(Cover, FirstView) {
  struct Row {
    int w, h, ow, oh;
    View want;
  };
  const std::vector<Row> rows = {
      {1920, 1080, 1000, 1000, {14336, 0, 36864, 0}},  // the middle square
      {1920, 1080, 1920, 1080, {0, 0, 65536, 0}},
      {1080, 1920, 1000, 1000, {0, 14336, 65536, 0}},
      {0, 0, 0, 0, {0, 0, 65536, 0}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Cover(r.w, r.h, r.ow, r.oh), r.want) << r.w << "x" << r.h;
  }
}

TEST(Clamp, MakesViewsLegal) {
  struct Row {
    std::string name;
    int w, h, ow, oh;
    View in, want;
  };
  const std::vector<Row> rows = {
      {"no closer than a pixel a pixel", 2560, 1440, 1280, 720, {0, 0, 1000, 5}, {0, 0, 32768, 5}},
      {"no wider than the screen", 2560, 1440, 1280, 720, {0, 0, 100000, 0}, {0, 0, 65536, 0}},
      {"moved inside", 2560, 1440, 1280, 720, {60000, 0, 32768, 0}, {32768, 0, 32768, 0}},
      {"negative position", 2560, 1440, 1280, 720, {-5, -9, 32768, 0}, {0, 0, 32768, 0}},
      // A wide screen in a square output: at its widest the view is as wide as the screen and
      // a × 65536 high, centred, with bars above and below.
      {"widest of a wide screen", 1920, 1080, 1000, 1000, {3, 3, 200000, 1}, {0, -25486, 65536, 1}},
      // A tall screen in a square output: the widest view is 65536 / a wide, centred.
      {"wider than the screen is centred",
       1080,
       1920,
       1000,
       1000,
       {3, 3, 200000, 1},
       {-25486, 0, 116509, 1}},
      {"output as large as the screen", 1920, 1080, 1920, 1080, {10, 10, 1, 0}, {0, 0, 65536, 0}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.in.Clamp(r.w, r.h, r.ow, r.oh), r.want) << r.name;
  }
}

TEST(Rects, SourceAndDestination) {
  struct Row {
    std::string name;
    int w, h, ow, oh;
    View v;
    Rect src, dst;
  };
  const std::vector<Row> rows = {
      {"the middle quarter",
       2560,
       1440,
       1280,
       720,
       {16384, 16384, 32768, 0},
       {640, 360, 1920, 1080},
       {0, 0, 1280, 720}},
      {"the whole screen",
       1920,
       1080,
       1920,
       1080,
       {0, 0, 65536, 0},
       {0, 0, 1920, 1080},
       {0, 0, 1920, 1080}},
      // The whole wide screen in a square output: bars above and below.
      {"bars",
       1920,
       1080,
       1000,
       1000,
       {0, -25486, 65536, 0},
       {0, 0, 1920, 1080},
       {0, 219, 1000, 781}},
      // Wider than the screen, centred: bars on the sides the view passes the screen.
      {"bars on the sides",
       1080,
       1920,
       1000,
       1000,
       {-25486, 0, 116509, 0},
       {0, 0, 1080, 1920},
       {219, 0, 781, 1000}},
      {"a sliver keeps two pixels",
       2560,
       1440,
       1280,
       720,
       {65535, 65535, 32768, 0},
       {2559, 1439, 2561, 1441},
       {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    auto [src, dst] = r.v.Rects(r.w, r.h, r.ow, r.oh);
    EXPECT_EQ(src, r.src) << r.name << ": " << src.Left << "," << src.Top << "," << src.Right << ","
                          << src.Bottom;
    EXPECT_EQ(dst, r.dst) << r.name << ": " << dst.Left << "," << dst.Top << "," << dst.Right << ","
                          << dst.Bottom;
  }
}

}  // namespace
}  // namespace vantrel::rdcap
