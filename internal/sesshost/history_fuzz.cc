// Random history files through ParseHistory: no crash, and what it answers keeps its promises
// (at most kHistoryMax commands, each 1 to kHistoryLong bytes, none twice, no time stamps).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/sesshost/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::sesshost;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto commands = ParseHistory(text);
  if (commands.size() > kHistoryMax) std::abort();
  std::set<std::string> seen;
  for (const std::string& c : commands) {
    if (c.empty() || c.size() > kHistoryLong) std::abort();
    if (!seen.insert(c).second) std::abort();
    if (c.find('\n') != std::string::npos) std::abort();
    if (c.size() > 1 && c[0] == '#' &&
        c.find_first_not_of("0123456789", 1) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
