// One tunnel attempt between this device and one peer: dialling (Dial) or answering an incoming
// call (Answer). An attempt looks the peer up in the account's directory and settles which
// fingerprint the peer must present, holds a signaling conversation with the peer, fetches a TURN
// credential when the server offers a relay, builds one peer connection, exchanges offer, answer
// and candidates, waits until the primary data channel is open and checks the peer's certificate
// before anything is carried. No state is kept between attempts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/registry/peer.h"
#include "internal/protocol/protocol.h"
#include "rtc/webrtc/ice_server.h"

namespace vantrel::identity {
struct Identity;
}
namespace vantrel::diag {
class Recorder;
}
namespace vantrel::signaling {
class Session;
struct Call;
}  // namespace vantrel::signaling

namespace vantrel::connect {

using namespace std::chrono_literals;

inline constexpr base::Duration defaultTimeout = 45s;
inline constexpr base::Duration signalSendTimeout = 10s;
// The label of the primary data channel.
inline constexpr std::string_view kPrimaryLabel = "vantrel";

VANTREL_SENTINEL(ErrChannelNeverOpened, "a path came up and the encrypted channel never opened");
VANTREL_SENTINEL(ErrDirectoryTimeout, "the directory did not answer");
VANTREL_SENTINEL(ErrRelayAlsoFailed, "a relay was configured and no path came up");

// --- What an attempt uses of the control-server link ---

// The control-server client: the device list and TURN credentials.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<std::vector<client::Device>> ListDevices(const base::Context& ctx) = 0;
  virtual base::Result<client::Client::TURN> TURNCredential(const base::Context& ctx,
                                                            const std::string& device_id) = 0;
};
std::shared_ptr<API> FromClient(std::shared_ptr<client::Client> c);

// One conversation with one peer.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual std::shared_ptr<base::Chan<protocol::Envelope>> C() const = 0;
  virtual void Settle() = 0;
  virtual bool Settled() const = 0;
  virtual bool Superseded() const = 0;
  virtual void Release() = 0;
};

// The signaling session.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Error WaitConnected(const base::Context& ctx) = 0;
  virtual void Hurry() = 0;
  virtual base::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& peer) = 0;
  virtual base::Error Send(const base::Context& ctx, const protocol::Envelope& e) = 0;
  virtual protocol::Verdict AskAbout(const base::Context& ctx, const std::string& peer) = 0;
  virtual protocol::Floor ClaimRepair(const base::Context& ctx, const std::string& peer) = 0;
  // The session's error for a server that cannot be reached.
  virtual bool Unreachable(const base::Error& err) const = 0;
};
std::shared_ptr<Session> FromSession(std::shared_ptr<signaling::Session> s);

// An incoming call: its first envelope and its conversation.
struct Call {
  protocol::Envelope First;
  std::shared_ptr<Subscription> Sub;
  bool Supersedes = false;
  bool SupersededOpen = false;  // the replaced conversation's tunnel was open
};
Call FromCall(const signaling::Call& c);

// --- What an attempt gives the peer connection it builds ---

struct PeerConfig {
  std::shared_ptr<const identity::Identity> Identity;
  std::string STUNURL;
  std::optional<webrtc::ICEServer> RelayServer;
  std::function<std::optional<webrtc::ICEServer>()> FreshRelay;
  bool ForceRelay = false;
  std::string ExpectedFingerprint;
  std::vector<std::string> ExcludeInterfaces;
  std::string OwnInterface;
  std::function<std::vector<std::string>()> InterfacesInUse;
  bool Renominate = false;
  base::Duration RelayWait{};
  uint16_t MaxBindingRequests = 0;
  std::string SelfID;
  std::string PeerID;
  bool DropPrivateRemoteCandidates = false;
  std::function<void(const base::net::IP&)> OnRemoteReflexive;
  std::function<void(const base::net::IP&)> OnRemoteDiscovered;
  std::function<void()> OnPathSettled;
  std::function<void(const std::string&)> OnRouteDead;
  std::function<void(const std::string&)> OnRouteAlive;
  std::function<void(const std::string&, registry::Outcome)> OnRouteWalked;
  std::function<base::Error(const protocol::Envelope&)> Send;
  std::function<protocol::Verdict(const base::Context&)> Ask;
  std::function<protocol::Floor(const base::Context&)> ClaimRepair;
  event::Emit Events;
  std::shared_ptr<diag::Recorder> Diag;
  std::function<std::string()> PeerName;
};
// Builds one peer connection; it refuses an empty expected fingerprint.
using NewPeerFunc =
    std::function<base::Result<std::shared_ptr<registry::PeerConn>>(const PeerConfig&)>;

