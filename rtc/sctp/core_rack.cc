// Sending by time: the pacer; RACK, which marks a chunk lost once a chunk sent a reordering
// window after it has been delivered; the probe timeout, which probes after about two smoothed
// RTTs without a SACK instead of waiting for T3-rtx; and tail loss recovery, the small per-pass
// send budget of the episode that a probe timeout opens.
#include <algorithm>

#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/queues.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Duration;
using base::Time;
using namespace std::chrono_literals;

// --- Pacer ------------------------------------------------------------------------------------

double Pacer::burst(uint32_t mtu) const {
  double secs = std::chrono::duration<double>(pacingQuantum + slack_).count();
  return std::max(2.0 * mtu, secs * rate_);
}

void Pacer::refill(Time now, double rate, uint32_t mtu) {
  blocked_ = false;
  rate_ = rate;
  if (rate_ <= 0) {
    last_.reset();
    due_.reset();
    slack_ = Duration{0};
    return;
  }
  // The first pass at or after the wake-up's time measures how late it came.
  if (due_ && now >= *due_) {
    Duration late = std::min<Duration>(now - *due_, maxSlack);
    slack_ = late >= slack_ ? late : (7 * slack_ + late) / 8;
    due_.reset();
  }
  double depth = burst(mtu);
  if (last_) {
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(depth, tokens_ + elapsed * rate_);
  } else {
    tokens_ = depth;
  }
  last_ = now;
}

bool Pacer::allow(size_t est_bytes) {
  if (rate_ <= 0) return true;
  if (tokens_ <= 0) {
    blocked_ = true;
    return false;
  }
  tokens_ -= static_cast<double>(est_bytes);
  return true;
}

std::optional<Duration> Pacer::schedule(Time now, uint32_t mtu) {
  if (!blocked_ || rate_ <= 0 || timer_armed_) return std::nullopt;
  timer_armed_ = true;
  auto wait = Duration(static_cast<int64_t>((mtu - tokens_) / rate_ * 1e9));
  wait = std::max<Duration>(wait, minWait);
  due_ = now + wait;
  return wait;
}

void AssociationCore::pacingRefillLocked(Time now) {
  pacer_.refill(now, cc_->pacingRate(*this), mtu_);
}

void AssociationCore::beginDataPass(Time now) {
  pacingRefillLocked(now);
  tlr_budget_scaled_ = tlrCurrentBurstBudgetScaledLocked(now);
  tlr_consumed_ = false;
}

void AssociationCore::pacingScheduleLocked(Time now) {
  if (auto wait = pacer_.schedule(now, mtu_)) pacer_timer_.start(now + *wait);
}

// --- Tail loss recovery -----------------------------------------------------------------------

bool AssociationCore::tlrAllowSendLocked(size_t est_bytes) {
  if (!pacer_.allow(est_bytes)) return false;
  if (!tlr_active_ || !cc_->tlr() || est_bytes == 0) return true;
  int64_t cost = 4 * static_cast<int64_t>(est_bytes);
  if (tlr_consumed_ && tlr_budget_scaled_ < cost) return false;
  tlr_budget_scaled_ = std::max<int64_t>(0, tlr_budget_scaled_ - cost);
  tlr_consumed_ = true;
  return true;
}

uint32_t AssociationCore::tlrHighestOutstandingTSNLocked() {
  uint32_t last = cumulative_tsn_ack_point_;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1; inflight_queue_.get(tsn); tsn++) last = tsn;
  return last;
}

void AssociationCore::tlrBeginLocked(Time now) {
  tlr_active_ = true;
  tlr_first_rtt_ = true;
  tlr_had_additional_loss_ = false;
  tlr_start_time_ = now;
  tlr_end_tsn_ = tlrHighestOutstandingTSNLocked();
  log_.Debugf("[%s] TLR: begin endTSN=%d", name_, tlr_end_tsn_);
}

void AssociationCore::tlrUpdatePhaseLocked(Time now) {
  if (!tlr_active_ || !tlr_first_rtt_ || !tlr_start_time_) return;
  double s = srtt();
  Duration rtt = s > 0 ? Duration(static_cast<int64_t>(s * 1e6)) : Duration(1s);
  if (now - *tlr_start_time_ >= rtt) tlr_first_rtt_ = false;
}

int64_t AssociationCore::tlrCurrentBurstUnitsLocked(Time now) {
  if (!tlr_active_) return 0;
  tlrUpdatePhaseLocked(now);
  return tlr_first_rtt_ ? tlr_burst_first_rtt_units_ : tlr_burst_later_rtt_units_;
}

