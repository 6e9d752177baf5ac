#include "rtc/turn/client.h"

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::turn {

namespace {

std::string keyOf(const stun::TransactionID& id) {
  return base::text::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// An error answer as an error value: the TURN error with its code, or the message type alone
// when the answer has no ERROR-CODE.
Error errorFromResponse(const stun::Message& m) {
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(m)) return base::NewError(m.Type().String());
  return base::MakeError<TURNError>(m.Type(), code);
}

int errorCode(const stun::Message& m) {
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(m)) return 0;
  return code.code;
}

}  // namespace

std::string TURNError::Text() const {
  return base::Sprintf("%s (error %d: %s)", type_.String(), code_.code, code_.reason);
}

Error TryLock::Lock() {
  int32_t expected = 0;
  if (!n_.compare_exchange_strong(expected, 1)) return errDoubleLock;
  return {};
}

// --- Periodic timer ----------------------------------------------------------------------------

bool PeriodicTimer::Start() {
  std::lock_guard lk(mu_);
  if (cancel_) return false;
  auto cancel = std::make_shared<base::Signal>();
  cancel_ = cancel;
  task_ = base::Go("turn-timer", [this, cancel] {
    runner_.store(std::this_thread::get_id());
    for (;;) {
      auto t = clock_.NewTimer(interval_);
      if (base::Select({base::OnSignal(*cancel), base::OnRecv(t->C())}) == 0) {
        t->Stop();
        return;
      }
      handler_(id_);
    }
  });
  return true;
}

void PeriodicTimer::Stop() {
  base::TaskHandle task;
  {
    std::lock_guard lk(mu_);
    if (!cancel_) return;
    cancel_->Raise();
    cancel_.reset();
    task = task_;
  }
  // The handler may stop its own timer: it must not wait for itself.
  if (runner_.load() != std::this_thread::get_id()) task.Join();
}

bool PeriodicTimer::IsRunning() {
  std::lock_guard lk(mu_);
  return cancel_ != nullptr;
}

// --- Client ------------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::NewClient(const ClientConfig& config) {
  std::shared_ptr<Client> c(new Client());
  auto factory = config.LoggerFactory ? config.LoggerFactory
                                      : std::make_shared<base::LoggerFactory>(
                                            base::StderrSink(), base::LogLevel::kWarn);
  c->log_ = factory->NewLogger("turnc");
  if (!config.Conn) return base::Fail(errNilConn);
  c->conn_ = config.Conn;
  c->rto_ = config.RTO > base::Duration::zero() ? config.RTO : defaultRTO;
  if (config.Clock) c->clock_ = config.Clock;
  if (config.Net) {
    c->net_ = config.Net;
  } else {
    auto n = stdnet::Net::New();
    if (!n) return base::Fail(n.error());
    c->net_ = *n;
  }
  if (config.RequestedAddressFamily != 0) {
    c->requested_address_family_ = config.RequestedAddressFamily;
  } else {
    const base::net::Addr local = c->conn_->LocalAddr();
    auto ap = local.IPPort();
    if ((local.network == "udp" || local.network == "tcp") && ap) {
      const bool v4 = ap->Addr().Unmap().Is4();
      c->requested_address_family_ = v4 ? RequestedAddressFamilyIPv4 : RequestedAddressFamilyIPv6;
      c->log_.Debugf("Inferred address family %v from connection", c->requested_address_family_);
    } else {
      c->log_.Debugf("Could not infer address family, defaulting to IPv4");
    }
  }
  if (!config.STUNServerAddr.empty()) {
    auto a = c->net_->ResolveUDPAddr("udp", config.STUNServerAddr);
    if (!a) return base::Fail(a.error());
    c->log_.Debugf("Resolved STUN server %s to %s", config.STUNServerAddr, *a);
    c->stun_server_addr_ = *a;
  }
  if (!config.TURNServerAddr.empty()) {
    auto a = c->net_->ResolveUDPAddr("udp", config.TURNServerAddr);
    if (!a) return base::Fail(a.error());
    c->log_.Debugf("Resolved TURN server %s to %s", config.TURNServerAddr, *a);
    c->turn_server_addr_ = *a;
  }
  c->username_ = config.Username;
  c->password_ = config.Password;
  c->realm_ = config.Realm;
  c->software_ = config.Software;
  return c;
}

