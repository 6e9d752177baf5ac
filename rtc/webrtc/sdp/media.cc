#include "rtc/webrtc/sdp/media.h"

#include "base/format.h"
#include "rtc/webrtc/sdp/grammar.h"

namespace vantrel::webrtc::sdp {
namespace {

using grammar::ParseDecimal;

constexpr std::string_view kDirections[] = {"", "sendrecv", "sendonly", "recvonly", "inactive"};

// Splits "<pt> <rest>" and says whether pt is the one asked for.
bool ForPayloadType(std::string_view value, uint8_t pt, std::string_view* rest) {
  size_t sp = value.find(' ');
  auto n = ParseDecimal<uint8_t>(value.substr(0, sp));
  if (!n || *n != pt) return false;
  *rest = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
  return true;
}

}  // namespace

std::string ExtMap::String() const {
  std::string out = std::to_string(value);
  if (direction != ExtMapDirection::kNone) {
    out += '/';
    out += kDirections[static_cast<int>(direction)];
  }
  out += ' ';
  out += uri;
  if (!attributes.empty()) {
    out += ' ';
    out += attributes;
  }
  return out;
}

base::Result<ExtMap> ParseExtMap(std::string_view value) {
  ExtMap e;
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos) {
    return base::Fail(base::Errorf("extmap: no URI in %q", value));
  }
  std::string_view entry = value.substr(0, sp);
  std::string_view rest = value.substr(sp + 1);
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view dir = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
    bool known = false;
    for (int i = 1; i < 5; ++i) {
      if (dir == kDirections[i]) {
        e.direction = static_cast<ExtMapDirection>(i);
        known = true;
      }
    }
    if (!known) return base::Fail(base::Errorf("extmap: unknown direction %q", dir));
  }
  auto id = entry.size() <= 5 ? ParseDecimal<uint16_t>(entry) : std::nullopt;
  if (!id || *id == 0 || (*id > 255 && (*id < 4096 || *id > 4351))) {
    return base::Fail(base::Errorf("extmap: invalid id %q", entry));
  }
  e.value = *id;
  sp = rest.find(' ');
  std::string_view uri = rest.substr(0, sp);
  if (!grammar::IsNonWS(uri)) return base::Fail(base::Errorf("extmap: invalid URI %q", uri));
  e.uri = std::string(uri);
  if (sp != std::string_view::npos) e.attributes = std::string(rest.substr(sp + 1));
  return e;
}

base::Result<Codec> CodecForPayloadType(const MediaDescription& m, uint8_t payload_type) {
  Codec c;
  c.payload_type = payload_type;
  bool have_rtpmap = false;
  bool have_fmtp = false;
  for (const Attribute& a : m.attributes) {
    std::string_view rest;
    if (a.key == "rtpmap" && !have_rtpmap && ForPayloadType(a.value, payload_type, &rest)) {
      // <encoding name>/<clock rate>[/<encoding parameters>]
      size_t slash = rest.find('/');
      if (slash == 0 || slash == std::string_view::npos) {
        return base::Fail(base::Errorf("rtpmap of payload type %d: %q has no clock rate",
                                       payload_type, rest));
      }
      std::string_view rate = rest.substr(slash + 1);
      std::string_view params;
      if (size_t slash2 = rate.find('/'); slash2 != std::string_view::npos) {
        params = rate.substr(slash2 + 1);
        rate = rate.substr(0, slash2);
      }
      auto clock = ParseDecimal<uint32_t>(rate);
      if (!clock) {
        return base::Fail(base::Errorf("rtpmap of payload type %d: invalid clock rate %q",
                                       payload_type, rate));
      }
      c.name = std::string(rest.substr(0, slash));
      c.clock_rate = *clock;
      c.encoding_parameters = std::string(params);
      have_rtpmap = true;
    } else if (a.key == "fmtp" && !have_fmtp && ForPayloadType(a.value, payload_type, &rest)) {
      c.fmtp = std::string(rest);
      have_fmtp = true;
    } else if (a.key == "rtcp-fb" && ForPayloadType(a.value, payload_type, &rest)) {
      c.feedback.emplace_back(rest);
    }
  }
  if (!have_rtpmap) {
    return base::Fail(base::Errorf("no rtpmap for payload type %d", payload_type));
  }
  return c;
}

}  // namespace vantrel::webrtc::sdp