int64_t AssociationCore::tlrCurrentBurstBudgetScaledLocked(Time now) {
  if (!tlr_active_) return 0;
  return tlrCurrentBurstUnitsLocked(now) * static_cast<int64_t>(mtu_);
}

void AssociationCore::tlrApplyAdditionalLossLocked(Time now) {
  if (!tlr_active_) return;
  tlrUpdatePhaseLocked(now);
  tlr_had_additional_loss_ = true;
  tlr_good_ops_ = 0;
  if (tlr_first_rtt_) {
    tlr_burst_first_rtt_units_ =
        std::max(tlr_burst_first_rtt_units_ - tlrBurstStepDownFirstRTT, tlrBurstMinFirstRTT);
  } else {
    tlr_burst_later_rtt_units_ =
        std::max(tlr_burst_later_rtt_units_ - tlrBurstStepDownLaterRTT, tlrBurstMinLaterRTT);
  }
}

void AssociationCore::tlrMaybeFinishLocked(bool ack_progress) {
  if (!tlr_active_) return;
  if (tlr_first_rtt_ && ack_progress) tlr_first_rtt_ = false;
  if (!sna32GTE(cumulative_tsn_ack_point_, tlr_end_tsn_)) return;
  if (tlr_had_additional_loss_) {
    tlr_good_ops_ = 0;
  } else if (++tlr_good_ops_ >= tlrGoodOpsResetThreshold) {
    tlr_burst_first_rtt_units_ = tlrBurstDefaultFirstRTT;
    tlr_burst_later_rtt_units_ = tlrBurstDefaultLaterRTT;
    tlr_good_ops_ = 0;
  }
  tlr_active_ = tlr_first_rtt_ = tlr_had_additional_loss_ = false;
  tlr_end_tsn_ = 0;
  log_.Debugf("[%s] TLR: end goodOps=%d", name_, tlr_good_ops_);
}

// --- RACK -------------------------------------------------------------------------------------

void AssociationCore::rackRemove(ChunkPayloadData* c) {
  if (!c->rackInList) return;
  (c->rackPrev ? c->rackPrev->rackNext : rack_head_) = c->rackNext;
  (c->rackNext ? c->rackNext->rackPrev : rack_tail_) = c->rackPrev;
  c->rackPrev = c->rackNext = nullptr;
  c->rackInList = false;
}

void AssociationCore::rackInsert(ChunkPayloadData* c) {
  rackRemove(c);
  c->rackPrev = rack_tail_;
  c->rackNext = nullptr;
  (rack_tail_ ? rack_tail_->rackNext : rack_head_) = c;
  rack_tail_ = c;
  c->rackInList = true;
}

bool AssociationCore::rackMarkLost(Time now, bool by_timer) {
  if (!rack_delivered_time_) return false;
  bool marked = false;
  for (ChunkPayloadData* c = rack_head_; c;) {
    ChunkPayloadData* next = c->rackNext;
    if (c->acked || messageHead(*c).abandoned_) {
      rackRemove(c);
    } else if (!c->retransmit) {
      if (!(c->since + rack_reo_wnd_ < *rack_delivered_time_)) break;
      inflight_queue_.markToRetransmit(*c);
      rackRemove(c);
      marked = true;
      wire_.rackMarked.fetch_add(1, std::memory_order_relaxed);
      if (by_timer) {
        log_.Tracef("[%s] RACK timer: mark lost tsn=%d", name_, c->tsn);
      } else {
        log_.Tracef("[%s] RACK: mark lost tsn=%d (sent=%v, delivered=%v, reoWnd=%v)", name_, c->tsn,
                    c->since, *rack_delivered_time_, rack_reo_wnd_);
      }
    }
    c = next;
  }
  if (marked) {
    rackNoteLossLocked();
    if (tlr_active_) tlrApplyAdditionalLossLocked(now);
    wake();
  }
  return marked;
}

void AssociationCore::rackNoteLossLocked() {
  if (!rack_recovery_point_) rack_recovery_point_ = my_next_tsn_ - 1;
}

