// Sending by time on the association core, on virtual time: the pacer's bucket and wake-up, the
// probe timeout's length and the tail loss it repairs before T3-rtx, RACK's loss marking and the
// send budget of a tail-loss-recovery episode.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/test_ends.h"

namespace vantrel::sctp {
namespace {

using base::Duration;
using base::Time;
using namespace std::chrono_literals;

// DATA chunks of a pass, by TSN.
std::vector<uint32_t> DataTSNs(const std::vector<Packet>& ps) {
  std::vector<uint32_t> out;
  for (const auto& p : ps) {
    for (const auto& c : p.chunks) {
      if (c->typ == ctPayloadData || c->typ == ctIData) {
        out.push_back(static_cast<ChunkPayloadData&>(*c).tsn);
      }
    }
  }
  return out;
}

TEST(Pacer, BurstGateAndWakeUp) {
  Time t0 = base::VirtualClock().Now();
  struct Burst {
    double rate, burst;
  } bursts[] = {{1e6, 2382}, {1e7, 20000}};
  for (const auto& b : bursts) {
    Pacer p;
    p.refill(t0, b.rate, 1191);
    EXPECT_EQ(p.tokens(), b.burst) << b.rate;
  }

  // Off: nothing is refused and no wake-up is armed.
  Pacer off;
  off.refill(t0, 0, 1191);
  for (int i = 0; i < 100; i++) EXPECT_TRUE(off.allow(1200));
  EXPECT_FALSE(off.schedule(t0, 1191));

  // 100 bytes let one 1200-byte send through; the rest waits for the refill, and the wake-up
  // comes when one MTU of tokens is back: (1191 + 1100) / 1e6 s.
  Pacer p;
  p.refill(t0, 1e6, 1191);
  ASSERT_TRUE(p.allow(2282));  // down to 100
  EXPECT_EQ(p.tokens(), 100);
  EXPECT_TRUE(p.allow(1200));
  EXPECT_EQ(p.tokens(), -1100);
  EXPECT_FALSE(p.allow(1200));
  EXPECT_FALSE(p.allow(10));
  EXPECT_EQ(p.schedule(t0, 1191), Duration(2291us));
  EXPECT_FALSE(p.allow(10));
  EXPECT_FALSE(p.schedule(t0, 1191)) << "armed once per refusal run";
  p.fired();
  // 2.291 ms later the bucket holds one MTU again.
  p.refill(t0 + 2291us, 1e6, 1191);
  EXPECT_NEAR(p.tokens(), 1191, 1e-6);
  EXPECT_FALSE(p.blocked());

  // A wait computed below 200 µs is 200 µs.
  Pacer fast;
  fast.refill(t0, 1e9, 1191);
  while (fast.allow(1191)) {
  }
  EXPECT_EQ(fast.schedule(t0, 1191), Duration(200us));
}

// When the passes that the wake-ups ask for come late, as on a loaded host, the bucket grows by
// the lateness so the tokens of the delay are not thrown away: at 10 MB/s with every pass 5 ms
// late the pacer still lets out its rate, where a 2 ms bucket would let out about two fifths of
// it. Passes on time again bring the bucket back to 2 ms; the lateness counted stops at 20 ms.
TEST(Pacer, LateWakeUpsKeepTheRate) {
  constexpr double rate = 10e6;
  constexpr uint32_t mtu = 1191;
  Time t0 = base::VirtualClock().Now();
  Pacer p;
  Time t = t0;
  // Runs passes for `span`, each `late` after the wake-up's time; the bytes let out.
  auto run = [&](Duration span, Duration late) {
    double sent = 0;
    for (Time end = t + span; t < end;) {
      p.refill(t, rate, mtu);
      while (p.allow(1200)) sent += 1200;
      auto wait = p.schedule(t, mtu);
      EXPECT_TRUE(wait.has_value());
      p.fired();
      t += *wait + late;
    }
    return sent;
  };
  double sent = run(1s, 5ms);
  EXPECT_GT(sent, 0.95 * rate);
  EXPECT_LT(sent, 1.05 * rate);
  EXPECT_EQ(p.slack(), Duration(5ms));
  EXPECT_NEAR(p.burst(mtu), 0.007 * rate, 1);

  run(100ms, Duration(0));
  EXPECT_LT(p.slack(), Duration(100us));
  EXPECT_NEAR(p.burst(mtu), 0.002 * rate, 0.0001 * rate);

  run(5s, 1s);
  EXPECT_EQ(p.slack(), Pacer::maxSlack);

  // Pacing turned off forgets the lateness.
  p.refill(t, 0, mtu);
  p.refill(t, rate, mtu);
  EXPECT_EQ(p.slack(), Duration(0));
  EXPECT_NEAR(p.tokens(), 0.002 * rate, 1);
}

// Under Reno the rate is 0: the core never arms the pacer's wake-up.
TEST(Pacer, RenoIsNotPaced) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  std::vector<uint8_t> m(1000);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(s->Write(m));
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())).size(), 50u);
  EXPECT_FALSE(a.core->pacerTimer().isRunning());
}

