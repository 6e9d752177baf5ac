#include "rtc/webrtc/rtp_transceiver.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/file.h"
#include "rtc/rtp/packet.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/interceptors.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/srtp.h"

namespace vantrel::webrtc {
namespace {

using D = RTPTransceiverDirection;

RTPCodecParameters Codec(std::string mime, uint32_t clock, uint16_t channels, std::string fmtp,
                         PayloadType pt, std::vector<RTCPFeedback> fb = {}) {
  RTPCodecParameters c;
  c.MimeType = std::move(mime);
  c.ClockRate = clock;
  c.Channels = channels;
  c.SDPFmtpLine = std::move(fmtp);
  c.PayloadType = pt;
  c.RTCPFeedback = std::move(fb);
  return c;
}

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    out.push_back(sdp.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

bool Has(const std::string& sdp, const std::string& line) {
  for (const std::string& l : Lines(sdp)) {
    if (l == line) return true;
  }
  return false;
}

size_t Count(const std::string& sdp, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& l : Lines(sdp)) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST(RTPTransceiver, RemoteSectionsFindTheirTransceivers) {
  auto api = NewAPI();
  auto make = [&](D d, RTPCodecType kind = RTPCodecType::kAudio, std::string mid = "") {
    auto t = newRTPTransceiver(nullptr, nullptr, d, kind, api);
    if (!mid.empty()) { EXPECT_FALSE(t->SetMid(mid)); }
    return t;
  };
  struct Case {
    std::string name;
    D remote;
    std::vector<std::shared_ptr<RTPTransceiver>> list;
    int want;  // index into list, -1 for none
  };
  const auto sendonly = make(D::kSendonly), recvonly = make(D::kRecvonly);
  const auto sendrecv = make(D::kSendrecv), withMid = make(D::kRecvonly, RTPCodecType::kAudio, "3");
  const auto video = make(D::kRecvonly, RTPCodecType::kVideo);
  const std::vector<Case> cases = {
      {"sendrecv prefers recvonly over an earlier sendonly", D::kSendrecv, {sendonly, recvonly}, 1},
      {"sendrecv falls back to sendrecv, then sendonly", D::kSendrecv, {sendonly, sendrecv}, 1},
      {"sendrecv takes sendonly last", D::kSendrecv, {sendonly}, 0},
      {"a transceiver with a mid is never taken", D::kSendrecv, {withMid}, -1},
      {"another kind is never taken", D::kSendrecv, {video}, -1},
      {"sendonly wants recvonly only", D::kSendonly, {sendrecv, recvonly}, 1},
      {"sendonly finds no sendrecv", D::kSendonly, {sendrecv}, -1},
      {"recvonly prefers sendonly", D::kRecvonly, {sendrecv, sendonly}, 1},
      {"inactive matches nothing", D::kInactive, {sendonly, recvonly, sendrecv}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransceiverList list = c.list;
    auto got = satisfyTypeAndDirection(RTPCodecType::kAudio, c.remote, list);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(list.size(), c.list.size());
    } else {
      EXPECT_EQ(got, c.list[c.want]);
      EXPECT_EQ(list.size(), c.list.size() - 1);
    }
  }

  TransceiverList list = {sendonly, withMid, video};
  EXPECT_EQ(findByMid("4", list), nullptr);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(findByMid("3", list), withMid);
  EXPECT_EQ(list, (TransceiverList{sendonly, video}));
}

TEST(RTPTransceiver, MidIsSetOnceAndStopLeavesItInactive) {
  auto api = NewAPI();
  auto t = newRTPTransceiver(nullptr, nullptr, D::kSendrecv, RTPCodecType::kVideo, api);
  EXPECT_EQ(t->Mid(), "");
  EXPECT_EQ(t->CurrentDirection(), D::kUnknown);
  EXPECT_FALSE(t->SetMid("0"));
  base::Error err = t->SetMid("0");
  EXPECT_TRUE(base::Is(err, errRTPTransceiverCannotChangeMid));
  EXPECT_EQ(err.Message(), "cannot change transceiver mid: 0 to 0");
  EXPECT_EQ(t->Mid(), "0");
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(t->Direction(), D::kInactive);
  EXPECT_EQ(t->CurrentDirection(), D::kInactive);
}

TEST(RTPTransceiver, CodecPreferences) {
  auto api = NewAPI();
  auto t = newRTPTransceiver(nullptr, nullptr, D::kSendrecv, RTPCodecType::kVideo, api);
  const std::vector<RTPCodecParameters> engine =
      api->mediaEngine->getCodecsByKind(RTPCodecType::kVideo);
  ASSERT_FALSE(engine.empty());
  EXPECT_EQ(t->getCodecs(), filterUnattachedRTX(engine));

  // Payload type 0 takes the engine's; an own payload type stays; feedback the engine lacks
  // goes; an RTX entry whose primary is not preferred goes.
  const std::vector<RTPCodecParameters> prefs = {
      Codec("video/VP8", 90000, 0, "", 0, {{"nack", ""}, {"made-up", ""}, {"nack", "pli"}}),
      Codec("video/rtx", 90000, 0, "apt=102", 97),
  };
  ASSERT_FALSE(t->SetCodecPreferences(prefs));
  std::vector<RTPCodecParameters> got = t->getCodecs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MimeType, "video/VP8");
  EXPECT_EQ(got[0].PayloadType, 96);
  EXPECT_EQ(got[0].RTCPFeedback, (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}}));

