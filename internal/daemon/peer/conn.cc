#include "internal/daemon/peer/conn.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/peer/log_bridge.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/configuration.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/ice_transport.h"
#include "rtc/webrtc/sctp_transport.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::peer {

namespace {

constexpr uint32_t kDefaultRecvBuf = 4194304;

// A decimal number that fits in 32 bits; nothing else counts.
std::optional<uint32_t> envUnsigned(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

// The Conn the remote-address filter reports to, once New has made it.
struct publishedConn {
  std::mutex mu;
  std::weak_ptr<Conn> conn;  // guarded by mu
  std::shared_ptr<Conn> get() {
    std::lock_guard lock(mu);
    return conn.lock();
  }
};

// Wraps fn so that a call made once the gate has shut does nothing and returns `closed`.
template <typename R, typename... A>
std::function<R(A...)> gated(const std::shared_ptr<callGate>& gate, std::function<R(A...)> fn,
                             R closed = R()) {
  if (!fn) return fn;
  return [gate, fn = std::move(fn), closed](A... args) -> R {
    callGate::Pass pass(*gate);
    if (!pass) return closed;
    return fn(std::forward<A>(args)...);
  };
}
template <typename... A>
std::function<void(A...)> gated(const std::shared_ptr<callGate>& gate,
                                std::function<void(A...)> fn) {
  if (!fn) return fn;
  return [gate, fn = std::move(fn)](A... args) {
    callGate::Pass pass(*gate);
    if (pass) fn(std::forward<A>(args)...);
  };
}

}  // namespace

callGate::Pass::Pass(callGate& g) : gate_(g) {
  std::lock_guard lock(g.mu_);
  open_ = !g.shut_;
  if (open_) ++g.inFlight_;
}

callGate::Pass::~Pass() {
  if (!open_) return;
  std::lock_guard lock(gate_.mu_);
  if (--gate_.inFlight_ == 0) gate_.drained_.notify_all();
}

void callGate::shut() {
  std::unique_lock lock(mu_);
  shut_ = true;
  drained_.wait(lock, [this] { return inFlight_ == 0; });
}

base::Result<webrtc::X509Certificate> ownCertificate(const identity::Identity& id) {
  const std::string& der = id.certificate;
  if (id.parsed) {
    // Encoding a parsed certificate copies the bytes it was parsed from.
    unsigned char* encoded = nullptr;
    const int n = i2d_X509(id.parsed.get(), &encoded);
    const bool same = n >= 0 && static_cast<size_t>(n) == der.size() &&
                      std::memcmp(encoded, der.data(), der.size()) == 0;
    OPENSSL_free(encoded);
    if (same) return id.parsed;
  }
  return webrtc::ParseCertificate(
      std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

std::optional<base::Duration> relayWaitFor(base::Duration configured) {
  if (configured < base::Duration::zero()) return std::nullopt;
  if (configured == base::Duration::zero()) return relayAcceptanceWait;
  return configured;
}

void applySCTPEnvironment(webrtc::SettingEngine& se) {
  if (auto v = envUnsigned("VANTREL_SCTP_MIN_CWND"); v && *v > 0) se.SetSCTPMinCwnd(*v);
  if (auto v = envUnsigned("VANTREL_SCTP_CA_STEP"); v && *v > 0) se.SetSCTPCwndCAStep(*v);
  const char* lt = std::getenv("VANTREL_SCTP_LOSS_TOLERANT");
  se.SetSCTPLossTolerant(lt == nullptr || std::string_view(lt) != "0");
  const char* cc = std::getenv("VANTREL_SCTP_CC");
  se.SetSCTPCongestionControl(cc != nullptr && *cc != '\0' ? cc : "bbr");
  const char* hol = std::getenv("VANTREL_SCTP_HOL_DUP");
  se.SetSCTPHOLDuplicate(hol != nullptr && std::string_view(hol) == "1");
  auto buf = envUnsigned("VANTREL_SCTP_RECV_BUF");
  se.SetSCTPMaxReceiveBufferSize(buf && *buf > 0 ? *buf : kDefaultRecvBuf);
  if (auto v = envUnsigned("VANTREL_SCTP_RTO_MIN_MS"); v && *v > 0) {
    se.SetSCTPRTOMin(std::chrono::milliseconds(*v));
  }
}

std::vector<std::string> InterfacesToUse(const std::vector<std::string>& told,
                                         const base::Result<std::vector<stdnet::Interface>>& have) {
  if (told.empty()) return {};
  if (!have) return told;
  std::vector<std::string> out;
  for (const auto& name : told) {
    if (std::ranges::any_of(*have, [&](const stdnet::Interface& i) { return i.name == name; })) {
      out.push_back(name);
    }
  }
  return out;
}

bool keepInterface(const std::string& name, const std::vector<std::string>& patterns,
                   const std::function<std::vector<std::string>()>& inUse,
                   const stdnet::Platform& platform) {
  if (excludes(patterns, name)) return false;
  if (inUse) {
    auto have = interfacesNow(platform);
    auto use = InterfacesToUse(inUse(), have);
    if (!use.empty()) return std::ranges::find(use, name) != use.end();
  }
  return true;
}

ice::InterfaceFilter interfaceFilter(std::vector<std::string> patterns,
                                     std::function<std::vector<std::string>()> inUse,
                                     stdnet::Platform platform) {
  if (patterns.empty() && !inUse) return {};
  return [patterns = std::move(patterns), inUse = std::move(inUse), platform = std::move(platform)](
             const std::string& name) { return keepInterface(name, patterns, inUse, platform); };
}

ice::IPFilter refusePrivate(ice::IPFilter next) {
  return [next = std::move(next)](std::span<const uint8_t> raw) {
    const auto ip = ipFromBytes(raw);
    if (ip.IsValid() && (ip.IsPrivate() || ip.IsLoopback())) return false;
    return next(raw);
  };
}

Conn::~Conn() = default;

void Conn::emit(std::string kind, std::string detail) const {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = cfg_.PeerID;
  e.detail = std::move(detail);
  event::Send(cfg_.Events, e);
}

base::Result<std::shared_ptr<Conn>> Conn::New(const Config& config) {
  Config cfg = config;
  // What the connection calls out to stops at its teardown: nothing it started, nor the stack's
  // own threads, reaches the owner's callbacks once TornDown is raised.
  auto gate = std::make_shared<callGate>();
  cfg.Send = gated(gate, std::move(cfg.Send),
                   base::Error(base::NewError("the connection to the peer is closed")));
  cfg.Events = gated(gate, std::move(cfg.Events));
  cfg.OnRemoteReflexive = gated(gate, std::move(cfg.OnRemoteReflexive));
  cfg.OnRemoteDiscovered = gated(gate, std::move(cfg.OnRemoteDiscovered));
  cfg.OnPathSettled = gated(gate, std::move(cfg.OnPathSettled));
  cfg.OnRouteDead = gated(gate, std::move(cfg.OnRouteDead));
  cfg.OnRouteAlive = gated(gate, std::move(cfg.OnRouteAlive));
  cfg.OnRouteWalked = gated(gate, std::move(cfg.OnRouteWalked));
  const auto say = [&](std::string kind, std::string detail = {}) {
    event::Event e;
    e.kind = std::move(kind);
    e.peer_id = cfg.PeerID;
    e.detail = std::move(detail);
    event::Send(cfg.Events, e);
  };

  if (cfg.ExpectedFingerprint.empty()) {
    return base::Fail(
        base::NewError("no expected fingerprint for the peer; refusing to connect unverified"));
  }

  auto x509 = ownCertificate(cfg.Identity);
  if (!x509) return base::Fail(base::Errorf("parse own certificate: %w", x509.error()));
  if (!cfg.Identity.private_key) {
    return base::Fail(base::Errorf("parse own certificate: %w",
                                   base::NewError("the identity has no private key")));
  }
  EVP_PKEY* raw = cfg.Identity.private_key->get();
  EVP_PKEY_up_ref(raw);
  webrtc::PrivateKey key(raw, EVP_PKEY_free);
  auto cert = webrtc::Certificate::CertificateFromX509(std::move(key), *x509);

  std::shared_ptr<stdnet::Net> netw = cfg.Net;
  if (!netw) {
    auto n = stdnet::Net::New();
    if (!n) return base::Fail(base::Errorf("read this machine's interfaces: %w", n.error()));
    netw = *n;
  }

  webrtc::SettingEngine se;
  se.SetNet(netw);
  se.LoggerFactory = brantleLogs(cfg.Events, cfg.PeerID);
  auto loop = std::make_shared<loopGuard>(cfg.Events, cfg.PeerID);
  auto published = std::make_shared<publishedConn>();
  ice::IPFilter remoteFilter = [loop, published](std::span<const uint8_t> ip) {
    const bool keep = loop->keep(ip);
    if (keep) {
      if (auto c = published->get()) c->heardFrom(ip);
    }
    return keep;
  };
  se.DetachDataChannels();
  se.SetSCTPRTOMax(sctpRTOMax);
  applySCTPEnvironment(se);
  se.SetDTLSCipherSuites({dtlsCipherSuites.begin(), dtlsCipherSuites.end()});
  if (auto wait = relayWaitFor(cfg.RelayWait)) se.SetRelayAcceptanceMinWait(*wait);
  if (cfg.MaxBindingRequests > 0) se.SetICEMaxBindingRequests(cfg.MaxBindingRequests);

  if (cfg.Renominate) {
    if (base::Error err = se.SetICERenomination()) {
      return base::Fail(base::Errorf("enable ICE renomination: %w", err));
    }
    say("ice.renomination_on", "automatic");
  }
  if (base::Error err = se.SetICERenomination({webrtc::WithManualRenomination()})) {
    return base::Fail(base::Errorf("enable manual ICE renomination: %w", err));
  }
  say("ice.renomination_on", "manual");

  se.SetICEMulticastDNSMode(ice::MulticastDNSMode::kDisabled);

  ice::InterfaceFilter ifaceFilter = interfaceFilter(cfg.ExcludeInterfaces, cfg.InterfacesInUse);
  if (ifaceFilter) {
    se.SetInterfaceFilter(ifaceFilter);
    if (!cfg.ExcludeInterfaces.empty()) say("ice.excluded", join(cfg.ExcludeInterfaces, ", "));
    if (cfg.InterfacesInUse) {
      auto have = interfacesNow();
      auto told = cfg.InterfacesInUse();
      auto use = InterfacesToUse(told, have);
      if (!use.empty()) {
        std::string detail = join(use, ", ");
        if (!have) detail += base::Sprintf(" (trusted unchecked: %s)", have.error().Message());
        say("ice.interfaces_in_use", detail);
      } else {
        say("ice.interfaces_in_use",
            base::Sprintf("narrowing nothing — told %d name(s) %q, this machine lists %d "
                          "interface(s) (%s)",
                          told.size(), join(told, ","), have ? have->size() : size_t{0},
                          have ? std::string("<nil>") : have.error().Message()));
      }
    }
  }

  if (cfg.DropPrivateRemoteCandidates) {
    remoteFilter = refusePrivate(std::move(remoteFilter));
    say("ice.private_dropped");
  }
  se.SetRemoteIPFilter(remoteFilter);

  webrtc::Configuration pcCfg;
  if (!cfg.STUNURL.empty()) pcCfg.ICEServers.push_back(webrtc::ICEServer{.URLs = {cfg.STUNURL}});
  if (cfg.RelayServer) pcCfg.ICEServers.push_back(*cfg.RelayServer);
  if (cfg.ForceRelay) {
    say("ice.force_relay");
    pcCfg.ICETransportPolicy = webrtc::ICETransportPolicy::kRelay;
  }
  pcCfg.Certificates.push_back(cert);

  auto api = webrtc::NewAPI({webrtc::WithSettingEngine(std::move(se))});
  auto pc = api->NewPeerConnection(pcCfg);
  if (!pc) return base::Fail(base::Errorf("create peer connection: %w", pc.error()));

  auto c = std::make_shared<Conn>(Key{});
  c->pc_ = *pc;
  c->cfg_ = std::move(cfg);
  c->netw_ = std::move(netw);
  c->keepInterface_ = std::move(ifaceFilter);
  c->loop_ = std::move(loop);
  c->gate_ = std::move(gate);
  c->bindRouteExchange();
  c->diagBorn_ = c->clock().Now();
  {
    std::lock_guard lock(published->mu);
    published->conn = c;
  }

  if (c->cfg_.Diag) c->diagStartSampler();

  std::weak_ptr<Conn> weak = c;
  c->pc_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> ch) {
    if (auto self = weak.lock()) self->onDataChannel(ch);
  });
  c->pc_->OnConnectionStateChange([weak](webrtc::PeerConnectionState s) {
    if (auto self = weak.lock()) self->onConnectionState(s);
  });
  c->beginGather();
  c->pc_->OnICECandidate([weak](const webrtc::ICECandidate* cand) {
    if (auto self = weak.lock()) self->onLocalCandidate(cand);
  });
  c->pc_->OnICEConnectionStateChange([weak](webrtc::ICEConnectionState s) {
    if (auto self = weak.lock()) self->onICEState(s);
  });
  if (auto ice = c->iceTransport()) {
    ice->OnSelectedCandidatePairChange([weak](const webrtc::ICECandidatePair&) {
      if (auto self = weak.lock()) self->onSelectedPairChange();
    });
  }
  return c;
}

void Conn::onConnectionState(webrtc::PeerConnectionState s) {
  if (s == webrtc::PeerConnectionState::kClosed ||
      (s == webrtc::PeerConnectionState::kFailed && !everConnected_.load())) {
    markClosed();
  }
}

void Conn::markClosed() {
  diagFinish();
  closed_->Raise();
  diagStopSampler();
  closedHooks_.Run();
  cancelPathRepair();
}

void Conn::OnClosed(std::function<void()> fn) {
  closedHooks_.Add([fn = std::move(fn)]() mutable { base::Go("peer closed", std::move(fn)); });
}

base::Error Conn::Close() {
  diagEnd("closed");
  diagClosingHere_.store(true);
  markClosed();
  std::call_once(teardownOnce_, [this] {
    base::Go("peer teardown", [pc = pc_, torn = tornDown_, gate = gate_, reports = pathReports_] {
      // A path report under way reads the connection's statistics; it finishes before the close
      // (for a moment at most: a stuck one is not waited for).
      auto reported = std::make_shared<base::Signal>();
      base::Go("peer path reports", [reports, reported] {
        reports->Wait();
        reported->Raise();
      });
      (void)reported->WaitFor(std::chrono::seconds(2));
      (void)pc->Close();
      // Timers, tasks and the stack's threads may still be on their way to a callback: those
      // already in one finish first, later ones find the gate shut.
      gate->shut();
      torn->Raise();
    });
  });
  return {};
}

Conn::StatePair Conn::States() const { return {pc_->ICEConnectionState(), pc_->ConnectionState()}; }

std::shared_ptr<webrtc::DataChannel> Conn::DataChannel() const {
  std::lock_guard lock(mu_);
  return dc_;
}

bool Conn::Repairing() const {
  std::lock_guard lock(walkMu_);
  return walkDone_ != nullptr;
}

bool Conn::Reconnecting() const {
  return Repairing() ||
         (routeLost_.load() &&
          iceState_.load() != static_cast<int32_t>(webrtc::ICEConnectionState::kFailed));
}

bool Conn::RouteIsDead() const {
  return iceState_.load() == static_cast<int32_t>(webrtc::ICEConnectionState::kFailed) &&
         everConnected_.load();
}

bool Conn::RouteIsUsable() const {
  const auto s = iceState_.load();
  return (s == static_cast<int32_t>(webrtc::ICEConnectionState::kConnected) ||
          s == static_cast<int32_t>(webrtc::ICEConnectionState::kCompleted)) &&
         pc_->SignalingState() == webrtc::SignalingState::kStable;
}

void Conn::announceReflexive(std::string_view candidate) {
  auto c = ice::UnmarshalCandidate(candidate);
  if (!c || (*c)->Type() != ice::CandidateType::kServerReflexive) return;
  auto ip = base::net::IP::Parse((*c)->Address());
  if (!ip) return;
  remotePublic_.add(*ip);
  if (cfg_.OnRemoteReflexive) cfg_.OnRemoteReflexive(*ip);
}

void Conn::takeRemoteGeneration(std::string_view sdp) {
  const std::string gen = iceGeneration(sdp);
  bool differs = false;
  {
    std::lock_guard lock(mu_);
    differs = gen != remoteGen_;
    remoteGen_ = gen;
  }
  if (differs) remotePublic_.reset();
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = base::text::TrimSpace(sdp.substr(start, end - start));
    if (line.starts_with("a=candidate:")) announceReflexive(line.substr(2));
    start = end + 1;
  }
}

