// The installer's calls on the system bus: the service manager (org.freedesktop.systemd1) to
// stop, enable, start, disable and ask after the unit, and the session manager
// (org.freedesktop.login1) for the user at the machine's own screen. The bus is the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set, as for every sd-bus program).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

struct sd_bus;

namespace vantrel::installer {

class SystemBus {
 public:
  static base::Result<std::shared_ptr<SystemBus>> Open();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // The unit's ActiveState ("active", "inactive", "failed", ...); ErrNoSuchUnit when the manager
  // knows no such unit.
  base::Result<std::string> ActiveState(const std::string& unit);
  base::Error Stop(const std::string& unit);
  base::Error Start(const std::string& unit);
  // Reads the unit files again.
  base::Error Reload();
  base::Error Enable(const std::string& unit);
  base::Error Disable(const std::string& unit);
  // "enabled", "disabled", ...
  base::Result<std::string> UnitFileState(const std::string& unit);

  // The user of the active session on seat0; nullopt when the seat has none (or no session
  // manager answers).
  std::optional<uid_t> SeatUser();

 private:
  explicit SystemBus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

VANTREL_SENTINEL(ErrNoSuchUnit, "no such unit");

}  // namespace vantrel::installer
