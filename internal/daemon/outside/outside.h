// What happens on the machine outside the daemon's tunnels: route and interface changes, the
// machine about to suspend and its resume, standby, and the machine's IPv4 default route; and
// the way the daemon's own name lookups leave by the physical interface rather than the TUN.
//
// Each watcher keeps its subscription until its context ends and then cancels it. A watcher's
// queue is never closed, so its reader watches the same context. A watcher offers each notice
// to its queue without waiting and drops it when the queue is full: a reader sees at most one
// pending notice, never a count.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/outside/dnswire.h"

namespace vantrel::outside {

VANTREL_SENTINEL(ErrUnsupported, "outside: not supported on this platform");
VANTREL_SENTINEL(ErrNoDefaultRoute, "outside: no default route");

// An empty message.
struct Notice {};

// The machine's IPv4 default route.
struct Default {
  std::string interface;
  base::net::IP gateway;  // invalid when the route is on-link
  base::net::IP addr;     // the route's preferred source, where the kernel gives one
  friend bool operator==(const Default&, const Default&) = default;
};

// One modern-standby event. Linux keeps no log of them (WatchStandby is unsupported); the
// record and its text stay for the consumers that print them.
struct Standby {
  bool in = false;  // entering standby; false: leaving it
  base::Time at;    // when it was logged
  std::string reason;
  base::Duration slept{0};
  bool disconnected = false;
};

// "reason R · logged 12:34:56.789Z", and for leaving standby " · 1m5s · disconnected true".
std::string Detail(const Standby& s);

// ---- Watchers ----

// One message per route, address or link change (both families), until the context ends. An
// overrun of the kernel's notices counts as a change.
base::Result<std::shared_ptr<base::Chan<Notice>>> WatchRoutes(const base::Context& ctx);
// One message when the machine is about to suspend: logind's PrepareForSleep(true).
// ErrUnsupported without logind: nothing else tells in advance.
base::Result<std::shared_ptr<base::Chan<Notice>>> WatchSuspend(const base::Context& ctx);
// "automatic" per resume (logind does not say who woke the machine): logind's
// PrepareForSleep(false), or without logind a jump of CLOCK_BOOTTIME against CLOCK_MONOTONIC.
base::Result<std::shared_ptr<base::Chan<std::string>>> WatchResume(const base::Context& ctx);
// ErrUnsupported: Linux keeps no modern-standby log.
base::Result<std::shared_ptr<base::Chan<Standby>>> WatchStandby(const base::Context& ctx);

inline constexpr std::string_view kAutomatic = "automatic";
inline constexpr std::string_view kByAPerson = "by a person";

// What the watchers are built on, for tests.
struct RouteWatchOptions {
  // The socket's receive buffer in bytes; 0 leaves the kernel's.
  int receive_buffer = 0;
  // When set, the reader reads nothing until it is raised.
  std::shared_ptr<base::Signal> hold;
  // Called by the reader after each read with the number of kernel messages it read (an overrun
  // counts as one); it must not block.
  std::function<void(int)> on_read;
};
base::Result<std::shared_ptr<base::Chan<Notice>>> WatchRoutesWith(const base::Context& ctx,
                                                                  RouteWatchOptions options);

// Two clocks read together: the one that runs on through a suspend and the one that stops.
class ClockPair {
 public:
  virtual ~ClockPair() = default;
  virtual base::Duration Boottime() = 0;
  virtual base::Duration Monotonic() = 0;
};
ClockPair& KernelClocks();

// How often the stand-in compares the clocks, and the gap between them that counts as a resume.
inline constexpr base::Duration kResumePoll = std::chrono::seconds(1);
inline constexpr base::Duration kResumeJump = std::chrono::seconds(1);

struct PowerOptions {
  // The bus logind is looked for on; empty: the system bus.
  std::string bus_address;
  // The stand-in's clocks and the clock its polls are timed on; null: the kernel's and real time.
  ClockPair* clocks = nullptr;
  base::Clock* poll_clock = nullptr;
  // Called by the reader after each notice it looked at (a signal, or a comparison of the
  // clocks), whether or not it went to the queue; it must not block.
  std::function<void()> on_notice;
};
base::Result<std::shared_ptr<base::Chan<Notice>>> WatchSuspendWith(const base::Context& ctx,
                                                                   PowerOptions options);
base::Result<std::shared_ptr<base::Chan<std::string>>> WatchResumeWith(const base::Context& ctx,
                                                                       PowerOptions options);

// ---- The default route ----

// The main table's IPv4 default routes, asked of the kernel (`ip -json route show default` when
// that fails), chosen as DefaultFrom chooses.
base::Result<Default> DefaultRoute();
// The choice from one default-route answer: a JSON array of rows with "InterfaceAlias",
// "NextHop", "RouteMetric" and "IfMetric". Among rows with an alias the smallest metric sum
// wins, the first of equal sums; a next hop of 0.0.0.0 or :: (or one that does not parse) is no
// gateway. No such row, or an answer of white space, is ErrNoDefaultRoute.
base::Result<Default> DefaultFrom(std::string_view answer);

// ---- The daemon's own lookups, outside the TUN ----

// A dial control function: given the network ("udp", "tcp4", ...), the address ("host:port" or
// a bare host) and the socket, before it connects.
using ControlFunc =
    std::function<base::Error(std::string_view network, std::string_view address, int fd)>;

// The interface of the main table's best IPv4 default route other than the TUN;
// ErrNoDefaultRoute when there is none.
base::Result<std::string> Way(const std::string& tun);
// Pins every socket whose destination leaves the machine (a host that is not an IP address, or
// an IP address that is not loopback) to the interface; other destinations pass untouched.
ControlFunc Control(const std::string& iface);
// Checks that a socket pinned to the interface is given one of the interface's addresses. No
// datagram is sent.
base::Error Verify(const std::string& iface);

class StubResolver;

// What the stub resolver is built on; the defaults are the machine's.
struct ResolverOptions {
  std::string tun;
  std::string resolver_file = "/etc/resolv.conf";
  std::string hosts_file = "/etc/hosts";
  uint16_t port = 53;
  // The servers the machine used before the daemon's block went into the resolver file;
  // default: what the name rules in use recorded.
  std::function<std::vector<base::net::IP>()> servers_outside;
  // Default: Way.
  std::function<base::Result<std::string>(const std::string& tun)> way;
  // The interface the route to an address leaves by; default: the kernel's answer.
  std::function<base::Result<std::string>(const base::net::IP&)> route_dev;
  // Opens a connected socket ("udp" or "tcp") to the address, applying the control function
  // (when set) before it connects; default: a socket of the address's family.
  std::function<base::Result<int>(const base::Context&, std::string_view network,
                                  const base::net::AddrPort&, const ControlFunc&)>
      connect;
  // How long one server has for one question, and how many rounds over the servers.
  base::Duration timeout = std::chrono::seconds(5);
  int attempts = 2;
};

// The daemon's own resolver: the hosts file first, then A questions over UDP (TCP when an answer
// comes truncated) to the servers of the resolver file. Each connection goes out by Way's
// interface through Control, except to a server whose route leaves by a third interface (or the
// loopback), which is dialled plainly. A server inside the placeholder range is never asked: the
// servers outside the tunnel are asked in its place.
class StubResolver : public std::enable_shared_from_this<StubResolver> {
 public:
  explicit StubResolver(ResolverOptions options);

