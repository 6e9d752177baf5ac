#include "internal/daemon/peer/log_bridge.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vantrel::peer {
namespace {

struct Said {
  std::mutex mu;
  std::vector<std::string> lines;
  event::Emit emit() {
    return [this](const event::Event& e) {
      std::lock_guard lock(mu);
      EXPECT_EQ(e.kind, "sctp.said");
      EXPECT_EQ(e.peer_id, "peer-9");
      lines.push_back(e.detail);
    };
  }
};

TEST(LogBridge, LinesBecomeEventsOrGoToTheDefaultLogger) {
  using L = base::LogLevel;
  struct Case {
    const char* scope;
    L level;
    const char* format;
    bool said;    // becomes an event
    bool passed;  // reaches the default logger (at debug level)
  };
  const Case cases[] = {
      {"sctp", L::kDebug, "[%s] writeLoop ended", true, true},
      {"sctp", L::kDebug, "[%s] readLoop exited %s", true, true},
      {"sctp", L::kDebug, "[%s] aborting association: %s", true, true},
      {"sctp", L::kDebug, "[%s] Error chunk, with following errors: %s", true, true},
      {"sctp", L::kDebug, "[%s] writeLoop entered", false, true},
      // The format decides, not the filled line.
      {"sctp", L::kDebug, "[%s] state %s", false, true},
      {"sctp", L::kWarn, "[%s] something odd %s", true, false},
      {"sctp", L::kError, "[%s] failed %s", true, false},
      {"sctp", L::kInfo, "[%s] writeLoop ended", false, true},
      {"sctp", L::kTrace, "[%s] writeLoop ended", false, true},
      {"ortc", L::kError, "Failed to accept data channel: %v", true, false},
      {"ortc", L::kWarn, "vantrel: the accept loop ended %s", true, false},
      {"ortc", L::kWarn, "something else %s", false, true},
      {"ortc", L::kWarn, "xx Failed to accept data channel %s", false, true},
      {"ortc", L::kDebug, "Failed to accept data channel: %v", false, true},
      {"ice", L::kError, "Failed to accept data channel: %v", false, true},
      {"dtls", L::kWarn, "[%s] writeLoop ended", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " " + c.format);
    Said said;
    auto mem = std::make_shared<base::MemorySink>();
    auto f = brantleLogs(said.emit(), "peer-9", mem, base::LogLevel::kTrace);
    f->NewLogger(c.scope).Logf(c.level, c.format, "a1", "writeLoop ended");
    const std::string filled = base::Sprintf(c.format, "a1", "writeLoop ended");
    if (c.said) {
      EXPECT_EQ(said.lines, std::vector<std::string>{filled});
    } else {
      EXPECT_TRUE(said.lines.empty());
    }
    auto lines = mem->Lines();
    if (c.passed) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, filled);
      EXPECT_EQ(lines[0].scope, c.scope);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(LogBridge, DefaultLoggerLevelStillApplies) {
  Said said;
  auto mem = std::make_shared<base::MemorySink>();
  auto f = brantleLogs(said.emit(), "peer-9", mem, base::LogLevel::kInfo);
  // Below the default logger's level: said, not written.
  f->NewLogger("sctp").Debugf("[%s] writeLoop ended", "a1");
  f->NewLogger("sctp").Sub("stream").Debugf("[%s] aborting association: %s", "a1", "x");
  f->NewLogger("ice").Debugf("checking %s", "pair");
  EXPECT_EQ(said.lines,
            (std::vector<std::string>{"[a1] writeLoop ended", "[a1] aborting association: x"}));
  EXPECT_TRUE(mem->Lines().empty());

  // Without an event sink nothing is said and nothing breaks.
  auto quiet = brantleLogs(nullptr, "peer-9", mem);
  quiet->NewLogger("sctp").Errorf("boom %d", 1);
  EXPECT_TRUE(mem->Lines().empty());
}

// The association's scope is lowered to debug for the lines that are said; its other debug lines
// (one per SACK) must not be formatted only to be dropped.
TEST(LogBridge, DroppedLinesAreNeverFormatted) {
  Said said;
  auto mem = std::make_shared<base::MemorySink>();
  auto f = brantleLogs(said.emit(), "peer-9", mem, base::LogLevel::kInfo);
  int formatted = 0;
  auto sack = base::Lazy([&] {
    ++formatted;
    return std::string("cumTSN=7");
  });
  f->NewLogger("sctp").Debugf("[%s] sending SACK: %s", "a1", sack);
  f->NewLogger("sctp").Sub("stream").Debugf("[%s] readNotifier.signal()", sack);
  EXPECT_EQ(formatted, 0);
  f->NewLogger("sctp").Debugf("[%s] readLoop exited %s", "a1", sack);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(said.lines, std::vector<std::string>{"[a1] readLoop exited cumTSN=7"});
  EXPECT_TRUE(mem->Lines().empty());
}

// What a format asks for is decided by its text, also when one buffer holds one format and then
// another in the same place: a kept line is said, and a dropped one after it is dropped.
TEST(LogBridge, AFormatIsJudgedByItsTextNotItsPlace) {
  Said said;
  auto mem = std::make_shared<base::MemorySink>();
  auto f = brantleLogs(said.emit(), "peer-9", mem, base::LogLevel::kInfo);
  const base::Logger log = f->NewLogger("sctp");
  std::string format(64, ' ');
  const char* const place = format.data();
  for (int round = 0; round < 2; ++round) {
    for (std::string_view text : {"[%s] sending SACK: 1", "[%s] aborting association: 2",
                                  "[%s] sending SACK: 3", "[%s] Error chunk 4"}) {
      format.assign(text);
      ASSERT_EQ(format.data(), place);
      log.Debugf(format, "a1");
    }
  }
  const std::vector<std::string> want = {"[a1] aborting association: 2", "[a1] Error chunk 4"};
  EXPECT_EQ(said.lines, (std::vector<std::string>{want[0], want[1], want[0], want[1]}));
  EXPECT_TRUE(mem->Lines().empty());
}

}  // namespace
}  // namespace vantrel::peer
