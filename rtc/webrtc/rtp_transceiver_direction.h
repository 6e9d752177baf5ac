// The direction of a transceiver or a media section, with its SDP words.
#pragma once

#include <string_view>

namespace vantrel::webrtc {

enum class RTPTransceiverDirection : int {
  kUnknown = 0,
  kSendrecv = 1,
  kSendonly = 2,
  kRecvonly = 3,
  kInactive = 4,
};

// "sendrecv", "sendonly", "recvonly", "inactive"; "unknown" for any other value.
std::string_view String(RTPTransceiverDirection d);
// The direction a word names, unknown for any other text.
RTPTransceiverDirection NewRTPTransceiverDirection(std::string_view raw);
// The direction as the other side sees it: sendonly and recvonly swap, the others stay.
RTPTransceiverDirection Reversed(RTPTransceiverDirection d);

}  // namespace vantrel::webrtc
