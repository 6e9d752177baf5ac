// The sound capture's arithmetic: the AAC configuration bytes (and that libavcodec's encoder
// writes the same ones), the bit rates, the makeup gain and the sample conversion; the encoder
// over whatever counts of samples it is fed.
#include "internal/rdcap/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vantrel::rdcap {
namespace {

TEST(AacConfig, TheFormulasBytes) {
  struct Row {
    int rate, ch;
    std::vector<uint8_t> want;
  };
  const std::vector<Row> rows = {
      {48000, 2, {0x11, 0x90}}, {44100, 2, {0x12, 0x10}}, {48000, 1, {0x11, 0x88}},
      {44100, 1, {0x12, 0x08}}, {96000, 2, {0x10, 0x10}}, {8000, 1, {0x15, 0x88}},
      {47999, 2, {}},           {48000, 0, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(AacConfig(r.rate, r.ch), r.want) << r.rate << "/" << r.ch;
}

// What the capture tells the viewer is what the encoder itself writes as its global header:
// libavcodec adds a three-byte extension after the two that says there is no SBR (sync word
// 0x2b7, object type 5, flag 0), which a decoder takes as absent anyway.
TEST(AacEncoder, WritesTheConfigurationOfTheFormula) {
  for (int rate : {44100, 48000}) {
    for (int ch : {1, 2}) {
      RunCtx run;
      AacEncoder enc;
      ASSERT_TRUE(enc.Open(run, rate, ch, 128)) << run.err().Message();
      const std::vector<uint8_t> asc = AacConfig(rate, ch), got = enc.Config();
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 2), asc) << rate << "/" << ch;
      if (got.size() > 2) {
        EXPECT_EQ(got.size(), 5u);
        EXPECT_EQ((unsigned(got[2]) << 3) | (got[3] >> 5), 0x2b7u);
        EXPECT_EQ(got[3] & 0x1f, 5);
        EXPECT_EQ(got[4] >> 7, 0);
      }
    }
  }
}

TEST(AacKbps, Steps) {
  const std::vector<std::pair<int, int>> rows = {{-5, 128}, {0, 128},   {1, 96},    {111, 96},
                                                 {112, 128}, {143, 128}, {144, 160}, {175, 160},
                                                 {176, 192}, {8000, 192}};
  for (auto [in, want] : rows) EXPECT_EQ(AacKbps(in), want) << in;
}

TEST(MakeupDB, NegatedLevelWithinItsBounds) {
  const std::vector<std::pair<double, double>> rows = {
      {-20, 20}, {-80, 60}, {0, 0}, {6, 0}, {-INFINITY, 60}, {NAN, 0}};
  for (auto [level, want] : rows) EXPECT_DOUBLE_EQ(MakeupDB(level), want) << level;
  EXPECT_NEAR(std::pow(10.0, MakeupDB(-20) / 20), 10, 1e-12);
}

TEST(TurnGain, HardwareVolumeIsLeftAloneAndSoftwareVolumeMadeUp) {
  AudioStats st;
  EXPECT_DOUBLE_EQ(TurnGain(true, true, -20, st), 1);
  EXPECT_EQ(st.MakeupDB, 0);
  EXPECT_EQ(st.MutedTicks, 0);
  EXPECT_NEAR(TurnGain(false, false, -20, st), 10, 1e-12);
  EXPECT_DOUBLE_EQ(st.MakeupDB, 20);
  EXPECT_NEAR(TurnGain(false, true, -80, st), 1000, 1e-9);
  EXPECT_DOUBLE_EQ(st.MakeupDB, 60);
  EXPECT_EQ(st.MutedTicks, 1);
  EXPECT_DOUBLE_EQ(TurnGain(false, false, 3, st), 1);
  EXPECT_EQ(st.MakeupDB, 0);
}

TEST(ToPCM16, ScalesRoundsAndClamps) {
  // Float, gain 1: full scale maps to ±32767; past it clamps.
  const float f[] = {1.0f, -1.0f, 0.5f, -2.0f, 0.25f, -0.25f};
  int16_t out[6];
  ToPCM16(reinterpret_cast<const uint8_t*>(f), 3, 8, MixSample::Float32, 2, 1.0, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32767);
  EXPECT_EQ(out[2], 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(out[3], -32768);
  EXPECT_EQ(out[4], 8192);  // 8191.75
  EXPECT_EQ(out[5], -8192);
  // PCM16 with gain 2: 20000 clamps; 3 × 0.5 rounds away from zero.
  const int16_t p[] = {20000, -20000, 3, -3};
  ToPCM16(reinterpret_cast<const uint8_t*>(p), 2, 4, MixSample::PCM16, 2, 2.0, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  ToPCM16(reinterpret_cast<const uint8_t*>(p + 2), 1, 4, MixSample::PCM16, 2, 0.5, out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -2);
}

TEST(ToPCM16, KeepsTheFirstTwoOfSixChannels) {
  float mix[2][6];
  for (int f = 0; f < 2; ++f) {
    for (int c = 0; c < 6; ++c) mix[f][c] = float(f * 6 + c + 1) / 32767.0f;
  }
  int16_t out[4];
  ToPCM16(reinterpret_cast<const uint8_t*>(mix), 2, 24, MixSample::Float32, 2, 1.0, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[3], 8);
}

// Fed in pieces that are not whole units, the encoder hands out one unit for every 1,024
// samples (less its start-up delay), raw and without an ADTS header.
TEST(AacEncoder, UnitsOfAnyFeed) {
  RunCtx run;
  AacEncoder enc;
  ASSERT_TRUE(enc.Open(run, 48000, 2, 128)) << run.err().Message();
  std::vector<std::vector<uint8_t>> units;
  const UnitFunc out = [&](std::vector<uint8_t>&& u) { units.push_back(std::move(u)); };
  std::vector<int16_t> s(480 * 2);
  int64_t fed = 0;
  for (int k = 0; k < 100; ++k) {
    for (size_t i = 0; i < 480; ++i, ++fed) {
      const auto v = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(fed) / 48000));
      s[2 * i] = s[2 * i + 1] = v;
    }
    enc.Feed(run, s.data(), 480, out);
  }
  ASSERT_FALSE(run.failed()) << run.err().Message();
  // 48,000 samples: 46 whole units fed; the encoder holds back at most two.
  EXPECT_GE(units.size(), 44u);
  EXPECT_LE(units.size(), 46u);
  for (const auto& u : units) {
    ASSERT_FALSE(u.empty());
    EXPECT_FALSE(u.size() >= 2 && u[0] == 0xff && (u[1] & 0xf0) == 0xf0);
  }
}

TEST(AacEncoder, AFailedRunFeedsNothing) {
  RunCtx run;
  AacEncoder enc;
  ASSERT_TRUE(enc.Open(run, 48000, 1, 96));
  run.Fail(base::NewError("earlier"));
  int n = 0;
  std::vector<int16_t> s(4096);
  enc.Feed(run, s.data(), s.size(), [&](std::vector<uint8_t>&&) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(run.err().Message(), "earlier");
}

}  // namespace
}  // namespace vantrel::rdcap
