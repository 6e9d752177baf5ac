// The ICE transport: runs the gatherer's ICE agent as a transport. Its start connects in the
// controlling or controlled role with the remote credentials and turns the agent's connection
// into a transport multiplexer, on which the DTLS transport opens its endpoint; it reports the
// agent's states and selected pairs as API values, takes remote candidates and credentials,
// restarts ICE, asks for a manual renomination and stops. The agent belongs to the gatherer and
// is read through it every time.
//
// Lock order: lock, then the gatherer's locks. lock is not held while connecting, so a stop can
// end a start that waits for the peer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "rtc/ice/agent.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/ice_enums.h"
#include "rtc/webrtc/ice_gatherer.h"
#include "rtc/webrtc/mux/mux.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

class ICETransport final : public DTLSICETransport,
                           public std::enable_shared_from_this<ICETransport> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<ICETransport> NewICETransport(std::shared_ptr<ICEGatherer>,
                                                         std::shared_ptr<base::LoggerFactory>);
    Key() = default;
  };
  ICETransport(Key, std::shared_ptr<ICEGatherer> gatherer,
               std::shared_ptr<base::LoggerFactory> factory);
  ~ICETransport() override;

  // Connects, blocking until the connection is up or fails: controlling dials, controlled (also
  // when no role is given) accepts. Only from the new state. A caller's context that ends meanwhile
  // stops the transport and gives the context's error.
  base::Error StartContext(const base::Context& ctx, std::shared_ptr<ICEGatherer> gatherer,
                           const ICEParameters& params, std::optional<ICERole> role);
  base::Error Start(std::shared_ptr<ICEGatherer> gatherer, const ICEParameters& params,
                    std::optional<ICERole> role);
  // New local credentials (the setting engine's, or random) and a new gathering on the agent.
  base::Error restart();
  base::Error Stop();
  base::Error GracefulStop();

  ICERole Role() const override;
  ICETransportState State() const;
  void OnSelectedCandidatePairChange(std::function<void(const ICECandidatePair&)> handler);
  // Run after the user's handler on every state change; the peer connection's.
  void setInternalOnConnectionStateChangeHandler(std::function<void(ICETransportState)> handler);
  void setOnConnectionStateChangeHandler(std::function<void(ICETransportState)> handler);

  // Null is the end of the remote candidates, which the agent ignores.
  base::Error AddRemoteCandidate(const ICECandidate* candidate);
  base::Result<std::vector<ICECandidate>> GetRemoteCandidates();
  base::Result<std::vector<ICECandidate>> GetLocalCandidates();
  std::pair<ICECandidatePairStats, bool> GetSelectedCandidatePairStats();
  base::Error RenominateCandidatePair(const ICECandidate& local, const ICECandidate& remote);
  // One more check on each direct pair that has not succeeded (the agent's CheckDirectPairsAgain).
  base::Error CheckDirectPairsAgain();

  bool haveRemoteCredentialsChange(const std::string& ufrag, const std::string& pwd);
  base::Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd);

  // An endpoint of the multiplexer; null before a successful start.
  std::shared_ptr<mux::Endpoint> newEndpoint(mux::MatchFunc f) override;
  std::optional<base::net::AddrPort> RemoteAddr() const override;
  base::Error ensureGatherer();

  TransportStats Stats() const;
  void collectStats(const std::shared_ptr<statsReportCollector>& collector) const;

 private:
  base::Error stop(bool graceful);
  base::Error ensureGathererLocked();
  std::shared_ptr<ICEGatherer> gatherer() const;

  mutable std::shared_mutex lock;  // over role, gatherer_, conn, mux_ and ctxCancel
  ICERole role = ICERole::kUnknown;
  base::AtomicSharedPtr<const std::function<void(ICETransportState)>> onConnectionStateChangeHandler;
  base::AtomicSharedPtr<const std::function<void(ICETransportState)>>
      internalOnConnectionStateChangeHandler;
  base::AtomicSharedPtr<const std::function<void(const ICECandidatePair&)>>
      onSelectedCandidatePairChangeHandler;
  std::atomic<ICETransportState> state{ICETransportState::kNew};
  std::shared_ptr<ICEGatherer> gatherer_;
  std::shared_ptr<ice::Conn> conn;
  std::shared_ptr<mux::Mux> mux_;
  base::CancelFunc ctxCancel;
  const std::shared_ptr<base::LoggerFactory> loggerFactory;
  const base::Logger log;
};

std::shared_ptr<ICETransport> NewICETransport(std::shared_ptr<ICEGatherer> gatherer,
                                              std::shared_ptr<base::LoggerFactory> factory);

}  // namespace vantrel::webrtc
