// Streams no description declared. The SRTP session offers each source nobody opened; the peer
// connection identifies it: a declared SSRC is left to its receiver, a lone media section takes
// it as a new transceiver's track, a simulcast stream is named by its mid and rid header
// extensions, SSRC 0 is a bandwidth probe that is read and dropped. RTCP of unknown sources is
// held open so that it is not offered again and again, a bounded number at a time.
#include "rtc/webrtc/undeclared_media.h"

#include <deque>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/rtp_receiver.h"

namespace vantrel::webrtc {

void PeerConnection::undeclaredMediaProcessor() {
  // The tasks hold the connection only while they handle a stream, so that one waiting for
  // streams does not keep a dropped connection alive.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  base::Go("undeclared rtp", [weak, dtls = dtlsTransport, log = log] {
    undeclaredRTPMediaProcessor(weak, dtls, log);
  });
  base::Go("undeclared rtcp",
           [dtls = dtlsTransport, log = log] { undeclaredRTCPMediaProcessor(dtls, log); });
}

void PeerConnection::undeclaredRTPMediaProcessor(const std::weak_ptr<PeerConnection>& weak,
                                                 const std::shared_ptr<DTLSTransport>& dtls,
                                                 const base::Logger& log) {
  auto srtpSession = dtls->getSRTPSession();
  if (!srtpSession) {
    log.Warnf("undeclaredMediaProcessor failed to open SrtpSession: %v", srtpSession.error());
    return;
  }
  auto srtcpSession = dtls->getSRTCPSession();
  if (!srtcpSession) {
    log.Warnf("undeclaredMediaProcessor failed to open SrtcpSession: %v", srtcpSession.error());
    return;
  }
  for (;;) {
    auto rtpStream = (*srtpSession)->AcceptStream();
    if (!rtpStream) {
      log.Warnf("Failed to accept RTP %v", rtpStream.error());
      return;
    }
    const SSRC ssrc = (*rtpStream)->SSRC();
    auto rtcpStream = (*srtcpSession)->OpenReadStream(ssrc);
    if (!rtcpStream) {
      log.Warnf("Failed to open RTCP stream for %d: %v", ssrc, rtcpStream.error());
      return;
    }
    auto self = weak.lock();
    if (!self || self->isClosed.load()) {
      if (base::Error err = (*rtpStream)->Close()) log.Warnf("Failed to close RTP stream %v", err);
      if (base::Error err = (*rtcpStream)->Close())
        log.Warnf("Failed to close RTCP stream %v", err);
      continue;
    }

    if (ssrc == 0) {
      dtls->storeSimulcastStream(*rtpStream, *rtcpStream);
      base::Go("bandwidth probe", [self] { self->handleNonMediaBandwidthProbe(); });
      continue;
    }
    if (self->simulcastRoutineCount.fetch_add(1) + 1 >= simulcastMaxProbeRoutines) {
      self->simulcastRoutineCount.fetch_sub(1);
      log.Warnf("simulcast probe limit has been reached, new SSRC has been discarded");
      // Discarded: closed rather than kept, or every source past the limit would hold two
      // streams and their buffers for the connection's life.
      (void)(*rtpStream)->Close();
      (void)(*rtcpStream)->Close();
      continue;
    }
    dtls->storeSimulcastStream(*rtpStream, *rtcpStream);
    self->simulcastProbesStarted.fetch_add(1, std::memory_order_relaxed);
    base::Go("undeclared ssrc probe", [self, stream = *rtpStream, ssrc] {
      if (base::Error err = self->handleIncomingSSRC(stream, ssrc)) {
        self->log.Errorf("Incoming unhandled RTP ssrc(%d), OnTrack will not be fired. %v", ssrc,
                         err);
      }
      self->simulcastRoutineCount.fetch_sub(1);
    });
  }
}

void PeerConnection::undeclaredRTCPMediaProcessor(const std::shared_ptr<DTLSTransport>& dtls,
                                                  const base::Logger& log) {
  auto srtcpSession = dtls->getSRTCPSession();
  if (!srtcpSession) {
    log.Warnf("undeclaredMediaProcessor failed to open SrtcpSession: %v", srtcpSession.error());
    return;
  }
  // The kept streams, oldest first. A source that a receiver opened since is its receiver's to
  // close and leaves the list; past the bound the oldest other one is closed.
  std::deque<std::shared_ptr<srtp::ReadStream>> kept;
  for (;;) {
    auto stream = (*srtcpSession)->AcceptStream();
    if (!stream) {
      log.Warnf("Failed to accept RTCP %v", stream.error());
      for (const auto& s : kept) (void)s->Close();
      return;
    }
    log.Warnf("Incoming unhandled RTCP ssrc(%d), OnTrack will not be fired", (*stream)->SSRC());
    std::erase_if(kept, [](const auto& s) { return s->opened(); });
    kept.push_back(*stream);
    if (kept.size() > undeclaredRTCPStreamLimit) {
      (void)kept.front()->Close();
      kept.pop_front();
    }
  }
}

