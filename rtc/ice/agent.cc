// Construction, options, restart, close, handlers and statistics of the agent.
#include "rtc/ice/agent.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"

namespace vantrel::ice {

namespace {

constexpr base::Duration kDefaultDisconnectedTimeout = std::chrono::seconds(5);
constexpr base::Duration kDefaultFailedTimeout = std::chrono::seconds(25);
constexpr base::Duration kDefaultKeepaliveInterval = std::chrono::seconds(2);
constexpr base::Duration kDefaultCheckInterval = std::chrono::milliseconds(200);
constexpr base::Duration kDefaultSrflxAcceptanceMinWait = std::chrono::milliseconds(500);
constexpr base::Duration kDefaultPrflxAcceptanceMinWait = std::chrono::seconds(1);
constexpr base::Duration kDefaultRelayAcceptanceMinWait = std::chrono::seconds(2);
constexpr base::Duration kDefaultSTUNGatherTimeout = std::chrono::seconds(5);
constexpr uint16_t kDefaultMaxBindingRequests = 7;
constexpr size_t kMaxBufferSize = 1000 * 1000;
constexpr std::string_view kRunesAlpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The tie-breakers' generator: created once, shared by every agent of the process.
uint64_t NewTieBreaker() { return base::FastRand64(); }

// `n` letters drawn by the kernel's generator, without bias.
Result<std::string> RandomLetters(size_t n) {
  std::string out;
  out.reserve(n);
  uint8_t b[64];
  while (out.size() < n) {
    if (Error err = base::CryptoRandom(b)) return base::Fail(err);
    for (uint8_t v : b) {
      // 52 * 4 = 208: values at or above it would favour the first letters.
      if (v >= 208) continue;
      out += kRunesAlpha[v % kRunesAlpha.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

Error CheckCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!ufrag.empty() && base::text::RuneCount(ufrag) < 3) return ErrLocalUfragInsufficientBits;
  if (!pwd.empty() && base::text::RuneCount(pwd) < 16) return ErrLocalPwdInsufficientBits;
  return {};
}

Error CheckMulticastDNSName(const std::string& name) {
  if (!name.ends_with(".local") || std::count(name.begin(), name.end(), '.') != 1) {
    return ErrInvalidMulticastDNSHostName;
  }
  return {};
}

// The legacy one-to-one entries as rules: "external" or "external/local".
Result<std::vector<AddressRewriteRule>> LegacyRules(const std::vector<std::string>& entries,
                                                    CandidateType type) {
  std::vector<AddressRewriteRule> rules;
  bool v4_catch_all = false, v6_catch_all = false;
  for (const auto& raw : entries) {
    const std::string entry(base::text::TrimSpace(raw));
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos && entry.find('/', slash + 1) != std::string::npos) {
      return base::Fail(ErrInvalidNAT1To1IPMapping);
    }
    // The external part is taken as it stands (a blank before the slash fails); blanks around
    // the local part are ignored.
    const std::string external = entry.substr(0, slash);
    auto ext_ip = base::net::IP::Parse(external);
    if (!ext_ip) return base::Fail(ErrInvalidNAT1To1IPMapping);
    AddressRewriteRule rule;
    rule.External = {external};
    rule.AsCandidateType = type == CandidateType::kUnspecified ? CandidateType::kHost : type;
    if (slash == std::string::npos) {
      bool& seen = ext_ip->Unmap().Is4() ? v4_catch_all : v6_catch_all;
      if (seen) return base::Fail(ErrInvalidNAT1To1IPMapping);
      seen = true;
    } else {
      const std::string local(base::text::TrimSpace(entry.substr(slash + 1)));
      if (!base::net::IP::Parse(local)) return base::Fail(ErrInvalidNAT1To1IPMapping);
      rule.Local = local;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// --- Construction ----------------------------------------------------------------------------

Result<std::shared_ptr<Agent>> Agent::NewAgentWithOptions(const std::vector<AgentOption>& opts) {
  return newAgentFromConfig(AgentConfig{}, opts);
}

Result<std::shared_ptr<Agent>> Agent::createAgentBase(const AgentConfig& config) {
  if (config.PortMax < config.PortMin) return base::Fail(ErrPort);
  auto network_types = sanitizeTransportNetworkTypes(config.NetworkTypes);
  if (!network_types) return base::Fail(network_types.error());
  auto turn_protocols = sanitizeTransportNetworkTypes(config.turnTransportProtocols);
  if (!turn_protocols) return base::Fail(turn_protocols.error());

  std::string mdns_name = config.MulticastDNSHostName;
  if (mdns_name.empty()) {
    auto generated = generateMulticastDNSName();
    if (!generated) return base::Fail(generated.error());
    mdns_name = *generated;
  }
  if (Error err = CheckMulticastDNSName(mdns_name)) return base::Fail(err);

  std::shared_ptr<Agent> a(new Agent());
  a->logger_factory_ = config.LoggerFactory;
  if (!a->logger_factory_) {
    a->logger_factory_ =
        std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kWarn);
  }
  a->log_ = a->logger_factory_->NewLogger("ice");
  a->clock_ = config.Clock != nullptr ? config.Clock : &base::RealClock();
  a->mdns_name_ = mdns_name;
  a->mdns_mode_ = config.MulticastDNSMode == MulticastDNSMode::kUnset ? MulticastDNSMode::kQueryOnly
                                                                      : config.MulticastDNSMode;
  a->tie_breaker_ = NewTieBreaker();
  a->lite_ = config.Lite;
  a->buf_ = std::make_shared<PacketBuffer>(kMaxBufferSize);
  a->urls_ = config.Urls;
  a->network_types_ = std::move(*network_types);
  a->turn_transport_protocols_ = std::move(*turn_protocols);
  a->port_min_ = config.PortMin;
  a->port_max_ = config.PortMax;
  a->net_ = config.Net;
  a->interface_filter_ = config.InterfaceFilter;
  a->ip_filter_ = config.IPFilter;
  a->remote_ip_filter_ = config.RemoteIPFilter;
  a->insecure_skip_verify_ = config.InsecureSkipVerify;
  a->tcp_mux_ = config.TCPMux;
  a->udp_mux_ = config.UDPMux;
  a->udp_mux_srflx_ = config.UDPMuxSrflx;
  a->proxy_dialer_ = config.ProxyDialer;
  a->include_loopback_ = config.IncludeLoopback;
  a->disable_active_tcp_ = config.DisableActiveTCP;
  a->user_binding_request_handler_ = config.BindingRequestHandler;
  a->enable_use_candidate_check_priority_ = config.EnableUseCandidateCheckPriority;

  // The defaults, fixed from the configuration record before any option runs.
  a->candidate_types_ = config.CandidateTypes;
  if (a->candidate_types_.empty()) {
    a->candidate_types_ = {CandidateType::kHost, CandidateType::kServerReflexive,
                           CandidateType::kRelay};
  }
  a->disconnected_timeout_ = config.DisconnectedTimeout.value_or(kDefaultDisconnectedTimeout);
  a->failed_timeout_ = config.FailedTimeout.value_or(kDefaultFailedTimeout);
  a->keepalive_interval_ = config.KeepaliveInterval.value_or(kDefaultKeepaliveInterval);
  a->check_interval_ = config.CheckInterval.value_or(kDefaultCheckInterval);
  a->max_binding_requests_ = config.MaxBindingRequests.value_or(kDefaultMaxBindingRequests);
  a->host_acceptance_min_wait_ = config.HostAcceptanceMinWait.value_or(base::Duration::zero());
  a->srflx_acceptance_min_wait_ =
      config.SrflxAcceptanceMinWait.value_or(kDefaultSrflxAcceptanceMinWait);
  a->prflx_acceptance_min_wait_ =
      config.PrflxAcceptanceMinWait.value_or(kDefaultPrflxAcceptanceMinWait);
  const bool relay_only = config.CandidateTypes.size() == 1 &&
                          config.CandidateTypes[0] == CandidateType::kRelay;
  a->relay_acceptance_min_wait_ = config.RelayAcceptanceMinWait.value_or(
      relay_only ? base::Duration::zero() : kDefaultRelayAcceptanceMinWait);
  a->stun_gather_timeout_ = config.STUNGatherTimeout.value_or(kDefaultSTUNGatherTimeout);
  a->tcp_priority_offset_ = config.TCPPriorityOffset.value_or(kDefaultTCPPriorityOffset);
  return a;
}

Result<std::shared_ptr<Agent>> Agent::newAgentFromConfig(const AgentConfig& config,
                                                         const std::vector<AgentOption>& opts) {
  auto made = createAgentBase(config);
  if (!made) return made;
  std::shared_ptr<Agent> a = std::move(*made);
  a->local_ufrag_ = config.LocalUfrag;
  a->local_pwd_ = config.LocalPwd;
  if (!config.NAT1To1IPs.empty()) {
    auto rules = LegacyRules(config.NAT1To1IPs, config.NAT1To1IPCandidateType);
    if (!rules) return base::Fail(rules.error());
    a->address_rewrite_rules_ = std::move(*rules);
  }
  if (Error err = a->newAgentWithConfig(config, opts)) return base::Fail(err);
  // Callers hold the agent through a handle of their own, which closes the agent when the last
  // of them lets go: the agent's own tasks (a contact step under way, the candidates' receive
  // loops, the gathering) hold it too, so it would otherwise never end. The object itself goes
  // once those tasks have ended.
  Agent* agent = a.get();
  return std::shared_ptr<Agent>(agent, [a = std::move(a)](Agent*) mutable {
    (void)a->Close();  // always succeeds
    a.reset();
  });
}

Error Agent::newAgentWithConfig(const AgentConfig& config, const std::vector<AgentOption>& opts) {
  (void)config;
  for (const auto& opt : opts) {
    if (Error err = opt(*this)) return err;
  }

  std::weak_ptr<Handlers> handlers = handlers_;
  connection_state_notifier_ = handlerNotifier<ConnectionState>::New([handlers](const auto& s) {
    auto h = handlers.lock();
    if (!h) return;
    if (auto f = h->state.load()) (*f)(s);
  });
  candidate_notifier_ = handlerNotifier<CandidatePtr>::New([handlers](const auto& c) {
    auto h = handlers.lock();
    if (!h) return;
    if (auto f = h->candidate.load()) (*f)(c);
  });
  selected_candidate_pair_notifier_ =
      handlerNotifier<std::shared_ptr<CandidatePair>>::New([handlers](const auto& p) {
        auto h = handlers.lock();
        if (!h || !p) return;
        if (auto f = h->pair.load()) (*f)(p->Local, p->Remote);
      });

  if (!net_) {
    auto n = stdnet::Net::New();
    if (!n) return base::Errorf("failed to create network: %w", n.error());
    net_ = std::move(*n);
  }
  auto ifaces = localInterfaces(*net_, interface_filter_, ip_filter_, network_types_,
                                include_loopback_);
  if (!ifaces) return base::Errorf("error getting local interfaces: %w", ifaces.error());

  // Answers of the gathering mode carry the TCP multiplexer's address when ICE runs over TCP only.
  std::optional<base::net::IP> mdns_local_ip;
  if (tcp_mux_ && !network_types_.empty() &&
      std::all_of(network_types_.begin(), network_types_.end(), [](NetworkType t) {
        return t == NetworkType::kTCP4 || t == NetworkType::kTCP6;
      })) {
    if (auto* getter = dynamic_cast<LocalAddrGetter*>(tcp_mux_.get())) {
      auto addr = getter->LocalAddr();
      auto ipp = addr.network == "tcp" ? addr.IPPort() : std::nullopt;
      if (ipp && !ipp->Addr().IsUnspecified()) {
        const base::net::IP ip = ipp->Addr().Unmap();
        const bool link_local_multicast =
            ip.Is6() ? (ip.Bytes16()[0] == 0xff && (ip.Bytes16()[1] & 0x0f) == 0x02)
                     : (ip.As4()[0] == 224 && ip.As4()[1] == 0 && ip.As4()[2] == 0);
        if (!ip.IsLinkLocalUnicast() && !link_local_multicast) mdns_local_ip = ip;
      }
    }
  }
  MulticastDNSResult mdns = createMulticastDNS(network_types_, ifaces->interfaces,
                                               include_loopback_, mdns_local_ip, mdns_mode_,
                                               mdns_name_, log_, logger_factory_, clock_);
  mdns_mode_ = mdns.mode;
  if (mdns.err) log_.Warnf("Failed to initialize mDNS %s: %v", mdns_name_, mdns.err);
  {
    std::lock_guard lk(mdns_mu_);
    mdns_conn_ = std::move(mdns.conn);
  }
  // The later checks close the connection when they refuse the configuration.
  struct CloseOnFailure {
    Agent* a;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) a->closeMulticastConn();
    }
  } close_on_failure{this};

  if (lite_ && !(candidate_types_.size() == 1 && candidate_types_[0] == CandidateType::kHost)) {
    return ErrLiteUsingNonHostCandidates;
  }
  if (!urls().empty() &&
      std::find(candidate_types_.begin(), candidate_types_.end(),
                CandidateType::kServerReflexive) == candidate_types_.end() &&
      std::find(candidate_types_.begin(), candidate_types_.end(), CandidateType::kRelay) ==
          candidate_types_.end()) {
    return ErrUselessUrlsProvided;
  }
  auto mapper = newAddressRewriteMapper(address_rewrite_rules_);
  if (!mapper) return mapper.error();
  address_rewrite_mapper_ = std::move(*mapper);
  auto has_type = [&](CandidateType t) {
    return std::find(candidate_types_.begin(), candidate_types_.end(), t) != candidate_types_.end();
  };
  if (address_rewrite_mapper_ && address_rewrite_mapper_->hasRules(CandidateType::kHost)) {
    if (mdns_mode_ == MulticastDNSMode::kQueryAndGather) return ErrMulticastDNSWithNAT1To1IPMapping;
    if (!has_type(CandidateType::kHost)) return ErrIneffectiveNAT1To1IPMappingHost;
  }
  if (address_rewrite_mapper_ &&
      address_rewrite_mapper_->hasRules(CandidateType::kServerReflexive) &&
      !has_type(CandidateType::kServerReflexive)) {
    return ErrIneffectiveNAT1To1IPMappingSrflx;
  }

  close_on_failure.armed = false;
  loop_ = taskloop::Loop::New([this] { closingStep(); });
  if (Error err = Restart(local_ufrag_, local_pwd_)) {
    (void)Close();
    return err;
  }
  constructed_ = true;
  return {};
}

Agent::~Agent() {
  if (loop_) (void)Close();
}

Error Agent::checkNotConstructed() const {
  return constructed_ ? ErrAgentOptionNotUpdatable : Error();
}

Error Agent::appendAddressRewriteRules(const std::vector<AddressRewriteRule>& rules) {
  if (rules.empty()) return {};
  std::vector<AddressRewriteRule> cleaned;
  for (const auto& r : rules) {
    auto c = sanitizeAddressRewriteRule(r);
    if (!c) return c.error();
    cleaned.push_back(std::move(*c));
  }
  address_rewrite_rules_.insert(address_rewrite_rules_.end(), cleaned.begin(), cleaned.end());
  warnOnAddressRewriteConflicts(log_, address_rewrite_rules_);
  return {};
}

std::vector<stun::URI> Agent::urls() const {
  std::lock_guard lk(urls_mu_);
  return urls_;
}

base::Duration Agent::acceptanceMinWait(CandidateType t, bool* known) const {
  *known = true;
  switch (t) {
    case CandidateType::kHost: return host_acceptance_min_wait_;
    case CandidateType::kServerReflexive: return srflx_acceptance_min_wait_;
    case CandidateType::kPeerReflexive: return prflx_acceptance_min_wait_;
    case CandidateType::kRelay: return relay_acceptance_min_wait_;
    case CandidateType::kUnspecified: break;
  }
  *known = false;
  return {};
}

// --- Options -----------------------------------------------------------------------------------

namespace {

// An option that may only run while the agent is being built.
template <typename F>
AgentOption ConstructionOnly(F f) {
  return [f = std::move(f)](Agent& a) mutable -> Error {
    if (Error err = a.checkNotConstructed()) return err;
    return f(a);
  };
}

// An option that sets one of the agent's fields while it is being built.
template <typename T, typename V>
AgentOption SetField(T Agent::*field, V value) {
  return ConstructionOnly([field, value = std::move(value)](Agent& a) -> Error {
    a.*field = value;
    return {};
  });
}

}  // namespace

AgentOption WithUrls(std::vector<stun::URI> urls) {
  return [urls = std::move(urls)](Agent& a) -> Error {
    std::lock_guard lk(a.urls_mu_);
    a.urls_ = urls;
    return {};
  };
}

AgentOption WithNetworkTypes(std::vector<NetworkType> types) {
  return ConstructionOnly([=](Agent& a) -> Error {
    auto t = sanitizeTransportNetworkTypes(types);
    if (!t) return t.error();
    a.network_types_ = std::move(*t);
    return {};
  });
}

AgentOption WithCandidateTypes(std::vector<CandidateType> types) {
  return SetField(&Agent::candidate_types_, types);
}

AgentOption WithLocalCredentials(std::string ufrag, std::string pwd) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (Error err = CheckCredentials(ufrag, pwd)) return err;
    a.local_ufrag_ = ufrag;
    a.local_pwd_ = pwd;
    return {};
  });
}

