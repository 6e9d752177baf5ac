#include "netstack/driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/io.h"
#include "base/syscall_error.h"

namespace vantrel::netstack {

namespace {

// The largest IP packet a device hands over.
constexpr size_t kMaxPacket = 65535;
// A packet this small is copied out of the big block it was read into, so that a datagram
// waiting in a queue, or a burst of ACKs, holds small blocks only.
constexpr size_t kSmallPacket = 2048 - 64;

base::Error StoppedError() { return base::net::kErrClosed; }

// The driver whose packets this thread is writing now, if any.
thread_local const Driver* flushing_here = nullptr;

std::chrono::steady_clock::time_point Steady(base::Time t) {
  return base::internal::SteadyDeadline(t);
}

bool Passed(base::Time deadline) {
  return !deadline.IsZero() && Steady(deadline) <= std::chrono::steady_clock::now();
}

// Waits on cv until notified or the deadline (none when zero); false once the deadline passed.
bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& l, base::Time deadline) {
  if (deadline.IsZero()) {
    cv.wait(l);
    return true;
  }
  if (Passed(deadline)) return false;
  cv.wait_until(l, Steady(deadline));
  return true;
}

base::net::Addr AddrOf(const char* network, const Endpoint& e) { return {network, e.String()}; }

}  // namespace

// --- Driver ---

