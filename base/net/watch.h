// Watches many idle socket connections on one thread: a callback runs when one turns readable
// (or, asked for, writable again), its peer hangs up, or its time runs out. Servers and
// connection pools use it so that an idle keep-alive connection, or a stream waiting for a slow
// reader, costs no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/net/conn.h"

namespace vantrel::base::net {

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
  // Watches currently armed.
  virtual size_t Count() const = 0;

 protected:
  ~ConnWatcher() = default;
};

}  // namespace vantrel::base::net
