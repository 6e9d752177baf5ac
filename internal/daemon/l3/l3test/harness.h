// The built-in DNS server on a loopback UDP socket, standing in for the stack on the TUN: each
// client address is a flow of the server's table, as the stack hands the server each client flow
// to port 53. Lets dig, dnsperf and tests talk to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/task.h"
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

 private:
  void ReadLoop();

  const std::shared_ptr<base::net::PacketConn> pc_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  base::net::AddrPort local_;
  uint16_t port_ = 0;
  std::shared_ptr<l3::DNSServer> server_;
  base::TaskHandle reader_;
};

}  // namespace vantrel::l3test
