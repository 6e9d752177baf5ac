// The service's control through systemd's D-Bus interface (org.freedesktop.systemd1): whether it
// is enabled, and the restart with which the sign-in command brings a signed-out daemon back.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

struct sd_bus;

namespace vantrel::daemoncmd {

inline constexpr const char* kServiceName = "vantrel";

// Where the service manager is reached and what its waits are measured on.
struct ServiceControl {
  std::string bus;  // an sd-bus address; empty: the system bus
  base::Clock* clock = nullptr;  // null: the real clock
};

// A service opened on the service manager's bus.
struct openedService {
  std::shared_ptr<sd_bus> bus;
  std::string name;  // "vantrel"
  std::string unit;  // "vantrel.service"
  std::string path;  // the unit's object
  base::Clock* clock = nullptr;
};

// False when the unit's file state is "disabled" or "masked", or anything fails.
bool serviceEnabled(const std::string& name, const ServiceControl& control = {});

// Stops the service, waits for the stop and starts it again.
base::Error restartService(const std::string& name, const ServiceControl& control = {});

// Stops the service and polls its state once a second until it is stopped, for at most 2 minutes.
base::Error stopAndWait(const openedService& service);

}  // namespace vantrel::daemoncmd
