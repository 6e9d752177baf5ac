#include "internal/daemon/proxy/tunnel.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {

// ---- Streams --------------------------------------------------------------------------------

TunnelStream::TunnelStream(std::shared_ptr<RawChannel> raw, std::shared_ptr<DataChannel> dc,
                           uint16_t id, std::shared_ptr<IDs> ids,
                           std::shared_ptr<const base::Signal> route_gone, Hooks hooks)
    : raw_(std::move(raw)),
      dc_(std::move(dc)),
      id_(id),
      ids_(std::move(ids)),
      route_gone_(route_gone ? std::move(route_gone) : std::make_shared<base::Signal>()),
      hooks_(std::move(hooks)) {}

uint64_t TunnelStream::BufferedAmount() { return dc_ ? dc_->BufferedAmount() : 0; }

base::Error TunnelStream::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  base::Error err = raw_->Close();
  if (dc_) (void)dc_->Close();
  if (ids_) ids_->Release(id_);
  return err;
}

bool TunnelStream::Live() { return dc_ && dc_->ReadyState() == DataChannelState::Open; }

base::Result<size_t> TunnelStream::Write(std::span<const uint8_t> p) {
  return raw_->WriteDataChannel(p, false);
}

base::Result<TunnelStream::Message> TunnelStream::ReadDataChannel(std::span<uint8_t> p) {
  auto m = raw_->ReadDataChannel(p);
  if (!m) return base::Fail(m.error());
  return Message{m->n, m->text};
}

base::Result<size_t> TunnelStream::WriteDataChannel(std::span<const uint8_t> p, bool text) {
  return raw_->WriteDataChannel(p, text);
}

base::Result<size_t> TunnelStream::DoRead(std::span<uint8_t> p) {
  for (;;) {
    auto m = raw_->ReadDataChannel(p);
    if (!m) return base::Fail(m.error());
    if (m->n > 0) return m->n;  // an empty message carries nothing to a byte reader
  }
}

bool TunnelStream::AskedFlow() { return dc_ && dc_->Protocol() == kFlowProtocol; }

bool TunnelStream::RouteDown() { return hooks_.route_down && hooks_.route_down(); }

base::Error TunnelStream::Unanswered(base::Duration after) {
  return hooks_.unanswered ? hooks_.unanswered(after) : base::Error();
}

// ---- The tunnel -----------------------------------------------------------------------------

Tunnel::Tunnel(Key, std::shared_ptr<PeerConnection> pc, uint16_t first_channel_id,
               bool we_opened_it, std::string peer_id, event::Emit emit, base::Clock& clock)
    : pc_(std::move(pc)),
      ids_(std::make_shared<IDs>(Parity(first_channel_id, we_opened_it), first_channel_id, clock)),
      peer_id_(std::move(peer_id)),
      emit_(std::move(emit)),
      clock_(clock),
      route_lost_(std::make_shared<base::Signal>()) {}

std::shared_ptr<Tunnel> NewTunnel(std::shared_ptr<PeerConnection> pc, uint16_t first_channel_id,
                                  bool we_opened_it, std::string peer_id, event::Emit emit,
                                  base::Clock& clock) {
  return std::make_shared<Tunnel>(Tunnel::Key(), std::move(pc), first_channel_id, we_opened_it,
                                  std::move(peer_id), std::move(emit), clock);
}

void Tunnel::SetOnUnanswered(std::function<base::Error(const std::string&)> fn) {
  std::lock_guard lk(hooks_mu_);
  on_unanswered_ = std::move(fn);
}

void Tunnel::SetUDPHooks(UDPDialFunc dial, UDPResolveFunc resolve) {
  std::lock_guard lk(hooks_mu_);
  udp_dial_ = std::move(dial);
  udp_resolve_ = std::move(resolve);
}

void Tunnel::Emit(std::string kind, std::string detail, base::Error err) const {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peer_id_;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(emit_, e);
}

