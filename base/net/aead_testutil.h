// Test support for the record layer's own AEADs: what OpenSSL seals, to compare with, and the
// changes to a sealed record that must make it refused.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

namespace vantrel::base::net::testutil {

// What OpenSSL's EVP layer seals with cipher: ciphertext, then tag.
inline std::vector<uint8_t> EvpSeal(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                    const uint8_t nonce[12], std::span<const uint8_t> aad,
                                    std::span<const uint8_t> plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce) == 1 &&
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

// For every length up to `all` bytes and 60 random longer ones up to 17 KB more, with random
// keys of key_len bytes, nonces, additional data of 0-40 bytes and plaintext: Aead seals what
// OpenSSL seals with cipher and opens it back, into another buffer and in place.
template <typename Aead>
void ExpectSealsAsOpenSSL(const EVP_CIPHER* cipher, size_t key_len, size_t all, uint32_t seed) {
  std::mt19937 rng(seed);
  auto fill = [&](std::span<uint8_t> v) {
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= all; ++n) lengths.push_back(n);
  for (int i = 0; i < 60; ++i) lengths.push_back(all + rng() % 17000);
  for (size_t n : lengths) {
    SCOPED_TRACE(testing::Message() << "key " << key_len << " length " << n);
    std::vector<uint8_t> key(key_len), aad(n % 41), plain(n);
    uint8_t nonce[12];
    fill(key);
    fill(aad);
    fill(plain);
    fill(nonce);
    Aead aead;
    ASSERT_TRUE(aead.Init(key));
    const std::vector<uint8_t> want = EvpSeal(cipher, key, nonce, aad, plain);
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

// Seals a 1200-byte record under key and checks that it opens, and that a flipped bit in the
// ciphertext, the tag or the additional data, another nonce or another key makes it refused.
template <typename Aead>
void ExpectRefusesWhatWasChanged(std::vector<uint8_t> key) {
  std::vector<uint8_t> aad(13, 0x17), plain(1200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Aead aead;
  ASSERT_TRUE(aead.Init(key));
  std::vector<uint8_t> sealed(plain.size() + 16), out(plain.size());
  aead.Seal(nonce, aad, plain.data(), plain.size(), sealed.data(), sealed.data() + plain.size());
  auto opens = [&](const std::vector<uint8_t>& s, const std::vector<uint8_t>& a, const uint8_t* n) {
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
  for (size_t byte : {size_t{0}, size_t{11}}) {
    uint8_t other[12];
    std::memcpy(other, nonce, 12);
    other[byte] ^= 1;
    EXPECT_FALSE(opens(sealed, aad, other)) << "nonce byte " << byte;
  }
  key.back() ^= 0x80;
  ASSERT_TRUE(aead.Init(key));
  EXPECT_FALSE(opens(sealed, aad, nonce));
}

}  // namespace vantrel::base::net::testutil
