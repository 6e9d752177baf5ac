// Driver: runs one Stack on a packet device with one loop. At each wake the loop reads every
// packet that waits (up to a batch), feeds them all to the core, hands out what happened, writes
// every packet the core produced, and then sleeps until the device is readable, the core's next
// timer (on the kit's Clock) is due, or an endpoint has called. Nothing is handed to another
// thread per packet, and no endpoint has a thread of its own. An endpoint's read or write that
// makes packets (a write's segments, the window a read opened) writes them to the device on the
// caller's thread rather than wake the loop for them: one hand-over between threads fewer for
// each, and the device's work for them (a TUN's delivery to the kernel) on that thread's core.
// One writer at a time, so packets reach the device in the order the core made them.
//
// The connections the core terminates become endpoints: a TCP connection is a base::net::Conn
// whose remote address is the local program and whose local address is where that program
// connected to; a UDP flow is a datagram Conn (one datagram per Read and per Write, sent from the
// address the program sent to). Their blocking calls wait on the driver's lock and wake when the
// loop reports their endpoint, so many of them cost no thread.
//
// New TCP connections wait as requests: the owner is told on the loop, answers later from any
// thread with Accept (the handshake completes) or Refuse (a reset). Datagrams that no endpoint
// takes reach the owner in one batch per wake; it may open an endpoint for a flow, the batch's
// datagrams of that flow becoming its first, or take them elsewhere (a server that answers
// many flows, replying through SendUDP).
//
// An owner that holds many endpoints parks no thread on them: it asks each for readiness notices
// (OnReady) and reads and writes without waiting (ReadNoWait, WriteNoWait).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "base/sync.h"
#include "base/task.h"
#include "netstack/device.h"
#include "netstack/stack.h"

namespace vantrel::netstack {

// What reading without waiting gives when nothing waits.
VANTREL_SENTINEL(ErrWouldBlock, "netstack: nothing to read yet");

class Driver;

// A readiness notice: shared so that the loop can call one after letting go of its lock while
// the endpoint replaces or drops it.
using Notice = std::shared_ptr<const std::function<void()>>;

// A program's SYN waiting for the owner's answer.
struct TCPRequest {
  RequestID id;
  Tuple tuple;  // local: where the program connected to; remote: the program
};

// Datagrams of one flow that matched no endpoint during one wake, in arrival order. The views
// are valid during the callback only.
struct UDPArrival {
  Tuple tuple;  // local: where the program sent to; remote: the program
  std::span<const std::span<const uint8_t>> datagrams;
};

// One datagram to send without an endpoint: from tuple.local to tuple.remote.
struct UDPSend {
  Tuple tuple;
  std::span<const uint8_t> payload;
};

struct DriverOptions {
  Options stack;
  // Runs once when the loop has stopped, after Dead is raised, on the loop's thread: with the
  // device's error, nil after Close. It must not block; Close may be called from it.
  std::function<void(const base::Error&)> on_stop;
  // The core's timers; null: the real clock.
  base::Clock* clock = nullptr;
  // Each new connection request, on the loop without its lock: must return promptly and never
  // block. It may answer at once (Accept and Refuse may be called from it) or later from any
  // thread. Without it, every request is refused.
  std::function<void(const TCPRequest&)> on_request;
  // The datagrams of this wake that no endpoint took, on the loop without its lock: must return
  // promptly and never block. Without it they are dropped.
  std::function<void(std::span<const UDPArrival>)> on_udp;
  // A packet the device would not take is dropped and counted (WriteFailures), and the loop
  // goes on: only reading or waiting on the device stops it (a TUN whose interface is set down
  // refuses writes while it lasts). Runs on the thread that wrote (the loop, or an endpoint's
  // caller), without the driver's lock, for the first failure after a write that worked, with
  // that failure and the count so far; it must not block.
  std::function<void(const base::Error&, uint64_t failed)> on_write_error;
  // Packets read per wake at most.
  size_t batch = 64;
  // What the driver asks the device to take off the stack at the start; the stack uses what
  // the device turned on (DeviceOffloads()), and nothing on a device that has none.
  Offloads offloads{.csum = true, .tso = true, .uso = true};
};

// What the driver holds now: a test of a loop of connections checks that all goes back.
struct DriverUsage {
  Usage stack;
  size_t tcp_endpoints = 0;
  size_t udp_endpoints = 0;
  size_t requests = 0;
};

// A captured TCP connection. Read and Write block (honouring the deadlines) and may run on two
// threads at once; Close wakes both at once. After the driver stops every call fails.
class TCPConn final : public base::net::Conn {
 public:
  ~TCPConn() override;

  base::Error Close() override;
  // Closes at once with a reset instead of a FIN: what was written and not yet sent is dropped,
  // and the program's socket fails with ECONNRESET rather than reading a clean end. For a
  // connection whose bytes stopped short of their end.
  base::Error Abort();
  // Sends a FIN after what was written; reading goes on.
  base::Error CloseWrite() override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  // Where the program connected to.
  base::net::Addr LocalAddr() const override;
  // The program.
  base::net::Addr RemoteAddr() const override;

