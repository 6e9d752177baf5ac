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

std::string CodecName(const std::string& mime) {
  for (std::string_view prefix : {"audio/", "video/"}) {
    if (mime.starts_with(prefix)) return mime.substr(prefix.size());
  }
  return mime;
}

void addSSRCLines(sdp::MediaDescription& m, SSRC ssrc, const std::string& streamID,
                  const std::string& trackID) {
  m.attributes.push_back({"ssrc", base::Sprintf("%v cname:%v", ssrc, streamID)});
  m.attributes.push_back({"ssrc", base::Sprintf("%v msid:%v %v", ssrc, streamID, trackID)});
  m.attributes.push_back({"ssrc", base::Sprintf("%v mslabel:%v", ssrc, streamID)});
  m.attributes.push_back({"ssrc", base::Sprintf("%v label:%v", ssrc, trackID)});
}

// The lines that announce the section's sending tracks: SSRC groups, SSRCs, msid and, for
// several encodings, the send rids.
void addSenderSDP(const mediaSection& section, bool isPlanB, sdp::MediaDescription& m) {
  for (const auto& t : section.transceivers) {
    auto sender = t->Sender();
    if (!sender) continue;
    auto track = sender->Track();
    if (!track) continue;
    const RTPSendParameters params = sender->GetParameters();
    for (const RTPEncodingParameters& e : params.Encodings) {
      if (e.RTX.SSRC != 0) {
        m.attributes.push_back({"ssrc-group", base::Sprintf("FID %v %v", e.SSRC, e.RTX.SSRC)});
      }
      if (e.FEC.SSRC != 0) {
        m.attributes.push_back({"ssrc-group", base::Sprintf("FEC-FR %v %v", e.SSRC, e.FEC.SSRC)});
      }
      addSSRCLines(m, e.SSRC, track->StreamID(), track->ID());
      if (!isPlanB) {
        if (e.RTX.SSRC != 0) addSSRCLines(m, e.RTX.SSRC, track->StreamID(), track->ID());
        if (e.FEC.SSRC != 0) addSSRCLines(m, e.FEC.SSRC, track->StreamID(), track->ID());
        m.attributes.push_back({"msid:" + track->StreamID() + " " + track->ID(), ""});
      }
    }
    if (params.Encodings.size() > 1) {
      std::string rids;
      for (const RTPEncodingParameters& e : params.Encodings) {
        m.attributes.push_back({"rid", e.RID + " send"});
        if (!rids.empty()) rids += ";";
        rids += e.RID;
      }
      m.attributes.push_back({"simulcast", "send " + rids});
    }
    if (!isPlanB) break;
  }
}

