#include "internal/daemon/l3/udp_flows.h"

#include <utility>

#include "base/task.h"
#include "internal/daemon/proxy/udpframe.h"

namespace vantrel::l3 {

namespace {

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool UDPFlows::Flow::AddConn(const proxy::Target& t, std::shared_ptr<base::net::Conn> c) {
  std::lock_guard lk(mu);
  if (closed || conns.contains(t)) return false;
  conns.emplace(t, std::move(c));
  return true;
}

void UDPFlows::Flow::RemoveConn(const proxy::Target& t) {
  std::shared_ptr<base::net::Conn> c;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(t);
    if (it == conns.end()) return;
    c = std::move(it->second);
    conns.erase(it);
  }
  (void)c->Close();
}

std::shared_ptr<base::net::Conn> UDPFlows::Flow::Conn(const proxy::Target& t) {
  std::lock_guard lk(mu);
  auto it = conns.find(t);
  return it == conns.end() ? nullptr : it->second;
}

UDPFlows::UDPFlows(Key, UDPFlowsConfig c)
    : c_(std::move(c)), clock_(c_.clock ? *c_.clock : base::RealClock()) {}

std::shared_ptr<UDPFlows> UDPFlows::Make(UDPFlowsConfig c) {
  return std::make_shared<UDPFlows>(Key{}, std::move(c));
}

void UDPFlows::Emit(const std::string& kind, std::string target, base::Error err,
                    std::string detail) {
  event::Event e;
  e.kind = kind;
  e.target = std::move(target);
  e.err = std::move(err);
  e.detail = std::move(detail);
  event::Send(c_.emit, e);
}

bool UDPFlows::Spawn(std::string name, std::function<void()> fn) {
  if (!c_.enter()) return false;
  base::Go(std::move(name), [fn = std::move(fn), leave = c_.leave] {
    fn();
    leave();
  });
  return true;
}

void UDPFlows::Touch(Flow& f) { f.last_seen.store(UnixNanos(clock_.Now())); }

void UDPFlows::Carry(const base::Context& ctx, std::shared_ptr<base::net::Conn> sock,
                     const base::net::AddrPort& source, proxy::Target target) {
  auto self = shared_from_this();
  if (!Spawn("l3.udp.route", [self, ctx, sock, source, target] {
        self->Route(ctx, sock, source, target);
      })) {
    (void)sock->Close();
  }
}

void UDPFlows::Route(const base::Context& ctx, const std::shared_ptr<base::net::Conn>& sock,
                     const base::net::AddrPort& source, const proxy::Target& target) {
  auto opened = c_.open(ctx, target);
  if (!opened) {
    Emit("tun.route_failed", target.host + ":" + std::to_string(target.port), opened.error());
    (void)sock->Close();
    return;
  }
  auto f = FlowFor(source, opened->device, opened->carrier);
  StartReader(ctx, opened->carrier);
  if (!f->AddConn(opened->served, sock)) {
    (void)sock->Close();
    return;
  }
  Pump(ctx, f, sock, opened->served);
}

std::shared_ptr<UDPFlows::Flow> UDPFlows::FlowFor(
    const base::net::AddrPort& source, const std::string& device,
    const std::shared_ptr<proxy::UDPCarrier>& carrier) {
  std::lock_guard lk(mu_);
  FlowKey key{source, device};
  if (auto it = flows_.find(key); it != flows_.end()) return it->second;
  auto f = std::make_shared<Flow>();
  f->id = ++next_;
  f->key = key;
  f->carrier = carrier;
  Touch(*f);
  flows_.emplace(key, f);
  by_id_.emplace(f->id, f);
  return f;
}

void UDPFlows::StartReader(const base::Context& ctx,
                           const std::shared_ptr<proxy::UDPCarrier>& carrier) {
  bool had_reader, was_sweeping;
  {
    std::lock_guard lk(mu_);
    had_reader = !readers_.insert(carrier.get()).second;
    was_sweeping = std::exchange(sweeping_, true);
  }
  auto self = shared_from_this();
  if (!had_reader && !Spawn("l3.udp.read", [self, ctx, carrier] { self->Read(ctx, carrier); })) {
    std::lock_guard lk(mu_);
    readers_.erase(carrier.get());
  }
  if (!was_sweeping && !Spawn("l3.udp.sweep", [self, ctx] { self->Sweep(ctx); })) {
    std::lock_guard lk(mu_);
    sweeping_ = false;
  }
}

void UDPFlows::Pump(const base::Context& ctx, const std::shared_ptr<Flow>& f,
                    const std::shared_ptr<base::net::Conn>& sock, const proxy::Target& served) {
  // The end of the context wakes a read that waits (a socket's deadline is on the real clock).
  auto stop = base::AfterFunc(ctx, [sock] { (void)sock->SetReadDeadline(base::RealClock().Now()); });
  std::vector<uint8_t> buf(kUDPReadBuffer);
  for (;;) {
    auto n = sock->Read(buf);
    if (!n) break;
    NoteDrops();
    Touch(*f);
    if (base::Error e = f->carrier->Send(f->id, served, std::span(buf).first(*n))) {
      Emit("tun.route_failed", served.String(), e);
    }
  }
  stop();
  f->RemoveConn(served);
}

void UDPFlows::Read(const base::Context& ctx, const std::shared_ptr<proxy::UDPCarrier>& carrier) {
  proxy::UDPFrame frame;
  for (;;) {
    base::Error e = carrier->Read(frame);
    if (e && base::Is(e, proxy::ErrUDPBadFrame)) continue;
    if (e) {
      RetireCarrier(carrier);
      break;
    }
    if (ctx.Err()) break;
    Deliver(frame);
  }
  std::lock_guard lk(mu_);
  readers_.erase(carrier.get());
}

void UDPFlows::Deliver(const proxy::UDPFrame& frame) {
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(frame.flow);
    if (it == by_id_.end()) return;
    f = it->second;
  }
  if (frame.kind == proxy::UDPKindClose) {
    Retire(f);
    return;
  }
  auto sock = f->Conn(frame.target);
  if (!sock) {
    if (misdelivered_.fetch_add(1) == 0) {
      Emit("udp.reply_undeliverable", frame.target.String(), {});
    }
    return;
  }
  Touch(*f);
  if (base::Error e = sock->Write(frame.data)) {
    Emit("tun.route_failed", frame.target.String(), e);
  }
}

