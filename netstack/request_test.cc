// Connection requests: a SYN for a flow without an endpoint waits for its owner's answer.
#include <gtest/gtest.h>

#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::Families;
using testing::Look;
using testing::TCPPair;

TEST(Requests, NoSynAckBeforeTheAnswerAndOneRequestPerFlow) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    p.auto_accept = false;
    size_t from_b = 0, syns = 0;
    p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
      if (!a_to_b) from_b++;
      if (auto s = Look(pkt); s && a_to_b && (s->flags & kSYN)) syns++;
      return false;
    };
    p.ca = *p.a.Connect(t);
    // The owner takes its time (its opener waits for the far device): a's SYN goes again.
    p.link.Run([] { return false; }, 4s);
    EXPECT_GE(syns, 3u);
    EXPECT_EQ(from_b, 0u);
    auto reqs = p.eb.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto r = p.b.GetRequest(reqs[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tuple, p.Mirror(t));
    EXPECT_EQ(p.b.usage().requests, 1u);
    // The latest SYN's options are the ones answered: here one without timestamps or SACK
    // and with a smaller MSS, as a peer that changed its mind would send.
    TCPOptions o;
    o.mss = 1000;
    o.ws = 2;
    const uint32_t iss = p.a.Info(p.ca)->snd_una;
    p.b.Input(testing::Segment(t.local, t.remote, iss, 0, kSYN, 65535, o), p.clock.Now());
    EXPECT_EQ(p.b.usage().requests, 1u);
    p.cb = *p.b.Accept(reqs[0]);
    EXPECT_FALSE(p.b.GetRequest(reqs[0]));
    EXPECT_EQ(p.b.Accept(reqs[0]).error(), ErrNoRequest);
    auto i = p.b.Info(p.cb);
    EXPECT_FALSE(i->timestamps);
    EXPECT_FALSE(i->sack);
    EXPECT_EQ(i->mss, 1000u);
    EXPECT_EQ(i->snd_wscale, 2u);
    ASSERT_TRUE(p.link.Run([&] { return p.ea.Has(p.ca, kEventConnected); }, 5s));
    // a offered timestamps and SACK, b answered without: a goes without them too.
    EXPECT_FALSE(p.a.Info(p.ca)->timestamps);
    ASSERT_TRUE(p.Transfer(200000, 100000));
    p.ExpectWhole();
  }
}

TEST(Requests, AtMost512OpenAndTheRestDropped) {
  Stack s{Options{}};
  const base::Time now = base::VirtualClock::kDefaultStart;
  auto syn = [&](uint16_t port) {
    s.Input(testing::Segment(Ep("10.0.0.1", port), Ep("198.18.0.9", 80), 1000, 0, kSYN), now);
  };
  for (uint16_t i = 0; i < 513; i++) syn(static_cast<uint16_t>(10000 + i));
  EXPECT_EQ(s.usage().requests, 512u);
  EXPECT_EQ(s.stats().tcp_requests, 512u);
  EXPECT_EQ(s.stats().tcp_requests_dropped, 1u);
  std::vector<Event> ev;
  s.TakeEvents(ev);
  ASSERT_EQ(ev.size(), 512u);
  std::vector<base::PacketBuffer> out;
  s.TakeOutput(out);
  EXPECT_TRUE(out.empty());  // not one SYN-ACK, not one reset
  // Once one is answered there is room again.
  ASSERT_FALSE(s.Refuse(ev[0].id));
  syn(10512);
  EXPECT_EQ(s.usage().requests, 512u);
  EXPECT_EQ(s.stats().tcp_requests, 513u);
}

TEST(Requests, AResetAnswerRefusesTheConnection) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    p.auto_accept = false;
    p.ca = *p.a.Connect(t);
    p.link.Run([&] { return !p.eb.Requests().empty(); }, 1s);
    ASSERT_FALSE(p.b.Refuse(p.eb.Requests()[0]));
    EXPECT_EQ(p.b.stats().tcp_resets_sent, 1u);
    ASSERT_TRUE(p.link.Run([&] { return p.ea.Has(p.ca, kEventClosed); }, 1s));
    EXPECT_EQ(p.a.ConnError(p.ca), ErrConnRefused);
    std::vector<uint8_t> buf(10);
    EXPECT_EQ(p.a.Read(p.ca, buf).error(), ErrConnRefused);
    EXPECT_EQ(p.b.usage().connections, 0u);
  }
}

// Half-open connections: what the owner accepted and the program never acknowledged.

