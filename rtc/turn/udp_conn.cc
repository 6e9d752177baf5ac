#include "rtc/turn/udp_conn.h"

#include <cstring>

#include "base/format.h"
#include "base/task.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/tcp_allocation.h"

namespace vantrel::turn {

// --- Bindings ----------------------------------------------------------------------------------

base::Time Binding::refreshedAt() const {
  std::shared_lock lk(mutex_);
  return refreshed_at_;
}

void Binding::setRefreshedAt(base::Time t) {
  std::unique_lock lk(mutex_);
  refreshed_at_ = t;
}

std::shared_ptr<Binding> BindingManager::create(const base::net::AddrPort& addr, base::Time now) {
  std::unique_lock lk(mutex_);
  // A number still bound on the server must not be given to another peer, and bindings live as
  // long as the allocation: past the last number there is none to give.
  if (next_ > last_) return nullptr;
  auto b = std::make_shared<Binding>(static_cast<uint16_t>(next_), addr, now);
  ++next_;
  chan_map_[b->number()] = b;
  addr_map_[addr] = b;
  return b;
}

std::shared_ptr<Binding> BindingManager::findByAddr(const base::net::AddrPort& addr) const {
  std::shared_lock lk(mutex_);
  auto it = addr_map_.find(addr);
  return it == addr_map_.end() ? nullptr : it->second;
}

std::shared_ptr<Binding> BindingManager::findByNumber(uint16_t number) const {
  std::shared_lock lk(mutex_);
  auto it = chan_map_.find(number);
  return it == chan_map_.end() ? nullptr : it->second;
}

size_t BindingManager::size() const {
  std::shared_lock lk(mutex_);
  return chan_map_.size();
}

std::vector<std::shared_ptr<Binding>> BindingManager::all() const {
  std::shared_lock lk(mutex_);
  std::vector<std::shared_ptr<Binding>> out;
  out.reserve(chan_map_.size());
  for (const auto& [n, b] : chan_map_) out.push_back(b);
  return out;
}

// --- Connection --------------------------------------------------------------------------------

UDPConn::UDPConn(const AllocationConfig& config, uint16_t last_channel)
    : alloc_(Allocation::New(config)),
      binding_mgr_(minChannelNumber, last_channel),
      ring_(maxReadQueueSize) {
  if (config.BindingRefreshInterval > base::Duration::zero()) {
    binding_refresh_interval_ = config.BindingRefreshInterval;
  }
}

std::shared_ptr<UDPConn> UDPConn::NewUDPConn(const AllocationConfig& config,
                                             uint16_t last_channel) {
  std::shared_ptr<UDPConn> c(new UDPConn(config, last_channel));
  const base::Logger& log = c->alloc_->log();
  log.Debugf("Initial lifetime: %d seconds",
             std::chrono::duration_cast<std::chrono::seconds>(config.Lifetime).count());
  std::weak_ptr<UDPConn> weak = c;
  c->check_bindings_timer_ = std::make_unique<PeriodicTimer>(
      timerIDCheckBindings,
      config.BindingCheckInterval > base::Duration::zero() ? config.BindingCheckInterval
                                                           : defaultBindingCheckInterval,
      [weak](int) {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& b : self->binding_mgr_.all()) self->maybeBind(b);
      },
      c->alloc_->clock());
  c->alloc_->startRefreshTimers();
  log.Debugf("Started refresh allocation timer");
  log.Debugf("Started refresh permission timer");
  (void)c->check_bindings_timer_->Start();
  log.Debugf("Started check bindings timer");
  return c;
}

UDPConn::~UDPConn() {
  // An owner that drops the connection without closing it still releases the allocation.
  if (!close_ch_.Raised()) (void)Close();
  std::lock_guard lk(read_mu_);
  if (read_timer_) read_timer_->Stop();
}

base::net::Addr UDPConn::LocalAddr() const {
  return {"udp", alloc_->RelayedAddr().String()};
}

Error UDPConn::opError(std::string_view op, const Error& cause) const {
  return base::MakeError<OpError>(std::string(op), "udp", alloc_->RelayedAddr().String(), cause);
}

void UDPConn::HandleInbound(std::span<const uint8_t> data, const base::net::AddrPort& from) {
  std::function<void()> ready;
  bool full = false;
  {
    std::lock_guard lk(read_mu_);
    full = count_ == ring_.size();
    if (!full) {
      Inbound& slot = ring_[(head_ + count_) % ring_.size()];
      slot.data.assign(data.begin(), data.end());
      slot.from = from;
      ++count_;
      read_cv_.notify_one();
      ready = takeOnReadable();
    }
  }
  if (full) alloc_->log().Warnf("Receive buffer full");
  if (ready) ready();
}

