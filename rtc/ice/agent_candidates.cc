// The agent's candidate sets: remote candidates from signalling and from checks, local
// candidates from gathering, peer-reflexive replacement, credentials.
#include <algorithm>

#include "base/format.h"
#include "rtc/ice/active_tcp.h"
#include "rtc/ice/agent.h"

namespace vantrel::ice {

Error Agent::AddRemoteCandidate(const CandidatePtr& c) {
  if (!c) return {};
  if (c->GetTCPType() == TCPType::kActive) {
    log_.Infof("Ignoring remote candidate with tcpType active: %s", c->String());
    return {};
  }
  if (c->Type() == CandidateType::kHost && c->Address().ends_with(".local")) {
    if (mdns_mode_ == MulticastDNSMode::kDisabled) {
      log_.Warnf("Remote mDNS candidate added, but mDNS is disabled: (%s)", c->Address());
      return {};
    }
    auto host = std::dynamic_pointer_cast<CandidateHost>(c);
    if (!host) return ErrAddressParseFailed;
    auto self = shared_from_this();
    base::Go("ice resolve mdns candidate",
             [self, host] { self->resolveAndAddMulticastCandidate(host); });
    return {};
  }
  // The candidate is added at once where the loop is free (the usual case: one arrives from
  // signalling); behind a busy loop, a task of its own waits so that the caller does not.
  if (loop_->TryRun([&](const base::Context&) { addRemoteCandidate(c); })) return {};
  auto self = shared_from_this();
  base::Go("ice add remote candidate", [self, c] {
    Error err = self->loop_->Run(self->loop_->Context(),
                                 [&](const base::Context&) { self->addRemoteCandidate(c); });
    if (err) self->log_.Warnf("Failed to add remote candidate %s: %v", c->Address(), err);
  });
  return {};
}

void Agent::resolveAndAddMulticastCandidate(const std::shared_ptr<CandidateHost>& c) {
  std::shared_ptr<mdns::Conn> conn = mdnsConn();
  if (!conn) return;
  const base::Duration limit =
      stun_gather_timeout_ > base::Duration::zero() ? stun_gather_timeout_ : std::chrono::seconds(5);
  auto [ctx, cancel] = base::WithTimeout(loop_->Context(), limit);
  auto ip = conn->Query(ctx, c->Address());
  cancel();
  if (!ip) {
    log_.Warnf("Failed to discover mDNS candidate %s: %v", c->Address(), ip.error());
    return;
  }
  if (Error err = c->setIPAddr(*ip)) {
    log_.Warnf("Failed to discover mDNS candidate %s: %v", c->Address(), err);
    return;
  }
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) { addRemoteCandidate(c); });
  if (err) log_.Warnf("Failed to add mDNS candidate %s: %v", c->Address(), err);
}

size_t Agent::remoteCandidateCount() const {
  size_t n = 0;
  for (const auto& [type, list] : remote_candidates_) n += list.size();
  return n;
}

bool Agent::shouldAcceptRemoteCandidate(const CandidatePtr& c) {
  if (!remote_ip_filter_) return true;
  auto ip = base::net::IP::Parse(c->Address());
  // A multicast-DNS name is judged by the address it resolved to.
  if (!ip && c->addr()) ip = c->addr()->ip;
  if (!ip) {
    log_.Warnf("Ignoring remote candidate with unparsable address %q: %v", c->Address(),
               ip.error());
    return false;
  }
  std::array<uint8_t, 4> b4;
  std::span<const uint8_t> bytes;
  const base::net::IP unmapped = ip->Unmap();
  if (unmapped.Is4()) {
    b4 = unmapped.As4();
    bytes = b4;
  } else {
    bytes = ip->Bytes16();
  }
  if (!remote_ip_filter_(bytes)) {
    log_.Warnf("Ignoring remote candidate filtered by remote IP policy: %s", c->String());
    return false;
  }
  return true;
}

