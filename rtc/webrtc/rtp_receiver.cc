#include "rtc/webrtc/rtp_receiver.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/clock.h"
#include "base/io.h"
#include "base/task.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/fmtp/fmtp.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/rtp_transceiver.h"
#include "rtc/webrtc/srtp.h"

namespace vantrel::webrtc {

// ---- buffers ----

std::vector<uint8_t> rtxBufferPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      std::vector<uint8_t> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(size_);
}

void rtxBufferPool::Put(std::vector<uint8_t> b) {
  if (b.capacity() < size_) return;
  b.resize(size_);
  std::lock_guard lk(mu_);
  // A pool that only ever refills what was taken keeps at most the queue's worth and the
  // buffer each reader holds; anything past that is freed.
  if (free_.size() < 4 * kRepairQueueSize) free_.push_back(std::move(b));
}

void rtxPacketWithAttributes::release() {
  if (buf.empty()) return;
  if (pool) pool->Put(std::move(buf));
  buf = {};
  size = 0;
}

// ---- RTX unwrapping ----

std::optional<size_t> unwrapRTX(std::span<uint8_t> b, size_t n, webrtc::PayloadType pt,
                                webrtc::SSRC ssrc, interceptor::Attributes& a) {
  if (n < 12 || n > b.size()) return std::nullopt;
  // In a size_t: an extension of up to 65,535 words would wrap a 16-bit length to a small one.
  size_t headerLength = 12 + 4 * size_t{b[0] & 0x0Fu};
  if ((b[0] & 0x10) != 0) {
    if (headerLength + 4 > n) return std::nullopt;
    const size_t extLen = (size_t{b[headerLength + 2]} << 8) | b[headerLength + 3];
    headerLength += 4 + 4 * extLen;
  }
  const size_t padding = (b[0] & 0x20) != 0 ? b[n - 1] : 0;
  // Fewer than two bytes left for the original sequence number, or a header and padding that
  // claim more than was read: not a packet that can be unwrapped.
  if (headerLength + padding + 2 > n) return std::nullopt;

  a["rtx_payload_type"] = std::to_string(b[1] & 0x7F);
  a["rtx_sequence_number"] = std::to_string((b[2] << 8) | b[3]);
  a["rtx_ssrc"] = std::to_string((uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) |
                                 (uint32_t{b[10]} << 8) | uint32_t{b[11]});

  b[1] = static_cast<uint8_t>((b[1] & 0x80) | (pt & 0x7F));
  b[2] = b[headerLength];
  b[3] = b[headerLength + 1];
  b[8] = static_cast<uint8_t>(ssrc >> 24);
  b[9] = static_cast<uint8_t>(ssrc >> 16);
  b[10] = static_cast<uint8_t>(ssrc >> 8);
  b[11] = static_cast<uint8_t>(ssrc);
  std::memmove(b.data() + headerLength, b.data() + headerLength + 2, n - headerLength - 2);
  return n - 2;
}

