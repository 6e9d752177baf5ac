#include "rtc/turn/client.h"

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/tcp_allocation.h"
#include "rtc/turn/udp_conn.h"

namespace vantrel::turn {

namespace {

std::string keyOf(const stun::TransactionID& id) {
  return base::text::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

}  // namespace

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
  if (run_) return false;
  auto run = std::make_shared<Run>();
  run->id = id_;
  run->interval = interval_;
  run->handler = handler_;
  run->clock = &clock_;
  run_ = run;
  arm(run);
  return true;
}

void PeriodicTimer::arm(const std::shared_ptr<Run>& run) {
  std::lock_guard lk(run->mu);
  if (run->cancel.Raised()) return;
  // The clock's timer holds the run weakly: the run holds the timer.
  run->timer = run->clock->AfterFunc(run->interval, [weak = std::weak_ptr<Run>(run)] {
    auto run = weak.lock();
    if (!run) return;
    std::lock_guard lk(run->mu);
    if (run->cancel.Raised()) return;
    run->task = base::Go("turn-timer", [run] {
      run->runner.store(std::this_thread::get_id());
      run->handler(run->id);
      run->runner.store({});
      arm(run);
    });
  });
}

void PeriodicTimer::stop(bool wait) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (run_) {
      run_->cancel.Raise();
      {
        std::lock_guard rlk(run_->mu);
        if (run_->timer) run_->timer->Stop();
        run_->timer.reset();
      }
      cancelled_ = std::exchange(run_, nullptr);
    }
    if (!wait || !cancelled_) return;
    run = std::exchange(cancelled_, nullptr);
  }
  base::TaskHandle task;
  {
    std::lock_guard lk(run->mu);
    task = run->task;
  }
  // The handler may stop its own timer: it must not wait for itself.
  if (run->runner.load() != std::this_thread::get_id()) task.Join();
}

bool PeriodicTimer::IsRunning() {
  std::lock_guard lk(mu_);
  return run_ != nullptr;
}

base::Duration transactionTimeout(base::Duration rto) {
  base::Duration total{}, wait = rto;
  for (int n = 0; n < maxRtxCount; ++n) {
    total += wait;
    wait = std::min(wait * 2, maxRtxInterval);
  }
  return total;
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
  c->permission_refresh_interval_ = config.PermissionRefreshInterval;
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
  // An allocation that is up and idle hears from its server every few minutes (refreshes): in
  // between the reading holds no thread.
  std::weak_ptr<Client> weak = weak_from_this();
  auto reader = base::net::ParkingReader::Start(
      "turn-read", conn_,
      [weak](base::net::ParkingReader& r) {
        auto self = weak.lock();
        return self && self->readTurn(r);
      },
      [weak] {
        if (auto self = weak.lock()) self->listen_try_lock_.Unlock();
      });
  std::lock_guard lk(reader_mu_);
  reader_ = std::move(reader);
  return {};
}

bool Client::readTurn(base::net::ParkingReader& reader) {
  std::vector<uint8_t> buf(maxDataBufferSize);
  reader.Begin();
  for (;;) {
    if (!reader.Ready()) return true;
    auto p = conn_->ReadFrom(buf);
    if (!p) {
      if (base::Is(p.error(), base::net::kErrTruncated)) continue;  // not a packet of ours
      const auto after = reader.Idle(p.error());
      if (after == base::net::ParkingReader::After::kPark) return true;
      if (after == base::net::ParkingReader::After::kReadOn) continue;
      log_.Debugf("Failed to read: %s. Exiting loop", p.error());
      return false;
    }
    reader.Got();
    // One bad or unexpected packet (from the server or from anyone who can reach the socket)
    // must not stop the client: it is dropped and reading goes on.
    if (auto handled = HandleInbound({buf.data(), p->n}, p->from); !handled) {
      log_.Debugf("Dropped inbound packet from %s: %v", p->from, handled.error());
    }
  }
}

