#include "rtc/webrtc/rtp_codec.h"

#include <gtest/gtest.h>

namespace vantrel::webrtc {
namespace {

RTPCodecParameters Codec(std::string mime, uint32_t rate, uint16_t channels, std::string fmtp,
                         PayloadType pt) {
  RTPCodecParameters c;
  c.MimeType = std::move(mime);
  c.ClockRate = rate;
  c.Channels = channels;
  c.SDPFmtpLine = std::move(fmtp);
  c.PayloadType = pt;
  return c;
}

TEST(RtpCodec, Kinds) {
  EXPECT_EQ(NewRTPCodecType("AUDIO"), RTPCodecType::kAudio);
  EXPECT_EQ(NewRTPCodecType("Video"), RTPCodecType::kVideo);
  EXPECT_EQ(NewRTPCodecType("application"), RTPCodecType::kUnknown);
  EXPECT_EQ(String(RTPCodecType::kVideo), "video");
  EXPECT_EQ(String(static_cast<RTPCodecType>(3)), "unknown");
}

TEST(RtpCodec, FuzzySearch) {
  const std::vector<RTPCodecParameters> list = {
      Codec("audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111),
      Codec("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f", 102),
      Codec("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 108),
      Codec("video/VP8", 90000, 0, "", 96),
  };
  struct Case {
    RTPCodecParameters needle;
    codecMatchType match;
    PayloadType found;
  };
  const Case cases[] = {
      // Format parameters decide first: another level of the same profile is exact.
      {Codec("video/h264", 0, 0, "profile-level-id=42e034;packetization-mode=1", 1),
       codecMatchType::codecMatchExact, 108},
      // Another case, clock rate 0 for the default and a parameter that differs: partial.
      {Codec("AUDIO/OPUS", 0, 0, "useinbandfec=0", 5), codecMatchType::codecMatchPartial, 111},
      // H.264 without a packetization mode never matches by parameters; the type still does.
      {Codec("video/H264", 90000, 0, "profile-level-id=42e01f", 5),
       codecMatchType::codecMatchPartial, 102},
      {Codec("video/VP8", 90000, 0, "x=1", 7), codecMatchType::codecMatchExact, 96},
      {Codec("video/VP9", 90000, 0, "", 7), codecMatchType::codecMatchNone, 0},
      {Codec("audio/opus", 44100, 2, "", 7), codecMatchType::codecMatchNone, 0},
  };
  for (const Case& c : cases) {
    auto [codec, match] = codecParametersFuzzySearch(c.needle, list);
    EXPECT_EQ(match, c.match) << c.needle.MimeType << " " << c.needle.SDPFmtpLine;
    EXPECT_EQ(codec.PayloadType, c.found) << c.needle.MimeType << " " << c.needle.SDPFmtpLine;
    if (match == codecMatchType::codecMatchNone) {
      EXPECT_EQ(codec, RTPCodecParameters{});
    }
  }
}

TEST(RtpCodec, RtxAndFec) {
  const std::vector<RTPCodecParameters> list = {
      Codec("video/VP8", 90000, 0, "", 96),
      Codec("video/rtx", 90000, 0, "apt=96;rtx-time=3000", 97),
      Codec("video/rtx", 90000, 0, "apt=96", 98),
      Codec("video/flexfec-03", 90000, 0, "repair-window=10000000", 49),
      Codec("video/FLEXFEC", 90000, 0, "", 50),
  };
  EXPECT_EQ(findRTXPayloadType(96, list), 98);  // the line must be apt=96 alone
  EXPECT_EQ(findRTXPayloadType(100, list), 0);
  EXPECT_EQ(findFECPayloadType(list), 49);
  EXPECT_EQ(findFECPayloadType(std::vector{list[4]}), 0);  // the substring test keeps case

  struct Case {
    std::string fmtp;
    bool primary_exists;
  };
  const Case cases[] = {
      {"apt=96", true},  {"apt=096", true}, {"apt=256", false}, {"apt=-96", false},
      {"apt=x", false},  {"", false},       {"apt=99", false},  {"APT=96", true},
  };
  for (const Case& c : cases) {
    RTPCodecParameters rtx = Codec("Video/RTX", 90000, 0, c.fmtp, 120);
    RTXCheck check = primaryPayloadTypeForRTXExists(rtx, list);
    EXPECT_TRUE(check.is_rtx) << c.fmtp;
    EXPECT_EQ(check.primary_exists, c.primary_exists) << c.fmtp;
    std::vector<RTPCodecParameters> with = {list[0], rtx};
    EXPECT_EQ(filterUnattachedRTX(with).size(), c.primary_exists ? 2u : 1u) << c.fmtp;
  }
  EXPECT_FALSE(primaryPayloadTypeForRTXExists(list[0], list).is_rtx);

  // Judged against the list as it shrinks: an RTX codec whose primary is itself an unattached
  // RTX codec goes too, since the walk runs from the end.
  std::vector<RTPCodecParameters> chain = {
      Codec("video/rtx", 90000, 0, "apt=101", 100),  // its primary goes before it is judged
      Codec("video/rtx", 90000, 0, "apt=50", 101),
      Codec("video/VP8", 90000, 0, "", 96),
      Codec("video/rtx", 90000, 0, "apt=96", 97),
  };
  std::vector<RTPCodecParameters> kept = filterUnattachedRTX(chain);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].PayloadType, 96);
  EXPECT_EQ(kept[1].PayloadType, 97);
}

}  // namespace
}  // namespace vantrel::webrtc
