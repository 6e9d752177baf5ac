#include "rtc/webrtc/ice_candidate.h"

#include "base/format.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

std::string_view String(ICECandidateType t) {
  switch (t) {
    case ICECandidateType::kHost:
      return "host";
    case ICECandidateType::kSrflx:
      return "srflx";
    case ICECandidateType::kPrflx:
      return "prflx";
    case ICECandidateType::kRelay:
      return "relay";
    default:
      return "unknown";
  }
}

base::Result<ICECandidateType> NewICECandidateType(std::string_view raw) {
  for (auto t : {ICECandidateType::kHost, ICECandidateType::kSrflx, ICECandidateType::kPrflx,
                 ICECandidateType::kRelay}) {
    if (raw == String(t)) return t;
  }
  return base::Fail(base::Errorf("%w: %s", errICECandidateTypeUnknown, raw));
}

std::string_view String(ICEProtocol p) {
  switch (p) {
    case ICEProtocol::kUDP:
      return "udp";
    case ICEProtocol::kTCP:
      return "tcp";
    default:
      return "unknown";
  }
}

base::Result<ICEProtocol> NewICEProtocol(std::string_view raw) {
  if (base::text::EqualFold(raw, "udp")) return ICEProtocol::kUDP;
  if (base::text::EqualFold(raw, "tcp")) return ICEProtocol::kTCP;
  return base::Fail(base::Errorf("%w: %s", errICEProtocolUnknown, raw));
}

base::Result<ICECandidateType> convertTypeFromICE(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::kHost:
      return ICECandidateType::kHost;
    case ice::CandidateType::kServerReflexive:
      return ICECandidateType::kSrflx;
    case ice::CandidateType::kPeerReflexive:
      return ICECandidateType::kPrflx;
    case ice::CandidateType::kRelay:
      return ICECandidateType::kRelay;
    default:
      return base::Fail(base::Errorf("%w: %s", errICECandidateTypeUnknown, ice::String(t)));
  }
}

std::string setExtensions(const std::vector<ice::CandidateExtension>& extensions) {
  std::string out;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i) out += ' ';
    out += extensions[i].key;
    out += ' ';
    out += extensions[i].value;
  }
  return out;
}

base::Result<ICECandidate> newICECandidateFromICE(const ice::Candidate& c, std::string_view sdp_mid,
                                                  uint16_t sdp_mline_index) {
  auto typ = convertTypeFromICE(c.Type());
  if (!typ) return base::Fail(typ.error());
  auto protocol = NewICEProtocol(ice::NetworkShort(c.GetNetworkType()));
  if (!protocol) return base::Fail(protocol.error());
  ICECandidate out;
  out.statsID = c.ID();
  out.Foundation = c.Foundation();
  out.Priority = c.Priority();
  out.Address = c.Address();
  out.Protocol = *protocol;
  out.Port = static_cast<uint16_t>(c.Port());
  out.Typ = *typ;
  out.Component = c.Component();
  out.TCPType = std::string(ice::String(c.GetTCPType()));
  out.SDPMid = std::string(sdp_mid);
  out.SDPMLineIndex = sdp_mline_index;
  out.extensions = setExtensions(c.Extensions());
  if (const auto& related = c.RelatedAddress()) {
    out.RelatedAddress = related->address;
    out.RelatedPort = static_cast<uint16_t>(related->port);
  }
  return out;
}

}  // namespace vantrel::webrtc
