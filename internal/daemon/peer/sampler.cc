#include "internal/daemon/peer/sampler.h"

#include <algorithm>
#include <chrono>

namespace vantrel::peer {

namespace {

int64_t wholeMs(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void diagSampler::diagTick(base::Time now) {
  const auto r = src_.reading();
  if (!r) return;
  if (!have_) {
    lastAt_ = now;
    lastTx_ = r->sent;
    lastRx_ = r->recv;
    have_ = true;
    return;
  }
  const double secs = seconds(now - lastAt_);
  if (!(secs > 0)) return;
  const uint64_t dTx = counterDiff(r->sent, lastTx_);
  const uint64_t dRx = counterDiff(r->recv, lastRx_);
  lastAt_ = now;
  lastTx_ = r->sent;
  lastRx_ = r->recv;
  const auto txRate = static_cast<uint64_t>(double(dTx) / secs);
  const auto rxRate = static_cast<uint64_t>(double(dRx) / secs);
  src_.notePeak(txRate, rxRate, r->sent, r->recv);

  if (r->pending < 1 || dTx == 0) {
    diagCapEnd(now);
  } else {
    if (heldTicks_ == 0) {
      heldStart_ =
          now - std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
      heldTx_ = 0;
      heldMax_ = 0;
      std::tie(heldT3_, heldFR_) = src_.retransmits();
      std::tie(heldLR_, heldLQ_) = src_.lossJudgments();
    }
    ++heldTicks_;
    heldTx_ += dTx;
    heldMax_ = std::max(heldMax_, r->pending);
  }

  pt_.tx += dTx;
  pt_.rx += dRx;
  pt_.peakTx = std::max(pt_.peakTx, txRate);
  pt_.peakRx = std::max(pt_.peakRx, rxRate);
  pt_.held = std::max(pt_.held, r->pending);
  ++pt_.ticks;
  if (pt_.ticks * diagSampleEvery < diag::RingEvery) return;

  diag::Point p;
  p.t = base::UnixMilli(now);
  p.tx = pt_.tx / uint64_t(pt_.ticks);
  p.rx = pt_.rx / uint64_t(pt_.ticks);
  p.tx_peak = pt_.peakTx;
  p.rx_peak = pt_.peakRx;
  p.held = pt_.held;
  pt_ = pointAcc{};
  if (auto sel = src_.selectedPair()) {
    if (sel->rtt > 0) p.rtt = 1000 * sel->rtt;
    p.checks = sel->checks;
    p.answers = sel->answers;
  }
  const connView v = src_.view();
  p.tun = v.tun;
  p.path = v.path;
  src_.sample(p);
}

void diagSampler::diagCapEnd(base::Time now) {
  const int ticks = std::exchange(heldTicks_, 0);
  if (ticks < capTicks || !src_.recording()) return;
  auto body = std::make_shared<diagCapBody>();
  body->dir = "up";
  body->active = false;
  const base::Duration d = now - heldStart_;
  body->ms = wholeMs(d);
  body->held_max = heldMax_;
  if (d > base::Duration::zero()) body->rate = static_cast<uint64_t>(double(heldTx_) / seconds(d));
  if (src_.hasTransport()) {
    const sctpCongestion c = src_.congestion();
    body->cwnd = c.cwnd;
    body->srtt = 1000 * c.srtt;
    const auto [t3, fr] = src_.retransmits();
    const auto [lr, lq] = src_.lossJudgments();
    body->t3 = counterDiff(t3, heldT3_);
    body->fast = counterDiff(fr, heldFR_);
    body->loss_random = counterDiff(lr, heldLR_);
    body->loss_queue = counterDiff(lq, heldLQ_);
  }
  if (auto sel = src_.selectedPair(); sel && sel->rtt > 0) body->pair_rtt = 1000 * sel->rtt;
  const connView v = src_.view();
  body->path = v.path;
  src_.write(recordHead(diag::KindCap, {}, v.att, v.tun), std::move(body));
}

void diagSampler::diagWireTick(base::Time now) {
  if (!src_.hasTransport()) return;
  wireSnap cur{.at = now, .w = src_.wireCounts()};
  std::tie(cur.t3, cur.fast) = src_.retransmits();
  snaps_.push_back(cur);
  while (snaps_.size() > 2 && now - snaps_[1].at >= wireWindow) snaps_.pop_front();
  const wireSnap& old = snaps_.front();
  if (cur.t3 < old.t3 || cur.w.DupDATAsRecv < old.w.DupDATAsRecv ||
      cur.w.DATAsRecv < old.w.DATAsRecv) {
    // A new association: its counters start over.
    snaps_.clear();
    snaps_.push_back(cur);
    return;
  }
  if (!src_.recording()) return;
  if (cur.t3 - old.t3 >= wireMinT3 && (!lastT3_ || now - *lastT3_ >= wireEvery)) {
    lastT3_ = now;
    diagWireWrite("t3", old, cur);
  }
  if (cur.w.DupDATAsRecv - old.w.DupDATAsRecv >= wireMinDup &&
      (!lastDup_ || now - *lastDup_ >= wireEvery)) {
    lastDup_ = now;
    diagWireWrite("dup", old, cur);
  }
}

void diagSampler::diagWireWrite(std::string why, const wireSnap& old, const wireSnap& cur) {
  auto body = std::make_shared<diagWireBody>();
  body->why = std::move(why);
  body->old = old;
  body->cur = cur;
  body->send = src_.sendState();
  body->srtt = 1000 * src_.congestion().srtt;
  if (auto sel = src_.selectedPair(); sel && sel->rtt > 0) body->pair_rtt = 1000 * sel->rtt;
  const connView v = src_.view();
  body->path = v.path;
  src_.write(recordHead(diag::KindWire, {}, v.att, v.tun), std::move(body));
}

std::shared_ptr<base::Periodic> startSampler(base::Clock& clock, std::shared_ptr<diagSampler> s,
                                             std::function<void()> ended) {
  return base::Periodic::Start(
      clock, diagSampleEvery, [s](base::Time at) { s->tick(at); },
      [s, &clock, ended = std::move(ended)] {
        s->diagCapEnd(clock.Now());
        if (ended) ended();
      });
}

diagCapBody activeCapBody(const diag::ProbeResult& r) {
  diagCapBody b;
  b.active = true;
  b.dir = r.dir;
  b.rate = r.rate;
  b.ms = r.ms;
  b.capped = r.capped;
  b.rough = r.rough;
  b.bytes = r.bytes;
  b.slot_ms = r.slot_ms;
  b.shape = r.shape;
  return b;
}

}  // namespace vantrel::peer
