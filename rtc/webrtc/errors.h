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
VANTREL_SENTINEL(errICEInvalidConvertCandidateType,
                 "cannot convert ice.CandidateType into webrtc.ICECandidateType, invalid type");
VANTREL_SENTINEL(errInvalidICECredentialTypeString, "invalid ICECredentialType");

// ICE servers.
VANTREL_SENTINEL(errInvalidICEServer, "invalid ICEServer");
VANTREL_SENTINEL(ErrNoTurnCredentials, "turn server credentials required");
VANTREL_SENTINEL(ErrTurnCredentials, "invalid turn server credentials");

// Certificates.
VANTREL_SENTINEL(ErrCertificateExpired, "x509Cert expired");
VANTREL_SENTINEL(ErrPrivateKeyType, "private key type not supported");
VANTREL_SENTINEL(ErrFailedToGenerateCertificateFingerprint,
                 "failed to generate certificate fingerprint");

// The DTLS transport and its SRTP sessions.
VANTREL_SENTINEL(errICEConnectionNotStarted, "ICE connection not started");
VANTREL_SENTINEL(errInvalidDTLSStart, "attempted to start DTLSTransport that is not in new state");
VANTREL_SENTINEL(errNoRemoteCertificate, "peer didn't provide certificate via DTLS");
VANTREL_SENTINEL(errNoMatchingCertificateFingerprint,
                 "remote certificate does not match any fingerprint");
VANTREL_SENTINEL(errUnknownFingerprintAlgorithm, "unknown fingerprint hash algorithm");
VANTREL_SENTINEL(ErrNoSRTPProtectionProfile,
                 "DTLS Handshake completed and no SRTP Protection Profile was chosen");
VANTREL_SENTINEL(errDtlsTransportNotStarted, "the DTLS transport has not started yet");
VANTREL_SENTINEL(errDtlsKeyExtractionFailed, "failed extracting keys from DTLS for SRTP");
VANTREL_SENTINEL(errFailedToStartSRTP, "failed to start SRTP");
VANTREL_SENTINEL(errFailedToStartSRTCP, "failed to start SRTCP");

// The ICE gatherer and transport.
VANTREL_SENTINEL(errICEAgentNotExist, "ICEAgent does not exist");
VANTREL_SENTINEL(errICEGathererNotStarted, "gatherer not started");
VANTREL_SENTINEL(errICETransportNotInNew, "ICETransport can only be called in ICETransportStateNew");
VANTREL_SENTINEL(errICETransportClosed, "ICETransport closed");
VANTREL_SENTINEL(errICERoleUnknown, "unknown ICE Role");
VANTREL_SENTINEL(errICECandiatesCoversionFailed, "unable to convert ICE candidates to ICECandidates");

// Data channels.
VANTREL_SENTINEL(ErrStringSizeLimit, "data channel label exceeds size limit");
VANTREL_SENTINEL(errSCTPNotEstablished, "SCTP not established");
VANTREL_SENTINEL(ErrMaxDataChannelID, "maximum number ID for datachannel specified");
VANTREL_SENTINEL(errDetachNotEnabled, "enable detaching by calling webrtc.DetachDataChannels()");
VANTREL_SENTINEL(errDetachBeforeOpened,
                 "datachannel not opened yet, try calling Detach from OnOpen");

// The peer connection: configuration, offers and answers, remote candidates, data channels.
VANTREL_SENTINEL(ErrModifyingPeerIdentity, "peerIdentity cannot be modified");
VANTREL_SENTINEL(ErrModifyingCertificates, "certificates cannot be modified");
VANTREL_SENTINEL(ErrModifyingBundlePolicy, "bundle policy cannot be modified");
VANTREL_SENTINEL(ErrModifyingRTCPMuxPolicy, "rtcp mux policy cannot be modified");
VANTREL_SENTINEL(ErrModifyingICECandidatePoolSize, "ice candidate pool size cannot be modified");
VANTREL_SENTINEL(errICECandidatePoolSizeTooLarge,
                 "ice candidate pool size greater than 1 is not supported");
VANTREL_SENTINEL(ErrNoRemoteDescription, "remote description is not set");
VANTREL_SENTINEL(ErrIncorrectSignalingState,
                 "operation can not be run in current signaling state");
VANTREL_SENTINEL(errExcessiveRetries, "excessive retries in CreateOffer");
VANTREL_SENTINEL(errPeerConnSDPTypeInvalidValueSetLocalDescription,
                 "invalid SDP type supplied to SetLocalDescription()");
VANTREL_SENTINEL(errPeerConnRemoteDescriptionWithoutMidValue,
                 "remoteDescription contained media section without mid value");
VANTREL_SENTINEL(errPeerConnTranscieverMidNil, "cannot find transceiver with mid");
VANTREL_SENTINEL(ErrIncorrectSDPSemantics,
                 "remote SessionDescription semantics does not match configuration");
VANTREL_SENTINEL(errSDPMediaSectionMediaDataChanInvalid,
                 "invalid Media Section. Media + DataChannel both enabled");
VANTREL_SENTINEL(errSDPMediaSectionMultipleTrackInvalid,
                 "invalid Media Section. Can not have multiple tracks in one MediaSection in "
                 "UnifiedPlan");
VANTREL_SENTINEL(ErrProtocolTooLarge, "protocol is larger then 65535 bytes");
VANTREL_SENTINEL(ErrRetransmitsOrPacketLifeTime,
                 "both MaxPacketLifeTime and MaxRetransmits was set");

// Statistics.
VANTREL_SENTINEL(errStatsICECandidateStateInvalid,
                 "cannot convert to StatsICECandidatePairStateSucceeded invalid ice candidate state");

// Settings.
VANTREL_SENTINEL(errUnknownNetworkType, "unknown network type");
VANTREL_SENTINEL(errAddressRewriteWithNAT1To1,
                 "address rewrite rules cannot be combined with NAT1To1IPs");
VANTREL_SENTINEL(errRenominationIntervalNotPositive,
                 "renomination interval must be greater than zero");

}  // namespace vantrel::webrtc
