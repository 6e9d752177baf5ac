// The kernel paths of the plumbing (system_linux.cc): each operation tried there first. While
// a test forces the fallback, each fails at once with kErrForced.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::plumbing::sys {

VANTREL_SENTINEL(kErrForced, "plumbing: the kernel path is switched off");

// The metric of every route the daemon lays.
inline constexpr uint32_t kMetric = 256;

// Creates the route in the main table, and replaces it when one of the same prefix and metric
// exists. An invalid gateway makes the route on-link.
base::Error LayRoute(const std::string& alias, const base::net::Prefix& prefix,
                     const base::net::IP& gateway);
// Deletes the route of the main table with the prefix, interface, gateway (when valid) and
// metric. A missing route is ESRCH; a missing interface errRouteLookup.
base::Error DeleteRoute(const std::string& alias, const base::net::Prefix& prefix,
                        const base::net::IP& gateway);
// Adds the address, and replaces it when the interface holds it.
base::Error LayAddress(const std::string& alias, const base::net::Prefix& prefix);

// The block of a prefix: an unreachable route of the main table on no interface, at
// kBlockMetric; laid again in place; a missing one is ESRCH.
base::Error LayBlock(const base::net::Prefix& prefix);
base::Error DeleteBlock(const base::net::Prefix& prefix);
// A scoped route: the prefix through the gateway on the interface in kScopedTable, and the rule
// that sends sockets bound to the interface there. Deleting the last scoped route of an
// interface deletes its rule as well.
base::Error LayScoped(const std::string& alias, const base::net::Prefix& prefix,
                      const base::net::IP& gateway);
base::Error DeleteScoped(const std::string& alias, const base::net::Prefix& prefix,
                         const base::net::IP& gateway);
// The routes and rules of the daemon's protocol standing now.
base::Result<Ours> OursNow();

// The route the kernel would use for the destination, as the route itself (RTM_F_FIB_MATCH).
base::Result<Match> BestRoute(const base::net::IP& destination);
// The routes of the main table of one family (AF_INET or AF_INET6), in the kernel's order.
base::Result<std::vector<Match>> MainTable(int family);
// The listening and established TCP sockets as connection rows (JSON).
base::Result<std::string> ConnectionRows();
// The IPv4 default routes of the main table as default-route rows (JSON).
base::Result<std::string> DefaultRows();

}  // namespace vantrel::plumbing::sys
