// The UDP exit: this device's side of the "udp1:" channel a peer opened towards it. Every flow id
// the peer uses gets one local UDP socket; the flow's datagrams leave from it to their
// destinations (names resolved here), and every reply it receives goes back to the peer under the
// same flow id, named as the peer named the destination. Lane datagrams on the channel go to the
// lanes instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/udp_carrier.h"

namespace vantrel::proxy {

// Opens one flow's socket.
using UDPDialFunc =
    std::function<base::Result<std::shared_ptr<base::net::PacketConn>>(const base::Context& ctx)>;
// Turns a target into a destination.
using UDPResolveFunc = std::function<base::Result<base::net::AddrPort>(const base::Context& ctx,
                                                                       const Target& target)>;

// How often idle flows are looked for, and how long a flow may stay idle.
inline constexpr base::Duration kUDPBackstopSweep = std::chrono::seconds(60);
inline constexpr base::Duration kUDPBackstop = std::chrono::seconds(600);
// The most flows one peer holds open: each costs a socket and a task. A new flow beyond it
// retires the flow idle the longest.
inline constexpr size_t kMaxExitFlows = 1024;

// A UDP socket bound to every local address of both IP versions, on a port the system picks.
base::Result<std::shared_ptr<base::net::PacketConn>> ListenUDPLocal(const base::Context& ctx);
// The destination of a target: an IP literal as it is; a name through the system resolver under
// the context ("resolving %s: %w", "%s resolved to nothing"), its first address, unmapped.
base::Result<base::net::AddrPort> ResolveUDPLocal(const base::Context& ctx, const Target& target);

struct UDPExitOptions {
  // Where lane datagrams go; without lanes they vanish.
  std::shared_ptr<proxy::Lanes> lanes;
  // Asked before a flow sends to a target it has not resolved yet: the admission (unset admits
  // nothing), the offer of the target and whether this device offers the exit (as a stream is
  // admitted).
  AdmitFunc admit;
  std::function<std::string(const Ask&)> offer_of;
  std::function<bool()> offers_exit;
  // As a stream's target: destinations on this machine are refused unless allowed.
  bool allow_local_targets = false;
  size_t max_flows = kMaxExitFlows;
  base::Clock* clock = nullptr;  // null: the real clock
};

class UDPExit : public std::enable_shared_from_this<UDPExit> {
 public:
  UDPExit(std::shared_ptr<UDPCarrier> carrier, UDPDialFunc dial, UDPResolveFunc resolve,
          std::string peer_id, event::Emit emit, UDPExitOptions options);
  UDPExit(const UDPExit&) = delete;
  UDPExit& operator=(const UDPExit&) = delete;

  // Serves the channel until it fails: its error, or the context's once the context has ended.
  // Flows are closed as soon as the context ends, and every flow is closed and its reply task
  // ended before Serve returns.
  base::Error Serve(const base::Context& ctx);

  // Flows open now.
  size_t Flows() const;

 private:
  struct Flow;
  struct TargetLess {
    bool operator()(const Target& a, const Target& b) const;
  };

  void Send(const base::Context& ctx, const UDPFrame& frame);
  // The flow of the id, made (with its socket) when there is none; and whether it is new.
  std::pair<std::shared_ptr<Flow>, bool> FlowFor(uint32_t id);
  // Why the peer may not send to the target, or nothing.
  base::Error Refusal(const base::Context& ctx, const Target& target);
  void Replies(const base::Context& ctx, std::shared_ptr<Flow> flow);
  void Retire(uint32_t id);
  void Sweep(const base::Context& ctx, const base::Signal& stop);
  void CloseAll();
  void Failed(const std::string& target, std::string detail, base::Error err);
  int64_t NowNanos() const;

  const std::shared_ptr<UDPCarrier> carrier_;
  const UDPDialFunc dial_;
  const UDPResolveFunc resolve_;
  const std::string peer_id_;
  const event::Emit emit_;
  const UDPExitOptions options_;
  base::Clock& clock_;
  // resolve_, refusing destinations on this machine unless they are allowed.
  const UDPResolveFunc resolve_checked_;

  // Guards flows_ and replies_; sockets are opened and closed outside it.
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Flow>> flows_;
  std::vector<base::TaskHandle> replies_;  // the flows' reply tasks, finished ones pruned
};

// An exit over the carrier; unset dial and resolve functions are ListenUDPLocal and
// ResolveUDPLocal.
std::shared_ptr<UDPExit> NewUDPExit(std::shared_ptr<UDPCarrier> carrier, UDPDialFunc dial,
                                    UDPResolveFunc resolve, std::string peer_id, event::Emit emit,
                                    UDPExitOptions options = {});

}  // namespace vantrel::proxy
