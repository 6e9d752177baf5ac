#include "rtc/turn/ipnet/ipnet.h"

namespace vantrel::ipnet {

std::string FingerprintAddr(const base::net::Addr& addr) {
  if (addr.network.rfind("udp", 0) != 0 && addr.network.rfind("tcp", 0) != 0) return "";
  auto ap = addr.IPPort();
  if (!ap) return "";
  return ap->Addr().String();
}

}  // namespace vantrel::ipnet
