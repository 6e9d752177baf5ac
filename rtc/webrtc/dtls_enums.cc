#include "rtc/webrtc/dtls_enums.h"

namespace vantrel::webrtc {

std::string_view String(DTLSRole r) {
  switch (r) {
    case DTLSRole::kAuto:
      return "auto";
    case DTLSRole::kClient:
      return "client";
    case DTLSRole::kServer:
      return "server";
    default:
      return "unknown";
  }
}

std::string_view String(DTLSTransportState s) {
  switch (s) {
    case DTLSTransportState::kNew:
      return "new";
    case DTLSTransportState::kConnecting:
      return "connecting";
    case DTLSTransportState::kConnected:
      return "connected";
    case DTLSTransportState::kClosed:
      return "closed";
    case DTLSTransportState::kFailed:
      return "failed";
    default:
      return "unknown";
  }
}

std::string MarshalText(DTLSTransportState s) { return std::string(String(s)); }

DTLSTransportState UnmarshalDTLSTransportState(std::string_view text) {
  for (int v = 1; v <= 5; ++v) {
    auto s = static_cast<DTLSTransportState>(v);
    if (text == String(s)) return s;
  }
  return DTLSTransportState::kUnknown;
}

}  // namespace vantrel::webrtc