// An audio or video section from the first transceiver of the plan; whether it takes part in
// the bundle (a section without codecs is rejected and does not).
base::Result<bool> addTransceiverSDP(sdp::SessionDescription& d, bool isPlanB, bool addCandidates,
                                     const std::vector<DTLSFingerprint>& fingerprints,
                                     const MediaEngine& engine, const std::string& mid,
                                     const ICEParameters& params,
                                     const std::vector<ICECandidate>& candidates,
                                     ConnectionRole role, ICEGatheringState gatheringState,
                                     const mediaSection& section, bool ignoreRidPauseForRecv) {
  if (section.transceivers.empty()) return base::Fail(errSDPZeroTransceivers);
  const std::shared_ptr<RTPTransceiver>& t = section.transceivers.front();
  const std::vector<RTPCodecParameters> codecs = t->getCodecs();
  const std::string kind(String(t->Kind()));
  sdp::MediaDescription m;
  m.media_name.media = kind;
  m.media_name.protos = {"UDP", "TLS", "RTP", "SAVPF"};
  m.connections.push_back({"IN", "IP4", {"0.0.0.0", std::nullopt, std::nullopt}});
  if (codecs.empty()) {
    if (t->Sender()) return base::Fail(ErrSenderWithNoCodecs);
    m.media_name.port = 0;
    m.media_name.formats = {"0"};
    d.media.push_back(std::move(m));
    return false;
  }
  m.media_name.port = 9;
  for (const RTPCodecParameters& c : codecs)
    m.media_name.formats.push_back(std::to_string(c.PayloadType));
  m.attributes.push_back({"setup", std::string(String(role))});
  m.attributes.push_back({"mid", mid});
  m.attributes.push_back({"ice-ufrag", params.UsernameFragment});
  m.attributes.push_back({"ice-pwd", params.Password});
  m.attributes.push_back({"rtcp-mux", ""});
  m.attributes.push_back({"rtcp-rsize", ""});
  for (const RTPCodecParameters& c : codecs) {
    std::string map =
        base::Sprintf("%v %v/%v", int{c.PayloadType}, CodecName(c.MimeType), c.ClockRate);
    if (c.Channels != 0) map += base::Sprintf("/%v", c.Channels);
    m.attributes.push_back({"rtpmap", std::move(map)});
    if (!c.SDPFmtpLine.empty()) {
      m.attributes.push_back({"fmtp", base::Sprintf("%v %v", int{c.PayloadType}, c.SDPFmtpLine)});
    }
    for (const RTCPFeedback& f : c.RTCPFeedback) {
      m.attributes.push_back(
          {"rtcp-fb", f.Parameter.empty()
                          ? base::Sprintf("%v %v", int{c.PayloadType}, f.Type)
                          : base::Sprintf("%v %v %v", int{c.PayloadType}, f.Type, f.Parameter)});
    }
  }
  std::vector<RTPTransceiverDirection> dirs;
  if (t->Sender()) dirs.push_back(RTPTransceiverDirection::kSendonly);
  if (t->Receiver()) dirs.push_back(RTPTransceiverDirection::kRecvonly);
  for (const RTPHeaderExtensionParameter& e :
       engine.getRTPParametersByKind(t->Kind(), dirs).HeaderExtensions) {
    if (section.matchExtensions && !section.matchExtensions->contains(e.URI)) continue;
    m.attributes.push_back({base::Sprintf("extmap:%v %v", e.ID, e.URI), ""});
  }
  if (!section.rids.empty()) {
    std::string ids;
    for (const simulcastRid& r : section.rids) {
      m.attributes.push_back({"rid", r.id + " recv"});
      if (!ids.empty()) ids += ";";
      if (r.paused && !ignoreRidPauseForRecv) ids += "~";
      ids += r.id;
    }
    m.attributes.push_back({"simulcast", "recv " + ids});
  }
  addSenderSDP(section, isPlanB, m);
  m.attributes.push_back({std::string(String(t->Direction())), ""});
  for (const DTLSFingerprint& f : fingerprints) {
    m.attributes.push_back({"fingerprint", f.Algorithm + " " + Upper(f.Value)});
  }
  if (addCandidates) {
    if (base::Error err = addCandidatesToMediaDescriptions(candidates, m, gatheringState)) {
      return base::Fail(err);
    }
  }
  d.media.push_back(std::move(m));
  return true;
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
  // The chain's RTCP (reports, NACKs, congestion feedback) leaves through the DTLS transport.
  std::weak_ptr<DTLSTransport> weakDTLS = pc->dtlsTransport;
  pc->interceptorRTCPWriter =
      pc->interceptorChain->BindRTCPWriter(std::make_shared<interceptor::RTCPWriterFunc>(
          [weakDTLS](const std::vector<std::shared_ptr<rtp::rtcp::Packet>>& pkts,
                     interceptor::Attributes&) -> base::Result<size_t> {
            auto d = weakDTLS.lock();
            if (!d) return base::Fail(ErrConnectionClosed);
            return d->WriteRTCP(pkts);
          }));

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

void PeerConnection::OnTrack(
    std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> handler) {
  std::unique_lock lk(mu);
  onTrackHandler = std::move(handler);
}

void PeerConnection::onTrack(const std::shared_ptr<TrackRemote>& t,
                             const std::shared_ptr<RTPReceiver>& r) {
  if (t) {
    log.Debugf("got new track: id=%s streamID=%s ssrc=%d rid=%s kind=%s payloadType=%d", t->ID(),
               t->StreamID(), t->SSRC(), t->RID(), String(t->Kind()), t->PayloadType());
  } else {
    log.Debugf("got new track: none");
    return;
  }
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> handler;
  {
    std::shared_lock lk(mu);
    handler = onTrackHandler;
  }
  if (!handler) {
    log.Warnf("OnTrack unset, unable to handle incoming media streams");
    return;
  }
  base::Go("peer connection on track", [handler = std::move(handler), t, r] { handler(t, r); });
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
  std::vector<TransceiverView> views;
  for (const auto& t : rtpTransceivers) {
    TransceiverView v;
    v.mid = t->Mid();
    v.direction = t->Direction();
    if (auto s = t->Sender()) {
      v.has_sender = true;
      if (auto track = s->Track()) {
        v.sender_has_track = true;
        v.track_stream_id = track->StreamID();
        v.track_id = track->ID();
      }
    }
    views.push_back(std::move(v));
  }
  return checkNegotiationNeeded(descriptions, channels, views);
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
  for (const auto& t : transceiversCopy()) errs.push_back(t->Stop());
  if (auto probe = nonMediaBandwidthProbe.load()) errs.push_back(probe->Stop());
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
  TransceiverList transceivers;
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
    transceivers = rtpTransceivers;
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
  // The media half, outside the connection's lock.
  if (auto [getter, found] = lookupStats(id); found) {
    for (const auto& t : transceivers) {
      if (auto r = t->Receiver()) r->collectStats(collector, getter);
    }
  }
  api->mediaEngine->collectStats(*collector);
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

base::Result<sdp::SessionDescription> PeerConnection::generateUnmatchedSDP(
    const TransceiverList& transceivers, bool useIdentity) {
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
  if (planB) {
    for (RTPCodecType kind : {RTPCodecType::kVideo, RTPCodecType::kAudio}) {
      mediaSection m;
      m.id = kind == RTPCodecType::kVideo ? "video" : "audio";
      for (const auto& t : transceivers) {
        if (t->Kind() != kind) continue;
        if (auto s = t->Sender()) s->setNegotiated();
        m.transceivers.push_back(t);
      }
      if (!m.transceivers.empty()) sections.push_back(std::move(m));
    }
  } else {
    for (const auto& t : transceivers) {
      if (auto s = t->Sender()) s->setNegotiated();
      mediaSection m;
      m.id = t->Mid();
      m.transceivers = {t};
      sections.push_back(std::move(m));
    }
  }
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
                                    sections, ICEGatheringState(), std::nullopt, false)) {
    return base::Fail(err);
  }
  return d;
}

