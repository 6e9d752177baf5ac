// What a connection sends and when: the handshake's SYNs, data within the congestion and peer
// windows (Nagle, sender-side silly window avoidance), SACK-based loss recovery (RFC 6675), the
// ACK policy with delayed ACKs, window probes, and the retransmission timer (RFC 6298).
#include <algorithm>

#include "netstack/stack_impl.h"
#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

constexpr uint32_t kMaxCwnd = 1u << 30;
constexpr int64_t kMs = 1000000;
// The payload of the longest segment that stands for several, whatever its headers: an IP
// packet holds at most 65,535 bytes.
constexpr uint32_t kGSOPayload = 65535 - kIPv6Header - kTCPHeader - kMaxTCPOptions;

}  // namespace

uint32_t Stack::Impl::SendSize(const Conn& c) const {
  if (!opts_.offloads.tso || c.mss == 0) return c.mss;
  return std::max<uint32_t>(c.mss, kGSOPayload / c.mss * c.mss);
}

void Stack::Impl::SetState(Conn& c, TCPState s) {
  if (c.state == TCPState::kTimeWait && s != TCPState::kTimeWait) time_wait_count_--;
  if (s == TCPState::kTimeWait && c.state != TCPState::kTimeWait) time_wait_count_++;
  const bool half_open = c.passive && s == TCPState::kSynReceived;
  if (half_open && !c.in_half_open) {
    c.half_open = half_open_.insert(half_open_.end(), c.id);
    c.in_half_open = true;
  } else if (!half_open && c.in_half_open) {
    half_open_.erase(c.half_open);
    c.in_half_open = false;
  }
  c.state = s;
}

void Stack::Impl::TrimHalfOpen() {
  while (half_open_.size() > opts_.max_half_open) {
    Conn* c = Find(half_open_.front());
    if (!c) {  // cannot be: a connection leaves the list as it goes
      half_open_.pop_front();
      continue;
    }
    stats_.tcp_half_open_dropped++;
    // A peer that is there after all learns at once that its connection failed.
    if (OutRoom()) SendReset(c->tuple, c->snd_max, c->rcv_nxt, true);
    CloseConn(*c, CloseReason::kAborted);
  }
}

void Stack::Impl::InitConn(Conn& c) {
  c.rcv_buf = opts_.rcvbuf.def;
  c.snd_buf = opts_.sndbuf.def;
  c.rcv_wscale = 0;
  if (opts_.window_scaling) {
    while ((opts_.rcvbuf.max >> c.rcv_wscale) > 65535 && c.rcv_wscale < 14) c.rcv_wscale++;
  }
  c.rto = std::clamp<int64_t>(1000 * kMs, opts_.min_rto.count(), opts_.max_rto.count());
  TupleHash h{key_};
  c.ts_offset = static_cast<uint32_t>(h(c.tuple) >> 32);
  c.ssthresh = kMaxCwnd;
}

uint16_t Stack::Impl::WindowField(Conn& c, bool syn) {
  if (syn) return static_cast<uint16_t>(std::min<uint32_t>(c.rcv_buf, 65535));
  // The edge the buffer allows now; the advertised edge moves to it only by a worthwhile step
  // (receiver-side silly window avoidance, RFC 9293 3.8.6.2.2) and never moves back.
  const uint32_t our_mss = c.tuple.local.addr.Is6() ? mss6_ : mss4_;
  const uint32_t room = c.RoomEdge();
  uint32_t edge = c.rcv_adv;
  if (SeqLT(edge, c.rcv_nxt)) edge = c.rcv_nxt;
  if (SeqGT(room, edge) && room - edge >= std::min(c.rcv_buf / 2, our_mss)) edge = room;
  uint32_t field = (edge - c.rcv_nxt) >> c.rcv_wscale;
  if (field > 65535) field = 65535;
  const uint32_t adv = c.rcv_nxt + (field << c.rcv_wscale);
  if (SeqGT(adv, c.rcv_adv)) c.rcv_adv = adv;
  return static_cast<uint16_t>(field);
}

