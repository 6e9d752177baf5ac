// Pictures: cropping, the exact area-average shrink, X image pixels as RGBA, and the PNG and
// JPEG encodings.
#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "base/format.h"
#include "internal/screenctl/screenctl.h"

// clang-format off
#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// clang-format on

namespace vantrel::screenctl {

std::optional<Shot> Crop(const Shot& shot, int x, int y, int w, int h) {
  int64_t x0 = x, x1 = int64_t(x) + w, y0 = y, y1 = int64_t(y) + h;
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, shot.Img.w);
  y1 = std::min<int64_t>(y1, shot.Img.h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  Shot out;
  out.Img.w = int(x1 - x0);
  out.Img.h = int(y1 - y0);
  out.Img.pix.resize(size_t(out.Img.w) * size_t(out.Img.h) * 4);
  const size_t row = size_t(out.Img.w) * 4;
  for (int r = 0; r < out.Img.h; ++r) {
    const uint8_t* from = shot.Img.At(int(x0), int(y0) + r);
    std::copy(from, from + row, out.Img.pix.begin() + ptrdiff_t(size_t(r) * row));
  }
  out.X = shot.X + int(x0);
  out.Y = shot.Y + int(y0);
  out.Note = shot.Note;
  return out;
}

namespace {

// The source columns (or rows) one new pixel covers, with their weights.
struct Span {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Span> Spans(int from, int to) {
  const double step = double(from) / double(to);
  std::vector<Span> spans(static_cast<size_t>(to));
  for (int i = 0; i < to; ++i) {
    const double start = i * step;
    const double end = (i + 1) * step;
    const int first = int(std::floor(start));
    const int last = std::min(from, int(std::ceil(end)));  // exclusive
    Span& s = spans[size_t(i)];
    s.first = first;
    if (last - first <= 1) {
      s.weights.push_back(end - start);
      continue;
    }
    s.weights.push_back(double(first + 1) - start);
    for (int c = first + 1; c < last - 1; ++c) s.weights.push_back(1);
    s.weights.push_back(end - double(last - 1));
  }
  return spans;
}

}  // namespace

std::pair<Image, double> Shrink(const Image& img, int maxW) {
  const int W = img.w, H = img.h;
  if (maxW <= 0 || W <= maxW) return {img, 1.0};
  const int nw = maxW;
  const int nh = std::max<int>(1, int((int64_t(maxW) * H + W / 2) / W));
  const std::vector<Span> cols = Spans(W, nw);
  const std::vector<Span> rows = Spans(H, nh);
  Image out;
  out.w = nw;
  out.h = nh;
  out.pix.resize(size_t(nw) * size_t(nh) * 4);
  uint8_t* o = out.pix.data();
  for (int j = 0; j < nh; ++j) {
    const Span& rs = rows[size_t(j)];
    for (int i = 0; i < nw; ++i) {
      const Span& cs = cols[size_t(i)];
      double r = 0, g = 0, b = 0, sum = 0;
      for (size_t dy = 0; dy < rs.weights.size(); ++dy) {
        const uint8_t* p = img.At(cs.first, rs.first + int(dy));
        for (size_t dx = 0; dx < cs.weights.size(); ++dx, p += 4) {
          const double wgt = rs.weights[dy] * cs.weights[dx];
          r += wgt * p[0];
          g += wgt * p[1];
          b += wgt * p[2];
          sum += wgt;
        }
      }
      o[0] = uint8_t(r / sum + 0.5);
      o[1] = uint8_t(g / sum + 0.5);
      o[2] = uint8_t(b / sum + 0.5);
      o[3] = 255;
      o += 4;
    }
  }
  return {std::move(out), double(maxW) / double(W)};
}

namespace {

struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int max = 0;  // the largest value the mask holds

  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = int((uint64_t(m) >> shift) & 0xFFFFFFFF);
  }
  uint8_t Of(uint32_t pixel) const {
    if (max == 0) return 0;
    const uint32_t v = (pixel & mask) >> shift;
    if (max == 255) return uint8_t(v);
    return uint8_t((uint64_t(v) * 255 + uint64_t(max) / 2) / uint64_t(max));
  }
};

}  // namespace

