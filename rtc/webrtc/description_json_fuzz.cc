// Fuzzes the JSON form of session descriptions ({"type":"offer","sdp":"v=0..."}), as a peer's
// browser or daemon sends it, and the JSON readers of the description type and the SDP
// semantics. Whatever reads must write back as JSON that reads as the same value; a description
// that reads is then parsed as SDP.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/webrtc/sdp_type.h"
#include "rtc/webrtc/session_description.h"

namespace webrtc = vantrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = webrtc::SessionDescription::UnmarshalJSON(in)) {
    auto text = d->MarshalJSON();
    if (!text) std::abort();
    // Without a type member the type is unknown, which writes as "unknown" and does not read.
    if (d->Type != webrtc::SDPType::kUnknown) {
      auto again = webrtc::SessionDescription::UnmarshalJSON(*text);
      if (!again || again->Type != d->Type || again->SDP != d->SDP) std::abort();
    }
    (void)d->Unmarshal();
  }
  if (auto t = webrtc::UnmarshalSDPTypeJSON(in)) {
    if (*t == webrtc::SDPType::kUnknown) std::abort();
    auto again = webrtc::UnmarshalSDPTypeJSON(webrtc::MarshalJSON(*t));
    if (!again || *again != *t) std::abort();
  }
  if (auto s = webrtc::UnmarshalSDPSemanticsJSON(in)) {
    auto again = webrtc::UnmarshalSDPSemanticsJSON(webrtc::MarshalJSON(*s));
    if (!again || *again != *s) std::abort();
  }
  return 0;
}
