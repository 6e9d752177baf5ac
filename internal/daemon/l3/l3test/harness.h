// The built-in DNS server on a loopback UDP socket, standing in for the stack on the TUN: each
// client address is a flow with its own datagram connection, served by Exchange until it goes
// idle, as the stack serves each client flow to port 53. Lets dig, dnsperf and tests talk to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/l3/dns.h"

namespace vantrel::l3test {

// One client's datagrams as a connection: Read gives the next datagram pushed in (queued ones
// first, then kErrDeadlineExceeded once the read deadline, measured on the given clock, has
// passed), Write hands one datagram to `send`.
class FlowConn final : public base::net::Conn, public std::enable_shared_from_this<FlowConn> {
 public:
  using SendFunc = std::function<base::Error(std::span<const uint8_t>)>;
  FlowConn(SendFunc send, base::Clock& clock);
  ~FlowConn() override;

  // Queues a datagram for Read; false once closed.
  bool Push(std::vector<uint8_t> datagram);
  size_t Queued() const;

  base::Error Close() override;
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return SetReadDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "flow"}; }
  base::net::Addr RemoteAddr() const override { return {"udp", "flow"}; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override { return send_(p); }

 private:
  const SendFunc send_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  bool expired_ = false;
  uint64_t generation_ = 0;  // of the read deadline, so that an old timer expires nothing
  std::shared_ptr<base::Timer> timer_;
};

class UDPHarness {
 public:
  // Serves `r` on 127.0.0.1 at a free port. Exchanges run under their own context and `clock`.
  static base::Result<std::unique_ptr<UDPHarness>> Start(l3::Resolver r,
                                                         base::Clock& clock = base::RealClock());
  ~UDPHarness();

  uint16_t Port() const { return port_; }
  // Datagrams received, and dropped by exchanges over their cap of answers in flight.
  uint64_t Received() const { return received_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

  UDPHarness(std::shared_ptr<base::net::PacketConn> pc, l3::Resolver r, base::Clock& clock);

 private:
  void ReadLoop();
  void Serve(const base::net::AddrPort& from, const std::shared_ptr<FlowConn>& flow);

  const std::shared_ptr<base::net::PacketConn> pc_;
  const l3::Resolver resolver_;
  base::Clock& clock_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> dropped_{0};

  std::mutex mu_;  // guards flows_ and stopping_
  std::map<base::net::AddrPort, std::shared_ptr<FlowConn>> flows_;
  bool stopping_ = false;
  base::WaitGroup serving_;
  base::TaskHandle reader_;
};

}  // namespace vantrel::l3test
