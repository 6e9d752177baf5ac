#include "rtc/webrtc/rtp_sender.h"

#include "base/random.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/rtp_transceiver.h"
#include "rtc/webrtc/srtp_writer_future.h"
#include "rtc/webrtc/util/util.h"

namespace vantrel::webrtc {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n letters from a cryptographic source, each drawn without bias.
base::Result<std::string> CryptoRandomLetters(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    uint8_t buf[64];
    if (base::Error err = base::CryptoRandom(buf)) return base::Fail(err);
    for (uint8_t b : buf) {
      // 52 * 4 = 208: bytes at or above it would favour the first letters.
      if (b >= 208) continue;
      out.push_back(kLetters[b % 52]);
      if (out.size() == n) break;
    }
  }
  return out;
}

// Never destroyed: a peer connection's operations may still run while the process exits.
const std::vector<RTPTransceiverDirection>& kSendOnly =
    *new std::vector<RTPTransceiverDirection>{RTPTransceiverDirection::kSendonly};

}  // namespace

RTPSender::RTPSender(Key, std::string id_, std::shared_ptr<DTLSTransport> transport_,
                     std::shared_ptr<const API> api_, RTPCodecType kind_)
    : transport(std::move(transport_)), kind(kind_), api(std::move(api_)), id(std::move(id_)) {}

base::Result<std::shared_ptr<RTPSender>> API::NewRTPSender(
    std::shared_ptr<TrackLocal> track, std::shared_ptr<DTLSTransport> transport) const {
  if (!track) return base::Fail(errRTPSenderTrackNil);
  if (!transport) return base::Fail(errRTPSenderDTLSTransportNil);
  auto id = CryptoRandomLetters(32);
  if (!id) return base::Fail(id.error());
  auto s = std::make_shared<RTPSender>(RTPSender::Key(), std::move(*id), std::move(transport),
                                       shared_from_this(), track->Kind());
  s->addEncoding(std::move(track));
  return s;
}

void RTPSender::addEncoding(std::shared_ptr<TrackLocal> track) {
  auto e = std::make_shared<trackEncoding>();
  e->track = std::move(track);
  e->ssrc = util::RandUint32();
  if (api->mediaEngine->isRTXEnabled(kind, kSendOnly)) e->ssrcRTX = util::RandUint32();
  if (api->mediaEngine->isFECEnabled(kind, kSendOnly)) e->ssrcFEC = util::RandUint32();
  trackEncodings.push_back(std::move(e));
}

void RTPSender::overrideSSRC(webrtc::SSRC ssrc) {
  std::unique_lock lk(mu);
  if (trackEncodings.size() == 1) trackEncodings.front()->ssrc = ssrc;
}

void RTPSender::configureRTXAndFEC() {
  std::unique_lock lk(mu);
  const bool rtx = api->mediaEngine->isRTXEnabled(kind, kSendOnly);
  const bool fec = api->mediaEngine->isFECEnabled(kind, kSendOnly);
  for (auto& e : trackEncodings) {
    if (!rtx) e->ssrcRTX = 0;
    if (!fec) e->ssrcFEC = 0;
  }
}

bool RTPSender::isNegotiated() const {
  std::shared_lock lk(mu);
  return negotiated;
}

void RTPSender::setNegotiated() {
  std::unique_lock lk(mu);
  negotiated = true;
}

void RTPSender::setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t) {
  std::unique_lock lk(mu);
  rtpTransceiver = t;
}

std::shared_ptr<RTPTransceiver> RTPSender::transceiver() const {
  std::shared_lock lk(mu);
  return rtpTransceiver.lock();
}

std::shared_ptr<TrackLocal> RTPSender::Track() const {
  std::shared_lock lk(mu);
  if (trackEncodings.empty()) return nullptr;
  return trackEncodings.front()->track;
}

std::shared_ptr<interceptor::RTCPReader> RTPSender::rtcpReader() const {
  std::shared_lock lk(mu);
  if (trackEncodings.empty()) return nullptr;
  return trackEncodings.front()->rtcpInterceptor;
}

RTPSendParameters RTPSender::GetParameters() const {
  std::shared_lock lk(mu);
  RTPSendParameters out;
  for (const auto& e : trackEncodings) {
    RTPEncodingParameters p;
    if (e->track) p.RID = e->track->RID();
    p.SSRC = e->ssrc;
    p.RTX.SSRC = e->ssrcRTX;
    p.FEC.SSRC = e->ssrcFEC;
    p.PayloadType = payloadType;
    out.Encodings.push_back(std::move(p));
  }
  out.HeaderExtensions = api->mediaEngine->getRTPParametersByKind(kind, kSendOnly).HeaderExtensions;
  if (auto t = rtpTransceiver.lock()) {
    out.Codecs = t->getCodecs();
  } else {
    out.Codecs = api->mediaEngine->getCodecsByKind(kind);
  }
  return out;
}

