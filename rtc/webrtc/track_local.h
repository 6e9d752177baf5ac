// Local tracks: sources of outgoing RTP. A sender binds its track to one context per encoding
// (the SSRCs, the negotiated codecs and the write stream into the interceptor chain); the track
// answers with the codec it will send and fans every packet out to its bindings, each with its
// own SSRC and payload type. The sample track wraps an RTP track and builds a packetizer for the
// bound codec.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/rtp/packetizer.h"
#include "rtc/webrtc/media_engine.h"

namespace vantrel::webrtc {

VANTREL_SENTINEL(ErrUnsupportedCodec, "unable to start track, codec is not supported by remote");
VANTREL_SENTINEL(ErrUnbindFailed, "failed to unbind TrackLocal from PeerConnection");

// Where a binding writes.
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  // Parses the bytes as one RTP packet first.
  virtual base::Result<size_t> Write(std::span<const uint8_t> b) = 0;
  virtual base::Result<size_t> WriteRTP(const rtp::Header& h, std::span<const uint8_t> payload) = 0;
};

// What a track is bound to.
class TrackLocalContext {
 public:
  virtual ~TrackLocalContext() = default;
  virtual std::vector<RTPCodecParameters> CodecParameters() const = 0;
  virtual std::vector<RTPHeaderExtensionParameter> HeaderExtensions() const = 0;
  virtual webrtc::SSRC SSRC() const = 0;
  virtual webrtc::SSRC SSRCRetransmission() const = 0;
  virtual webrtc::SSRC SSRCForwardErrorCorrection() const = 0;
  virtual std::shared_ptr<TrackLocalWriter> WriteStream() const = 0;
  virtual std::string ID() const = 0;
  virtual std::shared_ptr<interceptor::RTCPReader> RTCPReader() const = 0;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual base::Result<RTPCodecParameters> Bind(const TrackLocalContext& ctx) = 0;
  virtual base::Error Unbind(const TrackLocalContext& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual std::string RID() const = 0;
  virtual std::string StreamID() const = 0;
  virtual RTPCodecType Kind() const = 0;
};

// The one context implementation, built by the sender.
class baseTrackLocalContext final : public TrackLocalContext {
 public:
  std::string id;
  RTPParameters params;
  webrtc::SSRC ssrc = 0, ssrcRTX = 0, ssrcFEC = 0;
  std::shared_ptr<TrackLocalWriter> writeStream;
  std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor;

  std::vector<RTPCodecParameters> CodecParameters() const override { return params.Codecs; }
  std::vector<RTPHeaderExtensionParameter> HeaderExtensions() const override {
    return params.HeaderExtensions;
  }
  webrtc::SSRC SSRC() const override { return ssrc; }
  webrtc::SSRC SSRCRetransmission() const override { return ssrcRTX; }
  webrtc::SSRC SSRCForwardErrorCorrection() const override { return ssrcFEC; }
  std::shared_ptr<TrackLocalWriter> WriteStream() const override { return writeStream; }
  std::string ID() const override { return id; }
  std::shared_ptr<interceptor::RTCPReader> RTCPReader() const override { return rtcpInterceptor; }
};

// A pool of parsed-packet records, so steady writing allocates none.
class rtpPacketPool {
 public:
  static rtpPacketPool& Default();
  std::unique_ptr<rtp::Packet> Get();
  // Zeroes the record (keeping its payload storage) and keeps it for the next Get.
  void Put(std::unique_ptr<rtp::Packet> p);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<rtp::Packet>> free_;  // guarded by mu_
};

class TrackLocalStaticRTP;
using TrackLocalStaticRTPOption = std::function<void(TrackLocalStaticRTP&)>;

class TrackLocalStaticRTP final : public TrackLocal {
 public:
  static base::Result<std::shared_ptr<TrackLocalStaticRTP>> New(
      RTPCodecCapability codec, std::string id, std::string stream_id,
      std::vector<TrackLocalStaticRTPOption> options = {});

  base::Result<RTPCodecParameters> Bind(const TrackLocalContext& ctx) override;
  base::Error Unbind(const TrackLocalContext& ctx) override;
  std::string ID() const override { return id; }
  std::string RID() const override { return rid; }
  std::string StreamID() const override { return streamID; }
  // From the MIME type's first six bytes, case-sensitive: "audio/" or "video/".
  RTPCodecType Kind() const override;
  const RTPCodecCapability& Codec() const { return codec; }

  // Parses one RTP packet and writes it to every binding: the input length with the joined
  // failures of the bindings that failed (the others were written), or 0 and the parse error.
  struct WriteResult {
    size_t n = 0;
    base::Error err;
  };
  WriteResult Write(std::span<const uint8_t> b);
  // Fans a parsed packet out, rewriting its SSRC and payload type per binding in place.
  base::Error writeRTP(rtp::Packet& p);
  size_t bindingCount() const;

  // Construction options; the system sets none.
  std::function<base::Result<std::shared_ptr<rtp::Payloader>>(const RTPCodecCapability&)> payloader;
  std::string rid;
  std::optional<uint32_t> initalTimestamp;
  std::optional<uint16_t> initialSeqNumber;

 private:
  friend class TrackLocalStaticSample;
  struct trackBinding {
    std::string id;
    webrtc::SSRC ssrc = 0, ssrcRTX = 0, ssrcFEC = 0;
    PayloadType payloadType = 0, payloadTypeRTX = 0;
    std::shared_ptr<TrackLocalWriter> writeStream;
  };
  mutable std::shared_mutex mu;
  std::vector<trackBinding> bindings;  // guarded by mu
  RTPCodecCapability codec;
  std::string id;
  std::string streamID;
};

class TrackLocalStaticSample final : public TrackLocal {
 public:
  static base::Result<std::shared_ptr<TrackLocalStaticSample>> New(
      RTPCodecCapability codec, std::string id, std::string stream_id,
      std::vector<TrackLocalStaticRTPOption> options = {});

  base::Result<RTPCodecParameters> Bind(const TrackLocalContext& ctx) override;
  base::Error Unbind(const TrackLocalContext& ctx) override { return rtpTrack->Unbind(ctx); }
  std::string ID() const override { return rtpTrack->ID(); }
  std::string RID() const override { return rtpTrack->RID(); }
  std::string StreamID() const override { return rtpTrack->StreamID(); }
  RTPCodecType Kind() const override { return rtpTrack->Kind(); }

  // One media sample lasting `duration`: packetized and written to every binding. Before the
  // first bind there is no packetizer and the sample is dropped.
  base::Error WriteSample(std::span<const uint8_t> data, base::Duration duration);

  const std::shared_ptr<TrackLocalStaticRTP>& RTPTrack() const { return rtpTrack; }
  bool hasPacketizer() const;

 private:
  std::shared_ptr<TrackLocalStaticRTP> rtpTrack;
  // Guarded by rtpTrack->mu (taken exclusively to build them).
  std::shared_ptr<rtp::Packetizer> packetizer;
  std::shared_ptr<rtp::Sequencer> sequencer;
  double clockRate = 0;
  std::mutex mu;  // guards remainder
  double remainder = 0;
};

}  // namespace vantrel::webrtc
