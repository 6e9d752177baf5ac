// Request lines and letter lines from outside: decoding never crashes, and an answer or a
// receipt is always one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/vanmcp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto req = vanmcp::decodeRequest(line)) {
    vanmcp::response r;
    r.id = req->id;
    r.result = "{}";
    auto text = vanmcp::encodeResponse(r);
    if (!text || !base::json::Valid(*text) || text->find('\n') != std::string::npos) __builtin_trap();
  } else {
    vanmcp::response r;
    r.id = "null";
    r.has_error = true;
    r.code = -32700;
    r.message = "parse error: " + req.error().Message();
    auto text = vanmcp::encodeResponse(r);
    if (!text || !base::json::Valid(*text)) __builtin_trap();
  }
  if (auto letter = vanmcp::decodeLetter(line)) {
    auto again = vanmcp::encodeLetter(letter->from_box, letter->text);
    if (!again) __builtin_trap();
    auto back = vanmcp::decodeLetter(*again);
    if (!back || back->text != letter->text) __builtin_trap();
  }
  (void)vanmcp::decodeAck(line);
  return 0;
}
