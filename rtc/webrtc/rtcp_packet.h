// An RTCP packet as the transports send it: anything that encodes itself. A compound packet is
// its packets' encodings one after another (RFC 3550 6.1).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace vantrel::webrtc::rtcp {

class Packet {
 public:
  virtual ~Packet() = default;
  virtual base::Result<std::vector<uint8_t>> Marshal() const = 0;
};

inline base::Result<std::vector<uint8_t>> Marshal(
    const std::vector<std::shared_ptr<Packet>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    auto b = p->Marshal();
    if (!b) return base::Fail(b.error());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

}  // namespace vantrel::webrtc::rtcp