size_t Stack::Impl::EmitSegment(Conn& c, uint32_t seq, size_t len, uint8_t flags) {
  const Addr& src = c.tuple.local.addr;
  const Addr& dst = c.tuple.remote.addr;
  const bool syn = flags & kSYN;
  TCPOptions o;
  if (syn) {
    const bool offer = c.state == TCPState::kSynSent;
    o.mss = src.Is6() ? mss6_ : mss4_;
    if (offer ? opts_.window_scaling : c.ws_ok) o.ws = c.rcv_wscale;
    o.sack_ok = offer ? opts_.sack : c.sack_ok;
    o.ts = offer ? opts_.timestamps : c.ts_ok;
  } else {
    o.ts = c.ts_ok;
    if (c.sack_ok && !c.ooo.empty() && (flags & kACK)) {
      // The block of the latest arrival first, then the others by recency (RFC 2018 4).
      const size_t max = c.ts_ok ? 3 : 4;
      std::vector<const OooRange*> by_age;
      by_age.reserve(c.ooo.size());
      for (const auto& r : c.ooo) by_age.push_back(&r);
      const size_t n = std::min(max, by_age.size());
      std::partial_sort(by_age.begin(), by_age.begin() + static_cast<ptrdiff_t>(n), by_age.end(),
                        [](const OooRange* a, const OooRange* b) { return a->stamp > b->stamp; });
      for (size_t i = 0; i < n; i++) o.sack[o.nsack++] = {by_age[i]->start, by_age[i]->end};
    }
  }
  if (o.ts) {
    o.tsval = TSNow(c);
    o.tsecr = (flags & kACK) ? c.ts_recent : 0;
  }
  const size_t optlen = OptionsSize(o);
  const size_t iphdr = IPHeaderSize(src);
  const size_t seg_max = std::min<size_t>(c.peer_mss, mtu_ - iphdr - kTCPHeader);
  const size_t room = seg_max > optlen ? seg_max - optlen : 0;
  // With the device's segmentation, one segment stands for as many of `room` as an IP packet
  // holds; the device (or the kernel behind it) cuts it into those.
  size_t limit = room;
  if (opts_.offloads.tso && !syn && room > 0) {
    limit = std::max(room, (65535 - iphdr - kTCPHeader - optlen) / room * room);
  }
  if (len > limit) {
    len = limit;
    flags &= static_cast<uint8_t>(~kFIN);  // the FIN follows the last byte, which is not in this one
  }
  const bool gso = len > room;
  base::PacketBuffer pkt = gso ? gso_pool_->Get() : NewPacket();
  const size_t total = iphdr + kTCPHeader + optlen + len;
  if (pkt.tailroom() < total) return 0;  // a pool too small for the MTU: nothing to send
  uint8_t* p = pkt.Append(total).data();
  if (len) c.sbuf.Read(seq - c.sbuf_seq, {p + iphdr + kTCPHeader + optlen, len});
  const uint16_t wnd = WindowField(c, syn);
  const uint32_t ack = (flags & kACK) ? c.rcv_nxt : 0;
  const bool partial = opts_.offloads.csum;
  WriteTCPHeader(p + iphdr, src, dst, c.tuple.local.port, c.tuple.remote.port, seq, ack, flags,
                 wnd, o, len, partial);
  WriteIPHeader(p, src, dst, kProtoTCP, kTCPHeader + optlen + len, ip_id_, kDontFragment);
  // The device numbers the segments a long one stands for from its identification up.
  ip_id_ = static_cast<uint16_t>(ip_id_ + (gso ? (len + room - 1) / room : 1));
  if (flags & kACK) {
    c.last_ack_sent = c.rcv_nxt;
    c.ack_now = false;
    c.rcv_unacked = 0;
    c.delack_at = kNever;
  }
  c.segs_out++;
  PacketMeta meta;
  meta.gso_size = gso ? static_cast<uint16_t>(room) : 0;
  meta.csum_partial = partial;
  Send(std::move(pkt), meta);
  return len;
}

