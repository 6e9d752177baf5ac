// The SCTP transport of a peer connection: one SCTP association over the DTLS transport (SCTP
// over DTLS), the acceptance of the channels the peer opens (the establishment protocol), the
// stream identifiers of local channels by DTLS role (never handed out twice), the list of
// channels under the transport's lock, and the association's counters and probes for the
// daemon. Every accessor answers a neutral value (zeros, false, the not-established heartbeat
// error) while there is no association, so callers never check first.
//
// Lock order: the peer connection's lock, then lock; a data channel's own lock is never held
// while lock is taken. Handlers run without lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_limit.h"
#include "base/logger.h"
#include "base/net/dtls.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/sctp/association.h"
#include "rtc/webrtc/dtls_enums.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

class API;
class DataChannel;
class DTLSTransport;

enum class SCTPTransportState : int64_t {
  kUnknown = 0,
  kConnecting = 1,
  kConnected = 2,
  kClosed = 3,
};
// "connecting", "connected", "closed"; "unknown" for any other value.
std::string_view String(SCTPTransportState s);

inline constexpr uint16_t sctpMaxChannels = 65535;
// The MTU every association is given.
inline constexpr uint32_t sctpOutboundMTU = 1191;
// The maximum message size when the peer's description names none.
inline constexpr uint32_t sctpMaxMessageSizeUnsetValue = 65535;

// What the peer's description says of its SCTP side.
struct SCTPCapabilities {
  uint32_t MaxMessageSize = 0;  // 0: the peer named none
  std::string sctpInit;         // the peer's out-of-band INIT chunk as raw bytes; empty: none
};

struct SCTPTransportMetadata {
  bool MessageInterleavingEnabled = false;
  std::string PartialReliabilityMode;  // "none", "forward-tsn", "i-forward-tsn"
  bool ZeroChecksumSendingEnabled = false;
  bool ZeroChecksumReceivingEnabled = false;
};

struct SCTPTransportStats : Stats {
  std::string TransportID;
  double SmoothedRoundTripTime = 0;  // seconds
  uint32_t CongestionWindow = 0;
  uint32_t ReceiverWindow = 0;
  uint32_t MTU = 0;
  uint32_t UNACKData = 0;
  std::shared_ptr<const SCTPTransportMetadata> Metadata;  // while established
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
};

// What the association runs over: the DTLS connection, moving every batch the association's
// loops read or write as one batch of records (sealed under one lock hold, sent with one
// system call), so no packet travels alone between the layers.
std::shared_ptr<base::net::Conn> sctpConnOverDTLS(std::shared_ptr<base::net::DTLSConn> dtls);

