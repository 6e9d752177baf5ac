// Flow control and the sender's pacing rules: a zero window and its probes, the window that
// follows the reader, Nagle and its switch, delayed ACKs, and buffers within their bounds.
#include <gtest/gtest.h>

#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::Families;
using testing::Look;
using testing::TCPPair;

TEST(TCPFlow, ZeroWindowProbesUntilTheReaderReads) {
  for (const auto& [name, t] : Families()) {
    for (bool lose_update : {false, true}) {
      SCOPED_TRACE(std::string(name) + (lose_update ? " window update lost" : ""));
      Options ob;
      ob.rcvbuf = {4096, 32768, 32768};
      TCPPair p({}, ob);
      ASSERT_TRUE(p.Connect(t));
      p.fb.reading = false;
      p.fa.to_write = 200000;
      p.fa.close_after = true;
      p.fa.seed = 9;
      size_t probes = 0, updates = 0;
      bool stalled = false;
      p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
        auto s = Look(pkt);
        if (!s) return false;
        if (a_to_b && stalled && s->payload == 0 && !(s->flags & kFIN)) probes++;
        if (!a_to_b && stalled && !p.fb.reading) return false;
        // The first segment from b once reading resumes is the window update.
        if (!a_to_b && p.fb.reading && updates++ == 0 && lose_update) return true;
        return false;
      };
      ASSERT_TRUE(p.link.Run([&] { return p.a.Info(p.ca)->snd_wnd == 0; }, 10s));
      EXPECT_EQ(p.b.Info(p.cb)->rcv_wnd, 0u);
      EXPECT_EQ(p.b.Info(p.cb)->readable, 32768u);
      EXPECT_LE(p.b.usage().rcv_held_max, 32768u);
      stalled = true;
      p.link.Run([] { return false; }, 20s);
      // Probes back off from the RTO (200 ms) to 1.6 s, 3.2 s, ...: a handful in 20 s.
      EXPECT_GE(probes, 4u);
      EXPECT_LE(probes, 10u);
      EXPECT_EQ(p.a.Info(p.ca)->state, TCPState::kFinWait1);  // alive, its data waiting
      p.fb.reading = true;
      ASSERT_TRUE(p.link.Run([&] { return p.fb.eof; }, 60s));
      p.ExpectWhole();
    }
  }
}

TEST(TCPFlow, TheWindowFollowsWhatTheReaderTakes) {
  const auto t = Families()[0].second;
  Options ob;
  ob.rcvbuf = {4096, 65536, 1 << 20};
  TCPPair p({}, ob);
  ASSERT_TRUE(p.Connect(t));
  EXPECT_EQ(p.b.Info(p.cb)->rcvbuf, 65536u);
  p.fb.reading = false;
  p.fa.to_write = 40000;
  ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable == 40000; }, 5s));
  p.link.Run([] { return false; }, 100ms);
  const uint32_t before = p.b.Info(p.cb)->rcv_wnd;
  EXPECT_LE(before, 65536u - 40000u + 1024u);
  std::vector<uint8_t> buf(30000);
  ASSERT_EQ(*p.b.Read(p.cb, buf), 30000u);
  // Reading opened the window by far more than a segment: an update goes out at once.
  p.link.Run([] { return false; }, 5ms);
  EXPECT_GE(p.a.Info(p.ca)->snd_wnd, before + 29000);
  // A larger buffer (within its bounds) lets more wait unread.
  ASSERT_FALSE(p.b.SetBuffers(p.cb, 4 << 20, 0));
  EXPECT_EQ(p.b.Info(p.cb)->rcvbuf, 1u << 20);
  p.fa.to_write += 600000;
  ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable >= 600000; }, 5s));
}

// A byte each way and a pause: the windows of the handshake (unscaled, at most 64 KiB) have
// been replaced by the scaled ones and no ACK is owed.
void Settle(TCPPair& p) {
  const uint8_t one = 1;
  ASSERT_EQ(*p.a.Write(p.ca, {&one, 1}), 1u);
  ASSERT_EQ(*p.b.Write(p.cb, {&one, 1}), 1u);
  ASSERT_TRUE(p.link.Run([&] { return p.fa.read == 1 && p.fb.read == 1; }, 1s));
  p.link.Run([] { return false; }, 200ms);
  p.fa.read = p.fb.read = 0;
}