void Stack::Impl::SendReset(const Tuple& t, uint32_t seq, uint32_t ack, bool with_ack) {
  if (!OutRoom()) return;
  const size_t iphdr = IPHeaderSize(t.local.addr);
  base::PacketBuffer pkt = NewPacket();
  uint8_t* p = pkt.Append(iphdr + kTCPHeader).data();
  WriteTCPHeader(p + iphdr, t.local.addr, t.remote.addr, t.local.port, t.remote.port, seq,
                 with_ack ? ack : 0, static_cast<uint8_t>(kRST | (with_ack ? kACK : 0)), 0,
                 TCPOptions{}, 0);
  WriteIPHeader(p, t.local.addr, t.remote.addr, kProtoTCP, kTCPHeader, ip_id_++, kDontFragment);
  stats_.tcp_resets_sent++;
  Send(std::move(pkt));
}

void Stack::Impl::ArmRTO(Conn& c) {
  c.persist = false;
  c.rtx_at = now_ + c.rto;
}

void Stack::Impl::Output(Conn& c) {
  switch (c.state) {
    case TCPState::kClosed:
      return;
    case TCPState::kTimeWait:
      if (c.ack_now) {
        if (!OutRoom()) return Block(c);
        SendAckOnly(c);
      }
      return;
    case TCPState::kSynSent:
    case TCPState::kSynReceived:
      // The SYN (or SYN-ACK) leaves when snd_nxt is back at the ISS: at the start and after
      // each time-out. A segment that asked for an ACK in SYN-RECEIVED gets the SYN-ACK again.
      if (c.snd_nxt == c.iss || (c.state == TCPState::kSynReceived && c.ack_now)) {
        if (!OutRoom()) return Block(c);
        const bool passive = c.state == TCPState::kSynReceived;
        (void)EmitSegment(c, c.iss, 0, passive ? uint8_t{kSYN | kACK} : kSYN);
        c.ack_now = false;
        c.snd_nxt = c.iss + 1;
        if (SeqGT(c.snd_nxt, c.snd_max)) c.snd_max = c.snd_nxt;
        if (c.rtx_at == kNever) ArmRTO(c);
        if (!c.rtt_timing) {
          c.rtt_timing = true;
          c.rtt_seq = c.iss;
          c.rtt_start = now_;
        }
      }
      return;
    default:
      break;
  }

  const uint32_t data_end = c.sbuf_seq + c.snd_queued;
  // In SACK recovery the pipe rule decides what goes, new data included.
  if (c.recovery == Conn::kSackRecovery) SackRecoverySend(c);
  while (c.recovery != Conn::kSackRecovery) {
    if (!OutRoom()) return Block(c);
    const uint32_t avail = SeqLT(c.snd_nxt, data_end) ? data_end - c.snd_nxt : 0;
    const bool fin_due = c.fin_queued && SeqLE(c.snd_nxt, data_end);
    const uint32_t wnd = std::min(c.snd_wnd, c.cwnd);
    const uint32_t in_flight = c.snd_nxt - c.snd_una;
    const uint32_t usable = wnd > in_flight ? wnd - in_flight : 0;
    uint32_t len = std::min<uint32_t>({avail, usable, SendSize(c)});
    // A segment that stands for several stands for whole ones while more waits behind.
    if (len > c.mss && len < avail) len -= len % c.mss;
    bool fin = false;
    if (len < avail) {
      // More waits behind: a short segment only when the window allows half the largest
      // window the peer has offered (sender-side silly window avoidance).
      if (len < c.mss && (len == 0 || len < c.max_snd_wnd / 2)) break;
    } else {
      fin = fin_due;
      if (len == 0 && !fin) break;
      // Nagle: a short tail waits while earlier data is unacknowledged.
      if (len < c.mss && !fin && !c.nodelay && c.snd_nxt != c.snd_una) break;
    }
    uint8_t flags = kACK;
    if (fin) flags |= kFIN;
    if (len > 0 && len == avail) flags |= kPSH;
    const bool new_data = c.snd_nxt == c.snd_max;
    const size_t sent = EmitSegment(c, c.snd_nxt, len, flags);
    if (sent < len) fin = false;
    if (sent == 0 && !fin) break;
    if (!new_data) c.retransmits++;
    if (new_data && !c.ts_ok && !c.rtt_timing && sent > 0) {
      c.rtt_timing = true;
      c.rtt_seq = c.snd_nxt;
      c.rtt_start = now_;
    }
    c.snd_nxt += static_cast<uint32_t>(sent) + (fin ? 1 : 0);
    if (SeqGT(c.snd_nxt, c.snd_max)) c.snd_max = c.snd_nxt;
    if (c.rtx_at == kNever || c.persist) ArmRTO(c);
    if (fin) break;
  }

  // Data waits, nothing is in flight to bring an ACK, and the window will not let it go: probe.
  const uint32_t avail = SeqLT(c.snd_nxt, data_end) ? data_end - c.snd_nxt : 0;
  if (avail > 0 && c.snd_una == c.snd_max && c.rtx_at == kNever) {
    c.persist = true;
    c.rtx_at = now_ + c.rto;
  }

  if (c.ack_now || c.rcv_unacked >= 2u * c.rcv_mss) {
    if (!OutRoom()) return Block(c);
    SendAckOnly(c);
  } else if (c.rcv_unacked > 0 && c.delack_at == kNever) {
    c.delack_at = now_ + opts_.delayed_ack.count();
  }
}

