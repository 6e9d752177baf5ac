#include "internal/gui/clip.h"

#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "internal/gui/files.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;
using base::NewError;

namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint16_t getU16(std::string_view b, size_t at) {
  return uint16_t(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// The UTF-16 units of a UTF-8 text; invalid bytes become U+FFFD.
std::vector<uint16_t> utf16Of(std::string_view s) {
  std::vector<uint16_t> u;
  while (!s.empty()) {
    base::text::DecodedRune d = base::text::DecodeRune(s);
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      u.push_back(static_cast<uint16_t>(0xD800 + (r >> 10)));
      u.push_back(static_cast<uint16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      u.push_back(static_cast<uint16_t>(r));
    }
  }
  return u;
}

// UTF-8 of UTF-16 units; unpaired surrogates become U+FFFD.
std::string utf8Of(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t r = u[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r < 0xE000) {
      r = base::text::kRuneError;
    }
    base::text::AppendRune(out, r);
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of one URI, or nothing.
std::optional<std::string> pathOfURI(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || !base::text::EqualFold(uri.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && !base::text::EqualFold(host, "localhost")) return std::nullopt;
  uri.remove_prefix(slash);
  // A query or fragment is not part of a file's name.
  if (size_t cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hexVal(uri[i + 1]), lo = hexVal(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (uri[i] == '%') {
      return std::nullopt;
    } else {
      path.push_back(uri[i]);
    }
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// --- File-drop lists ----------------------------------------------------------------------------

base::Result<std::string> hdropBytes(const std::vector<std::string>& paths) {
  std::string list;
  bool any = false;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    any = true;
    for (uint16_t u : utf16Of(p)) putU16(list, u);
    putU16(list, 0);
  }
  if (!any) return Fail(ErrNothingToDrag);
  putU16(list, 0);
  std::string block;
  putU32(block, 20);
  putU32(block, 0);
  putU32(block, 0);
  putU32(block, 0);
  putU32(block, 1);
  return block + list;
}

std::vector<std::string> hdropPaths(std::string_view b) {
  std::vector<std::string> out;
  if (b.size() < 20 || getU32(b, 16) == 0) return out;
  const uint32_t at = getU32(b, 0);
  if (at < 20 || at >= b.size()) return out;
  std::vector<uint16_t> cur;
  for (size_t i = at; i + 2 <= b.size(); i += 2) {
    const uint16_t u = getU16(b, i);
    if (u != 0) {
      cur.push_back(u);
      continue;
    }
    if (cur.empty()) break;
    out.push_back(utf8Of(cur));
    cur.clear();
  }
  return out;
}

// --- The desktop's file lists -------------------------------------------------------------------

std::string fileURI(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string uriListOf(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    out += fileURI(p) + "\r\n";
  }
  return out;
}

std::string gnomeCopiedOf(const std::vector<std::string>& paths, bool move) {
  std::string out = move ? "cut" : "copy";
  for (const std::string& p : paths) {
    if (!p.empty()) out += "\n" + fileURI(p);
  }
  return out;
}

std::vector<std::string> pathsOfURIList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : linesOf(text)) {
    line = base::text::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    if (std::optional<std::string> p = pathOfURI(line)) out.push_back(std::move(*p));
  }
  return out;
}

std::optional<clipFiles> filesOfGnomeCopied(std::string_view text) {
  clipFiles f;
  std::vector<std::string_view> lines = linesOf(text);
  if (lines.empty()) return std::nullopt;
  const std::string_view effect = base::text::TrimSpace(lines[0]);
  if (effect != "copy" && effect != "cut") return std::nullopt;
  f.move = effect == "cut";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = base::text::TrimSpace(lines[i]);
    if (line.empty()) continue;
    if (std::optional<std::string> p = pathOfURI(line)) f.paths.push_back(std::move(*p));
  }
  return f;
}

// --- File group descriptors ---------------------------------------------------------------------

uint64_t fileTimeOf(int64_t mtime) {
  if (mtime <= 0) return 0;
  return (uint64_t(mtime) + 11644473600ULL) * 10000000ULL;
}

std::string fileGroupDescriptor(const std::vector<vfile>& files) {
  std::string out;
  putU32(out, static_cast<uint32_t>(files.size()));
  for (const vfile& f : files) {
    std::string d(fileDescSize, '\0');
    auto at = [&d](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) d[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    at(0, f.dir ? 0x80004024u : 0x80004064u);
    at(36, f.dir ? 0x10u : 0x80u);
    const uint64_t ft = fileTimeOf(f.mtime);
    at(56, static_cast<uint32_t>(ft & 0xFFFFFFFF));
    at(60, static_cast<uint32_t>(ft >> 32));
    const uint64_t size = f.size < 0 ? 0 : uint64_t(f.size);
    at(64, static_cast<uint32_t>(size >> 32));
    at(68, static_cast<uint32_t>(size & 0xFFFFFFFF));
    std::vector<uint16_t> name = utf16Of(f.rel);
    if (name.size() > 259) name.resize(259);
    for (size_t i = 0; i < name.size(); ++i) {
      d[72 + 2 * i] = static_cast<char>(name[i] & 0xFF);
      d[72 + 2 * i + 1] = static_cast<char>(name[i] >> 8);
    }
    out += d;
  }
  return out;
}

// --- Device-independent bitmaps -----------------------------------------------------------------

base::Result<screenctl::Image> dibToImage(std::string_view b) {
  if (b.size() < 40) return Fail(NewError("클립보드 그림의 머리가 모자랍니다"));
  const uint32_t header = getU32(b, 0);
  const int32_t width = static_cast<int32_t>(getU32(b, 4));
  const int32_t heightField = static_cast<int32_t>(getU32(b, 8));
  const uint16_t bits = getU16(b, 14);
  const uint32_t compression = getU32(b, 16);
  const uint32_t colours = getU32(b, 32);
  if (bits != 24 && bits != 32) {
    return Fail(Errorf("이 그림 형식(%d비트)은 아직 못 붙입니다", int(bits)));
  }
  if (compression != dibRGB && compression != dibBitfields) {
    return Fail(Errorf("압축된 그림(형식 %d)은 아직 못 붙입니다", compression));
  }
  // Every size in 64 bits: a hostile header's width, height, header size or colour count cannot
  // wrap round to a small number that passes the check.
  const int64_t w = width;
  const int64_t h = heightField < 0 ? -int64_t(heightField) : int64_t(heightField);
  const int64_t row = ((int64_t(bits) * w + 31) / 32) * 4;
  int64_t offset = int64_t(header) + 4 * int64_t(colours);
  if (compression == dibBitfields && header == 40) offset += 12;
  const int64_t have = static_cast<int64_t>(b.size());
  const auto badSize = [&] {
    return Fail(Errorf("클립보드 그림의 크기가 안 맞습니다(%dx%d)", width, heightField));
  };
  if (w <= 0 || h <= 0) return badSize();
  if (offset > have || (have - offset) / row < h) return badSize();
  screenctl::Image img;
  img.w = static_cast<int>(w);
  img.h = static_cast<int>(h);
  img.pix.resize(size_t(w) * size_t(h) * 4);
  const size_t step = bits / 8;
  for (int64_t y = 0; y < h; ++y) {
    const int64_t stored = heightField > 0 ? h - 1 - y : y;
    const char* src = b.data() + offset + stored * row;
    uint8_t* dst = &img.pix[size_t(y) * size_t(w) * 4];
    for (int64_t x = 0; x < w; ++x) {
      const char* p = src + size_t(x) * step;
      dst[4 * x + 0] = static_cast<uint8_t>(p[2]);
      dst[4 * x + 1] = static_cast<uint8_t>(p[1]);
      dst[4 * x + 2] = static_cast<uint8_t>(p[0]);
      dst[4 * x + 3] = 255;
    }
  }
  return img;
}

std::string_view dibOfBMP(std::string_view bmp) {
  if (bmp.size() >= 14 && bmp.substr(0, 2) == "BM") return bmp.substr(14);
  return bmp;
}

// --- Paste files --------------------------------------------------------------------------------

std::string pasteName(const std::tm& t, int millis) {
  return base::Sprintf("paste-%04d%02d%02d-%02d%02d%02d-%03d.png", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
}

std::string pasteNameNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return pasteName(local, static_cast<int>(ts.tv_nsec / 1000000));
}

}  // namespace vantrel::gui
