#include "rtc/turn/tcp_allocation.h"

#include <array>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "rtc/stun/attributes.h"

namespace vantrel::turn {

namespace {

constexpr size_t stunHeaderSize = 20;

}  // namespace

std::string OpError::Text() const {
  std::string s = Op + " " + Net;
  if (!Addr.empty()) s += " " + Addr;
  return s + ": " + Err.Message();
}

Result<stun::Message> readSTUNMessage(base::Reader& r) {
  std::vector<uint8_t> buf(stunHeaderSize);
  // A header cut short is incomplete, however the stream ended.
  if (base::ReadFull(r, buf)) return base::Fail(proto::kErrIncompleteTURNFrame);
  const uint32_t cookie = (uint32_t{buf[4]} << 24) | (uint32_t{buf[5]} << 16) |
                          (uint32_t{buf[6]} << 8) | uint32_t{buf[7]};
  if (cookie != stun::kMagicCookie) return base::Fail(proto::kErrInvalidTURNFrame);
  const size_t length = (size_t{buf[2]} << 8) | buf[3];
  buf.resize(stunHeaderSize + length);
  if (length > 0) {
    if (Error err = base::ReadFull(r, std::span(buf).subspan(stunHeaderSize))) {
      // The header promised more: a stream that ends here cut the message.
      return base::Fail(base::Is(err, base::kEOF) ? base::kErrUnexpectedEOF : err);
    }
  }
  stun::Message m;
  if (Error err = m.Decode(buf)) {
    return base::Fail(base::Errorf("failed to decode STUN message: %w", err));
  }
  return m;
}

// --- TCPConn -----------------------------------------------------------------------------------

TCPConn::TCPConn(std::shared_ptr<base::net::Conn> conn, base::net::AddrPort remote,
                 std::shared_ptr<TCPAllocation> allocation, proto::ConnectionID cid)
    : ConnectionID(cid),
      conn_(std::move(conn)),
      remote_(std::move(remote)),
      allocation_(std::move(allocation)) {}

base::net::Addr TCPConn::LocalAddr() const { return allocation_->Addr(); }

// --- Client: requesting a TCP allocation and taking connection attempts ------------------------

Result<std::shared_ptr<TCPAllocation>> Client::AllocateTCP() {
  if (Error err = alloc_try_lock_.Lock()) {
    return base::Fail(base::Errorf("%w: %s", errOneAllocateOnly, err.Message()));
  }
  TryLock::Held held{alloc_try_lock_};
  {
    std::shared_lock lk(mutex_);
    if (auto a = tcp_allocation_.lock()) {
      return base::Fail(base::Errorf("%w: %s", errAlreadyAllocated, a->Addr()));
    }
  }
  auto config = requestAllocation(proto::kProtoTCP);
  if (!config) return base::Fail(config.error());
  auto record = Allocation::New(*config);
  record->startRefreshTimers();
  std::shared_ptr<TCPAllocation> a(new TCPAllocation(record, net_, *clock_));
  {
    std::unique_lock lk(mutex_);
    tcp_allocation_ = a;
  }
  return a;
}

Result<bool> Client::handleConnectionAttempt(const stun::Message& m) {
  auto from = stun::GetXORAddress(m, stun::attr::kXorPeerAddress);
  if (!from) return base::Fail(from.error());
  proto::ConnectionID cid;
  if (Error err = cid.GetFrom(m)) return base::Fail(err);
  log_.Debugf("Connection attempt from %s", *from);
  std::shared_ptr<TCPAllocation> a;
  {
    std::shared_lock lk(mutex_);
    a = tcp_allocation_.lock();
  }
  if (!a) {
    log_.Debugf("No TCP allocation exists");
    return true;
  }
  if (!a->enqueueAttempt({*from, cid})) {
    log_.Warnf("Dropped connection attempt from %s: %d attempts already wait for Accept", *from,
               connAttemptQueueSize);
  }
  return true;
}

// --- TCPAllocation -----------------------------------------------------------------------------

TCPAllocation::TCPAllocation(std::shared_ptr<Allocation> allocation,
                             std::shared_ptr<stdnet::Net> net, base::Clock& clock)
    : allocation_(std::move(allocation)),
      relayed_(allocation_->RelayedAddr()),
      net_(std::move(net)),
      clock_(clock),
      log_(allocation_->log()),
      conn_attempt_ch_(base::MakeChan<connectionAttempt>(connAttemptQueueSize)),
      accept_deadline_(std::make_shared<Deadline>()) {}

TCPAllocation::~TCPAllocation() { (void)Close(); }

bool TCPAllocation::enqueueAttempt(connectionAttempt a) {
  return conn_attempt_ch_->TrySend(std::move(a));
}

template <typename... S>
Error TCPAllocation::buildAuthenticated(stun::Message& m, stun::Method method,
                                        const S&... attrs) const {
  const Allocation& rec = *allocation_;
  return stun::Build(m, stun::kTransactionID, stun::MessageType{method, stun::Class::kRequest},
                     attrs..., stun::Username(rec.username()), stun::Realm(rec.realm()),
                     stun::Nonce(rec.Nonce()), rec.integrity(), stun::kFingerprint);
}

Result<base::net::AddrPort> TCPAllocation::serverTCPAddr() const {
  // The client keeps the server as an IP and port: the same pair names its TCP listener.
  if (!allocation_->ServerAddr().IsValid()) return base::Fail(errInvalidTURNAddress);
  return allocation_->ServerAddr();
}

Result<proto::ConnectionID> TCPAllocation::Connect(const base::net::AddrPort& peer) {
  const auto& client = allocation_->client();
  stun::Message req;
  if (Error err = buildAuthenticated(req, stun::Method::kConnect, proto::PeerAddress{peer})) {
    return base::Fail(err);
  }
  log_.Debugf("Send connect request (peer=%v)", peer);
  auto res = client->PerformTransaction(req, allocation_->ServerAddr(), false);
  if (!res) return base::Fail(res.error());
  const stun::Message& m = res->Msg;
  if (m.Type().klass == stun::Class::kErrorResponse) return base::Fail(errorFromResponse(m));
  proto::ConnectionID cid;
  if (Error err = cid.GetFrom(m)) return base::Fail(err);
  log_.Debugf("Connect request successful (cid=%v)", cid.value);
  return cid;
}

Error TCPAllocation::CreatePermissions(std::span<const base::net::AddrPort> peers) {
  return allocation_->CreatePermissions(peers);
}

Error TCPAllocation::permit(const base::net::AddrPort& peer) {
  Error err;
  for (int i = 0; i < maxRetryAttempts; ++i) {
    // A failed request takes its permission out of the map: a retry files a new one, so the
    // permission it wins is renewed with the others.
    err = allocation_->createPermission(allocation_->permMap().findOrInsert(peer), peer);
    if (!base::Is(err, errTryAgain)) break;
  }
  return err;
}

Result<std::shared_ptr<TCPConn>> TCPAllocation::Dial(std::string_view network,
                                                     std::string_view address) {
  auto peer = net_->ResolveTCPAddr(network, address);
  if (!peer) return base::Fail(peer.error());
  return DialTCP(network, base::net::AddrPort(), *peer);
}

Result<std::shared_ptr<TCPConn>> TCPAllocation::DialTCP(std::string_view network,
                                                        const base::net::AddrPort& local,
                                                        const base::net::AddrPort& peer) {
  auto server = serverTCPAddr();
  if (!server) return base::Fail(server.error());
  auto conn = net_->DialTCP(base::Background(), network, local, *server);
  if (!conn) return base::Fail(conn.error());
  auto c = DialTCPWithConn(*conn, network, peer);
  if (!c) (void)(*conn)->Close();  // the new connection is ours to drop
  return c;
}

Result<std::shared_ptr<TCPConn>> TCPAllocation::DialTCPWithConn(
    std::shared_ptr<base::net::Conn> conn, std::string_view, const base::net::AddrPort& peer) {
  if (Error err = permit(peer)) return base::Fail(err);
  auto cid = Connect(peer);
  if (!cid) return base::Fail(cid.error());
  if (conn->LocalAddr().network != "tcp") return base::Fail(errTCPAddrCast);
  auto c = std::make_shared<TCPConn>(std::move(conn), peer, shared_from_this(), *cid);
  if (Error err = BindConnection(*c, *cid)) {
    return base::Fail(base::Errorf("failed to bind connection: %w", err));
  }
  return c;
}

Error TCPAllocation::BindConnection(TCPConn& conn, proto::ConnectionID cid) {
  stun::Message req;
  if (Error err = buildAuthenticated(req, stun::Method::kConnectionBind, cid)) return err;
  log_.Debugf("Send connectionBind request (cid=%v)", cid.value);
  // Not a transaction: the request goes once on the peer connection, which TCP makes reliable,
  // and its answer comes back on that connection rather than through the read loop.
  if (Error err = conn.conn_->Write(req.Raw())) return err;
  auto res = readSTUNMessage(*conn.conn_);
  if (!res) return res.error();
  switch (res->Type().klass) {
    case stun::Class::kSuccessResponse:
      log_.Debugf("Successful connectionBind request");
      return {};
    case stun::Class::kErrorResponse:
      return errorFromResponse(*res);
    default:
      return base::Errorf("%w: %s", errUnexpectedSTUNRequestMessage, res->String());
  }
}

Result<std::shared_ptr<base::net::Conn>> TCPAllocation::Accept() {
  auto c = AcceptTCP();
  if (!c) return base::Fail(c.error());
  return std::shared_ptr<base::net::Conn>(*c);
}

Result<std::shared_ptr<TCPConn>> TCPAllocation::AcceptTCP() {
  auto server = serverTCPAddr();
  if (!server) return base::Fail(server.error());
  auto conn = net_->DialTCP(base::Background(), "tcp", base::net::AddrPort(), *server);
  if (!conn) return base::Fail(conn.error());
  auto c = AcceptTCPWithConn(*conn);
  if (!c) (void)(*conn)->Close();  // the new connection is ours to drop
  return c;
}

Result<std::shared_ptr<TCPConn>> TCPAllocation::AcceptTCPWithConn(
    std::shared_ptr<base::net::Conn> conn) {
  std::optional<connectionAttempt> attempt;
  for (;;) {
    std::shared_ptr<Deadline> deadline;
    {
      std::lock_guard lk(deadline_mu_);
      deadline = accept_deadline_;
    }
    const int which = base::Select({base::OnRecv(conn_attempt_ch_, attempt),
                                     base::OnSignal(deadline->expired),
                                     base::OnSignal(deadline->replaced)});
    if (which == 0) break;
    if (which == 1) {
      return base::Fail(base::MakeError<OpError>("accept", "tcp", relayed_.String(),
                                                 base::net::kErrDeadlineExceeded));
    }
  }
  if (!attempt) {
    return base::Fail(
        base::MakeError<OpError>("accept", "tcp", relayed_.String(), base::net::kErrClosed));
  }
  if (conn->LocalAddr().network != "tcp") return base::Fail(errTCPAddrCast);
  auto c = std::make_shared<TCPConn>(std::move(conn), attempt->from, shared_from_this(),
                                     attempt->cid);
  if (Error err = BindConnection(*c, attempt->cid)) {
    return base::Fail(base::Errorf("failed to bind connection: %w", err));
  }
  return c;
}

void TCPAllocation::SetDeadline(base::Time t) {
  auto next = std::make_shared<Deadline>();
  if (!t.IsZero()) {
    const base::Duration d = clock_.Until(t);
    if (d <= base::Duration::zero()) {
      next->expired.Raise();
    } else {
      std::weak_ptr<Deadline> weak = next;
      next->timer = clock_.AfterFunc(d, [weak] {
        if (auto dl = weak.lock()) dl->expired.Raise();
      });
    }
  }
  std::shared_ptr<Deadline> old;
  {
    std::lock_guard lk(deadline_mu_);
    old = std::exchange(accept_deadline_, next);
  }
  if (old->timer) old->timer->Stop();
  old->replaced.Raise();
}

Error TCPAllocation::Close() {
  // Accepts still waiting end with kErrClosed; attempts already queued may still be taken.
  conn_attempt_ch_->Close();
  {
    std::lock_guard lk(deadline_mu_);
    if (accept_deadline_->timer) accept_deadline_->timer->Stop();
  }
  if (closed_.exchange(true)) return {};
  allocation_->stopRefreshTimers(false);
  allocation_->client()->OnDeallocated(relayed_);
  return allocation_->release();
}

}  // namespace vantrel::turn
