#include "rtc/webrtc/rtp_transceiver_direction.h"

namespace vantrel::webrtc {

std::string_view String(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendrecv:
      return "sendrecv";
    case RTPTransceiverDirection::kSendonly:
      return "sendonly";
    case RTPTransceiverDirection::kRecvonly:
      return "recvonly";
    case RTPTransceiverDirection::kInactive:
      return "inactive";
    default:
      return "unknown";
  }
}

RTPTransceiverDirection NewRTPTransceiverDirection(std::string_view raw) {
  for (auto d : {RTPTransceiverDirection::kSendrecv, RTPTransceiverDirection::kSendonly,
                 RTPTransceiverDirection::kRecvonly, RTPTransceiverDirection::kInactive}) {
    if (raw == String(d)) return d;
  }
  return RTPTransceiverDirection::kUnknown;
}

RTPTransceiverDirection Reversed(RTPTransceiverDirection d) {
  if (d == RTPTransceiverDirection::kSendonly) return RTPTransceiverDirection::kRecvonly;
  if (d == RTPTransceiverDirection::kRecvonly) return RTPTransceiverDirection::kSendonly;
  return d;
}

}  // namespace vantrel::webrtc