Driver::Driver(Key, std::shared_ptr<PacketDevice> dev, DriverOptions opts)
    : dev_(std::move(dev)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      stack_(opts_.stack) {}

Driver::~Driver() {
  if (timer_) timer_->Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Result<std::shared_ptr<Driver>> Driver::Start(std::shared_ptr<PacketDevice> dev,
                                                    DriverOptions opts) {
  if (opts.batch == 0) opts.batch = 1;
  opts.stack.offloads = dev->EnableOffloads(opts.offloads);
  if (!opts.stack.offloads.csum) opts.stack.offloads.tso = false;  // segments need it
  auto d = std::make_shared<Driver>(Key{}, std::move(dev), std::move(opts));
  d->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wake_fd_ < 0) return base::Fail(base::Errorf("netstack: eventfd: %w", base::Errno(errno)));
  // A chunk's room past the longest packet: a receive buffer that takes a long segment's bytes
  // in place maps its last slot onto the block past the segment's end.
  d->big_ = base::PacketPool::Make(kMaxPacket + ChunkPool::kChunk, 0, 2 * d->opts_.batch);
  d->small_ = base::PacketPool::Make(kSmallPacket, 0, 1024);
  Driver* raw = d.get();
  d->stack_.SetUDPHandler([raw](const UDPRequest& r) {
    // On the loop, inside Input: the datagram is kept for the owner's batch.
    auto it = std::find_if(raw->arrivals_.begin(), raw->arrivals_.end(),
                           [&](const Pending& p) { return p.tuple == r.tuple; });
    if (it == raw->arrivals_.end()) {
      raw->arrivals_.push_back({r.tuple, {}});
      it = std::prev(raw->arrivals_.end());
    }
    it->datagrams.push_back(std::move(*r.packet));
  });
  std::weak_ptr<Driver> weak = d;
  d->timer_ = d->clock_.AfterFunc(std::chrono::hours(1), [weak] {
    if (auto self = weak.lock()) self->Kick();
  });
  d->timer_->Stop();
  d->loop_ = base::Go("netstack driver", [d] { d->Loop(); });
  return d;
}

void Driver::Kick() {
  if (kick_pending_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Driver::KickIfNeededLocked() {
  if (stack_.HasOutput()) return Kick();
  KickForTimerLocked();
}

void Driver::KickForTimerLocked() {
  // A timer that already fired arms nothing: the loop sets the new one.
  auto next = stack_.NextWake();
  if (next && (!armed_ || *next < *armed_ || *armed_ <= clock_.Now())) Kick();
}

bool Driver::Flush(bool wait) {
  // A call made from inside a write on this thread (the write error's callback) leaves its
  // packets to the loop.
  if (flushing_here == this) {
    Kick();
    return true;
  }
  std::unique_lock f(flush_mu_, std::defer_lock);
  if (wait) {
    f.lock();
  } else if (!f.try_lock()) {
    // Another thread is writing: it or the loop takes these packets after its own.
    Kick();
    return true;
  }
  flushing_here = this;
  struct Unmark {
    ~Unmark() { flushing_here = nullptr; }
  } unmark;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    // After Stop the stack's last packets are its to write.
    if (stopped_) return false;
    stack_.TakeOutput(flush_out_, opts_.stack.out_queue, &flush_meta_);
    more = stack_.HasOutput();
    // Connections that were held back and sent now may have set an earlier timer.
    KickForTimerLocked();
  }
  for (size_t i = 0; i < flush_out_.size(); i++) {
    auto w = dev_->Write(flush_out_[i].bytes(), flush_meta_[i]);
    if (w) {
      write_failing_ = false;
      continue;
    }
    const uint64_t failed = write_failures_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!write_failing_ && opts_.on_write_error) {
      opts_.on_write_error(base::Errorf("netstack: writing packets: %w", w.error()), failed);
    }
    write_failing_ = true;
  }
  flush_out_.clear();
  flush_meta_.clear();
  return more;
}

void Driver::FlushHere() {
  if (Flush(false)) Kick();
}

void Driver::WriteOutHere(std::unique_lock<std::mutex>& l) {
  KickForTimerLocked();
  const bool out = stack_.HasOutput();
  l.unlock();
  if (out) FlushHere();
}

void Driver::Loop() {
  const size_t batch = opts_.batch;
  std::vector<base::PacketBuffer> in;
  std::vector<PacketMeta> in_meta;
  std::vector<Event> events;
  std::vector<TCPRequest> requests;
  std::vector<UDPArrival> arrivals;
  std::vector<std::span<const uint8_t>> views;
  std::vector<Notice> notices;
  in.reserve(batch);
  base::PacketBuffer spare;
  base::Error dev_err;
  loop_thread_.store(std::this_thread::get_id());
  for (;;) {
    if (kick_pending_.exchange(false, std::memory_order_acq_rel)) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    // Every packet that waits, up to a batch.
    while (in.size() < batch) {
      if (!spare) spare = big_->Get();
      PacketMeta meta;
      auto r = dev_->ReadNoWait(spare.Space().first(kMaxPacket), meta);
      if (!r) {
        dev_err = base::Errorf("netstack: reading packets: %w", r.error());
        break;
      }
      if (*r == 0) break;
      if (*r <= kSmallPacket) {
        base::PacketBuffer s = small_->Get();
        std::memcpy(s.Append(*r).data(), spare.data(), *r);
        in.push_back(std::move(s));
      } else {
        spare.SetSize(*r);
        in.push_back(std::move(spare));
      }
      in_meta.push_back(meta);
    }
    const bool more_in = in.size() == batch;
    bool has_out = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || closing_) break;
      const base::Time now = clock_.Now();
      stack_.Advance(now);
      if (!in.empty()) stack_.Input(in, now, in_meta);
      events.clear();
      stack_.TakeEvents(events);
      Dispatch(events, requests, notices);
      has_out = stack_.HasOutput();
      if (auto next = stack_.NextWake(); next && (!armed_ || *armed_ <= now || *next < *armed_)) {
        armed_ = next;
        timer_->Reset(*next - now);
      }
    }
    in.clear();
    in_meta.clear();
    for (const Notice& n : notices) (*n)();
    notices.clear();
    // Only with packets to write: an idle turn leaves the writer lock to the endpoints.
    const bool more_out = has_out && Flush(true);
    for (const TCPRequest& r : requests) {
      if (opts_.on_request) {
        opts_.on_request(r);
      } else {
        (void)Refuse(r.id);
      }
    }
    requests.clear();
    if (!arrivals_.empty()) {
      if (opts_.on_udp) {
        views.clear();
        for (auto& p : arrivals_) {
          for (auto& b : p.datagrams) views.push_back(b.bytes());
        }
        size_t at = 0;
        for (auto& p : arrivals_) {
          arrivals.push_back({p.tuple, std::span(views).subspan(at, p.datagrams.size())});
          at += p.datagrams.size();
        }
        opts_.on_udp(arrivals);
        arrivals.clear();
      }
      arrivals_.clear();
    }
    if (dev_err) break;
    if (more_in || more_out || kick_pending_.load(std::memory_order_acquire)) continue;
    if (base::Error e = dev_->WaitReadable(wake_fd_)) {
      dev_err = base::Errorf("netstack: waiting for packets: %w", e);
      break;
    }
  }
  Stop(std::move(dev_err));
}