void Tunnel::Step(std::string_view word, const DataChannel& dc) {
  const std::optional<uint16_t> id = dc.ID();
  Emit("stream.step",
       base::Sprintf("%s %s id=%s", word, dc.Label(), id ? std::to_string(*id) : std::string("?")));
}

void Tunnel::SayDead(const base::Error& err) {
  // Once per run of failures; the next successful open arms it again.
  bool expected = false;
  if (dead_said_.compare_exchange_strong(expected, true)) Emit("tunnel.dead", "", err);
}

event::Emit Tunnel::WithHealth() {
  return [weak = weak_from_this(), emit = emit_](const event::Event& e) {
    if (!emit) return;
    event::Event out = e;
    const auto self = weak.lock();
    const std::string line = self ? self->HealthLine() : std::string();
    if (!line.empty()) out.detail = out.detail.empty() ? line : out.detail + " " + line;
    emit(out);
  };
}

std::shared_ptr<const base::Signal> Tunnel::RouteGoneSignal() const {
  std::lock_guard lk(route_mu_);
  return route_lost_;
}

void Tunnel::RouteLost() {
  std::lock_guard lk(route_mu_);
  route_lost_->Raise();
  route_lost_ = std::make_shared<base::Signal>();
}

bool Tunnel::RouteIsDown() const { return pc_ && pc_->ICEConnectionState() == ICEState::Failed; }

TunnelStream::Hooks Tunnel::StreamHooks() {
  TunnelStream::Hooks hooks;
  std::weak_ptr<Tunnel> weak = weak_from_this();
  hooks.route_down = [weak] {
    const auto self = weak.lock();
    return self && self->RouteIsDown();
  };
  hooks.unanswered = [weak](base::Duration after) {
    const auto self = weak.lock();
    return self ? self->Unanswered(after) : base::Error();
  };
  return hooks;
}

// ---- Opening --------------------------------------------------------------------------------

