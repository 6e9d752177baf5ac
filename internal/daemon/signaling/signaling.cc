#include "internal/daemon/signaling/signaling.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/http/websocket.h"
#include "base/task.h"

namespace vantrel::signaling {

using base::Error;
using base::Result;
using protocol::Envelope;
using protocol::Floor;
using protocol::Verdict;

namespace {

event::Event Ev(std::string kind) {
  event::Event e;
  e.kind = std::move(kind);
  return e;
}

// a - b milliseconds in the duration text form. The stamps come from other machines, so the
// difference saturates instead of overflowing.
std::string MillisBetween(int64_t a, int64_t b) {
  constexpr int64_t kMaxMs = INT64_MAX / 1000000;
  int64_t ms;
  if (__builtin_sub_overflow(a, b, &ms)) ms = a < b ? -kMaxMs : kMaxMs;
  ms = std::clamp(ms, -kMaxMs, kMaxMs);
  return base::FormatDuration(std::chrono::milliseconds(ms));
}

}  // namespace

// --- Conversations -------------------------------------------------------------------------------

Subscription::Subscription(std::weak_ptr<Session> session, std::shared_ptr<std::mutex> mu,
                           std::string peer)
    : session_(std::move(session)),
      mu_(std::move(mu)),
      peer_id_(std::move(peer)),
      ch_(base::MakeChan<Envelope>(subBuffer)) {}

void Subscription::Settle() {
  std::lock_guard lk(*mu_);
  settled_ = true;
}

bool Subscription::Settled() const {
  std::lock_guard lk(*mu_);
  return settled_;
}

bool Subscription::Superseded() const {
  std::lock_guard lk(*mu_);
  return superseded_;
}

void Subscription::Release() {
  if (auto s = session_.lock()) {
    std::lock_guard lk(*mu_);
    auto it = s->subs_.find(peer_id_);
    if (it != s->subs_.end() && it->second.get() == this) s->subs_.erase(it);
  }
  close();
}

// --- The session ---------------------------------------------------------------------------------

Session::Session(std::shared_ptr<client::Client> api, std::function<std::string()> deviceID,
                 event::Emit emit, base::Clock& clock)
    : api_(std::move(api)), deviceID_(std::move(deviceID)), emit_(std::move(emit)), clock_(clock) {}

std::shared_ptr<Session> Session::New(std::shared_ptr<client::Client> api,
                                      std::function<std::string()> deviceID, event::Emit emit,
                                      base::Clock& clock) {
  return std::shared_ptr<Session>(
      new Session(std::move(api), std::move(deviceID), std::move(emit), clock));
}

Error Session::Run(const base::Context& ctx) {
  int64_t attempt = 0;
  int quick = 0;
  std::optional<base::Time> followed;
  while (true) {
    bool urgent = tookUrgent();
    base::Time start = clock_.Now();
    std::string token = api_->TokenNow();
    if (urgent) quick = burstDials;

    Error err = connectAndServe(ctx, quick > 0 ? burstDialTimeout : dialTimeout);

    if (base::http::CloseStatus(err) == protocol::CloseDeviceMoved && OnMoved &&
        (!followed || clock_.Now() - *followed >= followGuard)) {
      followed = clock_.Now();
      Error moved = OnMoved(ctx, token);
      if (!moved) {
        attempt = 0;
        continue;
      }
      if (base::Is(moved, client::ErrUnauthorized)) return moved;
      err = base::Errorf("follow the moved device: %w", moved);
    }
    if (ctx.Err()) return {};
    if (base::Is(err, client::ErrUnauthorized)) return err;
    int status = base::http::CloseStatus(err);
    if (status == protocol::CloseDeviceUnknown || base::Is(err, ErrEvicted)) return ErrEvicted;
    if (status == protocol::CloseDeviceReplaced || base::Is(err, ErrReplaced)) return ErrReplaced;

    if (clock_.Now() - start >= StableFor) {
      attempt = 0;
    } else if (tookMove()) {
      attempt = 0;
    }

    base::Duration wait{0};
    if (quick >= 2) {
      --quick;
    } else if (quick == 1) {
      giveUpWaiting();
      event::Event e = Ev("signaling.unreachable");
      e.err = err;
      emit(e);
      wait = Policy.Delay(attempt++);
      quick = 0;
    } else {
      wait = Policy.Delay(attempt++);
    }
    event::Event e = Ev("signaling.disconnected");
    e.detail = base::FormatDuration(base::Round(wait, std::chrono::milliseconds(1)));
    e.err = err;
    emit(e);

    if (wait <= base::Duration::zero()) {
      // A timer armed for no time at all would wait for the clock's next tick: go on at once.
      hurry_->TryRecv();
      continue;
    }
    std::shared_ptr<base::Timer> timer = clock_.NewTimer(wait);
    int which = base::Select({base::OnRecv(timer->C()), base::OnRecv(hurry_), base::OnDone(ctx)});
    if (which != 0) timer->Stop();
    if (which == 2) return {};
  }
}

Error Session::connectAndServe(const base::Context& ctx, base::Duration limit) {
  auto [dctx, dcancel] = base::WithTimeout(ctx, limit, clock_);
  {
    std::lock_guard lk(*mu_);
    dialing_ = dcancel;
  }
  Result<std::shared_ptr<client::Signal>> sig = api_->Connect(dctx, deviceID_ ? deviceID_() : "");
  {
    std::lock_guard lk(*mu_);
    dialing_ = nullptr;
  }
  dcancel();
  if (!sig) return sig.error();
  std::shared_ptr<client::Signal> conn = *sig;
  // A socket that came up as the session was being stopped is not announced: the daemon may
  // already have said that it stopped.
  if (ctx.Err()) {
    (void)conn->Close();
    return {};
  }

  emit(Ev("signaling.connected"));
  setConn(conn);
  if (OnConnect) OnConnect();

  auto [sctx, scancel] = base::WithCancel(ctx);
  auto ended = base::MakeChan<Error>(1);
  auto probe = base::MakeChan<bool>(1);
  auto self = shared_from_this();
  // The reader is the socket's one task of its own; this task keeps the socket alive and reports
  // the claims. The reader's end also ends a ping or a report that this task is waiting on.
  base::TaskHandle reader = base::Go("signaling reader", [self, sctx, scancel, conn, probe, ended] {
    ended->TrySend(self->readLoop(sctx, conn, probe));
    scancel();
  });
  Error kept = keepSocket(sctx, conn, probe);

  Error err;
  if (ctx.Err()) {
    err = ctx.Err();
  } else if (kept) {
    err = kept;
  } else {
    err = ended->TryRecv().value_or(sctx.Err());
  }

  scancel();
  setConn(nullptr);
  (void)conn->Close();  // the cycle's error is what counts, not how the socket closed
  // Every task of this socket ends with it; none is left running when the cycle returns.
  reader.Join();
  return err;
}

Error Session::keepSocket(const base::Context& ctx, const std::shared_ptr<client::Signal>& sig,
                          const std::shared_ptr<base::Chan<bool>>& probe) {
  std::shared_ptr<base::Ticker> pings = clock_.NewTicker(pingInterval);
  // Without a claims source no report is made and probes are left unread.
  std::shared_ptr<base::Ticker> reports;
  std::shared_ptr<base::Chan<bool>> probes = base::MakeChan<bool>(1);
  std::shared_ptr<base::Chan<base::Time>> report_ticks = base::MakeChan<base::Time>(1);
  if (Claims) {
    // The period counts from the socket's start, however long the first report takes to send.
    reports = clock_.NewTicker(claimInterval);
    report_ticks = reports->C();
    probes = probe;
    ReportClaims(ctx);
  }
  while (true) {
    // A probe that arrives while a report is being sent (or a ping answered) waits in the queue
    // of one: reports asked for meanwhile fold into that one.
    const int which = base::Select({base::OnDone(ctx), base::OnRecv(pings->C()),
                                    base::OnRecv(report_ticks), base::OnRecv(probes)});
    if (which == 0) return {};
    if (which == 1) {
      auto [pctx, cancel] = base::WithTimeout(ctx, pingTimeout, clock_);
      Error err = sig->Ping(pctx);
      cancel();
      // A ping cut short by the socket's end is not the cause of that end.
      if (err && !ctx.Err()) return base::Errorf("signaling ping: %w", err);
      continue;
    }
    ReportClaims(ctx);
  }
}

void Session::ReportClaims(const base::Context& ctx) {
  if (!Claims) return;
  Result<std::string> payload = protocol::EncodeTunnelClaims({Claims()});
  if (!payload) return;
  Envelope e;
  e.kind = std::string(protocol::kKindTunnelClaims);
  e.payload = std::move(*payload);
  // A report that cannot go out is not retried: the next one follows within claimInterval.
  (void)Send(ctx, e);
}

Error Session::readLoop(const base::Context& ctx, const std::shared_ptr<client::Signal>& sig,
                        const std::shared_ptr<base::Chan<bool>>& probe) {
  while (true) {
    Result<Envelope> e = sig->Receive(ctx);
    if (!e) return e.error();
    dispatch(*e, probe);
  }
}

// --- Routing -------------------------------------------------------------------------------------

void Session::dispatch(const Envelope& e, const std::shared_ptr<base::Chan<bool>>& probe) {
  const std::string& k = e.kind;
  if (k == protocol::kKindOffer || k == protocol::kKindAnswer) {
    reportHop(e);
    deliver(e);
  } else if (k == protocol::kKindCandidate) {
    deliver(e);
  } else if (k == protocol::kKindError) {
    settleFloor(e.about, protocol::FloorUnknown);
    deliver(e);
  } else if (k == protocol::kKindCallRefused) {
    bool unclaimed = false;
    {
      std::lock_guard lk(*mu_);
      auto it = subs_.find(e.from);
      if (it != subs_.end()) {
        putLocked(it->second, e);
      } else {
        unclaimed = true;
      }
    }
    if (unclaimed) {
      event::Event ev = Ev("signaling.envelope_unclaimed");
      ev.peer_id = e.from;
      ev.detail = e.kind;
      emit(ev);
    }
  } else if (k == protocol::kKindDialRequest) {
    if (!e.from.empty() && OnDialRequested) OnDialRequested(e.from);
  } else if (k == protocol::kKindTunnelHeld) {
    settleVerdict(e.about, protocol::VerdictHeld);
  } else if (k == protocol::kKindTunnelAbsent) {
    settleVerdict(e.about, protocol::VerdictAbsent);
  } else if (k == protocol::kKindTunnelDropped) {
    if (!settleVerdict(e.about, protocol::VerdictGone) && !e.about.empty() && OnTunnelDropped) {
      OnTunnelDropped(e.about);
    }
  } else if (k == protocol::kKindTunnelProbe) {
    // One report in flight at most: the claims reporter of this socket sends it, and probes that
    // come while one waits fold into it.
    if (probe) probe->TrySend(true);
  } else if (k == protocol::kKindRepairFloor) {
    settleFloor(e.about, protocol::FloorGranted);
  } else if (k == protocol::kKindRepairYield) {
    settleFloor(e.about, protocol::FloorYielded);
  } else if (k == protocol::kKindRepairHold) {
    if (!e.about.empty()) {
      event::Event ev = Ev("repair.held_by_peer");
      ev.peer_id = e.about;
      emit(ev);
      if (OnRepairHeld) OnRepairHeld(e.about);
    }
  } else if (k == protocol::kKindRelease) {
    if (OnRelease) OnRelease(e.payload);
  } else if (k == protocol::kKindDirectoryChanged) {
    if (OnDirectoryChanged) OnDirectoryChanged();
  } else if (k == protocol::kKindSeatsChanged) {
    if (OnSeatsChanged) OnSeatsChanged();
  } else if (k == protocol::kKindJoinRequested) {
    if (OnJoinRequested) OnJoinRequested();
  }
}

void Session::reportHop(const Envelope& e) {
  if (e.sent_at == 0) return;
  int64_t now = base::UnixMilli(clock_.Now());
  std::string detail = base::Sprintf("%s took %s", e.kind, MillisBetween(now, e.sent_at));
  if (e.relayed_at != 0) {
    detail +=
        base::Sprintf(" (%s to the server, %s from the server to here)",
                      MillisBetween(e.relayed_at, e.sent_at), MillisBetween(now, e.relayed_at));
  } else {
    detail += " (the server did not stamp it)";
  }
  event::Event ev = Ev("signaling.hop");
  ev.peer_id = e.from;
  ev.detail = std::move(detail);
  emit(ev);
}

void Session::deliver(const Envelope& e) {
  std::lock_guard lk(*mu_);
  if (!e.from.empty()) {
    auto it = subs_.find(e.from);
    if (it == subs_.end()) {
      raiseCallLocked(e, false);
      return;
    }
    const std::shared_ptr<Subscription>& sub = it->second;
    if (e.kind == protocol::kKindOffer && (sub->settled_ || sub->answering_) &&
        !protocol::RestartOffer(e)) {
      supersedeLocked(sub, e);
      return;
    }
    putLocked(sub, e);
    return;
  }
  if (!e.about.empty()) {
    auto it = subs_.find(e.about);
    if (it != subs_.end()) {
      putLocked(it->second, e);
    } else {
      event::Event ev = Ev("signaling.envelope_unclaimed");
      ev.peer_id = e.about;
      ev.detail = e.kind;
      emit(ev);
    }
    return;
  }
  for (auto& [peer, sub] : subs_) putLocked(sub, e);
}

void Session::putLocked(const std::shared_ptr<Subscription>& sub, const Envelope& e) {
  if (sub->ch_->TrySend(e)) return;
  event::Event ev = Ev("signaling.envelope_dropped");
  ev.peer_id = sub->peer_id_;
  ev.detail = e.kind;
  emit(ev);
}

void Session::supersedeLocked(const std::shared_ptr<Subscription>& old, const Envelope& e) {
  std::shared_ptr<Subscription> keep = old;  // `old` may refer into subs_
  keep->superseded_ = true;
  subs_.erase(keep->peer_id_);
  keep->close();
  raiseCallLocked(e, true, keep->settled_);
}

std::shared_ptr<Subscription> Session::newSubscriptionLocked(const std::string& peer) {
  return std::shared_ptr<Subscription>(new Subscription(weak_from_this(), mu_, peer));
}

void Session::raiseCallLocked(const Envelope& e, bool supersedes, bool superseded_open) {
  std::shared_ptr<Subscription> sub = newSubscriptionLocked(e.from);
  sub->answering_ = true;
  subs_[e.from] = sub;
  if (calls_->TrySend(Call{e, sub, supersedes, superseded_open})) return;
  event::Event ev = Ev("signaling.call_dropped");
  ev.peer_id = e.from;
  ev.detail = std::to_string(pendingCalls);
  emit(ev);
  subs_.erase(e.from);
  sub->close();
}

// --- Tunnel checks and repair claims -------------------------------------------------------------

namespace {

// Waits for the first of an answer, the caller's end and verdictPatience; nullopt when the time
// ran out, the zero answer when the caller ended.
template <typename T>
std::optional<T> AwaitAnswer(const base::Context& ctx, base::Chan<T>& waiter, base::Clock& clock) {
  std::shared_ptr<base::Timer> timer = clock.NewTimer(verdictPatience);
  std::optional<T> got;
  int which =
      base::Select({base::OnRecv(waiter, got), base::OnDone(ctx), base::OnRecv(timer->C())});
  timer->Stop();
  if (which == 0) return got.value_or(T{});
  if (which == 1) return T{};
  return std::nullopt;
}

template <typename W>
void StopAwaiting(std::map<std::string, std::vector<W>>& table, const std::string& peer,
                  const W& w) {
  auto it = table.find(peer);
  if (it == table.end()) return;
  std::erase(it->second, w);
  if (it->second.empty()) table.erase(it);
}

}  // namespace

Verdict Session::AskAbout(const base::Context& ctx, const std::string& peer) {
  if (peer.empty()) return protocol::VerdictNoAnswer;
  auto waiter = base::MakeChan<Verdict>(1);
  {
    std::lock_guard lk(*mu_);
    asking_[peer].push_back(waiter);
  }
  auto stop = [&] {
    std::lock_guard lk(*mu_);
    StopAwaiting(asking_, peer, waiter);
  };
  Envelope e;
  e.kind = std::string(protocol::kKindTunnelCheck);
  e.about = peer;
  if (Send(ctx, e)) {
    stop();
    Hurry();
    return protocol::VerdictNoAnswer;
  }
  std::optional<Verdict> v = AwaitAnswer(ctx, *waiter, clock_);
  stop();
  if (v) return *v;
  dropUnresponsiveSocket(base::NewError("the signaling server did not answer a tunnel check"));
  return protocol::VerdictNoAnswer;
}

Floor Session::ClaimRepair(const base::Context& ctx, const std::string& peer) {
  if (peer.empty()) return protocol::FloorUnknown;
  auto waiter = base::MakeChan<Floor>(1);
  {
    std::lock_guard lk(*mu_);
    claiming_[peer].push_back(waiter);
  }
  auto stop = [&] {
    std::lock_guard lk(*mu_);
    StopAwaiting(claiming_, peer, waiter);
  };
  Envelope e;
  e.kind = std::string(protocol::kKindRepairClaim);
  e.to = peer;
  e.about = peer;
  if (Send(ctx, e)) {
    stop();
    Hurry();
    return protocol::FloorUnknown;
  }
  std::optional<Floor> f = AwaitAnswer(ctx, *waiter, clock_);
  stop();
  return f.value_or(protocol::FloorUnknown);
}

bool Session::settleVerdict(const std::string& peer, Verdict v) {
  if (peer.empty()) return false;
  std::vector<VerdictWaiter> waiters;
  {
    std::lock_guard lk(*mu_);
    if (auto it = asking_.find(peer); it != asking_.end()) waiters = it->second;
  }
  for (auto& w : waiters) w->TrySend(v);  // a waiter that holds an answer keeps the first
  return !waiters.empty();
}

void Session::settleFloor(const std::string& peer, Floor f) {
  if (peer.empty()) return;
  std::vector<FloorWaiter> waiters;
  {
    std::lock_guard lk(*mu_);
    if (auto it = claiming_.find(peer); it != claiming_.end()) waiters = it->second;
  }
  for (auto& w : waiters) w->TrySend(f);
}

void Session::dropUnresponsiveSocket(const Error& err) {
  event::Event ev = Ev("signaling.unresponsive");
  ev.err = err;
  emit(ev);
  api_->DropPooledConnections();
  Reconnect();
}

// --- Interface operations ------------------------------------------------------------------------

Error Session::Send(const base::Context& ctx, const Envelope& e) {
  std::shared_ptr<client::Signal> conn;
  {
    std::lock_guard lk(*mu_);
    conn = conn_;
  }
  if (!conn) return ErrNotConnected;
  return conn->Send(ctx, e);
}

Result<std::shared_ptr<Subscription>> Session::Subscribe(const std::string& peer) {
  std::lock_guard lk(*mu_);
  if (subs_.contains(peer)) return base::Fail(base::Errorf("%w: %s", ErrConversationClaimed, peer));
  std::shared_ptr<Subscription> sub = newSubscriptionLocked(peer);
  subs_[peer] = sub;
  return sub;
}

Result<Call> Session::Accept(const base::Context& ctx) {
  std::optional<Call> call;
  // calls_ is never closed, so a received call is always there.
  if (base::Select({base::OnRecv(calls_, call), base::OnDone(ctx)}) == 1 || !call) {
    return base::Fail(ctx.Err());
  }
  return std::move(*call);
}

void Session::Hurry() {
  {
    std::lock_guard lk(*mu_);
    urgent_ = true;
    if (unreachable_->Raised()) unreachable_ = std::make_shared<base::Signal>();
  }
  hurry_->TrySend(true);  // one pending wake-up is enough
}

bool Session::HurryIfDown() {
  {
    std::lock_guard lk(*mu_);
    if (conn_) return false;
  }
  Hurry();
  return true;
}

bool Session::Reconnect() {
  std::shared_ptr<client::Signal> conn;
  {
    std::lock_guard lk(*mu_);
    conn = conn_;
    moved_ = true;
  }
  Hurry();
  if (conn) {
    setConn(nullptr);
    (void)conn->CloseNow();
    return true;
  }
  base::CancelFunc cancel;
  {
    std::lock_guard lk(*mu_);
    cancel = dialing_;
  }
  if (cancel) cancel();
  return false;
}

bool Session::Connected() const {
  std::lock_guard lk(*mu_);
  return conn_ != nullptr;
}

Error Session::WaitConnected(const base::Context& ctx) {
  HurryIfDown();
  std::shared_ptr<base::Signal> ready, unreachable;
  {
    std::lock_guard lk(*mu_);
    ready = ready_;
    unreachable = unreachable_;
  }
  switch (base::Select({base::OnSignal(*ready), base::OnSignal(*unreachable), base::OnDone(ctx)})) {
    case 0:
      return {};
    case 1:
      return ErrUnreachable;
    default:
      return base::Errorf("waiting for signaling: %w", ctx.Err());
  }
}

void Session::EndConversations() {
  std::map<std::string, std::shared_ptr<Subscription>> old;
  {
    std::lock_guard lk(*mu_);
    old.swap(subs_);
    asking_.clear();
    claiming_.clear();
    for (auto& [peer, sub] : old) sub->superseded_ = true;
  }
  for (auto& [peer, sub] : old) sub->close();
  while (std::optional<Call> call = calls_->TryRecv()) call->Sub->close();
}

bool Session::tookUrgent() {
  std::lock_guard lk(*mu_);
  return std::exchange(urgent_, false);
}

bool Session::tookMove() {
  std::lock_guard lk(*mu_);
  return std::exchange(moved_, false);
}

void Session::giveUpWaiting() {
  std::lock_guard lk(*mu_);
  unreachable_->Raise();
}

void Session::setConn(std::shared_ptr<client::Signal> conn) {
  std::lock_guard lk(*mu_);
  bool up = conn != nullptr;
  conn_ = std::move(conn);
  if (up) {
    ready_->Raise();
    if (unreachable_->Raised()) unreachable_ = std::make_shared<base::Signal>();
  } else if (ready_->Raised()) {
    ready_ = std::make_shared<base::Signal>();
  }
}

}  // namespace vantrel::signaling
