#include "netstack/addr.h"

namespace vantrel::netstack {

Addr Addr::FromIP(const base::net::IP& ip) {
  if (ip.Is4()) return From4(ip.As4().data());
  if (ip.Is4In6()) return From4(ip.Unmap().As4().data());
  return From6(ip.Bytes16().data());
}

base::net::IP Addr::ToIP() const {
  if (v6_) return base::net::IP::V6(b_);
  return base::net::IP::V4(b_[0], b_[1], b_[2], b_[3]);
}

bool Addr::IsUnspecified() const {
  for (size_t i = 0; i < size(); i++) {
    if (b_[i] != 0) return false;
  }
  return true;
}

bool Addr::IsMulticastOrBroadcast() const {
  if (v6_) return b_[0] == 0xff;
  if ((b_[0] & 0xf0) == 0xe0) return true;
  return b_[0] == 255 && b_[1] == 255 && b_[2] == 255 && b_[3] == 255;
}

}  // namespace vantrel::netstack
