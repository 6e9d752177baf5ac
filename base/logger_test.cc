#include "base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// One logger shared by writers while another thread turns its level up and down: under the
// thread sanitizer this shows the level and the sink are safe to share, and no line below the
// warn floor ever gets through.
TEST(Logger, LevelChangesRaceWrites) {
  auto sink = std::make_shared<MemorySink>();
  Logger log("race", sink, LogLevel::kWarn);
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; i < 2000; ++i) log.SetLevel(i % 2 ? LogLevel::kWarn : LogLevel::kError);
    stop = true;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&log, &stop, t] {
      for (int i = 0; i < 300 || !stop; ++i) {
        log.Infof("info %d/%d", t, i);
        log.Warnf("warn %d/%d", t, i);
        log.Errorf("error %d/%d", t, i);
      }
    });
  }
  toggler.join();
  for (auto& w : writers) w.join();
  size_t errors = 0;
  for (const auto& line : sink->Lines()) {
    EXPECT_GE(line.level, LogLevel::kWarn) << line.message;
    errors += line.level == LogLevel::kError;
  }
  EXPECT_GE(errors, 900u);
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

// Levels turned in a running process reach the loggers already handed out: the factory's
// SetLevel reaches earlier loggers of the scope and their Sub loggers, and a logger's own
// SetLevel reaches its copies.
TEST(Logger, SetLevelReachesLoggersMadeEarlier) {
  auto sink = std::make_shared<MemorySink>();
  LoggerFactory factory(sink, LogLevel::kInfo);
  Logger sctp = factory.NewLogger("sctp");
  Logger stream = sctp.Sub("stream");
  Logger copy = stream;
  Logger ice = factory.NewLogger("ice");
  stream.Debugf("hidden %d", 1);
  factory.SetLevel("sctp", LogLevel::kDebug);
  stream.Debugf("shown %d", 2);
  sctp.Debugf("shown %d", 3);
  ice.Debugf("hidden %d", 4);
  EXPECT_TRUE(factory.NewLogger("sctp").Enabled(LogLevel::kDebug));
  copy.SetLevel(LogLevel::kError);
  sctp.Warnf("hidden %d", 5);
  std::vector<std::string> got;
  for (const auto& line : sink->Lines()) got.push_back(line.scope + " " + line.message);
  EXPECT_EQ(got, (std::vector<std::string>{"sctp/stream shown 2", "sctp shown 3"}));
}

// A lazy argument is computed only for a line that is written, and once for it.
TEST(Logger, LazyArgumentsCostNothingBelowTheLevel) {
  auto sink = std::make_shared<MemorySink>();
  Logger log("x", sink, LogLevel::kInfo);
  int calls = 0;
  auto costly = [&] {
    ++calls;
    return std::string("dump");
  };
  log.Debugf("state %v", Lazy(costly));
  EXPECT_EQ(calls, 0);
  log.Infof("state %v", Lazy(costly));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0].message, "state dump");
  EXPECT_EQ(sink->Lines()[0].args, std::vector<std::string>{"dump"});
}

// A sink that keeps only some lines of a scope whose level it lowered: the lines it refuses are
// never formatted (their arguments are not even computed) and never reach Write, while the level
// still cuts what lies below it before the sink is asked.
TEST(Logger, SinkRefusesLinesBeforeTheyAreFormatted) {
  struct Picky final : LogSink {
    MemorySink kept;
    mutable std::atomic<int> asked{0};
    void Write(const LogRecord& r) override { kept.Write(r); }
    bool Wants(LogLevel level, std::string_view scope, std::string_view format) const override {
      ++asked;
      return level >= LogLevel::kWarn || (scope == "sctp" && format.find("ended") != format.npos);
    }
  };
  auto sink = std::make_shared<Picky>();
  LoggerFactory factory(sink, LogLevel::kInfo);
  factory.SetLevel("sctp", LogLevel::kDebug);
  Logger sctp = factory.NewLogger("sctp");
  int formatted = 0;
  auto arg = [&] {
    ++formatted;
    return std::string("a");
  };
  sctp.Debugf("[%s] sending SACK: %v", "a", Lazy(arg));
  sctp.Debugf("[%s] writeLoop ended", Lazy(arg));
  sctp.Tracef("[%s] below the level", Lazy(arg));
  factory.NewLogger("ice").Debugf("[%s] below the level", Lazy(arg));
  sctp.Warnf("[%s] warned", Lazy(arg));
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(sink->asked.load(), 3) << "lines below the level are cut before the sink is asked";
  std::vector<std::string> got;
  for (const auto& line : sink->kept.Lines()) got.push_back(line.message);
  EXPECT_EQ(got, (std::vector<std::string>{"[a] writeLoop ended", "[a] warned"}));
}

}  // namespace
}  // namespace vantrel::base
