// Keeping the exit routing on the fake table: repairs after network changes, peer escapes that
// come and go, and the waits of the path repair.
#include <future>
#include <thread>

#include "internal/daemon/app/exit_routes_rig.h"

namespace vantrel::app {
namespace {

using namespace exitrig;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const outside::Default kOtherGateway{"eth0", A("192.168.1.254"), IP()};
// The repair's first questions: whether the capture's and the closed halves are still there.
const std::vector<std::string> kHalvesAsked = {"still? vt0 0.0.0.0/1", "still? vt0 128.0.0.0/1",
                                               "still? vt0 ::/1", "still? vt0 8000::/1"};
std::vector<std::string> afterHalves(std::vector<std::string> rest) {
  std::vector<std::string> out = kHalvesAsked;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

class ExitKeepTest : public testing::Test, public exitRig {
 protected:
  // Laid, with the first escape still in the host's table.
  void SetUp() override {
    ask->main[A("203.0.113.10")] = std::vector<Match>{Match{P("203.0.113.10/32"), "eth0", "main"}};
    layOK();
  }
  std::vector<route> escapesLaid() const {
    std::vector<route> out;
    for (const route& x : r.laid) {
      if (x.kind == kindEscape) out.push_back(x);
    }
    return out;
  }
};

TEST_F(ExitKeepTest, TheSameWayOutChangesNothingUnlessNamesAreOwed) {
  r.repair(base::Context());
  EXPECT_EQ(table->calls, afterHalves({"def"}));
  EXPECT_THAT(events, IsEmpty());

  // Owed names are asked again although nothing moved; the escapes stay where they are.
  r.namesOwed = true;
  table->calls.clear();
  r.repair(base::Context());
  EXPECT_FALSE(r.namesOwed);
  EXPECT_EQ(table->calls, afterHalves({"def"}));
  const event::Event* timed = find("exit.routing_timed");
  ASSERT_TRUE(timed);
  EXPECT_THAT(timed->detail, HasSubstr("moved: "));
  EXPECT_THAT(timed->detail, HasSubstr("resolve 10ms · added 0×"));
}

// Each way the default route can move: the escapes are laid through the new way, the old ones
// taken out where they differ, and the move reported.
TEST_F(ExitKeepTest, AMovedWayOutMovesTheEscapes) {
  struct Case {
    std::string name;
    std::function<void(exitRig&)> setup;
    std::vector<std::string> calls;  // after "def"
  };
  const std::vector<Case> cases = {
      {"a stale gateway",
       [](exitRig& t) { t.table->defRoute = kOtherGateway; },
       {"escape 203.0.113.10/32 via 192.168.1.254 on eth0",
        "unescape 203.0.113.10/32 via 192.168.1.1 on eth0",
        "escape 203.0.113.11/32 via 192.168.1.254 on eth0",
        "unescape 203.0.113.11/32 via 192.168.1.1 on eth0"}},
      {"a vanished escape",
       [](exitRig& t) { t.ask->main.clear(); },
       {"escape 203.0.113.10/32 via 192.168.1.1 on eth0",
        "escape 203.0.113.11/32 via 192.168.1.1 on eth0"}},
      {"a new address on the same line",
       [](exitRig& t) {
         t.r.way.addr = A("192.168.1.20");
         t.table->defRoute = outside::Default{"eth0", A("192.168.1.1"), A("192.168.1.21")};
       },
       {"escape 203.0.113.10/32 via 192.168.1.1 on eth0",
        "escape 203.0.113.11/32 via 192.168.1.1 on eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exitRig t;
    t.ask->main[A("203.0.113.10")] =
        std::vector<Match>{Match{P("203.0.113.10/32"), "eth0", "main"}};
    t.layOK();
    c.setup(t);
    t.r.repair(base::Context());
    std::vector<std::string> want = afterHalves({"def"});
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(t.table->calls, want);
    EXPECT_EQ(t.r.way, *t.table->defRoute);
    for (const route& x : t.r.laid) {
      if (x.kind == kindEscape) { EXPECT_EQ(x.gw, t.table->defRoute->gateway); }
    }
    EXPECT_THAT(t.kinds(), ElementsAre("exit.check_unavailable", "exit.routing_timed"));
    EXPECT_THAT(t.events.back().detail, HasSubstr("moved: "));
    EXPECT_THAT(t.events.back().detail, HasSubstr("moved 2×"));
    EXPECT_TRUE(t.r.fast.load()->capturing);
  }
}

TEST_F(ExitKeepTest, AnOldEscapeThatWillNotComeOutIsReportedUnlessItsLineIsGone) {
  // The old line went down and took its routes with it.
  ask->main.clear();
  table->defRoute = outside::Default{"wlan0", A("10.0.0.1"), IP()};
  table->failOnce("unescape 203.0.113.10/32 via 192.168.1.1 on eth0");
  table->failOnce("unescape 203.0.113.11/32 via 192.168.1.1 on eth0");
  r.repair(base::Context());
  const event::Event* failed = find("exit.capture_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->err.Message(),
            "the escape for 203.0.113.10/32 was moved to 10.0.0.1, but the old one through "
            "192.168.1.1 on eth0 would not come out: unescape 203.0.113.10/32 via 192.168.1.1 on "
            "eth0 failed");
  EXPECT_EQ(escapesLaid().front().dev, "wlan0");

  exitRig t;
  t.layOK();
  t.table->defRoute = outside::Default{"wlan0", A("10.0.0.1"), IP()};
  t.table->gone.insert("eth0");
  t.table->failOnce("unescape 203.0.113.10/32 via 192.168.1.1 on eth0");
  t.r.repair(base::Context());
  EXPECT_FALSE(t.find("exit.capture_failed"));
}

TEST_F(ExitKeepTest, CloudEscapesMoveFirst) {
  r.laid.insert(r.laid.begin(),
                route{kindEscape, "eth0", P("198.51.100.7/32"), A("192.168.1.1"), true});
  table->defRoute = kOtherGateway;
  r.repair(base::Context());
  std::vector<std::string> laidNew;
  for (const std::string& call : table->calls) {
    if (call.starts_with("escape ")) laidNew.push_back(call);
  }
  EXPECT_THAT(laidNew, ElementsAre("escape 203.0.113.10/32 via 192.168.1.254 on eth0",
                                   "escape 203.0.113.11/32 via 192.168.1.254 on eth0",
                                   "escape 198.51.100.7/32 via 192.168.1.254 on eth0"));
}

TEST_F(ExitKeepTest, AFailedResolveOwesTheNamesAndStillMoves) {
  names.erase("ctl.example");
  table->defRoute = kOtherGateway;
  r.repair(base::Context());
  EXPECT_TRUE(r.namesOwed);
  EXPECT_EQ(escapesLaid().size(), 2u);
  for (const route& x : escapesLaid()) EXPECT_EQ(x.gw, A("192.168.1.254"));
  const event::Event* timed = find("exit.routing_timed");
  ASSERT_TRUE(timed);
  EXPECT_THAT(timed->detail, HasSubstr("(probe 0s · resolve failed, names owed 5ms · moved 2× 40ms)"));
  EXPECT_FALSE(find("exit.capture_failed"));
}

// The default route moved onto the daemon's own tunnel: the escapes cannot follow it.
TEST_F(ExitKeepTest, ADefaultRouteOntoTheTunnelGivesUpOrHolds) {
  const std::string ownTunnel =
      "the default route now leads to vt0, this daemon's own tunnel — the exit's escapes cannot "
      "be moved onto a machine that has no way out";
  {
    SCOPED_TRACE("without the kill switch");
    exitRig t;
    t.layOK();
    std::promise<std::string> fell;
    t.r.fellOff = [&fell](base::Error err) { fell.set_value(err.Message()); };
    t.r.holds = [] { return false; };
    t.table->defRoute = outside::Default{"vt0", IP(), IP()};
    t.r.repair(base::Context());
    EXPECT_THAT(t.r.laid, IsEmpty());
    EXPECT_FALSE(t.r.fast.load()->capturing);
    const event::Event* failed = t.find("exit.capture_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->err.Message(), ownTunnel);
    EXPECT_TRUE(t.find("exit.released"));
    std::future<std::string> got = fell.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), ownTunnel);
  }
  {
    SCOPED_TRACE("with the kill switch");
    exitRig t;
    t.layOK();
    const std::vector<route> before = t.r.laid;
    bool fellOff = false;
    t.r.fellOff = [&fellOff](base::Error) { fellOff = true; };
    t.r.holds = [] { return true; };
    t.table->defRoute = outside::Default{"vt0", IP(), IP()};
    t.r.repair(base::Context());
    EXPECT_EQ(t.r.laid, before);
    const event::Event* failed = t.find("exit.capture_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->err.Message(),
              ownTunnel +
                  "; the capture is held because the kill switch is on, and the next network "
                  "change tries again");
    EXPECT_FALSE(t.find("exit.released"));
    EXPECT_FALSE(fellOff);
  }
}

TEST_F(ExitKeepTest, AnotherTunnelTakingTheWayOutIsNotHeld) {
  ask->routes[A("192.0.2.1")] = Match{P("0.0.0.0/1"), "wg0", "main"};
  r.holds = [] { return true; };
  table->defRoute = kOtherGateway;
  r.repair(base::Context());
  EXPECT_THAT(r.laid, IsEmpty());
  const event::Event* failed = find("exit.capture_failed");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(base::Is(failed->err, errExitHeld));
}

TEST_F(ExitKeepTest, ObservedPeers) {
  const size_t before = r.laid.size();
  // None of these changes anything: an IPv6 address, a mapped one, an escaped one.
  for (const char* addr : {"2001:db8::7", "::ffff:198.51.100.7", "203.0.113.10"}) {
    r.observe(base::Context(), A(addr));
  }
  EXPECT_EQ(r.laid.size(), before);
  EXPECT_THAT(table->calls, IsEmpty());
  EXPECT_THAT(events, IsEmpty());

  r.observe(base::Context(), A("198.51.100.7"));
  EXPECT_THAT(table->calls, ElementsAre("escape 198.51.100.7/32 via 192.168.1.1 on eth0"));
  EXPECT_EQ(r.laid.back(),
            (route{kindEscape, "eth0", P("198.51.100.7/32"), A("192.168.1.1"), true}));
  EXPECT_TRUE(r.fast.load()->escaped.contains(A("198.51.100.7")));
  ASSERT_THAT(kinds(), ElementsAre("exit.peer_excepted"));
  EXPECT_EQ(events[0].detail, "198.51.100.7");

  // A failed escape is reported and not recorded.
  events.clear();
  table->failOnce("escape 198.51.100.8/32 via 192.168.1.1 on eth0");
  r.observe(base::Context(), A("198.51.100.8"));
  EXPECT_THAT(kinds(), ElementsAre("exit.capture_failed"));
  EXPECT_FALSE(r.fast.load()->escaped.contains(A("198.51.100.8")));

  // Nothing laid: nothing done.
  ASSERT_FALSE(r.apply(base::Context(), false));
  table->calls.clear();
  events.clear();
  r.observe(base::Context(), A("198.51.100.9"));
  EXPECT_THAT(table->calls, IsEmpty());
  EXPECT_THAT(events, IsEmpty());
}

TEST_F(ExitKeepTest, TidyReleasesOnlyPeerEscapesNoTunnelUses) {
  r.observe(base::Context(), A("198.51.100.7"));
  r.observe(base::Context(), A("198.51.100.8"));
  table->calls.clear();
  events.clear();
  // Just observed: the attempt that learnt the address has not opened its tunnel yet.
  r.peers = [] { return std::vector<IP>{}; };
  r.tidy(base::Context());
  EXPECT_THAT(table->calls, IsEmpty());
  clock.Advance(61s);
  // 203.0.113.10 is not a peer's address, but it is the cloud's: it stays.
  r.peers = [] { return std::vector<IP>{A("::ffff:198.51.100.8")}; };
  r.tidy(base::Context());
  EXPECT_THAT(table->calls, ElementsAre("remove eth0 198.51.100.7/32"));
  ASSERT_THAT(kinds(), ElementsAre("exit.peer_released"));
  EXPECT_EQ(events[0].detail, "198.51.100.7");
  std::vector<std::string> left;
  for (const route& x : escapesLaid()) left.push_back(x.dst.String());
  EXPECT_THAT(left, ElementsAre("203.0.113.10/32", "203.0.113.11/32", "198.51.100.8/32"));

  // A release that fails keeps the route.
  r.peers = [] { return std::vector<IP>{}; };
  table->failOnce("remove eth0 198.51.100.8/32");
  events.clear();
  r.tidy(base::Context());
  EXPECT_THAT(kinds(), ElementsAre("exit.capture_failed"));
  EXPECT_EQ(escapesLaid().size(), 3u);
}

TEST_F(ExitKeepTest, TheLoopsRunOncePerWakeAndEndWithTheirQueue) {
  r.observe(base::Context(), A("198.51.100.7"));
  clock.Advance(61s);
  r.peers = [] { return std::vector<IP>{}; };
  r.tidyKick = base::MakeChan<bool>(1);
  r.kickTidy();
  r.kickTidy();  // folds into the first
  r.tidyKick->Close();
  events.clear();
  r.tidyLoop(base::Context());
  EXPECT_THAT(kinds(), ElementsAre("exit.peer_released"));

  auto changes = base::MakeChan<outside::Notice>(4);
  r.changes = [changes] { return changes; };
  table->defRoute = kOtherGateway;
  changes->Send(outside::Notice{});
  changes->Close();
  events.clear();
  r.watch(base::Context());
  EXPECT_TRUE(find("exit.routing_timed"));
  for (const route& x : escapesLaid()) EXPECT_EQ(x.gw, A("192.168.1.254"));
}

TEST_F(ExitKeepTest, MovingAndSettled) {
  EXPECT_FALSE(r.moving());
  auto [waited, limited] = r.settled(5s);
  EXPECT_FALSE(limited);
  EXPECT_EQ(waited, base::Duration::zero());

  std::unique_lock held(r.mu);
  EXPECT_TRUE(r.moving());
  std::promise<std::pair<base::Duration, bool>> out;
  std::thread waiter([&] { out.set_value(r.settled(5s)); });
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(5s);
  waiter.join();
  auto [waited2, limited2] = out.get_future().get();
  EXPECT_TRUE(limited2);
  EXPECT_EQ(waited2, 5s);
  held.unlock();
}

}  // namespace
}  // namespace vantrel::app
