#include "internal/fileshost/thumb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <memory>

#include "base/file.h"
#include "base/http/server_testing.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/fileshost/thumb_testing.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::fileshost {
namespace {

namespace http = base::http;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

// --- Fixtures -----------------------------------------------------------------------------------

bool HaveConvert() { return access("/usr/bin/convert", X_OK) == 0; }

void Convert(std::vector<std::string> args) {
  base::proc::Options o;
  o.argv = {"/usr/bin/convert"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = base::proc::Run(base::Background(), o);
  ASSERT_FALSE(r.err) << r.err.Message() << r.stderr_data;
}

std::string Read(const std::string& path) {
  auto s = base::ReadFile(path, 64 << 20);
  EXPECT_TRUE(s.has_value()) << path;
  return s.value_or("");
}

// An APP1 segment holding one EXIF entry: the orientation.
std::string ExifSegment(int orientation, bool little_endian) {
  std::string tiff;
  auto u16 = [&](int v) {
    if (little_endian) {
      tiff += char(v & 0xFF), tiff += char(v >> 8);
    } else {
      tiff += char(v >> 8), tiff += char(v & 0xFF);
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little_endian) {
      u16(v & 0xFFFF), u16(v >> 16);
    } else {
      u16(v >> 16), u16(v & 0xFFFF);
    }
  };
  tiff += little_endian ? "II" : "MM";
  u16(42);
  u32(8);
  u16(2);  // entries: one other tag first, then the orientation
  u16(0x010F), u16(2), u32(1), u32(0);
  u16(274), u16(3), u32(1), u16(orientation), u16(0);
  u32(0);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t len = payload.size() + 2;
  return std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + payload;
}

std::string WithExif(const std::string& jpeg, int orientation, bool little_endian = false) {
  return jpeg.substr(0, 2) + ExifSegment(orientation, little_endian) + jpeg.substr(2);
}

// Splits a GIF into what comes before its first frame and its frames (each with the extension
// blocks before it).
struct GifParts {
  std::string head;
  std::vector<std::string> frames;
};
GifParts SplitGif(const std::string& g) {
  GifParts p;
  size_t off = 13;
  if (uint8_t(g[10]) & 0x80) off += 3u << ((uint8_t(g[10]) & 7) + 1);
  auto sub_blocks = [&](size_t at) {
    while (uint8_t(g.at(at)) != 0) at += 1 + uint8_t(g[at]);
    return at + 1;
  };
  size_t frame_start = std::string::npos;
  while (off < g.size() && uint8_t(g[off]) != 0x3B) {
    if (uint8_t(g[off]) == 0x21) {
      if (uint8_t(g[off + 1]) == 0xF9 && frame_start == std::string::npos) frame_start = off;
      off = sub_blocks(off + 2);
      continue;
    }
    // An image: its descriptor, local colour table, code size and data.
    if (frame_start == std::string::npos) frame_start = off;
    if (p.frames.empty() && p.head.empty()) p.head = g.substr(0, frame_start);
    const uint8_t flags = uint8_t(g[off + 9]);
    off += 10;
    if (flags & 0x80) off += 3u << ((flags & 7) + 1);
    off = sub_blocks(off + 1);
    p.frames.push_back(g.substr(frame_start, off - frame_start));
    frame_start = std::string::npos;
  }
  return p;
}

// The pictures, made once: a 400 x 300 blue picture with a red top-left corner as JPEG with
// each orientation, a 1600 x 1200 photo-like JPEG, a 1-pixel PNG, a 1 x 500 GIF, a
// half-transparent PNG, an interlaced PNG, a GIF over the pixel
// ceiling, a 1,000-frame animation whose first frame is red, a BMP and a text file named .png.
class ThumbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveConvert()) return;
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    Convert({"-size", "400x300", "xc:blue", "-fill", "red", "-draw", "rectangle 0,0 59,59",
             "-quality", "95", d / "mark.jpg"});
    const std::string mark = Read(d / "mark.jpg");
    for (int o : {1, 2, 3, 6, 8})
      WriteFile(d / ("o" + std::to_string(o) + ".jpg"), WithExif(mark, o));
    WriteFile(d / "o6le.jpg", WithExif(mark, 6, true));
    Convert({"-size", "1x1", "xc:lime", d / "one.png"});
    Convert({"-size", "1x500", "xc:red", d / "tall.gif"});
    Convert({"-size", "40x30", "xc:rgba(255,0,0,0.5)", d / "alpha.png"});
    Convert({"-size", "40x30", "xc:blue", "-interlace", "PNG", d / "interlaced.png"});
    Convert({"-size", "1600x1200", "plasma:fractal", "-quality", "90", d / "plasma.jpg"});
    // Over the pixel ceiling by its logical screen, which is all the header says.
    Convert({"-size", "10x10", "xc:white", "-page", "6000x4200+0+0", d / "big.gif"});
    Convert({"-size", "40x30", "xc:red", d / "pic.bmp"});
    WriteFile(d / "text.png", "just some words, no picture\n");
    // ImageMagick writes many frames slowly: two frames from it, the second repeated.
    Convert({"-size", "64x48", "xc:red", "xc:blue", d / "two.gif"});
    GifParts parts = SplitGif(Read(d / "two.gif"));
    ASSERT_EQ(parts.frames.size(), 2u);
    std::string anim = parts.head + parts.frames[0];
    for (int i = 1; i < 1000; ++i) anim += parts.frames[1];
    WriteFile(d / "anim.gif", anim + "\x3B");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  static std::string P(const std::string& name) { return *dir_ / name; }