void Driver::Dispatch(const std::vector<Event>& events, std::vector<TCPRequest>& requests,
                      std::vector<Notice>& notices) {
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::kRequest:
        if (auto r = stack_.GetRequest(e.id)) {
          requests.push_back({r->id, r->tuple});
          told_.insert(r->id);
        }
        break;
      case Event::kConn: {
        auto it = tcp_.find(e.id);
        if (it == tcp_.end()) break;
        if (e.what & (kEventReadable | kEventClosed | kEventConnected)) {
          it->second->readable_.notify_all();
        }
        if (e.what & (kEventWritable | kEventClosed | kEventConnected)) {
          it->second->writable_.notify_all();
        }
        if (it->second->notice_) notices.push_back(it->second->notice_);
        break;
      }
      case Event::kUDP: {
        auto it = udp_.find(e.id);
        if (it == udp_.end()) break;
        it->second->readable_.notify_all();
        if (it->second->notice_) notices.push_back(it->second->notice_);
        break;
      }
    }
  }
}

void Driver::Stop(base::Error why) {
  std::vector<base::PacketBuffer> out;
  std::vector<PacketMeta> out_meta;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) err_ = std::move(why);
    stopped_ = true;
    // The programs learn at once that their connections are gone, and so do the owners.
    for (auto& [id, c] : tcp_) {
      stack_.Abort(id);
      c->readable_.notify_all();
      c->writable_.notify_all();
      if (c->notice_) notices.push_back(c->notice_);
    }
    tcp_.clear();
    for (auto& [id, c] : udp_) {
      stack_.CloseUDP(id);
      c->readable_.notify_all();
      if (c->notice_) notices.push_back(c->notice_);
    }
    udp_.clear();
    for (RequestID id : told_) (void)stack_.Refuse(id);
    told_.clear();
    stack_.TakeOutput(out, SIZE_MAX, &out_meta);
  }
  {
    // A writer on an endpoint's thread finishes first, and none writes after (stopped_): the
    // resets go out after everything sent before them, and nothing reaches the device once the
    // loop has ended.
    std::lock_guard flushing(flush_mu_);
    if (!err_) {
      for (size_t i = 0; i < out.size(); i++) {
        if (!dev_->Write(out[i].bytes(), out_meta[i])) break;
      }
    }
  }
  timer_->Stop();
  for (const Notice& n : notices) (*n)();
  dead_.Raise();
  if (opts_.on_stop) opts_.on_stop(Err());
}

void Driver::SetNotice(Notice& slot, const bool& closed, std::function<void()> fn) {
  Notice n = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  {
    std::lock_guard lock(mu_);
    // A closed endpoint keeps none: nothing would ever take it away again.
    slot = closed ? nullptr : n;
  }
  // Whatever happened before the notice was set is told now.
  if (n) (*n)();
}

void Driver::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  Kick();
  // From a callback of the loop's own the loop ends once the callback returns.
  if (loop_thread_.load() != std::this_thread::get_id()) loop_.Join();
}

base::Error Driver::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Result<std::shared_ptr<TCPConn>> Driver::Accept(RequestID id) {
  std::lock_guard lock(mu_);
  if (stopped_) return base::Fail(StoppedError());
  told_.erase(id);
  auto r = stack_.Accept(id);
  KickIfNeededLocked();
  if (!r) return base::Fail(r.error());
  auto info = stack_.Info(*r);
  auto c = std::make_shared<TCPConn>(TCPConn::Key{}, shared_from_this(), *r, info->tuple);
  tcp_.emplace(*r, c.get());
  return c;
}