namespace {

// The payload type of the stream that an RTX payload type repairs: the "apt" parameter of the
// receiver's codec with that payload type, 0 when there is none.
webrtc::PayloadType repairedPayloadType(const RTPReceiver& r, uint8_t rtxPayloadType) {
  for (const RTPCodecParameters& c : r.getParameters().Codecs) {
    if (c.PayloadType != rtxPayloadType) continue;
    auto apt = fmtp::Parse(c.MimeType, c.ClockRate, c.Channels, c.SDPFmtpLine).Parameter("apt");
    unsigned value = 0;
    if (!apt) return 0;
    auto [end, ec] = std::from_chars(apt->data(), apt->data() + apt->size(), value);
    if (ec != std::errc() || end != apt->data() + apt->size() || value > 127) return 0;
    return static_cast<webrtc::PayloadType>(value);
  }
  return 0;
}

// The repair reader of one attached RTX stream: unwraps each packet into one of the track's own
// stream and queues it for Read; a full queue drops the fresh packet.
void runRepairReader(std::shared_ptr<trackStreams> ts, std::shared_ptr<rtxBufferPool> pool,
                     std::shared_ptr<base::Signal> closed) {
  const std::shared_ptr<interceptor::RTPReader> reader = ts->repairInterceptor;
  const std::shared_ptr<base::Chan<rtxPacketWithAttributes>> queue = ts->repairStreamChannel;
  const std::shared_ptr<TrackRemote> track = ts->track;
  while (true) {
    std::vector<uint8_t> b = pool->Get();
    interceptor::Attributes attrs;
    auto n = reader->Read(b, attrs);
    if (!n) {
      pool->Put(std::move(b));
      return;
    }
    // Until the track has read a packet of its own it knows no payload type; a retransmission
    // can come first (a browser probes with copies of what it just sent), and takes the one
    // its codec's "apt" names rather than 0.
    webrtc::PayloadType pt = track->PayloadType();
    if (pt == 0 && *n >= 2) {
      if (auto r = track->Receiver()) pt = repairedPayloadType(*r, b[1] & 0x7F);
    }
    auto unwrapped = unwrapRTX(b, *n, pt, track->SSRC(), attrs);
    if (!unwrapped) {
      pool->Put(std::move(b));
      continue;
    }
    if (closed->Raised()) {
      pool->Put(std::move(b));
      return;
    }
    rtxPacketWithAttributes p{std::move(b), *unwrapped, std::move(attrs), pool};
    if (!queue->TrySend(std::move(p))) {
      // TrySend drops the value when the queue is full; the buffer is simply freed.
      continue;
    }
  }
}

}  // namespace

// ---- TrackRemote ----

TrackRemote::TrackRemote(RTPCodecType kind, webrtc::SSRC ssrc, webrtc::SSRC rtxSsrc,
                         std::string rid, const std::shared_ptr<RTPReceiver>& receiver)
    : kind(kind), ssrc(ssrc), rtxSsrc(rtxSsrc), rid(std::move(rid)), receiver(receiver) {}

std::string TrackRemote::ID() const {
  std::shared_lock lk(mu);
  return id;
}
std::string TrackRemote::StreamID() const {
  std::shared_lock lk(mu);
  return streamID;
}
std::string TrackRemote::RID() const { return rid; }
webrtc::PayloadType TrackRemote::PayloadType() const {
  std::shared_lock lk(mu);
  return payloadType;
}
RTPCodecType TrackRemote::Kind() const {
  std::shared_lock lk(mu);
  return kind;
}
webrtc::SSRC TrackRemote::SSRC() const {
  std::shared_lock lk(mu);
  return ssrc;
}
webrtc::SSRC TrackRemote::rtxSSRC() const {
  std::shared_lock lk(mu);
  return rtxSsrc;
}
RTPCodecParameters TrackRemote::Codec() const {
  std::shared_lock lk(mu);
  return codec;
}
RTPParameters TrackRemote::Params() const {
  std::shared_lock lk(mu);
  return params;
}

void TrackRemote::setIDs(std::string newID, std::string newStreamID) {
  std::unique_lock lk(mu);
  id = std::move(newID);
  streamID = std::move(newStreamID);
}

void TrackRemote::setRtxSSRC(webrtc::SSRC s) {
  std::unique_lock lk(mu);
  rtxSsrc = s;
}

void TrackRemote::bindForRid(RTPCodecType k, const RTPParameters& p, webrtc::SSRC s,
                             std::vector<peekedPacket> peeked) {
  std::unique_lock lk(mu);
  kind = k;
  codec = p.Codecs.empty() ? RTPCodecParameters{} : p.Codecs.front();
  params = p;
  ssrc = s;
  peekedPackets.assign(std::make_move_iterator(peeked.begin()),
                       std::make_move_iterator(peeked.end()));
}

