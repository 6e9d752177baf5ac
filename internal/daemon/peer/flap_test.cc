#include <gtest/gtest.h>

#include "base/eventually_test.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/peer_testutil.h"

namespace vantrel::peer {
namespace {

using base::testwait::Eventually;
using testutil::Events;

// A statistics report built by hand: candidates by id, and pairs between them.
struct Report {
  webrtc::StatsReport r;
  void candidate(std::string id, webrtc::ICECandidateType type, std::string ip, int port) {
    auto c = std::make_shared<webrtc::ICECandidateStats>();
    c->ID = id;
    c->CandidateType = static_cast<int>(type);
    c->IP = std::move(ip);
    c->Port = port;
    r[id] = c;
  }
  void pair(std::string id, std::string local, std::string remote, double rttSeconds,
            std::string state = "succeeded") {
    auto p = std::make_shared<webrtc::ICECandidatePairStats>();
    p->ID = id;
    p->LocalCandidateID = std::move(local);
    p->RemoteCandidateID = std::move(remote);
    p->State = std::move(state);
    p->CurrentRoundTripTime = rttSeconds;
    r[id] = p;
  }
};

using T = webrtc::ICECandidateType;

TEST(PairPicks, DirectAndRelayRulesDiffer) {
  Report rep;
  rep.candidate("L1", T::kHost, "192.168.1.2", 5000);
  rep.candidate("L2", T::kSrflx, "203.0.113.7", 6000);
  rep.candidate("L3", T::kRelay, "198.51.100.1", 7000);
  rep.candidate("R1", T::kHost, "192.168.1.3", 5001);
  rep.candidate("R2", T::kRelay, "198.51.100.2", 7001);
  // Ids sort in the report's (map) order: a... before b...
  rep.pair("a-direct-12ms", "L1", "R1", 0.012);
  rep.pair("b-direct-unmeasured", "L2", "R1", 0);
  rep.pair("c-direct-failed", "L1", "R1", 0.001, "failed");
  rep.pair("d-relay-20ms", "L3", "R1", 0.020);
  rep.pair("e-relay-unmeasured", "L1", "R2", 0);
  rep.pair("f-relay-unknown-end", "L3", "missing", 0.001);

  // Direct: an unmeasured later pair counts as the smallest and replaces the measured one.
  auto direct = pickDirectPair(rep.r);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->local.String(), "srflx(203.0.113.7:6000)");
  EXPECT_EQ(direct->remote.String(), "host(192.168.1.3:5001)");
  // Relay: an unmeasured pair never replaces a measured one; unknown ends are skipped.
  auto relay = pickRelayPair(rep.r);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->local.String(), "relay(198.51.100.1:7000)");

  rep.pair("g-relay-5ms", "L3", "R2", 0.005);
  EXPECT_EQ(pickRelayPair(rep.r)->remote.String(), "relay(198.51.100.2:7001)");

  Report none;
  none.candidate("L", T::kHost, "10.0.0.1", 1);
  none.candidate("R", T::kHost, "10.0.0.2", 2);
  none.pair("p", "L", "R", 0.001, "in-progress");
  EXPECT_FALSE(pickDirectPair(none.r));
  EXPECT_FALSE(pickRelayPair(none.r));

  auto* relayPair = dynamic_cast<const webrtc::ICECandidatePairStats*>(rep.r["d-relay-20ms"].get());
  auto* directPair =
      dynamic_cast<const webrtc::ICECandidatePairStats*>(rep.r["a-direct-12ms"].get());
  EXPECT_TRUE(isRelayPair(rep.r, *relayPair));
  EXPECT_FALSE(isRelayPair(rep.r, *directPair));
}

TEST(PairPicks, FindCandidateMatchesAddressPortAndType) {
  std::vector<webrtc::ICECandidate> list(3);
  list[0] = {.Address = "10.0.0.1", .Port = 5000, .Typ = T::kHost};
  list[1] = {.Address = "10.0.0.1", .Port = 5000, .Typ = T::kSrflx};
  list[2] = {.Address = "10.0.0.1", .Port = 5001, .Typ = T::kPrflx};
  EXPECT_EQ(findCandidate(list, {"srflx", "10.0.0.1", 5000}), &list[1]);
  EXPECT_EQ(findCandidate(list, {"prflx", "10.0.0.1", 5001}), &list[2]);
  EXPECT_EQ(findCandidate(list, {"relay", "10.0.0.1", 5000}), nullptr);
  EXPECT_EQ(findCandidate(list, {"host", "10.0.0.10", 5000}), nullptr);
}

TEST(FlapDemotion, DisconnectsWithinTheWindow) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string title;
    std::vector<base::Duration> at;  // disconnect times from the first
    std::vector<bool> started;
  };
  const Case cases[] = {
      {"59.9 s apart", {seconds(0), milliseconds(59900)}, {false, true}},
      {"60 s apart", {seconds(0), seconds(60)}, {false, false}},
      {"three 10 s apart", {seconds(0), seconds(10), seconds(20)}, {false, true, true}},
      {"each measured from the one before",
       {seconds(0), seconds(61), seconds(120)},
       {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    base::VirtualClock clock;
    Events ev;
    auto conn = Conn::New(testutil::config(&ev, nullptr, &clock));
    ASSERT_TRUE(conn);
    const base::Time start = clock.Now();
    std::vector<bool> got;
    for (auto d : c.at) got.push_back((*conn)->noteDisconnected(start.Add(d)));
    EXPECT_EQ(got, c.started);
    testutil::closeAndWait(**conn);
  }
}

TEST(FlapDemotion, DisconnectedStateNotesTheTime) {
  base::VirtualClock clock;
  auto conn = Conn::New(testutil::config(nullptr, nullptr, &clock));
  ASSERT_TRUE(conn);
  (*conn)->onICEState(webrtc::ICEConnectionState::kDisconnected);
  clock.Advance(std::chrono::seconds(30));
  // The state handler noted the first; a second 30 s later starts a demotion.
  EXPECT_TRUE((*conn)->noteDisconnected(clock.Now()));
  testutil::closeAndWait(**conn);
}

TEST(ManualRenomination, GivesUpAfterTwentySecondsOnce) {
  base::VirtualClock clock;
  Events ev;
  auto made = Conn::New(testutil::config(&ev, nullptr, &clock));
  ASSERT_TRUE(made);
  auto conn = *made;
  ASSERT_TRUE(conn->startManualRenomination());
  EXPECT_FALSE(conn->startManualRenomination());  // one task per connection
  ASSERT_TRUE(clock.WaitForTimers(2, base::testwait::kPatience));
  for (int i = 0; i < 19; ++i) clock.Advance(std::chrono::seconds(1));
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(ev.details("ice.manual_renomination").empty());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return ev.count("ice.manual_renomination") == 1; }));
  EXPECT_EQ(ev.details("ice.manual_renomination"),
            std::vector<std::string>{"gave up: no succeeded direct pair"});
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));  // both timers stopped
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(ev.count("ice.manual_renomination"), 1u);

  // A repair lets the next relay verdict start it again; the connection's end stops it silently.
  conn->clearManualRenomination();
  ASSERT_TRUE(conn->startManualRenomination());
  ASSERT_TRUE(clock.WaitForTimers(2, base::testwait::kPatience));
  testutil::closeAndWait(*conn);
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(ev.count("ice.manual_renomination"), 1u);
}

}  // namespace
}  // namespace vantrel::peer