// Only "bbr" builds a pacing controller: once an RTT is known it spreads a large window over
// time (a burst of two MTUs, then a wake-up), where any other name sends the window at once.
// Written against the core alone, so that it still builds, and fails, if "bbr" ever runs
// another controller.
TEST(Pacer, OnlyBbrPaces) {
  for (std::string name : {"bbr", "BBR", "bbr ", "", "reno"}) {
    SCOPED_TRACE(name);
    bool bbr = name == "bbr";
    base::VirtualClock clock;
    Config c;
    c.CongestionControl = name;
    End a("a", c), b("b");
    Establish(a, b, clock.Now());
    auto s = a.Open(1);
    std::vector<uint8_t> m(1000);
    ASSERT_TRUE(s->Write(m));
    for (auto& p : a.core->gatherOutbound(clock.Now()).packets) {
      ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
    }
    clock.Advance(200ms);
    b.core->handleTimers(clock.Now());  // the delayed SACK
    for (auto& p : b.core->gatherOutbound(clock.Now()).packets) {
      ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
    }
    ASSERT_GT(a.core->srtt(), 0);
    ASSERT_EQ(a.core->inflightCount(), 0u);

    a.core->setCWND(1 << 20);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(s->Write(m));
    size_t sent = DataTSNs(a.Out(clock.Now())).size();
    if (bbr) {
      EXPECT_GT(a.core->pacer().rate(), 0);
      EXPECT_EQ(sent, 3u) << "a burst of 2 × 1191 bytes lets three 1028-byte chunks go";
      EXPECT_TRUE(a.core->pacerTimer().isRunning());
    } else {
      EXPECT_EQ(a.core->pacer().rate(), 0);
      EXPECT_EQ(sent, 50u);
      EXPECT_FALSE(a.core->pacerTimer().isRunning());
    }
  }
}

// The probe timeout after a send: 1 s before any RTT is known; with a smoothed RTT of 50 ms,
// 300 ms with one chunk in flight (the delayed-ack allowance) and 102 ms with more.
TEST(PTO, Duration) {
  struct Case {
    double srtt;
    int chunks;
    Duration want;
  } cases[] = {{0, 1, 1s}, {0, 3, 1s}, {50, 1, 300ms}, {50, 2, 102ms}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::Sprintf("srtt=%v chunks=%d", tc.srtt, tc.chunks));
    base::VirtualClock clock;
    End a("a"), b("b");
    Establish(a, b, clock.Now());
    a.core->setSRTT(tc.srtt);
    auto s = a.Open(1);
    std::vector<uint8_t> m(1000);
    for (int i = 0; i < tc.chunks; i++) ASSERT_TRUE(s->Write(m));
    ASSERT_EQ(DataTSNs(a.Out(clock.Now())).size(), static_cast<size_t>(tc.chunks));
    EXPECT_EQ(a.core->ptoTimer().deadline(), clock.Now() + tc.want);
  }
}

