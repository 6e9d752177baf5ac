// The association's instruments for diagnostics: wire counters, the send-stall histogram and the
// send-state snapshot, all readable while the association runs; and the head-of-line duplicate,
// which sends the chunk blocking the cumulative ack twice once it has gone three times.
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

namespace {
constexpr auto rlx = std::memory_order_relaxed;

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }
}  // namespace

void AssociationCore::noteChunk(const Chunk* c) {
  std::atomic<uint64_t>* n = &wire_.other;
  if (c) {
    switch (c->typ) {
      case ctPayloadData:
      case ctIData: n = &wire_.data; break;
      case ctSack: n = &wire_.sack; break;
      case ctHeartbeat: n = &wire_.hb; break;
      case ctHeartbeatAck: n = &wire_.hbAck; break;
      case ctReconfig: n = &wire_.reconfig; break;
      case ctForwardTSN:
      case ctIForwardTSN: n = &wire_.fwd; break;
      case ctAbort:
      case ctError: n = &wire_.abortErr; break;
      case ctShutdown:
      case ctShutdownAck:
      case ctShutdownComplete: n = &wire_.shutdown; break;
      default: break;
    }
  }
  bumpLocked(*n);
}

void AssociationCore::noteOutboundSize(const std::vector<uint8_t>& raw) {
  if (raw.size() <= mtu_) return;
  wire_.oversized.fetch_add(1, rlx);
  if (raw.size() > commonHeaderSize) wire_.oversizedLast.store(raw[commonHeaderSize], rlx);
  uint64_t len = raw.size();
  uint64_t cur = wire_.oversizedMax.load(rlx);
  while (cur < len && !wire_.oversizedMax.compare_exchange_weak(cur, len, rlx)) {
  }
}

WireCounts AssociationCore::wireCounts() const {
  WireCounts w;
  w.PacketsRecv = stats_.nPacketsReceived.load(rlx);
  w.PacketsSent = stats_.nPacketsSent.load(rlx);
  w.DATAsRecv = stats_.nDATAs.load(rlx);
  w.DupDATAsRecv = stats_.nDupDATAs.load(rlx);
  w.SACKsRecv = stats_.nSACKsReceived.load(rlx);
  w.SACKsSent = stats_.nSACKsSent.load(rlx);
  w.ChunksDATA = wire_.data.load(rlx);
  w.ChunksSACK = wire_.sack.load(rlx);
  w.ChunksHeartbeat = wire_.hb.load(rlx);
  w.ChunksHeartbeatAck = wire_.hbAck.load(rlx);
  w.ChunksReconfig = wire_.reconfig.load(rlx);
  w.ChunksFwdTSN = wire_.fwd.load(rlx);
  w.ChunksAbortError = wire_.abortErr.load(rlx);
  w.ChunksShutdown = wire_.shutdown.load(rlx);
  w.ChunksOther = wire_.other.load(rlx);
  w.DroppedByState = wire_.droppedByState.load(rlx);
  w.BadPackets = wire_.badPackets.load(rlx);
  w.SACKsTrimmed = sack_trimmed_.load(rlx);
  w.ReconfigSplit = wire_.reconfigSplit.load(rlx);
  w.Oversized = wire_.oversized.load(rlx);
  w.OversizedMax = wire_.oversizedMax.load(rlx);
  w.OversizedLast = static_cast<uint8_t>(wire_.oversizedLast.load(rlx));
  w.FwdTSNSent = wire_.fwdSent.load(rlx);
  w.FwdTSNAdvanced = wire_.fwdAdvanced.load(rlx);
  w.FwdTSNStale = wire_.fwdStale.load(rlx);
  // The T3 prober's counts stay zero until the prober exists.
  w.BBRRestarts = wire_.bbrRestarts.load(rlx);
  w.RackMarked = wire_.rackMarked.load(rlx);
  w.PTOMarked = wire_.ptoMarked.load(rlx);
  w.T3Marked = wire_.t3Marked.load(rlx);
  w.ProbeSent = t3probe_.sent.load(rlx);
  w.ProbeAcked = t3probe_.acked.load(rlx);
  w.ProbeWoke = t3probe_.woke.load(rlx);
  w.ProbeBigSent = t3probe_.bigSent.load(rlx);
  w.ProbeBigAcked = t3probe_.bigAcked.load(rlx);
  return w;
}

SendStall AssociationCore::sendStall(base::Time now) const {
  SendStall s;
  for (size_t i = 0; i < sendStallBuckets; i++) s.Buckets[i] = send_stall_.buckets[i].load(rlx);
  s.Longest = base::Duration(send_stall_.longest.load(rlx));
  int64_t since = send_stall_.since.load(rlx);
  if (since != 0) s.Now = base::Duration(std::max<int64_t>(0, unixNanos(now) - since));
  return s;
}

void AssociationCore::sendStallProgressLocked(base::Time now) {
  int64_t now_ns = unixNanos(now);
  int64_t since = send_stall_.since.load(rlx);
  if (since != 0) {
    int64_t len = now_ns - since;
    size_t i = 0;
    while (i < std::size(sendStallBounds) && len >= sendStallBounds[i].count()) i++;
    send_stall_.buckets[i].fetch_add(1, rlx);
    if (send_stall_.longest.load(rlx) < len) send_stall_.longest.store(len, rlx);
  }
  send_stall_.since.store(inflight_queue_.size() == 0 ? 0 : now_ns, rlx);
}

SendState AssociationCore::sendState(base::Time now) {
  SendState s;
  s.State = getAssociationStateString(state());
  s.CumTSNAck = cumulative_tsn_ack_point_;
  s.NextTSN = my_next_tsn_;
  s.Inflight = static_cast<int64_t>(inflight_queue_.size());
  s.InflightBytes = static_cast<int64_t>(inflight_queue_.getNumBytes());
  s.Pending = static_cast<int64_t>(pending_queue_.getNumBytes());
  s.RTOMS = rto_mgr_.getRTO();
  s.CWND = cwnd();
  s.SSThresh = ssthresh_;
  s.PeerRwnd = rwnd();
  if (ChunkPayloadData* c = inflight_queue_.get(cumulative_tsn_ack_point_ + 1)) {
    s.OldestTSN = c->tsn;
    s.OldestBytes = static_cast<int64_t>(c->userData.size());
    s.OldestSends = c->nSent;
    s.OldestAbandoned = messageHead(*c).abandoned_;
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - c->since).count();
    s.OldestAgeMS = static_cast<double>(us) / 1000;
  }
  s.AdvPeerAckPoint = advanced_peer_tsn_ack_point_;
  s.RecvCumTSN = payload_queue_.getcumulativeTSN();
  return s;
}

std::optional<std::vector<uint8_t>> AssociationCore::holDuplicateLocked(
    const std::vector<ChunkPayloadData*>& retransmitted) {
  if (!hol_duplicate_) return std::nullopt;
  for (ChunkPayloadData* c : retransmitted) {
    if (c->tsn != cumulative_tsn_ack_point_ + 1 || c->nSent < 3) continue;
    hol_duplicates_.fetch_add(1, rlx);
    log_.Tracef("[%s] hol duplicate tsn=%d sent=%d", name_, c->tsn, c->nSent);
    // The copy is the same chunk: its send count, send time and the controller stay as they are.
    // Encoded at once, so a non-owning reference to the in-flight chunk is enough.
    auto raw = marshalPacket(createPacket({std::shared_ptr<Chunk>(std::shared_ptr<void>(), c)}));
    if (!raw) return std::nullopt;
    return std::move(*raw);
  }
  return std::nullopt;
}

}  // namespace vantrel::sctp
