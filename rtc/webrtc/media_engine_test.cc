#include "rtc/webrtc/media_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/fmtp/fmtp.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/session_description.h"

namespace vantrel::webrtc {
namespace {

constexpr const char* kTWCC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr const char* kRRid = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

std::shared_ptr<sdp::SessionDescription> BrowserSDP(std::string_view name) {
  auto json =
      base::ReadFile(std::string(VANTREL_WEBRTC_TESTDATA) + "/browser/" + std::string(name));
  EXPECT_TRUE(json) << name;
  auto desc = SessionDescription::UnmarshalJSON(json ? *json : "{}");
  EXPECT_TRUE(desc) << name;
  auto parsed = desc->Unmarshal();
  EXPECT_TRUE(parsed) << name;
  return parsed ? *parsed : nullptr;
}

std::shared_ptr<sdp::SessionDescription> SDP(const std::string& media) {
  SessionDescription d;
  d.SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + media;
  auto parsed = d.Unmarshal();
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message());
  return parsed ? *parsed : nullptr;
}

// What the default interceptors add: feedback and the simulcast and congestion extensions.
std::shared_ptr<MediaEngine> Engine() {
  auto m = std::make_shared<MediaEngine>();
  EXPECT_FALSE(m->RegisterDefaultCodecs());
  for (const char* uri : {kMid, kRid, kRRid}) {
    EXPECT_FALSE(m->RegisterHeaderExtension({uri}, RTPCodecType::kVideo));
  }
  EXPECT_FALSE(m->RegisterHeaderExtension({kTWCC}, RTPCodecType::kVideo));
  EXPECT_FALSE(m->RegisterHeaderExtension({kTWCC}, RTPCodecType::kAudio));
  m->RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  m->RegisterFeedback({"transport-cc", ""}, RTPCodecType::kAudio);
  return m;
}

std::vector<int> PayloadTypes(const std::vector<RTPCodecParameters>& codecs) {
  std::vector<int> out;
  for (const auto& c : codecs) out.push_back(c.PayloadType);
  return out;
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine m;
  ASSERT_FALSE(m.RegisterDefaultCodecs());
  EXPECT_EQ(m.getCodecsByKind(RTPCodecType::kAudio).size(), 4u);
  auto video = m.getCodecsByKind(RTPCodecType::kVideo);
  ASSERT_EQ(video.size(), 24u);
  EXPECT_EQ(video[0].RTCPFeedback.size(), 4u);
  EXPECT_TRUE(video[1].RTCPFeedback.empty());  // rtx gets none
  EXPECT_EQ(video[0].statsID.rfind("RTPCodec-", 0), 0u);

  RTPCodecParameters vp8;
  vp8.MimeType = "video/VP8";
  vp8.ClockRate = 90000;
  vp8.SDPFmtpLine = "x=1";
  vp8.PayloadType = 96;
  EXPECT_FALSE(m.RegisterCodec(vp8, RTPCodecType::kVideo));  // same codec: nothing changes
  EXPECT_EQ(m.getCodecsByKind(RTPCodecType::kVideo).size(), 24u);
  vp8.MimeType = "video/H264";
  EXPECT_EQ(m.RegisterCodec(vp8, RTPCodecType::kVideo), ErrCodecAlreadyRegistered);
  EXPECT_EQ(m.RegisterCodec(vp8, RTPCodecType::kUnknown), ErrUnknownType);

  EXPECT_EQ(
      m.RegisterHeaderExtension({kMid}, RTPCodecType::kVideo, {RTPTransceiverDirection::kSendrecv}),
      ErrRegisterHeaderExtensionInvalidDirection);
  // Feedback is added once, compared without regard to case.
  m.RegisterFeedback({"NACK", "PLI"}, RTPCodecType::kVideo);
  m.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  m.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  video = m.getCodecsByKind(RTPCodecType::kVideo);
  EXPECT_EQ(video[0].RTCPFeedback.size(), 5u);
  EXPECT_EQ(video[1].RTCPFeedback.size(), 2u);

  // A copy keeps the registrations and nothing negotiated.
  auto c = m.copy();
  EXPECT_EQ(c->getCodecsByKind(RTPCodecType::kVideo), video);
}

TEST(MediaEngine, ExtensionIdsBeforeNegotiation) {
  auto m = Engine();
  auto p = m->getRTPParametersByKind(RTPCodecType::kVideo, {RTPTransceiverDirection::kSendonly});
  std::sort(p.HeaderExtensions.begin(), p.HeaderExtensions.end(),
            [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(p.HeaderExtensions, (std::vector<RTPHeaderExtensionParameter>{
                                    {kMid, 1}, {kRid, 2}, {kRRid, 3}, {kTWCC, 4}}));
  // Registered for sendonly and recvonly only.
  EXPECT_TRUE(m->getRTPParametersByKind(RTPCodecType::kVideo, {RTPTransceiverDirection::kSendrecv})
                  .HeaderExtensions.empty());
  // Audio has the congestion extension only, at the id that the video ones left it.
  EXPECT_EQ(m->getRTPParametersByKind(RTPCodecType::kAudio, {RTPTransceiverDirection::kRecvonly})
                .HeaderExtensions,
            (std::vector<RTPHeaderExtensionParameter>{{kTWCC, 4}}));
}

TEST(MediaEngine, NegotiatesWhatChromiumOffers) {
  auto m = Engine();
  auto offer = BrowserSDP("av_offer.json");
  ASSERT_TRUE(offer);
  ASSERT_FALSE(m->updateFromRemoteDescription(*offer));

  // The negotiated codecs are the browser's, in its order and with its payload types, less the
  // ones not registered here (red, CN, telephone-event, ulpfec and red's rtx).
  auto answer = BrowserSDP("av_answer.json");
  ASSERT_TRUE(answer);
  for (size_t i = 0; i < 2; ++i) {
    auto browser = codecsFromMediaDescription(answer->media[i]);
    ASSERT_TRUE(browser);
    std::vector<int> want;
    for (const auto& c : *browser) {
      std::string mime = c.MimeType;
      if (mime.find("red") != std::string::npos || mime.find("CN") != std::string::npos ||
          mime.find("telephone-event") != std::string::npos ||
          mime.find("ulpfec") != std::string::npos || c.SDPFmtpLine == "apt=118") {
        continue;
      }
      want.push_back(c.PayloadType);
    }
    const auto kind = i == 0 ? RTPCodecType::kAudio : RTPCodecType::kVideo;
    EXPECT_EQ(PayloadTypes(m->getCodecsByKind(kind)), want) << i;
  }
  auto video = m->getCodecsByKind(RTPCodecType::kVideo);
  // The remote format lines are kept; feedback is what both sides list.
  EXPECT_EQ(video[0].MimeType, "video/VP8");
  EXPECT_EQ(
      video[0].RTCPFeedback,
      (std::vector<RTCPFeedback>{
          {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  auto h264 =
      std::find_if(video.begin(), video.end(), [](auto& c) { return c.PayloadType == 116; });
  ASSERT_NE(h264, video.end());
  EXPECT_EQ(h264->MimeType, "video/H264");  // the browser's 116, not our H.265
  EXPECT_EQ(m->getCodecsByKind(RTPCodecType::kAudio)[0].RTCPFeedback,
            (std::vector<RTCPFeedback>{{"transport-cc", ""}}));

  // Extension ids are the browser's.
  auto twcc = m->getHeaderExtensionID(kTWCC);
  EXPECT_EQ(twcc.id, 3);
  EXPECT_TRUE(twcc.audio);
  EXPECT_TRUE(twcc.video);
  auto mid = m->getHeaderExtensionID(kMid);
  EXPECT_EQ(mid.id, 4);
  EXPECT_FALSE(mid.audio);
  EXPECT_TRUE(mid.video);
  EXPECT_EQ(m->getHeaderExtensionID(kRid).id, 10);
  EXPECT_EQ(m->getHeaderExtensionID("urn:3gpp:video-orientation").id, 0);
  auto vp = m->getRTPParametersByKind(RTPCodecType::kVideo, {RTPTransceiverDirection::kRecvonly});
  std::sort(vp.HeaderExtensions.begin(), vp.HeaderExtensions.end(),
            [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(vp.HeaderExtensions, (std::vector<RTPHeaderExtensionParameter>{
                                     {kTWCC, 3}, {kMid, 4}, {kRid, 10}, {kRRid, 11}}));

  EXPECT_TRUE(m->isRTXEnabled(RTPCodecType::kVideo, {RTPTransceiverDirection::kSendonly}));
  EXPECT_FALSE(m->isFECEnabled(RTPCodecType::kVideo, {RTPTransceiverDirection::kSendonly}));
  auto byPT = m->getRTPParametersByPayloadType(111);
  ASSERT_TRUE(byPT);
  EXPECT_EQ(byPT->Codecs[0].MimeType, "audio/opus");
  EXPECT_EQ(byPT->HeaderExtensions, (std::vector<RTPHeaderExtensionParameter>{{kTWCC, 3}}));
  EXPECT_EQ(m->getCodecByPayload(63).error(), ErrCodecNotFound);  // red: not accepted
}

TEST(MediaEngine, RetransmissionBeforeItsPrimaryAndLaterSections) {
  auto m = Engine();
  m->RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);  // as the NACK interceptors do
  auto d =
      SDP("m=video 9 UDP/TLS/RTP/SAVPF 101 100\r\n"
          "a=extmap:7 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
          "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n"
          "a=rtcp-fb:101 nack\r\n"
          "a=rtpmap:100 VP8/90000\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
          "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
          "a=rtpmap:102 H264/90000\r\n"
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n");
  ASSERT_TRUE(d);
  ASSERT_FALSE(m->updateFromRemoteDescription(*d));
  auto video = m->getCodecsByKind(RTPCodecType::kVideo);
  // The second pass finds the primary; the retransmission codec keeps its own apt.
  ASSERT_EQ(PayloadTypes(video), (std::vector<int>{100, 101}));
  EXPECT_EQ(video[1].SDPFmtpLine, "apt=100");
  // Feedback both sides list survives the first pass, where the primary was not known yet.
  EXPECT_EQ(video[1].RTCPFeedback, (std::vector<RTCPFeedback>{{"nack", ""}}));
  EXPECT_TRUE(video[0].RTCPFeedback.empty());
  // The second section adds no codecs without multi-codec negotiation, but its extension.
  EXPECT_EQ(m->getHeaderExtensionID(kMid).id, 7);
  EXPECT_EQ(m->getHeaderExtensionID(kRid).id, 9);

  auto multi = Engine();
  multi->setMultiCodecNegotiation(true);
  ASSERT_FALSE(multi->updateFromRemoteDescription(*d));
  EXPECT_EQ(PayloadTypes(multi->getCodecsByKind(RTPCodecType::kVideo)),
            (std::vector<int>{100, 101, 102}));
}

TEST(MediaEngine, UnmatchedSectionAndBadApt) {
  // A first video section with nothing we know marks video negotiated with no codecs and no
  // extensions.
  auto m = Engine();
  auto d =
      SDP("m=video 9 UDP/TLS/RTP/SAVPF 120\r\n"
          "a=extmap:7 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
          "a=rtpmap:120 ulpfec/90000\r\n");
  ASSERT_FALSE(m->updateFromRemoteDescription(*d));
  EXPECT_TRUE(m->getCodecsByKind(RTPCodecType::kVideo).empty());
  EXPECT_EQ(m->getHeaderExtensionID(kMid).id, 0);
  EXPECT_EQ(m->getCodecByPayload(96).error(), ErrCodecNotFound);
  EXPECT_EQ(m->getCodecByPayload(111)->kind, RTPCodecType::kAudio);  // audio not negotiated

  auto bad = Engine();
  auto b =
      SDP("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
          "a=rtpmap:96 VP8/90000\r\n"
          "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=300\r\n");
  auto err = bad->updateFromRemoteDescription(*b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "strconv.ParseUint: parsing \"300\": value out of range");
}

TEST(MediaEngine, PayloaderByMimeType) {
  struct Case {
    const char* mime;
    bool ok;
  };
  for (const Case& c : {Case{"video/H264", true},
                        {"VIDEO/h265", true},
                        {"audio/opus", true},
                        {"video/vp8", true},
                        {"video/VP9", true},
                        {"video/AV1", true},
                        {"audio/G722", true},
                        {"audio/PCMU", true},
                        {"audio/PCMA", true},
                        {"video/rtx", false},
                        {"audio/telephone-event", false}}) {
    RTPCodecCapability cap;
    cap.MimeType = c.mime;
    auto p = payloaderForCodec(cap);
    EXPECT_EQ(bool(p), c.ok) << c.mime;
    if (!c.ok) {
      EXPECT_EQ(p.error(), ErrNoPayloaderForCodec);
    }
  }
}

TEST(MediaEngine, CodecStatistics) {
  MediaEngine m;
  ASSERT_FALSE(m.RegisterDefaultCodecs());
  statsReportCollector collector;
  m.collectStats(collector);
  auto report = collector.Ready();
  EXPECT_EQ(report.size(), 28u);
  auto opus = m.getCodecsByKind(RTPCodecType::kAudio)[0];
  auto s = std::dynamic_pointer_cast<const CodecStats>(report.at(opus.statsID));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "codec");
  EXPECT_EQ(s->PayloadType, 111);
  EXPECT_EQ(s->Channels, 2);
}

}  // namespace
}  // namespace vantrel::webrtc
