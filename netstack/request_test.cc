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

}  // namespace
}  // namespace vantrel::netstack
