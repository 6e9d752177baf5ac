#include "rtc/mdns/conn.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/io.h"

namespace vantrel::mdns {

namespace {

// How long answers may be cached: RFC 6762 section 10's figure for host address records, and
// its cap for answers to one-shot (legacy unicast) queriers.
constexpr uint32_t kAnswerTTL = 120;
constexpr uint32_t kLegacyTTL = 10;
// The largest mDNS message (RFC 6762 section 17).
constexpr size_t kMaxMessage = 9000;
constexpr base::Duration kFirstInterval = std::chrono::seconds(1);
constexpr base::Duration kMaxInterval = std::chrono::seconds(60);

std::string Lower(std::string_view s) {
  std::string out(s);
  if (out.ends_with('.')) out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether ip is a sender on the link of iface.
bool OnLink(const stdnet::Interface& iface, const base::net::IP& ip) {
  const base::net::IP plain = ip.Unmap();
  if (plain.Is6() && plain.IsLinkLocalUnicast()) return true;
  for (const stdnet::Address& a : iface.addrs) {
    if (!a.HasMask() || a.ip.Unmap().Is4() != plain.Is4()) continue;
    if (base::net::Prefix(a.ip.Unmap().WithZone(""), a.prefix_bits).Contains(plain.WithZone(""))) {
      return true;
    }
  }
  return false;
}

bool Usable(const stdnet::Interface& iface, bool include_loopback) {
  if ((iface.flags & stdnet::kFlagUp) == 0) return false;
  if ((iface.flags & stdnet::kFlagLoopback) != 0) return include_loopback;
  return (iface.flags & stdnet::kFlagMulticast) != 0;
}

}  // namespace

const base::net::IP& GroupV4() {
  static const base::net::IP ip = base::net::IP::V4(224, 0, 0, 251);
  return ip;
}

const base::net::IP& GroupV6() {
  static const base::net::IP ip = *base::net::IP::Parse("ff02::fb");
  return ip;
}

Conn::Conn(Key, Config config)
    : config_(std::move(config)),
      log_(config_.LoggerFactory ? config_.LoggerFactory->NewLogger("mdns") : base::Logger()),
      clock_(config_.Clock != nullptr ? config_.Clock : &base::RealClock()) {
  for (const std::string& n : config_.LocalNames) names_.push_back(Lower(n));
}

Conn::~Conn() { (void)Close(); }

base::Result<std::shared_ptr<Conn>> Conn::Server(std::shared_ptr<base::net::UDPConn> v4,
                                                 std::shared_ptr<base::net::UDPConn> v6,
                                                 Config config) {
  for (const std::string& n : config.LocalNames) {
    if (!ValidName(n)) {
      if (v4) (void)v4->Close();
      if (v6) (void)v6->Close();
      return base::Fail(base::Errorf("mDNS: invalid local name %q", n));
    }
  }
  auto c = std::make_shared<Conn>(Key(), std::move(config));
  size_t joined = 0;
  std::vector<std::string> failures;
  for (auto& [conn, v6_family] : {std::pair{v4, false}, std::pair{v6, true}}) {
    if (!conn) continue;
    auto s = std::make_unique<Socket>();
    s->conn = conn;
    s->v6 = v6_family;
    for (const stdnet::Interface& iface : c->config_.Interfaces) {
      if (!Usable(iface, c->config_.IncludeLoopback)) continue;
      if (base::Error err = conn->JoinGroup(v6_family ? GroupV6() : GroupV4(), iface.index)) {
        failures.push_back(err.Message());
        continue;
      }
      s->joined.emplace(iface.index, iface);
    }
    joined += s->joined.size();
    c->sockets_.push_back(std::move(s));
  }
  if (joined == 0) {
    for (auto& s : c->sockets_) (void)s->conn->Close();
    c->sockets_.clear();
    c->closed_.Raise();
    std::string why;
    for (const auto& f : failures) why += "; " + f;
    return base::Fail(base::Errorf("%w: no interface took it%s", ErrJoiningMulticastGroup, why));
  }
  for (auto& s : c->sockets_) {
    Socket* raw = s.get();
    std::weak_ptr<Conn> weak = c;
    s->reader = base::Go("mdns read loop", [weak, raw, conn = s->conn] {
      raw->reader_thread.store(std::this_thread::get_id());
      readLoop(weak, raw, conn);
    });
  }
  return c;
}

// Holds the connection only while it handles a message, so that dropping the last owner closes it;
// the socket stays alive with the task.
void Conn::readLoop(const std::weak_ptr<Conn>& weak, Socket* s,
                    const std::shared_ptr<base::net::UDPConn>& conn) {
  std::vector<uint8_t> buf(kMaxMessage);
  for (;;) {
    auto got = conn->ReadFrom(buf);
    auto self = weak.lock();
    if (!self) return;
    if (!got) {
      if (base::Is(got.error(), base::net::kErrTruncated)) continue;
      if (!self->closed_.Raised() && !base::Is(got.error(), base::net::kErrClosed)) {
        self->log_.Warnf("mDNS: failed to read: %v", got.error());
      }
      return;
    }
    self->handle(s, std::span<const uint8_t>(buf.data(), got->n), *got);
  }
}

void Conn::handle(Socket* s, std::span<const uint8_t> b, const base::net::PacketConn::Packet& p) {
  auto it = s->joined.find(p.ifindex);
  if (it == s->joined.end()) return;  // an interface this connection does not serve
  const stdnet::Interface& iface = it->second;
  if (!OnLink(iface, p.from.Addr())) {
    log_.Debugf("mDNS: dropped a message from %s, not on the link of %s", p.from.String(),
                iface.name);
    return;
  }
  auto m = Parse(b);
  if (!m) {
    log_.Debugf("mDNS: dropped a message from %s: %v", p.from.String(), m.error());
    return;
  }
  // Messages with another opcode or a response code are not for us (RFC 6762 section 18).
  if ((m->flags & kOpcodeMask) != 0 || (m->flags & kRcodeMask) != 0) return;
  if (m->IsResponse()) {
    resolve(*m, iface);
  } else if (!names_.empty()) {
    answer(s, *m, iface, p.from);
  }
}

std::vector<base::net::IP> Conn::addressesFor(const stdnet::Interface& iface, uint16_t type) const {
  std::vector<base::net::IP> out;
  auto wanted = [type](const base::net::IP& ip) {
    const bool v4 = ip.Unmap().Is4();
    return type == kTypeANY || (type == kTypeA && v4) || (type == kTypeAAAA && !v4);
  };
  if (config_.LocalAddress) {
    if (wanted(*config_.LocalAddress)) out.push_back(*config_.LocalAddress);
    return out;
  }
  for (const stdnet::Address& a : iface.addrs) {
    if (wanted(a.ip)) out.push_back(a.ip);
  }
  return out;
}

void Conn::answer(Socket* s, const Message& query, const stdnet::Interface& iface,
                  const base::net::AddrPort& from) {
  // A querier that is not on the mDNS port is a one-shot resolver: it gets a unicast answer that
  // echoes its id and question (RFC 6762 section 6.7).
  const bool legacy = from.Port() != kPort;
  bool unicast = legacy;
  Message reply;
  reply.id = legacy ? query.id : 0;
  reply.flags = kFlagResponse | kFlagAuthoritative;
  for (const Question& q : query.questions) {
    if ((q.klass & ~kClassTopBit) != kClassIN && (q.klass & ~kClassTopBit) != kTypeANY) continue;
    if (q.type != kTypeA && q.type != kTypeAAAA && q.type != kTypeANY) continue;
    const std::string name = Lower(q.name);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) continue;
    std::vector<base::net::IP> ips = addressesFor(iface, q.type);
    if (ips.empty()) continue;
    if ((q.klass & kClassTopBit) != 0) unicast = true;
    if (legacy) reply.questions.push_back(q);
    for (const base::net::IP& ip : ips) {
      reply.answers.push_back(AddressRecord(q.name, ip, legacy ? kLegacyTTL : kAnswerTTL, !legacy));
    }
  }
  if (reply.answers.empty()) return;
  auto raw = Marshal(reply);
  if (!raw) {
    log_.Warnf("mDNS: failed to build an answer: %v", raw.error());
    return;
  }
  base::Error err = unicast ? s->conn->WriteTo(*raw, from) : sendMulticast(s, iface.index, *raw);
  if (err && !closed_.Raised()) log_.Warnf("mDNS: failed to send an answer: %v", err);
}

void Conn::resolve(const Message& response, const stdnet::Interface& iface) {
  std::vector<std::pair<std::shared_ptr<Pending>, base::net::IP>> found;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) return;
    for (const auto* section : {&response.answers, &response.additionals}) {
      for (const Resource& r : *section) {
        auto ip = r.Address();
        if (!ip) continue;
        if (ip->Is6() && ip->IsLinkLocalUnicast()) *ip = ip->WithZone(iface.name);
        for (auto& [id, p] : pending_) {
          if (!p->answered.Raised() && NameEqual(p->name, r.name)) found.emplace_back(p, *ip);
        }
      }
    }
    for (auto& [p, ip] : found) {
      if (p->answered.Raised()) continue;
      p->ip = ip;
      p->answered.Raise();
    }
  }
}

