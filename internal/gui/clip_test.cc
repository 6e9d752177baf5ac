#include "internal/gui/clip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/gui/files.h"
#include "internal/gui/host.h"

namespace vantrel::gui {
namespace {

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

TEST(FileDropList, OnePathIsThirtyTwoBytes) {
  auto got = hdropBytes({"C:\\a"});
  ASSERT_TRUE(got.has_value());
  const std::string want = le32(20) + le32(0) + le32(0) + le32(0) + le32(1) + le16('C') +
                           le16(':') + le16('\\') + le16('a') + le16(0) + le16(0);
  EXPECT_EQ(want.size(), 32u);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(hdropPaths(*got), std::vector<std::string>{"C:\\a"});
}

TEST(FileDropList, RoundTripsWideAndBrokenText) {
  auto got = hdropBytes({"", "/tmp/한글 파일.txt", "", "/x/😀", "/bad\xff"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(hdropPaths(*got),
            (std::vector<std::string>{"/tmp/한글 파일.txt", "/x/😀", "/bad\uFFFD"}));
  // The astral character is a surrogate pair: 4 bytes.
  auto one = hdropBytes({"😀"});
  EXPECT_EQ(one->size(), 20u + 4 + 2 + 2);
}

TEST(FileDropList, NothingToDrag) {
  EXPECT_TRUE(base::Is(hdropBytes({"", ""}).error(), ErrNothingToDrag));
  EXPECT_TRUE(base::Is(hdropBytes({}).error(), ErrNothingToDrag));
  EXPECT_EQ(hdropBytes({}).error().Message(), "gui: 끌 것이 없다");
}

TEST(FileDropList, UnreadableBlocksGiveNoPaths) {
  const std::string good = *hdropBytes({"/a", "/b"});
  std::string narrow = good;
  narrow[16] = 0;  // wide flag 0
  std::string off16 = good;
  off16[0] = 16;
  std::string offEnd = good;
  offEnd.replace(0, 4, le32(static_cast<uint32_t>(good.size())));
  std::string unpaired = le32(20) + le32(0) + le32(0) + le32(0) + le32(1) + le16('/') +
                         le16(0xD800) + le16(0) + le16(0);
  struct Case {
    std::string name, block;
    std::vector<std::string> want;
  } cases[] = {
      {"wide flag 0", narrow, {}},
      {"list offset 16", off16, {}},
      {"offset at the end", offEnd, {}},
      {"short header", good.substr(0, 19), {}},
      {"path still open at the end", good.substr(0, good.size() - 4), {"/a"}},
      {"no final zero", good.substr(0, good.size() - 2), {"/a", "/b"}},
      {"odd last byte", good + "x", {"/a", "/b"}},
      {"unpaired surrogate", unpaired, {"/\uFFFD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hdropPaths(c.block), c.want) << c.name;
}

TEST(DesktopFileLists, URIListAndGnomeCopiedFiles) {
  const std::vector<std::string> paths = {"/tmp/a b#c.txt", "/tmp/한", "/x/100%"};
  const std::string list = uriListOf(paths);
  EXPECT_EQ(list, "file:///tmp/a%20b%23c.txt\r\nfile:///tmp/%ED%95%9C\r\nfile:///x/100%25\r\n");
  EXPECT_EQ(pathsOfURIList(list), paths);
  EXPECT_EQ(gnomeCopiedOf({"/a"}, true), "cut\nfile:///a");
  EXPECT_EQ(gnomeCopiedOf({"/a", "/b"}, false), "copy\nfile:///a\nfile:///b");
  std::optional<clipFiles> cut = filesOfGnomeCopied(gnomeCopiedOf(paths, true));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->move);
  EXPECT_EQ(cut->paths, paths);
  EXPECT_FALSE(filesOfGnomeCopied("copy\nfile:///a\n")->move);
  EXPECT_EQ(filesOfGnomeCopied("copy")->paths.size(), 0u);
  // Not the desktop's list at all: an owner that answers every target with its uri list.
  EXPECT_FALSE(filesOfGnomeCopied("").has_value());
  EXPECT_FALSE(filesOfGnomeCopied("file:///a\r\n").has_value());
}

TEST(DesktopFileLists, OnlyThisMachinesFilesAreTaken) {
  const std::string list =
      "# a comment\r\n"
      "\r\n"
      "file:///ok/one\r\n"
      "file://localhost/ok/two\r\n"
      "FILE:///ok/three?q#frag\r\n"
      "file://elsewhere/no\r\n"
      "https://example.com/no\r\n"
      "file:///bad%00nul\r\n"
      "file:///bad%zz\r\n"
      "file:///bad%2\r\n"
      "file://\r\n"
      "  file:///ok/four  \n";
  EXPECT_EQ(pathsOfURIList(list),
            (std::vector<std::string>{"/ok/one", "/ok/two", "/ok/three", "/ok/four"}));
}

TEST(FileGroupDescriptor, OneFileOfFiveBytes) {
  const std::string d = fileGroupDescriptor({{"a.txt", "/far/a.txt", false, 5, 0}});
  ASSERT_EQ(d.size(), 4u + 592);
  std::string want = le32(1);
  std::string desc(592, '\0');
  desc.replace(0, 4, le32(0x80004064));
  desc.replace(36, 4, le32(0x80));
  desc.replace(68, 4, le32(5));
  for (size_t i = 0; i < 5; ++i) desc[72 + 2 * i] = "a.txt"[i];
  EXPECT_EQ(d, want + desc);
}

TEST(FileGroupDescriptor, FoldersTimesLargeSizesAndLongNames) {
  const std::string long_name(300, 'x');
  const std::string d = fileGroupDescriptor({{"dir", "/far/dir", true, 0, 1},
                                             {"dir\\big", "/far/dir/big", false, (5LL << 32) + 7,
                                              -3},
                                             {long_name, "/far/l", false, -1, 0}});
  ASSERT_EQ(d.size(), 4u + 3 * 592);
  const std::string_view a = std::string_view(d).substr(4, 592);
  const std::string_view b = std::string_view(d).substr(4 + 592, 592);
  const std::string_view c = std::string_view(d).substr(4 + 2 * 592, 592);
  EXPECT_EQ(a.substr(0, 4), le32(0x80004024));
  EXPECT_EQ(a.substr(36, 4), le32(0x10));
  // (1 + 11644473600) * 10^7 = 116444736010000000 = 0x019DB1DED53E8000 + 10^7.
  const uint64_t ft = 116444736010000000ULL;
  EXPECT_EQ(a.substr(56, 8), le32(uint32_t(ft)) + le32(uint32_t(ft >> 32)));
  EXPECT_EQ(b.substr(56, 8), std::string(8, '\0'));  // no time
  EXPECT_EQ(b.substr(64, 8), le32(5) + le32(7));
  EXPECT_EQ(b.substr(72, 16), le16('d') + le16('i') + le16('r') + le16('\\') + le16('b') +
                                  le16('i') + le16('g') + le16(0));
  EXPECT_EQ(c.substr(64, 8), std::string(8, '\0'));  // a negative size is 0
  EXPECT_EQ(c[72 + 2 * 258], 'x');
  EXPECT_EQ(c.substr(72 + 2 * 259), std::string(2, '\0'));  // cut at 259 units, zero after
}

// A BITMAPINFOHEADER with the given fields; the rest 0.
std::string dibHeader(uint32_t size, int32_t w, int32_t h, uint16_t bits, uint32_t comp,
                      uint32_t used = 0) {
  std::string b(40, '\0');
  b.replace(0, 4, le32(size));
  b.replace(4, 4, le32(static_cast<uint32_t>(w)));
  b.replace(8, 4, le32(static_cast<uint32_t>(h)));
  b.replace(12, 2, le16(1));
  b.replace(14, 2, le16(bits));
  b.replace(16, 4, le32(comp));
  b.replace(32, 4, le32(used));
  return b;
}

std::vector<uint8_t> px(const screenctl::Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(Bitmap, BottomUpTwentyFourBitsWithPaddedRows) {
  // Stored rows of 8 bytes: 6 of pixels (blue, green, red) and 2 of padding.
  std::string b = dibHeader(40, 2, 2, 24, dibRGB);
  b += std::string("\x01\x02\x03\x04\x05\x06\xEE\xEE", 8);  // stored row 0: the bottom
  b += std::string("\x11\x12\x13\x14\x15\x16\xEE\xEE", 8);  // stored row 1: the top
  auto img = dibToImage(b);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->w, 2);
  EXPECT_EQ(img->h, 2);
  EXPECT_EQ(px(*img, 0, 0), (std::vector<uint8_t>{0x13, 0x12, 0x11, 255}));
  EXPECT_EQ(px(*img, 1, 0), (std::vector<uint8_t>{0x16, 0x15, 0x14, 255}));
  EXPECT_EQ(px(*img, 0, 1), (std::vector<uint8_t>{0x03, 0x02, 0x01, 255}));
  // One byte short of the last row's padding is too short.
  EXPECT_EQ(dibToImage(b.substr(0, b.size() - 1)).error().Message(),
            "클립보드 그림의 크기가 안 맞습니다(2x2)");
}

TEST(Bitmap, TopDownBitfieldsReadFiftyTwoBytesIn) {
  std::string b = dibHeader(40, 1, -2, 32, dibBitfields);
  b += std::string(12, '\x7F');                     // the three masks, not consulted
  b += std::string("\x0A\x0B\x0C\x00", 4);          // row 0 (top), alpha byte ignored
  b += std::string("\x1A\x1B\x1C\x00", 4);          // row 1
  auto img = dibToImage(b);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->h, 2);
  EXPECT_EQ(px(*img, 0, 0), (std::vector<uint8_t>{0x0C, 0x0B, 0x0A, 255}));
  EXPECT_EQ(px(*img, 0, 1), (std::vector<uint8_t>{0x1C, 0x1B, 0x1A, 255}));
  // A version 5 header (124 bytes) with a colour table of 2 entries: pixels at 124 + 8.
  std::string v5 = dibHeader(124, 1, 1, 32, dibBitfields, 2);
  v5 += std::string(84 + 8, '\0');
  v5 += std::string("\x01\x02\x03\x04", 4);
  auto img5 = dibToImage(v5);
  ASSERT_TRUE(img5.has_value()) << img5.error().Message();
  EXPECT_EQ(px(*img5, 0, 0), (std::vector<uint8_t>{3, 2, 1, 255}));
}

TEST(Bitmap, RefusalsAndHostileHeaders) {
  const std::string pixels(64, '\0');
  struct Case {
    std::string name, block, want;
  } cases[] = {
      {"short header", std::string(39, '\0'), "클립보드 그림의 머리가 모자랍니다"},
      {"16 bits", dibHeader(40, 1, 1, 16, 0) + pixels, "이 그림 형식(16비트)은 아직 못 붙입니다"},
      {"run length", dibHeader(40, 1, 1, 24, 1) + pixels, "압축된 그림(형식 1)은 아직 못 붙입니다"},
      {"zero width", dibHeader(40, 0, 1, 24, 0) + pixels, "클립보드 그림의 크기가 안 맞습니다(0x1)"},
      {"negative width", dibHeader(40, -4, 1, 24, 0) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(-4x1)"},
      {"zero height", dibHeader(40, 1, 0, 24, 0) + pixels, "클립보드 그림의 크기가 안 맞습니다(1x0)"},
      // Sizes whose 32-bit products wrap round to something small.
      {"width times height wraps", dibHeader(40, 0x40000000, 0x40000000, 32, 0) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(1073741824x1073741824)"},
      {"row length wraps", dibHeader(40, 0x7FFFFFFF, 1, 32, 0) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(2147483647x1)"},
      {"most negative height", dibHeader(40, 1, INT32_MIN, 24, 0) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(1x-2147483648)"},
      {"huge header size", dibHeader(0xFFFFFFFF, 1, 1, 24, 0) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(1x1)"},
      {"huge colour count", dibHeader(40, 1, 1, 24, 0, 0xFFFFFFFF) + pixels,
       "클립보드 그림의 크기가 안 맞습니다(1x1)"},
      {"pixels past the end", dibHeader(40, 4, 4, 32, 0) + std::string(63, '\0'),
       "클립보드 그림의 크기가 안 맞습니다(4x4)"},
  };
  for (const Case& c : cases) {
    auto got = dibToImage(c.block);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(Bitmap, BMPFileHeaderIsSkipped) {
  std::string dib = dibHeader(40, 1, 1, 24, 0) + std::string("\x01\x02\x03\x00", 4);
  std::string bmp = "BM" + std::string(12, '\0') + dib;
  EXPECT_EQ(dibOfBMP(bmp), dib);
  EXPECT_EQ(dibOfBMP(dib), dib);
}

TEST(PasteFiles, Names) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(pasteName(t, 6), "paste-20260102-030405-006.png");
  t.tm_hour = 23;
  EXPECT_EQ(pasteName(t, 999), "paste-20260102-230405-999.png");
  const std::string now = pasteNameNow();
  EXPECT_EQ(now.size(), std::string("paste-20260102-030405-006.png").size());
  EXPECT_TRUE(now.starts_with("paste-2"));
}

TEST(DropMessages, PathsOfTheLastDropOrWhyNone) {
  Window w;
  w.dropped = {"/a b", "/c"};
  // Unreadable: nothing answers, and the paths wait for a message that reads.
  EXPECT_EQ(dropAnswer(w, R"({"drop":0})"), "");
  EXPECT_EQ(dropAnswer(w, R"({"drop":"5"})"), "");
  EXPECT_EQ(dropAnswer(w, R"({"drop":5)"), "");
  EXPECT_EQ(dropAnswer(w, R"({"DROP":7})"), rpcResolve(7, R"(["/a b","/c"])"));
  // Each drop is answered once.
  EXPECT_EQ(dropAnswer(w, R"({"drop":8})"),
            rpcReject(8, base::NewError("끌어 놓은 것 중에 파일이 없다")));
}

}  // namespace
}  // namespace vantrel::gui
