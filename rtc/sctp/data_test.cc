// The data path on the association core, driven directly on virtual time: messages end to end
// through loss and reordering, the acknowledgement rules, SACK processing and its checks,
// retransmission, partial reliability, the receive window and the stream API.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/io.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/serial.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using base::Time;
using namespace std::chrono_literals;

// Two cores joined by a link that loses, reorders and delays nothing else; time moves by `tick`
// per round, and both cores' timers run.
struct Link {
  Link(End& a, End& b, base::VirtualClock& clock, double loss = 0, bool reorder = false)
      : a(a), b(b), clock(clock), loss(loss), reorder(reorder) {}
  End& a;
  End& b;
  base::VirtualClock& clock;
  double loss;
  bool reorder;
  std::mt19937 rng{7};
  size_t moved_ab = 0, moved_ba = 0, dropped = 0;
  // Packets from a to b (and b to a) held back to arrive one round late.
  std::vector<std::vector<uint8_t>> late_ab, late_ba;

  void Carry(std::vector<std::vector<uint8_t>>& pkts, std::vector<std::vector<uint8_t>>& late,
             End& to, size_t& moved) {
    std::vector<std::vector<uint8_t>> now_pkts = std::move(late);
    late.clear();
    for (auto& p : pkts) {
      if (loss > 0 && std::uniform_real_distribution<>(0, 1)(rng) < loss) {
        dropped++;
        continue;
      }
      if (reorder && std::uniform_int_distribution<>(0, 9)(rng) == 0) {
        late.push_back(std::move(p));
        continue;
      }
      now_pkts.push_back(std::move(p));
    }
    for (auto& p : now_pkts) {
      (void)to.core->handleInbound(Bytes::Own(std::move(p)), clock.Now());
      moved++;
    }
  }

  // One round: both sides send, the link carries, then time moves.
  void Round(base::Duration tick = 1ms) {
    Outbound oa = a.core->gatherOutbound(clock.Now());
    Outbound ob = b.core->gatherOutbound(clock.Now());
    Carry(oa.packets, late_ab, b, moved_ab);
    Carry(ob.packets, late_ba, a, moved_ba);
    a.Releases();
    b.Releases();
    clock.Advance(tick);
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
  }
};

std::vector<uint8_t> Message(size_t n, uint32_t seed) {
  std::vector<uint8_t> m(n);
  std::mt19937 r(seed);
  for (auto& x : m) x = static_cast<uint8_t>(r());
  return m;
}

// Reads every complete message of a stream now.
std::vector<std::vector<uint8_t>> Drain(Stream& s) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(70000);
  while (s.readable()) {
    auto r = s.ReadSCTP(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    out.emplace_back(buf.begin(), buf.begin() + r.n);
  }
  return out;
}

Config WithInterleaving(bool on) {
  Config c;
  c.enableInterleaving = on;
  c.enableInterleavingSet = true;
  return c;
}

// Messages of many sizes on one stream through loss and reordering arrive whole, in order for
// an ordered stream, exactly once; with DATA and I-DATA, and TSNs that wrap past 2^32.
TEST(Data, TransferThroughLossAndReordering) {
  struct Case {
    bool idata, unordered;
    double loss;
    uint32_t tsn;
  } cases[] = {
      {false, false, 0.0, 1000},     {false, false, 0.08, 0xFFFFFF00}, {true, false, 0.08, 77},
      {false, true, 0.08, 0xFFFFFFF0}, {true, true, 0.08, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::Sprintf("idata=%v unordered=%v loss=%v", tc.idata, tc.unordered, tc.loss));
    base::VirtualClock clock;
    End a("a", WithInterleaving(tc.idata), tc.tsn), b("b", WithInterleaving(tc.idata), tc.tsn + 9);
    Establish(a, b, clock.Now());
    auto s = a.Open(3);
    s->SetReliabilityParams(tc.unordered, ReliabilityTypeReliable, 0);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t n : {1, 1160, 1161, 3000, 65536, 500, 20000, 7}) {
      sent.push_back(Message(n, static_cast<uint32_t>(n)));
      ASSERT_TRUE(s->Write(sent.back()));
    }
    EXPECT_EQ(s->BufferedAmount(), 1 + 1160 + 1161 + 3000 + 65536 + 500 + 20000 + 7u);
    Link link{a, b, clock, tc.loss, tc.loss > 0};
    link.rng.seed(tc.tsn);
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 20000 && got.size() < sent.size(); i++) {
      link.Round(5ms);
      if (!b.accepted.empty()) {
        for (auto& m : Drain(*b.accepted[0])) got.push_back(std::move(m));
      }
    }
    ASSERT_EQ(got.size(), sent.size());
    if (tc.unordered) {
      std::sort(got.begin(), got.end());
      std::sort(sent.begin(), sent.end());
    }
    EXPECT_EQ(got, sent);
    // The tail can wait out a backed-off T3-rtx when its retransmissions are lost too.
    for (int i = 0; i < 2000 && a.core->inflightCount() > 0; i++) link.Round(5ms);
    EXPECT_EQ(a.core->inflightCount(), 0u);
    EXPECT_EQ(s->BufferedAmount(), 0u);
    EXPECT_EQ(b.core->getMyReceiverWindowCredit(), initialRecvBufSize);
    if (tc.loss > 0) {
      EXPECT_GT(link.dropped, 0u) << link.moved_ab << " " << link.moved_ba;
    }
  }
}

// Messages on several streams with I-DATA interleave under weighted fair queueing and all
// arrive.
TEST(Data, StreamsInterleaveWithIData) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  std::vector<std::shared_ptr<Stream>> ss;
  for (uint16_t si = 0; si < 4; si++) {
    ss.push_back(a.Open(si));
    ASSERT_TRUE(ss.back()->Write(Message(30000, si)));
  }
  Link link{a, b, clock};
  // The first window of data (three chunks) carries fragments of three streams, not one message
  // after another.
  link.Round();
  std::set<uint16_t> streams_in_flight;
  for (size_t i = 0; i < a.core->inflightQueue().size(); i++) {
    streams_in_flight.insert(a.core->inflightQueue().at(i)->streamIdentifier);
  }
  EXPECT_EQ(a.core->inflightQueue().size(), 3u);
  EXPECT_EQ(streams_in_flight.size(), 3u);
  for (int i = 0; i < 2000; i++) link.Round();
  ASSERT_EQ(b.accepted.size(), 4u);
  for (auto& s : b.accepted) {
    auto got = Drain(*s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Message(30000, s->StreamIdentifier()));
  }
}

// The acknowledgement rules: a lone packet is acknowledged after 200 ms, a second one at once,
// and while a TSN is missing every packet asks for a SACK at once, with its gap blocks.
TEST(Data, AckRules) {
  base::VirtualClock clock;
  End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  uint8_t x[100] = {};
  auto send_one = [&] {
    EXPECT_TRUE(s->Write(x));
    auto out = a.core->gatherOutbound(clock.Now());
    EXPECT_EQ(out.packets.size(), 1u);
    return std::move(out.packets[0]);
  };
  auto sacks = [&] {
    std::vector<std::shared_ptr<ChunkSelectiveAck>> r;
    for (auto& p : b.Out(clock.Now())) {
      for (auto& c : p.chunks) {
        if (c->typ == ctSack) r.push_back(std::static_pointer_cast<ChunkSelectiveAck>(c));
      }
    }
    return r;
  };
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(send_one()), clock.Now()));
  EXPECT_TRUE(sacks().empty());
  EXPECT_TRUE(b.core->ackTimer().isRunning());
  clock.Advance(199ms);
  b.core->handleTimers(clock.Now());
  EXPECT_TRUE(sacks().empty());
  clock.Advance(1ms);
  b.core->handleTimers(clock.Now());
  EXPECT_EQ(sacks().size(), 1u);
  EXPECT_EQ(b.core->stats().nAckTimeouts.load(), 1u);

  // Two packets 50 ms apart: the second is acknowledged at once and the timer stops.
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(send_one()), clock.Now()));
  clock.Advance(50ms);
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(send_one()), clock.Now()));
  EXPECT_EQ(sacks().size(), 1u);
  EXPECT_FALSE(b.core->ackTimer().isRunning());

  // One lost, then three arrive: each SACK at once with a growing gap block.
  uint32_t cum = b.core->payloadQueue().getcumulativeTSN();
  (void)send_one();
  for (uint16_t end : {2, 3, 4}) {
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(send_one()), clock.Now()));
    auto r = sacks();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->cumulativeTSNAck, cum);
    ASSERT_EQ(r[0]->gapAckBlocks.size(), 1u);
    EXPECT_EQ(r[0]->gapAckBlocks[0].start, 2);
    EXPECT_EQ(r[0]->gapAckBlocks[0].end, end);
  }
  // A duplicate is reported once.
  auto dup = send_one();
  ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(dup), clock.Now()));
  (void)sacks();
  ASSERT_FALSE(b.core->handleInbound(Bytes::Copy(dup), clock.Now()));
  auto r = sacks();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->duplicateTSN.size(), 1u);
  EXPECT_EQ(b.core->stats().nDupDATAs.load(), 1u);
}

TEST(Data, EverySecondPacketIsAcknowledgedWhenPacketsArriveInABatch) {
  // The read loop handles a batch of datagrams before the write loop runs: the SACK owed for
  // every second packet is built as that packet ends, not one for the whole batch.
  base::VirtualClock clock;
  End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  uint8_t x[100] = {};
  std::vector<std::vector<uint8_t>> batch;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(s->Write(x));
    auto out = a.core->gatherOutbound(clock.Now());
    ASSERT_EQ(out.packets.size(), 1u);
    batch.push_back(std::move(out.packets[0]));
  }
  uint32_t cum = b.core->payloadQueue().getcumulativeTSN();
  for (auto& p : batch) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  std::vector<uint32_t> acked;
  for (auto& p : b.Out(clock.Now())) {
    for (auto& c : p.chunks) {
      ASSERT_EQ(c->typ, ctSack);
      acked.push_back(static_cast<ChunkSelectiveAck&>(*c).cumulativeTSNAck);
    }
  }
  EXPECT_EQ(acked, (std::vector<uint32_t>{cum + 2, cum + 4}));
  EXPECT_EQ(b.core->stats().nSACKsSent.load(), 2u);
  // The fifth waits for the delayed-ack timer, as a lone packet does.
  EXPECT_TRUE(b.core->ackTimer().isRunning());
  clock.Advance(200ms);
  b.core->handleTimers(clock.Now());
  auto last = b.Out(clock.Now());
  ASSERT_EQ(Types(last), std::vector<ChunkType>{ctSack});
  EXPECT_EQ(static_cast<ChunkSelectiveAck&>(*last[0].chunks[0]).cumulativeTSNAck, cum + 5);
}

