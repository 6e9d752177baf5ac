// Ends of connections: half-close either way, simultaneous open and close, lost handshake and
// closing segments, resets in every state, and the RFC 5961 checks.
#include <gtest/gtest.h>

#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::Families;
using testing::Look;
using testing::TCPPair;

TEST(TCPClose, HalfCloseEitherWay) {
  for (const auto& [name, t] : Families()) {
    for (bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(name) + (a_first ? " a closes first" : " b closes first"));
      TCPPair p({}, {});
      ASSERT_TRUE(p.Connect(t));
      auto& first = a_first ? p.fa : p.fb;
      auto& second = a_first ? p.fb : p.fa;
      first.seed = 5;
      second.seed = 6;
      first.to_write = 100000;
      first.close_after = true;
      // The other side answers only after it has read the first one's FIN.
      ASSERT_TRUE(p.link.Run([&] { return second.eof; }));
      p.link.Run([] { return false; }, 10ms);
      EXPECT_EQ(p.a.Info(p.ca)->state, a_first ? TCPState::kFinWait2 : TCPState::kCloseWait);
      second.to_write = 500000;
      second.close_after = true;
      ASSERT_TRUE(p.link.Run([&] { return first.eof; }));
      p.ExpectWhole();
      p.link.Run([] { return false; }, 10ms);
      EXPECT_EQ(p.a.Info(p.ca)->state, a_first ? TCPState::kTimeWait : TCPState::kClosed);
    }
  }
}

TEST(TCPClose, SimultaneousOpenAndClose) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    p.auto_accept = false;
    p.ca = *p.a.Connect(t);
    p.cb = *p.b.Connect(p.Mirror(t));
    ASSERT_TRUE(p.link.Run([&] {
      return p.ea.Has(p.ca, kEventConnected) && p.eb.Has(p.cb, kEventConnected);
    }, 10s));
    EXPECT_TRUE(p.ea.Requests().empty());
    EXPECT_TRUE(p.eb.Requests().empty());
    EXPECT_EQ(p.a.Info(p.ca)->state, TCPState::kEstablished);
    // Both close in the same instant: each sees the other's FIN before its own is acknowledged.
    std::vector<TCPState> seen_a;
    p.link.each = [&, inner = p.link.each] {
      inner();
      if (auto i = p.a.Info(p.ca)) {
        if (seen_a.empty() || seen_a.back() != i->state) seen_a.push_back(i->state);
      }
    };
    ASSERT_FALSE(p.a.CloseWrite(p.ca));
    ASSERT_FALSE(p.b.CloseWrite(p.cb));
    ASSERT_TRUE(p.link.Run([&] { return p.fa.eof && p.fb.eof; }));
    ASSERT_TRUE(p.link.Run([&] {
      return p.a.Info(p.ca)->state == TCPState::kClosed &&
             p.b.Info(p.cb)->state == TCPState::kClosed;
    }));
    EXPECT_NE(std::find(seen_a.begin(), seen_a.end(), TCPState::kClosing), seen_a.end());
    EXPECT_NE(std::find(seen_a.begin(), seen_a.end(), TCPState::kTimeWait), seen_a.end());
  }
}

TEST(TCPClose, LostHandshakeAndClosingSegments) {
  struct Case {
    const char* name;
    // Picks the packet to lose (once), given what the link carries and the pair.
    std::function<bool(const testing::Seen&, bool a_to_b, TCPPair&)> pick;
  };
  auto flags = [](const testing::Seen& s) { return s.flags & ~kPSH; };
  const std::vector<Case> table = {
      {"SYN", [&](auto& s, bool ab, auto&) { return ab && flags(s) == kSYN; }},
      {"SYN-ACK", [&](auto& s, bool ab, auto&) { return !ab && flags(s) == (kSYN | kACK); }},
      {"final ACK",
       [&](auto& s, bool ab, auto&) { return ab && flags(s) == kACK && s.payload == 0; }},
      {"FIN", [&](auto& s, bool ab, auto&) { return ab && (s.flags & kFIN); }},
      {"ACK of the FIN",
       [&](auto& s, bool ab, TCPPair& p) {
         auto a = p.a.Info(p.ca);
         return !ab && s.payload == 0 && a && a->state == TCPState::kFinWait1 &&
                s.ack == a->snd_nxt;
       }},
  };
  for (const auto& [name, t] : Families()) {
    for (const auto& c : table) {
      SCOPED_TRACE(std::string(name) + " lost " + c.name);
      TCPPair p({}, {});
      bool lost = false;
      p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
        auto s = Look(pkt);
        if (lost || !s || !c.pick(*s, a_to_b, p)) return false;
        lost = true;
        return true;
      };
      // b writes nothing, so nothing else carries the final ACK or the ACK of a's FIN.
      ASSERT_TRUE(p.Connect(t, false, 60s));
      p.fa.to_write = 50000;
      p.fa.close_after = true;
      p.fa.seed = 3;
      ASSERT_TRUE(p.link.Run([&] { return p.fb.eof; }, 60s));
      p.fb.close_after = true;
      ASSERT_TRUE(p.link.Run([&] {
        return p.fa.eof && p.b.Info(p.cb)->state == TCPState::kClosed &&
               p.a.Info(p.ca)->state == TCPState::kTimeWait;
      }, 60s));
      EXPECT_TRUE(lost);
      p.ExpectWhole();
    }
  }
}