bool Agent::addRemoteCandidate(const CandidatePtr& c) {
  if (!shouldAcceptRemoteCandidate(c)) return false;
  const NetworkType t = c->GetNetworkType();
  auto& list = remote_candidates_[t];
  for (const auto& existing : list) {
    if (existing->Equal(*c)) return true;
  }
  if (remoteCandidateCount() >= kMaxRemoteCandidates) {
    log_.Warnf("Ignoring remote candidate %s: the agent holds %d remote candidates already",
               c->String(), kMaxRemoteCandidates);
    if (list.empty()) remote_candidates_.erase(t);
    return false;
  }
  replaceRedundantPeerReflexiveCandidates(list, c);
  if (!disable_active_tcp_ && c->GetTCPType() == TCPType::kPassive) {
    if (network_types_.empty() ||
        std::find(network_types_.begin(), network_types_.end(), t) != network_types_.end()) {
      addRemotePassiveTCPCandidate(c);
    }
  }
  list.push_back(c);
  if (c->GetTCPType() != TCPType::kPassive) {
    if (auto it = local_candidates_.find(t); it != local_candidates_.end()) {
      for (const auto& local : it->second) {
        if (!findPair(local, c)) addPair(local, c);
      }
    }
  }
  forceContact();
  return true;
}

void Agent::replaceRedundantPeerReflexiveCandidates(std::vector<CandidatePtr>& list,
                                                    const CandidatePtr& c) {
  if (c->Type() == CandidateType::kPeerReflexive) return;
  std::vector<CandidatePtr> removed;
  std::erase_if(list, [&](const CandidatePtr& old) {
    if (old->Type() != CandidateType::kPeerReflexive || !old->transportAddressEqual(*c)) {
      return false;
    }
    removed.push_back(old);
    return true;
  });
  for (const auto& old : removed) {
    c->copyActivityFrom(*old);
    replaceRemoteInPairs(old, c);
    for (const auto& [type, locals] : local_candidates_) {
      for (const auto& local : locals) local->replaceRemoteCandidateCacheValues(old, c);
    }
  }
}

namespace {

std::shared_ptr<CandidatePair> replacePairRemote(const CandidatePair& old,
                                                 const CandidatePtr& remote) {
  auto p = std::make_shared<CandidatePair>(old.id, old.iceRoleControlling, old.Local, remote);
  p->bindingRequestCount = old.bindingRequestCount;
  p->state = old.state;
  p->nominated = old.nominated;
  p->nominateOnBindingSuccess = old.nominateOnBindingSuccess;
  p->currentRoundTripTime.store(old.currentRoundTripTime.load());
  p->totalRoundTripTime.store(old.totalRoundTripTime.load());
  p->packetsSent.store(old.packetsSent.load());
  p->packetsReceived.store(old.packetsReceived.load());
  p->bytesSent.store(old.bytesSent.load());
  p->bytesReceived.store(old.bytesReceived.load());
  p->requestsReceived.store(old.requestsReceived.load());
  p->requestsSent.store(old.requestsSent.load());
  p->responsesReceived.store(old.responsesReceived.load());
  p->responsesSent.store(old.responsesSent.load());
  auto copy = [](AtomicTime& to, const AtomicTime& from) {
    const base::Time t = from.Load();
    if (!t.IsZero()) to.Store(t);
  };
  copy(p->lastPacketSentAt, old.lastPacketSentAt);
  copy(p->lastPacketReceivedAt, old.lastPacketReceivedAt);
  copy(p->firstRequestSentAt, old.firstRequestSentAt);
  copy(p->lastRequestSentAt, old.lastRequestSentAt);
  copy(p->firstResponseReceivedAt, old.firstResponseReceivedAt);
  copy(p->lastResponseReceivedAt, old.lastResponseReceivedAt);
  copy(p->firstRequestReceivedAt, old.firstRequestReceivedAt);
  copy(p->lastRequestReceivedAt, old.lastRequestReceivedAt);
  return p;
}

}  // namespace