TEST(Data, SackTrimmedToMTU) {
  struct Case {
    size_t gaps, dups, want_gaps, want_dups;
    uint64_t counts;
  } cases[] = {{300, 0, 290, 0, 1}, {200, 100, 200, 90, 1}, {300, 5, 290, 0, 2}, {10, 10, 10, 10, 0}};
  for (const auto& c : cases) {
    End a("a");
    ChunkSelectiveAck sack;
    sack.gapAckBlocks.resize(c.gaps);
    sack.duplicateTSN.resize(c.dups);
    a.core->fitSackToMTU(sack);
    EXPECT_EQ(sack.gapAckBlocks.size(), c.want_gaps);
    EXPECT_EQ(sack.duplicateTSN.size(), c.want_dups);
    EXPECT_EQ(a.core->sackTrimmed(), c.counts);
  }
}

// Sends `n` messages of 100 bytes from a and loses them; returns a's first TSN.
uint32_t SendLost(End& a, std::shared_ptr<Stream> s, int n, Time now) {
  uint32_t first = a.core->myNextTSN();
  uint8_t x[100] = {};
  for (int i = 0; i < n; i++) EXPECT_TRUE(s->Write(x));
  (void)a.core->gatherOutbound(now);
  return first;
}

std::vector<uint8_t> SackPacket(End& from, uint32_t cum, std::vector<GapAckBlock> gaps,
                                uint32_t a_rwnd = 1 << 20) {
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = cum;
  sack->advertisedReceiverWindowCredit = a_rwnd;
  sack->gapAckBlocks = std::move(gaps);
  return Single(from, sack);
}

// A SACK naming a TSN that is not in flight changes nothing, so later SACKs still apply.
TEST(Data, SackNamingUnknownTSNChangesNothing) {
  base::VirtualClock clock;
  End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  Config big;
  auto s = a.Open(1);
  uint32_t first = SendLost(a, s, 3, clock.Now());
  ASSERT_EQ(a.core->inflightCount(), 3u);
  uint32_t ack_point = a.core->cumulativeTSNAckPoint();
  struct Bad {
    uint32_t cum;
    std::vector<GapAckBlock> gaps;
  } bad[] = {
      {first + 1, {{1, 5}}},   // the gap runs past what is in flight
      {first + 3, {}},         // cumulative beyond the last TSN sent
      {first, {{0, 1}}},       // a gap block naming the cumulative TSN itself
  };
  for (const auto& c : bad) {
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(SackPacket(b, c.cum, c.gaps)), clock.Now()));
    EXPECT_EQ(a.core->inflightCount(), 3u);
    EXPECT_EQ(a.core->cumulativeTSNAckPoint(), ack_point);
    EXPECT_FALSE(a.core->inflightQueue().get(first + 1)->acked);
  }
  EXPECT_TRUE(a.Logged(base::Sprintf("Failed to handle chunk: requested non-existent TSN: %d",
                                     first + 3)));
  EXPECT_TRUE(a.Logged(
      base::Sprintf("Failed to handle chunk: unable to be popped from inflight queue TSN: %d",
                    first + 3)));
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(SackPacket(b, first + 2, {})), clock.Now()));
  EXPECT_EQ(a.core->inflightCount(), 0u);
  a.Releases();
  EXPECT_EQ(s->BufferedAmount(), 0u);
}

// SACKs that repeat, grow, merge, drop and shift their gap blocks acknowledge each TSN exactly
// once: the in-flight bytes and the stream's buffered amount follow the TSNs acknowledged so far,
// whatever the previous SACK reported.
TEST(Data, RepeatedGapBlocksAcknowledgeEachTSNOnce) {
  base::VirtualClock clock;
  Config cfg = WithInterleaving(false);
  cfg.MinCwnd = 100000;
  End a("a", cfg), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  constexpr int kN = 20;
  uint32_t first = SendLost(a, s, kN, clock.Now());
  ASSERT_EQ(a.core->inflightCount(), static_cast<size_t>(kN));
  uint32_t cum0 = first - 1;
  struct Step {
    uint32_t cum;  // offset from cum0
    std::vector<GapAckBlock> gaps;
    // Miss indicators of the holes below the highest TSN reported (offset, count).
    std::vector<std::pair<uint32_t, uint32_t>> miss = {};
  } steps[] = {
      {0, {{2, 3}, {6, 8}}, {{1, 1}, {4, 1}, {5, 1}}},
      {0, {{2, 4}, {6, 10}}, {{1, 2}, {5, 2}}},  // both blocks grow
      {0, {{2, 10}}, {{1, 3}}},                  // they merge over TSN 5
      {0, {{4, 12}}},  // 2 and 3 no longer reported: they stay acknowledged
      {0, {{2, 14}}},  // reported again: not counted twice
      {3, {{2, 12}}},  // the cumulative TSN moves into the acknowledged run
      {3, {{2, 12}, {14, 15}}},
      {kN, {}},
  };
  std::set<uint32_t> acked;  // offsets from cum0
  for (const auto& st : steps) {
    ASSERT_FALSE(
        a.core->handleInbound(Bytes::Own(SackPacket(b, cum0 + st.cum, st.gaps)), clock.Now()));
    for (uint32_t off = 1; off <= st.cum; off++) acked.insert(off);
    for (const auto& g : st.gaps) {
      for (uint32_t off = g.start; off <= g.end; off++) acked.insert(st.cum + off);
    }
    uint64_t outstanding = 0;
    for (uint32_t off = st.cum + 1; off <= kN; off++) {
      auto* c = a.core->inflightQueue().get(cum0 + off);
      ASSERT_NE(c, nullptr) << off;
      EXPECT_EQ(c->acked, acked.count(off) > 0) << "cum +" << st.cum << " tsn +" << off;
      if (!acked.count(off)) outstanding += 100;
    }
    EXPECT_EQ(a.core->inflightQueue().getNumBytes(), outstanding) << "cum +" << st.cum;
    for (auto [off, n] : st.miss) {
      EXPECT_EQ(a.core->inflightQueue().get(cum0 + off)->missIndicator, n) << "tsn +" << off;
    }
    a.Releases();
    EXPECT_EQ(s->BufferedAmount(), 100 * (kN - acked.size())) << "cum +" << st.cum;
  }
  EXPECT_EQ(a.core->inflightCount(), 0u);
}

// Three SACKs reporting a TSN missing enter fast recovery once; the chunk goes again once, and
// a fourth SACK counts nothing more.
TEST(Data, FastRetransmitOnce) {
  base::VirtualClock clock;
  End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  Config c;
  auto s = a.Open(1);
  uint32_t first = SendLost(a, s, 6, clock.Now());  // cwnd 4380 takes 6 chunks of 100 bytes
  ASSERT_EQ(a.core->inflightCount(), 6u);
  for (uint16_t end = 1; end <= 4; end++) {
    ASSERT_FALSE(a.core->handleInbound(
        Bytes::Own(SackPacket(b, first - 1, {{2, static_cast<uint16_t>(1 + end)}})), clock.Now()));
    EXPECT_EQ(a.core->inFastRecovery(), end >= 3) << end;
  }
  EXPECT_EQ(a.core->inflightQueue().get(first)->missIndicator, 3u);
  // The exit point is the highest TSN the third SACK reported.
  EXPECT_EQ(a.core->fastRecoverExitPoint(), first + 3);
  auto out = a.Out(clock.Now());
  ASSERT_EQ(out.size(), 1u);
  auto* d = static_cast<ChunkPayloadData*>(out[0].chunks[0].get());
  EXPECT_EQ(d->tsn, first);
  EXPECT_EQ(a.core->stats().nFastRetrans.load(), 1u);
  // Reno without the loss-tolerant rule halves to at least four MTUs.
  EXPECT_EQ(a.core->ssthresh(), 4 * 1191u);
  EXPECT_TRUE(a.Out(clock.Now()).empty());
}

// T3-rtx: 1 s, then doubling to the maximum while nothing is acknowledged; an expiry marks every
// chunk and collapses the window; the first SACK that acknowledges restarts it with the RTO.
TEST(Data, T3RetransmitsEverything) {
  base::VirtualClock clock;
  Config cfg = WithInterleaving(false);
  cfg.RTOMax = 2000;
  End a("a", cfg), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  uint32_t first = SendLost(a, s, 3, clock.Now());
  Time t0 = clock.Now();
  ASSERT_EQ(a.core->nextDeadline(), t0 + 1s);
  clock.Advance(1s);
  a.core->handleTimers(clock.Now());
  EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 1u);
  EXPECT_EQ(a.core->cwnd(), 1191u);
  auto out = a.Out(clock.Now());
  // The window is one MTU now: all three 100-byte chunks fit in it and in one packet.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].chunks.size(), 3u);
  EXPECT_EQ(a.core->timer(timerT3RTX).deadline(), t0 + 3s);
  // The path probe comes first (no RTT measured yet: 100 ms).
  EXPECT_EQ(a.core->nextDeadline(), t0 + 1100ms);
  clock.Advance(2s);
  a.core->handleTimers(clock.Now());
  EXPECT_EQ(a.core->timer(timerT3RTX).deadline(), t0 + 5s);
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(SackPacket(b, first, {})), clock.Now()));
  EXPECT_EQ(a.core->nextDeadline(), clock.Now() + 1s);
}

