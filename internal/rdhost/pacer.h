// The token bucket that paces a watch's pieces: bytes leave at a fixed rate, with a burst of at
// most a set number of bytes after an idle spell. Each piece is charged after the wait it is
// told, and the time of that call, not the time after the wait, is what the next refill counts
// from, so a wait that ran long is credited to the piece after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace vantrel::rdhost {

class Pacer {
 public:
  // rate in bytes a second (at least 1); the allowance starts full.
  Pacer(int64_t rate, int64_t burst, base::Time start);
  // A piece of n bytes is to go at now: how long to wait before it goes (zero: at once).
  base::Duration Take(base::Time now, size_t n);
  double Budget() const { return budget_; }

 private:
  double rate_;
  double burst_;
  double budget_;
  base::Time last_;
};

}  // namespace vantrel::rdhost