base::Error Driver::Refuse(RequestID id) {
  std::lock_guard lock(mu_);
  if (stopped_) return StoppedError();
  told_.erase(id);
  base::Error e = stack_.Refuse(id);
  KickIfNeededLocked();
  return e;
}

base::Result<std::shared_ptr<UDPConn>> Driver::OpenUDP(const UDPArrival& arrival) {
  std::lock_guard lock(mu_);
  if (stopped_) return base::Fail(StoppedError());
  auto id = stack_.OpenUDP(arrival.tuple);
  if (!id) return base::Fail(id.error());
  auto c = std::make_shared<UDPConn>(UDPConn::Key{}, shared_from_this(), *id, arrival.tuple);
  auto it = std::find_if(arrivals_.begin(), arrivals_.end(),
                         [&](const Pending& p) { return p.tuple == arrival.tuple; });
  if (it != arrivals_.end()) {
    for (auto& b : it->datagrams) c->first_.push_back(std::move(b));
    it->datagrams.clear();
  }
  udp_.emplace(*id, c.get());
  return c;
}

void Driver::SendUDP(std::span<const UDPSend> datagrams) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const UDPSend& d : datagrams) (void)stack_.SendUDP(d.tuple, d.payload);
  KickIfNeededLocked();
}

DriverUsage Driver::Usage() const {
  std::lock_guard lock(mu_);
  DriverUsage u;
  u.stack = stack_.usage();
  u.tcp_endpoints = tcp_.size();
  u.udp_endpoints = udp_.size();
  u.requests = told_.size();
  return u;
}

Stats Driver::StackStats() const {
  std::lock_guard lock(mu_);
  return stack_.stats();
}

// --- TCP endpoints ---

base::Result<size_t> Driver::TCPRead(TCPConn& c, std::span<uint8_t> p, bool wait) {
  std::unique_lock l(mu_);
  for (;;) {
    if (c.closed_ || stopped_) return base::Fail(StoppedError());
    auto r = stack_.Read(c.id_, p);
    if (!r) return r;
    if (*r > 0 || p.empty()) {
      // The window it opened may be worth telling the program: this thread writes that
      // itself rather than wake the loop for it.
      WriteOutHere(l);
      return r;
    }
    if (!wait) return base::Fail(ErrWouldBlock);
    if (!WaitOn(c.readable_, l, c.read_deadline_)) {
      return base::Fail(base::net::kErrDeadlineExceeded);
    }
  }
}

base::Error Driver::TCPWrite(TCPConn& c, std::span<const uint8_t> p) {
  std::unique_lock l(mu_);
  while (!p.empty()) {
    if (c.closed_ || stopped_) return StoppedError();
    auto r = stack_.Write(c.id_, p);
    if (!r) return r.error();
    if (*r > 0) {
      // The segments this made go out from this thread, without a wake of the loop between.
      p = p.subspan(*r);
      WriteOutHere(l);
      l.lock();
      continue;
    }
    if (!WaitOn(c.writable_, l, c.write_deadline_)) return base::net::kErrDeadlineExceeded;
  }
  return {};
}

base::Result<size_t> Driver::TCPReadInPlace(TCPConn& c, size_t max, const TCPConn::InPlace& fn,
                                            bool wait) {
  std::unique_lock l(mu_);
  for (;;) {
    if (c.closed_ || stopped_) return base::Fail(StoppedError());
    auto r = stack_.LendRead(c.id_, max, c.read_loan_);
    if (!r) return r;
    if (*r > 0) {
      // The window update the loan may owe goes out first.
      WriteOutHere(l);
      auto give_back = [&](size_t taken) {
        l.lock();
        stack_.ReturnRead(c.id_, c.read_loan_, taken);
        // A second reader may have found the bytes lent and waited.
        c.readable_.notify_all();
        WriteOutHere(l);
      };
      base::Result<size_t> took;
      try {
        took = fn(c.read_loan_.runs);
      } catch (...) {
        // The loan goes back untouched; the owner meets the throw.
        give_back(0);
        throw;
      }
      give_back(took ? *took : 0);
      return took;
    }
    if (max == 0) return size_t{0};
    if (!wait) return base::Fail(ErrWouldBlock);
    if (!WaitOn(c.readable_, l, c.read_deadline_)) {
      return base::Fail(base::net::kErrDeadlineExceeded);
    }
  }
}

