// The receiving side of a transceiver: a receiver of one kind over the connection's DTLS
// transport that binds one SRTP and SRTCP read stream per announced encoding through the
// interceptor chain and hands each encoding out as a TrackRemote, read one RTP packet at a time.
// Encodings announced by rid are bound later, once the peer connection has identified their
// first packets; retransmission (RTX) streams are unwrapped back into packets of the stream they
// repair and handed out through the same track.
//
// Lock order: the receiver's mu before a track's mu. No lock is held while a stream is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtc/interceptor/interceptors.h"
#include "rtc/rtp/packet.h"
#include "rtc/webrtc/interceptor.h"
#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/rtp_codec.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::webrtc {

namespace srtp {
class ReadStream;
}

class API;
class DTLSTransport;
class RTPReceiver;
class RTPTransceiver;
class statsReportCollector;

VANTREL_SENTINEL(errRTPReceiverDTLSTransportNil, "DTLSTransport must not be nil");
VANTREL_SENTINEL(errRTPReceiverReceiveAlreadyCalled, "Receive has already been called");
VANTREL_SENTINEL(errRTPReceiverWithSSRCTrackStreamNotFound,
                 "unable to find stream for Track with SSRC");
VANTREL_SENTINEL(errRTPReceiverForRIDTrackStreamNotFound, "no trackStreams found for RID");
VANTREL_SENTINEL(errRTPTooShort, "not long enough to be a RTP Packet");

// The receive encodings of one remote track, in the order the description gives them.
struct RTPReceiveParameters {
  std::vector<RTPDecodingParameters> Encodings;
};

// A packet read ahead of the application (to learn its payload type, or while identifying its
// stream), handed out again by the next Read.
struct peekedPacket {
  std::vector<uint8_t> payload;
  interceptor::Attributes attributes;
};

// Receive buffers for unwrapping RTX packets in place, each the receive MTU long.
class rtxBufferPool {
 public:
  explicit rtxBufferPool(size_t size) : size_(size) {}
  std::vector<uint8_t> Get();
  // Takes back a buffer at its full length.
  void Put(std::vector<uint8_t> b);
  size_t BufferSize() const { return size_; }

 private:
  const size_t size_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;  // guarded by mu_
};

// One unwrapped RTX packet: the first `size` bytes of a pooled buffer.
struct rtxPacketWithAttributes {
  std::vector<uint8_t> buf;
  size_t size = 0;
  interceptor::Attributes attributes;
  std::shared_ptr<rtxBufferPool> pool;

  std::span<const uint8_t> pkt() const { return {buf.data(), size}; }
  // Gives the buffer back to its pool; nothing when it went back already.
  void release();
};

// Statistics of audio playout a provider can add to an audio track's inbound entries.
struct AudioPlayoutStats : Stats {
  std::string Kind;
  double SynthesizedSamplesDuration = 0;
  uint64_t SynthesizedSamplesEvents = 0;
  double TotalSamplesDuration = 0;
  double TotalPlayoutDelay = 0;
  uint64_t TotalSamplesCount = 0;
};

class TrackRemote;

class AudioPlayoutStatsProvider {
 public:
  virtual ~AudioPlayoutStatsProvider() = default;
  virtual base::Error AddTrack(const std::shared_ptr<TrackRemote>& track) = 0;
  virtual void RemoveTrack(const std::shared_ptr<TrackRemote>& track) = 0;
  virtual std::optional<AudioPlayoutStats> Snapshot(base::Time now) = 0;
};

// One encoding of a remote track.
class TrackRemote : public std::enable_shared_from_this<TrackRemote> {
 public:
  TrackRemote(RTPCodecType kind, SSRC ssrc, SSRC rtxSsrc, std::string rid,
              const std::shared_ptr<RTPReceiver>& receiver);

  std::string ID() const;
  std::string StreamID() const;
  std::string RID() const;
  webrtc::PayloadType PayloadType() const;
  RTPCodecType Kind() const;
  webrtc::SSRC SSRC() const;
  webrtc::SSRC rtxSSRC() const;
  RTPCodecParameters Codec() const;
  RTPParameters Params() const;
  std::shared_ptr<RTPReceiver> Receiver() const { return receiver.lock(); }

