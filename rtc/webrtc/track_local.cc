#include "rtc/webrtc/track_local.h"

#include <cmath>
#include <mutex>

namespace vantrel::webrtc {

rtpPacketPool& rtpPacketPool::Default() {
  static auto* pool = new rtpPacketPool();  // outlives tasks still writing at exit
  return *pool;
}

std::unique_ptr<rtp::Packet> rtpPacketPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::make_unique<rtp::Packet>();
  auto p = std::move(free_.back());
  free_.pop_back();
  return p;
}

void rtpPacketPool::Put(std::unique_ptr<rtp::Packet> p) {
  if (!p) return;
  p->Reset();
  std::lock_guard lock(mu_);
  if (free_.size() < 256) free_.push_back(std::move(p));
}

base::Result<std::shared_ptr<TrackLocalStaticRTP>> TrackLocalStaticRTP::New(
    RTPCodecCapability codec, std::string id, std::string stream_id,
    std::vector<TrackLocalStaticRTPOption> options) {
  auto t = std::make_shared<TrackLocalStaticRTP>();
  t->codec = std::move(codec);
  t->id = std::move(id);
  t->streamID = std::move(stream_id);
  for (const auto& o : options) {
    if (o) o(*t);
  }
  return t;
}

RTPCodecType TrackLocalStaticRTP::Kind() const {
  if (codec.MimeType.starts_with("audio/")) return RTPCodecType::kAudio;
  if (codec.MimeType.starts_with("video/")) return RTPCodecType::kVideo;
  return RTPCodecType::kUnknown;
}

base::Result<RTPCodecParameters> TrackLocalStaticRTP::Bind(const TrackLocalContext& ctx) {
  std::unique_lock lock(mu);
  RTPCodecParameters needle;
  static_cast<RTPCodecCapability&>(needle) = codec;
  const auto codecs = ctx.CodecParameters();
  auto [match, type] = codecParametersFuzzySearch(needle, codecs);
  if (type == codecMatchType::codecMatchNone) return base::Fail(ErrUnsupportedCodec);
  bindings.push_back({ctx.ID(), ctx.SSRC(), ctx.SSRCRetransmission(),
                      ctx.SSRCForwardErrorCorrection(), match.PayloadType,
                      findRTXPayloadType(match.PayloadType, codecs), ctx.WriteStream()});
  return match;
}

base::Error TrackLocalStaticRTP::Unbind(const TrackLocalContext& ctx) {
  std::unique_lock lock(mu);
  const std::string want = ctx.ID();
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].id != want) continue;
    // Swap with the last: the order of the others is not kept.
    bindings[i] = std::move(bindings.back());
    bindings.pop_back();
    return {};
  }
  return ErrUnbindFailed;
}

size_t TrackLocalStaticRTP::bindingCount() const {
  std::shared_lock lock(mu);
  return bindings.size();
}

TrackLocalStaticRTP::WriteResult TrackLocalStaticRTP::Write(std::span<const uint8_t> b) {
  auto& pool = rtpPacketPool::Default();
  auto p = pool.Get();
  if (auto err = p->Unmarshal(b)) {
    pool.Put(std::move(p));
    return {0, err};
  }
  base::Error err = writeRTP(*p);
  pool.Put(std::move(p));
  return {b.size(), err};
}

base::Error TrackLocalStaticRTP::writeRTP(rtp::Packet& p) {
  std::shared_lock lock(mu);
  std::vector<base::Error> errs;
  for (const auto& b : bindings) {
    p.Header.SSRC = b.ssrc;
    p.Header.PayloadType = b.payloadType;
    if (p.PaddingSize != 0 && p.Header.PaddingSize == 0) p.Header.PaddingSize = p.PaddingSize;
    if (auto n = b.writeStream->WriteRTP(p.Header, p.Payload); !n) errs.push_back(n.error());
  }
  return base::Join(std::move(errs));
}

base::Result<std::shared_ptr<TrackLocalStaticSample>> TrackLocalStaticSample::New(
    RTPCodecCapability codec, std::string id, std::string stream_id,
    std::vector<TrackLocalStaticRTPOption> options) {
  auto rtp_track =
      TrackLocalStaticRTP::New(std::move(codec), std::move(id), std::move(stream_id), options);
  if (!rtp_track) return base::Fail(rtp_track.error());
  auto t = std::make_shared<TrackLocalStaticSample>();
  t->rtpTrack = *rtp_track;
  return t;
}

base::Result<RTPCodecParameters> TrackLocalStaticSample::Bind(const TrackLocalContext& ctx) {
  auto codec = rtpTrack->Bind(ctx);
  if (!codec) return codec;
  std::unique_lock lock(rtpTrack->mu);
  if (packetizer) return codec;
  base::Result<std::shared_ptr<rtp::Payloader>> payloader =
      rtpTrack->payloader ? rtpTrack->payloader(*codec) : payloaderForCodec(*codec);
  if (!payloader) return base::Fail(payloader.error());
  if (rtpTrack->initialSeqNumber) {
    sequencer = rtp::NewFixedSequencer(uint16_t(*rtpTrack->initialSeqNumber - 1));
  } else if (!sequencer) {
    sequencer = rtp::NewRandomSequencer();
  }
  constexpr size_t outboundMTU = 1200;
  packetizer =
      std::make_shared<rtp::Packetizer>(outboundMTU, 0, 0, *payloader, sequencer, codec->ClockRate);
  if (rtpTrack->initalTimestamp) packetizer->SetInitialTimestamp(*rtpTrack->initalTimestamp);
  clockRate = double(codec->ClockRate);
  return codec;
}

bool TrackLocalStaticSample::hasPacketizer() const {
  std::shared_lock lock(rtpTrack->mu);
  return packetizer != nullptr;
}

base::Error TrackLocalStaticSample::WriteSample(std::span<const uint8_t> data,
                                                base::Duration duration) {
  std::shared_ptr<rtp::Packetizer> p;
  double rate = 0;
  {
    std::shared_lock lock(rtpTrack->mu);
    p = packetizer;
    rate = clockRate;
  }
  if (!p) return {};
  uint32_t samples = 0;
  {
    // Whole clock ticks per sample, carrying the fraction to the next one.
    std::lock_guard lock(mu);
    const double exact = double(duration.count()) / 1e9 * rate + remainder;
    samples = uint32_t(std::floor(exact));
    remainder = exact - samples;
  }
  std::vector<base::Error> errs;
  for (auto& packet : p->Packetize(data, samples)) {
    if (auto err = rtpTrack->writeRTP(packet)) errs.push_back(err);
  }
  return base::Join(std::move(errs));
}

}  // namespace vantrel::webrtc
