// Connectivity checks: the ticks of the contact steps, the contact step, check sweeps, keepalive and the
// connection-state machine.
#include "base/format.h"
#include "rtc/ice/agent.h"

namespace vantrel::ice {

Error Agent::startConnectivityChecks(bool is_controlling, const std::string& remote_ufrag,
                                     const std::string& remote_pwd) {
  std::lock_guard lk(have_started_mu_);
  if (started_ch_->Raised()) return ErrMultipleStart;
  if (Error err = SetRemoteCredentials(remote_ufrag, remote_pwd)) return err;
  log_.Debugf("Started agent: isControlling? %t, remoteUfrag: %q", is_controlling, remote_ufrag);
  Error err = loop_->Run(loop_->Context(), [&](const base::Context&) {
    beginChecks(is_controlling, remote_ufrag, remote_pwd);
    // The start's immediate contact step runs here, on the loop: a new task can take
    // milliseconds to be scheduled on a busy host, and the pairs formed from candidates that
    // came before the start would wait for it. The ticks then begin with their interval, as
    // after any forced contact; a contact forced before the start is this step too.
    contactStep();
    std::weak_ptr<Agent> weak = weak_from_this();
    std::lock_guard ck(checks_.mu);
    if (checks_.closed) return;
    checks_.started = true;
    checks_.timer = clock_->AfterFunc(checkTaskInterval(last_seen_state_.load()), [weak] {
      if (auto self = weak.lock()) self->requestStep(false);
    });
  });
  return err;
}

void Agent::beginChecks(bool is_controlling, const std::string& remote_ufrag,
                        const std::string& remote_pwd) {
  is_controlling_.store(is_controlling);
  remote_ufrag_ = remote_ufrag;
  remote_pwd_ = remote_pwd;
  setSelector();
  started_ch_->Raise();
  updateConnectionState(ConnectionState::kChecking);
}

base::Duration Agent::checkTaskInterval(ConnectionState last_seen) const {
  base::Duration interval = std::chrono::seconds(2);
  auto shorten = [&](base::Duration d) {
    if (d > base::Duration::zero() && d < interval) interval = d;
  };
  switch (last_seen) {
    case ConnectionState::kNew:
    case ConnectionState::kChecking: shorten(check_interval_); break;
    case ConnectionState::kConnected:
    case ConnectionState::kDisconnected: shorten(keepalive_interval_); break;
    default: break;
  }
  shorten(disconnected_timeout_);
  shorten(failed_timeout_);
  return interval;
}

void Agent::requestStep(bool forced) {
  {
    std::lock_guard lk(checks_.mu);
    if (!checks_.started || checks_.closed) return;
    if (checks_.running) {
      // One more step follows the one under way; a tick meanwhile is that step's own.
      if (forced) checks_.forced = true;
      return;
    }
    checks_.running = true;
    // A forced contact replaces the pending tick.
    if (forced) checks_.timer->Stop();
  }
  if (forced) {
    // Forced from a task on the loop, mostly: the step waits for its turn on another thread.
    base::internal::RunTask([self = shared_from_this()] { self->runContactSteps(true); });
  } else {
    runContactSteps(false);
  }
}

void Agent::runContactSteps(bool may_wait) {
  const auto step = [this](const base::Context&) { contactStep(); };
  for (;;) {
    if (may_wait) {
      Error err = loop_->Run(loop_->Context(), step);
      if (err && !loop_->Err()) log_.Warnf("Failed to start connectivity checks: %v", err);
    } else if (!loop_->TryRun(step) && !loop_->Err()) {
      // The loop is busy: the timer's thread does not wait for it.
      base::internal::RunTask([self = shared_from_this()] { self->runContactSteps(true); });
      return;
    }
    std::lock_guard lk(checks_.mu);
    if (checks_.closed || loop_->Err()) {
      checks_.running = false;
      checks_.idle.notify_all();
      return;
    }
    if (checks_.forced) {
      checks_.forced = false;
      if (!may_wait) {
        base::internal::RunTask([self = shared_from_this()] { self->runContactSteps(true); });
        return;
      }
      continue;
    }
    checks_.running = false;
    checks_.timer->Reset(checkTaskInterval(last_seen_state_.load()));
    checks_.idle.notify_all();
    return;
  }
}

void Agent::contactStep() {
  const ConnectionState state = connection_state_.load();
  const ConnectionState last_seen = last_seen_state_.load();
  if (state == ConnectionState::kChecking) {
    if (last_seen != ConnectionState::kChecking) checking_start_ = clock_->Now();
    // Checking is limited like the silence of a connected agent: only when failing is on.
    if (failed_timeout_ > base::Duration::zero() &&
        clock_->Since(checking_start_) > disconnected_timeout_ + failed_timeout_) {
      updateConnectionState(ConnectionState::kFailed);
      last_seen_state_.store(connection_state_.load());
      return;
    }
  }
  if (state != ConnectionState::kFailed) {
    if (pairCandidateSelector* s = getSelector()) s->ContactCandidates();
  }
  last_seen_state_.store(connection_state_.load());
}

void Agent::updateConnectionState(ConnectionState s) {
  if (connection_state_.load() == s) return;
  if (s == ConnectionState::kFailed) {
    removeUfragFromMux();
    checklist_.clear();
    pairs_by_id_.clear();
    pending_binding_requests_.clear();
    setSelectedPair(nullptr);
    deleteAllCandidates();
  }
  log_.Infof("Setting new connection state: %s", String(s));
  connection_state_.store(s);
  connection_state_notifier_->Enqueue(s);
}

void Agent::setSelectedPair(const std::shared_ptr<CandidatePair>& p) {
  if (!p) {
    selected_pair_.store(nullptr);
    log_.Tracef("Unset selected candidate pair");
    return;
  }
  p->nominated = true;
  selected_pair_.store(p);
  log_.Tracef("Set selected candidate pair: %s", p->String());
  on_connected_->Raise();
  updateConnectionState(ConnectionState::kConnected);
  selected_candidate_pair_notifier_->Enqueue(p);
}

void Agent::pingAllCandidates() {
  log_.Tracef("Pinging all candidates");
  if (checklist_.empty()) {
    log_.Warnf("Failed to ping without candidate pairs. Connection is not possible yet.");
    return;
  }
  pairCandidateSelector* s = getSelector();
  // The sweep may form no pairs, but a selector may: walk a copy.
  const auto pairs = checklist_;
  for (const auto& p : pairs) {
    if (p->state == CandidatePairState::kWaiting) p->state = CandidatePairState::kInProgress;
    if (p->state != CandidatePairState::kInProgress) continue;
    if (p->bindingRequestCount > max_binding_requests_) {
      log_.Tracef("Maximum requests reached for pair %s, marking it as failed", p->String());
      p->state = CandidatePairState::kFailed;
    } else {
      s->PingCandidate(p->Local, p->Remote);
      p->bindingRequestCount++;
    }
  }
}

void Agent::checkKeepalive() {
  auto p = selected_pair_.load();
  if (!p || keepalive_interval_ == base::Duration::zero()) return;
  getSelector()->PingCandidate(p->Local, p->Remote);
}

bool Agent::validateSelectedPair() {
  auto p = selected_pair_.load();
  if (!p) return false;
  const base::Time last = p->Remote->LastReceived();
  const base::Duration silence = last.IsZero() ? base::Duration::max() : clock_->Since(last);
  const base::Duration fail_limit =
      failed_timeout_ > base::Duration::zero() ? failed_timeout_ + disconnected_timeout_
                                               : base::Duration::zero();
  const ConnectionState now = connection_state_.load();
  ConnectionState next = ConnectionState::kConnected;
  if (fail_limit > base::Duration::zero() && silence > fail_limit) {
    if (disconnected_timeout_ == base::Duration::zero() ||
        now == ConnectionState::kDisconnected || now == ConnectionState::kFailed) {
      next = ConnectionState::kFailed;
    } else {
      next = ConnectionState::kDisconnected;
    }
  } else if (disconnected_timeout_ > base::Duration::zero() && silence > disconnected_timeout_) {
    next = ConnectionState::kDisconnected;
  }
  updateConnectionState(next);
  return true;
}

void Agent::keepAliveCandidatesForRenomination() {
  log_.Tracef("Keep alive candidates for automatic renomination");
  pairCandidateSelector* s = getSelector();
  const auto pairs = checklist_;
  for (const auto& p : pairs) {
    if (p->state == CandidatePairState::kFailed) continue;
    if (p->state == CandidatePairState::kWaiting) p->state = CandidatePairState::kInProgress;
    s->PingCandidate(p->Local, p->Remote);
  }
}

std::shared_ptr<CandidatePair> Agent::getBestAvailableCandidatePair() {
  std::shared_ptr<CandidatePair> best;
  for (const auto& p : checklist_) {
    if (p->state == CandidatePairState::kFailed) continue;
    if (!best || p->priority() > best->priority()) best = p;
  }
  return best;
}

std::shared_ptr<CandidatePair> Agent::getBestValidCandidatePair() {
  std::shared_ptr<CandidatePair> best;
  for (const auto& p : checklist_) {
    if (p->state != CandidatePairState::kSucceeded) continue;
    if (!best || p->priority() > best->priority()) best = p;
  }
  return best;
}

std::shared_ptr<CandidatePair> Agent::findPair(const CandidatePtr& local,
                                               const CandidatePtr& remote) {
  for (const auto& p : checklist_) {
    if (p->Local->Equal(*local) && p->Remote->Equal(*remote)) return p;
  }
  return nullptr;
}

}  // namespace vantrel::ice
