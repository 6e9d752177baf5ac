#include "internal/daemon/tray/icon.h"

#include <png.h>

#include <cmath>

namespace vantrel::tray {
namespace {

int trunc(double v) { return static_cast<int>(v); }

void disc(Image& img, double cx, double cy, double r, Colour c) {
  for (int y = trunc(cy - r - 1); y <= trunc(cy + r + 1); ++y) {
    for (int x = trunc(cx - r - 1); x <= trunc(cx + r + 1); ++x) {
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy <= r * r) img.Set(x, y, c);
    }
  }
}

bool lit(State s, int frame, int node) {
  switch (s) {
    case Brand:
    case Direct:
    case Relay:
      return true;
    case Connecting: {
      int n = frame % SpinFrames;
      if (n < 0) n += SpinFrames;
      return n == node;
    }
    default:
      return false;
  }
}

Colour exitArrowColour(State s) {
  return s == Brand || s == Direct || s == Relay ? colAccent : colInactive;
}

Colour centreOuter(State s) {
  if (s == Brand) return colBrand;
  if (s == Relay) return colRelay;
  return colInactive;
}

void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), len);
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void fillCircle(Image& img, double cx, double cy, double r, Colour c) { disc(img, cx, cy, r, c); }

void clearCircle(Image& img, double cx, double cy, double r) {
  disc(img, cx, cy, r, Colour{0, 0, 0, 0});
}

void fillRect(Image& img, double x0, double y0, double x1, double y1, Colour c) {
  for (int y = trunc(y0); y <= trunc(y1); ++y) {
    for (int x = trunc(x0); x <= trunc(x1); ++x) img.Set(x, y, c);
  }
}

void fillTriRight(Image& img, double tipX, double cy, double halfH, double length, Colour c) {
  for (int y = trunc(cy - halfH - 1); y <= trunc(cy + halfH + 1); ++y) {
    for (int x = trunc(tipX - length - 1); x <= trunc(tipX + 1); ++x) {
      double dx = tipX - (x + 0.5);
      if (dx < 0 || dx > length) continue;
      double h = dx * halfH / length, dy = y + 0.5 - cy;
      if (-h <= dy && dy <= h) img.Set(x, y, c);
    }
  }
}

void drawArrow(Image& img, double s, Colour c) {
  const double tip = 40.6, cy = 54.8, len = 7;
  fillRect(img, 23.4 * s, (cy - 2.2) * s, (tip - len) * s, (cy + 2.2) * s, c);
  fillTriRight(img, tip * s, cy * s, 7.4 * s, len * s, c);
}

Image downsample(const Image& src, int px) {
  Image out(px);
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < supersample; ++sy) {
        for (int sx = 0; sx < supersample; ++sx) {
          int ix = supersample * x + sx, iy = supersample * y + sy;
          if (ix >= src.size || iy >= src.size) continue;
          const uint8_t* p = &src.pix[(static_cast<size_t>(iy) * src.size + ix) * 4];
          for (int k = 0; k < 4; ++k) sum[k] += p[k];
        }
      }
      uint8_t* o = &out.pix[(static_cast<size_t>(y) * px + x) * 4];
      for (int k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(sum[k] / 16);
    }
  }
  return out;
}

Image render(Look look, int px, int frame) {
  int hi = px * supersample;
  Image img(hi);
  double s = hi / 64.0;
  for (int i = 0; i < 4; ++i) {
    fillCircle(img, corners[i].x * s, corners[i].y * s, 7.8 * s,
               lit(look.state, frame, i) ? colAccent : colInactive);
  }
  if (look.exit_on) drawArrow(img, s, exitArrowColour(look.state));
  if (look.state == Offline) {
    fillCircle(img, 32 * s, 32 * s, 15.6 * s, colInactive);
  } else {
    fillCircle(img, 32 * s, 32 * s, 15.6 * s, centreOuter(look.state));
    clearCircle(img, 32 * s, 32 * s, 9.4 * s);
    fillCircle(img, 32 * s, 32 * s, 7.8 * s, colInner);
  }
  return downsample(img, px);
}

// Straight alpha, as PNG and the desktop's pixmaps hold it: the colour of partly transparent
// pixels scaled back up.
static void unpremultiply(Image& img) {
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    unsigned a = img.pix[i + 3];
    if (a == 0) {
      img.pix[i] = img.pix[i + 1] = img.pix[i + 2] = 0;
    } else if (a < 255) {
      for (int k = 0; k < 3; ++k) {
        unsigned v = (img.pix[i + k] * 255u + a / 2) / a;
        img.pix[i + k] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
}

std::vector<uint8_t> ARGBAt(Look look, int px, int frame) {
  Image img = render(look, px, frame);
  unpremultiply(img);
  std::vector<uint8_t> out(img.pix.size());
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    out[i] = img.pix[i + 3];
    out[i + 1] = img.pix[i];
    out[i + 2] = img.pix[i + 1];
    out[i + 3] = img.pix[i + 2];
  }
  return out;
}

std::string PNGAt(Look look, int px, int frame) {
  Image img = render(look, px, frame);
  unpremultiply(img);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return out;
  }
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, px, px, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < px; ++y) {
    png_write_row(png, &img.pix[static_cast<size_t>(y) * px * 4]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string wrapICO(const std::vector<std::string>& payloads, const std::vector<int>& sizes) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(payloads.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    uint8_t n = static_cast<uint8_t>(i < sizes.size() ? sizes[i] : 0);
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(n));
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(payloads[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(payloads[i].size());
  }
  for (const std::string& p : payloads) out += p;
  return out;
}

std::string ico(Look look, int frame, const std::vector<int>& sizes) {
  std::vector<std::string> payloads;
  for (int px : sizes) payloads.push_back(PNGAt(look, px, frame));
  return wrapICO(payloads, sizes);
}

std::string Icon(Look look, int frame) { return ico(look, frame, {16, 32}); }

}  // namespace vantrel::tray
