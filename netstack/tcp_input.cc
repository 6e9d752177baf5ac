// Segment arrival (RFC 9293 3.10.7) with the checks of RFC 5961 (resets and SYNs in window
// draw a challenge ACK, old or future acknowledgments are dropped), PAWS and the timestamp echo
// of RFC 7323, SACK on both sides, and the congestion response to acknowledgments.
#include <algorithm>

#include "netstack/stack_impl.h"
#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

constexpr size_t kMaxOooRanges = 32;
constexpr size_t kMaxSackedRanges = 64;
constexpr int64_t kMs = 1000000;
constexpr uint32_t kMaxCwnd = 1u << 30;
constexpr int64_t kOowAckInterval = 500 * kMs;
// In-order bytes of one packet from which on the receive buffer takes them in place.
constexpr size_t kAdoptBytes = 32 << 10;
// TS.Recent older than this is no longer trusted for PAWS (RFC 7323 5.5).
constexpr int64_t kPawsIdle = int64_t{24} * 24 * 3600 * 1000 * kMs;

}  // namespace

void Stack::Impl::TCPInput(const IPInfo& info, base::PacketBuffer pkt) {
  Segment seg;
  if (Drop d = ParseTCP(pkt.bytes(), info.src, info.dst, seg, info.csum_ok); d != Drop::kNone) {
    stats_.drops[static_cast<int>(d)]++;
    return;
  }
  if (info.gso_size && seg.len > info.gso_size) seg.gso_size = info.gso_size;
  if (seg.sport == 0 || seg.dport == 0) {
    stats_.drops[static_cast<int>(Drop::kBadHeader)]++;
    return;
  }
  stats_.tcp_segments_in++;
  const Tuple t{{info.dst, seg.dport}, {info.src, seg.sport}};
  if (Conn* c = Lookup(t)) {
    rx_pkt_ = &pkt;
    ConnInput(*c, seg);
    rx_pkt_ = nullptr;
    return;
  }
  if (auto rq = requests_.find(t); rq != requests_.end()) {
    // A flow waiting for its owner's answer is listening: a retransmitted SYN refreshes the
    // request, an ACK cannot be for anything it sent.
    if (seg.Has(kRST)) return;
    if (seg.Has(kACK)) return SendReset(t, seg.ack, 0, false);
    if (seg.Has(kSYN)) {
      rq->second.syn = seg;
      rq->second.syn.data = nullptr;
      rq->second.syn.len = 0;
    }
    return;
  }
  if (seg.Has(kRST)) return;
  if (seg.Has(kSYN) && !seg.Has(kACK)) return RequestSYN(t, seg);
  if (seg.Has(kACK)) return SendReset(t, seg.ack, 0, false);
  SendReset(t, 0, seg.seq + seg.SeqLen(), true);
}

void Stack::Impl::RequestSYN(const Tuple& t, const Segment& seg) {
  if (requests_.size() >= opts_.max_requests) {
    stats_.tcp_requests_dropped++;
    return;
  }
  PendingRequest r{next_request_++, t, seg};
  r.syn.data = nullptr;
  r.syn.len = 0;
  request_ids_.emplace(r.id, t);
  events_.push_back({Event::kRequest, r.id, kEventRequest});
  requests_.emplace(t, r);
  stats_.tcp_requests++;
}

bool Stack::Impl::ChallengeAllowed() {
  const int64_t second = now_ / (1000 * kMs);
  if (second != challenge_second_) {
    challenge_second_ = second;
    challenge_count_ = 0;
  }
  if (challenge_count_ >= opts_.challenge_acks_per_second) return false;
  challenge_count_++;
  stats_.tcp_challenge_acks++;
  return true;
}

void Stack::Impl::RttSample(Conn& c, int64_t rtt) {
  rtt = std::max<int64_t>(rtt, 1000);
  if (c.srtt == 0) {
    c.srtt = rtt;
    c.rttvar = rtt / 2;
  } else {
    const int64_t err = c.srtt > rtt ? c.srtt - rtt : rtt - c.srtt;
    c.rttvar = (3 * c.rttvar + err) / 4;
    c.srtt = (7 * c.srtt + rtt) / 8;
  }
  const int64_t rto = c.srtt + std::max<int64_t>(kMs, 4 * c.rttvar);
  c.rto = std::clamp<int64_t>(rto, opts_.min_rto.count(), opts_.max_rto.count());
}

