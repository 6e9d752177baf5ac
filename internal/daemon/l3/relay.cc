#include "internal/daemon/l3/relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <vector>

#include "base/io.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/splice.h"

namespace vantrel::l3 {

struct RelayLoop::Pair {
  std::shared_ptr<proxy::Stream> s;
  proxy::MessageStream* ms = nullptr;  // read a message at a time when set
  proxy::FlowStream* flow = nullptr;   // written only as far as its credit goes when set
  proxy::ReadNotifier* rn = nullptr;
  std::shared_ptr<netstack::TCPConn> conn;
  base::Error carrier;
  base::Duration stall{0};
  std::function<void(base::Error)> done;

  std::atomic<bool> queued{false};     // waiting in the loop's ready queue
  std::atomic<bool> cancelled{false};  // its context ended, or the loop stops

  std::mutex mu;  // guards the two below: Add may still be setting up as the pair ends
  bool finished = false;
  std::function<bool()> stop_watch;

  // The loop's own.
  bool ended = false;
  // A message of a stream without flow control that the connection has not taken whole (under
  // flow control the rest stays queued in the stream).
  std::vector<uint8_t> out;
  size_t out_at = 0;
  bool stream_ended = false;
  base::Error stream_err;  // how it ended: nothing at its end, else the carrier's error
  std::optional<base::Time> stalled_since;  // the first write of `out` the program left short
  std::shared_ptr<base::Timer> stall_timer;
  std::shared_ptr<base::Timer> drain_timer;
  std::array<uint8_t, proxy::kMaxMessage> in{};  // a message for a stream without flow control
};

RelayLoop::RelayLoop(Key, base::Clock& clock) : clock_(clock), read_buf_(proxy::kMaxMessage) {}


std::shared_ptr<RelayLoop> RelayLoop::Start(base::Clock& clock) {
  auto l = std::make_shared<RelayLoop>(Key{}, clock);
  // The task holds the loop until Stop lets it end.
  l->task_ = base::Go("l3.relay", [l] {
    l->loop_thread_ = std::this_thread::get_id();
    l->Run();
  });
  return l;
}

size_t RelayLoop::Active() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

bool RelayLoop::Add(const base::Context& ctx, std::shared_ptr<proxy::Stream> s,
                    std::shared_ptr<netstack::TCPConn> conn, base::Error carrier,
                    base::Duration stall, std::function<void(base::Error)> done) {
  auto* rn = dynamic_cast<proxy::ReadNotifier*>(s.get());
  if (!rn) return false;
  auto p = std::make_shared<Pair>();
  p->ms = dynamic_cast<proxy::MessageStream*>(s.get());
  p->flow = dynamic_cast<proxy::FlowStream*>(s.get());
  p->s = std::move(s);
  p->rn = rn;
  p->conn = std::move(conn);
  p->carrier = std::move(carrier);
  // A flow-controlled sender stops at its window while the program does not read, so a slow
  // program holds back only its own stream: no stall limit.
  p->stall = p->flow ? base::Duration::zero() : stall;
  p->done = std::move(done);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    live_.insert(p);
  }
  std::weak_ptr<RelayLoop> wl = weak_from_this();
  std::weak_ptr<Pair> wp = p;
  auto wake = [wl, wp] {
    auto l = wl.lock();
    auto q = wp.lock();
    if (l && q) l->Wake(q);
  };
  // A transport without notices runs nothing here, so nothing of the pair has moved yet.
  if (!p->rn->OnReadable(wake)) {
    std::lock_guard lk(mu_);
    live_.erase(p);
    cv_.notify_all();
    return false;
  }
  p->conn->OnReady(wake);
  auto stop = base::AfterFunc(ctx, [wl, wp] {
    auto l = wl.lock();
    auto q = wp.lock();
    if (!l || !q) return;
    q->cancelled = true;
    l->Wake(q);
  });
  {
    std::lock_guard lk(p->mu);
    if (!p->finished) {
      p->stop_watch = std::move(stop);
      return true;
    }
  }
  // The pair ended while it was being set up: what was set up after its end goes again.
  stop();
  p->conn->OnReady(nullptr);
  return true;
}

void RelayLoop::Wake(const std::shared_ptr<Pair>& p) {
  if (p->queued.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    ready_.push_back(p);
  }
  // After letting go: the loop woken under the lock would only wait for it again.
  cv_.notify_one();
}

