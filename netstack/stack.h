// Stack: a user-space TCP/IP endpoint as a state machine. It is fed IP packets, calls and the
// time, and answers with the packets to send and the moment it next needs the time; it starts no
// thread, opens no socket and reads no clock, so a test drives two of them against each other
// on a virtual clock and a driver runs one on a TUN device on an event loop.
//
// It owns no address: it takes packets for any destination and answers from the address each
// program used. A TCP SYN for a flow without an endpoint becomes a request that the owner answers
// later (an endpoint, or a reset); a UDP datagram that matches no endpoint goes to a handler that
// may make one. ICMP and everything no handler takes are dropped.
//
// How a driver runs it, at every wake:
//   Advance(now), which also tells the calls that follow the time; Input(batch of packets,
//   now); the calls its users queued (Read, Write, Accept, ...); TakeEvents(events) and
//   dispatch them; TakeOutput(packets) until it gives nothing, writing them out; sleep until
//   NextWake() or the next packet or call.
// Not thread-safe: one thread at a time, which the driver guarantees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/packet.h"
#include "base/time.h"
#include "netstack/addr.h"
#include "netstack/byte_ring.h"
#include "netstack/device.h"

namespace vantrel::netstack {

VANTREL_SENTINEL(ErrConnReset, "netstack: connection reset by peer");
VANTREL_SENTINEL(ErrConnRefused, "netstack: connection refused");
VANTREL_SENTINEL(ErrTimedOut, "netstack: connection timed out");
VANTREL_SENTINEL(ErrAborted, "netstack: connection aborted");
VANTREL_SENTINEL(ErrClosed, "netstack: use of closed endpoint");
VANTREL_SENTINEL(ErrNotConnected, "netstack: not connected");
VANTREL_SENTINEL(ErrInUse, "netstack: the flow already has an endpoint");
VANTREL_SENTINEL(ErrNoRequest, "netstack: no such connection request");
VANTREL_SENTINEL(ErrTooMany, "netstack: too many endpoints");
VANTREL_SENTINEL(ErrMessageTooLong, "netstack: datagram too long");
VANTREL_SENTINEL(ErrBadAddress, "netstack: addresses of different families or unusable");

// A buffer's size bounds, in bytes: every connection starts at `def` and may be set anywhere
// between `min` and `max`.
struct BufferSizes {
  uint32_t min = 4096;
  uint32_t def = 262144;
  uint32_t max = 262144;
};

struct Options {
  // The link MTU; 0 means 1280. The MSS offered is this less the IP and TCP headers.
  uint32_t mtu = 0;
  BufferSizes rcvbuf;
  BufferSizes sndbuf;
  // Packets waiting for the driver. While it is full, TCP holds back and UDP drops and counts.
  size_t out_queue = 512;
  // Connection requests waiting for their owner's answer; SYNs beyond are dropped.
  size_t max_requests = 512;
  // Connections made from requests whose handshake has not completed (SYN-RECEIVED). Past the
  // bound a new one resets the oldest: SYNs whose senders never answer cannot fill the table,
  // while a program's own handshake, which completes in a round trip, is never the oldest.
  size_t max_half_open = 1024;
  size_t max_connections = 65536;
  size_t max_udp_endpoints = 65536;
  // TIME-WAIT: the peers are this machine's own programs, so it is short, and bounded: past
  // the bound the oldest is forgotten.
  base::Duration time_wait = std::chrono::seconds(1);
  size_t max_time_wait = 4096;
  // A connection whose owner closed it and that waits for the peer's FIN gives up after this.
  base::Duration fin_wait2 = std::chrono::seconds(60);
  // Fragments of incomplete datagrams: bytes held, fragments per datagram, time limit.
  size_t reassembly_bytes = 4 << 20;
  size_t reassembly_fragments = 128;
  base::Duration reassembly_timeout = std::chrono::seconds(30);
  // Buffer bytes queued to one UDP endpoint; an overflow is dropped and counted.
  size_t udp_queue_bytes = 262144;
  // Offered in SYNs and taken when the peer offers them too.
  bool window_scaling = true;
  bool timestamps = true;
  bool sack = true;
  base::Duration delayed_ack = std::chrono::milliseconds(40);
  // RFC 6298 with a 200 ms floor: the peers are on this machine.
  base::Duration min_rto = std::chrono::milliseconds(200);
  base::Duration max_rto = std::chrono::seconds(60);
  // Retransmissions of one segment (and unanswered window probes) before a connection is
  // given up; a SYN gets `syn_retries` and a SYN-ACK `synack_retries`. As the kernel's: from a
  // first RTO of 1 s, a half-open connection is given up 63 s after its SYN-ACK first left.
  int max_retries = 12;
  int syn_retries = 6;
  int synack_retries = 5;
  // Challenge ACKs (RFC 5961 7) sent per second, all connections together.
  int challenge_acks_per_second = 1000;
  // The key of the initial sequence numbers and of the flow tables; all zero draws a random
  // one. Tests set it to replay a capture.
  std::array<uint8_t, 16> secret{};
  // Buffers for the packets the stack writes; made to fit the MTU when absent.
  std::shared_ptr<base::PacketPool> pool;
  // What the device under the stack does for it. With tso, TCP sends segments of up to 64 KiB
  // that stand for several of the MSS (the device or the kernel behind it cuts them, or takes
  // them whole); with csum, their checksums are left partial. Each such packet says so in the
  // PacketMeta that TakeOutput gives beside it.
  Offloads offloads;
};

// A TCP connection, a UDP endpoint or a connection request, as the owner names it. Ids are never
// reused within one stack.
using ConnID = uint64_t;
using UDPID = uint64_t;
using RequestID = uint64_t;

// What happened to an endpoint since the owner last took the events: the bits of `what`.
enum : uint32_t {
  kEventRequest = 1,      // a new connection request (id is a RequestID)
  kEventConnected = 2,    // the handshake completed
  kEventReadable = 4,     // bytes, the peer's FIN or an error can be read
  kEventWritable = 8,     // send buffer space opened after a write was refused
  kEventClosed = 16,      // the connection ended (Error says how); for UDP, unused
};
struct Event {
  enum Kind : uint8_t { kRequest, kConn, kUDP } kind;
  uint64_t id;
  uint32_t what;
};

struct Request {
  RequestID id;
  Tuple tuple;  // local: where the program connected to; remote: the program
};

// A datagram that matched no UDP endpoint, handed to the handler while the stack is in its
// packet path: the handler must not block. It may call OpenUDP for the tuple, and the endpoint
// then receives this datagram as its first; or it may take the datagram away by moving its
// buffer out of `packet` (the buffer holds exactly the payload), and the stack forgets it.
struct UDPRequest {
  Tuple tuple;
  std::span<const uint8_t> payload;
  base::PacketBuffer* packet = nullptr;
};
using UDPHandler = std::function<void(const UDPRequest&)>;

// A received datagram: the payload in the packet's own pooled buffer.
struct Datagram {
  base::PacketBuffer payload;
};

enum class TCPState : uint8_t {
  kClosed,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
const char* StateName(TCPState s);

// One connection's state as a test or a diagnostic sees it.
struct ConnInfo {
  TCPState state = TCPState::kClosed;
  Tuple tuple;
  uint32_t mss = 0;            // payload bytes per segment sent
  uint32_t cwnd = 0;
  uint32_t ssthresh = 0;
  uint32_t snd_wnd = 0;        // the peer's window
  uint32_t rcv_wnd = 0;        // the window last advertised
  uint8_t snd_wscale = 0, rcv_wscale = 0;
  bool window_scaling = false, timestamps = false, sack = false;
  base::Duration srtt{0}, rto{0};
  uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
  uint32_t unacked = 0;        // bytes in flight
  uint32_t send_buffered = 0;  // bytes written and not yet acknowledged
  uint32_t readable = 0;       // bytes waiting for Read
  uint32_t rcvbuf = 0, sndbuf = 0;
  uint64_t retransmits = 0, timeouts = 0, fast_recoveries = 0;
  uint64_t segments_sent = 0, segments_received = 0;
};

struct Stats {
  uint64_t packets_in = 0, packets_out = 0;
  uint64_t drops[16] = {};  // by Drop reason
  uint64_t fragments = 0, reassembled = 0, reassembly_timeouts = 0;
  uint64_t tcp_segments_in = 0, tcp_resets_sent = 0, tcp_challenge_acks = 0;
  uint64_t tcp_requests = 0, tcp_requests_dropped = 0;
  uint64_t tcp_half_open_dropped = 0;  // the oldest reset to make room for a new one
  uint64_t udp_received = 0;        // datagrams handed to an endpoint, queued or not
  uint64_t udp_rcvbuf_errors = 0;   // of those, dropped for a full queue
  uint64_t udp_no_endpoint = 0;     // left unhandled by the handler
  uint64_t udp_send_dropped = 0;    // not sent: the output queue was full
  uint64_t out_queue_full = 0;      // times TCP held back for a full queue
  // Received bytes a receive buffer took in place in the packet they came in, not copied.
  uint64_t tcp_bytes_in_place = 0;
};

// What the bounded queues and tables hold now; a fuzz harness checks each against its bound.
struct Usage {
  size_t requests = 0;
  size_t connections = 0;
  size_t half_open = 0;  // connections from requests still in SYN-RECEIVED
  size_t time_wait = 0;
  size_t out_queue = 0;
  size_t reassembly_bytes = 0;
  size_t udp_endpoints = 0;
  size_t udp_queue_max = 0;         // the fullest UDP queue, in buffer bytes
  size_t ooo_max = 0;               // the most out-of-order bytes one connection holds
  size_t rcv_held_max = 0;          // the most received bytes (in order or not) one holds
  size_t snd_held_max = 0;          // the most bytes waiting in one send buffer
  size_t data_chunks = 0;           // buffer chunks in use
  size_t data_chunks_free = 0;      // chunks kept on the free list for the next bytes
  size_t data_chunk_size = 0;
};

class Stack {
 public:
  explicit Stack(Options opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // --- Packets and time ---
  // Takes the packets (each one IP packet) and processes them in order; `meta`, when given,
  // says for each what the device vouched for (a checksum known good) and whether it stands
  // for several segments: a TCP segment is taken whole, UDP datagrams are cut apart.
  void Input(std::span<base::PacketBuffer> packets, base::Time now,
             std::span<const PacketMeta> meta = {});
  void Input(base::PacketBuffer packet, base::Time now);
  // Runs every timer due at `now`, and takes `now` as the time of the calls that follow (their
  // segments' timestamps and round-trip timing).
  void Advance(base::Time now);
  // When the stack next needs Advance; nothing when no timer runs.
  std::optional<base::Time> NextWake() const;
  // Moves the packets waiting to be sent into `out` (appending), at most `max`, and lets the
  // connections that held back for a full queue send again. Returns how many it moved. With
  // `meta`, what goes with each packet is appended there (it only ever asks for what
  // Options::offloads allows); without it, nothing does.
  size_t TakeOutput(std::vector<base::PacketBuffer>& out, size_t max = SIZE_MAX,
                    std::vector<PacketMeta>* meta = nullptr);
  // Appends what happened since the last call to `out`; each endpoint at most once.
  void TakeEvents(std::vector<Event>& out);
  // Whether packets wait for TakeOutput: after a call, a driver that sleeps learns whether it
  // must wake to send.
  bool HasOutput() const;

  // --- TCP connection requests ---
  std::optional<Request> GetRequest(RequestID id) const;
  // Creates the endpoint for the request and sends its SYN-ACK, with the options of the latest
  // SYN. The handshake completes with kEventConnected.
  base::Result<ConnID> Accept(RequestID id);
  // Answers the request with a reset.
  base::Error Refuse(RequestID id);

  // --- TCP connections ---
  // Opens a connection from `tuple.local` to `tuple.remote` (a SYN leaves at once).
  base::Result<ConnID> Connect(const Tuple& tuple);
  // Copies out up to out.size() bytes: 0 when none are there yet, base::kEOF once the peer's
  // FIN has been read past, the connection's error after a reset or a time-out.
  base::Result<size_t> Read(ConnID id, std::span<uint8_t> out);
  // Queues up to in.size() bytes and returns how many fit (0 when the buffer is full; a
  // kEventWritable follows when room opens).
  base::Result<size_t> Write(ConnID id, std::span<const uint8_t> in);
  // The same for the bytes of several spans in order, as one write: a writer whose bytes sit in
  // pieces elsewhere (a stream's queue) hands them over without joining them first. What fits
  // is taken from the front, the last span it reaches perhaps in part.
  base::Result<size_t> Write(ConnID id, std::span<const std::span<const uint8_t>> in);
  // Read without a copy, for an owner that moves the bytes straight from the receive buffer
  // to elsewhere (a socket): LendRead lends up to `max` of the bytes waiting in place
  // (`loan`), to be read outside the stack's lock: their number, 0 and the errors as Read.
  // ReturnRead gives the loan back, its first `taken` bytes read. One loan at a time: while it
  // is out, Read and a second loan get 0, as when nothing is there, and the owner waits for
  // the return. The lent bytes count as read for the window. A loan stays sound through
  // anything the connection meets meanwhile (a reset, a close): its chunks are held until
  // given back.
  base::Result<size_t> LendRead(ConnID id, size_t max, RingLoan& loan);
  void ReturnRead(ConnID id, RingLoan& loan, size_t taken);
  // Sends a FIN after the queued bytes; reading goes on (half-close).
  base::Error CloseWrite(ConnID id);
  // Gives the connection up: it finishes its FIN exchange on its own, or sends a reset when
  // received bytes were left unread. The id is no longer valid.
  void Close(ConnID id);
  // Sends a reset and forgets the connection.
  void Abort(ConnID id);
  base::Error SetNoDelay(ConnID id, bool on);
  // Changes the buffers' sizes within their bounds (0 keeps one as it is).
  base::Error SetBuffers(ConnID id, uint32_t rcvbuf, uint32_t sndbuf);
  std::optional<ConnInfo> Info(ConnID id) const;
  // The error that ended the connection, or nothing.
  base::Error ConnError(ConnID id) const;

  // --- UDP ---
  void SetUDPHandler(UDPHandler handler);
  // An endpoint for datagrams from tuple.remote to tuple.local, and replies the other way.
  base::Result<UDPID> OpenUDP(const Tuple& tuple);
  std::optional<Datagram> ReadUDP(UDPID id);
  // Sends one datagram from tuple.local to tuple.remote, fragmented when it passes the MTU.
  // A full output queue drops it (counted), which is no error.
  base::Error WriteUDP(UDPID id, std::span<const uint8_t> payload);
  // Sends one datagram from tuple.local to tuple.remote as WriteUDP does, without an endpoint:
  // a server that answers many flows from one place (the built-in resolver) needs none.
  base::Error SendUDP(const Tuple& tuple, std::span<const uint8_t> payload);
  void CloseUDP(UDPID id);

  const Stats& stats() const;
  Usage usage() const;
  const Options& options() const;
  uint32_t mtu() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::netstack
