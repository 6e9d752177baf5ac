#include "internal/daemon/registry/registry.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"

namespace vantrel::registry {

base::Duration closeOutwait = 3s;

std::string String(State s) {
  switch (s) {
    case StateDialing:
      return "dialing";
    case StateOpen:
      return "open";
    case StateFailed:
      return "failed";
  }
  return "unknown";
}

std::string String(Outcome o) {
  switch (o) {
    case Outcome::RouteRestored:
      return "the route came back";
    case Outcome::RouteHeld:
      return "the tunnel and its path were both fine";
    case Outcome::TunnelGone:
      return "the peer no longer has this tunnel";
    case Outcome::PeerSilent:
      return "the peer did not answer";
    case Outcome::SignalingDown:
      return "this machine's signaling did not answer";
    case Outcome::RouteUnrecoverable:
      return "the route could not be negotiated";
    case Outcome::WayOutDiverted:
      return "this machine's way out is an interface ICE cannot use";
    case Outcome::OutOfTime:
      return "the time allowed ran out";
    case Outcome::FingerprintMismatch:
      return "the peer is not the device the directory named";
    case Outcome::TooManyConnections:
      return "one end is already holding as many tunnels as it allows";
    case Outcome::RepairRefused:
      return "this connection was in no state to be repaired";
    case Outcome::RouteDeadlocked:
      return "both ends hold an offer the other cannot answer";
    case Outcome::Abandoned:
      break;
  }
  return "nobody was waiting";
}

namespace {

void Emit(const event::Emit& emit, std::string kind, const std::string& peer,
          std::string detail = "", base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peer;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(emit, e);
}

// Tells the tunnel when the route under its connection is lost. It holds the tunnel weakly: the
// connection outlives the tunnel's use of it.
class TunnelWatcher final : public RouteWatcher {
 public:
  explicit TunnelWatcher(std::weak_ptr<proxy::Tunnel> t) : t_(std::move(t)) {}
  void RouteLost() override {
    if (auto t = t_.lock()) t->RouteLost();
  }

 private:
  std::weak_ptr<proxy::Tunnel> t_;
};

}  // namespace

// --- Entries ---

Conn::Conn(std::string peer_id, uint64_t epoch,
           std::function<base::Error(const std::string&)> unanswered)
    : PeerID(std::move(peer_id)), epoch_(epoch), unanswered_(std::move(unanswered)) {}

std::pair<registry::State, base::Error> Conn::State() const {
  std::lock_guard lk(mu_);
  return {state_, err_};
}

std::shared_ptr<PeerConn> Conn::Peer() const {
  std::lock_guard lk(mu_);
  return conn_;
}

std::shared_ptr<proxy::Tunnel> Conn::Tunnel() const {
  std::lock_guard lk(mu_);
  return tunnel_;
}

void Conn::fail(base::Error err) {
  {
    std::lock_guard lk(mu_);
    state_ = StateFailed;
    err_ = std::move(err);
  }
  markReady();
}

void Conn::yield() {
  base::CancelCauseFunc cancel;
  {
    std::lock_guard lk(mu_);
    yielded_ = true;
    cancel = dial_cancel_;
  }
  if (cancel) cancel(base::Error());
  markReady();
}

bool Conn::lost() const {
  std::lock_guard lk(mu_);
  return yielded_;
}

bool Conn::waitingForPeerDial() const {
  std::lock_guard lk(mu_);
  return awaiting_peer_;
}

bool Conn::stopWaitingForPeerDial() {
  std::lock_guard lk(mu_);
  const bool was = awaiting_peer_;
  awaiting_peer_ = false;
  return was;
}

// --- The registry ---

Registry::Registry(std::function<std::string()> self_id, base::Clock& clock)
    : SelfID(std::move(self_id)), clock_(clock) {}

std::shared_ptr<Registry> Registry::New(std::function<std::string()> self_id, base::Clock& clock) {
  return std::make_shared<Registry>(std::move(self_id), clock);
}

std::pair<std::shared_ptr<Conn>, bool> Registry::Get(const std::string& peer_id) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(peer_id);
  if (it == conns_.end()) return {nullptr, false};
  return {it->second, true};
}

size_t Registry::Len() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::vector<std::string> Registry::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(id);
  return out;
}

std::vector<std::shared_ptr<Conn>> Registry::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(conns_.size());
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

void Registry::remove(const std::string& peer_id, const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(peer_id);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
}

