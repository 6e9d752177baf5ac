// The association's instruments on the core, on virtual time: chunk counters by kind, oversized
// packets, the send-stall histogram, the send-state snapshot and the head-of-line duplicate.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using base::Time;
using namespace std::chrono_literals;

// Start-up chunks count as other; one packet with DATA, SACK and HEARTBEAT raises each of its
// kinds by one even when a chunk fails its check; a damaged packet counts as bad.
TEST(Instruments, ChunkCounters) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  EXPECT_EQ(a.core->wireCounts().ChunksOther, 2u);  // INIT ACK, COOKIE ACK
  EXPECT_EQ(b.core->wireCounts().ChunksOther, 2u);  // INIT, COOKIE ECHO

  auto data = std::make_shared<ChunkPayloadData>();
  data->tsn = a.core->myNextTSN();
  data->beginningFragment = data->endingFragment = true;
  data->userData = Bytes::Copy(std::vector<uint8_t>{1, 2, 3});
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = b.core->myNextTSN() - 1;
  sack->advertisedReceiverWindowCredit = 1 << 20;
  auto hb = std::make_shared<ChunkHeartbeat>();
  hb->params.push_back(std::make_shared<ParamHeartbeatInfo>());
  auto empty_data = std::make_shared<ChunkPayloadData>();  // fails its check: no user data
  empty_data->tsn = data->tsn + 1;
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = b.core->myVerificationTag();
  p.chunks = {data, sack, hb, empty_data};
  auto raw = p.Marshal(true);
  ASSERT_TRUE(raw);
  ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(*raw), clock.Now()));
  WireCounts w = b.core->wireCounts();
  EXPECT_EQ(w.ChunksDATA, 2u);
  EXPECT_EQ(w.ChunksSACK, 1u);
  EXPECT_EQ(w.ChunksHeartbeat, 1u);
  EXPECT_EQ(w.ChunksOther, 2u);
  EXPECT_EQ(w.PacketsRecv, 3u);

  (*raw)[20] ^= 0xFF;  // checksum no longer matches
  ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(*raw), clock.Now()));
  EXPECT_EQ(b.core->wireCounts().BadPackets, 1u);
  EXPECT_EQ(b.core->wireCounts().ChunksDATA, 2u);
}

// A packet of exactly the MTU is not oversized; one byte more is, with the type of its first
// chunk and the longest length kept.
TEST(Instruments, OversizedPackets) {
  End a("a");
  uint32_t mtu = a.core->mtu();
  std::vector<uint8_t> pkt(mtu, 0);
  a.core->noteOutboundSize(pkt);
  EXPECT_EQ(a.core->wireCounts().Oversized, 0u);
  pkt.resize(mtu + 10);
  pkt[12] = ctPayloadData;
  a.core->noteOutboundSize(pkt);
  pkt.resize(mtu + 1);
  pkt[12] = ctSack;
  a.core->noteOutboundSize(pkt);
  WireCounts w = a.core->wireCounts();
  EXPECT_EQ(w.Oversized, 2u);
  EXPECT_EQ(w.OversizedMax, mtu + 10u);
  EXPECT_EQ(w.OversizedLast, ctSack);
}

// Data sent into an idle association and acknowledged after a wait lands in the bucket of that
// wait; with nothing left in flight the wait closes.
TEST(Instruments, SendStallBuckets) {
  struct Case {
    base::Duration wait;
    size_t bucket;
  } cases[] = {{300ms, 0}, {999ms, 0}, {1s, 1}, {4999ms, 2}, {10s, 4}, {59999ms, 5}, {60s, 6},
               {90s, 6}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::Sprintf("%v", tc.wait));
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    uint8_t x[100] = {};
    ASSERT_TRUE(s->Write(x));
    auto data = a.core->gatherOutbound(clock.Now()).packets;
    EXPECT_EQ(a.core->sendStall(clock.Now() + 250ms).Now, 250ms);
    for (auto& p : data) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
    b.core->handleTimers(clock.Now() + 200ms);  // the delayed SACK
    auto sack = b.core->gatherOutbound(clock.Now()).packets;
    ASSERT_EQ(sack.size(), 1u);
    clock.Advance(tc.wait);
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(sack[0])), clock.Now()));
    SendStall st = a.core->sendStall(clock.Now());
    for (size_t i = 0; i < sendStallBuckets; i++) EXPECT_EQ(st.Buckets[i], i == tc.bucket ? 1u : 0u);
    EXPECT_EQ(st.Longest, tc.wait);
    EXPECT_EQ(st.Now, 0s);
  }
}

