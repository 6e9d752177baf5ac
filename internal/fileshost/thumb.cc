#include "internal/fileshost/thumb.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/http/content.h"
#include "base/sync.h"
#include "base/syscall_error.h"
#include "internal/localfs/machine.h"

namespace vantrel::fileshost {

namespace http = base::http;

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Reads forward through content in blocks, so that walking a JPEG's many small segments does not
// cost a read each.
class Cursor {
 public:
  explicit Cursor(const ReadAtFn& read_at) : read_at_(read_at) {}
  // Copies n bytes at off into out; false when the content ends first.
  bool Get(uint64_t off, uint8_t* out, size_t n) {
    if (off < start_ || off + n > start_ + buf_.size()) {
      buf_.resize(kBlock);
      start_ = off;
      size_t got = read_at_(buf_, off);
      buf_.resize(std::min(got, kBlock));
      if (buf_.size() < n) return false;
    }
    std::memcpy(out, buf_.data() + (off - start_), n);
    return true;
  }

 private:
  static constexpr size_t kBlock = 64 << 10;
  const ReadAtFn& read_at_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;
};

PictureConfig SniffJpeg(Cursor& in) {
  uint64_t off = 2;
  for (;;) {
    uint8_t m[2];
    if (!in.Get(off, m, 2) || m[0] != 0xFF) return {};
    if (m[1] == 0xFF) {  // fill byte before a marker
      ++off;
      continue;
    }
    const uint8_t marker = m[1];
    off += 2;
    // Markers that stand alone, without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return {};  // no frame header first
    uint8_t len_bytes[2];
    if (!in.Get(off, len_bytes, 2)) return {};
    const uint16_t len = Be16(len_bytes);
    if (len < 2) return {};
    // Baseline, extended and progressive Huffman frames: what the decoder takes.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      uint8_t sof[6];
      if (len < 8 || !in.Get(off + 2, sof, 6)) return {};
      return {PictureKind::kJpeg, Be16(sof + 3), Be16(sof + 1)};
    }
    if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return {};  // a frame kind the decoder does not take
    }
    off += len;
  }
}

PictureConfig SniffPng(Cursor& in) {
  uint8_t h[24];
  if (!in.Get(0, h, sizeof h)) return {};
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(h, kSig, 8) != 0 || Be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) {
    return {};
  }
  const uint32_t w = Be32(h + 16), hgt = Be32(h + 20);
  if (w > 0x7FFFFFFF || hgt > 0x7FFFFFFF) return {};
  return {PictureKind::kPng, w, hgt};
}

PictureConfig SniffGif(Cursor& in) {
  uint8_t h[10];
  if (!in.Get(0, h, sizeof h)) return {};
  if (std::memcmp(h, "GIF87a", 6) != 0 && std::memcmp(h, "GIF89a", 6) != 0) return {};
  return {PictureKind::kGif, Le16(h + 6), Le16(h + 8)};
}

