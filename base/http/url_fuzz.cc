// Fuzzes the URL reader: parsing, writing back, query parsing and resolving a reference (the
// input's second line) against the parsed URL must neither crash nor read out of bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/header.h"

using namespace vantrel::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view ref;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    ref = text.substr(nl + 1);
    text = text.substr(0, nl);
  }
  auto u = URL::Parse(text);
  if (!u) return 0;
  std::string back = u->String();
  (void)URL::Parse(back);
  (void)u->Query();
  (void)u->RequestURI();
  (void)u->Hostname();
  (void)u->Port();
  if (auto r = u->ResolveReference(ref)) (void)r->String();
  return 0;
}
