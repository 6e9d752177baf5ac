#include "internal/daemon/gate/gate.h"

#include <utility>

namespace vantrel::gate {

std::shared_ptr<Gate> Gate::New(backoff::Policy policy, base::Clock& clock,
                                std::function<double()> draw) {
  return std::make_shared<Gate>(policy, clock, std::move(draw));
}

Gate::Gate(backoff::Policy policy, base::Clock& clock, std::function<double()> draw)
    : policy_(policy.start > base::Duration::zero() ? policy : backoff::PeerRetry),
      clock_(clock),
      draw_(std::move(draw)) {}

Gate::PeerState& Gate::FindLocked(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(std::string(peer), PeerState{}).first;
  return it->second;
}

bool Gate::MarkLocked(PeerState& p, Outcome cause) {
  const bool fresh = !p.failing || p.cause != cause;
  p.failing = true;
  p.cause = cause;
  return fresh;
}

base::Duration Gate::DelayLocked(int64_t attempts) const {
  if (draw_) return policy_.DelayWith(attempts, draw_());
  return policy_.Delay(attempts);
}

Decision Gate::Allow(std::string_view peer, bool online) {
  std::lock_guard lk(mu_);
  PeerState& p = FindLocked(peer);
  if (!online) {
    Decision d;
    d.notify = MarkLocked(p, Outcome::Offline);
    d.reason = "the peer is offline, so nothing was attempted";
    return d;
  }
  if (p.held) {
    Decision d;
    d.reason = "another VPN is carrying this device's traffic, so nothing is attempted for " +
               std::string(peer);
    return d;
  }
  if (p.failing && !p.until.IsZero()) {
    const base::Duration left = p.until - clock_.Now();
    if (left > base::Duration::zero()) {
      Decision d;
      d.reason = "waiting before trying " + std::string(peer) + " again";
      d.retry_after = left;
      return d;
    }
  }
  Decision d;
  d.attempt = true;
  return d;
}

bool Gate::Record(std::string_view peer, Outcome outcome) {
  std::lock_guard lk(mu_);
  PeerState& p = FindLocked(peer);
  p.held = false;
  switch (outcome) {
    case Outcome::Success:
      p.attempts = 0;
      p.until = base::Time{};
      p.failing = false;
      return false;
    case Outcome::PunchFailed: {
      const bool fresh = MarkLocked(p, outcome);
      p.until = base::internal::AddSaturating(clock_.Now(), DelayLocked(p.attempts));
      ++p.attempts;
      return fresh;
    }
    case Outcome::Security:
      p.failing = true;
      p.cause = Outcome::Security;
      p.until = base::internal::AddSaturating(clock_.Now(), policy_.max);
      return true;
    case Outcome::WayOutDiverted: {
      const bool fresh = MarkLocked(p, outcome);
      p.held = true;
      return fresh;
    }
    default:
      return MarkLocked(p, outcome);
  }
}

Standing Gate::Standing(std::string_view peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return Standing::Clear;
  const PeerState& p = it->second;
  if (p.held) return Standing::Held;
  if (!p.until.IsZero() && p.until > clock_.Now()) return Standing::Paced;
  if (p.failing) return Standing::Failing;
  return Standing::Clear;
}

void Gate::Reopen(std::string_view peer) {
  std::lock_guard lk(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.until = base::Time{};
}

bool Gate::ReleaseHeldPeer(std::string_view peer) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || !it->second.held) return false;
  it->second.held = false;
  it->second.until = base::Time{};
  return true;
}

void Gate::ForgetAll() {
  std::lock_guard lk(mu_);
  peers_.clear();
}

std::vector<std::string> Gate::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, p] : peers_) ids.push_back(id);
  return ids;
}

}  // namespace vantrel::gate