// --- SACK-based loss recovery (RFC 6675) ---

uint32_t Stack::Impl::LostEdge(const Conn& c) const {
  // IsLost(s) holds when more than two segments' worth of bytes, or three separate runs, are
  // SACKed above s: every unSACKed byte below the start of the run where that first becomes
  // true is lost.
  uint32_t bytes = 0, runs = 0;
  for (auto it = c.sacked.rbegin(); it != c.sacked.rend(); ++it) {
    bytes += it->end - it->start;
    runs++;
    if (bytes > 2u * c.mss || runs >= 3) return it->start;
  }
  return c.snd_una;
}

namespace {

// UnSACKed bytes in [a, b).
uint32_t Unsacked(const std::vector<SeqRange>& sacked, uint32_t a, uint32_t b) {
  if (!SeqLT(a, b)) return 0;
  uint32_t n = b - a;
  for (const auto& r : sacked) {
    const uint32_t s = SeqMax(r.start, a), e = SeqMin(r.end, b);
    if (SeqLT(s, e)) n -= e - s;
  }
  return n;
}

// The first unSACKed sequence number at or after s.
uint32_t FirstUnsacked(const std::vector<SeqRange>& sacked, uint32_t s) {
  for (const auto& r : sacked) {
    if (SeqLE(r.start, s) && SeqLT(s, r.end)) s = r.end;
  }
  return s;
}

// Where the run of unSACKed bytes starting at s ends.
uint32_t HoleEnd(const std::vector<SeqRange>& sacked, uint32_t s, uint32_t limit) {
  for (const auto& r : sacked) {
    if (SeqGT(r.start, s)) return SeqMin(r.start, limit);
  }
  return limit;
}

}  // namespace

uint32_t Stack::Impl::Pipe(const Conn& c, uint32_t lost_edge) const {
  // Each byte in flight counts once unless SACKed or lost, and once more if retransmitted.
  return Unsacked(c.sacked, SeqMax(lost_edge, c.snd_una), c.snd_max) +
         Unsacked(c.sacked, c.snd_una, SeqMin(c.high_rxt, c.snd_max));
}

