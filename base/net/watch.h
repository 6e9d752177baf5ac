// Watches many idle socket connections on one thread: a callback runs when one turns readable
// (or, asked for, writable again), its peer hangs up, or its time runs out. Servers and
// connection pools use it so that an idle keep-alive connection, or a stream waiting for a slow
// reader, costs no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::base::net {

class SocketListener;

class ConnWatcher {
 public:
  enum class Event {
    kReadable,  // bytes are waiting (nothing is consumed)
    kHangUp,    // the peer closed or reset its side (for room: the connection), or it failed
    kTimeout,   // the watch's time ran out first
    kWritable,  // (StartWritable) the socket takes bytes again
  };
  // Runs once, on the watcher's thread, without the watcher's locks: it must return promptly
  // (hand longer work to a task).
  using Callback = std::function<void(Event)>;

  class Watch {
   public:
    virtual ~Watch() = default;
    // Ends the watch. True when the callback had not run and now never will; false when it has
    // run or is running, in which case Cancel waits for it to return unless called from it.
    virtual bool Cancel() = 0;
  };

  // The process's watcher; its thread starts with the first watch.
  static ConnWatcher& Default();

  // Watches conn until one of the events; `timeout` of zero means none. The watch holds the
  // connection until it ends: by itself once the callback has run, or by Cancel (closing the
  // connection does not end it). Null when conn has no socket descriptor to watch (a TLS or
  // in-memory connection) or is closed already: the caller falls back to reading on a task. A
  // wrapper is watched through the connection its WatchVia names (WritableVia for
  // StartWritable).
  virtual std::shared_ptr<Watch> Start(const std::shared_ptr<Conn>& conn, Callback fn,
                                       std::chrono::nanoseconds timeout = {}) = 0;
  // As Start, but until conn has room for bytes to send (kWritable), its peer hangs up or the
  // time runs out: a writer that sends without waiting (MSG_DONTWAIT) learns when to go on.
  virtual std::shared_ptr<Watch> StartWritable(const std::shared_ptr<Conn>& conn, Callback fn,
                                               std::chrono::nanoseconds timeout = {}) = 0;
  // Watches a packet socket (a UDP socket of ListenPacket) until a datagram or an error waits
  // (kReadable, nothing consumed) or the time runs out. Null for a packet connection that is no
  // socket, or one closed already. As with Start, closing the socket does not end the watch, and
  // the callback then never runs: whoever closes it cancels the watch.
  virtual std::shared_ptr<Watch> StartPacket(const std::shared_ptr<PacketConn>& conn, Callback fn,
                                             std::chrono::nanoseconds timeout = {}) = 0;
  // Watches a listening socket (of Listen) until a connection waits to be accepted (kReadable,
  // nothing accepted) or the time runs out. Null for a listener that is no socket, or one closed
  // already. As with StartPacket, closing the listener does not end the watch: whoever closes it
  // cancels the watch.
  virtual std::shared_ptr<Watch> StartAccept(const std::shared_ptr<Listener>& listener, Callback fn,
                                             std::chrono::nanoseconds timeout = {}) = 0;
  // Watches a descriptor that is no connection of ours (a signalfd, say) until it is readable or
  // the time runs out; nothing is read. The caller keeps fd open until the watch has ended or
  // been cancelled. Null when the descriptor cannot be watched.
  virtual std::shared_ptr<Watch> StartDescriptor(int fd, Callback fn,
                                                 std::chrono::nanoseconds timeout = {}) = 0;
  // Watches currently armed.
  virtual size_t Count() const = 0;

 protected:
  ~ConnWatcher() = default;
};

// A packet connection that is no socket (its datagrams wait in a queue of its own) and can tell
// a reader when one waits, so that a ParkingReader can park on it as on a socket.
class ReadinessSource {
 public:
  virtual ~ReadinessSource() = default;
  // Waits at most `d` of real time for a datagram to read; true when one waits or the
  // connection is closed (the read then says so).
  virtual bool WaitReadable(Duration d) = 0;
  // Runs fn once when a datagram waits or the connection closes, on the thread that brings it
  // (fn returns promptly). Null, with fn never run, when one waits or it is closed already:
  // the caller reads on. Cancel says whether fn had not run; it does not wait for a running fn.
  virtual std::shared_ptr<ConnWatcher::Watch> OnReadable(std::function<void()> fn) = 0;
};

namespace internal {
// What a reader or acceptor that parks between turns keeps: the watch it waits on, whether it was
// stopped, and its one end.
class Parking {
 public:
  explicit Parking(std::function<void()> ended) : ended_(std::move(ended)) {}
  enum class Arm { kStopped, kParked, kNoWatch };
  // After a turn: parks on the watch `start` gives, made under the lock so that a Stop meanwhile
  // finds it; kNoWatch when it gave none, kStopped (nothing armed) once stopped.
  Arm Park(const std::function<std::shared_ptr<ConnWatcher::Watch>()>& start);
  // The watch fired: true when a new turn is due; false when stopped, with the end run here.
  bool Woken();
  // Ends a parked wait, running the end here when the watch had not fired.
  void Stop();
  // Takes the watch out when it had not fired: true when the caller then runs what a firing
  // would (Woken).
  bool Unpark();
  bool Parked() const;
  void End();

