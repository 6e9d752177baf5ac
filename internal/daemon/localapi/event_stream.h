// Inside the loopback web API: one open event stream (see events.cc for how it is written).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/net/watch.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {

// One formatted event, a chunk of the chunked answer, shared by every stream it goes to.
using EventChunkBytes = std::shared_ptr<const std::string>;

struct Server::EventStream {
  std::shared_ptr<base::net::Conn> conn;        // the taken-over connection; null in tests
  std::shared_ptr<base::net::SocketConn> sock;  // its socket, written without waiting
  bool diag = false;                            // also takes diagnosis samples

  // Guarded by the server lock.
  std::deque<EventChunkBytes> states;  // at most kStateQueue, the oldest dropped
  std::deque<EventChunkBytes> diags;   // at most kDiagQueue, the newest dropped
  bool busy = false;                   // someone sends on it, or waits to
  bool ended = false;
  std::shared_ptr<base::net::ConnWatcher::Watch> watch;  // for room, or for the client leaving

  // The busy holder's: the event being sent and how much of it went.
  EventChunkBytes out;
  size_t sent = 0;
};

}  // namespace vantrel::localapi