std::function<void()> UDPConn::takeOnReadable() {
  on_readable_id_ = 0;
  return std::exchange(on_readable_, nullptr);
}

bool UDPConn::WaitReadable(base::Duration d) {
  std::unique_lock lk(read_mu_);
  return read_cv_.wait_for(lk, d, [&] { return count_ > 0 || close_ch_.Raised(); });
}

namespace {
// Ends an OnReadable: whether the callback was still armed.
class ReadableWatch final : public base::net::ConnWatcher::Watch {
 public:
  explicit ReadableWatch(std::function<bool()> cancel) : cancel_(std::move(cancel)) {}
  ~ReadableWatch() override { Cancel(); }
  bool Cancel() override {
    auto c = std::exchange(cancel_, nullptr);
    return c && c();
  }

 private:
  std::function<bool()> cancel_;
};
}  // namespace

std::shared_ptr<base::net::ConnWatcher::Watch> UDPConn::OnReadable(std::function<void()> fn) {
  std::lock_guard lk(read_mu_);
  if (count_ > 0 || close_ch_.Raised()) return nullptr;
  static std::atomic<uint64_t> next_id{1};
  const uint64_t id = next_id.fetch_add(1);
  on_readable_ = std::move(fn);
  on_readable_id_ = id;
  std::weak_ptr<UDPConn> weak = weak_from_this();
  return std::make_shared<ReadableWatch>([weak, id] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lk(self->read_mu_);
    if (self->on_readable_id_ != id) return false;
    self->takeOnReadable();
    return true;
  });
}

Error UDPConn::waitReadable(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (close_ch_.Raised()) return opError("read", base::net::kErrClosed);
    if (count_ > 0) return {};
    if (deadline_fired_) {
      deadline_fired_ = false;
      return opError("read", base::net::kErrDeadlineExceeded);
    }
    read_cv_.wait(lk);
  }
}

base::Result<base::net::PacketConn::Packet> UDPConn::ReadFrom(std::span<uint8_t> p) {
  std::unique_lock lk(read_mu_);
  if (Error err = waitReadable(lk)) return base::Fail(err);
  Inbound& slot = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  if (slot.data.size() > p.size()) {
    // The datagram is lost, as a socket loses the tail of one too long for the buffer.
    return base::Fail(base::Wrap("short buffer", {errShortBuffer, base::net::kErrTruncated}));
  }
  if (!slot.data.empty()) std::memcpy(p.data(), slot.data.data(), slot.data.size());
  Packet pk;
  pk.n = slot.data.size();
  pk.from = slot.from;
  return pk;
}

base::Result<size_t> UDPConn::ReadBatch(std::span<Message> msgs) {
  if (msgs.empty()) return 0;
  std::unique_lock lk(read_mu_);
  if (Error err = waitReadable(lk)) return base::Fail(err);
  size_t n = 0;
  for (; n < msgs.size() && count_ > 0; ++n) {
    Inbound& slot = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    Message& m = msgs[n];
    const size_t len = std::min(slot.data.size(), m.buf.size());
    if (len > 0) std::memcpy(m.buf.data(), slot.data.data(), len);
    m.n = len;
    m.truncated = len < slot.data.size();
    m.addr = slot.from;
    m.local = base::net::IP();
    m.ifindex = 0;
    m.segment_size = 0;
  }
  return n;
}

Error UDPConn::SetReadDeadline(base::Time t) {
  std::lock_guard lk(read_mu_);
  if (read_timer_) read_timer_->Stop();
  read_timer_.reset();
  deadline_fired_ = false;
  // A timer of an earlier deadline may be firing already: only the latest one counts.
  const uint64_t gen = ++deadline_gen_;
  if (t == base::Time{}) return {};
  std::weak_ptr<UDPConn> weak = weak_from_this();
  read_timer_ = alloc_->clock().AfterFunc(alloc_->clock().Until(t), [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->read_mu_);
    if (self->deadline_gen_ != gen) return;
    self->deadline_fired_ = true;
    self->read_cv_.notify_all();
  });
  return {};
}

