// RTCP packets as the transports send them: the packet package under the stack's own namespace.
// A compound packet is its packets' encodings one after another (RFC 3550 6.1).
#pragma once

#include "rtc/rtp/rtcp.h"

namespace vantrel::webrtc {
namespace rtcp = ::vantrel::rtp::rtcp;
}  // namespace vantrel::webrtc
