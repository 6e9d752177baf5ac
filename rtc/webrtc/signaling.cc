#include "rtc/webrtc/signaling.h"

#include "base/format.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

struct Transition {
  SignalingState from;
  stateChangeOp op;
  SDPType type;
  SignalingState to;
};

// The only transitions JSEP allows (rollbacks aside, which this system never issues).
constexpr Transition kTransitions[] = {
    {SignalingState::kStable, stateChangeOp::kSetLocal, SDPType::kOffer,
     SignalingState::kHaveLocalOffer},
    {SignalingState::kStable, stateChangeOp::kSetRemote, SDPType::kOffer,
     SignalingState::kHaveRemoteOffer},
    {SignalingState::kHaveLocalOffer, stateChangeOp::kSetRemote, SDPType::kPranswer,
     SignalingState::kHaveRemotePranswer},
    {SignalingState::kHaveLocalOffer, stateChangeOp::kSetRemote, SDPType::kAnswer,
     SignalingState::kStable},
    {SignalingState::kHaveRemoteOffer, stateChangeOp::kSetLocal, SDPType::kPranswer,
     SignalingState::kHaveLocalPranswer},
    {SignalingState::kHaveRemoteOffer, stateChangeOp::kSetLocal, SDPType::kAnswer,
     SignalingState::kStable},
    {SignalingState::kHaveLocalPranswer, stateChangeOp::kSetLocal, SDPType::kAnswer,
     SignalingState::kStable},
    {SignalingState::kHaveRemotePranswer, stateChangeOp::kSetRemote, SDPType::kAnswer,
     SignalingState::kStable},
};

// The parsed model of a description; a description that carries none is parsed here, and one
// that does not parse reads as having no sections.
const sdp::SessionDescription* Model(const SessionDescription& d,
                                     std::optional<sdp::SessionDescription>& scratch) {
  if (d.parsed) return d.parsed.get();
  auto m = sdp::Unmarshal(d.SDP);
  if (!m) return nullptr;
  scratch = std::move(*m);
  return &*scratch;
}

}  // namespace

std::string_view String(SignalingState s) {
  switch (s) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::kClosed:
      return "closed";
    default:
      return "unknown";
  }
}

std::string_view String(stateChangeOp op) {
  switch (op) {
    case stateChangeOp::kSetLocal:
      return "SetLocal";
    case stateChangeOp::kSetRemote:
      return "SetRemote";
    default:
      return "Unknown State Change Operation";
  }
}

std::pair<SignalingState, base::Error> checkNextSignalingState(SignalingState cur,
                                                               SignalingState next,
                                                               stateChangeOp op,
                                                               SDPType sdp_type) {
  if (sdp_type == SDPType::kRollback && cur == SignalingState::kStable) {
    return {cur, rtcerr::InvalidModification(errSignalingStateCannotRollback)};
  }
  for (const Transition& t : kTransitions) {
    if (t.from == cur && t.op == op && t.type == sdp_type && t.to == next) return {next, {}};
  }
  return {cur, rtcerr::InvalidModification(base::Errorf(
                   "%w: %s->%s(%s)->%s", errSignalingStateProposedTransitionInvalid, String(cur),
                   String(op), String(sdp_type), String(next)))};
}