  ASSERT_FALSE(t->SetCodecPreferences({Codec("video/VP8", 90000, 0, "", 120)}));
  EXPECT_EQ(t->getCodecs().at(0).PayloadType, 120);

  // A codec the engine lacks is refused and the earlier preferences stay.
  base::Error err = t->SetCodecPreferences(
      {Codec("video/VP8", 90000, 0, "", 0), Codec("video/nonesuch", 90000, 0, "", 0)});
  EXPECT_TRUE(base::Is(err, errRTPTransceiverCodecUnsupported));
  EXPECT_EQ(err.Message(), "unsupported codec type by this transceiver video/nonesuch");
  EXPECT_EQ(t->getCodecs().at(0).PayloadType, 120);

  ASSERT_FALSE(t->SetCodecPreferences({}));
  EXPECT_EQ(t->getCodecs(), filterUnattachedRTX(engine));
}

TEST(RTPTransceiver, UnknownPacketIdentifiers) {
  rtp::Header h;
  h.PayloadType = 96;
  h.SSRC = 5;
  const std::vector<uint8_t> plain = rtp::MarshalPacket(h, std::vector<uint8_t>{1, 2, 3});

  rtp::Header ext = h;
  ASSERT_FALSE(ext.SetExtension(1, std::vector<uint8_t>{'a', 'u'}));
  ASSERT_FALSE(ext.SetExtension(3, std::vector<uint8_t>{'h', 'i'}));
  const std::vector<uint8_t> tagged = rtp::MarshalPacket(ext, std::vector<uint8_t>{1});

  rtp::Header pad = h;
  pad.Padding = true;
  pad.PaddingSize = 4;
  const std::vector<uint8_t> padding = rtp::MarshalPacket(pad, {});

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    unknownRTPPacket want;
  };
  const std::vector<Case> cases = {
      {"no extension", plain, {}},
      {"mid and repair id; no stream id", tagged, {"au", "", "hi", false}},
      {"padding only", padding, {"", "", "", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = handleUnknownRTPPacket(c.bytes, 1, 2, 3);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->mid, c.want.mid);
    EXPECT_EQ(got->rid, c.want.rid);
    EXPECT_EQ(got->rsid, c.want.rsid);
    EXPECT_EQ(got->paddingOnly, c.want.paddingOnly);
  }
  EXPECT_FALSE(handleUnknownRTPPacket(std::vector<uint8_t>{0x80, 0x60}, 1, 2, 3));
}

