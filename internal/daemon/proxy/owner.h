// Who owns the other end of a TCP connection (or a UDP flow) on this machine: the loopback proxy
// counts its clients by the user that opened them, since every local program connects from
// 127.0.0.1, and the built-in DNS server keys its lease budget by the user that asks.
#pragma once

#include <cstdint>
#include <optional>

#include "base/net/addr.h"

namespace vantrel::proxy {

// The user id that owns the TCP socket of this network namespace whose own address is `own` and
// whose peer is `peer` (for an accepted connection: own = its remote address, peer = its local
// address). Nothing when the kernel cannot say: no such socket, or no socket diagnostics.
std::optional<uint32_t> TCPOwner(const base::net::AddrPort& own, const base::net::AddrPort& peer);
// The same for the UDP socket bound to `own` (connected to `peer`, or taking datagrams from any
// address): the sender of a datagram from `own` to `peer`.
std::optional<uint32_t> UDPOwner(const base::net::AddrPort& own, const base::net::AddrPort& peer);

}  // namespace vantrel::proxy
