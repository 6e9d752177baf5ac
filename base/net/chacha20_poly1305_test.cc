#include "base/net/chacha20_poly1305.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantrel::base::net {
namespace {

// What OpenSSL's EVP layer seals: ciphertext, then tag.
std::vector<uint8_t> EvpSeal(std::span<const uint8_t> key, const uint8_t nonce[12],
                             std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce) == 1 &&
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

class ChaCha20Poly1305Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChaCha20Poly1305::Available()) GTEST_SKIP() << "this processor lacks AVX-512";
  }
};

// The AEAD example of RFC 8439 (2.8.2).
TEST_F(ChaCha20Poly1305Test, KnownAnswer) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const uint8_t nonce[12] = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const uint8_t aad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const uint8_t want_tag[16] = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                                0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};
  const uint8_t want_start[4] = {0xd3, 0x1a, 0x8d, 0x34};
  ChaCha20Poly1305 aead;
  ASSERT_TRUE(aead.Init(key));
  std::vector<uint8_t> out(text.size());
  uint8_t tag[16];
  aead.Seal(nonce, aad, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(),
            tag);
  EXPECT_EQ(std::memcmp(out.data(), want_start, sizeof want_start), 0);
  EXPECT_EQ(std::memcmp(tag, want_tag, sizeof tag), 0);
}

// Every length up to a few batches of key stream, and random longer ones, with additional data
// from none to more than a block: sealed as OpenSSL seals, opened back, in place too.
TEST_F(ChaCha20Poly1305Test, SealsAsOpenSSLAndOpens) {
  std::mt19937 rng(11);
  auto fill = [&](std::vector<uint8_t>& v) {
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2100; ++n) lengths.push_back(n);
  for (int i = 0; i < 60; ++i) lengths.push_back(2100 + rng() % 17000);
  for (size_t n : lengths) {
    SCOPED_TRACE(testing::Message() << "length " << n);
    std::vector<uint8_t> key(32), aad(n % 41), plain(n);
    uint8_t nonce[12];
    fill(key);
    fill(aad);
    fill(plain);
    for (uint8_t& b : nonce) b = static_cast<uint8_t>(rng());
    ChaCha20Poly1305 aead;
    ASSERT_TRUE(aead.Init(key));
    std::vector<uint8_t> want = EvpSeal(key, nonce, aad, plain);
    std::vector<uint8_t> got(n + 16);
    aead.Seal(nonce, aad, plain.data(), n, got.data(), got.data() + n);
    ASSERT_EQ(got, want);

    std::vector<uint8_t> back(n);
    ASSERT_TRUE(aead.Open(nonce, aad, got.data(), n, back.data(), got.data() + n));
    ASSERT_EQ(back, plain);
    ASSERT_TRUE(aead.Open(nonce, aad, got.data(), n, got.data(), want.data() + n));
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
    aead.Seal(nonce, aad, got.data(), n, got.data(), got.data() + n);
    ASSERT_EQ(got, want);
  }
}

// Ciphertexts of all ones bits keep the authenticator's limbs near their tops, where its carries
// happen on every block.
TEST_F(ChaCha20Poly1305Test, SaturatedBlocksSealAsOpenSSL) {
  for (size_t n : {16u, 1200u, 4096u}) {
    for (uint8_t key_byte : {0x00, 0xff, 0x5a}) {
      std::vector<uint8_t> key(32, key_byte), aad(16, 0xff), zeros(n, 0);
      const uint8_t nonce[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      std::vector<uint8_t> plain = EvpSeal(key, nonce, aad, zeros);  // the key stream
      plain.resize(n);
      for (uint8_t& b : plain) b ^= 0xff;
      ChaCha20Poly1305 aead;
      ASSERT_TRUE(aead.Init(key));
      std::vector<uint8_t> got(n + 16);
      aead.Seal(nonce, aad, plain.data(), n, got.data(), got.data() + n);
      ASSERT_EQ(got, EvpSeal(key, nonce, aad, plain));
      ASSERT_TRUE(std::all_of(got.begin(), got.begin() + static_cast<ptrdiff_t>(n),
                              [](uint8_t b) { return b == 0xff; }));
    }
  }
}

// A flipped bit anywhere (ciphertext, tag, additional data, nonce) or another key is refused.
TEST_F(ChaCha20Poly1305Test, RefusesWhatWasChanged) {
  std::vector<uint8_t> key(32, 0x42), aad(13, 0x17), plain(1200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ChaCha20Poly1305 aead;
  ASSERT_TRUE(aead.Init(key));
  std::vector<uint8_t> sealed(plain.size() + 16), out(plain.size());
  aead.Seal(nonce, aad, plain.data(), plain.size(), sealed.data(), sealed.data() + plain.size());
  auto opens = [&](const std::vector<uint8_t>& s, const std::vector<uint8_t>& a,
                   const uint8_t* n) {
    return aead.Open(n, a, s.data(), plain.size(), out.data(), s.data() + plain.size());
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
  other[0] ^= 1;
  EXPECT_FALSE(opens(sealed, aad, other));
  key[31] ^= 0x80;
  ASSERT_TRUE(aead.Init(key));
  EXPECT_FALSE(opens(sealed, aad, nonce));
}

TEST(ChaCha20Poly1305, RefusesOtherKeySizes) {
  ChaCha20Poly1305 aead;
  EXPECT_FALSE(aead.Init(std::vector<uint8_t>(16)));
  EXPECT_FALSE(aead.ok());
}

}  // namespace
}  // namespace vantrel::base::net