void Stack::Impl::SynSentInput(Conn& c, const Segment& seg) {
  if (seg.Has(kACK) && (SeqLE(seg.ack, c.iss) || SeqGT(seg.ack, c.snd_max))) {
    if (!seg.Has(kRST)) SendReset(c.tuple, seg.ack, 0, false);
    return;
  }
  if (seg.Has(kRST)) {
    if (seg.Has(kACK)) CloseConn(c, CloseReason::kRefused);
    return;
  }
  if (!seg.Has(kSYN)) return;
  TakeSyn(c, seg);
  c.snd_wl2 = seg.ack;
  if (seg.Has(kACK)) {
    if (c.ts_ok && seg.tsecr != 0) {
      const int32_t d = static_cast<int32_t>(TSNow(c) - seg.tsecr);
      if (d >= 0) RttSample(c, int64_t{d} * kMs);
    } else if (c.rtt_timing && !c.syn_lost) {
      RttSample(c, now_ - c.rtt_start);
    }
    c.rtt_timing = false;
    c.snd_una = seg.ack;
    if (SeqLT(c.snd_nxt, c.snd_una)) c.snd_nxt = c.snd_una;
    c.rtx_at = kNever;
    Established(c);
    c.ack_now = true;
    if (seg.len > 0 || seg.Has(kFIN)) DataInput(c, seg);
  } else {
    // Simultaneous open: both SYNs crossed. Answer with a SYN-ACK of our own ISS.
    SetState(c, TCPState::kSynReceived);
    c.snd_nxt = c.iss;
  }
  Dirty(c);
}

void Stack::Impl::ConnInput(Conn& c, const Segment& in) {
  Segment seg = in;
  c.segs_in++;
  if (c.state == TCPState::kSynSent) return SynSentInput(c, seg);
  if (c.state == TCPState::kClosed) return;

  // A new SYN for a flow in TIME-WAIT starts a new connection when it is plainly newer (RFC
  // 9293 3.10.7.4, RFC 6191): the old one goes, and the SYN becomes a request.
  if (c.state == TCPState::kTimeWait && seg.Has(kSYN) && !seg.Has(kACK) && !seg.Has(kRST)) {
    const bool newer = SeqGT(seg.seq, c.rcv_nxt) ||
                       (c.ts_ok && seg.has_ts && SeqGT(seg.tsval, c.ts_recent));
    if (newer) {
      const Tuple t = c.tuple;
      CloseConn(c, CloseReason::kNone);
      return RequestSYN(t, seg);
    }
  }

  if (c.state == TCPState::kSynReceived && seg.Has(kSYN) && seg.seq == c.irs) {
    if (!seg.Has(kACK)) {
      // The peer did not hear our SYN-ACK: send it again now.
      if (!seg.Has(kRST)) {
        c.ack_now = true;
        Dirty(c);
      }
      return;
    }
    // Simultaneous open: the peer's SYN-ACK repeats the SYN we took; what counts is its ACK.
    seg.seq++;
    seg.flags &= static_cast<uint8_t>(~kSYN);
  }

  // PAWS (RFC 7323 5.3): a segment whose timestamp is older than the one we hold is a
  // duplicate from the past.
  if (c.ts_ok && seg.has_ts && !seg.Has(kRST) && SeqLT(seg.tsval, c.ts_recent) &&
      now_ - c.ts_recent_at < kPawsIdle) {
    c.ack_now = true;
    Dirty(c);
    return;
  }

  // Acceptability (RFC 9293 3.10.7.4): some part of the segment must lie in the window. The
  // window taken is what the buffer holds room for, which is never less than what we offered.
  const uint32_t room_edge = c.RoomEdge();
  const uint32_t wnd_edge = SeqMax(c.rcv_adv, room_edge);
  const uint32_t wnd = SeqGT(wnd_edge, c.rcv_nxt) ? wnd_edge - c.rcv_nxt : 0;
  const uint32_t slen = seg.SeqLen();
  bool ok;
  if (slen == 0) {
    ok = wnd == 0 ? seg.seq == c.rcv_nxt
                  : SeqGE(seg.seq, c.rcv_nxt) && SeqLT(seg.seq, c.rcv_nxt + wnd);
  } else if (wnd == 0) {
    ok = false;
  } else {
    const uint32_t last = seg.seq + slen - 1;
    ok = (SeqGE(seg.seq, c.rcv_nxt) && SeqLT(seg.seq, c.rcv_nxt + wnd)) ||
         (SeqGE(last, c.rcv_nxt) && SeqLT(last, c.rcv_nxt + wnd));
  }
  if (!ok) {
    // Answered with an ACK; for a segment without data at most one per half second, so two
    // ends that each find the other's ACKs unacceptable cannot keep each other busy.
    if (!seg.Has(kRST) && (slen > 0 || now_ - c.last_oow_ack >= kOowAckInterval)) {
      if (slen == 0) c.last_oow_ack = now_;
      c.ack_now = true;
      Dirty(c);
    }
    return;
  }

  // A reset must carry exactly the next sequence number; one that is only in the window draws
  // a challenge ACK (RFC 5961 3.2).
  if (seg.Has(kRST)) {
    if (seg.seq != c.rcv_nxt) {
      if (ChallengeAllowed()) {
        c.ack_now = true;
        Dirty(c);
      }
      return;
    }
    const bool quiet = c.state == TCPState::kTimeWait || c.state == TCPState::kLastAck ||
                       c.state == TCPState::kClosing;
    return CloseConn(c, quiet ? CloseReason::kNone : CloseReason::kReset);
  }

  // A SYN on a synchronized connection draws a challenge ACK, never a reset (RFC 5961 4.2).
  if (seg.Has(kSYN)) {
    if (ChallengeAllowed()) {
      c.ack_now = true;
      Dirty(c);
    }
    return;
  }

  if (!seg.Has(kACK)) return;

  // TS.Recent follows the segment that the last ACK sent acknowledged (RFC 7323 4.3).
  if (c.ts_ok && seg.has_ts && SeqLE(seg.seq, c.last_ack_sent) && SeqGE(seg.tsval, c.ts_recent)) {
    c.ts_recent = seg.tsval;
    c.ts_recent_at = now_;
  }

  if (c.state == TCPState::kSynReceived) {
    if (!(SeqGT(seg.ack, c.snd_una) && SeqLE(seg.ack, c.snd_max))) {
      return SendReset(c.tuple, seg.ack, 0, false);
    }
    c.snd_wnd = uint32_t{seg.wnd} << c.snd_wscale;
    c.max_snd_wnd = std::max(c.max_snd_wnd, c.snd_wnd);
    c.snd_wl1 = seg.seq;
    c.snd_wl2 = seg.ack;
    Established(c);
  }

  const ConnID id = c.id;
  if (!AckInput(c, seg) || !Find(id)) return;
  if (seg.len > 0 || seg.Has(kFIN)) DataInput(c, seg);
  if (Find(id)) Dirty(c);
}