AgentOption WithICELite(bool lite) { return SetField(&Agent::lite_, lite); }

AgentOption WithPortRange(uint16_t port_min, uint16_t port_max) {
  return ConstructionOnly([=](Agent& a) -> Error {
    a.port_min_ = port_min;
    a.port_max_ = port_max;
    return {};
  });
}

AgentOption WithLoggerFactory(std::shared_ptr<base::LoggerFactory> factory) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (factory) {
      a.logger_factory_ = factory;
      a.log_ = factory->NewLogger("ice");
    }
    return {};
  });
}

AgentOption WithInterfaceFilter(InterfaceFilter filter) {
  return SetField(&Agent::interface_filter_, filter);
}
AgentOption WithIPFilter(IPFilter filter) { return SetField(&Agent::ip_filter_, filter); }
AgentOption WithRemoteIPFilter(IPFilter filter) {
  return SetField(&Agent::remote_ip_filter_, filter);
}
AgentOption WithNet(std::shared_ptr<stdnet::Net> net) { return SetField(&Agent::net_, net); }
AgentOption WithMulticastDNSMode(MulticastDNSMode mode) {
  return SetField(&Agent::mdns_mode_, mode);
}
AgentOption WithMulticastDNSHostName(std::string name) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (Error err = CheckMulticastDNSName(name)) return err;
    a.mdns_name_ = name;
    return {};
  });
}
AgentOption WithTCPMux(std::shared_ptr<TCPMux> mux) { return SetField(&Agent::tcp_mux_, mux); }
AgentOption WithUDPMux(std::shared_ptr<UDPMux> mux) { return SetField(&Agent::udp_mux_, mux); }
AgentOption WithProxyDialer(base::net::DialFunc dialer) {
  return SetField(&Agent::proxy_dialer_, dialer);
}
AgentOption WithBindingRequestHandler(BindingRequestHandler handler) {
  return SetField(&Agent::user_binding_request_handler_, handler);
}
AgentOption WithAddressRewriteRules(std::vector<AddressRewriteRule> rules) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (Error err = a.appendAddressRewriteRules(rules)) return err;
    return {};
  });
}
AgentOption WithDisconnectedTimeout(base::Duration d) {
  return SetField(&Agent::disconnected_timeout_, d);
}
AgentOption WithFailedTimeout(base::Duration d) { return SetField(&Agent::failed_timeout_, d); }
AgentOption WithKeepaliveInterval(base::Duration d) {
  return SetField(&Agent::keepalive_interval_, d);
}
AgentOption WithHostAcceptanceMinWait(base::Duration d) {
  return SetField(&Agent::host_acceptance_min_wait_, d);
}
AgentOption WithSrflxAcceptanceMinWait(base::Duration d) {
  return SetField(&Agent::srflx_acceptance_min_wait_, d);
}
AgentOption WithPrflxAcceptanceMinWait(base::Duration d) {
  return SetField(&Agent::prflx_acceptance_min_wait_, d);
}
AgentOption WithRelayAcceptanceMinWait(base::Duration d) {
  return SetField(&Agent::relay_acceptance_min_wait_, d);
}
AgentOption WithSTUNGatherTimeout(base::Duration d) {
  return SetField(&Agent::stun_gather_timeout_, d);
}
AgentOption WithMaxBindingRequests(uint16_t n) {
  return SetField(&Agent::max_binding_requests_, n);
}
AgentOption WithIncludeLoopback() { return ConstructionOnly([=](Agent& a) -> Error {
    a.include_loopback_ = true;
    return {};
  }); }
