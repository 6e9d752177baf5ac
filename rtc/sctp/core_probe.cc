// Heartbeats and path change: answering the peer's HEARTBEATs, timestamp heartbeats that
// measure the RTT while no DATA does, the signal behind Heartbeat, and the reset after the path
// under the association changed.
#include <algorithm>
#include <cstring>

#include "rtc/sctp/core.h"

namespace vantrel::sctp {

using base::Time;

namespace {

inline constexpr size_t timestampInfoSize = 8;
// The first bytes of a big probe's info; an answer carrying them is not a timestamp.
inline constexpr uint8_t bigProbeMagic[8] = {'V', 'L', 'B', 'I', 'G', 'H', 'B', 0};
inline constexpr base::Duration t3ProbeFloor = std::chrono::milliseconds(100);
inline constexpr base::Duration t3ProbeCeil = std::chrono::milliseconds(500);

}  // namespace

void AssociationCore::sendActiveHeartbeatLocked(Time now) {
  auto ns = static_cast<uint64_t>(now.time_since_epoch().count());
  std::vector<uint8_t> info(timestampInfoSize);
  for (size_t i = 0; i < timestampInfoSize; i++) info[i] = static_cast<uint8_t>(ns >> (56 - 8 * i));
  auto hb = std::make_shared<ChunkHeartbeat>();
  hb->params.push_back(std::make_shared<ParamHeartbeatInfo>(Bytes::Own(std::move(info))));
  queueControl(createPacket({hb}));
}

void AssociationCore::sendBigProbeLocked() {
  // Common, chunk and parameter headers take 20 bytes: the packet fills the MTU within 3.
  size_t size = mtu_ > 20 ? (mtu_ - 20) / 4 * 4 : 0;
  if (size <= sizeof bigProbeMagic) return;
  std::vector<uint8_t> info(size);
  std::memcpy(info.data(), bigProbeMagic, sizeof bigProbeMagic);
  auto hb = std::make_shared<ChunkHeartbeat>();
  hb->params.push_back(std::make_shared<ParamHeartbeatInfo>(Bytes::Own(std::move(info))));
  queueControl(createPacket({hb}));
}

void AssociationCore::t3ProbeScheduleLocked(Time now) {
  base::Duration period = t3ProbeFloor;
  if (double s = srtt(); s > 0) {
    period = std::clamp(base::Duration(static_cast<int64_t>(2 * s * 1e6)), t3ProbeFloor,
                        t3ProbeCeil);
  }
  t3probe_.timer.start(now + period);
}

void AssociationCore::onT3ProbeTimer(Time now) {
  if (!t3probe_.active) return;
  if (state() != established || inflight_queue_.size() == 0) {
    t3probe_.active = false;
    return;
  }
  sendActiveHeartbeatLocked(now);
  sendBigProbeLocked();
  uint64_t n = t3probe_.sent.fetch_add(1, std::memory_order_relaxed) + 1;
  t3probe_.bigSent.fetch_add(1, std::memory_order_relaxed);
  log_.Tracef("[%s] T3 probe: HEARTBEAT %d", name_, n);
  t3ProbeScheduleLocked(now);
}

void AssociationCore::t3ProbeStopLocked() {
  if (!t3probe_.active) return;
  t3probe_.active = false;
  t3probe_.timer.stop();
}

void AssociationCore::t3ProbeAnsweredLocked(Time now) {
  if (!t3probe_.active) return;
  t3probe_.acked.fetch_add(1, std::memory_order_relaxed);
  t3ProbeStopLocked();
  if (inflight_queue_.size() == 0) return;
  // The path answers again: everything in flight goes now rather than at the backed-off T3.
  t3probe_.woke.fetch_add(1, std::memory_order_relaxed);
  rtx_timers_[timerT3RTX]->stop();
  inflight_queue_.markAllToRetrasmit();
  rtx_timers_[timerT3RTX]->start(rto_mgr_.getRTO(), now);
  log_.Debugf("[%s] T3 probe answered: restart T3 rto=%.0fms · resend in flight", name_,
              rto_mgr_.getRTO());
  wake();
}

std::shared_ptr<base::Signal> AssociationCore::heartbeatAckedSignal() {
  if (!heartbeat_acked_) heartbeat_acked_ = std::make_shared<base::Signal>();
  return heartbeat_acked_;
}

std::vector<Packet> AssociationCore::handleHeartbeat(const ChunkHeartbeat& c) {
  log_.Tracef("[%s] chunkHeartbeat", name_);
  if (c.params.empty()) {
    log_.Warnf("[%s] Heartbeat without ParamHeartbeatInfo (no params)", name_);
    return {};
  }
  auto* info = dynamic_cast<const ParamHeartbeatInfo*>(c.params[0].get());
  if (!info) {
    log_.Warnf("[%s] Heartbeat without ParamHeartbeatInfo (got %s)", name_,
               c.params[0]->TypeName());
    return {};
  }
  // Only the first parameter is echoed, in a parameter of our own.
  auto ack = std::make_shared<ChunkHeartbeatAck>();
  ack->params.push_back(std::make_shared<ParamHeartbeatInfo>(info->heartbeatInformation));
  std::vector<Packet> out;
  out.push_back(createPacket({ack}));
  return out;
}

void AssociationCore::handleHeartbeatAck(const ChunkHeartbeatAck& c, Time now) {
  log_.Tracef("[%s] chunkHeartbeatAck", name_);
  // Any answer completes every Heartbeat call waiting, once the answer's RTT has been taken in:
  // a caller woken earlier could read the smoothed RTT before this answer updated it.
  struct RaiseOnReturn {
    std::shared_ptr<base::Signal>& acked;
    ~RaiseOnReturn() {
      if (acked) {
        acked->Raise();
        acked.reset();
      }
    }
  } raise_on_return{heartbeat_acked_};
  if (c.params.empty()) return;
  auto* p = dynamic_cast<const ParamHeartbeatInfo*>(c.params[0].get());
  if (!p) {
    log_.Warnf("[%s] HeartbeatAck without ParamHeartbeatInfo", name_);
    return;
  }
  const Bytes& info = p->heartbeatInformation;
  if (info.size() > timestampInfoSize &&
      std::memcmp(info.data(), bigProbeMagic, sizeof bigProbeMagic) == 0) {
    t3probe_.bigAcked.fetch_add(1, std::memory_order_relaxed);
    return;  // a big probe's answer says nothing of the RTT
  }
  if (info.size() != timestampInfoSize) return;
  uint64_t ns = 0;
  for (size_t i = 0; i < timestampInfoSize; i++) ns = ns << 8 | info[i];
  if (ns > static_cast<uint64_t>(INT64_MAX)) {
    log_.Warnf("[%s] HB RTT: timestamp overflows int64, ignoring", name_);
    return;
  }
  // The info is our own send time on the wall clock, which the answer's time is read on too.
  Time sent{base::Duration(static_cast<int64_t>(ns))};
  Time wall_now = now.Wall();
  if (wall_now < sent) return;
  base::Duration rtt = wall_now - sent;
  double rtt_ms = static_cast<double>(rtt.count()) / 1e6;
  double srtt = rto_mgr_.setNewRTT(rtt_ms);
  setSRTT(srtt);
  rtt_filter_.push(now, rtt);
  log_.Tracef("[%s] HB RTT: measured=%.3fms srtt=%.3fms rto=%.3fms", name_, rtt_ms, srtt,
              rto_mgr_.getRTO());
  t3ProbeAnsweredLocked(now);
}

void AssociationCore::pathChanged(Time now) {
  if (state() != established) return;
  rto_mgr_.reset();
  setCWND(std::min(4 * mtu_, std::max(2 * mtu_, uint32_t{4380})));
  ssthresh_ = rwnd();
  in_fast_recovery_ = false;
  will_retransmit_fast_ = false;
  fast_recover_exit_point_ = 0;
  partial_bytes_acked_ = 0;
  cc_now_ = now;
  cc_->onPathChanged(*this);
  rtx_timers_[timerT3RTX]->stop();
  t3ProbeStopLocked();
  if (inflight_queue_.size() > 0) {
    inflight_queue_.markAllToRetrasmit();
    rtx_timers_[timerT3RTX]->start(rto_mgr_.getRTO(), now);
  }
  log_.Debugf("[%s] path changed: cwnd=%d ssthresh=%d rto=%.0f inflight=%d", name_, cwnd(),
              ssthresh_, rto_mgr_.getRTO(), inflight_queue_.getNumBytes());
  wake();
}

}  // namespace vantrel::sctp
