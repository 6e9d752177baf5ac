#include "rtc/webrtc/ice_enums.h"

#include "base/format.h"
#include "base/json.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

namespace {

// A JSON string's text, or the decoder's error for anything else.
base::Result<std::string> JSONString(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go value of type string",
                                   base::json::KindName(*v)));
  }
  return v->get<std::string>();
}

}  // namespace

std::string_view String(ICERole r) {
  switch (r) {
    case ICERole::kControlling:
      return "controlling";
    case ICERole::kControlled:
      return "controlled";
    default:
      return "unknown";
  }
}

std::string MarshalText(ICERole r) { return std::string(String(r)); }

ICERole UnmarshalICERole(std::string_view text) {
  if (text == "controlling") return ICERole::kControlling;
  if (text == "controlled") return ICERole::kControlled;
  return ICERole::kUnknown;
}

std::string_view String(ICECredentialType t) {
  switch (t) {
    case ICECredentialType::kPassword:
      return "password";
    case ICECredentialType::kOauth:
      return "oauth";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(ICECredentialType t) { return base::json::Quote(String(t)); }

base::Error UnmarshalJSON(std::string_view json, ICECredentialType* out) {
  auto text = JSONString(json);
  if (!text) return text.error();
  if (*text == "password") {
    *out = ICECredentialType::kPassword;
  } else if (*text == "oauth") {
    *out = ICECredentialType::kOauth;
  } else {
    return base::Errorf("%w: (%s)", errInvalidICECredentialTypeString, *text);
  }
  return {};
}

std::string_view String(ICETransportPolicy p) {
  switch (p) {
    case ICETransportPolicy::kAll:
      return "all";
    case ICETransportPolicy::kRelay:
      return "relay";
    case ICETransportPolicy::kNoHost:
      return "nohost";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(ICETransportPolicy p) { return base::json::Quote(String(p)); }

base::Error UnmarshalJSON(std::string_view json, ICETransportPolicy* out) {
  auto text = JSONString(json);
  if (!text) return text.error();
  if (*text == "relay") {
    *out = ICETransportPolicy::kRelay;
  } else if (*text == "nohost") {
    *out = ICETransportPolicy::kNoHost;
  } else {
    *out = ICETransportPolicy::kAll;
  }
  return {};
}

std::string_view String(ICEGathererState s) {
  switch (s) {
    case ICEGathererState::kNew:
      return "new";
    case ICEGathererState::kGathering:
      return "gathering";
    case ICEGathererState::kComplete:
      return "complete";
    case ICEGathererState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

namespace {
constexpr std::string_view kConnectivityTexts[] = {"unknown", "new", "checking", "connected",
                                                   "completed"};
}  // namespace

std::string_view String(ICETransportState s) {
  int v = static_cast<int>(s);
  if (v >= 1 && v <= 4) return kConnectivityTexts[v];
  switch (s) {
    case ICETransportState::kFailed:
      return "failed";
    case ICETransportState::kDisconnected:
      return "disconnected";
    case ICETransportState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

std::string MarshalText(ICETransportState s) { return std::string(String(s)); }

ICETransportState UnmarshalICETransportState(std::string_view text) {
  for (int v = 1; v <= 7; ++v) {
    auto s = static_cast<ICETransportState>(v);
    if (text == String(s)) return s;
  }
  return ICETransportState::kUnknown;
}

std::string_view String(ICEConnectionState s) {
  int v = static_cast<int>(s);
  if (v >= 1 && v <= 4) return kConnectivityTexts[v];
  switch (s) {
    case ICEConnectionState::kDisconnected:
      return "disconnected";
    case ICEConnectionState::kFailed:
      return "failed";
    case ICEConnectionState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

}  // namespace vantrel::webrtc
