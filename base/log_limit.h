// A bound on a log line that outside input can repeat at will (a peer's malformed packets, its
// refused streams): the first few go through at once, then one per period; the line let through
// after a quiet spell says how many were held back, so nothing is lost from the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/time.h"

namespace vantrel::base {

class LogLimiter {
 public:
  explicit LogLimiter(int burst = 5, Duration period = std::chrono::seconds(10))
      : burst_(burst), period_(period), tokens_(burst) {}

  // Whether the line may be written at `now`; *held gets the number of lines held back since the
  // last one that went through (0 when none was). Safe from any thread.
  bool Allow(Time now, uint64_t* held) {
    std::lock_guard lk(mu_);
    if (started_) {
      // Whole periods since the last refill each give one line back, up to the burst.
      Duration since = now.Sub(refilled_);
      if (since >= period_) {
        int64_t n = since / period_;
        tokens_ = n >= burst_ - tokens_ ? burst_ : tokens_ + static_cast<int>(n);
        refilled_ = refilled_.Add(period_ * n);
      }
    } else {
      started_ = true;
      refilled_ = now;
    }
    if (tokens_ == 0) {
      held_++;
      *held = 0;
      return false;
    }
    tokens_--;
    *held = held_;
    held_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  const int burst_;
  const Duration period_;
  int tokens_;            // guarded by mu_
  bool started_ = false;  // guarded by mu_
  Time refilled_{};       // guarded by mu_
  uint64_t held_ = 0;     // guarded by mu_
};

}  // namespace vantrel::base
