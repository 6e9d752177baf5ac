#include "internal/daemon/autoconn/autoconn.h"

#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/proxy/tunnel.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/verify/verify.h"

namespace vantrel::autoconn {

using namespace std::chrono_literals;
using registry::Outcome;

namespace {

// How long WayOutDiverted waits for the device's name.
constexpr base::Duration kNameLookupLimit = 200ms;
// The turn queue's room.
constexpr size_t kTurnQueue = 64;

std::string Text(State s) { return std::string(peerstate::String(s)); }
std::string Text(Trigger t) { return std::string(peerstate::String(t)); }
std::string Text(Action a) { return std::string(peerstate::String(a)); }

bool OneOf(State s, std::initializer_list<State> set) {
  for (State x : set) {
    if (s == x) return true;
  }
  return false;
}

// Whether the stored state differs from the derived one in a way nothing explains.
bool Drifted(State stored, State derived, Trigger t) {
  if (stored == derived) return false;
  // The stored state is about to follow the attempt's or the walk's result anyway.
  if (peerstate::IsResult(t)) return false;
  // The trigger reports the state the registry already shows.
  if ((t == Trigger::RouteDied && derived == State::RouteDead) ||
      (t == Trigger::PeerCalling && derived == State::Dialing) ||
      (t == Trigger::TunnelClosed && derived == State::Idle) ||
      (t == Trigger::WalkStarted && derived == State::Repairing)) {
    return false;
  }
  // The table's signaling states keep a tunnel the registry shows as it is.
  if (stored == State::AwaitingSignaling && OneOf(derived, {State::RouteDead, State::Open})) {
    return false;
  }
  if (stored == State::Repairing && derived == State::RouteDead &&
      (t == Trigger::PeerCameOnline || t == Trigger::WalkStarted || t == Trigger::PeerRepairing ||
       t == Trigger::RepairRefused)) {
    return false;
  }
  if (stored == State::NoSignaling && OneOf(derived, {State::Failed, State::Idle})) return false;
  return true;
}

// What a failed attempt or a finished walk means for the gate and for the table.
struct Row {
  std::optional<gate::Outcome> gate;
  Trigger trigger = Trigger::AttemptFailed;
};

Row RowFor(Outcome o, bool walked, const base::Error& err) {
  switch (o) {
    case Outcome::RouteRestored:
    case Outcome::RouteHeld:
      return {gate::Outcome::PunchFailed, Trigger::AttemptSucceeded};
    case Outcome::TunnelGone:
      return {std::nullopt, Trigger::PeerDropped};
    case Outcome::PeerSilent:
      return {gate::Outcome::PunchFailed, Trigger::AttemptFailedAndPaces};
    case Outcome::SignalingDown:
      return {std::nullopt, Trigger::SignalingDidNotAnswer};
    case Outcome::RouteUnrecoverable:
      if (walked && !base::Is(err, connect::ErrRelayAlsoFailed)) {
        return {gate::Outcome::PathNotUp, Trigger::PathDidNotComeUp};
      }
      return {gate::Outcome::PunchFailed, Trigger::AttemptFailedAndPaces};
    case Outcome::WayOutDiverted:
      return {gate::Outcome::WayOutDiverted, Trigger::WayOutTaken};
    case Outcome::OutOfTime:
      return {std::nullopt, Trigger::AttemptFailed};
    case Outcome::FingerprintMismatch:
      return {gate::Outcome::Security, Trigger::AttemptFailedAndPaces};
    case Outcome::TooManyConnections:
      return {std::nullopt, Trigger::AttemptFailed};
    case Outcome::Abandoned:
      return {std::nullopt, Trigger::AttemptFailed};
    case Outcome::RepairRefused:
      return {gate::Outcome::PunchFailed, Trigger::RepairRefused};
    case Outcome::RouteDeadlocked:
      return {std::nullopt, Trigger::RepairDeadlocked};
  }
  return {gate::Outcome::PunchFailed, Trigger::AttemptFailedAndPaces};
}

// The route-walk outcome a dial error stands for.
Outcome OutcomeOf(const base::Error& err) {
  if (const auto* f = base::As<connect::Failure>(err)) return f->Outcome;
  if (base::Is(err, registry::ErrYielded) || base::Is(err, registry::ErrYieldedToNothing) ||
      base::Is(err, signaling::ErrConversationClaimed)) {
    return Outcome::Abandoned;
  }
  if (base::Is(err, registry::ErrTooManyConnections)) return Outcome::TooManyConnections;
  if (base::Is(err, registry::ErrWayOutDiverted)) return Outcome::WayOutDiverted;
  if (base::Is(err, verify::ErrMismatch)) return Outcome::FingerprintMismatch;
  if (base::Is(err, connect::ErrDirectoryTimeout) || base::Is(err, signaling::ErrUnreachable)) {
    return Outcome::SignalingDown;
  }
  if (base::Is(err, base::kCanceled)) return Outcome::Abandoned;
  if (base::Is(err, base::kDeadlineExceeded)) return Outcome::OutOfTime;
  return Outcome::RouteUnrecoverable;
}

}  // namespace

std::string NotNow::Text() const {
  if (State == State::NoSignaling) {
    return "nothing to do while this device cannot reach the signaling server";
  }
  return "nothing to do while this peer is " + autoconn::Text(State);
}

base::Error MakeNotNow(State state, Trigger trigger) {
  return base::MakeError<NotNow>(state, trigger);
}

std::shared_ptr<Connector> Connector::New(base::Clock& clock) {
  return std::make_shared<Connector>(clock);
}

Connector::Connector(base::Clock& clock) : clock_(clock) {}

Connector::~Connector() {
  if (queue_) queue_->turns.Close();
}

void Connector::Stop() {
  std::call_once(turns_once_, [this] { queue_ = std::make_shared<Queue>(kTurnQueue); });
  queue_->turns.Close();
}

void Connector::emit(std::string kind, std::string device, std::string peer_id, std::string detail,
                     base::Error err) const {
  if (!Events) return;
  event::Event e;
  e.kind = std::move(kind);
  e.device = std::move(device);
  e.peer_id = std::move(peer_id);
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(Events, e);
}

// --- Turns ---

Connector::Answer Connector::turnAt(const std::string& peer_id, Trigger t, bool compare,
                                    bool write) {
  Turn turn{peer_id, t, State::Idle, compare, write, std::make_shared<base::Chan<Answer>>(1)};
  if (compare) turn.derived = derive(peer_id);
  std::call_once(turns_once_, [this] {
    queue_ = std::make_shared<Queue>(kTurnQueue);
    base::Go("autoconn turns", [weak = weak_from_this(), q = queue_] { turnLoop(weak, q); });
  });
  auto done = turn.done;
  if (!queue_->turns.Send(std::move(turn))) return Answer{};  // stopped
  return done->Recv().value_or(Answer{});
}

void Connector::turnLoop(std::weak_ptr<Connector> weak, std::shared_ptr<Queue> q) {
  while (auto t = q->turns.Recv()) {
    Answer a;
    // The caller holds the connector while it waits, so this succeeds for every queued turn.
    if (auto self = weak.lock()) a = self->take(*t);
    (void)t->done->TrySend(a);
  }
}

Connector::Answer Connector::take(const Turn& t) {
  State from = stateOf(t.peer_id);
  if (t.compare && Drifted(from, t.derived, t.trigger)) {
    emit("state.drifted", "", t.peer_id,
         Text(from) + ", but the registry, the WebRTC stack and the gate say " + Text(t.derived) +
             ", when " + Text(t.trigger));
    if ((from == State::Idle && peerstate::InRegistry(t.derived)) ||
        (from == State::Open && !peerstate::InRegistry(t.derived))) {
      from = t.derived;
    }
  }
  const Step s = peerstate::Next(from, t.trigger);
  const bool moved = s.action != Action::Nothing || s.next != from;
  std::string detail;
  if (t.write) {
    detail = Text(from) + " → " + Text(s.next) + ", when " + Text(t.trigger) +
             ", and ordered: " + Text(s.action);
  } else {
    detail =
        Text(from) + ", when " + Text(t.trigger) + ", and the table answers: " + Text(s.action);
  }
  emit(moved ? "state.step" : "state.stayed", "", t.peer_id, detail);
  if (t.write) {
    remember(t.peer_id, s.next);
    settle(t.peer_id, from, s.next);
  }
  return {from, s};
}

std::pair<State, bool> Connector::stored(const std::string& peer_id) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(peer_id);
  if (it == states_.end()) return {State::Idle, false};
  return {it->second, true};
}