void Stack::Impl::UpdateScoreboard(Conn& c, const Segment& seg) {
  for (uint8_t i = 0; i < seg.nsack; i++) {
    uint32_t s = seg.sack[i].start, e = seg.sack[i].end;
    // Only blocks inside what is outstanding count; a block at or below the cumulative ACK
    // (a D-SACK) says nothing about loss.
    if (!SeqLT(s, e) || !SeqGT(e, c.snd_una) || SeqGT(e, c.snd_max)) continue;
    if (SeqLT(s, c.snd_una)) s = c.snd_una;
    auto& v = c.sacked;
    auto it = std::lower_bound(v.begin(), v.end(), s,
                               [](const SeqRange& r, uint32_t x) { return SeqLT(r.end, x); });
    // Merge every run that touches [s, e).
    auto last = it;
    while (last != v.end() && SeqLE(last->start, e)) {
      s = SeqMin(s, last->start);
      e = SeqMax(e, last->end);
      ++last;
    }
    const bool grew = it == last || s != it->start || e != std::prev(last)->end || last - it > 1;
    it = v.erase(it, last);
    v.insert(it, SeqRange{s, e});
    if (grew) c.sack_rounds++;
    if (v.size() > kMaxSackedRanges) v.pop_back();  // forgetting a run only costs a resend
  }
}

