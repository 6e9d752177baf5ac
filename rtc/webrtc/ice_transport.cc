#include "rtc/webrtc/ice_transport.h"

#include "base/format.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/ice_conn.h"
#include "rtc/webrtc/util/util.h"

namespace vantrel::webrtc {

std::shared_ptr<ICETransport> NewICETransport(std::shared_ptr<ICEGatherer> gatherer,
                                              std::shared_ptr<base::LoggerFactory> factory) {
  return std::make_shared<ICETransport>(ICETransport::Key(), std::move(gatherer),
                                        std::move(factory));
}

ICETransport::ICETransport(Key, std::shared_ptr<ICEGatherer> gatherer,
                           std::shared_ptr<base::LoggerFactory> factory)
    : gatherer_(std::move(gatherer)),
      loggerFactory(std::move(factory)),
      log(loggerFactory ? loggerFactory->NewLogger("ortc") : base::Logger()) {}

ICETransport::~ICETransport() = default;

std::shared_ptr<ICEGatherer> ICETransport::gatherer() const {
  std::shared_lock lk(lock);
  return gatherer_;
}

base::Error ICETransport::ensureGatherer() {
  std::shared_lock lk(lock);
  return ensureGathererLocked();
}

base::Error ICETransport::ensureGathererLocked() {
  if (!gatherer_) return errICEGathererNotStarted;
  if (!gatherer_->getAgent()) return gatherer_->createAgent();
  return {};
}

base::Error ICETransport::Start(std::shared_ptr<ICEGatherer> gatherer,
                                const ICEParameters& params, std::optional<ICERole> role) {
  return StartContext(base::Background(), std::move(gatherer), params, role);
}

base::Error ICETransport::StartContext(const base::Context& ctx,
                                       std::shared_ptr<ICEGatherer> gatherer,
                                       const ICEParameters& params, std::optional<ICERole> r) {
  std::unique_lock lk(lock);
  if (State() != ICETransportState::kNew) return errICETransportNotInNew;
  if (gatherer) gatherer_ = std::move(gatherer);
  if (base::Error err = ensureGathererLocked()) return err;
  std::shared_ptr<ice::Agent> agent = gatherer_ ? gatherer_->getAgent() : nullptr;
  if (!agent) return base::Errorf("%w: unable to start ICETransport", errICEAgentNotExist);

  std::weak_ptr<ICETransport> weak = weak_from_this();
  agent->OnConnectionStateChange([weak](ice::ConnectionState s) {
    auto self = weak.lock();
    if (!self) return;
    const int v = static_cast<int>(s);
    const ICETransportState mapped =
        v >= 1 && v <= 7 ? static_cast<ICETransportState>(v) : ICETransportState::kUnknown;
    // A change the agent reports late, after Stop, does not bring a closed transport back.
    ICETransportState was = self->state.load();
    do {
      if (was == ICETransportState::kClosed && mapped != ICETransportState::kClosed) return;
    } while (!self->state.compare_exchange_weak(was, mapped));
    if (auto h = self->onConnectionStateChangeHandler.load(); h && *h) (*h)(mapped);
    if (auto h = self->internalOnConnectionStateChangeHandler.load(); h && *h) (*h)(mapped);
  });
  agent->OnSelectedCandidatePairChange([weak](const ice::CandidatePtr& l,
                                              const ice::CandidatePtr& rm) {
    auto self = weak.lock();
    if (!self) return;
    auto local = newICECandidateFromICE(*l, "", 0);
    auto remote = newICECandidateFromICE(*rm, "", 0);
    if (!local || !remote) {
      self->log.Warnf("%s: %s", errICECandiatesCoversionFailed.Message(),
                      (!local ? local.error() : remote.error()).Message());
      return;
    }
    if (auto h = self->onSelectedCandidatePairChangeHandler.load(); h && *h) {
      (*h)(NewICECandidatePair(&*local, &*remote));
    }
  });

  role = r.value_or(ICERole::kControlled);
  auto [derived, cancel] = base::WithCancel(ctx);
  ctxCancel = cancel;
  const ICERole chosen = role;
  lk.unlock();

  base::Result<std::shared_ptr<ice::Conn>> connected = base::Fail(errICERoleUnknown);
  if (chosen == ICERole::kControlling) {
    connected = agent->Dial(derived, params.UsernameFragment, params.Password);
  } else if (chosen == ICERole::kControlled) {
    connected = agent->Accept(derived, params.UsernameFragment, params.Password);
  }

  lk.lock();
  if (!connected) {
    if (ctx.Err()) {
      lk.unlock();
      (void)stop(false);
      return ctx.Err();
    }
    cancel();
    ctxCancel = nullptr;
    return connected.error();
  }
  if (State() == ICETransportState::kClosed) return errICETransportClosed;
  conn = *connected;
  mux::Config config;
  config.Conn = std::make_shared<iceConn>(conn);
  config.BufferSize = gatherer_ ? gatherer_->receiveMTU() : SettingEngine::kDefaultReceiveMTU;
  config.LoggerFactory = loggerFactory;
  mux_ = mux::NewMux(std::move(config));
  return {};
}

base::Error ICETransport::Stop() { return stop(false); }
base::Error ICETransport::GracefulStop() { return stop(true); }

base::Error ICETransport::stop(bool graceful) {
  std::shared_ptr<mux::Mux> m;
  std::shared_ptr<ICEGatherer> g;
  {
    std::unique_lock lk(lock);
    state.store(ICETransportState::kClosed);
    if (ctxCancel) ctxCancel();
    m = mux_;
    g = gatherer_;
  }
  if (m) {
    std::vector<base::Error> errs;
    if (graceful && g) errs.push_back(g->GracefulClose());
    errs.push_back(m->Close());
    return util::FlattenErrs(errs);
  }
  if (g) return graceful ? g->GracefulClose() : g->Close();
  return {};
}

base::Error ICETransport::restart() {
  std::unique_lock lk(lock);
  std::shared_ptr<ice::Agent> agent = gatherer_ ? gatherer_->getAgent() : nullptr;
  if (!agent) return base::Errorf("%w: unable to restart ICETransport", errICEAgentNotExist);
  const SettingEngine& se = gatherer_->settingEngine();
  if (base::Error err = agent->Restart(se.candidates.UsernameFragment, se.candidates.Password)) {
    return err;
  }
  return gatherer_->Gather();
}

ICERole ICETransport::Role() const {
  std::shared_lock lk(lock);
  return role;
}

ICETransportState ICETransport::State() const { return state.load(); }

void ICETransport::OnSelectedCandidatePairChange(
    std::function<void(const ICECandidatePair&)> handler) {
  onSelectedCandidatePairChangeHandler.store(
      std::make_shared<const std::function<void(const ICECandidatePair&)>>(std::move(handler)));
}

void ICETransport::setInternalOnConnectionStateChangeHandler(
    std::function<void(ICETransportState)> handler) {
  internalOnConnectionStateChangeHandler.store(
      std::make_shared<const std::function<void(ICETransportState)>>(std::move(handler)));
}

void ICETransport::setOnConnectionStateChangeHandler(
    std::function<void(ICETransportState)> handler) {
  onConnectionStateChangeHandler.store(
      std::make_shared<const std::function<void(ICETransportState)>>(std::move(handler)));
}

base::Error ICETransport::AddRemoteCandidate(const ICECandidate* candidate) {
  std::shared_lock lk(lock);
  if (base::Error err = ensureGathererLocked()) return err;
  ice::CandidatePtr c;
  if (candidate != nullptr) {
    auto converted = candidate->ToICE();
    if (!converted) return converted.error();
    c = *converted;
  }
  std::shared_ptr<ice::Agent> agent = gatherer_ ? gatherer_->getAgent() : nullptr;
  if (!agent) return base::Errorf("%w: unable to add remote candidates", errICEAgentNotExist);
  return agent->AddRemoteCandidate(c);
}

base::Result<std::vector<ICECandidate>> ICETransport::GetRemoteCandidates() {
  std::shared_ptr<ICEGatherer> g = gatherer();
  std::shared_ptr<ice::Agent> agent = g ? g->getAgent() : nullptr;
  if (!agent) return base::Fail(errICEAgentNotExist);
  auto list = agent->GetRemoteCandidates();
  if (!list) return base::Fail(list.error());
  return newICECandidatesFromICE(*list, "", 0);
}

base::Result<std::vector<ICECandidate>> ICETransport::GetLocalCandidates() {
  std::shared_ptr<ICEGatherer> g = gatherer();
  if (!g) return base::Fail(errICEGathererNotStarted);
  return g->GetLocalCandidates();
}

std::pair<ICECandidatePairStats, bool> ICETransport::GetSelectedCandidatePairStats() {
  std::shared_ptr<ICEGatherer> g = gatherer();
  if (!g) return {};
  return g->getSelectedCandidatePairStats();
}

base::Error ICETransport::RenominateCandidatePair(const ICECandidate& local,
                                                  const ICECandidate& remote) {
  std::shared_ptr<ICEGatherer> g = gatherer();
  std::shared_ptr<ice::Agent> agent = g ? g->getAgent() : nullptr;
  if (!agent) return errICEAgentNotExist;
  auto l = local.ToICE();
  if (!l) return l.error();
  auto r = remote.ToICE();
  if (!r) return r.error();
  return agent->RenominateCandidate(*l, *r);
}

base::Error ICETransport::CheckDirectPairsAgain() {
  std::shared_ptr<ICEGatherer> g = gatherer();
  std::shared_ptr<ice::Agent> agent = g ? g->getAgent() : nullptr;
  if (!agent) return errICEAgentNotExist;
  return agent->CheckDirectPairsAgain();
}

bool ICETransport::haveRemoteCredentialsChange(const std::string& ufrag, const std::string& pwd) {
  std::unique_lock lk(lock);
  std::shared_ptr<ice::Agent> agent = gatherer_ ? gatherer_->getAgent() : nullptr;
  if (!agent) return false;
  auto creds = agent->GetRemoteUserCredentials();
  if (!creds) return false;
  return creds->first != ufrag || creds->second != pwd;
}

base::Error ICETransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  std::unique_lock lk(lock);
  std::shared_ptr<ice::Agent> agent = gatherer_ ? gatherer_->getAgent() : nullptr;
  if (!agent) return base::Errorf("%w: unable to SetRemoteCredentials", errICEAgentNotExist);
  return agent->SetRemoteCredentials(ufrag, pwd);
}

std::shared_ptr<mux::Endpoint> ICETransport::newEndpoint(mux::MatchFunc f) {
  std::unique_lock lk(lock);
  if (!mux_) return nullptr;
  return mux_->NewEndpoint(std::move(f));
}

std::optional<base::net::AddrPort> ICETransport::RemoteAddr() const {
  std::shared_lock lk(lock);
  if (!conn) return std::nullopt;
  auto a = conn->RemoteAddr();
  if (!a) return std::nullopt;
  return a->AddrPort();
}

TransportStats ICETransport::Stats() const {
  TransportStats s;
  s.Timestamp = statsTimestampNow();
  s.Type = "transport";
  s.ID = "iceTransport";
  std::shared_lock lk(lock);
  if (conn) {
    s.BytesSent = conn->BytesSent();
    s.BytesReceived = conn->BytesReceived();
  }
  return s;
}

void ICETransport::collectStats(const std::shared_ptr<statsReportCollector>& collector) const {
  collector->Collecting();
  auto s = std::make_shared<TransportStats>(Stats());
  const std::string id = s->ID;
  collector->Collect(id, std::move(s));
}

}  // namespace vantrel::webrtc
