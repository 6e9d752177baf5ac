// What the door and diagnostics tests reach inside a daemon made without Wire.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/diag_exchange.h"

namespace vantrel::app {

struct DoorsTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Offers(Daemon& d, bool sessions, bool files, bool rd) {
    std::lock_guard lk(d.offer_mu_);
    d.offer_sessions_ = sessions;
    d.offer_files_ = files;
    d.offer_rd_ = rd;
  }
  using OpenDoor = std::function<base::Result<std::shared_ptr<proxy::Stream>>(
      const base::Context&, const std::string&, const std::string&)>;
  static void SetOpenDoor(Daemon& d, OpenDoor open) {
    std::lock_guard lk(d.open_door_mu_);
    d.open_door_ = std::move(open);
  }
  static void SetClock(Daemon& d, base::Clock& clock) { d.clock_ = &clock; }
  static void SetLogger(Daemon& d, base::Logger log) { d.logger_ = std::move(log); }
  static void SetTable(Daemon& d, std::shared_ptr<sessreg::Table> t) { d.door_table_ = std::move(t); }
  static std::shared_ptr<proxy::Doors> Doors(Daemon& d) { return d.remoteDoors(); }
  static bool Pending(diagExchanger& x, const std::string& peer) {
    std::lock_guard lk(x.mu_);
    return x.pending_.contains(peer);
  }
  static ipc::Options ControlOptions(Daemon& d) { return d.controlSocketOptions(nullptr); }
};

}  // namespace vantrel::app
