#include "rtc/sctp/core.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/random.h"
#include "rtc/sctp/serial.h"

namespace vantrel::sctp {

using base::Error;
using base::Errorf;
using base::Time;

std::string getAssociationStateString(uint32_t state) {
  switch (state) {
    case closed: return "Closed";
    case cookieWait: return "CookieWait";
    case cookieEchoed: return "CookieEchoed";
    case established: return "Established";
    case shutdownAckSent: return "ShutdownAckSent";
    case shutdownPending: return "ShutdownPending";
    case shutdownReceived: return "ShutdownReceived";
    case shutdownSent: return "ShutdownSent";
  }
  return base::Sprintf("Invalid association state %d", state);
}

// --- RTO and retransmission timers ------------------------------------------------------------

double RtoManager::setNewRTT(double rtt) {
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - rtt);
    srtt_ = 0.875 * srtt_ + 0.125 * rtt;
  }
  rto_ = std::min(std::max(srtt_ + 4 * rttvar_, rto_min_), rto_max_);
  return srtt_;
}

void RtoManager::reset() {
  srtt_ = 0;
  rttvar_ = 0;
  rto_ = 1000;
}

double calculateNextTimeout(double rto, int n, double rto_max) {
  if (n < 31) return std::min(rto * static_cast<double>(uint64_t{1} << n), rto_max);
  return rto_max;
}

namespace {

// The receive window in TSNs: 4 × the buffer over the average chunk, kept within bounds and
// rounded up to whole 64-bit words of the receive bitmask.
uint32_t recvWindowTSNsFor(const Config& config) {
  uint32_t buf = config.MaxReceiveBufferSize != 0 ? config.MaxReceiveBufferSize : initialRecvBufSize;
  uint32_t offset = (4 * buf) / avgChunkSize;
  offset = std::clamp(offset, minTSNOffset, maxTSNOffset);
  return (offset + 63) / 64 * 64;
}

InterleavingStreamSchedulerFactory schedulerFactory(const Config& config) {
  InterleavingSettings settings;
  if (config.interleaving) settings = *config.interleaving;
  if (!settings.newStreamScheduler) setWeightedFairQueueingStreamScheduler(settings);
  return settings.newStreamScheduler;
}

// Timers run in whole milliseconds.
base::Duration Millis(double ms) { return std::chrono::milliseconds(static_cast<int64_t>(ms)); }

}  // namespace

bool RtxTimer::start(double rto, Time now) {
  if (state_ != kStopped) return false;
  rto_ = rto;
  n_rtos_ = 0;
  state_ = kStarted;
  deadline_ = now + Millis(calculateNextTimeout(rto, 0, rto_max_));
  return true;
}

void RtxTimer::stop() {
  if (state_ == kStarted) state_ = kStopped;
}

void RtxTimer::close() { state_ = kClosed; }

std::optional<Time> RtxTimer::deadline() const {
  if (state_ != kStarted) return std::nullopt;
  return deadline_;
}

RtxTimer::Expiry RtxTimer::expire(Time now) {
  n_rtos_++;
  if (max_retrans_ != 0 && n_rtos_ > max_retrans_) {
    state_ = kStopped;
    return {true, n_rtos_};
  }
  deadline_ = now + Millis(calculateNextTimeout(rto_, n_rtos_, rto_max_));
  return {false, n_rtos_};
}

// --- Creation ---------------------------------------------------------------------------------

AssociationCore::AssociationCore(const Config& config, uint32_t initial_tsn, Hooks hooks)
    : hooks_(std::move(hooks)),
      name_(config.Name),
      log_(config.LoggerFactory ? config.LoggerFactory->NewLogger("sctp") : base::Logger()),
      initial_tsn_(initial_tsn),
      init_source_port_(config.SourcePort != 0 ? config.SourcePort : defaultSCTPSrcDstPort),
      init_destination_port_(config.DestinationPort != 0 ? config.DestinationPort
                                                         : defaultSCTPSrcDstPort),
      my_next_tsn_(initial_tsn),
      min_tsn_to_measure_rtt_(initial_tsn),
      my_next_rsn_(initial_tsn),
      recv_window_tsns_(recvWindowTSNsFor(config)),
      pending_queue_(schedulerFactory(config)),
      payload_queue_(recv_window_tsns_),
      mtu_(config.MTU != 0 ? config.MTU : initialMTU),
      max_payload_size_(0),
      cumulative_tsn_ack_point_(initial_tsn - 1),
      advanced_peer_tsn_ack_point_(initial_tsn - 1),
      highest_reported_tsn_(initial_tsn - 1),
      recv_zero_checksum_(config.EnableZeroChecksum),
      max_receive_buffer_size_(config.MaxReceiveBufferSize != 0 ? config.MaxReceiveBufferSize
                                                                : initialRecvBufSize),
      max_message_size_(config.MaxMessageSize != 0 ? config.MaxMessageSize
                                                   : defaultMaxMessageSize),
      max_reassembly_queue_entries_(config.maxReassemblyQueueEntries),
      min_cwnd_(config.MinCwnd),
      fast_rtx_wnd_(config.FastRtxWnd),
      cwnd_ca_step_(config.CwndCAStep),
      use_bbr_(config.CongestionControl == "bbr"),
      loss_tolerant_(config.LossTolerant),
      rtt_filter_(config.rack.rackMinRTTWnd > base::Duration{0} ? config.rack.rackMinRTTWnd
                                                                : std::chrono::seconds(30)),
      hol_duplicate_(config.HOLDuplicate),
      block_write_(config.BlockWrite),
      rack_(config.rack),
      rto_mgr_(config.RTOMin > 0 ? config.RTOMin : 1000,
               config.RTOMax != 0 ? config.RTOMax : 60000) {
  local_interleaving_ = config.enableInterleaving;
  if (use_bbr_) {
    cc_ = std::make_unique<BbrCC>();
  } else {
    cc_ = std::make_unique<RenoCC>();
  }
  max_payload_size_ = mtu_ <= 28 ? 0 : (mtu_ - 28) & ~uint32_t{3};
  do {
    my_verification_tag_ = static_cast<uint32_t>(base::FastRand64());
  } while (my_verification_tag_ == 0);
  if (name_.empty()) name_ = base::Sprintf("%p", static_cast<const void*>(this));
  uint32_t cwnd = std::min(4 * mtu_, std::max(2 * mtu_, uint32_t{4380}));
  if (cwnd < min_cwnd_) cwnd = min_cwnd_;
  cwnd_.store(cwnd, std::memory_order_relaxed);
  log_.Tracef("[%s] updated cwnd=%d ssthresh=%d inflight=%d (INI)", name_, cwnd, ssthresh_,
              size_t{0});
  double rto_max = config.RTOMax;
  rtx_timers_[timerT1Init] = std::make_unique<RtxTimer>(timerT1Init, maxInitRetrans, rto_max);
  rtx_timers_[timerT1Cookie] = std::make_unique<RtxTimer>(timerT1Cookie, maxInitRetrans, rto_max);
  rtx_timers_[timerT2Shutdown] = std::make_unique<RtxTimer>(timerT2Shutdown, noMaxRetrans, rto_max);
  rtx_timers_[timerT3RTX] = std::make_unique<RtxTimer>(timerT3RTX, noMaxRetrans, rto_max);
  rtx_timers_[timerReconfig] = std::make_unique<RtxTimer>(timerReconfig, noMaxRetrans, rto_max);
}

