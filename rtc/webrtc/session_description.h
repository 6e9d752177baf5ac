// A session description as the WebRTC API hands it around: its type, its SDP text and, once
// parsed, the model. The JSON form is the one browsers write: {"type":"offer","sdp":"v=0..."}.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/sdp_type.h"

namespace vantrel::webrtc {

struct SessionDescription {
  SDPType Type = SDPType::kUnknown;
  std::string SDP;
  // The model of the last Unmarshal, or the one the description was built from. Copies of a
  // description share it.
  std::shared_ptr<sdp::SessionDescription> parsed;

  // Parses SDP into a fresh model and keeps it. A parse failure reads "failed to unmarshal SDP:
  // " and the parser's text, and wraps both ErrSDPUnmarshalling and the parser's error.
  base::Result<std::shared_ptr<sdp::SessionDescription>> Unmarshal();

  // {"type":..., "sdp":...}; the model is not written.
  base::Result<std::string> MarshalJSON() const;
  // Members in any order and of any letter case, unknown ones ignored; the type as
  // UnmarshalSDPTypeJSON reads it. The model is left empty.
  static base::Result<SessionDescription> UnmarshalJSON(std::string_view json);
};

}  // namespace vantrel::webrtc
