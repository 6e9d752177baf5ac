#include "base/log_limit.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

// A burst goes through, the rest is held; each period gives one line back (up to the burst), and
// the line let through says how many were held before it.
TEST(LogLimiter, BurstThenOnePerPeriodWithTheCountHeld) {
  VirtualClock clock;
  LogLimiter l(3, 10s);
  uint64_t held = 99;
  int passed = 0;
  for (int i = 0; i < 8000; i++) {
    if (l.Allow(clock.Now(), &held)) {
      passed++;
      EXPECT_EQ(held, 0u);
    }
  }
  EXPECT_EQ(passed, 3);
  clock.Advance(9s);
  EXPECT_FALSE(l.Allow(clock.Now(), &held));
  clock.Advance(1s);
  ASSERT_TRUE(l.Allow(clock.Now(), &held));
  EXPECT_EQ(held, 7998u);
  EXPECT_FALSE(l.Allow(clock.Now(), &held));
  // A long quiet spell refills the burst, no more.
  clock.Advance(1h);
  passed = 0;
  for (int i = 0; i < 10; i++) passed += l.Allow(clock.Now(), &held);
  EXPECT_EQ(passed, 3);
}

}  // namespace
}  // namespace vantrel::base