// The snapshot of an idle sender has no oldest chunk; with one chunk out for 1.5 ms its age is
// 1.5 ms and the rest follows the sender's state.
TEST(Instruments, SendState) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  SendState idle = a.core->sendState(clock.Now());
  EXPECT_EQ(idle.State, "Established");
  EXPECT_EQ(idle.OldestTSN, 0u);
  EXPECT_EQ(idle.OldestBytes, 0);
  EXPECT_EQ(idle.OldestSends, 0u);
  EXPECT_FALSE(idle.OldestAbandoned);
  EXPECT_EQ(idle.OldestAgeMS, 0);
  EXPECT_EQ(idle.NextTSN, a.core->myNextTSN());
  EXPECT_EQ(idle.CumTSNAck, idle.NextTSN - 1);
  EXPECT_EQ(idle.RecvCumTSN, b.core->myNextTSN() - 1);

  auto s = a.Open(1);
  uint8_t x[100] = {}, y[70] = {};
  ASSERT_TRUE(s->Write(x));
  (void)a.core->gatherOutbound(clock.Now());
  ASSERT_TRUE(s->Write(y));  // waits: nothing new goes before the pass
  clock.Advance(1500us);
  SendState st = a.core->sendState(clock.Now());
  EXPECT_EQ(st.Inflight, 1);
  EXPECT_EQ(st.InflightBytes, 100);
  EXPECT_EQ(st.Pending, 70);
  EXPECT_EQ(st.OldestTSN, idle.NextTSN);
  EXPECT_EQ(st.OldestBytes, 100);
  EXPECT_EQ(st.OldestSends, 1u);
  EXPECT_DOUBLE_EQ(st.OldestAgeMS, 1.5);
  EXPECT_EQ(st.RTOMS, a.core->rto());
  EXPECT_EQ(st.CWND, a.core->cwnd());
}

// With the head-of-line duplicate on, the chunk blocking the cumulative ack goes twice in each
// pass from its third transmission on; the chunk behind it never does; with the option off
// nothing is duplicated.
TEST(Instruments, HeadOfLineDuplicate) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    base::VirtualClock clock;
    Config cfg;
    cfg.HOLDuplicate = on;
    cfg.RTOMax = 1000;
    End a("a", cfg), b("b");
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    uint8_t x[100] = {};
    ASSERT_TRUE(s->Write(x));
    ASSERT_TRUE(s->Write(x));
    uint32_t head = a.core->myNextTSN();
    (void)a.core->gatherOutbound(clock.Now());  // first transmission, lost
    for (uint32_t sends = 2; sends <= 5; sends++) {
      clock.Advance(1s);
      a.core->handleTimers(clock.Now());
      std::map<uint32_t, int> copies;
      for (const auto& p : a.Out(clock.Now())) {
        for (const auto& c : p.chunks) {
          if (c->typ == ctPayloadData || c->typ == ctIData) copies[static_cast<ChunkPayloadData&>(*c).tsn]++;
        }
      }
      EXPECT_EQ(copies[head], on && sends >= 3 ? 2 : 1) << sends;
      EXPECT_EQ(copies[head + 1], 1) << sends;
      EXPECT_EQ(a.core->inflightQueue().get(head)->nSent, sends);
    }
    EXPECT_EQ(a.core->holDuplicates(), on ? 3u : 0u);
  }
}

}  // namespace
}  // namespace vantrel::sctp
