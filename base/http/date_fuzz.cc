// Fuzzes the reader of HTTP dates (the fixed form, RFC 850 and asctime), as conditional requests
// carry them: whatever it accepts must be a time that writes back as a date it reads again as
// the same second.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/header.h"

using namespace vantrel::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = http::ParseHTTPDate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t) return 0;
  if (t->time_since_epoch() % std::chrono::seconds(1) != Duration::zero()) std::abort();
  auto again = http::ParseHTTPDate(http::FormatHTTPDate(*t));
  if (!again || *again != *t) std::abort();
  return 0;
}
