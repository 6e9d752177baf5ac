#include "rtc/webrtc/ice_gatherer.h"

#include "base/format.h"
#include "base/task.h"
#include "rtc/webrtc/agent_options.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

ICEGatherer::ICEGatherer(Key, std::shared_ptr<const API> api, std::vector<stun::URI> servers,
                         ICETransportPolicy policy, uint8_t pool_size)
    : api_(std::move(api)),
      log(api_->settingEngine.LoggerFactory ? api_->settingEngine.LoggerFactory->NewLogger("ice")
                                            : base::Logger()),
      validatedServers(std::move(servers)),
      gatherPolicy(policy),
      iceCandidatePoolSize(pool_size) {
  if (pool_size > 0) {
    candidatePool.emplace();
    candidatePool->reserve(pool_size);
  }
}

ICEGatherer::~ICEGatherer() = default;

const SettingEngine& ICEGatherer::settingEngine() const { return api_->settingEngine; }

base::Result<std::shared_ptr<ICEGatherer>> API::NewICEGatherer(const ICEGatherOptions& opts) const {
  std::vector<stun::URI> servers;
  for (const ICEServer& s : opts.ICEServers) {
    auto urls = s.urls();
    if (!urls) return base::Fail(urls.error());
    servers.insert(servers.end(), urls->begin(), urls->end());
  }
  return std::make_shared<ICEGatherer>(ICEGatherer::Key(), shared_from_this(), std::move(servers),
                                       opts.ICEGatherPolicy, opts.ICECandidatePoolSize);
}

base::Error ICEGatherer::updateServers(const std::vector<ICEServer>& servers,
                                       ICETransportPolicy policy) {
  std::unique_lock lk(lock);
  std::vector<stun::URI> parsed;
  for (const ICEServer& s : servers) {
    auto urls = s.urls();
    if (!urls) return urls.error();
    parsed.insert(parsed.end(), urls->begin(), urls->end());
  }
  validatedServers = parsed;
  gatherPolicy = policy;
  if (!agent) return {};
  bool pooling;
  {
    std::lock_guard pool_lk(candidatePoolLock);
    pooling = iceCandidatePoolSize > 0;
  }
  // While the pool fills during gathering the agent keeps its servers.
  if (State() == ICEGathererState::kGathering && pooling) return {};
  return agent->UpdateOptions({ice::WithUrls(std::move(parsed))});
}

base::Error ICEGatherer::createAgent() {
  std::unique_lock lk(lock);
  if (agent || State() != ICEGathererState::kNew) return {};
  auto options = buildAgentOptions(api_->settingEngine, validatedServers, gatherPolicy);
  if (!options) return options.error();
  std::vector<ice::AgentOption> list;
  list.reserve(options->size());
  for (auto& o : *options) list.push_back(std::move(o.option));
  ice::AgentConfig config;
  config.Clock = api_->settingEngine.Clock;
  auto made = ice::Agent::newAgentFromConfig(config, list);
  if (!made) return made.error();
  agent = std::move(*made);
  return {};
}

std::shared_ptr<ice::Agent> ICEGatherer::getAgent() const {
  std::shared_lock lk(lock);
  return agent;
}

base::Error ICEGatherer::Gather() {
  if (base::Error err = createAgent()) return err;
  std::shared_ptr<ice::Agent> a = getAgent();
  if (!a) return base::Errorf("%w: unable to gather", errICEAgentNotExist);
  setState(ICEGathererState::kGathering);
  std::weak_ptr<ICEGatherer> weak = weak_from_this();
  a->OnCandidate([weak](const ice::CandidatePtr& c) {
    if (auto self = weak.lock()) self->onAgentCandidate(c);
  });
  return a->GatherCandidates();
}

void ICEGatherer::onAgentCandidate(const ice::CandidatePtr& c) {
  auto handler = onLocalCandidateHandler.load();
  auto complete = onGatheringCompleteHandler.load();
  auto mid = sdpMid.load();
  const std::string mid_text = mid ? *mid : std::string();
  const auto index = static_cast<uint16_t>(sdpMLineIndex.load());

  if (!c) {
    setState(ICEGathererState::kComplete);
    if (complete && *complete) (*complete)();
    {
      std::lock_guard pool_lk(candidatePoolLock);
      // The end of candidates waits for the flush, which tells it by the state.
      if (iceCandidatePoolSize > 0 && candidatePool) return;
    }
    if (handler && *handler) (*handler)(nullptr);
    return;
  }
  {
    std::lock_guard pool_lk(candidatePoolLock);
    if (iceCandidatePoolSize > 0 && candidatePool) {
      candidatePool->push_back(c);
      return;
    }
  }
  auto converted = newICECandidateFromICE(*c, mid_text, index);
  if (!converted) {
    log.Warnf("Failed to convert ice.Candidate: %s", converted.error());
    return;
  }
  if (handler && *handler) (*handler)(&*converted);
}

void ICEGatherer::flushCandidates() {
  std::vector<ice::CandidatePtr> pool;
  {
    std::lock_guard pool_lk(candidatePoolLock);
    if (candidatePool) pool = std::move(*candidatePool);
    candidatePool.reset();
    iceCandidatePoolSize = 0;
  }
  auto handler = onLocalCandidateHandler.load();
  auto mid = sdpMid.load();
  const std::string mid_text = mid ? *mid : std::string();
  const auto index = static_cast<uint16_t>(sdpMLineIndex.load());
  const ICEGathererState s = State();
  for (const auto& c : pool) {
    auto converted = newICECandidateFromICE(*c, mid_text, index);
    if (!converted) {
      log.Warnf("Failed to convert pooled ice.Candidate: %s", converted.error());
      continue;
    }
    if (handler && *handler) (*handler)(&*converted);
  }
  if (s == ICEGathererState::kComplete && handler && *handler) (*handler)(nullptr);
}