AgentOption WithDisableActiveTCP() { return ConstructionOnly([=](Agent& a) -> Error {
    a.disable_active_tcp_ = true;
    return {};
  }); }
AgentOption WithEnableUseCandidateCheckPriority() {
  return ConstructionOnly([=](Agent& a) -> Error {
    a.enable_use_candidate_check_priority_ = true;
    return {};
  });
}
AgentOption WithRenomination(NominationValueGenerator generator) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (!generator) return ErrInvalidNominationValueGenerator;
    a.enable_renomination_ = true;
    a.nomination_value_generator_ = generator;
    return {};
  });
}
AgentOption WithNominationAttribute(uint16_t type) {
  return ConstructionOnly([=](Agent& a) -> Error {
    if (type == 0) return ErrInvalidNominationAttribute;
    a.nomination_attribute_ = type;
    return {};
  });
}
AgentOption WithAutomaticRenomination(base::Duration interval) {
  return ConstructionOnly([=](Agent& a) -> Error {
    a.automatic_renomination_ = true;
    if (interval > base::Duration::zero()) a.renomination_interval_ = interval;
    return {};
  });
}

Error Agent::UpdateOptions(const std::vector<AgentOption>& opts) {
  Error result;
  Error loop_err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    for (const auto& opt : opts) {
      result = opt(*this);
      if (result) return;
    }
  });
  return loop_err ? loop_err : result;
}