  // The next RTP packet of the track into b: a packet read ahead first, then a waiting
  // unwrapped retransmission, then the primary stream. kEOF once the receiver has stopped.
  base::Result<size_t> Read(std::span<uint8_t> b, interceptor::Attributes& a);
  // Read, parsed.
  base::Result<rtp::Packet> ReadRTP(interceptor::Attributes& a);
  // Sets the read deadline of the track's primary stream.
  base::Error SetReadDeadline(base::Time t);

  // Read, keeping a copy that the next Read hands out again.
  base::Result<size_t> peek(std::span<uint8_t> b, interceptor::Attributes& a);
  // Takes codec and parameters from the media engine when a packet's payload type is new.
  base::Error checkAndUpdateTrack(std::span<const uint8_t> b);
  // The playout entries of the registered providers at `now`, defaults filled in.
  std::vector<AudioPlayoutStats> pullAudioPlayoutStats(base::Time now);

  // Written by the peer connection from the remote description.
  void setIDs(std::string id, std::string streamID);
  void setRtxSSRC(webrtc::SSRC s);
  // Binds a rid track to a stream the peer connection identified.
  void bindForRid(RTPCodecType kind, const RTPParameters& params, webrtc::SSRC ssrc,
                  std::vector<peekedPacket> peeked);
  void addAudioPlayoutStatsProvider(std::shared_ptr<AudioPlayoutStatsProvider> p);

 private:
  mutable std::shared_mutex mu;
  std::string id, streamID;             // guarded by mu
  webrtc::PayloadType payloadType = 0;  // guarded by mu
  RTPCodecType kind;                    // guarded by mu
  webrtc::SSRC ssrc = 0;                // guarded by mu
  webrtc::SSRC rtxSsrc = 0;             // guarded by mu
  RTPCodecParameters codec;             // guarded by mu
  RTPParameters params;                 // guarded by mu
  const std::string rid;
  const std::weak_ptr<RTPReceiver> receiver;
  std::deque<peekedPacket> peekedPackets;  // guarded by mu
  std::vector<std::shared_ptr<AudioPlayoutStatsProvider>> audioPlayoutStatsProviders;  // mu
};

// The streams of one encoding; every stream field is empty until bound.
struct trackStreams {
  std::shared_ptr<TrackRemote> track;
  std::optional<interceptor::StreamInfo> streamInfo, repairStreamInfo;
  std::shared_ptr<srtp::ReadStream> rtpReadStream;
  std::shared_ptr<interceptor::RTPReader> rtpInterceptor;
  std::shared_ptr<srtp::ReadStream> rtcpReadStream;
  std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor;
  std::shared_ptr<srtp::ReadStream> repairReadStream;
  std::shared_ptr<interceptor::RTPReader> repairInterceptor;
  std::shared_ptr<base::Chan<rtxPacketWithAttributes>> repairStreamChannel;
  std::shared_ptr<srtp::ReadStream> repairRtcpReadStream;
  std::shared_ptr<interceptor::RTCPReader> repairRtcpInterceptor;
};

// How many unwrapped RTX packets wait for the application before fresh ones are dropped.
inline constexpr size_t kRepairQueueSize = 50;

class RTPReceiver : public std::enable_shared_from_this<RTPReceiver> {
 public:
  RTPReceiver(RTPCodecType kind, std::shared_ptr<DTLSTransport> transport,
              std::shared_ptr<const API> api);
  ~RTPReceiver();

  RTPCodecType Kind() const { return kind_; }
  std::shared_ptr<DTLSTransport> Transport() const { return transport_; }
  // The only track, none when the receiver has no track or several.
  std::shared_ptr<TrackRemote> Track() const;
  std::vector<std::shared_ptr<TrackRemote>> Tracks() const;
  // The media engine's receive parameters of the kind, narrowed to the transceiver's codecs.
  RTPParameters getParameters() const;

