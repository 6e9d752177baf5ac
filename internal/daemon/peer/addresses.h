// The peer's public addresses: the set this connection learned, and which addresses count.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/addr.h"

namespace vantrel::peer {

// Addresses in the order first seen, without duplicates; safe from any task.
class reflexiveSet {
 public:
  // Appends the address unless present; true when it was added.
  bool add(const base::net::IP& a);
  bool has(const base::net::IP& a) const;
  void reset();
  std::vector<base::net::IP> list() const;

 private:
  mutable std::mutex mu_;
  std::vector<base::net::IP> addrs_;  // guarded by mu_
};

// 100.64.0.0/10, carrier-grade NAT's shared space, and 198.18.0.0/15, the benchmarking range
// (where the daemon's own placeholder addresses live too).
extern const base::net::Prefix sharedSpace;
extern const base::net::Prefix benchmarkSpace;

// Whether the address is a public IPv4 address: not private, loopback, link-local, unspecified,
// multicast, shared or benchmarking space; IPv6 never is.
bool publicV4(const base::net::IP& a);

// The ufrag and password lines of a description, each ending in "\n", in order: equal for two
// descriptions of one ICE generation.
std::string iceGeneration(std::string_view sdp);

}  // namespace vantrel::peer