// A SYN from each of `n` flows that never answer, each accepted by the owner at once (as an
// owner whose opener answers at once does); the owner closes what the stack gives up. Gives the
// most half-open connections seen at once.
size_t FloodAccepted(Stack& s, size_t n, base::Time now) {
  std::vector<Event> ev;
  std::vector<base::PacketBuffer> out;
  auto answer = [&] {
    ev.clear();
    s.TakeEvents(ev);
    for (const Event& e : ev) {
      if (e.kind == Event::kRequest) {
        (void)s.Accept(e.id);
      } else if (e.what & kEventClosed) {
        s.Close(e.id);
      }
    }
    out.clear();
    s.TakeOutput(out);
  };
  size_t most = 0;
  for (size_t i = 0; i < n; i++) {
    const std::string src = "11." + std::to_string((i >> 16) & 255) + "." +
                            std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    s.Input(testing::Segment(Ep(src.c_str(), static_cast<uint16_t>(1024 + i % 60000)),
                             Ep("198.18.0.9", 80), static_cast<uint32_t>(i * 7919), 0, kSYN),
            now);
    answer();
    most = std::max(most, s.usage().half_open);
  }
  answer();
  return most;
}

TEST(HalfOpen, AFloodOfUnansweredSynsHoldsTheBoundAndAProgramStillConnects) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    p.auto_accept = false;
    // The flood's SYN-ACKs (and resets) go nowhere, as to sources that do not exist.
    p.link.drop = [](const base::PacketBuffer& pkt, bool a_to_b) {
      return !a_to_b && (pkt.data()[0] >> 4) == 4 && pkt.data()[16] == 11;
    };
    constexpr size_t kFlood = 100000;
    EXPECT_EQ(FloodAccepted(p.b, kFlood, p.clock.Now()), 1024u);
    EXPECT_EQ(p.b.usage().half_open, 1024u);
    EXPECT_EQ(p.b.usage().connections, 1024u);
    EXPECT_EQ(p.b.stats().tcp_half_open_dropped, kFlood - 1024);
    p.eb.all.clear();
    // A program's connection right after: its request, its SYN-ACK, its ACK.
    p.ca = *p.a.Connect(t);
    ASSERT_TRUE(p.link.Run([&] { return !p.eb.Requests().empty(); }, 1s));
    auto c = p.b.Accept(p.eb.Requests()[0]);
    ASSERT_TRUE(c) << c.error().Message();
    p.cb = *c;
    ASSERT_TRUE(p.link.Run([&] { return p.eb.Has(p.cb, kEventConnected); }, 1s));
    ASSERT_TRUE(p.Transfer(10000, 10000));
    p.ExpectWhole();
    // The flood's last half-open connections are given up as a kernel gives them up.
    ASSERT_TRUE(p.link.Run([&] { return p.b.usage().half_open == 0; }, 64s));
  }
}

TEST(HalfOpen, AnUnansweredSynAckGoesFiveTimesMoreAndIsGivenUpAfter63Seconds) {
  struct Case {
    const char* name;
    bool passive;
    size_t sent;             // SYNs or SYN-ACKs, the first included
    base::Duration given_up;  // after the first left
  };
  // The kernel's retries (tcp_synack_retries 5, tcp_syn_retries 6) from a first RTO of 1 s; the
  // SYN's last wait is held to max_rto (60 s).
  for (const Case& k : {Case{"SYN-ACK", true, 6, 63s}, Case{"SYN", false, 7, 123s}}) {
    SCOPED_TRACE(k.name);
    TCPPair p({}, {});
    p.auto_accept = k.passive;
    const Tuple t = Families()[0].second;
    // Every SYN (active) or SYN-ACK (passive) is lost and counted; in the passive case a's SYN
    // gets through once, and its retransmissions, which would only draw the SYN-ACK again, not.
    size_t sent = 0;
    bool first = true;
    p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
      const auto seg = testing::Look(pkt);
      if (k.passive && a_to_b) {
        const bool pass = first;
        first = false;
        return !pass;
      }
      if (seg && (seg->flags & kSYN)) sent++;
      return true;
    };
    const base::Time start = p.clock.Now();
    p.ca = *p.a.Connect(t);
    Stack& s = k.passive ? p.b : p.a;
    ConnID& id = k.passive ? p.cb : p.ca;
    testing::Events& ev = k.passive ? p.eb : p.ea;
    ASSERT_TRUE(p.link.Run([&] { return id != 0 && ev.Has(id, kEventClosed); }, 200s));
    const base::Duration took = p.clock.Now() - start;
    EXPECT_GE(took, k.given_up);
    EXPECT_LT(took, k.given_up + 50ms);
    EXPECT_EQ(sent, k.sent);
    EXPECT_EQ(s.ConnError(id), ErrTimedOut);
    EXPECT_EQ(s.usage().half_open, 0u);
  }
}

}  // namespace
}  // namespace vantrel::netstack
