// Format parameters of one codec, as an SDP "fmtp" line carries them, and the rules by which two
// codecs count as the same one: H.264 by packetization mode and profile, VP9 and AV1 by profile,
// every other codec by MIME type, clock rate, channels and the parameters both sides name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::webrtc::fmtp {

// Which matching rule a codec follows, chosen from its MIME type.
enum class Kind { kGeneric, kH264, kVP9, kAV1 };

class FMTP {
 public:
  FMTP() = default;

  Kind kind() const { return kind_; }
  // The parameter stored under key. Keys are stored in lower case and looked up as given, so an
  // upper-case key finds nothing.
  std::optional<std::string> Parameter(std::string_view key) const;
  // True when both describe the same codec by the rule of their kind; different kinds never do.
  bool Match(const FMTP& other) const;

  const std::map<std::string, std::string, std::less<>>& parameters() const { return params_; }

 private:
  friend FMTP Parse(std::string_view mime_type, uint32_t clock_rate, uint16_t channels,
                    std::string_view line);

  Kind kind_ = Kind::kGeneric;
  // Kept by the generic kind only.
  std::string mime_type_;
  uint32_t clock_rate_ = 0;
  uint16_t channels_ = 0;
  std::map<std::string, std::string, std::less<>> params_;
};

// Parses a format-parameter line: pieces split at ";", each trimmed and split at its first "=";
// the key in lower case, the value as written (empty without "="); a later key replaces an
// earlier one. "video/h264", "video/vp9" and "video/av1" (any case) get their own kinds.
FMTP Parse(std::string_view mime_type, uint32_t clock_rate, uint16_t channels,
           std::string_view line);

// Clock rates equal once a 0 on either side stands for the MIME type's default ("audio/opus"
// 48000, "audio/pcmu" and "audio/pcma" 8000, any other 90000).
bool ClockRateEqual(std::string_view mime_type, uint32_t a, uint32_t b);
// Channel counts equal once a 0 stands for the MIME type's default ("audio/opus" 2, any other 0)
// and a remaining 0 counts as 1.
bool ChannelsEqual(std::string_view mime_type, uint16_t a, uint16_t b);

}  // namespace vantrel::webrtc::fmtp