// Puts b's end of a connection into one state and shoots a reset at it.
TEST(TCPClose, ResetInEachState) {
  enum Lose { kNothing, kAToB, kBToA, kBoth };
  struct Case {
    TCPState state;
    bool quiet;  // closed without an error
  };
  const std::vector<Case> table = {
      {TCPState::kSynReceived, false}, {TCPState::kEstablished, false},
      {TCPState::kFinWait1, false},    {TCPState::kFinWait2, false},
      {TCPState::kCloseWait, false},   {TCPState::kClosing, true},
      {TCPState::kLastAck, true},      {TCPState::kTimeWait, true},
  };
  for (const auto& [name, t] : Families()) {
    for (const auto& c : table) {
      for (bool exact : {true, false}) {
        SCOPED_TRACE(std::string(name) + " " + StateName(c.state) + (exact ? "" : " in window"));
        Options o;
        o.time_wait = 30s;
        TCPPair p(o, o);
        Lose lose = kNothing;
        p.link.drop = [&](const base::PacketBuffer&, bool a_to_b) {
          return lose == kBoth || (lose == kAToB && a_to_b) || (lose == kBToA && !a_to_b);
        };
        p.fa.reading = p.fb.reading = true;
        auto settle = [&] { p.link.Run([] { return false; }, 50ms); };
        switch (c.state) {
          case TCPState::kSynReceived:
            lose = kBToA;  // b's SYN-ACK never arrives
            p.auto_accept = true;
            p.ca = *p.a.Connect(t);
            settle();
            break;
          default:
            ASSERT_TRUE(p.Connect(t));
            break;
        }
        switch (c.state) {
          case TCPState::kFinWait1:
            lose = kBToA;
            ASSERT_FALSE(p.b.CloseWrite(p.cb));
            settle();
            break;
          case TCPState::kFinWait2:
            ASSERT_FALSE(p.b.CloseWrite(p.cb));
            settle();
            break;
          case TCPState::kCloseWait:
            ASSERT_FALSE(p.a.CloseWrite(p.ca));
            settle();
            break;
          case TCPState::kClosing:
            ASSERT_FALSE(p.a.CloseWrite(p.ca));
            ASSERT_FALSE(p.b.CloseWrite(p.cb));
            p.link.Step();  // both FINs leave before either arrives
            lose = kNothing;
            p.link.drop = [&](const base::PacketBuffer& pkt, bool) {
              auto s = Look(pkt);
              return s && !(s->flags & kFIN);  // the FINs arrive, their ACKs do not
            };
            settle();
            break;
          case TCPState::kLastAck:
            ASSERT_FALSE(p.a.CloseWrite(p.ca));
            settle();
            lose = kAToB;
            ASSERT_FALSE(p.b.CloseWrite(p.cb));
            settle();
            break;
          case TCPState::kTimeWait:
            ASSERT_FALSE(p.b.CloseWrite(p.cb));
            settle();
            ASSERT_FALSE(p.a.CloseWrite(p.ca));
            settle();
            break;
          default:
            break;
        }
        ASSERT_NE(p.cb, 0u);
        auto before = p.b.Info(p.cb);
        ASSERT_EQ(before->state, c.state);
        const uint32_t seq = before->rcv_nxt + (exact ? 0 : 100);
        const uint64_t challenges = p.b.stats().tcp_challenge_acks;
        p.b.Input(testing::Segment(t.local, t.remote, seq, 0, kRST),
                  p.clock.Now());
        if (exact) {
          EXPECT_EQ(p.b.Info(p.cb)->state, TCPState::kClosed);
          EXPECT_EQ(p.b.ConnError(p.cb), c.quiet ? base::Error() : ErrConnReset);
          EXPECT_EQ(p.b.usage().connections, 1u);  // until its owner lets go
          p.b.Close(p.cb);
          EXPECT_EQ(p.b.usage().connections, 0u);
        } else {
          EXPECT_EQ(p.b.Info(p.cb)->state, c.state);
          EXPECT_EQ(p.b.stats().tcp_challenge_acks, challenges + 1);
        }
      }
    }
  }
}

