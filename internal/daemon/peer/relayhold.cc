// Relay candidates held back behind the first server-reflexive one (for at most relayHoldCap per
// gathering pass), so that the peer tries the direct path first; and a fresh relay credential
// before each ICE restart.
#include "base/context.h"
#include "base/format.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/exchange.h"

namespace vantrel::peer {

base::Duration relayHoldCap = std::chrono::milliseconds(300);

std::pair<std::vector<protocol::Envelope>, base::Time> relayHold::close() {
  open = true;
  if (timer) {
    timer->Stop();
    timer.reset();
  }
  auto out = std::move(held);
  held.clear();
  return {std::move(out), since};
}

void Conn::trickle(webrtc::ICECandidateType type, protocol::Envelope e) {
  std::unique_lock lock(relayHold_.mu);
  if (relayHold_.open) {
    lock.unlock();
    sendCandidate(std::move(e));
    return;
  }
  if (type == webrtc::ICECandidateType::kSrflx) {
    auto [held, since] = relayHold_.close();
    lock.unlock();
    sendCandidate(std::move(e));
    releaseRelays(std::move(held), since, "behind the first srflx");
    return;
  }
  if (type == webrtc::ICECandidateType::kRelay) {
    if (relayHold_.held.empty()) {
      relayHold_.since = clock().Now();
      std::weak_ptr<Conn> weak = weak_from_this();
      relayHold_.timer = clock().AfterFunc(relayHoldCap, [weak, pass = relayHold_.pass] {
        if (auto self = weak.lock()) self->relayHoldEnded(pass, "at the cap");
      });
    }
    relayHold_.held.push_back(std::move(e));
    return;
  }
  lock.unlock();
  sendCandidate(std::move(e));
}

void Conn::relayHoldEnded(uint64_t pass, std::string_view why) {
  std::vector<protocol::Envelope> held;
  base::Time since;
  {
    std::lock_guard lock(relayHold_.mu);
    if (pass != relayHold_.pass || relayHold_.open) return;
    std::tie(held, since) = relayHold_.close();
  }
  releaseRelays(std::move(held), since, why);
}

void Conn::endRelayPass() {
  uint64_t pass = 0;
  {
    std::lock_guard lock(relayHold_.mu);
    pass = relayHold_.pass;
  }
  relayHoldEnded(pass, "when gathering ended");
}

void Conn::newRelayPass() {
  std::lock_guard lock(relayHold_.mu);
  (void)relayHold_.close();  // what an earlier pass held is never sent
  relayHold_.open = false;
  ++relayHold_.pass;
}

void Conn::releaseRelays(std::vector<protocol::Envelope> held, base::Time since,
                         std::string_view why) {
  if (held.empty() || closed_->Raised()) return;
  for (auto& e : held) sendCandidate(std::move(e));
  emit("ice.relay_held",
       base::Sprintf("%d · %s · %s", held.size(), roundedMs(clock().Since(since)), why));
}

void Conn::refreshRelay() {
  if (!cfg_.FreshRelay) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), relayAskLimit, clock());
  auto fresh = cfg_.FreshRelay(ctx);
  cancel();
  if (!fresh) return;
  auto current = pc_->GetConfiguration();
  for (const auto& s : current.ICEServers) {
    if (s.Username == fresh->Username && s.Credential == fresh->Credential) return;
  }
  current.ICEServers.clear();
  if (!cfg_.STUNURL.empty()) {
    webrtc::ICEServer stun;
    stun.URLs = {cfg_.STUNURL};
    current.ICEServers.push_back(std::move(stun));
  }
  current.ICEServers.push_back(*fresh);
  if (base::Error err = pc_->SetConfiguration(current)) {
    emitWithErr("route.step_stalled", "could not renew the relay credential", err);
  }
}

}  // namespace vantrel::peer
