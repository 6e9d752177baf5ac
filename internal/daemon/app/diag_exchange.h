// The diagnostics exchange: a few seconds after a tunnel's path to a peer settles, the records
// that peer wrote about this device are fetched through its door "diag" and appended to this
// device's record file, so that the file holds both sides' view of the link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "internal/daemon/event/event.h"

namespace vantrel::app {

class Daemon;

// A second speed test while one runs on this device.
VANTREL_SENTINEL(ErrProbeBusy, "a speed test is already running on this device");

class diagExchanger : public std::enable_shared_from_this<diagExchanger> {
 public:
  // How long after a path event the exchange runs, and the bound over one whole exchange.
  static constexpr base::Duration kDelay = std::chrono::seconds(5);
  static constexpr base::Duration kBound = std::chrono::seconds(60);

  // The timer and the exchange's bound run on `clock`, which must outlive the exchanger.
  explicit diagExchanger(base::Clock& clock = base::RealClock()) : clock_(&clock) {}

  // Gives the exchanger its daemon, once; until then it does nothing.
  void Attach(const std::shared_ptr<Daemon>& d);
  // The fan-out's sink: an "ice.path" event naming a peer, while recording is on, schedules one
  // exchange with that peer kDelay later unless one is already scheduled or running.
  void Trigger(const event::Event& e);
  // Fetches the peer's records about this device and stores those the peer wrote.
  void exchange(Daemon& d, const std::string& peer);
  // Reports a failed exchange, except for a peer without the door or one that did not answer.
  void failed(Daemon& d, const std::string& peer, const base::Error& err);

 private:
  friend struct DoorsTestAccess;
  base::Clock* const clock_;
  std::mutex mu_;  // guards the three fields below; a leaf, never held while a stream is used
  std::weak_ptr<Daemon> d_;
  std::set<std::string> pending_;          // peers with an exchange scheduled or running
  std::map<std::string, int64_t> since_;  // newest record time held from each peer, unix ms
};

}  // namespace vantrel::app
