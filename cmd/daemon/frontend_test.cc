#include "cmd/daemon/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/local_zone_test.h"
#include "base/task.h"
#include "cmd/daemon/run.h"

namespace vantrel::daemoncmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Logged {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{"", sink};
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  }
};

TEST(StopReasonTest, TheFirstRuleThatApplies) {
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  const base::Context live = base::Background();
  const base::Error other = base::NewError("the control socket failed");
  struct Case {
    base::Context sig;
    base::Error cause;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ended, base::Errorf("tray: %w", errQuitFromMenu), "quit selected from the menu"},
      {live, errQuitFromMenu, "quit selected from the menu"},
      {ended, base::kCanceled, "signal"},
      {ended, {}, "signal"},
      {live, {}, "the tray loop returned on its own; nothing asked it to stop"},
      {live, base::kCanceled, "the daemon underneath stopped"},
      {live, base::Errorf("serve: %w", base::kCanceled), "the daemon underneath stopped"},
      {live, other, "the control socket failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(stopReason(c.sig, c.cause), c.want) << c.want;
}

// Runs serveWith over a serve loop of the test's own, as run does: a signal context, and under it
// the cause context.
struct ServeRun {
  Logged log;
  frontEnd fe{log.logger, "/state/vantrel.log", nullptr, nullptr};
  base::Context sig;
  base::CancelFunc signal;
  base::Context cause_ctx;
  base::CancelCauseFunc end_cause;
  ServeRun() {
    std::tie(sig, signal) = base::WithCancel(base::Background());
    std::tie(cause_ctx, end_cause) = base::WithCancelCause(sig);
  }
  ~ServeRun() {
    end_cause({});
    signal();
  }
  base::Error Serve(std::function<base::Error(const base::Context&)> loop,
                    std::function<void()> close = {}) {
    return fe.serveWith(sig, cause_ctx, end_cause, loop, close);
  }
};

base::Error WaitForEnd(const base::Context& ctx) {
  ctx.Done().Wait();
  return {};
}

TEST(FrontEndServeTest, LogsWhyTheDaemonStopped) {
  {
    // The quit function, from another task while the loop waits; a later signal does not
    // replace the reason.
    ServeRun r;
    base::TaskHandle quit = base::Go("quit", [&] {
      r.end_cause(errQuitFromMenu);
      r.signal();
    });
    EXPECT_FALSE(r.Serve(WaitForEnd));
    quit.Join();
    EXPECT_THAT(r.log.Lines(), ElementsAre("daemon stopped: quit selected from the menu"));
  }
  {
    ServeRun r;
    r.signal();
    EXPECT_FALSE(r.Serve(WaitForEnd));
    EXPECT_THAT(r.log.Lines(), ElementsAre("daemon stopped: signal"));
  }
  {
    // A fatal error: logged, and it becomes the cause.
    ServeRun r;
    base::Error err = r.Serve([](const base::Context&) { return app::ErrLoginRequired; });
    EXPECT_TRUE(base::Is(err, app::ErrLoginRequired));
    EXPECT_TRUE(base::Is(base::Cause(r.cause_ctx), app::ErrLoginRequired));
    EXPECT_THAT(r.log.Lines(),
                ElementsAre("daemon stopped: login required", "daemon stopped: login required"));
  }
  {
    // A loop that ends by itself without an error, and one that reports a plain cancellation.
    ServeRun r;
    EXPECT_FALSE(r.Serve([](const base::Context&) { return base::Error(); }));
    EXPECT_THAT(r.log.Lines(), ElementsAre("daemon stopped: the daemon underneath stopped"));
    ServeRun c;
    EXPECT_TRUE(c.Serve([](const base::Context&) { return base::kCanceled; }));
    EXPECT_THAT(c.log.Lines(), ElementsAre("daemon stopped: the daemon underneath stopped"));
  }
}

// What the daemon serves (its tunnels and their streams) is closed after the loop ends, with the
// stop's cause already set, and before the line that says it stopped.
TEST(FrontEndServeTest, ClosesTheDaemonBeforeTheLine) {
  ServeRun r;
  std::vector<std::string> seen_at_close;
  bool ended_at_close = false;
  r.signal();
  EXPECT_FALSE(r.Serve(WaitForEnd, [&] {
    seen_at_close = r.log.Lines();
    ended_at_close = static_cast<bool>(r.cause_ctx.Err());
  }));
  EXPECT_TRUE(ended_at_close);
  EXPECT_TRUE(seen_at_close.empty()) << ::testing::PrintToString(seen_at_close);
  EXPECT_THAT(r.log.Lines(), ElementsAre("daemon stopped: signal"));
}

TEST(FrontEndHookTest, CompletesTheOptions) {
  const std::string url = "http://127.0.0.1:5555/?token=0123456789abcdef";
  struct Case {
    std::function<bool()> under;
    std::function<base::Result<std::string>()> ask;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[] { return true; }, nullptr,
       "a login is needed: open the tray icon and choose the sign-in row, or run 'vantrel login' "
       "from a terminal on this machine"},
      {[] { return false; }, [] { return base::Result<std::string>("raised an existing window"); },
       "a login is needed: app window raised an existing window, login box"},
      {nullptr, [] { return base::Result<std::string>("started the app"); },
       "a login is needed: app window started the app, login box"},
      {[] { return false; },
       [] { return base::Result<std::string>(base::Fail(base::NewError("no window"))); },
       "a login is needed, and the app's login box would not open: no window"},
      {nullptr, nullptr,
       "a login is needed, and the app's login box would not open: no app-window program is "
       "installed beside this executable"},
  };
  for (const Case& c : cases) {
    Logged log;
    frontEnd fe{log.logger, "/state/vantrel.log", c.ask, c.under};
    app::Options opts;
    opts.LocalAPI = false;
    int quits = 0;
    fe.hook(opts, [&] { ++quits; });
    EXPECT_TRUE(opts.LocalAPI);
    EXPECT_EQ(opts.LogPath, "/state/vantrel.log");
    ASSERT_TRUE(opts.Stop && opts.OnLoginNeeded);
    opts.Stop();
    EXPECT_EQ(quits, 1);
    opts.OnLoginNeeded(url);
    EXPECT_THAT(log.Lines(), ElementsAre(c.want));
    for (const std::string& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("token")));
  }
}

TEST(WorkStatusTest, StatusesOfTheDaemonsWork) {
  Logged log;
  EXPECT_EQ(workStatus({}, log.logger), 0);
  EXPECT_EQ(workStatus(base::Errorf("serve: %w", app::ErrLoginRequired), log.logger), 78);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(workStatus(base::NewError("unknown command \"Status\""), log.logger), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("unknown command \"Status\""));
}

class LocalZoneLineTest : public base::LocalZoneTest {};

TEST_F(LocalZoneLineTest, OffsetAndAbbreviation) {
  const base::Time at = base::RealClock().Now();
  struct Case {
    const char* tz;
    std::string offset, abbreviation;
  };
  for (const Case& c : std::vector<Case>{{"UTC0", "+00:00", "UTC"},
                                         {"ABC-05:45", "+05:45", "ABC"},
                                         {"XYZ+03:30", "-03:30", "XYZ"},
                                         {"KST-9", "+09:00", "KST"}}) {
    SetZone(c.tz);
    const Zone z = localZone(at);
    EXPECT_EQ(z.offset, c.offset) << c.tz;
    EXPECT_EQ(z.abbreviation, c.abbreviation) << c.tz;
  }
}

}  // namespace
}  // namespace vantrel::daemoncmd
