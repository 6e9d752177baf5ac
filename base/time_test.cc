#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "base/local_zone_test.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax = Duration(std::numeric_limits<int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<int64_t>::min());

TEST(Duration, FormatAndParseBack) {
  struct Row {
    std::string_view text;
    Duration d;
  };
  const Row rows[] = {
      {"0s", 0s},
      {"1ns", 1ns},
      {"3ns", 3ns},
      {"1.1µs", 1100ns},
      {"15µs", 15us},
      {"2.2ms", 2200us},
      {"1.5ms", 1500us},
      {"250ms", 250ms},
      {"850ms", 850ms},
      {"1.23s", 1230ms},
      {"3.3s", 3300ms},
      {"-1.5s", -1500ms},
      {"1m30s", 90s},
      {"2m30s", 150s},
      {"2m3.5s", 123500ms},
      {"4m5s", 4min + 5s},
      {"4m5.001s", 4min + 5001ms},
      {"1h0m0s", 1h},
      {"1h0m5s", 1h + 5s},
      {"5h6m7.001s", 5h + 6min + 7001ms},
      {"8m0.000000001s", 8min + 1ns},
      {"-999ns", -999ns},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FormatDuration(r.d), r.text);
    auto back = ParseDuration(r.text);
    ASSERT_TRUE(back.has_value()) << r.text << ": " << back.error().Message();
    EXPECT_EQ(*back, r.d) << r.text;
  }
}

TEST(Duration, ParseGoSpellings) {
  struct Row {
    std::string_view text;
    Duration d;
  };
  const Row rows[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Row& r : rows) {
    auto got = ParseDuration(r.text);
    ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), r.d.count()) << r.text;
  }
}

TEST(Duration, RoundHalvesAwayFromZeroAndSaturates) {
  constexpr Duration kMax = Duration::max(), kMin = Duration::min();
  struct Row {
    Duration d, m, want;
  } rows[] = {
      {1234ms, 10ms, 1230ms},   {1235ms, 10ms, 1240ms},   {-1235ms, 10ms, -1240ms},
      {-1234ms, 10ms, -1230ms}, {1500us, 1ms, 2ms},       {1499us, 1ms, 1ms},
      {7ms, 0ms, 7ms},          {7ms, -1ms, 7ms},         {kMax, 1s, kMax},
      {kMin, 1s, kMin},         {kMax - 1ns, 2ns, kMax - 1ns},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Round(r.d, r.m).count(), r.want.count()) << r.d.count() << " " << r.m.count();
  }
}

TEST(Duration, ParseErrorsCarryGoTexts) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const Row rows[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"3\"s", R"(time: unknown unit "\"s" in duration "3\"s")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Row& r : rows) {
    auto got = ParseDuration(r.text);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_EQ(got.error().Message(), r.error);
  }
}

// 2006-01-02 15:04:05 UTC plus `frac`.
Time Reference(Duration frac = 0ns) {
  return Time(std::chrono::sys_days(std::chrono::year(2006) / 1 / 2)) + 15h + 4min + 5s + frac;
}

TEST(RFC3339, FormatUTC) {
  EXPECT_EQ(FormatRFC3339Nano(Reference()), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(Reference(123456789ns)), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(Reference(120ms)), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Reference(1ns)), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339(Reference(999ms)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(Time(-1ns)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixMilli(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29))),
            "2024-02-29T00:00:00Z");
}

TEST_F(LocalZoneTest, FormatInLocalZone) {
  SetZone("KST-9");
  EXPECT_EQ(FormatRFC3339Nano(Reference(5ms), false), "2006-01-03T00:04:05.005+09:00");
  EXPECT_EQ(FormatRFC3339(Reference(5ms), false), "2006-01-03T00:04:05+09:00");
  EXPECT_EQ(FormatRFC3339Nano(Reference(5ms), true), "2006-01-02T15:04:05.005Z");
  SetZone("EST5");
  EXPECT_EQ(FormatRFC3339(Reference(), false), "2006-01-02T10:04:05-05:00");
  SetZone("IST-5:30");
  EXPECT_EQ(FormatRFC3339(Reference(), false), "2006-01-02T20:34:05+05:30");
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339(Reference(), false), "2006-01-02T15:04:05Z");
}

