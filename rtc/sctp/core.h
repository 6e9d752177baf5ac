// The association core: one SCTP association (RFC 9260) as a state machine. It is fed received
// packets, user calls and the time, and answers with packets to send and the next moment it
// needs the time again; it starts no thread and takes no lock. Association (association.h)
// runs it with a read loop, a write loop and a timer, under one reader-writer lock.
//
// Where the data path plugs in (each spot is marked "data path" below):
// - the pending, in-flight and receive queues and the stream table live here as members;
// - HandleChunk dispatches DATA, SACK, FORWARD TSN, RECONFIG and HEARTBEAT chunks to handlers
//   that are stubs today;
// - GatherOutbound has one call per gatherer (retransmissions, new data with stream resets,
//   fast retransmissions, SACK, FORWARD TSN), run in the order the association's state asks;
// - every timer is a deadline: NextDeadline returns the earliest, HandleTimers fires the due
//   ones. The ack timer, RACK, the probe timeout, the pacer and the T3 prober add theirs there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "rtc/sctp/chunk.h"
#include "rtc/sctp/config.h"
#include "rtc/sctp/packet.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(ErrAssociationClosedBeforeConn, "association closed before connecting");
VANTREL_SENTINEL(ErrSCTPPacketSourcePortZero, "sctp packet must not have a source port of 0");
VANTREL_SENTINEL(ErrSCTPPacketDestinationPortZero,
                 "sctp packet must not have a destination port of 0");
VANTREL_SENTINEL(ErrInitChunkBundled, "init chunk must not be bundled with any other chunk");
VANTREL_SENTINEL(ErrInitChunkVerifyTagNotZero,
                 "init chunk expects a verification tag of 0 on the packet when out-of-the-blue");
VANTREL_SENTINEL(ErrInitNotStoredToSend, "the init not stored to send");
VANTREL_SENTINEL(ErrCookieEchoNotStoredToSend, "cookieEcho not stored to send");
VANTREL_SENTINEL(ErrHandleInitState, "todo: handle Init when in state");
VANTREL_SENTINEL(ErrInitAckNoCookie, "no cookie in InitAck");
VANTREL_SENTINEL(ErrHandshakeInitAck, "handshake failed (INIT ACK)");
VANTREL_SENTINEL(ErrHandshakeCookieEcho, "handshake failed (COOKIE ECHO)");
VANTREL_SENTINEL(ErrChunk, "abort chunk, with following errors");

inline constexpr uint16_t defaultSCTPSrcDstPort = 5000;
inline constexpr size_t receiveMTU = 8192;
inline constexpr uint32_t initialMTU = 1191;
inline constexpr uint32_t initialRecvBufSize = 1048576;
inline constexpr uint32_t defaultMaxMessageSize = 65536;
inline constexpr size_t commonHeaderSize = 12;
inline constexpr size_t dataChunkHeaderSize = 16;
inline constexpr size_t iDataChunkHeaderSize = 20;
inline constexpr int maxInitRetrans = 8;
inline constexpr int noMaxRetrans = 0;
inline constexpr uint32_t avgChunkSize = 500;
inline constexpr uint32_t minTSNOffset = 2000;
inline constexpr uint32_t maxTSNOffset = 40000;

enum AssociationState : uint32_t {
  closed = 0,
  cookieWait = 1,
  cookieEchoed = 2,
  established = 3,
  shutdownAckSent = 4,
  shutdownPending = 5,
  shutdownReceived = 6,
  shutdownSent = 7,
};
std::string getAssociationStateString(uint32_t state);

enum class PartialReliabilityMode : int {
  PartialReliabilityModeNone = 0,
  PartialReliabilityModeForwardTSN = 1,
  PartialReliabilityModeIForwardTSN = 2,
};

struct AssociationMetadata {
  bool MessageInterleavingEnabled = false;
  sctp::PartialReliabilityMode PartialReliabilityMode =
      sctp::PartialReliabilityMode::PartialReliabilityModeNone;
  bool ZeroChecksumSendingEnabled = false;
  bool ZeroChecksumReceivingEnabled = false;
};