void RelayLoop::WakeAfter(const std::shared_ptr<Pair>& p, std::shared_ptr<base::Timer>& slot,
                          base::Duration d) {
  if (slot) {
    slot->Reset(d);
    return;
  }
  std::weak_ptr<RelayLoop> wl = weak_from_this();
  std::weak_ptr<Pair> wp = p;
  slot = clock_.AfterFunc(d, [wl, wp] {
    auto l = wl.lock();
    auto q = wp.lock();
    if (l && q) l->Wake(q);
  });
}

void RelayLoop::Run() {
  for (;;) {
    std::shared_ptr<Pair> p;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !ready_.empty() || (stopping_ && live_.empty()); });
      if (ready_.empty()) return;
      p = std::move(ready_.front());
      ready_.pop_front();
    }
    p->queued = false;
    Step(p);
  }
}

void RelayLoop::Step(const std::shared_ptr<Pair>& p) {
  if (p->ended) return;
  bool again = false;
  try {
    again = Move(p);
  } catch (const std::exception& e) {
    Finish(p, proxy::Panicked(e.what()));
    return;
  } catch (...) {
    Finish(p, proxy::Panicked("unknown exception"));
    return;
  }
  if (again && !p->ended) Wake(p);
}

bool RelayLoop::Move(const std::shared_ptr<Pair>& p) {
  if (p->cancelled) {
    Finish(p, {});
    return false;
  }
  const bool more_in = ToConn(p);
  if (p->ended) return false;
  const bool more_out = ToStream(p);
  return more_in || more_out;
}

bool RelayLoop::ToConn(const std::shared_ptr<Pair>& p) {
  Pair& r = *p;
  size_t moved = 0;
  for (;;) {
    if (r.out_at < r.out.size()) {
      auto n = r.conn->WriteNoWait(std::span(r.out).subspan(r.out_at));
      if (!n) {
        Finish(p, proxy::Wrap(proxy::ErrSocket, n.error()));
        return false;
      }
      r.out_at += *n;
      moved += *n;
      if (r.out_at < r.out.size()) {
        // The program is not taking the stream's bytes: a notice comes once it does. As a
        // splice's writer, each message has the stall limit to go out whole, from its first
        // write.
        if (!r.stalled_since) r.stalled_since = clock_.Now();
        if (r.stall > base::Duration::zero()) {
          const base::Duration waited = clock_.Now() - *r.stalled_since;
          if (waited >= r.stall) {
            Finish(p, proxy::ErrSocketStalled);
            return false;
          }
          WakeAfter(p, r.stall_timer, r.stall - waited);
        }
        return false;
      }
      r.stalled_since.reset();
      r.out.clear();
      r.out_at = 0;
    }
    if (r.stream_ended) {
      Finish(p, r.stream_err);
      return false;
    }
    if (moved >= kRelayTurn) return true;
    if (!r.rn->ReadReady()) return false;
    if (r.flow) {
      // Straight from the stream's queue into the connection, what has arrived across its
      // messages in one gathered write: the bytes the connection does not take stay queued in
      // the stream (their credit not yet back), so the pair holds none of its own.
      // One reference captured, so that the function needs no allocation of its own.
      struct {
        netstack::TCPConn& conn;
        size_t lent = 0;
        base::Error err;
      } w{*r.conn};
      auto m = r.flow->ReadInPlace(
          proxy::kPumpRead,
          [&w](std::span<const std::span<const uint8_t>> pieces) -> base::Result<size_t> {
            for (const auto& piece : pieces) w.lent += piece.size();
            auto n = w.conn.WriteNoWait(pieces);
            if (!n) w.err = n.error();
            return n;
          });
      if (w.err) {
        Finish(p, proxy::Wrap(proxy::ErrSocket, w.err));
        return false;
      }
      if (!m) {
        r.stream_ended = true;
        if (!base::Is(m.error(), base::kEOF)) r.stream_err = proxy::Wrap(r.carrier, m.error());
        continue;
      }
      moved += *m;
      // A connection that took less is full: a notice comes once it has room. (No stall limit
      // under flow control: the sender waits for its credit.)
      if (w.lent == 0 || *m < w.lent) return false;
      continue;
    }
    // Into the loop's buffer, one message; only what the connection does not take at once stays
    // with the pair.
    const std::span<uint8_t> buf = std::span(read_buf_);
    auto m = [&]() -> base::Result<size_t> {
      if (!r.ms) return r.s->Read(buf);
      auto msg = r.ms->ReadDataChannel(buf);
      if (!msg) return base::Fail(msg.error());
      return msg->n;
    }();
    if (!m) {
      r.stream_ended = true;
      if (!base::Is(m.error(), base::kEOF)) r.stream_err = proxy::Wrap(r.carrier, m.error());
      continue;
    }
    if (*m == 0) continue;  // an empty message carries nothing
    auto n = r.conn->WriteNoWait(buf.first(*m));
    if (!n) {
      Finish(p, proxy::Wrap(proxy::ErrSocket, n.error()));
      return false;
    }
    moved += *n;
    if (*n < *m) {
      // The rest waits with the pair; the next turn round the loop meets the full connection.
      r.out.assign(buf.begin() + static_cast<std::ptrdiff_t>(*n),
                   buf.begin() + static_cast<std::ptrdiff_t>(*m));
      r.out_at = 0;
    }
  }
}