void ICEGatherer::OnLocalCandidate(LocalCandidateHandler handler) {
  onLocalCandidateHandler.store(std::make_shared<const LocalCandidateHandler>(std::move(handler)));
}

void ICEGatherer::setOnStateChangeHandler(std::function<void(ICEGathererState)> handler) {
  onStateChangeHandler.store(
      std::make_shared<const std::function<void(ICEGathererState)>>(std::move(handler)));
}

void ICEGatherer::setOnGatheringCompleteHandler(std::function<void()> handler) {
  onGatheringCompleteHandler.store(std::make_shared<const std::function<void()>>(std::move(handler)));
}

ICEGathererState ICEGatherer::State() const { return state.load(); }

void ICEGatherer::setState(ICEGathererState s) {
  state.exchange(s);
  if (auto h = onStateChangeHandler.load(); h && *h) (*h)(s);
}

void ICEGatherer::setMediaStreamIdentification(std::string mid, uint16_t mline_index) {
  sdpMid.store(std::make_shared<const std::string>(std::move(mid)));
  sdpMLineIndex.store(mline_index);
}

base::Result<ICEParameters> ICEGatherer::GetLocalParameters() {
  if (base::Error err = createAgent()) return base::Fail(err);
  std::shared_ptr<ice::Agent> a = getAgent();
  if (!a) return base::Fail(base::Errorf("%w: unable to get local parameters", errICEAgentNotExist));
  auto creds = a->GetLocalUserCredentials();
  if (!creds) return base::Fail(creds.error());
  return ICEParameters{creds->first, creds->second, false};
}

base::Result<std::vector<ICECandidate>> ICEGatherer::GetLocalCandidates() {
  if (base::Error err = createAgent()) return base::Fail(err);
  std::shared_ptr<ice::Agent> a = getAgent();
  if (!a) return base::Fail(base::Errorf("%w: unable to get local candidates", errICEAgentNotExist));
  auto list = a->GetLocalCandidates();
  if (!list) return base::Fail(list.error());
  auto mid = sdpMid.load();
  return newICECandidatesFromICE(*list, mid ? *mid : std::string(),
                                 static_cast<uint16_t>(sdpMLineIndex.load()));
}

base::Error ICEGatherer::Close() { return close(false); }
base::Error ICEGatherer::GracefulClose() { return close(true); }

base::Error ICEGatherer::close(bool graceful) {
  std::unique_lock lk(lock);
  if (!agent) return {};
  if (base::Error err = graceful ? agent->GracefulClose() : agent->Close()) return err;
  // Anyone waiting for the end of gathering is let go, also when it had already come.
  if (auto complete = onGatheringCompleteHandler.load(); complete && *complete) (*complete)();
  agent.reset();
  setState(ICEGathererState::kClosed);
  return {};
}

void ICEGatherer::collectStats(const std::shared_ptr<statsReportCollector>& collector) {
  std::shared_ptr<ice::Agent> a = getAgent();
  if (!a) return;
  collector->Collecting();
  auto self = shared_from_this();
  base::Go("ice gatherer stats", [self, a, collector] {
    for (const ice::CandidatePairStats& p : a->GetCandidatePairsStats()) {
      collector->Collecting();
      auto converted = toICECandidatePairStats(p);
      if (!converted) {
        self->log.Errorf("%s", converted.error().Message());
        collector->Done();
        continue;
      }
      auto record = std::make_shared<ICECandidatePairStats>(std::move(*converted));
      const std::string id = record->ID;
      collector->Collect(id, std::move(record));
    }
    auto candidates = [&](const std::vector<ice::CandidateStats>& list, bool local) {
      for (const ice::CandidateStats& c : list) {
        collector->Collecting();
        auto network = getNetworkType(c.NetworkType);
        if (!network) self->log.Errorf("%s", network.error().Message());
        auto type = getCandidateType(c.CandidateType);
        if (!type) self->log.Errorf("%s", type.error().Message());
        auto r = std::make_shared<ICECandidateStats>();
        r->Timestamp = statsTimestampFrom(c.Timestamp);
        r->Type = local ? "local-candidate" : "remote-candidate";
        r->ID = c.ID;
        r->IP = c.IP;
        r->Port = c.Port;
        const NetworkType n = network ? *network : NetworkType::kUnknown;
        r->Protocol = n == NetworkType::kUDP4 || n == NetworkType::kUDP6   ? "udp"
                      : n == NetworkType::kTCP4 || n == NetworkType::kTCP6 ? "tcp"
                                                                           : "unknown";
        r->CandidateType = static_cast<int>(type ? *type : ICECandidateType::kUnknown);
        r->Priority = static_cast<int32_t>(c.Priority);
        r->URL = c.URL;
        r->RelayProtocol = c.RelayProtocol;
        r->Deleted = local && c.Deleted;
        const std::string id = r->ID;
        collector->Collect(id, std::move(r));
      }
    };
    candidates(a->GetLocalCandidatesStats(), true);
    candidates(a->GetRemoteCandidatesStats(), false);
    collector->Done();
  });
}

std::pair<ICECandidatePairStats, bool> ICEGatherer::getSelectedCandidatePairStats() {
  std::shared_ptr<ice::Agent> a = getAgent();
  if (!a) return {};
  auto [stats, ok] = a->GetSelectedCandidatePairStats();
  if (!ok) return {};
  auto converted = toICECandidatePairStats(stats);
  if (!converted) {
    log.Errorf("%s", converted.error().Message());
    return {};
  }
  return {std::move(*converted), true};
}

}  // namespace vantrel::webrtc