base::Result<size_t> Driver::TCPWriteNoWait(TCPConn& c,
                                            std::span<const std::span<const uint8_t>> p) {
  std::unique_lock l(mu_);
  if (c.closed_ || stopped_) return base::Fail(StoppedError());
  auto r = stack_.Write(c.id_, p);
  if (!r || *r == 0) return r;
  WriteOutHere(l);
  return r;
}

void Driver::TCPClose(TCPConn& c, bool reset) {
  std::lock_guard lock(mu_);
  if (c.closed_) return;
  c.closed_ = true;
  c.notice_ = nullptr;
  c.readable_.notify_all();
  c.writable_.notify_all();
  if (stopped_) return;
  tcp_.erase(c.id_);
  if (reset) {
    stack_.Abort(c.id_);
  } else {
    stack_.Close(c.id_);
  }
  KickIfNeededLocked();
}

TCPConn::TCPConn(Key, std::shared_ptr<Driver> d, ConnID id, const Tuple& t)
    : d_(std::move(d)), id_(id), tuple_(t) {}

TCPConn::~TCPConn() { d_->TCPClose(*this); }

base::Result<size_t> TCPConn::DoRead(std::span<uint8_t> p) { return d_->TCPRead(*this, p); }

base::Error TCPConn::DoWrite(std::span<const uint8_t> p) { return d_->TCPWrite(*this, p); }

void TCPConn::OnReady(std::function<void()> fn) { d_->SetNotice(notice_, closed_, std::move(fn)); }

base::Result<size_t> TCPConn::ReadNoWait(std::span<uint8_t> p) {
  return d_->TCPRead(*this, p, false);
}

base::Result<size_t> TCPConn::ReadInPlace(size_t max, const InPlace& fn) {
  return d_->TCPReadInPlace(*this, max, fn);
}

base::Result<size_t> TCPConn::ReadInPlaceNoWait(size_t max, const InPlace& fn) {
  return d_->TCPReadInPlace(*this, max, fn, false);
}

base::Result<size_t> TCPConn::WriteNoWait(std::span<const uint8_t> p) {
  return d_->TCPWriteNoWait(*this, std::span<const std::span<const uint8_t>>(&p, 1));
}

base::Result<size_t> TCPConn::WriteNoWait(std::span<const std::span<const uint8_t>> p) {
  return d_->TCPWriteNoWait(*this, p);
}

base::Error TCPConn::Close() {
  std::unique_lock l(d_->mu_);
  if (closed_) return base::net::kErrClosed;
  l.unlock();
  d_->TCPClose(*this);
  return {};
}

base::Error TCPConn::Abort() {
  std::unique_lock l(d_->mu_);
  if (closed_) return base::net::kErrClosed;
  l.unlock();
  d_->TCPClose(*this, true);
  return {};
}

base::Error TCPConn::CloseWrite() {
  std::lock_guard lock(d_->mu_);
  if (closed_ || d_->stopped_) return base::net::kErrClosed;
  base::Error e = d_->stack_.CloseWrite(id_);
  d_->KickIfNeededLocked();
  return e;
}

base::Error TCPConn::SetDeadline(base::Time t) {
  std::lock_guard lock(d_->mu_);
  read_deadline_ = write_deadline_ = t;
  readable_.notify_all();
  writable_.notify_all();
  return {};
}

base::Error TCPConn::SetReadDeadline(base::Time t) {
  std::lock_guard lock(d_->mu_);
  read_deadline_ = t;
  readable_.notify_all();
  return {};
}

