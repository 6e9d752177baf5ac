// The daemon's connection to one peer device: one WebRTC peer connection under the daemon's
// rules. It refuses to exist without the peer's expected fingerprint, tunes the stack, keeps ICE
// off other overlays' interfaces and off paths back into this machine, turns the stack's telling
// log lines into events and learns the peer's public addresses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peer/addresses.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/protocol/protocol.h"
#include "rtc/stdnet/net.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/ice_server.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/setting_engine.h"

namespace vantrel::diag {
class Recorder;
}

namespace vantrel::peer {

// The result of a route walk; its values come with the route walk.
enum class Outcome : int {};

// Told when the route died after having been up.
class RouteWatcher {
 public:
  virtual ~RouteWatcher() = default;
  virtual void RouteLost() = 0;
};

struct Config {
  identity::Identity Identity;
  std::string STUNURL;                              // empty: no STUN server
  std::optional<webrtc::ICEServer> RelayServer;     // none: no relay
  std::function<std::optional<webrtc::ICEServer>(const base::Context&)> FreshRelay;
  bool ForceRelay = false;                          // relay candidates only
  std::string ExpectedFingerprint;                  // required
  std::shared_ptr<stdnet::Net> Net;                 // none: this machine's interfaces
  std::vector<std::string> ExcludeInterfaces;       // name patterns ICE leaves out
  std::string OwnInterface;                         // this device's TUN, empty without one
  std::function<std::vector<std::string>()> InterfacesInUse;  // when set, gather only on these
  bool Renominate = false;
  // Negative: no wait; zero: relayAcceptanceWait; positive: used as it is.
  base::Duration RelayWait{};
  uint16_t MaxBindingRequests = 0;                  // 0: the ICE default
  std::string SelfID;
  std::string PeerID;
  bool DropPrivateRemoteCandidates = false;
  std::function<void(const base::net::IP&)> OnRemoteReflexive;   // called in line
  std::function<void(const base::net::IP&)> OnRemoteDiscovered;  // called on a task of its own
  std::function<void()> OnPathSettled;
  std::function<void(const std::string& peerID)> OnRouteDead;
  std::function<void(const std::string& peerID)> OnRouteAlive;
  std::function<void(const std::string& peerID, Outcome)> OnRouteWalked;
  std::function<base::Error(const protocol::Envelope&)> Send;  // required
  std::function<protocol::Verdict(const base::Context&)> Ask;
  std::function<protocol::Floor(const base::Context&)> ClaimRepair;
  event::Emit Events;
  std::shared_ptr<diag::Recorder> Diag;
  std::function<std::string()> PeerName;
};

inline constexpr base::Duration sctpRTOMax = std::chrono::seconds(2);
inline constexpr base::Duration relayAcceptanceWait = std::chrono::seconds(4);
// The DTLS suites offered, in order of preference.
inline constexpr std::array<uint16_t, 8> dtlsCipherSuites = {0xCCA9, 0xCCA8, 0xC02B, 0xC02F,
                                                              0xC00A, 0xC014, 0xC02C, 0xC030};

// The relay acceptance wait for a configured value; none for a negative one.
std::optional<base::Duration> relayWaitFor(base::Duration configured);
// The SCTP settings of the process environment, read now.
void applySCTPEnvironment(webrtc::SettingEngine& se);
// The told names that this machine lists (all of them when its interfaces could not be read).
std::vector<std::string> InterfacesToUse(const std::vector<std::string>& told,
                                         const base::Result<std::vector<stdnet::Interface>>& have);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Key {};
  Conn(Key) {}
  ~Conn();

  static base::Result<std::shared_ptr<Conn>> New(const Config& cfg);

  // Ends the connection at once; the peer connection closes on a task of its own, after which
  // TornDown is raised. Always none.
  base::Error Close();

  struct StatePair {
    webrtc::ICEConnectionState ice;
    webrtc::PeerConnectionState pc;
  };
  StatePair States() const;
  bool EverConnected() const { return everConnected_.load(); }
  const base::Signal& Closed() const { return *closed_; }
  const base::Signal& TornDown() const { return *tornDown_; }
  std::shared_ptr<webrtc::DataChannel> DataChannel() const;
  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const { return pc_; }
  // The answering side waits here for the peer's primary data channel.
  std::shared_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>> Answer() const {
    return primaryOpened_;
  }
  bool Repairing() const;
  bool Reconnecting() const;
  bool RouteIsDead() const;
  bool RouteIsUsable() const;
  bool Diverted() const { return diverted_.load(); }
  bool DroppedForWayOut() const { return divertedDrop_.load(); }

  // The peer's public addresses: those announced or met, then the nominated pair's reflexive
  // remote address when it is not among them.
  std::vector<base::net::IP> Reflexives();
  std::optional<base::net::IP> RemoteReflexive();

  // What the exchange of signaling calls: a remote candidate line, and a remote description
  // before it is applied.
  void announceReflexive(std::string_view candidate);
  void takeRemoteGeneration(std::string_view sdp);
  // The remote-address filter's report of an address the loop guard kept.
  void heardFrom(std::span<const uint8_t> raw);

  loopGuard& loop() { return *loop_; }

 private:
  void markClosed();
  void onConnectionState(webrtc::PeerConnectionState s);
  void onICEState(webrtc::ICEConnectionState s);
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& ch);
  void emit(std::string kind, std::string detail = {}) const;

  std::shared_ptr<webrtc::PeerConnection> pc_;
  Config cfg_;
  std::shared_ptr<loopGuard> loop_;
  reflexiveSet remotePublic_;
  std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> tornDown_ = std::make_shared<base::Signal>();
  std::once_flag teardownOnce_;

  mutable std::mutex mu_;
  std::shared_ptr<webrtc::DataChannel> dc_;                         // guarded by mu_
  bool offered_ = false;                                            // guarded by mu_
  std::vector<std::shared_ptr<webrtc::DataChannel>> pendingForward_;  // guarded by mu_
  std::string remoteGen_;                                           // guarded by mu_
  std::shared_ptr<base::Chan<std::shared_ptr<webrtc::DataChannel>>> primaryOpened_ =
      base::MakeChan<std::shared_ptr<webrtc::DataChannel>>(1);

  ice::InterfaceFilter keepInterface_;
  std::shared_ptr<stdnet::Net> netw_;
  std::atomic<bool> diverted_{false};
  std::atomic<bool> divertedDrop_{false};
  mutable std::mutex walkMu_;
  std::shared_ptr<base::Signal> walkDone_;  // guarded by walkMu_; set while a walk runs
  std::atomic<bool> everConnected_{false};
  std::atomic<bool> routeLost_{false};
  std::atomic<int32_t> iceState_{0};
  std::atomic<bool> diagClosingHere_{false};
  base::Time diagBorn_;
};

}  // namespace vantrel::peer
