// A machine for tests: interfaces with their flags and addresses, read through a platform.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/net/addr.h"
#include "rtc/stdnet/net.h"

namespace vantrel::peer {

// A machine with the given interfaces, each with its flags and addresses.
inline stdnet::Platform machine(std::vector<stdnet::Interface> ifcs) {
  stdnet::Platform p;
  p.interfaces = [ifcs] {
    std::vector<stdnet::PlatformInterface> out;
    for (const auto& i : ifcs) out.push_back(i);
    return base::Result<std::vector<stdnet::PlatformInterface>>(out);
  };
  p.address_records = [ifcs] {
    std::vector<stdnet::AdapterRecord> recs;
    for (const auto& i : ifcs) {
      stdnet::AdapterRecord r;
      r.if_index = static_cast<uint32_t>(i.index);
      for (const auto& a : i.addrs) r.unicast.push_back({a.ip, a.prefix_bits});
      recs.push_back(r);
    }
    return base::Result<std::vector<stdnet::AdapterRecord>>(recs);
  };
  p.interface_addrs = [](const stdnet::PlatformInterface&) {
    return base::Result<std::vector<stdnet::Address>>(std::vector<stdnet::Address>{});
  };
  return p;
}

inline stdnet::Interface ifc(int index, std::string name, bool up,
                             std::vector<std::string> addrs = {}) {
  stdnet::Interface i;
  i.index = index;
  i.name = std::move(name);
  i.flags = up ? stdnet::kFlagUp : 0;
  for (const auto& a : addrs) i.addrs.push_back({*base::net::IP::Parse(a), 24});
  return i;
}

}  // namespace vantrel::peer