void Agent::replaceRemoteInPairs(const CandidatePtr& old_remote, const CandidatePtr& new_remote) {
  for (auto& slot : checklist_) {
    if (slot->Remote != old_remote) continue;
    const std::shared_ptr<CandidatePair> old = slot;
    const uint64_t priority = old->priority();
    auto p = replacePairRemote(*old, new_remote);
    p->priorityOverride = priority;
    p->hasPriorityOverride = true;
    slot = p;
    pairs_by_id_[p->id] = p;
    // A nomination under way follows the pair to its new remote.
    pairCandidateSelector* s = getSelector();
    if (auto* lite = dynamic_cast<liteSelector*>(s)) s = lite->wrapped.get();
    if (auto* controlling = dynamic_cast<controllingSelector*>(s)) {
      if (controlling->nominatedPair == old) controlling->nominatedPair = p;
    }
    if (selected_pair_.load() == old) setSelectedPair(p);
  }
}

void Agent::addRemotePassiveTCPCandidate(const CandidatePtr& remote) {
  const NetworkType t = remote->GetNetworkType();
  const std::vector<NetworkType> types = {t};
  auto ifaces = localInterfaces(*net_, interface_filter_, ip_filter_, types, include_loopback_);
  if (!ifaces) {
    log_.Warnf("Failed to iterate local interfaces, host candidates will not be gathered %s",
               ifaces.error());
    return;
  }
  for (const auto& local : ifaces->addrs) {
    auto remote_ip = base::net::IP::Parse(remote->Address());
    if (!remote_ip) {
      log_.Warnf("Failed to parse address: %s; error: %s", remote->Address(), remote_ip.error());
      continue;
    }
    base::net::IP dial_ip = *remote_ip;
    if (dial_ip.Zone().empty()) dial_ip = addrWithOptionalZone(dial_ip, local.addr.Zone());
    const std::string local_text = local.addr.String();
    const std::string local_address = local_text.find(':') != std::string::npos
                                          ? "[" + local_text + "]:0"
                                          : local_text + ":0";
    auto conn = activeTCPConn::New(loop_->Context(), net_, local_address,
                                   base::net::AddrPort(dial_ip, static_cast<uint16_t>(remote->Port())),
                                   log_);
    int port = 0;
    if (auto ap = conn->LocalAddr().IPPort()) port = ap->Port();
    CandidateHostConfig config;
    config.Network = std::string(String(t));
    config.Address = local_text;
    config.Port = port;
    config.Component = ComponentRTP;
    config.TCPType = TCPType::kActive;
    auto c = NewCandidateHost(config);
    if (!c) {
      (void)conn->Close();
      log_.Warnf("Failed to create Active ICE-TCP Candidate: %v", c.error());
      continue;
    }
    CandidatePtr local_candidate = *c;
    local_candidate->start(shared_from_this(), conn, started_ch_);
    local_candidates_[t].push_back(local_candidate);
    candidate_notifier_->Enqueue(local_candidate);
    addPair(local_candidate, remote);
  }
}

Error Agent::addCandidate(const base::Context& ctx, const CandidatePtr& c,
                          std::shared_ptr<base::net::PacketConn> conn) {
  if (Error err = ctx.Err()) return err;
  return loop_->Run(ctx, [&](const base::Context&) {
    const NetworkType t = c->GetNetworkType();
    auto& list = local_candidates_[t];
    for (const auto& existing : list) {
      if (!existing->Equal(*c)) continue;
      log_.Debugf("Ignore duplicate candidate: %s", c->String());
      if (Error err = c->close()) log_.Warnf("Failed to close duplicate candidate: %v", err);
      if (conn) {
        if (Error err = conn->Close()) {
          log_.Warnf("Failed to close duplicate candidate connection: %v", err);
        }
      }
      return;
    }
    if (Error err = c->AddExtension({"ufrag", local_ufrag_})) {
      log_.Errorf("Failed to add ufrag extension to candidate: %v", err);
    }
    c->start(shared_from_this(), std::move(conn), started_ch_);
    list.push_back(c);
    if (auto it = remote_candidates_.find(t); it != remote_candidates_.end()) {
      for (const auto& remote : it->second) addPair(c, remote);
    }
    forceContact();
    if (!c->filterForLocationTracking()) candidate_notifier_->Enqueue(c);
  });
}