  const Tuple& tuple() const { return tuple_; }
  std::optional<ConnInfo> Info() const;

  // Readiness for an owner that parks no thread here: `fn` runs each time the connection may
  // have turned readable (bytes, the peer's FIN, an error) or writable (room after WriteNoWait
  // took less than it was given), and when the driver stops; and once from this call. It runs
  // without the driver's lock, on the loop (or the caller's thread), so it must return promptly
  // and never block. Null removes it; a notice already under way may still run once.
  void OnReady(std::function<void()> fn);
  // Reads what waits without waiting: ErrWouldBlock when nothing does; kEOF after the FIN.
  base::Result<size_t> ReadNoWait(std::span<uint8_t> p);
  // Queues what fits without waiting: 0 when nothing does, and a notice follows once room opens.
  base::Result<size_t> WriteNoWait(std::span<const uint8_t> p);
  // The same for the bytes of several spans in order, as one write (Stack::Write's gathered
  // form): what fits is taken from the front.
  base::Result<size_t> WriteNoWait(std::span<const std::span<const uint8_t>> p);

  // Reading in place, for an owner that moves the bytes straight from this connection into a
  // socket of its own (writev) instead of through a buffer: waits as Read does for bytes, the
  // end or an error, then hands `fn` up to `max` of the bytes waiting, as runs in stream order
  // in the connection's buffer, without the driver's lock held; `fn` says how many of their
  // first bytes it took (those are consumed) or fails. The connection keeps the bytes for it
  // until `fn` returns, whatever it meets meanwhile (a reset, a close); a Read meanwhile finds
  // nothing and waits for the return. Its count, kEOF after the FIN, the connection's error,
  // or `fn`'s (nothing consumed).
  using InPlace = std::function<base::Result<size_t>(std::span<const std::span<uint8_t>> runs)>;
  base::Result<size_t> ReadInPlace(size_t max, const InPlace& fn);
  // The same without waiting, for an owner on notices: ErrWouldBlock when nothing waits (nor
  // the end, nor an error), and `fn` does not run.
  base::Result<size_t> ReadInPlaceNoWait(size_t max, const InPlace& fn);

  struct Key {};
  TCPConn(Key, std::shared_ptr<Driver> d, ConnID id, const Tuple& t);

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override;

 private:
  friend class Driver;

  const std::shared_ptr<Driver> d_;
  const ConnID id_;
  const Tuple tuple_;
  // Guarded by the driver's lock.
  bool closed_ = false;
  base::Time read_deadline_, write_deadline_;
  std::condition_variable readable_, writable_;
  Notice notice_;
  // ReadInPlace's loan (the stack allows one at a time).
  RingLoan read_loan_;
};

// A captured UDP flow as a datagram connection: each Read gives one datagram (one longer than
// the buffer is consumed and fails with kErrTruncated), each Write sends one.
class UDPConn final : public base::net::Conn {
 public:
  ~UDPConn() override;

  base::Error Close() override;
  // A datagram flow has no sending side to shut: an error.
  base::Error CloseWrite() override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  base::net::Addr LocalAddr() const override;
  base::net::Addr RemoteAddr() const override;

  const Tuple& tuple() const { return tuple_; }

  // Readiness as TCPConn's: `fn` runs when datagrams may wait and when the driver stops, and
  // once from this call; without the driver's lock, never blocking. Null removes it.
  void OnReady(std::function<void()> fn);
  // The next datagram without waiting, as Read gives it: ErrWouldBlock when none waits.
  base::Result<size_t> ReadNoWait(std::span<uint8_t> p);

  struct Key {};
  UDPConn(Key, std::shared_ptr<Driver> d, UDPID id, const Tuple& t);

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override;

 private:
  friend class Driver;

  const std::shared_ptr<Driver> d_;
  const UDPID id_;
  const Tuple tuple_;
  // Guarded by the driver's lock.
  bool closed_ = false;
  base::Time read_deadline_;
  std::condition_variable readable_;
  // The datagrams that arrived before the endpoint was opened.
  std::deque<base::PacketBuffer> first_;
  Notice notice_;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Builds the core and starts the loop on `dev`. The device stays the caller's: it closes it
  // after Close (or after Dead).
  static base::Result<std::shared_ptr<Driver>> Start(std::shared_ptr<PacketDevice> dev,
                                                     DriverOptions opts);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Stops the loop: every connection is reset, every request refused, every endpoint's call
  // fails (kErrClosed) at once; returns once the loop has ended. Idempotent. A device whose
  // own wait is failing (and retrying) holds the loop until the device is closed.
  void Close();
  // Raised once the loop has stopped: by Close, or by a device error (Err).
  const base::Signal& Dead() const { return dead_; }
  // The device's error that stopped the loop; nil after Close.
  base::Error Err() const;
  // Packets the device would not take since the start.
  uint64_t WriteFailures() const { return write_failures_.load(); }

  base::Result<std::shared_ptr<TCPConn>> Accept(RequestID id);
  base::Error Refuse(RequestID id);

