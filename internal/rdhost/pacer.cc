#include "internal/rdhost/pacer.h"

#include <algorithm>
#include <chrono>

namespace vantrel::rdhost {

Pacer::Pacer(int64_t rate, int64_t burst, base::Time start)
    : rate_(double(std::max<int64_t>(rate, 1))),
      burst_(double(burst)),
      budget_(double(burst)),
      last_(start) {}

base::Duration Pacer::Take(base::Time now, size_t n) {
  const double idle = std::chrono::duration<double>(now - last_).count();
  budget_ = std::min(burst_, budget_ + std::max(idle, 0.0) * rate_);
  base::Duration wait{0};
  if (budget_ < 0) wait = base::Duration(int64_t(-budget_ / rate_ * 1e9));
  budget_ -= double(n);
  last_ = now;
  return wait;
}

}  // namespace vantrel::rdhost