base::Result<std::shared_ptr<Conn>> Registry::reserve(const std::string& peer_id, bool incoming) {
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(peer_id); it != conns_.end()) {
    const std::shared_ptr<Conn> old = it->second;
    registry::State st;
    bool awaiting;
    std::shared_ptr<proxy::Tunnel> tunnel;
    {
      std::lock_guard elk(old->mu_);
      st = old->state_;
      awaiting = old->awaiting_peer_;
      tunnel = old->tunnel_;
    }
    const size_t in_use = tunnel ? tunnel->InUse() : 0;
    if (st == StateFailed) {
      conns_.erase(it);
    } else if (st == StateOpen) {
      if (in_use > 0) {
        return base::Fail(
            base::Errorf("already connected to %s (%d streams in flight)", peer_id, in_use));
      }
      return base::Fail(base::Errorf("already connected to %s", peer_id));
    } else if (!incoming) {
      return base::Fail(base::Errorf("already dialling %s", peer_id));
    } else if (awaiting) {
      // The incoming call is the dial this device asked the peer for.
      conns_.erase(it);
      old->yield();
    } else {
      const std::string self = SelfID ? SelfID() : std::string();
      if (self < peer_id) {
        return base::Fail(base::Errorf(
            "simultaneous dial with %s: this end has the lower device id, so the incoming call "
            "is refused and our own attempt continues",
            peer_id));
      }
      conns_.erase(it);
      old->yield();
    }
  }
  const int limit = Max > 0 ? Max : DefaultMax;
  if (conns_.size() >= static_cast<size_t>(limit)) return base::Fail(ErrTooManyConnections);
  if (Room && !Room()) {
    return base::Fail(base::Errorf("%w: this device is low on memory", ErrTooManyConnections));
  }
  const uint64_t epoch = ++epochs_[peer_id];
  auto c = std::make_shared<Conn>(peer_id, epoch, OnUnanswered);
  conns_[peer_id] = c;
  return c;
}

base::Result<std::shared_ptr<Conn>> Registry::Reserve(const std::string& peer_id) {
  return reserve(peer_id, true);
}

base::Result<std::shared_ptr<Conn>> Registry::Dial(const base::Context& ctx,
                                                   const std::string& peer_id, const Dialer& dial,
                                                   const event::Emit& emit) {
  if (auto [c, ok] = Get(peer_id); ok) {
    const auto [st, err] = c->State();
    if (st == StateDialing) {
      auto r = awaitEntry(ctx, c);
      if (!r && base::Is(r.error(), ErrYielded)) return awaitIncoming(ctx, peer_id, c, emit);
      return r;
    }
    if (st == StateOpen) return c;
  }
  auto c = reserve(peer_id, false);
  if (!c) return c;
  return negotiate(ctx, *c, dial, emit);
}

base::Result<std::shared_ptr<Conn>> Registry::negotiate(const base::Context& ctx,
                                                        const std::shared_ptr<Conn>& c,
                                                        const Dialer& dial,
                                                        const event::Emit& emit) {
  auto [dctx, dcancel] = base::WithCancelCause(ctx);
  {
    std::lock_guard lk(c->mu_);
    c->dial_cancel_ = dcancel;
  }
  base::Result<Dialed> r = dial(dctx, c->PeerID);
  const base::Error cause = base::Cause(dctx);
  dcancel(base::Error());
  if (!r) {
    base::Error err = r.error();
    if (base::Is(cause, ErrCutByMove)) err = base::Errorf("%w: %w", ErrCutByMove, err);
    if (!c->lost() && !base::Is(err, ErrYielded)) {
      c->fail(err);
      remove(c->PeerID, c);
      return base::Fail(err);
    }
    return awaitIncoming(ctx, c->PeerID, c, emit);
  }
  Dialed d = std::move(*r);
  if (c->lost()) {
    if (d.conn) d.conn->Close();
    if (d.release) d.release();
    return awaitIncoming(ctx, c->PeerID, c, emit);
  }
  {
    std::lock_guard lk(c->mu_);
    c->release_ = d.release;
  }
  if (base::Error err = attach(ctx, c, d.conn, d.answering, emit)) {
    c->fail(err);
    remove(c->PeerID, c);
    if (d.conn) d.conn->Close();
    if (d.release) d.release();
    return base::Fail(err);
  }
  if (OnOpened) OnOpened(c->PeerID);
  return c;
}

