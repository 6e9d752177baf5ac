#include "internal/daemon/peer/offer_clock.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/peer/machine_test.h"
#include "internal/daemon/peer/peer_testutil.h"

namespace vantrel::peer {
namespace {

using namespace std::chrono_literals;
using base::net::IP;
using Recorded = testutil::Events;

TEST(GatherMiss, MissedAddressesAndDetail) {
  auto lo = ifc(1, "lo", true, {"127.0.0.1"});
  lo.flags |= stdnet::kFlagLoopback;
  const std::vector<stdnet::Interface> machine = {
      lo,
      ifc(2, "eth0", true, {"192.168.1.5", "10.0.0.7", "fe80::1", "2001:db8::5", "169.254.3.4"}),
      ifc(3, "eth1", false, {"172.16.0.2"}),  // down
      ifc(4, "wg0", true, {"100.64.0.9"}),
      ifc(5, "eth2", true, {}),
      ifc(6, "eth3", true, {"::ffff:198.51.100.7", "0.0.0.0"}),
  };
  const ice::InterfaceFilter noWg = [](const std::string& name) { return name != "wg0"; };

  auto missed = missedFrom({" 192.168.1.5 ", "not an address"}, noWg, machine);
  EXPECT_EQ(missed, (std::vector<gatherMiss>{{"eth0", *IP::Parse("10.0.0.7")},
                                             {"eth3", *IP::Parse("198.51.100.7")}}));
  EXPECT_EQ(gatherMissDetail(missed, {"192.168.1.5"}),
            "eth0 10.0.0.7 · eth3 198.51.100.7 (this pass offered 192.168.1.5)");

  // Without a filter the refused interface counts too; a pass that offered nothing says so.
  missed = missedFrom({}, nullptr, machine);
  ASSERT_EQ(missed.size(), 4u);
  EXPECT_EQ(missed[2].iface, "wg0");
  EXPECT_EQ(gatherMissDetail({missed[2]}, {}), "wg0 100.64.0.9 (this pass offered nothing)");

  EXPECT_EQ(gatherMissDetail({}, {"192.168.1.5"}), "");
}

class OfferClockTest : public ::testing::Test {
 protected:
  void SetUp() override { lastOfferDump.store(0); }
  void TearDown() override { lastOfferDump.store(0); }

  base::VirtualClock clock;
  Recorded rec;
};

TEST_F(OfferClockTest, SlowOfferListsItsStepsAndAQuickOneSaysNothing) {
  const auto run = [&](std::vector<base::Duration> steps) {
    const char* names[] = {"relay", "create", "set", "send"};
    auto c = offerClock::start(clock, rec.emit(), "peer-b", "gather");
    for (size_t i = 0; i < steps.size(); ++i) {
      clock.Advance(steps[i]);
      if (i < 4) c->next(names[i]);
    }
    c->stop();
  };
  run({100ms, 200ms, 100ms, 300ms, 200ms});  // 0.9 s
  EXPECT_TRUE(rec.details("route.offer_slow").empty());
  run({200ms, 300ms, 100ms, 100ms, 500ms});  // 1.2 s
  EXPECT_EQ(rec.details("route.offer_slow"),
            std::vector<std::string>{
                "1.2s (gather 200ms · relay 300ms · create 100ms · set 100ms · send 500ms)"});
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(rec.details("route.offer_stuck").empty());
}

TEST_F(OfferClockTest, StuckOffersDumpAtMostOncePerTenMinutes) {
  // A task of this package, so that the dump has something to show.
  auto hold = std::make_shared<base::Signal>();
  auto held = base::Go("peer test holder", [hold] { hold->Wait(); });

  auto first = offerClock::start(clock, rec.emit(), "peer-b", "gather");
  clock.Advance(2s);
  first->next("relay");
  auto second = offerClock::start(clock, rec.emit(), "peer-c", "gather");
  clock.Advance(3s);  // the first is stuck at 5 s
  clock.Advance(2s);  // the second at 5 s, within the same 10 minutes
  auto stuck = rec.details("route.offer_stuck");
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_TRUE(stuck[0].starts_with("5s, 3s of it in relay\ntask ")) << stuck[0];
  EXPECT_NE(stuck[0].find("\"peer test holder\""), std::string::npos) << stuck[0];
  EXPECT_NE(stuck[0].find("vantrel/internal/daemon/peer."), std::string::npos) << stuck[0];
  EXPECT_NE(stuck[0].find(" cut by the 48 KB cap)"), std::string::npos) << stuck[0];
  EXPECT_EQ(stuck[1], "5s, 5s of it in gather — no dump: one was printed less than 10m0s ago");
  first->stop();
  second->stop();
  EXPECT_EQ(rec.details("route.offer_slow").size(), 2u);  // both reports, as both were late

  clock.Advance(10min - 7s);  // 10 minutes after the dump
  auto third = offerClock::start(clock, rec.emit(), "peer-d", "create");
  clock.Advance(5s);
  stuck = rec.details("route.offer_stuck");
  ASSERT_EQ(stuck.size(), 3u);
  EXPECT_TRUE(stuck[2].starts_with("5s, 5s of it in create\n")) << stuck[2];
  third->stop();

  hold->Raise();
  held.Join();
}

TEST(OfferStacks, CapAndCount) {
  const std::string big(offerDumpCap, 'x');
  const std::string webrtc = "task 1 \"sctp read loop\", running for 3s:\n\tvantrel/rtc/sctp.Read";
  const std::string peer = "task 2 \"peer path repair\":\n\tvantrel/internal/daemon/peer.walk";
  const std::string other = "task 3 \"http\":\n\tvantrel/base/http.Serve";
  // A first block over the cap alone is cut; the shorter ones after it still fit.
  EXPECT_EQ(offerStacksFrom({big + "vantrel/rtc/", other, webrtc, peer}),
            webrtc + "\n\n" + peer + "\n\n(2 task stacks shown, 1 cut by the 48 KB cap)");
  EXPECT_EQ(offerStacksFrom({other}), "(0 task stacks shown, 0 cut by the 48 KB cap)");
  // A block that would take the text past the cap is cut, a later small one fits.
  const std::string half(offerDumpCap / 2, 'y');
  EXPECT_EQ(offerStacksFrom({half + peer, half + webrtc, peer}),
            half + peer + "\n\n" + peer + "\n\n(2 task stacks shown, 1 cut by the 48 KB cap)");
}

}  // namespace
}  // namespace vantrel::peer
