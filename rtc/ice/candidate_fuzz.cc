// Feeds arbitrary lines to the candidate parser: whatever parses must write a line that parses
// again to an equal candidate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/ice/candidate.h"

using namespace vantrel::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = UnmarshalCandidate(line);
  if (!c) return 0;
  const std::string again = (*c)->Marshal();
  auto c2 = UnmarshalCandidate(again);
  if (!c2) std::abort();
  if ((*c2)->Marshal() != again) std::abort();
  (void)(*c)->String();
  (void)(*c)->Priority();
  (void)(*c)->Foundation();
  return 0;
}