base::Result<std::shared_ptr<Conn>> Registry::awaitEntry(const base::Context& ctx,
                                                         const std::shared_ptr<Conn>& c) {
  const base::Duration limit = AwaitTimeout > base::Duration::zero() ? AwaitTimeout
                                                                      : DefaultAwaitTimeout;
  auto timer = clock_.NewTimer(limit);
  const int which = base::Select({base::OnSignal(*c->ready_), base::OnDone(ctx),
                                  base::OnRecv(timer->C())});
  timer->Stop();
  switch (which) {
    case 0: {
      const auto [st, err] = c->State();
      if (st == StateOpen) return c;
      return base::Fail(err ? err : ErrYielded);
    }
    case 1:
      return base::Fail(ctx.Err());
    default:
      return base::Fail(base::Errorf("gave up after %s waiting for the negotiation already under "
                                     "way with %s",
                                     base::FormatDuration(limit), c->PeerID));
  }
}

base::Result<std::shared_ptr<Conn>> Registry::awaitIncoming(const base::Context& ctx,
                                                            const std::string& peer_id,
                                                            const std::shared_ptr<Conn>& yielded,
                                                            const event::Emit& emit) {
  if (auto [c, ok] = Get(peer_id); ok && c != yielded) return awaitEntry(ctx, c);
  yielded->fail(ErrYieldedToNothing);
  remove(peer_id, yielded);
  Emit(emit, "conn.yielded_to_nothing", peer_id);
  return base::Fail(ErrYieldedToNothing);
}

base::Result<std::shared_ptr<Conn>> Registry::DialViaPeer(
    const base::Context& ctx, const std::string& peer_id,
    const std::function<base::Error(const std::string&)>& ask, base::Duration wait,
    const Dialer& dial, const event::Emit& emit) {
  if (auto [c, ok] = Get(peer_id); ok) {
    const auto [st, err] = c->State();
    if (st == StateDialing) return awaitEntry(ctx, c);
    if (st == StateOpen) return c;
  }
  auto r = reserve(peer_id, false);
  if (!r) return r;
  const std::shared_ptr<Conn> c = *r;
  {
    std::lock_guard lk(c->mu_);
    c->awaiting_peer_ = true;
  }
  if (base::Error err = ask ? ask(peer_id) : base::Error()) {
    Emit(emit, "peer.dial_ask_failed", peer_id, "", err);
    if (c->stopWaitingForPeerDial()) return negotiate(ctx, c, dial, emit);
    return awaitIncoming(ctx, peer_id, c, emit);
  }
  Emit(emit, "peer.dial_asked", peer_id);
  auto timer = clock_.NewTimer(wait > base::Duration::zero() ? wait : DefaultPeerDialWait);
  const int which = base::Select({base::OnRecv(timer->C()), base::OnDone(ctx),
                                  base::OnSignal(*c->ready_)});
  timer->Stop();
  switch (which) {
    case 0:
      if (c->stopWaitingForPeerDial()) {
        Emit(emit, "peer.dial_not_answered", peer_id);
        return negotiate(ctx, c, dial, emit);
      }
      return awaitIncoming(ctx, peer_id, c, emit);
    case 1: {
      const base::Error err = ctx.Err();
      remove(peer_id, c);
      c->fail(err);
      return base::Fail(err);
    }
    default:
      Emit(emit, "peer.dial_arrived", peer_id);
      return awaitIncoming(ctx, peer_id, c, emit);
  }
}

base::Error Registry::Attach(const base::Context& ctx, const std::shared_ptr<Conn>& c,
                             const std::shared_ptr<PeerConn>& pc, bool answering,
                             std::function<void()> release, const event::Emit& emit) {
  {
    std::lock_guard lk(c->mu_);
    c->release_ = std::move(release);
  }
  if (base::Error err = attach(ctx, c, pc, answering, emit)) {
    Abandon(c, err);
    return err;
  }
  if (OnOpened) OnOpened(c->PeerID);
  return {};
}

void Registry::Abandon(const std::shared_ptr<Conn>& c, base::Error err) {
  c->fail(std::move(err));
  remove(c->PeerID, c);
}

