// The JSEP signaling state machine (RFC 8829) as a pure step over the descriptions a peer
// connection holds, and the decision whether the connection needs a new negotiation (W3C
// WebRTC's negotiation-needed check) over the descriptions, its data channels and a plain view
// of its transceivers. The peer connection keeps the state, the lock and the notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rtc/webrtc/rtp_transceiver_direction.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/session_description.h"

namespace vantrel::webrtc {

enum class SignalingState : int32_t {
  kUnknown = 0,
  kStable = 1,
  kHaveLocalOffer = 2,
  kHaveRemoteOffer = 3,
  kHaveLocalPranswer = 4,
  kHaveRemotePranswer = 5,
  kClosed = 6,
};
// "stable", "have-local-offer", "have-remote-offer", "have-local-pranswer",
// "have-remote-pranswer", "closed"; "unknown" for any other value.
std::string_view String(SignalingState s);

// Which side a description comes from.
enum class stateChangeOp : int64_t {
  kSetLocal = 1,
  kSetRemote = 2,
};
// "SetLocal", "SetRemote"; "Unknown State Change Operation" for any other value.
std::string_view String(stateChangeOp op);

// Checks a transition: the proposed state and no error when the JSEP table allows it, else the
// current state and an InvalidModificationError. Rollbacks are never accepted.
std::pair<SignalingState, base::Error> checkNextSignalingState(SignalingState cur,
                                                               SignalingState next,
                                                               stateChangeOp op,
                                                               SDPType sdp_type);

// The four descriptions of JSEP and the texts of the last offer and answer this side created.
struct SignalingDescriptions {
  std::optional<SessionDescription> currentLocalDescription;
  std::optional<SessionDescription> pendingLocalDescription;
  std::optional<SessionDescription> currentRemoteDescription;
  std::optional<SessionDescription> pendingRemoteDescription;
  std::string lastOffer;
  std::string lastAnswer;
};

// Applies one description to d: a closed connection and an unknown type are refused, then the
// row of the operation and type is checked (a local offer or answer must be the text created
// last) and the transition too; only when both pass are the descriptions moved. Returns the
// resulting state; on an error d is as it was. Storing the state and notifying are the caller's.
base::Result<SignalingState> setDescription(SignalingState current, bool is_closed,
                                            SignalingDescriptions& d,
                                            const SessionDescription& desc, stateChangeOp op);

// What the negotiation-needed check reads of one transceiver.
struct TransceiverView {
  std::string mid;  // empty while the transceiver has none
  RTPTransceiverDirection direction = RTPTransceiverDirection::kUnknown;
  bool has_sender = false;
  bool sender_has_track = false;
  std::string track_stream_id;
  std::string track_id;
};

// True when a new offer is needed: no current local description; data channels but no
// "application" section; or a transceiver whose section is missing, announces another track,
// or no longer matches its direction.
bool checkNegotiationNeeded(const SignalingDescriptions& d, size_t data_channels,
                            std::span<const TransceiverView> transceivers);

// The direction of a media section: its first sendrecv, sendonly, recvonly or inactive
// attribute; unknown when it has none.
RTPTransceiverDirection MediaDirection(const sdp::MediaDescription& media);

// The first section whose first "mid" attribute has this value, or nullptr.
const sdp::MediaDescription* MediaSectionByMid(const sdp::SessionDescription& d,
                                               std::string_view mid);

}  // namespace vantrel::webrtc
