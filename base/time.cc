#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantrel::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kNanosPerSecond = 1000000000;

// Writes the fraction of v / 10^prec before *w with trailing zeros (and a bare point) left out;
// returns the integer part.
uint64_t FmtFrac(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FmtInt(char* buf, int* w, uint64_t v) {
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The time package's own quoting for error texts: every byte outside printable ASCII is \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + TimeQuote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Civil time fields of one instant in one zone.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nsec;
  int offset;        // seconds east of UTC
  std::string zone;  // abbreviation, e.g. "UTC", "KST"; may be empty
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Howard Hinnant's days-to-civil conversion, valid far beyond the range of a nanosecond Time.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The nanoseconds past the second, without the overflow that ns - sec * 1e9 has at the far end of
// the range.
int64_t SubSecond(int64_t ns) {
  const int64_t n = ns % static_cast<int64_t>(kNanosPerSecond);
  return n < 0 ? n + static_cast<int64_t>(kNanosPerSecond) : n;
}

// The date and time of the second `sec` at c->offset.
void FillCivil(int64_t sec, Civil* c) {
  const int64_t local = sec + c->offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, &c->year, &c->month, &c->day);
  c->hour = static_cast<unsigned>(rem / 3600);
  c->minute = static_cast<unsigned>(rem % 3600 / 60);
  c->second = static_cast<unsigned>(rem % 60);
}

// glibc serialises its zone state with a lock of its own that ThreadSanitizer cannot see; taking
// ours around every reading of the zone keeps concurrent formatting from being reported as a race.
std::mutex& ZoneMu() {
  static std::mutex mu;
  return mu;
}

Civil ToCivil(Time t, bool utc) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t sec = FloorDiv(ns, kNanosPerSecond);
  Civil c{};
  c.nsec = SubSecond(ns);
  if (utc) {
    c.zone = "UTC";
  } else {
    std::lock_guard lk(ZoneMu());
    tzset();  // so that a changed TZ is honoured
    const time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    if (localtime_r(&tt, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      if (tm.tm_zone != nullptr) c.zone = tm.tm_zone;
    } else {
      c.zone = "UTC";
    }
  }
  FillCivil(sec, &c);
  return c;
}

void AppendPadded(std::string* out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out->push_back('-');
    u = 0 - u;
  }
  char digits[20];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < width) out->append(static_cast<size_t>(width - n), '0');
  out->append(digits + sizeof digits - n, static_cast<size_t>(n));
}

void AppendDateTime(std::string* out, const Civil& c, char sep) {
  AppendPadded(out, c.year, 4);
  out->push_back('-');
  AppendPadded(out, c.month, 2);
  out->push_back('-');
  AppendPadded(out, c.day, 2);
  out->push_back(sep);
  AppendPadded(out, c.hour, 2);
  out->push_back(':');
  AppendPadded(out, c.minute, 2);
  out->push_back(':');
  AppendPadded(out, c.second, 2);
}

// ".999999999": the fraction with trailing zeros trimmed, nothing when zero.
void AppendTrimmedFraction(std::string* out, int64_t nsec) {
  if (nsec == 0) return;
  char buf[10];
  buf[0] = '.';
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 10;
  while (buf[n - 1] == '0') --n;
  out->append(buf, static_cast<size_t>(n));
}