TEST_F(LocalZoneTest, DefaultTimeText) {
  SetZone("MST7");
  EXPECT_EQ(FormatTimeDefault(Reference(7h + 999999999ns)),
            "2006-01-02 15:04:05.999999999 -0700 MST");
  EXPECT_EQ(FormatTimeDefault(Reference(), true), "2006-01-02 15:04:05 +0000 UTC");
  EXPECT_EQ(FormatTimeDefault(Reference(500ms), true), "2006-01-02 15:04:05.5 +0000 UTC");
  SetZone("KST-9");
  EXPECT_EQ(FormatTimeDefault(Reference()), "2006-01-03 00:04:05 +0900 KST");
  SetZone("<+0330>-3:30");
  EXPECT_EQ(FormatTimeDefault(Reference()), "2006-01-02 18:34:05 +0330 +0330");
}

TEST(RFC3339, Parse) {
  struct Row {
    std::string_view text;
    Time t;
  };
  const Row rows[] = {
      {"2006-01-02T15:04:05Z", Reference()},
      {"2006-01-02T15:04:05.123456789Z", Reference(123456789ns)},
      {"2006-01-02T15:04:05.12Z", Reference(120ms)},
      {"2006-01-02T15:04:05,5Z", Reference(500ms)},
      {"2006-01-02T15:04:05.1234567891Z", Reference(123456789ns)},
      {"2006-01-03T00:04:05+09:00", Reference()},
      {"2006-01-02T10:04:05.25-05:00", Reference(250ms)},
      {"2006-01-02T20:34:05+05:30", Reference()},
      {"2006-01-02T15:04:05+00:00", Reference()},
      {"1969-12-31T23:59:59.999999999Z", Time(-1ns)},
      {"2024-02-29T00:00:00Z", Time(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29))},
      // The ends of the range.
      {"2262-04-11T23:47:16.854775807Z", Time(Duration(std::numeric_limits<int64_t>::max()))},
      {"1677-09-21T00:12:43.145224192Z", Time(Duration(std::numeric_limits<int64_t>::min()))},
  };
  for (const Row& r : rows) {
    auto got = ParseRFC3339(r.text);
    ASSERT_TRUE(got.has_value()) << r.text << ": " << got.error().Message();
    EXPECT_EQ(*got, r.t) << r.text;
  }
}

