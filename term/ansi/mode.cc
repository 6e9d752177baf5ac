// The mode table.
#include "term/ansi/mode.h"

#include <algorithm>

namespace vantrel::ansi {

std::vector<std::pair<Mode, ModeSetting>> Modes::Entries() const {
  std::vector<std::pair<Mode, ModeSetting>> out(table_.begin(), table_.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vantrel::ansi