State Connector::stateOf(const std::string& peer_id) const {
  const auto [s, ok] = stored(peer_id);
  if (!ok) return State::Idle;
  // A retry wait that ran out leaves a failed peer that may be tried again.
  if (s == State::Paced && Gate && Gate->Standing(peer_id) != gate::Standing::Paced) {
    return State::Failed;
  }
  return s;
}

void Connector::remember(const std::string& peer_id, State s) {
  std::lock_guard lk(mu_);
  if (s == State::Idle) {
    states_.erase(peer_id);
  } else {
    states_[peer_id] = s;
  }
}

std::vector<std::string> Connector::recorded() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  ids.reserve(states_.size());
  for (const auto& [id, s] : states_) ids.push_back(id);
  return ids;
}

void Connector::ForgetAll() {
  {
    std::lock_guard lk(mu_);
    states_.clear();
    resting_.clear();
  }
  if (Gate) Gate->ForgetAll();
}

void Connector::settle(const std::string& peer_id, State from, State to) {
  if (from == to) return;
  if (Gate && from == State::Paced && (to == State::Failed || to == State::Dialing)) {
    Gate->Reopen(peer_id);
  }
  if (Gate && from == State::Held && to == State::Dialing) (void)Gate->ReleaseHeldPeer(peer_id);
  if (to == State::RouteDead) {
    // Its turn would queue behind this one, which the turn task must never wait for.
    base::Go("autoconn close if gone",
             [self = shared_from_this(), peer_id] { self->closeIfGone(peer_id); });
  }
}