TEST(TCPClose, ResetAnswersASynSentAndUnknownFlows) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    Stack s{Options{}};
    const base::Time now = base::VirtualClock::kDefaultStart;
    const ConnID id = *s.Connect(t);
    const uint32_t nxt = s.Info(id)->snd_nxt;
    // A reset whose ACK is not for our SYN is ignored; one that is refuses the connection.
    s.Input(testing::Segment(t.remote, t.local, 0, nxt + 5, kRST | kACK), now);
    EXPECT_EQ(s.Info(id)->state, TCPState::kSynSent);
    s.Input(testing::Segment(t.remote, t.local, 0, nxt, kRST | kACK), now);
    EXPECT_EQ(s.Info(id)->state, TCPState::kClosed);
    EXPECT_EQ(s.ConnError(id), ErrConnRefused);
    std::vector<base::PacketBuffer> out;
    s.TakeOutput(out);
    out.clear();
    // A segment for no connection draws a reset built from it (RFC 9293 3.10.7.1).
    s.Input(testing::Segment(t.remote, t.local, 1000, 77, kACK), now);
    s.Input(testing::Segment(t.remote, t.local, 5000, 0, kFIN), now);
    s.Input(testing::Segment(t.remote, t.local, 1000, 0, kRST), now);
    s.TakeOutput(out);
    ASSERT_EQ(out.size(), 2u);
    auto r1 = Look(out[0]), r2 = Look(out[1]);
    EXPECT_EQ(r1->flags, kRST);
    EXPECT_EQ(r1->seq, 77u);
    EXPECT_EQ(r2->flags, kRST | kACK);
    EXPECT_EQ(r2->ack, 5001u);
  }
}

TEST(TCPClose, SynAndOldAcksOnAnOpenConnectionDrawChallenges) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    ASSERT_TRUE(p.Connect(t));
    auto i = p.b.Info(p.cb);
    const uint64_t before = p.b.stats().tcp_challenge_acks;
    // A SYN in the window: RFC 5961 4.2, a challenge ACK and no reset.
    p.b.Input(testing::Segment(t.local, t.remote, i->rcv_nxt + 10, 0, kSYN), p.clock.Now());
    // An ACK far below anything sent (RFC 5961 5.2).
    p.b.Input(testing::Segment(t.local, t.remote, i->rcv_nxt, i->snd_una - (1u << 30), kACK),
              p.clock.Now());
    EXPECT_EQ(p.b.stats().tcp_challenge_acks, before + 2);
    EXPECT_EQ(p.b.Info(p.cb)->state, TCPState::kEstablished);
    ASSERT_TRUE(p.Transfer(100000, 100000));
    p.ExpectWhole();
  }
}