// The offset as "+hh" followed by `colon` and "mm".
void AppendOffset(std::string* out, int offset, bool colon) {
  int minutes = offset / 60;
  if (minutes < 0) {
    out->push_back('-');
    minutes = -minutes;
  } else {
    out->push_back('+');
  }
  AppendPadded(out, minutes / 60, 2);
  if (colon) out->push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

std::string FormatRFC3339Impl(Time t, bool utc, bool nano) {
  const Civil c = ToCivil(t, utc);
  std::string out;
  out.reserve(36);
  AppendDateTime(&out, c, 'T');
  if (nano) AppendTrimmedFraction(&out, c.nsec);
  if (c.offset == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(&out, c.offset, true);
  }
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Go's time.Parse for the RFC 3339 layout, with its error texts.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    int64_t year;
    int month, day, hour, minute, second;
    int64_t nsec = 0;
    int offset = 0;
    if (rest_.size() < 4 || !AllDigits(rest_.substr(0, 4))) return CannotParse("2006");
    year = std::stoi(std::string(rest_.substr(0, 4)));
    rest_.remove_prefix(4);
    if (!Literal("-")) return CannotParse("-");
    if (!Num(true, &month)) return CannotParse("01");
    if (month < 1 || month > 12) return OutOfRange("month");
    if (!Literal("-")) return CannotParse("-");
    if (!Num(true, &day)) return CannotParse("02");
    if (day < 0 || day > 31) return OutOfRange("day");
    if (!Literal("T")) return CannotParse("T");
    if (!Num(false, &hour)) return CannotParse("15");
    if (hour < 0 || hour >= 24) return OutOfRange("hour");
    if (!Literal(":")) return CannotParse(":");
    if (!Num(true, &minute)) return CannotParse("04");
    if (minute < 0 || minute >= 60) return OutOfRange("minute");
    if (!Literal(":")) return CannotParse(":");
    if (!Num(true, &second)) return CannotParse("05");
    if (second < 0 || second >= 60) return OutOfRange("second");
    // A fraction may follow the seconds though the layout has none.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      size_t n = 2;
      while (n < rest_.size() && IsDigit(rest_[n])) ++n;
      const size_t used = std::min<size_t>(n, 10);
      for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (rest_[i] - '0');
      for (size_t i = used; i < 10; ++i) nsec *= 10;
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || rest_[3] != ':' || (rest_[0] != '+' && rest_[0] != '-')) {
        return CannotParse("Z07:00");
      }
      const std::string_view hh = rest_.substr(1, 2), mm = rest_.substr(4, 2);
      if (!AllDigits(hh) || !AllDigits(mm)) return CannotParse("Z07:00");
      const int h = (hh[0] - '0') * 10 + (hh[1] - '0');
      const int m = (mm[0] - '0') * 10 + (mm[1] - '0');
      if (h > 24) return OutOfRange("time zone offset hour");
      if (m > 60) return OutOfRange("time zone offset minute");
      offset = (h * 60 + m) * 60 * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return Message(": extra text: " + TimeQuote(rest_));
    if (day < 1 || day > DaysIn(month, year)) return Message(": day out of range");
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Go's times reach far beyond ours; its zero time, year 1, is among those we cannot hold.
    // Before the epoch the fraction is borrowed from the seconds, so the earliest Time fits.
    if (secs < 0 && nsec > 0) {
      ++secs;
      nsec -= static_cast<int64_t>(kNanosPerSecond);
    }
    int64_t ns;
    if (__builtin_mul_overflow(secs, static_cast<int64_t>(kNanosPerSecond), &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
      return Message(": time out of range");
    }
    return Time(Duration(ns));
  }

 private:
  static bool AllDigits(std::string_view s) {
    for (char c : s) {
      if (!IsDigit(c)) return false;
    }
    return true;
  }

  static int DaysIn(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
    return kDays[month - 1];
  }

  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }

  // One or two digits; exactly two when fixed.
  bool Num(bool fixed, int* out) {
    if (rest_.empty() || !IsDigit(rest_[0])) return false;
    if (rest_.size() < 2 || !IsDigit(rest_[1])) {
      if (fixed) return false;
      *out = rest_[0] - '0';
      rest_.remove_prefix(1);
      return true;
    }
    *out = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return true;
  }

  std::unexpected<Error> CannotParse(std::string_view elem) const {
    return Fail(NewError("parsing time " + TimeQuote(text_) + " as " + TimeQuote(kRFC3339Layout) +
                         ": cannot parse " + TimeQuote(rest_) + " as " + TimeQuote(elem)));
  }

  std::unexpected<Error> OutOfRange(std::string_view what) const {
    return Message(": " + std::string(what) + " out of range");
  }

  std::unexpected<Error> Message(const std::string& msg) const {
    return Fail(NewError("parsing time " + TimeQuote(text_) + msg));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

Duration Round(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  const int64_t dn = d.count(), mn = m.count();
  int64_t r = dn % mn;
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t out;
  if (dn < 0) {
    r = -r;
    if (less_than_half(r, mn)) return Duration(dn + r);
    if (__builtin_sub_overflow(dn, mn - r, &out)) return Duration::min();
    return Duration(out);
  }
  if (less_than_half(r, mn)) return Duration(dn - r);
  if (__builtin_add_overflow(dn, mn - r, &out)) return Duration::max();
  return Duration(out);
}

std::string FormatDuration(Duration d) {
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;

  if (u < kSecond) {
    // Under a second, a smaller unit: "1.2ms", "15µs", "3ns".
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      --w;  // U+00B5 MICRO SIGN takes two bytes
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FmtFrac(buf, &w, u, prec);
    FmtInt(buf, &w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, &w, u, 9);
    FmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, &w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

Result<Duration> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));

    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits past what fits only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(NewError("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(NewError("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                           TimeQuote(orig)));
    }
    if (v > kLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return Fail(InvalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatRFC3339Nano(Time t, bool utc) { return FormatRFC3339Impl(t, utc, true); }

std::string FormatRFC3339(Time t, bool utc) { return FormatRFC3339Impl(t, utc, false); }

LocalRFC3339::LocalRFC3339() {
  std::lock_guard lk(ZoneMu());
  tzset();
}

int LocalRFC3339::OffsetAt(int64_t sec) {
  // Zones change their offset on the quarter hour, so one reading serves the whole quarter.
  const int64_t quarter = FloorDiv(sec, 900);
  if (auto it = offsets_.find(quarter); it != offsets_.end()) return it->second;
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  int offset = 0;
  {
    std::lock_guard lk(ZoneMu());
    if (localtime_r(&tt, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  }
  offsets_.emplace(quarter, offset);
  return offset;
}

void LocalRFC3339::AppendNano(std::string* out, Time t) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t sec = FloorDiv(ns, kNanosPerSecond);
  Civil c{};
  c.nsec = SubSecond(ns);
  c.offset = OffsetAt(sec);
  FillCivil(sec, &c);
  AppendDateTime(out, c, 'T');
  AppendTrimmedFraction(out, c.nsec);
  if (c.offset == 0) {
    out->push_back('Z');
  } else {
    AppendOffset(out, c.offset, true);
  }
}

int LocalRFC3339::Offset(Time t) {
  return OffsetAt(FloorDiv(t.time_since_epoch().count(), kNanosPerSecond));
}

std::string LocalRFC3339::Nano(Time t) {
  std::string out;
  out.reserve(36);
  AppendNano(&out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) { return RFC3339Parser(text).Parse(); }

std::string FormatTimeDefault(Time t, bool utc) {
  const Civil c = ToCivil(t, utc);
  std::string out;
  out.reserve(48);
  AppendDateTime(&out, c, ' ');
  AppendTrimmedFraction(&out, c.nsec);
  out.push_back(' ');
  AppendOffset(&out, c.offset, false);
  out.push_back(' ');
  if (c.zone.empty()) {
    AppendOffset(&out, c.offset, false);  // a zone without a name shows its offset again
  } else {
    out += c.zone;
  }
  return out;
}

namespace internal {
namespace {
std::atomic<int64_t> wall_step{0};
}

Time RealNow() {
  const auto wall = std::chrono::duration_cast<Duration>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto mono = std::chrono::duration_cast<Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
  return Time::FromReadings(wall + Duration(wall_step.load(std::memory_order_relaxed)), mono);
}

void StepRealWall(Duration d) { wall_step.fetch_add(d.count(), std::memory_order_relaxed); }

}  // namespace internal

}  // namespace vantrel::base