Error UDPConn::WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) {
  if (close_ch_.Raised()) return opError("write", base::net::kErrClosed);

  // Most writes find their permission filed: only a new peer IP takes the map's write lock.
  auto perm = alloc_->permMap().find(to);
  if (!perm) perm = alloc_->permMap().findOrInsert(to);
  if (perm->state() != permState::permStatePermitted) {
    // A new peer's permission is asked for in the background while its first datagrams wait on
    // it, so that the server does not drop them. The writer goes on at once: an ICE agent writes
    // its checks from its one loop, and checks to every other pair must not wait for this
    // peer's round trip to the server. Past permissionWait the held datagrams go regardless.
    if (perm->begin()) {
      std::weak_ptr<UDPConn> weak = weak_from_this();
      auto wait = alloc_->clock().AfterFunc(permissionWait, [weak, perm] {
        if (auto self = weak.lock()) self->sendHeld(perm->release());
      });
      base::Go("turn-permit", [self = shared_from_this(), perm, to, wait] {
        self->permitInBackground(perm, to);
        wait->Stop();
      });
    }
    if (perm->hold(p, to)) return {};
  }
  return send(p, to);
}

Error UDPConn::send(std::span<const uint8_t> p, const base::net::AddrPort& to) {
  auto b = binding_mgr_.findByAddr(to);
  if (!b) b = binding_mgr_.create(to, alloc_->clock().Now());
  if (b) {
    const bindingState st = b->state();
    if (st == bindingState::bindingStateReady || st == bindingState::bindingStateRefresh ||
        st == bindingState::bindingStateReadyUnknown) {
      if (Error err = sendChannelData(p, b->number())) return err;
      return {};
    }
    maybeBind(b);
  }
  return sendIndication(p, to);
}

void UDPConn::sendHeld(const std::vector<Permission::Held>& held) {
  for (const auto& h : held) {
    if (close_ch_.Raised()) return;
    if (Error err = send(h.data, h.to)) {
      alloc_->log().Debugf("Failed to send a datagram held for its permission to %s: %s", h.to,
                           err);
    }
  }
}

Error UDPConn::sendIndication(std::span<const uint8_t> p, const base::net::AddrPort& to) {
  stun::Message m;
  if (Error err = stun::Build(m, stun::kTransactionID,
                              stun::MessageType{stun::Method::kSend, stun::Class::kIndication},
                              proto::Data{p}, proto::PeerAddress{to}, stun::kFingerprint)) {
    return err;
  }
  return alloc_->client()->WriteTo(m.Raw(), alloc_->ServerAddr());
}

Error UDPConn::sendChannelData(std::span<const uint8_t> p, uint16_t number) {
  if (p.size() > 0xFFFF) return proto::kErrBadChannelDataLength;
  // One buffer per writing thread: a steady stream of writes allocates nothing.
  thread_local std::vector<uint8_t> buf;
  const size_t padded = (p.size() + proto::kChannelDataPadding - 1) /
                        proto::kChannelDataPadding * proto::kChannelDataPadding;
  buf.resize(proto::kChannelDataHeaderSize + padded);
  buf[0] = static_cast<uint8_t>(number >> 8);
  buf[1] = static_cast<uint8_t>(number);
  buf[2] = static_cast<uint8_t>(p.size() >> 8);
  buf[3] = static_cast<uint8_t>(p.size());
  if (!p.empty()) std::memcpy(buf.data() + proto::kChannelDataHeaderSize, p.data(), p.size());
  std::memset(buf.data() + proto::kChannelDataHeaderSize + p.size(), 0, padded - p.size());
  return alloc_->client()->WriteTo(buf, alloc_->ServerAddr());
}

void UDPConn::permitInBackground(const std::shared_ptr<Permission>& p,
                                 const base::net::AddrPort& addr) {
  const base::net::AddrPort one[] = {addr};
  Error err;
  for (int i = 0; i < maxRetryAttempts; ++i) {
    err = alloc_->CreatePermissions(one);
    if (!base::Is(err, errTryAgain)) break;
  }
  if (err) {
    alloc_->permMap().erase(addr, p);
    const auto dropped = p->release();
    alloc_->log().Debugf("Failed to create permission for %s (%d datagrams dropped): %s", addr,
                         dropped.size(), err);
  } else {
    p->setState(permState::permStatePermitted);
    sendHeld(p->release());
  }
  p->finish(err);
}

