// What the daemon prints at start, the options every tunnel attempt is made with, and the
// daemon's own answering and dialling.
#include "base/task.h"
#include "internal/daemon/app/calls.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/daemon/peerlink/peerlink.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

std::vector<std::string> interfaceExclusions(const config::DaemonEnv& env, std::string_view tun) {
  return peer::Exclusions(env.exclude_interfaces, tun);
}

void Daemon::printDirectory(const base::Context& ctx) {
  if (!API) return;
  listDirectory(ctx, *connect::FromClient(API), who_->DeviceID(), logger_);
}

void Daemon::fillConnectOptions(const config::DaemonEnv& env, const Options& opts) {
  connect::Options& c = Connect;
  c.API = connect::FromClient(API);
  if (Session) c.Session = connect::FromSession(Session);
  c.Identity = std::make_shared<const identity::Identity>(identity_);
  c.STUNURL = env.stun_url;
  c.SelfDeviceID = self::DeviceIDOf(who_);
  c.Events = Events;
  c.FingerprintOverride = opts.FakeFingerprint;
  if (!opts.FakeFingerprint.empty()) {
    logger_.Warnf(
        "! --fake-fingerprint is set: every peer's certificate is checked against it instead of "
        "the directory's fingerprint, so tunnels are expected to fail (verification only)");
  }
  c.ExcludeInterfaces = interfaceExclusions(env, opts.Tun);
  c.OwnInterface = opts.Tun;
  c.Renominate = env.renominate;
  c.RelayWait = env.relay_wait;
  c.MaxBindingRequests = env.max_binding_requests;
  c.DropPrivateRemoteCandidates = opts.NoPrivateCandidates;
  c.ForceRelay = opts.ForceRelay;
  c.Diag = std::make_shared<diag::Recorder>(Diag);
  std::weak_ptr<Daemon> weak = weak_from_this();
  c.PeerName = [weak](const std::string& peer_id) {
    auto self = weak.lock();
    return self ? self->diagPeerName(peer_id) : std::string();
  };
  c.OnRouteWalked = [weak](const std::string& peer_id, registry::Outcome outcome) {
    if (auto self = weak.lock()) self->routeWalked(peer_id, outcome);
  };
  c.OnRouteDead = [weak](const std::string& peer_id) {
    if (auto self = weak.lock()) self->routeDied(peer_id);
  };
  c.OnRouteAlive = [weak](const std::string& peer_id) {
    if (auto self = weak.lock()) self->routeAlive(peer_id);
  };
  c.OnPathSettled = [weak] {
    if (auto self = weak.lock()) self->pathSettled();
  };
  // A peer's public address learnt after the capture was laid gets its escape, so that a tunnel
  // to it (the exit's own among them) leaves on the physical line.
  c.OnRemoteReflexive = [weak](const base::net::IP& addr) {
    if (auto self = weak.lock()) self->escapePeer(addr);
  };
  c.OnRemoteDiscovered = c.OnRemoteReflexive;
  peers_ = std::make_shared<peerTracker>();
  c.NewPeer = peers_->Track(peerlink::NewPeer);
  c.Log = &logger_;
}

base::Error Daemon::AcceptCalls(const base::Context& ctx) {
  answering a;
  a.Connect = Connect;
  a.Conns = Conns;
  a.Events = Events;
  a.log = logger_;
  a.onCall = on_call_.get();
  std::shared_ptr<signaling::Session> session = Session;
  return acceptCalls(
      ctx,
      [session](const base::Context& c) -> base::Result<connect::Call> {
        if (!session) return base::Fail(base::NewError("no signaling session"));
        base::Result<signaling::Call> call = session->Accept(c);
        if (!call) return base::Fail(call.error());
        return connect::FromCall(*call);
      },
      [a](const base::Context& c, const connect::Call& call) { answerCall(c, a, call); },
      logger_);
}

base::Result<std::shared_ptr<registry::Conn>> Daemon::Dial(const base::Context& ctx,
                                                           const std::string& peer_id) {
  connect::Options o = Connect;
  o.PeerDeviceID = peer_id;
  base::Result<client::Device> target = connect::Resolve(ctx, o);
  if (!target) return base::Fail(target.error());
  return Conns->Dial(ctx, target->device_id, app::Dialer(Connect), Events);
}

}  // namespace vantrel::app
