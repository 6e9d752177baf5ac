// ICE candidates as the WebRTC API shows them: plain records converted from the ICE agent's
// candidates, with the enumerations of their type and protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rtc/ice/candidate.h"

namespace vantrel::webrtc {

enum class ICECandidateType : int {
  kUnknown = 0,
  kHost = 1,
  kSrflx = 2,
  kPrflx = 3,
  kRelay = 4,
};
// "host", "srflx", "prflx", "relay"; "unknown" for any other value.
std::string_view String(ICECandidateType t);
// Exactly one of the four words (case counts); otherwise unknown and "unknown candidate type: "
// with the text.
base::Result<ICECandidateType> NewICECandidateType(std::string_view raw);

enum class ICEProtocol : int {
  kUnknown = 0,
  kUDP = 1,
  kTCP = 2,
};
// "udp", "tcp"; "unknown" for any other value.
std::string_view String(ICEProtocol p);
// "udp" or "tcp" in any letter case; otherwise "unknown protocol: " with the text.
base::Result<ICEProtocol> NewICEProtocol(std::string_view raw);

// The agent's candidate type as the API's: host, server-reflexive, peer-reflexive and relay.
base::Result<ICECandidateType> convertTypeFromICE(ice::CandidateType t);

struct ICECandidate {
  std::string statsID;
  std::string Foundation;
  uint32_t Priority = 0;
  std::string Address;
  ICEProtocol Protocol = ICEProtocol::kUnknown;
  uint16_t Port = 0;
  ICECandidateType Typ = ICECandidateType::kUnknown;
  uint16_t Component = 0;
  std::string RelatedAddress;
  uint16_t RelatedPort = 0;
  std::string TCPType;  // "", "active", "passive" or "so"
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;
  // The extension attributes as key and value words separated by single spaces.
  std::string extensions;

  friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

// An agent candidate as the API's record, tagged with the media id and line index of the section
// that carries it. An unknown type or network type fails, with no record.
base::Result<ICECandidate> newICECandidateFromICE(const ice::Candidate& c, std::string_view sdp_mid,
                                                  uint16_t sdp_mline_index);

// Each pair as its key, a space and its value, the pairs joined by spaces.
std::string setExtensions(const std::vector<ice::CandidateExtension>& extensions);

}  // namespace vantrel::webrtc