void AssociationCore::setState(uint32_t s) {
  uint32_t old = state_.exchange(s, std::memory_order_acq_rel);
  if (old != s) {
    log_.Debugf("[%s] state change: '%s' => '%s'", name_, getAssociationStateString(old),
                getAssociationStateString(s));
  }
}

AssociationMetadata AssociationCore::metadata() const {
  AssociationMetadata m;
  if (state() != established) return m;
  m.MessageInterleavingEnabled = use_interleaving_;
  if (use_i_forward_tsn_) {
    m.PartialReliabilityMode = PartialReliabilityMode::PartialReliabilityModeIForwardTSN;
  } else if (use_forward_tsn_) {
    m.PartialReliabilityMode = PartialReliabilityMode::PartialReliabilityModeForwardTSN;
  }
  m.ZeroChecksumSendingEnabled = send_zero_checksum_;
  m.ZeroChecksumReceivingEnabled = recv_zero_checksum_;
  return m;
}

void AssociationCore::wake() {
  if (hooks_.wakeWriteLoop) hooks_.wakeWriteLoop();
}

bool AssociationCore::deliver(const Error& result) {
  return hooks_.deliverHandshakeResult ? hooks_.deliverHandshakeResult(result) : true;
}

Packet AssociationCore::createPacket(std::vector<std::shared_ptr<Chunk>> chunks) const {
  Packet p;
  p.verificationTag = peer_verification_tag_;
  p.sourcePort = source_port_;
  p.destinationPort = destination_port_;
  p.chunks = std::move(chunks);
  return p;
}

void AssociationCore::queueControl(Packet p) {
  control_queue_.push_back(std::move(p));
  wake();
}

void AssociationCore::noteUnrecognizedChunk(const ChunkUnrecognized& c) {
  auto cause = std::make_shared<ErrorCauseUnrecognizedChunkType>();
  std::vector<uint8_t> whole = {c.typ, c.flags};
  Put16(whole, static_cast<uint16_t>(chunkHeaderSize + c.ValueLength()));
  Append(whole, c.raw.span());
  // With the chunk's own padding, so that the causes after it stay aligned (they are written
  // one after another).
  PadTo4(whole);
  cause->unrecognizedChunk = Bytes::Own(std::move(whole));
  unrecognized_chunks_.push_back(std::move(cause));
}

void AssociationCore::sendUnrecognizedChunks() {
  if (unrecognized_chunks_.empty()) return;
  // The report needs the peer's tag, known from its INIT or INIT ACK on.
  uint32_t s = state();
  if (s == closed || s == cookieWait) {
    unrecognized_chunks_.clear();
    return;
  }
  // Each chunk goes back whole (RFC 9260 3.3.10.6); one that would not fit the packet is left
  // out rather than cut.
  auto err = std::make_shared<ChunkError>();
  size_t size = commonHeaderSize + chunkHeaderSize;
  for (auto& cause : unrecognized_chunks_) {
    size_t n = 4 + cause->unrecognizedChunk.size();
    if (size + n > mtu_) continue;
    size += n;
    err->errorCauses.push_back(std::move(cause));
  }
  unrecognized_chunks_.clear();
  if (err->errorCauses.empty()) return;
  log_.Debugf("[%s] reporting %d chunks of unknown type", name_, err->errorCauses.size());
  queueControl(createPacket({err}));
}

// --- Packets ----------------------------------------------------------------------------------

base::Result<std::vector<uint8_t>> AssociationCore::marshalPacket(const Packet& p) const {
  bool do_checksum = !send_zero_checksum_;
  if (!do_checksum) {
    for (const auto& c : p.chunks) {
      if (c->typ == ctInit || c->typ == ctCookieEcho) do_checksum = true;
    }
  }
  std::vector<uint8_t> out = takeOutboundBuffer();
  if (Error err = p.MarshalTo(do_checksum, out)) return base::Fail(err);
  return out;
}

std::vector<uint8_t> AssociationCore::takeOutboundBuffer() const {
  if (spare_out_.empty()) return {};
  std::vector<uint8_t> b = std::move(spare_out_.back());
  spare_out_.pop_back();
  b.clear();
  return b;
}

void AssociationCore::recycleOutbound(std::vector<std::vector<uint8_t>>& packets) {
  // Enough for a few passes; a buffer that grew past a receive MTU is not kept.
  constexpr size_t kKeep = 64;
  for (auto& b : packets) {
    if (spare_out_.size() >= kKeep) break;
    if (b.capacity() == 0 || b.capacity() > receiveMTU) continue;
    spare_out_.push_back(std::move(b));
  }
  packets.clear();
}

Error AssociationCore::validatePacket(const Packet& p) const {
  if (p.sourcePort == 0) return ErrSCTPPacketSourcePortZero;
  if (p.destinationPort == 0) return ErrSCTPPacketDestinationPortZero;
  for (const auto& c : p.chunks) {
    if (c->typ != ctInit) continue;
    if (p.chunks.size() != 1) return ErrInitChunkBundled;
    if (p.verificationTag != 0) return ErrInitChunkVerifyTagNotZero;
  }
  return {};
}

