#include "rtc/webrtc/fmtp/fmtp.h"

#include <gtest/gtest.h>

namespace vantrel::webrtc::fmtp {
namespace {

TEST(Fmtp, ParseSplitsTrimsAndLowerCasesKeys) {
  FMTP f = Parse("video/VP8", 90000, 0, " Apt=96 ; x-google-FLAG ;a=b=c;apt=97");
  EXPECT_EQ(f.kind(), Kind::kGeneric);
  EXPECT_EQ(f.Parameter("apt"), "97");  // a later key replaces an earlier one
  EXPECT_EQ(f.Parameter("x-google-flag"), "");
  EXPECT_EQ(f.Parameter("a"), "b=c");  // split at the first "=" only
  EXPECT_EQ(f.Parameter("APT"), std::nullopt);  // looked up as given
  EXPECT_EQ(Parse("audio/opus", 0, 0, "").Parameter(""), "");
  EXPECT_EQ(Parse("Video/H264", 0, 0, "").kind(), Kind::kH264);
  EXPECT_EQ(Parse("video/vp9", 0, 0, "").kind(), Kind::kVP9);
  EXPECT_EQ(Parse("VIDEO/AV1", 0, 0, "").kind(), Kind::kAV1);
}

TEST(Fmtp, DefaultsStandInForZero) {
  EXPECT_FALSE(ClockRateEqual("audio/G722", 0, 8000));  // G.722's default is 90000
  EXPECT_TRUE(ClockRateEqual("audio/opus", 0, 48000));
  EXPECT_TRUE(ClockRateEqual("AUDIO/PCMA", 8000, 0));
  EXPECT_TRUE(ChannelsEqual("audio/PCMU", 0, 1));
  EXPECT_TRUE(ChannelsEqual("audio/opus", 0, 2));
  EXPECT_FALSE(ChannelsEqual("audio/opus", 0, 1));
}

TEST(Fmtp, MatchByKind) {
  struct Case {
    const char* mime_a;
    const char* line_a;
    const char* mime_b;
    const char* line_b;
    bool match;
  };
  const Case cases[] = {
      // H.264: same profile and constraints, any level; packetization mode on both sides.
      {"video/H264", "profile-level-id=42e01f;packetization-mode=1", "video/h264",
       "packetization-mode=1;profile-level-id=42E034", true},
      {"video/H264", "profile-level-id=42e01f;packetization-mode=1", "video/H264",
       "profile-level-id=4d001f;packetization-mode=1", false},
      {"video/H264", "profile-level-id=42e01f", "video/H264", "profile-level-id=42e01f", false},
      {"video/H264", "profile-level-id=42e01;packetization-mode=1", "video/H264",
       "profile-level-id=42e01;packetization-mode=1", false},  // odd number of hex digits
      {"video/H264", "profile-level-id=42;packetization-mode=1", "video/H264",
       "profile-level-id=42;packetization-mode=1", false},  // shorter than two bytes
      {"video/H264", "profile-level-id=42e01f;packetization-mode=1", "video/H264",
       "profile-level-id=42e01f;packetization-mode=0", false},
      // VP9 and AV1: the profile, a missing one counting as 0.
      {"video/VP9", "profile-id=0", "video/VP9", "", true},
      {"video/VP9", "profile-id=2", "video/VP9", "profile-id=0", false},
      {"video/AV1", "", "video/AV1", "profile=0", true},
      {"video/AV1", "profile=1", "video/AV1", "profile=0", false},
      // Generic: MIME type, rates, channels and the keys both sides name.
      {"audio/opus", "minptime=10;useinbandfec=1", "AUDIO/OPUS", "useinbandfec=1;stereo=1", true},
      {"audio/opus", "useinbandfec=1", "audio/opus", "useinbandfec=0", false},
      {"video/rtx", "apt=96", "video/rtx", "APT=96", true},
      {"video/rtx", "apt=96", "video/rtx", "apt=97", false},
      {"video/VP8", "", "video/rtx", "", false},
      // Different kinds never match.
      {"video/H264", "profile-level-id=42e01f;packetization-mode=1", "video/VP8", "", false},
  };
  for (const Case& c : cases) {
    FMTP a = Parse(c.mime_a, 0, 0, c.line_a);
    FMTP b = Parse(c.mime_b, 0, 0, c.line_b);
    EXPECT_EQ(a.Match(b), c.match) << c.mime_a << " " << c.line_a << " vs " << c.line_b;
  }
  // Clock rates and channels of the generic kind.
  EXPECT_TRUE(Parse("audio/opus", 0, 0, "").Match(Parse("audio/opus", 48000, 2, "")));
  EXPECT_FALSE(Parse("audio/opus", 48000, 1, "").Match(Parse("audio/opus", 48000, 2, "")));
  EXPECT_FALSE(Parse("audio/PCMU", 8000, 0, "").Match(Parse("audio/PCMU", 16000, 0, "")));
}

}  // namespace
}  // namespace vantrel::webrtc::fmtp
