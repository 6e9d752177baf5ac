// Who owns the other end of a TCP connection (or a UDP flow) on this machine: the loopback proxy
// counts its clients by the user that opened them, since every local program connects from
// 127.0.0.1, and the built-in DNS server keys its lease budget by the user that asks. The look-up
// itself is base/net's.
#pragma once

#include "base/net/owner.h"

namespace vantrel::proxy {

using base::net::TCPOwner;
using base::net::UDPOwner;

}  // namespace vantrel::proxy