// --- Inbound ----------------------------------------------------------------------------------

void AssociationCore::handleChunksStart() {
  bumpLocked(stats_.nPacketsReceived);
  unrecognized_chunks_.clear();
  delayed_ack_triggered_ = false;
  immediate_ack_triggered_ = false;
}

void AssociationCore::handleChunksEnd(Time now) {
  sendUnrecognizedChunks();
  uint32_t s = state();
  if (immediate_ack_triggered_ && ack_state_ != 0 /* idle */ &&
      (s == established || s == shutdownReceived)) {
    // An earlier packet already waits for a SACK (delayed, or owed and not yet sent because the
    // read loop handles a batch of datagrams before the write loop runs): with this packet two
    // wait for it, so it is built now. Every second packet is acknowledged however the loops
    // interleave; left to the write loop, one SACK covered a whole batch, and a sender that
    // grows its window by at most one MTU per SACK (RFC 9260 7.2.1) crawled.
    ack_timer_.stop();
    auto raw = marshalOwedSack();
    if (raw) {
      sacks_built_.push_back(std::move(*raw));
    } else {
      log_.Warnf("[%s] failed to serialize a SACK packet", name_);
    }
    wake();
  } else if (immediate_ack_triggered_) {
    ack_state_ = 1;  // immediate
    ack_timer_.stop();
    wake();
  } else if (delayed_ack_triggered_) {
    ack_state_ = 2;  // delayed
    // A start while the timer runs changes nothing: the 200 ms count from the first packet.
    if (!ack_timer_.isRunning()) ack_timer_.start(now + std::chrono::milliseconds(200));
  }
}

// RFC 9260 8.5 and 8.5.1: a packet carries this end's tag, except an INIT (tag 0, checked by
// validatePacket), a COOKIE ECHO (the cookie decides), and an ABORT or SHUTDOWN COMPLETE whose T
// bit says it reflects the peer's own tag (sent by an end that has no record of us). A packet
// led by a COOKIE ECHO whose cookie is not the one this end gave is discarded whole (5.1.5):
// what is bundled behind it has no tag of ours to vouch for it.
Error AssociationCore::checkVerificationTag(const Packet& p) const {
  if (p.chunks.empty()) return {};
  const ChunkType first = p.chunks.front()->typ;
  if (first == ctInit) return {};
  if (first == ctCookieEcho) {
    const auto* echo = dynamic_cast<const ChunkCookieEcho*>(p.chunks.front().get());
    if (echo != nullptr && cookieIsOurs(*echo)) return {};
    return ErrCookieNotOurs;
  }
  bool reflected = false, all_reflected = true;
  for (const auto& c : p.chunks) {
    if ((c->typ == ctAbort || c->typ == ctShutdownComplete) && (c->flags & 1) != 0) {
      reflected = true;
    } else {
      all_reflected = false;
    }
  }
  if (!reflected && p.verificationTag == my_verification_tag_) return {};
  if (reflected && all_reflected && peer_verification_tag_ != 0 &&
      p.verificationTag == peer_verification_tag_) {
    return {};
  }
  return Errorf("%w: %d (T bit %t)", ErrVerificationTagMismatch, p.verificationTag, reflected);
}

Error AssociationCore::handlePacket(Packet& p, Time now) {
  if (Error err = checkVerificationTag(p)) {
    // Dropped without a word to the peer (RFC 9260 8.5); counted with the bad packets.
    wire_.badPackets.fetch_add(1, std::memory_order_relaxed);
    if (log_.Enabled(base::LogLevel::kDebug)) {
      uint64_t held = 0;
      if (tag_log_.Allow(now, &held)) {
        log_.Debugf("[%s] dropped a packet: %v (and %d more since the last report)", name_, err,
                    held);
      }
    }
    return {};
  }
  handleChunksStart();
  for (auto& c : p.chunks) {
    if (Error err = handleChunk(p, c, now)) return err;
  }
  handleChunksEnd(now);
  return {};
}

base::Result<Packet> AssociationCore::decodeInbound(const Bytes& raw, Time now) {
  Packet p;
  if (Error err = decodeInboundInto(p, raw, now)) return base::Fail(err);
  return p;
}

bool AssociationCore::decodeDataOnly(Packet& p, std::span<const uint8_t> src, const Bytes& copy) {
  if (!p.UnmarshalDataFrom(!recv_zero_checksum_, src, copy, recv_taker_)) return false;
  if (validatePacket(p)) {
    p.chunks.clear();
    return false;
  }
  return true;
}

Error AssociationCore::decodeInboundInto(Packet& p, const Bytes& raw, Time now) {
  const char* format = nullptr;
  Error err = p.Unmarshal(!recv_zero_checksum_, raw, recv_chunks_.get());
  if (err) {
    format = "[%s] unable to parse SCTP packet %s";
  } else if ((err = validatePacket(p))) {
    p.chunks.clear();
    format = "[%s] failed validating packet %s";
  } else {
    return {};
  }
  wire_.badPackets.fetch_add(1, std::memory_order_relaxed);
  uint64_t held = 0;
  if (log_.Enabled(base::LogLevel::kWarn) && bad_packet_log_.Allow(now, &held)) {
    if (held > 0) log_.Warnf("[%s] %d more bad packets were dropped unlogged", name_, held);
    log_.Warnf(format, name_, err);
  }
  return err;
}

Error AssociationCore::handleInbound(const Bytes& raw, Time now) {
  auto p = decodeInbound(raw, now);
  if (!p) return {};
  return handlePacket(*p, now);
}

