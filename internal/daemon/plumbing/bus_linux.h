// A connection to the system bus (or to the bus at an address, as tests give one) for the code
// that talks to system services over D-Bus: resolved here, logind in package outside.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "base/error.h"

namespace vantrel::plumbing {

// A started bus connection, owned by the caller (sd_bus_flush_close_unref); an empty address
// is the system bus. The error is "connecting to the system bus: %w".
base::Result<sd_bus*> OpenBus(const std::string& address);
// Whether a service of that name is on the bus now.
bool BusHasOwner(sd_bus* bus, const char* name);

}  // namespace vantrel::plumbing