void Connector::closeIfGone(const std::string& peer_id) {
  if (!Dir) return;
  const auto p = Dir->Present(peer_id);
  if (p.known && !p.online) (void)on(base::Background(), peer_id, Trigger::PeerWentOffline);
}

State Connector::derive(const std::string& peer_id) const {
  if (Conns) {
    if (auto [c, ok] = Conns->Get(peer_id); ok) {
      switch (c->State().first) {
        case registry::StateDialing:
          return State::Dialing;
        case registry::StateFailed:
          return State::Failed;
        case registry::StateOpen: {
          const auto pc = c->Peer();
          if (!pc) return State::Open;
          const bool ice_failed = pc->ICEState() == registry::kICEFailed;
          if (pc->Repairing() || (pc->RouteLostSeen() && !ice_failed)) return State::Repairing;
          if (ice_failed && pc->EverConnected()) return State::RouteDead;
          return State::Open;
        }
      }
      return State::Idle;
    }
  }
  if (!Gate) return State::Idle;
  switch (Gate->Standing(peer_id)) {
    case gate::Standing::Failing:
      return State::Failed;
    case gate::Standing::Paced:
      return State::Paced;
    case gate::Standing::Held:
      return State::Held;
    case gate::Standing::Clear:
      break;
  }
  return State::Idle;
}

bool Connector::WaitingForSignaling(const std::string& peer_id) const {
  if (!CanReachSignaling || CanReachSignaling()) return false;
  const auto [s, ok] = stored(peer_id);
  return ok && (s == State::AwaitingSignaling || s == State::NoSignaling);
}

bool Connector::Rebuilding(const std::string& peer_id) const {
  const State d = derive(peer_id);
  return d == State::Dialing || d == State::Repairing || WaitingForSignaling(peer_id);
}

// --- Applying triggers ---

