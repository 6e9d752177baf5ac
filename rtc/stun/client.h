// Two small exchanges ICE makes with STUN: asking a server for a socket's mapped address, and
// checking the USERNAME of an incoming binding request.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"

namespace vantrel::stun {

VANTREL_SENTINEL(errGetXorMappedAddrResponse, "failed to get XOR-MAPPED-ADDRESS response");
VANTREL_SENTINEL(errMismatchUsername, "username mismatch");

// Sends a Binding request from `conn` to `server` and gives the XOR-MAPPED-ADDRESS of the
// answer. Only a Binding response from the server's address that carries the request's
// transaction id is taken; anything else arriving meanwhile (other senders, other
// transactions, undecodable datagrams) is dropped and reading goes on. A limit above zero
// bounds the whole wait (the socket's read deadline, cleared again on return); zero waits
// without limit.
base::Result<XORMappedAddress> GetXORMappedAddr(base::net::PacketConn& conn,
                                                const base::net::AddrPort& server,
                                                base::Duration limit);

// No error when the first USERNAME equals `expected` byte for byte; "attribute not found"
// without one; otherwise "username mismatch expected(<hex>) actual(<hex>)".
base::Error AssertUsername(const Message& m, std::string_view expected);

}  // namespace vantrel::stun
