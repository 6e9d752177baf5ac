// What a peer connection reads out of a parsed session description: the bundle id, the section
// that carries ICE, the DTLS fingerprint, the data section's maximum message size and SCTP init
// token, the trickle option, the Plan B tests, the announced tracks and rids, and the codecs and
// header extensions of a media section. The readers never change the model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/rtp_codec.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/session_description.h"

namespace vantrel::webrtc {

// One media section with its mid and its position (from 0).
struct identifiedMediaDescription {
  const sdp::MediaDescription* MediaDescription = nullptr;
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;
};

// One remote track a description announces.
struct trackDetails {
  std::string mid;
  RTPCodecType kind = RTPCodecType::kUnknown;
  std::string streamID;
  std::string id;
  std::vector<SSRC> ssrcs;
  std::optional<SSRC> rtxSsrc;
  std::optional<SSRC> fecSsrc;
  std::vector<std::string> rids;  // for simulcast tracks announced without SSRCs

  friend bool operator==(const trackDetails&, const trackDetails&) = default;
};

// One rid of a media section.
struct simulcastRid {
  std::string id;
  std::string attrValue;
  bool paused = false;

  friend bool operator==(const simulcastRid&, const simulcastRid&) = default;
};

// One receive encoding of a remote track.
struct RTPDecodingParameters {
  std::string RID;
  SSRC ssrc = 0;  // 0 when the position has no SSRC
  std::optional<SSRC> rtxSsrc;
  std::optional<SSRC> fecSsrc;

  friend bool operator==(const RTPDecodingParameters&, const RTPDecodingParameters&) = default;
};

// A peer's ICE credentials and the candidates of the section that carries ICE.
struct sdpICEDetails {
  std::string Ufrag;
  std::string Password;
  std::vector<ICECandidate> Candidates;
};

// The credentials (session level, else the section's when the session has no ufrag) and the
// candidates of the section that carries ICE. Fails without a ufrag or a password, or when the
// section has candidates and none of them is usable.
base::Result<sdpICEDetails> extractICEDetails(const sdp::SessionDescription& d,
                                              const base::Logger* log);

struct mediaICEDetails {
  std::string ufrag;
  std::string pwd;
  std::vector<ICECandidate> candidates;
};

// The section's first ufrag and password and its candidates, tagged with its mid and index.
// Candidates of an unknown type or network are discarded; others that do not parse or convert
// are skipped with a warning, and fail the reader only when no candidate was usable.
base::Result<mediaICEDetails> extractICEDetailsFromMedia(const identifiedMediaDescription& media,
                                                        const base::Logger* log);

// The first tag of the first session-level "group" value that mentions BUNDLE; empty when none.
std::string extractBundleID(const sdp::SessionDescription& d);

// The section that carries ICE: the first whose mid is the bundle id, or the first section when
// there is no bundle id. Sections past index 65535 cannot be named by a line index and are
// never chosen.
std::optional<identifiedMediaDescription> selectCandidateMediaSection(
    const sdp::SessionDescription& d);

// The fingerprint's value and algorithm: session level, else the bundled section's, else (with no
// bundle) the first section's that has one.
base::Result<std::pair<std::string, std::string>> extractFingerprint(
    const sdp::SessionDescription& d);

// The first "max-message-size" (key trimmed) whose value is an unsigned 32-bit decimal; 0 when
// none qualifies.
uint32_t getMaxMessageSize(const sdp::MediaDescription& m);

// The first "sctp-init" (key trimmed), decoded as padded Base64: nothing when absent, zero bytes
// for an empty value, the decoding error for a bad one.
base::Result<std::optional<std::vector<uint8_t>>> getSctpInit(const sdp::MediaDescription& m);

// Whether the session's first "ice-options", else any section's first, has the token "trickle".
bool hasICETrickleOption(const sdp::SessionDescription& d);
bool hasTrickleOptionValue(std::string_view value);

// True when one media section announces more than one track.
bool descriptionIsPlanB(const SessionDescription* desc, const base::Logger* log);
// True when some section's mid is "audio", "video" or "data" in any letter case.
bool descriptionPossiblyPlanB(const SessionDescription* desc);

// The tracks the audio and video sections announce, in section order. Bad SSRCs are warnings.
std::vector<trackDetails> trackDetailsFromSDP(const base::Logger* log,
                                              const sdp::SessionDescription& d);
// The tracks that do not hold ssrc.
std::vector<trackDetails> filterTrackWithSSRC(const std::vector<trackDetails>& tracks, SSRC ssrc);
std::vector<RTPDecodingParameters> trackDetailsToRTPReceiveParameters(const trackDetails& t);

// The rids of a section, paused ones marked by the last "simulcast" attribute's "~".
std::vector<simulcastRid> getRids(const sdp::MediaDescription& m);

// The codecs of the media line's formats, in order; payload type 0 without an rtpmap is skipped.
base::Result<std::vector<RTPCodecParameters>> codecsFromMediaDescription(
    const sdp::MediaDescription& m);

// URI to id of every "extmap" attribute.
base::Result<std::map<std::string, int>> rtpExtensionsFromMediaDescription(
    const sdp::MediaDescription& m);

}  // namespace vantrel::webrtc
