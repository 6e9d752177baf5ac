// Who owns the other end of a TCP connection (or a UDP flow) on this machine: local programs
// all connect from 127.0.0.1, so servers on loopback tell their clients apart by the user that
// opened them (the loopback proxy, the web API), and the built-in DNS server keys its lease
// budget by the user that asks.
#pragma once

#include <cstdint>
#include <optional>

#include "base/net/addr.h"
#include "base/net/conn.h"

namespace vantrel::base::net {

// The user id that owns the TCP socket of this network namespace whose own address is `own` and
// whose peer is `peer` (for an accepted connection: own = its remote address, peer = its local
// address). Nothing when the kernel cannot say: no such socket, or no socket diagnostics.
std::optional<uint32_t> TCPOwner(const AddrPort& own, const AddrPort& peer);
// The same for the UDP socket bound to `own` (connected to `peer`, or taking datagrams from any
// address): the sender of a datagram from `own` to `peer`.
std::optional<uint32_t> UDPOwner(const AddrPort& own, const AddrPort& peer);

// The owner of the socket at the other end of an accepted TCP connection from a loopback address;
// nothing for any other connection, or when the kernel cannot say.
std::optional<uint32_t> PeerOwner(const Conn& accepted);

}  // namespace vantrel::base::net
