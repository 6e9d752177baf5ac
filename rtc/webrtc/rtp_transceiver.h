// A transceiver: one audio or video media section (one mid), pairing an optional sender with an
// optional receiver, with the section's wanted and negotiated directions and its codec
// preferences. Also the matching of remote sections to local transceivers and the reading of the
// identifying header extensions of an RTP packet no description announced.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/rtp_receiver.h"
#include "rtc/webrtc/rtp_sender.h"
#include "rtc/webrtc/rtp_transceiver_direction.h"
#include "rtc/webrtc/sdp/sdp.h"

namespace vantrel::webrtc {

VANTREL_SENTINEL(errRTPTransceiverCannotChangeMid, "cannot change transceiver mid");
VANTREL_SENTINEL(errRTPTransceiverCodecUnsupported, "unsupported codec type by this transceiver");
VANTREL_SENTINEL(errPeerConnAddTransceiverFromKindOnlyAcceptsOne,
                 "AddTransceiverFromKind only accepts one RTPTransceiverInit");
VANTREL_SENTINEL(ErrNoCodecsAvailable, "operation failed no codecs are available");
VANTREL_SENTINEL(errPeerConnAddTransceiverFromKindSupport,
                 "AddTransceiverFromKind currently only supports recvonly");
VANTREL_SENTINEL(errPeerConnAddTransceiverFromTrackSupport,
                 "AddTransceiverFromTrack currently only supports sendonly and sendrecv");
VANTREL_SENTINEL(ErrSenderWithNoCodecs,
                 "unable to populate media section, RTPSender created with no codecs");
VANTREL_SENTINEL(errSDPZeroTransceivers, "addTransceiverSDP() called with 0 transceivers");

struct RTPTransceiverInit {
  RTPTransceiverDirection Direction = RTPTransceiverDirection::kUnknown;
  std::vector<RTPEncodingParameters> SendEncodings;
};

class RTPTransceiver : public std::enable_shared_from_this<RTPTransceiver> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<RTPTransceiver> newRTPTransceiver(std::shared_ptr<RTPReceiver>,
                                                             std::shared_ptr<RTPSender>,
                                                             RTPTransceiverDirection, RTPCodecType,
                                                             std::shared_ptr<const API>);
    Key() = default;
  };
  RTPTransceiver(Key, RTPCodecType kind, std::shared_ptr<const API> api);

  std::string Mid() const;
  std::shared_ptr<RTPSender> Sender() const { return sender.load(); }
  std::shared_ptr<RTPReceiver> Receiver() const { return receiver.load(); }
  RTPTransceiverDirection Direction() const { return direction.load(); }
  RTPTransceiverDirection CurrentDirection() const { return currentDirection.load(); }
  RTPTransceiverDirection CurrentRemoteDirection() const { return currentRemoteDirection.load(); }
  RTPCodecType Kind() const { return kind; }

  // The mid is set once; a second call fails, also with the same mid.
  base::Error SetMid(const std::string& mid);
  // Every codec must be one the engine has for the kind; an empty list clears the preferences.
  base::Error SetCodecPreferences(std::vector<RTPCodecParameters> codecs);
  // The preferences as the engine knows them, or the engine's codecs of the kind without any.
  std::vector<RTPCodecParameters> getCodecs() const;
  // Preferences taken from a remote section, in the remote order, with the engine's payload
  // types.
  void setCodecPreferencesFromRemoteDescription(const sdp::MediaDescription& media);
  void setSender(std::shared_ptr<RTPSender> s);
  void setReceiver(std::shared_ptr<RTPReceiver> r);
  void setDirection(RTPTransceiverDirection d) { direction.store(d); }
  void setCurrentDirection(RTPTransceiverDirection d) { currentDirection.store(d); }
  void setCurrentRemoteDirection(RTPTransceiverDirection d) { currentRemoteDirection.store(d); }
  // Stops sender and receiver; both directions become inactive.
  base::Error Stop();

 private:
  base::AtomicSharedPtr<const std::string> mid;
  base::AtomicSharedPtr<RTPSender> sender;
  base::AtomicSharedPtr<RTPReceiver> receiver;
  std::atomic<RTPTransceiverDirection> direction{RTPTransceiverDirection::kUnknown};
  std::atomic<RTPTransceiverDirection> currentDirection{RTPTransceiverDirection::kUnknown};
  std::atomic<RTPTransceiverDirection> currentRemoteDirection{RTPTransceiverDirection::kUnknown};
  std::vector<RTPCodecParameters> codecs;  // guarded by mu
  const RTPCodecType kind;
  const std::shared_ptr<const API> api;
  mutable std::shared_mutex mu;
};

std::shared_ptr<RTPTransceiver> newRTPTransceiver(std::shared_ptr<RTPReceiver> receiver,
                                                  std::shared_ptr<RTPSender> sender,
                                                  RTPTransceiverDirection direction,
                                                  RTPCodecType kind,
                                                  std::shared_ptr<const API> api);

using TransceiverList = std::vector<std::shared_ptr<RTPTransceiver>>;

// The first transceiver with exactly this mid, taken out of the list; none leaves it as it was.
std::shared_ptr<RTPTransceiver> findByMid(const std::string& mid, TransceiverList& list);
// The first transceiver without a mid, of the kind, whose direction the remote direction admits
// (tried in a fixed order of preference), taken out of the list.
std::shared_ptr<RTPTransceiver> satisfyTypeAndDirection(RTPCodecType kind,
                                                        RTPTransceiverDirection remote,
                                                        TransceiverList& list);

struct unknownRTPPacket {
  std::string mid, rid, rsid;
  bool paddingOnly = false;
};
// Reads mid, stream id and repair stream id from the header extensions with these ids.
base::Result<unknownRTPPacket> handleUnknownRTPPacket(std::span<const uint8_t> buf,
                                                      uint8_t midExtensionID,
                                                      uint8_t streamIDExtensionID,
                                                      uint8_t repairStreamIDExtensionID);

}  // namespace vantrel::webrtc