TEST(TCPClose, WhatTheOwnersCloseLeavesBehind) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    {  // Closing with bytes unread resets: the peer must learn they are lost.
      TCPPair p({}, {});
      ASSERT_TRUE(p.Connect(t));
      p.fb.reading = false;
      p.fa.to_write = 5000;
      ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable == 5000; }, 1s));
      p.b.Close(p.cb);
      EXPECT_EQ(p.b.usage().connections, 0u);
      ASSERT_TRUE(p.link.Run([&] { return p.ea.Has(p.ca, kEventClosed); }, 1s));
      EXPECT_EQ(p.a.ConnError(p.ca), ErrConnReset);
    }
    {  // Bytes that arrive after the close reset too; before them the FIN went out.
      TCPPair p({}, {});
      ASSERT_TRUE(p.Connect(t));
      p.b.Close(p.cb);
      ASSERT_TRUE(p.link.Run([&] { return p.fa.eof; }, 1s));
      p.fa.to_write = 100;
      ASSERT_TRUE(p.link.Run([&] { return p.ea.Has(p.ca, kEventClosed); }, 1s));
      EXPECT_EQ(p.a.ConnError(p.ca), ErrConnReset);
      EXPECT_EQ(p.b.usage().connections, 0u);
    }
    {  // A closed connection whose peer never sends its FIN gives up after fin_wait2.
      Options o;
      o.fin_wait2 = 5s;
      TCPPair p(o, o);
      ASSERT_TRUE(p.Connect(t));
      p.b.Close(p.cb);
      p.link.Run([] { return false; }, 100ms);
      EXPECT_EQ(p.b.usage().connections, 1u);
      p.link.Run([] { return false; }, 5s);
      EXPECT_EQ(p.b.usage().connections, 0u);
      EXPECT_EQ(p.a.Info(p.ca)->state, TCPState::kCloseWait);
    }
    {  // A newer SYN for a flow in TIME-WAIT is a new request; the old connection goes.
      Options o;
      o.time_wait = 30s;
      TCPPair p(o, o);
      ASSERT_TRUE(p.Connect(t));
      ASSERT_TRUE(p.Transfer(1000, 1000));
      // b answered a's FIN after its own went, so a closed first: a's end is in TIME-WAIT.
      p.link.Run([] { return false; }, 100ms);
      ASSERT_EQ(p.a.Info(p.ca)->state, TCPState::kTimeWait);
      const uint32_t next = p.a.Info(p.ca)->rcv_nxt + 100000;
      const size_t before = p.ea.Requests().size();
      p.a.Input(testing::Segment(t.remote, t.local, next, 0, kSYN), p.clock.Now());
      p.ea.Take(p.a);
      EXPECT_EQ(p.ea.Requests().size(), before + 1);
      EXPECT_EQ(p.a.usage().time_wait, 0u);
      // An old one only draws an ACK.
      Options q;
      q.time_wait = 30s;
      TCPPair r(q, q);
      ASSERT_TRUE(r.Connect(t));
      ASSERT_TRUE(r.Transfer(1000, 1000));
      r.link.Run([] { return false; }, 100ms);
      ASSERT_EQ(r.a.Info(r.ca)->state, TCPState::kTimeWait);
      r.a.Input(testing::Segment(t.remote, t.local, r.a.Info(r.ca)->rcv_nxt - 5000, 0, kSYN),
                r.clock.Now());
      EXPECT_EQ(r.a.Info(r.ca)->state, TCPState::kTimeWait);
      EXPECT_EQ(r.a.usage().requests, 0u);
    }
  }
}

TEST(TCPClose, TimeWaitIsShortAndBounded) {
  Options o;
  o.max_time_wait = 2;
  o.time_wait = 1s;
  base::VirtualClock clock;
  Stack a(o), b(o);
  testing::Link link(a, b, clock);
  std::vector<ConnID> as, bs;
  std::vector<Event> ev;
  link.each = [&] {
    ev.clear();
    b.TakeEvents(ev);
    for (auto& e : ev) {
      if (e.kind == Event::kRequest) bs.push_back(*b.Accept(e.id));
    }
  };
  for (uint16_t i = 0; i < 3; i++) {
    as.push_back(*a.Connect({Ep("10.0.0.1", static_cast<uint16_t>(1000 + i)),
                             Ep("10.0.0.2", 80)}));
  }
  ASSERT_TRUE(link.Run([&] { return bs.size() == 3; }, 5s));
  link.Run([] { return false; }, 10ms);
  // a closes first, so a's ends wait in TIME-WAIT.
  for (auto id : as) a.Close(id);
  link.Run([] { return false; }, 100ms);
  for (auto id : bs) b.Close(id);
  link.Run([] { return false; }, 100ms);
  EXPECT_EQ(a.usage().time_wait, 2u);
  EXPECT_EQ(a.usage().connections, 2u);
  EXPECT_EQ(b.usage().connections, 0u);
  link.Run([] { return false; }, 1s);
  EXPECT_EQ(a.usage().time_wait, 0u);
  EXPECT_EQ(a.usage().connections, 0u);
  EXPECT_FALSE(a.NextWake());
}

}  // namespace
}  // namespace vantrel::netstack
