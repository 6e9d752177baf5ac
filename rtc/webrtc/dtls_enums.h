// The DTLS role and the DTLS transport's states, with their text forms.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::webrtc {

enum class DTLSRole : int { kUnknown = 0, kAuto = 1, kClient = 2, kServer = 3 };
std::string_view String(DTLSRole r);

// What a description of ours announces by default: an offer leaves the role open, an answer
// takes the client's.
inline constexpr DTLSRole defaultDtlsRoleOffer = DTLSRole::kAuto;
inline constexpr DTLSRole defaultDtlsRoleAnswer = DTLSRole::kClient;

enum class DTLSTransportState : int {
  kUnknown = 0,
  kNew = 1,
  kConnecting = 2,
  kConnected = 3,
  kClosed = 4,
  kFailed = 5,
};
std::string_view String(DTLSTransportState s);
std::string MarshalText(DTLSTransportState s);
// Exactly one of the five texts; anything else gives kUnknown, without an error.
DTLSTransportState UnmarshalDTLSTransportState(std::string_view text);

}  // namespace vantrel::webrtc
