// The association core's data path: streams, the outbound pass over the pending and in-flight
// queues, received DATA and forward skips, acknowledgements, SACK processing and Reno.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Error;
using base::Errorf;
using base::Time;

namespace {

constexpr int ackStateIdle = 0;
constexpr int ackStateImmediate = 1;
constexpr int ackStateDelay = 2;
constexpr size_t sackFixedBytes = 28;
constexpr size_t reconfigFixedBytes = 32;

double Millis(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes acknowledged per stream in one SACK; a SACK names few streams, so a flat list serves.
struct StreamBytes {
  std::vector<std::pair<uint16_t, int64_t>> v;
  void add(uint16_t si, int64_t n) {
    for (auto& e : v) {
      if (e.first == si) {
        e.second += n;
        return;
      }
    }
    v.emplace_back(si, n);
  }
};

}  // namespace

// --- Streams ----------------------------------------------------------------------------------

std::shared_ptr<Stream> AssociationCore::stream(uint16_t si) const {
  auto it = streams_.find(si);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> AssociationCore::createStream(uint16_t si, bool accept) {
  auto s = std::make_shared<Stream>(stream_owner_, si, name_, log_, max_reassembly_queue_entries_,
                                    max_receive_buffer_size_, send_buffers_);
  streams_[si] = s;
  if (accept) {
    if (hooks_.pushAccept) hooks_.pushAccept(s);
    log_.Debugf("[%s] accepted a new stream (streamIdentifier: %d)", name_, si);
  }
  return s;
}

void AssociationCore::refuseStream(const std::shared_ptr<Stream>& s) {
  const uint16_t si = s->StreamIdentifier();
  auto it = streams_.find(si);
  if (it == streams_.end() || it->second != s) return;
  streams_.erase(it);
  if (!refused_) refused_ = std::make_unique<std::bitset<65536>>();
  refused_->set(si);
  log_.Debugf("[%s] refused stream %d", name_, si);
}

std::shared_ptr<Stream> AssociationCore::getOrCreateStream(uint16_t si, bool accept,
                                                           PayloadProtocolIdentifier ppi) {
  if (auto it = streams_.find(si); it != streams_.end()) {
    it->second->SetDefaultPayloadType(ppi);
    return it->second;
  }
  auto s = createStream(si, accept);
  s->SetDefaultPayloadType(ppi);
  return s;
}

base::Result<std::shared_ptr<Stream>> AssociationCore::OpenStream(uint16_t si,
                                                                  PayloadProtocolIdentifier ppi) {
  uint32_t st = state();
  if (st != cookieWait && st != cookieEchoed && st != established) {
    return base::Fail(ErrAssociationClosed);
  }
  if (refused_) refused_->reset(si);
  return getOrCreateStream(si, false, ppi);
}

StreamOwner::WriteParams AssociationCore::writeParams() const {
  return {use_interleaving_, max_payload_size_, max_message_size_, block_write_};
}

Error AssociationCore::sendPayloadData(std::vector<ChunkRef> chunks) {
  if (state() != established) {
    return Errorf("%w: state=%s", ErrPayloadDataStateNotExist, getAssociationStateString(state()));
  }
  for (auto& c : chunks) pending_queue_.push(std::move(c));
  wake();
  return {};
}

void AssociationCore::takeAcceptedPayloadData(std::vector<ChunkRef>& chunks) {
  // The writer's thread made these records: fetch a few ahead of the one being queued.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < chunks.size() && i < kAhead; i++) FetchRecord(chunks[i].get());
  for (size_t i = 0; i < chunks.size(); i++) {
    if (i + kAhead < chunks.size()) FetchRecord(chunks[i + kAhead].get());
    pending_queue_.push(std::move(chunks[i]));
  }
}

Error AssociationCore::sendResetRequest(uint16_t si) {
  if (state() != established) {
    return Errorf("%w: state=%s", ErrResetPacketInStateNotExist,
                  getAssociationStateString(state()));
  }
  // A chunk without user data marks the reset in the stream's order of chunks.
  auto marker = std::make_shared<ChunkPayloadData>();
  marker->streamIdentifier = si;
  marker->beginningFragment = marker->endingFragment = true;
  pending_queue_.push(std::move(marker));
  wake();
  return {};
}

// --- Outbound ---------------------------------------------------------------------------------

size_t AssociationCore::wireSize(const ChunkPayloadData& c) const {
  return Padded4(c.userData.size() + (c.IsIData() ? iDataChunkHeaderSize : dataChunkHeaderSize));
}

// Decides chunk by chunk whether one more chunk fits, as if filling packets already: a chunk
// that does not fit the packet being filled begins the next one.
struct AssociationCore::PacketAccount {
  AssociationCore& a;
  size_t bytes = 0;  // of the packet being filled; 0 when none is begun
  bool admit(size_t ws) {
    if (bytes != 0 && bytes + ws > a.mtu_) bytes = 0;
    if (bytes == 0) {
      if (ws + commonHeaderSize > a.mtu_) return false;
      if (!a.allowSend(ws + commonHeaderSize)) return false;
      bytes = commonHeaderSize + ws;
      return true;
    }
    if (!a.allowSend(ws)) return false;
    bytes += ws;
    return true;
  }
};

void AssociationCore::bundleDataChunksIntoPackets(const std::vector<ChunkPayloadData*>& chunks,
                                                  std::vector<std::vector<uint8_t>>& out,
                                                  const char* what) {
  // Encoded straight from the in-flight records: header, padded chunks, checksum.
  bool do_checksum = !send_zero_checksum_;
  size_t i = 0;
  while (i < chunks.size()) {
    std::vector<uint8_t> raw = takeOutboundBuffer();
    raw.reserve(mtu_);
    Put16(raw, source_port_);
    Put16(raw, destination_port_);
    Put32(raw, peer_verification_tag_);
    Put32(raw, 0);
    bool failed = false;
    size_t n = 0;
    while (i < chunks.size()) {
      size_t ws = wireSize(*chunks[i]);
      if (n > 0 && raw.size() + ws > mtu_) break;
      if (chunks[i]->MarshalTo(raw)) failed = true;
      PadTo4(raw);
      n++;
      i++;
    }
    if (failed) {
      log_.Warnf(what, name_);
      continue;
    }
    if (do_checksum) {
      uint32_t sum = GeneratePacketChecksum(raw);
      raw[8] = static_cast<uint8_t>(sum);
      raw[9] = static_cast<uint8_t>(sum >> 8);
      raw[10] = static_cast<uint8_t>(sum >> 16);
      raw[11] = static_cast<uint8_t>(sum >> 24);
    }
    out.push_back(std::move(raw));
  }
}

void AssociationCore::checkPartialReliabilityStatus(ChunkPayloadData& c, Time now) {
  if (!use_forward_tsn_ && !use_i_forward_tsn_) return;
  if (c.payloadType == PayloadTypeWebRTCDCEP) return;
  auto it = streams_.find(c.streamIdentifier);
  if (it == streams_.end()) {
    log_.Tracef("[%s] stream %d not found, remote reset", name_, c.streamIdentifier);
    return;
  }
  Stream::Reliability r = it->second->reliability();
  ChunkPayloadData& head = messageHead(c);
  if (r.type == ReliabilityTypeRexmit) {
    if (c.nSent >= r.value) {
      head.abandoned_ = true;
      log_.Tracef("[%s] marked as abandoned: tsn=%d ppi=%d (remix: %d)", name_, c.tsn,
                  c.payloadType, c.nSent);
    }
  } else if (r.type == ReliabilityTypeTimed) {
    // A message's lifetime runs from its first transmission.
    double elapsed = Millis(now - head.firstSent);
    if (elapsed >= static_cast<double>(r.value)) {
      head.abandoned_ = true;
      log_.Tracef("[%s] marked as abandoned: tsn=%d ppi=%d (timed: %d)", name_, c.tsn,
                  c.payloadType, static_cast<int64_t>(elapsed));
    }
  }
}

bool AssociationCore::movePendingDataChunkToInflightQueue(ChunkPayloadData* c, Time now) {
  Error err;
  ChunkRef ref = pending_queue_.take(c, &err);
  if (!ref) {
    log_.Errorf("[%s] failed to pop from pending queue: %s", name_, err);
    return false;
  }
  ChunkPayloadData& head = messageHead(*c);
  if (c->endingFragment) head.allInflight_ = true;
  if (c->beginningFragment) head.firstSent = now;
  c->tsn = my_next_tsn_++;
  c->since = now;
  c->nSent = 1;
  cc_->onChunkSent(*this, *c, now);
  checkPartialReliabilityStatus(*c, now);
  log_.Tracef("[%s] sending ppi=%d tsn=%d ssn=%d sent=%d len=%d (%v,%v)", name_, c->payloadType,
              c->tsn, c->streamSequenceNumber, c->nSent, c->userData.size(), c->beginningFragment,
              c->endingFragment);
  // Data put into an idle association opens a send-stall wait.
  if (inflight_queue_.size() == 0) {
    send_stall_.since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  inflight_queue_.pushNoCheck(std::move(ref));
  rackInsert(c);
  return true;
}

std::vector<ChunkPayloadData*> AssociationCore::popPendingDataChunksToSend(
    std::vector<uint16_t>* sis, Time now) {
  // The chunks go by pointer: the inflight queue holds them while the pass bundles them.
  std::vector<ChunkPayloadData*> chunks;
  if (pending_queue_.size() == 0) return chunks;
  PacketAccount acct{*this};
  for (;;) {
    ChunkPayloadData* c = pending_queue_.peekRecord();
    if (!c) break;
    size_t len = c->userData.size();
    if (len == 0) {
      sis->push_back(c->streamIdentifier);
      Error err;
      if (!pending_queue_.take(c, &err)) log_.Errorf("failed to pop from pending queue: %s", err);
      continue;
    }
    // A probe may take the flight one chunk beyond the congestion window, never beyond the
    // peer's receive window.
    bool beyond = inflight_queue_.getNumBytes() + len > cwnd();
    if ((beyond && !pto_probe_) || len > rwnd()) break;
    if (!acct.admit(wireSize(*c))) break;
    pto_probe_ = false;
    rwnd_.store(rwnd() - static_cast<uint32_t>(len), std::memory_order_relaxed);
    if (!movePendingDataChunkToInflightQueue(c, now)) break;
    chunks.push_back(c);
  }
  if (chunks.empty() && inflight_queue_.size() == 0) {
    // Nothing in flight and nothing allowed: the first pending chunk goes alone as a zero-window
    // probe, whatever the windows say.
    ChunkPayloadData* c = pending_queue_.peekRecord();
    if (c && !c->userData.empty()) {
      size_t ws = wireSize(*c) + commonHeaderSize;
      if (ws <= mtu_ && allowSend(ws) && movePendingDataChunkToInflightQueue(c, now)) {
        chunks.push_back(c);
      }
    }
  }
  if (block_write_ && !chunks.empty() && pending_queue_.size() == 0) {
    log_.Tracef("[%s] all pending data have been sent, notify writable", name_);
    write_pending_ = false;
    if (hooks_.notifyWritable) hooks_.notifyWritable();
  }
  return chunks;
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherDataPacketsToRetransmit(
    std::vector<std::vector<uint8_t>> packets, Time now) {
  // Only marked chunks go; the walk ends at the first TSN not in flight, or once every marked
  // chunk was seen (most passes have none, and the window may hold thousands of chunks). A chunk
  // below the highest TSN the peer reported fills a hole, which a peer takes even at zero window
  // (RFC 9260 section 6.2, as our own receiver does), so only the congestion window limits it.
  // Were it held to the peer's window, a second hole behind a full receive buffer would wait
  // for the retransmission timeout, since only the first one goes as a zero-window probe.
  size_t unseen = inflight_queue_.marked();
  if (unseen == 0) return packets;
  const uint32_t congestion = cwnd();
  const uint32_t window = std::min(congestion, rwnd());
  size_t bytes_to_send = 0;
  std::vector<ChunkPayloadData*> chunks;
  PacketAccount acct{*this};
  for (uint32_t i = 0; i < inflight_queue_.size() && unseen > 0; i++) {
    ChunkPayloadData& c = *inflight_queue_.at(i);
    if (!c.retransmit) continue;
    unseen--;
    size_t len = c.userData.size();
    bool probe = (i == 0 && len > rwnd()) || (pto_probe_ && chunks.empty());
    uint32_t limit = sna32LT(c.tsn, highest_reported_tsn_) ? congestion : window;
    if (!probe && bytes_to_send + len > limit) break;
    if (!acct.admit(wireSize(c))) break;
    pto_probe_ = false;
    inflight_queue_.clearRetransmit(c);
    c.nSent++;
    c.since = now;
    rackInsert(&c);
    cc_->onChunkSent(*this, c, now);
    checkPartialReliabilityStatus(c, now);
    log_.Tracef("[%s] retransmitting tsn=%d ssn=%d sent=%d", name_, c.tsn, c.streamSequenceNumber,
                c.nSent);
    bytes_to_send += len;
    chunks.push_back(&c);
  }
  bundleDataChunksIntoPackets(chunks, packets, "[%s] failed to serialize a DATA packet to be retransmitted");
  if (auto dup = holDuplicateLocked(chunks)) packets.push_back(std::move(*dup));
  return packets;
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherOutboundDataAndReconfigPackets(
    std::vector<std::vector<uint8_t>> packets, Time now) {
  std::vector<uint16_t> sis;
  std::vector<ChunkPayloadData*> chunks = popPendingDataChunksToSend(&sis, now);
  if (!chunks.empty()) {
    log_.Tracef("[%s] T3-rtx timer start (pt1)", name_);
    rtx_timers_[timerT3RTX]->start(rto_mgr_.getRTO(), now);
    bundleDataChunksIntoPackets(chunks, packets, "[%s] failed to serialize a DATA packet");
    schedulePTOAfterSendLocked(now);
  }
  bool reconfig_sent = false;
  if (will_retransmit_reconfig_) {
    will_retransmit_reconfig_ = false;
    log_.Debugf("[%s] retransmit %d RECONFIG chunk(s)", name_, reconfigs_.size());
    for (const auto& [rsn, c] : reconfigs_) {
      auto raw = marshalPacket(createPacket({c}));
      if (!raw) {
        log_.Warnf("[%s] failed to serialize a RECONFIG packet to be retransmitted", name_);
        continue;
      }
      packets.push_back(std::move(*raw));
    }
    reconfig_sent = true;
  }
  if (!sis.empty()) {
    size_t group = std::max<size_t>(2, 2 * ((mtu_ - reconfigFixedBytes) / 4));
    if (sis.size() > group) wire_.reconfigSplit.fetch_add(1, std::memory_order_relaxed);
    for (size_t off = 0; off < sis.size(); off += group) {
      auto req = std::make_shared<ParamOutgoingResetRequest>();
      req->reconfigRequestSequenceNumber = my_next_rsn_++;
      req->senderLastTSN = my_next_tsn_ - 1;
      req->streamIdentifiers.assign(sis.begin() + off,
                                    sis.begin() + std::min(sis.size(), off + group));
      auto c = std::make_shared<ChunkReconfig>();
      c->paramA = req;
      reconfigs_[req->reconfigRequestSequenceNumber] = c;
      log_.Debugf("[%s] sending RECONFIG: rsn=%d tsn=%d streams=%v", name_,
                  req->reconfigRequestSequenceNumber, req->senderLastTSN,
                  base::Sprintf("%v", req->streamIdentifiers));
      auto raw = marshalPacket(createPacket({c}));
      if (!raw) {
        log_.Warnf("[%s] failed to serialize a RECONFIG packet to be transmitted", name_);
        continue;
      }
      packets.push_back(std::move(*raw));
    }
    reconfig_sent = true;
  }
  if (reconfig_sent && !reconfigs_.empty()) {
    rtx_timers_[timerReconfig]->start(rto_mgr_.getRTO(), now);
  }
  return packets;
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherOutboundFastRetransmissionPackets(
    std::vector<std::vector<uint8_t>> packets, Time now) {
  if (!will_retransmit_fast_) return packets;
  will_retransmit_fast_ = false;
  size_t limit = std::max(mtu_, fast_rtx_wnd_);
  size_t total = commonHeaderSize;
  std::vector<ChunkPayloadData*> chunks;
  PacketAccount acct{*this};
  for (uint32_t i = 0; i < inflight_queue_.size(); i++) {
    ChunkPayloadData& c = *inflight_queue_.at(i);
    if (c.acked || abandonedAndAllInflight(c) || c.nSent > 1 || c.missIndicator < 3) continue;
    total += wireSize(c);
    if (total > limit) break;
    if (!acct.admit(wireSize(c))) break;
    stats_.nFastRetrans.fetch_add(1, std::memory_order_relaxed);
    c.nSent++;
    c.since = now;
    rackInsert(&c);
    cc_->onChunkSent(*this, c, now);
    checkPartialReliabilityStatus(c, now);
    log_.Tracef("[%s] fast-retransmit: tsn=%d sent=%d htna=%d", name_, c.tsn, c.nSent,
                fast_recover_exit_point_);
    chunks.push_back(&c);
  }
  bundleDataChunksIntoPackets(chunks, packets,
                              "[%s] failed to serialize a DATA packet to be fast-retransmitted");
  return packets;
}

base::Result<std::vector<uint8_t>> AssociationCore::marshalOwedSack() {
  ack_state_ = ackStateIdle;
  if (!owed_sack_) {
    owed_sack_ = std::make_shared<ChunkSelectiveAck>();
    sack_packet_.chunks.push_back(owed_sack_);
  }
  fillSelectiveAck(*owed_sack_);
  bumpLocked(stats_.nSACKsSent);
  if (log_.Enabled(base::LogLevel::kDebug)) {
    // The level may let debug lines through to a sink that still drops this one: the SACK's
    // text is made only when the line is written.
    log_.Debugf("[%s] sending SACK: %s", name_,
                base::Lazy([&] { return owed_sack_->String(); }));
  }
  sack_packet_.verificationTag = peer_verification_tag_;
  sack_packet_.sourcePort = source_port_;
  sack_packet_.destinationPort = destination_port_;
  return marshalPacket(sack_packet_);
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherOutboundSackPackets(
    std::vector<std::vector<uint8_t>> packets) {
  if (ack_state_ != ackStateImmediate) return packets;
  auto raw = marshalOwedSack();
  if (!raw) {
    log_.Warnf("[%s] failed to serialize a SACK packet", name_);
    return packets;
  }
  packets.push_back(std::move(*raw));
  return packets;
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherOutboundForwardTSNPackets(
    std::vector<std::vector<uint8_t>> packets) {
  if (!will_send_forward_tsn_) return packets;
  will_send_forward_tsn_ = false;
  if (!sna32GT(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) return packets;
  std::shared_ptr<Chunk> c;
  if (use_i_forward_tsn_) {
    c = createIForwardTSN();
  } else if (use_forward_tsn_) {
    c = createForwardTSN();
  } else {
    return packets;
  }
  auto raw = marshalPacket(createPacket({c}));
  if (!raw) {
    log_.Warnf("[%s] failed to serialize a Forward TSN packet", name_);
    return packets;
  }
  wire_.fwdSent.fetch_add(1, std::memory_order_relaxed);
  packets.push_back(std::move(*raw));
  return packets;
}

std::shared_ptr<ChunkForwardTSN> AssociationCore::createForwardTSN() {
  std::map<uint16_t, uint16_t> ssns;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;
       sna32LTE(tsn, advanced_peer_tsn_ack_point_); tsn++) {
    ChunkPayloadData* c = inflight_queue_.get(tsn);
    if (!c) break;
    auto [it, fresh] = ssns.emplace(c->streamIdentifier, c->streamSequenceNumber);
    if (!fresh && sna16LT(it->second, c->streamSequenceNumber)) it->second = c->streamSequenceNumber;
  }
  auto fwd = std::make_shared<ChunkForwardTSN>();
  fwd->newCumulativeTSN = advanced_peer_tsn_ack_point_;
  std::string text;
  for (const auto& [si, ssn] : ssns) {
    fwd->streams.push_back({si, ssn});
    text += base::Sprintf("(si=%d ssn=%d)", si, ssn);
  }
  log_.Tracef("[%s] building fwdtsn: newCumulativeTSN=%d cumTSN=%d - %s", name_,
              fwd->newCumulativeTSN, cumulative_tsn_ack_point_, text);
  return fwd;
}

std::shared_ptr<ChunkIForwardTSN> AssociationCore::createIForwardTSN() {
  std::map<uint16_t, uint32_t> ordered, unordered;
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1;
       sna32LTE(tsn, advanced_peer_tsn_ack_point_); tsn++) {
    ChunkPayloadData* c = inflight_queue_.get(tsn);
    if (!c) break;
    auto& m = c->unordered ? unordered : ordered;
    auto [it, fresh] = m.emplace(c->streamIdentifier, c->messageIdentifier);
    if (!fresh && sna32LT(it->second, c->messageIdentifier)) it->second = c->messageIdentifier;
  }
  auto fwd = std::make_shared<ChunkIForwardTSN>();
  fwd->newCumulativeTSN = advanced_peer_tsn_ack_point_;
  for (const auto& [si, mid] : ordered) fwd->streams.push_back({si, false, mid});
  for (const auto& [si, mid] : unordered) fwd->streams.push_back({si, true, mid});
  return fwd;
}

// --- Inbound data -----------------------------------------------------------------------------

uint32_t AssociationCore::getMyReceiverWindowCredit() const {
  uint32_t held = 0;
  for (const auto& [si, s] : streams_) held += static_cast<uint32_t>(s->getNumBytesInReassemblyQueue());
  return held >= max_receive_buffer_size_ ? 0 : max_receive_buffer_size_ - held;
}

std::vector<Packet> AssociationCore::handleData(ChunkRef c) {
  uint32_t st = state();
  if (st != established && st != shutdownReceived && st != shutdownPending && st != shutdownSent) {
    wire_.droppedByState.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (c->userData.empty()) {
    abortNoUserData(c->tsn);
    return {};
  }
  bool is_idata = c->IsIData();
  if (is_idata != use_interleaving_) {
    abortProtocolViolation(is_idata ? "received I-DATA without interleaving negotiated"
                                    : "received DATA with interleaving negotiated");
    return {};
  }
  log_.Tracef("[%s] DATA: tsn=%d immediateSack=%v len=%d", name_, c->tsn, c->immediateSack,
              c->userData.size());
  bumpLocked(stats_.nDATAs);
  // Read before the chunk moves to its stream.
  const uint32_t tsn = c->tsn;
  const bool immediate = c->immediateSack;
  uint32_t cum = payload_queue_.getcumulativeTSN();
  bool dup = sna32LTE(tsn, cum) || payload_queue_.hasChunk(tsn);
  if (dup) stats_.nDupDATAs.fetch_add(1, std::memory_order_relaxed);
  if (payload_queue_.canPush(tsn)) {
    if (!acceptPayloadData(std::move(c))) return {};
  } else if (dup) {
    payload_queue_.push(tsn);  // records the duplicate for the next SACK
  }
  bool gap = sna32GT(tsn, cum + 1);
  if (st == shutdownSent) {
    // Every packet with DATA that reaches the SHUTDOWN's sender is answered with another
    // SHUTDOWN, T2 starting over (RFC 9260 9.2).
    will_send_shutdown_ = true;
    rtx_timers_[timerT2Shutdown]->stop();
    wake();
  }
  return handlePeerLastTSNAndAcknowledgement(gap || immediate);
}

bool AssociationCore::acceptPayloadData(ChunkRef c) {
  if (refused(c->streamIdentifier)) {
    // Acknowledged, so the peer's other streams go on, and dropped.
    payload_queue_.push(c->tsn);
    return true;
  }
  // A known stream is used through the map's reference (as getOrCreateStream, without copying
  // one per chunk).
  std::shared_ptr<Stream> created;
  auto it = streams_.find(c->streamIdentifier);
  if (it == streams_.end()) {
    created = getOrCreateStream(c->streamIdentifier, true, 0);
  } else {
    it->second->SetDefaultPayloadType(0);
  }
  const std::shared_ptr<Stream>& s = created ? created : it->second;
  if (getMyReceiverWindowCredit() == 0) {
    if (payload_queue_.size() > 0 && sna32LT(c->tsn, payload_queue_.tailTSN())) {
      log_.Debugf("[%s] receive buffer full, but accepted as this is a missing chunk with tsn=%d "
                  "ssn=%d",
                  name_, c->tsn, c->streamSequenceNumber);
    } else {
      log_.Debugf("[%s] receive buffer full. dropping DATA with tsn=%d ssn=%d", name_, c->tsn,
                  c->streamSequenceNumber);
      return true;
    }
  }
  payload_queue_.push(c->tsn);
  bool held = false;
  if (Error err = s->handleData(std::move(c), hold_reader_wakes_ ? &held : nullptr)) {
    abortProtocolViolation(err.Message());
    return false;
  }
  if (held) held_wakes_.push_back(s);
  noteReadable(s);
  return true;
}

std::vector<Packet> AssociationCore::handlePeerLastTSNAndAcknowledgement(bool ack_now,
                                                                       bool advanced) {
  while (payload_queue_.pop()) advanced = true;
  std::vector<Packet> replies;
  if (advanced) replies = performHeldResets();
  if (payload_queue_.size() > 0 && log_.Enabled(base::LogLevel::kTrace)) {
    log_.Tracef("[%s] packetloss: %s", name_, payload_queue_.getGapAckBlocksString());
  }
  if (ack_now || payload_queue_.size() > 0 || ack_state_ == ackStateImmediate ||
      ack_state_ == ackStateDelay) {
    immediate_ack_triggered_ = true;
  } else {
    delayed_ack_triggered_ = true;
  }
  return replies;
}

void AssociationCore::requestImmediateAck() {
  ack_state_ = ackStateImmediate;
  ack_timer_.stop();
  wake();
}

std::vector<Packet> AssociationCore::handleForwardTSN(ChunkForwardTSN& c) {
  log_.Tracef("[%s] FwdTSN: %s", name_, c.String());
  if (use_interleaving_) {
    abortProtocolViolation("received FORWARD-TSN with interleaving enabled");
    return {};
  }
  if (!use_forward_tsn_) {
    log_.Warnf("[%s] received FwdTSN but not enabled", name_);
    auto e = std::make_shared<ChunkError>();
    e->errorCauses.push_back(std::make_shared<ErrorCauseUnrecognizedChunkType>());
    std::vector<Packet> out;
    out.push_back(createPacket({e}));
    return out;
  }
  if (!advanceForwardTSN(c.newCumulativeTSN, "Forward TSN")) return {};
  for (const auto& e : c.streams) {
    if (auto it = streams_.find(e.identifier); it != streams_.end()) {
      it->second->handleForwardTSNForOrdered(e.sequence);
    }
  }
  for (auto& [si, s] : streams_) {
    s->handleForwardTSNForUnordered(c.newCumulativeTSN);
    noteReadable(s);
  }
  return handlePeerLastTSNAndAcknowledgement(false, true);
}

// Either kind of FORWARD TSN: one at or behind our cumulative TSN changes nothing but asks for
// an immediate ack; a newer one moves the cumulative TSN to it. Reports whether it moved.
bool AssociationCore::advanceForwardTSN(uint32_t new_cumulative_tsn, const char* kind) {
  uint32_t cum = payload_queue_.getcumulativeTSN();
  log_.Tracef("[%s] should send ack? newCumTSN=%d peerLastTSN=%d", name_, new_cumulative_tsn, cum);
  if (sna32LTE(new_cumulative_tsn, cum)) {
    log_.Tracef("[%s] sending ack on %s", name_, kind);
    wire_.fwdStale.fetch_add(1, std::memory_order_relaxed);
    requestImmediateAck();
    return false;
  }
  wire_.fwdAdvanced.fetch_add(1, std::memory_order_relaxed);
  payload_queue_.advanceCumulativeTSN(new_cumulative_tsn);
  return true;
}

std::vector<Packet> AssociationCore::handleIForwardTSN(ChunkIForwardTSN& c) {
  log_.Tracef("[%s] I-FwdTSN: %s", name_, c.String());
  if (!use_i_forward_tsn_) {
    abortProtocolViolation("received I-FORWARD-TSN without support");
    return {};
  }
  if (!advanceForwardTSN(c.newCumulativeTSN, "I-Forward TSN")) return {};
  for (const auto& e : c.streams) {
    auto it = streams_.find(e.identifier);
    if (it == streams_.end()) continue;
    if (e.unordered) {
      it->second->handleForwardTSNForUnorderedMID(e.messageIdentifier);
    } else {
      it->second->handleForwardTSNForOrderedMID(e.messageIdentifier);
    }
    noteReadable(it->second);
  }
  return handlePeerLastTSNAndAcknowledgement(false, true);
}

// --- Acknowledgements -------------------------------------------------------------------------

void AssociationCore::fillSelectiveAck(ChunkSelectiveAck& sack) {
  sack.cumulativeTSNAck = payload_queue_.getcumulativeTSN();
  sack.advertisedReceiverWindowCredit = getMyReceiverWindowCredit();
  sack.duplicateTSN = payload_queue_.popDuplicates();
  sack.gapAckBlocks = payload_queue_.getGapAckBlocks();
  fitSackToMTU(sack);
}

void AssociationCore::fitSackToMTU(ChunkSelectiveAck& sack) {
  size_t room = mtu_ < sackFixedBytes ? 0 : (mtu_ - sackFixedBytes) / 4;
  if (sack.gapAckBlocks.size() > room) {
    sack.gapAckBlocks.resize(room);
    sack_trimmed_.fetch_add(1, std::memory_order_relaxed);
  }
  size_t dup_room = room - sack.gapAckBlocks.size();
  if (sack.duplicateTSN.size() > dup_room) {
    sack.duplicateTSN.resize(dup_room);
    sack_trimmed_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Every TSN a SACK names must be in flight before any of it is applied: a SACK that names one
// that is not would otherwise leave the queue popped but the ack point unmoved, and every later
// SACK would fail.
Error AssociationCore::validateSack(const ChunkSelectiveAck& c) const {
  uint32_t last = cumulative_tsn_ack_point_ + static_cast<uint32_t>(inflight_queue_.size());
  if (sna32GT(c.cumulativeTSNAck, last)) return Errorf("%w: %v", errPopInflight, last + 1);
  for (const auto& b : c.gapAckBlocks) {
    if (b.start > b.end) continue;
    uint32_t first = c.cumulativeTSNAck + b.start;
    if (b.start == 0) return Errorf("%w: %v", errNonExistentTSN, first);
    uint32_t end = c.cumulativeTSNAck + b.end;
    if (sna32GT(end, last)) {
      return Errorf("%w: %v", errNonExistentTSN, sna32GT(first, last) ? first : last + 1);
    }
  }
  return {};
}

namespace {

// How far ahead of the chunk being released a SACK's walk fetches records.
constexpr size_t kReleaseAhead = 6;

}  // namespace

Error AssociationCore::handleSack(ChunkSelectiveAck& c, Time now) {
  log_.Tracef("[%s] SACK: cumTSN=%d a_rwnd=%d", name_, c.cumulativeTSNAck,
              c.advertisedReceiverWindowCredit);
  uint32_t st = state();
  if (st != established && st != shutdownReceived && st != shutdownPending && st != shutdownSent) {
    wire_.droppedByState.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  bumpLocked(stats_.nSACKsReceived);
  if (sna32LT(c.cumulativeTSNAck, cumulative_tsn_ack_point_)) {
    log_.Debugf("[%s] SACK Cumulative ACK %v is older than ACK point %v", name_,
                c.cumulativeTSNAck, cumulative_tsn_ack_point_);
    return {};
  }
  if (Error err = validateSack(c)) return err;
  cc_now_ = now;

  // The acknowledged chunks, cumulative part first.
  StreamBytes per_stream;
  uint64_t total = 0;
  // The newly acknowledged chunk sent last, for RACK.
  bool delivered_found = false, newly_acked = false;
  Time newest_sent{};
  uint32_t newest_tsn = 0;
  auto delivered = [&](const ChunkPayloadData& ch) {
    newly_acked = true;
    // A chunk sent again and acknowledged sooner than a round trip after that may have been
    // acknowledged for its earlier transmission: its latest send time says nothing about what
    // was delivered, and taking it would mark every chunk sent before it lost.
    if (ch.nSent > 1 && rack_min_rtt_ > base::Duration{0} && now - ch.since < rack_min_rtt_) {
      return;
    }
    if (!delivered_found || ch.since > newest_sent) {
      newest_sent = ch.since;
      newest_tsn = ch.tsn;
    }
    delivered_found = true;
  };
  auto sample = [&](ChunkPayloadData& ch) {
    if (ch.nSent != 1 || !sna32GTE(ch.tsn, min_tsn_to_measure_rtt_)) return;
    min_tsn_to_measure_rtt_ = my_next_tsn_;
    double rtt = Millis(now - ch.since);
    double srtt = rto_mgr_.setNewRTT(rtt);
    srtt_.store(srtt, std::memory_order_relaxed);
    rtt_filter_.push(now, now - ch.since);
    log_.Tracef("[%s] SACK: measured-rtt=%f srtt=%f new-rto=%f", name_, rtt, srtt,
                rto_mgr_.getRTO());
  };
  for (uint32_t tsn = cumulative_tsn_ack_point_ + 1; sna32LTE(tsn, c.cumulativeTSNAck); tsn++) {
    // A window's worth of chunks went out since these were sent: their records have left this
    // CPU's nearer caches. Fetch a few ahead while each one is released.
    if (inflight_queue_.size() > kReleaseAhead &&
        sna32LTE(tsn + kReleaseAhead, c.cumulativeTSNAck)) {
      FetchRecord(inflight_queue_.at(kReleaseAhead));
    }
    ChunkRef ch = inflight_queue_.pop(tsn);
    rackRemove(ch.get());
    if (!ch->acked) {
      delivered(*ch);
      if (tsn == cumulative_tsn_ack_point_ + 1) rtx_timers_[timerT3RTX]->stop();
      size_t n = ch->userData.size();
      cc_->onChunkAcked(*this, *ch, n, now);
      per_stream.add(ch->streamIdentifier, static_cast<int64_t>(n));
      total += n;
      sample(*ch);
    }
    if (in_fast_recovery_ && tsn == fast_recover_exit_point_) {
      log_.Debugf("[%s] exit fast-recovery", name_);
      in_fast_recovery_ = false;
    }
  }
  uint32_t htna = c.cumulativeTSNAck;
  auto gap_acked = [&](uint32_t tsn) {
    ChunkPayloadData* ch = inflight_queue_.get(tsn);
    if (ch->acked) return;
    delivered(*ch);
    size_t n = inflight_queue_.markAsAcked(tsn);
    cc_->onChunkAcked(*this, *ch, n, now);
    per_stream.add(ch->streamIdentifier, static_cast<int64_t>(n));
    total += n;
    log_.Tracef("[%s] tsn=%d has been sacked", name_, tsn);
    sample(*ch);
  };
  // While a hole stays open every SACK repeats the blocks above it, so walking each block whole
  // would visit the whole window per SACK. The TSNs inside the previous SACK's blocks are
  // marked acknowledged already and are stepped over; only what a block adds is visited.
  std::vector<std::pair<uint32_t, uint32_t>>& ranges = gap_acked_next_;
  ranges.clear();
  size_t k = 0;
  for (const auto& b : c.gapAckBlocks) {
    if (b.start > b.end) continue;
    uint32_t first = c.cumulativeTSNAck + b.start;
    uint32_t last = c.cumulativeTSNAck + b.end;
    ranges.emplace_back(first, last);
    if (sna32GT(last, htna)) htna = last;
    uint32_t left = static_cast<uint32_t>(b.end - b.start) + 1;  // TSNs of the block not yet walked
    uint32_t tsn = first;
    while (left > 0) {
      while (k < gap_acked_.size() && sna32LT(gap_acked_[k].second, tsn)) k++;
      if (k < gap_acked_.size() && sna32LTE(gap_acked_[k].first, tsn)) {
        uint32_t skip = std::min(left, gap_acked_[k].second - tsn + 1);
        tsn += skip;
        left -= skip;
        continue;
      }
      uint32_t run = left;
      if (k < gap_acked_.size()) run = std::min(run, gap_acked_[k].first - tsn);
      for (uint32_t i = 0; i < run; i++) gap_acked(tsn++);
      left -= run;
    }
  }
  std::swap(gap_acked_, gap_acked_next_);
  if (sna32GT(htna, highest_reported_tsn_)) highest_reported_tsn_ = htna;
  cc_->onSackDone(*this, now);

  bool advanced = false;
  if (sna32GT(c.cumulativeTSNAck, cumulative_tsn_ack_point_)) {
    log_.Tracef("[%s] SACK: cumTSN advanced: %d -> %d", name_, cumulative_tsn_ack_point_,
                c.cumulativeTSNAck);
    cumulative_tsn_ack_point_ = c.cumulativeTSNAck;
    onCumulativeTSNAckPointAdvanced(total, now);
    advanced = true;
  }
  for (const auto& [si, n] : per_stream.v) {
    if (auto it = streams_.find(si); it != streams_.end() && n > 0) {
      releases_.push_back({it->second, n});
    }
  }
  uint64_t inflight = inflight_queue_.getNumBytes();
  rwnd_.store(inflight >= c.advertisedReceiverWindowCredit
                  ? 0
                  : c.advertisedReceiverWindowCredit - static_cast<uint32_t>(inflight),
              std::memory_order_relaxed);
  processFastRetransmission(c.cumulativeTSNAck, c.gapAckBlocks, htna, advanced);
  if (use_forward_tsn_ || use_i_forward_tsn_) {
    if (sna32LT(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
      advanced_peer_tsn_ack_point_ = cumulative_tsn_ack_point_;
    }
    for (;;) {
      ChunkPayloadData* ch = inflight_queue_.get(advanced_peer_tsn_ack_point_ + 1);
      if (!ch || !abandonedAndAllInflight(*ch)) break;
      advanced_peer_tsn_ack_point_++;
    }
    if (sna32GT(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
      will_send_forward_tsn_ = true;
    }
    wake();
  }
  postprocessSack(st, advanced, now);
  // RACK first: a loss it marks in this SACK belongs to the episode the SACK may end.
  onRackAfterSACK(delivered_found, newest_sent, newest_tsn, c, now);
  tlrMaybeFinishLocked(advanced || newly_acked);
  return {};
}

void AssociationCore::onCumulativeTSNAckPointAdvanced(uint64_t total, Time now) {
  sendStallProgressLocked(now);
  t3ProbeStopLocked();
  if (inflight_queue_.size() > 0) {
    log_.Tracef("[%s] T3-rtx timer start (pt2)", name_);
    rtx_timers_[timerT3RTX]->start(rto_mgr_.getRTO(), now);
  } else {
    log_.Tracef("[%s] SACK: no more packet in-flight (pending=%d)", name_, pending_queue_.size());
    rtx_timers_[timerT3RTX]->stop();
    pto_timer_.stop();
    rack_timer_.stop();
  }
  cc_->onAckAdvanced(*this, total);
}

void AssociationCore::processFastRetransmission(uint32_t cum_tsn_ack,
                                                const std::vector<GapAckBlock>& gaps,
                                                uint32_t htna, bool advanced) {
  if (!in_fast_recovery_ || advanced) {
    uint32_t max_tsn;
    bool count = true;
    if (!in_fast_recovery_) {
      max_tsn = htna;
    } else if (gaps.empty()) {
      count = false;
      max_tsn = cum_tsn_ack;
    } else {
      max_tsn = cum_tsn_ack + gaps.back().end;
    }
    // Only the holes between the SACK's blocks are walked: every TSN inside a block has just
    // been marked acknowledged, and visiting them would cost the whole window per SACK.
    size_t next_block = 0;
    for (uint32_t tsn = cum_tsn_ack + 1; count && sna32LT(tsn, max_tsn); tsn++) {
      while (next_block < gaps.size() &&
             (gaps[next_block].start > gaps[next_block].end ||
              sna32LT(cum_tsn_ack + gaps[next_block].end, tsn))) {
        next_block++;
      }
      if (next_block < gaps.size() && sna32LTE(cum_tsn_ack + gaps[next_block].start, tsn)) {
        tsn = cum_tsn_ack + gaps[next_block].end;  // the loop's step leaves the block
        continue;
      }
      ChunkPayloadData* c = inflight_queue_.get(tsn);
      if (!c) break;  // cannot happen: the SACK was validated
      if (c->acked || messageHead(*c).abandoned_ || c->missIndicator >= 3) continue;
      c->missIndicator++;
      if (c->missIndicator == 3 && tlr_active_) tlrApplyAdditionalLossLocked(cc_now_);
      if (c->missIndicator == 3 && !in_fast_recovery_) {
        in_fast_recovery_ = true;
        fast_recover_exit_point_ = htna;
        rackNoteLossLocked();
        cc_->onFastRecoveryEnter(*this);
        partial_bytes_acked_ = 0;
        will_retransmit_fast_ = true;
        log_.Tracef("[%s] updated cwnd=%d ssthresh=%d inflight=%d (FR)", name_, cwnd(), ssthresh_,
                    inflight_queue_.getNumBytes());
      }
    }
  }
  if (in_fast_recovery_ && advanced) will_retransmit_fast_ = true;
}

void AssociationCore::postprocessSack(uint32_t st, bool advanced, Time now) {
  if (inflight_queue_.size() > 0) {
    log_.Tracef("[%s] T3-rtx timer start (pt3)", name_);
    rtx_timers_[timerT3RTX]->start(rto_mgr_.getRTO(), now);
  } else if (st == shutdownReceived) {
    will_send_shutdown_ack_ = true;
    setState(shutdownAckSent);
    wake();
  } else if (st == shutdownPending) {
    shutdownWhenDrained();
  }
  if (advanced) wake();
}

// --- Congestion control -----------------------------------------------------------------------

void WindowedMin::push(Time at, base::Duration v) {
  while (!samples_.empty() && samples_.back().second >= v) samples_.pop_back();
  samples_.emplace_back(at, v);
}

void WindowedMin::prune(Time now) {
  while (!samples_.empty() && now - samples_.front().first > window_) samples_.pop_front();
}

base::Duration WindowedMin::min() const {
  return samples_.empty() ? base::Duration{0} : samples_.front().second;
}

AssociationCore::NoQueue AssociationCore::noQueueLocked() {
  rtt_filter_.prune(cc_now_);
  base::Duration min_rtt = rtt_filter_.min();
  double srtt = this->srtt();
  if (min_rtt <= base::Duration{0} || srtt <= 0) return {false, srtt, min_rtt};
  double min_ns = static_cast<double>(std::chrono::nanoseconds(min_rtt).count());
  return {1.25 * min_ns >= srtt * 1e6, srtt, min_rtt};
}

bool AssociationCore::lossLooksRandomLocked(const char* where) {
  if (!loss_tolerant_) return false;
  NoQueue q = noQueueLocked();
  if (q.noQueue) {
    loss_random_.fetch_add(1, std::memory_order_relaxed);
  } else {
    loss_queue_.fetch_add(1, std::memory_order_relaxed);
  }
  log_.Tracef("[%s] loss %s: srtt=%.1fms minRTT=%v cwnd=%d ssthresh=%d inflight=%d fr=%v -> %s",
              name_, where, q.srtt, q.minRTT, cwnd(), ssthresh_, inflight_queue_.getNumBytes(),
              in_fast_recovery_, q.noQueue ? "random" : "queue");
  return q.noQueue;
}

void RenoCC::onAckAdvanced(AssociationCore& a, uint64_t totalBytesAcked) {
  uint32_t acked = static_cast<uint32_t>(totalBytesAcked);
  uint32_t cwnd = a.cwnd();
  uint32_t ssthresh = a.ssthresh();
  size_t pending = a.pendingQueue().size();
  if (cwnd <= ssthresh) {
    if (!a.inFastRecovery() && pending > 0) {
      a.setCWND(cwnd + std::min(acked, cwnd));
      a.log().Tracef("[%s] updated cwnd=%d ssthresh=%d acked=%d (SS)", a.name(), a.cwnd(),
                     ssthresh, acked);
    } else {
      a.log().Tracef("[%s] cwnd did not grow: cwnd=%d ssthresh=%d acked=%d FR=%v pending=%d",
                     a.name(), cwnd, ssthresh, acked, a.inFastRecovery(), pending);
    }
    return;
  }
  uint32_t pba = a.partialBytesAcked() + acked;
  a.setPartialBytesAcked(pba);
  if (pba >= cwnd && pending > 0) {
    a.setPartialBytesAcked(pba - cwnd);
    a.setCWND(cwnd + std::max(a.mtu(), a.cwndCAStep()));
    a.log().Tracef("[%s] updated cwnd=%d ssthresh=%d acked=%d (CA)", a.name(), a.cwnd(), ssthresh,
                   acked);
  }
}

void RenoCC::onFastRecoveryEnter(AssociationCore& a) {
  if (a.lossLooksRandomLocked("FR")) return;
  uint32_t ss = std::max(a.cwnd() / 2, 4 * a.mtu());
  a.setSsthresh(ss);
  a.setCWND(ss);
}

void RenoCC::onT3(AssociationCore& a) {
  if (a.lossLooksRandomLocked("T3")) {
    a.setCWND(std::max(a.cwnd() / 2, 4 * a.mtu()));
    a.setSsthresh(std::max(a.ssthresh(), a.cwnd()));
    return;
  }
  a.setSsthresh(std::max(a.cwnd() / 2, 4 * a.mtu()));
  a.setCWND(a.mtu());
}

}  // namespace vantrel::sctp
