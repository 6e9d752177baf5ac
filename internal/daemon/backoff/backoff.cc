#include "internal/daemon/backoff/backoff.h"

#include <limits>

#include "base/random.h"

namespace vantrel::backoff {

base::Duration Policy::Nominal(int64_t attempt) const {
  if (attempt < 0) attempt = 0;
  base::Duration d = max;
  if (attempt <= kMaxShift) {
    // Doubling wraps as a 64-bit signed integer would; a wrapped value of 0 or below means max.
    const int64_t shifted =
        static_cast<int64_t>(static_cast<uint64_t>(start.count()) << static_cast<int>(attempt));
    if (shifted > 0 && shifted <= max.count()) d = base::Duration(shifted);
  }
  return d;
}

base::Duration Policy::DelayWith(int64_t attempt, double f) const {
  const base::Duration d = Nominal(attempt);
  if (jitter <= 0) return d;
  const double v = static_cast<double>(d.count()) * (1 + jitter * (2 * f - 1));
  if (!(v > 0)) return base::Duration(0);
  // A cap near the largest duration with a spread above it cannot be represented; it saturates.
  if (v >= 0x1p63) return base::Duration(std::numeric_limits<int64_t>::max());
  return base::Duration(static_cast<int64_t>(v));
}

base::Duration Policy::Delay(int64_t attempt) const {
  if (jitter <= 0) return Nominal(attempt);
  return DelayWith(attempt, base::RandFloat64());
}

}  // namespace vantrel::backoff