// --- Restart and close -------------------------------------------------------------------------

Error Agent::Restart(std::string ufrag, std::string pwd) {
  if (ufrag.empty()) {
    auto r = RandomLetters(16);
    if (!r) return r.error();
    ufrag = std::move(*r);
  }
  if (pwd.empty()) {
    auto r = RandomLetters(32);
    if (!r) return r.error();
    pwd = std::move(*r);
  }
  if (base::text::RuneCount(ufrag) < 3) return ErrLocalUfragInsufficientBits;
  if (base::text::RuneCount(pwd) < 16) return ErrLocalPwdInsufficientBits;
  return loop_->Run(loop_->Context(), [&](const base::Context&) {
    if (gathering_state_ == GatheringState::kGathering) gather_candidate_cancel_();
    removeUfragFromMux();
    local_ufrag_ = ufrag;
    local_pwd_ = pwd;
    remote_ufrag_.clear();
    remote_pwd_.clear();
    gathering_state_ = GatheringState::kNew;
    checklist_.clear();
    pending_binding_requests_.clear();
    pairs_by_id_.clear();
    setSelectedPair(nullptr);
    deleteAllCandidates();
    setSelector();
    if (connection_state_.load() != ConnectionState::kNew) {
      updateConnectionState(ConnectionState::kChecking);
      // The new checks get the whole checking time. The contact step starts the count only when
      // it finds Checking after another state, and it misses both a restart made while still
      // checking and one made between two of its steps after connecting: the count would go on
      // from the earlier checks and fail the new ones early, up to at once.
      checking_start_ = clock_->Now();
    }
  });
}