// The last chunk of a burst is lost: the probe timeout resends it long before T3-rtx would, in
// a recovery episode that the acknowledgement ends.
TEST(PTO, RecoversTailLossBeforeRTO) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  uint8_t x[100] = {};
  ASSERT_TRUE(s->Write(x));
  for (auto& p : a.core->gatherOutbound(clock.Now()).packets) {
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  ASSERT_TRUE(s->Write(x));
  uint32_t lost = a.core->myNextTSN();
  (void)a.core->gatherOutbound(clock.Now());  // lost on the way
  clock.Advance(200ms);
  b.core->handleTimers(clock.Now());
  for (auto& p : b.core->gatherOutbound(clock.Now()).packets) {
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  ASSERT_GT(a.core->srtt(), 0);
  auto pto = a.core->ptoTimer().deadline();
  auto rto = a.core->timer(timerT3RTX).deadline();
  ASSERT_TRUE(pto && rto);
  EXPECT_LT(*pto - clock.Now(), *rto - clock.Now());
  EXPECT_EQ(*pto - clock.Now(), 2 * 200ms + 200ms);

  clock.AdvanceTo(*pto);
  a.core->handleTimers(clock.Now());
  EXPECT_TRUE(a.core->tlrActive());
  auto out = a.Out(clock.Now());
  EXPECT_EQ(DataTSNs(out), std::vector<uint32_t>{lost});
  EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 0u);
  for (auto& p : a.raw_out)
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  clock.Advance(200ms);
  b.core->handleTimers(clock.Now());  // the delayed SACK
  Pump(a, b, clock.Now());
  EXPECT_EQ(a.core->inflightCount(), 0u);
  EXPECT_FALSE(a.core->tlrActive());
  EXPECT_FALSE(a.core->ptoTimer().isRunning());
}

// A whole flight that filled the window is lost while more data waits: the probe timeout sends
// one new chunk beyond the window instead of waiting for the window to open (it never would,
// nothing being acknowledged), and its SACK lets RACK find the rest, all before T3-rtx.
TEST(PTO, ProbesBeyondAFullWindow) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  auto s = a.Open(1);
  uint8_t x[1000] = {};
  ASSERT_TRUE(s->Write(x));
  for (auto& p : a.core->gatherOutbound(clock.Now()).packets) {
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  clock.Advance(200ms);
  b.core->handleTimers(clock.Now());  // the delayed SACK: an RTT of 200 ms
  for (auto& p : b.core->gatherOutbound(clock.Now()).packets) {
    ASSERT_FALSE(a.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  }
  ASSERT_GT(a.core->srtt(), 0);
  a.core->setCWND(4 * 1000);
  for (int i = 0; i < 8; i++) ASSERT_TRUE(s->Write(x));
  uint32_t first = a.core->myNextTSN();
  auto flight = DataTSNs(a.Out(clock.Now()));  // lost on the way
  ASSERT_EQ(flight.size(), 4u);
  auto pto = a.core->ptoTimer().deadline();
  auto rto = a.core->timer(timerT3RTX).deadline();
  ASSERT_TRUE(pto && rto && *pto < *rto);
  clock.AdvanceTo(*pto);
  a.core->handleTimers(clock.Now());
  auto probe = a.Out(clock.Now());
  ASSERT_EQ(DataTSNs(probe), std::vector<uint32_t>{first + 4});
  for (auto& p : a.raw_out)
    ASSERT_FALSE(b.core->handleInbound(Bytes::Own(std::move(p)), clock.Now()));
  Pump(a, b, clock.Now());  // the SACK reports the gap; RACK resends the flight
  clock.Advance(200ms);
  for (int i = 0; i < 20 && a.core->inflightCount() + a.core->pendingQueue().size() > 0; i++) {
    a.core->handleTimers(clock.Now());
    b.core->handleTimers(clock.Now());
    Pump(a, b, clock.Now());
    clock.Advance(50ms);
  }
  EXPECT_LT(clock.Now(), *rto);
  EXPECT_EQ(a.core->inflightCount(), 0u);
  EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 0u);
  EXPECT_EQ(a.core->wireCounts().RackMarked, 4u);
}