base::Result<SignalingState> setDescription(SignalingState current, bool is_closed,
                                            SignalingDescriptions& d,
                                            const SessionDescription& desc, stateChangeOp op) {
  if (is_closed) return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
  const auto type = desc.Type;
  if (type < SDPType::kOffer || type > SDPType::kRollback) {
    return base::Fail(rtcerr::Type(base::Errorf("%w: '%d' is not a valid enum value of type SDPType",
                                                errPeerConnSDPTypeInvalidValue,
                                                static_cast<int64_t>(type))));
  }
  const bool local = op == stateChangeOp::kSetLocal;
  // The pre-check: a local offer or answer must be exactly the text this side created last.
  if (local && type == SDPType::kOffer && desc.SDP != d.lastOffer) {
    return base::Fail(rtcerr::InvalidModification(errSDPDoesNotMatchOffer));
  }
  if (local && (type == SDPType::kPranswer || type == SDPType::kAnswer) &&
      desc.SDP != d.lastAnswer) {
    return base::Fail(rtcerr::InvalidModification(errSDPDoesNotMatchAnswer));
  }
  SignalingState proposed = current;
  switch (type) {
    case SDPType::kOffer:
      proposed = local ? SignalingState::kHaveLocalOffer : SignalingState::kHaveRemoteOffer;
      break;
    case SDPType::kPranswer:
      proposed = local ? SignalingState::kHaveLocalPranswer : SignalingState::kHaveRemotePranswer;
      break;
    default:  // answer, rollback
      proposed = SignalingState::kStable;
      break;
  }
  auto [next, err] = checkNextSignalingState(current, proposed, op, type);
  if (err) return base::Fail(err);
  if (op != stateChangeOp::kSetLocal && op != stateChangeOp::kSetRemote) return next;

  std::optional<SessionDescription>& pending_own =
      local ? d.pendingLocalDescription : d.pendingRemoteDescription;
  switch (type) {
    case SDPType::kOffer:
    case SDPType::kPranswer:
      pending_own = desc;
      break;
    case SDPType::kAnswer:
      if (local) {
        d.currentLocalDescription = desc;
        d.currentRemoteDescription = std::move(d.pendingRemoteDescription);
      } else {
        d.currentRemoteDescription = desc;
        d.currentLocalDescription = std::move(d.pendingLocalDescription);
      }
      d.pendingRemoteDescription.reset();
      d.pendingLocalDescription.reset();
      break;
    default:  // a rollback drops this side's pending description
      pending_own.reset();
      break;
  }
  return next;
}

RTPTransceiverDirection MediaDirection(const sdp::MediaDescription& media) {
  for (const sdp::Attribute& a : media.attributes) {
    RTPTransceiverDirection d = NewRTPTransceiverDirection(a.key);
    if (d != RTPTransceiverDirection::kUnknown) return d;
  }
  return RTPTransceiverDirection::kUnknown;
}

const sdp::MediaDescription* MediaSectionByMid(const sdp::SessionDescription& d,
                                               std::string_view mid) {
  for (const sdp::MediaDescription& m : d.media) {
    if (auto v = m.Value("mid"); v && *v == mid) return &m;
  }
  return nullptr;
}

bool checkNegotiationNeeded(const SignalingDescriptions& d, size_t data_channels,
                            std::span<const TransceiverView> transceivers) {
  if (!d.currentLocalDescription) return true;
  std::optional<sdp::SessionDescription> local_scratch;
  std::optional<sdp::SessionDescription> remote_scratch;
  const sdp::SessionDescription* local = Model(*d.currentLocalDescription, local_scratch);
  const sdp::SessionDescription* remote =
      d.currentRemoteDescription ? Model(*d.currentRemoteDescription, remote_scratch) : nullptr;

  if (data_channels > 0) {
    bool application = false;
    if (local) {
      for (const sdp::MediaDescription& m : local->media) {
        if (m.media_name.media == "application") application = true;
      }
    }
    if (!application) return true;
  }

  for (const TransceiverView& t : transceivers) {
    const sdp::MediaDescription* m = local ? MediaSectionByMid(*local, t.mid) : nullptr;
    if (!m) return true;
    if (t.direction == RTPTransceiverDirection::kSendrecv ||
        t.direction == RTPTransceiverDirection::kSendonly) {
      if (!t.has_sender) return true;
      if (!t.sender_has_track) continue;
      auto msid = m->Value("msid");
      if (!msid || *msid != t.track_stream_id + " " + t.track_id) return true;
    }
    switch (d.currentLocalDescription->Type) {
      case SDPType::kOffer: {
        const sdp::MediaDescription* rm = remote ? MediaSectionByMid(*remote, t.mid) : nullptr;
        if (!rm) return true;
        if (MediaDirection(*m) != t.direction && MediaDirection(*rm) != Reversed(t.direction)) {
          return true;
        }
        break;
      }
      case SDPType::kAnswer:
        if (!m->Find(String(t.direction))) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace vantrel::webrtc
