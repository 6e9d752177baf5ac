// The drawing kit on image surfaces: the scale's rounding, the text and line edge cases, and the
// smooth pass left out.
#include "internal/updatewin/kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vantrel::updatewin {
namespace {

using surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

surface blank(int w, int h) {
  surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
  cairo_t* cr = cairo_create(s.get());
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return s;
}

// Pixels that are not black.
int lit(cairo_surface_t* s) {
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) n += (row[x] & 0xFFFFFF) != 0;
  }
  return n;
}

TEST(CanvasTest, ScaleAndPixels) {
  struct Case {
    double dpi, units;
    int pixels;
  };
  const Case cases[] = {{96, 12, 12}, {144, 22, 33}, {144, 7, 11}, {0, 22, 22},
                        {-1, 7, 7},   {120, 5, 6},   {192, 0.25, 1}};
  for (const Case& c : cases) {
    canvas cv;
    cv.setScale(c.dpi);
    EXPECT_EQ(cv.px(c.units), c.pixels) << c.dpi << " dpi, " << c.units << " units";
  }
}

TEST(CanvasTest, FontsFollowTheLanguageAndTheScale) {
  canvas cv;
  cv.setScale(144);
  cv.makeFonts(false);
  EXPECT_STREQ(pango_font_description_get_family(cv.title.get()), kFace);
  EXPECT_EQ(pango_font_description_get_weight(cv.title.get()), 600);
  EXPECT_EQ(pango_font_description_get_size(cv.name.get()), cv.px(22) * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(cv.name.get()));
  EXPECT_EQ(pango_font_description_get_weight(cv.small.get()), 400);
  cv.makeFonts(true);
  EXPECT_STREQ(pango_font_description_get_family(cv.row.get()), kKoreanFace);
  EXPECT_EQ(pango_font_description_get_weight(cv.name.get()), 700);
  EXPECT_EQ(pango_font_description_get_size(cv.body.get()), cv.px(13) * PANGO_SCALE);
}

class GfxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cv_.setScale(96);
    cv_.makeFonts(false);
    cr_ = cairo_create(s_.get());
  }
  void TearDown() override { cairo_destroy(cr_); }
  canvas cv_;
  surface s_ = blank(200, 60);
  cairo_t* cr_ = nullptr;
};

TEST_F(GfxTest, EmptyTextDrawsNothingAndMeasuresZero) {
  gfx g(cr_, cv_);
  g.text("", cv_.row, colFG, {0, 0, 200, 60}, kCenter | kVCenter | kSingleLine);
  EXPECT_EQ(lit(s_.get()), 0);
  EXPECT_EQ(g.measure("", cv_.row), 0);
  g.text("Install", cv_.row, colFG, {0, 0, 200, 60}, kCenter | kVCenter | kSingleLine);
  EXPECT_GT(lit(s_.get()), 0);
}

// Text is never read as markup or as an accelerator: the ampersand shows.
TEST_F(GfxTest, AnAmpersandIsDrawn) {
  gfx g(cr_, cv_);
  EXPECT_GT(g.measure("a&b", cv_.body), g.measure("ab", cv_.body));
  EXPECT_GT(g.measure("<b>x</b>", cv_.body), g.measure("x", cv_.body));
  g.drawButton({10, 10, 106, 42}, "&", colAccent, colBtnFG);
  g.text("&", cv_.body, colFG, {120, 0, 200, 60}, kCenter | kVCenter | kSingleLine);
  EXPECT_GT(lit(s_.get()), 96 * 32 / 2);
}

TEST_F(GfxTest, TextIsClippedToItsRectangle) {
  gfx g(cr_, cv_);
  g.text("a line far too long for its box", cv_.row, colFG, {0, 0, 40, 60}, kVCenter | kSingleLine);
  cairo_surface_flush(s_.get());
  const int stride = cairo_image_surface_get_stride(s_.get());
  const unsigned char* data = cairo_image_surface_get_data(s_.get());
  for (int y = 0; y < 60; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 40; x < 200; ++x) ASSERT_EQ(row[x] & 0xFFFFFF, 0u) << x << "," << y;
  }
}

TEST_F(GfxTest, LinesNeedTwoPoints) {
  smooth s(cr_);
  s.lines(colFG, 4, {10, 10});
  s.lines(colFG, 4, {});
  EXPECT_EQ(lit(s_.get()), 0);
  s.lines(colFG, 4, {10, 10, 50, 30});
  EXPECT_GT(lit(s_.get()), 0);
}

// Without the smooth pass the queued marks run and draw nothing: the window still paints.
TEST_F(GfxTest, MarksRunWithoutDrawingWhenTheSmoothPassIsMissing) {
  gfx g(cr_, cv_);
  int ran = 0;
  g.check(colGood, 30, 30);
  g.later([&](smooth& s) {
    ++ran;
    s.disc(colFG, 100, 30, 10);
    s.ring(colFG, 150, 30, 10, 3);
    s.logo(0, 0, 60);
  });
  EXPECT_EQ(g.queued(), 2u);
  smooth none(nullptr);
  g.runMarks(none);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(lit(s_.get()), 0);
  smooth real(cr_);
  g.runMarks(real);
  EXPECT_GT(lit(s_.get()), 0);
}

TEST(PaintTest, TheBufferIsFilledFramedAndCopied) {
  canvas cv;
  cv.setScale(96);
  cv.makeFonts(false);
  int drew = 0;
  paintPlan plan{100, 50, 5, 20, [&](gfx&) { ++drew; }};
  surface target = blank(100, 50);
  cairo_t* cr = cairo_create(target.get());
  paint(cr, cv, plan, /*smoothOK=*/false);
  cairo_destroy(cr);
  EXPECT_EQ(drew, 1);
  cairo_surface_flush(target.get());
  const int stride = cairo_image_surface_get_stride(target.get());
  const auto* data = cairo_image_surface_get_data(target.get());
  auto pixel = [&](int x, int y) {
    return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
  };
  const uint32_t line = 0x3A352F, bg = 0x2B2724;
  for (int x : {0, 50, 99}) {
    EXPECT_EQ(pixel(x, 0), line);
    EXPECT_EQ(pixel(x, 49), line);
  }
  EXPECT_EQ(pixel(0, 25), line);
  EXPECT_EQ(pixel(99, 25), line);
  // Without the smooth pass there is no logo either.
  EXPECT_EQ(pixel(50, 15), bg);
  EXPECT_EQ(pixel(1, 1), bg);

  surface with = surface(renderOffscreen(cv, plan), cairo_surface_destroy);
  const auto* d2 = cairo_image_surface_get_data(with.get());
  const int s2 = cairo_image_surface_get_stride(with.get());
  // The logo's centre disc at (50, 5 + 10).
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(d2 + 15 * s2)[50] & 0xFFFFFF, 0xA5B4FCu);
}

}  // namespace
}  // namespace vantrel::updatewin