  // configureReceive, then startReceive.
  base::Error Receive(const RTPReceiveParameters& parameters);
  // One track per encoding, no stream bound; a second call appends further tracks.
  void configureReceive(const RTPReceiveParameters& parameters);
  // Binds the streams of every encoding without a rid; at most once.
  base::Error startReceive(const RTPReceiveParameters& parameters);
  // Ends the receiver and closes its streams; later calls do nothing.
  base::Error Stop();
  bool stopped() const { return closed_.load(); }
  // Whether the receiver has begun receiving a remote track.
  bool haveReceived() const { return received_->Raised(); }

  // The deadline of the first track's RTCP stream.
  base::Error SetReadDeadline(base::Time t);

  // Binds an identified rid stream to its track; the peeked packets are read first.
  base::Result<std::shared_ptr<TrackRemote>> receiveForRid(
      const std::string& rid, const RTPParameters& params, const interceptor::StreamInfo& info,
      std::shared_ptr<srtp::ReadStream> rtpReadStream,
      std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
      std::shared_ptr<srtp::ReadStream> rtcpReadStream,
      std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor, std::vector<peekedPacket> peeked);
  // Attaches an identified RTX stream to the track it repairs and starts unwrapping it.
  base::Error receiveForRtx(webrtc::SSRC ssrc, const std::string& rsid,
                            const interceptor::StreamInfo& info,
                            std::shared_ptr<srtp::ReadStream> rtpReadStream,
                            std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
                            std::shared_ptr<srtp::ReadStream> rtcpReadStream,
                            std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor);

  base::Result<size_t> readRTP(std::span<uint8_t> b, const TrackRemote& track,
                               interceptor::Attributes& a);
  // A waiting unwrapped RTX packet of the track, without waiting.
  std::optional<rtxPacketWithAttributes> readRTX(const TrackRemote& track);
  base::Error setRTPReadDeadline(base::Time t, const TrackRemote& track);

  // Inbound entries of every track into the collector; nothing without a statistics getter.
  void collectStats(const std::shared_ptr<statsReportCollector>& collector,
                    const std::shared_ptr<interceptor::StatsGetter>& getter);

  void setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t);
  std::shared_ptr<RTPTransceiver> transceiver() const;

  const API& api() const { return *api_; }

 private:
  base::Error receiveForRtxLocked(webrtc::SSRC ssrc, const std::string& rsid,
                                  const interceptor::StreamInfo& info,
                                  std::shared_ptr<srtp::ReadStream> rtpReadStream,
                                  std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
                                  std::shared_ptr<srtp::ReadStream> rtcpReadStream,
                                  std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor);
  std::shared_ptr<trackStreams> streamsOf(const TrackRemote& track) const;
  RTPParameters parametersWith(const std::shared_ptr<RTPTransceiver>& t) const;

  const RTPCodecType kind_;
  const std::shared_ptr<DTLSTransport> transport_;
  const std::shared_ptr<const API> api_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<base::Signal> closedChan_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> received_ = std::make_shared<base::Signal>();
  const std::shared_ptr<rtxBufferPool> rtxPool_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<trackStreams>> tracks_;  // guarded by mu_
  std::weak_ptr<RTPTransceiver> transceiver_;          // guarded by mu_
  base::Logger log_;
};

// RFC 4588: rewrites the first n bytes of b, an RTX packet, into the packet it repairs, with
// the repaired stream's payload type and SSRC, and sets the three rtx_* attributes. The new
// length, or none when the packet is too short to carry the original sequence number.
std::optional<size_t> unwrapRTX(std::span<uint8_t> b, size_t n, webrtc::PayloadType pt,
                                webrtc::SSRC ssrc, interceptor::Attributes& a);

// The 64-bit counters as the 32-bit fields of an inbound entry keep them: the low 32 bits,
// with a warning when the value does not fit.
uint32_t inboundPacketsReceived(uint64_t v, const base::Logger& log);
int32_t inboundPacketsLost(int64_t v, const base::Logger& log);

}  // namespace vantrel::webrtc
