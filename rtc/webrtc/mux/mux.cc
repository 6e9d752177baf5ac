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
  auto n = buffer_.ReadBatch(msgs);
  if (!n) return n;
  const base::net::AddrPort from = From();
  for (size_t i = 0; i < *n; ++i) msgs[i].addr = from;
  return n;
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

void Endpoint::SetPacketHandler(Handler h) {
  std::lock_guard lk(handler_mu_);
  if (!h) {
    handler_.reset();
    return;
  }
  std::deque<std::vector<uint8_t>> queued = buffer_.TakeAll();
  if (!queued.empty()) {
    std::vector<std::span<const uint8_t>> views(queued.begin(), queued.end());
    h(views);
  }
  handler_ = std::make_shared<const Handler>(std::move(h));
}

base::Result<size_t> Endpoint::deliver(std::span<const std::span<const uint8_t>> run) {
  std::shared_ptr<const Handler> h;
  {
    // Without a handler the write to the buffer happens under the hold, so that a handler being
    // set meanwhile finds the packets queued.
    std::lock_guard lk(handler_mu_);
    if (!handler_) return buffer_.WriteBatch(run);
    h = handler_;
  }
  (*h)(run);
  return run.size();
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
  if (auto* source = dynamic_cast<PacketSource*>(m->nextConn.get())) {
    // No read loop: the connection's own receiving task sorts the packets.
    m->closedCh->Raise();
    std::weak_ptr<Mux> weak = m;
    source->SetPacketHandler([weak](std::span<const std::span<const uint8_t>> pkts) {
      if (auto self = weak.lock()) self->deliver(pkts);
    });
    return m;
  }
  base::Go("mux read loop", [m] { m->readLoop(); });
  return m;
}

std::shared_ptr<Endpoint> Mux::NewEndpoint(MatchFunc f) {
  auto e = std::make_shared<Endpoint>(shared_from_this(), maxBufferSize);
  std::deque<std::vector<uint8_t>> claimed;
  size_t taken = 0;
  {
    std::lock_guard lk(lock);
    std::deque<std::vector<uint8_t>> kept;
    for (auto& p : pendingPackets) (f(p) ? claimed : kept).push_back(std::move(p));
    pendingPackets = std::move(kept);
    // The packets it claims go into its buffer before it is registered, so before anything
    // sorted after: a new endpoint has no handler to run, only the copy, which needs no task.
    if (!claimed.empty()) {
      std::vector<std::span<const uint8_t>> views(claimed.begin(), claimed.end());
      auto in = e->buffer_.WriteBatch(views);
      taken = in ? *in : 0;
    }
    endpoints.emplace_back(e, std::move(f));
  }
  for (size_t i = taken; i < claimed.size(); ++i) {
    log.Warnf("Warning: mux: error writing packet to endpoint from pending queue: %s",
              base::Error(ice::kErrBufferFull));
  }
  return e;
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
  if (auto* source = dynamic_cast<PacketSource*>(nextConn.get())) source->SetPacketHandler(nullptr);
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
    auto in = target->deliver(run);
    base::Error err = in ? base::Error() : in.error();
    if (in && *in < run.size()) err = ice::kErrBufferFull;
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
  const std::span<const uint8_t> one[] = {buf};
  auto in = target->deliver(one);
  if (in && *in == 0) in = base::Fail(ice::kErrBufferFull);
  return afterWrite(target, in ? base::Error() : in.error());
}

void Mux::deliver(std::span<const std::span<const uint8_t>> pkts) {
  if (handOverEnded.load()) return;
  // As a read of bufferSize would: a longer packet does not pass.
  std::span<const std::span<const uint8_t>> batch = pkts;
  std::vector<std::span<const uint8_t>> fit;
  if (std::ranges::any_of(pkts, [&](const auto& p) { return p.size() > bufferSize; })) {
    for (const auto& p : pkts) {
      if (p.size() <= bufferSize) {
        fit.push_back(p);
      } else {
        log.Errorf("mux: failed to read from the connection: %s",
                   base::Error(ice::kErrShortBuffer));
      }
    }
    batch = fit;
  }
  if (base::Error err = dispatchBatch(batch)) {
    if (!base::Is(err, base::kErrClosedPipe))
      log.Errorf("mux: ending readLoop dispatch error %s", err);
    handOverEnded.store(true);
  }
}

}  // namespace vantrel::webrtc::mux
