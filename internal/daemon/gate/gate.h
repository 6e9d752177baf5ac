// The per-peer attempt gate: whether an attempt to open a tunnel to a peer may run now, and how
// the last attempts ended. It paces a peer whose punches fail with an exponential back-off, waits
// the longest back-off after a security failure, holds a peer while another VPN carries this
// device's traffic, and tells a new failure or refusal from a repeat, so that the first is
// reported loudly and repeats quietly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "internal/daemon/backoff/backoff.h"

namespace vantrel::gate {

// How an attempt ended, as the gate is told.
enum class Outcome : int {
  Success = 0,
  Offline = 1,
  PunchFailed = 2,
  Security = 3,
  WayOutDiverted = 4,
  PathNotUp = 5,
};

// How the gate sees a peer.
enum class Standing : int { Clear = 0, Failing = 1, Paced = 2, Held = 3 };

// The answer of Allow.
struct Decision {
  bool attempt = false;  // run the attempt
  bool notify = false;   // a refusal with a new cause: report it as a first refusal
  std::string reason;    // why not; empty when attempt is true
  base::Duration retry_after{0};  // time left in a retry wait; zero for other refusals
};

class Gate {
 public:
  // The gate with `policy`, or with backoff::PeerRetry whole when policy.start is not positive.
  // Waits are measured on `clock` by its monotonic reading, so a step of the wall clock neither
  // stretches nor cuts them; the clock must outlive the gate. `draw`, when set, replaces the
  // random draw in [0, 1) that spreads each back-off (tests fix it).
  static std::shared_ptr<Gate> New(backoff::Policy policy, base::Clock& clock = base::RealClock(),
                                   std::function<double()> draw = nullptr);

  Gate(backoff::Policy policy, base::Clock& clock, std::function<double()> draw);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Whether an attempt for the peer may run now; `online` is what the directory shows. Creates
  // the peer's record when there is none.
  Decision Allow(std::string_view peer, bool online);
  // Records how an attempt ended: true for a new failure, false for a repeat of the same one or
  // a Success. Any outcome but WayOutDiverted lifts a hold.
  bool Record(std::string_view peer, Outcome outcome);
  // Clear for a peer without a record.
  gate::Standing Standing(std::string_view peer) const;
  // Ends a running retry wait and keeps the back-off count; a peer without a record gets none.
  void Reopen(std::string_view peer);
  // Lifts a hold and its wait: true when the peer was held.
  bool ReleaseHeldPeer(std::string_view peer);
  // Forgets every peer.
  void ForgetAll();
  // The ids of every peer with a record, in no particular order.
  std::vector<std::string> Peers() const;

 private:
  struct PeerState {
    int64_t attempts = 0;  // punch failures since the last success; indexes the back-off
    base::Time until{};    // no attempt before this; the zero time when no wait runs
    Outcome cause = Outcome::Success;  // of the last failure or refusal
    bool failing = false;  // the last thing recorded was a failure or refusal
    bool held = false;     // another VPN carries this device's traffic
  };

  PeerState& FindLocked(std::string_view peer);
  // Marks the record as failing with `cause`: true when the cause is new.
  static bool MarkLocked(PeerState& p, Outcome cause);
  base::Duration DelayLocked(int64_t attempts) const;

  const backoff::Policy policy_;
  base::Clock& clock_;
  const std::function<double()> draw_;
  // Guards peers_ and every record; held for each whole operation, clock reading included, and
  // nothing outside the gate is called under it.
  mutable std::mutex mu_;
  std::map<std::string, PeerState, std::less<>> peers_;
};

}  // namespace vantrel::gate
