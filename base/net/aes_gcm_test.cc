#include "base/net/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "base/net/aead_testutil.h"

namespace vantrel::base::net {
namespace {

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> out;
  for (; s[0] != 0 && s[1] != 0; s += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  }
  return out;
}

class AesGcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!AesGcm::Available()) GTEST_SKIP() << "this processor lacks 512-bit AES and multiplies";
  }
};

// The first cases of the GCM submission (McGrew and Viega), all-zero key and nonce.
TEST_F(AesGcmTest, KnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* sealed;  // ciphertext, then tag
  } cases[] = {
      {"00000000000000000000000000000000", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const uint8_t nonce[12] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    AesGcm gcm;
    ASSERT_TRUE(gcm.Init(Hex(c.key)));
    std::vector<uint8_t> plain = Hex(c.plain), want = Hex(c.sealed);
    std::vector<uint8_t> got(plain.size() + 16);
    gcm.Seal(nonce, {}, plain.data(), plain.size(), got.data(), got.data() + plain.size());
    EXPECT_EQ(got, want);
  }
}

// Every length up to a few hash groups, and random longer ones, with additional data from none
// to more than a block, both key sizes: sealed as OpenSSL seals, opened back, in place too.
TEST_F(AesGcmTest, SealsAsOpenSSLAndOpens) {
  testutil::ExpectSealsAsOpenSSL<AesGcm>(EVP_aes_128_gcm(), 16, 800, 7);
  testutil::ExpectSealsAsOpenSSL<AesGcm>(EVP_aes_256_gcm(), 32, 800, 8);
}

// A flipped bit anywhere (ciphertext, tag, additional data, nonce) or another key is refused.
TEST_F(AesGcmTest, RefusesWhatWasChanged) {
  testutil::ExpectRefusesWhatWasChanged<AesGcm>(std::vector<uint8_t>(16, 0x42));
  testutil::ExpectRefusesWhatWasChanged<AesGcm>(std::vector<uint8_t>(32, 0x42));
}

TEST(AesGcm, RefusesOtherKeySizes) {
  AesGcm gcm;
  std::vector<uint8_t> key(24);
  EXPECT_FALSE(gcm.Init(key));
  EXPECT_FALSE(gcm.ok());
  if (!AesGcm::Available()) {
    EXPECT_FALSE(gcm.Init(std::vector<uint8_t>(16)));
  }
}

}  // namespace
}  // namespace vantrel::base::net
