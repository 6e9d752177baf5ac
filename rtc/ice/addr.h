// Address forms shared by the agent and gathering: socket addresses of candidates, interface
// addresses, the compact key of the receive cache, the usable local addresses, UDP listening in
// a port range and multicast-DNS names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "rtc/ice/enums.h"
#include "rtc/mdns/conn.h"
#include "rtc/stdnet/net.h"

namespace vantrel::ice {

VANTREL_SENTINEL(ErrPort, "invalid port");

enum class AddrKind { kUDP, kTCP, kPrefix, kIP, kOther };

// A socket address of one of the kinds the helpers tell apart: a UDP or TCP address (IP with
// zone, port), an interface's prefix address, a bare IP, or something else (named by
// type_name for error texts).
struct NetAddr {
  AddrKind kind = AddrKind::kUDP;
  base::net::IP ip;
  uint16_t port = 0;
  int prefix_bits = -1;
  std::string type_name;

  static NetAddr UDP(base::net::IP ip, uint16_t port) { return {AddrKind::kUDP, std::move(ip), port, -1, ""}; }
  static NetAddr TCP(base::net::IP ip, uint16_t port) { return {AddrKind::kTCP, std::move(ip), port, -1, ""}; }
  base::net::AddrPort AddrPort() const { return base::net::AddrPort(ip, port); }
  // "10.0.0.1:5000", "[fe80::1%eth0]:5000"; "<nil>" for a UDP or TCP address without an IP.
  std::string String() const;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

struct ParsedAddr {
  base::net::IP ip;
  uint16_t port = 0;
  int network_type = 0;  // a NetworkType value; 0 when the address has no transport
};

// IP, port and network type of a socket address; "do not know how to parse address type %T"
// for other kinds.
Result<ParsedAddr> parseAddr(const NetAddr& a);
// As parseAddr for an interface's address; an IPv6 link-local address gets the interface name
// as its zone.
Result<ParsedAddr> parseAddrFromIface(const stdnet::Address& a, const std::string& iface);
// The zone only for a non-empty zone on an IPv6 link-local unicast or multicast address.
base::net::IP addrWithOptionalZone(base::net::IP ip, const std::string& zone);
// 4 or 16 bytes to an address (IPv4-mapped becomes IPv4), with the zone applied as above.
Result<base::net::IP> ipAddrToNetIP(std::span<const uint8_t> b, const std::string& zone);
// A TCP address for tcp4/tcp6, a UDP address for every other network type.
NetAddr createAddr(NetworkType t, const base::net::IP& ip, uint16_t port);
// Same kind of transport, same IP with zone, same port.
bool addrEqual(const NetAddr& a, const NetAddr& b);

// The receive cache's key: the IP in 16-byte form (IPv4 as ::ffff:a.b.c.d), then the port
// big-endian. Zones play no part.
using AddrPortKey = std::array<uint8_t, 18>;
AddrPortKey toAddrPort(const NetAddr& a);
AddrPortKey toAddrPort(const base::net::AddrPort& a);
struct AddrPortKeyHash {
  size_t operator()(const AddrPortKey& k) const;
};

struct ifaceAddr {
  base::net::IP addr;
  std::string iface;
};

using InterfaceFilter = std::function<bool(const std::string& name)>;
using IPFilter = std::function<bool(std::span<const uint8_t> ip)>;

struct LocalInterfaces {
  std::vector<stdnet::Interface> interfaces;
  std::vector<ifaceAddr> addrs;
};

// The interfaces and addresses ICE may use: up interfaces, loopback only when asked, no
// IPv4-compatible or site-local IPv6, only the families the network types want, and what the
// filters allow.
Result<LocalInterfaces> localInterfaces(const stdnet::Net& n, const InterfaceFilter& iface_filter,
                                        const IPFilter& ip_filter,
                                        std::span<const NetworkType> network_types,
                                        bool include_loopback);

// A UDP socket on `local`'s IP with a port in [port_min, port_max] (0 meaning 1024 and 65535),
// starting at a random port and wrapping; ErrPort when none is free or the range is inverted.
// An address this machine does not have ends the scan at once with the system's error.
Result<std::shared_ptr<base::net::PacketConn>> listenUDPInPortRange(
    const stdnet::Net& n, const base::Logger& log, int port_max, int port_min,
    std::string_view network, const base::net::AddrPort& local);

enum class MulticastDNSMode : int {
  kUnset = 0,
  kDisabled = 1,
  kQueryOnly = 2,
  kQueryAndGather = 3,
};

// A random version-4 UUID in lower case followed by ".local".
Result<std::string> generateMulticastDNSName();

// The agent's multicast-DNS connection, the mode in force and an error. Disabled gives none. When
// a socket cannot be opened the mode falls back to disabled with no error; a connection that
// fails to start gives none with the mode unchanged and the error. In the gathering mode the
// connection answers for `name`; with local_ip set, answers carry that address.
struct MulticastDNSResult {
  std::shared_ptr<mdns::Conn> conn;
  MulticastDNSMode mode = MulticastDNSMode::kDisabled;
  Error err;
};
MulticastDNSResult createMulticastDNS(std::span<const NetworkType> network_types,
                                      const std::vector<stdnet::Interface>& interfaces,
                                      bool include_loopback,
                                      const std::optional<base::net::IP>& local_ip,
                                      MulticastDNSMode mode, const std::string& name,
                                      const base::Logger& log,
                                      const std::shared_ptr<base::LoggerFactory>& factory,
                                      base::Clock* clock);

}  // namespace vantrel::ice
