// Standby records and their text, and the standby watcher, which Linux cannot serve: the kernel
// keeps no log of modern-standby entries and exits.
#include "base/format.h"
#include "internal/daemon/outside/outside.h"

namespace vantrel::outside {

std::string Detail(const Standby& s) {
  // Hours, minutes, seconds and milliseconds of the logged time, in UTC.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(s.at.Wall().time_since_epoch()).count();
  const int64_t day_ms = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
  std::string out =
      base::Sprintf("reason %s · logged %02d:%02d:%02d.%03dZ", s.reason, day_ms / 3'600'000,
                    day_ms / 60'000 % 60, day_ms / 1000 % 60, day_ms % 1000);
  if (!s.in) {
    out += base::Sprintf(" · %s · disconnected %t",
                         base::FormatDuration(base::Round(s.slept, std::chrono::seconds(1))),
                         s.disconnected);
  }
  return out;
}

base::Result<std::shared_ptr<base::Chan<Standby>>> WatchStandby(const base::Context&) {
  return base::Fail(ErrUnsupported);
}

}  // namespace vantrel::outside
