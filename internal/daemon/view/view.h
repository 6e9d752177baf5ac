// The history of the daemon's attempts to connect to each peer device, and each peer's present
// path and trouble, learnt from events; the activity view of every front end is drawn from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"

namespace vantrel::view {

enum class Outcome : int { Running = 0, Connected = 1, Failed = 2, Superseded = 3 };

// "running", "connected", "failed", "superseded"; any other value is "running".
std::string String(Outcome o);

// One recorded event.
struct Line {
  base::Time at;
  event::Message message;
};

// Lines kept per attempt. An attempt opened on a connection that stays up keeps collecting path
// changes and the like for as long as it lasts; past the cap the first kFirstLinesKept lines
// (how the attempt began) stay and the oldest of the rest give way to the newest.
inline constexpr size_t kLinesKept = 200;
inline constexpr size_t kFirstLinesKept = 100;

struct Attempt {
  base::Time started;
  base::Time ended;  // Time{} while running
  view::Outcome outcome = view::Outcome::Running;
  event::Kind path;        // the path verdict found, such as "ice.path.lan"; empty before
  event::Message problem;  // what failed the attempt; empty otherwise
  std::vector<Line> lines;
  // Lines that the cap took out after the first kFirstLinesKept.
  uint64_t lines_dropped = 0;
};

struct Peer {
  event::Kind path;  // the path in use; empty when none
  std::string local_addr;
  std::string remote_addr;
  base::Time since;  // the last fingerprint.matched; Time{} once the path clears
  // The most recent attempts, oldest first. An attempt never changes once it has ended, so every
  // copy of the view shares it; a running attempt is copied as it stands at the time.
  std::vector<std::shared_ptr<const Attempt>> attempts;
  event::Message last_problem;   // the last alert about this peer not yet cleared
  bool path_quiet = false;       // ICE says disconnected
  bool path_dead = false;        // ICE says failed
  bool path_deadlocked = false;  // a route walk is stuck waiting for an answer
};

class View : public std::enable_shared_from_this<View> {
 public:
  struct Key {
   private:
    friend class View;
    Key() = default;
  };

  // Keeps `keep` attempts per peer (below 1 counts as 1). The clock must outlive the view.
  static std::shared_ptr<View> New(int keep, base::Clock& clock = base::RealClock());
  View(Key, int keep, base::Clock& clock);

  // The view as a sink of the event fan-out; it keeps the view alive.
  event::Emit Emit();

  // Takes one event, on whichever thread emits it.
  void Record(const event::Event& e);
  // A connection to the peer ended: its path clears and a running attempt is superseded. An
  // unknown peer stays unknown.
  void Disconnected(std::string_view peer_id);
  // Drops every peer's history (the signed-in account changed).
  void Forget();
  // The peers by id, as they stand now: later events change nothing in the copy.
  std::map<std::string, Peer> Peers() const;

 private:
  struct Entry {
    Peer peer;
    // The running attempt, the newest of peer.attempts, which only this view ever holds and
    // changes; null when there is none.
    std::shared_ptr<Attempt> running;
  };
  void RecordNegotiation(Entry& en, const event::Event& e);                     // under mu_
  void End(Entry& en, Outcome outcome, base::Time at, event::Message problem);  // under mu_

  mutable std::mutex mu_;  // guards peers_; nothing but the clock is called under it
  std::map<std::string, Entry> peers_;
  const size_t keep_;
  base::Clock& clock_;
};

}  // namespace vantrel::view
