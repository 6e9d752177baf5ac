// The peer connection: one WebRTC connection to one remote peer. It owns the connection's four
// transports (ICE gatherer, ICE transport, DTLS transport, SCTP transport), holds the four
// session descriptions of JSEP, keeps the ICE connection state and the aggregated connection
// state, builds and applies offers and answers, and runs its slow steps (starting ICE and DTLS,
// starting SCTP, the negotiation-needed check) one after another on an operations queue of its
// own. Between our devices it negotiates one data section; audio and video sections, each one
// transceiver, appear only when a remote description or a caller brings them.
//
// Lock order: mu, then the SCTP transport's lock. No lock is held while a handler runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/configuration.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/ice_gatherer.h"
#include "rtc/webrtc/ice_transport.h"
#include "rtc/webrtc/rtp_transceiver.h"
#include "rtc/webrtc/sctp_transport.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/session_description.h"
#include "rtc/webrtc/signaling.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

enum class PeerConnectionState : int64_t {
  kUnknown = 0,
  kNew = 1,
  kConnecting = 2,
  kConnected = 3,
  kDisconnected = 4,
  kFailed = 5,
  kClosed = 6,
};
// "new", "connecting", "connected", "disconnected", "failed", "closed"; else "unknown".
std::string_view String(PeerConnectionState s);

enum class ICEGatheringState : int64_t { kUnknown = 0, kNew = 1, kGathering = 2, kComplete = 3 };
std::string_view String(ICEGatheringState s);

// The ICE connection state that a transport state reports; none for a value outside the seven.
std::optional<ICEConnectionState> iceConnectionStateFromTransport(ICETransportState s);

// The aggregated connection state: the first rule that holds, from closed down to new.
PeerConnectionState aggregateConnectionState(bool is_closed, ICEConnectionState ice,
                                             DTLSTransportState dtls);

struct OfferAnswerOptions {
  bool VoiceActivityDetection = false;  // not read
  bool ICETricklingSupported = false;
};
struct OfferOptions {
  webrtc::OfferAnswerOptions OfferAnswerOptions;
  bool ICERestart = false;
};
struct AnswerOptions {
  webrtc::OfferAnswerOptions OfferAnswerOptions;
};

struct DataChannelInit {
  std::optional<bool> Ordered;
  std::optional<uint16_t> MaxPacketLifeTime;  // milliseconds
  std::optional<uint16_t> MaxRetransmits;
  std::optional<std::string> Protocol;
  std::optional<bool> Negotiated;
  std::optional<uint16_t> ID;
};

// The connection role a description's "setup" attribute names.
enum class ConnectionRole : int { kUnknown = 0, kActive = 1, kPassive = 2, kActpass = 3, kHoldconn = 4 };
// "active", "passive", "actpass", "holdconn"; "Unknown" for any other value.
std::string_view String(ConnectionRole r);

// The operations queue: functions run one at a time, in the order queued, on one worker task
// that starts when the first operation arrives and ends when the queue runs dry.
class operations : public std::enable_shared_from_this<operations> {
 public:
  using Operation = std::function<void()>;
  operations(std::shared_ptr<std::atomic<bool>> updateNegotiationNeededFlagOnEmptyChain,
             std::function<void()> onNegotiationNeeded);

  // An empty operation, or one offered to a closed queue, is dropped.
  void Enqueue(Operation op);
  // True when no operation waits (the one running does not count).
  bool IsEmpty();
  // Takes no more operations and waits until the running worker has emptied the queue.
  void GracefulClose();

 private:
  bool tryEnqueue(Operation op);  // under mu
  Operation pop();
  void start();

  std::mutex mu;
  std::shared_ptr<base::Signal> busyCh;  // guarded by mu; set while a worker runs
  std::deque<Operation> ops;             // guarded by mu
  const std::shared_ptr<std::atomic<bool>> updateNegotiationNeededFlagOnEmptyChain;
  const std::function<void()> onNegotiationNeeded;
  bool isClosed = false;  // guarded by mu
};

// A planned media section of a description being built.
struct mediaSection {
  std::string id;
  // One in unified plan, one or more in Plan B, none for the data section.
  std::vector<std::shared_ptr<RTPTransceiver>> transceivers;
  bool data = false;
  std::vector<uint8_t> sctpInit;
  // The header extensions the remote section offered; absent means no restriction.
  std::optional<std::map<std::string, int>> matchExtensions;
  std::vector<simulcastRid> rids;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  PeerConnection(Key, std::string id, base::Logger log);
  ~PeerConnection();