TEST_F(LocalZoneTest, RoundTrips) {
  SetZone("IST-5:30");
  const Time times[] = {Reference(), Reference(1ns), Reference(987654321ns), Time(-1500ms),
                        FromUnixMilli(1700000000123)};
  for (const Time t : times) {
    for (const bool utc : {true, false}) {
      const std::string text = FormatRFC3339Nano(t, utc);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

// The formatter for many times writes what FormatRFC3339Nano writes in the local zone, across
// daylight-saving changes (Lord Howe's is half an hour) and at the ends of the range.
TEST_F(LocalZoneTest, LocalFormatterMatchesTheOneAtATimeForm) {
  const char* zones[] = {"America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                         "Europe/London", "UTC0", "KST-9"};
  const Time days[] = {Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 9)),
                       Time(std::chrono::sys_days(std::chrono::year(2025) / 4 / 5)),
                       Time(std::chrono::sys_days(std::chrono::year(2025) / 10 / 4)),
                       Time(std::chrono::sys_days(std::chrono::year(2025) / 11 / 2))};
  for (const char* zone : zones) {
    SetZone(zone);
    LocalRFC3339 local;
    for (const Time day : days) {
      for (Time t = day - 24h; t < day + 24h; t += 7min + 13s + 250ms) {
        ASSERT_EQ(local.Nano(t), FormatRFC3339Nano(t, false)) << zone;
      }
    }
    for (const Time t : {Time::min(), Time::max(), Time(), Time(-1ns)}) {
      EXPECT_EQ(local.Nano(t), FormatRFC3339Nano(t, false)) << zone;
    }
  }
}

TEST(RFC3339, ParseErrors) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const Row rows[] = {
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"(" 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("" as "Z07:00")"},
      {"06-01-02T15:04:05Z",
       R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("06-01-02T15:04:05Z" as "2006")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05+0900",
       R"(parsing time "2006-01-02T15:04:05+0900" as "2006-01-02T15:04:05Z07:00": cannot parse )"
       R"("+0900" as "Z07:00")"},
      // Beyond what a nanosecond Time holds.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
      {"2262-04-11T23:47:16.854775807-00:01",
       R"(parsing time "2262-04-11T23:47:16.854775807-00:01": time out of range)"},
  };
  for (const Row& r : rows) {
    auto got = ParseRFC3339(r.text);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_EQ(got.error().Message(), r.error);
  }
}

// Two readings of one clock measure and order on the monotonic reading, whatever their wall
// times say; a wall-only time on either side falls back to the wall times.
TEST(Time, MonotonicReadingDecidesBetweenReadings) {
  const Time a = Time::FromReadings(Duration(1'000'000s), Duration(50s));
  const Time b = Time::FromReadings(Duration(1'000'000s) - 1h, Duration(52s));  // wall stepped back
  EXPECT_EQ(b - a, 2s);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(a == Time::FromReadings(Duration(1'000'000s), Duration(51s)));
  EXPECT_TRUE(a.Equal(Time::FromReadings(Duration(5s), Duration(50s))));

  // Without a reading on one side, the wall times decide.
  EXPECT_EQ(b.Wall() - a, -1h);
  EXPECT_TRUE(b.Wall() < a);
  EXPECT_EQ(b - a.Wall(), -1h);

  // Adding moves both readings; the result still measures on the monotonic one.
  const Time later = a + 10s;
  EXPECT_TRUE(later.HasMono());
  EXPECT_EQ(later.time_since_epoch(), Duration(1'000'010s));
  EXPECT_EQ(later - b, 8s);
  EXPECT_EQ((later - 10s) - a, 0s);

  // A virtual clock's readings (negative) never meet a real one's: the wall times decide.
  const Time v = Time::FromReadings(Duration(1'000'000s) + 3s, Duration(-1000s));
  EXPECT_EQ(v - a, 3s);
  EXPECT_TRUE(a < v);
}

TEST(Time, SaturatesAndDropsTheReadingAtTheEnds) {
  const Time a = Time::FromReadings(Duration(1'000'000s), Duration(50s));
  const Time far = a + Duration::max();
  EXPECT_EQ(far, Time::max());
  EXPECT_FALSE(far.HasMono());
  EXPECT_TRUE(a < far);
  EXPECT_EQ(far - a, Time::max() - a.Wall());
  EXPECT_EQ(Time::min() - a, Duration::min());
  // A reading that would cross zero would pass for another clock's: it is dropped.
  const Time back = a - 60s;
  EXPECT_FALSE(back.HasMono());
  EXPECT_EQ(back.time_since_epoch(), Duration(999'940s));
  // The zero time is "no time" only without a reading.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromReadings(Duration(0), Duration(1)).IsZero());
}

TEST(Time, RealClockStepLeavesElapsedTimeAlone) {
  const Time t0 = internal::RealNow();
  internal::StepRealWall(-1h);
  const Time t1 = internal::RealNow();
  internal::StepRealWall(1h);
  EXPECT_GE(t1 - t0, 0s);
  EXPECT_LT(t1 - t0, 10s);
  EXPECT_LT(t1.Wall() - t0.Wall(), -59min);
  // Formatting and the Unix conversions use the wall time.
  EXPECT_EQ(FormatRFC3339(Time::FromReadings(Duration(0), Duration(7s))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UnixMilli(Time::FromReadings(Duration(1500ms), Duration(7s))), 1500);
}

}  // namespace
}  // namespace vantrel::base