TEST(PeerConnectionMedia, AddTransceiverFromKindRefusals) {
  auto pc = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(pc);
  const RTPTransceiverInit inactive{D::kInactive, {}};
  auto r = pc->AddTransceiverFromKind(RTPCodecType::kAudio, {inactive, inactive});
  EXPECT_TRUE(!r && base::Is(r.error(), errPeerConnAddTransceiverFromKindOnlyAcceptsOne));
  r = pc->AddTransceiverFromKind(RTPCodecType::kAudio, {inactive});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "AddTransceiverFromKind currently only supports recvonly");
  r = pc->AddTransceiverFromKind(RTPCodecType::kUnknown);
  EXPECT_TRUE(!r && base::Is(r.error(), ErrNoCodecsAvailable));
  EXPECT_TRUE(pc->GetTransceivers().empty());

  // An init with one send encoding names the SSRC, unless it is 0.
  auto chosen = pc->AddTransceiverFromKind(RTPCodecType::kAudio,
                                           {{D::kSendonly, {RTPEncodingParameters{.SSRC = 4242}}}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)->Sender()->GetParameters().Encodings.at(0).SSRC, 4242u);
  EXPECT_EQ((*chosen)->Receiver(), nullptr);
  auto drawn = pc->AddTransceiverFromKind(RTPCodecType::kAudio,
                                          {{D::kSendrecv, {RTPEncodingParameters{.SSRC = 0}}}});
  ASSERT_TRUE(drawn);
  EXPECT_NE((*drawn)->Sender()->GetParameters().Encodings.at(0).SSRC, 0u);
  EXPECT_NE((*drawn)->Receiver(), nullptr);
  auto recv = pc->AddTransceiverFromKind(RTPCodecType::kVideo, {{D::kRecvonly, {}}});
  ASSERT_TRUE(recv);
  EXPECT_EQ((*recv)->Sender(), nullptr);
  EXPECT_EQ(pc->GetTransceivers().size(), 3u);
  EXPECT_EQ(pc->GetSenders().size(), 2u);
  EXPECT_EQ(pc->GetReceivers().size(), 2u);

  EXPECT_FALSE(pc->Close());
  // Closed: refused before the init count is looked at.
  r = pc->AddTransceiverFromKind(RTPCodecType::kAudio, {inactive, inactive});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionClosed));
  EXPECT_EQ(r.error().Message(), "InvalidStateError: connection closed");
  // Closing stopped every transceiver.
  EXPECT_EQ((*chosen)->Direction(), D::kInactive);
}

TEST(RTPSender, SendReplaceAndStop) {
  auto pc = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(pc);
  auto t = pc->AddTransceiverFromKind(RTPCodecType::kVideo, {{D::kSendonly, {}}});
  ASSERT_TRUE(t);
  auto sender = (*t)->Sender();
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->ID().size(), 32u);
  EXPECT_TRUE(base::Is(sender->SetReadDeadline(base::Time()), errRTPSenderSendNotCalled));

  auto audio = TrackLocalStaticSample::New({"audio/opus", 48000, 2, "", {}}, "a", "s");
  ASSERT_TRUE(audio);
  EXPECT_TRUE(base::Is(sender->ReplaceTrack(*audio), ErrRTPSenderNewTrackHasIncorrectKind));

  // A track removed before Send leaves nothing to send.
  auto track = sender->Track();
  ASSERT_FALSE(sender->ReplaceTrack(nullptr));
  EXPECT_EQ(sender->Track(), nullptr);
  EXPECT_TRUE(base::Is(sender->Send(sender->GetParameters()), errRTPSenderTrackRemoved));
  ASSERT_FALSE(sender->ReplaceTrack(track));

  const RTPSendParameters params = sender->GetParameters();
  ASSERT_EQ(params.Encodings.size(), 1u);
  EXPECT_NE(params.Encodings[0].RTX.SSRC, 0u);  // the default engine has RTX for video
  EXPECT_EQ(params.Codecs.at(0).MimeType, "video/VP8");
  ASSERT_FALSE(sender->Send(params));
  EXPECT_TRUE(sender->hasSent());
  EXPECT_TRUE(base::Is(sender->Send(params), errRTPSenderSendAlreadyCalled));
  auto sample = std::static_pointer_cast<TrackLocalStaticSample>(track);
  EXPECT_TRUE(sample->hasPacketizer());
  EXPECT_EQ(sample->RTPTrack()->bindingCount(), 1u);

  // A new track takes the binding over.
  auto other = TrackLocalStaticSample::New({"video/VP8", 90000, 0, "", {}}, "v2", "s2");
  ASSERT_TRUE(other);
  ASSERT_FALSE(sender->ReplaceTrack(*other));
  EXPECT_EQ(sample->RTPTrack()->bindingCount(), 0u);
  EXPECT_EQ((*other)->RTPTrack()->bindingCount(), 1u);
  EXPECT_EQ(sender->Track(), *other);

  EXPECT_FALSE(sender->Stop());
  EXPECT_EQ((*other)->RTPTrack()->bindingCount(), 0u);
  EXPECT_FALSE(sender->Stop());
  EXPECT_FALSE(pc->Close());
}

