// The STUN side of the agent: binding requests waiting for answers, answers to the peer's
// checks, inbound dispatch, peer-reflexive candidates and role conflicts.
#include "base/format.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/attributes.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/client.h"

namespace vantrel::ice {

void Agent::sendBindingRequest(const stun::Message& m, const CandidatePtr& local,
                               const CandidatePtr& remote) {
  log_.Tracef("Ping STUN from %s to %s", local->String(), remote->String());
  std::optional<uint32_t> nomination;
  NominationAttribute attr;
  if (!attr.GetFromWithType(m, nomination_attribute_)) nomination = attr.Value;
  const base::Time now = clock_->Now();
  invalidatePendingBindingRequests(now);
  bindingRequest req;
  req.timestamp = now;
  req.transactionID = m.ID();
  if (remote->addr()) req.destination = *remote->addr();
  req.isUseCandidate = UseCandidateAttr::IsSet(m);
  req.nominationValue = nomination;
  pending_binding_requests_.push_back(std::move(req));
  if (auto p = findPair(local, remote)) {
    p->UpdateRequestSent(now);
  } else {
    log_.Warnf("Failed to find pair for add binding request from %s to %s", local->String(),
               remote->String());
  }
  sendSTUN(m, local, remote);
}

void Agent::sendBindingSuccess(const stun::Message& m, const CandidatePtr& local,
                               const CandidatePtr& remote) {
  if (!remote->addr()) {
    log_.Warnf("Failed to parse address: %s; error: %s", remote->String(), ErrAddressParseFailed);
    return;
  }
  auto parsed = parseAddr(*remote->addr());
  if (!parsed) {
    log_.Warnf("Failed to parse address: %s; error: %s", remote->addr()->String(),
               parsed.error());
    return;
  }
  stun::Message out;
  if (Error err = stun::Build(out, m, stun::kBindingSuccess,
                              stun::XORMappedAddress{base::net::AddrPort(parsed->ip, parsed->port)},
                              stun::MessageIntegrity::ShortTerm(local_pwd_), stun::kFingerprint)) {
    log_.Errorf("failed to build binding success: %w", err);
    return;
  }
  if (auto p = findPair(local, remote)) {
    p->responsesSent.fetch_add(1);
  } else {
    log_.Warnf("Failed to find pair for add binding response from %s to %s", local->String(),
               remote->String());
  }
  sendSTUN(out, local, remote);
}

void Agent::sendSTUN(const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote) {
  auto n = local->writeTo(m.Raw(), *remote);
  if (!n) log_.Tracef("Failed to send STUN message: %s", n.error());
}

void Agent::invalidatePendingBindingRequests(base::Time t) {
  const size_t before = pending_binding_requests_.size();
  std::erase_if(pending_binding_requests_, [&](const bindingRequest& r) {
    return t.Sub(r.timestamp) >= maxBindingRequestTimeout;
  });
  if (const size_t gone = before - pending_binding_requests_.size(); gone > 0) {
    log_.Tracef("Discarded %d binding requests because they expired", gone);
  }
}

std::optional<std::pair<bindingRequest, base::Duration>> Agent::handleInboundBindingSuccess(
    const stun::TransactionID& id) {
  const base::Time now = clock_->Now();
  invalidatePendingBindingRequests(now);
  for (auto it = pending_binding_requests_.begin(); it != pending_binding_requests_.end(); ++it) {
    if (it->transactionID != id) continue;
    bindingRequest req = std::move(*it);
    pending_binding_requests_.erase(it);
    const base::Duration rtt = now.Sub(req.timestamp);
    return std::make_pair(std::move(req), rtt);
  }
  return std::nullopt;
}

void Agent::handleInbound(const stun::Message& m, const CandidatePtr& local, const NetAddr& src) {
  if (!local) return;
  const stun::MessageType t = m.Type();
  if (t.method != stun::Method::kBinding ||
      !(t.klass == stun::Class::kRequest || t.klass == stun::Class::kIndication ||
        t.klass == stun::Class::kSuccessResponse)) {
    log_.Tracef("Unhandled STUN from %s to %s class(%s) method(%s)", src.String(),
                local->String(), stun::ClassString(t.klass), stun::MethodString(t.method));
    return;
  }
  CandidatePtr remote = findRemoteCandidate(local->GetNetworkType(), src);
  if (t.klass == stun::Class::kRequest) {
    auto [r, ok] = handleInboundRequest(remote, local, src, m);
    if (!ok) return;
    remote = r;
  } else if (t.klass == stun::Class::kSuccessResponse) {
    if (!handleInboundResponse(remote, local, src, m)) return;
  }
  if (remote) remote->seen(false, clock_->Now());
}

std::pair<CandidatePtr, bool> Agent::handleInboundRequest(CandidatePtr remote,
                                                          const CandidatePtr& local,
                                                          const NetAddr& src,
                                                          const stun::Message& m) {
  log_.Tracef("Inbound STUN (Request) from %s to %s, useCandidate: %v", src.String(),
              local->String(), UseCandidateAttr::IsSet(m));
  // Nothing of a request reaches the candidate sets (or the remote IP policy) before its
  // USERNAME and MESSAGE-INTEGRITY have passed.
  if (Error err = stun::AssertUsername(m, local_ufrag_ + ":" + remote_ufrag_)) {
    log_.Warnf("Discard request with wrong username from (%s), %v", src.String(), err);
    return {nullptr, false};
  }
  if (Error err = stun::MessageIntegrity::ShortTerm(local_pwd_).Check(m)) {
    log_.Warnf("Discard request with broken integrity from (%s), %v", src.String(), err);
    return {nullptr, false};
  }
  if (!remote) {
    auto parsed = parseAddr(src);
    if (!parsed) {
      log_.Errorf("Failed to create parse remote net.Addr when creating remote prflx candidate: %s",
                  parsed.error());
      return {nullptr, false};
    }
    CandidatePeerReflexiveConfig config;
    config.Network = std::string(String(static_cast<NetworkType>(parsed->network_type)));
    config.Address = parsed->ip.String();
    config.Port = parsed->port;
    config.Component = local->Component();
    PriorityAttr prio;
    if (!prio.GetFrom(m)) config.Priority = prio.value;
    auto prflx = NewCandidatePeerReflexive(config);
    if (!prflx) {
      log_.Errorf("Failed to create new remote prflx candidate (%s)", prflx.error());
      return {nullptr, false};
    }
    log_.Debugf("Adding a new peer-reflexive candidate: %s ", src.String());
    remote = *prflx;
    if (!addRemoteCandidate(remote)) return {nullptr, false};
  }
  AttrControl control;
  if (!control.GetFrom(m)) {
    const Role own = is_controlling_.load() ? Role::kControlling : Role::kControlled;
    if (control.role == own) {
      handleRoleConflict(m, local, remote, control.tiebreaker);
      return {nullptr, false};
    }
  }
  getSelector()->HandleBindingRequest(m, local, remote);
  return {remote, true};
}

bool Agent::handleInboundResponse(const CandidatePtr& remote, const CandidatePtr& local,
                                  const NetAddr& src, const stun::Message& m) {
  if (Error err = stun::MessageIntegrity::ShortTerm(remote_pwd_).Check(m)) {
    log_.Warnf("Discard success response with broken integrity from (%s), %v", src.String(), err);
    return false;
  }
  if (!remote) {
    log_.Warnf("Discard success message from (%s), no such remote", src.String());
    return false;
  }
  getSelector()->HandleSuccessResponse(m, local, remote, src);
  return true;
}

void Agent::handleRoleConflict(const stun::Message& m, const CandidatePtr& local,
                               const CandidatePtr& remote, uint64_t remote_tiebreaker) {
  const bool controlling = is_controlling_.load();
  const bool local_ge = tie_breaker_ >= remote_tiebreaker;
  log_.Warnf("Role conflict local and remote same role(%s), localIsGreaterOrEqual(%t)",
             String(controlling ? Role::kControlling : Role::kControlled), local_ge);
  if ((controlling && local_ge) || (!controlling && !local_ge)) {
    stun::Message out;
    if (Error err = stun::Build(out, m, stun::kBindingError,
                                stun::ErrorCodeAttribute{stun::code::kRoleConflict, "Role Conflict"},
                                stun::MessageIntegrity::ShortTerm(local_pwd_), stun::kFingerprint)) {
      log_.Warnf("Failed to generate Role Conflict message from: %s to: %s error: %s",
                 local->String(), remote->String(), err);
      return;
    }
    sendSTUN(out, local, remote);
    return;
  }
  is_controlling_.store(!controlling);
  setSelector();
}

std::shared_ptr<Candidate> Agent::ValidateNonSTUNTraffic(const std::shared_ptr<Candidate>& local,
                                                         const NetAddr& src) {
  CandidatePtr remote = findRemoteCandidate(local->GetNetworkType(), src);
  if (remote) remote->seen(false, clock_->Now());
  return remote;
}

void Agent::handleBindingRequestWithCustomHandler(const stun::Message& m, const CandidatePtr& local,
                                                  const CandidatePtr& remote,
                                                  const std::shared_ptr<CandidatePair>& pair) {
  if (!user_binding_request_handler_ || !user_binding_request_handler_(m, local, remote, pair.get())) {
    return;
  }
  if (lite_) pair->state = CandidatePairState::kSucceeded;
  setSelectedPair(pair);
}

}  // namespace vantrel::ice
