#include "rtc/webrtc/peer_connection.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "rtc/ice/candidate.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/util/util.h"

namespace vantrel::webrtc {

namespace {

// The largest message a data section announces when the settings name none (2^30 - 1).
constexpr uint32_t defaultMaxSCTPMessageSize = 1073741823;

// Ids of the form "PeerConnection-<n>", n the Unix time in nanoseconds at creation but strictly
// increasing across the process: two connections made within one nanosecond (or after a clock
// step back) must not share the id that keys their statistics.
std::string NextPeerConnectionID() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return base::Sprintf("PeerConnection-%d", next);
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool HasSessionAttributeTrimmed(const sdp::SessionDescription& d, std::string_view key) {
  for (const sdp::Attribute& a : d.attributes) {
    if (Trim(a.key) == key) return true;
  }
  return false;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool HasAttributeValue(const sdp::MediaDescription& m, std::string_view value) {
  for (const sdp::Attribute& a : m.attributes) {
    if (a.value == value) return true;
  }
  return false;
}

// Adds one token to the session's "ice-options": to the first such attribute, after a blank
// when it has a value, else as a new attribute.
void AddICEOption(sdp::SessionDescription& d, std::string_view token) {
  for (sdp::Attribute& a : d.attributes) {
    if (a.key != "ice-options") continue;
    if (!a.value.empty()) a.value += " ";
    a.value += token;
    return;
  }
  d.attributes.push_back({"ice-options", std::string(token)});
}

// Every candidate twice, as components 1 and 2, unless the section has the line already; then
// "end-of-candidates" once gathering has completed.
base::Error addCandidatesToMediaDescriptions(const std::vector<ICECandidate>& candidates,
                                             sdp::MediaDescription& m,
                                             ICEGatheringState gatheringState) {
  for (const ICECandidate& c : candidates) {
    auto converted = c.ToICE();
    if (!converted) return converted.error();
    for (uint16_t component : {uint16_t{1}, uint16_t{2}}) {
      (*converted)->SetComponent(component);
      std::string text = (*converted)->Marshal();
      if (!HasAttributeValue(m, text)) m.attributes.push_back({"candidate", std::move(text)});
    }
  }
  if (gatheringState == ICEGatheringState::kComplete && !m.Find("end-of-candidates")) {
    m.attributes.push_back({"end-of-candidates", ""});
  }
  return {};
}

void addDataMediaSection(sdp::SessionDescription& d, bool addCandidates,
                         const std::vector<DTLSFingerprint>& fingerprints, const std::string& mid,
                         const ICEParameters& params, const std::vector<ICECandidate>& candidates,
                         ConnectionRole role, ICEGatheringState gatheringState,
                         uint32_t maxMessageSize, const std::vector<uint8_t>& sctpInit,
                         base::Error* err) {
  sdp::MediaDescription m;
  m.media_name.media = "application";
  m.media_name.port = 9;
  m.media_name.protos = {"UDP", "DTLS", "SCTP"};
  m.media_name.formats = {"webrtc-datachannel"};
  m.connections.push_back({"IN", "IP4", {"0.0.0.0", std::nullopt, std::nullopt}});
  m.attributes.push_back({"setup", std::string(String(role))});
  m.attributes.push_back({"mid", mid});
  m.attributes.push_back({"sendrecv", ""});
  m.attributes.push_back({"sctp-port:5000", ""});
  m.attributes.push_back({"max-message-size", std::to_string(maxMessageSize)});
  m.attributes.push_back({"ice-ufrag", params.UsernameFragment});
  m.attributes.push_back({"ice-pwd", params.Password});
  if (!sctpInit.empty()) {
    m.attributes.push_back({"sctp-init", base::text::Base64Encode(sctpInit)});
  }
  for (const DTLSFingerprint& f : fingerprints) {
    m.attributes.push_back({"fingerprint", f.Algorithm + " " + Upper(f.Value)});
  }
  if (addCandidates) {
    if (base::Error e = addCandidatesToMediaDescriptions(candidates, m, gatheringState)) {
      *err = e;
      return;
    }
  }
  d.media.push_back(std::move(m));
}

// A remote audio or video section no local track answers: port 0, the single format "0".
void addRejectedMediaSection(sdp::SessionDescription& d, const std::string& kind) {
  sdp::MediaDescription m;
  m.media_name.media = kind;
  m.media_name.port = 0;
  m.media_name.protos = {"UDP", "TLS", "RTP", "SAVPF"};
  m.media_name.formats = {"0"};
  m.connections.push_back({"IN", "IP4", {"0.0.0.0", std::nullopt, std::nullopt}});
  d.media.push_back(std::move(m));
}

}  // namespace

std::string_view String(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
    default: return "unknown";
  }
}

std::string_view String(ICEGatheringState s) {
  switch (s) {
    case ICEGatheringState::kNew: return "new";
    case ICEGatheringState::kGathering: return "gathering";
    case ICEGatheringState::kComplete: return "complete";
    default: return "unknown";
  }
}

std::string_view String(ConnectionRole r) {
  switch (r) {
    case ConnectionRole::kActive: return "active";
    case ConnectionRole::kPassive: return "passive";
    case ConnectionRole::kActpass: return "actpass";
    case ConnectionRole::kHoldconn: return "holdconn";
    default: return "Unknown";
  }
}

std::optional<ICEConnectionState> iceConnectionStateFromTransport(ICETransportState s) {
  switch (s) {
    case ICETransportState::kNew: return ICEConnectionState::kNew;
    case ICETransportState::kChecking: return ICEConnectionState::kChecking;
    case ICETransportState::kConnected: return ICEConnectionState::kConnected;
    case ICETransportState::kCompleted: return ICEConnectionState::kCompleted;
    case ICETransportState::kFailed: return ICEConnectionState::kFailed;
    case ICETransportState::kDisconnected: return ICEConnectionState::kDisconnected;
    case ICETransportState::kClosed: return ICEConnectionState::kClosed;
    default: return std::nullopt;
  }
}

PeerConnectionState aggregateConnectionState(bool is_closed, ICEConnectionState ice,
                                             DTLSTransportState dtls) {
  using I = ICEConnectionState;
  using D = DTLSTransportState;
  if (is_closed) return PeerConnectionState::kClosed;
  if (ice == I::kFailed || dtls == D::kFailed) return PeerConnectionState::kFailed;
  if (ice == I::kDisconnected) return PeerConnectionState::kDisconnected;
  if ((ice == I::kNew || ice == I::kClosed) && (dtls == D::kNew || dtls == D::kClosed)) {
    return PeerConnectionState::kNew;
  }
  if (ice == I::kNew || ice == I::kChecking || dtls == D::kNew || dtls == D::kConnecting) {
    return PeerConnectionState::kConnecting;
  }
  if ((ice == I::kConnected || ice == I::kCompleted || ice == I::kClosed) &&
      (dtls == D::kConnected || dtls == D::kClosed)) {
    return PeerConnectionState::kConnected;
  }
  return PeerConnectionState::kNew;
}

// ---- the operations queue ----

operations::operations(std::shared_ptr<std::atomic<bool>> flag, std::function<void()> onNeg)
    : updateNegotiationNeededFlagOnEmptyChain(std::move(flag)),
      onNegotiationNeeded(std::move(onNeg)) {}

void operations::Enqueue(Operation op) {
  std::lock_guard lk(mu);
  (void)tryEnqueue(std::move(op));
}

bool operations::tryEnqueue(Operation op) {
  if (!op || isClosed) return false;
  ops.push_back(std::move(op));
  if (!busyCh) {
    busyCh = std::make_shared<base::Signal>();
    base::Go("peer connection operations", [self = shared_from_this()] { self->start(); });
  }
  return true;
}

bool operations::IsEmpty() {
  std::lock_guard lk(mu);
  return ops.empty();
}

operations::Operation operations::pop() {
  std::lock_guard lk(mu);
  if (ops.empty()) return nullptr;
  Operation op = std::move(ops.front());
  ops.pop_front();
  return op;
}

void operations::start() {
  for (Operation op = pop(); op; op = pop()) op();
  if (updateNegotiationNeededFlagOnEmptyChain->exchange(false) && onNegotiationNeeded) {
    onNegotiationNeeded();
  }
  std::lock_guard lk(mu);
  busyCh->Raise();
  if (ops.empty() || isClosed) {
    busyCh.reset();
    return;
  }
  busyCh = std::make_shared<base::Signal>();
  base::Go("peer connection operations", [self = shared_from_this()] { self->start(); });
}

void operations::GracefulClose() {
  std::shared_ptr<base::Signal> busy;
  {
    std::lock_guard lk(mu);
    if (isClosed) return;
    isClosed = true;
    busy = busyCh;
  }
  if (busy) busy->Wait();
}

// ---- construction and configuration ----

PeerConnection::PeerConnection(Key, std::string id_, base::Logger log_)
    : id(std::move(id_)), log(std::move(log_)) {}

PeerConnection::~PeerConnection() {
  // A channel holds its SCTP transport and the transport lists the channel: the list goes with
  // the connection, so that neither outlives it.
  if (sctpTransport) {
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::unique_lock lk(sctpTransport->lock);
    channels.swap(sctpTransport->dataChannels);
  }
}

base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(
    const Configuration& configuration) const {
  const std::string id = NextPeerConnectionID();
  base::Logger log = settingEngine.LoggerFactory ? settingEngine.LoggerFactory->NewLogger("pc")
                                                 : base::Logger();
  auto pc = std::make_shared<PeerConnection>(PeerConnection::Key(), id, log);
  pc->configuration.ICETransportPolicy = ICETransportPolicy::kAll;
  pc->configuration.BundlePolicy = BundlePolicy::kBalanced;
  pc->configuration.RTCPMuxPolicy = RTCPMuxPolicy::kRequire;
  std::weak_ptr<PeerConnection> weak = pc;
  pc->ops = std::make_shared<operations>(pc->updateNegotiationNeededFlagOnEmptyChain, [weak] {
    if (auto p = weak.lock()) {
      std::unique_lock lk(p->mu);
      p->onNegotiationNeeded();
    }
  });

  auto chain = interceptorRegistry->Build(id);
  if (!chain) return base::Fail(chain.error());
  pc->interceptorChain = *chain;

  // The connection's own copy of the factory, holding the settings and the new chain.
  auto api = std::make_shared<API>();
  api->settingEngine = settingEngine;
  // Each connection negotiates on its own copy of the codec tables unless told to share them.
  api->mediaEngine = settingEngine.disableMediaEngineCopy ? mediaEngine : mediaEngine->copy();
  api->mediaEngine->setMultiCodecNegotiation(!settingEngine.disableMediaEngineMultipleCodecs);
  api->interceptorRegistry = interceptorRegistry;
  api->interceptor = pc->interceptorChain;
  pc->api = api;

  // What a failed construction built is closed again, so that nothing it started stays.
  auto fail = [&pc](base::Error err) -> base::Result<std::shared_ptr<PeerConnection>> {
    if (pc->iceTransport) (void)pc->iceTransport->Stop();
    if (pc->dtlsTransport) (void)pc->dtlsTransport->Stop();
    if (pc->iceGatherer) (void)pc->iceGatherer->Close();
    if (pc->interceptorChain) (void)pc->interceptorChain->Close();
    return base::Fail(std::move(err));
  };

  if (base::Error err = pc->initConfiguration(configuration)) return fail(err);

  ICEGatherOptions gather;
  gather.ICEServers = pc->configuration.getICEServers();
  gather.ICEGatherPolicy = pc->configuration.ICETransportPolicy;
  gather.ICECandidatePoolSize = pc->configuration.ICECandidatePoolSize;
  auto gatherer = api->NewICEGatherer(gather);
  if (!gatherer) return fail(gatherer.error());
  pc->iceGatherer = *gatherer;

  pc->iceTransport = NewICETransport(pc->iceGatherer, api->settingEngine.LoggerFactory);
  pc->iceTransport->setInternalOnConnectionStateChangeHandler([weak](ICETransportState s) {
    if (auto p = weak.lock()) p->onICETransportState(s);
  });

  auto dtls = api->NewDTLSTransport(pc->iceTransport, pc->configuration.Certificates);
  if (!dtls) return fail(dtls.error());
  pc->dtlsTransport = *dtls;

  pc->sctpTransport = api->NewSCTPTransport(pc->dtlsTransport);
  pc->sctpTransport->OnDataChannel([weak](std::shared_ptr<DataChannel> dc) {
    auto p = weak.lock();
    if (!p) return;
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::shared_lock lk(p->mu);
      handler = p->onDataChannelHandler;
    }
    if (handler) {
      handler(std::move(dc));
    } else {
      p->defaultDataChannelHandler(dc);
    }
  });

