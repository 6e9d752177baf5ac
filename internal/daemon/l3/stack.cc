#include "internal/daemon/l3/stack.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/proxy/owner.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/splice.h"

namespace vantrel::l3 {

uint32_t EnvBytes32(const char* name, uint32_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (errno || *end || n <= 0 || n > static_cast<long long>(UINT32_MAX)) return def;
  return static_cast<uint32_t>(n);
}

namespace {

// What the core takes as a buffer range: a positive minimum no larger than the default, which
// is no larger than the maximum.
base::Error CheckRange(const netstack::BufferSizes& b) {
  if (b.min == 0 || b.def < b.min || b.def > b.max) {
    return base::Errorf("netstack: buffer range %d..%d with default %d is not valid",
                        static_cast<int>(b.min), static_cast<int>(b.max),
                        static_cast<int>(b.def));
  }
  return {};
}

}  // namespace

Stack::~Stack() {
  if (stop_watch_) stop_watch_();
  if (relay_) relay_->Stop();
}

void Stack::Emit(const std::string& kind, std::string target, base::Error err) {
  event::Event e;
  e.kind = kind;
  e.target = std::move(target);
  e.err = std::move(err);
  event::Send(events, e);
}

base::Error Stack::Start(const base::Context& ctx, std::shared_ptr<netstack::PacketDevice> dev) {
  if (!open) return ErrNoOpener;
  netstack::DriverOptions o;
  o.clock = clock;
  o.stack.mtu = mtu ? mtu : kDefaultMTU;
  o.stack.out_queue = kPacketQueue;
  o.stack.max_requests = kMaxInFlight;
  const uint32_t rcv = EnvBytes32("VANTREL_L3_RCVBUF", kDefaultTCPBuffer);
  o.stack.rcvbuf = {kMinTCPBuffer, rcv, rcv};
  if (base::Error e = CheckRange(o.stack.rcvbuf)) {
    return base::Errorf("l3: setting the receive buffer: %v", e);
  }
  const uint32_t snd = EnvBytes32("VANTREL_L3_SNDBUF", kDefaultTCPBuffer);
  o.stack.sndbuf = {kMinTCPBuffer, snd, snd};
  if (base::Error e = CheckRange(o.stack.sndbuf)) {
    return base::Errorf("l3: setting the send buffer: %v", e);
  }
  SourceCheck local = local_source;
  if (!local) {
    auto addrs = LocalAddrs::Open(Clk());
    if (!addrs) return addrs.error();
    local = [addrs = *addrs](const netstack::Addr& a) { return addrs->Has(a); };
  }
  filter_ = std::make_shared<SourceFilter>(std::move(dev), std::move(local));
  relay_ = RelayLoop::Start(Clk());
  std::weak_ptr<Stack> weak = weak_from_this();
  // Each request gets a task of its own, which blocks in the opener; the core keeps a SYN sent
  // again while its request waits from making a second one, and drops SYNs beyond kMaxInFlight.
  o.on_request = [weak](const netstack::TCPRequest& r) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->Enter()) {
      if (auto d = self->Driver()) (void)d->Refuse(r.id);
      return;
    }
    base::Go("l3.handle", [self, r] {
      self->Handle(r);
      self->Leave();
    });
  };
  o.on_udp = [weak](std::span<const netstack::UDPArrival> a) {
    if (auto self = weak.lock()) self->ServeUDP(a);
  };
  o.on_stop = [weak](const base::Error& err) {
    if (auto self = weak.lock()) self->OnStop(err);
  };
  // A write the device refuses drops its packet; the stack lives on, and the first failure of
  // each run is told.
  o.on_write_error = [weak](const base::Error& err, uint64_t) {
    if (auto self = weak.lock()) self->Emit("tun.write_failed", {}, err);
  };

  auto [sctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    ctx_ = sctx;
    cancel_ = cancel;
  }
  if (open_udp) {
    UDPFlowsConfig c;
    c.open = open_udp;
    c.emit = events;
    c.enter = [weak] {
      auto self = weak.lock();
      return self && self->Enter();
    };
    c.leave = [weak] {
      if (auto self = weak.lock()) self->Leave();
    };
    c.in_stats = [weak] {
      UDPInStats s;
      auto self = weak.lock();
      if (auto d = self ? self->Driver() : nullptr) {
        const netstack::Stats st = d->StackStats();
        s.received = st.udp_received;
        s.dropped = st.udp_rcvbuf_errors;
      }
      return s;
    };
    c.clock = clock;
    udp_ = UDPFlows::Make(std::move(c));
  }
  if (names) {
    Resolver r;
    r.names = names;
    r.carry = carry;
    r.carry_ready = carry_ready;
    r.resolve = resolve;
    r.suffix = suffix;
    r.escaped = escaped;
    // New names are budgeted per user that asks: the kernel's socket table tells who owns the
    // client's socket (sockets it does not hold share their source address's budget).
    r.owner = proxy::UDPOwner;
    if (ask_exit) r.exit = ExitAsker::New(ask_exit, [weak] {
      auto self = weak.lock();
      return self ? self->ServeCtx() : base::Background();
    }, Clk());
    dns_ = DNSServer::Start(
        sctx, std::move(r),
        [weak](std::span<DNSReply> replies) {
          auto self = weak.lock();
          auto d = self ? self->Driver() : nullptr;
          if (!d) return;
          std::vector<netstack::UDPSend> out;
          out.reserve(replies.size());
          for (const DNSReply& rep : replies) {
            out.push_back({{netstack::Endpoint::FromAddrPort(rep.flow.server),
                            netstack::Endpoint::FromAddrPort(rep.flow.client)},
                           rep.bytes});
          }
          d->SendUDP(out);
        },
        Clk());
  }
  // The driver is stored before its loop can tell anything: on_request and on_udp read it.
  std::unique_lock lk(mu_);
  auto d = netstack::Driver::Start(filter_, std::move(o));
  if (!d) {
    lk.unlock();
    cancel();
    relay_->Stop();
    if (dns_) dns_->Stop();
    return base::Errorf("l3: creating nic: %v", d.error());
  }
  driver_ = *d;
  started_ = true;
  lk.unlock();
  // The end of the caller's context stops the stack.
  stop_watch_ = base::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) self->Close();
  });
  return {};
}