Error AssociationCore::handleChunk(const Packet& p, std::shared_ptr<Chunk>& cp, Time now) {
  noteChunk(cp.get());
  Chunk& c = *cp;
  CheckResult check = c.Check();
  if (check.err) {
    if (chunkErrorLogAllowed(now)) {
      log_.Errorf("[%s] failed validating chunk: %s ", name_, check.err);
    }
    if (check.abort && c.typ != ctInit && c.typ != ctInitAck && c.typ != ctCookieEcho) {
      abortProtocolViolation(check.err.Message());
    }
    return {};
  }

  std::vector<Packet> replies;
  Error err;
  switch (c.typ) {
    case ctInit: {
      auto r = handleInit(p, static_cast<ChunkInit&>(c));
      if (r) {
        replies = std::move(*r);
      } else {
        err = r.error();
      }
      break;
    }
    case ctInitAck: err = handleInitAck(p, static_cast<ChunkInitAck&>(c), now); break;
    case ctCookieEcho: replies = handleCookieEcho(static_cast<ChunkCookieEcho&>(c)); break;
    case ctCookieAck: handleCookieAck(); break;
    case ctShutdown: handleShutdown(static_cast<ChunkShutdown&>(c), now); break;
    case ctShutdownAck: handleShutdownAck(); break;
    case ctShutdownComplete: err = handleShutdownComplete(); break;
    case ctAbort: return handleAbort(static_cast<ChunkAbort&>(c));
    case ctError: {
      std::string causes;
      for (const auto& e : static_cast<ChunkError&>(c).errorCauses) {
        causes.append("(").append(e->String()).append(")");
      }
      log_.Debugf("[%s] Error chunk, with following errors: %s", name_, causes);
      break;
    }
    case ctPayloadData:
    case ctIData:
      replies = handleData(std::static_pointer_cast<ChunkPayloadData>(std::move(cp)));
      break;
    case ctSack: err = handleSack(static_cast<ChunkSelectiveAck&>(c), now); break;
    case ctForwardTSN: replies = handleForwardTSN(static_cast<ChunkForwardTSN&>(c)); break;
    case ctIForwardTSN: replies = handleIForwardTSN(static_cast<ChunkIForwardTSN&>(c)); break;
    case ctReconfig: {
      auto r = handleReconfig(static_cast<ChunkReconfig&>(c), now);
      if (r) {
        replies = std::move(*r);
      } else {
        err = r.error();
      }
      break;
    }
    case ctHeartbeat: replies = handleHeartbeat(static_cast<ChunkHeartbeat&>(c)); break;
    case ctHeartbeatAck: handleHeartbeatAck(static_cast<ChunkHeartbeatAck&>(c), now); break;
    default:
      if (auto* u = dynamic_cast<const ChunkUnrecognized*>(&c)) {
        log_.Debugf("[%s] skipped chunk of unknown type %d", name_, u->typ);
        if (u->report()) noteUnrecognizedChunk(*u);
      }
      break;
  }
  if (err) {
    if (chunkErrorLogAllowed(now)) log_.Errorf("Failed to handle chunk: %v", err);
    return {};
  }
  for (auto& r : replies) control_queue_.push_back(std::move(r));
  if (!replies.empty()) wake();
  return {};
}

bool AssociationCore::chunkErrorLogAllowed(Time now) {
  uint64_t held = 0;
  if (!log_.Enabled(base::LogLevel::kError) || !chunk_error_log_.Allow(now, &held)) return false;
  if (held > 0) log_.Errorf("[%s] %d more chunk failures went unlogged", name_, held);
  return true;
}

// --- Start-up ---------------------------------------------------------------------------------

std::vector<uint8_t> AssociationCore::supportedExtensionTypes() const {
  std::vector<uint8_t> types = {ctReconfig, ctForwardTSN};
  if (local_interleaving_) {
    types.push_back(ctIData);
    types.push_back(ctIForwardTSN);
  }
  return types;
}

std::shared_ptr<ChunkInit> AssociationCore::buildInit() const {
  auto init = std::make_shared<ChunkInit>();
  init->initialTSN = my_next_tsn_;
  init->numOutboundStreams = my_max_num_outbound_streams_;
  init->numInboundStreams = my_max_num_inbound_streams_;
  init->initiateTag = my_verification_tag_;
  init->advertisedReceiverWindowCredit = max_receive_buffer_size_;
  init->params.push_back(std::make_shared<ParamSupportedExtensions>(supportedExtensionTypes()));
  if (recv_zero_checksum_) {
    init->params.push_back(std::make_shared<ParamZeroChecksumAcceptable>(dtlsErrorDetectionMethod));
  }
  return init;
}

void AssociationCore::initClient(Time now) {
  stored_init_ = buildInit();
  (void)sendInit();
  setState(cookieWait);
  rtx_timers_[timerT1Init]->start(rto_mgr_.getRTO(), now);
}

Error AssociationCore::sendInit() {
  log_.Debugf("[%s] sending INIT", name_);
  if (!stored_init_) return ErrInitNotStoredToSend;
  source_port_ = init_source_port_;
  destination_port_ = init_destination_port_;
  Packet p;
  p.sourcePort = source_port_;
  p.destinationPort = destination_port_;
  p.verificationTag = 0;
  p.chunks = {stored_init_};
  queueControl(std::move(p));
  return {};
}

Error AssociationCore::sendCookieEcho() {
  if (!stored_cookie_echo_) return ErrCookieEchoNotStoredToSend;
  log_.Debugf("[%s] sending COOKIE-ECHO", name_);
  queueControl(createPacket({stored_cookie_echo_}));
  return {};
}

void AssociationCore::takePeerParams(const std::vector<std::shared_ptr<Param>>& params) {
  peer_interleaving_ = peer_forward_tsn_ = peer_i_forward_tsn_ = false;
  for (const auto& p : params) {
    if (auto* ext = dynamic_cast<const ParamSupportedExtensions*>(p.get())) {
      for (uint8_t t : ext->ChunkTypes) {
        if (t == ctForwardTSN) peer_forward_tsn_ = true;
        if (t == ctIData) peer_interleaving_ = true;
        if (t == ctIForwardTSN) peer_i_forward_tsn_ = true;
      }
    } else if (auto* z = dynamic_cast<const ParamZeroChecksumAcceptable*>(p.get())) {
      send_zero_checksum_ = z->edmid == dtlsErrorDetectionMethod;
    }
  }
}

