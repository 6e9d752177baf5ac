#include "rtc/webrtc/sdp_readers.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {
namespace {

constexpr std::string_view kHead = "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\n";

sdp::SessionDescription Parse(std::string_view body) {
  auto d = sdp::Unmarshal(std::string(kHead) + std::string(body));
  EXPECT_TRUE(d) << d.error().Message() << "\n" << body;
  return d ? *d : sdp::SessionDescription{};
}

SessionDescription Browser(std::string_view name) {
  auto json = base::ReadFile(std::string(VANTREL_WEBRTC_TESTDATA) + "/browser/" + std::string(name));
  EXPECT_TRUE(json) << name;
  auto desc = SessionDescription::UnmarshalJSON(json ? *json : "{}");
  EXPECT_TRUE(desc) << name;
  EXPECT_TRUE(desc->Unmarshal()) << name;
  return *desc;
}

TEST(SdpReaders, BundleIdAndTheSectionThatCarriesIce) {
  struct Case {
    std::string body;
    std::string bundle;
    std::optional<std::pair<std::string, uint16_t>> section;
  };
  const Case cases[] = {
      {"a=group:BUNDLE 1 0\nm=audio 9 RTP/AVP 0\na=mid:0\nm=video 9 RTP/AVP 96\na=mid:1\n", "1",
       std::pair<std::string, uint16_t>{"1", 1}},
      {"m=audio 9 RTP/AVP 0\na=mid:0\nm=video 9 RTP/AVP 96\na=mid:1\n", "",
       std::pair<std::string, uint16_t>{"0", 0}},
      // A group that does not mention BUNDLE, or names no tag, gives no bundle id.
      {"a=group:LS 1\nm=audio 9 RTP/AVP 0\na=mid:1\n", "", std::pair<std::string, uint16_t>{"1", 0}},
      {"a=group:BUNDLE\nm=audio 9 RTP/AVP 0\n", "", std::pair<std::string, uint16_t>{"", 0}},
      // Only the first group counts; its second field is taken even when empty.
      {"a=group:BUNDLE  2\na=group:BUNDLE 0\nm=audio 9 RTP/AVP 0\na=mid:0\n", "",
       std::pair<std::string, uint16_t>{"0", 0}},
      {"a=group:BUNDLE 7\nm=audio 9 RTP/AVP 0\na=mid:0\n", "7", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    sdp::SessionDescription d = Parse(c.body);
    EXPECT_EQ(extractBundleID(d), c.bundle) << c.body;
    auto s = selectCandidateMediaSection(d);
    ASSERT_EQ(s.has_value(), c.section.has_value()) << c.body;
    if (s) {
      EXPECT_EQ(s->SDPMid, c.section->first) << c.body;
      EXPECT_EQ(s->SDPMLineIndex, c.section->second) << c.body;
      EXPECT_EQ(s->MediaDescription, &d.media[s->SDPMLineIndex]);
    }
  }
}

TEST(SdpReaders, IceDetails) {
  const std::string host = "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    std::string ufrag, pwd;
    size_t candidates;
    std::string mid;
    uint16_t index;
  };
  const Case cases[] = {
      {"session credentials only",
       "a=ice-ufrag:sess\na=ice-pwd:sesspwd\nm=audio 9 RTP/AVP 0\na=mid:0\n" + host, "", "sess",
       "sesspwd", 1, "0", 0},
      {"session ufrag, section password: the section's is not used",
       "a=ice-ufrag:sess\nm=audio 9 RTP/AVP 0\na=ice-pwd:mediapwd\n", "no ice-pwd", "", "", 0, "",
       0},
      {"section credentials replace a session password",
       "a=ice-pwd:sesspwd\nm=audio 9 RTP/AVP 0\na=ice-ufrag:med\na=ice-pwd:mediapwd\n", "",
       "med", "mediapwd", 0, "", 0},
      {"the bundled section",
       "a=group:BUNDLE 1\nm=audio 9 RTP/AVP 0\na=mid:0\na=ice-ufrag:zero\na=ice-pwd:p0\n" +
           host + "m=video 9 RTP/AVP 96\na=mid:1\na=ice-ufrag:one\na=ice-pwd:p1\n" + host + host,
       "", "one", "p1", 2, "1", 1},
      {"no group: the first section",
       "m=audio 9 RTP/AVP 0\na=mid:0\na=ice-ufrag:zero\na=ice-pwd:p0\n" + host +
           "m=video 9 RTP/AVP 96\na=mid:1\na=ice-ufrag:one\na=ice-pwd:p1\n",
       "", "zero", "p0", 1, "0", 0},
      {"unknown types are discarded, not remembered",
       "m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\n"
       "a=candidate:1 1 udp 1 192.0.2.1 1 typ bogus\na=candidate:1 1 udp 1 192.0.2.1 2 typ x\n"
       "a=candidate:1 1 udp 1 192.0.2.1 3 typ y\n",
       "", "u", "p", 0, "", 0},
      {"one bad and one good candidate",
       "m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\na=candidate:1 1 udp\n" + host, "", "u",
       "p", 1, "", 0},
      {"only a bad candidate", "m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\na=candidate:1 1 udp\n",
       "attribute not long enough to be ICE candidate", "", "", 0, "", 0},
      {"no credentials", "m=audio 9 RTP/AVP 0\n", "no ice-ufrag", "", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    auto log_sink = std::make_shared<base::MemorySink>();
    base::Logger log("pc", log_sink);
    auto details = extractICEDetails(Parse(c.body), &log);
    if (!c.error.empty()) {
      ASSERT_FALSE(details) << c.name;
      EXPECT_NE(details.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << details.error().Message();
      continue;
    }
    ASSERT_TRUE(details) << c.name << ": " << details.error().Message();
    EXPECT_EQ(details->Ufrag, c.ufrag) << c.name;
    EXPECT_EQ(details->Password, c.pwd) << c.name;
    ASSERT_EQ(details->Candidates.size(), c.candidates) << c.name;
    for (const ICECandidate& cand : details->Candidates) {
      EXPECT_EQ(cand.SDPMid, c.mid) << c.name;
      EXPECT_EQ(cand.SDPMLineIndex, c.index) << c.name;
    }
  }
  EXPECT_TRUE(base::Is(extractICEDetails(Parse(""), nullptr).error(),
                       ErrSessionDescriptionMissingIceUfrag));
  EXPECT_TRUE(base::Is(extractICEDetails(Parse("a=ice-ufrag:u\n"), nullptr).error(),
                       ErrSessionDescriptionMissingIcePwd));

  // The warnings name what was skipped.
  auto log_sink = std::make_shared<base::MemorySink>();
  base::Logger log("pc", log_sink);
  ASSERT_TRUE(extractICEDetails(Parse("m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=ice-pwd:p\n"
                                      "a=candidate:1 1 udp 1 192.0.2.1 1 typ bogus\n"
                                      "a=candidate:1 1 udp\n" + host),
                                &log));
  auto lines = log_sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].format, "Discarding remote candidate: %s");
  EXPECT_EQ(lines[1].format, "Failed to parse remote candidate %q: %v");
  EXPECT_EQ(lines[1].args[0], "1 1 udp");
}

TEST(SdpReaders, Fingerprint) {
  struct Case {
    std::string body;
    std::string value, algorithm, error;
  };
  const Case cases[] = {
      {"a=fingerprint:sha-256 AB:CD\nm=audio 9 RTP/AVP 0\na=fingerprint:sha-1 00\n", "AB:CD",
       "sha-256", ""},
      // The bundled section's, not the first section's.
      {"a=group:BUNDLE 1\nm=audio 9 RTP/AVP 0\na=mid:0\na=fingerprint:sha-1 00\n"
       "m=video 9 RTP/AVP 0\na=mid:1\na=fingerprint:SHA-256 ab:cd\n",
       "ab:cd", "SHA-256", ""},
      // Without a bundle, the first section that has one.
      {"m=audio 9 RTP/AVP 0\nm=video 9 RTP/AVP 0\na=fingerprint:sha-1 00\n", "00", "sha-1", ""},
      // A bundle whose section has none does not fall back to other sections.
      {"a=group:BUNDLE 1\nm=audio 9 RTP/AVP 0\na=mid:0\na=fingerprint:sha-1 00\n", "", "",
       "SetRemoteDescription called with no fingerprint"},
      {"", "", "", "SetRemoteDescription called with no fingerprint"},
      {"a=fingerprint:sha-256\n", "", "", "SetRemoteDescription called with an invalid fingerprint"},
      {"a=fingerprint:sha-256  AB\n", "", "",
       "SetRemoteDescription called with an invalid fingerprint"},
  };
  for (const Case& c : cases) {
    auto fp = extractFingerprint(Parse(c.body));
    if (!c.error.empty()) {
      ASSERT_FALSE(fp) << c.body;
      EXPECT_EQ(fp.error().Message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(fp) << c.body << fp.error().Message();
    EXPECT_EQ(fp->first, c.value) << c.body;
    EXPECT_EQ(fp->second, c.algorithm) << c.body;
  }
  EXPECT_TRUE(base::Is(extractFingerprint(Parse("")).error(), ErrSessionDescriptionNoFingerprint));
}

TEST(SdpReaders, DataSectionValues) {
  auto section = [](std::string attrs) {
    return Parse("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n" + attrs).media[0];
  };
  EXPECT_EQ(getMaxMessageSize(section("a=max-message-size:abc\na=max-message-size:65536\n")), 65536u);
  EXPECT_EQ(getMaxMessageSize(section("")), 0u);
  EXPECT_EQ(getMaxMessageSize(section("a=max-message-size:-1\na=max-message-size:+5\n"
                                      "a=max-message-size:4294967296\n")),
            0u);
  EXPECT_EQ(getMaxMessageSize(section("a=max-message-size:4294967295\n")), 4294967295u);

  auto init = getSctpInit(section("a=sctp-init:AAEC\n"));
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, (std::vector<uint8_t>{0, 1, 2}));
  auto empty = getSctpInit(section("a=sctp-init\n"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());  // present, zero bytes: not the same as absent
  EXPECT_TRUE((*empty)->empty());
  auto absent = getSctpInit(section("a=sctp-port:5000\n"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(getSctpInit(section("a=sctp-init:AAE\n")));  // unpadded
}

TEST(SdpReaders, Trickle) {
  struct Case {
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"a=ice-options:renomination\nm=audio 9 RTP/AVP 0\na=ice-options:trickle\n", true},
      {"a=ice-options:trickle renomination\n", true},
      {"a=ice-options:renomination\t  trickle\n", true},
      {"a=ice-options:trickled\n", false},
      {"a=ice-options:x\na=ice-options:trickle\n", false},  // only the first one counts
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasICETrickleOption(Parse(c.body)), c.want) << c.body;
}

TEST(SdpReaders, PlanB) {
  auto desc = [](std::string body) {
    SessionDescription d{SDPType::kOffer, std::string(kHead) + body, nullptr};
    EXPECT_TRUE(d.Unmarshal());
    return d;
  };
  for (std::string mid : {"Audio", "data", "VIDEO"}) {
    SessionDescription d = desc("m=audio 9 RTP/AVP 0\na=mid:" + mid + "\n");
    EXPECT_TRUE(descriptionPossiblyPlanB(&d)) << mid;
  }
  SessionDescription audio1 = desc("m=audio 9 RTP/AVP 0\na=mid:audio1\n");
  EXPECT_FALSE(descriptionPossiblyPlanB(&audio1));
  EXPECT_FALSE(descriptionPossiblyPlanB(nullptr));
  SessionDescription unparsed{SDPType::kOffer, "v=0", nullptr};
  EXPECT_FALSE(descriptionPossiblyPlanB(&unparsed));
  EXPECT_FALSE(descriptionIsPlanB(&unparsed, nullptr));

  SessionDescription two = desc(
      "m=video 9 RTP/AVP 96\na=mid:video\na=ssrc:1 msid:s a\na=ssrc:2 msid:s b\n");
  EXPECT_TRUE(descriptionIsPlanB(&two, nullptr));
  SessionDescription one = desc(
      "m=video 9 RTP/AVP 96\na=mid:0\na=ssrc:1 msid:s a\nm=video 9 RTP/AVP 96\na=mid:1\n"
      "a=ssrc:2 msid:s b\n");
  EXPECT_FALSE(descriptionIsPlanB(&one, nullptr));
}

TEST(SdpReaders, TrackDetails) {
  auto log_sink = std::make_shared<base::MemorySink>();
  base::Logger log("pc", log_sink);
  sdp::SessionDescription d = Parse(
      // Skipped: no mid, recvonly, inactive, not audio or video.
      "m=audio 9 RTP/AVP 0\na=ssrc:1 msid:s a\n"
      "m=audio 9 RTP/AVP 0\na=mid:r\na=recvonly\na=ssrc:2 msid:s a\n"
      "m=audio 9 RTP/AVP 0\na=mid:i\na=ssrc:3 msid:s a\na=inactive\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:d\na=ssrc:4 msid:s a\n"
      // Ids from a=msid; a repair SSRC announced before its group is dropped again; FEC too.
      "m=video 9 RTP/AVP 96\na=mid:v\na=msid:st tr\na=ssrc:10 cname:x\na=ssrc:11 cname:x\n"
      "a=ssrc-group:FID 10 11\na=ssrc-group:FEC-FR 10 12\na=ssrc:12 cname:x\n"
      "a=ssrc:x cname:bad\na=ssrc-group:FID 10 99999999999\n"
      // Ids from the ssrc line's msid, which also become the current ones.
      "m=audio 9 RTP/AVP 0\na=mid:a\na=ssrc-group:FID 20 21\na=ssrc:20 msid:s2 t2\n"
      "a=ssrc:21 msid:s2 t2\na=ssrc:22 cname:y\n");
  std::vector<trackDetails> want = {
      {"v", RTPCodecType::kVideo, "st", "tr", {10}, 11, 12, {}},
      {"a", RTPCodecType::kAudio, "s2", "t2", {20}, 21, std::nullopt, {}},
      {"a", RTPCodecType::kAudio, "s2", "t2", {22}, std::nullopt, std::nullopt, {}},
  };
  EXPECT_EQ(trackDetailsFromSDP(&log, d), want);
  auto lines = log_sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].format, "Failed to parse SSRC: %v");
  EXPECT_EQ(lines[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(trackDetailsFromSDP(nullptr, d), want);  // no logger: the same, silently

  EXPECT_EQ(filterTrackWithSSRC(want, 22).size(), 2u);
  EXPECT_EQ(filterTrackWithSSRC(want, 5).size(), 3u);

  // Rids with both ids known replace the per-SSRC tracks of the section.
  sdp::SessionDescription sim = Parse(
      "m=video 9 RTP/AVP 96\na=mid:0\na=msid:s t\na=ssrc:5 cname:x\na=rid:a send\n"
      "a=rid:b send pt=96\na=simulcast:send a;~b\n"
      "m=video 9 RTP/AVP 96\na=mid:1\na=ssrc:6 cname:x\na=rid:a send\n");
  std::vector<trackDetails> sim_tracks = trackDetailsFromSDP(nullptr, sim);
  ASSERT_EQ(sim_tracks.size(), 2u);
  EXPECT_EQ(sim_tracks[0],
            (trackDetails{"0", RTPCodecType::kVideo, "s", "t", {}, {}, {}, {"a", "b"}}));
  EXPECT_EQ(sim_tracks[1].ssrcs, std::vector<SSRC>{6});  // no msid: the SSRC track stays

  auto params = trackDetailsToRTPReceiveParameters(
      trackDetails{"0", RTPCodecType::kVideo, "s", "t", {7}, 8, std::nullopt, {"a", "b"}});
  EXPECT_EQ(params, (std::vector<RTPDecodingParameters>{{"a", 7, 8, std::nullopt},
                                                        {"b", 0, 8, std::nullopt}}));
}

TEST(SdpReaders, Rids) {
  auto rids = [](std::string attrs) {
    return getRids(Parse("m=video 9 RTP/AVP 96\n" + attrs).media[0]);
  };
  EXPECT_EQ(rids("a=rid:q send\na=rid:h send max-width=640\na=simulcast:send q;~h\n"),
            (std::vector<simulcastRid>{{"q", "q send", false}, {"h", "h send max-width=640", true}}));
  // The last simulcast attribute counts; one without a direction word is read whole.
  EXPECT_EQ(rids("a=rid:q send\na=simulcast:send ~q\na=simulcast:recv q\n"),
            (std::vector<simulcastRid>{{"q", "q send", false}}));
  EXPECT_EQ(rids("a=rid:q\na=simulcast:~q\n"), (std::vector<simulcastRid>{{"q", "q", true}}));
  EXPECT_EQ(rids("a=rid:q\na=simulcast: ~q\n"), (std::vector<simulcastRid>{{"q", "q", false}}));
  EXPECT_TRUE(rids("a=simulcast:send ~q\n").empty());
}

TEST(SdpReaders, CodecsAndExtensions) {
  sdp::SessionDescription d = Parse(
      "m=audio 9 RTP/AVP 111 0 8\na=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10\n"
      "a=rtcp-fb:111 transport-cc\na=rtcp-fb:111 a b c\na=rtpmap:8 PCMA/8000/x\n"
      "a=extmap:1 urn:a\na=extmap:3/sendonly urn:b x\n"
      "m=video 9 RTP/AVP 96 300\na=rtpmap:96 VP8/90000\n"
      "m=video 9 RTP/AVP 97\n"
      "m=video 9 RTP/AVP 96\na=extmap:0 urn:a\n");
  auto codecs = codecsFromMediaDescription(d.media[0]);
  ASSERT_TRUE(codecs) << codecs.error().Message();
  ASSERT_EQ(codecs->size(), 2u);  // payload type 0 has no rtpmap and is skipped
  const RTPCodecParameters& opus = (*codecs)[0];
  EXPECT_EQ(opus.MimeType, "audio/opus");
  EXPECT_EQ(opus.ClockRate, 48000u);
  EXPECT_EQ(opus.Channels, 2);
  EXPECT_EQ(opus.SDPFmtpLine, "minptime=10");
  EXPECT_EQ(opus.RTCPFeedback,
            (std::vector<RTCPFeedback>{{"transport-cc", ""}, {"a", ""}}));
  EXPECT_EQ(opus.PayloadType, 111);
  EXPECT_EQ((*codecs)[1].MimeType, "audio/PCMA");
  EXPECT_EQ((*codecs)[1].Channels, 0);  // not a number
  EXPECT_EQ(codecsFromMediaDescription(d.media[1]).error().Message(),
            "invalid payload type \"300\"");
  EXPECT_EQ(codecsFromMediaDescription(d.media[2]).error().Message(),
            "no rtpmap for payload type 97");

  auto ext = rtpExtensionsFromMediaDescription(d.media[0]);
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext, (std::map<std::string, int>{{"urn:a", 1}, {"urn:b", 3}}));
  EXPECT_FALSE(rtpExtensionsFromMediaDescription(d.media[3]));
}

// The readers on descriptions that headless Chromium made.
TEST(SdpReaders, BrowserDescriptions) {
  SessionDescription data = Browser("data_offer.json");
  EXPECT_EQ(extractBundleID(*data.parsed), "0");
  auto ice = selectCandidateMediaSection(*data.parsed);
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->SDPMid, "0");
  EXPECT_EQ(ice->MediaDescription->media_name.media, "application");
  EXPECT_EQ(getMaxMessageSize(*ice->MediaDescription), 262144u);
  auto init = getSctpInit(*ice->MediaDescription);
  ASSERT_TRUE(init);
  EXPECT_FALSE(init->has_value());
  auto fp = extractFingerprint(*data.parsed);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->second, "sha-256");
  EXPECT_EQ(fp->first,
            "BA:C7:40:70:1F:DA:BE:C7:CC:7B:2B:9F:F1:4E:39:7D:36:50:5B:8B:8B:EA:4B:30:0B:7E:89:4D:"
            "C6:45:0E:2E");
  EXPECT_TRUE(hasICETrickleOption(*data.parsed));
  auto ice_details = extractICEDetails(*data.parsed, nullptr);
  ASSERT_TRUE(ice_details) << ice_details.error().Message();
  EXPECT_EQ(ice_details->Ufrag, "Ux56");
  EXPECT_EQ(ice_details->Password, "2RRz0SSdUpLx9TiKI0p4ul5N");
  ASSERT_EQ(ice_details->Candidates.size(), 2u);
  for (const ICECandidate& c : ice_details->Candidates) {
    EXPECT_EQ(c.Typ, ICECandidateType::kHost);
    EXPECT_EQ(c.Protocol, ICEProtocol::kUDP);
    EXPECT_TRUE(c.Address.ends_with(".local")) << c.Address;
    EXPECT_EQ(c.SDPMid, "0");
    EXPECT_EQ(c.extensions, "generation 0 network-cost 999");
  }
  EXPECT_FALSE(descriptionIsPlanB(&data, nullptr));
  EXPECT_TRUE(trackDetailsFromSDP(nullptr, *data.parsed).empty());

  SessionDescription av = Browser("av_offer.json");
  EXPECT_FALSE(descriptionIsPlanB(&av, nullptr));
  EXPECT_FALSE(descriptionPossiblyPlanB(&av));
  const std::string stream = "532823fa-e898-4e7d-9b52-1b407d16cf7d";
  EXPECT_EQ(trackDetailsFromSDP(nullptr, *av.parsed),
            (std::vector<trackDetails>{
                {"0", RTPCodecType::kAudio, stream, "363a925d-5484-4881-8072-f6c39a6a355f",
                 {4232476235}, std::nullopt, std::nullopt, {}},
                {"1", RTPCodecType::kVideo, stream, "2259f8b8-9716-4e56-bd78-49fb128694cc",
                 {2013141868}, 2030974134, std::nullopt, {}},
            }));
  auto audio = codecsFromMediaDescription(av.parsed->media[0]);
  ASSERT_TRUE(audio) << audio.error().Message();
  ASSERT_EQ(audio->size(), 8u);
  EXPECT_EQ((*audio)[0].MimeType, "audio/opus");
  EXPECT_EQ((*audio)[0].Channels, 2);
  EXPECT_EQ((*audio)[0].SDPFmtpLine, "minptime=10;useinbandfec=1");
  auto video = codecsFromMediaDescription(av.parsed->media[1]);
  ASSERT_TRUE(video) << video.error().Message();
  ASSERT_EQ(video->size(), 23u);
  EXPECT_EQ((*video)[0].MimeType, "video/VP8");
  EXPECT_EQ((*video)[0].RTCPFeedback.size(), 5u);
  EXPECT_EQ((*video)[0].RTCPFeedback[2], (RTCPFeedback{"ccm", "fir"}));
  EXPECT_EQ(findRTXPayloadType(96, *video), 97);
  // Every RTX codec of the browser's list has its primary, except none; ulpfec is not flexfec.
  EXPECT_EQ(filterUnattachedRTX(*video).size(), 23u);
  EXPECT_EQ(findFECPayloadType(*video), 0);
  auto ext = rtpExtensionsFromMediaDescription(av.parsed->media[1]);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->at("urn:ietf:params:rtp-hdrext:sdes:mid"), 4);

  SessionDescription sim = Browser("simulcast_offer.json");
  std::vector<simulcastRid> rids = getRids(sim.parsed->media[0]);
  EXPECT_EQ(rids, (std::vector<simulcastRid>{
                      {"q", "q send", false}, {"h", "h send", false}, {"f", "f send", false}}));
  EXPECT_EQ(trackDetailsFromSDP(nullptr, *sim.parsed),
            (std::vector<trackDetails>{{"0", RTPCodecType::kVideo, stream,
                                        "2259f8b8-9716-4e56-bd78-49fb128694cc",
                                        {}, std::nullopt, std::nullopt, {"q", "h", "f"}}}));

  SessionDescription answer = Browser("simulcast_answer.json");
  EXPECT_TRUE(trackDetailsFromSDP(nullptr, *answer.parsed).empty());  // recvonly
}

}  // namespace
}  // namespace vantrel::webrtc
