// Durations and wall-clock times as Go has them: nanosecond durations with their compact text
// form ("1h0m5s", "1.5s", "250ms", "0s") and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The duration text form: "1h0m5s", "2m30s", "1.23s", "850ms", "15µs", "3ns", "0s", with a
// leading '-' for negative durations.
std::string FormatDuration(Duration d);

// Parses the duration text form and Go's other spellings ("1.5h", "300ms", "-2m3s", "1us").
// Bad input gives an error reading `time: invalid duration "<input>"`.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with the fraction trimmed of trailing zeros (none when zero), in UTC ("Z") or in the
// machine's local zone ("+09:00").
std::string FormatRFC3339Nano(Time t, bool utc = true);
// RFC 3339 without a fraction.
std::string FormatRFC3339(Time t, bool utc = true);
// Parses RFC 3339 with or without a fraction and with "Z" or a numeric offset. A Time holds
// only about 1678 to 2262, so times outside that (Go's zero time "0001-01-01T00:00:00Z" among
// them) are an error ending in ": time out of range".
Result<Time> ParseRFC3339(std::string_view text);

// The time as %v prints it: "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone
// (fraction trimmed), or "... +0000 UTC" when utc.
std::string FormatTimeDefault(Time t, bool utc = false);

// Unix milliseconds, as records on disk and on the wire carry times.
inline int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixMilli(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace vantrel::base
