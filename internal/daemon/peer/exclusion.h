// Keeping ICE off the interfaces of other overlays and of our own TUN, and off paths that lead
// back into this machine.
#pragma once

#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "internal/daemon/event/event.h"
#include "rtc/stdnet/net.h"

namespace vantrel::peer {

// Name patterns of other overlay networks' interfaces, in the order they are tried.
extern const std::vector<std::string>& defaultExclusions;
// Patterns this platform adds after the default ones; none on Linux.
extern const std::vector<std::string>& platformExclusions;

VANTREL_SENTINEL(errEnumEmpty, "this machine reports no interfaces at all");

// Whether one of the patterns matches the interface name. Name and patterns are trimmed and
// compared without regard to case; a pattern ending in "*" matches the names that begin with the
// rest (a lone "*" and an empty pattern match nothing); any other pattern must equal the name.
bool excludes(std::span<const std::string> patterns, std::string_view name);
// The same rule, for the exit routing.
bool Excluded(std::span<const std::string> patterns, std::string_view name);

// The patterns kept out of candidate gathering: `configured` when it is not empty, else the
// default and platform patterns; the own TUN's name is appended when there is one.
std::vector<std::string> Exclusions(const std::vector<std::string>& configured,
                                    std::string_view ownTun);

// The names of the interfaces that are up, match a default pattern and are not the own TUN
// (compared without regard to case), in the machine's order; empty when they cannot be read.
std::vector<std::string> OverlaysPresent(std::string_view ownTun);
std::vector<std::string> OverlaysPresent(std::string_view ownTun, const stdnet::Platform& platform);

// The machine's interfaces read afresh; errEnumEmpty when it lists none.
base::Result<std::vector<stdnet::Interface>> interfacesNow();
base::Result<std::vector<stdnet::Interface>> interfacesNow(const stdnet::Platform& platform);

// The name of the first interface holding the address (IPv4-mapped forms count as IPv4), or
// empty for "", "?", a text that is no address or an address no interface holds.
std::string interfaceHolding(std::string_view ip);
std::string interfaceHolding(std::string_view ip, const stdnet::Platform& platform);
std::string interfaceHolding(std::string_view ip, const std::vector<stdnet::Interface>& list);

// Whether one of this machine's interfaces holds the address; false when they cannot be read.
bool isOwnAddress(const base::net::IP& a, const stdnet::Platform& platform);

// One connection's refusal of remote candidates at this machine's own addresses, unless the
// peer signalled that address itself (two devices on one host) or it is a loopback address.
// A path to our own address that the peer never signalled came in through this machine's own
// exit, and would carry the tunnel inside itself.
class loopGuard {
 public:
  loopGuard(event::Emit events, std::string peerID,
            stdnet::Platform platform = stdnet::SystemPlatform())
      : events_(std::move(events)), peerID_(std::move(peerID)), platform_(std::move(platform)) {}

  // Records the address of a candidate line the peer signalled; lines that do not parse or carry
  // no IP address are ignored.
  void saw(std::string_view candidate);
  // The remote-address decision for raw IP bytes; the first refusal of an address on this
  // connection is told as "ice.loop.refused".
  bool keep(std::span<const uint8_t> ip);

 private:
  const event::Emit events_;
  const std::string peerID_;
  const stdnet::Platform platform_;
  std::mutex mu_;
  std::set<std::array<uint8_t, 16>> signalled_;  // unmapped addresses, guarded by mu_
  std::set<std::array<uint8_t, 16>> told_;       // guarded by mu_
};

// Raw 4- or 16-byte IP bytes as an unmapped address; an invalid IP for any other length.
base::net::IP ipFromBytes(std::span<const uint8_t> raw);

}  // namespace vantrel::peer