void TrackRemote::addAudioPlayoutStatsProvider(std::shared_ptr<AudioPlayoutStatsProvider> p) {
  std::unique_lock lk(mu);
  audioPlayoutStatsProviders.push_back(std::move(p));
}

base::Result<size_t> TrackRemote::Read(std::span<uint8_t> b, interceptor::Attributes& a) {
  std::optional<peekedPacket> peeked;
  {
    std::unique_lock lk(mu);
    if (!peekedPackets.empty()) {
      peeked = std::move(peekedPackets.front());
      peekedPackets.pop_front();
    }
  }
  std::shared_ptr<RTPReceiver> r = receiver.lock();
  if (!r || r->stopped()) return base::Fail(base::kEOF);

  if (peeked) {
    const size_t n = std::min(b.size(), peeked->payload.size());
    std::copy_n(peeked->payload.begin(), n, b.begin());
    a = std::move(peeked->attributes);
    if (base::Error err = checkAndUpdateTrack(b.first(n))) return base::Fail(err);
    return n;
  }
  if (auto rtx = r->readRTX(*this)) {
    const size_t n = std::min(b.size(), rtx->size);
    std::copy_n(rtx->buf.begin(), n, b.begin());
    a = std::move(rtx->attributes);
    rtx->release();
    // A retransmission read first (by the peek before the track is announced) still sets the
    // track's codec.
    if (PayloadType() == 0) {
      if (base::Error err = checkAndUpdateTrack(b.first(n))) return base::Fail(err);
    }
    return n;
  }
  auto n = r->readRTP(b, *this, a);
  if (!n) return n;
  if (base::Error err = checkAndUpdateTrack(b.first(*n))) return base::Fail(err);
  return n;
}

base::Result<rtp::Packet> TrackRemote::ReadRTP(interceptor::Attributes& a) {
  std::shared_ptr<RTPReceiver> r = receiver.lock();
  std::vector<uint8_t> b(r ? r->api().settingEngine.getReceiveMTU()
                           : SettingEngine::kDefaultReceiveMTU);
  auto n = Read(b, a);
  if (!n) return base::Fail(n.error());
  rtp::Packet p;
  if (base::Error err = p.Unmarshal(std::span<const uint8_t>(b).first(*n))) return base::Fail(err);
  return p;
}

base::Error TrackRemote::SetReadDeadline(base::Time t) {
  std::shared_ptr<RTPReceiver> r = receiver.lock();
  if (!r) return base::kEOF;
  return r->setRTPReadDeadline(t, *this);
}

base::Result<size_t> TrackRemote::peek(std::span<uint8_t> b, interceptor::Attributes& a) {
  auto n = Read(b, a);
  if (!n) return n;
  std::unique_lock lk(mu);
  peekedPackets.push_back(peekedPacket{std::vector<uint8_t>(b.begin(), b.begin() + *n), a});
  return n;
}

base::Error TrackRemote::checkAndUpdateTrack(std::span<const uint8_t> b) {
  if (b.size() < 2) return errRTPTooShort;
  const webrtc::PayloadType pt = b[1] & 0x7F;
  {
    std::shared_lock lk(mu);
    if (pt == payloadType && !params.Codecs.empty()) return {};
  }
  std::shared_ptr<RTPReceiver> r = receiver.lock();
  if (!r) return base::kEOF;
  std::unique_lock lk(mu);
  auto p = r->api().mediaEngine->getRTPParametersByPayloadType(pt);
  if (!p) return p.error();
  kind = r->Kind();
  payloadType = pt;
  codec = p->Codecs.empty() ? RTPCodecParameters{} : p->Codecs.front();
  params = std::move(*p);
  return {};
}