// After a timeout with the peer's window closed, the chunks below the highest TSN the peer
// reported fill holes, which the peer takes at zero window: they go within the congestion window
// alone. A chunk beyond that TSN is still held to the peer's window, and without any report only
// the first chunk goes, as a zero-window probe.
TEST(Data, HoleFillingRetransmissionsIgnoreTheClosedPeerWindow) {
  struct Case {
    const char* name;
    size_t len;
    std::vector<GapAckBlock> gaps;  // after TSN first - 1
    uint32_t a_rwnd;
    std::vector<uint32_t> want;  // offsets from the first TSN
  };
  const std::vector<GapAckBlock> holes = {{3, 4}, {7, 7}};  // first+2..3 and first+6 arrived
  const Case cases[] = {
      {"holes at zero window", 100, holes, 0, {0, 1, 4, 5}},
      {"holes and the tail with an open window", 100, holes, 1 << 20, {0, 1, 4, 5, 7}},
      // Four 500-byte holes against a congestion window of one MTU after the timeout.
      {"holes beyond the congestion window", 500, holes, 0, {0, 1}},
      {"nothing reported at zero window", 100, {}, 0, {0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::VirtualClock clock;
    End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    uint32_t first = a.core->myNextTSN();
    for (int i = 0; i < 8; i++) ASSERT_TRUE(s->Write(Message(tc.len, i)));
    (void)a.core->gatherOutbound(clock.Now());
    ASSERT_EQ(a.core->inflightCount(), 8u);
    clock.Advance(10ms);
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(SackPacket(b, first - 1, tc.gaps, tc.a_rwnd)),
                                       clock.Now()));
    clock.Advance(1s);
    a.core->handleTimers(clock.Now());
    ASSERT_EQ(a.core->stats().nT3Timeouts.load(), 1u);
    ASSERT_EQ(a.core->cwnd(), 1191u);
    std::vector<uint32_t> sent;
    for (const auto& p : a.Out(clock.Now())) {
      for (const auto& c : p.chunks) {
        if (auto* d = dynamic_cast<ChunkPayloadData*>(c.get())) sent.push_back(d->tsn - first);
      }
    }
    EXPECT_EQ(sent, tc.want);
  }
}

// Partial reliability: a stream that allows no retransmission abandons each message at its
// first transmission; after a loss the FORWARD TSN skips it and later messages are delivered.
TEST(Data, AbandonedMessagesAreSkipped) {
  for (bool idata : {false, true}) {
    SCOPED_TRACE(idata ? "I-FORWARD-TSN" : "FORWARD TSN");
    base::VirtualClock clock;
    End a("a", WithInterleaving(idata)), b("b", WithInterleaving(idata));
    Establish(a, b, clock.Now());
    auto s = a.Open(2);
    s->SetReliabilityParams(false, ReliabilityTypeRexmit, 0);
    auto lost = Message(3000, 1);
    ASSERT_TRUE(s->Write(lost));
    (void)a.core->gatherOutbound(clock.Now());  // lost
    // A DCEP message on the same stream is never abandoned.
    auto dcep = Message(10, 2);
    ASSERT_TRUE(s->WriteSCTP(dcep, PayloadTypeWebRTCDCEP));
    auto kept = Message(50, 3);
    ASSERT_TRUE(s->Write(kept));
    Link link{a, b, clock};
    for (int i = 0; i < 3000 && a.core->inflightCount() > 0; i++) link.Round(10ms);
    ASSERT_EQ(b.accepted.size(), 1u);
    auto got = Drain(*b.accepted[0]);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], dcep);
    EXPECT_EQ(got[1], kept);
    EXPECT_EQ(a.core->inflightCount(), 0u);
  }
}

TEST(Data, ForwardTSNBuiltFromAbandonedRange) {
  // Ack point 10, advanced point 14: TSNs 11 and 12 are messages 7 and 8 of stream 1, 13 and 14
  // the two fragments of message 3 of stream 2.
  base::VirtualClock clock;
  End a("a", WithInterleaving(false), 11), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s1 = a.Open(1);
  auto s2 = a.Open(2);
  auto wp = a.core->writeParams();
  for (int i = 0; i < 7; i++) (void)s1->packetize(Message(1, 1), 53, wp);
  for (int i = 0; i < 3; i++) (void)s2->packetize(Message(1, 1), 53, wp);
  for (auto* s : {s1.get(), s2.get()}) s->SetReliabilityParams(false, ReliabilityTypeRexmit, 0);
  ASSERT_TRUE(s1->Write(Message(10, 1)));
  ASSERT_TRUE(s1->Write(Message(10, 2)));
  ASSERT_TRUE(s2->Write(Message(2000, 3)));
  (void)a.core->gatherOutbound(clock.Now());
  ASSERT_EQ(a.core->myNextTSN(), 15u);
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(SackPacket(b, 10, {})), clock.Now()));
  EXPECT_EQ(a.core->advancedPeerTSNAckPoint(), 14u);
  auto out = a.Out(clock.Now());
  ASSERT_EQ(Types(out), std::vector<ChunkType>{ctForwardTSN});
  auto fwd = std::static_pointer_cast<ChunkForwardTSN>(out[0].chunks[0]);
  EXPECT_EQ(fwd->newCumulativeTSN, 14u);
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  for (auto& e : fwd->streams) entries.emplace_back(e.identifier, e.sequence);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 8}, {2, 3}}));
  // The flag is one-shot: with nothing more abandoned, no second FORWARD TSN.
  EXPECT_TRUE(a.Out(clock.Now()).empty());
}

// The receive window: the last TSN of the window is taken, one beyond is dropped and answered
// at once; gap blocks over 5, 7 and 8 after 4.
TEST(Data, ReceiveWindowEdges) {
  ReceivePayloadQueue q(8448);
  q.init(0xFFFFFFFF - 100);
  uint32_t cum = q.getcumulativeTSN();
  EXPECT_TRUE(q.canPush(cum + 8448));
  EXPECT_FALSE(q.canPush(cum + 8449));
  EXPECT_FALSE(q.push(cum + 8449));
  EXPECT_TRUE(q.popDuplicates().empty());
  EXPECT_TRUE(q.push(cum + 8448));
  EXPECT_EQ(q.tailTSN(), cum + 8448);
  q.advanceCumulativeTSN(cum + 8448);
  EXPECT_EQ(q.size(), 0u);

  ReceivePayloadQueue g(2048);
  g.init(4);
  for (uint32_t t : {5u, 7u, 8u}) EXPECT_TRUE(g.push(t));
  while (g.pop()) {
  }
  EXPECT_EQ(g.getcumulativeTSN(), 5u);
  auto blocks = g.getGapAckBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, 2);
  EXPECT_EQ(blocks[0].end, 3);
  EXPECT_EQ(g.getGapAckBlocksString(), "cumTSN=5,2-3");
  EXPECT_FALSE(g.push(5));
  EXPECT_EQ(g.popDuplicates(), std::vector<uint32_t>{5});
  // Many blocks across word boundaries.
  ReceivePayloadQueue w(2048);
  w.init(100);
  for (uint32_t t = 102; t < 400; t += 3) w.push(t);
  auto many = w.getGapAckBlocks();
  ASSERT_EQ(many.size(), 100u);
  EXPECT_EQ(many[5].start, 17);
  EXPECT_EQ(many.back().end, 299);
}

// With the receive buffer full, new data is dropped but a chunk filling a hole, the first or a
// later one, is taken and the cumulative TSN jumps over what was held behind it.
TEST(Data, FullReceiveBufferStillFillsHoles) {
  base::VirtualClock clock;
  Config small = WithInterleaving(false);
  small.MaxReceiveBufferSize = 4000;
  End a("a", WithInterleaving(false)), b("b", small);
  Establish(a, b, clock.Now());
  uint32_t cum = b.core->payloadQueue().getcumulativeTSN();
  auto data = [&](uint32_t tsn, uint16_t ssn, size_t n) {
    auto d = std::make_shared<ChunkPayloadData>();
    d->tsn = tsn;
    d->streamIdentifier = 1;
    d->streamSequenceNumber = ssn;
    d->beginningFragment = d->endingFragment = true;
    d->userData = Bytes::Own(std::vector<uint8_t>(n, 1));
    return Bytes::Own(Single(a, d));
  };
  // cum+2..cum+4 fill the buffer (3 × 1400 > 4000); cum+5 is refused; cum+1 fills the hole.
  for (uint32_t i = 2; i <= 5; i++) ASSERT_FALSE(b.core->handleInbound(data(cum + i, i - 1, 1400), clock.Now()));
  EXPECT_EQ(b.core->getMyReceiverWindowCredit(), 0u);
  EXPECT_FALSE(b.core->payloadQueue().hasChunk(cum + 5));
  ASSERT_FALSE(b.core->handleInbound(data(cum + 1, 0, 1400), clock.Now()));
  EXPECT_EQ(b.core->payloadQueue().getcumulativeTSN(), cum + 4);
  ASSERT_EQ(b.accepted.size(), 1u);
  EXPECT_EQ(Drain(*b.accepted[0]).size(), 4u);
  EXPECT_EQ(b.core->getMyReceiverWindowCredit(), 4000u);
  // A hole that is not next to the cumulative TSN is filled at zero window too (the sender sends
  // such a chunk within its congestion window alone): holes at cum+5 and cum+7, while cum+6,
  // cum+8 and cum+9 fill the buffer.
  auto at = [&](uint32_t i) { return data(cum + i, static_cast<uint16_t>(i - 1), 1400); };
  for (uint32_t i : {6u, 8u, 9u}) ASSERT_FALSE(b.core->handleInbound(at(i), clock.Now()));
  EXPECT_EQ(b.core->getMyReceiverWindowCredit(), 0u);
  ASSERT_FALSE(b.core->handleInbound(at(7), clock.Now()));
  EXPECT_TRUE(b.core->payloadQueue().hasChunk(cum + 7));
  ASSERT_FALSE(b.core->handleInbound(at(10), clock.Now()));
  EXPECT_FALSE(b.core->payloadQueue().hasChunk(cum + 10));
  ASSERT_FALSE(b.core->handleInbound(at(5), clock.Now()));
  EXPECT_EQ(b.core->payloadQueue().getcumulativeTSN(), cum + 9);
  EXPECT_EQ(Drain(*b.accepted[0]).size(), 5u);
}