void Stack::Impl::SackRecoverySend(Conn& c) {
  const uint32_t lost = LostEdge(c);
  uint32_t pipe = Pipe(c, lost);
  const uint32_t data_end = c.sbuf_seq + c.snd_queued;
  const uint32_t top = c.sacked.empty() ? c.snd_una : c.sacked.back().end;
  while (c.cwnd >= pipe + c.mss) {
    if (!OutRoom()) return Block(c);
    const uint32_t s = FirstUnsacked(c.sacked, SeqMax(c.high_rxt, c.snd_una));
    const bool fin_sent = c.FinSent();
    if (SeqLT(s, c.snd_max) && (SeqLT(s, lost) || (SeqLT(s, top)))) {
      // Rule 1 (a lost segment) or, when no new data can go, rule 3 (one not yet lost).
      const bool rule1 = SeqLT(s, lost);
      const bool can_new = SeqLT(c.snd_nxt, data_end) && SeqLT(c.snd_nxt, c.snd_una + c.snd_wnd);
      if (rule1 || !can_new) {
        const uint32_t data_stop = SeqMin(data_end, c.snd_max);
        const uint32_t end = HoleEnd(c.sacked, s, data_stop);
        uint32_t len = SeqLT(s, end) ? std::min<uint32_t>(end - s, c.mss) : 0;
        uint8_t flags = kACK;
        if (fin_sent && s + len == c.FinSeq()) flags |= kFIN;
        const size_t sent = EmitSegment(c, s, len, flags);
        const bool fin = (flags & kFIN) && sent == len;
        const uint32_t used = static_cast<uint32_t>(sent) + (fin ? 1 : 0);
        if (used == 0) break;
        c.high_rxt = s + used;
        pipe += used;
        c.retransmits++;
        c.rtt_timing = false;
        continue;
      }
    }
    // Rule 2: new data, within the peer's window.
    const uint32_t avail = SeqLT(c.snd_nxt, data_end) ? data_end - c.snd_nxt : 0;
    const uint32_t wnd_end = c.snd_una + c.snd_wnd;
    const uint32_t room = SeqLT(c.snd_nxt, wnd_end) ? wnd_end - c.snd_nxt : 0;
    const uint32_t len = std::min<uint32_t>({avail, room, c.mss});
    const bool fin = c.fin_queued && len == avail && SeqLE(c.snd_nxt, data_end) && !fin_sent;
    if (len == 0 && !fin) break;
    if (len < c.mss && len < avail) break;
    const size_t sent = EmitSegment(c, c.snd_nxt, len, fin ? uint8_t{kACK | kFIN} : kACK);
    const uint32_t used = static_cast<uint32_t>(sent) + ((fin && sent == len) ? 1 : 0);
    if (used == 0) break;
    c.snd_nxt += used;
    if (SeqGT(c.snd_nxt, c.snd_max)) c.snd_max = c.snd_nxt;
    pipe += used;
  }
  if (c.rtx_at == kNever || c.persist) ArmRTO(c);
}

void Stack::Impl::EnterRecovery(Conn& c) {
  c.fast_recoveries++;
  const uint32_t flight = c.snd_max - c.snd_una;
  c.ssthresh = std::max(flight / 2, 2u * c.mss);
  c.recover = c.snd_max;
  c.rtt_timing = false;
  if (c.sack_ok) {
    // Retransmit the first segment presumed lost, then let the pipe rule send the rest.
    c.recovery = Conn::kSackRecovery;
    c.cwnd = c.ssthresh;
    c.high_rxt = c.snd_una;
    if (!OutRoom()) return Block(c);
    const uint32_t data_end = c.sbuf_seq + c.snd_queued;
    const uint32_t end = HoleEnd(c.sacked, c.snd_una, SeqMin(data_end, c.snd_max));
    const uint32_t len = SeqLT(c.snd_una, end) ? std::min<uint32_t>(end - c.snd_una, c.mss) : 0;
    uint8_t flags = kACK;
    if (c.FinSent() && c.snd_una + len == c.FinSeq()) flags |= kFIN;
    const size_t sent = EmitSegment(c, c.snd_una, len, flags);
    c.high_rxt = c.snd_una + static_cast<uint32_t>(sent) + (((flags & kFIN) && sent == len) ? 1 : 0);
    c.retransmits++;
    ArmRTO(c);
    Dirty(c);
    return;
  }
  // Without SACK: fast retransmit and fast recovery (RFC 5681 3.2) with NewReno's partial
  // acknowledgments (RFC 6582).
  c.recovery = Conn::kRenoRecovery;
  c.cwnd = c.ssthresh + 3u * c.mss;
  if (!OutRoom()) return Block(c);
  const uint32_t data_end = c.sbuf_seq + c.snd_queued;
  const uint32_t stop = SeqMin(data_end, c.snd_max);
  const uint32_t len = SeqLT(c.snd_una, stop) ? std::min<uint32_t>(stop - c.snd_una, c.mss) : 0;
  uint8_t flags = kACK;
  if (c.FinSent() && c.snd_una + len == c.FinSeq()) flags |= kFIN;
  (void)EmitSegment(c, c.snd_una, len, flags);
  c.retransmits++;
  ArmRTO(c);
  Dirty(c);
}