std::vector<AudioPlayoutStats> TrackRemote::pullAudioPlayoutStats(base::Time now) {
  std::vector<std::shared_ptr<AudioPlayoutStatsProvider>> providers;
  webrtc::SSRC s;
  {
    std::shared_lock lk(mu);
    providers = audioPlayoutStatsProviders;
    s = ssrc;
  }
  std::vector<AudioPlayoutStats> out;
  for (const auto& p : providers) {
    std::optional<AudioPlayoutStats> snap = p->Snapshot(now);
    if (!snap) continue;
    if (snap->ID.empty()) snap->ID = "media-playout-" + std::to_string(s);
    if (snap->Type.empty()) snap->Type = "media-playout";
    if (snap->Kind.empty()) snap->Kind = "audio";
    if (snap->Timestamp == 0) snap->Timestamp = statsTimestampFrom(now);
    out.push_back(std::move(*snap));
  }
  return out;
}

// ---- RTPReceiver ----

RTPReceiver::RTPReceiver(RTPCodecType kind, std::shared_ptr<DTLSTransport> transport,
                         std::shared_ptr<const API> api)
    : kind_(kind),
      transport_(std::move(transport)),
      api_(std::move(api)),
      rtxPool_(std::make_shared<rtxBufferPool>(api_->settingEngine.getReceiveMTU())),
      log_(api_->settingEngine.LoggerFactory
               ? api_->settingEngine.LoggerFactory->NewLogger("RTPReceiver")
               : base::Logger()) {}

RTPReceiver::~RTPReceiver() {
  // The repair readers hold only their streams; a receiver dropped without Stop still ends them.
  if (!closedChan_->Raised()) (void)Stop();
}

std::shared_ptr<TrackRemote> RTPReceiver::Track() const {
  std::shared_lock lk(mu_);
  if (tracks_.size() != 1) return nullptr;
  return tracks_.front()->track;
}

std::vector<std::shared_ptr<TrackRemote>> RTPReceiver::Tracks() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<TrackRemote>> out;
  out.reserve(tracks_.size());
  for (const auto& t : tracks_) out.push_back(t->track);
  return out;
}

RTPParameters RTPReceiver::getParameters() const {
  std::shared_ptr<RTPTransceiver> t = transceiver();
  return parametersWith(t);
}

RTPParameters RTPReceiver::parametersWith(const std::shared_ptr<RTPTransceiver>& t) const {
  // Never destroyed: a peer connection's operations may still run while the process exits.
  static const std::vector<RTPTransceiverDirection>& kRecvOnly =
      *new std::vector<RTPTransceiverDirection>{RTPTransceiverDirection::kRecvonly};
  RTPParameters out = api_->mediaEngine->getRTPParametersByKind(kind_, kRecvOnly);
  if (t) out.Codecs = t->getCodecs();
  return out;
}

base::Error RTPReceiver::Receive(const RTPReceiveParameters& parameters) {
  configureReceive(parameters);
  return startReceive(parameters);
}

void RTPReceiver::configureReceive(const RTPReceiveParameters& parameters) {
  std::unique_lock lk(mu_);
  for (const RTPDecodingParameters& e : parameters.Encodings) {
    auto ts = std::make_shared<trackStreams>();
    ts->track = std::make_shared<TrackRemote>(kind_, e.ssrc, e.rtxSsrc.value_or(0), e.RID,
                                              shared_from_this());
    tracks_.push_back(std::move(ts));
  }
}

