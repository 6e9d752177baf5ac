// Durations and times as Go has them: nanosecond durations with their compact text form
// ("1h0m5s", "1.5s", "250ms", "0s"), times with a wall and a monotonic reading, and RFC 3339.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace vantrel::base {

using Duration = std::chrono::nanoseconds;

// An instant: the wall time (nanoseconds since the Unix epoch) and, when it was read from a
// clock, a monotonic reading taken at the same moment, as Go's time.Time carries them.
//
// Sub, the comparisons and every deadline use the monotonic readings when both sides have one,
// so a step of the wall clock (NTP, a suspended laptop, a hand-set date) never fires a deadline
// early or stretches a window. Formatting, storage and the Unix conversions use the wall time.
// Adding a duration moves both readings; a time made from a wall value (parsed, loaded, built
// from a count) has no monotonic reading. The default value is the epoch, which code here uses
// as "no time" (a deadline of Time() means none).
//
// Monotonic readings are compared only between times of the same kind of clock: the real
// clock's readings are non-negative, a virtual clock's negative.
class Time {
 public:
  using duration = Duration;
  using rep = Duration::rep;

  constexpr Time() = default;
  // A wall time with no monotonic reading.
  template <typename R, typename P>
  constexpr explicit Time(std::chrono::duration<R, P> since_epoch)
      : wall_(std::chrono::duration_cast<Duration>(since_epoch).count()) {}
  template <typename D>
  constexpr Time(std::chrono::sys_time<D> t)  // NOLINT: a system time is a wall time
      : wall_(std::chrono::duration_cast<Duration>(t.time_since_epoch()).count()) {}

  // A clock reading: both the wall time and the monotonic one.
  static constexpr Time FromReadings(Duration wall, Duration mono) {
    Time t(wall);
    t.mono_ = mono.count();
    return t;
  }

  static constexpr Time max() { return Time(Duration::max()); }
  static constexpr Time min() { return Time(Duration::min()); }

  // The wall time since the epoch.
  constexpr Duration time_since_epoch() const { return Duration(wall_); }
  constexpr std::chrono::sys_time<Duration> Sys() const {
    return std::chrono::sys_time<Duration>(Duration(wall_));
  }
  constexpr bool HasMono() const { return mono_ != kNoMono; }
  // The monotonic reading; only meaningful when HasMono().
  constexpr Duration Mono() const { return Duration(mono_); }
  // The same wall time without the monotonic reading (Go's t.Round(0)): what to keep when a
  // time is compared with stored or received ones.
  constexpr Time Wall() const { return Time(Duration(wall_)); }
  constexpr bool IsZero() const { return wall_ == 0 && mono_ == kNoMono; }

  // t + d, saturating at max() and min(); a saturated time keeps no monotonic reading.
  constexpr Time Add(Duration d) const {
    Time t;
    if (__builtin_add_overflow(wall_, d.count(), &t.wall_)) {
      return d > Duration::zero() ? max() : min();
    }
    // A reading that would overflow or cross into the other clock kind's range is dropped.
    if (mono_ != kNoMono && (__builtin_add_overflow(mono_, d.count(), &t.mono_) ||
                             (t.mono_ < 0) != (mono_ < 0))) {
      t.mono_ = kNoMono;
    }
    return t;
  }
  // t - u, on the monotonic readings when both have one; saturating.
  constexpr Duration Sub(Time u) const {
    const bool mono = BothMono(u);
    const rep a = mono ? mono_ : wall_;
    const rep b = mono ? u.mono_ : u.wall_;
    rep d;
    if (__builtin_sub_overflow(a, b, &d)) return a > b ? Duration::max() : Duration::min();
    return Duration(d);
  }
  constexpr bool Before(Time u) const { return Compare(u) < 0; }
  constexpr bool After(Time u) const { return Compare(u) > 0; }
  constexpr bool Equal(Time u) const { return Compare(u) == 0; }

