// BBR on the association core, on virtual time: the model's rules with its state placed by hand
// (window, pacing rate, bandwidth filter, rate samples, restart back-off, timeout, path change),
// then whole associations over a simulated path with a bottleneck, a delay and loss, where the
// model must find the path's bandwidth and RTT, walk its modes and deliver everything.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/test_ends.h"
#include "rtc/sctp/test_path.h"

namespace vantrel::sctp {
namespace {

using base::Duration;
using base::Time;
using namespace std::chrono_literals;

Config Bbr(uint32_t min_cwnd = 0) {
  Config c;
  c.CongestionControl = "bbr";
  c.MinCwnd = min_cwnd;
  return c;
}

TEST(Bbr, OnlyExactNameSelectsIt) {
  for (std::string name : {"bbr", "BBR", "bbr ", "", "reno"}) {
    End e("a", [&] {
      Config c;
      c.CongestionControl = name;
      return c;
    }());
    EXPECT_EQ(e.core->bbr() != nullptr, name == "bbr") << name;
    // Neither paces before the first RTT is known.
    EXPECT_EQ(e.core->congestionControl().pacingRate(*e.core), 0) << name;
    EXPECT_EQ(e.core->congestionControl().tlr(), name != "bbr") << name;
  }
}

// The window and the pacing rate that each mode derives from a bandwidth of 1 MB/s and a
// minimum RTT of 50 ms (a BDP of 50 000 bytes), with MTU 1191.
TEST(Bbr, WindowAndPacingFromTheModel) {
  constexpr uint32_t mtu = 1191;
  struct Case {
    const char* what;
    BbrMode mode;
    bool filled;
    double btlBw;
    uint64_t round;
    uint64_t extra;  // the aggregation allowance measured
    uint32_t cwnd, acked;
    double srtt_ms, prev_pacing;
    uint32_t min_cwnd;
    uint32_t want_cwnd;
    double want_pacing;
  } cases[] = {
      // PROBE_BW: 2 × BDP + 3 MTUs; the pacing gain follows the round count modulo 8.
      {"probe_bw shrinks to target", BbrMode::bbrProbeBW, true, 1e6, 8, 0, 200000, 1000, 50, 0, 0,
       103573, 1.25e6},
      {"probe_bw grows by acked", BbrMode::bbrProbeBW, true, 1e6, 9, 0, 50000, 2000, 50, 0, 0,
       52000, 0.75e6},
      {"probe_bw round 13", BbrMode::bbrProbeBW, true, 1e6, 13, 0, 200000, 1000, 50, 0, 0, 103573,
       1e6},
      {"aggregation allowance", BbrMode::bbrProbeBW, true, 1e6, 2, 8000, 200000, 1000, 50, 0, 0,
       111573, 1e6},
      {"aggregation capped at 100 ms", BbrMode::bbrProbeBW, true, 1e6, 2, 500000, 400000, 1000, 50,
       0, 0, 203573, 1e6},
      {"floor of 4 MTUs", BbrMode::bbrProbeBW, true, 1000, 2, 0, 5000, 1000, 50, 0, 0, 4 * mtu,
       1000},
      // On a fast path the three MTUs become three send quanta (1 ms of the bandwidth, at most
      // 64 KiB): 2 × BDP + 3 × 20 000 at 20 MB/s, 2 × BDP + 3 × 65 536 at 100 MB/s.
      {"send quanta", BbrMode::bbrProbeBW, true, 20e6, 2, 0, 3000000, 1000, 50, 20e6, 0, 2060000,
       20e6},
      {"send quanta capped", BbrMode::bbrProbeBW, true, 100e6, 2, 0, 20000000, 1000, 50, 100e6, 0,
       10196608, 100e6},
      // DRAIN: one BDP, no allowance; the rate goes down once the pipe is full.
      {"drain", BbrMode::bbrDrain, true, 1e6, 3, 0, 200000, 1000, 50, 3e6, 0, 50000, 1e6 / 2.885},
      // STARTUP: 2.885 × BDP + 3 MTUs, never lowered; the rate never goes down either, and is at
      // least 2.885 × cwnd / srtt.
      {"startup keeps a larger window", BbrMode::bbrStartup, false, 1e6, 3, 0, 200000, 1000, 50, 0,
       0, 200000, 2.885 * 200000 / 0.05},
      {"startup grows towards target", BbrMode::bbrStartup, false, 1e6, 3, 0, 10000, 5000, 50, 0, 0,
       15000, 2.885e6},
      {"startup rate never falls", BbrMode::bbrStartup, false, 1e6, 3, 0, 10000, 5000, 50, 5e6, 0,
       15000, 5e6},
      {"startup without bandwidth", BbrMode::bbrStartup, false, 0, 0, 0, 10000, 5000, 20, 0, 0,
       15000, 2.885 * 15000 / 0.02},
      // PROBE_RTT: 4 MTUs whatever the target, or minCwnd when larger.
      {"probe_rtt", BbrMode::bbrProbeRTT, true, 1e6, 3, 0, 200000, 1000, 50, 0, 0, 4 * mtu, 1e6},
      {"probe_rtt under minCwnd", BbrMode::bbrProbeRTT, true, 1e6, 3, 0, 200000, 1000, 50, 0, 10000,
       10000, 1e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    End e("a", Bbr(c.min_cwnd));
    BbrCC& m = *e.core->bbr();
    m.mode = c.mode;
    m.filledPipe = c.filled;
    m.btlBw = c.btlBw;
    m.minRTT = 50ms;
    m.roundCount = c.round;
    m.extraAcked[1] = c.extra;
    m.pacing = c.prev_pacing;
    e.core->setCWND(c.cwnd);
    e.core->setSRTT(c.srtt_ms);
    m.setCwnd(*e.core, c.acked, false);
    m.setPacing(*e.core);
    EXPECT_EQ(e.core->cwnd(), c.want_cwnd);
    EXPECT_NEAR(m.pacing, c.want_pacing, 1e-6 * c.want_pacing);
  }
}

// The filter keeps the largest rate of the last ten rounds.
TEST(Bbr, BandwidthFilterForgetsAfterTenRounds) {
  End e("a", Bbr());
  BbrCC& m = *e.core->bbr();
  m.roundCount = 1;
  m.pushBw(5e6);
  m.pushBw(3e6);  // same round: the larger stays
  for (m.roundCount = 2; m.roundCount <= 10; m.roundCount++) {
    m.pushBw(1e6);
    EXPECT_EQ(m.btlBw, 5e6) << m.roundCount;
  }
  m.roundCount = 11;
  m.pushBw(1e6);
  EXPECT_EQ(m.btlBw, 1e6);
  EXPECT_EQ(m.restart.bestBw, 5e6) << "the best rate is kept";
}

// One acknowledged chunk makes a rate sample: 10 000 bytes over 100 ms. An application-limited
// sample may raise the estimate but never lower it, and a chunk of an earlier model gives no
// sample at all, though its bytes still count as delivered.
TEST(Bbr, RateSamples) {
  struct Case {
    const char* what;
    bool app_limited;
    uint32_t stamp_epoch;
    double btlBw_before, want_btlBw;
    uint64_t want_round;
  } cases[] = {
      {"sample", false, 0, 0, 1e5, 1},
      {"sample below estimate kept in filter", false, 0, 5e6, 5e6, 1},
      {"app-limited below estimate", true, 0, 5e6, 5e6, 1},
      {"app-limited above estimate", true, 0, 5e4, 1e5, 1},
      {"stale epoch", false, 7, 5e4, 5e4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    End e("a", Bbr());
    BbrCC& m = *e.core->bbr();
    Time t0 = e.clock.Now();
    if (c.btlBw_before > 0) m.pushBw(c.btlBw_before);
    ChunkPayloadData ch;
    ch.nSent = 1;
    ch.since = t0;
    ch.bbr = {0, t0, t0, c.app_limited, c.stamp_epoch, 0};
    m.onChunkAcked(*e.core, ch, 10000, t0 + 100ms);
    m.onSackDone(*e.core, t0 + 100ms);
    EXPECT_EQ(m.delivered, 10000u);
    EXPECT_EQ(m.btlBw, c.want_btlBw);
    EXPECT_EQ(m.roundCount, c.want_round);
    EXPECT_EQ(m.minRTT, c.stamp_epoch == 0 ? Duration(100ms) : Duration{0});
  }

  // Two chunks in one SACK, the second sent after 10 000 bytes were acknowledged at t0 + 50 ms:
  // the sample is based on it (the larger delivered mark), 20 000 bytes over the 50 ms since;
  // the first chunk's basis would give 30 000 bytes over 100 ms.
  {
    End e("a", Bbr());
    BbrCC& m = *e.core->bbr();
    Time t0 = e.clock.Now();
    ChunkPayloadData c1, c2;
    c1.nSent = c2.nSent = 1;
    c1.since = t0;
    c1.bbr = {0, t0, t0, false, 0, 0};
    c2.since = t0 + 50ms;
    c2.bbr = {10000, t0 + 50ms, t0 + 50ms, false, 0, 0};
    m.delivered = 10000;
    m.onChunkAcked(*e.core, c1, 10000, t0 + 100ms);
    m.onChunkAcked(*e.core, c2, 10000, t0 + 100ms);
    m.onSackDone(*e.core, t0 + 100ms);
    EXPECT_EQ(m.btlBw, 20000 / 0.05);
    EXPECT_EQ(m.minRTT, Duration(50ms));
  }

  // A sample over less than the minimum RTT (acknowledgements bunched together) is dropped.
  {
    End e("a", Bbr());
    BbrCC& m = *e.core->bbr();
    Time t0 = e.clock.Now();
    m.minRTT = 200ms;
    m.minRTTStamp = t0;
    ChunkPayloadData ch;
    ch.nSent = 2;  // a retransmission measures no RTT
    ch.since = t0;
    ch.bbr = {0, t0, t0, false, 0, 0};
    m.onChunkAcked(*e.core, ch, 10000, t0 + 100ms);
    m.onSackDone(*e.core, t0 + 100ms);
    EXPECT_EQ(m.btlBw, 0);
    EXPECT_EQ(m.roundCount, 1u) << "the round still counts";
  }

  // A SACK that acknowledges nothing new changes nothing.
  End e("a", Bbr());
  BbrCC& m = *e.core->bbr();
  m.onSackDone(*e.core, e.clock.Now());
  EXPECT_EQ(m.roundCount, 0u);
  EXPECT_EQ(m.pacing, 0);
  EXPECT_EQ(m.minRTTStamp, Time{});
}

// The transitions between modes, one rule at a time. Nothing is in flight or pending here, so
// the sender is never window-limited.
TEST(Bbr, ModeTransitions) {
  End e("a", Bbr());
  BbrCC& m = *e.core->bbr();
  Time t = e.clock.Now();
  // STARTUP: three round starts in a row without 25 % growth fill the pipe; round starts of
  // application-limited samples do not count, and growth starts the count again.
  struct Round {
    double btlBw;
    bool app_limited;
    int want_count;
    BbrMode want;
  } rounds[] = {
      {1e6, false, 0, BbrMode::bbrStartup},   {1.2e6, false, 1, BbrMode::bbrStartup},
      {1.2e6, true, 1, BbrMode::bbrStartup},  {1.3e6, false, 0, BbrMode::bbrStartup},
      {1.3e6, false, 1, BbrMode::bbrStartup}, {1.3e6, false, 2, BbrMode::bbrStartup},
      {1.3e6, false, 3, BbrMode::bbrProbeBW},  // DRAIN, left at once: the BDP holds 0 bytes
  };
  m.minRTT = 50ms;
  for (const auto& r : rounds) {
    m.btlBw = r.btlBw;
    m.rsAppLimited = r.app_limited;
    m.updateMode(*e.core, t, true, false);
    EXPECT_EQ(m.fullBwCount, r.want_count) << r.btlBw;
    EXPECT_EQ(m.mode, r.want) << r.btlBw;
  }
  EXPECT_TRUE(m.filledPipe);
  EXPECT_EQ(m.fullBw, 1.3e6);

  // A round start that is not one changes nothing in STARTUP.
  {
    End f("f", Bbr());
    BbrCC& n = *f.core->bbr();
    n.btlBw = 1e6;
    n.fullBw = 1e6;
    for (int i = 0; i < 5; i++) n.updateMode(*f.core, t, false, false);
    EXPECT_EQ(n.fullBwCount, 0);
    EXPECT_EQ(n.mode, BbrMode::bbrStartup);
  }

  // An expired minimum RTT: PROBE_RTT, the window saved. Once nothing but 4 MTUs is in flight it
  // stays 200 ms and until a round start, then returns with the window.
  e.core->setCWND(80000);
  m.delivered = 123;
  m.updateMode(*e.core, t, false, true);
  EXPECT_EQ(m.mode, BbrMode::bbrProbeRTT);
  EXPECT_EQ(m.priorCwnd, 80000u);
  EXPECT_EQ(m.probeRTTDone, t + 200ms);
  EXPECT_EQ(m.nextRoundDelivered, 123u);
  m.setCwnd(*e.core, 1000, false);
  EXPECT_EQ(e.core->cwnd(), 4 * 1191u);
  m.updateMode(*e.core, t + 300ms, false, false);
  EXPECT_EQ(m.mode, BbrMode::bbrProbeRTT) << "no round start yet";
  m.updateMode(*e.core, t + 100ms, true, false);
  EXPECT_EQ(m.mode, BbrMode::bbrProbeRTT) << "not 200 ms yet";
  m.updateMode(*e.core, t + 201ms, false, false);
  EXPECT_EQ(m.mode, BbrMode::bbrProbeBW);
  EXPECT_EQ(m.minRTTStamp, t + 201ms);
  EXPECT_EQ(e.core->cwnd(), 80000u);
  EXPECT_EQ(m.priorCwnd, 0u);

  // Entered from STARTUP (pipe never filled) it returns to STARTUP; after a timeout the window
  // waits for the timeout's own restore.
  End g("g", Bbr());
  BbrCC& k = *g.core->bbr();
  g.core->setCWND(60000);
  k.onT3(*g.core);
  k.updateMode(*g.core, t, false, true);
  EXPECT_EQ(k.mode, BbrMode::bbrProbeRTT);
  EXPECT_EQ(k.priorCwnd, 60000u);
  k.updateMode(*g.core, t, false, false);
  k.updateMode(*g.core, t + 250ms, true, false);
  EXPECT_EQ(k.mode, BbrMode::bbrStartup);
  EXPECT_EQ(g.core->cwnd(), 4 * 1191u);
  EXPECT_EQ(k.priorCwnd, 60000u);
}

// A collapse (best rate above 16 × the estimate, pipe full, sample not lossy) restarts the
// model; the next restart waits 1 s, then 2, 4, ... 60 s while collapses keep coming; a lossy
// sample in between brings the wait back to 1 s, a healthy one clears it.
TEST(Bbr, RestartBackOff) {
  End e("a", Bbr());
  BbrCC& m = *e.core->bbr();
  Time t0 = e.clock.Now();
  m.restart.bestBw = 17e6;
  m.retx = 9;
  struct Step {
    Duration at;
    double btlBw;  // the best stays 17 MB/s
    bool filled, lossy, have;
    bool restarts;
    Duration gap;  // the back-off after the step
  } steps[] = {
      {0s, 1e6, true, false, true, true, 1s},
      {500ms, 1e6, true, false, true, false, 1s},  // backing off
      {1s, 1e6, true, false, true, true, 2s},
      {3s, 1e6, true, false, true, true, 4s},
      {7s, 1e6, true, false, true, true, 8s},
      {15s, 1e6, true, false, true, true, 16s},
      {31s, 1e6, true, false, true, true, 32s},
      {63s, 1e6, true, false, true, true, 60s},
      {123s, 1e6, true, false, true, true, 60s},
      {183s, 1e6, true, true, true, false, 60s},  // a lossy sample never restarts...
      {183s, 1e6, true, false, true, true, 1s},   // ...and the next back-off is 1 s again
      {184s, 1e6, true, false, true, true, 2s},
      {186s, 1e6, true, true, false, false, 2s},  // no sample: its loss flag does not count
      {186s, 1e6, true, false, true, true, 4s},
      {190s, 1e6, false, true, true, false, 4s},  // a loss before the pipe is full counts
      {190s, 1e6, true, false, true, true, 1s},
      {191s, 17e6 / 16, true, false, true, false, 0s},  // healthy: exactly 16 × is no collapse
      {191s, 1e6, true, false, true, true, 1s},
  };
  uint64_t restarts = 0;
  uint32_t epoch = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(base::Sprintf("at %v", s.at));
    m.filledPipe = s.filled;
    m.btlBw = s.btlBw;
    m.rsLossy = s.lossy;
    m.mode = BbrMode::bbrProbeBW;
    m.pacing = 1e6;
    EXPECT_EQ(m.restartIfCollapsed(*e.core, s.have, t0 + s.at), s.restarts);
    EXPECT_FALSE(m.rsLossy);
    if (s.restarts) {
      restarts++;
      epoch++;
      EXPECT_EQ(m.restart.notUntil, t0 + s.at + s.gap);
      // A zeroed model of a new generation; only the retransmission count and the best rate
      // survive.
      EXPECT_EQ(m.mode, BbrMode::bbrStartup);
      EXPECT_EQ(m.btlBw, 0);
      EXPECT_EQ(m.pacing, 0);
      EXPECT_FALSE(m.filledPipe);
      EXPECT_EQ(m.retx, 9u);
      EXPECT_EQ(m.restart.bestBw, 17e6);
    }
    EXPECT_EQ(m.restart.gap, s.gap);
    EXPECT_EQ(m.epoch, epoch);
    EXPECT_EQ(e.core->wireCounts().BBRRestarts, restarts);
  }
}

// A timeout drops the window to 4 MTUs and brings the earlier window back at the second round
// start after it; a second timeout before that keeps the first saved window.
TEST(Bbr, TimeoutRestoresWindowTwoRoundsLater) {
  End e("a", Bbr());
  BbrCC& m = *e.core->bbr();
  m.mode = BbrMode::bbrProbeBW;
  m.filledPipe = true;
  m.btlBw = 1e6;
  m.minRTT = 50ms;
  m.roundCount = 5;
  e.core->setCWND(50000);
  m.onT3(*e.core);
  EXPECT_EQ(e.core->cwnd(), 4 * 1191u);
  m.onT3(*e.core);
  EXPECT_EQ(m.priorCwnd, 50000u);
  EXPECT_EQ(m.t3Round, 6u);
  m.roundCount = 6;
  m.setCwnd(*e.core, 1000, true);
  EXPECT_EQ(e.core->cwnd(), 4 * 1191u + 1000);
  m.roundCount = 7;
  m.setCwnd(*e.core, 1000, false);
  EXPECT_EQ(e.core->cwnd(), 4 * 1191u + 2000) << "only at a round start";
  m.setCwnd(*e.core, 1000, true);
  EXPECT_EQ(e.core->cwnd(), 51000u) << "restored, then grown by acked towards the target";
  EXPECT_EQ(m.t3Round, 0u);
  EXPECT_EQ(m.priorCwnd, 0u);
}

TEST(Bbr, PathChangeForgetsTheBestRate) {
  base::VirtualClock clock;
  End a("a", Bbr()), b("b", Bbr());
  Establish(a, b, clock.Now());
  BbrCC& m = *a.core->bbr();
  m.restart = {17e6, clock.Now() + 10s, 8s, true};
  m.btlBw = 1e6;
  m.filledPipe = true;
  m.pacing = 1e6;
  a.core->pathChanged(clock.Now());
  EXPECT_EQ(m.epoch, 1u);
  EXPECT_EQ(m.pacing, 0);
  EXPECT_EQ(m.restart.bestBw, 0);
  EXPECT_EQ(m.restart.gap, Duration{0});
  EXPECT_FALSE(m.restart.sawLoss);
  // The pipe refilled at a much lower rate is no collapse now.
  m.filledPipe = true;
  m.pushBw(1e5);
  EXPECT_FALSE(m.restartIfCollapsed(*a.core, true, clock.Now()));
  EXPECT_EQ(a.core->wireCounts().BBRRestarts, 0u);
}

TEST(Bbr, WindowedMinimumFilter) {
  WindowedMin f(30s);
  Time t0 = base::VirtualClock().Now();
  f.push(t0, 30ms);
  f.push(t0 + 1s, 20ms);
  f.push(t0 + 2s, 25ms);
  EXPECT_EQ(f.Len(), 2u);
  f.prune(t0 + 31s);
  EXPECT_EQ(f.min(), Duration(20ms));
  f.prune(t0 + 31s + 1ns);
  EXPECT_EQ(f.min(), Duration(25ms));
  f.prune(t0 + 40s);
  EXPECT_EQ(f.min(), Duration{0});
}

// --- Over a simulated path --------------------------------------------------------------------

// A backlogged sender on a clean 1 MB/s path with a 50 ms RTT: the model finds the bandwidth
// and the RTT, leaves STARTUP through DRAIN for PROBE_BW, paces at the gain of the round times
// the bandwidth with a window of two BDPs and room for aggregation, and keeps the bottleneck
// queue short. When the path's delay grows by 10 ms after a second, the minimum RTT is no longer
// renewed; ten seconds later PROBE_RTT measures the new one.
TEST(Bbr, FindsThePathAndWalksItsModes) {
  base::VirtualClock clock;
  End a("a", Bbr()), b("b", Bbr());
  Establish(a, b, clock.Now());
  Path path(a, b, clock);
  auto s = a.Open(1);
  // Kept topped up: the sender is never application-limited.
  int written = 0;
  auto top_up = [&] {
    while (s->BufferedAmount() < 1'000'000) ASSERT_TRUE(s->Write(Message(60000, written++)));
  };
  top_up();
  BbrCC& m = *a.core->bbr();
  EXPECT_EQ(m.pacing, 0) << "nothing paced before the first RTT";

  std::vector<std::pair<BbrMode, Time>> modes = {{m.mode, clock.Now()}};
  std::vector<std::vector<uint8_t>> got;
  struct Range {
    double lo = 1e300, hi = -1e300;
    void Add(double v) { lo = std::min(lo, v), hi = std::max(hi, v); }
  } bw, rtt_ms, cwnd_bdps, queue_ms;
  int pacing_off = 0, steady = 0;
  bool paced = false;
  Time t0 = clock.Now();
  path.Run(
      t0 + 13s, [] { return false; },
      [&](Time now) {
        if (m.mode != modes.back().first) modes.push_back({m.mode, now});
        top_up();
        DrainInto(b, got);
        if (a.core->pacer().blocked()) paced = true;
        if (now - t0 >= 1s) path.delay = 30ms;
        // Steady state: after the start-up's queue has drained.
        if (now - t0 > 500ms && m.mode == BbrMode::bbrProbeBW) {
          steady++;
          bw.Add(m.btlBw);
          rtt_ms.Add(Secs(m.minRTT) * 1000);
          cwnd_bdps.Add(a.core->cwnd() / (m.btlBw * Secs(m.minRTT)));
          queue_ms.Add(Secs(path.queue_delay) * 1000);
          if (std::abs(m.pacing - m.pacingGain() * m.btlBw) > 1) pacing_off++;
        }
      });
  EXPECT_TRUE(paced);
  ASSERT_GT(steady, 100);
  EXPECT_GT(bw.lo, 0.95e6);
  EXPECT_LT(bw.hi, 1.05e6);
  EXPECT_GE(rtt_ms.lo, 50);
  EXPECT_LT(rtt_ms.hi, 63);
  EXPECT_EQ(pacing_off, 0);
  // The window never goes beyond two BDPs, three MTUs (the send quantum at 1 MB/s) and 100 ms of
  // bandwidth, and the standing queue stays far below a BDP, where a loss-driven window would
  // fill the (endless) queue.
  EXPECT_LT(cwnd_bdps.hi, 2 + (3 * 1191 + 0.1 * 1e6) / (1e6 * 0.061));
  EXPECT_LT(queue_ms.hi, 25);

  std::vector<BbrMode> seq;
  for (auto& [mode, at] : modes) seq.push_back(mode);
  ASSERT_EQ(seq.size(), 5u);
  EXPECT_EQ(seq[0], BbrMode::bbrStartup);
  EXPECT_EQ(seq[1], BbrMode::bbrDrain);
  EXPECT_EQ(seq[2], BbrMode::bbrProbeBW);
  EXPECT_EQ(seq[3], BbrMode::bbrProbeRTT);
  EXPECT_EQ(seq[4], BbrMode::bbrProbeBW);
  // STARTUP ends within a handful of 50 ms rounds; PROBE_RTT comes ten seconds after the minimum
  // RTT was last renewed and lasts at least 200 ms and a round.
  EXPECT_LT(modes[1].second - t0, 1s);
  EXPECT_GT(modes[3].second - t0, 10s);
  EXPECT_GE(modes[4].second - modes[3].second, 260ms);
  EXPECT_LT(modes[4].second - modes[3].second, 500ms);
  EXPECT_GE(m.minRTT, Duration(60ms));
  EXPECT_LT(m.minRTT, Duration(63ms));
  // At the end the window is the target: two of the new BDPs, three send quanta (MTUs at this
  // rate) and the aggregation.
  uint64_t bdp = static_cast<uint64_t>(Secs(m.minRTT) * 2 * m.btlBw);
  EXPECT_EQ(m.sendQuantum(1191), 1191u);
  EXPECT_NEAR(a.core->cwnd(), bdp + 3 * 1191 + m.aggrCwnd(), 2);
  // The path was kept busy: of 13 s at 1 MB/s only STARTUP and PROBE_RTT are short of it.
  size_t bytes = 0;
  for (auto& g : got) bytes += g.size();
  EXPECT_GT(bytes, 11'000'000u);
}

// Through a lossy path (1 % each way, a 64 KB bottleneck queue) BBR delivers every message
// whole and in order, and keeps the path busy.
TEST(Bbr, DeliversEverythingThroughLoss) {
  base::VirtualClock clock;
  End a("a", Bbr()), b("b", Bbr());
  Establish(a, b, clock.Now());
  Path path(a, b, clock);
  path.loss = 0.01;
  path.queue = 65536;
  auto s = a.Open(1);
  std::vector<std::vector<uint8_t>> sent, got;
  for (int i = 0; i < 50; i++) {
    sent.push_back(Message(1000 + 997 * i, i));
    ASSERT_TRUE(s->Write(sent.back()));
  }
  size_t total = 0;
  for (auto& m : sent) total += m.size();
  Time t0 = clock.Now();
  ASSERT_TRUE(path.Run(
      t0 + 60s, [&] { return got.size() == sent.size(); }, [&](Time) { DrainInto(b, got); }));
  EXPECT_EQ(got, sent);
  EXPECT_GT(path.lost, 0u);
  // Loss does not stop BBR: at 1 MB/s, about 1.3 MB takes well under twice its ideal time.
  EXPECT_LT(Secs(clock.Now() - t0), 2 * static_cast<double>(total) / 1e6 + 1);
  ASSERT_TRUE(path.Run(clock.Now() + 30s, [&] { return a.core->inflightCount() == 0; }));
  EXPECT_EQ(s->BufferedAmount(), 0u);
}

// When the bottleneck falls to a fortieth of its rate and stays there, the estimate sinks ten
// rounds later and the model restarts, and again each time the pipe is refilled at the low rate,
// backing off 1, 2, 4 and 8 s between restarts (the best rate is only forgotten on a path
// change). The data keeps flowing throughout.
TEST(Bbr, RestartsAfterCollapseWithBackOff) {
  base::VirtualClock clock;
  End a("a", Bbr()), b("b", Bbr());
  Establish(a, b, clock.Now());
  Path path(a, b, clock);
  auto s = a.Open(1);
  path.rate = 2e6;
  for (int i = 0; i < 80; i++) ASSERT_TRUE(s->Write(Message(60000, i)));
  BbrCC& m = *a.core->bbr();
  std::vector<std::vector<uint8_t>> got;
  std::vector<Time> restarts;
  std::vector<Duration> gaps;
  Time t0 = clock.Now();
  ASSERT_TRUE(path.Run(
      t0 + 120s, [&] { return restarts.size() == 4; },
      [&](Time now) {
        if (now - t0 >= 1s) path.rate = 50e3;
        DrainInto(b, got);
        if (a.core->wireCounts().BBRRestarts != restarts.size()) {
          restarts.push_back(now);
          gaps.push_back(m.restart.gap);
          EXPECT_GT(m.restart.bestBw, 16 * 50e3);
        }
      }));
  EXPECT_EQ(gaps, (std::vector<Duration>{1s, 2s, 4s, 8s}));
  for (size_t i = 1; i < restarts.size(); i++) {
    EXPECT_GE(restarts[i] - restarts[i - 1], gaps[i - 1]);
    EXPECT_LT(restarts[i] - restarts[i - 1], gaps[i - 1] + 2s) << i;
  }
  EXPECT_EQ(m.epoch, 4u);
  size_t before = got.size();
  ASSERT_TRUE(path.Run(
      clock.Now() + 30s, [&] { return got.size() > before + 3; },
      [&](Time) { DrainInto(b, got); }));
}

}  // namespace
}  // namespace vantrel::sctp