// A picture as 8-bit colour, three bytes a pixel: red, green, blue.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The shrink, fed the decoded rows one at a time in any order, so that no decoder holds the
// whole picture: the longer side becomes 96 (a side that comes out 0 becomes 1). Each output
// pixel covers a box of the source, sampled every ceil(span / 8) pixels when a side spans more
// than 8, else every pixel; its colour is the plain average of the samples. A picture smaller
// than the thumbnail gives boxes that would hold no pixel: they take the one they start at.
class Sampler {
 public:
  void Start(uint32_t width, uint32_t height) {
    const int64_t w = width, h = height;
    int64_t nw, nh;
    if (w > h) {
      nw = kThumbSide;
      nh = h * kThumbSide / w;
    } else {
      nh = kThumbSide;
      nw = w * kThumbSide / h;
    }
    out_.width = static_cast<uint32_t>(std::max<int64_t>(nw, 1));
    out_.height = static_cast<uint32_t>(std::max<int64_t>(nh, 1));
    columns_ = Boxes(w, out_.width);
    uses_.clear();
    const std::vector<Box> rows = Boxes(h, out_.height);
    for (uint32_t oy = 0; oy < rows.size(); ++oy) {
      for (int64_t sy = rows[oy].from; sy < rows[oy].to; sy += rows[oy].step) {
        uses_.emplace_back(static_cast<uint32_t>(sy), oy);
      }
    }
    std::sort(uses_.begin(), uses_.end());
    sums_.assign(size_t{out_.width} * out_.height * 3, 0);
    counts_.assign(size_t{out_.width} * out_.height, 0);
  }
  // Whether the source row is sampled at all.
  bool Wants(uint32_t sy) const {
    auto it = std::lower_bound(uses_.begin(), uses_.end(), std::pair<uint32_t, uint32_t>{sy, 0});
    return it != uses_.end() && it->first == sy;
  }
  // One source row, `channels` bytes a pixel (red, green and blue first).
  void Add(uint32_t sy, const uint8_t* row, int channels) {
    auto it = std::lower_bound(uses_.begin(), uses_.end(), std::pair<uint32_t, uint32_t>{sy, 0});
    for (; it != uses_.end() && it->first == sy; ++it) {
      uint64_t* sum = &sums_[size_t{it->second} * out_.width * 3];
      uint32_t* count = &counts_[size_t{it->second} * out_.width];
      for (uint32_t x = 0; x < out_.width; ++x, sum += 3) {
        const Box& b = columns_[x];
        for (int64_t sx = b.from; sx < b.to; sx += b.step) {
          const uint8_t* px = row + size_t(sx) * channels;
          sum[0] += px[0];
          sum[1] += px[1];
          sum[2] += px[2];
          ++count[x];
        }
      }
    }
  }
  Picture Finish() {
    out_.pixels.resize(sums_.size());
    for (size_t i = 0; i < sums_.size(); ++i) {
      const uint32_t n = counts_[i / 3];
      out_.pixels[i] = static_cast<uint8_t>(n == 0 ? 0 : sums_[i] / n);
    }
    return std::move(out_);
  }
  // Room for the decoders' rows, kept here so that it outlives a decoder's error jump.
  std::vector<uint8_t> row;
  std::vector<uint8_t*> rows;
  std::vector<uint8_t> whole;

 private:
  struct Box {
    int64_t from, to, step;
  };
  static std::vector<Box> Boxes(int64_t src, int64_t dst) {
    std::vector<Box> b(static_cast<size_t>(dst));
    for (int64_t i = 0; i < dst; ++i) {
      int64_t from = i * src / dst, to = (i + 1) * src / dst;
      if (to <= from) to = std::min(from + 1, src);
      const int64_t span = to - from;
      b[size_t(i)] = {from, to,
                      span > kThumbSamples ? (span + kThumbSamples - 1) / kThumbSamples : 1};
    }
    return b;
  }

  Picture out_;
  std::vector<Box> columns_;
  std::vector<std::pair<uint32_t, uint32_t>> uses_;  // (source row, output row), sorted
  std::vector<uint64_t> sums_;
  std::vector<uint32_t> counts_;
};

base::Error Failed(std::string_view kind, std::string_view why) {
  return base::Errorf("%s: %s", kind, why);
}

// Whether the decode has to stop: the asker went away or the time ran out. A plain function,
// so that no error object is alive in a frame a decoder's error jump leaves.
bool Ended(const base::Context& ctx) { return static_cast<bool>(ctx.Err()); }
base::Error Stopped(std::string_view kind, const base::Context& ctx) {
  return base::Errorf("%s: %w", kind, ctx.Err());
}

// --- JPEG ---------------------------------------------------------------------------------------

struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  // Decoding only: what stops it, and why it stopped.
  jpeg_progress_mgr progress;
  const base::Context* ctx = nullptr;
  bool stopped = false;
};

void JpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->text);
  longjmp(e->jump, 1);
}
void JpegQuiet(j_common_ptr, int) {}

// Called as the decoder goes, once per row of blocks it takes in or puts out, scans included: a
// picture that repeats its scans is stopped at the cap, and any picture once ctx ends.
void JpegProgress(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  if (c->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kThumbMaxScans) {
    snprintf(e->text, sizeof e->text, "more than %d scans", kThumbMaxScans);
    longjmp(e->jump, 1);
  }
  if (e->ctx != nullptr && Ended(*e->ctx)) {
    e->stopped = true;
    longjmp(e->jump, 1);
  }
}

