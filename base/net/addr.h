// IP addresses, address-port pairs and prefixes as values (Go's net/netip), with their text forms:
// "192.0.2.1", "2001:db8::1", "fe80::1%eth0"; "192.0.2.1:443", "[2001:db8::1]:443"; "10.0.0.0/8".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace vantrel::base::net {

// An IPv4 or IPv6 address (with an optional zone for IPv6), or the invalid zero value.
// IPv4-mapped IPv6 addresses stay IPv6 unless Unmap is called, as in Go.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V4(std::array<uint8_t, 4> b);
  static IP V6(std::array<uint8_t, 16> b, std::string zone = "");
  // Strict parse: no leading zeros in IPv4 parts, no brackets, zone only on IPv6.
  static Result<IP> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  IP Unmap() const;  // ::ffff:a.b.c.d → a.b.c.d; anything else unchanged
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  IP WithZone(std::string zone) const;
  // 16 bytes; an IPv4 address sits in the last 4.
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;  // an IPv4 (or mapped) address's 4 bytes

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // "invalid IP" for the zero value, as Go prints it.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
  friend std::strong_ordering operator<=>(const IP&, const IP&);

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t bits_ = 0;
  std::string zone_;
};

// An IP address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80" (a zone goes inside the brackets).
  static Result<AddrPort> Parse(std::string_view text);
  static Result<AddrPort> FromSockaddr(const sockaddr* sa);

  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  std::string String() const;  // "invalid AddrPort" for the zero value
  // Fills `out` for connect/bind/sendto; returns the length to pass.
  unsigned ToSockaddr(sockaddr_storage* out) const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort&, const AddrPort&);

 private:
  IP ip_;
  uint16_t port_ = 0;
};

// An address with a prefix length, "10.0.0.0/8", "2001:db8::/32". Parse keeps the host bits as
// written; Masked clears them.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IP ip, int bits) : ip_(std::move(ip)), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);

  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const;
  Prefix Masked() const;
  bool Contains(const IP& ip) const;
  bool Overlaps(const Prefix& other) const;
  std::string String() const;  // "invalid Prefix" for the zero value

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IP ip_;
  int bits_ = -1;
};

// The key under which per-client bounds count a client's address: an IPv4 address (an
// IPv4-mapped one unmapped) as it is, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since a
// single host is commonly given a whole /64 and could otherwise pass for endless clients. Zones
// are dropped. Empty for an invalid address.
std::string ClientKey(const IP& ip);

// Go's net.SplitHostPort / JoinHostPort: brackets around IPv6 hosts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The zone text for an interface index: its name, or the index in digits when no interface has
// it. Look-ups are cached briefly.
std::string ZoneName(unsigned index);

}  // namespace vantrel::base::net