void UDPConn::maybeBind(const std::shared_ptr<Binding>& b) {
  // The allocation is released once closed: binding on it would only draw errors.
  if (close_ch_.Raised()) return;
  bindingState from;
  {
    std::lock_guard lk(b->muBind);
    from = b->state();
    switch (from) {
      case bindingState::bindingStateIdle:
      case bindingState::bindingStateUnknown:
        b->setState(bindingState::bindingStateRequest);
        break;
      case bindingState::bindingStateReadyUnknown:
        b->setState(bindingState::bindingStateRefresh);
        break;
      case bindingState::bindingStateReady:
        if (alloc_->clock().Since(b->refreshedAt()) <= binding_refresh_interval_) return;
        b->setState(bindingState::bindingStateRefresh);
        break;
      default:
        return;
    }
  }
  base::Go("turn-bind", [self = shared_from_this(), b, from] { self->bindChannel(b, from); });
}

void UDPConn::bindChannel(const std::shared_ptr<Binding>& b, bindingState from) {
  Error err;
  for (int i = 0; i < maxRetryAttempts; ++i) {
    err = bind(*b);
    if (!base::Is(err, errTryAgain)) break;
  }
  if (err) {
    handleBindChannelError(err, b, from);
    return;
  }
  b->setRefreshedAt(alloc_->clock().Now());
  b->setState(bindingState::bindingStateReady);
}

Error UDPConn::bind(const Binding& b) {
  stun::Message req;
  if (Error err = stun::Build(
          req, stun::kTransactionID,
          stun::MessageType{stun::Method::kChannelBind, stun::Class::kRequest},
          proto::PeerAddress{b.addr()}, proto::ChannelNumber{b.number()},
          stun::Username(alloc_->username()), stun::Realm(alloc_->realm()),
          stun::Nonce(alloc_->Nonce()), alloc_->integrity(), stun::kFingerprint)) {
    return err;
  }
  auto res = alloc_->client()->PerformTransaction(req, alloc_->ServerAddr(), false);
  if (!res) return base::Errorf("%w: %w", errChannelBindTransactionFailed, res.error());
  const stun::Message& m = res->Msg;
  if (m.Type().klass != stun::Class::kErrorResponse) {
    alloc_->log().Debugf("Channel binding successful: %s %d", b.addr(), b.number());
    return {};
  }
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(m)) {
    return base::Errorf("%w: unexpected response type %s", errCannotBindChannel, m.Type().String());
  }
  if (code.code == 400) {
    return base::Errorf("%w: %w: received error %d", errCannotBindChannel,
                        errChannelBindBadRequest, code.code);
  }
  if (code.code == stun::code::kStaleNonce) {
    alloc_->setNonceFromMsg(m);
    return errTryAgain;
  }
  return base::Errorf("%w: received error %d", errCannotBindChannel, code.code);
}

void UDPConn::handleBindChannelError(const Error& err, const std::shared_ptr<Binding>& b,
                                     bindingState from) {
  const base::Logger& log = alloc_->log();
  const bool was_bound = from == bindingState::bindingStateReady ||
                         from == bindingState::bindingStateReadyUnknown;
  const bool bad_request = base::Is(err, errChannelBindBadRequest);
  if (bad_request && was_bound) {
    // The server may still hold the channel: keep using it and let the next check try again.
    log.Warnf("ChannelBind returned 400 for saved binding %s on channel %d; keeping binding ready",
              b->addr(), b->number());
    b->setState(bindingState::bindingStateReady);
    return;
  }
  log.Warnf("Failed to bind channel %d: %s", b->number(), err);
  if (base::Is(err, errChannelBindTransactionFailed)) {
    b->setState(was_bound ? bindingState::bindingStateReadyUnknown
                          : bindingState::bindingStateUnknown);
    return;
  }
  b->setState(bindingState::bindingStateFailed);
  if (bad_request) {
    log.Warnf("ChannelBind rejected with 400 for %s on channel %d; closing TURN allocation",
              b->addr(), b->number());
    if (Error cerr = Close(); cerr && !base::Is(cerr, errAlreadyClosed)) {
      log.Warnf("Failed to close TURN allocation after ChannelBind 400: %s", cerr);
    }
  }
}

Error UDPConn::Close() {
  std::lock_guard lk(close_mutex_);
  // Stopping does not wait for a handler in the middle of a request (up to 7.8 s against a
  // silent server): the handler ends on its own once its request is answered or fails.
  alloc_->stopRefreshTimers(false);
  if (check_bindings_timer_) check_bindings_timer_->Cancel();
  if (close_ch_.Raised()) return errAlreadyClosed;
  close_ch_.Raise();
  std::function<void()> ready;
  {
    std::lock_guard rl(read_mu_);
    read_cv_.notify_all();
    ready = takeOnReadable();
  }
  if (ready) ready();
  alloc_->client()->OnDeallocated(alloc_->RelayedAddr());
  return alloc_->release();
}

}  // namespace vantrel::turn