  template <typename R, typename P>
  constexpr Time& operator+=(std::chrono::duration<R, P> d) {
    return *this = Add(std::chrono::duration_cast<Duration>(d));
  }
  template <typename R, typename P>
  constexpr Time& operator-=(std::chrono::duration<R, P> d) {
    return *this = Add(-std::chrono::duration_cast<Duration>(d));
  }
  template <typename R, typename P>
  friend constexpr Time operator+(Time t, std::chrono::duration<R, P> d) {
    return t.Add(std::chrono::duration_cast<Duration>(d));
  }
  template <typename R, typename P>
  friend constexpr Time operator+(std::chrono::duration<R, P> d, Time t) {
    return t.Add(std::chrono::duration_cast<Duration>(d));
  }
  template <typename R, typename P>
  friend constexpr Time operator-(Time t, std::chrono::duration<R, P> d) {
    return t.Add(-std::chrono::duration_cast<Duration>(d));
  }
  friend constexpr Duration operator-(Time a, Time b) { return a.Sub(b); }
  // Equal, Before and After: monotonic when both have a reading, else wall.
  friend constexpr bool operator==(Time a, Time b) { return a.Compare(b) == 0; }
  friend constexpr std::strong_ordering operator<=>(Time a, Time b) {
    return a.Compare(b) <=> 0;
  }

 private:
  static constexpr rep kNoMono = std::numeric_limits<rep>::min();

  // Readings of the real clock are never negative and those of virtual clocks always are, so
  // a virtual time meeting a real one is compared on the wall time, as two unrelated clocks
  // must be.
  constexpr bool BothMono(Time u) const {
    return HasMono() && u.HasMono() && (mono_ < 0) == (u.mono_ < 0);
  }

  constexpr int Compare(Time u) const {
    const bool mono = BothMono(u);
    const rep a = mono ? mono_ : wall_;
    const rep b = mono ? u.mono_ : u.wall_;
    return a < b ? -1 : a > b ? 1 : 0;
  }

  rep wall_ = 0;
  rep mono_ = kNoMono;
};

// The duration text form: "1h0m5s", "2m30s", "1.23s", "850ms", "15µs", "3ns", "0s", with a
// leading '-' for negative durations.
std::string FormatDuration(Duration d);

// d rounded to the nearest multiple of m, halves away from zero, saturating at the largest and
// smallest durations (Go's Duration.Round); d unchanged when m <= 0.
Duration Round(Duration d, Duration m);

// Parses the duration text form and Go's other spellings ("1.5h", "300ms", "-2m3s", "1us").
// Bad input gives an error reading `time: invalid duration "<input>"`.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with the fraction trimmed of trailing zeros (none when zero), in UTC ("Z") or in the
// machine's local zone ("+09:00").
std::string FormatRFC3339Nano(Time t, bool utc = true);
// RFC 3339 without a fraction.
std::string FormatRFC3339(Time t, bool utc = true);
// FormatRFC3339Nano(t, false) for documents that hold many times: the zone is read once, when
// the formatter is made, rather than for every time, and the offset read for an instant serves
// the rest of its quarter hour (zones change offset on quarter hours; should one ever not, a time
// near the change shows an equivalent offset, never another instant). One per document: it is
// not safe for several threads at once.
class LocalRFC3339 {
 public:
  LocalRFC3339();
  std::string Nano(Time t);
  void AppendNano(std::string* out, Time t);
  // The zone's offset east of UTC, in seconds, that t is written with.
  int Offset(Time t);

 private:
  int OffsetAt(int64_t sec);
  std::unordered_map<int64_t, int> offsets_;  // quarter hours since the epoch to their offset
};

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

namespace internal {
// The real clock: the wall time from the system clock and the monotonic reading from
// CLOCK_MONOTONIC (the steady clock). RealClock().Now() gives the same.
Time RealNow();
// Moves the wall time RealNow gives by d from now on, as an administrator or NTP stepping the
// system clock would; the monotonic reading is untouched. For tests only.
void StepRealWall(Duration d);
}  // namespace internal

}  // namespace vantrel::base
