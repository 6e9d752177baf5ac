#include "internal/daemon/backoff/backoff.h"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::backoff {
namespace {

using std::chrono::seconds;
using Ns = base::Duration;

TEST(BackoffTest, NamedPoliciesDoubleUpToTheirCaps) {
  const Policy sig{Signaling.start, Signaling.max, 0};
  std::vector<int64_t> got;
  for (int64_t a = 0; a <= 6; ++a) got.push_back(sig.Delay(a) / seconds(1));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));

  const Policy peer{PeerRetry.start, PeerRetry.max, 0};
  EXPECT_EQ(peer.Delay(9), seconds(512));
  EXPECT_EQ(peer.Delay(10), seconds(900));
  EXPECT_EQ(peer.Delay(1000), seconds(900));
}

TEST(BackoffTest, NominalEdges) {
  struct Case {
    const char* name;
    Policy p;
    int64_t attempt;
    Ns want;
  };
  const Ns max = seconds(30);
  const std::vector<Case> cases = {
      {"negative attempt counts as 0", {seconds(1), max, 0}, -5, seconds(1)},
      {"attempt 62 still shifts",
       {Ns(1), Ns(std::numeric_limits<int64_t>::max()), 0},
       62,
       Ns(int64_t{1} << 62)},
      {"attempt 63 is max without shifting",
       {Ns(1), Ns(std::numeric_limits<int64_t>::max()), 0},
       63,
       Ns(std::numeric_limits<int64_t>::max())},
      {"attempt far above the shift limit", {seconds(1), max, 0}, 1'000'000, max},
      {"start 0 gives max", {Ns(0), max, 0}, 0, max},
      {"start above max gives max", {seconds(40), max, 0}, 0, max},
      {"negative start gives max", {Ns(-1), max, 0}, 3, max},
      // 3 << 62 wraps to a negative number, and 1 << 63 to the smallest one.
      {"shift wrapping negative gives max",
       {Ns(3), Ns(std::numeric_limits<int64_t>::max()), 0},
       62,
       Ns(std::numeric_limits<int64_t>::max())},
      {"shift wrapping to zero gives max", {Ns(4), max, 0}, 62, max},
      {"exactly max is kept", {seconds(15), max, 0}, 1, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.Delay(c.attempt), c.want) << c.name;
    EXPECT_EQ(c.p.Nominal(c.attempt), c.want) << c.name;
  }
}

// Over many draws every delay stays within [d(1-j), d(1+j)), and the draws reach both ends of
// that range rather than bunching in the middle.
TEST(BackoffTest, JitterStaysWithinItsBounds) {
  struct Case {
    Policy p;
    int64_t attempt;
  };
  const std::vector<Case> cases = {
      {Signaling, 0},
      {Signaling, 3},
      {Signaling, 9},
      {PeerRetry, 9},
      {PeerRetry, 40},
      {{seconds(1), seconds(30), 0.5}, 0},
      {{seconds(1), seconds(30), 0.01}, 5},
      {{std::chrono::milliseconds(250), seconds(5), 0.3}, 2},
  };
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case& c : cases) {
    const double d = static_cast<double>(c.p.Nominal(c.attempt).count());
    const int64_t lo = static_cast<int64_t>(d * (1 - c.p.jitter));
    const int64_t hi = static_cast<int64_t>(d * (1 + c.p.jitter));
    int64_t min_seen = std::numeric_limits<int64_t>::max(), max_seen = 0;
    for (int i = 0; i < 20000; ++i) {
      const int64_t seeded = c.p.DelayWith(c.attempt, unit(rng)).count();
      const int64_t live = c.p.Delay(c.attempt).count();
      for (int64_t v : {seeded, live}) {
        ASSERT_GE(v, lo) << c.p.jitter << " attempt " << c.attempt;
        ASSERT_LT(v, hi) << c.p.jitter << " attempt " << c.attempt;
        min_seen = std::min(min_seen, v);
        max_seen = std::max(max_seen, v);
      }
    }
    const double span = static_cast<double>(hi - lo);
    EXPECT_LT(static_cast<double>(min_seen - lo), span * 0.01);
    EXPECT_LT(static_cast<double>(hi - max_seen), span * 0.01);
  }
  // The ends of the draw map onto the ends of the range.
  EXPECT_EQ(Signaling.DelayWith(5, 0.0), seconds(24));
  EXPECT_EQ(Signaling.DelayWith(5, 0.5), seconds(30));
  const Policy half{seconds(1), seconds(30), 0.5};
  EXPECT_EQ(half.DelayWith(0, 0.0), std::chrono::milliseconds(500));
  // The largest draw below 1 lands on the upper end once the product is rounded to a double.
  EXPECT_LE(half.DelayWith(0, std::nextafter(1.0, 0.0)), std::chrono::milliseconds(1500));
  EXPECT_LT(half.DelayWith(0, 0.999999), std::chrono::milliseconds(1500));
}

TEST(BackoffTest, JitterZeroOrNegativeDrawsNothingAndLargeJitterFloorsAtZero) {
  for (double j : {0.0, -0.3}) {
    const Policy p{seconds(1), seconds(30), j};
    for (int64_t a = 0; a < 5; ++a) EXPECT_EQ(p.Delay(a), seconds(1) * (int64_t{1} << a));
  }
  const Policy wide{seconds(1), seconds(30), 3};
  EXPECT_EQ(wide.DelayWith(0, 0.0), Ns(0));      // 1 + 3 * -1 = -2
  EXPECT_EQ(wide.DelayWith(0, 1.0 / 3), Ns(0));  // exactly 0
  EXPECT_EQ(wide.DelayWith(0, 0.5), seconds(1));
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(wide.Delay(0), Ns(0));
    EXPECT_LT(wide.Delay(0), seconds(4));
  }
}

TEST(BackoffTest, SpreadAboveTheLargestDurationSaturates) {
  const Policy p{Ns(1), Ns(std::numeric_limits<int64_t>::max()), 0.5};
  EXPECT_EQ(p.DelayWith(100, 0.99), Ns(std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace vantrel::backoff