base::Error Conn::sendMulticast(Socket* s, int ifindex, std::span<const uint8_t> b) {
  std::lock_guard lk(s->send_mu);
  if (base::Error err = s->conn->SetMulticastInterface(ifindex)) return err;
  return s->conn->WriteTo(b, base::net::AddrPort(s->v6 ? GroupV6() : GroupV4(), kPort));
}

void Conn::sendQuestion(const std::string& name) {
  Message q;
  q.questions.push_back(Question{name, kTypeA, kClassIN});
  q.questions.push_back(Question{name, kTypeAAAA, kClassIN});
  auto raw = Marshal(q);
  if (!raw) return;
  for (auto& s : sockets_) {
    for (const auto& [index, iface] : s->joined) {
      if (base::Error err = sendMulticast(s.get(), index, *raw); err && !closed_.Raised()) {
        log_.Debugf("mDNS: failed to send a question on %s: %v", iface.name, err);
      }
    }
  }
}

base::Result<base::net::IP> Conn::Query(const base::Context& ctx, std::string_view name) {
  if (!ValidName(name)) return base::Fail(base::Errorf("mDNS: invalid name %q", name));
  auto p = std::make_shared<Pending>();
  p->name = Lower(name);
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_.Raised()) return base::Fail(ErrConnectionClosed);
    id = next_query_++;
    pending_.emplace(id, p);
  }
  struct Forget {
    Conn* c;
    uint64_t id;
    ~Forget() {
      std::lock_guard lk(c->mu_);
      c->pending_.erase(id);
    }
  } forget{this, id};

  base::Duration interval = kFirstInterval;
  for (;;) {
    sendQuestion(p->name);
    auto tick = std::make_shared<base::Signal>();
    auto timer = clock_->AfterFunc(interval, [tick] { tick->Raise(); });
    const int got = base::Select({base::OnSignal(p->answered), base::OnDone(ctx),
                                  base::OnSignal(closed_), base::OnSignal(*tick)});
    timer->Stop();
    if (p->answered.Raised()) {
      std::lock_guard lk(mu_);
      return p->ip;
    }
    if (got == 1) return base::Fail(base::Errorf("mDNS: query for %q: %w", name, ctx.Err()));
    if (got == 2) return base::Fail(ErrConnectionClosed);
    interval = std::min(interval * 2, kMaxInterval);
  }
}

base::Error Conn::Close() {
  close_once_.Do([&] {
    {
      std::lock_guard lk(mu_);
      closed_.Raise();
    }
    std::vector<base::Error> errs;
    for (auto& s : sockets_) {
      base::Error err = s->conn->Close();
      if (err && !base::Is(err, base::net::kErrClosed)) errs.push_back(err);
    }
    // The last owner may let go on a reader's own task, which never waits for itself.
    for (auto& s : sockets_) {
      if (s->reader_thread.load() != std::this_thread::get_id()) s->reader.Join();
    }
    close_err_ = base::Join(errs);
  });
  return close_err_;
}

}  // namespace vantrel::mdns
