#include "rtc/ice/addr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::ice {

using base::net::IP;

std::string NetAddr::String() const {
  switch (kind) {
    case AddrKind::kUDP:
    case AddrKind::kTCP:
      if (!ip.IsValid()) return base::Sprintf(":%d", port);
      return base::net::AddrPort(ip, port).String();
    case AddrKind::kPrefix: return base::Sprintf("%s/%d", ip.String(), prefix_bits);
    case AddrKind::kIP: return ip.String();
    case AddrKind::kOther: break;
  }
  return type_name;
}

namespace {

int NetworkTypeFor(const IP& ip, bool tcp) {
  const bool v4 = ip.Unmap().Is4();
  if (tcp) return static_cast<int>(v4 ? NetworkType::kTCP4 : NetworkType::kTCP6);
  return static_cast<int>(v4 ? NetworkType::kUDP4 : NetworkType::kUDP6);
}

}  // namespace

Result<ParsedAddr> parseAddr(const NetAddr& a) {
  switch (a.kind) {
    case AddrKind::kPrefix:
    case AddrKind::kIP: return ParsedAddr{a.ip, 0, 0};
    case AddrKind::kUDP:
    case AddrKind::kTCP: {
      // Byte forms come to us unmapped already; an IPv4-mapped address counts as IPv4.
      IP ip = a.ip.Is4In6() ? a.ip.Unmap() : a.ip;
      return ParsedAddr{ip, a.port, NetworkTypeFor(ip, a.kind == AddrKind::kTCP)};
    }
    case AddrKind::kOther: break;
  }
  return base::Fail(base::Errorf("do not know how to parse address type %s", a.type_name));
}

Result<ParsedAddr> parseAddrFromIface(const stdnet::Address& a, const std::string& iface) {
  NetAddr na;
  na.kind = a.HasMask() ? AddrKind::kPrefix : AddrKind::kIP;
  na.ip = a.ip;
  na.prefix_bits = a.prefix_bits;
  auto p = parseAddr(na);
  if (!p) return p;
  if (na.kind == AddrKind::kPrefix) p->ip = addrWithOptionalZone(p->ip, iface);
  return p;
}

IP addrWithOptionalZone(IP ip, const std::string& zone) {
  if (zone.empty() || !ip.Is6() || ip.Is4In6()) return ip;
  const auto& b = ip.Bytes16();
  const bool link_local_unicast = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  const bool link_local_multicast = b[0] == 0xFF && b[1] == 0x02;
  if (!link_local_unicast && !link_local_multicast) return ip;
  return ip.WithZone(zone);
}

Result<IP> ipAddrToNetIP(std::span<const uint8_t> b, const std::string& zone) {
  IP ip;
  if (b.size() == 4) {
    ip = IP::V4(b[0], b[1], b[2], b[3]);
  } else if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    ip = IP::V6(a).Unmap();
  } else {
    return base::Fail(base::Errorf("failed to convert IP '%x' to netip.Addr",
                                   std::string(b.begin(), b.end())));
  }
  return addrWithOptionalZone(ip, zone);
}

NetAddr createAddr(NetworkType t, const IP& ip, uint16_t port) {
  NetAddr a;
  a.kind = IsTCP(t) ? AddrKind::kTCP : AddrKind::kUDP;
  a.ip = ip;
  a.port = port;
  return a;
}

bool addrEqual(const NetAddr& a, const NetAddr& b) {
  auto pa = parseAddr(a);
  auto pb = parseAddr(b);
  if (!pa || !pb) return false;
  return pa->network_type == pb->network_type && pa->ip == pb->ip && pa->port == pb->port;
}

AddrPortKey toAddrPort(const base::net::AddrPort& a) {
  AddrPortKey k{};
  if (a.Addr().IsValid()) {
    std::memcpy(k.data(), a.Addr().Bytes16().data(), 16);
    if (a.Addr().Is4()) {
      k[10] = 0xFF;
      k[11] = 0xFF;
    }
  }
  k[16] = static_cast<uint8_t>(a.Port() >> 8);
  k[17] = static_cast<uint8_t>(a.Port());
  return k;
}

AddrPortKey toAddrPort(const NetAddr& a) {
  if (a.kind != AddrKind::kUDP && a.kind != AddrKind::kTCP) return AddrPortKey{};
  return toAddrPort(a.AddrPort());
}

