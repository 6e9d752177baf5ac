#include "rtc/webrtc/setting_engine.h"

#include <gtest/gtest.h>

#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {
namespace {

// No setting offers what the transports cannot do: the fingerprint check and replay protection
// cannot be turned off, and of the replay windows only SRTP's can be set (OpenSSL's DTLS window
// and libsrtp's SRTCP window are fixed). A field that nothing read would look as if it worked.
template <typename S>
concept OffersFingerprintSwitch = requires(S s) { s.disableCertificateFingerprintVerification; };
template <typename S>
concept OffersReplaySwitch = requires(S s) { s.disableSRTPReplayProtection; } ||
                             requires(S s) { s.disableSRTCPReplayProtection; };
template <typename S>
concept OffersFixedReplayWindow = requires(S s) { s.replayProtection.DTLS; } ||
                                  requires(S s) { s.replayProtection.SRTCP; };
static_assert(!OffersFingerprintSwitch<SettingEngine>);
static_assert(!OffersReplaySwitch<SettingEngine>);
static_assert(!OffersFixedReplayWindow<SettingEngine>);
static_assert(requires(SettingEngine s) { s.replayProtection.SRTP = 256; });

TEST(SettingEngine, RenominationAutomaticThenManual) {
  SettingEngine s;
  ASSERT_FALSE(s.SetICERenomination());
  EXPECT_TRUE(s.renomination.enabled);
  EXPECT_TRUE(s.renomination.automatic);
  EXPECT_FALSE(s.renomination.manual);
  ASSERT_TRUE(s.renomination.generator);
  EXPECT_EQ(s.renomination.generator(), 1u);
  EXPECT_EQ(s.renomination.generator(), 2u);

  // The daemon then always asks for manual renomination: automatic goes off, the generator of
  // the first call stays and its count goes on.
  ASSERT_FALSE(s.SetICERenomination({WithManualRenomination()}));
  EXPECT_TRUE(s.renomination.enabled);
  EXPECT_FALSE(s.renomination.automatic);
  EXPECT_FALSE(s.renomination.manual);  // never stored
  EXPECT_EQ(s.renomination.generator(), 3u);
  // A later call without the option turns automatic renomination on again.
  ASSERT_FALSE(s.SetICERenomination({nullptr}));
  EXPECT_TRUE(s.renomination.automatic);
  EXPECT_EQ(s.renomination.generator(), 4u);
  // Copies of the engine share the counter, as the peer connection's copy of the API does.
  SettingEngine copy = s;
  EXPECT_EQ(copy.renomination.generator(), 5u);
  EXPECT_EQ(s.renomination.generator(), 6u);
}

TEST(SettingEngine, RenominationRefusesAnIntervalNotAboveZero) {
  SettingEngine s;
  ASSERT_FALSE(s.SetICERenomination({WithManualRenomination()}));
  auto before_generator_value = s.renomination.generator();
  for (base::Duration interval : {base::Duration(0), base::Duration(-std::chrono::seconds(1))}) {
    RenominationOption with_interval = [interval](renominationSettings& r) {
      r.automaticInterval = interval;
      r.attributeType = 0xC002;
    };
    base::Error err = s.SetICERenomination({with_interval});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "renomination interval must be greater than zero");
    EXPECT_TRUE(base::Is(err, errRenominationIntervalNotPositive));
    EXPECT_FALSE(s.renomination.automatic);
    EXPECT_FALSE(s.renomination.automaticInterval);
    EXPECT_FALSE(s.renomination.attributeType);
  }
  EXPECT_EQ(s.renomination.generator(), before_generator_value + 1);

  RenominationOption good = [](renominationSettings& r) {
    r.automaticInterval = std::chrono::milliseconds(500);
    r.attributeType = 0xC002;
    r.generator = [] { return 42u; };
  };
  ASSERT_FALSE(s.SetICERenomination({good}));
  EXPECT_EQ(s.renomination.automaticInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(s.renomination.attributeType, 0xC002);
  EXPECT_EQ(s.renomination.generator(), 42u);
}

TEST(SettingEngine, ReceiveMTUAndNetworkTypes) {
  SettingEngine s;
  EXPECT_EQ(s.getReceiveMTU(), 1500u);
  s.receiveMTU = 9000;
  EXPECT_EQ(s.getReceiveMTU(), 9000u);
  for (int v = 1; v <= 4; ++v) {
    EXPECT_EQ(static_cast<int>(*getNetworkType(static_cast<ice::NetworkType>(v))), v);
  }
  auto bad = getNetworkType(static_cast<ice::NetworkType>(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown network type: Unknown");
}

}  // namespace
}  // namespace vantrel::webrtc
