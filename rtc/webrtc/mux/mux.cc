#include "rtc/webrtc/mux/mux.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/format.h"
#include "base/io.h"
#include "base/task.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/packet_buffer.h"

namespace vantrel::webrtc::mux {

namespace {

// Packets one read of a batching connection takes at most.
constexpr size_t kReadBatch = 32;

}  // namespace

// --- Match functions ---------------------------------------------------------------------------

MatchFunc MatchRange(uint8_t lower, uint8_t upper) {
  return [lower, upper](std::span<const uint8_t> p) {
    return !p.empty() && p[0] >= lower && p[0] <= upper;
  };
}

bool MatchDTLS(std::span<const uint8_t> p) { return !p.empty() && p[0] >= 20 && p[0] <= 63; }

bool MatchSRTPOrSRTCP(std::span<const uint8_t> p) {
  return !p.empty() && p[0] >= 128 && p[0] <= 191;
}

bool isRTCP(std::span<const uint8_t> p) { return p.size() >= 4 && p[1] >= 192 && p[1] <= 223; }

bool MatchSRTP(std::span<const uint8_t> p) { return MatchSRTPOrSRTCP(p) && !isRTCP(p); }

bool MatchSRTCP(std::span<const uint8_t> p) { return MatchSRTPOrSRTCP(p) && isRTCP(p); }

// --- Buffer ------------------------------------------------------------------------------------

void Buffer::PushLocked(std::span<const uint8_t> p) {
  std::vector<uint8_t> v;
  if (!spare_.empty()) {
    v = std::move(spare_.back());
    spare_.pop_back();
  }
  v.assign(p.begin(), p.end());
  bytes_ += p.size();
  packets_.push_back(std::move(v));
}

base::Error Buffer::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (closed_) return base::kErrClosedPipe;
  if (bytes_ + p.size() > limit_) return ice::kErrBufferFull;
  PushLocked(p);
  cv_.notify_one();
  return {};
}

base::Error Buffer::WriteBatch(std::span<const std::span<const uint8_t>> pkts, size_t* dropped) {
  *dropped = 0;
  std::lock_guard lk(mu_);
  if (closed_) return base::kErrClosedPipe;
  bool any = false;
  for (const auto& p : pkts) {
    if (bytes_ + p.size() > limit_) {
      ++*dropped;
      continue;
    }
    PushLocked(p);
    any = true;
  }
  if (any) cv_.notify_one();
  return {};
}

base::Error Buffer::WaitLocked(std::unique_lock<std::mutex>& lk) {
  while (packets_.empty()) {
    if (closed_) return base::kEOF;
    if (deadline_ == base::Time{}) {
      cv_.wait(lk);
      continue;
    }
    auto until = base::internal::SteadyDeadline(deadline_);
    if (std::chrono::steady_clock::now() >= until) return base::net::kErrDeadlineExceeded;
    const uint64_t gen = deadline_gen_;
    cv_.wait_until(lk, until, [&] { return !packets_.empty() || closed_ || gen != deadline_gen_; });
  }
  return {};
}

void Buffer::RecycleLocked(std::vector<uint8_t> v) {
  bytes_ -= v.size();
  if (spare_.size() < 64) spare_.push_back(std::move(v));
}

base::Result<size_t> Buffer::Read(std::span<uint8_t> p, bool* truncated) {
  std::unique_lock lk(mu_);
  if (base::Error err = WaitLocked(lk)) return base::Fail(err);
  std::vector<uint8_t> v = std::move(packets_.front());
  packets_.pop_front();
  const size_t n = std::min(v.size(), p.size());
  const bool cut = n < v.size();
  if (n > 0) std::memcpy(p.data(), v.data(), n);
  RecycleLocked(std::move(v));
  if (truncated != nullptr) *truncated = cut;
  if (cut && truncated == nullptr) return base::Fail(ice::kErrShortBuffer);
  return n;
}