base::Error RTPReceiver::startReceive(const RTPReceiveParameters& parameters) {
  std::unique_lock lk(mu_);
  if (received_->Raised()) return errRTPReceiverReceiveAlreadyCalled;
  const RTPParameters params = parametersWith(transceiver_.lock());
  RTPCodecCapability codec;
  if (!params.Codecs.empty()) codec = params.Codecs.front();

  for (const RTPDecodingParameters& e : parameters.Encodings) {
    if (!e.RID.empty()) continue;
    std::shared_ptr<trackStreams> ts;
    for (const auto& t : tracks_) {
      if (t->track->SSRC() == e.ssrc) {
        ts = t;
        break;
      }
    }
    if (!ts) return base::Errorf("%w: %d", errRTPReceiverWithSSRCTrackStreamNotFound, e.ssrc);

    ts->streamInfo = createStreamInfo("", e.ssrc, 0, 0, 0, 0, 0, codec, params.HeaderExtensions);
    auto streams = transport_->streamsForSSRC(e.ssrc, *ts->streamInfo);
    if (!streams) return streams.error();
    ts->rtpReadStream = streams->rtpReadStream;
    ts->rtpInterceptor = streams->rtpInterceptor;
    ts->rtcpReadStream = streams->rtcpReadStream;
    ts->rtcpInterceptor = streams->rtcpInterceptor;

    const SSRC rtx = e.rtxSsrc.value_or(0);
    if (rtx != 0) {
      RTPCodecCapability rtxCodec = codec;
      rtxCodec.MimeType = "video/rtx";
      rtxCodec.RTCPFeedback.clear();
      const interceptor::StreamInfo info =
          createStreamInfo("", rtx, 0, 0, 0, 0, 0, rtxCodec, params.HeaderExtensions);
      auto repair = transport_->streamsForSSRC(rtx, info);
      if (!repair) return repair.error();
      if (base::Error err =
              receiveForRtxLocked(rtx, "", info, repair->rtpReadStream, repair->rtpInterceptor,
                                  repair->rtcpReadStream, repair->rtcpInterceptor)) {
        return err;
      }
    }
  }
  received_->Raise();
  return {};
}

base::Result<std::shared_ptr<TrackRemote>> RTPReceiver::receiveForRid(
    const std::string& rid, const RTPParameters& params, const interceptor::StreamInfo& info,
    std::shared_ptr<srtp::ReadStream> rtpReadStream,
    std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
    std::shared_ptr<srtp::ReadStream> rtcpReadStream,
    std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor, std::vector<peekedPacket> peeked) {
  std::unique_lock lk(mu_);
  if (closed_.load()) return base::Fail(base::kEOF);
  for (const auto& ts : tracks_) {
    if (ts->track->RID() != rid) continue;
    ts->track->bindForRid(kind_, params, info.SSRC, std::move(peeked));
    ts->streamInfo = info;
    ts->rtpReadStream = std::move(rtpReadStream);
    ts->rtpInterceptor = std::move(rtpInterceptor);
    ts->rtcpReadStream = std::move(rtcpReadStream);
    ts->rtcpInterceptor = std::move(rtcpInterceptor);
    return ts->track;
  }
  return base::Fail(base::Errorf("%w: %s", errRTPReceiverForRIDTrackStreamNotFound, rid));
}

base::Error RTPReceiver::receiveForRtx(webrtc::SSRC ssrc, const std::string& rsid,
                                       const interceptor::StreamInfo& info,
                                       std::shared_ptr<srtp::ReadStream> rtpReadStream,
                                       std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
                                       std::shared_ptr<srtp::ReadStream> rtcpReadStream,
                                       std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor) {
  std::unique_lock lk(mu_);
  return receiveForRtxLocked(ssrc, rsid, info, std::move(rtpReadStream), std::move(rtpInterceptor),
                             std::move(rtcpReadStream), std::move(rtcpInterceptor));
}

