// The capture's address plan: one IPv4 block that the internet never routes (198.18.0.0/15, set
// aside for benchmark tests) holds the TUN adapter's address, the built-in DNS server's address
// and every placeholder address handed out for a name. Every address is derived from the block,
// so moving the block moves them all.
#pragma once

#include <cstdint>

#include "base/net/addr.h"

namespace vantrel::l3 {

// The placeholder block: routed onto the TUN adapter; placeholder leases come from it.
const base::net::Prefix& FakeRange();
// The TUN adapter's own address: the one after the block's first.
const base::net::IP& DeviceAddr();
// What the TUN adapter is given: DeviceAddr with the block's prefix length.
const base::net::Prefix& DevicePrefix();
// The built-in DNS server's address, the one after DeviceAddr.
const base::net::IP& ResolverAddr();
// Where placeholder leasing starts, the one after ResolverAddr.
const base::net::IP& FirstLease();

// Whether the public internet could answer for the address: an IPv4 address (never an IPv6 one,
// mapped ones included) that is neither unspecified, private, loopback, link-local nor
// multicast, and lies in none of the other blocks reserved from global routing.
bool Global(const base::net::IP& ip);

// An IPv4 address as a number, and back.
uint32_t V4Number(const base::net::IP& ip);
base::net::IP V4FromNumber(uint32_t n);

}  // namespace vantrel::l3