  if (pc->configuration.ICECandidatePoolSize != 0) {
    if (base::Error err = pc->iceGatherer->Gather()) return fail(err);
  }
  return pc;
}

base::Error PeerConnection::initConfiguration(const Configuration& c) {
  std::unique_lock lk(mu);
  if (!c.PeerIdentity.empty()) configuration.PeerIdentity = c.PeerIdentity;
  if (!c.Certificates.empty()) {
    const base::Time now = base::RealClock().Now();
    for (const Certificate& cert : c.Certificates) {
      const base::Time expires = cert.Expires();
      if (!expires.IsZero() && now.After(expires)) {
        return rtcerr::InvalidAccess(ErrCertificateExpired);
      }
      configuration.Certificates.push_back(cert);
    }
  } else {
    PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return rtcerr::Unknown(base::NewError("generating a P-256 key failed"));
    auto cert = Certificate::GenerateCertificate(key);
    if (!cert) return cert.error();
    configuration.Certificates.push_back(std::move(*cert));
  }
  if (c.BundlePolicy != BundlePolicy::kUnknown) configuration.BundlePolicy = c.BundlePolicy;
  if (c.RTCPMuxPolicy != RTCPMuxPolicy::kUnknown) configuration.RTCPMuxPolicy = c.RTCPMuxPolicy;
  if (c.ICECandidatePoolSize > 1) {
    return rtcerr::NotSupported(errICECandidatePoolSizeTooLarge);
  }
  configuration.ICECandidatePoolSize = c.ICECandidatePoolSize;
  configuration.ICETransportPolicy = c.ICETransportPolicy;
  configuration.SDPSemantics = c.SDPSemantics;
  configuration.AlwaysNegotiateDataChannels = c.AlwaysNegotiateDataChannels;
  Configuration copy;
  copy.ICEServers = c.getICEServers();
  for (const ICEServer& s : copy.ICEServers) {
    auto u = s.urls();
    if (!u) return u.error();
  }
  if (!copy.ICEServers.empty()) configuration.ICEServers = std::move(copy.ICEServers);
  return {};
}