  Configuration GetConfiguration() const;
  base::Error SetConfiguration(const Configuration& configuration);
  std::string ID() const;
  webrtc::SignalingState SignalingState() const { return signalingState.load(); }
  webrtc::ICEConnectionState ICEConnectionState() const { return iceConnectionState.load(); }
  PeerConnectionState ConnectionState() const { return connectionState.load(); }
  webrtc::ICEGatheringState ICEGatheringState() const;
  std::shared_ptr<SCTPTransport> SCTP() const { return sctpTransport; }

  // Channels the peer opens; none installs the default handler, which closes them.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void OnICECandidate(std::function<void(const ICECandidate*)> handler);
  void OnICEConnectionStateChange(std::function<void(webrtc::ICEConnectionState)> handler);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnSignalingStateChange(std::function<void(webrtc::SignalingState)> handler);
  void OnNegotiationNeeded(std::function<void()> handler);
  // Remote tracks as they are announced, each with the receiver that reads it; the handler runs
  // on a task of its own.
  void OnTrack(
      std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> handler);

  base::Result<SessionDescription> CreateOffer(const OfferOptions* options = nullptr);
  base::Result<SessionDescription> CreateAnswer(const AnswerOptions* options = nullptr);
  base::Error SetLocalDescription(SessionDescription desc);
  base::Error SetRemoteDescription(SessionDescription desc);
  std::optional<SessionDescription> LocalDescription();
  std::optional<SessionDescription> CurrentLocalDescription();
  std::optional<SessionDescription> PendingLocalDescription();
  std::optional<SessionDescription> RemoteDescription() const;
  std::optional<SessionDescription> CurrentRemoteDescription() const;
  std::optional<SessionDescription> PendingRemoteDescription() const;
  base::Error AddICECandidate(const ICECandidateInit& candidate);
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit* options = nullptr);

  // The media half: transceivers in the order they were added, and their senders and receivers.
  std::vector<std::shared_ptr<RTPSender>> GetSenders();
  std::vector<std::shared_ptr<RTPReceiver>> GetReceivers();
  std::vector<std::shared_ptr<RTPTransceiver>> GetTransceivers();
  // A transceiver of the kind; sendrecv and sendonly carry a new sample track of the engine's
  // first codec of the kind. At most one init.
  base::Result<std::shared_ptr<RTPTransceiver>> AddTransceiverFromKind(
      RTPCodecType kind, const std::vector<RTPTransceiverInit>& inits = {});

  base::Error Close();
  base::Error GracefulClose();

  // The report of every part of the connection. A record that does not arrive within
  // kStatsWait (an agent closing meanwhile) is left out and logged.
  StatsReport GetStats();
  static constexpr base::Duration kStatsWait = std::chrono::seconds(5);

  // The transports, for the daemon's own probes and tests.
  std::shared_ptr<ICETransport> iceTransportForTest() const { return iceTransport; }
  std::shared_ptr<DTLSTransport> dtlsTransportForTest() const { return dtlsTransport; }
  std::shared_ptr<ICEGatherer> iceGathererForTest() const { return iceGatherer; }
  std::shared_ptr<operations> opsForTest() const { return ops; }
  ICETrickleCapability canTrickleICECandidatesForTest() const {
    std::shared_lock lk(mu);
    return canTrickleICECandidates;
  }
  // Runs the ICE-state step as if the ICE transport had reported s.
  void onICETransportStateForTest(ICETransportState s) { onICETransportState(s); }
  base::Error handleIncomingSSRCForTest(const std::shared_ptr<srtp::ReadStream>& stream,
                                        SSRC ssrc) {
    return handleIncomingSSRC(stream, ssrc);
  }
  uint64_t simulcastProbesForTest() const { return simulcastRoutineCount.load(); }
  // Probes of undeclared streams started so far, finished ones too.
  uint64_t simulcastProbesStartedForTest() const { return simulcastProbesStarted.load(); }
  std::shared_ptr<RTPReceiver> nonMediaBandwidthProbeForTest() const {
    return nonMediaBandwidthProbe.load();
  }

 private:
  friend class API;

  base::Error initConfiguration(const Configuration& configuration);
  base::Error close(bool graceful);
  void onICETransportState(ICETransportState s);
  void onICEConnectionStateChange(webrtc::ICEConnectionState s);
  void updateConnectionState(webrtc::ICEConnectionState ice, DTLSTransportState dtls);
  void onConnectionStateChange(PeerConnectionState s);
  void onSignalingStateChange(webrtc::SignalingState s);
  void onNegotiationNeeded();  // under the write lock
  void negotiationNeededOp();
  bool checkNegotiationNeededLocked();
  void defaultDataChannelHandler(const std::shared_ptr<DataChannel>& dc);

  base::Error applyDescription(const SessionDescription& desc, stateChangeOp op);
  void startTransports(ICERole iceRole, DTLSRole dtlsRole, const std::string& ufrag,
                       const std::string& pwd, const std::string& fingerprint,
                       const std::string& fingerprintHash);
  // Once both descriptions are in: SRTP when media is negotiated, the receivers, the association.
  void startRTP(const SessionDescription& remote, const TransceiverList& transceivers);
  base::Result<std::shared_ptr<RTPTransceiver>> newTransceiverFromTrack(
      RTPTransceiverDirection direction, std::shared_ptr<TrackLocal> track,
      const std::vector<RTPTransceiverInit>& inits);
  // The media steps of applying an answer: current directions from it, then the senders.
  base::Error setRTPTransceiverCurrentDirection(const SessionDescription& answer,
                                                const TransceiverList& transceivers, bool weOffer);
  base::Error startRTPSenders(const TransceiverList& transceivers);
  // Binds the remote tracks of the description to receivers; on renegotiation first replaces
  // receivers whose tracks the description no longer lists.
  void configureRTPReceivers(bool isRenegotiation, const SessionDescription& remote,
                             const TransceiverList& transceivers);
  // Starts the receivers of the remote tracks; with a Plan B peer, tracks without a transceiver
  // get a new one.
  void startRTPReceivers(const SessionDescription& remote, const TransceiverList& transceivers);
  void configureReceiver(const trackDetails& incoming, const std::shared_ptr<RTPReceiver>& r);
  void startReceiver(const trackDetails& incoming, const std::shared_ptr<RTPReceiver>& r);
  // Runs step on the receiver of the first transceiver that can take the track and has not
  // started receiving; whether there was one.
  bool runIfNewReceiver(
      const trackDetails& incoming, const TransceiverList& transceivers,
      const std::function<void(const trackDetails&, const std::shared_ptr<RTPReceiver>&)>& step);
  // Announces a remote track to the OnTrack handler.
  void onTrack(const std::shared_ptr<TrackRemote>& t, const std::shared_ptr<RTPReceiver>& r);
  bool hasLocalDescriptionChanged(const sdp::SessionDescription& d) const;  // under mu
  TransceiverList transceiversCopy() const;
  void startSCTP(uint32_t maxMessageSize, const std::vector<uint8_t>& sctpInit);
  static SCTPCapabilities sctpCapabilities(uint32_t maxMessageSize,
                                           const std::vector<uint8_t>& sctpInit);
  // Logs the failure and stops the transport.
  void sctpStartFailed(const base::Error& err);
  // What starts the association, from the remote description's data section; none when it has
  // none or rejected it.
  struct SCTPStart {
    uint32_t maxMessageSize = 0;
    std::vector<uint8_t> init;
  };
  static std::optional<SCTPStart> sctpStartOf(const SessionDescription& remote);
  // Whether the description has an audio or video section (SRTP is wanted).
  static bool negotiatesMedia(const std::optional<SessionDescription>& desc);
  // Starts the association as soon as DTLS is connected (its INIT on the connecting task, before
  // the SRTP sessions start), and waits for it on a task of its own.
  void startSCTPOnConnected();

  // Streams no description declared (undeclared_media.cc): two tasks started on the first
  // negotiation with media accept them from the SRTP and SRTCP sessions; each RTP stream is identified on a
  // task of its own.
  void undeclaredMediaProcessor();
  static void undeclaredRTPMediaProcessor(const std::weak_ptr<PeerConnection>& weak,
                                          const std::shared_ptr<DTLSTransport>& dtls,
                                          const base::Logger& log);
  static void undeclaredRTCPMediaProcessor(const std::shared_ptr<DTLSTransport>& dtls,
                                           const base::Logger& log);
  base::Error handleIncomingSSRC(const std::shared_ptr<srtp::ReadStream>& rtpStream, SSRC ssrc);
  // Whether the stream became the track of a new transceiver for the lone section.
  std::pair<bool, base::Error> handleUndeclaredSSRC(SSRC ssrc, const sdp::MediaDescription& media);
  static const sdp::MediaDescription* findMediaSectionByPayloadType(
      PayloadType payloadType, const sdp::SessionDescription& remote);
  void handleNonMediaBandwidthProbe();

  // The builders; run under mu.
  base::Result<sdp::SessionDescription> generateUnmatchedSDP(const TransceiverList& transceivers,
                                                             bool useIdentity);
  base::Result<sdp::SessionDescription> generateMatchedSDP(const TransceiverList& transceivers,
                                                           bool useIdentity, bool includeUnmatched,
                                                           ConnectionRole role,
                                                           bool ignoreRidPauseForRecv);
  base::Result<sdp::SessionDescription> skeleton(ICEParameters* params,
                                                 std::vector<ICECandidate>* candidates);
  base::Error populateSDP(sdp::SessionDescription& d, bool isPlanB, bool extMapAllowMixed,
                          ConnectionRole role, const std::vector<ICECandidate>& candidates,
                          const ICEParameters& params, const std::vector<mediaSection>& sections,
                          webrtc::ICEGatheringState gatheringState,
                          const std::optional<std::string>& remoteBundleGroup,
                          bool ignoreRidPauseForRecv);
  base::Error finishDescription(sdp::SessionDescription& d, bool trickle, std::string* text);
  uint32_t maxMessageSize() const;
  std::optional<SessionDescription> withLocalCandidates(std::optional<SessionDescription> d);

  const std::string id;
  const base::Logger log;
  mutable std::shared_mutex mu;

  std::atomic<uint64_t> sdpOriginSessionID{0};
  std::atomic<uint64_t> sdpOriginSessionVersion{0};
  std::shared_ptr<operations> ops;

  Configuration configuration;  // guarded by mu
  SignalingDescriptions descriptions;  // guarded by mu; with lastOffer and lastAnswer
  std::atomic<webrtc::SignalingState> signalingState{webrtc::SignalingState::kStable};
  std::atomic<webrtc::ICEConnectionState> iceConnectionState{webrtc::ICEConnectionState::kNew};
  std::atomic<PeerConnectionState> connectionState{PeerConnectionState::kNew};
  std::atomic<bool> isClosed{false};
  std::atomic<bool> undeclaredMediaStarted{false};
  bool isGracefullyClosingOrClosed = false;  // guarded by mu
  base::Signal isCloseDone;
  base::Signal isGracefulCloseDone;
  std::atomic<bool> isNegotiationNeeded{false};
  const std::shared_ptr<std::atomic<bool>> updateNegotiationNeededFlagOnEmptyChain =
      std::make_shared<std::atomic<bool>>(false);
  ICETrickleCapability canTrickleICECandidates = ICETrickleCapability::kUnknown;  // by mu
  int64_t greaterMid = -1;  // guarded by mu
  TransceiverList rtpTransceivers;  // guarded by mu
  std::shared_ptr<interceptor::RTCPWriter> interceptorRTCPWriter;
  // Probes of undeclared streams running now.
  std::atomic<uint64_t> simulcastRoutineCount{0};
  std::atomic<uint64_t> simulcastProbesStarted{0};  // for tests
  // The receiver of an SSRC-0 stream, once one came; stopped by close.
  base::AtomicSharedPtr<RTPReceiver> nonMediaBandwidthProbe;

  std::function<void(webrtc::SignalingState)> onSignalingStateChangeHandler;  // guarded by mu
  base::AtomicSharedPtr<const std::function<void(webrtc::ICEConnectionState)>>
      onICEConnectionStateChangeHandler;
  base::AtomicSharedPtr<const std::function<void(PeerConnectionState)>>
      onConnectionStateChangeHandler;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannelHandler;  // guarded by mu
  base::AtomicSharedPtr<const std::function<void()>> onNegotiationNeededHandler;
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)>
      onTrackHandler;  // guarded by mu

  std::shared_ptr<ICEGatherer> iceGatherer;
  std::shared_ptr<ICETransport> iceTransport;
  std::shared_ptr<DTLSTransport> dtlsTransport;
  std::shared_ptr<SCTPTransport> sctpTransport;
  std::shared_ptr<API> api;
  std::shared_ptr<interceptor::Interceptor> interceptorChain;

  // Reports being collected, so that close can release a caller waiting for one.
  std::mutex collectorsMu;
  std::set<std::shared_ptr<statsReportCollector>> collectors;  // guarded by collectorsMu
};

}  // namespace vantrel::webrtc
