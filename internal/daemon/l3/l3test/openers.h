// The stack's openers over one tunnel through the device-name router, composed as the daemon
// composes them: the route, the stream on the tunnel, the far device's status byte (and flow
// control when it asks for it); for UDP, the tunnel's carrier. For the lab tests and the bench,
// whose far device is the other side of the tunnel twin.
#pragma once

#include <memory>
#include <string>

#include "internal/daemon/l3/udp_flows.h"
#include "internal/daemon/proxy/router.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::l3test {

// A router that knows one device of the account, `name`, as `id`, and no exit.
proxy::Router OneDeviceRouter(const std::string& name, const std::string& id);

proxy::OpenFunc OpenVia(proxy::Router router, std::shared_ptr<proxy::Tunnel> tunnel);
l3::UDPOpener OpenUDPVia(proxy::Router router, std::shared_ptr<proxy::Tunnel> tunnel);

}  // namespace vantrel::l3test
