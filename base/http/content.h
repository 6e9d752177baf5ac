// Serving stored content over HTTP: byte ranges (206, multipart/byteranges, 416), conditional
// requests on ETag and modification time (304, 412) and HEAD, as Go's http.ServeContent does.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/time.h"

namespace vantrel::base::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  // "bytes 0-99/1000".
  std::string ContentRange(uint64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

VANTREL_SENTINEL(kErrInvalidRange, "invalid range");
VANTREL_SENTINEL(kErrNoOverlap, "invalid range: failed to overlap");

// Parses a Range header ("bytes=0-99,200-", "bytes=-500") against content of `size` bytes. An
// empty header gives no ranges. Ranges that start past the end are dropped; when every range
// does, the result is kErrNoOverlap. A malformed header is kErrInvalidRange.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size);

// Reads content at an offset: fills as much of p as it can and returns the count (0 only at the
// end of the content).
using ReadAtFunc = std::function<Result<size_t>(std::span<uint8_t> p, uint64_t offset)>;

// Answers r with the content: honours If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range (on an ETag the handler set in w's header, and on `modtime`;
// a zero modtime has none), sends Last-Modified and Accept-Ranges, answers Range requests with
// 206 (one range) or multipart/byteranges (several), 416 when none fits, and no body for HEAD.
// The Content-Type the handler set is kept; without one it is "application/octet-stream".
void ServeContent(ResponseWriter& w, const Request& r, Time modtime, uint64_t size,
                  const ReadAtFunc& read_at);
// The same over content held in memory.
void ServeContent(ResponseWriter& w, const Request& r, Time modtime, std::string_view content);

}  // namespace vantrel::base::http
