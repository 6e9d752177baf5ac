#include "rtc/ice/attributes.h"

#include <array>

namespace vantrel::ice {

namespace {

Error AddUint64(stun::Message& m, uint16_t type, uint64_t v) {
  std::array<uint8_t, tiebreakerSize> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return m.Add(type, b);
}

Result<uint64_t> GetUint64(std::span<const uint8_t> v) {
  if (v.size() != tiebreakerSize) return base::Fail(stun::kErrAttributeSizeInvalid);
  uint64_t out = 0;
  for (uint8_t b : v) out = out << 8 | b;
  return out;
}

}  // namespace

Error PriorityAttr::AddTo(stun::Message& m) const {
  const std::array<uint8_t, prioritySize> b = {
      static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return m.Add(stun::attr::kPriority, b);
}

Error PriorityAttr::GetFrom(const stun::Message& m) {
  auto v = m.Get(stun::attr::kPriority);
  if (!v) return v.error();
  if (v->size() != prioritySize) return stun::kErrAttributeSizeInvalid;
  const auto& b = *v;
  value = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return {};
}

Error UseCandidateAttr::AddTo(stun::Message& m) const {
  return m.Add(stun::attr::kUseCandidate, std::span<const uint8_t>());
}

Error AttrControlled::AddTo(stun::Message& m) const {
  return AddUint64(m, stun::attr::kIceControlled, tiebreaker);
}

Error AttrControlling::AddTo(stun::Message& m) const {
  return AddUint64(m, stun::attr::kIceControlling, tiebreaker);
}

Error AttrControl::GetFrom(const stun::Message& m) {
  auto v = m.Get(stun::attr::kIceControlling);
  Role r = Role::kControlling;
  if (!v) {
    v = m.Get(stun::attr::kIceControlled);
    r = Role::kControlled;
  }
  if (!v) return v.error();
  auto t = GetUint64(*v);
  if (!t) return t.error();
  role = r;
  tiebreaker = *t;
  return {};
}

Error NominationAttribute::AddToWithType(stun::Message& m, uint16_t type) const {
  const std::array<uint8_t, 4> b = {0, static_cast<uint8_t>(Value >> 16),
                                    static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value)};
  return m.Add(type, b);
}

Error NominationAttribute::GetFromWithType(const stun::Message& m, uint16_t type) {
  auto v = m.Get(type);
  if (!v) return v.error();
  if (v->size() < 4) return stun::kErrAttributeSizeInvalid;
  const auto& b = *v;
  Value = uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return {};
}

}  // namespace vantrel::ice
