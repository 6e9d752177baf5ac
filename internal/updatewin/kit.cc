#include "internal/updatewin/kit.h"

#include <pango/pangocairo.h>

#include <string>

namespace vantrel::updatewin {

namespace {

void setColour(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

font makeFont(const char* face, int pixels, int weight) {
  font f(pango_font_description_new(), pango_font_description_free);
  pango_font_description_set_family(f.get(), face);
  // A character height in pixels, as the font's em size.
  pango_font_description_set_absolute_size(f.get(), static_cast<double>(pixels) * PANGO_SCALE);
  pango_font_description_set_weight(f.get(), static_cast<PangoWeight>(weight));
  pango_font_description_set_style(f.get(), PANGO_STYLE_NORMAL);
  return f;
}

// A layout of plain text (never markup) in the font.
PangoLayout* layoutFor(cairo_t* cr, std::string_view s, const font& f) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, f.get());
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
  return layout;
}

}  // namespace

void canvas::setScale(double dpi) { scale = dpi > 0 ? dpi / 96.0 : 1.0; }

void canvas::makeFonts(bool korean) {
  const char* face = korean ? kKoreanFace : kFace;
  const int strong = korean ? 700 : 600;
  title = makeFont(face, px(17), strong);
  name = makeFont(face, px(22), strong);
  row = makeFont(face, px(14), 400);
  body = makeFont(face, px(13), 400);
  small = makeFont(face, px(12), 400);
}

// --- smooth -------------------------------------------------------------------------------------

void smooth::pen(Colour c, double width) {
  setColour(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
}

void smooth::disc(Colour c, double cx, double cy, double r) {
  if (!ok()) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, cx, cy, r, 0, 2 * G_PI);
  setColour(cr_, c);
  cairo_fill(cr_);
}

void smooth::ring(Colour c, double cx, double cy, double r, double width) {
  if (!ok()) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, cx, cy, r, 0, 2 * G_PI);
  pen(c, width);
  cairo_stroke(cr_);
}

void smooth::lines(Colour c, double width, const std::vector<double>& pts) {
  if (!ok() || pts.size() < 4) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, pts[0], pts[1]);
  for (size_t i = 2; i + 1 < pts.size(); i += 2) cairo_line_to(cr_, pts[i], pts[i + 1]);
  pen(c, width);
  cairo_stroke(cr_);
}

void smooth::logo(double x, double y, double size) {
  const double k = size / 64;
  constexpr Colour corner{0x38, 0xBD, 0xF8}, ringColour{0x81, 0x8C, 0xF8}, centre{0xA5, 0xB4, 0xFC};
  for (double cy : {11.6, 52.4}) {
    for (double cx : {11.6, 52.4}) disc(corner, x + cx * k, y + cy * k, 7.8 * k);
  }
  ring(ringColour, x + 32 * k, y + 32 * k, 12.5 * k, 6.2 * k);
  disc(centre, x + 32 * k, y + 32 * k, 7.8 * k);
}

// --- gfx ----------------------------------------------------------------------------------------

void gfx::fill(rect r, Colour c) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.L, r.T, r.width(), r.height());
  setColour(cr_, c);
  cairo_fill(cr_);
}

void gfx::frame(rect r, Colour c) {
  cairo_new_path(cr_);
  // Along the inner pixel row and column of each edge.
  cairo_rectangle(cr_, r.L + 0.5, r.T + 0.5, r.width() - 1, r.height() - 1);
  setColour(cr_, c);
  cairo_set_line_width(cr_, 1);
  cairo_stroke(cr_);
}