Configuration PeerConnection::GetConfiguration() const {
  std::shared_lock lk(mu);
  return configuration;
}

base::Error PeerConnection::SetConfiguration(const Configuration& c) {
  if (isClosed.load()) return rtcerr::InvalidState(ErrConnectionClosed);
  std::vector<ICEServer> servers;
  ICETransportPolicy policy;
  {
    std::unique_lock lk(mu);
    if (!c.PeerIdentity.empty() && c.PeerIdentity != configuration.PeerIdentity) {
      return rtcerr::InvalidModification(ErrModifyingPeerIdentity);
    }
    if (!c.Certificates.empty()) {
      if (c.Certificates.size() != configuration.Certificates.size()) {
        return rtcerr::InvalidModification(ErrModifyingCertificates);
      }
      for (size_t i = 0; i < c.Certificates.size(); ++i) {
        if (!c.Certificates[i].Equals(configuration.Certificates[i])) {
          return rtcerr::InvalidModification(ErrModifyingCertificates);
        }
      }
      configuration.Certificates = c.Certificates;
    }
    if (c.BundlePolicy != BundlePolicy::kUnknown && c.BundlePolicy != configuration.BundlePolicy) {
      return rtcerr::InvalidModification(ErrModifyingBundlePolicy);
    }
    if (c.RTCPMuxPolicy != RTCPMuxPolicy::kUnknown &&
        c.RTCPMuxPolicy != configuration.RTCPMuxPolicy) {
      return rtcerr::InvalidModification(ErrModifyingRTCPMuxPolicy);
    }
    if (c.ICECandidatePoolSize != 0) {
      const bool hasLocal = descriptions.pendingLocalDescription.has_value() ||
                            descriptions.currentLocalDescription.has_value();
      if (c.ICECandidatePoolSize != configuration.ICECandidatePoolSize && hasLocal) {
        return rtcerr::InvalidModification(ErrModifyingICECandidatePoolSize);
      }
      log.Warnf("Changing ICECandidatePoolSize is not yet supported. The new value will be "
                "ignored.");
    }
    for (const ICEServer& s : c.ICEServers) {
      auto u = s.urls();
      if (!u) return u.error();
    }
    configuration.ICETransportPolicy = c.ICETransportPolicy;
    if (c.AlwaysNegotiateDataChannels) configuration.AlwaysNegotiateDataChannels = true;
    if (c.ICECandidatePoolSize != configuration.ICECandidatePoolSize) {
      log.Warnf("Dynamic ICE candidate pool adjustment is not yet supported");
    }
    servers = c.ICEServers;
    policy = configuration.ICETransportPolicy;
  }
  if (base::Error err = iceGatherer->updateServers(servers, policy)) {
    log.Debugf("Could not update ICE gatherer servers: %v", err);
  }
  std::unique_lock lk(mu);
  configuration.ICEServers = std::move(servers);
  return {};
}

std::string PeerConnection::ID() const {
  std::shared_lock lk(mu);
  return id;
}

ICEGatheringState PeerConnection::ICEGatheringState() const {
  if (!iceGatherer) return webrtc::ICEGatheringState::kNew;
  switch (iceGatherer->State()) {
    case ICEGathererState::kNew: return webrtc::ICEGatheringState::kNew;
    case ICEGathererState::kGathering: return webrtc::ICEGatheringState::kGathering;
    default: return webrtc::ICEGatheringState::kComplete;
  }
}

// ---- handlers and notifications ----

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::unique_lock lk(mu);
  onDataChannelHandler = std::move(handler);
}

void PeerConnection::OnICECandidate(std::function<void(const ICECandidate*)> handler) {
  iceGatherer->OnLocalCandidate(std::move(handler));
}

void PeerConnection::OnICEConnectionStateChange(
    std::function<void(webrtc::ICEConnectionState)> handler) {
  onICEConnectionStateChangeHandler.store(
      handler ? std::make_shared<const std::function<void(webrtc::ICEConnectionState)>>(
                    std::move(handler))
              : nullptr);
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
  onConnectionStateChangeHandler.store(
      handler ? std::make_shared<const std::function<void(PeerConnectionState)>>(std::move(handler))
              : nullptr);
}

void PeerConnection::OnSignalingStateChange(std::function<void(webrtc::SignalingState)> handler) {
  std::unique_lock lk(mu);
  onSignalingStateChangeHandler = std::move(handler);
}

void PeerConnection::OnNegotiationNeeded(std::function<void()> handler) {
  onNegotiationNeededHandler.store(
      handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr);
}

void PeerConnection::defaultDataChannelHandler(const std::shared_ptr<DataChannel>& dc) {
  if (base::Error err = dc->Close()) log.Warnf("Failed to close undeclared DataChannel: %v", err);
}

void PeerConnection::onICETransportState(ICETransportState s) {
  std::optional<webrtc::ICEConnectionState> cs = iceConnectionStateFromTransport(s);
  if (!cs) {
    log.Warnf("OnConnectionStateChange: unhandled ICE state: %s", String(s));
    return;
  }
  onICEConnectionStateChange(*cs);
  updateConnectionState(*cs, dtlsTransport ? dtlsTransport->State() : DTLSTransportState::kNew);
}

void PeerConnection::onICEConnectionStateChange(webrtc::ICEConnectionState s) {
  iceConnectionState.store(s);
  log.Infof("ICE connection state changed: %s", String(s));
  if (auto h = onICEConnectionStateChangeHandler.load()) (*h)(s);
}

