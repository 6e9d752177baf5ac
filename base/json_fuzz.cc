// Fuzzes the JSON reader: the verdicts of Valid, Check, Parse and ParseOrdered must agree, a
// parsed document must write back to text that parses to the same value, and the raw member and
// element readers must accept what the checker accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

using namespace vantrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(text);
  if (valid != !json::Check(text)) std::abort();
  auto plain = json::Parse(text);
  auto ordered = json::ParseOrdered(text);
  // Parse fails on what Valid allows in one case only: a number beyond the double range.
  if (plain.has_value() && !valid) std::abort();
  if (plain.has_value() != ordered.has_value()) std::abort();
  if (!plain) return 0;
  auto written = json::Marshal(*ordered);
  if (written) {
    auto again = json::ParseOrdered(*written);
    if (!again || *again != *ordered) std::abort();
  }
  if (plain->is_object()) {
    auto members = json::RawMembers(text);
    if (!members) std::abort();
    for (const auto& [name, raw] : *members) {
      if (!json::Valid(raw)) std::abort();
      (void)json::Member(*plain, name);
    }
  } else if (plain->is_array()) {
    auto elements = json::RawElements(text);
    if (!elements || elements->size() != plain->size()) std::abort();
  }
  return 0;
}