// With no minimum RTT known the reordering window is 0: a SACK that delivers the newest chunk
// marks every outstanding chunk sent before it, without waiting for three miss indications.
TEST(RACK, MarksChunksSentBeforeTheNewestDelivered) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  uint8_t x[100] = {};
  uint32_t first = a.core->myNextTSN();
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(s->Write(x));
    (void)a.core->gatherOutbound(clock.Now());
    clock.Advance(1ms);
  }
  // The third chunk arrives, the first two and the last do not.
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = first - 1;
  sack->advertisedReceiverWindowCredit = 1 << 20;
  sack->gapAckBlocks = {{3, 3}};
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, sack)), clock.Now()));
  EXPECT_EQ(a.core->rackReoWnd(), 0s);
  EXPECT_TRUE(a.core->inflightQueue().get(first)->retransmit);
  EXPECT_TRUE(a.core->inflightQueue().get(first + 1)->retransmit);
  EXPECT_FALSE(a.core->inflightQueue().get(first + 3)->retransmit);
  EXPECT_EQ(a.core->inflightQueue().get(first)->missIndicator, 1u);
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())), (std::vector<uint32_t>{first, first + 1}));
  // The RACK timer waits for the last chunk's reordering window.
  EXPECT_TRUE(a.core->rackTimer().isRunning());
}

// The RACK timer repeats the SACK's walk with what that SACK left, so it can only mark a chunk
// that the SACK's walk skipped (already marked) and that was sent again, stamped before the
// newest delivered chunk, before the timer fired: here a driver that stamps a retransmission
// with a time taken before that delivery. Each walk has its own trace.
TEST(RACK, TimerWalkHasItsOwnTrace) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  uint8_t x[100] = {};
  uint32_t first = a.core->myNextTSN();
  Time t0 = clock.Now();
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(s->Write(x));
    (void)a.core->gatherOutbound(clock.Now());
    clock.Advance(2ms);
  }
  clock.AdvanceTo(*a.core->timer(timerT3RTX).deadline());
  a.core->handleTimers(clock.Now());  // both marked, both still listed
  ASSERT_TRUE(a.core->inflightQueue().get(first)->retransmit);
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = first - 1;
  sack->advertisedReceiverWindowCredit = 1 << 20;
  sack->gapAckBlocks = {{2, 2}};
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, sack)), clock.Now()));
  ASSERT_TRUE(a.core->rackTimer().isRunning());
  EXPECT_EQ(DataTSNs(a.Out(t0 + 1ms)), std::vector<uint32_t>{first});
  EXPECT_FALSE(a.core->inflightQueue().get(first)->retransmit);
  clock.AdvanceTo(*a.core->rackTimer().deadline());
  a.core->handleTimers(clock.Now());
  EXPECT_TRUE(a.core->inflightQueue().get(first)->retransmit);
  EXPECT_TRUE(a.Logged(base::Sprintf("[a] RACK timer: mark lost tsn=%d", first)));
}

// A SACK from the peer to a: cumulative TSN, gap blocks, duplicate TSNs.
void Sack(End& a, const End& b, uint32_t cum, std::vector<GapAckBlock> gaps,
          std::vector<uint32_t> dups, Time now) {
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = cum;
  sack->advertisedReceiverWindowCredit = 1 << 20;
  sack->gapAckBlocks = std::move(gaps);
  sack->duplicateTSN = std::move(dups);
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, sack)), now));
}

// Sends one 100-byte chunk per millisecond; returns the first TSN.
uint32_t SendEveryMs(End& a, Stream& s, base::VirtualClock& clock, int n) {
  uint8_t x[100] = {};
  uint32_t first = a.core->myNextTSN();
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(s.Write(x));
    EXPECT_EQ(DataTSNs(a.Out(clock.Now())).size(), 1u);
    clock.Advance(1ms);
  }
  return first;
}