TEST(TCPFlow, NagleHoldsASmallTailUntilTheAckAndNoDelayDoesNot) {
  const auto t = Families()[0].second;
  for (bool nodelay : {false, true}) {
    SCOPED_TRACE(nodelay ? "no delay" : "Nagle");
    TCPPair p({}, {});
    ASSERT_TRUE(p.Connect(t));
    Settle(p);
    ASSERT_FALSE(p.a.SetNoDelay(p.ca, nodelay));
    std::vector<base::Time> data_at;
    base::Time ack_at;
    p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
      auto s = Look(pkt);
      if (s && a_to_b && s->payload > 0) data_at.push_back(p.clock.Now());
      if (s && !a_to_b && s->payload == 0 && ack_at == base::Time()) ack_at = p.clock.Now();
      return false;
    };
    const uint8_t small[10] = {};
    const base::Time start = p.clock.Now();
    ASSERT_EQ(*p.a.Write(p.ca, small), 10u);
    ASSERT_EQ(*p.a.Write(p.ca, small), 10u);
    ASSERT_TRUE(p.link.Run([&] { return p.fb.read == 20; }, 1s));
    ASSERT_EQ(data_at.size(), 2u);
    EXPECT_EQ(data_at[0], start);
    if (nodelay) {
      EXPECT_EQ(data_at[1], start);
    } else {
      // The second waits for the ACK of the first, which the receiver delays by 40 ms: it
      // leaves when that ACK arrives, a link delay later.
      EXPECT_EQ(ack_at - start, 1ms + 40ms);
      EXPECT_EQ(data_at[1] - start, 1ms + 40ms + 1ms);
    }
  }
}

TEST(TCPFlow, DelayedAcksAndAnAckForEverySecondFullSegment) {
  const auto t = Families()[0].second;
  TCPPair p({}, {});
  ASSERT_TRUE(p.Connect(t));
  Settle(p);
  std::vector<std::pair<base::Duration, size_t>> acks;
  const base::Time start = p.clock.Now();
  p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
    auto s = Look(pkt);
    if (s && !a_to_b) acks.push_back({p.clock.Now() - start, s->payload});
    return false;
  };
  const uint32_t mss = p.a.Info(p.ca)->mss;
  std::vector<uint8_t> two(2 * mss);
  ASSERT_EQ(*p.a.Write(p.ca, std::span(two).first(1)), 1u);
  p.link.Run([] { return false; }, 100ms);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].first, 1ms + 40ms);  // delayed
  acks.clear();
  const base::Time second = p.clock.Now();
  ASSERT_EQ(*p.a.Write(p.ca, two), two.size());
  p.link.Run([] { return false; }, 100ms);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].first - (second - start), 1ms);  // at once: two full segments
}

TEST(TCPFlow, TCPHoldsBackWhileTheOutputQueueIsFull) {
  const auto t = Families()[0].second;
  Options oa;
  oa.out_queue = 4;
  TCPPair p(oa, {});
  ASSERT_TRUE(p.Connect(t));
  std::vector<uint8_t> data(200000, 1);
  ASSERT_EQ(*p.a.Write(p.ca, data), data.size());
  // The window would let dozens of segments go; four wait, the rest stay in the send buffer.
  EXPECT_EQ(p.a.usage().out_queue, 4u);
  EXPECT_GT(p.a.stats().out_queue_full, 0u);
  EXPECT_EQ(p.a.Info(p.ca)->unacked, 4 * p.a.Info(p.ca)->mss);
  // A driver that takes two packets at a time lets two more be made.
  std::vector<base::PacketBuffer> out;
  EXPECT_EQ(p.a.TakeOutput(out, 2), 2u);
  EXPECT_EQ(p.a.usage().out_queue, 4u);
  for (auto& pkt : out) p.link.Carry(std::move(pkt), true, p.clock.Now());
  ASSERT_TRUE(p.link.Run([&] { return p.fb.read == data.size(); }, 10s));
}

TEST(TCPFlow, AnIdleConnectionHoldsNoBuffers) {
  const auto t = Families()[1].second;
  TCPPair p({}, {});
  ASSERT_TRUE(p.Connect(t));
  p.fa.to_write = 300000;
  p.fb.to_write = 300000;
  p.fa.seed = 1;
  p.fb.seed = 2;
  ASSERT_TRUE(p.link.Run([&] { return p.fa.read == 300000 && p.fb.read == 300000; }, 10s));
  p.link.Run([] { return false; }, 1s);
  EXPECT_EQ(p.a.usage().data_chunks, 0u);
  EXPECT_EQ(p.b.usage().data_chunks, 0u);
  EXPECT_FALSE(p.a.NextWake());  // and no timer runs
  EXPECT_FALSE(p.b.NextWake());
}

}  // namespace
}  // namespace vantrel::netstack
