#include "internal/daemon/proxy/serve.h"

#include <ifaddrs.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/text.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/splice.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {

namespace {

// Clean-ups run in the reverse order of their registration, however the function is left.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace

std::shared_ptr<Inbound> NewInbound() { return std::make_shared<Inbound>(); }

std::function<void()> Inbound::Track(const std::string& peer_id, std::string scope,
                                     std::function<void()> end, Ask ask) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    streams_[peer_id][id] = Entry{std::move(ask), std::move(scope), std::move(end)};
  }
  return [weak = weak_from_this(), peer_id, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->streams_.find(peer_id);
    if (it == self->streams_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) self->streams_.erase(it);
  };
}

int Inbound::Recheck(const base::Context& ctx, const AdmitFunc& admit) {
  std::vector<std::string> peers;
  {
    std::lock_guard lk(mu_);
    for (const auto& [peer, _] : streams_) peers.push_back(peer);
  }
  std::vector<std::function<void()>> ends;
  for (const std::string& peer : peers) {
    std::vector<Entry> entries;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(peer);
      if (it == streams_.end()) continue;
      for (const auto& [_, e] : it->second) entries.push_back(e);
    }
    for (const Entry& e : entries) {
      const Admission a = admit ? admit(ctx, peer, e.ask) : Admission{};
      if (!a.admitted || a.scope != e.scope) ends.push_back(e.end);
    }
  }
  for (const auto& end : ends) end();
  return static_cast<int>(ends.size());
}

size_t Inbound::Len() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [_, entries] : streams_) n += entries.size();
  return n;
}

std::string DefaultOfferOf(const Ask& ask) {
  if (!ask.door.empty() || OwnServiceHost(ask.target.host)) return "";
  if (auto ip = base::net::IP::Parse(ask.target.host); ip && ip->IsLoopback()) return "";
  return std::string(kExitOffer);
}

bool ExitRefused(const std::function<std::string(const Ask&)>& offer_of,
                 const std::function<bool()>& offers_exit, const Ask& ask) {
  if (!ask.door.empty()) return false;
  if ((offer_of ? offer_of(ask) : DefaultOfferOf(ask)) != kExitOffer) return false;
  return !(offers_exit && offers_exit());
}

bool OwnServiceHost(std::string_view host) { return base::text::EqualFold(host, "localhost"); }