base::Error Registry::attach(const base::Context& ctx, const std::shared_ptr<Conn>& c,
                             const std::shared_ptr<PeerConn>& pc, bool answering,
                             const event::Emit& emit) {
  const std::shared_ptr<proxy::DataChannel> primary = pc ? pc->Primary() : nullptr;
  const std::optional<uint16_t> primary_id = primary ? primary->ID() : std::nullopt;
  if (!primary_id) return base::NewError("no data channel");

  // The tunnel outlives the request that opened it.
  auto [tctx, tcancel] = base::WithCancel(base::WithoutCancel(ctx));
  std::shared_ptr<proxy::Tunnel> tunnel =
      proxy::NewTunnel(pc->WebRTC(), *primary_id, !answering, c->PeerID, emit, clock_);
  if (c->unanswered_) tunnel->SetOnUnanswered(c->unanswered_);
  pc->WatchRoute(std::make_shared<TunnelWatcher>(tunnel));

  proxy::Local local;
  local.dial = DialTarget ? DialTarget : proxy::DialFunc(proxy::DialLocal);
  local.doors = Doors;
  local.lanes = Lanes;
  local.uses = Uses;
  local.offer_of = OfferOf;
  local.admit = Admit;
  local.inbound = Inbound;
  local.knows_why = KnowsWhy;
  local.offers_exit = OffersExit;
  local.allow_local_targets = AllowLocalTargets;
  pc->OnForwardChannel(tunnel->Handler(tctx, std::move(local)));

  {
    std::lock_guard lk(c->mu_);
    if (c->closed_) {
      tcancel();
      return ErrDroppedWhileDialing;
    }
    c->conn_ = pc;
    c->tunnel_ = tunnel;
    c->cancel_ = tcancel;
    c->emit_ = emit;
    c->state_ = StateOpen;
    c->err_ = base::Error();
  }
  c->markReady();

  // A connection that closes while its tunnel is still wanted leaves the table. Held weakly:
  // the connection keeps the hook until it closes.
  std::weak_ptr<Registry> weak = weak_from_this();
  pc->OnClosed(tctx, [weak, wc = std::weak_ptr<Conn>(c)] {
    auto r = weak.lock();
    auto c = wc.lock();
    if (r && c) r->evicter(c);
  });
  return {};
}

// --- Closing ---

void Registry::shutdown(const std::shared_ptr<Conn>& c) {
  base::CancelFunc cancel;
  std::function<void()> release;
  event::Emit emit;
  base::CancelCauseFunc dial_cancel;
  std::shared_ptr<PeerConn> pc;
  {
    std::lock_guard lk(c->mu_);
    if (c->closed_) return;
    c->closed_ = true;
    cancel = c->cancel_;
    release = c->release_;
    emit = c->emit_;
    dial_cancel = c->dial_cancel_;
    pc = c->conn_;
    if (pc && pc->DroppedDiverted()) c->diverted_way_out_ = true;
    c->conn_.reset();
    c->tunnel_.reset();
    c->release_ = nullptr;
    c->state_ = StateFailed;
  }
  c->markReady();
  if (dial_cancel) dial_cancel(base::Error());
  if (cancel) cancel();
  std::function<void()> close;
  if (pc) close = [pc] { pc->Close(); };
  closeThenRelease(c->PeerID, std::move(close), std::move(release), emit, closeOutwait);
}

void Registry::closeThenRelease(const std::string& peer_id, std::function<void()> close,
                                std::function<void()> release, const event::Emit& emit,
                                base::Duration outwait) {
  if (!close) {
    if (release) release();
    return;
  }
  const base::Time start = clock_.Now();
  auto done = std::make_shared<base::Signal>();
  base::Go("peer close " + peer_id, [close = std::move(close), done] {
    close();
    done->Raise();
  });
  auto timer = clock_.NewTimer(outwait);
  const int which = base::Select({base::OnSignal(*done), base::OnRecv(timer->C())});
  timer->Stop();
  if (which == 0) {
    const base::Duration took = clock_.Since(start);
    if (took >= closeSlowLine) {
      Emit(emit, "conn.close_slow", peer_id, base::FormatDuration(base::Round(took, 1ms)));
    }
    if (release) release();
    return;
  }
  Emit(emit, "conn.close_outwaited", peer_id, base::FormatDuration(outwait));
  if (release) release();
  base::Clock* clock = &clock_;
  base::Go("peer close report " + peer_id, [clock, start, done, emit, peer_id] {
    done->Wait();
    Emit(emit, "conn.close_slow", peer_id,
         base::FormatDuration(base::Round(clock->Since(start), 1ms)));
  });
}

void Registry::closed(const std::shared_ptr<Conn>& c) {
  if (!OnClosed) return;
  bool diverted;
  {
    std::lock_guard lk(c->mu_);
    diverted = c->diverted_way_out_;
  }
  OnClosed(Closed{c->PeerID, c->epoch_, diverted});
}

bool Registry::evict(const std::string& peer_id, const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(peer_id);
    if (it == conns_.end() || it->second != c) return false;
    conns_.erase(it);
  }
  shutdown(c);
  closed(c);
  return true;
}

bool Registry::Evict(const std::string& peer_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(peer_id);
    if (it == conns_.end()) return false;
    c = it->second;
    conns_.erase(it);
  }
  shutdown(c);
  closed(c);
  return true;
}