void PeerConnection::updateConnectionState(webrtc::ICEConnectionState ice,
                                           DTLSTransportState dtls) {
  const PeerConnectionState next = aggregateConnectionState(isClosed.load(), ice, dtls);
  // The exchange makes two reporters of the same state notify once.
  if (connectionState.exchange(next) == next) return;
  onConnectionStateChange(next);
}

void PeerConnection::onConnectionStateChange(PeerConnectionState s) {
  log.Infof("peer connection state changed: %s", String(s));
  if (auto h = onConnectionStateChangeHandler.load()) {
    base::Go("peer connection state handler", [h, s] { (*h)(s); });
  }
}

void PeerConnection::onSignalingStateChange(webrtc::SignalingState s) {
  std::function<void(webrtc::SignalingState)> h;
  {
    std::shared_lock lk(mu);
    h = onSignalingStateChangeHandler;
  }
  log.Infof("signaling state changed to %s", String(s));
  if (h) base::Go("signaling state handler", [h, s] { h(s); });
}

void PeerConnection::onNegotiationNeeded() {
  if (!ops->IsEmpty()) {
    updateNegotiationNeededFlagOnEmptyChain->store(true);
    return;
  }
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  ops->Enqueue([weak] {
    if (auto p = weak.lock()) p->negotiationNeededOp();
  });
}

void PeerConnection::negotiationNeededOp() {
  if (isClosed.load()) return;
  if (!ops->IsEmpty()) {
    updateNegotiationNeededFlagOnEmptyChain->store(true);
    return;
  }
  if (signalingState.load() != webrtc::SignalingState::kStable) return;
  bool needed;
  {
    std::unique_lock lk(mu);
    needed = checkNegotiationNeededLocked();
  }
  if (!needed) {
    isNegotiationNeeded.store(false);
    return;
  }
  if (isNegotiationNeeded.exchange(true)) return;
  if (auto h = onNegotiationNeededHandler.load()) (*h)();
}

bool PeerConnection::checkNegotiationNeededLocked() {
  size_t channels;
  {
    std::shared_lock lk(sctpTransport->lock);
    channels = sctpTransport->dataChannels.size();
  }
  // No transceivers until the media half exists.
  return checkNegotiationNeeded(descriptions, channels, {});
}

// ---- closing ----

base::Error PeerConnection::Close() { return close(false); }
base::Error PeerConnection::GracefulClose() { return close(true); }

base::Error PeerConnection::close(bool graceful) {
  bool wasClosed;
  bool gracefulBegun;
  {
    std::unique_lock lk(mu);
    wasClosed = isClosed.exchange(true);
    gracefulBegun = isGracefullyClosingOrClosed;
    if (graceful) isGracefullyClosingOrClosed = true;
  }

  auto gracefulSteps = [this]() {
    std::vector<base::Error> errs;
    errs.push_back(iceTransport->GracefulStop());
    ops->GracefulClose();
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
      std::unique_lock lk(sctpTransport->lock);
      channels = sctpTransport->dataChannels;
    }
    for (const auto& dc : channels) errs.push_back(dc->GracefulClose());
    return errs;
  };

  if (wasClosed) {
    if (!graceful) return {};
    if (gracefulBegun) {
      isGracefulCloseDone.Wait();
      return {};
    }
    isCloseDone.Wait();
    base::Error err = util::FlattenErrs(gracefulSteps());
    isGracefulCloseDone.Raise();
    return err;
  }

  std::vector<base::Error> errs;
  signalingState.store(webrtc::SignalingState::kClosed);
  // No transceivers or bandwidth-probe receiver to stop until the media half exists.
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::unique_lock lk(sctpTransport->lock);
    channels = sctpTransport->dataChannels;
  }
  for (const auto& dc : channels) dc->setReadyState(DataChannelState::kClosed);
  errs.push_back(sctpTransport->Stop());
  errs.push_back(dtlsTransport->Stop());
  if (!graceful) errs.push_back(iceTransport->Stop());
  updateConnectionState(iceConnectionState.load(), dtlsTransport->State());
  if (graceful) {
    for (base::Error& e : gracefulSteps()) errs.push_back(std::move(e));
  }
  {
    std::lock_guard lk(collectorsMu);
    for (const auto& c : collectors) c->Cancel();
  }
  if (interceptorChain) errs.push_back(interceptorChain->Close());
  deleteStats(id);
  if (graceful) isGracefulCloseDone.Raise();
  isCloseDone.Raise();
  return util::FlattenErrs(errs);
}

// ---- statistics ----

StatsReport PeerConnection::GetStats() {
  auto collector = std::make_shared<statsReportCollector>();
  {
    std::lock_guard lk(collectorsMu);
    collectors.insert(collector);
  }
  if (isClosed.load()) collector->Cancel();
  collector->Collecting();  // the connection's own record
  {
    std::unique_lock lk(mu);
    iceGatherer->collectStats(collector);
    iceTransport->collectStats(collector);
    std::vector<std::shared_ptr<DataChannel>> channels;
    uint32_t accepted, opened, requested;
    {
      std::shared_lock sl(sctpTransport->lock);
      channels = sctpTransport->dataChannels;
      accepted = sctpTransport->dataChannelsAccepted;
      opened = sctpTransport->dataChannelsOpened;
      requested = sctpTransport->dataChannelsRequested;
    }
    uint32_t closed = 0;
    for (const auto& dc : channels) {
      const DataChannelState st = dc->ReadyState();
      if (st != DataChannelState::kConnecting && st != DataChannelState::kOpen) ++closed;
      dc->collectStats(collector);
    }
    sctpTransport->collectStats(collector);
    auto own = std::make_shared<PeerConnectionStats>();
    own->Timestamp = statsTimestampNow();
    own->Type = "peer-connection";
    own->ID = id;
    own->DataChannelsOpened = opened;
    own->DataChannelsClosed = closed;
    own->DataChannelsRequested = requested;
    own->DataChannelsAccepted = accepted;
    collector->Collect(id, std::move(own));
    for (const Certificate& c : configuration.Certificates) {
      if (base::Error err = c.collectStats(*collector)) log.Debugf("certificate statistics: %v", err);
    }
  }
  auto [report, complete] = collector->ReadyWithin(kStatsWait);
  if (!complete && !isClosed.load()) {
    log.Warnf("statistics: some records did not arrive within %v", kStatsWait);
  }
  {
    std::lock_guard lk(collectorsMu);
    collectors.erase(collector);
  }
  return report;
}

// ---- descriptions: the builders ----

uint32_t PeerConnection::maxMessageSize() const {
  const uint32_t m = api->settingEngine.sctp.maxMessageSize;
  return m != 0 ? m : defaultMaxSCTPMessageSize;
}