const base::Signal* Stack::Dead() const {
  std::lock_guard lk(mu_);
  return started_ ? &dead_ : nullptr;
}

std::shared_ptr<netstack::Driver> Stack::Driver() const {
  std::lock_guard lk(mu_);
  return driver_;
}

base::Context Stack::ServeCtx() const {
  std::lock_guard lk(mu_);
  return started_ ? ctx_ : base::Background();
}

bool Stack::Enter() {
  std::lock_guard lk(mu_);
  if (!started_ || done_) return false;
  wg_.Add(1);
  return true;
}

void Stack::Leave() { wg_.Done(); }

void Stack::Close() {
  std::shared_ptr<netstack::Driver> d;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (!started_ || done_) return;
    done_ = true;
    d = driver_;
    cancel = cancel_;
  }
  // Opens in flight and running connections see their contexts end; the driver resets every
  // connection the stack terminates.
  cancel();
  d->Close();
  dead_.Raise();
}

void Stack::OnStop(const base::Error& err) {
  // Only a failing device speaks: after the stop or the end of the serve context the device is
  // expected to fail.
  bool serving;
  {
    std::lock_guard lk(mu_);
    serving = !done_ && !ctx_.Err();
  }
  // Only the read side stops the stack: a failed write drops its packet.
  if (err && serving) Emit("tun.died", {}, base::Errorf("l3: reading packets: %w", err));
  Close();
}

void Stack::Wait() {
  Close();
  wg_.Wait();
  if (relay_) relay_->Stop();
  if (dns_) dns_->Stop();
}

