#include "rtc/webrtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/sdp/media.h"

namespace vantrel::webrtc::sdp {
namespace {

std::string CRLF(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Every line type, in the order RFC 8866 gives them.
constexpr std::string_view kFull =
    "v=0\n"
    "o=jdoe 3724394400 3724394405 IN IP4 198.51.100.1\n"
    "s=Call to John Smith\n"
    "i=SDP Offer #1\n"
    "u=http://www.jdoe.example.com/home.html\n"
    "e=Jane Doe <jane@jdoe.example.com>\n"
    "e=j@example.com\n"
    "p=+1 617 555-6011\n"
    "c=IN IP4 233.252.0.1/127/3\n"
    "b=CT:128\n"
    "b=X-YZ:0\n"
    "t=3724394400 3724398000\n"
    "r=7d 1h 0 25h\n"
    "r=604800 3600 0\n"
    "z=2882844526 -1h 2898848070 0\n"
    "t=0 0\n"
    "k=prompt\n"
    "a=recvonly\n"
    "a=tool:x : y \n"
    "a=empty:\n"
    "m=audio 49170 RTP/AVP 0\n"
    "m=video 51372/2 RTP/AVP 99 100\n"
    "i=main camera\n"
    "c=IN IP6 2001:db8::2/3\n"
    "c=IN IP4 198.51.100.7\n"
    "b=AS:256\n"
    "k=clear:secret\n"
    "a=rtpmap:99 h263-1998/90000\n"
    "a=fmtp:99 profile=0;level=10\n";

TEST(Sdp, ReadsEveryLineType) {
  auto d = Unmarshal(CRLF(kFull));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->version, 0u);
  EXPECT_EQ(d->origin, (Origin{"jdoe", "3724394400", 3724394405, "IN", "IP4", "198.51.100.1"}));
  EXPECT_EQ(d->session_name, "Call to John Smith");
  EXPECT_EQ(d->information, "SDP Offer #1");
  EXPECT_EQ(d->uri, "http://www.jdoe.example.com/home.html");
  EXPECT_EQ(d->emails.size(), 2u);
  EXPECT_EQ(d->phones, std::vector<std::string>{"+1 617 555-6011"});
  ASSERT_TRUE(d->connection);
  EXPECT_EQ(d->connection->address, (ConnectionAddress{"233.252.0.1", 127, 3}));
  EXPECT_EQ(d->bandwidths[0], (Bandwidth{"CT", 128}));
  EXPECT_EQ(d->bandwidths[1], (Bandwidth{"X-YZ", 0}));
  ASSERT_EQ(d->times.size(), 2u);
  ASSERT_EQ(d->times[0].repeats.size(), 2u);
  EXPECT_EQ(d->times[0].repeats[0].interval, (TypedTime{7, 'd'}));
  EXPECT_EQ(d->times[0].repeats[0].offsets,
            (std::vector<TypedTime>{{0, 0}, {25, 'h'}}));
  EXPECT_EQ(d->times[0].zones,
            (std::vector<TimeZone>{{2882844526, true, {1, 'h'}}, {2898848070, false, {0, 0}}}));
  EXPECT_TRUE(d->times[1].repeats.empty());
  EXPECT_EQ(d->encryption_key, "prompt");
  // Attribute values are kept as written, spaces included; the key ends at the first colon.
  EXPECT_EQ(d->attributes,
            (std::vector<Attribute>{{"recvonly", ""}, {"tool", "x : y "}, {"empty", ""}}));
  ASSERT_EQ(d->media.size(), 2u);
  EXPECT_EQ(d->media[0].media_name,
            (MediaName{"audio", 49170, std::nullopt, {"RTP", "AVP"}, {"0"}}));
  const MediaDescription& v = d->media[1];
  EXPECT_EQ(v.media_name.number_of_ports, 2);
  EXPECT_EQ(v.media_name.formats, (std::vector<std::string>{"99", "100"}));
  EXPECT_EQ(v.title, "main camera");
  ASSERT_EQ(v.connections.size(), 2u);
  EXPECT_EQ(v.connections[0].address, (ConnectionAddress{"2001:db8::2", std::nullopt, 3}));
  EXPECT_EQ(v.connections[1].address, (ConnectionAddress{"198.51.100.7", std::nullopt, {}}));
  EXPECT_EQ(v.encryption_key, "clear:secret");
  EXPECT_EQ(v.Value("fmtp"), "99 profile=0;level=10");
  EXPECT_EQ(v.Value("rtcp-fb"), std::nullopt);
}

TEST(Sdp, WritesBackWhatItRead) {
  // CRLF text comes back byte for byte; bare LF reads the same and is written with CRLF. The
  // one line that changes is "a=empty:", whose empty value is written without the colon.
  std::string want = CRLF(kFull);
  want.replace(want.find("a=empty:"), 8, "a=empty");
  for (std::string text : {CRLF(kFull), std::string(kFull)}) {
    auto d = Unmarshal(text);
    ASSERT_TRUE(d) << d.error().Message();
    auto out = Marshal(*d);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, want);
    auto again = Unmarshal(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *d);
  }
  // The last line may lack its ending.
  auto d = Unmarshal("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*Marshal(*d), "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
  // A session id has as many digits as the peer wrote, leading zeros and all.
  for (const std::string id : {"18446744073709551616", "000123456789012345678901234567890"}) {
    const std::string text = "v=0\r\no=- " + id + " 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    auto big = Unmarshal(text);
    ASSERT_TRUE(big) << big.error().Message();
    EXPECT_EQ(big->origin.session_id, id);
    EXPECT_EQ(*Marshal(*big), text);
  }
}

TEST(Sdp, RefusesWhatTheGrammarDoesNot) {
  const std::string head = "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty description"},
      {"o=- 1 2 IN IP4 0.0.0.0\n", "line 1: the description must begin with v="},
      {"v=0\n", "no o= line"},
      {"v=0\no=- 1 2 IN IP4 0.0.0.0\n", "no s= line"},
      {head, "no t= line"},
      {head + "m=audio 9 RTP/AVP 0\n", "line 4: m= line before the session's t= line"},
      {"v=x\n", "line 1: invalid version \"x\""},
      {"v=0\no=- 1 2 IN IP4\n", "line 2: o= needs 6 fields separated by single spaces"},
      {"v=0\no=-  2 IN IP4 0.0.0.0\n", "line 2: invalid o= field \"\""},
      {"v=0\no=- -1 2 IN IP4 0.0.0.0\n", "line 2: invalid session id \"-1\""},
      {"v=0\no=- 1e3 2 IN IP4 0.0.0.0\n", "line 2: invalid session id \"1e3\""},
      {"v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\n\n", "line 5: empty line"},
      {head + "t=0 0\nx=1\n", "line 5: unknown line type \"x\""},
      {head + "t=0 0\nA=1\n", "line 5: \"A=1\" is not a type=value line"},
      {head + "t=0 0\na\n", "line 5: \"a\" is not a type=value line"},
      {head + "t=0 0\na=x\ry\n", "line 5: a CR or NUL inside the line"},
      {head + "t=0 0\na=x" + std::string(1, '\0') + "\n", "line 5: a CR or NUL"},
      {head + "i=a\ni=b\nt=0 0\n", "line 5: i= line out of order"},
      {head + "t=0 0\ns=again\n", "line 5: s= line out of order"},
      {head + "t=0 0\nc=IN IP4 0.0.0.0\n", "line 5: c= line out of order"},
      {head + "r=1 1 0\n", "line 4: r= line out of order"},
      {head + "t=0 0\nz=1 0\nr=1 1 0\n", "line 6: r= line out of order"},
      {head + "t=0 0\nm=audio 9 RTP/AVP 0\ns=x\n", "line 6: s= line inside a media section"},
      {head + "t=0 0\nm=audio 9 RTP/AVP 0\na=x\nb=AS:1\n",
       "line 7: b= line out of order in a media section"},
      {head + "t=0\n", "line 4: t= needs 2 fields"},
      {head + "t=0 0\nr=1 1\n", "line 5: r= needs at least 3 fields"},
      {head + "t=0 0\nr=1x 1 0\n", "line 5: invalid time \"1x\""},
      {head + "t=0 0\nz=1\n", "line 5: z= needs pairs of time and offset"},
      {head + "c=IN IP4 1.2.3.4/256\nt=0 0\n", "line 4: invalid TTL \"256\""},
      {head + "c=IN IP6 ::1/2/3\nt=0 0\n", "line 4: invalid connection address \"::1/2/3\""},
      {head + "c=IN IP4 1.2.3.4/1/2/3\nt=0 0\n", "invalid connection address"},
      {head + "c=IN IP4 1.2.3.4/1/4294967296\nt=0 0\n", "invalid number of addresses"},
      {head + "c=IN IP4\nt=0 0\n", "line 4: c= needs 3 fields"},
      {head + "b=AS\nt=0 0\n", "line 4: invalid b= line \"AS\""},
      {head + "b=AS:-1\nt=0 0\n", "line 4: invalid bandwidth \"-1\""},
      {head + "t=0 0\nm=audio 65536 RTP/AVP 0\n", "line 5: invalid port \"65536\""},
      {head + "t=0 0\nm=audio 9/ RTP/AVP 0\n", "line 5: invalid number of ports in \"9/\""},
      {head + "t=0 0\nm=audio 9 RTP//AVP 0\n", "line 5: invalid proto \"RTP//AVP\""},
      {head + "t=0 0\nm=audio 9 RTP/AVP\n", "line 5: m= needs media, port, proto and a format"},
      {head + "t=0 0\nm=audio 9 RTP/AVP 0 \n", "line 5: invalid format \"\""},
      {head + "t=0 0\na=:x\n", "line 5: invalid attribute name \"\""},
      {head + "t=0 0\na=two words\n", "line 5: invalid attribute name \"two words\""},
  };
  for (const Case& c : cases) {
    auto d = Unmarshal(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(base::As<SyntaxError>(d.error()), nullptr);
    EXPECT_NE(d.error().Message().find(c.error), std::string::npos)
        << "got " << d.error().Message() << "\nwant " << c.error;
  }
}

TEST(Sdp, WriterRefusesModelsThatWouldNotReadBack) {
  auto base = Unmarshal("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
  ASSERT_TRUE(base);
  auto with = [&](auto change) {
    SessionDescription d = *base;
    change(d);
    return Marshal(d);
  };
  EXPECT_TRUE(with([](SessionDescription&) {}));
  EXPECT_FALSE(with([](SessionDescription& d) { d.attributes.push_back({"x", "a\r\na=y"}); }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.attributes.push_back({"x y", ""}); }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.session_name = "a\nb"; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.origin.username = "a b"; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.origin.username = ""; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.origin.session_id = ""; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.origin.session_id = "12 3"; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.origin.session_id = "-1"; }));
  EXPECT_FALSE(with([](SessionDescription& d) { d.times.clear(); }));
  EXPECT_FALSE(with([](SessionDescription& d) {
    d.connection = ConnectionInformation{"IN", "IP4", {"1.2.3.4", std::nullopt, 2}};
  }));
  EXPECT_FALSE(with([](SessionDescription& d) {
    d.connection = ConnectionInformation{"IN", "IP6", {"::1", 4, std::nullopt}};
  }));
  EXPECT_FALSE(with([](SessionDescription& d) {
    d.media.emplace_back().media_name = MediaName{"audio", 9, std::nullopt, {"RTP"}, {}};
  }));
  auto ok = with([](SessionDescription& d) {
    d.media.emplace_back().media_name =
        MediaName{"application", 9, std::nullopt, {"UDP", "DTLS", "SCTP"}, {"webrtc-datachannel"}};
    d.media.back().attributes = {{"sctp-port:5000", ""}, {"max-message-size", "1073741823"}};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->substr(ok->find("m=")),
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=sctp-port:5000\r\na=max-message-size:1073741823\r\n");
}

TEST(Sdp, ExtMap) {
  struct Case {
    std::string value;
    bool ok;
    ExtMap want;
  };
  const Case cases[] = {
      {"1 urn:ietf:params:rtp-hdrext:ssrc-audio-level", true,
       {1, ExtMapDirection::kNone, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""}},
      {"14/sendonly urn:x vad=on more", true, {14, ExtMapDirection::kSendOnly, "urn:x", "vad=on more"}},
      {"255/inactive urn:x", true, {255, ExtMapDirection::kInactive, "urn:x", ""}},
      {"4096/recvonly urn:x", true, {4096, ExtMapDirection::kRecvOnly, "urn:x", ""}},
      {"0 urn:x", false, {}},
      {"256 urn:x", false, {}},
      {"4352 urn:x", false, {}},
      {"000001 urn:x", false, {}},
      {"1/sideways urn:x", false, {}},
      {"1", false, {}},
      {"1 ", false, {}},
      {"x urn:x", false, {}},
  };
  for (const Case& c : cases) {
    auto e = ParseExtMap(c.value);
    ASSERT_EQ(e.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*e, c.want) << c.value;
      EXPECT_EQ(e->String(), c.value);
    }
  }
}

TEST(Sdp, CodecForPayloadType) {
  MediaDescription m;
  m.attributes = {
      {"rtpmap", "111 opus/48000/2"},  {"rtcp-fb", "111 transport-cc"},
      {"fmtp", "111 minptime=10;useinbandfec=1"},
      {"rtpmap", "96 VP8/90000"},      {"rtcp-fb", "96 nack"},
      {"rtcp-fb", "96 nack pli"},      {"rtpmap", "x junk"},
      {"rtpmap", "97 rtx"},            {"rtpmap", "98 H264/fast"},
      {"fmtp", "111 second=ignored"},
  };
  auto opus = CodecForPayloadType(m, 111);
  ASSERT_TRUE(opus) << opus.error().Message();
  EXPECT_EQ(*opus, (Codec{111, "opus", 48000, "2", "minptime=10;useinbandfec=1", {"transport-cc"}}));
  auto vp8 = CodecForPayloadType(m, 96);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(*vp8, (Codec{96, "VP8", 90000, "", "", {"nack", "nack pli"}}));
  EXPECT_EQ(CodecForPayloadType(m, 97).error().Message(),
            "rtpmap of payload type 97: \"rtx\" has no clock rate");
  EXPECT_EQ(CodecForPayloadType(m, 98).error().Message(),
            "rtpmap of payload type 98: invalid clock rate \"fast\"");
  EXPECT_EQ(CodecForPayloadType(m, 0).error().Message(), "no rtpmap for payload type 0");
}

}  // namespace
}  // namespace vantrel::webrtc::sdp
