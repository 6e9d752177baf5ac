#include "rtc/webrtc/sdp_type.h"

#include "base/json.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {
namespace {

// The string a JSON value holds; a null reads as the empty string, as Go decodes it.
base::Result<std::string> JSONString(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(
        base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v), "string", ""));
  }
  return v->get<std::string>();
}

}  // namespace

std::string_view String(SDPType t) {
  switch (t) {
    case SDPType::kOffer:
      return "offer";
    case SDPType::kPranswer:
      return "pranswer";
    case SDPType::kAnswer:
      return "answer";
    case SDPType::kRollback:
      return "rollback";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(SDPType t) { return base::json::Quote(String(t)); }

base::Result<SDPType> UnmarshalSDPTypeJSON(std::string_view json) {
  auto s = JSONString(json);
  if (!s) return base::Fail(s.error());
  std::string lower = base::text::ToLower(*s);
  for (SDPType t : {SDPType::kOffer, SDPType::kPranswer, SDPType::kAnswer, SDPType::kRollback}) {
    if (lower == String(t)) return t;
  }
  return base::Fail(ErrUnknownType);
}

std::string_view String(SDPSemantics s) {
  switch (s) {
    case SDPSemantics::kUnifiedPlan:
      return "unified-plan";
    case SDPSemantics::kPlanB:
      return "plan-b";
    case SDPSemantics::kUnifiedPlanWithFallback:
      return "unified-plan-with-fallback";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(SDPSemantics s) { return base::json::Quote(String(s)); }

base::Result<SDPSemantics> UnmarshalSDPSemanticsJSON(std::string_view json) {
  auto s = JSONString(json);
  if (!s) return base::Fail(s.error());
  if (*s == "plan-b") return SDPSemantics::kPlanB;
  if (*s == "unified-plan-with-fallback") return SDPSemantics::kUnifiedPlanWithFallback;
  return SDPSemantics::kUnifiedPlan;
}

std::string_view String(ICETrickleCapability c) {
  switch (c) {
    case ICETrickleCapability::kSupported:
      return "supported";
    case ICETrickleCapability::kUnsupported:
      return "unsupported";
    default:
      return "unknown";
  }
}

}  // namespace vantrel::webrtc
