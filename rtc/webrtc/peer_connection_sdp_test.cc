// The descriptions a peer connection writes: the data-only offer and answer line for line, the
// options and settings that change them, the local candidates, the shared origin, and the
// answers to remote offers of unusual shape.
#include <gtest/gtest.h>

#include <regex>

#include "base/format.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

constexpr char kUfrag[] = "golduf01";
constexpr char kPwd[] = "goldenpasswordgoldenpw";

SettingEngine Fixed() {
  SettingEngine s = testutil::DetachingLoopback();
  s.candidates.UsernameFragment = kUfrag;
  s.candidates.Password = kPwd;
  return s;
}

std::string Fingerprint(PeerConnection& pc) {
  auto fps = pc.GetConfiguration().Certificates.front().GetFingerprints();
  std::string v = fps->front().Value;
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

std::string Origin(const SessionDescription& d) {
  return base::Sprintf("o=- %s %d IN IP4 0.0.0.0", d.parsed->origin.session_id,
                       d.parsed->origin.session_version);
}

std::string DataOnly(const std::string& origin, const std::string& fp, const std::string& setup) {
  return "v=0\r\n" + origin +
         "\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=msid-semantic:WMS *\r\n"
         "a=fingerprint:sha-256 " +
         fp +
         "\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:" +
         setup +
         "\r\n"
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:1073741823\r\n"
         "a=ice-ufrag:" +
         kUfrag + "\r\na=ice-pwd:" + kPwd + "\r\n";
}

TEST(PeerConnectionSDP, DataOnlyOfferAndAnswerLineForLine) {
  auto a = testutil::NewPC(Fixed());
  auto b = testutil::NewPC(Fixed());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->CreateDataChannel("vantrel"));
  auto offer = a->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->SDP, DataOnly(Origin(*offer), Fingerprint(*a), "actpass"));

  ASSERT_FALSE(b->SetRemoteDescription({SDPType::kOffer, offer->SDP, nullptr}));
  auto answer = b->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->SDP, DataOnly(Origin(*answer), Fingerprint(*b), "active"));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
}

