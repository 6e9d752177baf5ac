// The association core: one SCTP association (RFC 9260) as a state machine. It is fed received
// packets, user calls and the time, and answers with packets to send and the next moment it
// needs the time again; it starts no thread and takes no lock. Association (association.h)
// runs it with a read loop, a write loop and a timer, under one reader-writer lock.
//
// The data path (core_data.cc) lives here too: the pending, in-flight and receive queues and
// the stream table are members; gatherOutbound runs one gatherer per kind of packet in the
// order the association's state asks. Every timer is a deadline: nextDeadline returns the
// earliest, handleTimers fires the due ones.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/log_limit.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtc/sctp/chunk.h"
#include "rtc/sctp/config.h"
#include "rtc/sctp/packet.h"
#include "rtc/sctp/queues.h"
#include "rtc/sctp/stream.h"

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
VANTREL_SENTINEL(errPopInflight, "unable to be popped from inflight queue TSN");
VANTREL_SENTINEL(errNonExistentTSN, "requested non-existent TSN");
VANTREL_SENTINEL(ErrTooManyReconfigRequests, "too many outstanding reconfig requests");
VANTREL_SENTINEL(ErrParamterType, "unexpected parameter type");
VANTREL_SENTINEL(ErrHeartbeatNotEstablished,
                 "sctp: heartbeat on an association that is not established");
VANTREL_SENTINEL(ErrHeartbeatUnanswered, "sctp: heartbeat was not acknowledged");
VANTREL_SENTINEL(ErrVerificationTagMismatch, "sctp packet with a verification tag not ours");
VANTREL_SENTINEL(ErrCookieNotOurs, "sctp packet led by a COOKIE ECHO whose cookie is not ours");
VANTREL_SENTINEL(ErrShutdownNotEstablished, "sctp: shutdown of an association not established");