base::Result<std::vector<Packet>> AssociationCore::handleInit(const Packet& p, ChunkInit& init) {
  uint32_t state = this->state();
  log_.Debugf("[%s] chunkInit received in state '%s'", name_, getAssociationStateString(state));
  if (state != closed && state != cookieWait && state != cookieEchoed) {
    return base::Fail(Errorf("%w: %s", ErrHandleInitState, getAssociationStateString(state)));
  }
  my_max_num_outbound_streams_ = std::min(my_max_num_outbound_streams_, init.numInboundStreams);
  my_max_num_inbound_streams_ = std::min(my_max_num_inbound_streams_, init.numOutboundStreams);
  peer_verification_tag_ = init.initiateTag;
  source_port_ = p.destinationPort;
  destination_port_ = p.sourcePort;
  payload_queue_.init(init.initialTSN - 1);
  rwnd_.store(init.advertisedReceiverWindowCredit, std::memory_order_relaxed);
  log_.Debugf("[%s] initial rwnd=%d", name_, init.advertisedReceiverWindowCredit);

  takePeerParams(init.params);
  if (Error err = updateInterleavingState()) return base::Fail(err);
  if (use_interleaving_) {
    log_.Debugf("[%s] use interleaving (on init)", name_);
    if (!use_i_forward_tsn_) log_.Warnf("[%s] not using I-ForwardTSN (on init)", name_);
  } else if (use_forward_tsn_) {
    log_.Debugf("[%s] use ForwardTSN (on init)", name_);
  } else {
    log_.Warnf("[%s] not using ForwardTSN (on init)", name_);
  }

  log_.Debugf("sending INIT ACK");
  auto ack = std::make_shared<ChunkInitAck>();
  ack->initialTSN = my_next_tsn_;
  ack->numOutboundStreams = my_max_num_outbound_streams_;
  ack->numInboundStreams = my_max_num_inbound_streams_;
  ack->initiateTag = my_verification_tag_;
  ack->advertisedReceiverWindowCredit = max_receive_buffer_size_;
  if (!my_cookie_) {
    auto cookie = NewRandomStateCookie();
    if (!cookie) return base::Fail(cookie.error());
    my_cookie_ = *cookie;
  }
  ack->params.push_back(my_cookie_);
  if (recv_zero_checksum_) {
    ack->params.push_back(std::make_shared<ParamZeroChecksumAcceptable>(dtlsErrorDetectionMethod));
  }
  ack->params.push_back(std::make_shared<ParamSupportedExtensions>(supportedExtensionTypes()));
  log_.Debugf("[%s] sendZeroChecksum=%t (on init)", name_, send_zero_checksum_);
  std::vector<Packet> out;
  out.push_back(createPacket({ack}));
  return out;
}

Error AssociationCore::handleInitAck(const Packet& p, ChunkInitAck& ack, Time now) {
  uint32_t state = this->state();
  log_.Debugf("[%s] chunkInitAck received in state '%s'", name_, getAssociationStateString(state));
  if (state != cookieWait) return {};
  // The ports and the State Cookie are checked before anything of the INIT ACK is taken, and
  // T1-init keeps running until one passes: a stray or cookieless INIT ACK must neither bend
  // this end's view of the peer nor stop the INIT from being sent again.
  if (source_port_ != p.destinationPort || destination_port_ != p.sourcePort) {
    log_.Warnf("[%s] handleInitAck: port mismatch", name_);
    return {};
  }
  std::shared_ptr<ParamStateCookie> cookie;
  for (const auto& param : ack.params) {
    if (auto c = std::dynamic_pointer_cast<ParamStateCookie>(param)) cookie = c;
  }
  if (!cookie) return ErrInitAckNoCookie;

  my_max_num_outbound_streams_ = std::min(my_max_num_outbound_streams_, ack.numInboundStreams);
  my_max_num_inbound_streams_ = std::min(my_max_num_inbound_streams_, ack.numOutboundStreams);
  peer_verification_tag_ = ack.initiateTag;
  payload_queue_.init(ack.initialTSN - 1);
  rwnd_.store(ack.advertisedReceiverWindowCredit, std::memory_order_relaxed);
  log_.Debugf("[%s] initial rwnd=%d", name_, ack.advertisedReceiverWindowCredit);
  ssthresh_ = rwnd();
  log_.Tracef("[%s] updated cwnd=%d ssthresh=%d inflight=%d (INI)", name_, cwnd(), ssthresh_,
              inflight_queue_.size());
  rtx_timers_[timerT1Init]->stop();
  stored_init_.reset();

  takePeerParams(ack.params);
  log_.Debugf("[%s] sendZeroChecksum=%t (on initAck)", name_, send_zero_checksum_);
  if (Error err = updateInterleavingState()) return err;
  if (use_interleaving_) {
    log_.Tracef("[%s] use interleaving (on initAck)", name_);
    if (!use_i_forward_tsn_) log_.Warnf("[%s] not using I-ForwardTSN (on initAck)", name_);
  } else if (use_forward_tsn_) {
    log_.Tracef("[%s] use ForwardTSN (on initAck)", name_);
  } else {
    log_.Warnf("[%s] not using ForwardTSN (on initAck)", name_);
  }

  stored_cookie_echo_ = std::make_shared<ChunkCookieEcho>();
  stored_cookie_echo_->cookie = cookie->cookie;
  (void)sendCookieEcho();
  rtx_timers_[timerT1Cookie]->start(rto_mgr_.getRTO(), now);
  setState(cookieEchoed);
  return {};
}

std::vector<Packet> AssociationCore::handleCookieEcho(ChunkCookieEcho& echo) {
  uint32_t state = this->state();
  log_.Debugf("[%s] COOKIE-ECHO received in state '%s'", name_, getAssociationStateString(state));
  // Only a packet led by a COOKIE ECHO with our cookie gets this far; one further in the packet
  // is held to the same.
  if (!cookieIsOurs(echo)) {
    log_.Debugf("[%s] COOKIE-ECHO with a cookie not ours", name_);
    return {};
  }
  std::vector<Packet> out;
  switch (state) {
    case closed:
    case cookieWait:
    case cookieEchoed: {
      rtx_timers_[timerT1Init]->stop();
      stored_init_.reset();
      rtx_timers_[timerT1Cookie]->stop();
      stored_cookie_echo_.reset();
      if (Error err = establish("cookieEcho")) {
        deliver(err);
        return {};
      }
      if (!deliver({})) return {};
      break;
    }
    case established: break;
    default: return {};
  }
  out.push_back(createPacket({std::make_shared<ChunkCookieAck>()}));
  return out;
}

bool AssociationCore::cookieIsOurs(const ChunkCookieEcho& echo) const {
  if (!my_cookie_) return false;
  auto a = echo.cookie.span();
  auto b = my_cookie_->cookie.span();
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;  // every byte looked at, so that the time tells nothing of the cookie
  for (size_t i = 0; i < a.size(); i++) diff |= a[i] ^ b[i];
  return diff == 0;
}