void UDPFlows::Sweep(const base::Context& ctx) {
  while (!clock_.Sleep(ctx, kUDPSweep)) {
    const int64_t before = UnixNanos(clock_.Now() - kUDPIdle);
    std::vector<std::shared_ptr<Flow>> idle;
    {
      std::lock_guard lk(mu_);
      for (auto& [k, f] : flows_) {
        if (f->last_seen.load() < before) idle.push_back(f);
      }
    }
    for (auto& f : idle) Retire(f);
    NoteDrops();
  }
}

void UDPFlows::RetireCarrier(const std::shared_ptr<proxy::UDPCarrier>& carrier) {
  std::vector<std::shared_ptr<Flow>> on;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, f] : flows_) {
      if (f->carrier == carrier) on.push_back(f);
    }
  }
  for (auto& f : on) Retire(f);
}

void UDPFlows::Retire(const std::shared_ptr<Flow>& f) {
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(f->key); it != flows_.end() && it->second == f) flows_.erase(it);
    if (auto it = by_id_.find(f->id); it != by_id_.end() && it->second == f) by_id_.erase(it);
  }
  std::map<proxy::Target, std::shared_ptr<base::net::Conn>, TargetLess> conns;
  {
    std::lock_guard lk(f->mu);
    if (f->closed) return;
    f->closed = true;
    conns.swap(f->conns);
  }
  for (auto& [t, c] : conns) (void)c->Close();
  // The far side hears of the end whatever caused it; on a broken carrier this fails quietly.
  (void)f->carrier->SendClose(f->id);
}

void UDPFlows::NoteDrops() {
  if (!c_.in_stats) return;
  const UDPInStats s = c_.in_stats();
  uint64_t said, seen;
  {
    std::lock_guard lk(drop_mu_);
    const base::Time now = clock_.Now();
    if (s.dropped <= drop_said_) return;
    if (drop_when_ && now - *drop_when_ < kUDPDropReport) return;
    said = std::exchange(drop_said_, s.dropped);
    seen = std::exchange(drop_seen_, s.received);
    drop_when_ = now;
  }
  Emit("udp.inbound_dropped", {}, {},
       std::to_string(s.dropped - said) + "/" + std::to_string(s.received - seen));
}

std::vector<UDPFlows::FlowView> UDPFlows::Flows() const {
  std::vector<std::shared_ptr<Flow>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, f] : flows_) all.push_back(f);
  }
  std::vector<FlowView> out;
  for (auto& f : all) {
    std::lock_guard lk(f->mu);
    out.push_back({f->id, f->key.source, f->key.device, f->conns.size()});
  }
  return out;
}

}  // namespace vantrel::l3
