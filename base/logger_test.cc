#include "base/logger.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::base {
namespace {

TEST(Logger, KeepsFormatAndArgumentsApart) {
  auto sink = std::make_shared<MemorySink>();
  Logger log("sctp", sink, LogLevel::kDebug);
  log.Debugf("[%s] T3-rtx timer fired after %v (n=%d)", "assoc-1", std::chrono::milliseconds(1500),
             3);
  log.Tracef("dropped below the level: %d", 1);

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::kDebug);
  EXPECT_EQ(lines[0].scope, "sctp");
  EXPECT_EQ(lines[0].format, "[%s] T3-rtx timer fired after %v (n=%d)");
  EXPECT_EQ(lines[0].message, "[assoc-1] T3-rtx timer fired after 1.5s (n=3)");
  EXPECT_EQ(lines[0].args, (std::vector<std::string>{"assoc-1", "1.5s", "3"}));
}

TEST(Logger, LevelsScopesAndFactory) {
  auto sink = std::make_shared<MemorySink>();
  LoggerFactory factory(sink, LogLevel::kWarn);
  factory.SetLevel("ice", LogLevel::kTrace);

  Logger ice = factory.NewLogger("ice");
  Logger turn = factory.NewLogger("turnc");
  ice.Tracef("ping %d", 1);
  turn.Infof("hidden");
  turn.Warnf("allocation refresh failed: %v", NewError("timeout"));
  ice.Sub("gather").Errorf("no interfaces");
  turn.SetLevel(LogLevel::kOff);
  turn.Errorf("off means off");

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "ping 1");
  EXPECT_EQ(lines[1].scope, "turnc");
  EXPECT_EQ(lines[1].message, "allocation refresh failed: timeout");
  EXPECT_EQ(lines[2].scope, "ice/gather");
  EXPECT_EQ(lines[2].level, LogLevel::kError);
}

TEST(Logger, ParseLevelNames) {
  struct Case {
    const char* text;
    std::optional<LogLevel> want;
  } cases[] = {
      {"trace", LogLevel::kTrace}, {"DEBUG", LogLevel::kDebug},  {" info ", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"Warning", LogLevel::kWarn}, {"error", LogLevel::kError},
      {"off", LogLevel::kOff},     {"verbose", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.text), c.want) << c.text;
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "warn");
}

}  // namespace
}  // namespace vantrel::base