bool Stack::Impl::AckInput(Conn& c, const Segment& seg) {
  // Acknowledging what was never sent: answer with an ACK and drop (RFC 9293 3.10.7.4).
  if (SeqGT(seg.ack, c.snd_max)) {
    c.ack_now = true;
    Dirty(c);
    return false;
  }
  // Far below the window: a blind injection attempt (RFC 5961 5.2).
  if (SeqLT(seg.ack, c.snd_una - c.max_snd_wnd)) {
    if (ChallengeAllowed()) {
      c.ack_now = true;
      Dirty(c);
    }
    return false;
  }
  c.sack_rounds = 0;
  if (c.sack_ok && seg.nsack) UpdateScoreboard(c, seg);
  const bool sack_news = c.sack_rounds > 0;

  bool window_changed = false;
  if (SeqLT(c.snd_wl1, seg.seq) || (c.snd_wl1 == seg.seq && SeqLE(c.snd_wl2, seg.ack))) {
    const uint32_t w = uint32_t{seg.wnd} << c.snd_wscale;
    window_changed = w != c.snd_wnd;
    c.snd_wnd = w;
    c.snd_wl1 = seg.seq;
    c.snd_wl2 = seg.ack;
    c.max_snd_wnd = std::max(c.max_snd_wnd, w);
    if (window_changed && c.persist && w > 0) {
      c.persist = false;
      c.rtx_at = kNever;
      c.retries = 0;
    }
  }
  if (c.persist) c.retries = 0;  // the peer answers our probes: it is alive

  if (SeqGT(seg.ack, c.snd_una)) {
    const uint32_t acked = seg.ack - c.snd_una;
    if (c.ts_ok && seg.has_ts && seg.tsecr != 0) {
      const int32_t d = static_cast<int32_t>(TSNow(c) - seg.tsecr);
      if (d >= 0) RttSample(c, int64_t{d} * kMs);
    } else if (c.rtt_timing && SeqGT(seg.ack, c.rtt_seq)) {
      RttSample(c, now_ - c.rtt_start);
      c.rtt_timing = false;
    }
    // Bytes of the send ring that are acknowledged (the SYN and FIN take no ring bytes).
    const uint32_t data_end = c.sbuf_seq + c.snd_queued;
    const uint32_t upto = SeqMin(seg.ack, data_end);
    if (SeqGT(upto, c.sbuf_seq)) {
      const uint32_t n = upto - c.sbuf_seq;
      c.sbuf.Consume(chunks_, n);
      c.sbuf_seq = upto;
      c.snd_queued -= n;
      if (c.snd_queued == 0) c.sbuf.Clear(chunks_);
    }
    c.snd_una = seg.ack;
    if (SeqLT(c.snd_nxt, c.snd_una)) c.snd_nxt = c.snd_una;
    c.retries = 0;
    while (!c.sacked.empty() && SeqLE(c.sacked.front().end, c.snd_una)) {
      c.sacked.erase(c.sacked.begin());
    }
    if (!c.sacked.empty() && SeqLT(c.sacked.front().start, c.snd_una)) {
      c.sacked.front().start = c.snd_una;
    }
    if (c.sacked.empty() && c.sacked.capacity() > 0) std::vector<SeqRange>().swap(c.sacked);

    switch (c.recovery) {
      case Conn::kSackRecovery:
        if (SeqGE(c.snd_una, c.recover)) {
          c.recovery = Conn::kNoRecovery;
          c.cwnd = c.ssthresh;
        } else if (SeqLT(c.high_rxt, c.snd_una)) {
          c.high_rxt = c.snd_una;
        }
        break;
      case Conn::kRenoRecovery:
        if (SeqGE(c.snd_una, c.recover)) {
          c.recovery = Conn::kNoRecovery;
          c.cwnd = std::min(c.ssthresh, std::max(c.snd_max - c.snd_una, uint32_t{c.mss}) + c.mss);
        } else {
          // A partial acknowledgment: the next hole is lost too (RFC 6582 3.2 step 3).
          const uint32_t stop = SeqMin(data_end, c.snd_max);
          const uint32_t len =
              SeqLT(c.snd_una, stop) ? std::min<uint32_t>(stop - c.snd_una, c.mss) : 0;
          if (OutRoom()) {
            uint8_t flags = kACK;
            if (c.FinSent() && c.snd_una + len == c.FinSeq()) flags |= kFIN;
            (void)EmitSegment(c, c.snd_una, len, flags);
            c.retransmits++;
          }
          c.cwnd = c.cwnd > acked ? c.cwnd - acked : 0;
          if (acked >= c.mss) c.cwnd += c.mss;
          c.cwnd = std::max<uint32_t>(c.cwnd, c.mss);
        }
        break;
      case Conn::kNoRecovery:
        // Slow start takes every acknowledged byte (loss here is rare, and a window that grows
        // slowly would be what caps a transfer); congestion avoidance one segment per window.
        if (c.cwnd < c.ssthresh) {
          c.cwnd = std::min(kMaxCwnd, c.cwnd + acked);
        } else {
          c.ca_acked += acked;
          if (c.ca_acked >= c.cwnd) {
            c.ca_acked -= c.cwnd;
            c.cwnd = std::min(kMaxCwnd, c.cwnd + c.mss);
          }
        }
        break;
    }
    c.dupacks = 0;
    if (c.snd_una == c.snd_max) {
      if (!c.persist) c.rtx_at = kNever;
    } else {
      ArmRTO(c);
    }
    if (c.write_blocked && (SendSpace(c) >= c.snd_buf / 4 || c.snd_queued == 0)) {
      c.write_blocked = false;
      Notify(c, kEventWritable);
    }
    if (c.fin_queued && c.snd_una == c.FinSeq() + 1) {
      switch (c.state) {
        case TCPState::kFinWait1:
          SetState(c, TCPState::kFinWait2);
          if (!c.owned) c.wait_at = now_ + opts_.fin_wait2.count();
          break;
        case TCPState::kClosing:
          EnterTimeWait(c);
          break;
        case TCPState::kLastAck:
          CloseConn(c, CloseReason::kNone);
          return false;
        default:
          break;
      }
    }
  } else if (seg.ack == c.snd_una && c.snd_una != c.snd_max && seg.len == 0 &&
             !seg.Has(kSYN) && !seg.Has(kFIN) && (c.sack_ok ? sack_news : !window_changed)) {
    // A duplicate acknowledgment (RFC 5681 2; with SACK, one that reports new data, RFC 6675).
    if (c.dupacks < 255) c.dupacks++;
    if (c.recovery == Conn::kNoRecovery) {
      // No new recovery before everything sent at the last one is acknowledged (RFC 6582 4).
      const bool allowed = SeqGE(c.snd_una, c.recover) || c.recover == c.iss;
      const bool lost = c.dupacks >= 3 || (c.sack_ok && SeqLT(c.snd_una, LostEdge(c)));
      if (allowed && lost) EnterRecovery(c);
    } else if (c.recovery == Conn::kRenoRecovery) {
      c.cwnd = std::min(kMaxCwnd, c.cwnd + c.mss);
    }
  }
  Dirty(c);
  return true;
}

