// Codecs as the media half sees them, and the search that finds, in a list of codecs, the one
// that corresponds to a given codec: by format parameters first, then by MIME type, clock rate
// and channels. Retransmission (RTX, RFC 4588) and forward error correction (FEC) codecs are
// paired with their primary codecs here too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::webrtc {

enum class RTPCodecType : int {
  kUnknown = 0,
  kAudio = 1,
  kVideo = 2,
};
// "audio", "video"; "unknown" for any other value.
std::string_view String(RTPCodecType t);
// "audio" and "video" in any letter case; anything else is unknown.
RTPCodecType NewRTPCodecType(std::string_view raw);

using PayloadType = uint8_t;
using SSRC = uint32_t;

struct RTCPFeedback {
  std::string Type;       // "nack", "ccm", "goog-remb", ...
  std::string Parameter;  // "pli", "fir", ...; empty when absent

  friend bool operator==(const RTCPFeedback&, const RTCPFeedback&) = default;
};

struct RTPCodecCapability {
  std::string MimeType;  // the kind, a slash and the codec name: "video/VP8"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<webrtc::RTCPFeedback> RTCPFeedback;

  friend bool operator==(const RTPCodecCapability&, const RTPCodecCapability&) = default;
};

struct RTPCodecParameters : RTPCodecCapability {
  webrtc::PayloadType PayloadType = 0;
  std::string statsID;

  friend bool operator==(const RTPCodecParameters&, const RTPCodecParameters&) = default;
};

enum class codecMatchType : int {
  codecMatchNone = 0,
  codecMatchPartial = 1,
  codecMatchExact = 2,
};

// The first codec whose format parameters match the needle's (exact); else the first with the
// same MIME type (any case), clock rate and channels, a 0 standing for the type's default
// (partial); else an empty codec and none. Payload type, stats id and feedback play no part.
std::pair<RTPCodecParameters, codecMatchType> codecParametersFuzzySearch(
    const RTPCodecParameters& needle, std::span<const RTPCodecParameters> haystack);

// The payload type of the first codec whose format line is exactly "apt=<pt>"; 0 when none.
PayloadType findRTXPayloadType(PayloadType pt, std::span<const RTPCodecParameters> codecs);

struct RTXCheck {
  bool is_rtx = false;
  bool primary_exists = false;
};
// Whether a codec is RTX ("video/rtx", any case) and, if so, whether its "apt" parameter names
// a payload type (0-255) that some codec of the list has.
RTXCheck primaryPayloadTypeForRTXExists(const RTPCodecParameters& codec,
                                        std::span<const RTPCodecParameters> codecs);

// Removes, walking from the last entry to the first, every RTX codec whose primary is not in the
// list at that moment; the others keep their order.
std::vector<RTPCodecParameters> filterUnattachedRTX(std::vector<RTPCodecParameters> codecs);

// The payload type of the first codec whose MIME type contains "video/flexfec"; 0 when none.
PayloadType findFECPayloadType(std::span<const RTPCodecParameters> codecs);

}  // namespace vantrel::webrtc
