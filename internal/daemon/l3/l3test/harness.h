// The built-in DNS server on a loopback UDP socket, standing in for the stack on the TUN: each
// client address is a flow of the server's table, as the stack hands the server each client flow
// to port 53. Lets dig, dnsperf and tests talk to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/daemon/l3/dns.h"

namespace vantrel::l3test {

class UDPHarness {
 public:
  // Serves `r` on 127.0.0.1 at a free port. The server runs under its own context and `clock`.
  static base::Result<std::unique_ptr<UDPHarness>> Start(l3::Resolver r,
                                                         base::Clock& clock = base::RealClock());
  UDPHarness(std::shared_ptr<base::net::PacketConn> pc, l3::Resolver r, base::Clock& clock);
  ~UDPHarness();

  uint16_t Port() const { return port_; }
  l3::DNSStats Stats() { return server_->Stats(); }
  // Datagrams received, and dropped by the server for want of room.
  uint64_t Received() { return Stats().received; }
  uint64_t Dropped();

  // The longest the reading thread spent handing one read of datagrams to the server (answering
  // them and sending the replies), on the wall clock and in the thread's CPU time as the kernel
  // counts it (the loopback delivery of the replies, done on the sending thread, included), since
  // the last call. A wall time far above its CPU time is a wait for a CPU, not the server's work:
  // a bench tells the two apart with it.
  struct Slowest {
    base::Duration wall{};
    base::Duration cpu{};
    size_t datagrams = 0;
  };
  Slowest TakeSlowest();

 private:
  void ReadLoop();

  const std::shared_ptr<base::net::PacketConn> pc_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  base::net::AddrPort local_;
  uint16_t port_ = 0;
  std::shared_ptr<l3::DNSServer> server_;
  base::TaskHandle reader_;
  std::mutex slowest_mu_;  // guards slowest_: the reader writes, a bench takes
  Slowest slowest_;
};

}  // namespace vantrel::l3test
