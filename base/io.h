// Byte streams as Go's io package has them: Reader, Writer and Closer interfaces, the EOF
// sentinels and the copy helpers every stream user shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

VANTREL_SENTINEL(kEOF, "EOF");
VANTREL_SENTINEL(kErrUnexpectedEOF, "unexpected EOF");
VANTREL_SENTINEL(kErrShortWrite, "short write");
VANTREL_SENTINEL(kErrClosedPipe, "io: read/write on closed pipe");

// Read fills at most p.size() bytes and returns how many (at least one), or an error: kEOF at a
// clean end of stream. Unlike Go, a read never returns bytes and an error together; bytes read
// before an error are returned first and the error comes on the next call. Implementations
// override DoRead; callers use the Read overloads (so a derived class never hides them).
class Reader {
 public:
  virtual ~Reader() = default;
  Result<size_t> Read(std::span<uint8_t> p) { return DoRead(p); }
  Result<size_t> Read(char* p, size_t n) {
    return DoRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p), n));
  }

 protected:
  virtual Result<size_t> DoRead(std::span<uint8_t> p) = 0;
};

// Write writes all of p or fails; on failure the count of bytes that did go out is lost, which
// no caller of a stream here needs.
class Writer {
 public:
  virtual ~Writer() = default;
  Error Write(std::span<const uint8_t> p) { return DoWrite(p); }
  Error Write(std::string_view s) {
    return DoWrite(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

 protected:
  virtual Error DoWrite(std::span<const uint8_t> p) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Reads exactly p.size() bytes: kEOF when the stream ended before the first byte,
// kErrUnexpectedEOF when it ended part way.
Error ReadFull(Reader& r, std::span<uint8_t> p);

// Reads until kEOF (which is success) or until more than `limit` bytes arrived (an error that
// says so). The bytes read are appended to *out, up to the limit, either way.
Error ReadAll(Reader& r, std::string* out, size_t limit = SIZE_MAX);

// Copies from r to w until kEOF; returns the bytes copied and the first error other than kEOF.
struct CopyResult {
  uint64_t written = 0;
  Error err;
};
CopyResult Copy(Writer& w, Reader& r);

}  // namespace vantrel::base
