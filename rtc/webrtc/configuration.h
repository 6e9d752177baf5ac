// The parts of a peer connection's configuration that the transports read, and the bundle
// policy enumeration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/ice_enums.h"
#include "rtc/webrtc/ice_server.h"
#include "rtc/webrtc/sdp_type.h"

namespace vantrel::webrtc {

enum class BundlePolicy : int { kUnknown = 0, kBalanced = 1, kMaxCompat = 2, kMaxBundle = 3 };
std::string_view String(BundlePolicy p);
std::string MarshalJSON(BundlePolicy p);
// A JSON string of a text form; any other text gives kUnknown without an error. Input that is
// not a JSON string fails and leaves *out unchanged.
base::Error UnmarshalJSON(std::string_view json, BundlePolicy* out);

enum class RTCPMuxPolicy : int64_t { kUnknown = 0, kNegotiate = 1, kRequire = 2 };
// "negotiate", "require"; "unknown" for any other value.
std::string_view String(RTCPMuxPolicy p);
std::string MarshalJSON(RTCPMuxPolicy p);
// As for BundlePolicy: any other text gives kUnknown without an error.
base::Error UnmarshalJSON(std::string_view json, RTCPMuxPolicy* out);

// A peer connection's configuration. Zero values mean "keep the default" where the peer
// connection merges or changes it.
struct Configuration {
  std::vector<ICEServer> ICEServers;
  webrtc::ICETransportPolicy ICETransportPolicy = webrtc::ICETransportPolicy::kAll;
  webrtc::BundlePolicy BundlePolicy = webrtc::BundlePolicy::kUnknown;
  webrtc::RTCPMuxPolicy RTCPMuxPolicy = webrtc::RTCPMuxPolicy::kUnknown;
  std::string PeerIdentity;
  std::vector<Certificate> Certificates;
  uint8_t ICECandidatePoolSize = 0;
  webrtc::SDPSemantics SDPSemantics = webrtc::SDPSemantics::kUnifiedPlan;
  // Offer a data section even before any data channel was created.
  bool AlwaysNegotiateDataChannels = false;

  // A copy of the ICE servers for the gatherer: a "stun" URL (written in lower case) loses its
  // query, other URLs stay as they are. The configuration itself is not changed.
  std::vector<ICEServer> getICEServers() const;
};

}  // namespace vantrel::webrtc
