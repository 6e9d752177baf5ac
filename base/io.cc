#include "base/io.h"

#include <vector>

#include "base/format.h"

namespace vantrel::base {

Error ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r.Read(p.subspan(got));
    if (!n) {
      if (Is(n.error(), kEOF)) return got == 0 ? kEOF : kErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Error ReadAll(Reader& r, std::string* out, size_t limit) {
  uint8_t buf[32 * 1024];
  size_t total = 0;  // bytes this call read; what *out held before does not count
  for (;;) {
    auto n = r.Read(std::span<uint8_t>(buf, sizeof buf));
    if (!n) return Is(n.error(), kEOF) ? Error() : n.error();
    if (*n > limit - total) {
      out->append(reinterpret_cast<const char*>(buf), limit - total);
      return Errorf("read limit of %d bytes exceeded", static_cast<uint64_t>(limit));
    }
    out->append(reinterpret_cast<const char*>(buf), *n);
    total += *n;
  }
}

CopyResult Copy(Writer& w, Reader& r) {
  CopyResult res;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = r.Read(std::span<uint8_t>(buf));
    if (!n) {
      if (!Is(n.error(), kEOF)) res.err = n.error();
      return res;
    }
    if (Error err = w.Write(std::span<const uint8_t>(buf.data(), *n))) {
      res.err = err;
      return res;
    }
    res.written += *n;
  }
}

}  // namespace vantrel::base