void gfx::text(std::string_view s, const font& f, Colour c, rect r, unsigned flags) {
  if (s.empty() || !f) return;
  PangoLayout* layout = layoutFor(cr_, s, f);
  if ((flags & kWordBreak) != 0 && (flags & kSingleLine) == 0) {
    pango_layout_set_width(layout, r.width() * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout,
                               (flags & kCenter) != 0 ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  double x = r.L, y = r.T;
  const bool wrapped = (flags & kWordBreak) != 0 && (flags & kSingleLine) == 0;
  if (!wrapped && (flags & kCenter) != 0) x = r.L + (r.width() - w) / 2;
  if ((flags & kSingleLine) != 0 && (flags & kVCenter) != 0) y = r.T + (r.height() - h) / 2;
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.L, r.T, r.width(), r.height());
  cairo_clip(cr_);
  setColour(cr_, c);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
}

int gfx::measure(std::string_view s, const font& f) {
  if (s.empty() || !f) return 0;
  PangoLayout* layout = layoutFor(cr_, s, f);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return w;
}

void gfx::check(Colour c, double cx, double cy) {
  const double k = c_.scale;
  later([c, cx, cy, k](smooth& s) {
    s.lines(c, 2 * k, {cx - 5 * k, cy, cx - 1.5 * k, cy + 3.5 * k, cx + 5.5 * k, cy - 4 * k});
  });
}

void gfx::dot(Colour c, double cx, double cy, double r) {
  later([c, cx, cy, r](smooth& s) { s.disc(c, cx, cy, r); });
}

void gfx::checkedLine(std::string_view s, rect r) {
  const int w = measure(s, c_.row);
  const int gap = c_.px(22);
  const int left = (r.L + r.R - w - gap) / 2;
  check(colGood, left + c_.px(7), (r.T + r.B) / 2);
  text(s, c_.row, colFG, {left + gap, r.T, r.R, r.B}, kVCenter | kSingleLine);
}

void gfx::drawButton(rect b, std::string_view label, Colour bg, Colour fg) {
  const double radius = c_.px(12) / 2.0;
  const double l = b.L, t = b.T, rr = b.R, bb = b.B;
  cairo_new_path(cr_);
  cairo_arc(cr_, l + radius, t + radius, radius, G_PI, 1.5 * G_PI);
  cairo_arc(cr_, rr - radius, t + radius, radius, 1.5 * G_PI, 2 * G_PI);
  cairo_arc(cr_, rr - radius, bb - radius, radius, 0, 0.5 * G_PI);
  cairo_arc(cr_, l + radius, bb - radius, radius, 0.5 * G_PI, G_PI);
  cairo_close_path(cr_);
  setColour(cr_, bg);
  cairo_fill(cr_);
  text(label, c_.body, fg, b, kCenter | kVCenter | kSingleLine);
}

void gfx::runMarks(smooth& s) {
  for (auto& mark : marks_) mark(s);
}

// --- The paint pass -----------------------------------------------------------------------------

namespace {

void drawPass(cairo_t* cr, const canvas& c, const paintPlan& plan, int W, int H, bool smoothOK) {
  gfx g(cr, c);
  // The plain pass is drawn on whole pixels.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  g.fill({0, 0, W, H}, colBG);
  g.frame({0, 0, W, H}, colLine);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  if (plan.draw) plan.draw(g);
  smooth s(smoothOK ? cr : nullptr);
  if (s.ok()) cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
  const int size = c.px(plan.logoSize);
  s.logo((W - size) / 2, c.px(plan.logoTop), size);
  g.runMarks(s);
}

}  // namespace

cairo_surface_t* renderOffscreen(const canvas& c, const paintPlan& plan, bool smoothOK) {
  const int W = c.px(plan.width), H = c.px(plan.height);
  cairo_surface_t* buffer = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(buffer);
  drawPass(cr, c, plan, W, H, smoothOK);
  cairo_destroy(cr);
  cairo_surface_flush(buffer);
  return buffer;
}

void paint(cairo_t* target, const canvas& c, const paintPlan& plan, bool smoothOK) {
  cairo_surface_t* buffer = renderOffscreen(c, plan, smoothOK);
  cairo_save(target);
  cairo_set_operator(target, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(target, buffer, 0, 0);
  cairo_paint(target);
  cairo_restore(target);
  cairo_surface_destroy(buffer);
}

}  // namespace vantrel::updatewin
