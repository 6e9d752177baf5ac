#include <gtest/gtest.h>

#include "base/eventually_test.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/peer_testutil.h"

namespace vantrel::peer {
namespace {

using base::testwait::Eventually;
using testutil::Events;
using testutil::Sent;
using T = webrtc::ICECandidateType;

protocol::Envelope cand(std::string name) {
  return protocol::Envelope{.kind = "candidate", .payload = std::move(name)};
}

struct Fixture {
  base::VirtualClock clock;
  Events ev;
  Sent sent;
  std::shared_ptr<Conn> conn;
  Fixture() {
    auto c = Conn::New(testutil::config(&ev, &sent, &clock));
    EXPECT_TRUE(c) << c.error().Message();
    conn = *c;
  }
  ~Fixture() { testutil::closeAndWait(*conn); }
};

TEST(RelayHold, Orders) {
  struct Step {
    T type;  // kUnknown: advance the clock by `after` instead
    std::string name;
    base::Duration after{};
  };
  struct Case {
    std::string title;
    std::vector<Step> steps;
    bool endGathering;
    std::vector<std::string> want;
    std::vector<std::string> held;  // "ice.relay_held" details
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"srflx releases the relay behind it",
       {{T::kHost, "h"}, {T::kRelay, "r"}, {T::kUnknown, "", milliseconds(40)}, {T::kSrflx, "s"}},
       false,
       {"h", "s", "r"},
       {"1 · 40ms · behind the first srflx"}},
      {"nothing goes out before the cap",
       {{T::kRelay, "r1"},
        {T::kUnknown, "", milliseconds(100)},
        {T::kRelay, "r2"},
        {T::kUnknown, "", milliseconds(199)}},
       false,
       {},
       {}},
      {"the cap, reached",
       {{T::kRelay, "r1"}, {T::kRelay, "r2"}, {T::kUnknown, "", milliseconds(300)}},
       false,
       {"r1", "r2"},
       {"2 · 300ms · at the cap"}},
      {"gathering ends before the cap",
       {{T::kRelay, "r"}, {T::kUnknown, "", milliseconds(120)}},
       true,
       {"r"},
       {"1 · 120ms · when gathering ended"}},
      {"once open, relays go at once and nothing more is told",
       {{T::kSrflx, "s"}, {T::kRelay, "r"}, {T::kUnknown, "", milliseconds(400)}, {T::kHost, "h"}},
       true,
       {"s", "r", "h"},
       {}},
      {"no relay, no report",
       {{T::kHost, "h"}, {T::kSrflx, "s"}, {T::kUnknown, "", milliseconds(400)}},
       true,
       {"h", "s"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Fixture f;
    for (const auto& s : c.steps) {
      if (s.type == T::kUnknown) {
        f.clock.Advance(s.after);
      } else {
        f.conn->trickle(s.type, cand(s.name));
      }
    }
    if (c.endGathering) f.conn->endRelayPass();
    EXPECT_EQ(f.sent.payloads(), c.want);
    EXPECT_EQ(f.ev.details("ice.relay_held"), c.held);
  }
}

TEST(RelayHold, NewPassDropsHeldAndOutrunsTheOldTimer) {
  Fixture f;
  f.conn->trickle(T::kRelay, cand("old"));
  f.clock.Advance(std::chrono::milliseconds(200));
  f.conn->newRelayPass();  // what the old pass held is dropped, unsent
  f.conn->trickle(T::kRelay, cand("new"));
  // The old pass's cap would have come at 300 ms; only the new one's (at 500 ms) releases.
  f.clock.Advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(f.sent.payloads().empty());
  f.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.sent.payloads(), std::vector<std::string>{"new"});
  EXPECT_EQ(f.ev.details("ice.relay_held"), std::vector<std::string>{"1 · 300ms · at the cap"});
  // A late end of the old pass changes nothing either.
  f.conn->relayHoldEnded(1, "when gathering ended");
  EXPECT_EQ(f.sent.payloads().size(), 1u);
}

TEST(RelayHold, EndedConnectionDropsHeldSilently) {
  Fixture f;
  f.conn->trickle(T::kRelay, cand("r"));
  testutil::closeAndWait(*f.conn);
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.sent.payloads().empty());
  EXPECT_TRUE(f.ev.details("ice.relay_held").empty());
}

TEST(RelayHold, HeldCandidatesWaitBehindTheDescription) {
  // A relay released while the description is being made still goes out after it.
  Fixture f;
  f.conn->trickle(T::kRelay, cand("r"));
  f.conn->holdCandidates();
  f.conn->trickle(T::kSrflx, cand("s"));
  EXPECT_TRUE(f.sent.payloads().empty());
  ASSERT_FALSE(
      f.conn->sendDescriptionFirst("offer", {webrtc::SDPType::kOffer, "v=0\r\n", nullptr}, false));
  auto sent = f.sent.all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, "offer");
  EXPECT_EQ(sent[1].payload, "s");
  EXPECT_EQ(sent[2].payload, "r");
}

webrtc::ICEServer turn(std::string user, std::string password) {
  return webrtc::ICEServer{.URLs = {"turn:192.0.2.1:3478?transport=udp"},
                           .Username = std::move(user),
                           .Credential = webrtc::ICECredential(std::move(password))};
}

TEST(RelayFreshness, RenewsOnlyAChangedCredential) {
  struct Case {
    std::string title;
    std::string stun;
    std::optional<webrtc::ICEServer> configured;
    std::optional<webrtc::ICEServer> fresh;
    std::vector<std::string> wantUsers;  // user names of the servers afterwards
  };
  const Case cases[] = {
      {"no fresh credential", "stun:192.0.2.9:3478", turn("u1", "p1"), std::nullopt, {"", "u1"}},
      {"same credential leaves the configuration alone",
       "stun:192.0.2.9:3478",
       turn("u1", "p1"),
       turn("u1", "p1"),
       {"", "u1"}},
      {"new credential after the STUN server",
       "stun:192.0.2.9:3478",
       turn("u1", "p1"),
       turn("u2", "p2"),
       {"", "u2"}},
      {"without STUN the relay stands alone", "", turn("u1", "p1"), turn("u1", "p9"), {"u1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    base::VirtualClock clock;
    Events ev;
    auto cfg = testutil::config(&ev, nullptr, &clock);
    cfg.STUNURL = c.stun;
    cfg.RelayServer = c.configured;
    int asked = 0;
    cfg.FreshRelay = [&](const base::Context& ctx) {
      ++asked;
      EXPECT_TRUE(ctx.Deadline().has_value());
      return c.fresh;
    };
    auto conn = Conn::New(cfg);
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->refreshRelay();
    EXPECT_EQ(asked, 1);
    std::vector<std::string> users;
    const auto now = (*conn)->PeerConnection()->GetConfiguration();
    for (const auto& s : now.ICEServers) users.push_back(s.Username);
    EXPECT_EQ(users, c.wantUsers);
    if (c.fresh && now.ICEServers.back().Username == c.fresh->Username) {
      EXPECT_TRUE(now.ICEServers.back().Credential == c.fresh->Credential);
    }
    EXPECT_TRUE(ev.details("route.step_stalled").empty());
    testutil::closeAndWait(**conn);
  }
}

}  // namespace
}  // namespace vantrel::peer