// --- Timers ---

void Stack::Impl::OnRTO(Conn& c) {
  c.timeouts++;
  c.rto = std::min<int64_t>(c.rto * 2, opts_.max_rto.count());
  c.rtt_timing = false;
  if (c.state == TCPState::kSynSent || c.state == TCPState::kSynReceived) {
    const int limit = c.in_half_open ? opts_.synack_retries : opts_.syn_retries;
    if (++c.retries > limit) return CloseConn(c, CloseReason::kTimedOut);
    c.syn_lost = true;
    c.snd_nxt = c.iss;
    c.retransmits++;
    Dirty(c);
    return;
  }
  if (c.snd_una == c.snd_max) return;
  if (++c.retries > opts_.max_retries) return CloseConn(c, CloseReason::kTimedOut);
  // Loss found by the timer (RFC 5681 3.1, RFC 6298 5): one segment's window, go back to the
  // first unacknowledged byte, and no new recovery until what was sent has been acknowledged.
  if (c.retries == 1 && c.recovery == Conn::kNoRecovery) {
    c.ssthresh = std::max((c.snd_max - c.snd_una) / 2, 2u * c.mss);
  } else if (c.retries == 1) {
    c.ssthresh = std::max(c.ssthresh, 2u * c.mss);
  }
  c.cwnd = c.mss;
  c.ca_acked = 0;
  c.recovery = Conn::kNoRecovery;
  c.dupacks = 0;
  c.recover = c.snd_max;
  // The peer may have dropped what it SACKed (RFC 2018 8): start the scoreboard over.
  std::vector<SeqRange>().swap(c.sacked);
  c.high_rxt = c.snd_una;
  c.snd_nxt = c.snd_una;
  Dirty(c);
}

void Stack::Impl::ConnTimers(Conn& c) {
  const ConnID id = c.id;
  if (c.wait_at <= now_) {
    c.wait_at = kNever;
    if (c.state == TCPState::kTimeWait || c.state == TCPState::kFinWait2) {
      // TIME-WAIT has run its course, or a closed connection's peer never sent its FIN.
      return CloseConn(c, CloseReason::kNone);
    }
  }
  if (c.delack_at <= now_) {
    c.delack_at = kNever;
    if (c.rcv_unacked > 0) {
      c.ack_now = true;
      Dirty(c);
    }
  }
  if (!Find(id) || c.rtx_at > now_) return;
  c.rtx_at = kNever;
  if (!c.persist) return OnRTO(c);
  c.persist = false;
  const uint32_t data_end = c.sbuf_seq + c.snd_queued;
  if (!SeqLT(c.snd_nxt, data_end) || c.snd_una != c.snd_max) return;
  if (++c.retries > opts_.max_retries) return CloseConn(c, CloseReason::kTimedOut);
  if (c.snd_wnd >= c.mss || c.snd_wnd >= data_end - c.snd_nxt) {
    Dirty(c);  // the window is open after all
    return;
  }
  if (c.snd_wnd > 0) {
    // A window too small for silly window avoidance, and nothing else will move it: fill it.
    if (!OutRoom()) {
      c.persist = true;
      c.rtx_at = now_ + c.rto;
      return;
    }
    const size_t sent = EmitSegment(c, c.snd_nxt, c.snd_wnd, kACK);
    c.snd_nxt += static_cast<uint32_t>(sent);
    if (SeqGT(c.snd_nxt, c.snd_max)) c.snd_max = c.snd_nxt;
    ArmRTO(c);
    return;
  }
  // A zero-window probe: an old sequence number with no data draws an ACK that carries the
  // window, and puts nothing in flight.
  if (OutRoom()) (void)EmitSegment(c, c.snd_una - 1, 0, kACK);
  c.rto = std::min<int64_t>(c.rto * 2, opts_.max_rto.count());
  c.persist = true;
  c.rtx_at = now_ + c.rto;
}