base::Result<sdp::SessionDescription> PeerConnection::generateMatchedSDP(
    const TransceiverList& transceivers, bool useIdentity, bool includeUnmatched,
    ConnectionRole role, bool ignoreRidPauseForRecv) {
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

  TransceiverList localTransceivers = transceivers;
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
    const RTPCodecType kind = NewRTPCodecType(media.media_name.media);
    const RTPTransceiverDirection direction = MediaDirection(media);
    if (kind == RTPCodecType::kUnknown || direction == RTPTransceiverDirection::kUnknown) {
      continue;
    }
    const SDPSemantics sem = configuration.SDPSemantics;
    if (sem == SDPSemantics::kPlanB && !detectedPlanB) {
      return base::Fail(rtcerr::Type(base::Errorf(
          "%w: Expected PlanB, but RemoteDescription is UnifiedPlan", ErrIncorrectSDPSemantics)));
    }
    if (sem == SDPSemantics::kPlanB ||
        (sem == SDPSemantics::kUnifiedPlanWithFallback && detectedPlanB)) {
      mediaSection m;
      m.id = std::string(*mid);
      while (auto t = satisfyTypeAndDirection(kind, direction, localTransceivers)) {
        if (auto s = t->Sender()) s->setNegotiated();
        m.transceivers.push_back(std::move(t));
      }
      if (m.transceivers.empty()) {
        // Answered by an inactive transceiver that belongs to no connection.
        m.transceivers.push_back(
            newRTPTransceiver(nullptr, nullptr, RTPTransceiverDirection::kInactive, kind, api));
      }
      sections.push_back(std::move(m));
      continue;
    }
    if (sem == SDPSemantics::kUnifiedPlan || sem == SDPSemantics::kUnifiedPlanWithFallback) {
      if (detectedPlanB) {
        return base::Fail(rtcerr::Type(base::Errorf(
            "%w: Expected UnifiedPlan, but RemoteDescription is PlanB", ErrIncorrectSDPSemantics)));
      }
      auto t = findByMid(std::string(*mid), localTransceivers);
      if (!t) {
        return base::Fail(base::Errorf("%w: %q", errPeerConnTranscieverMidNil, std::string(*mid)));
      }
      if (auto s = t->Sender()) s->setNegotiated();
      mediaSection m;
      m.id = std::string(*mid);
      m.transceivers = {t};
      if (auto ext = rtpExtensionsFromMediaDescription(media)) m.matchExtensions = *ext;
      m.rids = getRids(media);
      sections.push_back(std::move(m));
    }
  }

  std::unique_lock sl(sctpTransport->lock);
  std::optional<std::string> remoteBundleGroup;
  if (includeUnmatched) {
    if (!detectedPlanB) {
      for (const auto& t : localTransceivers) {
        if (auto s = t->Sender()) s->setNegotiated();
        mediaSection m;
        m.id = t->Mid();
        m.transceivers = {t};
        sections.push_back(std::move(m));
      }
    }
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
  if (base::Error err =
          populateSDP(*d, detectedPlanB, extMapAllowMixed, role, candidates, params, sections,
                      ICEGatheringState(), remoteBundleGroup, ignoreRidPauseForRecv)) {
    return base::Fail(err);
  }
  return d;
}