// Incomplete unordered messages whose last fragments are lost may together fill the receive
// buffer while each fits: every chunk is stored while credit is left (the ninth 1160-byte first
// fragment with 720 bytes of credit), the lost fragments fill holes once the buffer is full, and
// every message is delivered.
TEST(Data, IncompleteUnorderedMessagesFillTheBufferTogether) {
  base::VirtualClock clock;
  Config small = WithInterleaving(false);
  small.MaxReceiveBufferSize = 10000;
  End a("a", WithInterleaving(false)), b("b", small);
  Establish(a, b, clock.Now());
  uint32_t cum = b.core->payloadQueue().getcumulativeTSN();
  // Message i is TSN cum + 2i + 1 (1160 bytes, B) and cum + 2i + 2 (10 bytes, E).
  auto frag = [&](int i, bool first) {
    auto d = std::make_shared<ChunkPayloadData>();
    d->tsn = cum + 2 * i + (first ? 1 : 2);
    d->streamIdentifier = 1;
    d->unordered = true;
    d->beginningFragment = first;
    d->endingFragment = !first;
    d->userData = Bytes::Own(std::vector<uint8_t>(first ? 1160 : 10, static_cast<uint8_t>(i)));
    return Bytes::Own(Single(a, d));
  };
  for (int i = 0; i < 9; i++) {
    if (i == 8) { EXPECT_EQ(b.core->getMyReceiverWindowCredit(), 720u); }
    ASSERT_FALSE(b.core->handleInbound(frag(i, true), clock.Now()));
    ASSERT_EQ(b.core->state(), established) << "first fragment " << i;
  }
  EXPECT_EQ(b.core->getMyReceiverWindowCredit(), 0u);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(b.core->handleInbound(frag(i, false), clock.Now()));
  ASSERT_EQ(b.accepted.size(), 1u);
  auto got = Drain(*b.accepted[0]);
  ASSERT_FALSE(b.core->handleInbound(frag(8, false), clock.Now()));
  for (auto& m : Drain(*b.accepted[0])) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), 9u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].size(), 1170u);
    EXPECT_EQ(got[i][0], i);
  }
  EXPECT_EQ(b.core->state(), established);
  EXPECT_EQ(b.core->payloadQueue().getcumulativeTSN(), cum + 18);
}

// An incomplete message that would outgrow the receive buffer can never complete: the
// association aborts instead of stalling every stream behind it.
TEST(Data, OversizedIncompleteMessageAborts) {
  for (auto [idata, unordered] : {std::pair{false, false}, {false, true}, {true, false},
                                  {true, true}}) {
    SCOPED_TRACE(base::Sprintf("idata=%v unordered=%v", idata, unordered));
    base::VirtualClock clock;
    Config small = WithInterleaving(idata);
    small.MaxReceiveBufferSize = 3000;
    End a("a", WithInterleaving(idata)), b("b", small);
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    s->SetReliabilityParams(unordered, ReliabilityTypeReliable, 0);
    ASSERT_TRUE(s->Write(Message(5000, 1)));
    Link link{a, b, clock};
    for (int i = 0; i < 20 && b.core->state() == established; i++) link.Round();
    EXPECT_TRUE(b.Logged("[b] protocol violation: reassembly queue message larger than the receive "
                         "buffer"));
    EXPECT_EQ(a.core->state(), closed);
  }
}

// DATA while I-DATA is in use (and the reverse) aborts with a protocol violation.
TEST(Data, WrongDataKindAborts) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto d = std::make_shared<ChunkPayloadData>();
  d->tsn = b.core->payloadQueue().getcumulativeTSN() + 1;
  d->beginningFragment = d->endingFragment = true;
  d->userData = Bytes::Copy(std::string_view("x"));
  ASSERT_FALSE(b.core->handleInbound(Bytes::Own(Single(a, d)), clock.Now()));
  EXPECT_TRUE(b.Logged("[b] protocol violation: received DATA with interleaving negotiated"));
}

// The stream API: fragmenting, limits, closing, counters given back, the buffered-amount
// threshold and reads with short buffers and deadlines.
TEST(Data, StreamWrites) {
  for (bool idata : {false, true}) {
    base::VirtualClock clock;
    End a("a", WithInterleaving(idata)), b("b", WithInterleaving(idata));
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    auto wp = a.core->writeParams();
    auto [chunks, unordered] = s->packetize(Message(3000, 1), 53, wp);
    std::vector<size_t> sizes;
    for (auto& c : chunks) sizes.push_back(c->userData.size());
    EXPECT_EQ(sizes, (idata ? std::vector<size_t>{1156, 1156, 688}
                            : std::vector<size_t>{1160, 1160, 680}));
    EXPECT_TRUE(chunks[0]->beginningFragment && !chunks[0]->endingFragment);
    EXPECT_TRUE(chunks[2]->endingFragment && !chunks[2]->beginningFragment);
    EXPECT_EQ(chunks[2]->fragmentSequenceNumber, 2u);
    EXPECT_EQ(chunks[0]->streamSequenceNumber, chunks[2]->streamSequenceNumber);
    EXPECT_EQ(s->BufferedAmount(), 3000u);

    std::vector<uint8_t> max(65536), over(65537);
    EXPECT_TRUE(s->Write(max));
    auto r = s->Write(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "outbound packet larger than maximum message size: 65536");
    EXPECT_TRUE(base::Is(s->Write({}).error(), ErrEmptyMessage));
  }
  // A DCEP message on an unordered stream goes ordered and takes a sequence number.
  base::VirtualClock clock;
  End a("a", WithInterleaving(false)), b("b", WithInterleaving(false));
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  s->SetReliabilityParams(true, ReliabilityTypeReliable, 0);
  auto wp = a.core->writeParams();
  auto [u, un] = s->packetize(Message(10, 1), 53, wp);
  EXPECT_TRUE(un);
  auto [d, dn] = s->packetize(Message(10, 1), PayloadTypeWebRTCDCEP, wp);
  EXPECT_FALSE(dn);
  auto [n, nn] = s->packetize(Message(10, 1), PayloadTypeWebRTCDCEP, wp);
  EXPECT_EQ(n[0]->streamSequenceNumber, d[0]->streamSequenceNumber + 1);
  EXPECT_EQ(d[0]->streamSequenceNumber, u[0]->streamSequenceNumber);

  // A failed write gives back the sequence number and the buffered amount.
  End c("c", WithInterleaving(false));
  c.core->initClient(clock.Now());
  auto cs = c.Open(1);
  auto wr = cs->Write(Message(10, 1));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(base::Is(wr.error(), ErrPayloadDataStateNotExist));
  EXPECT_EQ(wr.error().Message(), "sending payload data in non-established state: state=CookieWait");
  EXPECT_EQ(cs->BufferedAmount(), 0u);
  auto [again, ag] = cs->packetize(Message(10, 1), 53, c.core->writeParams());
  EXPECT_EQ(again[0]->streamSequenceNumber, 0);

  // Closed: writes fail; a second Close sends nothing.
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(s->State(), StreamStateClosing);
  EXPECT_TRUE(base::Is(s->Write(Message(1, 1)).error(), ErrStreamClosed));
  EXPECT_FALSE(s->Close());
  auto out = a.Out(clock.Now());
  ASSERT_EQ(Types(out), std::vector<ChunkType>{ctReconfig});
  EXPECT_EQ(a.core->reconfigs().size(), 1u);
}

TEST(Data, BufferedAmountLowCrossing) {
  End a("a");
  auto s = std::make_shared<Stream>(a.owner, 1, "a", base::Logger(), 0, 0);
  (void)s->packetize(Message(3000, 1), 53, {false, 1160, 65536, false});
  s->SetBufferedAmountLowThreshold(1000);
  int calls = 0;
  s->OnBufferedAmountLow([&] { calls++; });
  s->onBufferReleased(1500);
  EXPECT_EQ(calls, 0);
  s->onBufferReleased(600);
  EXPECT_EQ(calls, 1);
  s->onBufferReleased(900);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->BufferedAmount(), 0u);
  // Threshold 0: called when the last byte goes.
  (void)s->packetize(Message(10, 1), 53, {false, 1160, 65536, false});
  s->SetBufferedAmountLowThreshold(0);
  s->onBufferReleased(10);
  EXPECT_EQ(calls, 2);
}

// Two established ends and a stream from a to b that b has accepted with its first message, m.
// Reads msgs from rs one by one, each whole and in order, into a buffer of buf_size bytes;
// nothing is left after them.
void ReadInOrder(Stream& rs, const std::vector<std::vector<uint8_t>>& msgs, size_t buf_size) {
  std::vector<uint8_t> buf(buf_size);
  for (const auto& m : msgs) {
    auto r = rs.ReadSCTP(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.n, m.size());
    EXPECT_TRUE(std::equal(m.begin(), m.end(), buf.begin()));
  }
  EXPECT_FALSE(rs.ReadReady());
}

struct AcceptedStream {
  explicit AcceptedStream(bool interleaving = false)
      : a("a", WithInterleaving(interleaving)), b("b", WithInterleaving(interleaving)) {
    Establish(a, b, clock.Now());
    s = a.Open(4);
  }
  // Carries what the ends have to send, and the answers, over ten rounds.
  void Carry() {
    for (int i = 0; i < 10; i++) link.Round();
  }
  // Writes m on s and carries it; b's stream, accepted by then.
  Stream* Accept() {
    if (!s->Write(m)) return nullptr;
    Carry();
    return b.accepted.size() == 1 ? b.accepted[0].get() : nullptr;
  }
  // Accept, then b reads the first message; null if either fails.
  Stream* AcceptAndReadFirst() {
    Stream* rs = Accept();
    std::vector<uint8_t> first(4096);
    return rs && !rs->ReadSCTP(first).err ? rs : nullptr;
  }

  base::VirtualClock clock;
  End a, b;
  Link link{a, b, clock};
  std::shared_ptr<Stream> s;
  std::vector<uint8_t> m = Message(3000, 9);
};

