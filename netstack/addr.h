// Addresses as the stack sees them: an IPv4 or IPv6 address in 16 bytes, an address with a port,
// and the four-tuple of a flow. Small plain values, cheap to hash and compare on every packet.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/net/addr.h"

namespace vantrel::netstack {

class Addr {
 public:
  Addr() = default;
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t v[4] = {a, b, c, d};
    return From4(v);
  }
  // From the 4 or 16 bytes of a packet header.
  static Addr From4(const uint8_t* p) {
    Addr a;
    std::memcpy(a.b_.data(), p, 4);
    return a;
  }
  static Addr From6(const uint8_t* p) {
    Addr a;
    std::memcpy(a.b_.data(), p, 16);
    a.v6_ = true;
    return a;
  }
  static Addr FromIP(const base::net::IP& ip);
  base::net::IP ToIP() const;

  bool Is6() const { return v6_; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return v6_ ? 16 : 4; }
  bool IsUnspecified() const;
  // Multicast, or the IPv4 limited broadcast: never a TCP peer, never a source to answer from.
  bool IsMulticastOrBroadcast() const;
  std::string String() const { return ToIP().String(); }

  friend bool operator==(const Addr&, const Addr&) = default;
  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool v6_ = false;
};

struct Endpoint {
  Addr addr;
  uint16_t port = 0;

  base::net::AddrPort ToAddrPort() const { return {addr.ToIP(), port}; }
  static Endpoint FromAddrPort(const base::net::AddrPort& ap) {
    return {Addr::FromIP(ap.Addr()), ap.Port()};
  }
  std::string String() const { return ToAddrPort().String(); }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// One flow as this stack terminates it. `local` is the address and port the program sent to,
// which the stack answers from; `remote` is the program's own address and port.
struct Tuple {
  Endpoint local;
  Endpoint remote;

  std::string String() const { return local.String() + "<-" + remote.String(); }
  friend bool operator==(const Tuple&, const Tuple&) = default;
  friend auto operator<=>(const Tuple&, const Tuple&) = default;
};

}  // namespace vantrel::netstack