void AssociationCore::onRackAfterSACK(bool delivered_found, Time newest_delivered_send_time,
                                      uint32_t newest_delivered_orig_tsn,
                                      const ChunkSelectiveAck& sack, Time now) {
  if (delivered_found) {
    if (sna32LT(rack_highest_delivered_orig_tsn_, newest_delivered_orig_tsn)) {
      rack_highest_delivered_orig_tsn_ = newest_delivered_orig_tsn;
    } else {
      rack_reordering_seen_ = true;
    }
    if (!rack_delivered_time_ || newest_delivered_send_time > *rack_delivered_time_) {
      rack_delivered_time_ = newest_delivered_send_time;
    }
  }
  rtt_filter_.prune(now);
  if (rtt_filter_.min() > 0s) rack_min_rtt_ = rtt_filter_.min();

  // Duplicate TSNs say that a chunk sent again had arrived after all: the window grows by one
  // step per round trip that reports them, however many SACKs of that round do, and stays grown
  // for the next 16 loss recoveries.
  uint32_t cum = cumulative_tsn_ack_point_;
  if (rack_dsack_round_ && sna32GTE(cum, *rack_dsack_round_)) rack_dsack_round_.reset();
  bool recovery_ended = rack_recovery_point_ && sna32GTE(cum, *rack_recovery_point_);
  if (recovery_ended) rack_recovery_point_.reset();
  if (!sack.duplicateTSN.empty() && !rack_dsack_round_) {
    rack_dsack_round_ = my_next_tsn_ - 1;
    rack_reo_wnd_mult_++;
    rack_reo_wnd_persist_ = 16;
    log_.Tracef("[%s] RACK: DSACK/dupTSN seen, reoWnd now %d quarters of the minimum RTT", name_,
                rack_reo_wnd_mult_);
  } else if (recovery_ended && rack_reo_wnd_persist_ > 0 && --rack_reo_wnd_persist_ == 0) {
    rack_reo_wnd_mult_ = 1;
  }

  Duration quarter = std::max<Duration>(rack_min_rtt_ / 4, rack_.rackReoWndFloor);
  if (!rack_reordering_seen_ && (in_fast_recovery_ || rtx_timers_[timerT3RTX]->isRunning())) {
    rack_reo_wnd_ = Duration(0);
  } else if (rack_min_rtt_ > 0s) {
    rack_reo_wnd_ = rack_reo_wnd_mult_ * quarter;
  } else {
    rack_reo_wnd_ = Duration(0);
  }
  if (double s = srtt(); s > 0) {
    rack_reo_wnd_ = std::min(rack_reo_wnd_, Duration(static_cast<int64_t>(s * 1e6)));
  }
  rackMarkLost(now, false);
  if (rack_head_ && rack_delivered_time_) {
    rack_timer_.start(now + std::max<Duration>(0s, now - *rack_delivered_time_) + rack_reo_wnd_);
  } else {
    rack_timer_.stop();
  }
  if (inflight_queue_.size() == 0) {
    pto_timer_.stop();
  } else {
    pto_timer_.start(now + ptoDuration());
  }
}

void AssociationCore::onRackTimeoutLocked(Time now) { rackMarkLost(now, true); }

// --- Probe timeout ----------------------------------------------------------------------------

Duration AssociationCore::ptoDuration() const {
  double s = srtt();
  if (s <= 0) return 1s;
  Duration extra = 2ms;
  if (inflight_queue_.size() == 1) {
    extra = rack_.rackWCDelAck > 0s ? rack_.rackWCDelAck : Duration(200ms);
  }
  return Duration(static_cast<int64_t>(2 * s * 1e6)) + extra;
}

void AssociationCore::schedulePTOAfterSendLocked(Time now) {
  if (inflight_queue_.size() == 0) {
    pto_timer_.stop();
  } else {
    pto_timer_.start(now + ptoDuration());
  }
}

void AssociationCore::onPTOTimerLocked(Time now) {
  if (inflight_queue_.size() == 0) {
    pto_timer_.stop();
    log_.Tracef("[%s] PTO idle: sending active HEARTBEAT for RTT probe", name_);
    if (state() == established) sendActiveHeartbeatLocked(now);
    return;
  }
  if (tlr_active_) {
    tlrApplyAdditionalLossLocked(now);
  } else {
    tlrBeginLocked(now);
  }
  // The probe is new data when the peer's window takes it; it goes even when the congestion
  // window is full, for a flight that was lost whole is never acknowledged to open it.
  if (ChunkRef next = pending_queue_.size() > 0 ? pending_queue_.peek() : nullptr;
      next && next->userData.size() <= rwnd()) {
    pto_probe_ = true;
    wake();
    return;
  }
  ChunkPayloadData* last = nullptr;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;; tsn++) {
    ChunkPayloadData* c = inflight_queue_.get(tsn);
    if (!c) break;
    if (!c->acked && !messageHead(*c).abandoned_) last = c;
  }
  if (!last || last->retransmit) return;
  inflight_queue_.markToRetransmit(*last);
  pto_probe_ = true;
  wire_.ptoMarked.fetch_add(1, std::memory_order_relaxed);
  log_.Tracef("[%s] PTO fired: probe tsn=%d", name_, last->tsn);
  wake();
}

}  // namespace vantrel::sctp
