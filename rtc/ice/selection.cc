// Pair selection: the controlling side's regular nomination with the give-up rule, the
// controlled side's acceptance of nominations, and the ICE-lite wrapper.
#include "base/format.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/attributes.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {

namespace {

std::string IDBytes(const stun::TransactionID& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// The request that a matched success response answers, or nothing (logged) when it matches
// none, or does not come from where the request went, or has no pair.
std::shared_ptr<CandidatePair> MatchSuccess(Agent& agent, const base::Logger& log,
                                            const stun::Message& m, const CandidatePtr& local,
                                            const CandidatePtr& remote, const NetAddr& remote_addr,
                                            std::string_view unknown_format,
                                            std::optional<bindingRequest>* request,
                                            base::Duration* rtt) {
  auto matched = agent.handleInboundBindingSuccess(m.ID());
  if (!matched) {
    log.Warnf(unknown_format, remote->String(), IDBytes(m.ID()));
    return nullptr;
  }
  if (!addrEqual(matched->first.destination, remote_addr)) {
    log.Debugf(
        "Discard message: transaction source and destination does not match expected(%s), "
        "actual(%s)",
        matched->first.destination.String(), remote_addr.String());
    return nullptr;
  }
  log.Tracef("Inbound STUN (SuccessResponse) from %s to %s", remote->String(), local->String());
  auto pair = agent.findPair(local, remote);
  if (!pair) {
    log.Errorf("Success response from invalid candidate pair");
    return nullptr;
  }
  pair->state = CandidatePairState::kSucceeded;
  log.Tracef("Found valid candidate pair: %s", pair->String());
  *request = std::move(matched->first);
  *rtt = matched->second;
  return pair;
}

}  // namespace

// --- Controlling -------------------------------------------------------------------------------

void controllingSelector::Start() {
  startTime = agent_->GetClock().Now();
  nominatedPair = nullptr;
  nominations = 0;
}

bool controllingSelector::isNominatable(const Candidate& c) const {
  bool known;
  const base::Duration wait = agent_->acceptanceMinWait(c.Type(), &known);
  if (!known) {
    log_.Errorf("Invalid candidate type: %s", String(c.Type()));
    return false;
  }
  return agent_->GetClock().Since(startTime) >= wait;
}

void controllingSelector::ContactCandidates() {
  if (agent_->getSelectedPair()) {
    if (agent_->validateSelectedPair()) {
      log_.Tracef("Checking keepalive");
      agent_->checkKeepalive();
      if (agent_->automaticRenomination() && agent_->enableRenomination()) {
        agent_->keepAliveCandidatesForRenomination();
      }
      checkForAutomaticRenomination();
    }
    return;
  }
  if (nominatedPair && !nominationGaveUp()) {
    nominatePair(nominatedPair);
    nominations++;
    return;
  }
  auto p = agent_->getBestValidCandidatePair();
  if (p && isNominatable(*p->Local) && isNominatable(*p->Remote)) {
    log_.Tracef("Nominatable pair found, nominating (%s, %s)", p->Local->String(),
                p->Remote->String());
    p->nominated = true;
    nominatedPair = p;
    nominations = 0;
    nominatePair(p);
    nominations++;
    return;
  }
  agent_->pingAllCandidates();
}

bool controllingSelector::nominationGaveUp() {
  if (nominations <= agent_->maxBindingRequests()) return false;
  log_.Warnf("Nominated pair %s did not answer %d nominations, trying the next valid pair",
             nominatedPair->String(), nominations);
  nominatedPair->nominated = false;
  nominatedPair->state = CandidatePairState::kFailed;
  nominatedPair = nullptr;
  nominations = 0;
  return true;
}

void controllingSelector::nominatePair(const std::shared_ptr<CandidatePair>& pair) {
  stun::Message m;
  if (Error err = stun::Build(
          m, stun::kBindingRequest, stun::kTransactionID,
          stun::Username(agent_->remoteUfrag() + ":" + agent_->localUfrag()), UseCandidateAttr{},
          AttrControlling{agent_->tieBreaker()}, PriorityAttr{pair->Local->Priority()},
          stun::MessageIntegrity::ShortTerm(agent_->remotePwd()), stun::kFingerprint)) {
    log_.Errorf("failed to build binding request for nomination: %w", err);
    return;
  }
  log_.Tracef("Ping STUN (nominate candidate pair) from %s to %s", pair->Local->String(),
              pair->Remote->String());
  agent_->sendBindingRequest(m, pair->Local, pair->Remote);
}

void controllingSelector::PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) {
  stun::Message m;
  if (Error err = stun::Build(m, stun::kBindingRequest, stun::kTransactionID,
                              stun::Username(agent_->remoteUfrag() + ":" + agent_->localUfrag()),
                              AttrControlling{agent_->tieBreaker()},
                              PriorityAttr{local->Priority()},
                              stun::MessageIntegrity::ShortTerm(agent_->remotePwd()),
                              stun::kFingerprint)) {
    log_.Errorf("failed to build binding request for ping (controlling): %w", err);
    return;
  }
  agent_->sendBindingRequest(m, local, remote);
}