base::Error RTPReceiver::receiveForRtxLocked(
    webrtc::SSRC ssrc, const std::string& rsid, const interceptor::StreamInfo& info,
    std::shared_ptr<srtp::ReadStream> rtpReadStream,
    std::shared_ptr<interceptor::RTPReader> rtpInterceptor,
    std::shared_ptr<srtp::ReadStream> rtcpReadStream,
    std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor) {
  if (closed_.load()) return base::kEOF;
  std::shared_ptr<trackStreams> ts;
  if (ssrc != 0 && tracks_.size() == 1) {
    ts = tracks_.front();
    // A track that learns of its repair stream only now must know it, or its unwrapped
    // packets would never be handed out.
    if (ts->track->rtxSSRC() == 0) ts->track->setRtxSSRC(info.SSRC);
  } else {
    for (const auto& t : tracks_) {
      if (t->track->RID() == rsid) {
        ts = t;
        if (t->track->rtxSSRC() == 0) t->track->setRtxSSRC(info.SSRC);
        break;
      }
    }
  }
  if (!ts) {
    return base::Errorf("%w: ssrc(%d) rsid(%s)", errRTPReceiverForRIDTrackStreamNotFound, ssrc,
                        rsid);
  }
  ts->repairStreamInfo = info;
  ts->repairReadStream = std::move(rtpReadStream);
  ts->repairInterceptor = std::move(rtpInterceptor);
  ts->repairRtcpReadStream = std::move(rtcpReadStream);
  ts->repairRtcpInterceptor = std::move(rtcpInterceptor);
  ts->repairStreamChannel = base::MakeChan<rtxPacketWithAttributes>(kRepairQueueSize);
  base::Go("rtp receiver repair reader",
           [ts, pool = rtxPool_, closed = closedChan_] { runRepairReader(ts, pool, closed); });
  return {};
}

base::Error RTPReceiver::Stop() {
  std::unique_lock lk(mu_);
  if (closedChan_->Raised()) return {};
  std::vector<base::Error> errs;
  // Every bound stream is closed, also those of a start that failed part-way (the receiver
  // never started then, and nothing else would close them).
  for (const auto& ts : tracks_) {
    for (const auto* s : {&ts->rtcpReadStream, &ts->rtpReadStream, &ts->repairReadStream,
                          &ts->repairRtcpReadStream}) {
      if (*s) {
        if (base::Error err = (*s)->Close()) errs.push_back(err);
      }
    }
    // Only the bindings that are still this receiver's: another may have taken an SSRC since.
    if (transport_ && ts->streamInfo) transport_->unbindStream(*ts->streamInfo, ts->rtpInterceptor);
    if (transport_ && ts->repairStreamInfo) {
      transport_->unbindStream(*ts->repairStreamInfo, ts->repairInterceptor);
    }
  }
  closedChan_->Raise();
  closed_.store(true);
  // Packets still queued go back to the pool; the queue takes no more.
  for (const auto& ts : tracks_) {
    if (!ts->repairStreamChannel) continue;
    ts->repairStreamChannel->Close();
    while (auto p = ts->repairStreamChannel->TryRecv()) p->release();
  }
  return base::Join(errs);
}

std::shared_ptr<trackStreams> RTPReceiver::streamsOf(const TrackRemote& track) const {
  std::shared_lock lk(mu_);
  for (const auto& ts : tracks_) {
    if (ts->track.get() == &track) return ts;
  }
  return nullptr;
}

base::Result<size_t> RTPReceiver::readRTP(std::span<uint8_t> b, const TrackRemote& track,
                                          interceptor::Attributes& a) {
  base::Select({base::OnSignal(*received_), base::OnSignal(*closedChan_)});
  if (closedChan_->Raised()) return base::Fail(base::kEOF);
  std::shared_ptr<trackStreams> ts = streamsOf(track);
  std::shared_ptr<interceptor::RTPReader> reader;
  if (ts) {
    std::shared_lock lk(mu_);
    reader = ts->rtpInterceptor;
  }
  if (!reader) {
    return base::Fail(
        base::Errorf("%w: %d", errRTPReceiverWithSSRCTrackStreamNotFound, track.SSRC()));
  }
  return reader->Read(b, a);
}

std::optional<rtxPacketWithAttributes> RTPReceiver::readRTX(const TrackRemote& track) {
  if (track.rtxSSRC() == 0 || closed_.load() || !received_->Raised()) return std::nullopt;
  std::shared_ptr<base::Chan<rtxPacketWithAttributes>> queue;
  if (std::shared_ptr<trackStreams> ts = streamsOf(track)) {
    std::shared_lock lk(mu_);
    queue = ts->repairStreamChannel;
  }
  if (!queue) return std::nullopt;
  return queue->TryRecv();
}

