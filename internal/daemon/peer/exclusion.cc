#include "internal/daemon/peer/exclusion.h"

#include "base/text.h"
#include "rtc/ice/candidate.h"

namespace vantrel::peer {

// Never destroyed: a peer connection's gathering may still read them while the process exits.
const std::vector<std::string>& defaultExclusions =
    *new std::vector<std::string>{"tailscale*", "wg*", "zt*", "nebula*", "tun*"};
const std::vector<std::string>& platformExclusions = *new std::vector<std::string>{};

namespace {

bool matches(std::string_view pattern, std::string_view name) {
  pattern = base::text::TrimSpace(pattern);
  if (pattern.empty()) return false;
  if (pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (prefix.empty() || name.size() < prefix.size()) return false;
    return base::text::EqualFold(prefix, name.substr(0, prefix.size()));
  }
  return base::text::EqualFold(pattern, name);
}

base::Result<std::vector<stdnet::Interface>> listInterfaces(const stdnet::Platform& platform) {
  auto n = stdnet::Net::New(platform);
  if (!n) return base::Fail(n.error());
  auto list = (*n)->Interfaces();
  if (!list) return std::vector<stdnet::Interface>{};
  return *list;
}

}  // namespace

bool excludes(std::span<const std::string> patterns, std::string_view name) {
  name = base::text::TrimSpace(name);
  for (const auto& p : patterns) {
    if (matches(p, name)) return true;
  }
  return false;
}

bool Excluded(std::span<const std::string> patterns, std::string_view name) {
  return excludes(patterns, name);
}

std::vector<std::string> Exclusions(const std::vector<std::string>& configured,
                                    std::string_view ownTun) {
  std::vector<std::string> out = configured;
  if (out.empty()) {
    out = defaultExclusions;
    out.insert(out.end(), platformExclusions.begin(), platformExclusions.end());
  }
  if (!ownTun.empty()) out.emplace_back(ownTun);
  return out;
}

std::vector<std::string> OverlaysPresent(std::string_view ownTun) {
  return OverlaysPresent(ownTun, stdnet::SystemPlatform());
}

std::vector<std::string> OverlaysPresent(std::string_view ownTun,
                                         const stdnet::Platform& platform) {
  std::vector<std::string> out;
  auto list = listInterfaces(platform);
  if (!list) return out;
  for (const auto& ifc : *list) {
    if ((ifc.flags & stdnet::kFlagUp) == 0) continue;
    if (!ownTun.empty() && base::text::EqualFold(ifc.name, ownTun)) continue;
    if (excludes(defaultExclusions, ifc.name)) out.push_back(ifc.name);
  }
  return out;
}

base::Result<std::vector<stdnet::Interface>> interfacesNow() {
  return interfacesNow(stdnet::SystemPlatform());
}

base::Result<std::vector<stdnet::Interface>> interfacesNow(const stdnet::Platform& platform) {
  auto list = listInterfaces(platform);
  if (!list) return base::Fail(list.error());
  std::vector<stdnet::Interface> out;
  for (auto& ifc : *list) {
    if (ifc == stdnet::Interface{}) continue;
    out.push_back(std::move(ifc));
  }
  if (out.empty()) return base::Fail(errEnumEmpty);
  return out;
}

std::string interfaceHolding(std::string_view ip) {
  return interfaceHolding(ip, stdnet::SystemPlatform());
}

std::string interfaceHolding(std::string_view ip, const stdnet::Platform& platform) {
  if (ip.empty() || ip == "?") return {};
  auto list = listInterfaces(platform);
  if (!list) return {};
  return interfaceHolding(ip, *list);
}

std::string interfaceHolding(std::string_view ip, const std::vector<stdnet::Interface>& list) {
  if (ip.empty() || ip == "?") return {};
  auto want = base::net::IP::Parse(ip);
  if (!want) return {};
  const auto target = want->Unmap();
  for (const auto& ifc : list) {
    for (const auto& a : ifc.addrs) {
      if (a.ip.Unmap() == target) return ifc.name;
    }
  }
  return {};
}

bool isOwnAddress(const base::net::IP& a, const stdnet::Platform& platform) {
  auto list = listInterfaces(platform);
  if (!list) return false;
  const auto target = a.Unmap();
  for (const auto& ifc : *list) {
    for (const auto& addr : ifc.addrs) {
      if (addr.ip.Unmap() == target) return true;
    }
  }
  return false;
}

base::net::IP ipFromBytes(std::span<const uint8_t> raw) {
  if (raw.size() == 4) return base::net::IP::V4(raw[0], raw[1], raw[2], raw[3]);
  if (raw.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return base::net::IP::V6(b).Unmap();
  }
  return {};
}

void loopGuard::saw(std::string_view candidate) {
  auto c = ice::UnmarshalCandidate(candidate);
  if (!c) return;
  auto ip = base::net::IP::Parse((*c)->Address());
  if (!ip) return;
  std::lock_guard lock(mu_);
  signalled_.insert(ip->Unmap().Bytes16());
}

bool loopGuard::keep(std::span<const uint8_t> raw) {
  if (raw.size() != 4 && raw.size() != 16) return true;
  const auto ip = ipFromBytes(raw);
  if (ip.IsLoopback()) return true;
  if (!isOwnAddress(ip, platform_)) return true;
  {
    std::lock_guard lock(mu_);
    if (signalled_.contains(ip.Bytes16())) return true;
    // The event goes out after the lock is released, so a sink may call back into the guard.
    if (!told_.insert(ip.Bytes16()).second) return false;
  }
  event::Event e;
  e.kind = "ice.loop.refused";
  e.peer_id = peerID_;
  e.detail = ip.String();
  event::Send(events_, e);
  return false;
}

}  // namespace vantrel::peer
