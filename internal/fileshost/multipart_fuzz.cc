// The multipart form reader over what a browser, or anyone, posts to a receiving folder: the
// input's first byte picks the size of the pieces the body arrives in, its first line is the
// boundary and the rest the body. Whatever the bytes, the reader ends (with the closing
// delimiter, the body's end or an error), never reads past the body, and every part's content
// is bytes that stand in the body as they were sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io.h"
#include "internal/fileshost/multipart.h"
#include "tests/fuzz/pieces.h"

namespace {

using namespace vantrel;
using fuzz::Pieces;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view boundary = in.substr(0, nl);
  const std::string_view body = in.substr(nl + 1);
  base::Result<std::string> b =
      fileshost::FormBoundary("multipart/form-data; boundary=\"" + std::string(boundary) + "\"");
  const std::string used = b ? *b : "fuzz";
  Pieces reader(body, piece);
  fileshost::MultipartReader mr(reader, used);
  size_t total = 0;
  uint8_t buf[97];
  for (int parts = 0; parts < 10000; ++parts) {
    base::Result<fileshost::FormPart> part = mr.NextPart();
    if (!part) break;
    (void)fileshost::ParseDisposition(part->header.Get("Content-Disposition"));
    std::string content;
    for (;;) {
      base::Result<size_t> n = mr.Read(std::span<uint8_t>(buf, 1 + (total % sizeof buf)));
      if (!n) break;
      if (*n == 0 || *n > sizeof buf) abort();
      content.append(reinterpret_cast<const char*>(buf), *n);
      total += *n;
      if (total > body.size()) abort();
    }
    if (body.find(content) == std::string_view::npos) abort();
  }
  return 0;
}
