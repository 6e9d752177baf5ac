#include "internal/daemon/l3/plan.h"

#include <array>

namespace vantrel::l3 {

namespace net = base::net;

namespace {

net::Prefix MustPrefix(const char* text) { return *net::Prefix::Parse(text); }

// The blocks rejected on top of the ordinary special-purpose classes.
const std::array<net::Prefix, 8>& NotGlobal() {
  static const std::array<net::Prefix, 8> blocks = {
      MustPrefix("0.0.0.0/8"),      MustPrefix("100.64.0.0/10"), MustPrefix("192.0.0.0/24"),
      MustPrefix("192.0.2.0/24"),   MustPrefix("198.18.0.0/15"), MustPrefix("198.51.100.0/24"),
      MustPrefix("203.0.113.0/24"), MustPrefix("240.0.0.0/4"),
  };
  return blocks;
}

}  // namespace

uint32_t V4Number(const net::IP& ip) {
  const auto b = ip.As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

net::IP V4FromNumber(uint32_t n) {
  return net::IP::V4(static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
}

const net::Prefix& FakeRange() {
  static const net::Prefix range = MustPrefix("198.18.0.0/15");
  return range;
}

const net::IP& DeviceAddr() {
  static const net::IP ip = V4FromNumber(V4Number(FakeRange().Masked().Addr()) + 1);
  return ip;
}

const net::Prefix& DevicePrefix() {
  static const net::Prefix prefix(DeviceAddr(), FakeRange().Bits());
  return prefix;
}

const net::IP& ResolverAddr() {
  static const net::IP ip = V4FromNumber(V4Number(DeviceAddr()) + 1);
  return ip;
}

const net::IP& FirstLease() {
  static const net::IP ip = V4FromNumber(V4Number(ResolverAddr()) + 1);
  return ip;
}

bool Global(const net::IP& ip) {
  if (!ip.Is4()) return false;
  if (ip.IsUnspecified() || ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast() ||
      ip.IsMulticast()) {
    return false;
  }
  for (const net::Prefix& p : NotGlobal()) {
    if (p.Contains(ip)) return false;
  }
  return true;
}

}  // namespace vantrel::l3