Error Agent::Close() { return close(false); }
Error Agent::GracefulClose() { return close(true); }

Error Agent::close(bool graceful) {
  loop_->CloseWithPreStop([this] { abortStartedCandidateIO(); });
  // Nothing of the agent (its clock included) may be left running once close returns: no tick
  // is armed after this, and a step under way sees the loop's end.
  {
    std::unique_lock lk(checks_.mu);
    checks_.closed = true;
    if (checks_.timer) checks_.timer->Stop();
    checks_.idle.wait(lk, [this] { return !checks_.running; });
  }
  if (connection_state_notifier_) connection_state_notifier_->Close(graceful);
  if (candidate_notifier_) candidate_notifier_->Close(graceful);
  if (selected_candidate_pair_notifier_) selected_candidate_pair_notifier_->Close(graceful);
  return {};
}

void Agent::abortStartedCandidateIO() {
  std::vector<std::shared_ptr<Candidate>> started;
  {
    std::lock_guard lk(started_candidates_mu_);
    started = started_candidates_;
  }
  for (const auto& c : started) (void)c->abortIO();
}

void Agent::closingStep() {
  gather_candidate_cancel_();
  if (gather_candidate_done_) gather_candidate_done_->Wait();
  removeUfragFromMux();
  deleteAllCandidates();
  started_ch_->Raise();
  buf_->Close();
  SetPacketHandler(nullptr);
  closeMulticastConn();
  updateConnectionState(ConnectionState::kClosed);
}

