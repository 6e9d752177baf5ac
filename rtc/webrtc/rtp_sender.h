// The sending side of a transceiver: one local track carried through the interceptor chain and
// an SRTP writer future per encoding to the peer. Its SSRCs are drawn when it is made; Send binds
// the track once the section has been negotiated, ReplaceTrack swaps it, Stop tears it down.
//
// Lock order: the sender's mu before the transceiver's, the media engine's and the track's.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtc/webrtc/interceptor.h"
#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/track_local.h"

namespace vantrel::webrtc {

class API;
class DTLSTransport;
class RTPTransceiver;
class srtpWriterFuture;

VANTREL_SENTINEL(errRTPSenderTrackNil, "Track must not be nil");
VANTREL_SENTINEL(errRTPSenderDTLSTransportNil, "DTLSTransport must not be nil");
VANTREL_SENTINEL(errRTPSenderSendAlreadyCalled, "Send has already been called");
VANTREL_SENTINEL(errRTPSenderTrackRemoved, "Sender Track has been removed or replaced to nil");
VANTREL_SENTINEL(errRTPSenderSendNotCalled, "Send has not been called");
VANTREL_SENTINEL(ErrRTPSenderNewTrackHasIncorrectKind,
                 "new track must be of the same kind as previous");
VANTREL_SENTINEL(ErrRTPSenderNewTrackHasIncorrectEnvelope,
                 "new track must have the same envelope as previous");

struct RTPRtxParameters {
  webrtc::SSRC SSRC = 0;
};
struct RTPFecParameters {
  webrtc::SSRC SSRC = 0;
};
struct RTPCodingParameters {
  std::string RID;
  webrtc::SSRC SSRC = 0;
  webrtc::PayloadType PayloadType = 0;
  RTPRtxParameters RTX;
  RTPFecParameters FEC;
};
using RTPEncodingParameters = RTPCodingParameters;

struct RTPSendParameters : RTPParameters {
  std::vector<RTPEncodingParameters> Encodings;
};

class RTPSender : public std::enable_shared_from_this<RTPSender> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  RTPSender(Key, std::string id, std::shared_ptr<DTLSTransport> transport,
            std::shared_ptr<const API> api, RTPCodecType kind);

  RTPCodecType Kind() const { return kind; }
  std::string ID() const { return id; }
  std::shared_ptr<DTLSTransport> Transport() const { return transport; }
  // The first encoding's track, none when it was removed.
  std::shared_ptr<TrackLocal> Track() const;
  RTPSendParameters GetParameters() const;
  base::Error Send(const RTPSendParameters& parameters);
  // Another track of the same kind, or none to stop sending without renegotiating.
  base::Error ReplaceTrack(std::shared_ptr<TrackLocal> track);
  base::Error Stop();
  base::Error SetReadDeadline(base::Time t);

  bool isNegotiated() const;
  void setNegotiated();
  void setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t);
  std::shared_ptr<RTPTransceiver> transceiver() const;
  // After a remote description: SSRCs of retransmission and FEC streams the peer did not
  // accept are dropped (and never drawn again).
  void configureRTXAndFEC();
  // The SSRC a caller chose for the only encoding, in place of the drawn one.
  void overrideSSRC(webrtc::SSRC ssrc);
  bool hasSent() const { return sendCalled->Raised(); }
  bool hasStopped() const { return stopCalled->Raised(); }
  // The RTCP reader bound for the first encoding, through which the chain sees the peer's
  // feedback; none before Send.
  std::shared_ptr<interceptor::RTCPReader> rtcpReader() const;

 private:
  friend class API;
  struct trackEncoding {
    std::shared_ptr<TrackLocal> track;
    std::shared_ptr<srtpWriterFuture> srtpStream;
    std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor;
    std::optional<interceptor::StreamInfo> streamInfo;
    std::shared_ptr<baseTrackLocalContext> context;
    webrtc::SSRC ssrc = 0, ssrcRTX = 0, ssrcFEC = 0;
  };
  void addEncoding(std::shared_ptr<TrackLocal> track);  // under mu or before sharing
  base::Error replaceTrackLocked(const std::shared_ptr<TrackLocal>& track);

  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<trackEncoding>> trackEncodings;  // guarded by mu
  const std::shared_ptr<DTLSTransport> transport;
  webrtc::PayloadType payloadType = 0;  // nothing assigns it
  const RTPCodecType kind;
  bool negotiated = false;  // guarded by mu
  const std::shared_ptr<const API> api;
  const std::string id;
  std::weak_ptr<RTPTransceiver> rtpTransceiver;  // guarded by mu
  const std::shared_ptr<base::Signal> sendCalled = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> stopCalled = std::make_shared<base::Signal>();
};

}  // namespace vantrel::webrtc