TEST(PeerConnectionMedia, OfferAnswerAndMediaOverLoopback) {
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  auto b = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a && b);
  auto audio = a->AddTransceiverFromKind(RTPCodecType::kAudio, {{D::kSendonly, {}}});
  auto video = a->AddTransceiverFromKind(RTPCodecType::kVideo, {{D::kSendonly, {}}});
  ASSERT_TRUE(audio && video);
  ASSERT_TRUE(a->CreateDataChannel("vantrel"));

  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  const std::string& o = offer->SDP;
  EXPECT_TRUE(Has(o, "a=group:BUNDLE 0 1 2")) << o;
  EXPECT_EQ((*audio)->Mid(), "0");
  EXPECT_EQ((*video)->Mid(), "1");
  EXPECT_NE(o.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"), std::string::npos) << o;
  EXPECT_NE(o.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97 "), std::string::npos) << o;
  EXPECT_NE(o.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  for (const char* line :
       {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1",
        "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96", "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 transport-cc", "a=rtcp-mux", "a=rtcp-rsize",
        "a=sendonly", "a=mid:2"}) {
    EXPECT_TRUE(Has(o, line)) << line;
  }
  // Transport-wide sequence numbers for both kinds; mid, stream id and repair stream id for video.
  EXPECT_EQ(Count(o, "a=extmap:"), 5u);
  EXPECT_NE(o.find(" urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), std::string::npos);
  const RTPSendParameters vp = (*video)->Sender()->GetParameters();
  auto track = (*video)->Sender()->Track();
  const std::string ssrc = std::to_string(vp.Encodings[0].SSRC);
  const std::string rtx = std::to_string(vp.Encodings[0].RTX.SSRC);
  for (const std::string& line :
       {"a=ssrc-group:FID " + ssrc + " " + rtx, "a=ssrc:" + ssrc + " cname:" + track->StreamID(),
        "a=ssrc:" + ssrc + " msid:" + track->StreamID() + " " + track->ID(),
        "a=ssrc:" + ssrc + " mslabel:" + track->StreamID(),
        "a=ssrc:" + ssrc + " label:" + track->ID(), "a=ssrc:" + rtx + " cname:" + track->StreamID(),
        "a=msid:" + track->StreamID() + " " + track->ID()}) {
    EXPECT_TRUE(Has(o, line)) << line;
  }
  // The offer is not applied; a new one keeps the mids.
  ASSERT_FALSE(testutil::Negotiate(*a, *b));

  // The answering side made a receive-only transceiver per section, with the offer's mids.
  auto bt = b->GetTransceivers();
  ASSERT_EQ(bt.size(), 2u);
  EXPECT_EQ(bt[0]->Mid(), "0");
  EXPECT_EQ(bt[0]->Kind(), RTPCodecType::kAudio);
  EXPECT_EQ(bt[1]->Mid(), "1");
  for (const auto& t : bt) {
    EXPECT_EQ(t->Direction(), D::kRecvonly);
    EXPECT_EQ(t->CurrentDirection(), D::kRecvonly);
    EXPECT_EQ(t->CurrentRemoteDirection(), D::kSendonly);
    EXPECT_EQ(t->Sender(), nullptr);
  }
  auto answer = b->LocalDescription();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(Has(answer->SDP, "a=recvonly"));
  EXPECT_TRUE(Has(answer->SDP, "a=group:BUNDLE 0 1 2"));
  EXPECT_EQ(Count(answer->SDP, "a=ssrc:"), 0u);
  EXPECT_EQ((*audio)->CurrentDirection(), D::kSendonly);
  EXPECT_TRUE((*audio)->Sender()->hasSent());
  EXPECT_TRUE((*video)->Sender()->hasSent());

  // Samples written on the offering side arrive, decrypted, on the answering side.
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return b->dtlsTransportForTest()->srtpReadySignal().Raised(); }));
  auto session = b->dtlsTransportForTest()->getSRTPSession();
  ASSERT_TRUE(session);
  auto stream = (*session)->OpenReadStream(vp.Encodings[0].SSRC);
  ASSERT_TRUE(stream);
  auto sample = std::static_pointer_cast<TrackLocalStaticSample>(track);
  std::vector<uint8_t> frame(3000, 0x55);
  frame[0] = 0x10;  // a VP8 key frame's first byte
  std::vector<uint8_t> buf(1500);
  base::Result<size_t> n = base::Fail(base::NewError("nothing read"));
  ASSERT_TRUE(base::testwait::Eventually([&] {
    if (sample->WriteSample(frame, std::chrono::milliseconds(33))) return false;
    (*stream)->SetReadDeadline(base::RealClock().Now() + std::chrono::milliseconds(50));
    n = (*stream)->Read(buf);
    return static_cast<bool>(n);
  }));
  rtp::Packet p;
  ASSERT_FALSE(p.Unmarshal(std::span(buf.data(), *n)));
  EXPECT_EQ(p.Header.SSRC, vp.Encodings[0].SSRC);
  EXPECT_EQ(p.Header.PayloadType, 96);
  EXPECT_LE(*n, 1200u + 100u);

  auto [stats, ok] = lookupStats(a->ID());
  ASSERT_TRUE(ok && stats);
  auto s = stats->Get(vp.Encodings[0].SSRC);
  ASSERT_TRUE(s);
  EXPECT_GT(s->PacketsSent, 0u);

  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

TEST(PeerConnectionMedia, AnswerWithoutRetransmissionDropsTheRTXStream) {
  auto a = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(a);
  // The answering side knows VP8 without retransmission.
  auto engine = std::make_shared<MediaEngine>();
  ASSERT_FALSE(engine->RegisterCodec(Codec("video/VP8", 90000, 0, "", 96), RTPCodecType::kVideo));
  auto bAPI = NewAPI({WithSettingEngine(testutil::DetachingLoopback()),
                      [engine](API& api) { api.mediaEngine = engine; }});
  auto b = bAPI->NewPeerConnection({});
  ASSERT_TRUE(b);
  auto video = a->AddTransceiverFromKind(RTPCodecType::kVideo, {{D::kSendonly, {}}});
  ASSERT_TRUE(video);
  EXPECT_NE((*video)->Sender()->GetParameters().Encodings[0].RTX.SSRC, 0u);
  ASSERT_FALSE(testutil::Negotiate(*a, **b));
  EXPECT_EQ((*video)->Sender()->GetParameters().Encodings[0].RTX.SSRC, 0u);
  auto answer = (*b)->LocalDescription();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->SDP.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos)
      << answer->SDP;
  auto again = a->CreateOffer();
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(again->SDP, "a=ssrc-group:FID"), 0u);
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE((*b)->Close());
}

