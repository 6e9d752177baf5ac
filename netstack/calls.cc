// The owner's calls on connections and requests.
#include <algorithm>

#include "base/io.h"
#include "netstack/stack_impl.h"

namespace vantrel::netstack {
namespace {

bool UsableTuple(const Tuple& t) {
  const Addr& a = t.local.addr;
  const Addr& b = t.remote.addr;
  return a.Is6() == b.Is6() && t.local.port != 0 && t.remote.port != 0 &&
         !a.IsMulticastOrBroadcast() && !b.IsMulticastOrBroadcast() && !a.IsUnspecified() &&
         !b.IsUnspecified();
}

base::Error ReasonError(CloseReason r) {
  switch (r) {
    case CloseReason::kReset: return ErrConnReset;
    case CloseReason::kRefused: return ErrConnRefused;
    case CloseReason::kTimedOut: return ErrTimedOut;
    case CloseReason::kAborted: return ErrAborted;
    case CloseReason::kNone: break;
  }
  return {};
}

// The first n unread bytes of the receive buffer taken by the owner: the buffer moves past them,
// and gives all its chunks back once nothing is left in it.
void Consumed(Stack::Impl& s, Conn& c, uint32_t n) {
  c.rbuf.Consume(s.chunks_, n);
  c.rbuf_seq += n;
  c.rcv_unread -= n;
  if (c.rcv_unread == 0 && c.ooo.empty()) c.rbuf.Clear(s.chunks_);
}

// A read that finds no bytes: the connection's error, kEOF after the FIN or once closed, else 0.
base::Result<size_t> NothingToRead(const Conn& c) {
  if (c.reason != CloseReason::kNone) return base::Fail(ReasonError(c.reason));
  if (c.fin_received) return base::Fail(base::kEOF);
  if (c.state == TCPState::kClosed) return base::Fail(base::kEOF);
  return size_t{0};
}

}  // namespace

std::optional<Request> Stack::GetRequest(RequestID id) const {
  auto it = impl_->request_ids_.find(id);
  if (it == impl_->request_ids_.end()) return std::nullopt;
  return Request{id, it->second};
}

base::Result<ConnID> Stack::Accept(RequestID id) {
  Impl& s = *impl_;
  auto it = s.request_ids_.find(id);
  if (it == s.request_ids_.end()) return base::Fail(ErrNoRequest);
  const Tuple t = it->second;
  auto rq = s.requests_.find(t);
  const Segment syn = rq->second.syn;
  s.request_ids_.erase(it);
  s.requests_.erase(rq);
  if (s.Lookup(t)) return base::Fail(ErrInUse);
  if (s.live_conns_ >= s.opts_.max_connections) {
    s.SendReset(t, 0, syn.seq + 1, true);
    return base::Fail(ErrTooMany);
  }
  Conn& c = *s.NewConn(t);
  c.passive = true;
  s.InitConn(c);
  s.TakeSyn(c, syn);
  c.iss = s.NewISN(t);
  c.snd_una = c.snd_nxt = c.snd_max = c.iss;
  c.snd_wl2 = c.iss;
  c.sbuf_seq = c.iss + 1;
  c.recover = c.iss;
  s.SetState(c, TCPState::kSynReceived);
  s.TrimHalfOpen();
  s.Dirty(c);
  s.Flush();
  return c.id;
}

void Stack::Impl::TakeSyn(Conn& c, const Segment& syn) {
  c.ws_ok = opts_.window_scaling && syn.has_ws;
  c.snd_wscale = c.ws_ok ? std::min<uint8_t>(syn.ws, 14) : 0;
  if (!c.ws_ok) c.rcv_wscale = 0;
  c.ts_ok = opts_.timestamps && syn.has_ts;
  c.sack_ok = opts_.sack && syn.sack_ok;
  // Without the option, the defaults of RFC 9293 3.7.1; never more than our own.
  const uint16_t ours = c.tuple.local.addr.Is6() ? mss6_ : mss4_;
  const uint16_t theirs = syn.has_mss ? syn.mss : (c.tuple.local.addr.Is6() ? 1220 : 536);
  c.peer_mss = std::max<uint16_t>(64, std::min(theirs, ours));
  c.mss = static_cast<uint16_t>(c.peer_mss - (c.ts_ok ? 12 : 0));
  c.irs = syn.seq;
  c.rcv_nxt = syn.seq + 1;
  c.rbuf_seq = c.rcv_nxt;
  // Our SYN's window, which is never scaled.
  c.rcv_adv = c.rcv_nxt + std::min<uint32_t>(c.rcv_buf, 65535);
  c.last_ack_sent = c.rcv_nxt;
  if (c.ts_ok) {
    c.ts_recent = syn.tsval;
    c.ts_recent_at = now_;
  }
  c.snd_wnd = syn.wnd;  // nor is the peer's
  c.max_snd_wnd = c.snd_wnd;
  c.snd_wl1 = syn.seq;
}

base::Error Stack::Refuse(RequestID id) {
  Impl& s = *impl_;
  auto it = s.request_ids_.find(id);
  if (it == s.request_ids_.end()) return ErrNoRequest;
  const Tuple t = it->second;
  auto rq = s.requests_.find(t);
  s.SendReset(t, 0, rq->second.syn.seq + 1, true);
  s.request_ids_.erase(it);
  s.requests_.erase(rq);
  return {};
}

base::Result<ConnID> Stack::Connect(const Tuple& t) {
  Impl& s = *impl_;
  if (!UsableTuple(t)) return base::Fail(ErrBadAddress);
  if (s.Lookup(t) || s.requests_.count(t)) return base::Fail(ErrInUse);
  if (s.live_conns_ >= s.opts_.max_connections) return base::Fail(ErrTooMany);
  Conn& c = *s.NewConn(t);
  s.InitConn(c);
  c.iss = s.NewISN(t);
  c.snd_una = c.snd_nxt = c.snd_max = c.iss;
  c.sbuf_seq = c.iss + 1;
  c.recover = c.iss;
  c.ws_ok = s.opts_.window_scaling;
  s.SetState(c, TCPState::kSynSent);
  s.Dirty(c);
  s.Flush();
  return c.id;
}

base::Result<size_t> Stack::Read(ConnID id, std::span<uint8_t> out) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return base::Fail(ErrClosed);
  if (c->rbuf_lent) return size_t{0};
  if (c->rcv_unread > 0 && !out.empty()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(out.size(), c->rcv_unread));
    c->rbuf.Read(0, out.first(n));
    Consumed(s, *c, n);
    s.AfterRead(*c);
    s.Flush();
    return n;
  }
  return NothingToRead(*c);
}

