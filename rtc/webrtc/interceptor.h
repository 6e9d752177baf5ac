// The RTP interceptor chain as the WebRTC stack names it: the interceptor package under the
// stack's own namespace.
#pragma once

#include "rtc/interceptor/interceptor.h"

namespace vantrel::webrtc {
namespace interceptor = ::vantrel::interceptor;
}  // namespace vantrel::webrtc