void Conn::heardFrom(std::span<const uint8_t> raw) {
  if (raw.size() != 4 && raw.size() != 16) return;
  const auto ip = ipFromBytes(raw);
  if (!publicV4(ip)) return;
  if (!remotePublic_.add(ip)) return;
  if (cfg_.OnRemoteDiscovered) {
    base::Go("peer discovered", [fn = cfg_.OnRemoteDiscovered, ip] { fn(ip); });
  }
}

std::optional<base::net::IP> Conn::RemoteReflexive() {
  const auto report = pc_->GetStats();
  for (const auto& [id, s] : report) {
    auto pair = std::dynamic_pointer_cast<const webrtc::ICECandidatePairStats>(s);
    if (!pair || pair->State != "succeeded" || !pair->Nominated) continue;
    auto it = report.find(pair->RemoteCandidateID);
    if (it == report.end()) return std::nullopt;
    auto cand = std::dynamic_pointer_cast<const webrtc::ICECandidateStats>(it->second);
    if (!cand) return std::nullopt;
    const auto t = static_cast<webrtc::ICECandidateType>(cand->CandidateType);
    if (t != webrtc::ICECandidateType::kSrflx && t != webrtc::ICECandidateType::kPrflx) {
      return std::nullopt;
    }
    auto ip = base::net::IP::Parse(cand->IP);
    if (!ip) return std::nullopt;
    return *ip;
  }
  return std::nullopt;
}

std::vector<base::net::IP> Conn::Reflexives() {
  auto out = remotePublic_.list();
  if (auto r = RemoteReflexive(); r && std::ranges::find(out, *r) == out.end()) {
    out.push_back(*r);
  }
  return out;
}

}  // namespace vantrel::peer