base::Result<size_t> Stack::Write(ConnID id, std::span<const uint8_t> in) {
  return Write(id, std::span<const std::span<const uint8_t>>(&in, 1));
}

base::Result<size_t> Stack::Write(ConnID id, std::span<const std::span<const uint8_t>> in) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return base::Fail(ErrClosed);
  if (c->reason != CloseReason::kNone) return base::Fail(ReasonError(c->reason));
  switch (c->state) {
    case TCPState::kSynSent:
    case TCPState::kSynReceived:
    case TCPState::kEstablished:
    case TCPState::kCloseWait:
      break;
    default:
      return base::Fail(ErrClosed);
  }
  if (c->fin_queued) return base::Fail(ErrClosed);
  size_t total = 0;
  for (const auto& p : in) total += p.size();
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(total, s.SendSpace(*c)));
  if (n < total) c->write_blocked = true;
  if (n == 0) return size_t{0};
  uint32_t done = 0;
  for (const auto& p : in) {
    if (done == n) break;
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(p.size(), n - done));
    c->sbuf.Write(s.chunks_, c->snd_queued, p.first(k));
    c->snd_queued += k;
    done += k;
  }
  s.Dirty(*c);
  s.Flush();
  return size_t{n};
}

base::Result<size_t> Stack::LendRead(ConnID id, size_t max, RingLoan& loan) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return base::Fail(ErrClosed);
  if (c->rbuf_lent) return size_t{0};
  if (c->rcv_unread > 0 && max > 0) {
    const size_t n = std::min<size_t>(max, c->rcv_unread);
    c->rbuf.Lend(s.chunks_, 0, n, loan);
    c->rbuf_lent = true;
    c->rbuf_lent_bytes = static_cast<uint32_t>(n);
    // The window they open may be worth telling the peer now.
    s.AfterRead(*c);
    s.Flush();
    return n;
  }
  return NothingToRead(*c);
}

void Stack::ReturnRead(ConnID id, RingLoan& loan, size_t taken) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  // A ring cleared meanwhile (a reset) no longer has the bytes: nothing is left to consume.
  if (c && c->rbuf_lent) {
    c->rbuf_lent = false;
    c->rbuf_lent_bytes = 0;
    if (c->rbuf.Clears() == loan.clears) {
      const uint32_t n = static_cast<uint32_t>(std::min(taken, loan.bytes));
      Consumed(s, *c, n);
      if (n > 0) s.AfterRead(*c);
    }
    // Bytes left unread, or a reader turned away meanwhile: they are there for the next read.
    if (c->rcv_unread > 0 || c->reason != CloseReason::kNone || c->fin_received) {
      s.Notify(*c, kEventReadable);
    }
  }
  ByteRing::GiveBack(s.chunks_, loan);
  s.Flush();
}