TEST(Data, StreamReads) {
  AcceptedStream f;
  Stream* accepted = f.Accept();
  ASSERT_NE(accepted, nullptr);
  Stream& rs = *accepted;
  std::vector<uint8_t> small(1000), big(4096);
  auto r = rs.ReadSCTP(small);
  EXPECT_TRUE(base::Is(r.err, errShortBuffer));
  EXPECT_EQ(r.n, 3000u);
  r = rs.ReadSCTP(big);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3000u);
  EXPECT_EQ(r.ppi, PayloadTypeWebRTCBinary);
  EXPECT_TRUE(std::equal(f.m.begin(), f.m.end(), big.begin()));

  // A deadline in the past ends a waiting read; a new deadline of zero lets reads wait again.
  ASSERT_FALSE(rs.SetReadDeadline(f.b.clock.Now() - 1s));
  f.b.clock.Advance(0ms);
  r = rs.ReadSCTP(big);
  EXPECT_TRUE(base::Is(r.err, ErrReadDeadlineExceeded));
  EXPECT_TRUE(base::Is(r.err, base::net::kErrDeadlineExceeded));
  ASSERT_FALSE(rs.SetReadDeadline(Time{}));
  ASSERT_TRUE(f.s->Write(f.m));
  f.Carry();
  r = rs.ReadSCTP(big);
  EXPECT_FALSE(r.err);

  // The association's end: readers get its error after what is left. A read that returns while
  // the error is set, with a message too, cancels the pending read deadline.
  ASSERT_TRUE(f.s->Write(f.m));
  f.Carry();
  ASSERT_FALSE(rs.SetReadDeadline(f.b.clock.Now() + 10s));
  ASSERT_EQ(f.b.clock.PendingTimers(), 1u);
  f.b.core->onReadLoopEnded(base::kEOF);
  EXPECT_FALSE(rs.ReadSCTP(big).err);
  EXPECT_EQ(f.b.clock.PendingTimers(), 0u);
  EXPECT_TRUE(base::Is(rs.ReadSCTP(big).err, base::kEOF));
  EXPECT_EQ(f.b.core->streamCount(), 0u);
}

// Messages written together reach the association in one call and arrive in order, each whole;
// a run holding an empty or oversized message is refused whole, and one the association refuses
// gives back the sequence numbers and the buffered amount it took.
TEST(Data, MessagesWrittenTogether) {
  AcceptedStream f;
  Stream* accepted = f.AcceptAndReadFirst();
  ASSERT_NE(accepted, nullptr);
  Stream& rs = *accepted;
  const std::vector<std::vector<uint8_t>> msgs = {Message(100, 1), Message(1024, 2),
                                                  Message(3000, 3), Message(1, 4)};
  const std::vector<std::span<const uint8_t>> views(msgs.begin(), msgs.end());
  const uint64_t before = f.s->BufferedAmount();
  auto n = f.s->WriteSCTPMessages(views, PayloadTypeWebRTCBinary);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4125u);
  EXPECT_EQ(f.s->BufferedAmount(), before + 4125u);
  f.Carry();
  ReadInOrder(rs, msgs, 4096);

  const uint16_t next = f.s->nextSequenceNumber();
  std::vector<uint8_t> empty, over(65537);
  for (const auto& bad : {std::vector<std::span<const uint8_t>>{views[0], empty},
                          std::vector<std::span<const uint8_t>>{views[0], over}}) {
    EXPECT_FALSE(f.s->WriteSCTPMessages(bad, PayloadTypeWebRTCBinary));
    EXPECT_EQ(f.s->nextSequenceNumber(), next);
  }
  f.Carry();
  EXPECT_FALSE(rs.ReadReady()) << "a refused run sends nothing";

  End c("c", WithInterleaving(false));
  c.core->initClient(f.clock.Now());
  auto cs = c.Open(1);
  auto wr = cs->WriteSCTPMessages(views, PayloadTypeWebRTCBinary);
  ASSERT_FALSE(wr);
  EXPECT_TRUE(base::Is(wr.error(), ErrPayloadDataStateNotExist));
  EXPECT_EQ(cs->BufferedAmount(), 0u);
  EXPECT_EQ(cs->nextSequenceNumber(), 0);
}

// Messages on either side of the one-chunk size, alone and in runs that mix them: each arrives
// whole and in order, with its own sequence number or message id (a run's stamps follow each
// message's own chunks), and what is sent is the copy taken at the write, not the caller's buffer
// after it. With DATA and I-DATA.
TEST(Data, MessagesAroundTheChunkSizeKeepTheirBytesAndOrder) {
  for (bool interleaving : {false, true}) {
    SCOPED_TRACE(interleaving ? "I-DATA" : "DATA");
    AcceptedStream f(interleaving);
    Stream* accepted = f.AcceptAndReadFirst();
    ASSERT_NE(accepted, nullptr);
    Stream& rs = *accepted;
    const size_t max = f.a.core->maxPayloadSize();
    const std::vector<size_t> sizes = {max - 1, max, max + 1, 1, 2 * max, 2 * max + 1, max};
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t i = 0; i < sizes.size(); ++i) {
      sent.push_back(Message(sizes[i], static_cast<uint32_t>(20 + i)));
    }
    // One at a time, then the same again as one run.
    bufs = sent;
    for (auto& b : bufs) {
      ASSERT_TRUE(f.s->WriteSCTP(b, PayloadTypeWebRTCBinary));
      std::fill(b.begin(), b.end(), uint8_t{0xee});
    }
    bufs = sent;
    const std::vector<std::span<const uint8_t>> views(bufs.begin(), bufs.end());
    const uint16_t ssn = f.s->nextSequenceNumber();
    ASSERT_TRUE(f.s->WriteSCTPMessages(views, PayloadTypeWebRTCBinary));
    if (!interleaving) { EXPECT_EQ(f.s->nextSequenceNumber(), ssn + sizes.size()); }
    for (auto& b : bufs) std::fill(b.begin(), b.end(), uint8_t{0xee});
    f.Carry();
    std::vector<std::vector<uint8_t>> twice = sent;
    twice.insert(twice.end(), sent.begin(), sent.end());
    ReadInOrder(rs, twice, 4 * max);
  }
}

// A batch read takes every complete message queued, up to one per buffer, across ordered and
// unordered messages of one stream, each once and the ordered ones in order; a message larger
// than its buffer ends the batch before it and stays queued (as the first, it gives its length
// with the short-buffer error and nothing is taken); the stream's end comes after what is left.
// With DATA and I-DATA.
TEST(Data, MessagesReadTogether) {
  for (bool interleaving : {false, true}) {
    SCOPED_TRACE(interleaving ? "I-DATA" : "DATA");
    AcceptedStream f(interleaving);
    Stream* accepted = f.AcceptAndReadFirst();
    ASSERT_NE(accepted, nullptr);
    Stream& rs = *accepted;
    struct Sent {
      std::vector<uint8_t> bytes;
      bool unordered;
    };
    std::vector<Sent> sent;
    auto send = [&](size_t n, bool unordered) {
      f.s->SetReliabilityParams(unordered, ReliabilityTypeReliable, 0);
      sent.push_back({Message(n, static_cast<uint32_t>(100 + sent.size())), unordered});
      EXPECT_TRUE(f.s->WriteSCTP(sent.back().bytes, PayloadTypeWebRTCBinary));
    };
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(1024));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<Stream::ReadResult> out(8);
    std::vector<std::vector<uint8_t>> got;
    // Reads a batch with the first k buffers; the count, the messages kept in `got`.
    auto batch = [&](size_t k) {
      Stream::ReadMessagesResult r = rs.ReadSCTPMessages(std::span(bufs).first(k), out);
      for (size_t i = 0; i < r.count; ++i) {
        EXPECT_EQ(out[i].ppi, PayloadTypeWebRTCBinary);
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<ptrdiff_t>(out[i].n));
      }
      return r;
    };

    for (auto [n, unordered] : std::vector<std::pair<size_t, bool>>{
             {100, false}, {200, false}, {400, true}, {300, false}, {500, true}, {600, false}}) {
      send(n, unordered);
    }
    f.Carry();
    EXPECT_EQ(batch(3).count, 3u) << "no more than the buffers given";
    EXPECT_EQ(batch(8).count, 3u) << "the rest";
    EXPECT_FALSE(rs.ReadReady());
    ASSERT_EQ(got.size(), sent.size());
    std::vector<std::vector<uint8_t>> ordered_sent, ordered_got;
    for (const auto& m : sent) {
      EXPECT_EQ(std::count(got.begin(), got.end(), m.bytes), 1);
      if (!m.unordered) ordered_sent.push_back(m.bytes);
    }
    for (const auto& g : got) {
      for (const auto& m : sent) {
        if (m.bytes == g && !m.unordered) ordered_got.push_back(g);
      }
    }
    EXPECT_EQ(ordered_got, ordered_sent) << "ordered messages keep their order";

    // A message larger than its buffer: the batch stops before it, then it is refused whole,
    // then a buffer large enough takes it and what follows.
    sent.clear();
    got.clear();
    send(700, false);
    send(3000, false);
    send(800, false);
    f.Carry();
    EXPECT_EQ(batch(8).count, 1u);
    Stream::ReadMessagesResult r = batch(8);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(base::Is(r.err, errShortBuffer));
    EXPECT_EQ(out[0].n, 3000u);
    EXPECT_TRUE(rs.ReadReady()) << "the message refused stays queued";
    store[0].resize(4096);
    bufs[0] = store[0];
    EXPECT_EQ(batch(8).count, 2u);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i].bytes) << i;

    // The association's end: the messages left come first, then the end.
    sent.clear();
    got.clear();
    send(900, false);
    send(1000, false);
    f.Carry();
    f.b.core->onReadLoopEnded(base::kEOF);
    EXPECT_EQ(batch(8).count, 2u);
    r = batch(8);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(base::Is(r.err, base::kEOF));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], sent[1].bytes);
  }
}