// Counters read without the lock.
struct AssociationStats {
  std::atomic<uint64_t> nPacketsReceived{0}, nPacketsSent{0}, nDATAs{0}, nSACKsReceived{0},
      nSACKsSent{0}, nT3Timeouts{0}, nAckTimeouts{0}, nFastRetrans{0}, nDupDATAs{0};
};

// The RTO estimator (RFC 9260 6.3.1), in milliseconds.
class RtoManager {
 public:
  RtoManager(double rto_min, double rto_max) : rto_min_(rto_min), rto_max_(rto_max) {}
  // Folds in a sample and returns the new smoothed RTT.
  double setNewRTT(double rtt);
  double getRTO() const { return rto_; }
  double srtt() const { return srtt_; }
  void reset();

 private:
  double srtt_ = 0;
  double rttvar_ = 0;
  double rto_ = 1000;
  double rto_min_;
  double rto_max_;
};

enum TimerId : int {
  timerT1Init = 0,
  timerT1Cookie = 1,
  timerT2Shutdown = 2,
  timerT3RTX = 3,
  timerReconfig = 4,
};

// min(rto × 2^n, rtoMax) for n below 31, rtoMax from then on.
double calculateNextTimeout(double rto, int n, double rto_max);

// A retransmission timer as a deadline: started with an RTO, it backs off by doubling at each
// expiry up to rtoMax, and fails once it has expired more than maxRetrans times (0: never).
class RtxTimer {
 public:
  enum State { kStopped, kStarted, kClosed };
  RtxTimer(TimerId id, int max_retrans, double rto_max)
      : id_(id), max_retrans_(max_retrans), rto_max_(rto_max > 0 ? rto_max : 60000) {}

  // Starts a stopped timer; a running one keeps its schedule, a closed one stays closed.
  bool start(double rto, base::Time now);
  void stop();
  void close();
  bool isRunning() const { return state_ == kStarted; }
  TimerId id() const { return id_; }
  int nRtos() const { return n_rtos_; }
  std::optional<base::Time> deadline() const;

  struct Expiry {
    bool failed = false;
    int nRtos = 0;
  };
  // Counts the expiry that fell due at `now` and re-arms with the next back-off.
  Expiry expire(base::Time now);

 private:
  TimerId id_;
  int max_retrans_;
  double rto_max_;
  double rto_ = 0;
  int n_rtos_ = 0;
  State state_ = kStopped;
  base::Time deadline_{};
};

// A plain one-shot deadline (the delayed-ack timer).
class DeadlineTimer {
 public:
  void start(base::Time at) {
    if (!closed_) deadline_ = at;
  }
  void stop() { deadline_.reset(); }
  void close() {
    closed_ = true;
    deadline_.reset();
  }
  bool isRunning() const { return deadline_.has_value(); }
  const std::optional<base::Time>& deadline() const { return deadline_; }

 private:
  std::optional<base::Time> deadline_;
  bool closed_ = false;
};

// What one outbound pass produced: encoded packets in sending order, and whether the write
// loop goes on after writing them (false after an ABORT or a SHUTDOWN COMPLETE).
struct Outbound {
  std::vector<std::vector<uint8_t>> packets;
  bool cont = true;
};

class AssociationCore {
 public:
  // What the core asks of whoever runs it. Each is called with the association's lock held and
  // must not block.
  struct Hooks {
    // Closes the connection and stops the write loop; its error is close's result.
    std::function<base::Error()> close;
    // Something was queued or flagged for the write loop.
    std::function<void()> wakeWriteLoop;
    // Hands the handshake's result to the creator; false when the association is stopping and
    // nobody will take it.
    std::function<bool(base::Error)> deliverHandshakeResult;
    // The ABORT could not be encoded: whoever waits for it being sent stops waiting.
    std::function<void()> abortSent;
  };

  AssociationCore(const Config& config, uint32_t initial_tsn, Hooks hooks);
  AssociationCore(const AssociationCore&) = delete;
  AssociationCore& operator=(const AssociationCore&) = delete;

  // --- Start-up ---
  // Queues the INIT, enters CookieWait and starts T1-init.
  void initClient(base::Time now);
  // Becomes Established from the two out-of-band INIT tokens, with no packet exchanged.
  base::Error initWithOutOfBandTokens(const ChunkInit& local, const ChunkInit& remote);