base::Result<sdp::SessionDescription> PeerConnection::skeleton(
    ICEParameters* params, std::vector<ICECandidate>* candidates) {
  uint64_t sid = 0;
  if (base::Error err = base::CryptoRandom(
          std::span<uint8_t>(reinterpret_cast<uint8_t*>(&sid), sizeof(sid)))) {
    return base::Fail(err);
  }
  sid &= ~(uint64_t{1} << 63);
  sdp::SessionDescription d;
  d.version = 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  d.origin = {"-", std::to_string(sid), static_cast<uint64_t>(now), "IN", "IP4", "0.0.0.0"};
  d.session_name = "-";
  d.times.push_back({});
  d.attributes.push_back({"msid-semantic", "WMS *"});
  auto p = iceGatherer->GetLocalParameters();
  if (!p) return base::Fail(p.error());
  *params = *p;
  auto c = iceGatherer->GetLocalCandidates();
  if (!c) return base::Fail(c.error());
  *candidates = std::move(*c);
  return d;
}

base::Result<sdp::SessionDescription> PeerConnection::generateUnmatchedSDP(bool useIdentity) {
  ICEParameters params;
  std::vector<ICECandidate> candidates;
  auto d = skeleton(&params, &candidates);
  if (!d) return d;
  if (useIdentity) d->attributes.insert(d->attributes.begin(), {"identity", ""});

  std::unique_lock sl(sctpTransport->lock);
  const bool requested = sctpTransport->dataChannelsRequested != 0;
  std::vector<uint8_t> init;
  if (requested && api->settingEngine.sctp.enableSnap) init = sctpTransport->GetSctpInit();
  const bool planB = configuration.SDPSemantics == SDPSemantics::kPlanB;
  std::vector<mediaSection> sections;
  // No transceivers are planned until the media half exists.
  if (configuration.AlwaysNegotiateDataChannels || requested) {
    mediaSection m;
    m.data = true;
    if (planB) {
      m.id = "data";
    } else {
      m.id = std::to_string(sections.size());
      m.sctpInit = init;
    }
    sections.push_back(std::move(m));
  }
  if (base::Error err = populateSDP(*d, planB, true, ConnectionRole::kActpass, candidates, params,
                                    sections, ICEGatheringState(), std::nullopt)) {
    return base::Fail(err);
  }
  return d;
}

base::Result<sdp::SessionDescription> PeerConnection::generateMatchedSDP(bool useIdentity,
                                                                         bool includeUnmatched,
                                                                         ConnectionRole role) {
  ICEParameters params;
  std::vector<ICECandidate> candidates;
  auto d = skeleton(&params, &candidates);
  if (!d) return d;
  if (useIdentity) d->attributes.insert(d->attributes.begin(), {"identity", ""});

  const std::optional<SessionDescription>& remote =
      descriptions.pendingRemoteDescription ? descriptions.pendingRemoteDescription
                                            : descriptions.currentRemoteDescription;
  if (!remote || !remote->parsed) return base::Fail(ErrNoRemoteDescription);
  const sdp::SessionDescription& rd = *remote->parsed;
  const bool extMapAllowMixed = HasSessionAttributeTrimmed(rd, "extmap-allow-mixed");
  bool detectedPlanB = descriptionIsPlanB(&*remote, &log);
  if (configuration.SDPSemantics != SDPSemantics::kUnifiedPlan) {
    detectedPlanB = descriptionPossiblyPlanB(&*remote);
  }

  std::vector<mediaSection> sections;
  bool alreadyHaveApplicationMediaSection = false;
  const bool snap = api->settingEngine.sctp.enableSnap;
  std::vector<uint8_t> init;
  for (const sdp::MediaDescription& media : rd.media) {
    const std::optional<std::string_view> mid = media.Value("mid");
    if (!mid || mid->empty()) return base::Fail(errPeerConnRemoteDescriptionWithoutMidValue);
    if (media.media_name.media == "application") {
      auto remoteInit = getSctpInit(media);
      if (snap && remoteInit && remoteInit->has_value()) {
        std::unique_lock sl(sctpTransport->lock);
        init = sctpTransport->GetSctpInit();
      }
      mediaSection m;
      m.id = std::string(*mid);
      m.data = true;
      m.sctpInit = init;
      sections.push_back(std::move(m));
      alreadyHaveApplicationMediaSection = true;
      continue;
    }
    std::string kind = media.media_name.media;
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((kind != "audio" && kind != "video") ||
        MediaDirection(media) == RTPTransceiverDirection::kUnknown) {
      continue;
    }
    const SDPSemantics sem = configuration.SDPSemantics;
    if (sem == SDPSemantics::kPlanB && !detectedPlanB) {
      return base::Fail(rtcerr::Type(base::Errorf(
          "%w: Expected PlanB, but RemoteDescription is UnifiedPlan", ErrIncorrectSDPSemantics)));
    }
    if (sem == SDPSemantics::kPlanB ||
        (sem == SDPSemantics::kUnifiedPlanWithFallback && detectedPlanB)) {
      // Plan B matching: with no local tracks a new inactive transceiver without codecs
      // answers the section, which writes it rejected.
      mediaSection m;
      m.id = std::string(*mid);
      m.rejectedKind = kind;
      sections.push_back(std::move(m));
      continue;
    }
    if (sem == SDPSemantics::kUnifiedPlan || sem == SDPSemantics::kUnifiedPlanWithFallback) {
      if (detectedPlanB) {
        return base::Fail(rtcerr::Type(base::Errorf(
            "%w: Expected UnifiedPlan, but RemoteDescription is PlanB", ErrIncorrectSDPSemantics)));
      }
      // No local transceiver can carry this mid until the media half exists.
      return base::Fail(base::Errorf("%w: %q", errPeerConnTranscieverMidNil, std::string(*mid)));
    }
  }

  std::unique_lock sl(sctpTransport->lock);
  std::optional<std::string> remoteBundleGroup;
  if (includeUnmatched) {
    if ((configuration.AlwaysNegotiateDataChannels || sctpTransport->dataChannelsRequested != 0) &&
        !alreadyHaveApplicationMediaSection) {
      mediaSection m;
      m.data = true;
      if (detectedPlanB) {
        m.id = "data";
      } else {
        if (init.empty() && snap) init = sctpTransport->GetSctpInit();
        m.id = std::to_string(sections.size());
        m.sctpInit = init;
      }
      sections.push_back(std::move(m));
    }
  } else {
    std::string group;
    if (const sdp::Attribute* g = rd.Find("group")) group = g->value;
    // A trim of the characters of "BUNDLE", not of the word.
    size_t start = group.find_first_not_of("BUNDLE");
    remoteBundleGroup = start == std::string::npos ? std::string() : group.substr(start);
  }
  if (configuration.SDPSemantics == SDPSemantics::kUnifiedPlanWithFallback && detectedPlanB) {
    log.Infof("Plan-B Offer detected; responding with Plan-B Answer");
  }
  if (base::Error err = populateSDP(*d, detectedPlanB, extMapAllowMixed, role, candidates, params,
                                    sections, ICEGatheringState(), remoteBundleGroup)) {
    return base::Fail(err);
  }
  return d;
}