// Decodes with libjpeg from a stream of its own; no C++ object lives in a frame longjmp skips.
// Rows no output pixel samples are skipped rather than decoded to colour.
base::Error DecodeJpeg(FILE* f, const PictureConfig& want, Sampler* s, const base::Context& ctx) {
  jpeg_decompress_struct d{};
  JpegErr err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegQuiet;
  err.ctx = &ctx;
  err.progress.progress_monitor = JpegProgress;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    if (err.stopped) return Stopped("jpeg", ctx);
    return Failed("jpeg", err.text);
  }
  jpeg_create_decompress(&d);
  d.progress = &err.progress;
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  if (d.image_width != want.width || d.image_height != want.height) {
    jpeg_destroy_decompress(&d);
    return Failed("jpeg", "the frame header changed while it was read");
  }
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  if (d.output_components != 3) {
    jpeg_destroy_decompress(&d);
    return Failed("jpeg", "unexpected colour components");
  }
  s->Start(d.output_width, d.output_height);
  s->row.resize(size_t{d.output_width} * 3);
  while (d.output_scanline < d.output_height) {
    const JDIMENSION y = d.output_scanline;
    JDIMENSION skip = 0;
    while (y + skip < d.output_height && !s->Wants(y + skip)) ++skip;
    if (skip > 0 && y + skip < d.output_height && jpeg_skip_scanlines(&d, skip) > 0) continue;
    JSAMPROW row = s->row.data();
    jpeg_read_scanlines(&d, &row, 1);
    s->Add(y, row, 3);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return {};
}

// --- PNG ----------------------------------------------------------------------------------------

struct PngErr {
  char text[256];
  // What stops the decode, checked at each read and each row, and whether it did.
  const base::Context* ctx = nullptr;
  FILE* f = nullptr;
  bool stopped = false;
};
void PngFail(png_structp p, png_const_charp msg) {
  auto* e = static_cast<PngErr*>(png_get_error_ptr(p));
  snprintf(e->text, sizeof e->text, "%s", msg);
  png_longjmp(p, 1);
}
void PngQuiet(png_structp, png_const_charp) {}

void PngStopIfEnded(png_structp p) {
  auto* e = static_cast<PngErr*>(png_get_error_ptr(p));
  if (e->ctx == nullptr || !Ended(*e->ctx)) return;
  e->stopped = true;
  png_error(p, "stopped");
}

void PngRead(png_structp p, png_bytep data, size_t n) {
  PngStopIfEnded(p);
  auto* e = static_cast<PngErr*>(png_get_error_ptr(p));
  if (fread(data, 1, n, e->f) != n) png_error(p, "Read Error");
}

// Colour as the decoder hands it to a drawing: premultiplied by alpha.
void Premultiply(uint8_t* row, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, row += 4) {
    const uint32_t a = row[3];
    if (a == 0xFF) continue;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v16 = (uint32_t{row[c]} * 0x101) * (a * 0x101) / 0xFFFF;
      row[c] = static_cast<uint8_t>(v16 >> 8);
    }
  }
}

// Row by row; an interlaced picture, whose rows come in passes, is held whole.
base::Error DecodePng(FILE* f, const PictureConfig& want, Sampler* s, const base::Context& ctx) {
  PngErr err{};
  err.ctx = &ctx;
  err.f = f;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, PngFail, PngQuiet);
  if (p == nullptr) return Failed("png", "out of memory");
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p)) != 0) {
    png_destroy_read_struct(&p, &info, nullptr);
    if (err.stopped) return Stopped("png", ctx);
    return Failed("png", err.text);
  }
  if (info == nullptr) png_error(p, "out of memory");
  png_set_read_fn(p, nullptr, PngRead);
  png_read_info(p, info);
  if (png_get_image_width(p, info) != want.width || png_get_image_height(p, info) != want.height) {
    png_error(p, "the header changed while it was read");
  }
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(p);
  png_read_update_info(p, info);
  const size_t stride = size_t{want.width} * 4;
  if (png_get_rowbytes(p, info) != stride) png_error(p, "unexpected row layout");
  s->Start(want.width, want.height);
  if (passes <= 1) {
    s->row.resize(stride);
    for (uint32_t y = 0; y < want.height; ++y) {
      PngStopIfEnded(p);
      png_read_row(p, s->row.data(), nullptr);
      if (!s->Wants(y)) continue;
      Premultiply(s->row.data(), want.width);
      s->Add(y, s->row.data(), 4);
    }
  } else {
    s->whole.resize(stride * want.height);
    s->rows.resize(want.height);
    for (uint32_t y = 0; y < want.height; ++y) s->rows[y] = s->whole.data() + size_t{y} * stride;
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < want.height; ++y) {
        PngStopIfEnded(p);
        png_read_row(p, s->rows[y], nullptr);
      }
    }
    for (uint32_t y = 0; y < want.height; ++y) {
      if (!s->Wants(y)) continue;
      Premultiply(s->rows[y], want.width);
      s->Add(y, s->rows[y], 4);
    }
  }
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return {};
}

