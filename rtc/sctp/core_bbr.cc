// BBR congestion control: the path as a bottleneck bandwidth (the largest delivery rate of the
// last ten rounds) and a minimum RTT (renewed at least every ten seconds by PROBE_RTT), from
// which follow the window (a gain times the BDP, plus room for ACK aggregation and for three
// send quanta) and the pacing rate (a gain times the bandwidth, cycling through 1.25, 0.75 and
// six 1s in PROBE_BW).
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "rtc/sctp/core.h"

namespace vantrel::sctp {

using base::Duration;
using base::Time;

namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A non-negative float cut to an integer; values beyond the type saturate instead of being
// undefined.
template <typename T>
T Cut(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

uint32_t Cut32(uint64_t v) { return static_cast<uint32_t>(v); }

// Window sums stop at the largest window instead of wrapping to a small one.
uint32_t Sat32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

}  // namespace

std::string String(BbrMode m) {
  switch (m) {
    case BbrMode::bbrStartup:
      return "startup";
    case BbrMode::bbrDrain:
      return "drain";
    case BbrMode::bbrProbeBW:
      return "probe_bw";
    case BbrMode::bbrProbeRTT:
      return "probe_rtt";
  }
  return base::Sprintf("bbrMode(%d)", static_cast<int>(m));
}

double BbrCC::pacingGain() const {
  switch (mode) {
    case BbrMode::bbrStartup:
      return bbrStartupGain;
    case BbrMode::bbrDrain:
      return bbrDrainPacingGain;
    case BbrMode::bbrProbeBW:
      return bbrPacingGains[roundCount % 8];
    case BbrMode::bbrProbeRTT:
      return 1;
  }
  return 1;
}

double BbrCC::cwndGain() const {
  switch (mode) {
    case BbrMode::bbrStartup:
      return bbrStartupGain;
    case BbrMode::bbrDrain:
      return 1;
    case BbrMode::bbrProbeBW:
    case BbrMode::bbrProbeRTT:
      return 2;
  }
  return 1;
}

uint64_t BbrCC::bdp() const {
  if (btlBw == 0 || minRTT <= Duration{0}) return 0;
  return Cut<uint64_t>(Seconds(minRTT) * btlBw);
}

uint64_t BbrCC::aggrCwnd() const {
  if (!filledPipe) return 0;
  uint64_t cap = Cut<uint64_t>(Seconds(bbrExtraAckedMax) * btlBw);
  return std::min(cap, std::max(extraAcked[0], extraAcked[1]));
}

uint64_t BbrCC::sendQuantum(uint32_t mtu) const {
  uint64_t q = Cut<uint64_t>(Seconds(bbrSendQuantumTime) * btlBw);
  return std::clamp<uint64_t>(q, mtu, std::max<uint64_t>(mtu, bbrSendQuantumMax));
}

// --- Sending and acknowledgements --------------------------------------------------------------

void BbrCC::onChunkSent(AssociationCore& a, ChunkPayloadData& c, Time now) {
  uint64_t inflight = a.inflightQueue().getNumBytes();
  if (inflight == 0 || firstSentTime.IsZero()) {
    firstSentTime = now;
    deliveredTime = now;
  }
  uint64_t len = c.userData.size();
  // A first transmission has left the pending queue but is not yet counted in flight.
  uint64_t offered = a.pendingQueue().getNumBytes() + inflight + (c.nSent <= 1 ? len : 0);
  if (Cut32(offered) < a.cwnd()) appLimitedUntil = delivered + inflight + len;
  if (c.nSent > 1) retx++;
  c.bbr.delivered = delivered;
  c.bbr.deliveredTime = deliveredTime;
  c.bbr.firstSentTime = firstSentTime;
  c.bbr.appLimited = delivered < appLimitedUntil;
  c.bbr.epoch = epoch;
  c.bbr.retx = retx;
}

void BbrCC::onChunkAcked(AssociationCore&, ChunkPayloadData& c, size_t nBytes, Time now) {
  delivered += nBytes;
  deliveredTime = now;
  rsAcked += nBytes;
  // Chunks stamped by an earlier model (before a restart or path change) give no sample.
  if (c.bbr.deliveredTime.IsZero() || c.bbr.epoch != epoch) return;
  if (!rsHave || rsPriorDelivered < c.bbr.delivered) {
    rsHave = true;
    rsPriorDelivered = c.bbr.delivered;
    rsPriorTime = c.bbr.deliveredTime;
    rsSendElapsed = c.since - c.bbr.firstSentTime;
    rsAppLimited = c.bbr.appLimited;
    rsLossy = retx != c.bbr.retx;
    firstSentTime = c.since;
  }
  if (c.nSent == 1) {
    Duration rtt = now - c.since;
    if (rtt > Duration{0} && (rsRTT == Duration{0} || rtt < rsRTT)) rsRTT = rtt;
  }
}

void BbrCC::onSackDone(AssociationCore& a, Time now) {
  uint64_t acked = rsAcked;
  bool have = rsHave;
  Duration rtt = rsRTT;
  rsAcked = 0;
  rsHave = false;
  rsRTT = Duration{0};
  if (acked == 0) return;

  bool minRTTExpired = !minRTTStamp.IsZero() && now - minRTTStamp > bbrMinRTTWindow;
  if (rtt > Duration{0} && (minRTT == Duration{0} || rtt <= minRTT || minRTTExpired)) {
    minRTT = rtt;
    minRTTStamp = now;
  }

  bool roundStart = false;
  if (have && rsPriorDelivered >= nextRoundDelivered) {
    nextRoundDelivered = delivered;
    roundCount++;
    roundStart = true;
  }

  if (have) {
    Duration ackElapsed = deliveredTime - rsPriorTime;
    Duration interval = std::max(rsSendElapsed, ackElapsed);
    // An interval shorter than the minimum RTT would overstate the rate (ack compression).
    if (interval > Duration{0} && (minRTT == Duration{0} || interval >= minRTT)) {
      double rate = static_cast<double>(delivered - rsPriorDelivered) / Seconds(interval);
      if (!rsAppLimited || rate >= btlBw) pushBw(rate);
    }
  }

  if (restartIfCollapsed(a, have, now)) return;

  updateAckAggregation(a, acked, now, roundStart);
  updateMode(a, now, roundStart, minRTTExpired);
  setCwnd(a, acked, roundStart);
  setPacing(a);

  if (roundStart && a.log().Enabled(base::LogLevel::kTrace)) {
    a.log().Tracef(
        "[%s] bbr round=%d mode=%v btlBw=%.0fB/s minRTT=%v cwnd=%d inflight=%d delivered=%d "
        "pacing=%.0fB/s aggr=%d",
        a.name(), roundCount, String(mode), btlBw, minRTT, a.cwnd(),
        a.inflightQueue().getNumBytes(), delivered, pacing, Cut32(aggrCwnd()));
  }
}

// --- Model -------------------------------------------------------------------------------------

void BbrCC::pushBw(double rate) {
  size_t slot = roundCount % bbrBtlBwRounds;
  if (bwRound[slot] != roundCount) {
    bwRound[slot] = roundCount;
    bwVal[slot] = 0;
  }
  if (rate > bwVal[slot]) bwVal[slot] = rate;
  double best = 0;
  for (size_t i = 0; i < bbrBtlBwRounds; i++) {
    if (roundCount - bwRound[i] < bbrBtlBwRounds && bwVal[i] > best) best = bwVal[i];
  }
  btlBw = best;
  restart.bestBw = std::max(restart.bestBw, btlBw);
}

void BbrCC::restartModel() {
  BbrState fresh;
  fresh.epoch = epoch + 1;
  fresh.retx = retx;
  fresh.restart = restart;
  static_cast<BbrState&>(*this) = fresh;
}

bool BbrCC::restartIfCollapsed(AssociationCore& a, bool have, Time now) {
  bool lossy = rsLossy;
  rsLossy = false;
  if (!have) return false;
  if (lossy) restart.sawLoss = true;
  if (!filledPipe) return false;
  if (restart.bestBw <= bbrCollapseRatio * btlBw) {
    restart.gap = Duration{0};
    return false;
  }
  if (lossy || now < restart.notUntil) return false;
  Duration gap = restart.gap <= Duration{0} || restart.sawLoss
                     ? bbrRestartGapMin
                     : std::min(2 * restart.gap, bbrRestartGapMax);
  a.log().Debugf(
      "[%s] bbr: model collapsed (btlBw=%.0f best=%.0f B/s) — restart, next not before %v",
      a.name(), btlBw, restart.bestBw, gap);
  double best = restart.bestBw;
  restartModel();
  restart = Restart{best, now + gap, gap, false};
  a.wire().bbrRestarts.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void BbrCC::updateAckAggregation(AssociationCore& a, uint64_t acked, Time now, bool roundStart) {
  if (acked == 0 || btlBw == 0) return;
  if (roundStart && ++extraAckedRnds >= bbrExtraAckedRounds) {
    extraAckedRnds = 0;
    extraAckedIdx ^= 1;
    extraAcked[extraAckedIdx] = 0;
  }
  uint64_t expected =
      ackEpochStart.IsZero() ? 0 : Cut<uint64_t>(Seconds(now - ackEpochStart) * btlBw);
  if (ackEpochStart.IsZero() || ackEpochAcked <= expected) {
    ackEpochAcked = 0;
    ackEpochStart = now;
    expected = 0;
  }
  ackEpochAcked += acked;
  uint64_t extra = std::min<uint64_t>(ackEpochAcked - expected, a.cwnd());
  extraAcked[extraAckedIdx] = std::max(extraAcked[extraAckedIdx], extra);
}

void BbrCC::updateMode(AssociationCore& a, Time now, bool roundStart, bool minRTTExpired) {
  uint64_t inflight = a.inflightQueue().getNumBytes();
  uint64_t offered = a.pendingQueue().getNumBytes() + inflight;
  if (Cut32(offered) >= a.cwnd()) roundBacklog = true;
  bool backlog = roundBacklog;
  if (roundStart) roundBacklog = false;

  if (mode == BbrMode::bbrStartup && roundStart && (!rsAppLimited || backlog) && !filledPipe) {
    if (btlBw >= 1.25 * fullBw) {
      fullBw = btlBw;
      fullBwCount = 0;
    } else if (++fullBwCount >= bbrFullBwRounds) {
      filledPipe = true;
      mode = BbrMode::bbrDrain;
    }
  }
  if (mode == BbrMode::bbrDrain && Cut32(bdp()) >= Cut32(inflight)) mode = BbrMode::bbrProbeBW;
  if (mode != BbrMode::bbrProbeRTT && minRTTExpired) {
    mode = BbrMode::bbrProbeRTT;
    if (t3Round == 0) priorCwnd = std::max(priorCwnd, a.cwnd());
    probeRTTDone = Time{};
  }
  if (mode != BbrMode::bbrProbeRTT) return;
  if (probeRTTDone.IsZero()) {
    if (inflight <= uint64_t{bbrProbeRTTMTUs} * a.mtu()) {
      probeRTTDone = now + bbrProbeRTTTime;
      probeRTTRoundDone = false;
      nextRoundDelivered = delivered;
    }
    return;
  }
  if (roundStart) probeRTTRoundDone = true;
  if (probeRTTRoundDone && now > probeRTTDone) {
    minRTTStamp = now;
    mode = filledPipe ? BbrMode::bbrProbeBW : BbrMode::bbrStartup;
    if (t3Round == 0) {
      a.setCWND(std::max(a.cwnd(), priorCwnd));
      priorCwnd = 0;
    }
  }
}

void BbrCC::setCwnd(AssociationCore& a, uint64_t acked, bool roundStart) {
  uint32_t cwnd = a.cwnd();
  if (t3Round != 0 && roundStart && roundCount > t3Round) {
    cwnd = std::max(cwnd, priorCwnd);
    t3Round = 0;
    priorCwnd = 0;
  }
  uint32_t mtu = a.mtu();
  uint32_t target = 0;
  if (btlBw != 0 && minRTT > Duration{0}) {
    target = Cut<uint32_t>(Seconds(minRTT) * (cwndGain() * btlBw));
  }
  if (target != 0 && mode != BbrMode::bbrDrain) {
    target = Sat32(uint64_t{target} + uint64_t{bbrAckAggrMTUs} * sendQuantum(mtu) + aggrCwnd());
  }
  uint32_t grown = Sat32(uint64_t{cwnd} + acked);
  if (target == 0) {
    cwnd = grown;
  } else if (filledPipe) {
    cwnd = std::min(target, grown);
  } else if (target > cwnd) {
    cwnd = std::min(target, grown);
  }
  uint32_t floor = bbrProbeRTTMTUs * mtu;
  cwnd = mode == BbrMode::bbrProbeRTT ? floor : std::max(cwnd, floor);
  a.setCWND(cwnd);
}

void BbrCC::setPacing(AssociationCore& a) {
  double rate = pacingGain() * btlBw;
  double srtt = a.srtt();
  // Before any bandwidth is measured the first windows are paced by the window and the RTT.
  if (mode == BbrMode::bbrStartup && srtt > 0) {
    rate = std::max(rate, bbrStartupGain * a.cwnd() / (srtt / 1000));
  }
  // Before the pipe is full the rate never goes down.
  if (filledPipe || rate >= pacing) pacing = rate;
}

// --- Timeout and path change -------------------------------------------------------------------

void BbrCC::onT3(AssociationCore& a) {
  if (t3Round == 0) priorCwnd = std::max(priorCwnd, a.cwnd());
  t3Round = roundCount + 1;
  a.setCWND(bbrT3CwndMTUs * a.mtu());
  a.log().Tracef("[%s] bbr T3: cwnd=%d prior=%d", a.name(), a.cwnd(), priorCwnd);
}

void BbrCC::onPathChanged(AssociationCore& a) {
  restartModel();
  restart = Restart{};
  a.log().Debugf("[%s] bbr: path changed, model reset", a.name());
}

}  // namespace vantrel::sctp