base::Result<size_t> Buffer::ReadBatch(std::span<base::net::PacketConn::Message> msgs,
                                       const base::net::AddrPort& from) {
  if (msgs.empty()) return 0;
  std::unique_lock lk(mu_);
  if (base::Error err = WaitLocked(lk)) return base::Fail(err);
  size_t count = 0;
  while (count < msgs.size() && !packets_.empty()) {
    std::vector<uint8_t> v = std::move(packets_.front());
    packets_.pop_front();
    auto& m = msgs[count++];
    const size_t n = std::min(v.size(), m.buf.size());
    if (n > 0) std::memcpy(m.buf.data(), v.data(), n);
    m.n = n;
    m.truncated = n < v.size();
    m.addr = from;
    m.segment_size = 0;
    RecycleLocked(std::move(v));
  }
  return count;
}

void Buffer::SetReadDeadline(base::Time t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  ++deadline_gen_;
  cv_.notify_all();
}

void Buffer::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// --- Endpoint ----------------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<Mux> mux, size_t limit) : mux_(std::move(mux)), buffer_(limit) {}

base::net::AddrPort Endpoint::From() const {
  if (auto ipp = RemoteAddr().IPPort()) return *ipp;
  return {};
}

base::Result<size_t> Endpoint::Read(std::span<uint8_t> p) { return buffer_.Read(p); }

base::Result<base::net::PacketConn::Packet> Endpoint::ReadFrom(std::span<uint8_t> p) {
  bool truncated = false;
  auto n = buffer_.Read(p, &truncated);
  if (!n) return base::Fail(n.error());
  if (truncated) return base::Fail(base::net::kErrTruncated);
  Packet out;
  out.n = *n;
  out.from = From();
  return out;
}

base::Result<size_t> Endpoint::ReadBatch(std::span<Message> msgs) {
  return buffer_.ReadBatch(msgs, From());
}

base::Result<size_t> Endpoint::Write(std::span<const uint8_t> p) {
  base::Error err = mux_->nextConn->Write(p);
  if (!err) return p.size();
  // Before ICE has selected a pair there is nowhere to send; the packet is lost quietly.
  if (base::Is(err, ice::ErrNoCandidatePairs)) return 0;
  if (base::Is(err, ice::ErrClosed)) return base::Fail(base::kErrClosedPipe);
  return base::Fail(err);
}

base::Error Endpoint::WriteTo(std::span<const uint8_t> p, const base::net::AddrPort&) {
  auto n = Write(p);
  return n ? base::Error() : n.error();
}

base::Error Endpoint::WriteBatch(std::span<const Message> msgs, size_t* sent) {
  if (auto* batch = dynamic_cast<BatchWriter*>(mux_->nextConn.get()); batch && msgs.size() > 1) {
    std::vector<std::span<const uint8_t>> pkts(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) pkts[i] = msgs[i].buf;
    base::Error err = batch->WritePackets(pkts);
    if (sent != nullptr) *sent = err ? 0 : msgs.size();
    // As Write: before ICE has a pair the packets are lost quietly.
    if (!err || base::Is(err, ice::ErrNoCandidatePairs)) return {};
    if (base::Is(err, ice::ErrClosed)) return base::kErrClosedPipe;
    return err;
  }
  size_t done = 0;
  for (const Message& m : msgs) {
    if (base::Error err = WriteTo(m.buf, m.addr)) {
      if (sent != nullptr) *sent = done;
      return err;
    }
    ++done;
  }
  if (sent != nullptr) *sent = done;
  return {};
}

base::Error Endpoint::Close() {
  std::function<void()> on_close;
  {
    std::lock_guard lk(on_close_mu_);
    on_close = onClose;
  }
  if (on_close) on_close();
  close();
  mux_->RemoveEndpoint(this);
  return {};
}

void Endpoint::close() { buffer_.Close(); }

void Endpoint::SetOnClose(std::function<void()> fn) {
  std::lock_guard lk(on_close_mu_);
  onClose = std::move(fn);
}

base::Error Endpoint::SetDeadline(base::Time t) { return mux_->nextConn->SetDeadline(t); }

base::Error Endpoint::SetWriteDeadline(base::Time t) { return mux_->nextConn->SetWriteDeadline(t); }