base::Error PeerConnection::populateSDP(sdp::SessionDescription& d, bool isPlanB,
                                        bool extMapAllowMixed, ConnectionRole role,
                                        const std::vector<ICECandidate>& candidates,
                                        const ICEParameters& params,
                                        const std::vector<mediaSection>& sections,
                                        webrtc::ICEGatheringState gatheringState,
                                        const std::optional<std::string>& remoteBundleGroup) {
  (void)isPlanB;  // only media sections with several tracks read it
  const Certificate& cert = configuration.Certificates.front();
  auto fps = cert.GetFingerprints();
  if (!fps) return fps.error();
  const bool mediaLevel = api->settingEngine.sdpMediaLevelFingerprints;
  const std::vector<DTLSFingerprint> sectionFingerprints =
      mediaLevel ? *fps : std::vector<DTLSFingerprint>{};

  std::vector<std::string> tags;
  if (remoteBundleGroup) {
    size_t pos = 0;
    for (;;) {
      size_t sp = remoteBundleGroup->find(' ', pos);
      tags.push_back(remoteBundleGroup->substr(pos, sp == std::string::npos ? sp : sp - pos));
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
  }
  auto inBundle = [&](const std::string& mid) {
    return !remoteBundleGroup || std::find(tags.begin(), tags.end(), mid) != tags.end();
  };

  std::string group = "BUNDLE";
  int bundleCount = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const mediaSection& m = sections[i];
    bool takesPart;
    if (m.data) {
      base::Error err;
      addDataMediaSection(d, i == 0, sectionFingerprints, m.id, params, candidates, role,
                          gatheringState, maxMessageSize(), m.sctpInit, &err);
      if (err) return err;
      takesPart = true;
    } else {
      // A section without codecs and without a sender is rejected and stays out of the bundle.
      addRejectedMediaSection(d, m.rejectedKind);
      takesPart = false;
    }
    if (!takesPart) continue;
    if (inBundle(m.id)) {
      group += " " + m.id;
      ++bundleCount;
    } else {
      d.media.back().media_name.port = 0;
    }
  }
  if (!mediaLevel) {
    for (const DTLSFingerprint& f : *fps) {
      d.attributes.push_back({"fingerprint", f.Algorithm + " " + Upper(f.Value)});
    }
  }
  if (api->settingEngine.candidates.ICELite) d.attributes.push_back({"ice-lite", ""});
  if (extMapAllowMixed) d.attributes.push_back({"extmap-allow-mixed", ""});
  if (bundleCount > 0) d.attributes.push_back({"group", group});
  return {};
}

base::Error PeerConnection::finishDescription(sdp::SessionDescription& d, bool trickle,
                                              std::string* text) {
  if (trickle) AddICEOption(d, "trickle");
  if (api->settingEngine.renomination.enabled) AddICEOption(d, "renomination");
  // One session id for every description of this connection, with rising versions.
  uint64_t zero = 0;
  if (sdpOriginSessionVersion.compare_exchange_strong(zero, d.origin.session_version)) {
    uint64_t sid = 0;
    std::from_chars(d.origin.session_id.data(),
                    d.origin.session_id.data() + d.origin.session_id.size(), sid);
    sdpOriginSessionID.store(sid == 0 ? 1 : sid);
    d.origin.session_id = std::to_string(sdpOriginSessionID.load());
  } else {
    uint64_t sid;
    while ((sid = sdpOriginSessionID.load()) == 0) std::this_thread::yield();
    d.origin.session_id = std::to_string(sid);
    d.origin.session_version = sdpOriginSessionVersion.fetch_add(1) + 1;
  }
  auto t = sdp::Marshal(d);
  if (!t) return t.error();
  *text = std::move(*t);
  return {};
}

// ---- offers and answers ----

base::Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions* options) {
  if (isClosed.load()) return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
  if (options && options->ICERestart) {
    if (base::Error err = iceTransport->restart()) return base::Fail(err);
  }
  std::unique_lock lk(mu);
  for (int attempt = 0; attempt < 128; ++attempt) {
    const bool planB =
        configuration.SDPSemantics == SDPSemantics::kPlanB &&
        (!descriptions.currentRemoteDescription ||
         descriptionPossiblyPlanB(&*descriptions.currentRemoteDescription));
    if (!planB && descriptions.currentRemoteDescription &&
        descriptions.currentRemoteDescription->parsed) {
      for (const sdp::MediaDescription& m : descriptions.currentRemoteDescription->parsed->media) {
        int64_t n;
        auto mid = m.Value("mid");
        if (mid && ParseDecimal(*mid, &n) && n > greaterMid) greaterMid = n;
      }
    }
    base::Result<sdp::SessionDescription> d =
        descriptions.currentRemoteDescription
            ? generateMatchedSDP(false, true, ConnectionRole::kActpass)
            : generateUnmatchedSDP(false);
    if (!d) return base::Fail(d.error());
    std::string text;
    const bool trickle = options && options->OfferAnswerOptions.ICETricklingSupported;
    if (base::Error err = finishDescription(*d, trickle, &text)) return base::Fail(err);
    // With no transceivers the offer is always current.
    descriptions.lastOffer = text;
    SessionDescription out;
    out.Type = SDPType::kOffer;
    out.SDP = std::move(text);
    out.parsed = std::make_shared<sdp::SessionDescription>(std::move(*d));
    return out;
  }
  return base::Fail(errExcessiveRetries);
}

base::Result<SessionDescription> PeerConnection::CreateAnswer(const AnswerOptions* options) {
  const std::optional<SessionDescription> remote = RemoteDescription();
  if (!remote) return base::Fail(rtcerr::InvalidState(ErrNoRemoteDescription));
  if (isClosed.load()) return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
  const webrtc::SignalingState st = signalingState.load();
  if (st != webrtc::SignalingState::kHaveRemoteOffer &&
      st != webrtc::SignalingState::kHaveLocalPranswer) {
    return base::Fail(rtcerr::InvalidState(ErrIncorrectSignalingState));
  }
  ConnectionRole role;
  switch (api->settingEngine.answeringDTLSRole) {
    case DTLSRole::kAuto: role = ConnectionRole::kActpass; break;
    case DTLSRole::kClient: role = ConnectionRole::kActive; break;
    case DTLSRole::kServer: role = ConnectionRole::kPassive; break;
    default: {
      const DTLSRole r = dtlsRoleFromSDP(remote->parsed.get());
      role = r == DTLSRole::kClient ? ConnectionRole::kPassive : ConnectionRole::kActive;
      break;
    }
  }
  if (remote->parsed && HasSessionAttributeTrimmed(*remote->parsed, "ice-lite") &&
      !api->settingEngine.candidates.ICELite) {
    role = ConnectionRole::kPassive;
  }
  std::unique_lock lk(mu);
  auto d = generateMatchedSDP(false, false, role);
  if (!d) return base::Fail(d.error());
  std::string text;
  const bool trickle = options && options->OfferAnswerOptions.ICETricklingSupported;
  if (base::Error err = finishDescription(*d, trickle, &text)) return base::Fail(err);
  descriptions.lastAnswer = text;
  SessionDescription out;
  out.Type = SDPType::kAnswer;
  out.SDP = std::move(text);
  out.parsed = std::make_shared<sdp::SessionDescription>(std::move(*d));
  return out;
}