void Stack::Impl::QueueFin(Conn& c) {
  if (c.fin_queued) return;
  c.fin_queued = true;
  if (c.state == TCPState::kEstablished) SetState(c, TCPState::kFinWait1);
  if (c.state == TCPState::kCloseWait) SetState(c, TCPState::kLastAck);
  Dirty(c);
}

base::Error Stack::CloseWrite(ConnID id) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return ErrClosed;
  if (c->reason != CloseReason::kNone) return ReasonError(c->reason);
  if (c->state == TCPState::kClosed) return ErrNotConnected;
  s.QueueFin(*c);
  s.Flush();
  return {};
}

void Stack::Close(ConnID id) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return;
  c->owned = false;
  c->events = 0;
  switch (c->state) {
    case TCPState::kClosed:
    case TCPState::kSynSent:
      s.FreeConn(*c);
      return;
    case TCPState::kTimeWait:
      return;  // it goes when its time is up
    default:
      break;
  }
  if (c->rcv_unread > 0) {
    // Bytes the owner never read are lost: the peer must learn so (RFC 1122 4.2.2.13).
    s.SendReset(c->tuple, c->snd_max, c->rcv_nxt, true);
    s.FreeConn(*c);
    return;
  }
  s.QueueFin(*c);
  if (c->state == TCPState::kFinWait2) c->wait_at = s.now_ + s.opts_.fin_wait2.count();
  s.Flush();
  if (s.Find(id)) s.Schedule(*c);
}

void Stack::Abort(ConnID id) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return;
  if (c->state != TCPState::kClosed && c->state != TCPState::kSynSent &&
      c->state != TCPState::kTimeWait) {
    s.SendReset(c->tuple, c->snd_max, c->rcv_nxt, true);
  }
  s.FreeConn(*c);
}

base::Error Stack::SetNoDelay(ConnID id, bool on) {
  Conn* c = impl_->Find(id);
  if (!c || !c->owned) return ErrClosed;
  c->nodelay = on;
  if (on) {
    impl_->Dirty(*c);
    impl_->Flush();
  }
  return {};
}

base::Error Stack::SetBuffers(ConnID id, uint32_t rcvbuf, uint32_t sndbuf) {
  Impl& s = *impl_;
  Conn* c = s.Find(id);
  if (!c || !c->owned) return ErrClosed;
  if (rcvbuf) c->rcv_buf = std::clamp(rcvbuf, s.opts_.rcvbuf.min, s.opts_.rcvbuf.max);
  if (sndbuf) c->snd_buf = std::clamp(sndbuf, s.opts_.sndbuf.min, s.opts_.sndbuf.max);
  s.AfterRead(*c);
  s.Flush();
  return {};
}

std::optional<ConnInfo> Stack::Info(ConnID id) const {
  Conn* c = impl_->Find(id);
  if (!c) return std::nullopt;
  ConnInfo i;
  i.state = c->state;
  i.tuple = c->tuple;
  i.mss = c->mss;
  i.cwnd = c->cwnd;
  i.ssthresh = c->ssthresh;
  i.snd_wnd = c->snd_wnd;
  i.rcv_wnd = SeqGT(c->rcv_adv, c->rcv_nxt) ? c->rcv_adv - c->rcv_nxt : 0;
  i.snd_wscale = c->snd_wscale;
  i.rcv_wscale = c->rcv_wscale;
  i.window_scaling = c->ws_ok;
  i.timestamps = c->ts_ok;
  i.sack = c->sack_ok;
  i.srtt = base::Duration(c->srtt);
  i.rto = base::Duration(c->rto);
  i.snd_una = c->snd_una;
  i.snd_nxt = c->snd_max;
  i.rcv_nxt = c->rcv_nxt;
  i.unacked = c->snd_max - c->snd_una;
  i.send_buffered = c->snd_queued;
  i.readable = c->rcv_unread;
  i.rcvbuf = c->rcv_buf;
  i.sndbuf = c->snd_buf;
  i.retransmits = c->retransmits;
  i.timeouts = c->timeouts;
  i.fast_recoveries = c->fast_recoveries;
  i.segments_sent = c->segs_out;
  i.segments_received = c->segs_in;
  return i;
}

base::Error Stack::ConnError(ConnID id) const {
  Conn* c = impl_->Find(id);
  if (!c) return ErrClosed;
  return ReasonError(c->reason);
}

}  // namespace vantrel::netstack