void Agent::closeMulticastConn() {
  std::shared_ptr<mdns::Conn> conn;
  {
    std::lock_guard lk(mdns_mu_);
    conn = std::move(mdns_conn_);
  }
  if (!conn) return;
  if (Error err = conn->Close()) log_.Warnf("Failed to close mDNS Conn: %v", err);
}

std::shared_ptr<mdns::Conn> Agent::mdnsConn() const {
  std::lock_guard lk(mdns_mu_);
  return mdns_conn_;
}

void Agent::RegisterStartedCandidate(const std::shared_ptr<Candidate>& c) {
  std::lock_guard lk(started_candidates_mu_);
  started_candidates_.push_back(c);
}

void Agent::UnregisterStartedCandidate(const Candidate* c) {
  std::lock_guard lk(started_candidates_mu_);
  std::erase_if(started_candidates_, [c](const auto& s) { return s.get() == c; });
}

Error Agent::setGatheringState(GatheringState s) {
  return loop_->Run(loop_->Context(), [&](const base::Context&) {
    if (gathering_state_ != s && s == GatheringState::kComplete) {
      candidate_notifier_->Enqueue(nullptr);
    }
    gathering_state_ = s;
  });
}

GatheringState Agent::GetGatheringState() {
  GatheringState s = GatheringState::kUnknown;
  (void)loop_->Run(loop_->Context(), [&](const base::Context&) { s = gathering_state_; });
  return s;
}