namespace {

std::string IDList(const std::vector<uint16_t>& ids) {
  std::string out;
  for (uint16_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

bool IsChannelRefused(const base::Error& err) {
  return base::Is(err, ErrStreamClosed) ||
         err.Message().find(ErrStreamClosed.Message()) != std::string::npos;
}

}  // namespace

base::Result<std::shared_ptr<Stream>> Tunnel::Open(const base::Context& ctx, const Target& target) {
  return OpenLabeled(ctx, target.Label());
}

base::Result<std::shared_ptr<Stream>> Tunnel::OpenDoor(const base::Context& ctx,
                                                       std::string_view door) {
  auto s = OpenLabeled(ctx, DoorLabel(door));
  if (!s) return s;
  auto flow = AwaitStatusFlow(ctx, *s, clock_);
  if (!flow) {
    base::Error err = flow.error();
    if (base::Is(err, ErrNotAdmitted)) err = RefusedHere(ErrDoorNotOffered);
    (void)(*s)->Close();
    return base::Fail(err);
  }
  return MaybeFlow(*s, *flow, clock_);
}

base::Result<std::shared_ptr<Stream>> Tunnel::OpenLabeled(const base::Context& ctx,
                                                          const std::string& label) {
  std::vector<uint16_t> refused;
  base::Error last;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // A retry takes a fresh identifier, never one that has just been used.
    auto id = attempt == 0 ? ids_->Take() : ids_->TakeFresh();
    if (!id) return base::Fail(id.error());
    auto s = OpenOn(ctx, *id, label);
    if (s) {
      dead_said_.store(false);
      if (!refused.empty()) Emit("stream.id_retry", IDList(refused));
      return s;
    }
    const base::Error err = s.error();
    if (base::Is(err, ErrConnectionClosed) || base::Is(err, ErrAssociationClosed)) {
      ids_->Release(*id);
      SayDead(err);
      return base::Fail(base::Errorf("%w: %w", ErrTunnelDead, err));
    }
    if (!IsChannelRefused(err)) {
      ids_->Release(*id);
      return base::Fail(err);
    }
    // It rests in quarantine without counting as a closed stream.
    ids_->Reject(*id);
    refused.push_back(*id);
    last = err;
  }
  Emit("stream.id_retry", IDList(refused));
  return base::Fail(base::Errorf("no channel would open (%d identifiers refused: %s): %w",
                                 refused.size(), IDList(refused), last));
}

base::Result<std::shared_ptr<Stream>> Tunnel::OpenOn(const base::Context& ctx, uint16_t id,
                                                     const std::string& label) {
  DataChannelInit init;
  init.id = id;
  init.ordered = true;
  init.protocol = std::string(kFlowProtocol);
  auto dc = pc_->CreateDataChannel(label, init);
  if (!dc) {
    return base::Fail(base::Errorf("creating a channel on identifier %d: %w", id, dc.error()));
  }
  const TunnelStream::Hooks hooks = StreamHooks();
  auto raw = Detach(ctx, *dc, hooks.unanswered, RouteGoneSignal());
  if (!raw) {
    (void)(*dc)->Close();
    return base::Fail(raw.error());
  }
  // The route signal current now: a loss during the open already ended it.
  return std::shared_ptr<Stream>(
      std::make_shared<TunnelStream>(*raw, *dc, id, ids_, RouteGoneSignal(), hooks));
}

base::Result<std::shared_ptr<RawChannel>> Tunnel::Detach(
    const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
    const std::function<base::Error(base::Duration)>& ask,
    const std::shared_ptr<const base::Signal>& route) {
  using Taken = base::Result<std::shared_ptr<RawChannel>>;
  // Capacity one, so that a result nobody waits for any more never blocks the handler.
  auto taken = base::MakeChan<Taken>(1);
  dc->OnOpen([weak = std::weak_ptr<DataChannel>(dc), taken] {
    if (const auto d = weak.lock()) taken->TrySend(d->DetachWithDeadline());
  });

  const std::shared_ptr<base::Timer> deadline = clock_.NewTimer(kChannelOpenLimit);
  std::shared_ptr<base::Timer> patience = clock_.NewTimer(kChannelPatience);
  struct StopTimers {
    const std::shared_ptr<base::Timer>& a;
    std::shared_ptr<base::Timer>& b;
    ~StopTimers() {
      a->Stop();
      if (b) b->Stop();
    }
  } stop{deadline, patience};

  for (;;) {
    std::optional<Taken> got;
    std::vector<base::SelectCase> cases = {
        base::OnRecv(taken, got),
        base::OnRecv(deadline->C()),
        base::OnSignal(*route),
        base::OnDone(ctx),
    };
    if (patience) cases.push_back(base::OnRecv(patience->C()));
    switch (base::Select(cases)) {
      case 0:
        if (!got || !*got) {
          return base::Fail(base::Errorf("taking over the channel: %w",
                                         got ? got->error() : base::Error(base::kEOF)));
        }
        return std::move(**got);
      case 1:
        return base::Fail(base::Errorf("channel did not open within %s",
                                       base::FormatDuration(kChannelOpenLimit)));
      case 2:
        return base::Fail(ErrRouteLost);
      case 3:
        return base::Fail(ctx.Err());
      default:
        // Asked at most once: the timer is not armed again.
        patience->Stop();
        patience.reset();
        if (ask) {
          if (base::Error err = ask(kChannelPatience)) return base::Fail(err);
        }
    }
  }
}

// ---- Asking the peer ------------------------------------------------------------------------

std::optional<base::Duration> Tunnel::AnswersHeartbeat() {
  if (!pc_) return std::nullopt;
  const std::shared_ptr<SCTPTransport> t = pc_->SCTP();
  if (!t) return std::nullopt;
  // A limit of its own, whatever the caller's context allows.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kHeartbeatLimit, clock_);
  auto rtt = t->Heartbeat(ctx);
  cancel();
  if (!rtt) return std::nullopt;
  return *rtt;
}

base::Error Tunnel::Unanswered(base::Duration after) {
  if (after > base::Duration::zero()) {
    const auto before = Health();
    if (const auto rtt = AnswersHeartbeat()) {
      const auto now = Health();
      const std::string took =
          base::FormatDuration(base::Round(*rtt, std::chrono::milliseconds(1)));
      if (before && now && before->rwnd == 0 && now->rwnd == 0) {
        Emit("tunnel.choked", took + " " + now->String());
      } else {
        Emit("tunnel.answered_target_slow", took);
      }
      // The peer is there: the open keeps waiting.
      return {};
    }
    Emit("tunnel.unanswered", base::FormatDuration(after));
  } else {
    Emit("tunnel.asked_at_once", base::FormatDuration(kChannelPatience));
  }
  std::function<base::Error(const std::string&)> fn;
  {
    std::lock_guard lk(hooks_mu_);
    fn = on_unanswered_;
  }
  return fn ? fn(peer_id_) : base::Error();
}

// ---- Serving the peer's channels ------------------------------------------------------------

std::function<void(std::shared_ptr<DataChannel>)> Tunnel::Handler(const base::Context& ctx,
                                                                  Local local) {
  return [weak = weak_from_this(), ctx, local = std::move(local)](std::shared_ptr<DataChannel> dc) {
    const auto self = weak.lock();
    if (!self || !dc) return;
    const std::string label = dc->Label();
    if (label == kUDPLabel) {
      self->ServeUDP(ctx, dc, local);
    } else if (label.starts_with(kTCPPrefix) || label.starts_with(kDoorPrefix)) {
      self->ServeStream(ctx, dc, local);
    } else {
      // Neither served nor closed.
      self->Step("ignored", *dc);
    }
  };
}

std::shared_ptr<TunnelStream> Tunnel::TakeOver(const std::shared_ptr<DataChannel>& dc) {
  auto raw = dc->DetachWithDeadline();
  if (!raw) {
    Emit("stream.takeover_failed", "", raw.error());
    (void)dc->Close();
    return nullptr;
  }
  // The identifier is the peer's: closing the stream gives nothing back.
  return std::make_shared<TunnelStream>(*raw, dc, dc->ID().value_or(0), nullptr, nullptr,
                                        TunnelStream::Hooks{});
}

void Tunnel::ServeStream(const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
                         const Local& local) {
  dc->OnOpen([weak = weak_from_this(), wdc = std::weak_ptr<DataChannel>(dc), ctx, local] {
    const auto d = wdc.lock();
    if (!d) return;
    const auto self = weak.lock();
    if (!self) {
      (void)d->Close();
      return;
    }
    const auto s = self->TakeOver(d);
    if (!s) return;
    Local served = local;
    served.udp = [weak](const base::Context& c) -> base::Result<std::shared_ptr<UDPCarrier>> {
      const auto t = weak.lock();
      if (!t) return base::Fail(ErrTunnelDead);
      return t->UDP(c);
    };
    // Runs on this handler's task for the stream's whole life.
    const std::string label = d->Label();
    if (base::Error err =
            Accept(ctx, s, label, self->peer_id_, self->WithHealth(), served, self->clock_)) {
      self->Emit("stream.incoming_ended", label, err);
    }
  });
}

void Tunnel::ServeUDP(const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
                      const Local& local) {
  dc->OnOpen([weak = weak_from_this(), wdc = std::weak_ptr<DataChannel>(dc), ctx, local] {
    const auto d = wdc.lock();
    if (!d) return;
    auto self = weak.lock();
    if (!self) {
      (void)d->Close();
      return;
    }
    const auto s = self->TakeOver(d);
    if (!s) return;
    auto carrier = NewUDPCarrier(s, [weak] {
      const auto t = weak.lock();
      return t ? t->InFlightWindow() : 0;
    });
    UDPDialFunc dial;
    UDPResolveFunc resolve;
    {
      std::lock_guard lk(self->hooks_mu_);
      dial = self->udp_dial_;
      resolve = self->udp_resolve_;
    }
    UDPExitOptions options;
    options.lanes = local.lanes;
    options.admit = local.admit;
    options.offer_of = local.offer_of;
    options.offers_exit = local.offers_exit;
    options.allow_local_targets = local.allow_local_targets;
    options.clock = &self->clock_;
    auto exit = NewUDPExit(carrier, std::move(dial), std::move(resolve), self->peer_id_,
                           self->emit_, std::move(options));
    const std::string label = d->Label();
    const event::Emit emit = self->emit_;
    const std::string peer = self->peer_id_;
    // The exit is served on this handler's task, as a stream is, until the channel fails or
    // the context ends; it holds no reference to the tunnel meanwhile.
    self.reset();
    if (base::Error err = exit->Serve(ctx); err && !ctx.Done().Raised()) {
      event::Event e;
      e.kind = "stream.incoming_ended";
      e.peer_id = peer;
      e.detail = label;
      e.err = err;
      event::Send(emit, e);
    }
  });
}

// ---- The UDP carrier ------------------------------------------------------------------------

base::Result<std::shared_ptr<UDPCarrier>> Tunnel::UDP(const base::Context& ctx) {
  std::lock_guard opening(udp_mu_);
  {
    std::lock_guard lk(udp_ptr_mu_);
    if (udp_) return udp_;
  }
  auto id = ids_->Take();
  if (!id) {
    return base::Fail(base::Errorf("no identifier for the UDP channel: %w", id.error()));
  }
  DataChannelInit init;
  init.id = *id;
  init.ordered = false;
  init.max_retransmits = 0;
  auto dc = pc_->CreateDataChannel(std::string(kUDPLabel), init);
  if (!dc) {
    ids_->Release(*id);
    return base::Fail(
        base::Errorf("creating the UDP channel on identifier %d: %w", *id, dc.error()));
  }
  // No question goes to the peer: nobody waits on a UDP flow's first datagram.
  auto raw = Detach(ctx, *dc, nullptr, RouteGoneSignal());
  if (!raw) {
    (void)(*dc)->Close();
    ids_->Release(*id);
    return base::Fail(raw.error());
  }
  // It lives as long as the tunnel and is not a stream in use.
  ids_->Pin(*id);
  auto s = std::make_shared<TunnelStream>(*raw, *dc, *id, nullptr, nullptr, TunnelStream::Hooks{});
  auto carrier = NewUDPCarrier(s, [weak = weak_from_this()] {
    const auto t = weak.lock();
    return t ? t->InFlightWindow() : 0;
  });
  std::lock_guard lk(udp_ptr_mu_);
  udp_ = carrier;
  return carrier;
}

bool Tunnel::UDPOpen() const {
  std::lock_guard lk(udp_ptr_mu_);
  return udp_ != nullptr;
}

std::pair<UDPCarrier::Stats, bool> Tunnel::UDPStats() const {
  std::shared_ptr<UDPCarrier> c;
  {
    std::lock_guard lk(udp_ptr_mu_);
    c = udp_;
  }
  if (!c) return {UDPCarrier::Stats{}, false};
  return {c->GetStats(), true};
}

size_t Tunnel::InUse() const {
  size_t n = ids_->InUse();
  if (UDPOpen() && n > 0) --n;
  return n;
}

uint64_t Tunnel::InFlightWindow() const {
  if (!pc_) return 0;
  const std::shared_ptr<SCTPTransport> t = pc_->SCTP();
  if (!t) return 0;
  const SCTPTransportStats st = t->Stats();
  return std::min(st.congestion_window, st.receiver_window);
}

}  // namespace vantrel::proxy