base::Error PeerConnection::handleIncomingSSRC(const std::shared_ptr<srtp::ReadStream>& rtpStream,
                                               SSRC ssrc) {
  std::optional<SessionDescription> remote = RemoteDescription();
  if (!remote || !remote->parsed) return errPeerConnRemoteDescriptionNil;
  const sdp::SessionDescription& rd = *remote->parsed;

  for (const trackDetails& t : trackDetailsFromSDP(&log, rd)) {
    if (t.rtxSsrc == ssrc || t.fecSsrc == ssrc) return {};
    for (SSRC s : t.ssrcs) {
      if (s == ssrc) return {};
    }
  }

  // Guessing a stream's section is safe once the description that names the sections is final:
  // the peer's offer, which we answered, or its answer. Under a provisional answer the sections
  // may still change, and only the setting lets media through.
  const bool guess =
      remote->Type != SDPType::kPranswer || api->settingEngine.handleUndeclaredSSRCWithoutAnswer;
  if (guess && rd.media.size() == 1) {
    auto [handled, err] = handleUndeclaredSSRC(ssrc, rd.media.front());
    if (handled || err) return err;
  }

  const size_t mtu = api->settingEngine.getReceiveMTU();
  std::vector<uint8_t> b(mtu);
  auto n = rtpStream->Read(b);
  if (!n) return n.error();
  if (*n < 4) return errRTPTooShort;
  const PayloadType payloadType = b[1] & rtpPayloadTypeBitmask;
  auto params = api->mediaEngine->getRTPParametersByPayloadType(payloadType);
  if (!params) return params.error();

  const MediaEngine::ExtensionID mid =
      api->mediaEngine->getHeaderExtensionID(std::string(sdesMidURI));
  if (!mid.audio && !mid.video) {
    if (!guess) return errPeerConnEarlyMediaWithoutAnswer;
    if (const sdp::MediaDescription* m = findMediaSectionByPayloadType(payloadType, rd)) {
      auto [handled, err] = handleUndeclaredSSRC(ssrc, *m);
      if (handled || err) return err;
    }
    return errPeerConnSimulcastMidRTPExtensionRequired;
  }
  const MediaEngine::ExtensionID rid =
      api->mediaEngine->getHeaderExtensionID(std::string(sdesRTPStreamIDURI));
  if (!rid.audio && !rid.video) return errPeerConnSimulcastStreamIDRTPExtensionRequired;
  const MediaEngine::ExtensionID rsid =
      api->mediaEngine->getHeaderExtensionID(std::string(sdesRepairRTPStreamIDURI));

  const RTPCodecParameters& codec = params->Codecs.front();
  const interceptor::StreamInfo streamInfo =
      createStreamInfo("", ssrc, 0, 0, payloadType, 0, 0, codec, params->HeaderExtensions);
  // The peer may send on an SSRC before the description that declares it arrives (a browser
  // moving a track to new SSRCs does, from its own offer on): the stream is probed here until the
  // receiver that description makes takes it over. From then on it is the receiver's alone: the
  // probe neither reads it further, which would take the receiver's packets, nor unbinds it, which
  // would end the receiver's binding (its loss reports with it).
  auto bound = dtlsTransport->probeStreamsForSSRC(ssrc, streamInfo);
  if (!bound) return bound.error();
  if (!*bound) return {};
  const streamsForSSRCResult* streams = &**bound;
  auto ours = [&] { return dtlsTransport->boundTo(ssrc, streams->rtpInterceptor); };

  // The packet read to learn the payload type is the track's first: it is kept, with those read
  // while probing, to be read first.
  std::vector<peekedPacket> peeked;
  peeked.push_back({std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(*n)), {}});
  simulcastProbe probe(static_cast<uint8_t>(mid.id), static_cast<uint8_t>(rid.id),
                       static_cast<uint8_t>(rsid.id));
  auto verdict = probe.Add(peeked.back().payload);
  while (verdict && *verdict == simulcastProbe::Verdict::kMore) {
    if (!ours()) return {};
    interceptor::Attributes attrs;
    auto got = streams->rtpInterceptor->Read(b, attrs);
    if (!got) return got.error();
    if (!ours()) return {};
    peeked.push_back(
        {std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(*got)), std::move(attrs)});
    verdict = probe.Add(peeked.back().payload);
  }
  if (!verdict) return verdict.error();

  if (*verdict == simulcastProbe::Verdict::kFound) {
    std::shared_ptr<RTPReceiver> receiver;
    for (const auto& t : GetTransceivers()) {
      if (t->Mid() == probe.mid() && (receiver = t->Receiver())) break;
    }
    if (receiver && !probe.rsid().empty()) {
      return receiver->receiveForRtx(0, probe.rsid(), streamInfo, streams->rtpReadStream,
                                     streams->rtpInterceptor, streams->rtcpReadStream,
                                     streams->rtcpInterceptor);
    }
    if (receiver) {
      auto track = receiver->receiveForRid(probe.rid(), *params, streamInfo, streams->rtpReadStream,
                                           streams->rtpInterceptor, streams->rtcpReadStream,
                                           streams->rtcpInterceptor, std::move(peeked));
      if (!track) return track.error();
      onTrack(*track, receiver);
      return {};
    }
  }

  if (!dtlsTransport->unbindStream(streamInfo, streams->rtpInterceptor)) return {};
  return errPeerConnSimulcastIncomingSSRCFailed;
}

