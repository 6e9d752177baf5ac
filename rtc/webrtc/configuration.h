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

namespace vantrel::webrtc {

enum class BundlePolicy : int { kUnknown = 0, kBalanced = 1, kMaxCompat = 2, kMaxBundle = 3 };
std::string_view String(BundlePolicy p);
std::string MarshalJSON(BundlePolicy p);
// A JSON string of a text form; any other text gives kUnknown without an error. Input that is
// not a JSON string fails and leaves *out unchanged.
base::Error UnmarshalJSON(std::string_view json, BundlePolicy* out);

// The peer connection's configuration so far; the RTCP multiplexing policy, the SDP semantics
// and the data channel negotiation switch arrive with the peer connection.
struct Configuration {
  std::vector<ICEServer> ICEServers;
  webrtc::ICETransportPolicy ICETransportPolicy = webrtc::ICETransportPolicy::kAll;
  webrtc::BundlePolicy BundlePolicy = webrtc::BundlePolicy::kUnknown;
  std::string PeerIdentity;
  std::vector<Certificate> Certificates;
  uint8_t ICECandidatePoolSize = 0;

  // A copy of the ICE servers for the gatherer: a "stun" URL (written in lower case) loses its
  // query, other URLs stay as they are. The configuration itself is not changed.
  std::vector<ICEServer> getICEServers() const;
};

}  // namespace vantrel::webrtc
