// Shared sockets an agent may be given instead of opening its own: a UDP or TCP multiplexer
// carries the traffic of several agents, told apart by their username fragments. The system
// supplies none itself; the agent only needs to release its fragment from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {

class UDPMux {
 public:
  virtual ~UDPMux() = default;
  virtual std::vector<base::net::Addr> GetListenAddresses() const = 0;
  // A packet connection carrying this ufrag's traffic on the local address.
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> GetConn(
      const std::string& ufrag, const base::net::Addr& local) = 0;
  // Drops the connections of the ufrag.
  virtual void RemoveConnByUfrag(const std::string& ufrag) = 0;
};

// A UDP mux that also carries the exchanges with STUN servers.
class UniversalUDPMux : public UDPMux {
 public:
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> GetConnForURL(
      const std::string& ufrag, const std::string& url, const base::net::Addr& local) = 0;
  virtual base::Result<stun::XORMappedAddress> GetXORMappedAddr(
      const base::net::AddrPort& server, base::Duration deadline) = 0;
};

class TCPMux {
 public:
  virtual ~TCPMux() = default;
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> GetConnByUfrag(
      const std::string& ufrag, bool is_ipv6, const base::net::IP& local) = 0;
  virtual void RemoveConnByUfrag(const std::string& ufrag) = 0;
};

// Optional extensions of a TCP mux.
class AllConnsGetter {
 public:
  virtual ~AllConnsGetter() = default;
  virtual base::Result<std::vector<std::shared_ptr<base::net::PacketConn>>> GetAllConns(
      const std::string& ufrag, bool is_ipv6, const base::net::IP& local) = 0;
};

class LocalAddrGetter {
 public:
  virtual ~LocalAddrGetter() = default;
  virtual base::net::Addr LocalAddr() const = 0;
};

}  // namespace vantrel::ice