std::pair<bool, base::Error> PeerConnection::handleUndeclaredSSRC(
    SSRC ssrc, const sdp::MediaDescription& media) {
  if (media.Find("rid")) return {false, {}};
  if (media.Find("ssrc")) return {false, errPeerConnSingleMediaSectionHasExplicitSSRC};

  std::string streamID, trackID;
  if (const sdp::Attribute* msid = media.Find("msid")) {
    const std::string& v = msid->value;
    if (size_t space = v.find(' ');
        space != std::string::npos && v.find(' ', space + 1) == std::string::npos) {
      streamID = v.substr(0, space);
      trackID = v.substr(space + 1);
    }
  }
  const RTPCodecType kind =
      media.media_name.media == "audio" ? RTPCodecType::kAudio : RTPCodecType::kVideo;
  auto t = AddTransceiverFromKind(kind, {{RTPTransceiverDirection::kSendrecv, {}}});
  if (!t) {
    return {false,
            base::Errorf("%w: %d: %s", errPeerConnRemoteSSRCAddTransceiver, ssrc, t.error())};
  }
  trackDetails incoming;
  incoming.kind = kind;
  incoming.streamID = streamID;
  incoming.id = trackID;
  incoming.ssrcs = {ssrc};
  const std::shared_ptr<RTPReceiver> receiver = (*t)->Receiver();
  configureReceiver(incoming, receiver);
  startReceiver(incoming, receiver);
  return {true, {}};
}

const sdp::MediaDescription* PeerConnection::findMediaSectionByPayloadType(
    PayloadType payloadType, const sdp::SessionDescription& remote) {
  const std::string wanted = std::to_string(payloadType);
  for (const sdp::MediaDescription& m : remote.media) {
    const std::string kind = base::text::ToLower(m.media_name.media);
    if (kind != "audio" && kind != "video") continue;
    for (const std::string& format : m.media_name.formats) {
      if (format == wanted) return &m;
    }
  }
  return nullptr;
}

void PeerConnection::handleNonMediaBandwidthProbe() {
  auto receiver = api->NewRTPReceiver(RTPCodecType::kVideo, dtlsTransport);
  if (!receiver) {
    log.Errorf("handleNonMediaBandwidthProbe failed to create RTPReceiver: %v", receiver.error());
    return;
  }
  RTPReceiveParameters params;
  params.Encodings.push_back({});
  if (base::Error err = (*receiver)->Receive(params)) {
    log.Errorf("handleNonMediaBandwidthProbe failed to start RTPReceiver: %v", err);
    return;
  }
  nonMediaBandwidthProbe.store(*receiver);
  // A close that ran before the store did not see the receiver: stop it here.
  if (isClosed.load()) (void)(*receiver)->Stop();
  const std::shared_ptr<TrackRemote> track = (*receiver)->Track();
  if (!track) return;
  std::vector<uint8_t> b(api->settingEngine.getReceiveMTU());
  for (;;) {
    interceptor::Attributes attrs;
    auto n = track->Read(b, attrs);
    if (!n) {
      log.Tracef("handleNonMediaBandwidthProbe read exiting: %v", n.error());
      return;
    }
  }
}

}  // namespace vantrel::webrtc