// The first chunk was only late: RACK marks it and it goes again; then the original arrives and
// its SACK comes back a millisecond after the retransmission, far sooner than any round trip.
// That acknowledgement belongs to the original, so the retransmission's send time must not
// become the newest delivered time: it would mark the two chunks still in flight lost.
TEST(RACK, AcknowledgementTooSoonAfterARetransmissionMarksNothing) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  uint32_t f = SendEveryMs(a, *s, clock, 6);  // f at 0 ms ... f + 5 at 5 ms
  clock.AdvanceTo(clock.Now() + 4ms);         // 10 ms: f + 1 .. f + 3 arrived (RTT 9 ms)
  Sack(a, b, f - 1, {{2, 4}}, {}, clock.Now());
  ASSERT_TRUE(a.core->inflightQueue().get(f)->retransmit);
  ASSERT_EQ(DataTSNs(a.Out(clock.Now())), std::vector<uint32_t>{f});
  clock.Advance(1ms);
  Sack(a, b, f + 3, {}, {}, clock.Now());
  EXPECT_FALSE(a.core->inflightQueue().get(f + 4)->retransmit);
  EXPECT_FALSE(a.core->inflightQueue().get(f + 5)->retransmit);
  EXPECT_EQ(a.core->wireCounts().RackMarked, 1u);
  // A retransmission acknowledged a round trip after it was sent counts as delivered.
  uint32_t g = SendEveryMs(a, *s, clock, 1);
  (void)g;
  clock.Advance(10ms);
  Sack(a, b, f + 3, {{3, 3}}, {}, clock.Now());  // g arrived, f + 4 and f + 5 did not
  EXPECT_TRUE(a.core->inflightQueue().get(f + 4)->retransmit);
  EXPECT_TRUE(a.core->inflightQueue().get(f + 5)->retransmit);
}

// Duplicate TSNs in the peer's SACKs widen the reordering window by a quarter of the minimum
// RTT once per round trip, however many SACKs of that round report them, capped by the smoothed
// RTT; after 16 loss recoveries without duplicates it is back at one quarter.
TEST(RACK, DuplicateReportsWidenTheWindowOncePerRoundTrip) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  uint8_t x[100] = {};
  uint32_t cum = a.core->myNextTSN() - 1;
  // Every round trip takes 40 ms: the minimum and the smoothed RTT.
  auto round = [&](bool dups) {
    uint32_t t = a.core->myNextTSN();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(s->Write(x));
    ASSERT_EQ(DataTSNs(a.Out(clock.Now())).size(), 3u);
    clock.Advance(40ms);
    std::vector<uint32_t> d;
    if (dups) d = {cum};
    Sack(a, b, t, {}, d, clock.Now());
    Sack(a, b, t + 1, {}, d, clock.Now());
    Sack(a, b, t + 2, {}, {}, clock.Now());
    cum = t + 2;
  };
  round(false);
  ASSERT_EQ(a.core->srtt(), 40);
  round(true);  // two SACKs with duplicates in one round: one step
  EXPECT_EQ(a.core->rackReoWnd(), 20ms);
  round(true);
  EXPECT_EQ(a.core->rackReoWnd(), 30ms);
  round(true);
  round(true);  // five quarters, held to the smoothed RTT
  EXPECT_EQ(a.core->rackReoWnd(), 40ms);
  // Loss recoveries without duplicates: a chunk marked lost by RACK when one sent more than a
  // window after it arrives, sent again, then acknowledged.
  auto recovery = [&] {
    uint32_t t = a.core->myNextTSN();
    ASSERT_TRUE(s->Write(x));
    ASSERT_EQ(DataTSNs(a.Out(clock.Now())).size(), 1u);
    clock.Advance(50ms);
    ASSERT_TRUE(s->Write(x));
    ASSERT_EQ(DataTSNs(a.Out(clock.Now())).size(), 1u);
    clock.Advance(40ms);
    Sack(a, b, cum, {{2, 2}}, {}, clock.Now());
    ASSERT_TRUE(a.core->inflightQueue().get(t)->retransmit);
    ASSERT_EQ(DataTSNs(a.Out(clock.Now())), std::vector<uint32_t>{t});
    clock.Advance(40ms);
    Sack(a, b, t + 1, {}, {}, clock.Now());
    cum = t + 1;
  };
  for (int i = 0; i < 15; i++) recovery();
  EXPECT_EQ(a.core->rackReoWnd(), 40ms);
  recovery();
  EXPECT_EQ(a.core->rackReoWnd(), 10ms);
}