void Connector::heal(const base::Context& ctx, const std::string& peer_id, Trigger t) {
  if (t != Trigger::Asked || !CanReachSignaling) return;
  const auto [s, ok] = stored(peer_id);
  if (!ok || (s != State::AwaitingSignaling && s != State::NoSignaling)) return;
  if (CanReachSignaling()) (void)on(ctx, peer_id, Trigger::SignalingUp);
}

Action Connector::on(const base::Context& ctx, const std::string& peer_id, Trigger t) {
  heal(ctx, peer_id, t);
  const Answer a = step(peer_id, t);
  if (a.step.action == Action::OpenTunnel) {
    // Triggers come from the signaling reader, the directory and the registry: none of them may
    // wait for a dial, and the dial must not end with the task that reported the trigger.
    base::Go("autoconn open " + peer_id,
             [self = shared_from_this(), ctx = base::WithoutCancel(ctx), peer_id, from = a.from,
              t] { (void)self->perform(ctx, peer_id, from, t, Action::OpenTunnel, false); });
    return Action::OpenTunnel;
  }
  (void)perform(ctx, peer_id, a.from, t, a.step.action, false);
  return a.step.action;
}

int Connector::everyPeerIf(const base::Context& ctx, Trigger t,
                           const std::function<bool(const std::string&)>& filter) {
  std::vector<std::string> ids;
  if (Conns) ids = Conns->Peers();
  if (Gate) {
    auto more = Gate->Peers();
    ids.insert(ids.end(), more.begin(), more.end());
  }
  auto more = recorded();
  ids.insert(ids.end(), more.begin(), more.end());
  std::unordered_set<std::string> seen;
  int count = 0;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (filter && !filter(id)) continue;
    if (on(ctx, id, t) != Action::Nothing) ++count;
  }
  return count;
}

int Connector::NetworkSettled(const base::Context& ctx) {
  return everyPeerIf(ctx, Trigger::NetworkSettled,
                     [this](const std::string& id) { return Conns && Conns->OnRelay(id); });
}

void Connector::PeerCameOnline(const std::string& peer_id) {
  (void)on(base::Background(), peer_id, Trigger::PeerCameOnline);
  emit("peer.came_online", "", peer_id);
}

void Connector::PeerWentOffline(const std::string& peer_id) {
  (void)on(base::Background(), peer_id, Trigger::PeerWentOffline);
  emit("peer.went_offline", "", peer_id);
}

bool Connector::PeerDropped(const base::Context&, const std::string& peer_id) {
  const Answer a = askAt(peer_id, Trigger::PeerDropped);
  if (a.step.action != Action::CloseTunnel || !Conns) return false;
  return Conns->EvictClaimed(peer_id);
}

void Connector::RouteWalked(const base::Context& ctx, const std::string& peer_id, Outcome o) {
  if (o == Outcome::WayOutDiverted) {
    WayOutDiverted(peer_id);
  } else if (o == Outcome::TunnelGone) {
    (void)PeerDropped(ctx, peer_id);
  } else {
    (void)on(ctx, peer_id, RowFor(o, true, base::Error()).trigger);
  }
  if (!CanReachSignaling) return;
  const auto [s, ok] = stored(peer_id);
  if (ok && s == State::AwaitingSignaling && CanReachSignaling()) {
    (void)on(ctx, peer_id, Trigger::SignalingUp);
  }
}

void Connector::WayOutDiverted(const std::string& peer_id) {
  std::string name;
  if (Dir) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kNameLookupLimit, clock_);
    if (auto d = Dir->LookupID(ctx, peer_id)) name = d->name;
    cancel();
  }
  recordResult(base::Background(), name, peer_id, registry::ErrWayOutDiverted);
}

// --- Requests and actions ---

base::Error Connector::askOnce(const base::Context& ctx, const std::string& peer_id, Trigger t) {
  heal(ctx, peer_id, t);
  const Answer a = step(peer_id, t);
  if (a.step.action != Action::Nothing) {
    return perform(ctx, peer_id, a.from, t, a.step.action, true);
  }
  if ((t == Trigger::Asked || t == Trigger::AskedToClose) && peerstate::Satisfies(a.from, t)) {
    return base::Error();
  }
  return MakeNotNow(a.from, t);
}