  // --- Inbound ---
  base::Result<Packet> unmarshalPacket(const Bytes& raw) const;
  // The packet-level checks; an error means the packet is dropped.
  base::Error validatePacket(const Packet& p) const;
  void handleChunksStart();
  // Only an ABORT returns an error: the read loop ends with it.
  base::Error handleChunk(const Packet& p, Chunk& c, base::Time now);
  void handleChunksEnd(base::Time now);
  // The three above for a whole datagram, as the read loop runs them (without releasing the
  // lock between chunks).
  base::Error handleInbound(const Bytes& raw, base::Time now);

  // --- Outbound ---
  Outbound gatherOutbound(base::Time now);
  base::Result<std::vector<uint8_t>> marshalPacket(const Packet& p) const;

  // --- Time ---
  std::optional<base::Time> nextDeadline() const;
  void handleTimers(base::Time now);

  // --- User calls ---
  // Flags an ABORT with a User-Initiated Abort cause carrying the reason.
  void abort(const std::string& reason);
  // The write loop ended: Closed, timers closed.
  void onWriteLoopEnded();
  // The read loop ended: Closed; the stream layer fails its readers here.
  void onReadLoopEnded(const base::Error& reason);
  base::Error close();
  void closeAllTimers();

  // --- Accessors ---
  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  void setState(uint32_t s);
  AssociationMetadata metadata() const;  // all-zero with false outside Established
  const std::string& name() const { return name_; }
  const base::Logger& log() const { return log_; }
  uint32_t mtu() const { return mtu_; }
  uint32_t maxPayloadSize() const { return max_payload_size_; }
  uint32_t maxMessageSize() const { return max_message_size_; }
  uint32_t cwnd() const { return cwnd_.load(std::memory_order_relaxed); }
  uint32_t rwnd() const { return rwnd_.load(std::memory_order_relaxed); }
  uint32_t ssthresh() const { return ssthresh_; }
  double srtt() const { return srtt_.load(std::memory_order_relaxed); }
  const AssociationStats& stats() const { return stats_; }
  AssociationStats& stats() { return stats_; }
  bool willSendAbort() const { return will_send_abort_; }
  uint32_t myVerificationTag() const { return my_verification_tag_; }
  uint32_t peerVerificationTag() const { return peer_verification_tag_; }
  uint16_t myMaxNumInboundStreams() const { return my_max_num_inbound_streams_; }
  uint16_t myMaxNumOutboundStreams() const { return my_max_num_outbound_streams_; }
  uint32_t receiveWindowTSNs() const { return recv_window_tsns_; }
  const RtxTimer& timer(TimerId id) const { return *rtx_timers_[id]; }
  double rto() const { return rto_mgr_.getRTO(); }

  // The in-flight queue's chunk count; the data path's in-flight queue replaces this.
  size_t inflightCount() const { return inflight_queue_.size(); }
  // For tests of the shutdown rules until the data path fills the in-flight queue itself.
  std::deque<std::shared_ptr<ChunkPayloadData>>& inflightQueueForTest() { return inflight_queue_; }

 private:
  // Start-up.
  base::Error sendInit();
  base::Error sendCookieEcho();
  base::Result<std::vector<Packet>> handleInit(const Packet& p, ChunkInit& init);
  base::Error handleInitAck(const Packet& p, ChunkInitAck& ack, base::Time now);
  std::vector<Packet> handleCookieEcho(ChunkCookieEcho& echo);
  void handleCookieAck();
  base::Error establish(const std::string& stage);
  base::Error updateInterleavingState();
  void logNegotiatedExtensions(const std::string& stage);
  void takePeerParams(const std::vector<std::shared_ptr<Param>>& params);
  std::shared_ptr<ChunkInit> buildInit() const;
  std::vector<uint8_t> supportedExtensionTypes() const;

  // Shutdown and abort.
  void handleShutdown(ChunkShutdown& c);
  void handleShutdownAck();
  base::Error handleShutdownComplete();
  base::Error handleAbort(ChunkAbort& c);
  void abortProtocolViolation(const std::string& reason);
  std::vector<std::vector<uint8_t>> gatherOutboundShutdownPackets(
      std::vector<std::vector<uint8_t>> packets, bool* cont, base::Time now);
  base::Result<std::vector<uint8_t>> gatherAbortPacket();
  // The reason bytes that fit an ABORT packet within the MTU.
  Bytes abortReasonBytes(const std::string& reason) const;

