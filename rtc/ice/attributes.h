// The attributes ICE adds to STUN binding requests (RFC 8445 §7.1, §16.1) and the nomination
// attribute of renomination, with their wire forms.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "rtc/ice/enums.h"
#include "rtc/stun/message.h"

namespace vantrel::ice {

inline constexpr size_t prioritySize = 4;
inline constexpr size_t tiebreakerSize = 8;
inline constexpr uint16_t DefaultNominationAttribute = 0xC001;

// PRIORITY: the priority the sender's candidate would have as a peer-reflexive one.
struct PriorityAttr {
  uint32_t value = 0;
  base::Error AddTo(stun::Message& m) const;
  // The first PRIORITY; "attribute not found" without one, "attribute size is invalid" for a
  // value that is not 4 bytes.
  base::Error GetFrom(const stun::Message& m);
};

// USE-CANDIDATE: empty; only its presence counts.
struct UseCandidateAttr {
  base::Error AddTo(stun::Message& m) const;
  static bool IsSet(const stun::Message& m) { return m.Contains(stun::attr::kUseCandidate); }
};

struct AttrControlled {
  uint64_t tiebreaker = 0;
  base::Error AddTo(stun::Message& m) const;
};

struct AttrControlling {
  uint64_t tiebreaker = 0;
  base::Error AddTo(stun::Message& m) const;
};

// The reading side of the two role attributes: ICE-CONTROLLING first, then ICE-CONTROLLED.
struct AttrControl {
  Role role = Role::kControlling;
  uint64_t tiebreaker = 0;
  base::Error GetFrom(const stun::Message& m);
};

// The nomination attribute: one zero byte, then the low 24 bits of the value.
struct NominationAttribute {
  uint32_t Value = 0;
  base::Error AddToWithType(stun::Message& m, uint16_t type) const;
  // The first attribute of the type: bytes 1 to 3 of its value (byte 0 and any bytes after the
  // fourth are ignored); fewer than 4 bytes is "attribute size is invalid".
  base::Error GetFromWithType(const stun::Message& m, uint16_t type);
};

// The nomination attribute as a setter, with its type.
struct NominationSetter {
  uint32_t Value = 0;
  uint16_t AttrType = DefaultNominationAttribute;
  base::Error AddTo(stun::Message& m) const {
    return NominationAttribute{Value}.AddToWithType(m, AttrType);
  }
};

}  // namespace vantrel::ice
