// The small enumerations of session descriptions: their types, the SDP semantics of a
// configuration and what the peer said about trickling candidates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::webrtc {

enum class SDPType : int64_t {
  kUnknown = 0,
  kOffer = 1,
  kPranswer = 2,
  kAnswer = 3,
  kRollback = 4,
};
// "offer", "pranswer", "answer", "rollback"; "unknown" for any other value.
std::string_view String(SDPType t);
// The type as a JSON string; an unknown value writes "unknown".
std::string MarshalJSON(SDPType t);
// A JSON string, lower-cased, that must name one of the four types; a value of another JSON kind
// fails with the JSON decoding error, an unknown word with ErrUnknownType.
base::Result<SDPType> UnmarshalSDPTypeJSON(std::string_view json);

enum class SDPSemantics : int {
  kUnifiedPlan = 0,
  kPlanB = 1,
  kUnifiedPlanWithFallback = 2,
};
// "unified-plan", "plan-b", "unified-plan-with-fallback"; "unknown" for any other value.
std::string_view String(SDPSemantics s);
std::string MarshalJSON(SDPSemantics s);
// Exactly "plan-b" or "unified-plan-with-fallback" (case counts) name those two; every other
// string gives unified-plan without an error. A value that is not a string fails.
base::Result<SDPSemantics> UnmarshalSDPSemanticsJSON(std::string_view json);

enum class ICETrickleCapability : int64_t {
  kUnknown = 0,
  kSupported = 1,
  kUnsupported = 2,
};
// "unknown", "supported", "unsupported"; "unknown" for any other value.
std::string_view String(ICETrickleCapability c);

}  // namespace vantrel::webrtc
