// Streams that arrive with an SSRC no description declared: the errors of identifying them and
// the bounds on how many are handled at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vantrel::webrtc {

// Passes of the probe loop that reads a stream's header extensions go from 0 to this.
inline constexpr int simulcastProbeCount = 10;
// Undeclared streams probed at once stay below this.
inline constexpr uint64_t simulcastMaxProbeRoutines = 25;
inline constexpr uint8_t rtpPayloadTypeBitmask = 0x7F;
// RTCP streams of undeclared sources kept open at once; beyond it the oldest is closed.
inline constexpr size_t undeclaredRTCPStreamLimit = 32;

VANTREL_SENTINEL(errPeerConnRemoteDescriptionNil, "remoteDescription has not been set yet");
VANTREL_SENTINEL(errPeerConnSimulcastStreamIDRTPExtensionRequired,
                 "stream id RTP Extensions required for Simulcast");
VANTREL_SENTINEL(errPeerConnSimulcastMidRTPExtensionRequired,
                 "mid RTP Extensions required for Simulcast");
VANTREL_SENTINEL(errPeerConnSimulcastIncomingSSRCFailed, "incoming SSRC failed Simulcast probing");
VANTREL_SENTINEL(errPeerConnEarlyMediaWithoutAnswer,
                 "cannot process early media without SDP answer,use "
                 "SettingEngine.SetHandleUndeclaredSSRCWithoutAnswer(true) to process without "
                 "answer");
VANTREL_SENTINEL(errPeerConnSingleMediaSectionHasExplicitSSRC,
                 "media section has an explicit SSRC");
VANTREL_SENTINEL(errPeerConnRemoteSSRCAddTransceiver, "could not add transceiver for remote SSRC");

// What the first packets of an undeclared stream say about it: the mid and the rid or repaired
// rid of its header extensions, all read from one packet. Packets are given in arrival order;
// padding-only packets do not count towards the passes.
class simulcastProbe {
 public:
  enum class Verdict { kMore, kFound, kFailed };
  simulcastProbe(uint8_t midExtensionID, uint8_t streamIDExtensionID,
                 uint8_t repairStreamIDExtensionID)
      : mid_id_(midExtensionID),
        rid_id_(streamIDExtensionID),
        rsid_id_(repairStreamIDExtensionID) {}

  // kFound once a packet named the stream, kFailed when simulcastProbeCount counted packets did
  // not; a packet that is not RTP gives its parse error.
  base::Result<Verdict> Add(std::span<const uint8_t> packet);

  const std::string& mid() const { return mid_; }
  const std::string& rid() const { return rid_; }
  const std::string& rsid() const { return rsid_; }
  int counted() const { return counted_; }

 private:
  const uint8_t mid_id_, rid_id_, rsid_id_;
  std::string mid_, rid_, rsid_;
  int counted_ = 0;
};

}  // namespace vantrel::webrtc