// Readers asleep on one stream each get a message of a burst: the burst's many packets wake no
// more readers than sleep, and no sleeping reader is skipped.
TEST(Data, StreamWakesEachSleepingReaderOfABurst) {
  AcceptedStream f;
  Stream* accepted = f.AcceptAndReadFirst();
  ASSERT_NE(accepted, nullptr);
  Stream& rs = *accepted;

  constexpr int kReaders = 3;
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&] {
      std::vector<uint8_t> buf(4096);
      auto r = rs.ReadSCTP(buf);
      if (!r.err && r.n == f.m.size() && std::equal(f.m.begin(), f.m.end(), buf.begin())) got++;
    });
  }
  ASSERT_TRUE(base::testwait::Eventually([&] { return rs.ReadersWaiting() == kReaders; }));
  // Three messages of three packets each arrive in one go.
  for (int i = 0; i < kReaders; i++) ASSERT_TRUE(f.s->Write(f.m));
  f.Carry();
  EXPECT_TRUE(base::testwait::Eventually([&] { return got.load() == kReaders; }));
  f.b.core->onReadLoopEnded(base::kEOF);  // frees any reader left asleep before the join
  for (auto& t : readers) t.join();
  EXPECT_EQ(got.load(), kReaders);
}

// While wakes are held (a connection's hand-over being handled), a stream without a sleeping
// reader is not listed and its reader finds the message at once; a sleeping reader's stream is
// listed once however many of its messages arrive, and the listed wake wakes it.
TEST(Data, HeldReaderWakesAreListedOncePerSleepingReader) {
  AcceptedStream f;
  Stream* accepted = f.AcceptAndReadFirst();
  ASSERT_NE(accepted, nullptr);
  Stream& rs = *accepted;
  std::vector<uint8_t> buf(4096);
  f.b.core->setHoldReaderWakes(true);
  std::vector<std::shared_ptr<Stream>> held;

  ASSERT_TRUE(f.s->Write(f.m));
  f.Carry();
  f.b.core->takeHeldWakes(held);
  EXPECT_TRUE(held.empty());
  auto r = rs.ReadSCTP(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, f.m.size());

  std::atomic<int> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> b(4096);
    for (int i = 0; i < 2; i++) {
      auto rr = rs.ReadSCTP(b);
      if (!rr.err && rr.n == f.m.size() && std::equal(f.m.begin(), f.m.end(), b.begin())) got++;
    }
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return rs.ReadersWaiting() == 1; }));
  ASSERT_TRUE(f.s->Write(f.m));
  ASSERT_TRUE(f.s->Write(f.m));
  f.Carry();
  f.b.core->takeHeldWakes(held);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].get(), &rs);
  held[0]->wakeHeldBack();
  EXPECT_TRUE(base::testwait::Eventually([&] { return got.load() == 2; }));
  f.b.core->onReadLoopEnded(base::kEOF);  // frees the reader if a wake was lost
  reader.join();
  EXPECT_EQ(got.load(), 2);
}

TEST(Queues, PendingOneMessageAtATime) {
  PendingQueue q(nullptr);
  auto chunk = [](bool u, bool b, bool e, size_t n = 10) {
    auto c = std::make_shared<ChunkPayloadData>();
    c->unordered = u;
    c->beginningFragment = b;
    c->endingFragment = e;
    c->userData = Bytes::Own(std::vector<uint8_t>(n));
    return c;
  };
  auto o1 = chunk(false, true, false), o2 = chunk(false, false, false), o3 = chunk(false, false, true);
  auto u1 = chunk(true, true, true);
  for (auto& c : {o1, o2, o3, u1}) q.push(c);
  EXPECT_EQ(q.peek(), u1);
  // Popping a middle fragment with nothing selected is refused.
  EXPECT_EQ(q.pop(o2), ErrUnexpectedQState);
  ASSERT_FALSE(q.pop(u1));
  ASSERT_FALSE(q.pop(o1));
  auto u2 = chunk(true, true, true);
  q.push(u2);
  EXPECT_EQ(q.peek(), o2);  // the selected message goes on
  ASSERT_FALSE(q.pop(o2));
  ASSERT_FALSE(q.pop(o3));
  EXPECT_EQ(q.peek(), u2);
  EXPECT_EQ(q.setInterleaving(true), ErrPendingQueueModeChangeNonEmpty);
  EXPECT_FALSE(q.setInterleaving(false));
  auto big = chunk(true, true, true, 100);
  q.push(big);
  ASSERT_FALSE(q.pop(u2));
  big->userData = Bytes::Own(std::vector<uint8_t>(200));  // longer than counted
  ASSERT_FALSE(q.pop(big));
  EXPECT_EQ(q.getNumBytes(), 0u);
  EXPECT_EQ(q.setInterleaving(true), errNilStreamScheduler);
}

// The send path's pair (a pointer to the next chunk, then taking it) drains a queue in the same
// order as peek and pop, in both modes, hands over the queue's own reference, and refuses a
// chunk that is not the next one as pop does.
// A scheduler with only the calls every scheduler must have, as one from a settings factory may
// be: the queue then peeks and takes through the interface's own PeekRecord and Take.
class PlainScheduler : public InterleavingStreamScheduler {
 public:
  explicit PlainScheduler(std::shared_ptr<InterleavingStreamScheduler> inner)
      : inner_(std::move(inner)) {}
  ChunkRef Peek() override { return inner_->Peek(); }
  Error Pop(const ChunkRef& c) override { return inner_->Pop(c); }
  void Push(ChunkRef c) override { inner_->Push(std::move(c)); }
  void Reset() override { inner_->Reset(); }

 private:
  std::shared_ptr<InterleavingStreamScheduler> inner_;
};

TEST(Queues, PendingTakeAgreesWithPop) {
  enum Mode { kOneAtATime, kInterleaving, kInterleavingPlainScheduler };
  for (Mode mode : {kOneAtATime, kInterleaving, kInterleavingPlainScheduler}) {
    SCOPED_TRACE(mode == kOneAtATime     ? "one message at a time"
                 : mode == kInterleaving ? "interleaving"
                                         : "interleaving, a scheduler's own peek and take");
    const bool interleaving = mode != kOneAtATime;
    auto make = [&] {
      InterleavingSettings settings;
      setWeightedFairQueueingStreamScheduler(settings);
      if (mode == kInterleavingPlainScheduler) {
        auto wfq = settings.newStreamScheduler;
        settings.newStreamScheduler = [wfq] { return std::make_shared<PlainScheduler>(wfq()); };
      }
      auto q = std::make_unique<PendingQueue>(settings.newStreamScheduler);
      EXPECT_FALSE(q->setInterleaving(interleaving));
      return q;
    };
    auto a = make(), b = make();
    std::vector<ChunkRef> made;
    uint32_t n = 0;
    for (uint16_t si : {4, 2, 4}) {
      for (int frag = 0; frag < 3; frag++) {
        auto c = std::make_shared<ChunkPayloadData>();
        c->streamIdentifier = si;
        c->unordered = si == 2;
        c->beginningFragment = frag == 0;
        c->endingFragment = frag == 2;
        c->tsn = n++;
        c->userData = Bytes::Own(std::vector<uint8_t>(10 + n));
        made.push_back(c);
        a->push(c);
        b->push(c);
      }
    }
    // A chunk that is not the next one is refused as pop refuses it, with the same effect.
    {
      auto p = make(), t = make();
      for (const auto& c : made) {
        p->push(c);
        t->push(c);
      }
      ASSERT_EQ(t->peekRecord(), p->peek().get());
      Error e;
      EXPECT_FALSE(t->take(made.back().get(), &e));
      EXPECT_TRUE(e);
      EXPECT_EQ(e, p->pop(made.back()));
      EXPECT_EQ(t->size(), p->size());
      EXPECT_EQ(t->peekRecord(), p->peek().get());
    }
    std::vector<uint32_t> popped, taken;
    while (ChunkRef c = a->peek()) {
      popped.push_back(c->tsn);
      ASSERT_FALSE(a->pop(c));
    }
    while (ChunkPayloadData* c = b->peekRecord()) {
      Error e;
      ChunkRef r = b->take(c, &e);
      ASSERT_TRUE(r) << e.Message();
      EXPECT_EQ(r.get(), c);
      EXPECT_EQ(r.use_count(), 2);  // the test's and the one handed over
      taken.push_back(c->tsn);
    }
    EXPECT_EQ(taken, popped);
    EXPECT_EQ(taken.size(), made.size());
    EXPECT_EQ(b->size(), a->size());
    EXPECT_EQ(b->getNumBytes(), a->getNumBytes());
  }
}

TEST(Queues, WeightedFairQueueing) {
  auto chunk = [](uint16_t si, size_t n) {
    auto c = std::make_shared<ChunkPayloadData>();
    c->streamIdentifier = si;
    c->beginningFragment = c->endingFragment = true;
    c->userData = Bytes::Own(std::vector<uint8_t>(n));
    return c;
  };
  auto order = [](InterleavingStreamScheduler& s) {
    std::vector<uint16_t> o;
    while (auto c = s.Peek()) {
      o.push_back(c->streamIdentifier);
      EXPECT_FALSE(s.Pop(c));
    }
    return o;
  };
  {
    WeightedFairQueueingScheduler s;
    s.Push(chunk(3, 100));
    s.Push(chunk(1, 100));
    EXPECT_EQ(order(s), (std::vector<uint16_t>{1, 3}));
  }
  {
    InterleavingSettings settings;
    settings.wfqWeights = {{1, 2}, {2, 1}, {7, 0}};
    setWeightedFairQueueingStreamScheduler(settings);
    auto s = settings.newStreamScheduler();
    for (uint16_t si : {1, 1, 2, 2}) s->Push(chunk(si, 100));
    EXPECT_EQ(order(*s), (std::vector<uint16_t>{1, 1, 2, 2}));
    // Weight 0 counts as 1; a latecomer starts from the virtual time, not from 0.
    s->Push(chunk(7, 100));
    s->Push(chunk(2, 50));
    EXPECT_EQ(order(*s), (std::vector<uint16_t>{2, 7}));
  }
  {
    // A choice stands until popped, even against an earlier finish time pushed meanwhile; a
    // reset marker adds nothing to its stream's finish time.
    WeightedFairQueueingScheduler s;
    s.Push(chunk(5, 100));
    auto first = s.Peek();
    s.Push(chunk(2, 10));
    EXPECT_EQ(s.Peek(), first);
    EXPECT_FALSE(s.Pop(first));
    s.Push(chunk(9, 0));
    // Stream 2 was pushed at virtual time 0 (finish 10); the marker after the pop of stream 5's
    // chunk, at virtual time 100, adds nothing to it (finish 100).
    EXPECT_EQ(order(s), (std::vector<uint16_t>{2, 9}));
    EXPECT_EQ(s.Pop(chunk(1, 1)), ErrUnexpectedQState);
  }
}

