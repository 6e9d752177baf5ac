// The package's error values. Callers test for them with base::Is; the texts are fixed.
#pragma once

#include "base/error.h"

namespace vantrel::webrtc {

// The text of every enumeration value without a name.
VANTREL_SENTINEL(ErrUnknownType, "unknown");
VANTREL_SENTINEL(ErrConnectionClosed, "connection closed");

// Reading descriptions.
VANTREL_SENTINEL(ErrSDPUnmarshalling, "failed to unmarshal SDP");
VANTREL_SENTINEL(ErrSessionDescriptionMissingIceUfrag,
                 "SetRemoteDescription called with no ice-ufrag");
VANTREL_SENTINEL(ErrSessionDescriptionMissingIcePwd, "SetRemoteDescription called with no ice-pwd");
VANTREL_SENTINEL(ErrSessionDescriptionNoFingerprint,
                 "SetRemoteDescription called with no fingerprint");
VANTREL_SENTINEL(ErrSessionDescriptionInvalidFingerprint,
                 "SetRemoteDescription called with an invalid fingerprint");

// The signaling state machine.
VANTREL_SENTINEL(errPeerConnSDPTypeInvalidValue,
                 "provided value is not a valid enum value of type SDPType");
VANTREL_SENTINEL(errSDPDoesNotMatchOffer, "new sdp does not match previous offer");
VANTREL_SENTINEL(errSDPDoesNotMatchAnswer, "new sdp does not match previous answer");
VANTREL_SENTINEL(errSignalingStateProposedTransitionInvalid,
                 "invalid proposed signaling state transition");
VANTREL_SENTINEL(errSignalingStateCannotRollback, "can't rollback from stable state");

// ICE candidates of the API.
VANTREL_SENTINEL(errICECandidateTypeUnknown, "unknown candidate type");
VANTREL_SENTINEL(errICEProtocolUnknown, "unknown protocol");

// Settings.
VANTREL_SENTINEL(errRenominationIntervalNotPositive,
                 "renomination interval must be greater than zero");

}  // namespace vantrel::webrtc