namespace {

// The addresses of this machine's interfaces, up or not.
std::vector<base::net::IP> OwnAddresses() {
  std::vector<base::net::IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (auto ap = base::net::AddrPort::FromSockaddr(i->ifa_addr)) {
      out.push_back(ap->Addr().Unmap().WithZone(""));
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool OnThisMachine(const base::net::IP& ip, const std::vector<base::net::IP>& own) {
  const base::net::IP addr = ip.Unmap().WithZone("");
  if (addr.IsLoopback() || addr.IsUnspecified() || addr.IsLinkLocalUnicast()) return true;
  if (addr.Is4() && addr.As4()[0] == 0) return true;  // 0.0.0.0/8: this host
  return std::find(own.begin(), own.end(), addr) != own.end();
}

}  // namespace

bool OnThisMachine(const base::net::IP& ip) { return OnThisMachine(ip, OwnAddresses()); }

base::Result<std::vector<base::net::IP>> AddressesOffThisMachine(const base::Context& ctx,
                                                                 std::string_view host) {
  auto ips = base::net::LookupIP(ctx, host);
  if (!ips) return base::Fail(ips.error());
  const std::vector<base::net::IP> own = OwnAddresses();
  for (const auto& ip : *ips) {
    if (OnThisMachine(ip, own)) return base::Fail(ExitRefusal());
  }
  return ips;
}

base::Error ExitRefusal() { return base::Errorf("%w: %w", ErrNotAdmitted, ErrExitNotOffered); }

uint8_t DoorStatus(const base::Error& err) {
  if (base::Is(err, ErrDoorNotOffered) || base::Is(err, ErrNotAdmitted)) return kStatusNotOffered;
  if (base::Is(err, ErrDoorNotUpYet)) return kStatusNotUpYet;
  if (base::Is(err, ErrDoorLost)) return kStatusLost;
  return kStatusNoTarget;
}

std::string RefusalWord(const base::Error& err) {
  if (base::Is(err, ErrNotAdmitted)) return "not-admitted";
  if (base::Is(err, ErrDoorNotOffered)) return "not-offered";
  if (base::Is(err, ErrDoorNotUpYet)) return "not-up-yet";
  if (base::Is(err, ErrDoorLost)) return "lost";
  return "";
}

base::Error RefusalFromWord(std::string_view word) {
  if (word == "lost") return ErrDoorLost;
  if (word == "not-up-yet") return ErrDoorNotUpYet;
  if (word == "not-offered") return ErrDoorNotOffered;
  if (word == "not-admitted") return RefusedHere(ErrDoorNotOffered);
  return {};
}

base::Result<std::shared_ptr<base::net::Conn>> DialLocal(const base::Context& ctx,
                                                         std::string_view address) {
  return base::net::Dial(ctx, "tcp", address);
}

base::Result<std::shared_ptr<base::net::Listener>> Listen(int port) {
  const std::string addr = base::Sprintf("127.0.0.1:%d", port);
  auto l = base::net::Listen("tcp4", addr);
  if (!l) return base::Fail(base::Errorf("listening on %s: %w", addr, l.error()));
  return l;
}

namespace {

// Connects what the ask names, under the admission's scope.
base::Result<std::shared_ptr<base::net::Conn>> Connect(const base::Context& ctx, const Ask& ask,
                                                       const Admission& admission,
                                                       const std::string& peer_id,
                                                       const Local& local) {
  if (!admission.admitted) return base::Fail(ErrNotAdmitted);
  if (!ask.door.empty()) {
    if (!local.doors) return base::Fail(ErrDoorNotOffered);
    return local.doors->Dial(ctx, ask.door, peer_id, admission.scope);
  }
  // A scope narrows a door; it never grants a target.
  if (!admission.scope.empty()) return base::Fail(ErrNotAdmitted);
  // A device that does not offer the exit carries nothing onward for its peers.
  if (ExitRefused(local.offer_of, local.offers_exit, ask)) return base::Fail(ExitRefusal());
  const DialFunc& dial = local.dial ? local.dial : DialFunc(DialLocal);
  if (local.allow_local_targets || OwnServiceHost(ask.target.host)) {
    return dial(ctx, ask.target.String());
  }
  // The addresses are checked and then dialled as checked, so that a name cannot turn into one
  // of this machine's addresses between the two.
  auto ips = AddressesOffThisMachine(ctx, ask.target.host);
  if (!ips) return base::Fail(ips.error());
  if (ips->empty()) return base::Fail(base::Errorf("lookup %s: no such host", ask.target.host));
  base::Error last;
  for (const auto& ip : *ips) {
    auto conn = dial(ctx, base::net::AddrPort(ip, static_cast<uint16_t>(ask.target.port)).String());
    if (conn) return conn;
    last = conn.error();
    if (ctx.Err()) break;
  }
  return base::Fail(last);
}

void Emit(const event::Emit& emit, std::string kind, const std::string& peer_id,
          const std::string& target, std::string detail = "", base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peer_id;
  e.target = target;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(emit, e);
}

}  // namespace

base::Error Accept(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                   std::string_view label, const std::string& peer_id, const event::Emit& emit,
                   const Local& local, base::Clock& clock) {
  Deferred done;
  done.Add([s] { (void)s->Close(); });

  auto parsed = ParseLabel(label);
  if (!parsed) return base::Errorf("refusing a stream: %w", parsed.error());
  const Ask& ask = *parsed;
  const std::string name = ask.door.empty() ? ask.target.String() : "door1:" + ask.door;

  auto [limited, cancel] = base::WithTimeout(ctx, kConnectLimit, clock);
  done.Add(cancel);

  const Admission admission = local.admit ? local.admit(limited, peer_id, ask) : Admission{};
  auto conn = Connect(limited, ask, admission, peer_id, local);
  if (!conn) {
    const base::Error& err = conn.error();
    Emit(emit, "service.dial_failed", peer_id, name, "", err);
    uint8_t status = ask.door.empty() ? kStatusNoTarget : DoorStatus(err);
    if (base::Is(err, ErrNotAdmitted) && local.knows_why && local.knows_why(peer_id)) {
      status = kStatusNotAdmitted;
    }
    (void)s->Write(std::span<const uint8_t>(&status, 1));  // the refusal stands either way
    return {};
  }
  const std::shared_ptr<base::net::Conn> sock = *conn;
  done.Add([sock] { (void)sock->Close(); });

  std::shared_ptr<Stream> wrapped;  // set once the status is out
  if (local.inbound) {
    done.Add(local.inbound->Track(
        peer_id, admission.scope,
        [s, sock] {
          // Cut off under its bytes: the target is told so with a reset, before closing the
          // stream could let the splice read a plain end and close the socket with a FIN.
          (void)base::net::CloseWithReset(*sock);
          (void)s->Close();
        },
        ask));
  }

  bool flow = false;
  if (auto* asked = dynamic_cast<FlowAsked*>(s.get())) {
    flow = asked->AskedFlow() && dynamic_cast<MessageStream*>(s.get()) != nullptr;
  }
  const uint8_t status = flow ? kStatusReachedFlow : kStatusReached;
  if (auto w = s->Write(std::span<const uint8_t>(&status, 1)); !w) {
    return base::Errorf("reporting the stream status to the peer: %w", w.error());
  }

  wrapped = MaybeFlow(s, flow, clock);
  done.Add([wrapped] { (void)wrapped->Close(); });

  std::function<std::string()> lane_report;
  if (!ask.lane.empty() && local.lanes && local.udp) {
    done.Add(local.lanes->BindOut(ask.lane, LaneSender(ctx, local.udp, ask.lane)));
    lane_report = LaneCounter(ctx, local.udp);
  }

  if (local.uses && local.offer_of) {
    done.Add(local.uses->Begin(local.offer_of(ask), peer_id, [wrapped, sock] {
      (void)base::net::CloseWithReset(*sock);  // first, as above
      (void)wrapped->Close();
    }));
  }

  Emit(emit, "serve.started", peer_id, name);
  base::Error err = Splice(ctx, wrapped, sock, ErrTunnel, clock);
  Emit(emit, "serve.closed", peer_id, name, lane_report ? lane_report() : "");
  return err;
}

}  // namespace vantrel::proxy
