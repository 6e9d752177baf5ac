// How long to wait before the next try after a run of failures: an exponential delay with a cap
// and a random spread. It keeps no state; the caller counts its failures.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace vantrel::backoff {

// The largest shift of start; attempts beyond it get max without shifting.
inline constexpr int64_t kMaxShift = 62;

struct Policy {
  base::Duration start{0};  // delay after the first failure (attempt 0)
  base::Duration max{0};    // cap on the delay before the spread
  double jitter = 0;        // spread as a fraction of the delay; 0 or less: none

  // The delay after `attempt` earlier failures (0 for the first; negative counts as 0): start
  // doubled per attempt, max when that exceeds max or wraps to 0 or below, then spread
  // uniformly over [d*(1-jitter), d*(1+jitter)) from the process-wide random source, never
  // below 0. Safe from any thread.
  base::Duration Delay(int64_t attempt) const;

  // Delay with the uniform draw f in [0, 1) given by the caller.
  base::Duration DelayWith(int64_t attempt, double f) const;

  // The delay before the spread.
  base::Duration Nominal(int64_t attempt) const;
};

// The named policies; the settings make the ones in use from these starts with their own caps
// and spread, which by default are these.
inline constexpr Policy Signaling{std::chrono::seconds(1), std::chrono::seconds(30), 0.2};
inline constexpr Policy PeerRetry{std::chrono::seconds(1), std::chrono::seconds(900), 0.2};

}  // namespace vantrel::backoff