// Adds to a counter that only the holder of the association's lock changes (other threads only
// read it): a plain store, where fetch_add is a locked instruction that waits for every store
// before it to reach the cache, on a path that has just written a datagram's worth of them.
inline void bumpLocked(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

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
// Peer's stream reset requests held until their data has arrived.
inline constexpr size_t maxReconfigRequests = 1000;
// The peer's reset requests last performed, remembered so that one sent again is answered
// without resetting the identifiers once more.
inline constexpr size_t performedResetMemory = 1024;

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

// Wire counters: received chunks by kind and the packets dropped, trimmed or oversized. Written
// under the association's lock (badPackets by the read path), read anywhere.
struct WireChunkCounts {
  std::atomic<uint64_t> data{0}, sack{0}, hb{0}, hbAck{0}, reconfig{0}, fwd{0}, abortErr{0},
      shutdown{0}, other{0}, droppedByState{0}, badPackets{0}, reconfigSplit{0}, oversized{0},
      oversizedMax{0};
  std::atomic<uint32_t> oversizedLast{0};  // byte 12 of the latest oversized packet
  std::atomic<uint64_t> fwdSent{0}, fwdAdvanced{0}, fwdStale{0}, bbrRestarts{0};
  // Chunks marked for retransmission, by what found them lost (fast retransmit counts in the
  // association's statistics).
  std::atomic<uint64_t> rackMarked{0}, ptoMarked{0}, t3Marked{0};
};

// A snapshot of the statistics and the wire counters; not frozen together.
struct WireCounts {
  uint64_t PacketsRecv = 0, PacketsSent = 0, DATAsRecv = 0, DupDATAsRecv = 0, SACKsRecv = 0,
           SACKsSent = 0, ChunksDATA = 0, ChunksSACK = 0, ChunksHeartbeat = 0,
           ChunksHeartbeatAck = 0, ChunksReconfig = 0, ChunksFwdTSN = 0, ChunksAbortError = 0,
           ChunksShutdown = 0, ChunksOther = 0, DroppedByState = 0, BadPackets = 0,
           SACKsTrimmed = 0, ReconfigSplit = 0, Oversized = 0, OversizedMax = 0;
  uint8_t OversizedLast = 0;
  uint64_t FwdTSNSent = 0, FwdTSNAdvanced = 0, FwdTSNStale = 0, ProbeSent = 0, ProbeAcked = 0,
           ProbeWoke = 0, ProbeBigSent = 0, ProbeBigAcked = 0, BBRRestarts = 0;
  uint64_t RackMarked = 0, PTOMarked = 0, T3Marked = 0;
};

// How long outstanding data waited for the cumulative ack to move.
inline constexpr base::Duration sendStallBounds[6] = {
    std::chrono::seconds(1),  std::chrono::seconds(2),  std::chrono::seconds(5),
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr size_t sendStallBuckets = 7;
struct SendStallCounters {
  std::atomic<int64_t> since{0};  // Unix ns at which the open wait began; 0: none
  std::atomic<uint64_t> buckets[sendStallBuckets] = {};
  std::atomic<int64_t> longest{0};  // ns
};
struct SendStall {
  uint64_t Buckets[sendStallBuckets] = {};
  base::Duration Longest{0};
  base::Duration Now{0};  // how long the open wait has lasted
};

// The sender's state at one moment.
struct SendState {
  std::string State;
  uint32_t CumTSNAck = 0;
  uint32_t NextTSN = 0;
  int64_t Inflight = 0;
  int64_t InflightBytes = 0;
  int64_t Pending = 0;
  double RTOMS = 0;
  uint32_t CWND = 0;
  uint32_t SSThresh = 0;
  uint32_t PeerRwnd = 0;
  // The in-flight chunk at CumTSNAck + 1; all zero when there is none.
  uint32_t OldestTSN = 0;
  int64_t OldestBytes = 0;
  uint32_t OldestSends = 0;
  bool OldestAbandoned = false;
  double OldestAgeMS = 0;
  uint32_t AdvPeerAckPoint = 0;
  uint32_t RecvCumTSN = 0;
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

class AssociationCore;

// The congestion controller: told of every send, acknowledgement, loss and path change, it
// decides the window (and, for controllers that pace, the rate). Runs under the association's
// lock.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual void onAckAdvanced(AssociationCore& a, uint64_t totalBytesAcked) = 0;
  virtual void onChunkAcked(AssociationCore& a, ChunkPayloadData& c, size_t nBytes,
                            base::Time now) = 0;
  virtual void onChunkSent(AssociationCore& a, ChunkPayloadData& c, base::Time now) = 0;
  virtual void onFastRecoveryEnter(AssociationCore& a) = 0;
  virtual void onPathChanged(AssociationCore& a) = 0;
  virtual void onSackDone(AssociationCore& a, base::Time now) = 0;
  virtual void onT3(AssociationCore& a) = 0;
  // Bytes per second; 0 or less paces nothing.
  virtual double pacingRate(AssociationCore& a) = 0;
  // Whether the tail-loss-recovery send budget limits this controller's sends.
  virtual bool tlr() = 0;
};

// RFC 9260 7.2 (slow start, congestion avoidance, fast recovery, timeout) with the loss-tolerant
// rule: a loss while the path shows no standing queue is taken as random, so fast recovery keeps
// the window and a timeout halves it instead of collapsing it. Stateless: one value serves all.
class RenoCC final : public CongestionControl {
 public:
  void onAckAdvanced(AssociationCore& a, uint64_t totalBytesAcked) override;
  void onChunkAcked(AssociationCore&, ChunkPayloadData&, size_t, base::Time) override {}
  void onChunkSent(AssociationCore&, ChunkPayloadData&, base::Time) override {}
  void onFastRecoveryEnter(AssociationCore& a) override;
  void onPathChanged(AssociationCore&) override {}
  void onSackDone(AssociationCore&, base::Time) override {}
  void onT3(AssociationCore& a) override;
  double pacingRate(AssociationCore&) override { return 0; }
  bool tlr() override { return true; }
};

enum class BbrMode : int { bbrStartup = 0, bbrDrain = 1, bbrProbeBW = 2, bbrProbeRTT = 3 };
std::string String(BbrMode m);

inline constexpr uint64_t bbrBtlBwRounds = 10;
inline constexpr base::Duration bbrMinRTTWindow = std::chrono::seconds(10);
inline constexpr base::Duration bbrProbeRTTTime = std::chrono::milliseconds(200);
inline constexpr int bbrFullBwRounds = 3;
inline constexpr uint32_t bbrProbeRTTMTUs = 4;
inline constexpr uint32_t bbrAckAggrMTUs = 3;
// The send quantum: what leaves in one go, 1 ms of the bottleneck bandwidth, at least one MTU
// and at most 64 KiB. The window target holds bbrAckAggrMTUs of them beyond the BDP, so that on a
// fast path the packets of a pass and the host's scheduling delay do not leave the window short
// of the pacing rate (a minimum RTT of half a millisecond gives a BDP of a few packets).
inline constexpr base::Duration bbrSendQuantumTime = std::chrono::milliseconds(1);
inline constexpr uint64_t bbrSendQuantumMax = 64 * 1024;
inline constexpr uint32_t bbrT3CwndMTUs = 4;
inline constexpr int bbrExtraAckedRounds = 5;
inline constexpr base::Duration bbrExtraAckedMax = std::chrono::milliseconds(100);
inline constexpr double bbrCollapseRatio = 16;
inline constexpr base::Duration bbrRestartGapMin = std::chrono::seconds(1);
inline constexpr base::Duration bbrRestartGapMax = std::chrono::seconds(60);
inline constexpr double bbrStartupGain = 2.885;
inline constexpr double bbrDrainPacingGain = 1 / 2.885;
inline constexpr double bbrPacingGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

// BBR's model. A restart sets it back to these values, but for a new epoch.
struct BbrState {
  struct Restart {
    double bestBw = 0;  // the largest btlBw since the last path change
    base::Time notUntil{};
    base::Duration gap{0};
    bool sawLoss = false;
  };

  uint64_t delivered = 0;
  base::Time deliveredTime{};
  base::Time firstSentTime{};
  uint64_t appLimitedUntil = 0;
  // The rate sample of the SACK being processed.
  uint64_t rsPriorDelivered = 0;
  base::Time rsPriorTime{};
  base::Duration rsSendElapsed{0};
  bool rsAppLimited = false;
  bool rsHave = false;
  uint64_t rsAcked = 0;
  base::Duration rsRTT{0};
  uint64_t roundCount = 0;
  uint64_t nextRoundDelivered = 0;
  uint64_t bwRound[bbrBtlBwRounds] = {};
  double bwVal[bbrBtlBwRounds] = {};
  double btlBw = 0;  // bytes per second
  base::Duration minRTT{0};
  base::Time minRTTStamp{};
  BbrMode mode = BbrMode::bbrStartup;
  bool filledPipe = false;
  double fullBw = 0;
  int fullBwCount = 0;
  base::Time probeRTTDone{};
  bool probeRTTRoundDone = false;
  uint32_t priorCwnd = 0;
  uint64_t t3Round = 0;
  uint32_t epoch = 0;
  uint64_t retx = 0;
  bool rsLossy = false;
  Restart restart;
  bool roundBacklog = false;
  double pacing = 0;  // bytes per second
  base::Time ackEpochStart{};
  uint64_t ackEpochAcked = 0;
  uint64_t extraAcked[2] = {};
  int extraAckedIdx = 0;
  int extraAckedRnds = 0;
};

// BBR (version 1: STARTUP, DRAIN, PROBE_BW, PROBE_RTT) over delivery-rate samples taken from
// the chunk stamps. Beyond the usual model it restarts itself, with a growing back-off, when the
// bandwidth estimate collapses far below the best seen; brings the window back two rounds after
// a retransmission timeout; and forgets everything on a path change. Fast recovery leaves the
// window alone. One per association; every call runs under the association's lock.
//
// The state is public so that tests can put the model where they want it; only the association
// changes it otherwise.
class BbrCC final : public CongestionControl, public BbrState {
 public:
  void onAckAdvanced(AssociationCore&, uint64_t) override {}
  void onChunkAcked(AssociationCore& a, ChunkPayloadData& c, size_t nBytes,
                    base::Time now) override;
  void onChunkSent(AssociationCore& a, ChunkPayloadData& c, base::Time now) override;
  void onFastRecoveryEnter(AssociationCore&) override {}
  void onPathChanged(AssociationCore& a) override;
  void onSackDone(AssociationCore& a, base::Time now) override;
  void onT3(AssociationCore& a) override;
  double pacingRate(AssociationCore&) override { return pacing; }
  bool tlr() override { return false; }

  // The steps of onSackDone.
  void pushBw(double rate);
  // Whether the model was restarted.
  bool restartIfCollapsed(AssociationCore& a, bool have, base::Time now);
  void updateAckAggregation(AssociationCore& a, uint64_t acked, base::Time now, bool roundStart);
  void updateMode(AssociationCore& a, base::Time now, bool roundStart, bool minRTTExpired);
  void setCwnd(AssociationCore& a, uint64_t acked, bool roundStart);
  void setPacing(AssociationCore& a);
  // Every field to zero but a new epoch; the retransmission count stays.
  void restartModel();

  double pacingGain() const;
  double cwndGain() const;
  uint64_t bdp() const;
  uint64_t aggrCwnd() const;
  // bbrSendQuantumTime of btlBw, between one MTU and bbrSendQuantumMax.
  uint64_t sendQuantum(uint32_t mtu) const;
};

// The minimum of the samples of the last `window` (RTTs measured by timestamp heartbeats).
class WindowedMin {
 public:
  explicit WindowedMin(base::Duration window = std::chrono::seconds(30)) : window_(window) {}
  void push(base::Time at, base::Duration v);
  void prune(base::Time now);
  base::Duration min() const;  // 0 when empty
  size_t Len() const { return samples_.size(); }

 private:
  base::Duration window_;
  std::deque<std::pair<base::Time, base::Duration>> samples_;  // increasing values
};

// The pacer: a token bucket in bytes refilled at the controller's pacing rate at each gathering
// pass and drained by every DATA chunk; a refused send arms one wake-up for when an MTU of
// tokens is back. A rate of 0 or less paces nothing.
//
// The bucket holds 2 ms of rate plus the timer slack: how late the pass that a wake-up asked
// for came (a smoothed estimate that follows a rise at once). On a loaded host the write loop
// runs milliseconds after its wake-up was due; a bucket of 2 ms would throw away the tokens of
// that delay and hold the sender to a fraction of its rate, which BBR then measures as the
// path's bandwidth and lowers the rate further.
class Pacer {
 public:
  static constexpr base::Duration pacingQuantum = std::chrono::milliseconds(2);
  static constexpr base::Duration minWait = std::chrono::microseconds(200);
  // The largest slack that the bucket covers: a burst stays a short part of a round trip.
  static constexpr base::Duration maxSlack = std::chrono::milliseconds(20);

  void refill(base::Time now, double rate, uint32_t mtu);
  // The gate, given the bytes the send adds to its packet.
  bool allow(size_t est_bytes);
  // At the end of a pass at `now`: the wait before the next one, when a send was refused and no
  // wake-up is armed yet (it is armed by this call).
  std::optional<base::Duration> schedule(base::Time now, uint32_t mtu);
  // The wake-up fired.
  void fired() { timer_armed_ = false; }
  void stop() {
    timer_armed_ = false;
    due_.reset();
  }

  double tokens() const { return tokens_; }
  double rate() const { return rate_; }
  bool blocked() const { return blocked_; }
  bool armed() const { return timer_armed_; }
  base::Duration slack() const { return slack_; }
  // The bucket's depth at the current rate.
  double burst(uint32_t mtu) const;

 private:
  double tokens_ = 0;
  std::optional<base::Time> last_;
  double rate_ = 0;
  bool blocked_ = false;
  bool timer_armed_ = false;
  std::optional<base::Time> due_;  // when the armed wake-up wanted the next pass
  base::Duration slack_{0};
};

// Tail loss recovery: the send budget of an episode, in quarter-MTU units.
inline constexpr int64_t tlrUnitsPerMTU = 4;
inline constexpr int64_t tlrBurstDefaultFirstRTT = 16;
inline constexpr int64_t tlrBurstDefaultLaterRTT = 8;
inline constexpr int64_t tlrBurstMinFirstRTT = 8;
inline constexpr int64_t tlrBurstMinLaterRTT = 5;
inline constexpr int64_t tlrBurstStepDownFirstRTT = 4;
inline constexpr int64_t tlrBurstStepDownLaterRTT = 1;
inline constexpr uint32_t tlrGoodOpsResetThreshold = 16;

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
    // The peer opened a stream: it goes to the accept queue.
    std::function<void(std::shared_ptr<Stream>)> pushAccept;
    // Blocking-write mode: the previous write's data has left the pending queue.
    std::function<void()> notifyWritable;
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
  // The packet-level checks; an error means the packet is dropped.
  base::Error validatePacket(const Packet& p) const;
  // Decodes (DATA records from the read path's pool) and validates, counting and logging a
  // packet that is dropped (at a pace: a peer may send any number). Needs no lock: the read
  // loop decodes before it takes the lock.
  base::Result<Packet> decodeInbound(const Bytes& raw, base::Time now);
  // decodeInbound into a record the caller keeps (its chunk vector keeps its room); the error
  // says the packet was dropped, which leaves p without chunks.
  base::Error decodeInboundInto(Packet& p, const Bytes& raw, base::Time now);
  // The read path's decoder of data-only packets (Packet::UnmarshalDataFrom), which validates
  // them too: p's records view copy, which holds src's bytes. False leaves p empty; the caller
  // then decodes copy with decodeInboundInto, which counts and logs what is wrong. Called by one
  // task at a time (the read loop's): its records come from a taker of the pool.
  bool decodeDataOnly(Packet& p, std::span<const uint8_t> src, const Bytes& copy);
  void handleChunksStart();
  // Only an ABORT returns an error: the read loop ends with it. A DATA chunk's reference moves
  // from c to its stream (each copy of a reference is an atomic step on the read path).
  base::Error handleChunk(const Packet& p, std::shared_ptr<Chunk>& c, base::Time now);
  base::Error handleChunk(const Packet& p, const std::shared_ptr<Chunk>& c, base::Time now) {
    std::shared_ptr<Chunk> own = c;
    return handleChunk(p, own, now);
  }
  void handleChunksEnd(base::Time now);
  // A decoded, validated packet, under the lock: the verification tag check (RFC 9260 8.5; a
  // packet that fails it is dropped), then handleChunksStart, every chunk, handleChunksEnd.
  // The packet's DATA chunks move to their streams, leaving their places empty.
  base::Error handlePacket(Packet& p, base::Time now);
  // Decoding, validation and handlePacket for a whole datagram.
  base::Error handleInbound(const Bytes& raw, base::Time now);

  // --- Outbound ---
  Outbound gatherOutbound(base::Time now);
  base::Result<std::vector<uint8_t>> marshalPacket(const Packet& p) const;
  // Packets already written come back here, so the next ones (SACKs, data, control) are
  // encoded into buffers that already have their room rather than into fresh ones.
  void recycleOutbound(std::vector<std::vector<uint8_t>>& packets);
  size_t spareOutbound() const { return spare_out_.size(); }

  // --- Time ---
  std::optional<base::Time> nextDeadline() const;
  void handleTimers(base::Time now);

  // --- User calls ---
  // Flags an ABORT with a User-Initiated Abort cause carrying the reason.
  void abort(const std::string& reason);
  // Begins the graceful end (RFC 9260 9.2): no new data is taken, what is queued and in flight
  // goes on until acknowledged, then SHUTDOWN; the SHUTDOWN ACK is answered with SHUTDOWN
  // COMPLETE and the association closes. Established only.
  base::Error shutdown(base::Time now);
  // Whether the association ended through the SHUTDOWN sequence (either end's).
  bool endedGracefully() const { return ended_gracefully_; }
  // The write loop ended: Closed, timers closed.
  void onWriteLoopEnded();
  // The read loop ended: Closed; the stream layer fails its readers here.
  void onReadLoopEnded(const base::Error& reason);
  base::Error close();
  void closeAllTimers();

  // --- Heartbeats and path change ---
  // Queues a timestamp heartbeat: its info is the send time as Unix nanoseconds, which the
  // peer's answer returns so that the answer yields an RTT sample.
  void sendActiveHeartbeatLocked(base::Time now);
  // The signal the next HEARTBEAT ACK of any kind raises (then forgets); created on demand.
  std::shared_ptr<base::Signal> heartbeatAckedSignal();
  // The path under the association changed: the RTT and window history go, and what is in
  // flight goes out again. Does nothing outside Established.
  void pathChanged(base::Time now);

  // --- Streams ---
  // The owner handed to every stream the core creates (the driver, or a test's stand-in).
  void setStreamOwner(std::weak_ptr<StreamOwner> owner) { stream_owner_ = std::move(owner); }
  const ChunkPool& sendChunks() const { return send_buffers_->chunks; }
  const MessageSlabs& sendMessages() const { return send_buffers_->messages; }
  const ChunkPool& recvChunks() const { return *recv_chunks_; }
  base::Result<std::shared_ptr<Stream>> OpenStream(uint16_t si, PayloadProtocolIdentifier ppi);
  std::shared_ptr<Stream> getOrCreateStream(uint16_t si, bool accept,
                                            PayloadProtocolIdentifier ppi);
  // Forgets a stream the peer opened that nobody took: later data on its identifier is
  // acknowledged and dropped, and no stream is made for it, until the peer resets its side. The
  // caller resets ours (Stream::Close). Does nothing when the table holds another stream there.
  void refuseStream(const std::shared_ptr<Stream>& s);
  bool refused(uint16_t si) const { return refused_ && refused_->test(si); }
  StreamOwner::WriteParams writeParams() const;
  // Queues one message's chunks (Established only) and wakes the write loop.
  base::Error sendPayloadData(std::vector<ChunkRef> chunks);
  // Chunks of writes the association took while this core was established, queued whatever the
  // state is now (as if written just before it changed); the pass they need is already asked for.
  void takeAcceptedPayloadData(std::vector<ChunkRef>& chunks);
  // Queues a reset marker for the stream's outgoing side (Established only).
  base::Error sendResetRequest(uint16_t si);
  bool blockWrite() const { return block_write_; }
  bool writePending() const { return write_pending_; }
  void setWritePending(bool on) { write_pending_ = on; }
  // Stream buffer releases owed by the last acknowledgement; the caller runs them without the
  // association's lock (they may call the application).
  struct Release {
    std::shared_ptr<Stream> stream;
    int64_t bytes;
  };
  std::vector<Release> takeReleases() { return std::move(releases_); }
  // Streams whose readiness notices (Stream::OnReadable) are owed; the caller runs them without
  // the association's lock.
  std::vector<std::shared_ptr<Stream>> takeReadables() { return std::move(readables_); }
  // While set, a reader that new data makes readable for is not woken at once: its stream goes
  // on a list the caller takes (takeHeldWakes, appended to into) and wakes (wakeHeldBack) once
  // the packets at hand are handled. A reader woken per message costs the read path a
  // system call and the reader's CPU an interrupt; one per batch of messages is enough.
  void setHoldReaderWakes(bool on) { hold_reader_wakes_ = on; }
  void takeHeldWakes(std::vector<std::shared_ptr<Stream>>& into) {
    into.insert(into.end(), held_wakes_.begin(), held_wakes_.end());
    held_wakes_.clear();
  }
  bool hasReleases() const { return !releases_.empty() || !readables_.empty(); }

  // --- Acknowledgements ---
  void fillSelectiveAck(ChunkSelectiveAck& sack);
  void fitSackToMTU(ChunkSelectiveAck& sack);
  uint32_t getMyReceiverWindowCredit() const;
  // A SACK goes out with the next pass.
  void requestImmediateAck();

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
  RtoManager& rtoManager() { return rto_mgr_; }

  size_t inflightCount() const { return inflight_queue_.size(); }
  PayloadQueue& inflightQueue() { return inflight_queue_; }
  PendingQueue& pendingQueue() { return pending_queue_; }
  ReceivePayloadQueue& payloadQueue() { return payload_queue_; }
  std::shared_ptr<Stream> stream(uint16_t si) const;
  size_t streamCount() const { return streams_.size(); }
  bool inFastRecovery() const { return in_fast_recovery_; }
  uint32_t fastRecoverExitPoint() const { return fast_recover_exit_point_; }
  uint32_t cumulativeTSNAckPoint() const { return cumulative_tsn_ack_point_; }
  uint32_t advancedPeerTSNAckPoint() const { return advanced_peer_tsn_ack_point_; }
  uint32_t myNextTSN() const { return my_next_tsn_; }
  uint32_t partialBytesAcked() const { return partial_bytes_acked_; }
  int ackState() const { return ack_state_; }
  const DeadlineTimer& ackTimer() const { return ack_timer_; }
  uint64_t sackTrimmed() const { return sack_trimmed_.load(std::memory_order_relaxed); }
  const Pacer& pacer() const { return pacer_; }
  const DeadlineTimer& pacerTimer() const { return pacer_timer_; }
  const DeadlineTimer& rackTimer() const { return rack_timer_; }
  const DeadlineTimer& ptoTimer() const { return pto_timer_; }
  const DeadlineTimer& t3ProbeTimer() const { return t3probe_.timer; }
  bool t3Probing() const { return t3probe_.active; }
  base::Duration rackReoWnd() const { return rack_reo_wnd_; }
  bool tlrActive() const { return tlr_active_; }
  bool tlrFirstRTT() const { return tlr_first_rtt_; }
  int64_t tlrBurstFirstRTTUnits() const { return tlr_burst_first_rtt_units_; }
  int64_t tlrBurstLaterRTTUnits() const { return tlr_burst_later_rtt_units_; }
  uint32_t tlrGoodOps() const { return tlr_good_ops_; }
  uint64_t holDuplicates() const { return hol_duplicates_.load(std::memory_order_relaxed); }

  // --- Instruments; the snapshots take no lock except SendState, which wants the caller's ---
  // A received chunk, counted by kind before its own check runs.
  void noteChunk(const Chunk* c);
  // An encoded outbound packet, noted when it is longer than the MTU.
  void noteOutboundSize(const std::vector<uint8_t>& raw);
  WireChunkCounts& wire() { return wire_; }
  sctp::WireCounts wireCounts() const;
  sctp::SendStall sendStall(base::Time now) const;
  sctp::SendState sendState(base::Time now);
  uint64_t lossRandom() const { return loss_random_.load(std::memory_order_relaxed); }
  uint64_t lossQueue() const { return loss_queue_.load(std::memory_order_relaxed); }
  WindowedMin& rttFilter() { return rtt_filter_; }
  CongestionControl& congestionControl() { return *cc_; }
  // The BBR controller, or null when another one runs.
  BbrCC* bbr() { return dynamic_cast<BbrCC*>(cc_.get()); }
  const std::map<uint32_t, std::shared_ptr<ChunkReconfig>>& reconfigs() const { return reconfigs_; }
  size_t heldResetCount() const { return reconfig_requests_.size(); }

  // --- Congestion state, for the controllers ---
  void setCWND(uint32_t v) {
    cwnd_.store(v < min_cwnd_ ? min_cwnd_ : v, std::memory_order_relaxed);
  }
  // The smoothed RTT as the last measurement left it (SACKs and heartbeats store it).
  void setSRTT(double ms) { srtt_.store(ms, std::memory_order_relaxed); }
  void setSsthresh(uint32_t v) { ssthresh_ = v; }
  void setPartialBytesAcked(uint32_t v) { partial_bytes_acked_ = v; }
  uint32_t cwndCAStep() const { return cwnd_ca_step_; }
  // Whether a loss seen at `where` ("FR", "T3") counts as random (loss-tolerant rule).
  bool lossLooksRandomLocked(const char* where);
  struct NoQueue {
    bool noQueue;
    double srtt;
    base::Duration minRTT;
  };
  NoQueue noQueueLocked();

 private:
  // Start-up.
  base::Error sendInit();
  base::Error sendCookieEcho();
  base::Result<std::vector<Packet>> handleInit(const Packet& p, ChunkInit& init);
  base::Error handleInitAck(const Packet& p, ChunkInitAck& ack, base::Time now);
  std::vector<Packet> handleCookieEcho(ChunkCookieEcho& echo);
  // Whether the echo carries the State Cookie this end gave in its INIT ACK.
  bool cookieIsOurs(const ChunkCookieEcho& echo) const;
  // Whether a chunk's failure may be logged at `now` (a line saying how many were held back goes
  // first); false past the pace.
  bool chunkErrorLogAllowed(base::Time now);
  void handleCookieAck();
  base::Error establish(const std::string& stage);
  base::Error updateInterleavingState();
  void logNegotiatedExtensions(const std::string& stage);
  void takePeerParams(const std::vector<std::shared_ptr<Param>>& params);
  std::shared_ptr<ChunkInit> buildInit() const;
  std::vector<uint8_t> supportedExtensionTypes() const;

  // Shutdown and abort.
  void handleShutdown(ChunkShutdown& c, base::Time now);
  void handleShutdownAck();
  base::Error handleShutdownComplete();
  base::Error handleAbort(ChunkAbort& c);
  void abortProtocolViolation(const std::string& reason);
  // ABORT with a No User Data cause naming the TSN of the empty DATA chunk (RFC 9260 6.2).
  void abortNoUserData(uint32_t tsn);
  void abortWith(std::shared_ptr<ErrorCause> cause);
  // In ShutdownPending, once nothing is queued or in flight: SHUTDOWN goes out next.
  void shutdownWhenDrained();
  base::Error checkVerificationTag(const Packet& p) const;
  std::vector<std::vector<uint8_t>> gatherOutboundShutdownPackets(
      std::vector<std::vector<uint8_t>> packets, bool* cont, base::Time now);
  base::Result<std::vector<uint8_t>> gatherAbortPacket();
  // The reason bytes that fit an ABORT packet within the MTU.
  Bytes abortReasonBytes(const std::string& reason) const;

  // Timers.
  void onRetransmissionTimeout(TimerId id, int n_rtos, base::Time now);
  void onRetransmissionFailure(TimerId id);
  void onAckTimeout();

  // Outbound data (core_data.cc).
  struct PacketAccount;
  std::vector<std::vector<uint8_t>> gatherDataPacketsToRetransmit(
      std::vector<std::vector<uint8_t>> packets, base::Time now);
  std::vector<std::vector<uint8_t>> gatherOutboundDataAndReconfigPackets(
      std::vector<std::vector<uint8_t>> packets, base::Time now);
  std::vector<std::vector<uint8_t>> gatherOutboundFastRetransmissionPackets(
      std::vector<std::vector<uint8_t>> packets, base::Time now);
  std::vector<std::vector<uint8_t>> gatherOutboundSackPackets(
      std::vector<std::vector<uint8_t>> packets);
  std::vector<std::vector<uint8_t>> gatherOutboundForwardTSNPackets(
      std::vector<std::vector<uint8_t>> packets);
  std::vector<ChunkPayloadData*> popPendingDataChunksToSend(std::vector<uint16_t>* sis_to_reset,
                                                            base::Time now);
  // Takes c, the pending queue's next chunk, into flight; false (logged) if the queue disagrees.
  bool movePendingDataChunkToInflightQueue(ChunkPayloadData* c, base::Time now);
  // Packs chunks into packets of at most one MTU and appends them, encoded, to out.
  void bundleDataChunksIntoPackets(const std::vector<ChunkPayloadData*>& chunks,
                                   std::vector<std::vector<uint8_t>>& out, const char* what);
  void checkPartialReliabilityStatus(ChunkPayloadData& c, base::Time now);
  std::shared_ptr<ChunkForwardTSN> createForwardTSN();
  std::shared_ptr<ChunkIForwardTSN> createIForwardTSN();
  // The send gate: the pacer and the recovery burst budget charge `bytes` here.
  bool allowSend(size_t bytes) { return tlrAllowSendLocked(bytes); }
  size_t wireSize(const ChunkPayloadData& c) const;

  // Inbound data and acknowledgements (core_data.cc).
  std::vector<Packet> handleData(ChunkRef c);
  bool acceptPayloadData(ChunkRef c);
  // Pops what the receive queue can deliver; `advanced` says a forward skip already moved the
  // cumulative TSN. Every advance performs the held stream resets it covers.
  std::vector<Packet> handlePeerLastTSNAndAcknowledgement(bool ack_now, bool advanced = false);
  std::vector<Packet> handleForwardTSN(ChunkForwardTSN& c);
  std::vector<Packet> handleIForwardTSN(ChunkIForwardTSN& c);
  bool advanceForwardTSN(uint32_t new_cumulative_tsn, const char* kind);
  base::Error handleSack(ChunkSelectiveAck& c, base::Time now);
  base::Error validateSack(const ChunkSelectiveAck& c) const;
  void onCumulativeTSNAckPointAdvanced(uint64_t total, base::Time now);
  void processFastRetransmission(uint32_t cum_tsn_ack, const std::vector<GapAckBlock>& gaps,
                                 uint32_t htna, bool advanced);
  void postprocessSack(uint32_t state, bool advanced, base::Time now);
  std::shared_ptr<Stream> createStream(uint16_t si, bool accept);
  // Queues the stream's readiness notice when it owes one.
  void noteReadable(const std::shared_ptr<Stream>& s) {
    if (s->takeReadableNotice()) readables_.push_back(s);
  }
  // The cumulative ack moved: closes the open send-stall wait and opens the next.
  void sendStallProgressLocked(base::Time now);
  // One more packet holding the head-of-line chunk again, when it has gone three times or more.
  std::optional<std::vector<uint8_t>> holDuplicateLocked(
      const std::vector<ChunkPayloadData*>& retransmitted);

  // Pacer, RACK, probe timeout and tail loss recovery (core_rack.cc).
  // The start of a pass that may send DATA: pacer refill and the pass's recovery budget.
  void beginDataPass(base::Time now);
  void pacingRefillLocked(base::Time now);
  void pacingScheduleLocked(base::Time now);
  bool tlrAllowSendLocked(size_t est_bytes);
  void tlrBeginLocked(base::Time now);
  void tlrApplyAdditionalLossLocked(base::Time now);
  void tlrMaybeFinishLocked(bool ack_progress);
  void tlrUpdatePhaseLocked(base::Time now);
  int64_t tlrCurrentBurstUnitsLocked(base::Time now);
  int64_t tlrCurrentBurstBudgetScaledLocked(base::Time now);
  uint32_t tlrHighestOutstandingTSNLocked();
  void rackInsert(ChunkPayloadData* c);  // at the tail; a listed chunk moves there
  void rackRemove(ChunkPayloadData* c);
  // Opens a loss recovery, unless one is open, for the reordering window's adaptation.
  void rackNoteLossLocked();
  bool rackMarkLost(base::Time now, bool by_timer);
  void onRackAfterSACK(bool delivered_found, base::Time newest_delivered_send_time,
                       uint32_t newest_delivered_orig_tsn, const ChunkSelectiveAck& sack,
                       base::Time now);
  void onRackTimeoutLocked(base::Time now);
  base::Duration ptoDuration() const;
  void schedulePTOAfterSendLocked(base::Time now);
  void onPTOTimerLocked(base::Time now);

  // Heartbeats and path probing after a T3-rtx timeout (core_probe.cc).
  void sendBigProbeLocked();
  void t3ProbeScheduleLocked(base::Time now);
  void onT3ProbeTimer(base::Time now);
  void t3ProbeStopLocked();
  void t3ProbeAnsweredLocked(base::Time now);
  std::vector<Packet> handleHeartbeat(const ChunkHeartbeat& c);
  void handleHeartbeatAck(const ChunkHeartbeatAck& c, base::Time now);

  // Stream reset (core_reset.cc).
  base::Result<std::vector<Packet>> handleReconfig(ChunkReconfig& c, base::Time now);
  base::Result<std::optional<Packet>> handleReconfigParam(const std::shared_ptr<Param>& p,
                                                          base::Time now);
  Packet resetStreamsIfAny(const ParamOutgoingResetRequest& req);
  // A RECONFIG answering the peer's request `rsn` with `result`.
  Packet resetResponse(uint32_t rsn, ReconfigResult result);
  // Remembers that the peer's request `rsn` was performed (the newest performedResetMemory).
  void notePerformed(uint32_t rsn);
  void resetOutgoingStreamSequenceNumbers(uint32_t rsn);
  std::vector<Packet> performHeldResets();

  Packet createPacket(std::vector<std::shared_ptr<Chunk>> chunks) const;
  void queueControl(Packet p);
  // Notes a skipped chunk whose type asks for a report; sendUnrecognizedChunks sends the notes.
  void noteUnrecognizedChunk(const ChunkUnrecognized& c);
  void sendUnrecognizedChunks();
  // Builds, counts and marshals the SACK that is owed; the acknowledgement state becomes idle.
  // The chunk and its packet are kept from SACK to SACK (one goes out for every second packet
  // received): only the bytes leave.
  base::Result<std::vector<uint8_t>> marshalOwedSack();
  void wake();
  bool deliver(const base::Error& result);

  Hooks hooks_;
  std::string name_;
  base::Logger log_;

  uint32_t peer_verification_tag_ = 0;
  uint32_t my_verification_tag_ = 0;
  std::atomic<uint32_t> state_{closed};
  uint32_t initial_tsn_;
  // The ports this end's own INIT goes with.
  uint16_t init_source_port_;
  uint16_t init_destination_port_;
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
  bool ended_gracefully_ = false;
  // Packets dropped undecoded or invalid, and for their verification tag, are logged at a pace.
  base::LogLimiter bad_packet_log_;
  base::LogLimiter tag_log_;
  // Chunks that fail their checks or their handler, which a peer can send without end (an INIT
  // on an established association needs no tag), are logged at a pace too.
  base::LogLimiter chunk_error_log_;

  uint32_t my_next_rsn_;
  uint16_t source_port_ = 0;
  uint16_t destination_port_ = 0;
  uint16_t my_max_num_inbound_streams_ = 65535;
  uint16_t my_max_num_outbound_streams_ = 65535;
  std::shared_ptr<ParamStateCookie> my_cookie_;

  // Queues: whole packets to send first; chunks waiting for a TSN; chunks in flight; the TSNs
  // received (over a window of recv_window_tsns_).
  std::vector<Packet> control_queue_;
  uint32_t recv_window_tsns_ = 0;
  PendingQueue pending_queue_;
  PayloadQueue inflight_queue_;
  ReceivePayloadQueue payload_queue_;
  std::unordered_map<uint16_t, std::shared_ptr<Stream>> streams_;
  std::weak_ptr<StreamOwner> stream_owner_;
  // The records of DATA chunks the read path decodes, and the copies of the messages our streams
  // send with their chunks' records (each goes back from whichever thread drops it).
  std::shared_ptr<ChunkPool> recv_chunks_ = std::make_shared<ChunkPool>();
  // The read loop's records of data-only packets (decodeDataOnly, one task at a time).
  ChunkPool::Taker recv_taker_{*recv_chunks_};
  std::shared_ptr<SendBuffers> send_buffers_ = std::make_shared<SendBuffers>();
  std::vector<Release> releases_;
  std::vector<std::shared_ptr<Stream>> readables_;
  bool hold_reader_wakes_ = false;
  std::vector<std::shared_ptr<Stream>> held_wakes_;
  // Identifiers of refused streams the peer has not reset yet; made on the first refusal.
  std::unique_ptr<std::bitset<65536>> refused_;
  std::map<uint32_t, std::shared_ptr<ChunkReconfig>> reconfigs_;
  // The peer's reset requests waiting for their sender's last TSN, by request sequence number.
  std::unordered_map<uint32_t, std::shared_ptr<ParamOutgoingResetRequest>> reconfig_requests_;
  // The request sequence numbers of the peer's requests performed lately, oldest first, and the
  // same as a set; at most performedResetMemory.
  std::deque<uint32_t> performed_order_;
  std::unordered_set<uint32_t> performed_;
  bool write_pending_ = false;

  uint32_t mtu_;
  uint32_t max_payload_size_;
  std::atomic<double> srtt_{0.0};
  uint32_t cumulative_tsn_ack_point_;
  // The gap-acknowledged TSN ranges of the last SACK handled, in its order, and the list the
  // next SACK fills (kept to reuse its memory).
  std::vector<std::pair<uint32_t, uint32_t>> gap_acked_, gap_acked_next_;
  uint32_t advanced_peer_tsn_ack_point_;
  // The highest TSN the peer has reported received, by its cumulative ack or a gap block. A
  // chunk below it fills a hole, which the peer takes even with its receive window closed.
  uint32_t highest_reported_tsn_;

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

  // Congestion state; the controller ("bbr" or Reno) keeps its own alongside. The windows are
  // written under the association's lock and read without it only as figures, so their stores
  // are relaxed: a sequentially consistent store is a locked exchange, which waits for every
  // store before it.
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
  std::unique_ptr<CongestionControl> cc_;
  bool loss_tolerant_;
  std::atomic<uint64_t> loss_random_{0}, loss_queue_{0};
  std::atomic<uint64_t> sack_trimmed_{0};
  WindowedMin rtt_filter_;
  base::Time cc_now_{};  // the time of the event the controller is handling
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
  // Chunks of this packet whose unknown type asked to be reported, sent back in one ERROR when
  // the packet has been handled.
  std::vector<std::shared_ptr<ErrorCauseUnrecognizedChunkType>> unrecognized_chunks_;
  // SACKs built when an inbound packet found one still owed, sent with the next outbound pass.
  std::vector<std::vector<uint8_t>> sacks_built_;
  // The record marshalOwedSack fills, and the packet that carries it.
  std::shared_ptr<ChunkSelectiveAck> owed_sack_;
  Packet sack_packet_;
  // Emptied buffers of packets already written (recycleOutbound); marshalPacket is const.
  mutable std::vector<std::vector<uint8_t>> spare_out_;
  std::vector<uint8_t> takeOutboundBuffer() const;
  bool immediate_ack_triggered_ = false;
  int ack_state_ = 0;

  AssociationStats stats_;
  WireChunkCounts wire_;
  SendStallCounters send_stall_;
  std::atomic<uint64_t> hol_duplicates_{0};

  Pacer pacer_;
  DeadlineTimer pacer_timer_;

  // RACK: the outstanding chunks in the order of their latest transmission.
  base::Duration rack_reo_wnd_{0};
  base::Duration rack_min_rtt_{0};
  std::optional<base::Time> rack_delivered_time_;
  uint32_t rack_highest_delivered_orig_tsn_ = 0;
  bool rack_reordering_seen_ = false;
  // Reordering window adaptation: the window is this many quarters of the minimum RTT. It grows
  // by one for each round trip in which the peer reported duplicate TSNs (a chunk sent again
  // that had arrived after all), and returns to one after 16 loss recoveries without such
  // reports.
  int rack_reo_wnd_mult_ = 1;
  int rack_reo_wnd_persist_ = 0;
  std::optional<uint32_t> rack_dsack_round_;  // duplicates already counted until acked past it
  // A loss recovery: from the first chunk marked lost until the cumulative ack passes the
  // highest TSN sent at that moment.
  std::optional<uint32_t> rack_recovery_point_;
  ChunkPayloadData* rack_head_ = nullptr;
  ChunkPayloadData* rack_tail_ = nullptr;
  DeadlineTimer rack_timer_;
  DeadlineTimer pto_timer_;

  // Path probing after a T3-rtx timeout: a timestamp heartbeat and an MTU-sized one every two
  // smoothed RTTs (100-500 ms) until one answers. The counters are read without the lock.
  struct T3Prober {
    DeadlineTimer timer;
    bool active = false;
    std::atomic<uint64_t> sent{0}, acked{0}, woke{0}, bigSent{0}, bigAcked{0};
  } t3probe_;
  // Raised by the next HEARTBEAT ACK; exists only while a Heartbeat call waits for one.
  std::shared_ptr<base::Signal> heartbeat_acked_;

  bool tlr_active_ = false;
  bool tlr_first_rtt_ = false;
  bool tlr_had_additional_loss_ = false;
  uint32_t tlr_end_tsn_ = 0;
  int64_t tlr_burst_first_rtt_units_ = tlrBurstDefaultFirstRTT;
  int64_t tlr_burst_later_rtt_units_ = tlrBurstDefaultLaterRTT;
  uint32_t tlr_good_ops_ = 0;
  std::optional<base::Time> tlr_start_time_;
  // The budget of the current gathering pass, in quarter bytes, and whether a send used it.
  int64_t tlr_budget_scaled_ = 0;
  bool tlr_consumed_ = false;
  // A probe timeout asked for one chunk that the windows would hold back: new data beyond the
  // congestion window, or the probe's retransmission beyond both windows.
  bool pto_probe_ = false;
};

}  // namespace vantrel::sctp
