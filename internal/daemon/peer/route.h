// The route walk: what gives a connection a working ICE route to its peer, or gives it back after
// the route broke, with one numbered outcome; the ICE restart offer it sends; and the checks of
// this machine's way out to the internet that the exit routing also calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/registry/peer.h"
#include "rtc/stdnet/net.h"
#include "rtc/webrtc/session_description.h"
#include "rtc/webrtc/signaling.h"

namespace vantrel::peer {

// One outcome type for the connection, the registry and the tunnel control alike.
using Outcome = registry::Outcome;
using registry::ErrPeerFull;
using registry::ErrWayOutDiverted;

VANTREL_SENTINEL(ErrRouteUnrecoverable,
                 "the route to the peer could not be negotiated from this machine");
VANTREL_SENTINEL(ErrRouteDeadlocked,
                 "both ends are holding an offer the other cannot answer, so this connection has "
                 "to be replaced");
VANTREL_SENTINEL(ErrPeerSilent, "the peer did not answer the signaling server");

inline constexpr int buildAttempts = 1;
inline constexpr int routeAttempts = 3;
inline constexpr base::Duration answerPatience = std::chrono::seconds(3);
// Between attempts; the end whose device id sorts higher waits half as long again, so that two
// ends repairing at once do not keep offering into each other.
inline constexpr base::Duration routeRetryWait = std::chrono::seconds(3);
inline constexpr base::Duration gatherPatience = std::chrono::seconds(3);
inline constexpr base::Duration moveDueCap = std::chrono::seconds(3);
inline constexpr base::Duration walkAfterWalkWindow = std::chrono::seconds(15);
inline constexpr base::Duration wayOutDialLimit = std::chrono::seconds(1);

// What a gathering pass has found so far, as the route walk reads it.
struct gatherCounts {
  bool asked = false;  // an ICE server was configured when the pass began
  int host = 0;
  int srflx = 0;
  int relay = 0;
  std::string summary;  // the pass's count line
};

// The pieces of the signaling exchange, the relay hold and the path report that the route walk
// and the restart offer drive. New binds them to the connection's own; tests drive the walk with
// fakes. An absent piece does nothing (an absent sender fails with errNotAttached).
struct routeExchange {
  std::function<webrtc::SignalingState()> signalingState;
  std::function<std::optional<webrtc::SessionDescription>()> localDescription;
  std::function<base::Result<webrtc::SessionDescription>()> createRestartOffer;
  std::function<base::Error(const webrtc::SessionDescription&)> setLocalDescription;
  // Envelope kind, description, restart flag.
  std::function<base::Error(std::string_view, const webrtc::SessionDescription&, bool)>
      sendDescription;
  std::function<base::Error(std::string_view, const webrtc::SessionDescription&, bool)>
      sendDescriptionFirst;
  std::function<void()> holdCandidates;
  std::function<void()> dropHeldCandidates;
  std::function<void()> beginGather;  // also begins a new relay pass
  std::function<void()> refreshRelay;
  std::function<void()> forgetSelectedPair;  // the next selected pair is reported again
  std::function<void()> clearManualRenomination;
  // The current pass's end (already raised between passes) and its counts.
  std::function<std::shared_ptr<const base::Signal>()> gathering;
  std::function<gatherCounts()> gatherSoFar;
};

VANTREL_SENTINEL(errNotAttached, "the signaling exchange is not attached to this connection");

// One walk's job.
struct walkJob {
  bool building = false;    // the first route of a new connection
  bool netChanged = false;  // repairs a move of this machine
  std::function<base::Error(const base::Context&)> negotiate;
  int attempts = 1;
  base::Duration waited{};
  bool request = false;  // answers a request that found no reaction
};

// Step times summed over the attempts of one walk.
struct walkSteps {
  base::Duration wait{}, ask{}, look{}, listing{}, wayOut{}, negotiate{};
  int attempts = 0;  // the number of the last attempt begun
};

struct lookSplit {
  base::Duration interfaces{}, wayOut{}, total{};
};

// A duration as the step line prints it: 10 ms steps from one second on, 1 ms below.
std::string stepTook(base::Duration d);

// Resolves a host name to its addresses; the way-out probe runs it on a task of its own.
using hostLookup = std::function<base::Result<std::vector<base::net::IP>>(std::string_view host)>;

// The local address through which this machine reaches the STUN server of `stunURL` (a connected
// UDP socket; nothing is sent), or none when unknown. The name is resolved within 1 s on the
// clock; a lookup that takes longer is left to finish on its task.
std::optional<base::net::IP> outboundAddr(std::string_view stunURL,
                                          base::Clock& clock = base::RealClock(),
                                          const hostLookup& lookup = {});

// Whether one of an interface's addresses is `want`.
bool holdsAddr(const std::vector<stdnet::Address>& addrs, const base::net::IP& want);

struct wayOutVerdict {
  std::optional<base::net::IP> addr;
  bool diverted = false;  // only excluded interfaces hold it
  bool ok = false;
};

// This machine's way out and whether only interfaces ICE is told to ignore hold it, leaving out
// the own TUN `own`.
wayOutVerdict WayOut(std::string_view stunURL, const std::vector<std::string>& exclude,
                     std::string_view own);
wayOutVerdict wayOutFrom(const std::optional<base::net::IP>& addr,
                         const base::Result<std::vector<stdnet::Interface>>& listed,
                         const std::vector<std::string>& exclude, std::string_view own);

// The name of the interface that carries the way out, unless it is one ICE ignores.
std::optional<std::string> WayOutInterface(std::string_view stunURL,
                                           const std::vector<std::string>& exclude);
std::optional<std::string> wayOutInterfaceFrom(
    const std::optional<base::net::IP>& addr,
    const base::Result<std::vector<stdnet::Interface>>& listed,
    const std::vector<std::string>& exclude);

}  // namespace vantrel::peer