CandidatePtr Agent::findRemoteCandidate(NetworkType t, const NetAddr& addr) {
  auto parsed = parseAddr(addr);
  if (!parsed) {
    log_.Warnf("Failed to parse address: %s; error: %s", addr.String(), parsed.error());
    return nullptr;
  }
  auto it = remote_candidates_.find(t);
  if (it == remote_candidates_.end()) return nullptr;
  const std::string ip = parsed->ip.String();
  for (const auto& c : it->second) {
    if (c->Address() == ip && c->Port() == parsed->port) return c;
  }
  return nullptr;
}

Result<std::vector<CandidatePtr>> Agent::GetLocalCandidates() {
  std::vector<CandidatePtr> out;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    for (const auto& [type, list] : local_candidates_) {
      for (const auto& c : list) {
        if (!c->filterForLocationTracking()) out.push_back(c);
      }
    }
  });
  if (err) return base::Fail(err);
  return out;
}

Result<std::vector<CandidatePtr>> Agent::GetRemoteCandidates() {
  std::vector<CandidatePtr> out;
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    for (const auto& [type, list] : remote_candidates_) out.insert(out.end(), list.begin(), list.end());
  });
  if (err) return base::Fail(err);
  return out;
}

Error Agent::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (ufrag.empty()) return ErrRemoteUfragEmpty;
  if (pwd.empty()) return ErrRemotePwdEmpty;
  return loop_->Run(loop_->Context(), [&](const base::Context&) {
    remote_ufrag_ = ufrag;
    remote_pwd_ = pwd;
  });
}

Result<std::pair<std::string, std::string>> Agent::GetLocalUserCredentials() {
  std::pair<std::string, std::string> out;
  Error err = loop_->Run(loop_->Context(),
                         [&](const base::Context&) { out = {local_ufrag_, local_pwd_}; });
  if (err) return base::Fail(err);
  return out;
}

Result<std::pair<std::string, std::string>> Agent::GetRemoteUserCredentials() {
  std::pair<std::string, std::string> out;
  Error err = loop_->Run(loop_->Context(),
                         [&](const base::Context&) { out = {remote_ufrag_, remote_pwd_}; });
  if (err) return base::Fail(err);
  return out;
}

void Agent::removeUfragFromMux() {
  if (tcp_mux_) tcp_mux_->RemoveConnByUfrag(local_ufrag_);
  if (udp_mux_) udp_mux_->RemoveConnByUfrag(local_ufrag_);
  if (udp_mux_srflx_) udp_mux_srflx_->RemoveConnByUfrag(local_ufrag_);
}

void Agent::deleteAllCandidates() {
  for (auto* set : {&local_candidates_, &remote_candidates_}) {
    for (const auto& [type, list] : *set) {
      for (const auto& c : list) {
        if (Error err = c->close()) log_.Warnf("Failed to close candidate %s: %v", c->String(), err);
      }
    }
    set->clear();
  }
}

std::shared_ptr<CandidatePair> Agent::addPair(const CandidatePtr& local, const CandidatePtr& remote) {
  auto p = std::make_shared<CandidatePair>(++next_pair_id_, is_controlling_.load(), local, remote);
  checklist_.push_back(p);
  pairs_by_id_[p->id] = p;
  return p;
}

void Agent::forceContact() { requestStep(true); }

}  // namespace vantrel::ice
