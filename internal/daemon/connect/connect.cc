#include "internal/daemon/connect/connect.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::connect {

// --- Adapters of the real control-server link ---

namespace {

class ClientAPI final : public API {
 public:
  explicit ClientAPI(std::shared_ptr<client::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<client::Device>> ListDevices(const base::Context& ctx) override {
    return c_->ListDevices(ctx);
  }
  base::Result<client::Client::TURN> TURNCredential(const base::Context& ctx,
                                                    const std::string& device_id) override {
    return c_->TURNCredential(ctx, device_id);
  }

 private:
  const std::shared_ptr<client::Client> c_;
};

class SessionSub final : public Subscription {
 public:
  explicit SessionSub(std::shared_ptr<signaling::Subscription> s) : s_(std::move(s)) {}
  std::shared_ptr<base::Chan<protocol::Envelope>> C() const override { return s_->C(); }
  void Settle() override { s_->Settle(); }
  bool Settled() const override { return s_->Settled(); }
  bool Superseded() const override { return s_->Superseded(); }
  void Release() override { s_->Release(); }

 private:
  const std::shared_ptr<signaling::Subscription> s_;
};

class SignalingSession final : public Session {
 public:
  explicit SignalingSession(std::shared_ptr<signaling::Session> s) : s_(std::move(s)) {}
  base::Error WaitConnected(const base::Context& ctx) override { return s_->WaitConnected(ctx); }
  void Hurry() override { s_->Hurry(); }
  base::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& peer) override {
    auto r = s_->Subscribe(peer);
    if (!r) return base::Fail(r.error());
    return std::shared_ptr<Subscription>(std::make_shared<SessionSub>(*r));
  }
  base::Error Send(const base::Context& ctx, const protocol::Envelope& e) override {
    return s_->Send(ctx, e);
  }
  protocol::Verdict AskAbout(const base::Context& ctx, const std::string& peer) override {
    return s_->AskAbout(ctx, peer);
  }
  protocol::Floor ClaimRepair(const base::Context& ctx, const std::string& peer) override {
    return s_->ClaimRepair(ctx, peer);
  }
  bool Unreachable(const base::Error& err) const override {
    return base::Is(err, signaling::ErrUnreachable);
  }

 private:
  const std::shared_ptr<signaling::Session> s_;
};

}  // namespace

std::shared_ptr<API> FromClient(std::shared_ptr<client::Client> c) {
  return std::make_shared<ClientAPI>(std::move(c));
}

std::shared_ptr<Session> FromSession(std::shared_ptr<signaling::Session> s) {
  return std::make_shared<SignalingSession>(std::move(s));
}

Call FromCall(const signaling::Call& c) {
  return Call{c.First, c.Sub ? std::make_shared<SessionSub>(c.Sub) : nullptr, c.Supersedes,
              c.SupersededOpen};
}

// --- Records ---

void Attempt::Release() {
  if (stop) stop();
  if (Sub) Sub->Release();
}

Failure::Failure(registry::Outcome outcome, base::Error err)
    : Outcome(outcome), Err(err ? std::move(err) : base::NewError(registry::String(outcome))) {}

base::Error MakeFailure(registry::Outcome outcome, base::Error err) {
  return base::MakeError<Failure>(outcome, std::move(err));
}

namespace {

using registry::Outcome;

base::Clock& ClockOf(const Options& o) { return o.Clock ? *o.Clock : base::RealClock(); }

void Emit(const event::Emit& emit, std::string kind, const std::string& peer,
          std::string detail = "", base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peer;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(emit, e);
}

std::string SelfOf(const Options& o) { return o.SelfDeviceID ? o.SelfDeviceID() : std::string(); }

// The expected fingerprint replaced by the override: reported and warned about every time, since
// it turns the check against the directory off.
std::string Overridden(const Options& o, const std::string& peer, std::string expected) {
  if (o.FingerprintOverride.empty()) return expected;
  Emit(o.Events, "fingerprint.override", peer);
  if (o.Log) {
    o.Log->Warnf("! the certificate of %s is checked against a fingerprint override, not the "
                 "directory's",
                 peer);
  }
  return o.FingerprintOverride;
}

// The signaling conversation of one attempt. Its context keeps the caller's values but not its
// cancellation: the conversation lives until it is ended, not merely as long as the request.
struct Conversation {
  std::shared_ptr<Subscription> sub;
  base::Context ctx;
  base::CancelFunc stop;