Client::~Client() { Close(); }

Error Client::Listen() {
  if (Error err = listen_try_lock_.Lock()) {
    return base::Errorf("%w: %s", errAlreadyListening, err.Message());
  }
  base::Go("turn-read", [self = shared_from_this()] { self->readLoop(); });
  return {};
}

void Client::readLoop() {
  std::vector<uint8_t> buf(maxDataBufferSize);
  for (;;) {
    auto p = conn_->ReadFrom(buf);
    if (!p) {
      if (base::Is(p.error(), base::net::kErrTruncated)) continue;  // not a packet of ours
      log_.Debugf("Failed to read: %s. Exiting loop", p.error());
      break;
    }
    // One bad or unexpected packet (from the server or from anyone who can reach the socket)
    // must not stop the client: it is dropped and reading goes on.
    if (auto handled = HandleInbound({buf.data(), p->n}, p->from); !handled) {
      log_.Debugf("Dropped inbound packet from %s: %v", p->from, handled.error());
    }
  }
  listen_try_lock_.Unlock();
}

void Client::Close() {
  std::map<std::string, std::shared_ptr<Transaction>> all;
  {
    std::lock_guard lk(mutex_tr_map_);
    all.swap(tr_map_);
  }
  for (auto& [key, tr] : all) {
    {
      std::lock_guard tl(tr->mutex);
      if (tr->timer) tr->timer->Stop();
    }
    if (tr->resultCh) tr->resultCh->Close();
  }
}

size_t Client::pendingTransactions() {
  std::lock_guard lk(mutex_tr_map_);
  return tr_map_.size();
}

Error Client::WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) {
  return conn_->WriteTo(p, to);
}

Result<TransactionResult> Client::PerformTransaction(const stun::Message& m,
                                                     const base::net::AddrPort& to,
                                                     bool ignore_result) {
  auto tr = std::make_shared<Transaction>();
  tr->Key = keyOf(m.ID());
  tr->Raw.assign(m.Raw().begin(), m.Raw().end());
  tr->To = to;
  tr->interval = rto_;
  tr->authenticated = m.Contains(stun::attr::kMessageIntegrity);
  if (!ignore_result) tr->resultCh = base::MakeChan<TransactionResult>(1);
  {
    std::lock_guard lk(mutex_tr_map_);
    tr_map_[tr->Key] = tr;
  }
  log_.Tracef("Start %s transaction %s to %s", m.Type().String(), tr->Key, to);
  if (Error err = conn_->WriteTo(tr->Raw, to)) {
    std::lock_guard lk(mutex_tr_map_);
    tr_map_.erase(tr->Key);
    return base::Fail(err);
  }
  startRtxTimer(tr);
  if (ignore_result) return TransactionResult{};
  auto r = tr->resultCh->Recv();
  if (!r) return base::Fail(errTransactionClosed);
  if (r->Err) return base::Fail(r->Err);
  return std::move(*r);
}

void Client::startRtxTimer(const std::shared_ptr<Transaction>& tr) {
  std::lock_guard tl(tr->mutex);
  std::weak_ptr<Client> weak = shared_from_this();
  std::weak_ptr<Transaction> wtr = tr;
  tr->timer = clock_->AfterFunc(tr->interval, [weak, wtr] {
    auto self = weak.lock();
    auto t = wtr.lock();
    if (!self || !t) return;
    int n;
    {
      std::lock_guard tl(t->mutex);
      n = ++t->nRtx;
      t->interval = std::min(t->interval * 2, maxRtxInterval);
    }
    self->onRtxTimeout(t->Key, n);
  });
}

void Client::deliver(const std::shared_ptr<Transaction>& tr, TransactionResult r) {
  if (!tr->resultCh) {
    log_.Debugf("No listener for transaction");
    return;
  }
  (void)tr->resultCh->TrySend(std::move(r));  // room for the one result
}