TEST(Queues, RingAndInflight) {
  RingQueue<int> r;
  for (int i = 0; i < 16; i++) r.PushBack(i);
  EXPECT_EQ(r.Cap(), 16u);
  r.PushBack(16);
  EXPECT_EQ(r.Cap(), 32u);
  for (int i = 0; i < 17; i++) EXPECT_EQ(r.At(i), i);

  PayloadQueue q;
  for (uint32_t tsn : {0xFFFFFFFFu, 0u, 1u}) {
    auto c = std::make_shared<ChunkPayloadData>();
    c->tsn = tsn;
    c->userData = Bytes::Own(std::vector<uint8_t>(1000));
    q.pushNoCheck(c);
  }
  ASSERT_TRUE(q.get(0));
  EXPECT_EQ(q.get(0)->tsn, 0u);
  EXPECT_FALSE(q.get(2));
  EXPECT_FALSE(q.pop(0));
  EXPECT_EQ(q.markAsAcked(7), 0u);
  EXPECT_EQ(q.markAsAcked(0xFFFFFFFF), 1000u);
  EXPECT_EQ(q.getNumBytes(), 2000u);
  ASSERT_TRUE(q.pop(0xFFFFFFFF));
  EXPECT_EQ(q.getNumBytes(), 2000u);
  q.get(1)->abandoned_ = q.get(1)->allInflight_ = true;
  q.markAllToRetrasmit();
  EXPECT_TRUE(q.get(0)->retransmit);
  EXPECT_FALSE(q.get(1)->retransmit);
  // The count of marked chunks follows every way a mark comes and goes.
  EXPECT_EQ(q.marked(), 1u);
  q.markToRetransmit(*q.get(1));
  q.markToRetransmit(*q.get(1));
  EXPECT_EQ(q.marked(), 2u);
  q.clearRetransmit(*q.get(1));
  EXPECT_EQ(q.marked(), 1u);
  q.markToRetransmit(*q.get(1));
  EXPECT_EQ(q.markAsAcked(1), 1000u);
  EXPECT_EQ(q.marked(), 1u);
  ASSERT_TRUE(q.pop(0));
  EXPECT_EQ(q.marked(), 0u);
}