// The minimum-RTT filter's window comes from the configuration, also when a whole Config is
// merged as an option; without one it is 30 s.
TEST(RACK, MinimumRTTWindowFromTheConfiguration) {
  Config five;
  five.rack.rackMinRTTWnd = 5s;
  auto merged = buildClientConfig({WithMTU(1200), five}, false);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->rack.rackMinRTTWnd, 5s);
  struct Case {
    Config config;
    bool kept_after_10s;
  } cases[] = {{Config{}, true}, {*merged, false}};
  for (const auto& c : cases) {
    base::VirtualClock clock;
    End a("a", c.config);
    a.core->rttFilter().push(clock.Now(), 40ms);
    clock.Advance(4s);
    a.core->rttFilter().prune(clock.Now());
    EXPECT_EQ(a.core->rttFilter().min(), 40ms);
    clock.Advance(6s);
    a.core->rttFilter().prune(clock.Now());
    EXPECT_EQ(a.core->rttFilter().min(), c.kept_after_10s ? Duration(40ms) : Duration(0));
  }
}

// Under Reno a recovery episode limits each pass: 4 MTUs by the estimate in its first round trip
// (the first chunk whatever its size), 2 MTUs later.
TEST(TLR, BudgetPerPass) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  auto s = a.Open(1);
  std::vector<uint8_t> m(1000);  // 1028 bytes by the estimate, one chunk per packet
  ASSERT_TRUE(s->Write(m));
  (void)a.core->gatherOutbound(clock.Now());
  clock.AdvanceTo(*a.core->ptoTimer().deadline());
  a.core->handleTimers(clock.Now());  // probes the chunk: the episode begins
  ASSERT_TRUE(a.core->tlrActive());
  ASSERT_TRUE(a.core->tlrFirstRTT());
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s->Write(m));
  a.core->setCWND(1 << 20);
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())).size(), 4u);  // 4 × 1028 <= 4 × 1191
  clock.Advance(1s);  // no RTT known: the first round trip lasts 1 s
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())).size(), 2u);  // 2 × 1028 <= 2 × 1191
  EXPECT_FALSE(a.core->tlrFirstRTT());
}

// A SACK that both ends an episode and lets RACK mark a loss: the loss belongs to the episode,
// so it lowers the burst and the episode does not count as clean.
TEST(TLR, LossMarkedByRackBeforeTheEpisodeEnds) {
  base::VirtualClock clock;
  End a("a"), b("b");
  Establish(a, b, clock.Now());
  a.core->setCWND(1 << 20);
  a.core->setSRTT(50);
  auto s = a.Open(1);
  uint8_t x[100] = {};
  uint32_t f = a.core->myNextTSN();
  ASSERT_TRUE(s->Write(x));
  ASSERT_TRUE(s->Write(x));
  ASSERT_EQ(DataTSNs(a.Out(clock.Now())).size(), 2u);  // both lost
  clock.AdvanceTo(*a.core->ptoTimer().deadline());
  a.core->handleTimers(clock.Now());  // the episode begins, ending at f + 1
  ASSERT_TRUE(a.core->tlrActive());
  ASSERT_TRUE(s->Write(x));
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())), (std::vector<uint32_t>{f + 1, f + 2}));
  clock.Advance(1ms);
  ASSERT_TRUE(s->Write(x));
  EXPECT_EQ(DataTSNs(a.Out(clock.Now())), (std::vector<uint32_t>{f + 3}));

  // Everything up to the episode's end arrives, and f + 3, sent after f + 2, too.
  auto sack = std::make_shared<ChunkSelectiveAck>();
  sack->cumulativeTSNAck = f + 1;
  sack->advertisedReceiverWindowCredit = 1 << 20;
  sack->gapAckBlocks = {{2, 2}};
  ASSERT_FALSE(a.core->handleInbound(Bytes::Own(Single(b, sack)), clock.Now()));
  EXPECT_TRUE(a.core->inflightQueue().get(f + 2)->retransmit);
  EXPECT_FALSE(a.core->tlrActive());
  EXPECT_EQ(a.core->tlrGoodOps(), 0u);
  EXPECT_EQ(a.core->tlrBurstFirstRTTUnits(), tlrBurstDefaultFirstRTT - tlrBurstStepDownFirstRTT);
}

}  // namespace
}  // namespace vantrel::sctp
