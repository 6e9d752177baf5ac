// The impairment relay: a UDP forwarder that loses, delays, jitters, reorders, duplicates and
// rate-limits datagrams, standing in for netem (which this kernel lacks) in tests of the system
// under bad networks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/task.h"
#include "base/time.h"

namespace vantrel::impair {

// What is done to the datagrams, the same in both directions. Probabilities are in [0, 1].
struct Settings {
  double loss = 0;
  base::Duration delay{0};
  // Each datagram's delay is delay plus a uniform amount in [-jitter, +jitter] (never below 0),
  // so jitter larger than the gaps between datagrams also reorders them.
  base::Duration jitter{0};
  // A reordered datagram is held back by one more delay (at least kReorderHold) so that the ones
  // after it overtake it.
  double reorder = 0;
  double duplicate = 0;
  // Bytes per second leaving in each direction; 0 is unlimited. Datagrams wait their turn in a
  // queue of at most `queue` datagrams; one that finds it full is dropped (overflow).
  uint64_t rate = 0;
  size_t queue = 1000;
  // Every decision comes from the seed, the direction and the datagram's number in that
  // direction, never from the time, so one seed and one sequence of datagrams give one outcome.
  uint64_t seed = 1;
};

inline constexpr base::Duration kReorderHold = std::chrono::milliseconds(5);
// The longest delay and jitter taken: far beyond any test, and small enough that no sum of
// delays and clock readings can overflow.
inline constexpr base::Duration kMaxDelay = std::chrono::hours(24);

enum Direction { kUp = 0, kDown = 1 };  // up: client to target; down: target to client

// What happens to the datagram numbered n (from 0) in direction dir.
struct Fate {
  bool lost = false;
  bool duplicated = false;
  bool reordered = false;
  base::Duration delay{0};
};
Fate Decide(const Settings& s, Direction dir, uint64_t n);

struct Counters {
  uint64_t received = 0;
  uint64_t sent = 0;  // copies forwarded, duplicates included
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t overflow = 0;
};

// Listens on one address; what a client sends there goes to the target from a socket of that
// client's own, and what the target answers on that socket goes back to the client.
class Relay {
 public:
  struct State;
  // Refuses settings outside their ranges (probabilities outside [0, 1], a delay or jitter
  // outside [0, kMaxDelay], an empty queue).
  static base::Result<std::shared_ptr<Relay>> Start(const base::net::AddrPort& listen,
                                                    const base::net::AddrPort& target,
                                                    const Settings& settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  base::net::AddrPort LocalAddr() const;
  std::array<Counters, 2> Snapshot() const;
  // Ends the relay; datagrams still waiting are dropped uncounted. Safe to call twice.
  void Stop();

  explicit Relay(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  base::TaskHandle task_;
};

}  // namespace vantrel::impair