void Stack::Impl::TakeFin(Conn& c) {
  c.fin_received = true;
  c.peer_fin_seen = false;
  c.rcv_nxt++;
  c.ack_now = true;
  Notify(c, kEventReadable);
  switch (c.state) {
    case TCPState::kSynReceived:
    case TCPState::kEstablished:
      SetState(c, TCPState::kCloseWait);
      break;
    case TCPState::kFinWait1:
      SetState(c, TCPState::kClosing);
      break;
    case TCPState::kFinWait2:
      EnterTimeWait(c);
      break;
    default:
      break;
  }
}

void Stack::Impl::WriteInOrder(Conn& c, size_t off, std::span<const uint8_t> in) {
  base::PacketBuffer* pkt = rx_pkt_;
  // Only a long segment's bytes are taken in place: each slot of them holds the packet's whole
  // block, and with at least kAdoptBytes of the block's bytes buffered for it, the memory that
  // adopted packets keep stays within a few times the bytes the buffer holds.
  const uint8_t* end = pkt && *pkt ? pkt->data() + pkt->size() + pkt->tailroom() : nullptr;
  if (!end || in.size() < kAdoptBytes || in.data() < pkt->data() || in.data() + in.size() > end) {
    c.rbuf.Write(chunks_, off, in);
    return;
  }
  rx_pkt_ = nullptr;  // taken once: its block is the ring's now
  RingSource src{chunks_.Adopt(std::move(*pkt)), end};
  stats_.tcp_bytes_in_place += c.rbuf.Write(chunks_, off, in, &src);
  chunks_.Put(src.head);  // what the ring did not take goes back now
}