void AssociationCore::handleCookieAck() {
  uint32_t state = this->state();
  log_.Debugf("[%s] COOKIE-ACK received in state '%s'", name_, getAssociationStateString(state));
  if (state != cookieEchoed) return;
  rtx_timers_[timerT1Cookie]->stop();
  stored_cookie_echo_.reset();
  deliver(establish("cookieAck"));
}

Error AssociationCore::establish(const std::string& stage) {
  if (Error err = updateInterleavingState()) return err;
  logNegotiatedExtensions(stage);
  setState(established);
  return {};
}

Error AssociationCore::updateInterleavingState() {
  bool use = local_interleaving_ && peer_interleaving_;
  if (use != use_interleaving_) {
    if (Error err = pending_queue_.setInterleaving(use)) return err;
    use_interleaving_ = use;
    uint32_t floor = mtu_ & ~uint32_t{3};
    uint32_t overhead = use ? 32 : 28;
    max_payload_size_ = mtu_ <= overhead ? 0 : floor - overhead;
  }
  if (use_interleaving_) {
    use_i_forward_tsn_ = peer_i_forward_tsn_ && local_interleaving_;
    use_forward_tsn_ = false;
  } else {
    use_i_forward_tsn_ = false;
    use_forward_tsn_ = peer_forward_tsn_;
  }
  return {};
}

void AssociationCore::logNegotiatedExtensions(const std::string& stage) {
  if (use_interleaving_) {
    log_.Debugf("[%s] use interleaving (on %s)", name_, stage);
    if (!use_i_forward_tsn_) log_.Warnf("[%s] not using I-ForwardTSN (on %s)", name_, stage);
  } else if (use_forward_tsn_) {
    log_.Debugf("[%s] use ForwardTSN (on %s)", name_, stage);
  } else {
    log_.Warnf("[%s] not using ForwardTSN (on %s)", name_, stage);
  }
}

Error AssociationCore::initWithOutOfBandTokens(const ChunkInit& local, const ChunkInit& remote) {
  payload_queue_.init(remote.initialTSN - 1);
  my_max_num_inbound_streams_ = std::min(local.numInboundStreams, remote.numOutboundStreams);
  my_max_num_outbound_streams_ = std::min(local.numOutboundStreams, remote.numInboundStreams);
  rwnd_.store(remote.advertisedReceiverWindowCredit, std::memory_order_relaxed);
  // Each end's packets carry the tag of the other's token.
  my_verification_tag_ = local.initiateTag;
  peer_verification_tag_ = remote.initiateTag;
  source_port_ = destination_port_ = defaultSCTPSrcDstPort;
  local_interleaving_ = false;
  for (const auto& p : local.params) {
    if (auto* ext = dynamic_cast<const ParamSupportedExtensions*>(p.get())) {
      for (uint8_t t : ext->ChunkTypes) local_interleaving_ |= t == ctIData;
    }
  }
  takePeerParams(remote.params);
  ssthresh_ = rwnd();
  return establish("init");
}

// --- Shutdown and abort -----------------------------------------------------------------------

Error AssociationCore::shutdown(Time now) {
  (void)now;
  if (state() != established) {
    return Errorf("%w: state=%s", ErrShutdownNotEstablished, getAssociationStateString(state()));
  }
  log_.Debugf("[%s] shutting down", name_);
  setState(shutdownPending);
  shutdownWhenDrained();
  wake();
  return {};
}

void AssociationCore::shutdownWhenDrained() {
  if (state() != shutdownPending || pending_queue_.size() != 0 || inflight_queue_.size() != 0) {
    return;
  }
  will_send_shutdown_ = true;
  setState(shutdownSent);
  wake();
}

void AssociationCore::handleShutdown(ChunkShutdown&, Time now) {
  uint32_t st = state();
  if (st == shutdownSent) {
    // Both ends began at once: answer with SHUTDOWN ACK (RFC 9260 9.2), T2 now guarding it.
    rtx_timers_[timerT2Shutdown]->stop();
    rtx_timers_[timerT2Shutdown]->start(rto_mgr_.getRTO(), now);
    will_send_shutdown_ = false;
    will_send_shutdown_ack_ = true;
    setState(shutdownAckSent);
    wake();
    return;
  }
  if (st != established && st != shutdownPending) return;
  if (inflight_queue_.size() != 0) {
    setState(shutdownReceived);
    return;
  }
  will_send_shutdown_ack_ = true;
  setState(shutdownAckSent);
  wake();
}

void AssociationCore::handleShutdownAck() {
  uint32_t st = state();
  if (st != shutdownAckSent && st != shutdownSent) return;
  rtx_timers_[timerT2Shutdown]->stop();
  will_send_shutdown_ = false;
  will_send_shutdown_complete_ = true;
  wake();
}

Error AssociationCore::handleShutdownComplete() {
  if (state() != shutdownAckSent) return {};
  rtx_timers_[timerT2Shutdown]->stop();
  ended_gracefully_ = true;
  return close();
}

Error AssociationCore::handleAbort(ChunkAbort& c) {
  std::string causes;
  for (const auto& e : c.errorCauses) causes.append("(").append(e->String()).append(")");
  (void)close();
  return Errorf("[%s] %w: %s", name_, ErrChunk, causes);
}

Bytes AssociationCore::abortReasonBytes(const std::string& reason) const {
  // The ABORT goes alone in a packet: common header, chunk header and cause header before the
  // reason, and the whole padded to 4. A longer reason is cut (at a character boundary) so the
  // packet still fits the MTU and the cause's 16-bit length.
  size_t room = mtu_ >= 12 + 8 ? ((mtu_ - 12) & ~size_t{3}) - 8 : 0;
  room = std::min(room, size_t{0xFFFF - 8});
  size_t n = std::min(reason.size(), room);
  if (n < reason.size()) {
    while (n > 0 && (static_cast<uint8_t>(reason[n]) & 0xC0) == 0x80) n--;
  }
  return Bytes::Copy(std::string_view(reason).substr(0, n));
}