void controllingSelector::HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                               const CandidatePtr& remote) {
  agent_->sendBindingSuccess(m, local, remote);
  const base::Time now = agent_->GetClock().Now();
  auto p = agent_->findPair(local, remote);
  if (!p) {
    agent_->addPair(local, remote)->UpdateRequestReceived(now);
    return;
  }
  p->UpdateRequestReceived(now);
  if (p->state == CandidatePairState::kSucceeded) nominateIfBest(p);
  agent_->handleBindingRequestWithCustomHandler(m, local, remote, p);
}

void controllingSelector::nominateIfBest(const std::shared_ptr<CandidatePair>& p) {
  if (nominatedPair || agent_->getSelectedPair()) return;
  auto best = agent_->getBestAvailableCandidatePair();
  if (!best) {
    log_.Tracef("No best pair available");
  } else if (equal(best.get(), p.get()) && isNominatable(*p->Local) && isNominatable(*p->Remote)) {
    log_.Tracef("The candidate (%s, %s) is the best candidate available, marking it as nominated",
                p->Local->String(), p->Remote->String());
    p->nominated = true;
    nominatedPair = p;
    nominations = 0;
    nominatePair(p);
    nominations++;
  }
}

void controllingSelector::HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                                                const CandidatePtr& remote,
                                                const NetAddr& remote_addr) {
  std::optional<bindingRequest> req;
  base::Duration rtt{};
  auto pair = MatchSuccess(*agent_, log_, m, local, remote, remote_addr,
                           "Discard success response from (%s), unknown TransactionID 0x%x", &req,
                           &rtt);
  if (!pair) return;
  if (req->isUseCandidate) {
    if (req->nominationValue) {
      log_.Infof(
          "Renomination success response received for pair %s (nomination value: %d), switching "
          "to this pair",
          pair->String(), *req->nominationValue);
      agent_->setSelectedPair(pair);
    } else if (!agent_->getSelectedPair()) {
      agent_->setSelectedPair(pair);
    }
  }
  pair->UpdateRoundTripTime(rtt, agent_->GetClock().Now());
  // The check that makes the best pair valid nominates it at once: waiting for the next contact
  // step would leave a working path unused for up to a check interval.
  if (!req->isUseCandidate) nominateIfBest(pair);
}

// --- Controlled --------------------------------------------------------------------------------

void controlledSelector::Start() { lastNomination.reset(); }

void controlledSelector::ContactCandidates() {
  if (!agent_->getSelectedPair()) {
    agent_->pingAllCandidates();
    return;
  }
  if (agent_->validateSelectedPair()) {
    log_.Tracef("Checking keepalive");
    agent_->checkKeepalive();
  }
}

void controlledSelector::PingCandidate(const CandidatePtr& local, const CandidatePtr& remote) {
  stun::Message m;
  if (Error err = stun::Build(m, stun::kBindingRequest, stun::kTransactionID,
                              stun::Username(agent_->remoteUfrag() + ":" + agent_->localUfrag()),
                              AttrControlled{agent_->tieBreaker()},
                              PriorityAttr{local->Priority()},
                              stun::MessageIntegrity::ShortTerm(agent_->remotePwd()),
                              stun::kFingerprint)) {
    log_.Errorf("failed to build binding request for ping (controlled): %w", err);
    return;
  }
  agent_->sendBindingRequest(m, local, remote);
}