// --- GIF ----------------------------------------------------------------------------------------

struct GifSource {
  int fd;
  const base::Context* ctx;
  uint64_t off = 0;
};
int GifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  if (Ended(*s->ctx)) return 0;
  ssize_t got = pread(s->fd, buf, static_cast<size_t>(n), static_cast<off_t>(s->off));
  if (got <= 0) return 0;
  s->off += static_cast<uint64_t>(got);
  return static_cast<int>(got);
}

base::Error GifError(int code) {
  const char* text = GifErrorString(code);
  return Failed("gif", text != nullptr ? text : "decoding failed");
}

// The first frame only: the records after it are never read, so an animation of any length
// costs what its first picture costs.
base::Error DecodeGifFirstFrame(GifFileType* g, const PictureConfig& want, Sampler* s,
                                const base::Context& ctx) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return GifError(g->Error);
    if (type == TERMINATE_RECORD_TYPE) return Failed("gif", "no picture in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return GifError(g->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1) != 0) {
        transparent = ext[4];
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return GifError(g->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return GifError(g->Error);
    const GifImageDesc& desc = g->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        uint64_t(desc.Left) + uint64_t(desc.Width) > want.width ||
        uint64_t(desc.Top) + uint64_t(desc.Height) > want.height) {
      // A frame outside the screen would slip past the pixel ceiling.
      return Failed("gif", "the frame lies outside the picture");
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : g->SColorMap;
    if (map == nullptr) return Failed("gif", "no colour table");
    const uint32_t width = static_cast<uint32_t>(desc.Width);
    const uint32_t height = static_cast<uint32_t>(desc.Height);
    s->Start(width, height);
    std::vector<GifPixelType> line(width);
    std::vector<uint8_t> rgb(size_t{width} * 3);
    auto read_row = [&](uint32_t y) -> base::Error {
      if (Ended(ctx)) return Stopped("gif", ctx);
      if (DGifGetLine(g, line.data(), desc.Width) == GIF_ERROR) return GifError(g->Error);
      uint8_t* o = rgb.data();
      for (uint32_t x = 0; x < width; ++x, o += 3) {
        const int idx = line[x];
        if (idx == transparent) {  // transparent: zero, premultiplied
          o[0] = o[1] = o[2] = 0;
          continue;
        }
        if (idx >= map->ColorCount) return Failed("gif", "invalid pixel value");
        o[0] = map->Colors[idx].Red;
        o[1] = map->Colors[idx].Green;
        o[2] = map->Colors[idx].Blue;
      }
      s->Add(y, rgb.data(), 3);
      return {};
    };
    if (desc.Interlace) {
      static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) {
          if (base::Error e = read_row(y)) return e;
        }
      }
    } else {
      for (uint32_t y = 0; y < height; ++y) {
        if (base::Error e = read_row(y)) return e;
      }
    }
    return {};
  }
}

base::Error DecodeGif(int fd, const PictureConfig& want, Sampler* out, const base::Context& ctx) {
  GifSource src{fd, &ctx};
  int code = 0;
  GifFileType* g = DGifOpen(&src, GifRead, &code);
  if (g == nullptr) return Ended(ctx) ? Stopped("gif", ctx) : GifError(code);
  base::Error e = DecodeGifFirstFrame(g, want, out, ctx);
  DGifCloseFile(g, &code);
  if (e && Ended(ctx)) return Stopped("gif", ctx);
  return e;
}

// --- Shrinking, turning, encoding ---------------------------------------------------------------

Picture Turn(Picture in, int orientation) {
  if (orientation != 3 && orientation != 6 && orientation != 8) return in;
  const uint32_t w = in.width, h = in.height;
  Picture out;
  out.width = orientation == 3 ? w : h;
  out.height = orientation == 3 ? h : w;
  out.pixels.resize(in.pixels.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t tx, ty;
      if (orientation == 3) {
        tx = w - 1 - x;
        ty = h - 1 - y;
      } else if (orientation == 6) {
        tx = h - 1 - y;
        ty = x;
      } else {
        tx = y;
        ty = w - 1 - x;
      }
      std::memcpy(&out.pixels[(size_t{ty} * out.width + tx) * 3],
                  &in.pixels[(size_t{y} * w + x) * 3], 3);
    }
  }
  return out;
}

