// The stack's inside: connections, requests, UDP endpoints, the output queue, the timer heap
// and the event list, shared by stack.cc (IP, tables, calls), tcp_input.cc (segment arrival),
// tcp_output.cc (what a connection sends, its timers) and udp.cc.
#pragma once

#include <climits>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "netstack/byte_ring.h"
#include "netstack/reassembly.h"
#include "netstack/stack.h"
#include "netstack/tcp.h"

namespace vantrel::netstack {

inline constexpr int64_t kNever = INT64_MAX;

struct TupleHash {
  const uint8_t* key;
  size_t operator()(const Tuple& t) const;
};

// A run of sequence space [start, end).
struct SeqRange {
  uint32_t start;
  uint32_t end;
};

// Out-of-order bytes a receiver holds, with when each run last grew (SACK reports the most
// recent first, RFC 2018 4).
struct OooRange {
  uint32_t start;
  uint32_t end;
  uint32_t stamp;
};

enum class CloseReason : uint8_t { kNone, kReset, kRefused, kTimedOut, kAborted };

struct Conn {
  ConnID id = 0;
  Tuple tuple;
  TCPState state = TCPState::kClosed;
  CloseReason reason = CloseReason::kNone;
  bool owned = true;         // the owner still holds the id
  bool in_table = false;     // found by its tuple
  bool passive = false;      // made from a request
  bool nodelay = false;
  bool ws_ok = false, ts_ok = false, sack_ok = false;
  bool fin_queued = false;   // the owner closed writing: a FIN follows the data
  bool fin_received = false; // the peer's FIN is in order and taken
  bool peer_fin_seen = false;  // a FIN arrived ahead of missing data, at peer_fin_seq
  bool ack_now = false;      // an ACK is owed without delay
  bool syn_lost = false;     // the SYN or SYN-ACK went again: the first window is one segment
  bool write_blocked = false;  // a Write was cut short: tell the owner when room opens
  // A loan of the receive buffer's first bytes is out (Stack::LendRead): reads leave them
  // alone until it returns.
  bool rbuf_lent = false;
  // The bytes of that loan: they count as read for the window, so that the peer goes on
  // sending while the owner moves them (as it could when a reader held them in a buffer of its
  // own).
  uint32_t rbuf_lent_bytes = 0;
  bool persist = false;      // rtx_at is the window probe timer
  bool rtt_timing = false;
  bool in_dirty = false, in_blocked = false, in_events = false;
  enum Recovery : uint8_t { kNoRecovery, kSackRecovery, kRenoRecovery } recovery = kNoRecovery;
  uint8_t events = 0;
  uint8_t snd_wscale = 0, rcv_wscale = 0;
  uint8_t retries = 0;
  uint8_t dupacks = 0;
  uint8_t sack_rounds = 0;  // SACK blocks reported in the segment being acknowledged

  uint16_t peer_mss = 536;  // the peer's MSS option
  uint16_t mss = 536;       // payload per segment we send (options of every segment taken off)
  uint16_t rcv_mss = 536;   // the largest payload seen from the peer

  // Send side (RFC 9293 3.3.1). snd_max is the highest sequence sent: after a time-out snd_nxt
  // goes back to snd_una while snd_max stays.
  uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_max = 0;
  uint32_t snd_wnd = 0, snd_wl1 = 0, snd_wl2 = 0, max_snd_wnd = 0;
  uint32_t sbuf_seq = 0;     // sequence of the send ring's first byte
  uint32_t snd_queued = 0;   // bytes in the send ring (written, not yet acknowledged)
  uint32_t snd_buf = 0;      // the send buffer's size
  // Congestion control (RFC 5681, 6675, 6582).
  uint32_t cwnd = 0, ssthresh = 0, ca_acked = 0;
  uint32_t recover = 0;      // the highest sequence sent when loss recovery began
  uint32_t high_rxt = 0;     // the highest sequence retransmitted in this recovery
  // Receive side.
  uint32_t irs = 0, rcv_nxt = 0, rcv_adv = 0;
  uint32_t rbuf_seq = 0;     // sequence of the receive ring's first byte (the next to read)
  uint32_t rcv_unread = 0;   // in-order bytes waiting for Read
  uint32_t rcv_buf = 0;
  uint32_t rcv_unacked = 0;  // in-order bytes taken since the last ACK we sent
  uint32_t peer_fin_seq = 0;
  uint32_t ooo_bytes = 0;
  uint32_t ooo_stamp = 0;
  // Timestamps (RFC 7323).
  uint32_t ts_offset = 0, ts_recent = 0, last_ack_sent = 0;
  int64_t ts_recent_at = 0;
  int64_t last_oow_ack = -(int64_t{1} << 62);  // the last ACK for an unacceptable bare segment
  // Round-trip time (RFC 6298), in ns; one timed segment at a time when there are no timestamps.
  int64_t srtt = 0, rttvar = 0, rto = 0;
  uint32_t rtt_seq = 0;
  int64_t rtt_start = 0;
  // Timers, as deadlines in the stack's ns (kNever when off).
  int64_t rtx_at = kNever, delack_at = kNever, wait_at = kNever;
  uint32_t heap_pos = UINT32_MAX;
  int64_t heap_key = kNever;
  bool in_half_open = false;
  std::list<ConnID>::iterator half_open;  // its place in Impl::half_open_ while in it

