// What a media section says about RTP: the header-extension map of RFC 8285 and the codec that
// its rtpmap, fmtp and rtcp-fb lines give a payload type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/webrtc/sdp/sdp.h"

namespace vantrel::webrtc::sdp {

enum class ExtMapDirection { kNone = 0, kSendRecv, kSendOnly, kRecvOnly, kInactive };

// a=extmap:<value>["/"<direction>] <URI> [<extension attributes>]
struct ExtMap {
  uint16_t value = 0;
  ExtMapDirection direction = ExtMapDirection::kNone;
  std::string uri;
  std::string attributes;  // empty when none

  // The attribute value as RFC 8285 writes it.
  std::string String() const;

  friend bool operator==(const ExtMap&, const ExtMap&) = default;
};

// Reads an extmap attribute value. The id must lie in 1-255 (the one- and two-byte header
// forms) or 4096-4351 (the range an offerer may use to leave the choice to the answerer).
base::Result<ExtMap> ParseExtMap(std::string_view value);

// One payload type's codec as a media section describes it.
struct Codec {
  uint8_t payload_type = 0;
  std::string name;
  uint32_t clock_rate = 0;
  std::string encoding_parameters;  // after the second "/" of rtpmap, empty when absent
  std::string fmtp;                 // the format-parameter line, empty when absent
  // Each rtcp-fb value of the payload type without the payload type: "nack pli", "transport-cc".
  std::vector<std::string> feedback;

  friend bool operator==(const Codec&, const Codec&) = default;
};

// The codec of a payload type: its first rtpmap (required) and fmtp, and every rtcp-fb line.
// Lines whose payload type is not a number are passed over.
base::Result<Codec> CodecForPayloadType(const MediaDescription& m, uint8_t payload_type);

}  // namespace vantrel::webrtc::sdp