  // Timers.
  void onRetransmissionTimeout(TimerId id, int n_rtos);
  void onRetransmissionFailure(TimerId id);
  void onAckTimeout();

  Packet createPacket(std::vector<std::shared_ptr<Chunk>> chunks) const;
  void queueControl(Packet p);
  void wake();
  bool deliver(const base::Error& result);

  Hooks hooks_;
  std::string name_;
  base::Logger log_;

  uint32_t peer_verification_tag_ = 0;
  uint32_t my_verification_tag_ = 0;
  std::atomic<uint32_t> state_{closed};
  uint32_t initial_tsn_;
  uint32_t my_next_tsn_;
  uint32_t min_tsn_to_measure_rtt_;

  // Send flags, consumed by gatherOutbound.
  bool will_send_forward_tsn_ = false;
  bool will_retransmit_fast_ = false;
  bool will_retransmit_reconfig_ = false;
  bool will_send_shutdown_ = false;
  bool will_send_shutdown_ack_ = false;
  bool will_send_shutdown_complete_ = false;
  bool will_send_abort_ = false;
  std::shared_ptr<ErrorCause> will_send_abort_cause_;

  uint32_t my_next_rsn_;
  uint16_t source_port_ = 0;
  uint16_t destination_port_ = 0;
  uint16_t my_max_num_inbound_streams_ = 65535;
  uint16_t my_max_num_outbound_streams_ = 65535;
  std::shared_ptr<ParamStateCookie> my_cookie_;

  // Queues. Data path: the pending queue, the in-flight ring and the receive queue (which starts
  // at peer_last_tsn_ and spans recv_window_tsns_) take these places.
  std::vector<Packet> control_queue_;
  std::deque<std::shared_ptr<ChunkPayloadData>> inflight_queue_;
  uint32_t peer_last_tsn_ = 0;
  uint32_t recv_window_tsns_ = 0;

  uint32_t mtu_;
  uint32_t max_payload_size_;
  std::atomic<double> srtt_{0.0};
  uint32_t cumulative_tsn_ack_point_;
  uint32_t advanced_peer_tsn_ack_point_;

  bool use_forward_tsn_ = false;
  bool use_i_forward_tsn_ = false;
  bool use_interleaving_ = false;
  bool local_interleaving_ = false;
  bool peer_interleaving_ = false;
  bool peer_forward_tsn_ = false;
  bool peer_i_forward_tsn_ = false;
  bool send_zero_checksum_ = false;
  bool recv_zero_checksum_ = false;

  uint32_t max_receive_buffer_size_;
  uint32_t max_message_size_;
  uint32_t max_reassembly_queue_entries_;

  // Congestion state; the controller ("bbr" or Reno) keeps its own alongside.
  std::atomic<uint32_t> cwnd_{0};
  std::atomic<uint32_t> rwnd_{0};
  uint32_t ssthresh_ = 0;
  uint32_t partial_bytes_acked_ = 0;
  bool in_fast_recovery_ = false;
  uint32_t fast_recover_exit_point_ = 0;
  uint32_t min_cwnd_;
  uint32_t fast_rtx_wnd_;
  uint32_t cwnd_ca_step_;
  bool use_bbr_;
  bool loss_tolerant_;
  bool hol_duplicate_;
  bool block_write_;
  RackSettings rack_;

  RtoManager rto_mgr_;
  std::unique_ptr<RtxTimer> rtx_timers_[5];
  DeadlineTimer ack_timer_;

  std::shared_ptr<ChunkInit> stored_init_;
  std::shared_ptr<ChunkCookieEcho> stored_cookie_echo_;

  // Per-packet acknowledgement decisions (the SACK logic reads and clears them).
  bool delayed_ack_triggered_ = false;
  bool immediate_ack_triggered_ = false;
  int ack_state_ = 0;

  AssociationStats stats_;
};

}  // namespace vantrel::sctp
