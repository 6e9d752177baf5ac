#include "base/net/conn.h"

#include "base/format.h"

namespace vantrel::base::net {

std::optional<AddrPort> Addr::IPPort() const {
  if (!network.starts_with("tcp") && !network.starts_with("udp")) return std::nullopt;
  auto ap = AddrPort::Parse(text);
  if (!ap) return std::nullopt;
  return *ap;
}

Result<PeerCred> Conn::PeerCredentials() const {
  return Fail(Errorf("peer credentials: %s connections have none", RemoteAddr().network));
}

}  // namespace vantrel::base::net