 private:
  const std::function<void()> ended_;
  Once end_once_;
  mutable std::mutex mu_;
  std::shared_ptr<ConnWatcher::Watch> watch_;  // guarded by mu_: set while parked
  bool stopped_ = false;                       // guarded by mu_
};
}  // namespace internal

// Reads a packet socket on a task only while datagrams come, so that a socket that hears nothing
// for a while holds no thread. A turn runs on a task of its own: it reads, and returns true once
// its reads went idle (Idle said kPark) or false when reading is over (the socket closed, or
// failed). After an idle turn the reader waits on ConnWatcher::Default() and starts the next turn
// on a new task when a datagram arrives. `ended` runs once, when reading is over: after a turn
// returned false, or from Stop when the reader was parked. A ReadinessSource parks the same way
// (its turns ask Ready before each read rather than reading against a deadline). A connection
// that is neither (no UDP socket underneath) is read by a first turn that never parks: Parkable
// is false and its reads get no deadline.
class ParkingReader : public std::enable_shared_from_this<ParkingReader> {
 public:
  using Turn = std::function<bool(ParkingReader&)>;
  // How long a turn's reads wait for a datagram before the reader parks.
  static constexpr Duration kLinger = std::chrono::milliseconds(250);

  static std::shared_ptr<ParkingReader> Start(std::string name, std::shared_ptr<PacketConn> conn,
                                              Turn turn, std::function<void()> ended,
                                              Duration linger = kLinger);
  // The same without starting a task: Run then reads on the caller's own, until the reader
  // parks or reading is over.
  static std::shared_ptr<ParkingReader> New(std::string name, std::shared_ptr<PacketConn> conn,
                                            Turn turn, std::function<void()> ended,
                                            Duration linger = kLinger);
  void Run() { RunTurns(); }
  ~ParkingReader();

  // Whether turns park (and their reads take the idle deadline).
  bool Parkable() const { return parkable_; }

  // For the turn. Begin before its first read sets the idle deadline; Ready before each read is
  // false when nothing came for the linger (a ReadinessSource's way: return true to park); Got
  // after each read that gave datagrams keeps it from parking while they come. On a failed read,
  // Idle says what the failure was: the idle deadline with nothing read for the linger (kPark:
  // return true), the idle deadline with reads since, now moved on (kReadOn), or anything else
  // (kNotIdle).
  enum class After { kPark, kReadOn, kNotIdle };
  void Begin();
  bool Ready() { return source_ == nullptr || source_->WaitReadable(linger_); }
  void Got() { last_read_ = std::chrono::steady_clock::now(); }
  After Idle(const Error& err);

  // For whoever closes the connection, after closing it: a parked reader ends here (`ended`
  // runs on the caller); a turn in progress ends by itself as its read fails.
  void Stop();
  // Whether the reader waits for a datagram without a task now.
  bool Parked() const;

 private:
  ParkingReader(std::string name, std::shared_ptr<PacketConn> conn, Turn turn,
                std::function<void()> ended, Duration linger);
  void RunTurns();
  void Wake();

  const std::string name_;
  const std::shared_ptr<PacketConn> conn_;
  const Turn turn_;
  const Duration linger_;
  ReadinessSource* const source_;  // conn_ as a ReadinessSource, or null
  const bool socket_;              // conn_ is a UDP socket
  const bool parkable_;
  std::chrono::steady_clock::time_point last_read_;  // the turn's own
  internal::Parking park_;
};

// Accepts on a listener on a task only while connections come, so that a listener nobody
// connects to holds no thread. A turn, on a task of its own, takes every connection waiting and
// hands each to `accepted`; then the acceptor parks on ConnWatcher::Default(), and the next
// connection to arrive starts a new turn on a new task. An accept failure goes to `failed`, on the
// turn's task: true to go on (after whatever pause it chose), false to stop accepting. `ended`
// runs once, when accepting is over: after `failed` said false, after a turn that found Stop
// called, or from Stop when the acceptor was parked. Closing the listener wakes a parked
// acceptor, whose next accept fails as a loop's would. A listener that is no socket is accepted
// from by one turn that never parks, as a loop on a task would.
class ParkingAcceptor : public std::enable_shared_from_this<ParkingAcceptor> {
 public:
  using Accepted = std::function<void(std::shared_ptr<Conn>)>;
  using Failed = std::function<bool(const Error&)>;

  static std::shared_ptr<ParkingAcceptor> Start(std::string name,
                                                std::shared_ptr<Listener> listener,
                                                Accepted accepted, Failed failed,
                                                std::function<void()> ended);
  ~ParkingAcceptor();

  // Stops accepting: a parked acceptor ends here (`ended` runs on the caller), a turn in progress
  // at its end.
  void Stop();
  // Whether the acceptor waits for a connection without a task now.
  bool Parked() const;

 private:
  ParkingAcceptor(std::string name, std::shared_ptr<Listener> listener, Accepted accepted,
                  Failed failed, std::function<void()> ended);
  // One turn: false once accepting is over. `wait` makes its first accept wait for a connection
  // (the watcher could not be had).
  bool Turn(bool wait);
  void RunTurns(bool wait);
  void Wake();

  const std::string name_;
  const std::shared_ptr<Listener> listener_;
  const Accepted accepted_;
  const Failed failed_;
  SocketListener* const socket_;  // listener_ as a listening socket, or null
  internal::Parking park_;
};

}  // namespace vantrel::base::net