// The sections of a description, each as its lines, the m= line first.
std::vector<std::vector<std::string>> Sections(const std::string& sdp) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& l : Lines(sdp)) {
    if (l.starts_with("m=")) out.emplace_back();
    if (!out.empty()) out.back().push_back(l);
  }
  return out;
}

TEST(PeerConnectionMedia, AnswersChromiumsAudioVideoOffer) {
  auto json = base::ReadFile(std::string(VANTREL_WEBRTC_TESTDATA) + "/browser/av_offer.json");
  ASSERT_TRUE(json);
  auto offer = SessionDescription::UnmarshalJSON(*json);
  ASSERT_TRUE(offer);
  auto pc = testutil::NewPC(testutil::DetachingLoopback());
  ASSERT_TRUE(pc);
  ASSERT_FALSE(pc->SetRemoteDescription(SessionDescription{SDPType::kOffer, offer->SDP, nullptr}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();

  const auto theirs = Sections(offer->SDP);
  const auto ours = Sections(answer->SDP);
  ASSERT_EQ(ours.size(), 2u) << answer->SDP;
  // The browser's payload types, in its order, for the codecs both sides have.
  EXPECT_EQ(ours[0][0], "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8");
  // Video: the primary codecs in the browser's order, then their retransmission codecs.
  EXPECT_TRUE(ours[1][0].starts_with("m=video 9 UDP/TLS/RTP/SAVPF 96 102 ")) << ours[1][0];
  EXPECT_NE(ours[1][0].find(" 97"), std::string::npos) << ours[1][0];
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ours[i][0]);
    auto has = [](const std::vector<std::string>& lines, const std::string& l) {
      return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has(ours[i], "a=mid:" + std::to_string(i)));
    EXPECT_TRUE(has(ours[i], "a=recvonly"));
    // Every header extension we answer has the id the browser gave it.
    size_t extmaps = 0;
    for (const std::string& l : ours[i]) {
      if (!l.starts_with("a=extmap:")) continue;
      ++extmaps;
      EXPECT_TRUE(has(theirs[i], l)) << l;
    }
    EXPECT_GT(extmaps, 0u);
    EXPECT_TRUE(has(
        ours[i],
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  }
  EXPECT_TRUE(Has(answer->SDP, "a=rtpmap:111 opus/48000/2"));
  EXPECT_TRUE(Has(answer->SDP, "a=fmtp:97 apt=96"));
  EXPECT_TRUE(Has(answer->SDP, "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"));
  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  for (const auto& t : pc->GetTransceivers()) {
    EXPECT_EQ(t->CurrentDirection(), D::kRecvonly);
    EXPECT_EQ(t->CurrentRemoteDirection(), D::kSendrecv);
  }
  EXPECT_FALSE(pc->Close());
}

}  // namespace
}  // namespace vantrel::webrtc
