#include "base/net/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

namespace vantrel::base::net {
namespace {

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> out;
  for (; s[0] != 0 && s[1] != 0; s += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  }
  return out;
}

// What OpenSSL's EVP layer seals: ciphertext, then tag.
std::vector<uint8_t> EvpSeal(std::span<const uint8_t> key, const uint8_t nonce[12],
                             std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(),
                               nullptr, key.data(), nonce) == 1 &&
            (aad.empty() ||
             EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(),
                                                static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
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
  std::mt19937 rng(7);
  auto fill = [&](std::vector<uint8_t>& v) {
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 800; ++n) lengths.push_back(n);
  for (int i = 0; i < 60; ++i) lengths.push_back(800 + rng() % 17000);
  for (size_t key_len : {16u, 32u}) {
    for (size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "key " << key_len << " length " << n);
      std::vector<uint8_t> key(key_len), aad(n % 41), plain(n);
      uint8_t nonce[12];
      fill(key);
      fill(aad);
      fill(plain);
      for (uint8_t& b : nonce) b = static_cast<uint8_t>(rng());
      AesGcm gcm;
      ASSERT_TRUE(gcm.Init(key));
      std::vector<uint8_t> want = EvpSeal(key, nonce, aad, plain);
      std::vector<uint8_t> got(n + 16);
      gcm.Seal(nonce, aad, plain.data(), n, got.data(), got.data() + n);
      ASSERT_EQ(got, want);

      std::vector<uint8_t> back(n);
      ASSERT_TRUE(gcm.Open(nonce, aad, got.data(), n, back.data(), got.data() + n));
      ASSERT_EQ(back, plain);
      // In place.
      ASSERT_TRUE(gcm.Open(nonce, aad, got.data(), n, got.data(), want.data() + n));
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
      gcm.Seal(nonce, aad, got.data(), n, got.data(), got.data() + n);
      ASSERT_EQ(got, want);
    }
  }
}

// A flipped bit anywhere (ciphertext, tag, additional data, nonce) or another key is refused.
TEST_F(AesGcmTest, RefusesWhatWasChanged) {
  std::vector<uint8_t> key(32, 0x42), aad(13, 0x17), plain(1200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AesGcm gcm;
  ASSERT_TRUE(gcm.Init(key));
  std::vector<uint8_t> sealed(plain.size() + 16), out(plain.size());
  gcm.Seal(nonce, aad, plain.data(), plain.size(), sealed.data(), sealed.data() + plain.size());
  auto opens = [&](const std::vector<uint8_t>& s, const std::vector<uint8_t>& a,
                   const uint8_t* n) {
    return gcm.Open(n, a, s.data(), plain.size(), out.data(), s.data() + plain.size());
  };
  ASSERT_TRUE(opens(sealed, aad, nonce));
  for (size_t bit = 0; bit < sealed.size() * 8; bit += 37) {
    std::vector<uint8_t> s = sealed;
    s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(opens(s, aad, nonce)) << "bit " << bit;
  }
  for (size_t bit = 0; bit < aad.size() * 8; ++bit) {
    std::vector<uint8_t> a = aad;
    a[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(opens(sealed, a, nonce)) << "aad bit " << bit;
  }
  uint8_t other[12];
  std::memcpy(other, nonce, 12);
  other[11] ^= 1;
  EXPECT_FALSE(opens(sealed, aad, other));
  key[0] ^= 1;
  ASSERT_TRUE(gcm.Init(key));
  EXPECT_FALSE(opens(sealed, aad, nonce));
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
