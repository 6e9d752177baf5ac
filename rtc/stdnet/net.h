// The network provider: the one object through which ICE, candidate gathering and the TURN
// client list this machine's interfaces, open sockets and resolve addresses. The interface list
// is read once per UpdateInterfaces and shared, unchanged, by every reader until the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"

namespace vantrel::stdnet {

using base::Error;
using base::Result;

VANTREL_SENTINEL(kErrNoAddress, "no address assigned");

// Interface flags, by bit. kFlagUp means operationally up: administratively up with a working
// link (IFF_UP and IFF_RUNNING).
inline constexpr uint32_t kFlagUp = 1u << 0;
inline constexpr uint32_t kFlagBroadcast = 1u << 1;
inline constexpr uint32_t kFlagLoopback = 1u << 2;
inline constexpr uint32_t kFlagPointToPoint = 1u << 3;
inline constexpr uint32_t kFlagMulticast = 1u << 4;

// One address of an interface: an IP with a prefix length, or a bare IP (prefix_bits -1).
struct Address {
  base::net::IP ip;
  int prefix_bits = -1;

  bool HasMask() const { return prefix_bits >= 0; }
  std::string String() const;  // "10.0.0.1/24" or "10.0.0.1"
  friend bool operator==(const Address&, const Address&) = default;
};

// The platform's description of one interface.
struct PlatformInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  friend bool operator==(const PlatformInterface&, const PlatformInterface&) = default;
};

// An interface as a refresh published it, with its addresses in the order found.
struct Interface : PlatformInterface {
  std::vector<Address> addrs;

  // The addresses, or kErrNoAddress when there are none.
  Result<std::vector<Address>> Addrs() const;
  friend bool operator==(const Interface&, const Interface&) = default;
};

using InterfaceList = std::shared_ptr<const std::vector<Interface>>;

// One record of the machine-wide address query: the addresses filed under an interface index.
struct AdapterRecord {
  struct Unicast {
    base::net::IP ip;
    int prefix_len = 0;
  };
  uint32_t if_index = 0;
  uint32_t ipv6_if_index = 0;  // the key when if_index is 0
  std::vector<Unicast> unicast;
  std::vector<base::net::IP> anycast;
};

using AddressTable = std::map<uint32_t, std::vector<Address>>;

// Files every record's addresses under its key (if_index, or ipv6_if_index when that is 0),
// joining records that share a key in record order. A prefix length beyond the family's bits
// gives a bare address; an address that is not IPv4 or IPv6 fails the table ("sockaddr").
Result<AddressTable> AddrsByIndex(const std::vector<AdapterRecord>& records);

// A refresh's merge: each platform interface, in order, takes its addresses from the table, or
// an empty list when its index is missing; when the table failed, from `per_interface`, whose
// first failure fails the merge.
using PerInterfaceQuery = std::function<Result<std::vector<Address>>(const PlatformInterface&)>;
Result<std::vector<Interface>> MergeInterfaces(const std::vector<PlatformInterface>& platform,
                                               const Result<AddressTable>& table,
                                               const PerInterfaceQuery& per_interface);

// Where a refresh reads the machine. The default reads the kernel (rtnetlink); tests put in
// their own.
struct Platform {
  std::function<Result<std::vector<PlatformInterface>>()> interfaces;
  std::function<Result<std::vector<AdapterRecord>>()> address_records;
  PerInterfaceQuery interface_addrs;
};
Platform SystemPlatform();

class Net {
 public:
  // A provider filled by one refresh; a refresh error fails it.
  static Result<std::shared_ptr<Net>> New(Platform platform = SystemPlatform());

  // Re-reads interfaces and addresses and replaces the cached list; on error the list stays.
  Error UpdateInterfaces();
  // The cached list, shared: never changed after it was published.
  InterfaceList Interfaces() const;

  // Direct calls of the system's sockets and resolver.
  Result<std::shared_ptr<base::net::PacketConn>> ListenPacket(std::string_view network,
                                                              std::string_view address) const;
  Result<std::shared_ptr<base::net::PacketConn>> ListenUDP(std::string_view network,
                                                           const base::net::AddrPort& local) const;
  Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) const;
  // A TCP connection from `local` (port 0 lets the system choose; an invalid address means any)
  // to `remote`; cancelling ctx stops the connect.
  Result<std::shared_ptr<base::net::Conn>> DialTCP(const base::Context& ctx,
                                                   std::string_view network,
                                                   const base::net::AddrPort& local,
                                                   const base::net::AddrPort& remote) const;
  Result<std::shared_ptr<base::net::Listener>> ListenTCP(std::string_view network,
                                                         const base::net::AddrPort& local) const;
  // "host:port" to one address of the network's family ("udp4", "tcp6", or either).
  Result<base::net::AddrPort> ResolveUDPAddr(std::string_view network,
                                             std::string_view address) const;
  Result<base::net::AddrPort> ResolveTCPAddr(std::string_view network,
                                             std::string_view address) const;

 private:
  explicit Net(Platform p) : platform_(std::move(p)) {}

  Platform platform_;
  mutable std::shared_mutex mu_;
  InterfaceList interfaces_;  // guarded by mu_
};

}  // namespace vantrel::stdnet
