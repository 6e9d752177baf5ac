#include "base/http/content.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"

namespace vantrel::base::http {

using namespace text;

namespace {

enum class Cond { kNone, kTrue, kFalse };

bool IsZeroTime(Time t) { return t == Time{}; }

int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Splits off the first entity tag of a list; returns false on a malformed one.
bool ScanETag(std::string_view s, std::string_view* etag, std::string_view* rest) {
  s = TrimSpace(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *etag = s.substr(0, i + 1);
      *rest = s.substr(i + 1);
      return true;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

template <typename MatchFn>
Cond CheckETagList(std::string_view list, std::string_view ours, Cond on_match, Cond otherwise,
                   MatchFn match) {
  while (true) {
    list = TrimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return on_match;
    std::string_view etag, rest;
    if (!ScanETag(list, &etag, &rest)) break;
    if (match(etag, ours)) return on_match;
    list = rest;
  }
  return otherwise;
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return CheckETagList(im, w.header().Get("Etag"), Cond::kTrue, Cond::kFalse, StrongMatch);
}

Cond CheckIfUnmodifiedSince(const Request& r, Time modtime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return CheckETagList(inm, w.header().Get("Etag"), Cond::kFalse, Cond::kTrue, WeakMatch);
}

Cond CheckIfModifiedSince(const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, Time modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view etag, rest;
  if (ScanETag(ir, &etag, &rest)) {
    return StrongMatch(etag, w.header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Returns true when the preconditions answered the request; *range is the Range header that
// still applies.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time modtime, std::string* range) {
  Cond ch = CheckIfMatch(w, r);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.header.Get("Range");
  if (!range->empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range->clear();
  return false;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

Error CopyRange(ResponseWriter& w, const ReadAtFunc& read_at, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> buf(std::min<uint64_t>(length, 32 * 1024));
  while (length > 0) {
    size_t want = std::min<uint64_t>(buf.size(), length);
    auto n = read_at(std::span<uint8_t>(buf.data(), want), offset);
    if (!n) return n.error();
    if (*n == 0) return kErrUnexpectedEOF;
    if (Error err = w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
      return err;
    }
    offset += *n;
    length -= *n;
  }
  return {};
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Fail(kErrInvalidRange);
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail(kErrInvalidRange);
      std::string_view start = TrimSpace(ra.substr(0, dash));
      std::string_view end = TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        uint64_t n;
        if (!ParseUint(end, &n)) return Fail(kErrInvalidRange);
        if (n > size) n = size;
        if (n == 0) {
          // "bytes=-0", or any suffix of empty content, selects nothing: unsatisfiable, rather
          // than a range whose last byte would come before its first.
          no_overlap = true;
        } else {
          r.start = size - n;
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        uint64_t i;
        if (!ParseUint(start, &i)) return Fail(kErrInvalidRange);
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            uint64_t e;
            if (!ParseUint(end, &e) || r.start > e) return Fail(kErrInvalidRange);
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return Fail(kErrNoOverlap);
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, Time modtime, uint64_t size,
                  const ReadAtFunc& read_at) {
  if (!IsZeroTime(modtime)) w.header().Set("Last-Modified", FormatHTTPDate(modtime));
  std::string range;
  if (CheckPreconditions(w, r, modtime, &range)) return;

  std::string ctype = w.header().Get("Content-Type");
  if (ctype.empty()) {
    ctype = "application/octet-stream";
    w.header().Set("Content-Type", ctype);
  }
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (Is(ranges.error(), kErrNoOverlap)) {
      w.header().Set("Content-Range", Sprintf("bytes */%d", size));
    }
    WriteError(w, ranges.error().Message(), 416);
    return;
  }
  uint64_t sum = 0;
  for (const auto& ra : *ranges) sum += ra.length;
  // Overlapping ranges that add up to more than the content are answered with the content.
  if (sum > size) ranges->clear();

  w.header().Set("Accept-Ranges", "bytes");
  int code = 200;
  uint64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges->size() == 1) {
    const ByteRange& ra = ranges->front();
    send_size = ra.length;
    code = 206;
    w.header().Set("Content-Range", ra.ContentRange(size));
  } else if (ranges->size() > 1) {
    boundary = RandomHex(30);
    send_size = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
      std::string head = i == 0 ? "" : "\r\n";
      head += "--" + boundary + "\r\nContent-Range: " + (*ranges)[i].ContentRange(size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += head.size() + (*ranges)[i].length;
      part_heads.push_back(std::move(head));
    }
    send_size += std::string_view("\r\n--").size() + boundary.size() + 4;  // "--\r\n"
    code = 206;
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (w.header().Get("Content-Encoding").empty()) {
    w.header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges->empty()) {
    // A failed body write means the client went away; the connection ends with it.
    (void)CopyRange(w, read_at, 0, size);
  } else if (ranges->size() == 1) {
    (void)CopyRange(w, read_at, ranges->front().start, ranges->front().length);
  } else {
    for (size_t i = 0; i < ranges->size(); ++i) {
      if (w.Write(part_heads[i])) return;
      if (CopyRange(w, read_at, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    (void)w.Write("\r\n--" + boundary + "--\r\n");
  }
}

void ServeContent(ResponseWriter& w, const Request& r, Time modtime, std::string_view content) {
  ServeContent(w, r, modtime, content.size(),
               [content](std::span<uint8_t> p, uint64_t offset) -> Result<size_t> {
                 if (offset >= content.size()) return 0;
                 size_t n = std::min<uint64_t>(p.size(), content.size() - offset);
                 std::memcpy(p.data(), content.data() + offset, n);
                 return n;
               });
}

}  // namespace vantrel::base::http
