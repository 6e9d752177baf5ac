// The ICE gatherer: owns the ICE agent of one peer connection. It makes the agent on first need
// from the setting engine (agent_options.h), gathers, hands every gathered candidate to the
// local-candidate handler as an ICECandidate (or holds candidates in a pool until the peer
// connection knows the media section that carries them), gives the local credentials and
// candidates for descriptions, collects statistics and closes the agent.
//
// Lock order: lock, then candidatePoolLock. Handlers run without either, except the
// gathering-complete and state handlers that close runs under lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "rtc/ice/agent.h"
#include "rtc/stun/uri.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/ice_enums.h"
#include "rtc/webrtc/ice_server.h"
#include "rtc/webrtc/setting_engine.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

class API;

struct ICEGatherOptions {
  std::vector<ICEServer> ICEServers;
  ICETransportPolicy ICEGatherPolicy = ICETransportPolicy::kAll;
  uint8_t ICECandidatePoolSize = 0;
};

struct ICEParameters {
  std::string UsernameFragment;
  std::string Password;
  bool ICELite = false;
};

class ICEGatherer : public std::enable_shared_from_this<ICEGatherer> {
 public:
  // Null means the end of candidates.
  using LocalCandidateHandler = std::function<void(const ICECandidate*)>;

  struct Key {
   private:
    friend class API;
    friend class ICEGatherer;
    Key() = default;
  };
  ICEGatherer(Key, std::shared_ptr<const API> api, std::vector<stun::URI> servers,
              ICETransportPolicy policy, uint8_t pool_size);
  ~ICEGatherer();

  // Checks every server first; a failure changes nothing. An agent that is not filling the pool
  // gets the new list at once; the policy reaches only an agent made later.
  base::Error updateServers(const std::vector<ICEServer>& servers, ICETransportPolicy policy);
  // Makes the agent unless there is one or the gatherer has left the new state.
  base::Error createAgent();
  std::shared_ptr<ice::Agent> getAgent() const;

  base::Error Gather();
  void OnLocalCandidate(LocalCandidateHandler handler);
  ICEGathererState State() const;
  void setState(ICEGathererState s);
  // The cells nothing in the stack registers, called when they hold a handler.
  void setOnStateChangeHandler(std::function<void(ICEGathererState)> handler);
  void setOnGatheringCompleteHandler(std::function<void()> handler);
  // The media section that carries candidates; candidates are tagged with it.
  void setMediaStreamIdentification(std::string mid, uint16_t mline_index);
  // Hands the pooled candidates (and a held end of candidates) to the handler; from then on
  // candidates pass straight through.
  void flushCandidates();

  const SettingEngine& settingEngine() const;
  size_t receiveMTU() const { return settingEngine().getReceiveMTU(); }

  base::Result<ICEParameters> GetLocalParameters();
  base::Result<std::vector<ICECandidate>> GetLocalCandidates();

  base::Error Close();
  base::Error GracefulClose();

  void collectStats(const std::shared_ptr<statsReportCollector>& collector);
  std::pair<ICECandidatePairStats, bool> getSelectedCandidatePairStats();

 private:
  base::Error close(bool graceful);
  void onAgentCandidate(const ice::CandidatePtr& c);
  std::vector<ice::AgentOption> agentOptionsLocked() const;

  const std::shared_ptr<const API> api_;
  mutable std::shared_mutex lock;  // over validatedServers, gatherPolicy and agent
  const base::Logger log;
  std::atomic<ICEGathererState> state{ICEGathererState::kNew};
  std::vector<stun::URI> validatedServers;
  ICETransportPolicy gatherPolicy;
  std::shared_ptr<ice::Agent> agent;

  base::AtomicSharedPtr<const LocalCandidateHandler> onLocalCandidateHandler;
  base::AtomicSharedPtr<const std::function<void(ICEGathererState)>> onStateChangeHandler;
  base::AtomicSharedPtr<const std::function<void()>> onGatheringCompleteHandler;
  base::AtomicSharedPtr<const std::string> sdpMid;
  std::atomic<uint32_t> sdpMLineIndex{0};

  std::mutex candidatePoolLock;  // over the pool and its size
  std::optional<std::vector<ice::CandidatePtr>> candidatePool;
  uint8_t iceCandidatePoolSize = 0;
};

}  // namespace vantrel::webrtc
