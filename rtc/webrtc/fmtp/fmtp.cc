#include "rtc/webrtc/fmtp/fmtp.h"

#include "base/text.h"

namespace vantrel::webrtc::fmtp {
namespace {

std::map<std::string, std::string, std::less<>> ParseLine(std::string_view line) {
  std::map<std::string, std::string, std::less<>> params;
  size_t start = 0;
  while (true) {
    size_t semi = line.find(';', start);
    std::string_view piece =
        base::text::TrimSpace(line.substr(start, semi == std::string_view::npos ? semi : semi - start));
    std::string_view key = piece;
    std::string_view value;
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    params.insert_or_assign(base::text::ToLower(key), std::string(value));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return params;
}

uint32_t DefaultClockRate(std::string_view mime_type) {
  std::string lower = base::text::ToLower(mime_type);
  if (lower == "audio/opus") return 48000;
  if (lower == "audio/pcmu" || lower == "audio/pcma") return 8000;
  return 90000;
}

uint16_t DefaultChannels(std::string_view mime_type) {
  return base::text::ToLower(mime_type) == "audio/opus" ? 2 : 0;
}

const std::string* Find(const std::map<std::string, std::string, std::less<>>& m,
                        std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Parameters that both sides name must agree, ignoring case; the others do not matter.
bool ParamsEqual(const std::map<std::string, std::string, std::less<>>& a,
                 const std::map<std::string, std::string, std::less<>>& b) {
  for (const auto& [key, value] : a) {
    if (const std::string* other = Find(b, key)) {
      if (!base::text::EqualFold(value, *other)) return false;
    }
  }
  return true;
}

// H.264's profile-level-id: the profile and constraint bytes must be equal, the level may
// differ. A value that is not whole hex bytes, or shorter than two, never matches.
bool ProfilesMatch(const std::string& a, const std::string& b) {
  auto da = base::text::HexDecode(a);
  auto db = base::text::HexDecode(b);
  if (!da || !db || da->size() < 2 || db->size() < 2) return false;
  return (*da)[0] == (*db)[0] && (*da)[1] == (*db)[1];
}

std::string_view OrZero(const std::string* v) { return v ? std::string_view(*v) : "0"; }

}  // namespace

std::optional<std::string> FMTP::Parameter(std::string_view key) const {
  if (const std::string* v = Find(params_, key)) return *v;
  return std::nullopt;
}

bool FMTP::Match(const FMTP& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kGeneric:
      return base::text::EqualFold(mime_type_, other.mime_type_) &&
             ClockRateEqual(mime_type_, clock_rate_, other.clock_rate_) &&
             ChannelsEqual(mime_type_, channels_, other.channels_) &&
             ParamsEqual(params_, other.params_);
    case Kind::kH264: {
      const std::string* mode = Find(params_, "packetization-mode");
      const std::string* other_mode = Find(other.params_, "packetization-mode");
      if (!mode || !other_mode || *mode != *other_mode) return false;
      const std::string* profile = Find(params_, "profile-level-id");
      const std::string* other_profile = Find(other.params_, "profile-level-id");
      return profile && other_profile && ProfilesMatch(*profile, *other_profile);
    }
    case Kind::kVP9:
      return OrZero(Find(params_, "profile-id")) == OrZero(Find(other.params_, "profile-id"));
    case Kind::kAV1:
      return OrZero(Find(params_, "profile")) == OrZero(Find(other.params_, "profile"));
  }
  return false;
}

FMTP Parse(std::string_view mime_type, uint32_t clock_rate, uint16_t channels,
           std::string_view line) {
  FMTP f;
  f.params_ = ParseLine(line);
  std::string lower = base::text::ToLower(mime_type);
  if (lower == "video/h264") {
    f.kind_ = Kind::kH264;
  } else if (lower == "video/vp9") {
    f.kind_ = Kind::kVP9;
  } else if (lower == "video/av1") {
    f.kind_ = Kind::kAV1;
  } else {
    f.kind_ = Kind::kGeneric;
    f.mime_type_ = std::string(mime_type);
    f.clock_rate_ = clock_rate;
    f.channels_ = channels;
  }
  return f;
}

bool ClockRateEqual(std::string_view mime_type, uint32_t a, uint32_t b) {
  const uint32_t def = DefaultClockRate(mime_type);
  if (a == 0) a = def;
  if (b == 0) b = def;
  return a == b;
}

bool ChannelsEqual(std::string_view mime_type, uint16_t a, uint16_t b) {
  const uint16_t def = DefaultChannels(mime_type);
  if (a == 0) a = def;
  if (b == 0) b = def;
  if (a == 0) a = 1;
  if (b == 0) b = 1;
  return a == b;
}

}  // namespace vantrel::webrtc::fmtp