bool Registry::EvictClaimed(const std::string& peer_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(peer_id);
    if (it == conns_.end()) return false;
    c = it->second;
    std::lock_guard elk(c->mu_);
    if (c->state_ != StateOpen) return false;
  }
  return evict(peer_id, c);
}

void Registry::Drop(const std::shared_ptr<Conn>& c) { (void)evict(c->PeerID, c); }

void Registry::evicter(const std::shared_ptr<Conn>& c) {
  if (!evict(c->PeerID, c)) return;
  std::shared_ptr<Conn> any;
  event::Emit emit;
  {
    std::lock_guard lk(c->mu_);
    emit = c->emit_;
  }
  Emit(emit, "conn.ended", c->PeerID, std::to_string(Len()));
}

void Registry::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_) all.push_back(c);
    conns_.clear();
  }
  std::vector<std::shared_ptr<const base::Signal>> torn;
  for (const auto& c : all) {
    std::shared_ptr<PeerConn> pc = c->Peer();
    shutdown(c);
    if (pc) torn.push_back(pc->TornDown());
  }
  auto timer = clock_.NewTimer(farewellWait);
  for (const auto& s : torn) {
    if (!s) continue;
    if (base::Select({base::OnSignal(*s), base::OnRecv(timer->C())}) == 1) break;
  }
  timer->Stop();
}

// --- Repair and network moves ---

bool Registry::RepairPeer(const std::string& peer_id, const event::Emit& emit,
                          const std::string& reason) {
  auto [c, ok] = Get(peer_id);
  if (!ok) {
    Emit(emit, "peer.repair_not_started", peer_id, "repair: no connection in the registry");
    return false;
  }
  std::shared_ptr<PeerConn> pc = c->Peer();
  if (!pc) {
    Emit(emit, "peer.repair_not_started", peer_id, "repair: still negotiating, no route yet");
    return false;
  }
  pc->RepairPathNow(reason);
  return true;
}

int Registry::RepairPaths() {
  int asked = 0;
  for (const auto& c : snapshot()) {
    std::shared_ptr<PeerConn> pc = c->Peer();
    if (!pc) continue;
    if (OnRepairStarting) OnRepairStarting(c->PeerID);
    pc->RepairPathNow("this machine moved");
    ++asked;
  }
  return asked;
}

int Registry::CancelDialing() {
  int n = 0;
  for (const auto& c : snapshot()) {
    base::CancelCauseFunc cancel;
    {
      std::lock_guard lk(c->mu_);
      if (c->state_ == StateDialing) cancel = c->dial_cancel_;
    }
    if (!cancel) continue;
    cancel(ErrCutByMove);
    ++n;
  }
  return n;
}

int Registry::DropDiverted() {
  int n = 0;
  for (const auto& c : snapshot()) {
    std::shared_ptr<PeerConn> pc = c->Peer();
    if (pc && pc->DropDiverted()) ++n;
  }
  return n;
}

// --- Queries ---

bool Registry::OnRelay(const std::string& peer_id) const {
  auto [c, ok] = Get(peer_id);
  if (!ok) return false;
  std::shared_ptr<PeerConn> pc = c->Peer();
  return pc && pc->OnRelay();
}

std::vector<base::net::IP> Registry::RemoteReflexives() const {
  std::vector<base::net::IP> out;
  for (const auto& c : snapshot()) {
    if (std::shared_ptr<PeerConn> pc = c->Peer()) {
      for (const auto& ip : pc->Reflexives()) out.push_back(ip);
    }
  }
  return out;
}

std::vector<std::string> Registry::OpenPeers() const {
  std::vector<std::string> out;
  for (const auto& c : snapshot()) {
    if (c->State().first == StateOpen) out.push_back(c->PeerID);
  }
  return out;
}

std::pair<int64_t, uint64_t> Registry::Flows() const {
  int64_t in_use = 0;
  uint64_t closed = 0;
  for (const auto& c : snapshot()) {
    if (std::shared_ptr<proxy::Tunnel> t = c->Tunnel()) {
      const auto n = static_cast<int64_t>(t->InUse());
      if (n > 0) in_use += n;
      closed += t->Closed();
    }
  }
  return {in_use, closed};
}

bool Registry::TookIdle() {
  bool any_idle = false;
  int64_t in_use = 0;
  for (const auto& c : snapshot()) {
    if (std::shared_ptr<proxy::Tunnel> t = c->Tunnel()) {
      if (t->TookIdle()) any_idle = true;
      const auto n = static_cast<int64_t>(t->InUse());
      if (n > 0) in_use += n;
    }
  }
  return in_use == 0 && any_idle;
}

}  // namespace vantrel::registry