void Stack::Impl::EnterTimeWait(Conn& c) {
  SetState(c, TCPState::kTimeWait);
  c.wait_at = now_ + opts_.time_wait.count();
  c.rtx_at = kNever;
  c.persist = false;
  c.sbuf.Clear(chunks_);
  c.snd_queued = 0;
  std::vector<SeqRange>().swap(c.sacked);
  Notify(c, kEventClosed | kEventReadable);
  time_wait_.push_back(c.id);
  while (time_wait_count_ > opts_.max_time_wait && !time_wait_.empty()) {
    const ConnID old = time_wait_.front();
    time_wait_.pop_front();
    if (Conn* o = Find(old); o && o->state == TCPState::kTimeWait) {
      // The ACK of the peer's FIN may still be owed: it leaves before the connection goes.
      if (o->ack_now && OutRoom()) SendAckOnly(*o);
      CloseConn(*o, CloseReason::kNone);
    }
  }
  // Entries of connections that left TIME-WAIT early stay until they reach the front; bound them.
  while (time_wait_.size() > 2 * opts_.max_time_wait + 16) {
    const ConnID old = time_wait_.front();
    time_wait_.pop_front();
    if (Conn* o = Find(old); o && o->state == TCPState::kTimeWait) {
      CloseConn(*o, CloseReason::kNone);
    }
  }
}

void Stack::Impl::CloseConn(Conn& c, CloseReason why) {
  if (c.reason == CloseReason::kNone) c.reason = why;
  Unlink(c);
  HeapRemove(c);
  c.rtx_at = c.delack_at = c.wait_at = kNever;
  SetState(c, TCPState::kClosed);
  c.sbuf.Clear(chunks_);
  c.snd_queued = 0;
  std::vector<SeqRange>().swap(c.sacked);
  std::vector<OooRange>().swap(c.ooo);
  c.ooo_bytes = 0;
  if (why != CloseReason::kNone) {
    c.rbuf.Clear(chunks_);
    c.rcv_unread = 0;
  } else if (c.rcv_unread == 0) {
    c.rbuf.Clear(chunks_);
  }
  if (!c.owned) return FreeConn(c);
  Notify(c, kEventClosed | kEventReadable | kEventWritable);
}

void Stack::Impl::Established(Conn& c) {
  const uint32_t iw = c.syn_lost ? c.mss : std::min(10u * c.mss, std::max(2u * c.mss, 14600u));
  c.cwnd = iw;
  c.ssthresh = kMaxCwnd;
  c.retries = 0;
  if (c.syn_lost && c.srtt == 0) c.rto = std::max<int64_t>(3000 * kMs, opts_.min_rto.count());
  if (c.snd_una == c.snd_max) c.rtx_at = kNever;
  SetState(c, c.fin_queued ? TCPState::kFinWait1 : TCPState::kEstablished);
  Notify(c, kEventConnected | kEventWritable);
}

void Stack::Impl::AfterRead(Conn& c) {
  if (!c.Synchronized() || c.fin_received) return;
  // A window update when reading has opened the window by at least a segment and doubled it.
  const uint32_t our_mss = c.tuple.local.addr.Is6() ? mss6_ : mss4_;
  const uint32_t cur = SeqGT(c.rcv_adv, c.rcv_nxt) ? c.rcv_adv - c.rcv_nxt : 0;
  const uint32_t room = c.RoomEdge() - c.rcv_nxt;
  if (room > cur && room - cur >= std::min(our_mss, c.rcv_buf / 2) && room >= 2 * cur) {
    c.ack_now = true;
    Dirty(c);
  }
}

}  // namespace vantrel::netstack
