// Relay candidates: the TURN client as the gatherer drives it, the default client over our TURN
// client, and the record that carries one allocation from a relay worker to its candidates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "rtc/ice/enums.h"
#include "rtc/stun/uri.h"
#include "rtc/turn/client.h"

namespace vantrel::ice {

VANTREL_SENTINEL(ErrUsernameEmpty, "username is empty");
VANTREL_SENTINEL(ErrPasswordEmpty, "password is empty");

// What the relay gatherer needs of a TURN client.
class turnClient {
 public:
  virtual ~turnClient() = default;
  // Starts reading the connection to the server.
  virtual base::Error Listen() = 0;
  // Obtains a relayed address, as a packet connection whose local address is that address.
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> Allocate() = 0;
  virtual void Close() = 0;
};

using turnClientFactory =
    std::function<base::Result<std::shared_ptr<turnClient>>(const turn::ClientConfig&)>;

// Our TURN client behind the gatherer's interface.
base::Result<std::shared_ptr<turnClient>> defaultTurnClient(const turn::ClientConfig& config);

// The network types of `types` (all four when empty) that suit the URL's transport: UDP ones for
// a UDP transport, TCP ones for a TCP transport, none without a transport.
std::vector<NetworkType> turnNetworkTypesForURL(const stun::URI& url,
                                                const std::vector<NetworkType>& types);

// One allocation on its way from the worker that made it to its candidates.
struct relayEndpoint {
  std::string network = "udp";
  base::net::IP address;  // the relayed IP
  int port = 0;           // the relayed port
  std::string relAddr;    // the local end of the connection to the server
  int relPort = 0;
  std::string protocol;  // "udp", "tcp", "tls" or "dtls"
  std::string iface;     // the interface that carries relAddr, or empty
  std::shared_ptr<base::net::PacketConn> conn;  // the relayed connection
  // Closes the TURN client, then the connection to the server; returns the latter's error.
  std::function<base::Error()> onClose;
  // Closes the relayed connection, logging a failure.
  std::function<void()> closeConn;
};

}  // namespace vantrel::ice
