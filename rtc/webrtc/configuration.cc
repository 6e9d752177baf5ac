#include "rtc/webrtc/configuration.h"

#include "base/format.h"
#include "base/json.h"

namespace vantrel::webrtc {

std::string_view String(BundlePolicy p) {
  switch (p) {
    case BundlePolicy::kBalanced:
      return "balanced";
    case BundlePolicy::kMaxCompat:
      return "max-compat";
    case BundlePolicy::kMaxBundle:
      return "max-bundle";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(BundlePolicy p) { return base::json::Quote(String(p)); }

namespace {

// The text of a JSON string; the decoder's error for any other JSON value.
base::Result<std::string> jsonText(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go value of type string",
                                   base::json::KindName(*v)));
  }
  return v->get<std::string>();
}

}  // namespace

base::Error UnmarshalJSON(std::string_view json, BundlePolicy* out) {
  auto text = jsonText(json);
  if (!text) return text.error();
  *out = BundlePolicy::kUnknown;
  for (auto p : {BundlePolicy::kBalanced, BundlePolicy::kMaxCompat, BundlePolicy::kMaxBundle}) {
    if (*text == String(p)) *out = p;
  }
  return {};
}

std::string_view String(RTCPMuxPolicy p) {
  switch (p) {
    case RTCPMuxPolicy::kNegotiate:
      return "negotiate";
    case RTCPMuxPolicy::kRequire:
      return "require";
    default:
      return "unknown";
  }
}

std::string MarshalJSON(RTCPMuxPolicy p) { return base::json::Quote(String(p)); }

base::Error UnmarshalJSON(std::string_view json, RTCPMuxPolicy* out) {
  auto text = jsonText(json);
  if (!text) return text.error();
  *out = RTCPMuxPolicy::kUnknown;
  if (*text == "require") *out = RTCPMuxPolicy::kRequire;
  if (*text == "negotiate") *out = RTCPMuxPolicy::kNegotiate;
  return {};
}

std::vector<ICEServer> Configuration::getICEServers() const {
  std::vector<ICEServer> out = ICEServers;
  for (ICEServer& server : out) {
    for (std::string& url : server.URLs) {
      if (url.starts_with("stun")) {
        if (size_t q = url.find('?'); q != std::string::npos) url.resize(q);
      }
    }
  }
  return out;
}

}  // namespace vantrel::webrtc