base::Error PeerConnection::applyDescription(const SessionDescription& desc, stateChangeOp op) {
  base::Result<webrtc::SignalingState> next = [&]() -> base::Result<webrtc::SignalingState> {
    std::unique_lock lk(mu);
    return setDescription(signalingState.load(), isClosed.load(), descriptions, desc, op);
  }();
  if (!next) return next.error();
  signalingState.store(*next);
  if (*next == webrtc::SignalingState::kStable) {
    isNegotiationNeeded.store(false);
    std::unique_lock lk(mu);
    onNegotiationNeeded();
  }
  onSignalingStateChange(*next);
  return {};
}

base::Error PeerConnection::SetLocalDescription(SessionDescription desc) {
  if (isClosed.load()) return rtcerr::InvalidState(ErrConnectionClosed);
  bool haveCurrentLocal;
  bool haveRemote;
  {
    std::shared_lock lk(mu);
    haveCurrentLocal = descriptions.currentLocalDescription.has_value();
    if (desc.SDP.empty()) {
      switch (desc.Type) {
        case SDPType::kOffer: desc.SDP = descriptions.lastOffer; break;
        case SDPType::kPranswer:
        case SDPType::kAnswer: desc.SDP = descriptions.lastAnswer; break;
        default:
          return rtcerr::InvalidModification(
              base::Errorf("%w: %s", errPeerConnSDPTypeInvalidValueSetLocalDescription,
                           String(desc.Type)));
      }
    }
  }
  if (auto parsed = desc.Unmarshal(); !parsed) return parsed.error();
  if (base::Error err = applyDescription(desc, stateChangeOp::kSetLocal)) return err;

  std::optional<SessionDescription> remote = RemoteDescription();
  haveRemote = remote.has_value();
  if (desc.Type == SDPType::kAnswer && haveRemote) {
    // The media half would set directions and start senders here.
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    ops->Enqueue([weak, haveCurrentLocal, remote = *remote] {
      if (auto p = weak.lock()) p->startRTP(haveCurrentLocal, remote);
    });
  }
  if (auto section = selectCandidateMediaSection(*desc.parsed)) {
    iceGatherer->setMediaStreamIdentification(section->SDPMid, section->SDPMLineIndex);
  }
  iceGatherer->flushCandidates();
  if (iceGatherer->State() == ICEGathererState::kNew) return iceGatherer->Gather();
  return {};
}

base::Error PeerConnection::SetRemoteDescription(SessionDescription desc) {
  if (isClosed.load()) return rtcerr::InvalidState(ErrConnectionClosed);
  bool isRenegotiation;
  {
    std::shared_lock lk(mu);
    isRenegotiation = descriptions.currentRemoteDescription.has_value();
  }
  if (auto parsed = desc.Unmarshal(); !parsed) return parsed.error();
  if (base::Error err = applyDescription(desc, stateChangeOp::kSetRemote)) return err;
  const sdp::SessionDescription& d = *desc.parsed;
  {
    std::unique_lock lk(mu);
    canTrickleICECandidates = hasICETrickleOption(d) ? ICETrickleCapability::kSupported
                                                     : ICETrickleCapability::kUnsupported;
  }
  if (base::Error err = api->mediaEngine->updateFromRemoteDescription(d)) return err;
  bool planB = descriptionIsPlanB(&desc, &log);
  if (configuration.SDPSemantics != SDPSemantics::kUnifiedPlan) {
    planB = descriptionPossiblyPlanB(&desc);
  }
  if (desc.Type != SDPType::kAnswer && !planB) {
    for (const sdp::MediaDescription& m : d.media) {
      auto mid = m.Value("mid");
      if (!mid) return errPeerConnRemoteDescriptionWithoutMidValue;
      // Audio and video sections find no transceiver until the media half exists; the answer
      // then refuses them.
    }
  }
  auto details = extractICEDetails(d, &log);
  if (!details) return details.error();
  if (isRenegotiation &&
      iceTransport->haveRemoteCredentialsChange(details->Ufrag, details->Password)) {
    if (desc.Type != SDPType::kAnswer) {
      if (base::Error err = iceTransport->restart()) return err;
    }
    if (base::Error err = iceTransport->setRemoteCredentials(details->Ufrag, details->Password)) {
      return err;
    }
  }
  for (const ICECandidate& c : details->Candidates) {
    if (base::Error err = iceTransport->AddRemoteCandidate(&c)) return err;
  }
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  if (!isRenegotiation) {
    const bool remoteIsLite = HasSessionAttributeTrimmed(d, "ice-lite");
    auto fp = extractFingerprint(d);
    if (!fp) return fp.error();
    const bool weOffered = desc.Type == SDPType::kAnswer;
    const bool localLite = api->settingEngine.candidates.ICELite;
    const ICERole role = (weOffered && remoteIsLite == localLite) || (remoteIsLite && !localLite)
                             ? ICERole::kControlling
                             : ICERole::kControlled;
    ops->Enqueue([weak, role, desc, ufrag = details->Ufrag, pwd = details->Password,
                  value = fp->first, hash = fp->second, weOffered] {
      auto p = weak.lock();
      if (!p) return;
      const DTLSRole remoteRole = dtlsRoleFromSDP(desc.parsed.get());
      p->startTransports(role, remoteRole, ufrag, pwd, value, hash);
      if (weOffered) p->startRTP(false, desc);
    });
  } else if (desc.Type == SDPType::kAnswer) {
    ops->Enqueue([weak, desc] {
      if (auto p = weak.lock()) p->startRTP(true, desc);
    });
  }
  return {};
}