base::Error PeerConnection::populateSDP(
    sdp::SessionDescription& d, bool isPlanB, bool extMapAllowMixed, ConnectionRole role,
    const std::vector<ICECandidate>& candidates, const ICEParameters& params,
    const std::vector<mediaSection>& sections, webrtc::ICEGatheringState gatheringState,
    const std::optional<std::string>& remoteBundleGroup, bool ignoreRidPauseForRecv) {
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
    if (m.data && !m.transceivers.empty()) return errSDPMediaSectionMediaDataChanInvalid;
    if (!isPlanB && m.transceivers.size() > 1) return errSDPMediaSectionMultipleTrackInvalid;
    if (m.data) {
      base::Error err;
      addDataMediaSection(d, i == 0, sectionFingerprints, m.id, params, candidates, role,
                          gatheringState, maxMessageSize(), m.sctpInit, &err);
      if (err) return err;
      takesPart = true;
    } else {
      auto part =
          addTransceiverSDP(d, isPlanB, i == 0, sectionFingerprints, *api->mediaEngine, m.id,
                            params, candidates, role, gatheringState, m, ignoreRidPauseForRecv);
      if (!part) return part.error();
      takesPart = *part;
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
    const TransceiverList current = rtpTransceivers;
    if (!planB) {
      for (const auto& t : current) {
        const std::string mid = t->Mid();
        int64_t n;
        if (!mid.empty()) {
          if (ParseDecimal(mid, &n) && n > greaterMid) greaterMid = n;
          continue;
        }
        ++greaterMid;
        if (base::Error err = t->SetMid(std::to_string(greaterMid))) return base::Fail(err);
      }
    }
    base::Result<sdp::SessionDescription> d =
        descriptions.currentRemoteDescription
            ? generateMatchedSDP(current, false, true, ConnectionRole::kActpass, false)
            : generateUnmatchedSDP(current, false);
    if (!d) return base::Fail(d.error());
    std::string text;
    const bool trickle = options && options->OfferAnswerOptions.ICETricklingSupported;
    if (base::Error err = finishDescription(*d, trickle, &text)) return base::Fail(err);
    // A transceiver changed while the offer was built makes another attempt.
    if (!planB && hasLocalDescriptionChanged(*d)) continue;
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
  auto d = generateMatchedSDP(rtpTransceivers, false, false, role,
                              api->settingEngine.ignoreRidPauseForRecv);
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
    const TransceiverList current = transceiversCopy();
    if (base::Error err = setRTPTransceiverCurrentDirection(desc, current, false)) return err;
    if (base::Error err = startRTPSenders(current)) return err;
    configureRTPReceivers(haveCurrentLocal, *remote, current);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    ops->Enqueue([weak, remote = *remote, current] {
      if (auto p = weak.lock()) p->startRTP(remote, current);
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
  if (base::Error err = api->mediaEngine->updateFromRemoteDescription(d)) return err;
  {
    std::unique_lock lk(mu);
    canTrickleICECandidates = hasICETrickleOption(d) ? ICETrickleCapability::kSupported
                                                     : ICETrickleCapability::kUnsupported;
  }
  for (const auto& t : transceiversCopy()) {
    if (auto s = t->Sender()) s->configureRTXAndFEC();
  }
  bool planB = descriptionIsPlanB(&desc, &log);
  if (configuration.SDPSemantics != SDPSemantics::kUnifiedPlan) {
    planB = descriptionPossiblyPlanB(&desc);
  }
  if (desc.Type != SDPType::kAnswer && !planB) {
    TransceiverList local = transceiversCopy();
    for (const sdp::MediaDescription& m : d.media) {
      // "a=mid:" names no section either.
      auto midValue = m.Value("mid");
      if (!midValue || midValue->empty()) return errPeerConnRemoteDescriptionWithoutMidValue;
      if (m.media_name.media == "application") continue;
      const std::string mid(*midValue);
      const RTPCodecType kind = NewRTPCodecType(m.media_name.media);
      const RTPTransceiverDirection direction = MediaDirection(m);
      if (kind == RTPCodecType::kUnknown || direction == RTPTransceiverDirection::kUnknown) {
        continue;
      }
      using D = RTPTransceiverDirection;
      std::shared_ptr<RTPTransceiver> t = findByMid(mid, local);
      if (t && direction == D::kInactive) {
        if (base::Error err = t->Stop()) return err;
      }
      if (!t) t = satisfyTypeAndDirection(kind, direction, local);
      if (t) {
        t->setCurrentRemoteDirection(direction);
        const D own = t->Direction();
        if (direction == D::kRecvonly) {
          if (own == D::kSendrecv) t->setDirection(D::kSendonly);
          if (own == D::kRecvonly) t->setDirection(D::kInactive);
        } else if (direction == D::kSendrecv) {
          if (own == D::kSendonly) t->setDirection(D::kSendrecv);
          if (own == D::kInactive) t->setDirection(D::kRecvonly);
        } else if (direction == D::kSendonly) {
          if (own == D::kInactive) t->setDirection(D::kRecvonly);
        }
      } else {
        auto receiver = api->NewRTPReceiver(kind, dtlsTransport);
        if (!receiver) return receiver.error();
        const D localDirection = direction == D::kRecvonly   ? D::kSendonly
                                 : direction == D::kInactive ? D::kInactive
                                                             : D::kRecvonly;
        t = newRTPTransceiver(*receiver, nullptr, localDirection, kind, api);
        t->setCurrentRemoteDirection(direction);
        t->setCodecPreferencesFromRemoteDescription(m);
        std::unique_lock lk(mu);
        rtpTransceivers.push_back(t);
        onNegotiationNeeded();
      }
      if (t->Mid().empty()) {
        if (base::Error err = t->SetMid(mid)) return err;
      }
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
    const TransceiverList current = transceiversCopy();
    if (weOffered) {
      if (base::Error err = setRTPTransceiverCurrentDirection(desc, current, true)) return err;
      if (base::Error err = startRTPSenders(current)) return err;
      configureRTPReceivers(false, desc, current);
    }
    ops->Enqueue([weak, role, desc, ufrag = details->Ufrag, pwd = details->Password,
                  value = fp->first, hash = fp->second, weOffered, current] {
      auto p = weak.lock();
      if (!p) return;
      const DTLSRole remoteRole = dtlsRoleFromSDP(desc.parsed.get());
      p->startTransports(role, remoteRole, ufrag, pwd, value, hash);
      if (weOffered) p->startRTP(desc, current);
    });
  } else if (desc.Type == SDPType::kAnswer) {
    const TransceiverList current = transceiversCopy();
    if (base::Error err = setRTPTransceiverCurrentDirection(desc, current, true)) return err;
    if (base::Error err = startRTPSenders(current)) return err;
    configureRTPReceivers(true, desc, current);
    ops->Enqueue([weak, desc, current] {
      if (auto p = weak.lock()) p->startRTP(desc, current);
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
  DTLSParameters dp;
  dp.Role = dtlsRole;
  dp.Fingerprints = {{fingerprintHash, fingerprint}};
  // The handshake's state is made while the checks run rather than after they succeed.
  dtlsTransport->Prepare(dp, iceRole);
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
  dtlsTransport->setInternalOnConnectedHandler([weak] {
    if (auto p = weak.lock()) p->startSCTPOnConnected();
  });
  // With media negotiated already the SRTP sessions start with the handshake; else startRTP
  // starts them once a description brings media.
  if (negotiatesMedia(RemoteDescription()) || negotiatesMedia(LocalDescription())) {
    (void)dtlsTransport->WantSRTP();
  }
  base::Error err = dtlsTransport->Start(dp);
  updateConnectionState(iceConnectionState.load(), dtlsTransport->State());
  if (err) log.Warnf("Failed to start manager: %s", err);
}

void PeerConnection::startRTP(const SessionDescription& remote,
                              const TransceiverList& transceivers) {
  // SRTP and the tasks that take streams no description declared run only once media is
  // negotiated: a connection of data channels alone would keep four threads waiting for packets
  // that never come, and pay for libsrtp's start while it sets up.
  if (negotiatesMedia(remote) || negotiatesMedia(LocalDescription())) {
    if (base::Error err = dtlsTransport->WantSRTP()) log.Warnf("Failed to start SRTP: %v", err);
    if (!undeclaredMediaStarted.exchange(true)) undeclaredMediaProcessor();
  }
  if (!remote.parsed) return;
  startRTPReceivers(remote, transceivers);
  if (auto sctp = sctpStartOf(remote)) startSCTP(sctp->maxMessageSize, sctp->init);
}

bool PeerConnection::negotiatesMedia(const std::optional<SessionDescription>& desc) {
  if (!desc || !desc->parsed) return false;
  for (const sdp::MediaDescription& m : desc->parsed->media) {
    if (m.media_name.media == "audio" || m.media_name.media == "video") return true;
  }
  return false;
}

std::optional<PeerConnection::SCTPStart> PeerConnection::sctpStartOf(
    const SessionDescription& remote) {
  if (!remote.parsed) return std::nullopt;
  for (const sdp::MediaDescription& m : remote.parsed->media) {
    if (m.media_name.media != "application") continue;
    if (m.media_name.port == 0 && !m.Find("bundle-only")) return std::nullopt;
    SCTPStart start{getMaxMessageSize(m), {}};
    if (auto got = getSctpInit(m); got && got->has_value()) start.init = **got;
    return start;
  }
  return std::nullopt;
}

void PeerConnection::startSCTPOnConnected() {
  // Only once both descriptions are in: until then startRTP, which follows, decides.
  if (isClosed.load() || signalingState.load() != SignalingState::kStable) return;
  std::optional<SessionDescription> remote = RemoteDescription();
  if (!remote) return;
  auto sctp = sctpStartOf(*remote);
  if (!sctp) return;
  // The INIT leaves from here, before the SRTP sessions start on this task; the wait for the
  // association to come up is a task of its own. startRTP's own start later finds it started.
  auto begun = sctpTransport->BeginStart(sctpCapabilities(sctp->maxMessageSize, sctp->init));
  if (!begun) {
    sctpStartFailed(begun.error());
    return;
  }
  if (!*begun) return;
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  base::Go("sctp start", [weak, a = std::move(*begun)]() mutable {
    auto p = weak.lock();
    if (!p) return;
    if (base::Error err = p->sctpTransport->FinishStart(std::move(a))) p->sctpStartFailed(err);
  });
}

SCTPCapabilities PeerConnection::sctpCapabilities(uint32_t maxMessageSize,
                                                  const std::vector<uint8_t>& sctpInit) {
  SCTPCapabilities caps;
  caps.MaxMessageSize = maxMessageSize;
  caps.sctpInit.assign(sctpInit.begin(), sctpInit.end());
  return caps;
}

void PeerConnection::sctpStartFailed(const base::Error& err) {
  log.Warnf("Failed to start SCTP: %s", err);
  if (base::Error e = sctpTransport->Stop()) log.Warnf("Failed to stop SCTPTransport: %s", e);
}

void PeerConnection::startSCTP(uint32_t maxMessageSize, const std::vector<uint8_t>& sctpInit) {
  if (base::Error err = sctpTransport->Start(sctpCapabilities(maxMessageSize, sctpInit))) {
    sctpStartFailed(err);
  }
}

// ---- the media half ----

TransceiverList PeerConnection::transceiversCopy() const {
  std::shared_lock lk(mu);
  return rtpTransceivers;
}

bool PeerConnection::hasLocalDescriptionChanged(const sdp::SessionDescription& d) const {
  for (const auto& t : rtpTransceivers) {
    const sdp::MediaDescription* m = MediaSectionByMid(d, t->Mid());
    if (!m || MediaDirection(*m) != t->Direction()) return true;
  }
  return false;
}

std::vector<std::shared_ptr<RTPSender>> PeerConnection::GetSenders() {
  std::unique_lock lk(mu);
  std::vector<std::shared_ptr<RTPSender>> out;
  for (const auto& t : rtpTransceivers) {
    if (auto s = t->Sender()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::shared_ptr<RTPReceiver>> PeerConnection::GetReceivers() {
  std::unique_lock lk(mu);
  std::vector<std::shared_ptr<RTPReceiver>> out;
  for (const auto& t : rtpTransceivers) {
    if (auto r = t->Receiver()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::shared_ptr<RTPTransceiver>> PeerConnection::GetTransceivers() {
  std::unique_lock lk(mu);
  return rtpTransceivers;
}

base::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::AddTransceiverFromKind(
    RTPCodecType kind, const std::vector<RTPTransceiverInit>& inits) {
  using D = RTPTransceiverDirection;
  if (isClosed.load()) return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
  if (inits.size() > 1) return base::Fail(errPeerConnAddTransceiverFromKindOnlyAcceptsOne);
  const D direction = inits.empty() ? D::kSendrecv : inits.front().Direction;
  std::shared_ptr<RTPTransceiver> t;
  if (direction == D::kSendrecv || direction == D::kSendonly) {
    const std::vector<RTPCodecParameters> codecs = api->mediaEngine->getCodecsByKind(kind);
    if (codecs.empty()) return base::Fail(ErrNoCodecsAvailable);
    std::string trackID = util::MathRandAlpha(16);
    std::string streamID = util::MathRandAlpha(16);
    auto track =
        TrackLocalStaticSample::New(codecs.front(), std::move(trackID), std::move(streamID));
    if (!track) return base::Fail(track.error());
    auto made = newTransceiverFromTrack(direction, *track, inits);
    if (!made) return made;
    t = *made;
  } else if (direction == D::kRecvonly) {
    auto receiver = api->NewRTPReceiver(kind, dtlsTransport);
    if (!receiver) return base::Fail(receiver.error());
    t = newRTPTransceiver(*receiver, nullptr, D::kRecvonly, kind, api);
  } else {
    return base::Fail(errPeerConnAddTransceiverFromKindSupport);
  }
  std::unique_lock lk(mu);
  rtpTransceivers.push_back(t);
  onNegotiationNeeded();
  return t;
}

base::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::newTransceiverFromTrack(
    RTPTransceiverDirection direction, std::shared_ptr<TrackLocal> track,
    const std::vector<RTPTransceiverInit>& inits) {
  using D = RTPTransceiverDirection;
  std::shared_ptr<RTPReceiver> receiver;
  if (direction == D::kSendrecv) {
    auto r = api->NewRTPReceiver(track->Kind(), dtlsTransport);
    if (!r) return base::Fail(r.error());
    receiver = *r;
  } else if (direction != D::kSendonly) {
    return base::Fail(errPeerConnAddTransceiverFromTrackSupport);
  }
  const RTPCodecType kind = track->Kind();
  auto sender = api->NewRTPSender(std::move(track), dtlsTransport);
  if (!sender) return base::Fail(sender.error());
  if (inits.size() == 1 && inits.front().SendEncodings.size() == 1 &&
      inits.front().SendEncodings.front().SSRC != 0) {
    (*sender)->overrideSSRC(inits.front().SendEncodings.front().SSRC);
  }
  return newRTPTransceiver(std::move(receiver), *sender, direction, kind, api);
}

base::Error PeerConnection::setRTPTransceiverCurrentDirection(const SessionDescription& answer,
                                                              const TransceiverList& transceivers,
                                                              bool weOffer) {
  using D = RTPTransceiverDirection;
  if (!answer.parsed) return {};
  TransceiverList local = transceivers;
  for (const sdp::MediaDescription& m : answer.parsed->media) {
    auto midValue = m.Value("mid");
    if (!midValue) return errPeerConnRemoteDescriptionWithoutMidValue;
    if (m.media_name.media == "application") continue;
    auto t = findByMid(std::string(*midValue), local);
    if (!t) return base::Errorf("%w: %q", errPeerConnTranscieverMidNil, std::string(*midValue));
    D direction = MediaDirection(m);
    if (direction == D::kUnknown) continue;
    if (weOffer) {
      direction = Reversed(direction);
    } else if (direction == D::kSendonly && !t->Sender()) {
      direction = D::kInactive;
    }
    t->setCurrentDirection(direction);
  }
  return {};
}

base::Error PeerConnection::startRTPSenders(const TransceiverList& transceivers) {
  for (const auto& t : transceivers) {
    auto s = t->Sender();
    if (!s || !s->isNegotiated() || s->hasSent()) continue;
    if (base::Error err = s->Send(s->GetParameters())) return err;
  }
  return {};
}

namespace {

RTPReceiveParameters receiveParameters(const trackDetails& t) {
  return RTPReceiveParameters{trackDetailsToRTPReceiveParameters(t)};
}

// The remote track of the mid that lists the rid, or the one that lists the SSRC.
const trackDetails* trackDetailsForRID(const std::vector<trackDetails>& tracks,
                                       const std::string& mid, const std::string& rid) {
  for (const trackDetails& t : tracks) {
    if (t.mid != mid) continue;
    if (std::find(t.rids.begin(), t.rids.end(), rid) != t.rids.end()) return &t;
  }
  return nullptr;
}

const trackDetails* trackDetailsForSSRC(const std::vector<trackDetails>& tracks, SSRC ssrc) {
  for (const trackDetails& t : tracks) {
    if (std::find(t.ssrcs.begin(), t.ssrcs.end(), ssrc) != t.ssrcs.end()) return &t;
  }
  return nullptr;
}

}  // namespace

void PeerConnection::configureRTPReceivers(bool isRenegotiation, const SessionDescription& remote,
                                           const TransceiverList& transceivers) {
  if (!remote.parsed) return;
  std::vector<trackDetails> incoming = trackDetailsFromSDP(&log, *remote.parsed);

  if (isRenegotiation) {
    for (const auto& t : transceivers) {
      std::shared_ptr<RTPReceiver> receiver = t->Receiver();
      if (!receiver) continue;
      const std::vector<std::shared_ptr<TrackRemote>> tracks = receiver->Tracks();
      if (tracks.empty()) continue;
      const std::string mid = t->Mid();
      bool stale = false;
      for (const auto& track : tracks) {
        const trackDetails* kept = nullptr;
        if (!track->RID().empty()) {
          kept = trackDetailsForRID(incoming, mid, track->RID());
        } else if (track->SSRC() != 0) {
          kept = trackDetailsForSSRC(incoming, track->SSRC());
        }
        if (kept) {
          track->setIDs(kept->id, kept->streamID);
        } else {
          stale = true;
        }
      }
      if (!stale) continue;
      if (base::Error err = receiver->Stop()) log.Warnf("Failed to stop RtpReceiver: %s", err);
      auto replacement = api->NewRTPReceiver(receiver->Kind(), dtlsTransport);
      if (!replacement) {
        log.Warnf("Failed to create new RtpReceiver: %s", replacement.error());
        continue;
      }
      t->setReceiver(*replacement);
    }
  }

  for (const auto& t : transceivers) {
    std::shared_ptr<RTPReceiver> receiver = t->Receiver();
    if (!receiver) continue;
    for (const auto& track : receiver->Tracks()) {
      incoming = filterTrackWithSSRC(incoming, track->SSRC());
    }
  }

  for (const trackDetails& track : incoming) {
    runIfNewReceiver(track, transceivers,
                     [this](const trackDetails& d, const std::shared_ptr<RTPReceiver>& r) {
                       configureReceiver(d, r);
                     });
  }
}

bool PeerConnection::runIfNewReceiver(
    const trackDetails& incoming, const TransceiverList& transceivers,
    const std::function<void(const trackDetails&, const std::shared_ptr<RTPReceiver>&)>& step) {
  using D = RTPTransceiverDirection;
  for (const auto& t : transceivers) {
    if (t->Mid() != incoming.mid || t->Kind() != incoming.kind) continue;
    const D direction = t->Direction();
    if (direction != D::kRecvonly && direction != D::kSendrecv) continue;
    std::shared_ptr<RTPReceiver> receiver = t->Receiver();
    if (!receiver || receiver->haveReceived()) continue;
    step(incoming, receiver);
    return true;
  }
  return false;
}

void PeerConnection::configureReceiver(const trackDetails& incoming,
                                       const std::shared_ptr<RTPReceiver>& r) {
  r->configureReceive(receiveParameters(incoming));
  for (const auto& track : r->Tracks()) track->setIDs(incoming.id, incoming.streamID);
}

void PeerConnection::startReceiver(const trackDetails& incoming,
                                   const std::shared_ptr<RTPReceiver>& r) {
  if (base::Error err = r->startReceive(receiveParameters(incoming))) {
    log.Warnf("RTPReceiver Receive failed %s", err);
    return;
  }
  const size_t mtu = api->settingEngine.getReceiveMTU();
  for (const auto& track : r->Tracks()) {
    // Tracks named by rid, and tracks without SSRC, are bound once their stream is identified.
    if (track->SSRC() == 0 || !track->RID().empty()) return;
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    base::Go("peer connection first packet", [weak, track, r, mtu] {
      std::vector<uint8_t> b(mtu);
      interceptor::Attributes attrs;
      auto n = track->peek(b, attrs);
      auto p = weak.lock();
      if (!p) return;
      if (!n) {
        p->log.Warnf("Could not determine PayloadType for SSRC %d (%s)", track->SSRC(), n.error());
        return;
      }
      if (base::Error err = track->checkAndUpdateTrack(std::span<const uint8_t>(b).first(*n))) {
        p->log.Warnf("Failed to set codec settings for track SSRC %d (%s)", track->SSRC(), err);
        return;
      }
      p->onTrack(track, r);
    });
  }
}

void PeerConnection::startRTPReceivers(const SessionDescription& remote,
                                       const TransceiverList& transceivers) {
  if (!remote.parsed) return;
  const std::vector<trackDetails> incoming = trackDetailsFromSDP(&log, *remote.parsed);
  if (incoming.empty()) return;
  auto start = [this](const trackDetails& d, const std::shared_ptr<RTPReceiver>& r) {
    startReceiver(d, r);
  };
  std::vector<trackDetails> unhandled;
  for (const trackDetails& track : incoming) {
    if (!runIfNewReceiver(track, transceivers, start)) unhandled.push_back(track);
  }
  SDPSemantics semantics;
  {
    std::shared_lock lk(mu);
    semantics = configuration.SDPSemantics;
  }
  const bool planB = semantics == SDPSemantics::kPlanB ||
                     (semantics == SDPSemantics::kUnifiedPlanWithFallback &&
                      descriptionIsPlanB(&remote, &log));
  if (!planB) return;
  for (const trackDetails& track : unhandled) {
    RTPTransceiverInit init;
    init.Direction = RTPTransceiverDirection::kSendrecv;
    auto t = AddTransceiverFromKind(track.kind, {init});
    if (!t) {
      log.Warnf("Could not add transceiver for remote SSRC %d: %s",
                track.ssrcs.empty() ? SSRC{0} : track.ssrcs.front(), t.error());
      continue;
    }
    std::shared_ptr<RTPReceiver> r = (*t)->Receiver();
    if (!r) continue;
    configureReceiver(track, r);
    startReceiver(track, r);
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
