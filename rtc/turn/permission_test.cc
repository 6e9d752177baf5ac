// Permissions against the scripted server: one per peer IP, requested once, renewed together,
// removed on failure, and the permission refresh timer with its final-error rule.
#include "rtc/turn/permission.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task.h"
#include "rtc/turn/client.h"
#include "rtc/turn/fake_server_test.h"
#include "rtc/turn/udp_conn.h"

namespace vantrel::turn {
namespace {

using namespace turntest;
using std::chrono::seconds;

base::net::AddrPort Peer(const char* text) { return *base::net::AddrPort::Parse(text); }

TEST(TurnPermission, OnePerIPRequestedOnceAndRenewedTogether) {
  FakeServer server;
  ClientSide s(server.addr());
  auto relayed = s.Allocate();
  ASSERT_TRUE(relayed);
  Allocation& a = relayed->allocation();

  // Nothing filed: the refresh sends nothing.
  ASSERT_FALSE(a.refreshPermissions());
  EXPECT_EQ(s.Count("No permission to refresh"), 1);
  EXPECT_EQ(server.count("permission"), 0);

  // Two ports of one IP share a permission: one request.
  const auto p1 = Peer("192.0.2.1:1000");
  auto perm = a.permMap().findOrInsert(p1);
  ASSERT_FALSE(a.createPermission(perm, p1));
  EXPECT_EQ(perm->state(), permState::permStatePermitted);
  const auto p2 = Peer("192.0.2.1:2000");
  EXPECT_EQ(a.permMap().findOrInsert(p2), perm);
  ASSERT_FALSE(a.createPermission(perm, p2));
  const auto p3 = Peer("[2001:db8::7]:3000");
  ASSERT_FALSE(a.createPermission(a.permMap().findOrInsert(p3), p3));
  auto asked = server.received("permission");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].peers, std::vector{p1});
  EXPECT_EQ(asked[1].peers, std::vector{p3});

  // The refresh renews every filed permission in one request; a stale nonce is replaced and
  // the request sent again.
  server.Script(stun::Method::kCreatePermission, {"438", "ok"});
  a.onRefreshTimers(timerIDRefreshPerms);
  asked = server.received("permission");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2].peers.size(), 2u);
  EXPECT_EQ(asked[3].peers, asked[2].peers);
  EXPECT_EQ(a.Nonce(), "nx");
  EXPECT_EQ(s.Count("Refresh permissions successful"), 1);
  EXPECT_EQ(s.Count("Failed to refresh permissions: %s"), 0);
}

TEST(TurnPermission, RefusedPermissionIsRemovedSoTheNextTryStartsOver) {
  FakeServer server;
  ClientSide s(server.addr());
  auto relayed = s.Allocate();
  ASSERT_TRUE(relayed);
  Allocation& a = relayed->allocation();
  const auto peer = Peer("192.0.2.9:9");

  server.Script(stun::Method::kCreatePermission, {"403"});
  auto perm = a.permMap().findOrInsert(peer);
  Error err = a.createPermission(perm, peer);
  const auto* turn_err = base::As<TURNError>(err);
  ASSERT_NE(turn_err, nullptr) << err.Message();
  EXPECT_EQ(turn_err->Code(), 403);
  EXPECT_EQ(a.permMap().size(), 0u);

  auto again = a.permMap().findOrInsert(peer);
  EXPECT_NE(again, perm);
  ASSERT_FALSE(a.createPermission(again, peer));
  EXPECT_EQ(server.count("permission"), 2);
}

// A permission refresh answered with these codes stops both refresh timers, or leaves them.
TEST(TurnPermission, FinalErrorsOfThePermissionRefreshStopAllRefreshing) {
  const struct {
    const char* answer;
    bool stops;
  } cases[] = {{"437", true}, {"403", true}, {"400", true}, {"508", false}, {"drop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    base::VirtualClock clock;
    FakeServer server;
    ClientSide s(server.addr(), {}, &clock);
    auto relayed = s.Allocate();
    ASSERT_TRUE(relayed);
    Allocation& a = relayed->allocation();
    const auto peer = Peer("192.0.2.1:1");
    ASSERT_FALSE(a.createPermission(a.permMap().findOrInsert(peer), peer));
    ASSERT_TRUE(a.refreshing() && a.refreshingPermissions());

    server.Script(stun::Method::kCreatePermission, {c.answer});
    base::Signal done;
    auto refresh = base::Go("test-refresh", [&] {
      a.onRefreshTimers(timerIDRefreshPerms);
      done.Raise();
    });
    if (std::string_view(c.answer) == "drop") {
      // The request runs out of retransmissions once the clock moves past them, after it is on
      // the clock beside the allocation, permission and binding check timers.
      EXPECT_TRUE(server.WaitFor("permission", 2));
      EXPECT_TRUE(clock.WaitForTimers(4, kPatience));
      clock.Advance(std::chrono::seconds(8));
    }
    EXPECT_TRUE(done.WaitFor(kPatience));
    refresh.Join();
    EXPECT_EQ(s.Count("Failed to refresh permissions: %s"), 1);
    EXPECT_EQ(s.Count("Stopped refreshing the allocation: %s"), c.stops ? 1 : 0);
    EXPECT_EQ(a.refreshing(), !c.stops);
    EXPECT_EQ(a.refreshingPermissions(), !c.stops);
  }
}

TEST(TurnPermission, RefreshTimerRunsEvery120SecondsOnTheClock) {
  base::VirtualClock clock;
  FakeServer server;
  ClientSide s(server.addr(), {}, &clock);
  auto relayed = s.Allocate();
  ASSERT_TRUE(relayed);
  Allocation& a = relayed->allocation();
  const auto peer = Peer("192.0.2.1:1");
  ASSERT_FALSE(a.createPermission(a.permMap().findOrInsert(peer), peer));
  ASSERT_EQ(server.count("permission"), 1);
  // The allocation refresh, permission refresh and binding check timers.
  ASSERT_TRUE(clock.WaitForTimers(3, kPatience));
  clock.Advance(seconds(119));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.count("permission"), 1);
  clock.Advance(seconds(1));
  EXPECT_TRUE(server.WaitFor("permission", 2));
  EXPECT_TRUE(s.WaitForLine("Refresh permissions successful"));
  ASSERT_FALSE(relayed->Close());
}

}  // namespace
}  // namespace vantrel::turn
