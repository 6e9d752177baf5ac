// ICE candidates as the WebRTC API shows them: plain records converted from the ICE agent's
// candidates, with the enumerations of their type and protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
// The same for statistics, with its own error text.
base::Result<ICECandidateType> getCandidateType(ice::CandidateType t);

// A candidate as it travels through signaling. Absent optional members are written as null.
struct ICECandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;

  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};
std::string MarshalJSON(const ICECandidateInit& c);
// An object (or null, which changes nothing) with the members above in any letter case; a member
// of the wrong kind fails, after the other members have been read.
base::Error UnmarshalJSON(std::string_view json, ICECandidateInit* out);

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

  // The agent's candidate this record describes.
  base::Result<ice::CandidatePtr> ToICE() const;
  // The agent candidate's text form, or the whole record and the error when it does not convert.
  std::string String() const;
  // "candidate:" and the candidate attribute (just "candidate:" when the record does not
  // convert), with the media id and line index.
  ICECandidateInit ToJSON() const;

  friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

// A pair of candidates (not owned); statsID is the local's, "-" and the remote's.
struct ICECandidatePair {
  std::string statsID;
  const ICECandidate* Local = nullptr;
  const ICECandidate* Remote = nullptr;
};
ICECandidatePair NewICECandidatePair(const ICECandidate* local, const ICECandidate* remote);
// "(local) %s <-> (remote) %s"; "<nil>" for no pair.
std::string String(const ICECandidatePair* p);

// An agent candidate as the API's record, tagged with the media id and line index of the section
// that carries it. An unknown type or network type fails, with no record.
base::Result<ICECandidate> newICECandidateFromICE(const ice::Candidate& c, std::string_view sdp_mid,
                                                  uint16_t sdp_mline_index);

// Converts each in order; the first failure ends the call with no list.
base::Result<std::vector<ICECandidate>> newICECandidatesFromICE(
    const std::vector<ice::CandidatePtr>& candidates, std::string_view sdp_mid,
    uint16_t sdp_mline_index);

// Each pair as its key, a space and its value, the pairs joined by spaces.
std::string setExtensions(const std::vector<ice::CandidateExtension>& extensions);
// The pairs of such a text, added to the candidate in order (see ICECandidate::ToICE).
base::Error exportExtensions(std::string_view text, ice::Candidate& c);

}  // namespace vantrel::webrtc
