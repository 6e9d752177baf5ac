// Step files as the installer (or anyone who can write one) leaves them: whatever the bytes, the
// step read is one of the installer's words or empty, and a reason comes only with "failed".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/updatesteps/updatesteps.h"

namespace steps = vantrel::updatesteps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const steps::Step s = steps::Last(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool known = s.step.empty() || s.step == steps::kFailed ||
                     std::find(steps::Order.begin(), steps::Order.end(), s.step) != steps::Order.end();
  if (!known) std::abort();
  if (!s.detail.empty() && s.step != steps::kFailed) std::abort();
  if (s.detail.size() > size) std::abort();
  return 0;
}
