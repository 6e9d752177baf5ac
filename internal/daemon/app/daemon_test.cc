// The small pieces of the daemon core: start-up helpers, the live language, the change feed,
// timed steps and the idle memory release.
#include "internal/daemon/app/daemon.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/task.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

TEST(Helpers, CapabilityWordsInTheirOrder) {
  struct Case {
    bool exit, rd, sess, files;
    Words caps;
  };
  const Case cases[] = {
      {false, false, false, false, {}},
      {true, true, true, true, {"EXIT", "RD", "SESS", "FILES"}},
      {false, true, false, true, {"RD", "FILES"}},
      {true, false, true, false, {"EXIT", "SESS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capabilities(c.exit, c.rd, c.sess, c.files), c.caps);
    Words adv = c.caps;
    adv.push_back("NARROW");
    adv.push_back("WHY");
    EXPECT_EQ(advertised(c.exit, c.rd, c.sess, c.files), adv);
  }
  EXPECT_EQ(deviceKind(""), "LINUX");
  EXPECT_EQ(deviceKind("SERVER"), "SERVER");
}

TEST(Helpers, StartingExitFollowsTheProxySpec) {
  settings::Settings s;
  s.exit_device = "home";
  s.proxy_port = 3128;
  s.exit_on = false;
  s.exit_suspended = true;
  struct Case {
    std::string name;
    std::optional<proxy::ProxySpec> proxy_option;
    StartingExit want;
  };
  const Case cases[] = {
      {"no --proxy", std::nullopt, {"home", 3128, false, true}},
      // A --proxy value without a device overrides only the port.
      {"port only", proxy::ProxySpec{8080, ""}, {"home", 8080, false, true}},
      // A --proxy value naming a device switches the exit on, whatever the settings say.
      {"device", proxy::ProxySpec{8080, "office"}, {"office", 8080, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartingExit got = startingExit(s, c.proxy_option);
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.proxy_port, c.want.proxy_port);
    EXPECT_EQ(got.on, c.want.on);
    EXPECT_EQ(got.suspended, c.want.suspended);
  }
}

TEST(Helpers, RegistrationNameAndTheStoredNameReport) {
  EXPECT_EQ(registrationName("given", "stored", "host"), "given");
  EXPECT_EQ(registrationName("", "stored", "host"), "stored");
  EXPECT_EQ(registrationName("", "", "host"), "host");
  EXPECT_EQ(registrationName("", "", ""), "");

  struct Case {
    std::string stored;
    bool registered, answered;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", true, true, std::nullopt},
      // The directory did not answer: the name is kept for the next start, and nothing is said.
      {"laptop", true, false, std::nullopt},
      {"laptop", true, true, R"(registered as "laptop", the name chosen at login)"},
      {"la\"p", false, true,
       "this machine was already in the directory, so the name chosen at login (\"la\\\"p\") was "
       "not applied; 'vantrel rename' changes it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedNameReport(c.stored, c.registered, c.answered), c.want) << c.stored;
  }
}

TEST(Helpers, AnnounceRegistersAndLogsBothWays) {
  auto sink = std::make_shared<base::MemorySink>();
  // A table whose liveness check finds nothing: registrations of a missing socket fail.
  auto table = std::make_shared<sessreg::Table>([](const std::string&) { return std::nullopt; });
  Announce announce = announceInto(table, base::Logger("daemon", sink));
  sessreg::Registration reg{"files", "/nonexistent/files.sock", "ada"};
  EXPECT_TRUE(announce(reg, sessreg::Caller{getuid(), getpid()}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("! a door server could not register: "))
      << lines[0].message;
}

TEST(LiveLang, ResolvesOutsideAndKeepsTheChoice) {
  LiveLang l("");
  EXPECT_EQ(l.Get(), "en");
  EXPECT_EQ(l.Chosen(), "");
  EXPECT_EQ(l.Set("ko_KR.UTF-8"), "ko");
  EXPECT_EQ(l.Get(), "ko");
  EXPECT_EQ(l.Chosen(), "ko_KR.UTF-8");
  EXPECT_EQ(l.Set("xx"), "en");
  EXPECT_EQ(l.Chosen(), "xx");
  EXPECT_EQ(LiveLang("KO").Get(), "ko");
}

TEST(Watchers, ABurstIsOneWakeAndACancelledFeedStaysOpen) {
  auto w = std::make_shared<Watchers>();
  ipc::Subscription a = w->Subscribe();
  ipc::Subscription b = w->Subscribe();
  EXPECT_EQ(w->Len(), 2u);
  for (int i = 0; i < 3; ++i) w->Fire();
  EXPECT_EQ(a.wakes->TryRecv(), true);
  EXPECT_EQ(a.wakes->TryRecv(), std::nullopt);
  EXPECT_EQ(b.wakes->Len(), 1u);

  b.cancel();
  b.cancel();  // a second cancel does nothing
  EXPECT_EQ(w->Len(), 1u);
  (void)b.wakes->TryRecv();
  w->Fire();
  EXPECT_EQ(b.wakes->Len(), 0u);
  EXPECT_FALSE(b.wakes->Closed());
  EXPECT_EQ(a.wakes->Len(), 1u);

  // A cancel that outlives the table does nothing.
  w.reset();
  a.cancel();
  EXPECT_FALSE(a.wakes->Closed());
}

TEST(Steps, ReportsEachStepRoundedToTheMillisecond) {
  base::VirtualClock clock;
  Steps s(clock);
  base::Time t = clock.Now();
  clock.Advance(31400us);
  s.add("exit", 1, t);
  t = clock.Now();
  clock.Advance(8600us);
  s.add("resolver", 0, t);
  t = clock.Now();
  clock.Advance(1500ms);
  s.addSlowest("routes", 3, t, Steps::Slowest{1234567us, "10.0.0.0/8"});
  t = clock.Now();
  s.addSlowest("probe", 2, t, Steps::Slowest{});
  EXPECT_EQ(s.String(),
            "1.54s (exit 31ms · resolver 0× 9ms · routes 3× 1.5s, slowest 10.0.0.0/8 1.235s · "
            "probe 2× 0s)");
  s.Restart();
  clock.Advance(2min + 3004ms);
  EXPECT_TRUE(s.String().starts_with("2m3.004s (")) << s.String();
}

TEST(CollectWhenIdle, ReleasesOnlyOnIdleTicks) {
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> checks{0}, releases{0};
  std::atomic<bool> idle{false};
  auto ticks = collectWhenIdle(
      ctx,
      [&] {
        ++checks;
        return idle.load();
      },
      10s, clock, [&] { ++releases; });
  // Between ticks only the timer is held: no task waits for it.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(9s);
  EXPECT_EQ(checks, 0);
  clock.Advance(1s);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(releases, 0);
  idle = true;
  clock.Advance(10s);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(releases, 1);
  // The daemon's context ends the ticks.
  cancel();
  ASSERT_TRUE(base::testwait::Eventually([&] { return ticks->Stopped(); }));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(30s);
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace vantrel::app