void Agent::setSelector() {
  std::unique_ptr<pairCandidateSelector> s;
  if (is_controlling_.load()) {
    s = std::make_unique<controllingSelector>(this, log_);
  } else {
    s = std::make_unique<controlledSelector>(this, log_);
  }
  if (lite_) s = std::make_unique<liteSelector>(this, std::move(s));
  s->Start();
  std::unique_lock lk(selector_lock_);
  selector_ = std::move(s);
}

pairCandidateSelector* Agent::getSelector() const {
  std::shared_lock lk(selector_lock_);
  return selector_.get();
}

// --- Handlers and statistics --------------------------------------------------------------------

void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> f) {
  handlers_->state.store(
      f ? std::make_shared<const std::function<void(ConnectionState)>>(std::move(f)) : nullptr);
}

void Agent::OnCandidate(std::function<void(const CandidatePtr&)> f) {
  handlers_->candidate.store(
      f ? std::make_shared<const std::function<void(const CandidatePtr&)>>(std::move(f))
        : nullptr);
}

void Agent::OnSelectedCandidatePairChange(
    std::function<void(const CandidatePtr&, const CandidatePtr&)> f) {
  handlers_->pair.store(
      f ? std::make_shared<const std::function<void(const CandidatePtr&, const CandidatePtr&)>>(
              std::move(f))
        : nullptr);
}

