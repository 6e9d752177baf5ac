// Helpers shared by the candidate gatherers: closing a connection that no candidate took, the
// location-tracking address tests, finding the interface of an address, converting external
// addresses of host rewrite rules, and the mapped-address query through a universal UDP mux.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/ice/addr.h"
#include "rtc/ice/mux.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/uri.h"

namespace vantrel::ice {

VANTREL_SENTINEL(ErrMultipleGatherAttempted, "attempting to gather candidates during gathering state");
VANTREL_SENTINEL(ErrNoOnCandidateHandler, "no OnCandidate provided");
VANTREL_SENTINEL(errUDPMuxDisabled, "UDPMux is not enabled");

// A URL's transport: the explicit one, else what its scheme implies (stun and turn UDP, stuns
// and turns TCP).
stun::ProtoType urlTransport(const stun::URI& u);
// The server's "host:port", an IPv6 host in brackets.
std::string hostPort(const stun::URI& u);

// Logs `format` as a warning and closes `conn` (a close error is logged too). Without a
// connection it logs the message prefixed with "Connection is not allocated: " and closes
// nothing.
template <typename C, typename... A>
void closeConnAndLog(const std::shared_ptr<C>& conn, const base::Logger& log,
                     std::string_view format, const A&... args) {
  if (!conn) {
    log.Warnf(std::string("Connection is not allocated: ") + std::string(format), args...);
    return;
  }
  log.Warnf(format, args...);
  if (base::Error err = conn->Close()) log.Warnf("Failed to close connection: %v", err);
}

// Whether an address is location-tracked: IPv6 link-local unicast (fe80::/10) or link-local
// multicast (ffx2::/16); an IPv4-mapped address is judged on its IPv4 form (169.254/16,
// 224.0.0/24). Invalid and IPv4 addresses are not.
bool shouldFilterLocationTrackedIP(const base::net::IP& ip);
// The same for an address in raw form: 4 bytes are IPv4 and never tracked, 16 bytes are taken
// as IPv6 as they stand (so a mapped IPv4 link-local address counts), other lengths are not.
bool shouldFilterLocationTracked(std::span<const uint8_t> ip);
// The raw form of an address: 4 bytes for IPv4, 16 for IPv6.
std::vector<uint8_t> rawIP(const base::net::IP& ip);

// The interface whose listed address has exactly the IP's text (zone included); empty when none
// does or the IP is invalid.
std::string findIfaceForIP(const std::vector<ifaceAddr>& addrs, const base::net::IP& ip);

// Appends the external IPs (an IPv4-mapped one as IPv4), skipping with a warning any that is not
// a valid address.
std::vector<base::net::IP> appendHostMappedAddrs(std::vector<base::net::IP> list,
                                                 const std::vector<base::net::IP>& external,
                                                 const base::net::IP& local,
                                                 const base::Logger& log);

// Optional extension of a universal UDP mux: the mapped-address query, abandoned when the
// context ends.
class contextXORMappedAddrGetter {
 public:
  virtual ~contextXORMappedAddrGetter() = default;
  virtual base::Result<stun::XORMappedAddress> GetXORMappedAddrContext(
      const base::Context& ctx, const base::net::AddrPort& server, base::Duration deadline) = 0;
};

base::Result<stun::XORMappedAddress> getXORMappedAddr(const base::Context& ctx,
                                                      UniversalUDPMux& mux,
                                                      const base::net::AddrPort& server,
                                                      base::Duration deadline);

}  // namespace vantrel::ice