void Client::onRtxTimeout(const std::string& key, int n_rtx) {
  std::shared_ptr<Transaction> tr;
  {
    std::lock_guard lk(mutex_tr_map_);
    auto it = tr_map_.find(key);
    if (it == tr_map_.end()) return;
    tr = it->second;
    if (n_rtx == maxRtxCount) {
      tr_map_.erase(it);
    } else {
      log_.Tracef("Retransmitting transaction %s to %s (nRtx=%d)", key, tr->To, n_rtx);
      if (Error err = conn_->WriteTo(tr->Raw, tr->To)) {
        tr_map_.erase(it);
        TransactionResult r;
        r.Err = base::Errorf("%w %s", errFailedToRetransmitTransaction, key);
        deliver(tr, std::move(r));
        return;
      }
      startRtxTimer(tr);
      return;
    }
  }
  TransactionResult r;
  r.Err = base::Errorf("%w %s", errAllRetransmissionsFailed, key);
  deliver(tr, std::move(r));
}

Result<bool> Client::HandleInbound(std::span<const uint8_t> data,
                                   const base::net::AddrPort& from) {
  // Only the servers speak to this client; on a shared UDP socket anyone else may send.
  const bool from_turn = turn_server_addr_ && *turn_server_addr_ == from;
  const bool from_stun = stun_server_addr_ && *stun_server_addr_ == from;
  if (!from_turn && !from_stun) {
    log_.Debugf("Ignoring packet from %s, which is not the server", from);
    return false;
  }
  if (stun::IsMessage(data)) return handleSTUNMessage(data, from);
  if (proto::IsChannelData(data)) {
    // No relayed connection is made by this client yet: channel data has nobody to go to.
    log_.Debugf("No relayed conn allocated");
    return true;
  }
  if (from_stun) return base::Fail(errNonSTUNMessage);
  log_.Tracef("Ignoring non-STUN/TURN packet");
  return false;
}

Result<bool> Client::handleSTUNMessage(std::span<const uint8_t> data,
                                       const base::net::AddrPort& from) {
  stun::Message m;
  if (Error err = m.Decode(data)) {
    return base::Fail(base::Errorf("%w: %s", errFailedToDecodeSTUN, err.Message()));
  }
  const stun::Class klass = m.Type().klass;
  if (klass == stun::Class::kRequest) {
    return base::Fail(base::Errorf("%w : %s", errUnexpectedSTUNRequestMessage, m.String()));
  }
  if (klass == stun::Class::kIndication) {
    if (m.Type().method == stun::Method::kData) {
      log_.Debugf("No relayed conn allocated");
    } else if (m.Type().method == stun::Method::kConnectionAttempt) {
      return handleConnectionAttempt(m);
    } else {
      log_.Debugf("Received unsupported STUN method");
    }
    return true;
  }
  const std::string key = keyOf(m.ID());
  std::shared_ptr<Transaction> tr;
  {
    std::lock_guard lk(mutex_tr_map_);
    auto it = tr_map_.find(key);
    if (it == tr_map_.end()) {
      log_.Debugf("No transaction for %s", key);
      return true;
    }
    if (it->second->authenticated) {
      // An answer to an authenticated request proves itself, except the challenges that a
      // server sends before it can (or may) use the key.
      const int code = klass == stun::Class::kErrorResponse ? errorCode(m) : 0;
      const bool challenge = code == 400 || code == 401 || code == 420 || code == 438;
      if (!challenge) {
        std::shared_lock il(integrity_mu_);
        if (!integrity_ || integrity_->Check(m)) {
          log_.Warnf("Dropped %s from %s without valid MESSAGE-INTEGRITY", m.Type().String(), from);
          return base::Fail(errUntrustedResponse);
        }
      }
    }
    tr = it->second;
    tr_map_.erase(it);
    std::lock_guard tl(tr->mutex);
    if (tr->timer) tr->timer->Stop();
  }
  TransactionResult r;
  {
    std::lock_guard tl(tr->mutex);
    r.Retries = tr->nRtx;
  }
  r.Msg = std::move(m);
  r.From = from;
  if (!tr->resultCh) {
    log_.Debugf("No listener for %s", key);
    return true;
  }
  deliver(tr, std::move(r));
  return true;
}

// --- Allocation --------------------------------------------------------------------------------