  ByteRing sbuf, rbuf;
  std::vector<OooRange> ooo;   // sorted, disjoint, after rcv_nxt
  std::vector<SeqRange> sacked;  // the scoreboard: sorted, disjoint, after snd_una

  uint64_t retransmits = 0, timeouts = 0, fast_recoveries = 0, segs_out = 0, segs_in = 0;

  bool Synchronized() const {
    return state != TCPState::kClosed && state != TCPState::kSynSent &&
           state != TCPState::kSynReceived;
  }
  // The receive window's far edge as the buffer allows it (past bytes lent to be read).
  uint32_t RoomEdge() const { return rbuf_seq + rbuf_lent_bytes + rcv_buf; }
  // The FIN's sequence number, once the owner has closed writing.
  uint32_t FinSeq() const { return sbuf_seq + snd_queued; }
  bool FinSent() const { return fin_queued && SeqGT(snd_max, FinSeq()); }
  int64_t NextTimer() const { return std::min(rtx_at, std::min(delack_at, wait_at)); }
};

struct PendingRequest {
  RequestID id;
  Tuple tuple;
  Segment syn;  // the latest SYN's header fields and options (its data pointer is not kept)
};

struct UDPEndpoint {
  UDPID id;
  Tuple tuple;
  std::deque<base::PacketBuffer> queue;
  size_t queued = 0;  // buffer bytes
  uint8_t events = 0;
  bool in_events = false;
};

class Stack::Impl {
 public:
  explicit Impl(Options opts);
  ~Impl();

  // --- stack.cc ---
  void SetNow(base::Time now);
  void InputOne(base::PacketBuffer pkt, const PacketMeta& meta = {});
  void Deliver(const IPInfo& info, base::PacketBuffer pkt);
  void Flush();
  void RunTimers();
  size_t TakeOutput(std::vector<base::PacketBuffer>& out, size_t max,
                    std::vector<PacketMeta>* meta);
  void TakeEvents(std::vector<Event>& out);
  bool OutRoom(size_t n = 1) const { return outq_.size() + n <= opts_.out_queue; }
  void Send(base::PacketBuffer pkt, const PacketMeta& meta = {});
  base::PacketBuffer NewPacket();
  Conn* Find(ConnID id) const;
  Conn* Lookup(const Tuple& t) const;
  Conn* NewConn(const Tuple& t);
  void FreeConn(Conn& c);
  void Unlink(Conn& c);  // out of the tuple table (and the TIME-WAIT list)
  void Notify(Conn& c, uint32_t what);
  void Dirty(Conn& c);
  void Block(Conn& c);
  void Schedule(Conn& c);
  uint32_t NewISN(const Tuple& t);
  uint32_t TSNow(const Conn& c) const {
    return static_cast<uint32_t>(now_ / 1000000) + c.ts_offset;
  }
  Usage GetUsage() const;
  base::Time ToTime(int64_t t) const { return epoch_ + base::Duration(t); }

  // --- tcp_input.cc ---
  void TCPInput(const IPInfo& info, base::PacketBuffer pkt);
  void RequestSYN(const Tuple& t, const Segment& seg);
  void ConnInput(Conn& c, const Segment& seg);
  void SynSentInput(Conn& c, const Segment& seg);
  bool AckInput(Conn& c, const Segment& seg);
  void DataInput(Conn& c, Segment seg);
  // Writes in-order bytes into the receive buffer, in place where they are a long segment's
  // inside the packet being taken and the buffer has slots for them.
  void WriteInOrder(Conn& c, size_t off, std::span<const uint8_t> in);
  void TakeFin(Conn& c);
  void UpdateScoreboard(Conn& c, const Segment& seg);
  bool ChallengeAllowed();
  void RttSample(Conn& c, int64_t rtt);