TEST(Queues, Reassembly) {
  auto frag = [](uint32_t tsn, uint16_t ssn, bool b, bool e, bool u = false, size_t n = 100) {
    auto c = std::make_shared<ChunkPayloadData>();
    c->tsn = tsn;
    c->streamIdentifier = 1;
    c->streamSequenceNumber = ssn;
    c->beginningFragment = b;
    c->endingFragment = e;
    c->unordered = u;
    c->payloadType = 53;
    c->userData = Bytes::Own(std::vector<uint8_t>(n, static_cast<uint8_t>(tsn)));
    return c;
  };
  std::vector<uint8_t> buf(4096);
  {
    // B, middle and E in reverse: readable at the last, and only as the next SSN.
    ReassemblyQueue q(1, 0, 0);
    EXPECT_FALSE(*q.pushWithError(frag(12, 1, false, true)));
    EXPECT_FALSE(*q.pushWithError(frag(11, 1, false, false)));
    EXPECT_TRUE(*q.pushWithError(frag(10, 1, true, false)));
    EXPECT_FALSE(q.isReadable());
    EXPECT_TRUE(base::Is(q.read(buf).err, errTryAgain));
    EXPECT_TRUE(*q.pushWithError(frag(9, 0, true, true)));
    // Unordered messages first, in completion order.
    EXPECT_TRUE(*q.pushWithError(frag(20, 0, true, true, true)));
    EXPECT_TRUE(*q.pushWithError(frag(21, 0, true, true, true)));
    std::vector<uint32_t> first_bytes;
    while (q.isReadable()) {
      auto r = q.read(buf);
      ASSERT_FALSE(r.err);
      first_bytes.push_back(buf[0]);
    }
    EXPECT_EQ(first_bytes, (std::vector<uint32_t>{20, 21, 9, 10}));
    EXPECT_EQ(q.getNumBytes(), 0u);
  }
  {
    // Skip through SSN 7 with an incomplete 6 and a complete 7 queued, next SSN 5.
    ReassemblyQueue q(1, 0, 0);
    for (uint16_t ssn = 0; ssn < 5; ssn++) {
      ASSERT_TRUE(*q.pushWithError(frag(ssn, ssn, true, true)));
      ASSERT_FALSE(q.read(buf).err);
    }
    ASSERT_FALSE(*q.pushWithError(frag(30, 6, true, false)));
    ASSERT_TRUE(*q.pushWithError(frag(40, 7, true, true)));
    q.forwardTSNForOrdered(7);
    EXPECT_EQ(q.nextSSN(), 8);
    EXPECT_EQ(q.getNumBytes(), 100u);
    auto r = q.read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(buf[0], 40);
  }
  {
    // I-DATA: complete only with FSN 0 and B; the PPI is the B fragment's.
    ReassemblyQueue q(1, 0, 0);
    auto second = frag(2, 0, false, true);
    second->iData = true;
    second->fragmentSequenceNumber = 1;
    second->payloadType = 0;
    auto first = frag(1, 0, true, false);
    first->iData = true;
    first->payloadType = 51;
    EXPECT_FALSE(*q.pushWithError(second));
    EXPECT_TRUE(*q.pushWithError(first));
    auto r = q.read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.ppi, 51u);
    EXPECT_EQ(r.n, 200u);
  }
  {
    // Ordered I-DATA messages arriving out of order with their fragments interleaved, over many
    // rounds, so that the records of messages read are used again: each message is read whole,
    // in MID order, only once every message before it is; a skip drops the incomplete messages
    // it passes; the limit counts the messages held.
    ReassemblyQueue q(1, 3, 0);
    auto idata = [&](uint32_t tsn, uint32_t mid, uint32_t fsn, bool b, bool e) {
      auto c = frag(tsn, 0, b, e);
      c->iData = true;
      c->messageIdentifier = mid;
      c->fragmentSequenceNumber = fsn;
      return c;
    };
    uint32_t tsn = 1;
    for (uint32_t mid = 0; mid < 40; mid += 2) {
      SCOPED_TRACE(mid);
      const uint32_t t = tsn;
      tsn += 4;
      // The later message first, its E fragment before its B; then the earlier one.
      EXPECT_FALSE(*q.pushWithError(idata(t + 3, mid + 1, 1, false, true)));
      EXPECT_TRUE(*q.pushWithError(idata(t + 2, mid + 1, 0, true, false)));
      EXPECT_FALSE(q.isReadable()) << "complete, but a message before it is not";
      EXPECT_FALSE(*q.pushWithError(idata(t, mid, 0, true, false)));
      EXPECT_FALSE(*q.pushWithError(idata(t, mid, 0, true, false))) << "a duplicate";
      EXPECT_EQ(q.getNumBytes(), 300u);
      EXPECT_TRUE(*q.pushWithError(idata(t + 1, mid, 1, false, true)));
      for (uint32_t want : {t, t + 2}) {
        auto r = q.read(buf);
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.n, 200u);
        EXPECT_EQ(buf[0], static_cast<uint8_t>(want));
        EXPECT_EQ(buf[100], static_cast<uint8_t>(want + 1));
      }
      EXPECT_TRUE(base::Is(q.read(buf).err, errTryAgain));
      EXPECT_EQ(q.getNumBytes(), 0u);
    }
    EXPECT_EQ(q.nextMID(), 40u);
    // Three incomplete messages are held; a fourth is refused, a fragment of a held one is not.
    for (uint32_t mid : {41u, 43u, 42u}) {
      ASSERT_FALSE(*q.pushWithError(idata(tsn++, mid, 0, true, false)));
    }
    EXPECT_TRUE(base::Is(q.pushWithError(idata(tsn++, 44, 0, true, false)).error(),
                         errReassemblyIDataLimit));
    EXPECT_FALSE(*q.pushWithError(idata(tsn++, 42, 1, false, false)));
    EXPECT_EQ(q.getNumBytes(), 400u);
    // A skip through 42 (40 never came) drops the incomplete 41 and 42; 43 waits for its end.
    q.forwardTSNForOrderedMID(42);
    EXPECT_EQ(q.nextMID(), 43u);
    EXPECT_EQ(q.getNumBytes(), 100u);
    EXPECT_FALSE(q.isReadable());
    EXPECT_TRUE(*q.pushWithError(idata(tsn++, 43, 1, false, true)));
    auto r = q.read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, 200u);
  }
  {
    // I-DATA fragments out of order, with duplicates: the message is complete only when every
    // FSN from 0 to the E fragment's is held, whatever the order; a duplicate adds nothing.
    struct Case {
      const char* name;
      std::vector<uint32_t> fsns;  // pushed in this order; FSN 4 carries E
      bool complete;
    };
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3, 4}, true},
        {"reversed", {4, 3, 2, 1, 0}, true},
        {"shuffled with duplicates", {3, 0, 4, 1, 1, 4, 2}, true},
        {"a hole", {0, 1, 3, 4}, false},
        {"a hole filled by duplicates elsewhere", {0, 1, 1, 3, 3, 4}, false},
        {"no E", {0, 1, 2, 3}, false},
    };
    for (const Case& tc : cases) {
      ReassemblyQueue q(1, 0, 0);
      bool done = false;
      for (uint32_t f : tc.fsns) {
        auto c = frag(100 + f, 0, f == 0, f == 4);
        c->iData = true;
        c->fragmentSequenceNumber = f;
        ASSERT_FALSE(done) << tc.name << ": pushed after completion";
        done = *q.pushWithError(c);
      }
      EXPECT_EQ(done, tc.complete) << tc.name;
      EXPECT_EQ(q.isReadable(), tc.complete) << tc.name;
      std::set<uint32_t> distinct(tc.fsns.begin(), tc.fsns.end());
      EXPECT_EQ(q.getNumBytes(), 100u * distinct.size()) << tc.name;
      if (tc.complete) {
        auto r = q.read(buf);
        ASSERT_FALSE(r.err) << tc.name;
        EXPECT_EQ(r.n, 500u) << tc.name;
        for (size_t i = 0; i < 5; i++) EXPECT_EQ(buf[i * 100], 100 + i) << tc.name;
      }
    }
  }
  {
    // The cap bounds one unordered message: fragments of other incomplete messages do not
    // count, and a fragment that fills a hole joins the pieces around it.
    ReassemblyQueue q(1, 0, 250);
    // Whether the push was taken, and whether it completed a message.
    auto push = [&](ChunkRef c) -> std::pair<bool, bool> {
      auto r = q.pushWithError(std::move(c));
      return r ? std::pair{true, *r} : std::pair{false, false};
    };
    using P = std::pair<bool, bool>;
    EXPECT_EQ(push(frag(1, 0, true, false, true)), P(true, false));  // message 1..2, E lost
    EXPECT_EQ(push(frag(3, 0, true, false, true)), P(true, false));  // message 3..5
    EXPECT_EQ(push(frag(5, 0, false, true, true)), P(true, false));
    EXPECT_EQ(push(frag(6, 0, true, false, true)), P(true, false));  // message 6..
    EXPECT_EQ(q.getNumBytes(), 400u);
    auto r = q.pushWithError(frag(4, 0, false, false, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errReassemblyMessageTooLarge);
    EXPECT_EQ(push(frag(2, 0, false, true, true, 50)), P(true, true));  // 150 bytes: fits
    EXPECT_EQ(q.getNumBytes(), 450u);
  }
  {
    // Entry limits.
    ReassemblyQueue q(1, 2, 0);
    ASSERT_FALSE(*q.pushWithError(frag(1, 0, true, false)));
    ASSERT_FALSE(*q.pushWithError(frag(2, 0, false, false)));
    auto r = q.pushWithError(frag(3, 0, false, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errReassemblyDataLimit);
  }
}

TEST(Reno, WindowRules) {
  struct Case {
    std::string name;
    bool tolerant;
    base::Duration min_rtt;  // 0: no heartbeat RTT
    double srtt;
    uint32_t cwnd, ssthresh, min_cwnd;
    enum { kFR, kT3 } event;
    uint32_t want_cwnd, want_ssthresh;
  };
  const uint32_t mtu = 1191;
  Case cases[] = {
      {"fr halves", false, {}, 0, 20 * mtu, 1 << 30, 0, Case::kFR, 10 * mtu, 10 * mtu},
      {"fr floor", false, {}, 0, 6 * mtu, 1 << 30, 0, Case::kFR, 4 * mtu, 4 * mtu},
      {"t3 collapses", false, {}, 0, 10 * mtu, 1 << 30, 0, Case::kT3, mtu, 5 * mtu},
      {"t3 min cwnd", false, {}, 0, 10 * mtu, 1 << 30, 3000, Case::kT3, 3000, 5 * mtu},
      {"tolerant no filter", true, {}, 50, 10 * mtu, 1 << 30, 0, Case::kT3, mtu, 5 * mtu},
      {"random fr keeps", true, 40ms, 50, 10 * mtu, 3 * mtu, 0, Case::kFR, 10 * mtu, 3 * mtu},
      {"random t3 halves", true, 40ms, 50, 10 * mtu, 3 * mtu, 0, Case::kT3, 5 * mtu, 5 * mtu},
      {"random t3 floor", true, 40ms, 50, 6 * mtu, 9 * mtu, 0, Case::kT3, 4 * mtu, 9 * mtu},
      {"queue t3", true, 40ms, 50.1, 10 * mtu, 1 << 30, 0, Case::kT3, mtu, 5 * mtu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.LossTolerant = c.tolerant;
    cfg.MinCwnd = c.min_cwnd;
    End a("a", cfg);
    a.core->setCWND(c.cwnd);
    a.core->setSsthresh(c.ssthresh);
    if (c.min_rtt > base::Duration{0}) a.core->rttFilter().push(base::Time{}, c.min_rtt);
    a.core->setSRTT(c.srtt);
    RenoCC reno;
    if (c.event == Case::kFR) {
      reno.onFastRecoveryEnter(*a.core);
    } else {
      reno.onT3(*a.core);
    }
    EXPECT_EQ(a.core->cwnd(), c.want_cwnd);
    EXPECT_EQ(a.core->ssthresh(), c.want_ssthresh);
    uint64_t judged = a.core->lossRandom() + a.core->lossQueue();
    EXPECT_EQ(judged, c.tolerant ? 1u : 0u);
  }
}

TEST(Reno, Growth) {
  End a("a");
  RenoCC reno;
  uint8_t x = 1;
  // Slow start needs data waiting; the growth is at most a doubling.
  a.core->setCWND(4000);
  a.core->setSsthresh(1 << 30);
  reno.onAckAdvanced(*a.core, 10000);
  EXPECT_EQ(a.core->cwnd(), 4000u);
  a.core->pendingQueue().push([&] {
    auto c = std::make_shared<ChunkPayloadData>();
    c->beginningFragment = c->endingFragment = true;
    c->userData = Bytes::Copy(std::span<const uint8_t>(&x, 1));
    return c;
  }());
  reno.onAckAdvanced(*a.core, 10000);
  EXPECT_EQ(a.core->cwnd(), 8000u);
  // Congestion avoidance: one step per window acknowledged; the step is the larger of the MTU
  // and the configured one.
  a.core->setSsthresh(1000);
  reno.onAckAdvanced(*a.core, 7999);
  EXPECT_EQ(a.core->cwnd(), 8000u);
  reno.onAckAdvanced(*a.core, 1);
  EXPECT_EQ(a.core->cwnd(), 8000u + 1191);
  EXPECT_EQ(a.core->partialBytesAcked(), 0u);
  Config step;
  step.CwndCAStep = 5000;
  End b("b", step);
  b.core->pendingQueue().push(a.core->pendingQueue().peek());
  b.core->setCWND(8000);
  b.core->setSsthresh(1000);
  reno.onAckAdvanced(*b.core, 8000);
  EXPECT_EQ(b.core->cwnd(), 13000u);
}

// A reader that waits on many streams without a thread each hears when one becomes ready: once
// its message is whole (not for a fragment), and when the peer resets it; a notice owed is run
// only once the association's lock is released (Releases here), and setting the callback on a
// stream that is ready already runs it at once.
TEST(Data, ReadinessNotices) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  ASSERT_TRUE(s->Write(Message(3000, 4)));
  auto pkts = a.core->gatherOutbound(clock.Now()).packets;
  ASSERT_EQ(pkts.size(), 3u);
  int notices = 0;
  for (size_t i = 0; i < pkts.size(); i++) {
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(pkts[i])), clock.Now()));
    if (i == 0) {
      ASSERT_EQ(b.accepted.size(), 1u);
      EXPECT_FALSE(b.accepted[0]->ReadReady());
      b.accepted[0]->OnReadable([&] { notices++; });
    }
    EXPECT_EQ(notices, 0) << "before the lock is released";
    b.Releases();
    EXPECT_EQ(notices, i == 2 ? 1 : 0) << "fragment " << i;
  }
  EXPECT_TRUE(b.accepted[0]->ReadReady());
  int at_once = 0;
  b.accepted[0]->OnReadable([&] { at_once++; });
  EXPECT_EQ(at_once, 1);
  b.accepted[0]->OnReadable([&] { notices++; });
  EXPECT_EQ(Drain(*b.accepted[0]).size(), 1u);
  EXPECT_FALSE(b.accepted[0]->ReadReady());
  // The peer's reset ends the stream: ready again, to read its end.
  ASSERT_FALSE(s->Close());
  Pump(a, b, clock.Now());
  b.Releases();
  EXPECT_EQ(notices, 3);
  EXPECT_TRUE(b.accepted[0]->ReadReady());
  b.accepted[0]->OnReadable(nullptr);
}

// Many messages handled under one hold of the lock owe one notice, not one each: the stream goes
// on the list once, and messages that arrive while its notice waits add nothing (the notice
// finds them). Once the notice has started, a message that arrives owes a new one, so none is
// left unheard: here one is delivered from inside the notice itself.
TEST(Data, ReadinessNoticeOncePerRunOfMessages) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  ASSERT_TRUE(s->Write(Message(10, 1)));
  Pump(a, b, clock.Now());
  ASSERT_EQ(b.accepted.size(), 1u);
  Stream& rs = *b.accepted[0];
  EXPECT_EQ(Drain(rs).size(), 1u);
  b.Releases();
  int notices = 0;
  size_t read = 0;
  std::function<void()> inside;
  rs.OnReadable([&] {
    notices++;
    if (inside) std::exchange(inside, nullptr)();
    read += Drain(rs).size();
  });
  auto packets = [&](int n) {
    for (int i = 0; i < n; i++) EXPECT_TRUE(s->Write(Message(100, static_cast<uint32_t>(i))));
    return a.core->gatherOutbound(clock.Now()).packets;
  };
  auto pkts = packets(12);
  ASSERT_GE(pkts.size(), 2u);
  for (auto& p : pkts) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  auto readables = b.core->takeReadables();
  EXPECT_EQ(readables.size(), 1u);
  // More arrives before the queued notice runs: it joins the same notice.
  for (auto& p : packets(3)) {
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  EXPECT_TRUE(b.core->takeReadables().empty());
  for (auto& r : readables) r->runReadableNotice();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(read, 15u);

  // A message handled while the notice runs (before its reads) owes the next notice.
  std::vector<std::vector<uint8_t>> late;
  inside = [&] {
    for (auto& p : late) {
      ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
    }
  };
  pkts = packets(2);
  late = packets(1);
  for (auto& p : pkts) ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  b.Releases();
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(read, 18u);
  b.Releases();
  EXPECT_EQ(notices, 3) << "the message that came during the notice owes one";
  EXPECT_FALSE(rs.ReadReady());
  rs.OnReadable(nullptr);
}

}  // namespace
}  // namespace vantrel::sctp