void Stack::Impl::DataInput(Conn& c, Segment seg) {
  const bool takes_data = c.state == TCPState::kEstablished ||
                          c.state == TCPState::kFinWait1 || c.state == TCPState::kFinWait2;
  if (!takes_data) {
    // After the peer's FIN nothing more can come; a FIN again means our ACK was lost.
    if (c.state == TCPState::kTimeWait && seg.Has(kFIN)) {
      c.wait_at = now_ + opts_.time_wait.count();
    }
    c.ack_now = true;
    return;
  }
  uint32_t seq = seg.seq + (seg.Has(kSYN) ? 1 : 0);
  const uint8_t* data = seg.data;
  uint32_t len = seg.len;
  bool fin = seg.Has(kFIN);
  if (SeqLT(seq, c.rcv_nxt)) {
    const uint32_t skip = std::min(c.rcv_nxt - seq, len);
    data += skip;
    len -= skip;
    seq += skip;
    if (SeqLT(seq, c.rcv_nxt)) {  // nothing new at all, a FIN included
      c.ack_now = true;
      return;
    }
  }
  const uint32_t wnd_edge = SeqMax(c.rcv_adv, c.RoomEdge());
  if (SeqGT(seq + len, wnd_edge)) {
    len = SeqGT(wnd_edge, seq) ? wnd_edge - seq : 0;
    fin = false;
    c.ack_now = true;
  }
  if (len > 0 && !c.owned) {
    // Data for a connection its owner has closed can never be read (RFC 1122 4.2.2.13).
    SendReset(c.tuple, c.snd_max, c.rcv_nxt, true);
    return CloseConn(c, CloseReason::kAborted);
  }
  if (len > 0) {
    // A segment that stands for several counts as the segments it stands for: the peer's
    // segment size sets when an ACK is owed.
    const uint32_t one = seg.gso_size ? std::min<uint32_t>(seg.gso_size, len) : len;
    c.rcv_mss = static_cast<uint16_t>(std::max<uint32_t>(c.rcv_mss, std::min<uint32_t>(one, 65535)));
    if (seq == c.rcv_nxt) {
      WriteInOrder(c, seq - c.rbuf_seq, {data, len});
      c.rcv_nxt += len;
      c.rcv_unread += len;
      c.rcv_unacked += len;
      if (!c.ooo.empty()) {
        c.ack_now = true;  // a hole filled: say so at once (RFC 5681 4.2)
        while (!c.ooo.empty() && SeqLE(c.ooo.front().start, c.rcv_nxt)) {
          const OooRange r = c.ooo.front();
          c.ooo.erase(c.ooo.begin());
          c.ooo_bytes -= r.end - r.start;
          if (SeqGT(r.end, c.rcv_nxt)) {
            c.rcv_unread += r.end - c.rcv_nxt;
            c.rcv_nxt = r.end;
          }
        }
        if (c.ooo.empty()) std::vector<OooRange>().swap(c.ooo);
      }
      Notify(c, kEventReadable);
    } else {
      // Out of order: kept in place in the ring, its run merged with its neighbours. Beyond
      // the bound on runs it is dropped; the peer sends it again.
      auto& v = c.ooo;
      uint32_t s = seq, e = seq + len;
      auto it = std::lower_bound(v.begin(), v.end(), s,
                                 [](const OooRange& r, uint32_t x) { return SeqLT(r.end, x); });
      auto last = it;
      while (last != v.end() && SeqLE(last->start, e)) ++last;
      if (it == last && v.size() >= kMaxOooRanges) {
        c.ack_now = true;
        return;
      }
      c.rbuf.Write(chunks_, seq - c.rbuf_seq, {data, len});
      uint32_t merged = 0;
      for (auto i = it; i != last; ++i) {
        s = SeqMin(s, i->start);
        e = SeqMax(e, i->end);
        merged += i->end - i->start;
      }
      it = v.erase(it, last);
      v.insert(it, OooRange{s, e, ++c.ooo_stamp});
      c.ooo_bytes = c.ooo_bytes - merged + (e - s);
      // A duplicate ACK at once for each segment out of order (RFC 5681 4.2), not one for the
      // batch: the sender counts them.
      if (OutRoom()) {
        SendAckOnly(c);
      } else {
        c.ack_now = true;
      }
    }
  }
  if (fin) {
    const uint32_t fin_seq = seq + len;
    if (fin_seq == c.rcv_nxt) {
      TakeFin(c);
    } else {
      c.peer_fin_seen = true;
      c.peer_fin_seq = fin_seq;
      c.ack_now = true;
    }
  }
  if (c.peer_fin_seen && !c.fin_received && c.peer_fin_seq == c.rcv_nxt) TakeFin(c);
}

}  // namespace vantrel::netstack