Image toRGBA(const uint8_t* data, int w, int h, int bytes_per_line, const PixelFormat& format) {
  Image out;
  out.w = w;
  out.h = h;
  out.pix.resize(size_t(w) * size_t(h) * 4);
  uint8_t* o = out.pix.data();
  // The usual layout of a 24-bit-deep screen: blue, green, red and a spare byte.
  if (format.bits_per_pixel == 32 && !format.msb_first && format.red_mask == 0xFF0000 &&
      format.green_mask == 0xFF00 && format.blue_mask == 0xFF) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = data + ptrdiff_t(y) * bytes_per_line;
      for (int x = 0; x < w; ++x, p += 4, o += 4) {
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
        o[3] = 255;
      }
    }
    return out;
  }
  const Channel red(format.red_mask), green(format.green_mask), blue(format.blue_mask);
  const int bytes = std::max(1, format.bits_per_pixel / 8);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = data + ptrdiff_t(y) * bytes_per_line;
    for (int x = 0; x < w; ++x, p += bytes, o += 4) {
      uint32_t pixel = 0;
      for (int k = 0; k < bytes; ++k) {
        const int shift = format.msb_first ? 8 * (bytes - 1 - k) : 8 * k;
        pixel |= uint32_t(p[k]) << shift;
      }
      o[0] = red.Of(pixel);
      o[1] = green.Of(pixel);
      o[2] = blue.Of(pixel);
      o[3] = 255;
    }
  }
  return out;
}

namespace {

// What the encoders' error routines leave behind before they jump back.
struct CodecError {
  char text[JMSG_LENGTH_MAX > 200 ? JMSG_LENGTH_MAX : 200] = {};
};

void PngAppend(png_structp p, png_bytep data, size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(p));
  out->append(reinterpret_cast<const char*>(data), n);
}
void PngFlush(png_structp) {}
void PngFail(png_structp p, png_const_charp msg) {
  auto* e = static_cast<CodecError*>(png_get_error_ptr(p));
  snprintf(e->text, sizeof e->text, "%s", msg);
  png_longjmp(p, 1);
}
void PngQuiet(png_structp, png_const_charp) {}

// The libpng calls alone, so that nothing with a destructor lives in the frames its error
// routine jumps out of. The picture is opaque, so it goes out without its alpha channel.
bool WritePng(const Image& img, const uint8_t* const* rows, std::string* out, CodecError* err) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, PngFail, PngQuiet);
  if (p == nullptr) {
    snprintf(err->text, sizeof err->text, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p)) != 0) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  if (info == nullptr) png_error(p, "out of memory");
  png_set_write_fn(p, out, PngAppend, PngFlush);
  png_set_IHDR(p, info, png_uint_32(img.w), png_uint_32(img.h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  png_set_filler(p, 0, PNG_FILLER_AFTER);  // the rows carry RGBA; the fourth byte is dropped
  png_write_image(p, const_cast<png_bytepp>(rows));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return true;
}

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  CodecError* err;
};

void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->err->text);
  std::longjmp(e->jump, 1);
}

bool WriteJpeg(const Image& img, int quality, unsigned char** buf, unsigned long* size,
               CodecError* err) {
  jpeg_compress_struct c{};
  JpegErr e{};
  e.err = err;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JpegFail;
  if (setjmp(e.jump) != 0) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, buf, size);
  c.image_width = JDIMENSION(img.w);
  c.image_height = JDIMENSION(img.h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.At(0, int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

base::Error EmptyPicture(const Image& img) {
  if (img.w > 0 && img.h > 0) return {};
  return base::Errorf("the picture is %dx%d", img.w, img.h);
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
  if (base::Error err = EmptyPicture(img)) return base::Fail(err);
  std::vector<const uint8_t*> rows(size_t(img.h));
  for (int y = 0; y < img.h; ++y) rows[size_t(y)] = img.At(0, y);
  std::string out;
  out.reserve(size_t(img.w) * size_t(img.h));
  CodecError err;
  if (!WritePng(img, rows.data(), &out, &err)) return base::Fail(base::NewError(err.text));
  return out;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (base::Error err = EmptyPicture(img)) return base::Fail(err);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  CodecError err;
  const bool ok = WriteJpeg(img, quality, &buf, &size, &err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  free(buf);
  if (!ok) return base::Fail(base::NewError(err.text));
  return out;
}

}  // namespace vantrel::screenctl