void RelayLoop::ConnReadFailed(const std::shared_ptr<Pair>& p, const base::Error& err) {
  if (base::Is(err, netstack::ErrWouldBlock)) return;
  // The program's end, or its connection's failure: an ordinary end.
  Finish(p, base::Is(err, base::kEOF) ? base::Error() : proxy::Wrap(proxy::ErrSocket, err));
}

bool RelayLoop::ToStream(const std::shared_ptr<Pair>& p) {
  Pair& r = *p;
  size_t moved = 0;
  while (moved < kRelayTurn) {
    if (r.s->BufferedAmount() > proxy::HighWater()) {
      WakeAfter(p, r.drain_timer, proxy::kDrainPoll);
      return false;
    }
    if (r.flow) {
      // Credit comes with a readiness notice.
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(kRelayTurn - moved, r.flow->WritableNow()));
      if (room == 0) return false;
      // Straight from the connection's buffer into the stream, as many messages as the credit
      // lets go in one write; what the stream did not take stays in the connection.
      struct {
        proxy::FlowStream& flow;
        base::Error err;
      } w{*r.flow};
      auto n = r.conn->ReadInPlaceNoWait(
          room, [&w](std::span<const std::span<uint8_t>> runs) -> base::Result<size_t> {
            std::array<std::span<const uint8_t>, kRelayTurn / netstack::ChunkPool::kChunk + 2>
                pieces;
            const size_t count = std::min(runs.size(), pieces.size());
            std::copy_n(runs.begin(), count, pieces.begin());
            auto wrote = w.flow.Write(std::span(pieces).first(count));
            if (!wrote) w.err = wrote.error();
            return wrote;
          });
      if (w.err) {
        Finish(p, proxy::Wrap(r.carrier, w.err));
        return false;
      }
      if (!n) {
        ConnReadFailed(p, n.error());
        return false;
      }
      if (*n == 0) return false;
      moved += *n;
      continue;
    }
    auto n = r.conn->ReadNoWait(r.in);
    if (!n) {
      ConnReadFailed(p, n.error());
      return false;
    }
    if (*n == 0) return false;
    auto w = r.s->Write(std::span<const uint8_t>(r.in.data(), *n));
    if (!w) {
      Finish(p, proxy::Wrap(r.carrier, w.error()));
      return false;
    }
    moved += *n;
  }
  return true;
}

void RelayLoop::Finish(const std::shared_ptr<Pair>& p, base::Error err) {
  if (p->ended) return;
  p->ended = true;
  std::function<bool()> stop;
  {
    std::lock_guard lk(p->mu);
    p->finished = true;
    stop = std::move(p->stop_watch);
  }
  if (stop) stop();
  p->rn->OnReadable(nullptr);
  p->conn->OnReady(nullptr);
  if (p->stall_timer) p->stall_timer->Stop();
  if (p->drain_timer) p->drain_timer->Stop();
  (void)p->s->Close();
  // The program learns how its connection ended: a FIN only after every byte of an ordinary
  // end, a reset when the bytes stopped short (the stream failed, the program stalled, the
  // carrying code crashed, or the pair was cut off from outside). A program that has no length
  // of its own would otherwise take what it got for the whole.
  if (err || p->cancelled) {
    (void)p->conn->Abort();
  } else {
    (void)p->conn->Close();
  }
  auto done = std::move(p->done);
  if (done) done(proxy::NormalClose(err));
  std::lock_guard lk(mu_);
  live_.erase(p);
  cv_.notify_all();
}

void RelayLoop::Stop() {
  std::vector<std::shared_ptr<Pair>> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    all.assign(live_.begin(), live_.end());
    cv_.notify_all();
  }
  for (auto& p : all) {
    p->cancelled = true;
    Wake(p);
  }
  all.clear();
  // From a pair's `done` the loop ends by itself once the last pair has.
  if (std::this_thread::get_id() != loop_thread_.load()) task_.Join();
}

}  // namespace vantrel::l3