namespace {

double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// What both pair reports give: who, state, traffic and round trips.
CandidatePairStats PairTraffic(const CandidatePair& p, base::Time now) {
  CandidatePairStats s;
  s.Timestamp = now;
  s.LocalCandidateID = p.Local->ID();
  s.RemoteCandidateID = p.Remote->ID();
  s.State = p.state;
  s.Nominated = p.nominated;
  s.PacketsSent = p.packetsSent.load();
  s.PacketsReceived = p.packetsReceived.load();
  s.BytesSent = p.bytesSent.load();
  s.BytesReceived = p.bytesReceived.load();
  s.LastPacketSentTimestamp = p.lastPacketSentAt.Load();
  s.LastPacketReceivedTimestamp = p.lastPacketReceivedAt.Load();
  s.TotalRoundTripTime = Seconds(p.totalRoundTripTime.load());
  s.CurrentRoundTripTime = Seconds(p.currentRoundTripTime.load());
  s.ResponsesReceived = p.responsesReceived.load();
  s.FirstRequestTimestamp = p.firstRequestSentAt.Load();
  s.LastRequestTimestamp = p.lastRequestSentAt.Load();
  s.FirstResponseTimestamp = p.firstResponseReceivedAt.Load();
  s.LastResponseTimestamp = p.lastResponseReceivedAt.Load();
  s.FirstRequestReceivedTimestamp = p.firstRequestReceivedAt.Load();
  s.LastRequestReceivedTimestamp = p.lastRequestReceivedAt.Load();
  s.RequestsReceived = p.requestsReceived.load();
  s.RequestsSent = p.requestsSent.load();
  s.ResponsesSent = p.responsesSent.load();
  return s;
}

}  // namespace

std::vector<CandidatePairStats> Agent::GetCandidatePairsStats() {
  std::vector<CandidatePairStats> out;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    out.reserve(checklist_.size());
    for (const auto& p : checklist_) {
      out.push_back(PairTraffic(*p, clock_->Now()));
    }
  });
  if (err) {
    log_.Errorf("Failed to get candidate pairs stats: %v", err);
    return {};
  }
  return out;
}

std::pair<CandidatePairStats, bool> Agent::GetSelectedCandidatePairStats() {
  CandidatePairStats s;
  bool ok = false;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    auto p = selected_pair_.load();
    if (!p) return;
    ok = true;
    s = PairTraffic(*p, clock_->Now());
  });
  if (err) {
    log_.Errorf("Failed to get selected candidate pair stats: %v", err);
    return {CandidatePairStats{}, false};
  }
  return {s, ok};
}

std::vector<CandidateStats> Agent::getCandidatesStats(bool local) {
  std::vector<CandidateStats> out;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    for (const auto& [type, list] : local ? local_candidates_ : remote_candidates_) {
      for (const auto& c : list) {
        CandidateStats s;
        s.Timestamp = clock_->Now();
        s.ID = c->ID();
        s.NetworkType = type;
        s.IP = c->Address();
        s.Port = c->Port();
        s.CandidateType = c->Type();
        s.Priority = c->Priority();
        if (local) {
          if (auto* relay = dynamic_cast<const CandidateRelay*>(c.get())) {
            s.RelayProtocol = relay->RelayProtocol();
          }
        }
        out.push_back(std::move(s));
      }
    }
  });
  if (err) {
    log_.Errorf("Failed to get candidate pair stats: %v", err);
    return {};
  }
  return out;
}

std::vector<CandidateStats> Agent::GetLocalCandidatesStats() { return getCandidatesStats(true); }
std::vector<CandidateStats> Agent::GetRemoteCandidatesStats() { return getCandidatesStats(false); }

}  // namespace vantrel::ice