TEST(PeerConnectionSDP, OptionsAndSettingsShapeTheOffer) {
  struct Case {
    std::string name;
    std::function<void(SettingEngine&, Configuration&)> setup;
    bool channel;
    bool trickle;
    std::vector<std::string> want, absent;
  };
  const std::vector<Case> cases = {
      {"no channel, no media: no section and no group", nullptr, false, false, {},
       {"m=", "a=group"}},
      {"always negotiate without a channel",
       [](SettingEngine&, Configuration& c) { c.AlwaysNegotiateDataChannels = true; }, false,
       false, {"a=group:BUNDLE 0", "a=mid:0"}, {"a=sctp-init"}},
      {"trickle and renomination",
       [](SettingEngine& s, Configuration&) { ASSERT_FALSE(s.SetICERenomination()); }, true, true,
       {"a=group:BUNDLE 0\r\na=ice-options:trickle renomination\r\n"}, {}},
      {"engine message size",
       [](SettingEngine& s, Configuration&) { s.sctp.maxMessageSize = 65536; }, true, false,
       {"a=max-message-size:65536"}, {}},
      {"init token after the password",
       [](SettingEngine& s, Configuration&) { s.EnableSctpSnap(true); }, true, false,
       {"a=ice-pwd:" + std::string(kPwd) + "\r\na=sctp-init:"}, {}},
      {"init token not announced without a channel",
       [](SettingEngine& s, Configuration& c) {
         s.EnableSctpSnap(true);
         c.AlwaysNegotiateDataChannels = true;
       },
       false, false, {"a=mid:0"}, {"a=sctp-init"}},
      {"fingerprints in the section",
       [](SettingEngine& s, Configuration&) { s.sdpMediaLevelFingerprints = true; }, true, false,
       {"a=ice-pwd:" + std::string(kPwd) + "\r\na=fingerprint:sha-256 "},
       {"a=extmap-allow-mixed\r\na=fingerprint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingEngine s = Fixed();
    Configuration cfg;
    if (c.setup) c.setup(s, cfg);
    auto pc = testutil::NewPC(s, cfg);
    ASSERT_TRUE(pc);
    if (c.channel) { ASSERT_TRUE(pc->CreateDataChannel("x")); }
    OfferOptions opts;
    opts.OfferAnswerOptions.ICETricklingSupported = c.trickle;
    auto offer = pc->CreateOffer(&opts);
    ASSERT_TRUE(offer) << offer.error().Message();
    for (const std::string& w : c.want) EXPECT_NE(offer->SDP.find(w), std::string::npos) << w;
    for (const std::string& w : c.absent) EXPECT_EQ(offer->SDP.find(w), std::string::npos) << w;
    EXPECT_FALSE(pc->Close());
  }
}

TEST(PeerConnectionSDP, OneSessionIDRisingVersionsAndOnlyTheLastOfferApplies) {
  auto pc = testutil::NewPC(Fixed());
  ASSERT_TRUE(pc && pc->CreateDataChannel("x"));
  auto first = pc->CreateOffer();
  auto second = pc->CreateOffer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->parsed->origin.session_id, second->parsed->origin.session_id);
  EXPECT_EQ(second->parsed->origin.session_version, first->parsed->origin.session_version + 1);

  base::Error err = pc->SetLocalDescription(*first);
  EXPECT_TRUE(base::Is(err, errSDPDoesNotMatchOffer)) << err.Message();
  EXPECT_NE(base::As<rtcerr::InvalidModificationError>(err), nullptr);
  EXPECT_EQ(pc->SignalingState(), SignalingState::kStable);
  ASSERT_FALSE(pc->SetLocalDescription({SDPType::kOffer, "", nullptr}));
  EXPECT_EQ(pc->SignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_EQ(pc->PendingLocalDescription()->parsed->origin.session_version,
            second->parsed->origin.session_version);
  EXPECT_FALSE(pc->Close());
}

TEST(PeerConnectionSDP, LocalCandidatesAsComponentsOneAndTwoOnce) {
  auto pc = testutil::NewPC(Fixed());
  ASSERT_TRUE(pc && pc->CreateDataChannel("x"));
  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(pc->SetLocalDescription(*offer));
  auto local = testutil::GatheredLocal(*pc);
  ASSERT_TRUE(local);
  auto again = pc->LocalDescription();
  EXPECT_EQ(again->SDP, local->SDP) << "reading again adds nothing";

  std::vector<std::string> lines;
  const std::regex candidate("a=candidate:(\\S+) (\\d) (.*)\r");
  std::smatch m;
  std::string rest = local->SDP;
  while (std::regex_search(rest, m, candidate)) {
    lines.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
    rest = m.suffix();
  }
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    auto a = lines[i], b = lines[i + 1];
    EXPECT_NE(a.find("|1|"), std::string::npos) << a;
    EXPECT_NE(b.find("|2|"), std::string::npos) << b;
    a.replace(a.find("|1|"), 3, "|x|");
    b.replace(b.find("|2|"), 3, "|x|");
    EXPECT_EQ(a, b) << "the two lines differ only in the component";
  }
  size_t eoc = local->SDP.find("a=end-of-candidates\r\n");
  ASSERT_NE(eoc, std::string::npos);
  EXPECT_EQ(local->SDP.find("a=end-of-candidates", eoc + 1), std::string::npos);
  EXPECT_GT(eoc, local->SDP.rfind("a=candidate:"));
  EXPECT_FALSE(pc->Close());
}

// A remote offer: a data section with the given group and extra sections.
std::string RemoteOffer(const std::string& group, const std::string& dataMid,
                        const std::string& extra = "", const std::string& sessionExtra = "") {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += i ? ":AB" : "AB";
  std::string s =
      "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + fp + "\r\n";
  if (!group.empty()) s += "a=group:" + group + "\r\n";
  s += sessionExtra;
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
       "a=setup:actpass\r\n";
  if (!dataMid.empty()) s += "a=mid:" + dataMid + "\r\n";
  s += "a=sctp-port:5000\r\na=ice-ufrag:remoteuf\r\na=ice-pwd:remotepasswordremotepw\r\n";
  return s + extra;
}

TEST(PeerConnectionSDP, AnswersToUnusualOffers) {
  struct Case {
    std::string name;
    std::string offer;
    std::vector<std::string> want, absent;
    const base::Error* setRemoteFails = nullptr;
    const base::Error* answerFails = nullptr;
  };
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  const std::vector<Case> cases = {
      {"bundle group copied", RemoteOffer("BUNDLE 0", "0"),
       {"a=group:BUNDLE 0\r\n", "m=application 9 "}, {}},
      // The group value loses every leading letter of "BUNDLE": "LS 0" leaves the tags S and 0.
      {"group trimmed by character set", RemoteOffer("LS 0", "0"),
       {"a=group:BUNDLE 0\r\n", "m=application 9 "}, {}},
      {"no group: the only tag is empty, the section is rejected", RemoteOffer("", "0"),
       {"m=application 0 "}, {"a=group"}},
      {"ice-lite offer: this side answers passive", RemoteOffer("BUNDLE 0", "0", "", "a=ice-lite\r\n"),
       {"a=setup:passive"}, {}},
      {"unknown media gives no section",
       RemoteOffer("BUNDLE 0", "0", "m=text 9 RTP/AVP 0\r\na=mid:1\r\na=sendrecv\r\n"),
       {"m=application 9 "}, {"m=text"}},
      {"a section without mid", RemoteOffer("BUNDLE 0", ""), {}, {},
       &errPeerConnRemoteDescriptionWithoutMidValue, &errPeerConnRemoteDescriptionWithoutMidValue},
      // An empty mid is no mid: refused before a transceiver is bound to the section.
      {"a media section with an empty mid",
       RemoteOffer("BUNDLE 0 1", "0",
                   "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:\r\n"
                   "a=sendrecv\r\na=rtpmap:111 opus/48000/2\r\n"),
       {}, {}, &errPeerConnRemoteDescriptionWithoutMidValue,
       &errPeerConnRemoteDescriptionWithoutMidValue},
      // The remote section makes a receive-only transceiver that answers it with the codec
      // both sides have.
      {"an audio section no local track has", RemoteOffer("BUNDLE 0 1", "0", audio),
       {"a=group:BUNDLE 0 1\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=mid:1\r\n",
        "a=rtpmap:111 opus/48000/2\r\n", "a=recvonly\r\n"},
       {"a=ssrc:", "a=msid:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = testutil::NewPC(Fixed());
    ASSERT_TRUE(pc);
    base::Error err = pc->SetRemoteDescription({SDPType::kOffer, c.offer, nullptr});
    if (c.setRemoteFails) {
      EXPECT_TRUE(base::Is(err, *c.setRemoteFails)) << err.Message();
      EXPECT_EQ(err.Message(), c.setRemoteFails->Message());
      EXPECT_TRUE(pc->GetTransceivers().empty());
      // The signaling step ran before the failure and is not undone.
      EXPECT_EQ(pc->SignalingState(), SignalingState::kHaveRemoteOffer);
    } else {
      ASSERT_FALSE(err) << err.Message();
    }
    auto answer = pc->CreateAnswer();
    if (c.answerFails) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(base::Is(answer.error(), *c.answerFails)) << answer.error().Message();
      if (c.answerFails == &errPeerConnTranscieverMidNil) {
        EXPECT_EQ(answer.error().Message(), "cannot find transceiver with mid: \"1\"");
      }
    } else {
      ASSERT_TRUE(answer) << answer.error().Message();
      for (const std::string& w : c.want) EXPECT_NE(answer->SDP.find(w), std::string::npos) << w;
      for (const std::string& w : c.absent) {
        EXPECT_EQ(answer->SDP.find(w), std::string::npos) << w;
      }
    }
    EXPECT_FALSE(pc->Close());
  }
}

// The media engine learns from a remote description before its trickle flag is stored: a
// description the engine refuses leaves the flag as it was.
TEST(PeerConnectionSDP, MediaEngineRefusalComesBeforeTheTrickleFlag) {
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=";
  const std::string trickle = "a=ice-options:trickle\r\n";
  struct Case {
    std::string apt;
    const char* err;  // nullptr: applied
    ICETrickleCapability trickle;
  };
  for (const Case& c : {Case{"300", "strconv.ParseUint: parsing \"300\": value out of range",
                             ICETrickleCapability::kUnknown},
                        Case{"96", nullptr, ICETrickleCapability::kSupported}}) {
    SCOPED_TRACE(c.apt);
    auto pc = testutil::NewPC(Fixed());
    ASSERT_TRUE(pc);
    base::Error err = pc->SetRemoteDescription(
        {SDPType::kOffer, RemoteOffer("BUNDLE 0 1", "0", video + c.apt + "\r\n", trickle),
         nullptr});
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(pc->canTrickleICECandidatesForTest(), c.trickle);
    EXPECT_FALSE(pc->Close());
  }
}

}  // namespace
}  // namespace vantrel::webrtc