base::Error Connector::asked(const base::Context& ctx, const std::string& peer_id, Trigger t) {
  base::Error err = askOnce(ctx, peer_id, t);
  // A walk that found the tunnel gone has dropped it: the second ask dials afresh.
  if (base::Is(err, proxy::ErrTunnelDead)) err = askOnce(ctx, peer_id, t);
  return err;
}

base::Error Connector::perform(const base::Context& ctx, const std::string& peer_id, State from,
                               Trigger reason, Action a, bool waits) {
  switch (a) {
    case Action::OpenTunnel:
      if (OneOf(from, {State::Idle, State::Failed, State::Paced, State::Dialing, State::Held})) {
        return dial(ctx, peer_id, from);
      }
      if (from == State::Repairing) return walk(ctx, peer_id, Trigger::Asked, waits);
      return base::Error();
    case Action::CloseTunnel:
      if (peerstate::InRegistry(from)) {
        if (Conns) Conns->Close(peer_id);
        return base::Error();
      }
      return MakeNotNow(from, Trigger::AskedToClose);
    case Action::Renegotiate:
      if (OneOf(from,
                {State::Open, State::Repairing, State::RouteDead, State::AwaitingSignaling})) {
        return walk(ctx, peer_id, reason, waits);
      }
      return MakeNotNow(from, Trigger::Asked);
    case Action::Nothing:
      break;
  }
  return base::Error();
}

base::Error Connector::walk(const base::Context& ctx, const std::string& peer_id, Trigger reason,
                            bool waits) {
  if (waits && RepairRouteNow) {
    const auto [o, err] = RepairRouteNow(ctx, peer_id);
    RouteWalked(ctx, peer_id, o);
    if (o == Outcome::TunnelGone) {
      return base::Errorf("%w: the peer no longer holds this tunnel", proxy::ErrTunnelDead);
    }
    return err;
  }
  if (Conns) (void)Conns->RepairPeer(peer_id, Events, Text(reason));
  return base::Error();
}

base::Result<std::shared_ptr<registry::Conn>> Connector::dialOrAsk(const base::Context& ctx,
                                                                   const std::string& peer_id) {
  if (AskPeerToDial) {
    return Conns->DialViaPeer(ctx, peer_id, AskPeerToDial, PeerDialWait, Dial, Events);
  }
  return Conns->Dial(ctx, peer_id, Dial, Events);
}

base::Error Connector::dial(const base::Context& ctx, const std::string& peer_id, State from) {
  auto dev = Dir->LookupID(ctx, peer_id);
  if (!dev) return dev.error();
  const std::string name = dev->name;
  bool dialled_again = false;
  base::Result<std::shared_ptr<registry::Conn>> r;
  for (;;) {
    r = dialOrAsk(ctx, peer_id);
    if (r || ctx.Err()) break;
    if (base::Is(r.error(), registry::ErrCutByMove)) {
      emit("attempt.cut_by_move", name, peer_id);
      continue;
    }
    // Both devices dialled at once and this dial stood down for the peer's call before that
    // call's entry was reserved: dialling once more joins the call's entry (or its result).
    if (base::Is(r.error(), registry::ErrYieldedToNothing) && !dialled_again) {
      dialled_again = true;
      continue;
    }
    break;
  }
  if (!r) {
    const base::Error err = r.error();
    recordResult(ctx, name, peer_id, err);
    if (from == State::Held && !base::As<directory::ErrNoSuchDeviceID>(err)) {
      emit("tunnel.reopen_failed", "", peer_id, "", err);
    }
    return err;
  }
  (void)on(ctx, peer_id, Trigger::AttemptSucceeded);
  if (Gate) (void)Gate->Record(peer_id, gate::Outcome::Success);
  return base::Error();
}