size_t AddrPortKeyHash::operator()(const AddrPortKey& k) const {
  // FNV-1a over the 18 bytes.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : k) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

Result<LocalInterfaces> localInterfaces(const stdnet::Net& n, const InterfaceFilter& iface_filter,
                                        const IPFilter& ip_filter,
                                        std::span<const NetworkType> network_types,
                                        bool include_loopback) {
  stdnet::InterfaceList list = n.Interfaces();
  LocalInterfaces out;
  bool want4 = network_types.empty(), want6 = network_types.empty();
  for (NetworkType t : network_types) {
    want4 = want4 || t == NetworkType::kUDP4 || t == NetworkType::kTCP4;
    want6 = want6 || t == NetworkType::kUDP6 || t == NetworkType::kTCP6;
  }
  for (const stdnet::Interface& ifc : *list) {
    if (!(ifc.flags & stdnet::kFlagUp)) continue;
    if ((ifc.flags & stdnet::kFlagLoopback) && !include_loopback) continue;
    if (iface_filter && !iface_filter(ifc.name)) continue;
    if (ifc.addrs.empty()) continue;
    bool kept = false;
    for (const stdnet::Address& a : ifc.addrs) {
      auto p = parseAddrFromIface(a, ifc.name);
      if (!p) continue;
      const IP& ip = p->ip;
      if (ip.IsLoopback() && !include_loopback) continue;
      std::array<uint8_t, 4> b4;
      std::span<const uint8_t> bytes;
      if (ip.Is6()) {
        const auto& b = ip.Bytes16();
        bool compat = true;
        for (int i = 0; i < 12; ++i) compat = compat && b[i] == 0;
        const bool site_local = b[0] == 0xFE && (b[1] & 0xC0) == 0xC0;
        if (!want6 || compat || site_local) continue;
        bytes = b;
      } else {
        if (!want4) continue;
        b4 = ip.As4();
        bytes = b4;
      }
      if (ip_filter && !ip_filter(bytes)) continue;
      out.addrs.push_back({ip, ifc.name});
      kept = true;
    }
    if (kept) out.interfaces.push_back(ifc);
  }
  return out;
}

Result<std::shared_ptr<base::net::PacketConn>> listenUDPInPortRange(
    const stdnet::Net& n, const base::Logger& log, int port_max, int port_min,
    std::string_view network, const base::net::AddrPort& local) {
  if (local.Port() != 0 || (port_min == 0 && port_max == 0)) return n.ListenUDP(network, local);
  const int lo = port_min == 0 ? 1024 : port_min;
  const int hi = port_max == 0 ? 0xFFFF : port_max;
  if (hi < lo) return base::Fail(ErrPort);
  const int start = lo + static_cast<int>(base::RandIntn(static_cast<uint64_t>(hi - lo + 1)));
  int port = start;
  for (;;) {
    auto c = n.ListenUDP(network, base::net::AddrPort(local.Addr(), static_cast<uint16_t>(port)));
    if (c) return c;
    log.Debugf("Failed to listen %s: %v", local.String(), c.error());
    if (base::ErrnoOf(c.error()) == EADDRNOTAVAIL) return c;
    port = port == hi ? lo : port + 1;
    if (port == start) return base::Fail(ErrPort);
  }
}

Result<std::string> generateMulticastDNSName() {
  std::array<uint8_t, 16> u;
  if (Error err = base::CryptoRandom(u)) return base::Fail(err);
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  const std::string h = base::text::HexEncode(u);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20) + ".local";
}

MulticastDNSResult createMulticastDNS(std::span<const NetworkType> network_types,
                                      const std::vector<stdnet::Interface>& interfaces,
                                      bool include_loopback,
                                      const std::optional<base::net::IP>& local_ip,
                                      MulticastDNSMode mode, const std::string& name,
                                      const base::Logger& log,
                                      const std::shared_ptr<base::LoggerFactory>& factory,
                                      base::Clock* clock) {
  if (mode == MulticastDNSMode::kDisabled) return {nullptr, MulticastDNSMode::kDisabled, {}};
  if (mode != MulticastDNSMode::kQueryOnly && mode != MulticastDNSMode::kQueryAndGather) {
    return {nullptr, mode, {}};
  }
  auto wants = [&](NetworkType a, NetworkType b) {
    return network_types.empty() ||
           std::find(network_types.begin(), network_types.end(), a) != network_types.end() ||
           std::find(network_types.begin(), network_types.end(), b) != network_types.end();
  };
  std::shared_ptr<base::net::UDPConn> v4, v6;
  if (wants(NetworkType::kUDP4, NetworkType::kTCP4)) {
    auto c = base::net::ListenMulticastUDP("udp4", mdns::kPort);
    if (!c) {
      log.Errorf("Failed to enable mDNS over IPv4: (%s)", c.error());
      return {nullptr, MulticastDNSMode::kDisabled, {}};
    }
    v4 = std::move(*c);
  }
  if (wants(NetworkType::kUDP6, NetworkType::kTCP6)) {
    auto c = base::net::ListenMulticastUDP("udp6", mdns::kPort);
    if (!c) {
      log.Errorf("Failed to enable mDNS over IPv6: (%s)", c.error());
      if (v4) (void)v4->Close();
      return {nullptr, MulticastDNSMode::kDisabled, {}};
    }
    v6 = std::move(*c);
  }
  mdns::Config config;
  config.Interfaces = interfaces;
  config.IncludeLoopback = include_loopback;
  config.LocalAddress = local_ip;
  config.LoggerFactory = factory;
  config.Clock = clock;
  if (mode == MulticastDNSMode::kQueryAndGather) config.LocalNames = {name};
  auto conn = mdns::Conn::Server(std::move(v4), std::move(v6), std::move(config));
  if (!conn) return {nullptr, mode, conn.error()};
  return {std::move(*conn), mode, {}};
}

}  // namespace vantrel::ice
