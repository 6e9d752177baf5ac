// Address keys for the TURN client's tables.
#pragma once

#include <string>

#include "base/net/conn.h"

namespace vantrel::ipnet {

// The key under which permissions are filed: the IP alone of a "udp" or "tcp" address (so that
// every port of a peer shares one permission), empty text for any other address.
std::string FingerprintAddr(const base::net::Addr& addr);

}  // namespace vantrel::ipnet