  static TempDir* dir_;
};
TempDir* ThumbTest::dir_ = nullptr;

// A JPEG decoded back: its size, whether it is baseline, and its pixels.
struct Decoded {
  int width = 0, height = 0;
  bool baseline = false;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
  bool Red(int x, int y) const { return At(x, y)[0] > 180 && At(x, y)[2] < 80; }
  bool Blue(int x, int y) const { return At(x, y)[2] > 180 && At(x, y)[0] < 80; }
};
Decoded DecodeBack(const std::string& jpeg) {
  Decoded out;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  out.baseline = !d.progressive_mode && !d.arith_code && d.data_precision == 8;
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = int(d.output_width);
  out.height = int(d.output_height);
  out.rgb.resize(size_t(out.width) * out.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + size_t(d.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// --- Thumbnails ---------------------------------------------------------------------------------

TEST_F(ThumbTest, TurnsUprightByTheOrientation) {
  struct Case {
    std::string file;
    int width, height;
    int red_x, red_y;  // the corner the red mark lands in
  };
  for (const Case& c : std::vector<Case>{
           {"mark.jpg", 96, 72, 0, 0},
           {"o1.jpg", 96, 72, 0, 0},
           {"o2.jpg", 96, 72, 0, 0},  // mirrored: left as it is
           {"o3.jpg", 96, 72, 95, 71},
           {"o6.jpg", 72, 96, 71, 0},
           {"o6le.jpg", 72, 96, 71, 0},
           {"o8.jpg", 72, 96, 0, 95},
       }) {
    SCOPED_TRACE(c.file);
    base::Result<std::string> t = Thumbnail(P(c.file));
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Decoded d = DecodeBack(*t);
    EXPECT_TRUE(d.baseline);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    EXPECT_TRUE(d.Red(c.red_x, c.red_y));
    // The opposite corner stays blue.
    EXPECT_TRUE(d.Blue(c.width - 1 - c.red_x, c.height - 1 - c.red_y));
  }
}

TEST_F(ThumbTest, SizesAndColoursOfOtherPictures) {
  struct Case {
    std::string file;
    int width, height;
    uint8_t r, g, b;  // the colour everywhere
  };
  for (const Case& c : std::vector<Case>{
           {"one.png", 96, 96, 0, 255, 0},
           {"tall.gif", 1, 96, 255, 0, 0},
           // Colour as a drawing takes it: premultiplied by alpha.
           {"alpha.png", 96, 72, 128, 0, 0},
           {"interlaced.png", 96, 72, 0, 0, 255},
           // The first frame alone, whatever follows.
           {"anim.gif", 96, 72, 255, 0, 0},
       }) {
    SCOPED_TRACE(c.file);
    base::Result<std::string> t = Thumbnail(P(c.file));
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    Decoded d = DecodeBack(*t);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    for (auto [x, y] :
         {std::pair{0, 0}, {c.width - 1, c.height - 1}, {c.width / 2, c.height / 2}}) {
      const uint8_t* px = d.At(x, y);
      EXPECT_NEAR(px[0], c.r, 12) << x << "," << y;
      EXPECT_NEAR(px[1], c.g, 12) << x << "," << y;
      EXPECT_NEAR(px[2], c.b, 12) << x << "," << y;
    }
  }
}

std::string EncodeBaseline(const std::vector<uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  unsigned char* mem = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): libjpeg's type
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 78, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t(c.next_scanline) * width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), size);
  free(mem);
  return out;
}

