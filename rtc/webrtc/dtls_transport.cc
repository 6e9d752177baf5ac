#include "rtc/webrtc/dtls_transport.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/util/util.h"

namespace vantrel::webrtc {

namespace {

bool UsableProfile(uint16_t p) {
  return p == srtp::ProtectionProfileAes128CmHmacSha1_80 ||
         p == srtp::ProtectionProfileNullHmacSha1_80 || p == srtp::ProtectionProfileAeadAes128Gcm ||
         p == srtp::ProtectionProfileAeadAes256Gcm;
}

// A session's read stream as a reader of the interceptor chain; attributes pass through.
class StreamRTPReader final : public interceptor::RTPReader {
 public:
  explicit StreamRTPReader(std::shared_ptr<srtp::ReadStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, interceptor::Attributes&) override {
    return s_->Read(b);
  }

 private:
  std::shared_ptr<srtp::ReadStream> s_;
};

class StreamRTCPReader final : public interceptor::RTCPReader {
 public:
  explicit StreamRTCPReader(std::shared_ptr<srtp::ReadStream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> b, interceptor::Attributes&) override {
    return s_->Read(b);
  }

 private:
  std::shared_ptr<srtp::ReadStream> s_;
};

}  // namespace

DTLSTransport::DTLSTransport(Key, std::shared_ptr<const API> api,
                             std::shared_ptr<DTLSICETransport> ice, std::vector<Certificate> certs)
    : api_(std::move(api)),
      iceTransport(std::move(ice)),
      certificates(std::move(certs)),
      log(api_->settingEngine.LoggerFactory
              ? api_->settingEngine.LoggerFactory->NewLogger("DTLSTransport")
              : base::Logger()) {}

DTLSTransport::~DTLSTransport() = default;

std::shared_ptr<DTLSICETransport> DTLSTransport::ICETransport() const {
  std::shared_lock lk(lock);
  return iceTransport;
}

DTLSTransportState DTLSTransport::State() const {
  std::shared_lock lk(lock);
  return state;
}

std::vector<uint8_t> DTLSTransport::GetRemoteCertificate() const {
  std::lock_guard lk(remote_cert_mu_);
  return remoteCertificate;
}

void DTLSTransport::setInternalOnCloseHandler(std::function<void()> fn) {
  std::unique_lock lk(lock);
  internalOnCloseHandler = std::move(fn);
}

void DTLSTransport::setInternalOnConnectedHandler(std::function<void()> fn) {
  std::unique_lock lk(lock);
  internalOnConnectedHandler = std::move(fn);
}

std::shared_ptr<base::net::DTLSConn> DTLSTransport::conn() const {
  std::shared_lock lk(lock);
  return conn_;
}

uint16_t DTLSTransport::srtpProtectionProfile() const {
  std::shared_lock lk(lock);
  return srtpProtectionProfile_;
}

void DTLSTransport::setStateLocked(DTLSTransportState s) { state = s; }

DTLSRole DTLSTransport::role() const {
  DTLSRole remote;
  std::shared_ptr<DTLSICETransport> ice;
  {
    std::shared_lock lk(lock);
    remote = remoteParameters.Role;
    ice = iceTransport;
  }
  return roleFor(remote, ice ? ice->Role() : ICERole::kUnknown);
}

DTLSRole DTLSTransport::roleFor(DTLSRole remote, ICERole iceRole) const {
  if (remote == DTLSRole::kClient) return DTLSRole::kServer;
  if (remote == DTLSRole::kServer) return DTLSRole::kClient;
  DTLSRole answering = api_->settingEngine.answeringDTLSRole;
  if (answering == DTLSRole::kClient || answering == DTLSRole::kServer) return answering;
  if (iceRole == ICERole::kControlling) return DTLSRole::kServer;
  return DTLSRole::kClient;
}

base::Error DTLSTransport::verifyPeerCertificateFunc(
    const std::vector<std::vector<uint8_t>>& certs) {
  if (certs.empty()) return errNoRemoteCertificate;
  {
    std::lock_guard lk(remote_cert_mu_);
    remoteCertificate = certs[0];
  }
  // The certificates are those OpenSSL parsed from the peer's flight, encoded again: parsing the
  // leaf once more could not fail, and would cost about a fifth of a millisecond of each side's
  // flight (OpenSSL 3 decodes the public key through its decoder framework).
  return validateFingerPrint(certs[0]);
}

base::Error DTLSTransport::validateFingerPrint(const std::vector<uint8_t>& der) const {
  std::vector<DTLSFingerprint> fingerprints;
  {
    std::shared_lock lk(lock);
    fingerprints = remoteParameters.Fingerprints;
  }
  for (const DTLSFingerprint& fp : fingerprints) {
    auto digest = certificateDigest(fp.Algorithm, der);
    if (!digest) return digest.error();
    if (base::text::EqualFold(*digest, fp.Value)) return {};
  }
  return errNoMatchingCertificateFingerprint;
}

base::net::DTLSCoreConfig DTLSTransport::buildConfig(DTLSRole role, const Certificate& cert) {
  const SettingEngine& se = api_->settingEngine;
  base::net::DTLSCoreConfig c;
  c.role = role == DTLSRole::kClient ? base::net::DTLSRole::kClient : base::net::DTLSRole::kServer;
  c.certificate = cert.x509Cert();
  c.private_key = cert.privateKey();
  c.srtp_profiles =
      se.srtpProtectionProfiles.empty() ? defaultSrtpProtectionProfiles : se.srtpProtectionProfiles;
  c.extended_master_secret =
      static_cast<base::net::DTLSExtendedMasterSecret>(se.dtls.extendedMasterSecret);
  // Self-signed certificates: the fingerprint decides, unless chains are asked for.
  c.verify_chain = se.dtls.disableInsecureSkipVerify;
  std::weak_ptr<DTLSTransport> weak = weak_from_this();
  c.check_peer_certificate = [weak](const std::vector<std::vector<uint8_t>>& certs) {
    auto self = weak.lock();
    if (!self) return base::net::kErrClosed;
    return self->verifyPeerCertificateFunc(certs);
  };
  if (se.dtls.retransmissionInterval > base::Duration(0)) {
    c.flight_interval = se.dtls.retransmissionInterval;
  }
  c.cipher_suites = se.dtls.cipherSuites;
  c.curves = se.dtls.ellipticCurves;
  c.key_log = se.dtls.keyLogWriter;
  c.alpn = se.dtls.supportedProtocols;
  if (c.role == base::net::DTLSRole::kClient) {
    c.roots = se.dtls.rootCAs;
  } else {
    c.client_auth = static_cast<base::net::DTLSClientAuth>(se.dtls.clientAuth.value_or(2));
    c.roots = se.dtls.clientCAs;
    c.cookies = !se.dtls.insecureSkipHelloVerify;
  }
  return c;
}

base::Error DTLSTransport::failStart(base::Error err) {
  std::unique_lock lk(lock);
  // A Stop that came meanwhile keeps the transport closed.
  if (state != DTLSTransportState::kClosed) setStateLocked(DTLSTransportState::kFailed);
  return err;
}

void DTLSTransport::Prepare(const DTLSParameters& remote, ICERole iceRole) {
  auto prepared = std::make_shared<PreparedCore>();
  prepared->role = roleFor(remote.Role, iceRole);
  Certificate cert;
  {
    std::unique_lock lk(lock);
    if (state != DTLSTransportState::kNew || prepared_ || certificates.empty()) return;
    prepared_ = prepared;
    cert = certificates.at(0);
  }
  base::net::DTLSCoreConfig config = buildConfig(prepared->role, cert);
  base::Go("dtls prepare", [prepared, config = std::move(config)]() mutable {
    prepared->core = base::net::DTLSCore::New(std::move(config));
    prepared->made.Raise();
  });
}

std::unique_ptr<base::net::DTLSCore> DTLSTransport::takePrepared(DTLSRole role) {
  std::shared_ptr<PreparedCore> prepared;
  {
    std::unique_lock lk(lock);
    prepared = std::move(prepared_);
  }
  if (!prepared || prepared->role != role) return nullptr;
  // Making a core takes well under a millisecond, and ends however it goes.
  prepared->made.Wait();
  if (!prepared->core) return nullptr;  // Start makes one itself, and reports what fails
  return std::move(*prepared->core);
}

base::Error DTLSTransport::Start(const DTLSParameters& remote) {
  std::shared_ptr<DTLSICETransport> ice;
  DTLSRole this_role;
  Certificate cert;
  std::function<void()> on_close;
  {
    std::unique_lock lk(lock);
    if (!iceTransport) return errICEConnectionNotStarted;
    if (state != DTLSTransportState::kNew) {
      return rtcerr::InvalidState(base::Errorf("%w: %s", errInvalidDTLSStart, String(state)));
    }
    ice = iceTransport;
    auto rtp = ice->newEndpoint(mux::MatchSRTP);
    auto rtcp = ice->newEndpoint(mux::MatchSRTCP);
    if (!rtp || !rtcp) {
      if (rtp) (void)rtp->Close();
      if (rtcp) (void)rtcp->Close();
      return errICEConnectionNotStarted;
    }
    srtpEndpoint = std::move(rtp);
    srtcpEndpoint = std::move(rtcp);
    remoteParameters = remote;
    setStateLocked(DTLSTransportState::kConnecting);
    cert = certificates.at(0);
    on_close = internalOnCloseHandler;
  }
  this_role = role();

  auto endpoint = ice->newEndpoint(mux::MatchDTLS);
  if (!endpoint) return failStart(errICEConnectionNotStarted);
  if (on_close) endpoint->SetOnClose(on_close);
  const SettingEngine& se = api_->settingEngine;
  base::net::DTLSConn::Options options;
  options.peer = ice->RemoteAddr().value_or(base::net::AddrPort());
  options.clock = se.Clock;
  options.close_on_peer_close = true;
  std::unique_ptr<base::net::DTLSCore> prepared = takePrepared(this_role);
  auto made = prepared ? base::net::DTLSConn::New(endpoint, std::move(prepared), options)
                       : base::net::DTLSConn::New(endpoint, buildConfig(this_role, cert), options);
  if (!made) {
    endpoint->SetOnClose(nullptr);
    (void)endpoint->Close();
    return failStart(made.error());
  }
  std::shared_ptr<base::net::DTLSConn> conn = *made;

  base::Context ctx = base::Background();
  base::CancelFunc maker_cancel;
  if (se.dtls.connectContextMaker) std::tie(ctx, maker_cancel) = se.dtls.connectContextMaker();
  auto [handshake_ctx, cancel] = base::WithCancel(ctx);
  bool stopped;
  {
    std::unique_lock lk(lock);
    stopped = state == DTLSTransportState::kClosed;
    if (!stopped) {
      handshaking_ = conn;
      cancel_handshake_ = cancel;
    }
  }
  log.Debugf("DTLS handshake started as %s", this_role == DTLSRole::kClient ? "client" : "server");
  base::Error err = stopped ? base::net::kErrClosed : conn->Handshake(handshake_ctx);
  log.Debugf("DTLS handshake ended: %v", err);
  cancel();
  if (maker_cancel) maker_cancel();
  {
    std::unique_lock lk(lock);
    handshaking_.reset();
    cancel_handshake_ = nullptr;
  }
  if (err) {
    endpoint->SetOnClose(nullptr);
    (void)conn->Close();
    return failStart(err);
  }
  if (base::Error err = completeStart(conn)) {
    endpoint->SetOnClose(nullptr);
    (void)conn->Close();
    return err;
  }
  return {};
}

base::Error DTLSTransport::completeStart(const std::shared_ptr<base::net::DTLSConn>& conn) {
  // What the connection knows is read before the transport's lock is taken (lock order).
  const uint16_t profile = conn->SRTPProfile();
  const bool is_client = role() == DTLSRole::kClient;
  base::Result<std::vector<uint8_t>> material = base::Fail(ErrNoSRTPProtectionProfile);
  if (UsableProfile(profile)) {
    auto lengths = srtp::keyLengths(profile);
    material =
        conn->ExportKeyingMaterial(srtp::kExporterLabel, {}, 2 * (lengths->key + lengths->salt));
  }

  std::function<void()> on_connected;
  {
    std::unique_lock lk(lock);
    if (state != DTLSTransportState::kConnecting) return base::net::kErrClosed;  // stopped
    if (!UsableProfile(profile)) {
      setStateLocked(DTLSTransportState::kFailed);
      return ErrNoSRTPProtectionProfile;
    }
    srtpProtectionProfile_ = profile;
    conn_ = conn;
    setStateLocked(DTLSTransportState::kConnected);
    on_connected = internalOnConnectedHandler;
  }
  // What runs over the connection itself (the data channels' association) starts now rather
  // than after the SRTP sessions, which take a while to start and which it does not need.
  if (on_connected) on_connected();

  base::Error err;
  if (!material) {
    err = base::Errorf("%w: %v", errDtlsKeyExtractionFailed, material.error());
  } else if (auto keys = srtp::SplitKeyingMaterial(*material, profile, is_client); !keys) {
    err = base::Errorf("%w: %v", errDtlsKeyExtractionFailed, keys.error());
  } else {
    srtp::Config config;
    config.Profile = profile;
    config.Keys = std::move(*keys);
    config.ReplayWindow = api_->settingEngine.replayProtection.SRTP;
    config.LoggerFactory = api_->settingEngine.LoggerFactory;
    bool wanted;
    {
      std::unique_lock lk(lock);
      srtpConfig = std::move(config);
      wanted = srtpWanted;
    }
    if (wanted) err = startWantedSRTP();
  }
  // The connection is closed on the way out, so the transport cannot stay connected.
  if (err) {
    std::unique_lock lk(lock);
    if (state == DTLSTransportState::kConnected) setStateLocked(DTLSTransportState::kFailed);
  }
  return err;
}

base::Error DTLSTransport::WantSRTP() {
  // libsrtp's own start takes a while: it begins now, beside the handshake if that still runs.
  srtp::PrepareLibrary();
  {
    std::unique_lock lk(lock);
    if (srtpWanted) return {};
    srtpWanted = true;
    if (!srtpConfig) return {};  // the handshake starts them
  }
  base::Error err = startWantedSRTP();
  if (err && !base::Is(err, base::net::kErrClosed)) {
    std::unique_lock lk(lock);
    if (state == DTLSTransportState::kConnected) setStateLocked(DTLSTransportState::kFailed);
  }
  return err;
}

base::Error DTLSTransport::startWantedSRTP() {
  std::optional<srtp::Config> config;
  {
    std::unique_lock lk(lock);
    config = std::exchange(srtpConfig, std::nullopt);
  }
  if (!config) return {};
  return startSRTP(*config);
}

base::Error DTLSTransport::startSRTP(const srtp::Config& config) {
  std::shared_ptr<mux::Endpoint> rtp_endpoint, rtcp_endpoint;
  {
    std::shared_lock lk(lock);
    if (state != DTLSTransportState::kConnected) return base::net::kErrClosed;  // stopped
    rtp_endpoint = srtpEndpoint;
    rtcp_endpoint = srtcpEndpoint;
  }
  log.Debugf("starting SRTP sessions");
  auto rtp = srtp::Session::New(false, rtp_endpoint, config);
  if (!rtp) return base::Errorf("%w: %v", errFailedToStartSRTP, rtp.error());
  auto rtcp = srtp::Session::New(true, rtcp_endpoint, config);
  if (!rtcp) {
    (void)(*rtp)->Close();
    return base::Errorf("%w: %v", errFailedToStartSRTCP, rtcp.error());
  }
  {
    // A Stop that came while the sessions started has closed their endpoints and found no
    // sessions to close: they are closed here instead.
    std::unique_lock lk(lock);
    if (state == DTLSTransportState::kConnected) {
      srtpSession.store(*rtp);
      srtcpSession.store(*rtcp);
      srtpReady.Raise();
      log.Debugf("SRTP sessions started");
      return {};
    }
  }
  (void)(*rtp)->Close();
  (void)(*rtcp)->Close();
  return base::net::kErrClosed;
}

base::Error DTLSTransport::Stop() {
  std::vector<base::Error> errs;
  std::shared_ptr<srtp::Session> rtp = srtpSession.exchange(nullptr);
  std::shared_ptr<srtp::Session> rtcp = srtcpSession.exchange(nullptr);
  std::vector<std::pair<std::shared_ptr<srtp::ReadStream>, std::shared_ptr<srtp::ReadStream>>>
      simulcast;
  std::shared_ptr<base::net::DTLSConn> conn, handshaking;
  std::shared_ptr<mux::Endpoint> rtp_endpoint, rtcp_endpoint;
  base::CancelFunc cancel;
  {
    std::unique_lock lk(lock);
    simulcast.swap(simulcastStreams);
    conn = conn_;
    handshaking = handshaking_;
    cancel = cancel_handshake_;
    prepared_.reset();
    rtp_endpoint = std::move(srtpEndpoint);
    rtcp_endpoint = std::move(srtcpEndpoint);
    // From here Start sees the transport closed and runs no handshake.
    setStateLocked(DTLSTransportState::kClosed);
  }
  // Nothing below runs under the lock: closing waits for tasks that may take it.
  if (cancel) cancel();
  if (rtp) errs.push_back(rtp->Close());
  if (rtcp) errs.push_back(rtcp->Close());
  for (auto& [a, b] : simulcast) {
    errs.push_back(a->Close());
    errs.push_back(b->Close());
  }
  // Endpoints that never got their session.
  if (!rtp && rtp_endpoint) (void)rtp_endpoint->Close();
  if (!rtcp && rtcp_endpoint) (void)rtcp_endpoint->Close();
  if (handshaking) (void)handshaking->Close();
  if (conn) {
    base::Error err = conn->Close();
    if (err && !base::Is(err, base::net::kErrClosed)) errs.push_back(err);
  }
  return util::FlattenErrs(errs);
}

base::Result<std::shared_ptr<srtp::Session>> DTLSTransport::getSRTPSession() const {
  if (auto s = srtpSession.load()) return s;
  return base::Fail(errDtlsTransportNotStarted);
}

base::Result<std::shared_ptr<srtp::Session>> DTLSTransport::getSRTCPSession() const {
  if (auto s = srtcpSession.load()) return s;
  return base::Fail(errDtlsTransportNotStarted);
}

base::Result<size_t> DTLSTransport::WriteRTCP(
    const std::vector<std::shared_ptr<rtcp::Packet>>& packets) {
  auto raw = rtcp::Marshal(packets);
  if (!raw) return base::Fail(raw.error());
  auto session = getSRTCPSession();
  if (!session) return base::Fail(session.error());
  return (*session)->Write(*raw);
}

base::Result<streamsForSSRCResult> DTLSTransport::streamsForSSRC(
    uint32_t ssrc, const interceptor::StreamInfo& info) {
  auto out = bindStreams(ssrc, info, false);
  if (!out) return base::Fail(out.error());
  return std::move(**out);
}

base::Result<std::optional<streamsForSSRCResult>> DTLSTransport::probeStreamsForSSRC(
    uint32_t ssrc, const interceptor::StreamInfo& info) {
  return bindStreams(ssrc, info, true);
}

base::Result<std::optional<streamsForSSRCResult>> DTLSTransport::bindStreams(
    uint32_t ssrc, const interceptor::StreamInfo& info, bool onlyUnbound) {
  auto rtp_session = getSRTPSession();
  if (!rtp_session) return base::Fail(rtp_session.error());
  streamsForSSRCResult out;
  {
    std::lock_guard bl(bindMu_);
    if (onlyUnbound) {
      if (auto it = boundReaders_.find(ssrc); it != boundReaders_.end() && !it->second.expired()) {
        return std::optional<streamsForSSRCResult>();
      }
    }
    auto rtp = (*rtp_session)->OpenReadStream(ssrc);
    if (!rtp) return base::Fail(rtp.error());
    out.rtpReadStream = *rtp;
    out.rtpInterceptor =
        api_->interceptor->BindRemoteStream(info, std::make_shared<StreamRTPReader>(*rtp));
    boundReaders_[ssrc] = out.rtpInterceptor;
  }
  auto rtcp_session = getSRTCPSession();
  if (!rtcp_session) return base::Fail(rtcp_session.error());
  auto rtcp = (*rtcp_session)->OpenReadStream(ssrc);
  if (!rtcp) return base::Fail(rtcp.error());
  out.rtcpReadStream = *rtcp;
  out.rtcpInterceptor =
      api_->interceptor->BindRTCPReader(std::make_shared<StreamRTCPReader>(*rtcp));
  return std::optional<streamsForSSRCResult>(std::move(out));
}

bool DTLSTransport::boundTo(uint32_t ssrc,
                            const std::shared_ptr<interceptor::RTPReader>& reader) const {
  std::lock_guard bl(bindMu_);
  auto it = boundReaders_.find(ssrc);
  return reader && it != boundReaders_.end() && it->second.lock() == reader;
}

bool DTLSTransport::unbindStream(const interceptor::StreamInfo& info,
                                 const std::shared_ptr<interceptor::RTPReader>& reader) {
  std::lock_guard bl(bindMu_);
  auto it = boundReaders_.find(info.SSRC);
  if (!reader || it == boundReaders_.end() || it->second.lock() != reader) return false;
  boundReaders_.erase(it);
  api_->interceptor->UnbindRemoteStream(info);
  return true;
}

void DTLSTransport::storeSimulcastStream(std::shared_ptr<srtp::ReadStream> rtp,
                                         std::shared_ptr<srtp::ReadStream> rtcp) {
  std::unique_lock lk(lock);
  simulcastStreams.emplace_back(std::move(rtp), std::move(rtcp));
}

DTLSRole dtlsRoleFromSDP(const sdp::SessionDescription* sd) {
  if (sd == nullptr) return DTLSRole::kAuto;
  for (const auto& media : sd->media) {
    for (const auto& attr : media.attributes) {
      if (attr.key != "setup") continue;
      if (attr.value == "active") return DTLSRole::kClient;
      if (attr.value == "passive") return DTLSRole::kServer;
      return DTLSRole::kAuto;
    }
  }
  return DTLSRole::kAuto;
}

}  // namespace vantrel::webrtc