void AssociationCore::abort(const std::string& reason) {
  auto cause = std::make_shared<ErrorCauseUserInitiatedAbort>();
  cause->upperLayerAbortReason = abortReasonBytes(reason);
  will_send_abort_ = true;
  will_send_abort_cause_ = std::move(cause);
  wake();
}

void AssociationCore::abortProtocolViolation(const std::string& reason) {
  log_.Warnf("[%s] protocol violation: %s", name_, reason);
  auto cause = std::make_shared<ErrorCauseProtocolViolation>();
  cause->code = protocolViolation;
  cause->additionalInformation = abortReasonBytes(reason);
  abortWith(std::move(cause));
}

void AssociationCore::abortNoUserData(uint32_t tsn) {
  log_.Warnf("[%s] DATA chunk without user data (tsn=%d): aborting", name_, tsn);
  auto cause = std::make_shared<ErrorCause>(noUserData);
  std::vector<uint8_t> value;
  Put32(value, tsn);
  cause->raw = Bytes::Own(std::move(value));
  abortWith(std::move(cause));
}

void AssociationCore::abortWith(std::shared_ptr<ErrorCause> cause) {
  will_send_abort_ = true;
  will_send_abort_cause_ = std::move(cause);
  wake();
}

base::Result<std::vector<uint8_t>> AssociationCore::gatherAbortPacket() {
  auto cause = std::move(will_send_abort_cause_);
  will_send_abort_ = false;
  will_send_abort_cause_.reset();
  auto a = std::make_shared<ChunkAbort>();
  if (cause) a->errorCauses.push_back(std::move(cause));
  return marshalPacket(createPacket({a}));
}

std::vector<std::vector<uint8_t>> AssociationCore::gatherOutboundShutdownPackets(
    std::vector<std::vector<uint8_t>> packets, bool* cont, Time now) {
  *cont = true;
  if (will_send_shutdown_) {
    will_send_shutdown_ = false;
    auto c = std::make_shared<ChunkShutdown>();
    c->cumulativeTSNAck = payload_queue_.getcumulativeTSN();
    auto raw = marshalPacket(createPacket({c}));
    if (!raw) {
      log_.Warnf("[%s] failed to serialize a Shutdown packet", name_);
    } else {
      // A running T2 keeps its schedule: the SHUTDOWN sent again when it expires backs off.
      rtx_timers_[timerT2Shutdown]->start(rto_mgr_.getRTO(), now);
      packets.push_back(std::move(*raw));
    }
  }
  if (will_send_shutdown_ack_) {
    will_send_shutdown_ack_ = false;
    auto raw = marshalPacket(createPacket({std::make_shared<ChunkShutdownAck>()}));
    if (!raw) {
      log_.Warnf("[%s] failed to serialize a ShutdownAck packet", name_);
    } else {
      rtx_timers_[timerT2Shutdown]->start(rto_mgr_.getRTO(), now);
      packets.push_back(std::move(*raw));
    }
  } else if (will_send_shutdown_complete_) {
    will_send_shutdown_complete_ = false;
    auto raw = marshalPacket(createPacket({std::make_shared<ChunkShutdownComplete>()}));
    if (!raw) {
      log_.Warnf("[%s] failed to serialize a ShutdownComplete packet", name_);
    } else {
      packets.push_back(std::move(*raw));
      ended_gracefully_ = true;
      *cont = false;
    }
  }
  return packets;
}

// --- Outbound ---------------------------------------------------------------------------------

Outbound AssociationCore::gatherOutbound(Time now) {
  Outbound out;
  if (will_send_abort_) {
    auto raw = gatherAbortPacket();
    out.cont = false;
    if (!raw) {
      log_.Warnf("[%s] failed to serialize an abort packet", name_);
      if (hooks_.abortSent) hooks_.abortSent();
      return out;
    }
    out.packets.push_back(std::move(*raw));
    return out;
  }
  // SACKs built while packets arrived go first: they acknowledge what came before the rest.
  out.packets = std::move(sacks_built_);
  sacks_built_.clear();
  std::vector<Packet> control = std::move(control_queue_);
  control_queue_.clear();
  for (const Packet& p : control) {
    auto raw = marshalPacket(p);
    if (!raw) {
      log_.Warnf("[%s] failed to serialize a control packet", name_);
      continue;
    }
    out.packets.push_back(std::move(*raw));
  }
  switch (state()) {
    case established:
    case shutdownPending:
      // Retransmissions first, then new data, then fast retransmissions, all through the pacer
      // and the recovery budget; the SACK and the FORWARD TSN pass no gate.
      beginDataPass(now);
      out.packets = gatherDataPacketsToRetransmit(std::move(out.packets), now);
      out.packets = gatherOutboundDataAndReconfigPackets(std::move(out.packets), now);
      out.packets = gatherOutboundFastRetransmissionPackets(std::move(out.packets), now);
      pacingScheduleLocked(now);
      out.packets = gatherOutboundSackPackets(std::move(out.packets));
      out.packets = gatherOutboundForwardTSNPackets(std::move(out.packets));
      shutdownWhenDrained();
      if (state() == shutdownSent) {
        out.packets = gatherOutboundShutdownPackets(std::move(out.packets), &out.cont, now);
      }
      break;
    case shutdownSent:
      out.packets = gatherOutboundSackPackets(std::move(out.packets));
      out.packets = gatherOutboundShutdownPackets(std::move(out.packets), &out.cont, now);
      break;
    case shutdownAckSent:
      out.packets = gatherOutboundShutdownPackets(std::move(out.packets), &out.cont, now);
      break;
    case shutdownReceived:
      beginDataPass(now);
      out.packets = gatherDataPacketsToRetransmit(std::move(out.packets), now);
      out.packets = gatherOutboundFastRetransmissionPackets(std::move(out.packets), now);
      pacingScheduleLocked(now);
      out.packets = gatherOutboundSackPackets(std::move(out.packets));
      out.packets = gatherOutboundShutdownPackets(std::move(out.packets), &out.cont, now);
      break;
    default: break;
  }
  return out;
}

// --- Timers -----------------------------------------------------------------------------------

std::optional<Time> AssociationCore::nextDeadline() const {
  std::optional<Time> next = ack_timer_.deadline();
  for (const auto& t : rtx_timers_) {
    auto d = t->deadline();
    if (d && (!next || *d < *next)) next = d;
  }
  for (const DeadlineTimer* t : {&pacer_timer_, &rack_timer_, &pto_timer_, &t3probe_.timer}) {
    const auto& d = t->deadline();
    if (d && (!next || *d < *next)) next = d;
  }
  return next;
}