// The maker skips the rows no output pixel samples while decoding: its thumbnail must be the
// one the box sampling gives over the whole decoded photo, byte for byte.
TEST_F(ThumbTest, BoxSamplingOfAWholePhoto) {
  const Decoded full = DecodeBack(Read(P("plasma.jpg")));
  ASSERT_EQ(full.width, 1600);
  const int nw = 96, nh = 72;
  std::vector<uint8_t> want(size_t(nw) * nh * 3);
  for (int y = 0; y < nh; ++y) {
    const int y0 = y * 1200 / nh, y1 = (y + 1) * 1200 / nh, ys = (y1 - y0 + 7) / 8;
    for (int x = 0; x < nw; ++x) {
      const int x0 = x * 1600 / nw, x1 = (x + 1) * 1600 / nw, xs = (x1 - x0 + 7) / 8;
      uint64_t sum[3] = {0, 0, 0}, n = 0;
      for (int sy = y0; sy < y1; sy += ys) {
        for (int sx = x0; sx < x1; sx += xs, ++n) {
          for (int c = 0; c < 3; ++c) sum[c] += full.At(sx, sy)[c];
        }
      }
      for (int c = 0; c < 3; ++c) want[(size_t(y) * nw + x) * 3 + c] = uint8_t(sum[c] / n);
    }
  }
  base::Result<std::string> t = Thumbnail(P("plasma.jpg"));
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_TRUE(*t == EncodeBaseline(want, nw, nh));
}

TEST_F(ThumbTest, WhatGetsNoThumbnail) {
  for (const std::string name : {"big.gif", "text.png", "pic.bmp", "missing.jpg"}) {
    base::Result<std::string> t = Thumbnail(P(name));
    ASSERT_FALSE(t.has_value()) << name;
    EXPECT_TRUE(base::Is(t.error(), kErrNoThumb)) << name << ": " << t.error().Message();
  }
  // A folder that cannot be opened is that failure, not "no thumbnail".
  base::Result<std::string> t = Thumbnail(P("nowhere/x.jpg"));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "open " + P("nowhere") + ": no such file or directory");
  EXPECT_EQ(ThumbSlotsTaken(), 0);
}

