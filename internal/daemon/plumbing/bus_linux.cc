#include "internal/daemon/plumbing/bus_linux.h"

#include "base/format.h"
#include "base/syscall_error.h"

namespace vantrel::plumbing {

base::Result<sd_bus*> OpenBus(const std::string& address) {
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    if (bus != nullptr) sd_bus_unref(bus);
    return base::Fail(base::Errorf("connecting to the system bus: %w", base::Errno(-r)));
  }
  return bus;
}

bool BusHasOwner(sd_bus* bus, const char* name) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &e, &reply, "s", name);
  int has = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  return r >= 0 && has != 0;
}

}  // namespace vantrel::plumbing
