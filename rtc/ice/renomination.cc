// Renomination: moving an established connection to another pair, on request or when a clearly
// better pair has succeeded.
#include <cmath>

#include "base/format.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/attributes.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {

namespace {

// The nomination attribute when renomination is on and the value is not zero.
struct OptionalNomination {
  bool on = false;
  NominationSetter setter;
  Error AddTo(stun::Message& m) const { return on ? setter.AddTo(m) : Error(); }
};

double TypeScore(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return 100;
    case CandidateType::kServerReflexive: return 50;
    case CandidateType::kPeerReflexive: return 30;
    case CandidateType::kRelay: return 10;
    default: return 0;
  }
}

double Millis(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

double pairQualityScore(const CandidatePair* pair, base::Time now) {
  if (pair == nullptr || pair->state != CandidatePairState::kSucceeded) return 0;
  double score = (TypeScore(pair->Local->Type()) + TypeScore(pair->Remote->Type())) / 2;
  const int64_t rtt = pair->currentRoundTripTime.load();
  if (rtt > 0) {
    const int64_t ms = std::max<int64_t>(1, rtt / 1'000'000);
    score -= 10 * std::log10(static_cast<double>(ms));
  } else {
    score -= 30;
  }
  if (pair->responsesReceived.load() > 0 &&
      now.Sub(pair->lastResponseReceivedAt.Load()) < std::chrono::seconds(5)) {
    score += 20;
  }
  return score;
}

double Agent::evaluateCandidatePairQuality(const CandidatePair* pair) const {
  return pairQualityScore(pair, clock_->Now());
}

Error Agent::RenominateCandidate(const CandidatePtr& local, const CandidatePtr& remote) {
  Error result;
  Error err = loop_->Run(loop_->Context(),
                         [&](const base::Context&) { result = renominateOnLoop(local, remote); });
  return err ? err : result;
}

Error Agent::renominateOnLoop(const CandidatePtr& local, const CandidatePtr& remote) {
  if (!is_controlling_.load()) return errOnlyControllingAgentCanRenominate;
  if (!enable_renomination_) return errRenominationNotEnabled;
  auto pair = findPair(local, remote);
  if (!pair) return errCandidatePairNotFound;
  const uint32_t value = nomination_value_generator_ ? nomination_value_generator_() : 0;
  return sendNominationRequest(pair, value);
}

Error Agent::CheckDirectPairsAgain() {
  return loop_->Run(loop_->Context(), [&](const base::Context&) {
    pairCandidateSelector* s = getSelector();
    if (!s) return;
    const auto pairs = checklist_;
    for (const auto& p : pairs) {
      if (p->state == CandidatePairState::kSucceeded || p->Local->Type() == CandidateType::kRelay ||
          p->Remote->Type() == CandidateType::kRelay) {
        continue;
      }
      log_.Tracef("Checking direct pair %s again", p->String());
      s->PingCandidate(p->Local, p->Remote);
    }
  });
}

Error Agent::sendNominationRequest(const std::shared_ptr<CandidatePair>& pair, uint32_t value) {
  const bool with_value = enable_renomination_ && value != 0;
  if (with_value) {
    log_.Tracef("Sending renomination request from %s to %s with nomination value %d",
                pair->Local->String(), pair->Remote->String(), value);
  }
  stun::Message m;
  if (Error err = stun::Build(
          m, stun::kBindingRequest, stun::kTransactionID,
          stun::Username(remote_ufrag_ + ":" + local_ufrag_), UseCandidateAttr{},
          AttrControlling{tie_breaker_}, PriorityAttr{pair->Local->Priority()},
          OptionalNomination{with_value, NominationSetter{value, nomination_attribute_}},
          stun::MessageIntegrity::ShortTerm(remote_pwd_), stun::kFingerprint)) {
    return base::Errorf("failed to build nomination request: %w", err);
  }
  sendBindingRequest(m, pair->Local, pair->Remote);
  return {};
}

bool Agent::shouldRenominate(const std::shared_ptr<CandidatePair>& current,
                             const std::shared_ptr<CandidatePair>& candidate) const {
  if (!current || !candidate || equal(current.get(), candidate.get()) ||
      candidate->state != CandidatePairState::kSucceeded) {
    return false;
  }
  const bool current_relayed = current->Local->Type() == CandidateType::kRelay ||
                               current->Remote->Type() == CandidateType::kRelay;
  const bool candidate_direct = candidate->Local->Type() == CandidateType::kHost &&
                                candidate->Remote->Type() == CandidateType::kHost;
  if (current_relayed && candidate_direct) {
    log_.Debugf("Should renominate: relay -> direct connection available");
    return true;
  }
  const int64_t cur_rtt = current->currentRoundTripTime.load();
  const int64_t cand_rtt = candidate->currentRoundTripTime.load();
  if (cur_rtt > 0 && cand_rtt > 0 && cur_rtt - cand_rtt > 10'000'000) {
    log_.Debugf("Should renominate: RTT improvement of %v",
                base::FormatDuration(base::Duration(cur_rtt - cand_rtt)));
    return true;
  }
  const double cur_score = evaluateCandidatePairQuality(current.get());
  const double cand_score = evaluateCandidatePairQuality(candidate.get());
  if (cand_score > cur_score * 1.15) {
    log_.Debugf("Should renominate: quality score improved from %.2f to %.2f", cur_score,
                cand_score);
    return true;
  }
  return false;
}

std::shared_ptr<CandidatePair> Agent::findBestCandidatePair() {
  std::shared_ptr<CandidatePair> best;
  double best_score = 0;
  for (const auto& p : checklist_) {
    if (p->state != CandidatePairState::kSucceeded) continue;
    const double score = evaluateCandidatePairQuality(p.get());
    if (!best || score > best_score) {
      best = p;
      best_score = score;
    }
  }
  return best;
}

void controllingSelector::checkForAutomaticRenomination() {
  const bool automatic = agent_->automaticRenomination();
  const bool enabled = agent_->enableRenomination();
  if (!automatic || !enabled) {
    log_.Tracef("Automatic renomination check skipped: automaticRenomination=%v, "
                "enableRenomination=%v",
                automatic, enabled);
    return;
  }
  base::Clock& clock = agent_->GetClock();
  const base::Duration interval = agent_->renominationInterval();
  if (const base::Duration since = clock.Since(startTime); since < interval) {
    log_.Tracef("Automatic renomination check skipped: not enough time since start (%v < %v)",
                base::FormatDuration(since), base::FormatDuration(interval));
    return;
  }
  if (!agent_->lastRenominationTime.IsZero()) {
    if (const base::Duration since = clock.Since(agent_->lastRenominationTime); since < interval) {
      log_.Tracef(
          "Automatic renomination check skipped: too soon since last renomination (%v < %v)",
          base::FormatDuration(since), base::FormatDuration(interval));
      return;
    }
  }
  auto current = agent_->getSelectedPair();
  if (!current) {
    log_.Tracef("Automatic renomination check skipped: no current selected pair");
    return;
  }
  auto best = agent_->findBestCandidatePair();
  if (!best) {
    log_.Tracef("Automatic renomination check skipped: no best pair found");
    return;
  }
  log_.Debugf("Evaluating automatic renomination: current=%s (RTT=%.2fms), best=%s (RTT=%.2fms)",
              current->String(), Millis(current->currentRoundTripTime.load()), best->String(),
              Millis(best->currentRoundTripTime.load()));
  if (!agent_->shouldRenominate(current, best)) {
    log_.Debugf("Automatic renomination not warranted");
    return;
  }
  log_.Infof("Automatic renomination triggered: switching from %s to %s", current->String(),
             best->String());
  agent_->lastRenominationTime = clock.Now();
  if (Error err = agent_->renominateOnLoop(best->Local, best->Remote)) {
    log_.Errorf("Failed to trigger automatic renomination: %v", err);
  }
}

}  // namespace vantrel::ice