// A picture of allowed size whose work has no bound of its own: a progressive JPEG repeating
// one scan 20,000 times. The decode stops at the scan cap.
TEST(ThumbWorkTest, ScanBombsStopAtTheCap) {
  TempDir d;
  WriteFile(d / "bomb.jpg", testing::ScanBomb(1024, 1024, 20000));
  WriteFile(d / "ten.jpg", testing::ScanBomb(1024, 1024, 10));
  base::Fd bomb(open((d / "bomb.jpg").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(ThumbConfig(bomb.get()));
  base::Result<std::string> t = MakeThumbnail(bomb.get());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "jpeg: more than 100 scans");
  // Within the cap the same picture is an ordinary one.
  base::Fd ten(open((d / "ten.jpg").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(MakeThumbnail(ten.get()).has_value());
}

// A maker whose asker went away stops, whatever the picture's kind, and one waiting for a slot
// gives up with it.
TEST_F(ThumbTest, LeavingAskersStopTheWork) {
  auto [gone, cancel] = base::WithCancel(base::Background());
  cancel();
  for (const char* name : {"plasma.jpg", "alpha.png", "interlaced.png", "anim.gif"}) {
    base::Fd f(open(P(name).c_str(), O_RDONLY | O_CLOEXEC));
    base::Result<std::string> stopped = MakeThumbnail(f.get(), gone);
    ASSERT_FALSE(stopped.has_value()) << name;
    EXPECT_TRUE(base::Is(stopped.error(), base::kCanceled)) << stopped.error().Message();
  }
  ThumbSlot a, b;
  ASSERT_TRUE(a.held() && b.held());
  ThumbSlot third(gone);
  EXPECT_FALSE(third.held());
  EXPECT_EQ(ThumbSlotsTaken(), 2);
  base::Result<std::string> waited = Thumbnail(P("plasma.jpg"), {}, gone);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::kCanceled)) << waited.error().Message();
}

TEST(ThumbConfigTest, ThePixelCeilingFromTheHeader) {
  // A PNG signature and IHDR alone: the size is judged before anything is decoded.
  auto header = [](uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
    for (uint32_t v : {w, h}) {
      for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
    }
    return s + std::string("\x08\x02\0\0\0", 5);
  };
  struct Case {
    uint32_t w, h;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{{6000, 4097, true},
                                         {6000, 4200, false},
                                         {5017, 5017, false},
                                         {4096, 6144, true},
                                         {1, 1, true},
                                         {0, 5, false},
                                         {5, 0, false},
                                         {0x80000000u, 1, false}}) {
    base::Fd fd(memfd_create("png", MFD_CLOEXEC));
    const std::string h = header(c.w, c.h);
    ASSERT_EQ(write(fd.get(), h.data(), h.size()), ssize_t(h.size()));
    EXPECT_EQ(!ThumbConfig(fd.get()), c.taken) << c.w << "x" << c.h;
  }
}

TEST(ThumbNamesTest, LooksVisual) {
  for (const char* yes :
       {"a.jpg", "a.JPG", "/x/y/b.Jpeg", "c.png", "d.gif", "x.tar.png", "C:\\pics\\e.JPEG"}) {
    EXPECT_TRUE(LooksVisual(yes)) << yes;
  }
  for (const char* no :
       {"a.bmp", "jpg", "a.jpg/", "dir.jpg/file", "dir.png\\x", "a.jpgx", "", ".png.txt"}) {
    EXPECT_FALSE(LooksVisual(no)) << no;
  }
}

TEST(ExifTest, OrientationFromTheFirstBytes) {
  const std::string soi("\xFF\xD8", 2);
  const std::string app0("\xFF\xE0\x00\x04\x00\x00", 6);
  const std::string sos("\xFF\xDA\x00\x02", 4);
  auto o = [](const std::string& s) {
    return ExifOrientation(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(o(soi + ExifSegment(6, false)), 6);
  EXPECT_EQ(o(soi + ExifSegment(8, true)), 8);
  EXPECT_EQ(o(soi + app0 + ExifSegment(3, false)), 3);
  EXPECT_EQ(o(soi + ExifSegment(9, false)), 1);  // out of range
  EXPECT_EQ(o(soi + ExifSegment(0, true)), 1);
  EXPECT_EQ(o(soi + sos + ExifSegment(6, false)), 1);  // after the scan begins
  EXPECT_EQ(o(ExifSegment(6, false)), 1);              // not a JPEG
  const std::string seg = ExifSegment(6, false);
  EXPECT_EQ(o(soi + seg.substr(0, seg.size() - 1)), 1);  // cut short
  std::string bad_order = seg;
  bad_order[10] = 'X';
  EXPECT_EQ(o(soi + bad_order), 1);
  std::string short_len = seg;
  short_len[3] = 1;  // a length under 2
  short_len[2] = 0;
  EXPECT_EQ(o(soi + short_len), 1);
}

// --- The page answer ----------------------------------------------------------------------------

using base::http::testing::MemWriter;

TEST_F(ThumbTest, PageAnswerWithETagAnd304WithoutASlot) {
  http::Request r;
  MemWriter first;
  ServeThumb(first, r, P("o6.jpg"));
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(first.header().Get("Cache-Control"), "private, max-age=86400");
  const std::string tag = first.header().Get("ETag");
  struct stat st {};
  ASSERT_EQ(stat(P("o6.jpg").c_str(), &st), 0);
  EXPECT_EQ(tag, "\"t96-" + std::to_string(st.st_size) + "-" +
                     std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) +
                     "\"");
  EXPECT_EQ(DecodeBack(first.body()).width, 72);

  // Both slots taken: the 304 still comes, since it takes none.
  auto a = std::make_unique<ThumbSlot>();
  auto b = std::make_unique<ThumbSlot>();
  MemWriter again;
  http::Request r2;
  r2.header.Set("If-None-Match", "\"other\", " + tag);
  base::TaskHandle cached = base::Go("304", [&] { ServeThumb(again, r2, P("o6.jpg")); });
  ASSERT_TRUE(cached.JoinFor(std::chrono::seconds(20)));
  EXPECT_EQ(again.status(), 304);
  EXPECT_TRUE(again.body().empty());

  // A third maker waits for a slot.
  MemWriter waiting;
  base::TaskHandle made = base::Go("made", [&] { ServeThumb(waiting, r, P("o1.jpg")); });
  EXPECT_FALSE(made.JoinFor(std::chrono::milliseconds(200)));
  a.reset();
  ASSERT_TRUE(made.JoinFor(std::chrono::seconds(20)));
  EXPECT_EQ(waiting.status(), 200);
  b.reset();

  for (const std::string name : {"text.png", "pic.bmp", "big.gif", "missing.gif"}) {
    MemWriter no;
    ServeThumb(no, r, P(name));
    EXPECT_EQ(no.status(), 404) << name;
    EXPECT_EQ(no.body(), "404 page not found\n") << name;
  }
}

}  // namespace
}  // namespace vantrel::fileshost