  // The IPv4 addresses of the host. A name that does not exist, or has no IPv4 address, wraps
  // base::net::kErrNoSuchHost ("lookup %s: no such host").
  base::Result<std::vector<base::net::IP>> LookupIPv4(const base::Context& ctx,
                                                      std::string_view host) const;
  // The form the process's dialler takes (base::net::internal::SetResolver): family 6 gets no
  // addresses.
  std::function<base::Result<std::vector<base::net::IP>>(const std::string& host, int family)>
  ForDial() const;

  // Whether the server's route leaves by an interface other than the pinned one and the TUN.
  bool RoutedElsewhere(const base::net::IP& server, const std::string& iface) const;
  // For a server inside the placeholder range: the servers to ask in its place (possibly none).
  // nullopt for any other server.
  std::optional<std::vector<base::net::IP>> OwnTunnelResolver(
      const base::net::IP& server, const std::vector<base::net::IP>& file_servers) const;

 private:
  base::Result<std::vector<base::net::IP>> FromHosts(std::string_view host) const;
  base::Result<std::vector<base::net::IP>> Ask(const base::Context& ctx,
                                               const std::string& name) const;
  // One question over one connection; the answer that matches it.
  base::Result<dnswire::Answer> Exchange(const base::Context& ctx, std::string_view network,
                                          const base::net::AddrPort& to,
                                          const ControlFunc& control,
                                          const std::vector<uint8_t>& query, uint16_t id,
                                          const std::string& name) const;

  ResolverOptions options_;
};

// The resolver of the daemon's own lookups for the TUN.
std::shared_ptr<StubResolver> Resolver(const std::string& tun);

}  // namespace vantrel::outside