Result<std::shared_ptr<Allocation>> Client::Allocate() {
  if (Error err = alloc_try_lock_.Lock()) {
    return base::Fail(base::Errorf("%w: %s", errOneAllocateOnly, err.Message()));
  }
  TryLock::Held held{alloc_try_lock_};
  {
    std::shared_lock lk(mutex_);
    if (auto a = allocation_.lock()) {
      return base::Fail(base::Errorf("%w: %s", errAlreadyAllocated, a->RelayedAddr()));
    }
  }
  auto a = requestAllocation(proto::kProtoUDP);
  if (!a) return a;
  {
    std::unique_lock lk(mutex_);
    allocation_ = *a;
  }
  return a;
}

Result<std::shared_ptr<Allocation>> Client::requestAllocation(uint8_t protocol) {
  if (!turn_server_addr_) return base::Fail(base::NewError("turn: no TURN server address"));
  const base::net::AddrPort server = *turn_server_addr_;
  const bool v6 = requested_address_family_ == RequestedAddressFamilyIPv6;

  stun::Message req;
  Error err = v6 ? stun::Build(req, stun::kTransactionID,
                               stun::MessageType{stun::Method::kAllocate, stun::Class::kRequest},
                               proto::RequestedTransport{protocol},
                               proto::RequestedAddressFamily{proto::kRequestedFamilyIPv6},
                               stun::kFingerprint)
                 : stun::Build(req, stun::kTransactionID,
                               stun::MessageType{stun::Method::kAllocate, stun::Class::kRequest},
                               proto::RequestedTransport{protocol}, stun::kFingerprint);
  if (err) return base::Fail(err);
  auto first = PerformTransaction(req, server, false);
  if (!first) return base::Fail(first.error());

  stun::TextAttribute nonce = stun::Nonce("");
  if (Error e = nonce.GetFrom(first->Msg)) return base::Fail(e);
  stun::TextAttribute realm = stun::Realm("");
  if (Error e = realm.GetFrom(first->Msg)) return base::Fail(e);
  realm_ = realm.text;
  const auto integrity = stun::MessageIntegrity::LongTerm(username_, realm_, password_);
  {
    std::unique_lock il(integrity_mu_);
    integrity_ = integrity;
  }

  stun::Message req2;
  const stun::MessageType alloc{stun::Method::kAllocate, stun::Class::kRequest};
  err = v6 ? stun::Build(req2, stun::kTransactionID, alloc,
                         proto::RequestedTransport{protocol}, stun::Username(username_),
                         stun::Realm(realm_), stun::Nonce(nonce.text),
                         proto::RequestedAddressFamily{proto::kRequestedFamilyIPv6}, integrity,
                         stun::kFingerprint)
           : stun::Build(req2, stun::kTransactionID, alloc,
                         proto::RequestedTransport{protocol}, stun::Username(username_),
                         stun::Realm(realm_), stun::Nonce(nonce.text), integrity,
                         stun::kFingerprint);
  if (err) return base::Fail(err);
  auto second = PerformTransaction(req2, server, false);
  if (!second) return base::Fail(second.error());
  const stun::Message& res = second->Msg;
  if (res.Type().klass == stun::Class::kErrorResponse) return base::Fail(errorFromResponse(res));

  proto::RelayedAddress relayed;
  if (Error e = relayed.GetFrom(res)) return base::Fail(e);
  proto::Lifetime lifetime;
  if (Error e = lifetime.GetFrom(res)) return base::Fail(e);

  std::shared_ptr<Allocation> a(new Allocation());
  a->client_ = weak_from_this();
  a->relayed_addr_ = relayed.addr;
  a->server_addr_ = server;
  a->integrity_ = integrity;
  a->username_ = username_;
  a->realm_ = realm_;
  a->log_ = log_;
  a->nonce_ = nonce.text;
  a->lifetime_ = lifetime.duration;
  std::weak_ptr<Allocation> weak = a;
  a->refresh_alloc_timer_ = std::make_unique<PeriodicTimer>(
      timerIDRefreshAlloc, lifetime.duration / 2,
      [weak](int id) {
        if (auto self = weak.lock()) self->onRefreshTimers(id);
      },
      *clock_);
  if (lifetime.duration / 2 > base::Duration::zero()) (void)a->refresh_alloc_timer_->Start();
  return a;
}

