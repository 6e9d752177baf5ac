// The codecs and RTP header extensions a peer connection can use, and what each remote
// description settles of them: the codecs it accepts (matched by format parameters, else by MIME
// type, clock rate and channels; retransmission codecs follow their primary codec) and the ids
// it gives the header extensions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/rtp/packetizer.h"
#include "rtc/webrtc/rtp_codec.h"
#include "rtc/webrtc/rtp_transceiver_direction.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

VANTREL_SENTINEL(ErrCodecAlreadyRegistered, "codec already registered for same payload type");
VANTREL_SENTINEL(ErrRegisterHeaderExtensionInvalidDirection,
                 "a header extension must be registered as 'recvonly', 'sendonly' or both");
VANTREL_SENTINEL(ErrCodecNotFound, "codec not found");
VANTREL_SENTINEL(ErrNoPayloaderForCodec, "the requested codec does not have a payloader");

struct RTPHeaderExtensionCapability {
  std::string URI;
};

struct RTPHeaderExtensionParameter {
  std::string URI;
  int ID = 0;
  friend bool operator==(const RTPHeaderExtensionParameter&,
                         const RTPHeaderExtensionParameter&) = default;
};

struct RTPParameters {
  std::vector<RTPHeaderExtensionParameter> HeaderExtensions;
  std::vector<RTPCodecParameters> Codecs;
};

struct mediaEngineHeaderExtension {
  std::string uri;
  bool isAudio = false;
  bool isVideo = false;
  std::vector<RTPTransceiverDirection> allowedDirections;
};

struct CodecStats : Stats {
  webrtc::PayloadType PayloadType = 0;
  std::string CodecType;    // left empty
  std::string TransportID;  // left empty
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint8_t Channels = 0;
  std::string SDPFmtpLine;
  std::string Implementation;  // left empty
};

class MediaEngine {
 public:
  MediaEngine() = default;
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  // The default audio and video codecs, audio first; stops at the first failure.
  base::Error RegisterDefaultCodecs();
  base::Error RegisterCodec(RTPCodecParameters codec, RTPCodecType type);
  // With no directions, recvonly and sendonly. Only those two are allowed.
  base::Error RegisterHeaderExtension(const RTPHeaderExtensionCapability& extension,
                                      RTPCodecType type,
                                      std::vector<RTPTransceiverDirection> directions = {});
  void RegisterFeedback(const RTCPFeedback& feedback, RTPCodecType type);

  // A fresh engine with the registered codecs and extensions and nothing negotiated.
  std::shared_ptr<MediaEngine> copy() const;
  void setMultiCodecNegotiation(bool on);

  base::Error updateFromRemoteDescription(const sdp::SessionDescription& desc);

  std::vector<RTPCodecParameters> getCodecsByKind(RTPCodecType kind) const;
  RTPParameters getRTPParametersByKind(RTPCodecType kind,
                                       const std::vector<RTPTransceiverDirection>& dirs) const;
  base::Result<RTPParameters> getRTPParametersByPayloadType(PayloadType pt) const;
  struct CodecAndKind {
    RTPCodecParameters codec;
    RTPCodecType kind = RTPCodecType::kUnknown;
  };
  base::Result<CodecAndKind> getCodecByPayload(PayloadType pt) const;
  struct ExtensionID {
    int id = 0;
    bool audio = false;
    bool video = false;
  };
  ExtensionID getHeaderExtensionID(const std::string& uri) const;

  bool isRTXEnabled(RTPCodecType kind, const std::vector<RTPTransceiverDirection>& dirs) const;
  bool isFECEnabled(RTPCodecType kind, const std::vector<RTPTransceiverDirection>& dirs) const;

  void collectStats(statsReportCollector& collector) const;

  // Exposed for the negotiation steps and their tests.
  struct RemoteMatch {
    codecMatchType type = codecMatchType::codecMatchNone;
    RTPCodecParameters local;
  };
  base::Result<RemoteMatch> matchRemoteCodec(RTPCodecType kind,
                                             const std::vector<RTPCodecParameters>& exact,
                                             const std::vector<RTPCodecParameters>& partial,
                                             const RTPCodecParameters& remote) const;

 private:
  base::Error updateHeaderExtensionFromMediaSection(const sdp::MediaDescription& m);
  base::Error pushCodecs(const std::vector<RTPCodecParameters>& codecs, RTPCodecType kind);
  base::Error negotiateCodecs(const sdp::MediaDescription& m, RTPCodecType kind);
  const std::vector<RTPCodecParameters>& codecsByKindLocked(RTPCodecType kind) const;

  mutable std::shared_mutex mu;
  bool negotiatedVideo = false;
  bool negotiatedAudio = false;
  bool negotiateMultiCodecs = false;
  std::vector<RTPCodecParameters> videoCodecs;
  std::vector<RTPCodecParameters> audioCodecs;
  std::vector<RTPCodecParameters> negotiatedVideoCodecs;
  std::vector<RTPCodecParameters> negotiatedAudioCodecs;
  std::vector<mediaEngineHeaderExtension> headerExtensions;
  std::optional<std::map<int, mediaEngineHeaderExtension>> negotiatedHeaderExtensions;
};

// The packetizer's payloader for a codec, by MIME type (any case).
base::Result<std::shared_ptr<rtp::Payloader>> payloaderForCodec(const RTPCodecCapability& codec);

}  // namespace vantrel::webrtc