base::Error Endpoint::SetReadDeadline(base::Time t) {
  buffer_.SetReadDeadline(t);
  return {};
}

base::net::Addr Endpoint::LocalAddr() const { return mux_->nextConn->LocalAddr(); }

base::net::Addr Endpoint::RemoteAddr() const { return mux_->nextConn->RemoteAddr(); }

// --- Mux ---------------------------------------------------------------------------------------

Mux::Mux(Key, Config config)
    : nextConn(std::move(config.Conn)),
      bufferSize(config.BufferSize),
      log(config.LoggerFactory ? config.LoggerFactory->NewLogger("mux") : base::Logger()) {}

std::shared_ptr<Mux> NewMux(Config config) {
  auto m = std::make_shared<Mux>(Mux::Key(), std::move(config));
  base::Go("mux read loop", [m] { m->readLoop(); });
  return m;
}

std::shared_ptr<Endpoint> Mux::NewEndpoint(MatchFunc f) {
  auto e = std::make_shared<Endpoint>(shared_from_this(), maxBufferSize);
  {
    std::lock_guard lk(lock);
    endpoints.emplace_back(e, std::move(f));
  }
  auto self = shared_from_this();
  base::Go("mux pending packets", [self, e] { self->handOverPending(e); });
  return e;
}

void Mux::handOverPending(const std::shared_ptr<Endpoint>& e) {
  std::lock_guard lk(lock);
  MatchFunc match;
  for (const auto& [endpoint, f] : endpoints) {
    if (endpoint == e) match = f;
  }
  // An endpoint already gone keeps nothing.
  if (!match) return;
  std::deque<std::vector<uint8_t>> kept;
  for (auto& p : pendingPackets) {
    if (!match(p)) {
      kept.push_back(std::move(p));
      continue;
    }
    if (base::Error err = e->buffer_.Write(p)) {
      log.Warnf("Warning: mux: error writing packet to endpoint from pending queue: %s", err);
    }
  }
  pendingPackets = std::move(kept);
}

void Mux::RemoveEndpoint(const Endpoint* e) {
  std::shared_ptr<Endpoint> gone;  // released after the lock
  std::lock_guard lk(lock);
  for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
    if (it->first.get() == e) {
      gone = std::move(it->first);
      endpoints.erase(it);
      return;
    }
  }
}

base::Error Mux::Close() {
  std::vector<std::pair<std::shared_ptr<Endpoint>, MatchFunc>> gone;
  {
    std::lock_guard lk(lock);
    for (auto& [e, f] : endpoints) e->close();
    gone.swap(endpoints);
    isClosed = true;
  }
  gone.clear();
  if (base::Error err = nextConn->Close()) return err;
  closedCh->Wait();
  return {};
}

bool Mux::readErrorIsTransient(const base::Error& err) {
  if (base::Is(err, base::kEOF) || base::Is(err, ice::ErrClosed) ||
      base::Is(err, base::net::kErrClosed)) {
    return false;
  }
  if (base::Is(err, ice::kErrShortBuffer) || base::Is(err, base::net::kErrTruncated) ||
      base::Is(err, base::net::kErrDeadlineExceeded)) {
    log.Errorf("mux: failed to read from the connection: %s", err);
    return true;
  }
  log.Errorf("mux: ending readLoop on a connection error: %s", err);
  return false;
}

void Mux::readLoop() {
  struct RaiseClosed {
    base::Signal& s;
    ~RaiseClosed() { s.Raise(); }
  } raise{*closedCh};
  if (auto* reader = dynamic_cast<BatchReader*>(nextConn.get())) {
    readLoopBatched(*reader);
    return;
  }
  std::vector<uint8_t> buf(bufferSize);
  while (true) {
    auto n = nextConn->Read(buf);
    if (!n) {
      if (readErrorIsTransient(n.error())) continue;
      break;
    }
    base::Error err = dispatch(std::span<const uint8_t>(buf.data(), *n));
    if (err) {
      if (!base::Is(err, base::kErrClosedPipe)) {
        log.Errorf("mux: ending readLoop dispatch error %s", err);
      }
      break;
    }
  }
}