  // An endpoint for the flow of `arrival` (given to on_udp), its datagrams queued as its first.
  // Call it from on_udp; later datagrams of the flow go to the endpoint.
  base::Result<std::shared_ptr<UDPConn>> OpenUDP(const UDPArrival& arrival);
  // Sends datagrams without an endpoint. Those that find the output queue full are dropped.
  void SendUDP(std::span<const UDPSend> datagrams);

  DriverUsage Usage() const;
  Stats StackStats() const;
  uint32_t MTU() const { return stack_.mtu(); }
  // What the device took off the stack.
  const Offloads& DeviceOffloads() const { return stack_.options().offloads; }

  struct Key {};
  Driver(Key, std::shared_ptr<PacketDevice> dev, DriverOptions opts);

 private:
  friend class TCPConn;
  friend class UDPConn;

  void Loop();
  // Wakes the loop unless a wake is pending already.
  void Kick();
  // After a call on the core: wakes the loop when the call left packets to send or moved the
  // next timer earlier than the loop will wake for.
  void KickIfNeededLocked();
  // Wakes the loop when the core has a timer the loop is not set to wake for (earlier than the
  // one it is set for, or any once that one has passed).
  void KickForTimerLocked();
  // Writes the packets the core has made, up to a queue's worth, on the calling thread, with
  // flush_mu_ so that packets reach the device in the order made; whether more wait. Without
  // `wait`, a thread that finds another writing kicks the loop instead (true).
  bool Flush(bool wait);
  // Flush for an endpoint's call that made packets: what is left is the loop's.
  void FlushHere();
  // After an endpoint's call on the core, with `l` holding mu_: wakes the loop for a timer it is
  // not set for, lets go of the lock and writes the packets the call made on this thread.
  void WriteOutHere(std::unique_lock<std::mutex>& l);
  void Dispatch(const std::vector<Event>& events, std::vector<TCPRequest>& requests,
                std::vector<Notice>& notices);
  void Stop(base::Error why);
  // Sets an endpoint's notice and runs it once.
  void SetNotice(Notice& slot, const bool& closed, std::function<void()> fn);

  // Reads and writes; `wait` false gives ErrWouldBlock (reads) or a short count (writes) where
  // they would wait.
  base::Result<size_t> TCPRead(TCPConn& c, std::span<uint8_t> p, bool wait = true);
  base::Result<size_t> TCPWriteNoWait(TCPConn& c, std::span<const std::span<const uint8_t>> p);
  base::Error TCPWrite(TCPConn& c, std::span<const uint8_t> p);
  base::Result<size_t> TCPReadInPlace(TCPConn& c, size_t max, const TCPConn::InPlace& fn,
                                      bool wait = true);
  // Closes `c` once: with a FIN after what was written, or with a reset when `reset`.
  void TCPClose(TCPConn& c, bool reset = false);
  base::Result<size_t> UDPRead(UDPConn& c, std::span<uint8_t> p, bool wait = true);
  base::Error UDPWrite(UDPConn& c, std::span<const uint8_t> p);
  void UDPClose(UDPConn& c);

  const std::shared_ptr<PacketDevice> dev_;
  const DriverOptions opts_;
  base::Clock& clock_;
  int wake_fd_ = -1;
  std::atomic<bool> kick_pending_{false};
  std::atomic<uint64_t> write_failures_{0};
  std::shared_ptr<base::Timer> timer_;
  base::TaskHandle loop_;
  std::atomic<std::thread::id> loop_thread_{};
  base::Signal dead_;
  // Buffers the device's packets are read into (the largest packet, with a receive buffer's
  // chunk of room past it for a segment taken in place), and those a small one is copied into
  // so that a big block is not held for it.
  std::shared_ptr<base::PacketPool> big_, small_;

  // Datagrams of the wake that no endpoint took, gathered by the core's UDP handler.
  struct Pending {
    Tuple tuple;
    std::vector<base::PacketBuffer> datagrams;
  };
  std::vector<Pending> arrivals_;  // the loop's own, filled under mu_

  // Held while packets are written, by the loop or by an endpoint's thread whose call made
  // them; taken before mu_, never while holding it.
  std::mutex flush_mu_;
  std::vector<base::PacketBuffer> flush_out_;  // guarded by flush_mu_, as are the two below
  std::vector<PacketMeta> flush_meta_;
  bool write_failing_ = false;  // the last write failed: the next failure is not told

  mutable std::mutex mu_;  // guards the core and everything below
  Stack stack_;
  bool closing_ = false;  // Close was called: the loop ends at its next turn
  bool stopped_ = false;  // the loop has ended: every call fails
  base::Error err_;
  std::optional<base::Time> armed_;  // when the timer is set to wake the loop
  std::unordered_map<ConnID, TCPConn*> tcp_;
  std::unordered_map<UDPID, UDPConn*> udp_;
  std::unordered_set<RequestID> told_;  // requests told to the owner, not yet answered
};

}  // namespace vantrel::netstack