base::Result<std::string> EncodeJpeg(const Picture& pic) {
  jpeg_compress_struct c{};
  JpegErr err{};
  unsigned char* mem = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): libjpeg's type
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&c);
    free(mem);
    return base::Fail(Failed("jpeg", err.text));
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = pic.width;
  c.image_height = pic.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kThumbQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<uint8_t*>(pic.pixels.data()) + size_t{c.next_scanline} * pic.width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), size);
  free(mem);
  return out;
}

ReadAtFn FdReader(int fd) {
  return [fd](std::span<uint8_t> p, uint64_t off) -> size_t {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = pread(fd, p.data() + done, p.size() - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
}

PictureConfig ConfigOf(int fd) {
  PictureConfig c = SniffPicture(FdReader(fd));
  if (c.kind == PictureKind::kNone || c.width == 0 || c.height == 0 ||
      uint64_t{c.width} * c.height > kThumbMaxPixels) {
    return {};
  }
  return c;
}

// A stdio stream over its own copy of fd, from the start.
FILE* StreamFrom(int fd) {
  int copy = dup(fd);
  if (copy < 0) return nullptr;
  if (lseek(copy, 0, SEEK_SET) != 0) {
    close(copy);
    return nullptr;
  }
  FILE* f = fdopen(copy, "rb");
  if (f == nullptr) close(copy);
  return f;
}

// Opens the folder (its failure is the caller's answer), then the file itself as a regular
// file, without waiting on a FIFO.
base::Result<base::Fd> OpenPicture(const std::string& path, const localfs::Opener& open) {
  namespace fp = base::filepath;
  const std::string dir = fp::Dir(path);
  base::Result<base::Fd> folder =
      localfs::detail::OpenWith(open, dir, O_RDONLY | O_DIRECTORY, "open", dir);
  if (!folder) return base::Fail(folder.error());
  base::Result<base::Fd> file =
      localfs::detail::OpenWith(open, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open", path);
  if (!file) return base::Fail(kErrNoThumb);
  struct stat st {};
  if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(kErrNoThumb);
  return file;
}

// The two slots, as tokens in a queue of two.
base::Chan<int>& SlotTokens() {
  static auto* tokens = new base::Chan<int>(2);
  return *tokens;
}
std::atomic<int> g_slots_taken{0};

}  // namespace

bool LooksVisual(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

PictureConfig SniffPicture(const ReadAtFn& read_at) {
  Cursor in(read_at);
  uint8_t head[2];
  if (!in.Get(0, head, 2)) return {};
  if (head[0] == 0xFF && head[1] == 0xD8) return SniffJpeg(in);
  if (head[0] == 0x89) return SniffPng(in);
  if (head[0] == 'G') return SniffGif(in);
  return {};
}

int ExifOrientation(std::span<const uint8_t> b) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return 1;
  size_t off = 2;
  while (off + 4 <= b.size()) {
    if (b[off] != 0xFF) return 1;
    const uint8_t marker = b[off + 1];
    if (marker == 0xDA) return 1;
    const size_t len = Be16(&b[off + 2]);
    if (len < 2 || off + 2 + len > b.size()) return 1;
    const uint8_t* payload = &b[off + 4];
    if (marker == 0xE1 && len > 8 && std::memcmp(payload, "Exif\0\0", 6) == 0) {
      const uint8_t* t = payload + 6;
      const size_t n = len - 8;
      if (n < 8) return 1;
      bool le;
      if (t[0] == 'I' && t[1] == 'I') {
        le = true;
      } else if (t[0] == 0x4D && t[1] == 0x4D) {
        le = false;
      } else {
        return 1;
      }
      auto u16 = [&](size_t at) { return le ? Le16(t + at) : Be16(t + at); };
      auto u32 = [&](size_t at) { return le ? Le32(t + at) : Be32(t + at); };
      const uint64_t ifd = u32(4);
      if (ifd < 8 || ifd + 2 > n) return 1;
      const size_t count = u16(size_t(ifd));
      for (size_t i = 0; i < count; ++i) {
        const uint64_t e = ifd + 2 + uint64_t{i} * 12;
        if (e + 12 > n) break;
        if (u16(size_t(e)) == 274) {
          const int v = u16(size_t(e) + 8);
          return v >= 1 && v <= 8 ? v : 1;
        }
      }
      return 1;
    }
    off += 2 + len;
  }
  return 1;
}

base::Error ThumbConfig(int fd) {
  if (ConfigOf(fd).kind == PictureKind::kNone) return kErrNoThumb;
  return {};
}

namespace {

base::Result<std::string> MakeWithin(int fd, const base::Context& ctx) {
  std::vector<uint8_t> head(kExifScan);
  head.resize(FdReader(fd)(head, 0));
  const int orientation = ExifOrientation(head);
  const PictureConfig config = ConfigOf(fd);
  if (config.kind == PictureKind::kNone) return base::Fail(kErrNoThumb);
  Sampler sampler;
  base::Error err;
  if (config.kind == PictureKind::kGif) {
    err = DecodeGif(fd, config, &sampler, ctx);
  } else {
    FILE* f = StreamFrom(fd);
    if (f == nullptr) return base::Fail(base::Errno(errno));
    err = config.kind == PictureKind::kJpeg ? DecodeJpeg(f, config, &sampler, ctx)
                                            : DecodePng(f, config, &sampler, ctx);
    fclose(f);
  }
  if (err) return base::Fail(err);
  return EncodeJpeg(Turn(sampler.Finish(), orientation));
}

}  // namespace

base::Result<std::string> MakeThumbnail(int fd, const base::Context& asker) {
  auto [ctx, cancel] = base::WithTimeout(asker, kThumbTime);
  base::Result<std::string> made = MakeWithin(fd, ctx);
  cancel();
  return made;
}

ThumbSlot::ThumbSlot(const base::Context& ctx) {
  int token = 1;
  if (base::Select({base::OnSend(SlotTokens(), token), base::OnDone(ctx)}) != 0) return;
  held_ = true;
  g_slots_taken.fetch_add(1);
}
ThumbSlot::~ThumbSlot() {
  if (!held_) return;
  g_slots_taken.fetch_sub(1);
  (void)SlotTokens().TryRecv();
}
int ThumbSlotsTaken() { return g_slots_taken.load(); }

base::Result<std::string> Thumbnail(const std::string& path, const localfs::Opener& open,
                                    const base::Context& ctx) {
  if (!LooksVisual(path)) return base::Fail(kErrNoThumb);
  base::Result<base::Fd> fd = OpenPicture(path, open);
  if (!fd) return base::Fail(fd.error());
  if (base::Error no = ThumbConfig(fd->get())) return base::Fail(no);
  ThumbSlot slot(ctx);
  if (!slot.held()) return base::Fail(base::Errorf("thumbnail: %w", ctx.Err()));
  return MakeThumbnail(fd->get(), ctx);
}

void ServeThumb(http::ResponseWriter& w, http::Request& r, const std::string& path,
                const localfs::Opener& open) {
  base::Result<base::Fd> fd =
      LooksVisual(path) ? OpenPicture(path, open) : base::Result<base::Fd>(base::Fail(kErrNoThumb));
  struct stat st {};
  if (!fd || ThumbConfig(fd->get()) || fstat(fd->get(), &st) != 0) {
    http::NotFound(w, r);
    return;
  }
  const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string tag = base::Sprintf("\"t%d-%d-%d\"", kThumbSide, int64_t{st.st_size}, mtime_ns);
  w.header().Set("ETag", tag);
  w.header().Set("Cache-Control", "private, max-age=86400");
  if (r.header.Get("If-None-Match").find(tag) != std::string::npos) {
    w.WriteHeader(304);
    return;
  }
  base::Result<std::string> jpeg;
  {
    ThumbSlot slot(r.ctx);
    if (!slot.held()) {
      // The asker went away while it waited: nobody reads an answer.
      http::NotFound(w, r);
      return;
    }
    jpeg = MakeThumbnail(fd->get(), r.ctx);
  }
  if (!jpeg) {
    w.header().Del("ETag");
    w.header().Del("Cache-Control");
    http::NotFound(w, r);
    return;
  }
  w.header().Set("Content-Type", "image/jpeg");
  http::ServeContent(w, r, base::Time(std::chrono::nanoseconds(mtime_ns)), *jpeg);
}

}  // namespace vantrel::fileshost