bool controlledSelector::shouldAcceptNomination(std::optional<uint32_t> value) {
  if (!value) return true;
  if (lastNomination && *lastNomination >= *value) {
    log_.Tracef("Rejecting nomination value %d (current is %d)", *value, *lastNomination);
    return false;
  }
  lastNomination = value;
  log_.Tracef("Accepting nomination with value %d", *value);
  return true;
}

bool controlledSelector::shouldSwitchSelectedPair(const std::shared_ptr<CandidatePair>& pair,
                                                  const std::shared_ptr<CandidatePair>& selected,
                                                  std::optional<uint32_t> value) const {
  if (!selected) return true;
  if (selected == pair) return false;
  if (value) {
    log_.Debugf("Accepting renomination to pair %s (nomination value: %d)", pair->String(), *value);
    return true;
  }
  if (agent_->lite() && !agent_->enableUseCandidateCheckPriority()) return true;
  return pair->priority() > selected->priority();
}

void controlledSelector::HandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                              const CandidatePtr& remote) {
  auto pair = agent_->findPair(local, remote);
  if (!pair) pair = agent_->addPair(local, remote);
  pair->UpdateRequestReceived(agent_->GetClock().Now());

  const bool use_candidate = UseCandidateAttr::IsSet(m);
  std::optional<uint32_t> value;
  if (m.Contains(agent_->nominationAttribute())) {
    NominationAttribute attr;
    if (!attr.GetFromWithType(m, agent_->nominationAttribute())) {
      value = attr.Value;
      log_.Tracef("Received nomination with value %d", attr.Value);
    }
  }
  if (use_candidate || value) {
    if (!shouldAcceptNomination(value)) {
      log_.Tracef("Rejecting nomination request due to renomination rules");
      agent_->sendBindingSuccess(m, local, remote);
      return;
    }
    if (agent_->lite()) pair->state = CandidatePairState::kSucceeded;
    if (pair->state == CandidatePairState::kSucceeded) {
      auto selected = agent_->getSelectedPair();
      if (shouldSwitchSelectedPair(pair, selected, value)) {
        log_.Tracef("Accepting nomination for pair %s", pair->String());
        agent_->setSelectedPair(pair);
      } else {
        log_.Tracef("Ignore nominate new pair %s, already nominated pair %s", pair->String(),
                    String(selected.get()));
      }
    } else {
      pair->nominateOnBindingSuccess = true;
    }
  }
  agent_->sendBindingSuccess(m, local, remote);
  if (!agent_->lite() &&
      (pair->state != CandidatePairState::kSucceeded || !agent_->getSelectedPair())) {
    PingCandidate(local, remote);
  }
  agent_->handleBindingRequestWithCustomHandler(m, local, remote, pair);
}

void controlledSelector::HandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                                               const CandidatePtr& remote,
                                               const NetAddr& remote_addr) {
  std::optional<bindingRequest> req;
  base::Duration rtt{};
  auto pair = MatchSuccess(*agent_, log_, m, local, remote, remote_addr,
                           "Discard message from (%s), unknown TransactionID 0x%x", &req, &rtt);
  if (!pair) return;
  if (pair->nominateOnBindingSuccess) {
    auto selected = agent_->getSelectedPair();
    if (!selected) {
      agent_->setSelectedPair(pair);
    } else if (selected != pair) {
      if ((agent_->lite() && !agent_->enableUseCandidateCheckPriority()) ||
          pair->priority() >= selected->priority()) {
        agent_->setSelectedPair(pair);
      } else {
        log_.Tracef("Ignore nominate new pair %s, already nominated pair %s", pair->String(),
                    selected->String());
      }
    }
  }
  pair->UpdateRoundTripTime(rtt, agent_->GetClock().Now());
}

// --- Lite --------------------------------------------------------------------------------------

void liteSelector::ContactCandidates() {
  if (dynamic_cast<controllingSelector*>(wrapped.get()) != nullptr) {
    wrapped->ContactCandidates();
    return;
  }
  // A lite controlled agent sends neither checks nor keepalives: it only judges liveness.
  (void)agent_->validateSelectedPair();
}

}  // namespace vantrel::ice