  // --- tcp_output.cc ---
  void Output(Conn& c);
  // The most a segment may carry: the MSS, or with the device's segmentation as many whole
  // MSS as one IP packet holds.
  uint32_t SendSize(const Conn& c) const;
  size_t EmitSegment(Conn& c, uint32_t seq, size_t len, uint8_t flags);
  void SendReset(const Tuple& t, uint32_t seq, uint32_t ack, bool with_ack);
  // A bare ACK carries the next unsent sequence number: after a time-out snd_nxt is back at
  // snd_una, below what the peer already holds, and the peer would find the ACK unacceptable.
  void SendAckOnly(Conn& c) { (void)EmitSegment(c, c.snd_max, 0, kACK); }
  void ConnTimers(Conn& c);
  void OnRTO(Conn& c);
  void EnterRecovery(Conn& c);
  void SackRecoverySend(Conn& c);
  uint32_t Pipe(const Conn& c, uint32_t lost_edge) const;
  uint32_t LostEdge(const Conn& c) const;
  void ArmRTO(Conn& c);
  void SetState(Conn& c, TCPState s);
  void EnterTimeWait(Conn& c);
  // Resets half-open connections, oldest first, until no more than the bound are left.
  void TrimHalfOpen();
  void CloseConn(Conn& c, CloseReason why);  // to CLOSED, the owner told
  void InitConn(Conn& c);
  void Established(Conn& c);
  uint16_t WindowField(Conn& c, bool syn);
  void AfterRead(Conn& c);
  void QueueFin(Conn& c);
  // What a SYN settles: the options both ends offered, the MSS, the receive sequence and
  // the first windows.
  void TakeSyn(Conn& c, const Segment& syn);
  uint32_t SendSpace(const Conn& c) const {
    return c.snd_queued >= c.snd_buf ? 0 : c.snd_buf - c.snd_queued;
  }

  // --- udp.cc ---
  void UDPInput(const IPInfo& info, base::PacketBuffer pkt);
  // One datagram's payload (the buffer holds exactly it) to its endpoint or the handler.
  void UDPDeliver(const Tuple& t, base::PacketBuffer pkt);
  void UDPNotify(UDPEndpoint& ep);
  base::Error UDPWrite(const Tuple& t, std::span<const uint8_t> payload);

  Options opts_;
  uint32_t mtu_;
  uint16_t mss4_, mss6_;  // the MSS we offer, by family
  std::shared_ptr<base::PacketPool> pool_;
  std::shared_ptr<base::PacketPool> big_;
  // Segments past the MTU, when the device takes them (Options::offloads.tso).
  std::shared_ptr<base::PacketPool> gso_pool_;
  ChunkPool chunks_;
  // The packet whose segment is being taken, while TCPInput runs: a receive buffer may take a
  // long one's bytes in place (DataInput), the packet then becoming its.
  base::PacketBuffer* rx_pkt_ = nullptr;
  Reassembly reasm_;
  Stats stats_;
  uint8_t key_[16];
  base::Time epoch_;
  bool have_epoch_ = false;
  int64_t now_ = 0;
  uint16_t ip_id_ = 0;
  uint32_t frag_id_ = 1;
  int64_t challenge_second_ = -1;
  int challenge_count_ = 0;

  struct OutPacket {
    base::PacketBuffer pkt;
    PacketMeta meta;
  };
  std::deque<OutPacket> outq_;
  std::vector<std::unique_ptr<Conn>> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<uint32_t> gens_;
  std::unordered_map<Tuple, uint32_t, TupleHash> table_;
  size_t live_conns_ = 0;
  std::deque<ConnID> time_wait_;  // oldest first; entries of connections gone since are skipped
  size_t time_wait_count_ = 0;
  std::list<ConnID> half_open_;   // passive connections in SYN-RECEIVED, oldest first
  std::vector<uint32_t> heap_;    // slots, ordered by Conn::heap_key
  std::vector<ConnID> dirty_;
  std::deque<ConnID> blocked_;
  std::vector<Event> events_;

  std::unordered_map<Tuple, PendingRequest, TupleHash> requests_;
  std::unordered_map<RequestID, Tuple> request_ids_;
  RequestID next_request_ = 1;

  std::unordered_map<Tuple, UDPID, TupleHash> udp_table_;
  std::unordered_map<UDPID, std::unique_ptr<UDPEndpoint>> udp_;
  UDPID next_udp_ = 1;
  UDPHandler udp_handler_;

 private:
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  void HeapRemove(Conn& c);
};

}  // namespace vantrel::netstack