void Client::OnDeallocated(const base::net::AddrPort&) {
  std::unique_lock lk(mutex_);
  allocation_.reset();
  tcp_allocation_.reset();
}

Allocation::~Allocation() { (void)Close(); }

base::Duration Allocation::Lifetime() const {
  std::shared_lock lk(mutex_);
  return lifetime_;
}

std::string Allocation::Nonce() const {
  std::shared_lock lk(mutex_);
  return nonce_;
}

void Allocation::setNonceFromMsg(const stun::Message& m) {
  stun::TextAttribute nonce = stun::Nonce("");
  if (nonce.GetFrom(m)) {
    log_.Warnf("Refresh allocation: 438 but no nonce.");
    return;
  }
  {
    std::unique_lock lk(mutex_);
    nonce_ = nonce.text;
  }
  log_.Debugf("Set new nonce with %d bytes", nonce.text.size());
  log_.Debugf("Refresh allocation: 438, got new nonce.");
}

Error Allocation::refreshAllocation(base::Duration lifetime, bool dont_wait) {
  auto client = client_.lock();
  if (!client) return base::net::kErrClosed;
  stun::Message req;
  if (Error err = stun::Build(req, stun::kTransactionID,
                              stun::MessageType{stun::Method::kRefresh, stun::Class::kRequest},
                              proto::Lifetime{lifetime}, stun::Username(username_),
                              stun::Realm(realm_), stun::Nonce(Nonce()), integrity_,
                              stun::kFingerprint)) {
    return base::Errorf("%w: %s", errFailedToBuildRefreshRequest, err.Message());
  }
  log_.Debugf("Send refresh request (dontWait=%v)", dont_wait);
  auto res = client->PerformTransaction(req, server_addr_, dont_wait);
  if (!res) return base::Errorf("%w: %s", errFailedToRefreshAllocation, res.error().Message());
  if (dont_wait) {
    log_.Debugf("Refresh request sent");
    return {};
  }
  log_.Debugf("Refresh request sent, and waiting response");
  const stun::Message& m = res->Msg;
  if (m.Type().klass == stun::Class::kErrorResponse) {
    if (errorCode(m) == stun::code::kStaleNonce) {
      setNonceFromMsg(m);
      return errTryAgain;
    }
    return errorFromResponse(m);
  }
  proto::Lifetime updated;
  if (Error err = updated.GetFrom(m)) {
    return base::Errorf("%w: %s", errFailedToGetLifetime, err.Message());
  }
  {
    std::unique_lock lk(mutex_);
    lifetime_ = updated.duration;
  }
  log_.Debugf("Updated lifetime: %d seconds",
              std::chrono::duration_cast<std::chrono::seconds>(updated.duration).count());
  return {};
}

void Allocation::onRefreshTimers(int id) {
  log_.Debugf("Refresh timer %d expired", id);
  if (id != timerIDRefreshAlloc) return;
  const base::Duration lifetime = Lifetime();
  Error err;
  for (int i = 0; i < maxRetryAttempts; ++i) {
    err = refreshAllocation(lifetime, false);
    if (!base::Is(err, errTryAgain)) break;
  }
  if (err) {
    log_.Warnf("Failed to refresh allocation: %s", err);
    stopRefreshingIfFinal(err);
  }
}

bool isFinalRefreshError(const Error& err) {
  if (const auto* t = base::As<TURNError>(err)) {
    const int c = t->Code();
    return c == 400 || c == 401 || c == 403 || c == 437;
  }
  if (base::Is(err, base::net::kErrClosed)) return true;
  const int e = base::ErrnoOf(err);
  return e == EPIPE || e == ECONNRESET;
}

void Allocation::stopRefreshingIfFinal(const Error& err) {
  if (!isFinalRefreshError(err)) return;
  log_.Warnf("Stopped refreshing the allocation: %s", err);
  refresh_alloc_timer_->Stop();
}

Error Allocation::Close() {
  if (closed_.exchange(true)) return {};
  if (refresh_alloc_timer_) refresh_alloc_timer_->Stop();
  Error err = refreshAllocation(base::Duration::zero(), /*dont_wait=*/true);
  if (auto client = client_.lock()) client->OnDeallocated(relayed_addr_);
  return err;
}

}  // namespace vantrel::turn