void Connector::recordResult(const base::Context& ctx, const std::string& device,
                             const std::string& peer_id, const base::Error& err) {
  Outcome o = OutcomeOf(err);
  if (o == Outcome::RouteUnrecoverable && !base::As<connect::Failure>(err)) {
    const base::Error why = ctx.Err();
    if (base::Is(why, base::kCanceled)) o = Outcome::Abandoned;
    if (base::Is(why, base::kDeadlineExceeded)) o = Outcome::OutOfTime;
  }
  const bool walked = base::As<connect::Failure>(err) != nullptr;
  const Row row = RowFor(o, walked, err);
  const bool fresh = row.gate && Gate ? Gate->Record(peer_id, *row.gate) : true;
  (void)on(ctx, peer_id, row.trigger);

  const auto say = [&](std::string kind, bool with_err) {
    emit(std::move(kind), device, peer_id, "", with_err ? err : base::Error());
  };
  const auto punch = [&] {
    if (Dir) Dir->Invalidate();
    if (!fresh) {
      say("punch.failed_again", true);
    } else if (base::Is(err, connect::ErrChannelNeverOpened)) {
      say("punch.channel_never_opened", true);
    } else if (base::Is(err, connect::ErrRelayAlsoFailed)) {
      say("punch.relay_failed", true);
    } else {
      say("punch.failed", true);
    }
  };
  switch (o) {
    case Outcome::PeerSilent:
      break;
    case Outcome::SignalingDown:
      if (base::Is(err, connect::ErrDirectoryTimeout)) say("directory.timeout", true);
      break;
    case Outcome::WayOutDiverted:
      say(fresh ? "punch.vpn_carries_traffic" : "punch.failed_again", true);
      break;
    case Outcome::OutOfTime:
      say("attempt.cancelled", false);
      break;
    case Outcome::FingerprintMismatch:
      say("fingerprint.mismatch", true);
      break;
    case Outcome::TooManyConnections:
      say(base::Is(err, registry::ErrPeerFull) ? "conn.peer_full" : "conn.too_many", false);
      break;
    case Outcome::Abandoned:
      if (base::Is(err, registry::ErrYieldedToNothing)) break;
      if (base::Is(err, registry::ErrYielded) || base::Is(err, signaling::ErrConversationClaimed)) {
        say("glare.stood_down", false);
      } else {
        say("attempt.cancelled", false);
      }
      break;
    default:
      punch();
      break;
  }
}

// --- Callers' entry points ---

base::Result<std::shared_ptr<registry::Conn>> Connector::connect(const base::Context& ctx,
                                                                 const std::string& device,
                                                                 const std::string& reason) {
  auto d = Dir->Lookup(ctx, device);
  if (!d) return base::Fail(d.error());
  return connectTo(ctx, reason, *d);
}

base::Result<std::shared_ptr<registry::Conn>> Connector::connectID(const base::Context& ctx,
                                                                   const std::string& device_id,
                                                                   const std::string& reason) {
  auto d = Dir->LookupID(ctx, device_id);
  if (!d) return base::Fail(d.error());
  return connectTo(ctx, reason, *d);
}

