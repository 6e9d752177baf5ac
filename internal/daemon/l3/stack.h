// The stack on the TUN: our user-space TCP/IP stack terminates what programs on this machine send
// to placeholder addresses (and to every address while the exit is on).
//   - A TCP connection becomes a stream to a device through Open. The program's handshake
//     completes only once the far device has said yes, so it sees a connection that leads
//     somewhere or a reset.
//   - UDP to port 53, at any IPv4 destination, goes to the built-in DNS server.
//   - Other UDP becomes captured flows over the device's UDP carrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/names.h"
#include "internal/daemon/l3/relay.h"
#include "internal/daemon/l3/sources.h"
#include "internal/daemon/l3/udp_flows.h"
#include "internal/daemon/proxy/status.h"
#include "netstack/device.h"
#include "netstack/driver.h"

namespace vantrel::l3 {

VANTREL_SENTINEL(ErrNoOpener, "l3: no opener; connections would have nowhere to go");

inline constexpr uint32_t kDefaultMTU = 1280;
inline constexpr size_t kPacketQueue = 512;  // packets waiting to go out to the device
inline constexpr size_t kMaxInFlight = 512;  // connection requests waiting for their opener
inline constexpr uint16_t kDNSPort = 53;
inline constexpr uint32_t kDefaultTCPBuffer = 262144;
inline constexpr uint32_t kMinTCPBuffer = 4096;

// A positive decimal integer from the process environment, unchanged and without an upper
// bound; `def` when the variable is unset, empty, malformed, zero or negative.
uint32_t EnvBytes32(const char* name, uint32_t def);

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Set before Start and not changed afterwards.
  proxy::OpenFunc open;  // required
  event::Emit events;
  // Without a table there is no DNS server, placeholder addresses are refused and every other
  // address stands for itself.
  std::shared_ptr<Names> names;
  CarryFunc carry;
  // Whether `carry` answers now without waiting; unset: it may wait (see Resolver).
  std::function<bool()> carry_ready;
  ResolveFunc resolve;
  AskExitFunc ask_exit;
  std::string suffix;  // the mesh suffix without a leading dot
  std::shared_ptr<Escapes> escaped;
  UDPOpener open_udp;  // without it, other UDP is dropped
  uint32_t mtu = 0;    // 0: kDefaultMTU
  base::Clock* clock = nullptr;  // every wait of the stack's own; null: the real clock
  // Whether a packet's source is this machine's; null: its addresses as the kernel lists them.
  SourceCheck local_source;

  static std::shared_ptr<Stack> Make() { return std::make_shared<Stack>(); }
  ~Stack();

  // Builds the stack on `dev` and starts its packet loop. The end of `ctx` ends the stack's
  // work. The device stays the caller's: it closes it once the stack is dead.
  base::Error Start(const base::Context& ctx, std::shared_ptr<netstack::PacketDevice> dev);
  // Raised once the stack has stopped; null before Start.
  const base::Signal* Dead() const;
  // Stops the stack (if it runs) and waits for every task it started. A carrier's reader ends
  // only with its carrier (the tunnel's), so the owner calls this once the tunnels are gone or
  // from a task that may wait for them.
  void Wait();

  // What the stack holds, for tests and diagnostics.
  std::shared_ptr<UDPFlows> Flows() const { return udp_; }
  std::shared_ptr<netstack::Driver> Driver() const;
  // Connections carried by the relay, holding no task of their own.
  size_t Relayed() const { return relay_ ? relay_->Active() : 0; }
  // Packets dropped for a source that is not this machine's.
  uint64_t FromElsewhere() const { return filter_ ? filter_->Dropped() : 0; }

 private:
  bool Enter();
  void Leave();
  void Close();
  base::Context ServeCtx() const;
  void OnStop(const base::Error& err);
  void Handle(const netstack::TCPRequest& r);
  void ServeUDP(std::span<const netstack::UDPArrival> arrivals);
  void ReportOpen(const std::string& host, uint16_t port, const base::Error& err);
  void Emit(const std::string& kind, std::string target, base::Error err);

  base::Clock& Clk() const { return clock ? *clock : base::RealClock(); }

  std::shared_ptr<UDPFlows> udp_;
  std::shared_ptr<DNSServer> dns_;
  std::shared_ptr<RelayLoop> relay_;  // carries the connections whose streams give notices
  std::shared_ptr<SourceFilter> filter_;

  mutable std::mutex mu_;  // guards the five below; never held across a call into the driver
  std::shared_ptr<netstack::Driver> driver_;
  bool started_ = false;
  bool done_ = false;
  base::Context ctx_;  // the serve context, cancelled by the stop
  base::CancelFunc cancel_;
  std::function<bool()> stop_watch_;  // stops the watch on the caller's context

  base::Signal dead_;
  base::WaitGroup wg_;
};

}  // namespace vantrel::l3