  void end() const {
    if (stop) stop();
    if (sub) sub->Release();
  }
};

Conversation begin(const base::Context& ctx, std::shared_ptr<Subscription> sub) {
  auto [c, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  return Conversation{std::move(sub), c, cancel};
}

base::Result<std::vector<client::Device>> lookupDirectory(const base::Context& ctx,
                                                          const Options& o,
                                                          base::Duration limit) {
  auto [lctx, cancel] = base::WithTimeout(ctx, limit, ClockOf(o));
  auto r = o.API->ListDevices(lctx);
  const bool own_deadline = base::Is(lctx.Err(), base::kDeadlineExceeded) && !ctx.Err();
  cancel();
  if (r) return r;
  if (own_deadline) {
    return base::Fail(base::Errorf("%w within %s: %w", ErrDirectoryTimeout,
                                   base::FormatDuration(limit), r.error()));
  }
  return r;
}

std::optional<webrtc::ICEServer> relayICEServer(const base::Context& ctx, const Options& o) {
  auto r = o.API->TURNCredential(ctx, SelfOf(o));
  if (!r) {
    Emit(o.Events, "turn.unavailable", "", "", r.error());
    return std::nullopt;
  }
  if (!r->available) return std::nullopt;
  webrtc::ICEServer s;
  s.URLs = r->credential.uris;
  s.Username = r->credential.username;
  s.Credential = webrtc::ICECredential(r->credential.password);
  return s;
}

PeerConfig peerConfig(const Options& o, const std::string& self, const std::string& peer,
                      const std::optional<webrtc::ICEServer>& relay, const std::string& expected,
                      const Conversation& conv) {
  PeerConfig c;
  c.Identity = o.Identity;
  c.STUNURL = o.STUNURL;
  c.RelayServer = relay;
  c.FreshRelay = [o] { return relayICEServer(base::Background(), o); };
  c.ForceRelay = o.ForceRelay;
  c.ExpectedFingerprint = expected;
  c.ExcludeInterfaces = o.ExcludeInterfaces;
  c.OwnInterface = o.OwnInterface;
  c.InterfacesInUse = o.InterfacesInUse;
  c.Renominate = o.Renominate;
  c.RelayWait = o.RelayWait;
  c.MaxBindingRequests = o.MaxBindingRequests;
  c.SelfID = self;
  c.PeerID = peer;
  c.DropPrivateRemoteCandidates = o.DropPrivateRemoteCandidates;
  c.OnRemoteReflexive = o.OnRemoteReflexive;
  c.OnRemoteDiscovered = o.OnRemoteDiscovered;
  c.OnPathSettled = o.OnPathSettled;
  c.OnRouteDead = o.OnRouteDead;
  c.OnRouteAlive = o.OnRouteAlive;
  c.OnRouteWalked = o.OnRouteWalked;
  c.Events = o.Events;
  c.Diag = o.Diag;
  std::shared_ptr<Session> session = o.Session;
  base::Clock* clock = &ClockOf(o);
  base::Context conv_ctx = conv.ctx;
  c.Send = [session, peer, conv_ctx, clock](const protocol::Envelope& e) {
    protocol::Envelope out = e;
    out.to = peer;
    auto [sctx, cancel] = base::WithTimeout(conv_ctx, signalSendTimeout, *clock);
    base::Error err = session->Send(sctx, out);
    cancel();
    return err;
  };
  c.Ask = [session, peer](const base::Context& ctx) { return session->AskAbout(ctx, peer); };
  c.ClaimRepair = [session, peer](const base::Context& ctx) {
    return session->ClaimRepair(ctx, peer);
  };
  if (o.PeerName) c.PeerName = [f = o.PeerName, peer] { return f(peer); };
  return c;
}

// Who survives glare: the attempt of the device whose id sorts lower.
struct GlareRule {
  std::string self;
  std::string peer;
  bool weWin() const { return self < peer; }
};

using ErrQueue = std::shared_ptr<base::Chan<base::Error>>;
using OfferQueue = std::shared_ptr<base::Chan<protocol::Envelope>>;

// Carries the conversation's envelopes to the connection for as long as the conversation lives,
// which is well past the attempt: later candidates and path restarts come this way. Each queue is
// written at most once, and the pump returns right after.
void pump(const base::Context& conv_ctx, std::shared_ptr<Subscription> sub,
          std::shared_ptr<registry::PeerConn> pc, ErrQueue errs, OfferQueue glare,
          std::optional<GlareRule> rule, event::Emit events) {
  const auto ch = sub->C();
  for (;;) {
    std::optional<protocol::Envelope> e;
    if (base::Select({base::OnRecv(ch, e), base::OnDone(conv_ctx)}) == 1) return;
    if (!e) {
      if (sub->Superseded()) pc->Close();
      return;
    }
    if (e->kind == "error") {
      errs->TrySend(base::Errorf("signaling: %s", e->reason));
      return;
    }
    if (e->kind == "call_refused") {
      if (e->reason == "full") {
        errs->TrySend(registry::ErrPeerFull);
      } else {
        errs->TrySend(base::Errorf("the peer refused the call (%s)", e->reason));
      }
      return;
    }
    if (e->kind == "offer" && rule && !sub->Settled()) {
      if (rule->weWin()) continue;  // the peer gives way
      glare->TrySend(*e);
      return;
    }
    if (base::Error err = pc->Handle(*e)) {
      if (!sub->Settled()) {
        errs->TrySend(err);
        return;
      }
      Emit(events, "signaling.envelope_refused", e->from, e->kind, err);
    }
  }
}

void startPump(const Conversation& conv, const std::shared_ptr<registry::PeerConn>& pc,
               ErrQueue errs, OfferQueue glare, std::optional<GlareRule> rule,
               event::Emit events) {
  base::Go("signaling pump",
           [ctx = conv.ctx, sub = conv.sub, pc, errs, glare, rule, events] {
             pump(ctx, sub, pc, errs, glare, rule, events);
           });
}

enum class ChannelWait { channelOpened, peerOffered, pumpFailed, callerGone, deadlineHit, pathEnded };

struct ChannelResult {
  ChannelWait what;
  base::Error err;
  protocol::Envelope offer;
};

ChannelResult awaitChannel(const base::Context& ctx, const std::shared_ptr<const base::Signal>& closed,
                           const std::shared_ptr<const base::Signal>& opened,
                           const OfferQueue& glare, const ErrQueue& errs,
                           base::Duration timeout, base::Clock& clock) {
  auto timer = clock.NewTimer(timeout);
  // A missing queue never fires: a private one that nobody writes stands in for it.
  OfferQueue no_glare = glare ? glare : base::MakeChan<protocol::Envelope>(1);
  std::optional<protocol::Envelope> offer;
  std::optional<base::Error> err;
  const int which = base::Select({base::OnSignal(*opened), base::OnDone(ctx),
                                  base::OnRecv(no_glare, offer), base::OnRecv(errs, err),
                                  base::OnSignal(*closed), base::OnRecv(timer->C())});
  timer->Stop();
  switch (which) {
    case 0:
      return {ChannelWait::channelOpened, {}, {}};
    case 1:
      return {ChannelWait::callerGone, ctx.Err(), {}};
    case 2:
      return {ChannelWait::peerOffered, {}, offer ? *offer : protocol::Envelope{}};
    case 3:
      return {ChannelWait::pumpFailed, err ? *err : base::NewError("signaling ended"), {}};
    case 4:
      return {ChannelWait::pathEnded, {}, {}};
    default:
      return {ChannelWait::deadlineHit, {}, {}};
  }
}

base::Error whyNoChannel(const registry::PeerConn& pc, bool relay, base::Duration waited) {
  const std::string w = base::FormatDuration(base::Round(waited, 1ms));
  if (pc.EverConnected()) {
    const auto [ice, peer] = pc.States();
    return base::Errorf("gave up after %s (ice=%s peer=%s): %w", w, ice, peer,
                        ErrChannelNeverOpened);
  }
  if (relay) {
    return base::Errorf("gave up after %s: neither a direct path nor the relay completed: %w", w,
                        ErrRelayAlsoFailed);
  }
  return base::Errorf(
      "gave up after %s: hole punching did not complete and no relay is configured (symmetric "
      "NAT or CGNAT)",
      w);
}

// The peer is verified, the conversation settled and restarts armed: the attempt is done.
base::Result<Attempt> finish(const Options& o, const std::shared_ptr<registry::PeerConn>& pc,
                             const std::string& peer, const Conversation& conv, bool answering) {
  Emit(o.Events, "channel.open", peer);
  if (base::Error err = pc->VerifyPeer()) {
    return base::Fail(base::Errorf("refusing the tunnel: %w", err));
  }
  Emit(o.Events, "fingerprint.matched", peer);
  conv.sub->Settle();
  pc->ArmRestart();
  return Attempt{pc, peer, conv.sub, conv.stop, answering};
}

base::Result<Attempt> answerOffer(const base::Context& ctx, const Options& o,
                                  const protocol::Envelope& first, const Conversation& conv,
                                  const std::string& expected, base::Duration timeout) {
  const std::string peer = first.from;
  Emit(o.Events, "attempt.started", peer, "answering");
  const std::optional<webrtc::ICEServer> relay = relayICEServer(ctx, o);
  auto built = o.NewPeer(peerConfig(o, SelfOf(o), peer, relay, expected, conv));
  if (!built) return base::Fail(built.error());
  std::shared_ptr<registry::PeerConn> pc = *built;
  const std::shared_ptr<const base::Signal> opened = pc->PrimaryOpened();
  if (base::Error err = pc->Handle(first)) {
    pc->Close();
    return base::Fail(err);
  }
  ErrQueue errs = base::MakeChan<base::Error>(1);
  startPump(conv, pc, errs, nullptr, std::nullopt, o.Events);
  base::Clock& clock = ClockOf(o);
  const base::Time start = clock.Now();
  ChannelResult r = awaitChannel(ctx, pc->ClosedSignal(), opened, nullptr, errs, timeout, clock);
  base::Error err;
  switch (r.what) {
    case ChannelWait::channelOpened: {
      auto a = finish(o, pc, peer, conv, true);
      if (a) return a;
      err = a.error();
      break;
    }
    case ChannelWait::pumpFailed:
    case ChannelWait::callerGone:
      err = r.err;
      break;
    default:
      err = whyNoChannel(*pc, relay.has_value(), clock.Since(start));
      break;
  }
  pc->Close();
  return base::Fail(err);
}

}  // namespace

// --- Target choice and look-up ---

base::Result<client::Device> pick(const std::vector<client::Device>& devices,
                                  const std::string& self_id, const std::string& wanted) {
  std::vector<const client::Device*> kept;
  for (const auto& d : devices) {
    if (d.device_id == self_id) continue;
    if (!wanted.empty() && d.device_id != wanted) continue;
    kept.push_back(&d);
  }
  if (kept.size() == 1) return *kept[0];
  if (kept.size() > 1) {
    return base::Fail(base::Errorf("%d peers available; name one with --peer", kept.size()));
  }
  if (!wanted.empty()) {
    return base::Fail(base::Errorf("device %s is not in the directory for this account", wanted));
  }
  return base::Fail(base::NewError("no other device is registered to this account"));
}

base::Result<client::Device> Resolve(const base::Context& ctx, const Options& o) {
  const base::Duration timeout = o.Timeout > base::Duration::zero() ? o.Timeout : defaultTimeout;
  auto devices = lookupDirectory(ctx, o, timeout);
  if (!devices) return base::Fail(base::Errorf("directory lookup: %w", devices.error()));
  return pick(*devices, SelfOf(o), o.PeerDeviceID);
}

// --- Dialling ---

base::Result<Attempt> Dial(const base::Context& ctx, const Options& o) {
  const base::Duration timeout = o.Timeout > base::Duration::zero() ? o.Timeout : defaultTimeout;
  base::Clock& clock = ClockOf(o);
  const std::string self = SelfOf(o);
  auto ended = [&ctx](Outcome otherwise) {
    const base::Error e = ctx.Err();
    if (base::Is(e, base::kDeadlineExceeded)) return Outcome::OutOfTime;
    if (e) return Outcome::Abandoned;
    return otherwise;
  };

  // Preparation.
  Emit(o.Events, "directory.lookup", "");
  auto devices = lookupDirectory(ctx, o, timeout);
  if (!devices) {
    const base::Error& cause = devices.error();
    Outcome out = Outcome::SignalingDown;
    if (!base::Is(cause, ErrDirectoryTimeout)) {
      if (base::Is(cause, base::kDeadlineExceeded)) {
        out = Outcome::OutOfTime;
      } else if (base::Is(cause, base::kCanceled)) {
        out = Outcome::Abandoned;
      }
    }
    return base::Fail(MakeFailure(out, base::Errorf("directory lookup: %w", cause)));
  }
  auto target = pick(*devices, self, o.PeerDeviceID);
  if (!target) return base::Fail(MakeFailure(Outcome::RouteUnrecoverable, target.error()));
  const std::string peer = target->device_id;
  const std::string expected = Overridden(o, peer, target->fingerprint);
  Emit(o.Events, "attempt.started", peer, "dialling");
  Emit(o.Events, "peer.resolved", peer,
       base::Sprintf("%s; fingerprint %s", target->device_type, expected));

  auto wait = [&] {
    auto [wctx, cancel] = base::WithTimeout(ctx, timeout, clock);
    base::Error err = o.Session->WaitConnected(wctx);
    cancel();
    return err;
  };
  base::Error err = wait();
  if (err && o.Session->Unreachable(err) && !ctx.Err()) {
    o.Session->Hurry();
    err = wait();
  }
  if (err) return base::Fail(MakeFailure(ended(Outcome::SignalingDown), err));

  auto sub = o.Session->Subscribe(peer);
  if (!sub) return base::Fail(MakeFailure(Outcome::Abandoned, sub.error()));
  const Conversation conv = begin(ctx, *sub);
  const std::optional<webrtc::ICEServer> relay = relayICEServer(ctx, o);
  auto built = o.NewPeer(peerConfig(o, self, peer, relay, expected, conv));
  if (!built) {
    conv.end();
    return base::Fail(MakeFailure(Outcome::RouteUnrecoverable, built.error()));
  }
  const std::shared_ptr<registry::PeerConn> pc = *built;

  // The negotiation, run by the route walk.
  std::optional<Attempt> done;
  auto negotiate = [&](const base::Context& nctx) -> base::Error {
    auto opened = pc->Offer(std::string(kPrimaryLabel));
    if (!opened) return opened.error();
    Emit(o.Events, "offer.sent", peer);
    ErrQueue errs = base::MakeChan<base::Error>(1);
    OfferQueue glare = base::MakeChan<protocol::Envelope>(1);
    startPump(conv, pc, errs, glare, GlareRule{self, peer}, o.Events);
    const base::Time start = clock.Now();
    ChannelResult r = awaitChannel(nctx, pc->ClosedSignal(), *opened, glare, errs, timeout, clock);
    switch (r.what) {
      case ChannelWait::channelOpened: {
        auto a = finish(o, pc, peer, conv, false);
        if (!a) return a.error();
        done = std::move(*a);
        return {};
      }
      case ChannelWait::peerOffered: {
        Emit(o.Events, "glare.answer_instead", peer);
        pc->Close();
        auto a = answerOffer(nctx, o, r.offer, conv, expected, timeout);
        if (!a) return a.error();
        done = std::move(*a);
        return {};
      }
      case ChannelWait::pumpFailed:
      case ChannelWait::callerGone:
        return r.err;
      default:
        return whyNoChannel(*pc, relay.has_value(), clock.Since(start));
    }
  };
  auto [outcome, walk_err] = pc->BuildRoute(ctx, negotiate);
  if (outcome != Outcome::RouteRestored || !done) {
    pc->Close();
    conv.end();
    if (outcome == Outcome::RouteRestored) outcome = Outcome::RouteUnrecoverable;
    return base::Fail(MakeFailure(outcome, walk_err));
  }
  return std::move(*done);
}

// --- Answering ---

base::Result<Attempt> Answer(const base::Context& ctx, const Options& o, const Call& call) {
  const base::Duration timeout = o.Timeout > base::Duration::zero() ? o.Timeout : defaultTimeout;
  const Conversation conv = begin(ctx, call.Sub);
  auto failed = [&conv](base::Error err) -> base::Result<Attempt> {
    conv.end();
    return base::Fail(std::move(err));
  };
  if (call.First.kind == "error") return failed(base::Errorf("signaling: %s", call.First.reason));
  auto devices = lookupDirectory(ctx, o, timeout);
  if (!devices) return failed(base::Errorf("directory lookup: %w", devices.error()));
  std::string expected;
  for (const auto& d : *devices) {
    if (d.device_id == call.First.from) expected = d.fingerprint;
  }
  expected = Overridden(o, call.First.from, expected);
  auto a = answerOffer(ctx, o, call.First, conv, expected, timeout);
  if (!a) return failed(a.error());
  return a;
}

}  // namespace vantrel::connect