base::Error RTPReceiver::setRTPReadDeadline(base::Time t, const TrackRemote& track) {
  std::shared_ptr<trackStreams> ts = streamsOf(track);
  std::shared_ptr<srtp::ReadStream> s;
  if (ts) {
    std::shared_lock lk(mu_);
    s = ts->rtpReadStream;
  }
  if (!ts) return base::Errorf("%w: %d", errRTPReceiverWithSSRCTrackStreamNotFound, track.SSRC());
  // A rid track whose stream is not bound yet has nothing to set.
  if (s) s->SetReadDeadline(t);
  return {};
}

base::Error RTPReceiver::SetReadDeadline(base::Time t) {
  std::shared_lock lk(mu_);
  // Without a track, or before the first track's streams are bound, there is nothing to set.
  if (tracks_.empty() || !tracks_.front()->rtcpReadStream) return {};
  tracks_.front()->rtcpReadStream->SetReadDeadline(t);
  return {};
}

uint32_t inboundPacketsReceived(uint64_t v, const base::Logger& log) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    log.Warnf("Inbound PacketsReceived exceeds uint32 and will wrap: %d", v);
  }
  return static_cast<uint32_t>(v);
}

int32_t inboundPacketsLost(int64_t v, const base::Logger& log) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    log.Warnf("Inbound PacketsLost exceeds int32 range and will wrap: %d", v);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

void RTPReceiver::collectStats(const std::shared_ptr<statsReportCollector>& collector,
                               const std::shared_ptr<interceptor::StatsGetter>& getter) {
  if (!getter) return;
  std::unique_lock lk(mu_);
  std::string mid;
  if (auto t = transceiver_.lock()) mid = t->Mid();
  const base::Time now = base::RealClock().Now();
  const StatsTimestamp ts = statsTimestampFrom(now);
  for (const auto& s : tracks_) {
    const std::shared_ptr<TrackRemote>& track = s->track;
    collector->Collecting();
    auto in = std::make_shared<InboundRTPStreamStats>();
    in->Type = "inbound-rtp";
    in->TransportID = "iceTransport";
    in->ID = "inbound-rtp-" + std::to_string(track->SSRC());
    in->Mid = mid;
    in->Rid = track->RID();
    in->Timestamp = ts;
    in->SSRC = track->SSRC();
    in->Kind = std::string(String(kind_));
    in->CodecID = track->Codec().statsID;
    if (auto got = getter->Get(track->SSRC())) {
      in->PacketsReceived = inboundPacketsReceived(got->PacketsReceived, log_);
      in->BytesReceived = got->BytesReceived;
      in->NACKCount = static_cast<uint32_t>(got->NACKsSent);
    }
    collector->Collect(in->ID, in);
    if (kind_ == RTPCodecType::kAudio) {
      for (AudioPlayoutStats& p : track->pullAudioPlayoutStats(now)) {
        collector->Collecting();
        const std::string id = p.ID;
        collector->Collect(id, std::make_shared<AudioPlayoutStats>(std::move(p)));
      }
    }
  }
}

void RTPReceiver::setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t) {
  std::unique_lock lk(mu_);
  transceiver_ = t;
}

std::shared_ptr<RTPTransceiver> RTPReceiver::transceiver() const {
  std::shared_lock lk(mu_);
  return transceiver_.lock();
}

base::Result<std::shared_ptr<RTPReceiver>> API::NewRTPReceiver(
    RTPCodecType kind, std::shared_ptr<DTLSTransport> transport) const {
  if (!transport) return base::Fail(errRTPReceiverDTLSTransportNil);
  return std::make_shared<RTPReceiver>(kind, std::move(transport), shared_from_this());
}

}  // namespace vantrel::webrtc