void Stack::ReportOpen(const std::string& host, uint16_t port, const base::Error& err) {
  if (base::Is(err, proxy::ErrNoTarget) || base::Is(err, proxy::ErrNoStatus)) return;
  Emit("tun.route_failed", host + ":" + std::to_string(port), err);
}

void Stack::Handle(const netstack::TCPRequest& r) {
  auto d = Driver();
  const netstack::Endpoint dst = r.tuple.local;
  if (dst.addr.Is6()) {
    (void)d->Refuse(r.id);
    return;
  }
  const Host h = HostFor(dst.addr.ToIP(), names.get());
  if (!h.ok) {
    (void)d->Refuse(r.id);
    ReportOpen(h.host, dst.port, errStandsForNothing);
    return;
  }
  auto [ctx, cancel] = base::WithCancel(ServeCtx());
  const proxy::Target target{h.host, dst.port};
  // The program's SYN stays unanswered until the far device has answered the open.
  auto s = open(ctx, target);
  if (!s) {
    (void)d->Refuse(r.id);
    cancel();
    ReportOpen(h.host, dst.port, s.error());
    return;
  }
  std::shared_ptr<proxy::Stream> stream = *s;
  if (!Enter()) {
    (void)stream->Close();
    (void)d->Refuse(r.id);
    cancel();
    return;
  }
  auto conn = d->Accept(r.id);
  if (!conn) {
    (void)stream->Close();
    (void)d->Refuse(r.id);
    cancel();
    Leave();
    return;
  }
  // The relay carries the connection from here, on notices; the end of the serve context ends
  // it. A stream without notices is spliced on this task.
  std::weak_ptr<Stack> weak = weak_from_this();
  if (relay_->Add(ctx, stream, *conn, proxy::ErrTunnel, proxy::kStallLimit,
                  [weak, cancel, target](const base::Error& err) {
                    cancel();
                    auto self = weak.lock();
                    if (!self) return;
                    if (err && base::Is(err, proxy::ErrPanicked)) {
                      self->Emit("tun.splice_crashed", target.String(), err);
                    }
                    self->Leave();
                  })) {
    return;
  }
  std::shared_ptr<base::net::Conn> sock = *conn;
  // The watcher: the end of the context closes both sides.
  auto stop_watch = base::AfterFunc(ctx, [sock, stream] {
    (void)sock->Close();
    (void)stream->Close();
  });
  base::Error err = proxy::SpliceWithin(ctx, stream, sock, proxy::ErrTunnel, proxy::kStallLimit,
                                        Clk());
  if (err && base::Is(err, proxy::ErrPanicked)) Emit("tun.splice_crashed", target.String(), err);
  cancel();
  stop_watch();
  Leave();
}

void Stack::ServeUDP(std::span<const netstack::UDPArrival> arrivals) {
  auto d = Driver();
  if (!d) return;
  const base::Context ctx = ServeCtx();
  std::vector<DNSDatagram> dns;
  for (const netstack::UDPArrival& a : arrivals) {
    const netstack::Endpoint dst = a.tuple.local;
    if (dst.addr.Is6()) continue;
    if (dst.port == kDNSPort && dns_) {
      const DNSFlow flow{a.tuple.remote.ToAddrPort(), dst.ToAddrPort()};
      for (auto bytes : a.datagrams) dns.push_back({flow, bytes});
      continue;
    }
    if (!udp_) continue;
    const Host h = HostFor(dst.addr.ToIP(), names.get());
    if (!h.ok) {
      Emit("tun.route_failed", h.host + ":" + std::to_string(dst.port), errStandsForNothing);
      continue;
    }
    auto sock = d->OpenUDP(a);
    if (!sock) continue;
    udp_->Carry(ctx, *sock, a.tuple.remote.ToAddrPort(), proxy::Target{h.host, dst.port});
  }
  if (!dns.empty()) dns_->Deliver(dns);
}

}  // namespace vantrel::l3