void Client::Close() {
  // Reading ends with the connection's close (by its owner); a reader parked now ends here.
  std::shared_ptr<base::net::ParkingReader> reader;
  {
    std::lock_guard lk(reader_mu_);
    reader = reader_;
  }
  if (reader) reader->Stop();
  std::map<std::string, std::shared_ptr<Transaction>> all;
  {
    std::lock_guard lk(mutex_tr_map_);
    all.swap(tr_map_);
  }
  for (auto& [key, tr] : all) {
    {
      std::lock_guard tl(tr->mutex);
      tr->finished = true;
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
  if (tr->finished) return;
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
  if (proto::IsChannelData(data) &&
      static_cast<size_t>(data[2] << 8 | data[3]) <= data.size() - proto::kChannelDataHeaderSize) {
    return handleChannelData(data);
  }
  if (from_stun) return base::Fail(errNonSTUNMessage);
  log_.Tracef("Ignoring non-STUN/TURN packet");
  return false;
}

Result<bool> Client::handleChannelData(std::span<const uint8_t> data) {
  // The header was checked by the caller: a channel number and a length within the bytes.
  const uint16_t number = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const size_t length = static_cast<size_t>(data[2] << 8 | data[3]);
  auto conn = relayedUDPConn();
  if (!conn) {
    log_.Debugf("No relayed conn allocated");
    return true;
  }
  auto b = conn->bindings().findByNumber(number);
  if (!b) return base::Fail(base::Errorf("%w: %d", errChannelBindNotFound, number));
  log_.Tracef("Channel data received from %s (ch=%d)", b->addr(), number);
  conn->HandleInbound(data.subspan(proto::kChannelDataHeaderSize, length), b->addr());
  return true;
}

void Client::setRelayedUDPConn(const std::shared_ptr<UDPConn>& conn) {
  std::unique_lock lk(mutex_);
  relayed_conn_ = conn;
  relayed_addr_ = conn ? conn->allocation().RelayedAddr() : base::net::AddrPort();
}

std::shared_ptr<UDPConn> Client::relayedUDPConn() {
  std::shared_lock lk(mutex_);
  return relayed_conn_.lock();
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
      proto::PeerAddress peer;
      if (Error err = peer.GetFrom(m)) return base::Fail(err);
      auto payload = m.Get(stun::attr::kData);
      if (!payload) return base::Fail(payload.error());
      log_.Tracef("Data indication received from %s", peer.addr);
      if (auto conn = relayedUDPConn()) {
        conn->HandleInbound(*payload, peer.addr);
      } else {
        log_.Debugf("No relayed conn allocated");
      }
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
    tr->finished = true;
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

Result<std::shared_ptr<UDPConn>> Client::Allocate() {
  if (Error err = alloc_try_lock_.Lock()) {
    return base::Fail(base::Errorf("%w: %s", errOneAllocateOnly, err.Message()));
  }
  TryLock::Held held{alloc_try_lock_};
  {
    std::shared_lock lk(mutex_);
    if (auto a = relayed_conn_.lock()) {
      return base::Fail(base::Errorf("%w: %s", errAlreadyAllocated, a->allocation().RelayedAddr()));
    }
  }
  auto config = requestAllocation(proto::kProtoUDP);
  if (!config) return base::Fail(config.error());
  auto conn = UDPConn::NewUDPConn(*config);
  setRelayedUDPConn(conn);
  return conn;
}

Result<AllocationConfig> Client::requestAllocation(uint8_t protocol) {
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

  AllocationConfig ac;
  ac.Client = shared_from_this();
  ac.RelayedAddr = relayed.addr;
  ac.ServerAddr = server;
  ac.Integrity = integrity;
  ac.Nonce = nonce.text;
  ac.Username = username_;
  ac.Realm = realm_;
  ac.Lifetime = lifetime.duration;
  ac.Net = net_;
  ac.Log = log_;
  ac.PermissionRefreshInterval = permission_refresh_interval_;
  ac.Clock = clock_;
  return ac;
}

void Client::OnDeallocated(const base::net::AddrPort& relayed) {
  std::unique_lock lk(mutex_);
  // A connection dropped without Close says so from its destructor, perhaps after a new
  // allocation took its place: only the allocation named is forgotten.
  if (relayed == relayed_addr_) relayed_conn_.reset();
  auto tcp = tcp_allocation_.lock();
  if (!tcp || tcp->allocation()->RelayedAddr() == relayed) tcp_allocation_.reset();
}

std::shared_ptr<Allocation> Allocation::New(const AllocationConfig& config) {
  std::shared_ptr<Allocation> a(new Allocation());
  a->client_ = config.Client;
  a->relayed_addr_ = config.RelayedAddr;
  a->server_addr_ = config.ServerAddr;
  a->integrity_ = config.Integrity;
  a->username_ = config.Username;
  a->realm_ = config.Realm;
  a->net_ = config.Net;
  a->clock_ = config.Clock ? config.Clock : &base::RealClock();
  a->log_ = config.Log;
  a->nonce_ = config.Nonce;
  a->lifetime_ = config.Lifetime;
  std::weak_ptr<Allocation> weak = a;
  auto handler = [weak](int id) {
    if (auto self = weak.lock()) self->onRefreshTimers(id);
  };
  a->refresh_alloc_timer_ = std::make_unique<PeriodicTimer>(
      timerIDRefreshAlloc, config.Lifetime / 2, handler, *a->clock_);
  const base::Duration perms = config.PermissionRefreshInterval > base::Duration::zero()
                                   ? config.PermissionRefreshInterval
                                   : defaultPermRefreshInterval;
  a->refresh_perms_timer_ =
      std::make_unique<PeriodicTimer>(timerIDRefreshPerms, perms, handler, *a->clock_);
  return a;
}

Allocation::~Allocation() { stopRefreshTimers(true); }

void Allocation::startRefreshTimers() {
  // A lifetime under two seconds gives no period to refresh at.
  if (refresh_alloc_timer_->interval() > base::Duration::zero()) {
    (void)refresh_alloc_timer_->Start();
  }
  (void)refresh_perms_timer_->Start();
}

void Allocation::stopRefreshTimers(bool wait) {
  for (auto* t : {refresh_alloc_timer_.get(), refresh_perms_timer_.get()}) {
    if (wait) {
      t->Stop();
    } else {
      t->Cancel();
    }
  }
}

Error Allocation::release() { return refreshAllocation(base::Duration::zero(), true); }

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
  stun::Message req;
  if (Error err = stun::Build(req, stun::kTransactionID,
                              stun::MessageType{stun::Method::kRefresh, stun::Class::kRequest},
                              proto::Lifetime{lifetime}, stun::Username(username_),
                              stun::Realm(realm_), stun::Nonce(Nonce()), integrity_,
                              stun::kFingerprint)) {
    return base::Errorf("%w: %s", errFailedToBuildRefreshRequest, err.Message());
  }
  log_.Debugf("Send refresh request (dontWait=%v)", dont_wait);
  auto res = client_->PerformTransaction(req, server_addr_, dont_wait);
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
  if (id == timerIDRefreshAlloc) {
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
  } else if (id == timerIDRefreshPerms) {
    Error err;
    for (int i = 0; i < maxRetryAttempts; ++i) {
      err = refreshPermissions();
      if (!base::Is(err, errTryAgain)) break;
    }
    if (err) {
      log_.Warnf("Failed to refresh permissions: %s", err);
      stopRefreshingIfFinal(err);
    }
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
  // Runs on one timer's task and may meet the other timer's handler doing the same: neither
  // waits for the other.
  stopRefreshTimers(false);
}

}  // namespace vantrel::turn
