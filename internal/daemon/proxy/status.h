// The status byte: the serving device's first message on a tcp1: or door1: stream, saying
// whether the target or door was reached, why not, and whether the stream runs under credit flow
// control; the opener's wait for it; and the errors of opening and refusing streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

// The status bytes.
inline constexpr uint8_t kStatusReached = 1;      // connected, no flow control
inline constexpr uint8_t kStatusNoTarget = 2;     // the target could not be reached
inline constexpr uint8_t kStatusNotOffered = 3;   // the door is not offered
inline constexpr uint8_t kStatusNotUpYet = 4;     // the door's server has not registered yet
inline constexpr uint8_t kStatusLost = 5;         // the door's server registered and went away
inline constexpr uint8_t kStatusReachedFlow = 6;  // connected, under credit flow control
inline constexpr uint8_t kStatusNotAdmitted = 7;  // the asker is not admitted

// How long the opener waits for the status, and after how long it asks whether the peer is there.
inline constexpr base::Duration kStatusDeadline = std::chrono::seconds(30);
inline constexpr base::Duration kStatusPatience = std::chrono::seconds(3);

VANTREL_SENTINEL(ErrNotAdmitted, "the person on that device may not come in here");
VANTREL_SENTINEL(ErrDoorNotOffered, "that device does not offer this");
VANTREL_SENTINEL(ErrDoorNotUpYet, "that device has not opened this yet");
VANTREL_SENTINEL(ErrDoorLost, "that device had this open and lost it");
VANTREL_SENTINEL(ErrNoTarget, "the peer could not connect to the target");
inline const base::Error ErrNoStatus =
    base::NewError("the peer sent no stream status within " + base::FormatDuration(kStatusDeadline));
VANTREL_SENTINEL(ErrStatusUnread, "the stream ended before the peer's status could be read");
VANTREL_SENTINEL(ErrRouteLost,
                 "the route to the peer went away while this request was waiting; the tunnel is "
                 "kept and the route is being renegotiated");
VANTREL_SENTINEL(ErrTunnelDead,
                 "the tunnel to the peer is no longer carrying anything and has to be made again");
VANTREL_SENTINEL(ErrCannotAsk,
                 "this device cannot reach the signaling server, so the tunnel cannot be checked");
VANTREL_SENTINEL(ErrPeerAbsent,
                 "the peer is not reachable right now; the tunnel is kept and the next request "
                 "will ask again");
VANTREL_SENTINEL(ErrRouteDead,
                 "the route under the tunnel to the peer could not be brought back; the tunnel is "
                 "kept and nothing can travel over it until a path comes up");

// A refusal: always the same sentence, matching ErrNotAdmitted and whatever `was` matches (so a
// refused door is also ErrDoorNotOffered, a refused target also ErrNoTarget).
class NotAdmitted final : public base::ErrorNode {
 public:
  explicit NotAdmitted(base::Error was) : was_(std::move(was)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {ErrNotAdmitted, was_}; }
  std::string TypeName() const override { return "*proxy.notAdmitted"; }
  const base::Error& was() const { return was_; }

 private:
  base::Error was_;
};

// The refusal error around `was`.
base::Error RefusedHere(base::Error was);

// Waits for the status byte on a freshly opened stream: true when the stream runs under flow
// control. On a stream that knows its route, a lost route ends the wait at once; on one that can
// ask, the peer is asked once after kStatusPatience (at once when the route is already down).
// Never closes the stream: the caller does on every error. Timers run on `clock`.
base::Result<bool> AwaitStatusFlow(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                                   base::Clock& clock = base::RealClock());

// Opens a stream to a target on the device the opener was made for.
using OpenFunc = std::function<base::Result<std::shared_ptr<Stream>>(const base::Context& ctx,
                                                                     const Target& target)>;
// Makes the open function for a device, by name.
using Opener = std::function<OpenFunc(std::string_view device)>;

// The opener whose streams have been answered: it opens, waits for the status, turns a refusal
// into RefusedHere(ErrNoTarget), closes the stream on any error and wraps it for flow control
// when the peer said so.
Opener WithStatus(Opener open, base::Clock& clock = base::RealClock());

}  // namespace vantrel::proxy