void Mux::readLoopBatched(BatchReader& reader) {
  std::vector<uint8_t> space(kReadBatch * bufferSize);
  std::vector<base::net::PacketConn::Message> msgs(kReadBatch);
  for (size_t i = 0; i < kReadBatch; ++i) {
    msgs[i].buf = std::span<uint8_t>(space).subspan(i * bufferSize, bufferSize);
  }
  std::vector<std::span<const uint8_t>> pkts;
  pkts.reserve(kReadBatch);
  while (true) {
    auto n = reader.ReadPackets(msgs);
    if (!n) {
      if (readErrorIsTransient(n.error())) continue;
      break;
    }
    pkts.clear();
    for (size_t i = 0; i < *n; ++i) {
      if (msgs[i].truncated) {
        log.Errorf("mux: failed to read from the connection: %s", base::Error(ice::kErrShortBuffer));
        continue;
      }
      pkts.emplace_back(msgs[i].buf.data(), msgs[i].n);
    }
    base::Error err = dispatchBatch(pkts);
    if (err) {
      if (!base::Is(err, base::kErrClosedPipe)) {
        log.Errorf("mux: ending readLoop dispatch error %s", err);
      }
      break;
    }
  }
}

std::shared_ptr<Endpoint> Mux::claimLocked(std::span<const uint8_t> buf) {
  for (const auto& [e, match] : endpoints) {
    if (match(buf)) return e;
  }
  if (!isClosed) {
    size_t queued = pendingPackets.size();
    if (queued < maxPendingPackets) {
      log.Warnf("Warning: mux: no endpoint for packet starting with %d, adding to queue size(%d)",
                buf[0], queued);
      pendingPackets.emplace_back(buf.begin(), buf.end());
    } else {
      log.Warnf(
          "Warning: mux: no endpoint for packet starting with %d, not adding to queue size(%d)",
          buf[0], queued);
    }
  }
  return nullptr;
}

base::Error Mux::afterWrite(const std::shared_ptr<Endpoint>& target, base::Error err) {
  if (!err) return {};
  if (base::Is(err, ice::kErrBufferFull)) {
    log.Infof("mux: endpoint buffer is full, dropping packet");
    return {};
  }
  if (base::Is(err, base::kErrClosedPipe)) {
    // An endpoint whose buffer was closed but which is still registered (closed with close(),
    // not Close) gets nothing more; the other endpoints go on receiving.
    RemoveEndpoint(target.get());
    return {};
  }
  return err;
}

base::Error Mux::dispatchBatch(std::span<const std::span<const uint8_t>> pkts) {
  // Runs of packets for one endpoint go over in one hand-over each; in a steady stream that is
  // the whole batch.
  std::vector<std::pair<std::shared_ptr<Endpoint>, std::vector<std::span<const uint8_t>>>> runs;
  {
    std::lock_guard lk(lock);
    for (const auto& p : pkts) {
      if (p.empty()) {
        log.Warnf("Warning: mux: unable to dispatch zero length packet");
        continue;
      }
      std::shared_ptr<Endpoint> target = claimLocked(p);
      if (!target) continue;
      if (runs.empty() || runs.back().first != target) runs.emplace_back(target, std::vector<std::span<const uint8_t>>{});
      runs.back().second.push_back(p);
    }
  }
  for (auto& [target, run] : runs) {
    size_t dropped = 0;
    base::Error err = target->buffer_.WriteBatch(run, &dropped);
    if (!err && dropped > 0) err = ice::kErrBufferFull;
    if (base::Error end = afterWrite(target, err)) return end;
  }
  return {};
}

base::Error Mux::dispatch(std::span<const uint8_t> buf) {
  if (buf.empty()) {
    log.Warnf("Warning: mux: unable to dispatch zero length packet");
    return {};
  }
  std::shared_ptr<Endpoint> target;
  {
    std::lock_guard lk(lock);
    target = claimLocked(buf);
  }
  if (!target) return {};
  return afterWrite(target, target->buffer_.Write(buf));
}

}  // namespace vantrel::webrtc::mux