class SCTPTransport : public std::enable_shared_from_this<SCTPTransport> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  SCTPTransport(Key, std::shared_ptr<const API> api, std::shared_ptr<DTLSTransport> dtls);

  std::shared_ptr<DTLSTransport> Transport() const;
  SCTPTransportState State() const;
  uint16_t MaxChannels();
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // Creates the association over the established DTLS connection (a handshake unless both
  // sides announced an INIT token), opens the local channels waiting for it and starts the
  // accept loop. Only the first call does anything: after a failed first start the transport
  // never gets an association.
  base::Error Start(const SCTPCapabilities& remote);
  // Start in two steps, for a caller that must not wait for the handshake: BeginStart returns
  // once the association has started (its INIT has left), or none when the transport had been
  // started already; FinishStart waits for the handshake and does the rest of Start.
  base::Result<std::shared_ptr<sctp::Association>> BeginStart(const SCTPCapabilities& remote);
  base::Error FinishStart(std::shared_ptr<sctp::Association> a);
  // Aborts and drops the association; the channels are left to the peer connection.
  base::Error Stop();

  // The association's pending plus in-flight bytes.
  int64_t BufferedAmount();
  // This side's out-of-band INIT token, made on first use. Called with lock held.
  std::vector<uint8_t> GetSctpInit();
  std::pair<SCTPTransportMetadata, bool> Metadata() const;
  SCTPTransportStats Stats() const;
  void PathChanged();
  base::Result<base::Duration> Heartbeat(const base::Context& ctx);
  int64_t PendingBytes() const;
  std::pair<uint64_t, uint64_t> Retransmits() const;
  std::pair<uint64_t, uint64_t> LossJudgments() const;
  sctp::WireCounts WireCounts() const;
  sctp::SendStall SendStall() const;
  std::pair<sctp::SendState, bool> SendState() const;
  void collectStats(const std::shared_ptr<statsReportCollector>& collector) const;

  // The association; null before SCTP has started (and on no transport at all).
  std::shared_ptr<sctp::Association> association() const;
  // Takes an association made elsewhere (tests of the data channel alone): the transport is
  // then connected, or closed for none.
  void setAssociation(std::shared_ptr<sctp::Association> a);
  // The first free identifier of this DTLS role's parity (even for the client, odd otherwise),
  // reserved and stored in *id; an operation error when none is left.
  base::Error generateAndSetDataChannelID(DTLSRole role, std::optional<uint16_t>* id);
  // Marks an identifier as taken (a channel the peer opened).
  void reserveDataChannelID(uint16_t id);

  // How long an accepted stream may take to send its open message before it is refused.
  static constexpr base::Duration kAcceptOpenTimeout = std::chrono::seconds(30);
  // The most streams of one association that may wait for their open message, and the most
  // channels the peer may hold open (or opening) on it: a stream beyond either is refused, reset
  // and logged. Waiting streams hold no thread; each open channel may (its read loop, when
  // channels are not detached).
  static constexpr size_t kMaxPendingOpens = 128;
  static constexpr size_t kMaxOpenChannels = 1024;

  // Starts the loop that accepts the channels the peer opens on the association; a peer stream
  // whose identifier is one of `channels` (negotiated ones) is left to that channel. Start runs
  // it; tests of the transport alone call it after setAssociation (and join the loop, which
  // ends with the association).
  base::TaskHandle startAcceptLoop(std::shared_ptr<sctp::Association> a,
                                   std::vector<std::shared_ptr<DataChannel>> channels);

  // Every channel created here or accepted, until detached.
  mutable std::shared_mutex lock;
  std::vector<std::shared_ptr<DataChannel>> dataChannels;  // guarded by lock
  std::set<uint16_t> dataChannelIDsUsed;                    // guarded by lock
  uint32_t dataChannelsOpened = 0;                          // guarded by lock
  uint32_t dataChannelsRequested = 0;                       // guarded by lock
  uint32_t dataChannelsAccepted = 0;                        // guarded by lock

 private:
  friend class DataChannel;

  struct AcceptLoop;
  void acceptDataChannels(std::shared_ptr<sctp::Association> a,
                          std::vector<std::shared_ptr<DataChannel>> channels);
  // A stream the peer opened: it waits for its open message, or is refused at once.
  void admitStream(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s);
  // A waiting stream whose first message is in: it stops waiting and is answered.
  void openAccepted(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s);
  // Reads the open message (there to read): the channel opens, or the stream is refused.
  void answer(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s);
  void refuseStream(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s);
  // Logs a refused stream, at a pace a peer cannot turn into a flood.
  template <typename... A>
  void logRefusal(std::string_view format, const A&... args);
  // Lists the channel and calls the data-channel handler on a task of its own, then `then` on
  // that task (at once when there is no handler).
  void onDataChannel(const std::shared_ptr<DataChannel>& dc, std::function<void()> then);
  base::Clock& clock() const;
  void onError(const base::Error& err);
  void onClose(const base::Error& err);

  const std::shared_ptr<const API> api_;
  const base::Logger log;
  std::atomic<bool> isStarted{false};
  std::vector<uint8_t> localSctpInit;  // made under lock by the description builders
  std::shared_ptr<DTLSTransport> dtlsTransport;                // guarded by lock
  SCTPTransportState state = SCTPTransportState::kConnecting;  // guarded by lock
  std::optional<uint16_t> maxChannels = sctpMaxChannels;       // guarded by lock
  std::shared_ptr<sctp::Association> sctpAssociation;          // guarded by lock
  // What the association had carried when Stop ended it, so the transport's statistics still
  // tell a closed connection's totals. Guarded by lock.
  uint64_t endedBytesSent = 0;
  uint64_t endedBytesReceived = 0;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannelHandler;  // guarded by lock
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannelOpenedHandler;  // by lock
  std::function<void(const base::Error&)> onErrorHandler;  // guarded by lock
  std::function<void(const base::Error&)> onCloseHandler;  // guarded by lock
  base::LogLimiter refusalLog;
};

}  // namespace vantrel::webrtc
