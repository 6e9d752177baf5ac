#include "internal/daemon/proxy/udp_exit.h"

#include <tuple>
#include <vector>

#include "base/format.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {

base::Result<std::shared_ptr<base::net::PacketConn>> ListenUDPLocal(const base::Context&) {
  return base::net::ListenPacket("udp", ":0");
}

base::Result<base::net::AddrPort> ResolveUDPLocal(const base::Context& ctx, const Target& target) {
  const auto port = static_cast<uint16_t>(target.port);
  if (auto ip = base::net::IP::Parse(target.host)) return base::net::AddrPort(*ip, port);
  auto found = base::net::LookupIP(ctx, target.host);
  if (!found) return base::Fail(base::Errorf("resolving %s: %w", target.host, found.error()));
  if (found->empty()) return base::Fail(base::Errorf("%s resolved to nothing", target.host));
  return base::net::AddrPort(found->front().Unmap(), port);
}

bool UDPExit::TargetLess::operator()(const Target& a, const Target& b) const {
  return std::tie(a.host, a.port) < std::tie(b.host, b.port);
}

// One flow id of the peer: its socket, the names its destinations were asked for, and when it
// last carried a datagram either way.
struct UDPExit::Flow {
  const uint32_t id;
  const std::shared_ptr<base::net::PacketConn> conn;
  std::atomic<int64_t> last_seen{0};  // nanoseconds on the exit's clock

  std::mutex mu;  // guards the three below; shared by the serve loop and the reply task
  std::map<base::net::AddrPort, Target> named;
  std::map<Target, base::net::AddrPort, TargetLess> resolved;
  bool closed = false;

  Flow(uint32_t i, std::shared_ptr<base::net::PacketConn> c) : id(i), conn(std::move(c)) {}

  void Touch(int64_t now) { last_seen.store(now, std::memory_order_relaxed); }

  bool Resolved(const Target& target) {
    std::lock_guard lk(mu);
    return resolved.contains(target);
  }

  base::Result<base::net::AddrPort> Address(const base::Context& ctx, const Target& target,
                                            const UDPResolveFunc& resolve) {
    {
      std::lock_guard lk(mu);
      if (auto it = resolved.find(target); it != resolved.end()) return it->second;
    }
    auto dest = resolve(ctx, target);
    if (!dest) return dest;
    std::lock_guard lk(mu);
    resolved[target] = *dest;
    named[*dest] = target;
    return dest;
  }

  // The name the peer used for the destination that answered; its numbers otherwise.
  Target NameFor(const base::net::AddrPort& source) {
    std::lock_guard lk(mu);
    if (auto it = named.find(source); it != named.end()) return it->second;
    return Target{source.Addr().String(), source.Port()};
  }

  // Closing the socket ends the flow's reply task.
  void Close() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
    }
    (void)conn->Close();
  }
};