void PeerConnection::startTransports(ICERole iceRole, DTLSRole dtlsRole, const std::string& ufrag,
                                     const std::string& pwd, const std::string& fingerprint,
                                     const std::string& fingerprintHash) {
  ICEParameters params;
  params.UsernameFragment = ufrag;
  params.Password = pwd;
  params.ICELite = false;
  if (base::Error err =
          iceTransport->StartContext(base::Background(), iceGatherer, params, iceRole)) {
    log.Warnf("Failed to start manager: %s", err);
    return;
  }
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  dtlsTransport->setInternalOnCloseHandler([weak] {
    auto p = weak.lock();
    if (!p || p->isClosed.load() || p->api->settingEngine.disableCloseByDTLS) return;
    p->log.Infof("Closing PeerConnection from DTLS CloseNotify");
    base::Go("peer connection close by dtls", [p] {
      if (base::Error err = p->Close()) {
        p->log.Warnf("Failed to close PeerConnection from DTLS CloseNotify: %s", err);
      }
    });
  });
  DTLSParameters dp;
  dp.Role = dtlsRole;
  dp.Fingerprints = {{fingerprintHash, fingerprint}};
  base::Error err = dtlsTransport->Start(dp);
  updateConnectionState(iceConnectionState.load(), dtlsTransport->State());
  if (err) log.Warnf("Failed to start manager: %s", err);
}

void PeerConnection::startRTP(bool isRenegotiation, const SessionDescription& remote) {
  (void)isRenegotiation;  // the media half starts its receivers here
  if (!remote.parsed) return;
  for (const sdp::MediaDescription& m : remote.parsed->media) {
    if (m.media_name.media != "application") continue;
    if (m.media_name.port == 0 && !m.Find("bundle-only")) return;
    std::vector<uint8_t> init;
    if (auto got = getSctpInit(m); got && got->has_value()) init = **got;
    startSCTP(getMaxMessageSize(m), init);
    return;
  }
}

void PeerConnection::startSCTP(uint32_t maxMessageSize, const std::vector<uint8_t>& sctpInit) {
  SCTPCapabilities caps;
  caps.MaxMessageSize = maxMessageSize;
  caps.sctpInit.assign(sctpInit.begin(), sctpInit.end());
  if (base::Error err = sctpTransport->Start(caps)) {
    log.Warnf("Failed to start SCTP: %s", err);
    if (base::Error e = sctpTransport->Stop()) log.Warnf("Failed to stop SCTPTransport: %s", e);
  }
}

// ---- reading the descriptions ----

std::optional<SessionDescription> PeerConnection::withLocalCandidates(
    std::optional<SessionDescription> d) {
  if (!d || !d->parsed || !iceGatherer) return d;
  auto candidates = iceGatherer->GetLocalCandidates();
  if (!candidates) return d;
  if (d->parsed->media.empty()) return d;
  if (addCandidatesToMediaDescriptions(*candidates, d->parsed->media.front(),
                                       ICEGatheringState())) {
    return d;
  }
  auto text = sdp::Marshal(*d->parsed);
  if (!text) return d;
  d->SDP = std::move(*text);
  return d;
}

std::optional<SessionDescription> PeerConnection::CurrentLocalDescription() {
  std::unique_lock lk(mu);
  return withLocalCandidates(descriptions.currentLocalDescription);
}

std::optional<SessionDescription> PeerConnection::PendingLocalDescription() {
  std::unique_lock lk(mu);
  return withLocalCandidates(descriptions.pendingLocalDescription);
}

std::optional<SessionDescription> PeerConnection::LocalDescription() {
  if (auto d = PendingLocalDescription()) return d;
  return CurrentLocalDescription();
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::shared_lock lk(mu);
  if (descriptions.pendingRemoteDescription) return descriptions.pendingRemoteDescription;
  return descriptions.currentRemoteDescription;
}

std::optional<SessionDescription> PeerConnection::CurrentRemoteDescription() const {
  std::shared_lock lk(mu);
  return descriptions.currentRemoteDescription;
}

std::optional<SessionDescription> PeerConnection::PendingRemoteDescription() const {
  std::shared_lock lk(mu);
  return descriptions.pendingRemoteDescription;
}

// ---- remote candidates and data channels ----

base::Error PeerConnection::AddICECandidate(const ICECandidateInit& init) {
  const std::optional<SessionDescription> remote = RemoteDescription();
  if (!remote) return rtcerr::InvalidState(ErrNoRemoteDescription);
  std::string_view text = init.Candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.empty()) return iceTransport->AddRemoteCandidate(nullptr);
  auto c = ice::UnmarshalCandidate(text);
  if (!c) {
    if (base::Is(c.error(), ice::ErrUnknownCandidateTyp) ||
        base::Is(c.error(), ice::ErrDetermineNetworkType)) {
      log.Warnf("Discarding remote candidate: %s", c.error());
      return {};
    }
    return c.error();
  }
  if (auto ufrag = (*c)->GetExtension("ufrag")) {
    bool known = false;
    if (remote->parsed) {
      if (auto v = remote->parsed->Value("ice-ufrag"); v && *v == ufrag->value) known = true;
      for (const sdp::MediaDescription& m : remote->parsed->media) {
        if (auto v = m.Value("ice-ufrag"); v && *v == ufrag->value) known = true;
      }
    }
    if (!known) {
      log.Errorf("dropping candidate with ufrag %s because it doesn't match the current ufrags",
                 ufrag->value);
      return {};
    }
  }
  auto converted = newICECandidateFromICE(**c, "", 0);
  if (!converted) return converted.error();
  return iceTransport->AddRemoteCandidate(&*converted);
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(
    const std::string& label, const DataChannelInit* options) {
  if (isClosed.load()) return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
  DataChannelParameters params;
  params.Label = label;
  params.Ordered = true;
  if (options) {
    params.ID = options->ID;
    if (options->Ordered) params.Ordered = *options->Ordered;
    params.MaxPacketLifeTime = options->MaxPacketLifeTime;
    params.MaxRetransmits = options->MaxRetransmits;
    if (options->Protocol) params.Protocol = *options->Protocol;
    if (params.Protocol.size() > 65535) {
      return base::Fail(rtcerr::Type(ErrProtocolTooLarge));
    }
    if (options->Negotiated) params.Negotiated = *options->Negotiated;
  }
  auto dc = api->newDataChannel(params, nullptr, api->settingEngine.LoggerFactory->NewLogger("ortc"));
  if (!dc) return dc;
  if ((*dc)->MaxPacketLifeTime() && (*dc)->MaxRetransmits()) {
    return base::Fail(rtcerr::Type(ErrRetransmitsOrPacketLifeTime));
  }
  {
    std::unique_lock sl(sctpTransport->lock);
    sctpTransport->dataChannels.push_back(*dc);
    if (params.ID) sctpTransport->dataChannelIDsUsed.insert(*params.ID);
    ++sctpTransport->dataChannelsRequested;
  }
  if (sctpTransport->State() == SCTPTransportState::kConnected) {
    if (base::Error err = (*dc)->open(sctpTransport)) return base::Fail(err);
  }
  {
    std::unique_lock lk(mu);
    onNegotiationNeeded();
  }
  return dc;
}

}  // namespace vantrel::webrtc