namespace {

std::shared_ptr<registry::Conn> OpenEntry(const registry::Registry& reg, const std::string& id) {
  auto [c, ok] = reg.Get(id);
  if (ok && c->State().first == registry::StateOpen) return c;
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<registry::Conn>> Connector::connectTo(const base::Context& ctx,
                                                                   const std::string& reason,
                                                                   const client::Device& d) {
  if (auto c = OpenEntry(*Conns, d.device_id)) return c;
  const gate::Decision decision = Gate->Allow(d.device_id, d.online);
  if (!d.online || !decision.attempt) return base::Fail(refuse(d.name, d.device_id, decision, {}));
  emit("tunnel.asked_for", d.name, d.device_id, reason);
  if (base::Error err = OpenTunnel(ctx, d.device_id)) {
    const auto* nn = base::As<NotNow>(err);
    if (nn && nn->State == State::NoSignaling) {
      return base::Fail(base::Errorf("%s: %w", d.name, proxy::ErrCannotAsk));
    }
    if (!nn) return base::Fail(err);
    return base::Fail(refuse(d.name, d.device_id, decision, err));
  }
  if (auto c = OpenEntry(*Conns, d.device_id)) return c;
  return dialOrAsk(ctx, d.device_id);
}

base::Error Connector::refuse(const std::string& device, const std::string& peer_id,
                              const gate::Decision& d, const base::Error& table_err) {
  const std::string reason = table_err ? table_err.Message() : d.reason;
  emit(d.notify ? "peer.refused" : "peer.refused_again", device, peer_id, reason);
  return base::Errorf("%s: %s", device, reason);
}

bool Connector::isResting(const std::shared_ptr<registry::Conn>& c) {
  std::lock_guard lk(mu_);
  if (resting_.empty()) return false;
  if (!CanReachSignaling || CanReachSignaling()) {
    resting_.clear();
    return false;
  }
  return resting_.contains(std::weak_ptr<registry::Conn>(c));
}

void Connector::setResting(const std::shared_ptr<registry::Conn>& c) {
  std::lock_guard lk(mu_);
  resting_.insert(c);
}

template <typename T>
base::Result<T> Connector::streamProcedure(
    const base::Context& ctx,
    const std::function<base::Result<std::shared_ptr<registry::Conn>>(const base::Context&)>& reach,
    const std::function<base::Result<T>(const base::Context&,
                                        const std::shared_ptr<registry::Conn>&)>& use) {
  base::Error last;
  for (int pass = 0; pass < 2; ++pass) {
    auto c = reach(ctx);
    if (!c) return base::Fail(c.error());
    if (isResting(*c)) {
      return base::Fail(base::Errorf(
          "%w (the tunnel was found carrying nothing, and it rests until this device can reach "
          "the signaling server again)",
          proxy::ErrCannotAsk));
    }
    auto r = use(ctx, *c);
    if (r || !base::Is(r.error(), proxy::ErrTunnelDead)) return r;
    if (CanReachSignaling && !CanReachSignaling()) {
      setResting(*c);
      return base::Fail(base::Errorf("%w (%v)", proxy::ErrCannotAsk, r.error()));
    }
    Conns->Drop(*c);
    last = r.error();
  }
  return base::Fail(last);
}

proxy::OpenFunc Connector::Open(std::string_view device) {
  return [self = shared_from_this(), name = std::string(device)](
             const base::Context& ctx,
             const proxy::Target& target) -> base::Result<std::shared_ptr<proxy::Stream>> {
    using StreamResult = base::Result<std::shared_ptr<proxy::Stream>>;
    return self->streamProcedure<std::shared_ptr<proxy::Stream>>(
        ctx, [&](const base::Context& c) { return self->connect(c, name, target.String()); },
        [&](const base::Context& c, const std::shared_ptr<registry::Conn>& entry) -> StreamResult {
          const auto t = entry->Tunnel();
          if (!t)
            return base::Fail(base::Errorf("connection to %s is not carrying a tunnel", name));
          return t->Open(c, target);
        });
  };
}

base::Result<std::shared_ptr<proxy::Stream>> Connector::OpenDoor(const base::Context& ctx,
                                                                 const std::string& device_id,
                                                                 const std::string& door) {
  using StreamResult = base::Result<std::shared_ptr<proxy::Stream>>;
  return streamProcedure<std::shared_ptr<proxy::Stream>>(
      ctx, [&](const base::Context& c) { return connectID(c, device_id, "door " + door); },
      [&](const base::Context& c, const std::shared_ptr<registry::Conn>& entry) -> StreamResult {
        const auto t = entry->Tunnel();
        if (!t) {
          return base::Fail(base::Errorf("connection to %s is not carrying a tunnel", device_id));
        }
        return t->OpenDoor(c, door);
      });
}

base::Result<std::shared_ptr<proxy::UDPCarrier>> Connector::OpenUDP(const base::Context& ctx,
                                                                    const std::string& device) {
  auto c = connect(ctx, device, "udp");
  if (!c) return base::Fail(c.error());
  const auto t = (*c)->Tunnel();
  if (!t) return base::Fail(base::Errorf("connection to %s is not carrying a tunnel", device));
  return t->UDP(ctx);
}

}  // namespace vantrel::autoconn