UDPExit::UDPExit(std::shared_ptr<UDPCarrier> carrier, UDPDialFunc dial, UDPResolveFunc resolve,
                 std::string peer_id, event::Emit emit, UDPExitOptions options)
    : carrier_(std::move(carrier)),
      dial_(dial ? std::move(dial) : UDPDialFunc(ListenUDPLocal)),
      resolve_(resolve ? std::move(resolve) : UDPResolveFunc(ResolveUDPLocal)),
      peer_id_(std::move(peer_id)),
      emit_(std::move(emit)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      resolve_checked_(
          [resolve = resolve_, allow = options_.allow_local_targets](
              const base::Context& ctx, const Target& target) -> base::Result<base::net::AddrPort> {
            auto dest = resolve(ctx, target);
            if (dest && !allow && !OwnServiceHost(target.host) && OnThisMachine(dest->Addr())) {
              return base::Fail(ExitRefusal());
            }
            return dest;
          }) {}

std::shared_ptr<UDPExit> NewUDPExit(std::shared_ptr<UDPCarrier> carrier, UDPDialFunc dial,
                                    UDPResolveFunc resolve, std::string peer_id, event::Emit emit,
                                    UDPExitOptions options) {
  return std::make_shared<UDPExit>(std::move(carrier), std::move(dial), std::move(resolve),
                                   std::move(peer_id), std::move(emit), std::move(options));
}

int64_t UDPExit::NowNanos() const {
  // The monotonic reading, so that a step of the system clock neither sweeps nor keeps a flow.
  const base::Time now = clock_.Now();
  return (now.HasMono() ? now.Mono() : now.time_since_epoch()).count();
}

size_t UDPExit::Flows() const {
  std::lock_guard lk(mu_);
  return flows_.size();
}

void UDPExit::Failed(const std::string& target, std::string detail, base::Error err) {
  event::Event e;
  e.kind = "service.dial_failed";
  e.peer_id = peer_id_;
  e.target = target;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(emit_, e);
}

base::Error UDPExit::Serve(const base::Context& ctx) {
  auto self = shared_from_this();
  auto stop = std::make_shared<base::Signal>();
  base::TaskHandle watcher = base::Go("udp exit context", [self, ctx, stop] {
    if (base::Select({base::OnDone(ctx), base::OnSignal(*stop)}) == 0) self->CloseAll();
  });
  base::TaskHandle sweeper =
      base::Go("udp exit sweep", [self, ctx, stop] { self->Sweep(ctx, *stop); });
  auto finish = [&](base::Error err) {
    CloseAll();
    stop->Raise();
    watcher.Join();
    sweeper.Join();
    // Every flow's socket is closed: their reply tasks are ending. Nothing of the exit runs on
    // once Serve has returned.
    std::vector<base::TaskHandle> replies;
    {
      std::lock_guard lk(mu_);
      replies.swap(replies_);
    }
    for (const auto& t : replies) t.Join();
    return err;
  };

  UDPFrame frame;
  for (;;) {
    if (base::Error err = carrier_->Read(frame)) {
      if (base::Is(err, ErrUDPBadFrame)) continue;
      return finish(err);
    }
    if (ctx.Done().Raised()) return finish(ctx.Err());
    if (frame.kind == UDPKindDatagram) {
      Send(ctx, frame);
    } else {
      Retire(frame.flow);
    }
  }
}

base::Error UDPExit::Refusal(const base::Context& ctx, const Target& target) {
  Ask ask;
  ask.target = target;
  if (ExitRefused(options_.offer_of, options_.offers_exit, ask)) return ExitRefusal();
  // The scope is for doors; a datagram only needs to be let through. No admission, no entry.
  if (!options_.admit || !options_.admit(ctx, peer_id_, ask).admitted) return ErrNotAdmitted;
  return {};
}

void UDPExit::Send(const base::Context& ctx, const UDPFrame& frame) {
  if (auto token = LaneToken(frame.target)) {
    // Lane datagrams never open flows.
    if (options_.lanes) options_.lanes->DeliverIn(*token, frame.data);
    return;
  }
  auto [flow, fresh] = FlowFor(frame.flow);
  if (!flow) return;
  if (fresh) {
    base::TaskHandle t = base::Go("udp exit replies", [self = shared_from_this(), ctx,
                                                       flow = flow] { self->Replies(ctx, flow); });
    std::lock_guard lk(mu_);
    std::erase_if(replies_, [](const base::TaskHandle& h) { return h.Finished(); });
    replies_.push_back(std::move(t));
  }
  const Target& target = frame.target;
  if (!flow->Resolved(target)) {
    // Asked again with the next datagram to the target until one goes through.
    if (base::Error why = Refusal(ctx, target)) {
      Failed(target.String(), "", why);
      return;
    }
  }
  auto dest = flow->Address(ctx, target, resolve_checked_);
  if (!dest) {
    Failed(target.String(), "", dest.error());
    return;
  }
  flow->Touch(NowNanos());
  if (base::Error err = flow->conn->WriteTo(frame.data, *dest)) {
    Failed(target.String(), "", err);
  }
}

std::pair<std::shared_ptr<UDPExit::Flow>, bool> UDPExit::FlowFor(uint32_t id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(id); it != flows_.end()) return {it->second, false};
  }
  auto conn = dial_(base::Background());
  if (!conn) {
    Failed("", base::Sprintf("%d", id), conn.error());
    return {nullptr, false};
  }
  std::shared_ptr<Flow> existing;
  std::shared_ptr<Flow> retired;
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(id); it != flows_.end()) {
      existing = it->second;
    } else {
      if (options_.max_flows > 0 && flows_.size() >= options_.max_flows) {
        // Full: the flow idle the longest makes room.
        auto oldest = flows_.begin();
        for (auto it = flows_.begin(); it != flows_.end(); ++it) {
          if (it->second->last_seen.load(std::memory_order_relaxed) <
              oldest->second->last_seen.load(std::memory_order_relaxed)) {
            oldest = it;
          }
        }
        retired = oldest->second;
        flows_.erase(oldest);
      }
      flow = std::make_shared<Flow>(id, *conn);
      flow->Touch(NowNanos());
      flows_[id] = flow;
    }
  }
  if (retired) retired->Close();
  if (existing) {
    (void)(*conn)->Close();
    return {existing, false};
  }
  return {flow, true};
}

void UDPExit::Replies(const base::Context& ctx, std::shared_ptr<Flow> flow) {
  std::vector<uint8_t> buf(MaxDatagram);
  for (;;) {
    auto got = flow->conn->ReadFrom(buf);
    if (!got) {
      // A datagram too long for any frame is dropped; the flow goes on.
      if (base::Is(got.error(), base::net::kErrTruncated)) continue;
      return;
    }
    if (ctx.Done().Raised()) return;
    const base::net::AddrPort source(got->from.Addr().Unmap(), got->from.Port());
    if (!source.IsValid()) continue;
    flow->Touch(NowNanos());
    if (base::Error err = carrier_->Send(flow->id, flow->NameFor(source),
                                         std::span<const uint8_t>(buf.data(), got->n))) {
      Failed(source.String(), "", err);
    }
  }
}

void UDPExit::Retire(uint32_t id) {
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lk(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    flow = std::move(it->second);
    flows_.erase(it);
  }
  flow->Close();
}

void UDPExit::Sweep(const base::Context& ctx, const base::Signal& stop) {
  const std::shared_ptr<base::Ticker> ticker = clock_.NewTicker(kUDPBackstopSweep);
  for (;;) {
    const int i =
        base::Select({base::OnRecv(ticker->C()), base::OnDone(ctx), base::OnSignal(stop)});
    if (i != 0) return;
    const int64_t cutoff =
        NowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(kUDPBackstop).count();
    std::vector<std::shared_ptr<Flow>> idle;
    {
      std::lock_guard lk(mu_);
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (it->second->last_seen.load(std::memory_order_relaxed) < cutoff) {
          idle.push_back(std::move(it->second));
          it = flows_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& f : idle) f->Close();
  }
}

void UDPExit::CloseAll() {
  std::map<uint32_t, std::shared_ptr<Flow>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(flows_);
  }
  for (const auto& [_, f] : all) f->Close();
}

}  // namespace vantrel::proxy