base::Error RTPSender::Send(const RTPSendParameters& parameters) {
  std::unique_lock lk(mu);
  if (sendCalled->Raised()) return errRTPSenderSendAlreadyCalled;
  if (trackEncodings.empty() || !trackEncodings.front()->track) return errRTPSenderTrackRemoved;
  for (size_t i = 0; i < trackEncodings.size(); ++i) {
    trackEncoding& e = *trackEncodings[i];
    // A caller passing fewer encodings than the sender has leaves the rest unsent rather than
    // reading past the list.
    if (i >= parameters.Encodings.size()) break;
    const RTPEncodingParameters& ep = parameters.Encodings[i];
    auto future = std::make_shared<srtpWriterFuture>(ep.SSRC, transport, stopCalled);
    auto writeStream = std::make_shared<interceptorToTrackLocalWriter>();
    RTPParameters rtpParams = api->mediaEngine->getRTPParametersByKind(e.track->Kind(), kSendOnly);

    e.srtpStream = future;
    e.ssrc = ep.SSRC;
    e.ssrcRTX = ep.RTX.SSRC;
    e.ssrcFEC = ep.FEC.SSRC;
    e.rtcpInterceptor =
        api->interceptor->BindRTCPReader(std::make_shared<interceptor::RTCPReaderFunc>(
            [future](std::span<uint8_t> b, interceptor::Attributes&) { return future->Read(b); }));

    auto ctx = std::make_shared<baseTrackLocalContext>();
    ctx->id = id;
    ctx->params = rtpParams;
    ctx->ssrc = e.ssrc;
    ctx->ssrcRTX = e.ssrcRTX;
    ctx->ssrcFEC = e.ssrcFEC;
    ctx->writeStream = writeStream;
    ctx->rtcpInterceptor = e.rtcpInterceptor;
    e.context = ctx;

    auto codec = e.track->Bind(*ctx);
    if (!codec) return codec.error();
    ctx->params.Codecs = {*codec};

    e.streamInfo = createStreamInfo(id, e.ssrc, e.ssrcRTX, e.ssrcFEC, codec->PayloadType,
                                    findRTXPayloadType(codec->PayloadType, rtpParams.Codecs),
                                    findFECPayloadType(rtpParams.Codecs),
                                    static_cast<const RTPCodecCapability&>(*codec),
                                    parameters.HeaderExtensions);
    auto writer = api->interceptor->BindLocalStream(
        *e.streamInfo,
        std::make_shared<interceptor::RTPWriterFunc>(
            [future](const rtp::Header& h, std::span<const uint8_t> payload,
                     interceptor::Attributes&) { return future->WriteRTP(h, payload); }));
    writeStream->store(std::move(writer));
  }
  sendCalled->Raise();
  return {};
}

base::Error RTPSender::ReplaceTrack(std::shared_ptr<TrackLocal> track) {
  std::unique_lock lk(mu);
  return replaceTrackLocked(track);
}

base::Error RTPSender::replaceTrackLocked(const std::shared_ptr<TrackLocal>& track) {
  if (track && track->Kind() != kind) return ErrRTPSenderNewTrackHasIncorrectKind;
  if (track && trackEncodings.size() > 1) return ErrRTPSenderNewTrackHasIncorrectEnvelope;
  const bool sent = sendCalled->Raised();
  std::shared_ptr<TrackLocal> replacedTrack;
  std::shared_ptr<baseTrackLocalContext> replacedContext;
  for (auto& e : trackEncodings) {
    replacedTrack = e->track;
    replacedContext = e->context;
    if (sent && e->track && e->context) {
      if (base::Error err = e->track->Unbind(*e->context)) return err;
    }
    if (!sent || !track) e->track = track;
  }
  if (!sent || !track) return {};

  auto ctx = std::make_shared<baseTrackLocalContext>();
  ctx->id = replacedContext->id;
  ctx->params = api->mediaEngine->getRTPParametersByKind(track->Kind(), kSendOnly);
  ctx->ssrc = replacedContext->ssrc;
  ctx->ssrcRTX = replacedContext->ssrcRTX;
  ctx->ssrcFEC = replacedContext->ssrcFEC;
  ctx->writeStream = replacedContext->writeStream;
  ctx->rtcpInterceptor = replacedContext->rtcpInterceptor;
  auto codec = track->Bind(*ctx);
  if (!codec) {
    if (replacedTrack) {
      if (auto rebound = replacedTrack->Bind(*replacedContext); !rebound) return rebound.error();
    }
    return codec.error();
  }
  if (codec->PayloadType != payloadType) replacedContext->params.Codecs = {*codec};
  trackEncodings.front()->track = track;
  return {};
}

base::Error RTPSender::Stop() {
  {
    std::unique_lock lk(mu);
    if (!stopCalled->Raise()) return {};
  }
  if (!sendCalled->Raised()) return {};
  if (base::Error err = ReplaceTrack(nullptr)) return err;
  std::vector<std::shared_ptr<trackEncoding>> encodings;
  {
    std::shared_lock lk(mu);
    encodings = trackEncodings;
  }
  std::vector<base::Error> errs;
  for (const auto& e : encodings) {
    if (e->streamInfo) api->interceptor->UnbindLocalStream(*e->streamInfo);
    if (e->srtpStream) errs.push_back(e->srtpStream->Close());
  }
  return util::FlattenErrs(errs);
}

base::Error RTPSender::SetReadDeadline(base::Time t) {
  std::shared_ptr<srtpWriterFuture> f;
  {
    std::shared_lock lk(mu);
    if (!trackEncodings.empty()) f = trackEncodings.front()->srtpStream;
  }
  if (!f) return errRTPSenderSendNotCalled;
  return f->SetReadDeadline(t);
}

}  // namespace vantrel::webrtc
