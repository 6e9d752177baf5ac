#include "rtc/webrtc/rtp_codec.h"

#include <charconv>

#include "base/text.h"
#include "rtc/webrtc/fmtp/fmtp.h"

namespace vantrel::webrtc {

std::string_view String(RTPCodecType t) {
  switch (t) {
    case RTPCodecType::kAudio:
      return "audio";
    case RTPCodecType::kVideo:
      return "video";
    default:
      return "unknown";
  }
}

RTPCodecType NewRTPCodecType(std::string_view raw) {
  if (base::text::EqualFold(raw, "audio")) return RTPCodecType::kAudio;
  if (base::text::EqualFold(raw, "video")) return RTPCodecType::kVideo;
  return RTPCodecType::kUnknown;
}

std::pair<RTPCodecParameters, codecMatchType> codecParametersFuzzySearch(
    const RTPCodecParameters& needle, std::span<const RTPCodecParameters> haystack) {
  const fmtp::FMTP want =
      fmtp::Parse(needle.MimeType, needle.ClockRate, needle.Channels, needle.SDPFmtpLine);
  for (const RTPCodecParameters& c : haystack) {
    if (want.Match(fmtp::Parse(c.MimeType, c.ClockRate, c.Channels, c.SDPFmtpLine))) {
      return {c, codecMatchType::codecMatchExact};
    }
  }
  for (const RTPCodecParameters& c : haystack) {
    if (base::text::EqualFold(c.MimeType, needle.MimeType) &&
        fmtp::ClockRateEqual(c.MimeType, c.ClockRate, needle.ClockRate) &&
        fmtp::ChannelsEqual(c.MimeType, c.Channels, needle.Channels)) {
      return {c, codecMatchType::codecMatchPartial};
    }
  }
  return {RTPCodecParameters{}, codecMatchType::codecMatchNone};
}

PayloadType findRTXPayloadType(PayloadType pt, std::span<const RTPCodecParameters> codecs) {
  const std::string apt = "apt=" + std::to_string(pt);
  for (const RTPCodecParameters& c : codecs) {
    if (c.SDPFmtpLine == apt) return c.PayloadType;
  }
  return 0;
}

RTXCheck primaryPayloadTypeForRTXExists(const RTPCodecParameters& codec,
                                        std::span<const RTPCodecParameters> codecs) {
  if (!base::text::EqualFold(codec.MimeType, "video/rtx")) return {};
  RTXCheck r{.is_rtx = true};
  auto apt = fmtp::Parse(codec.MimeType, codec.ClockRate, codec.Channels, codec.SDPFmtpLine)
                 .Parameter("apt");
  if (!apt || apt->empty()) return r;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(apt->data(), apt->data() + apt->size(), value);
  if (ec != std::errc() || end != apt->data() + apt->size() || value > 255) return r;
  for (const RTPCodecParameters& c : codecs) {
    if (c.PayloadType == value) {
      r.primary_exists = true;
      break;
    }
  }
  return r;
}

std::vector<RTPCodecParameters> filterUnattachedRTX(std::vector<RTPCodecParameters> codecs) {
  for (size_t i = codecs.size(); i-- > 0;) {
    RTXCheck check = primaryPayloadTypeForRTXExists(codecs[i], codecs);
    if (check.is_rtx && !check.primary_exists) codecs.erase(codecs.begin() + i);
  }
  return codecs;
}

PayloadType findFECPayloadType(std::span<const RTPCodecParameters> codecs) {
  for (const RTPCodecParameters& c : codecs) {
    if (c.MimeType.find("video/flexfec") != std::string::npos) return c.PayloadType;
  }
  return 0;
}

}  // namespace vantrel::webrtc