base::Error TCPConn::SetWriteDeadline(base::Time t) {
  std::lock_guard lock(d_->mu_);
  write_deadline_ = t;
  writable_.notify_all();
  return {};
}

base::net::Addr TCPConn::LocalAddr() const { return AddrOf("tcp", tuple_.local); }
base::net::Addr TCPConn::RemoteAddr() const { return AddrOf("tcp", tuple_.remote); }

std::optional<ConnInfo> TCPConn::Info() const {
  std::lock_guard lock(d_->mu_);
  if (closed_ || d_->stopped_) return std::nullopt;
  return d_->stack_.Info(id_);
}

// --- UDP endpoints ---

base::Result<size_t> Driver::UDPRead(UDPConn& c, std::span<uint8_t> p, bool wait) {
  std::unique_lock l(mu_);
  for (;;) {
    if (c.closed_ || stopped_) return base::Fail(StoppedError());
    base::PacketBuffer b;
    if (!c.first_.empty()) {
      b = std::move(c.first_.front());
      c.first_.pop_front();
    } else if (auto d = stack_.ReadUDP(c.id_)) {
      b = std::move(d->payload);
    }
    if (b) {
      l.unlock();
      if (b.size() > p.size()) return base::Fail(base::net::kErrTruncated);
      if (!b.empty()) std::memcpy(p.data(), b.data(), b.size());
      return b.size();
    }
    if (!wait) return base::Fail(ErrWouldBlock);
    if (!WaitOn(c.readable_, l, c.read_deadline_)) {
      return base::Fail(base::net::kErrDeadlineExceeded);
    }
  }
}

base::Error Driver::UDPWrite(UDPConn& c, std::span<const uint8_t> p) {
  std::lock_guard lock(mu_);
  if (c.closed_ || stopped_) return StoppedError();
  base::Error e = stack_.WriteUDP(c.id_, p);
  KickIfNeededLocked();
  return e;
}

void Driver::UDPClose(UDPConn& c) {
  std::deque<base::PacketBuffer> first;
  std::lock_guard lock(mu_);
  if (c.closed_) return;
  c.closed_ = true;
  c.notice_ = nullptr;
  c.readable_.notify_all();
  first.swap(c.first_);
  if (stopped_) return;
  udp_.erase(c.id_);
  stack_.CloseUDP(c.id_);
}

UDPConn::UDPConn(Key, std::shared_ptr<Driver> d, UDPID id, const Tuple& t)
    : d_(std::move(d)), id_(id), tuple_(t) {}

UDPConn::~UDPConn() { d_->UDPClose(*this); }

base::Result<size_t> UDPConn::DoRead(std::span<uint8_t> p) { return d_->UDPRead(*this, p); }

base::Error UDPConn::DoWrite(std::span<const uint8_t> p) { return d_->UDPWrite(*this, p); }

void UDPConn::OnReady(std::function<void()> fn) { d_->SetNotice(notice_, closed_, std::move(fn)); }

base::Result<size_t> UDPConn::ReadNoWait(std::span<uint8_t> p) {
  return d_->UDPRead(*this, p, false);
}

base::Error UDPConn::Close() {
  std::unique_lock l(d_->mu_);
  if (closed_) return base::net::kErrClosed;
  l.unlock();
  d_->UDPClose(*this);
  return {};
}

base::Error UDPConn::CloseWrite() {
  return base::NewError("netstack: a datagram flow has no sending side to shut");
}

base::Error UDPConn::SetDeadline(base::Time t) { return SetReadDeadline(t); }

base::Error UDPConn::SetReadDeadline(base::Time t) {
  std::lock_guard lock(d_->mu_);
  read_deadline_ = t;
  readable_.notify_all();
  return {};
}

// A datagram is queued or dropped at once: writes never wait.
base::Error UDPConn::SetWriteDeadline(base::Time) { return {}; }

base::net::Addr UDPConn::LocalAddr() const { return AddrOf("udp", tuple_.local); }
base::net::Addr UDPConn::RemoteAddr() const { return AddrOf("udp", tuple_.remote); }

}  // namespace vantrel::netstack