struct Options {
  std::shared_ptr<connect::API> API;
  std::shared_ptr<connect::Session> Session;
  std::shared_ptr<const identity::Identity> Identity;
  std::string STUNURL;
  std::function<std::string()> SelfDeviceID;  // unset reads as the empty id
  std::string PeerDeviceID;                   // empty: the only other device of the account
  base::Duration Timeout{};                   // 0: defaultTimeout
  event::Emit Events;
  // The fingerprint the peer must present instead of the directory's. It turns the peer check
  // against the directory off, so it is set only by tests and by a command-line flag of a run in
  // the foreground, never from settings or the env file; every use is reported and warned about.
  std::string FingerprintOverride;
  std::vector<std::string> ExcludeInterfaces;
  std::string OwnInterface;
  std::function<std::vector<std::string>()> InterfacesInUse;
  bool Renominate = false;
  base::Duration RelayWait{};
  uint16_t MaxBindingRequests = 0;
  bool DropPrivateRemoteCandidates = false;
  std::function<void(const base::net::IP&)> OnRemoteReflexive;
  std::function<void(const base::net::IP&)> OnRemoteDiscovered;
  std::function<void()> OnPathSettled;
  std::function<void(const std::string&)> OnRouteDead;
  std::function<void(const std::string&)> OnRouteAlive;
  std::function<void(const std::string&, registry::Outcome)> OnRouteWalked;
  bool ForceRelay = false;
  std::shared_ptr<diag::Recorder> Diag;
  std::function<std::string(const std::string&)> PeerName;

  // How the peer connection is built.
  NewPeerFunc NewPeer;
  // Where the warnings go; null: nowhere.
  const base::Logger* Log = nullptr;
  // The clock of every wait; null: the real clock.
  base::Clock* Clock = nullptr;
};

// A finished attempt: the open peer connection and its conversation, which lives on (carrying
// later candidates and path restarts) until Release.
struct Attempt {
  std::shared_ptr<registry::PeerConn> Conn;
  std::string PeerID;
  std::shared_ptr<Subscription> Sub;
  std::function<void()> stop;
  bool Answering = false;

  // Ends the conversation; it does not close the peer connection.
  void Release();
};

// A failed dial: the route outcome and the error. Its text is the error's.
class Failure final : public base::ErrorNode {
 public:
  Failure(registry::Outcome outcome, base::Error err);
  std::string Text() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  std::string TypeName() const override { return "*connect.Failure"; }

  registry::Outcome Outcome;
  base::Error Err;
};
base::Error MakeFailure(registry::Outcome outcome, base::Error err = {});

// Dials the peer; every failure of the dial itself is a Failure.
base::Result<Attempt> Dial(const base::Context& ctx, const Options& o);
// Answers an incoming call.
base::Result<Attempt> Answer(const base::Context& ctx, const Options& o, const Call& call);
// The directory record of the target: the look-up and the choice of Dial, nothing more.
base::Result<client::Device> Resolve(const base::Context& ctx, const Options& o);

// The choice of the target among the account's devices.
base::Result<client::Device> pick(const std::vector<client::Device>& devices,
                                  const std::string& self_id, const std::string& wanted);

}  // namespace vantrel::connect
