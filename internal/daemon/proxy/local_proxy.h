// The loopback HTTP proxy: what programs on this machine point at to reach other devices by
// name, this device's own page, and the internet through the exit device. Each client
// connection carries one request: a CONNECT, after which it is a raw pipe to the target, or a
// plain HTTP request in absolute form, forwarded once and answered with the target's own
// response. The router decides where each target goes; with no exit device in use, a name that
// is no device is dialled straight from this machine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/connect.h"
#include "internal/daemon/proxy/router.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {

// The carrier side of byte-pump errors when the bytes leave through this machine's own
// connection (direct dials and the own page).
VANTREL_SENTINEL(ErrOwnLine, "this machine's own connection failed");

// The port an absolute-form http URL without one names.
inline constexpr int kDefaultHTTPPort = 80;

// The value of the daemon's proxy option: serve the proxy on this loopback port with this device
// as the exit.
struct ProxySpec {
  int local_port = 0;
  std::string device;

  // "port:device".
  std::string String() const;
};

// "<local port>:<device>"; the device is everything after the first colon.
base::Result<ProxySpec> ParseProxySpec(std::string_view text);

// What the proxy holds for its clients. Every local program connects from the loopback address,
// so a client is the user that owns the connecting socket (its address when the kernel cannot
// say). A connection costs two descriptors (its socket and its wake-up), a direct one two more
// for its target: the total stays within a service's usual 1,024. A browser opens at most 32
// connections to a proxy.
inline constexpr size_t kMaxProxyConns = 256;
inline constexpr size_t kMaxProxyConnsPerClient = 64;
// How long a client has from connecting to the end of its request head, and how long the head
// may be.
inline constexpr base::Duration kProxyHeadLimit = std::chrono::seconds(10);
inline constexpr size_t kMaxProxyHead = 64 * 1024;

struct ProxyLimits {
  size_t max_conns = kMaxProxyConns;
  size_t max_conns_per_client = kMaxProxyConnsPerClient;
  base::Duration head_limit = kProxyHeadLimit;
  size_t max_head_bytes = kMaxProxyHead;
};

// A client that does not finish its request head in time.
VANTREL_SENTINEL(ErrHeadTooSlow, "the request head did not arrive in time");

// Serves the proxy on the listener until it fails: no error when the context has ended (which
// closes the listener), else "accepting on %s: %w". A shortage of descriptors, memory or buffers
// pauses accepting (5 ms, doubling up to 1 s) instead of ending it. A connection's request head
// is gathered without a task of its own, in the connection watcher; once it has arrived the
// connection is served on a task of its own, and connections routed through the exit are listed
// in `carried` (may be null) while they last.
// When a client, or the proxy, holds as many connections as the limits allow, the oldest
// connection still waiting for its head gives way to the new one; when none is waiting the new
// one is answered 503. Head time limits, stall limits, drain waits and accept pauses run on
// `clock`.
base::Error ServeProxy(const base::Context& ctx, const std::shared_ptr<base::net::Listener>& l,
                       const Router& router, const Opener& opener,
                       const std::shared_ptr<Carried>& carried, const event::Emit& emit,
                       base::Clock& clock = base::RealClock(), const ProxyLimits& limits = {});
// As ServeProxy, but returns at once and holds no task while no client connects: connections
// are accepted on a task only while they come (base::net::ParkingAcceptor). `done` runs once,
// with what ServeProxy would have returned, when accepting is over.
void StartProxy(const base::Context& ctx, const std::shared_ptr<base::net::Listener>& l,
                const Router& router, const Opener& opener, const std::shared_ptr<Carried>& carried,
                const event::Emit& emit, std::function<void(base::Error)> done,
                base::Clock& clock = base::RealClock(), const ProxyLimits& limits = {});

// The answer written for a request the proxy refuses: the reason is both the status line's
// reason phrase and the body. Control characters in the reason become spaces, so that no text
// from a router or a server can end the status line early or add a header.
base::Error WriteProxyError(base::Writer& w, int code, std::string_view reason);

}  // namespace vantrel::proxy