void AssociationCore::handleTimers(Time now) {
  // The pacer's wake-up, then RACK before the probe timeout when both are due.
  if (pacer_timer_.deadline() && *pacer_timer_.deadline() <= now) {
    pacer_timer_.stop();
    pacer_.fired();
    wake();
  }
  bool rack_due = rack_timer_.deadline() && *rack_timer_.deadline() <= now;
  bool pto_due = pto_timer_.deadline() && *pto_timer_.deadline() <= now;
  if (rack_due) rack_timer_.stop();
  if (pto_due) pto_timer_.stop();
  if (rack_due) onRackTimeoutLocked(now);
  if (pto_due) onPTOTimerLocked(now);
  if (t3probe_.timer.deadline() && *t3probe_.timer.deadline() <= now) {
    t3probe_.timer.stop();
    onT3ProbeTimer(now);
  }
  // Each pass fires the earliest due timer; a timer re-armed into the past fires again.
  for (int guard = 0; guard < 64; guard++) {
    RtxTimer* due = nullptr;
    for (auto& t : rtx_timers_) {
      auto d = t->deadline();
      if (d && *d <= now && (!due || *d < *due->deadline())) due = t.get();
    }
    bool ack_due = ack_timer_.deadline() && *ack_timer_.deadline() <= now &&
                   (!due || *ack_timer_.deadline() <= *due->deadline());
    if (ack_due) {
      ack_timer_.stop();
      onAckTimeout();
      continue;
    }
    if (!due) return;
    RtxTimer::Expiry e = due->expire(now);
    if (e.failed) {
      onRetransmissionFailure(due->id());
    } else {
      onRetransmissionTimeout(due->id(), e.nRtos, now);
    }
  }
}

void AssociationCore::onRetransmissionTimeout(TimerId id, int n_rtos, Time now) {
  switch (id) {
    case timerT1Init:
      if (Error err = sendInit()) {
        log_.Debugf("[%s] failed to retransmit init (nRtos=%d): %v", name_, n_rtos, err);
      }
      break;
    case timerT1Cookie:
      if (Error err = sendCookieEcho()) {
        log_.Debugf("[%s] failed to retransmit cookie-echo (nRtos=%d): %v", name_, n_rtos, err);
      }
      break;
    case timerT2Shutdown:
      log_.Debugf("[%s] T2-shutdown timed out: nRtos=%d", name_, n_rtos);
      if (state() == shutdownAckSent) {
        will_send_shutdown_ack_ = true;
        wake();
      } else if (state() == shutdownSent) {
        will_send_shutdown_ = true;
        wake();
      }
      break;
    case timerT3RTX: {
      cc_now_ = now;
      stats_.nT3Timeouts.fetch_add(1, std::memory_order_relaxed);
      cc_->onT3(*this);
      log_.Tracef("[%s] updated cwnd=%d ssthresh=%d inflight=%d (RTO)", name_, cwnd(), ssthresh_,
                  inflight_queue_.getNumBytes());
      if (in_fast_recovery_) {
        in_fast_recovery_ = false;
        will_retransmit_fast_ = false;
        fast_recover_exit_point_ = 0;
        partial_bytes_acked_ = 0;
        log_.Debugf("[%s] exit fast-recovery (RTO)", name_);
      }
      if (use_forward_tsn_ || use_i_forward_tsn_) {
        for (;;) {
          ChunkPayloadData* c = inflight_queue_.get(advanced_peer_tsn_ack_point_ + 1);
          if (!c || !abandonedAndAllInflight(*c)) break;
          advanced_peer_tsn_ack_point_++;
        }
        if (sna32GT(advanced_peer_tsn_ack_point_, cumulative_tsn_ack_point_)) {
          will_send_forward_tsn_ = true;
        }
      }
      log_.Debugf("[%s] T3-rtx timed out: nRtos=%d cwnd=%d ssthresh=%d", name_, n_rtos, cwnd(),
                  ssthresh_);
      wire_.t3Marked.fetch_add(inflight_queue_.markAllToRetrasmit(), std::memory_order_relaxed);
      rackNoteLossLocked();
      // Probe the path rather than wait out the backed-off timer.
      if (!t3probe_.active) {
        t3probe_.active = true;
        t3ProbeScheduleLocked(now);
      }
      wake();
      break;
    }
    case timerReconfig:
      will_retransmit_reconfig_ = true;
      wake();
      break;
  }
}

void AssociationCore::onRetransmissionFailure(TimerId id) {
  if (id == timerT1Init) {
    log_.Errorf("[%s] retransmission failure: T1-init", name_);
    deliver(ErrHandshakeInitAck);
  } else if (id == timerT1Cookie) {
    log_.Errorf("[%s] retransmission failure: T1-cookie", name_);
    deliver(ErrHandshakeCookieEcho);
  }
}

void AssociationCore::onAckTimeout() {
  log_.Tracef("[%s] ack timed out (ackState: %d)", name_, ack_state_);
  stats_.nAckTimeouts.fetch_add(1, std::memory_order_relaxed);
  ack_state_ = 1;
  wake();
}

// --- Ending -----------------------------------------------------------------------------------

void AssociationCore::closeAllTimers() {
  for (auto& t : rtx_timers_) t->close();
  ack_timer_.close();
  rack_timer_.close();
  pto_timer_.close();
  t3probe_.timer.close();
  t3probe_.active = false;
  pacer_timer_.close();
  pacer_.stop();
}

Error AssociationCore::close() {
  log_.Debugf("[%s] closing association..", name_);
  setState(closed);
  Error err = hooks_.close ? hooks_.close() : Error();
  closeAllTimers();
  return err;
}

void AssociationCore::onWriteLoopEnded() {
  setState(closed);
  closeAllTimers();
}

void AssociationCore::onReadLoopEnded(const Error& reason) {
  setState(closed);
  Error err = reason ? reason : ErrAssociationClosed;
  for (auto& [si, s] : streams_) {
    s->unregister(err);
    noteReadable(s);
  }
  streams_.clear();
}

}  // namespace vantrel::sctp
