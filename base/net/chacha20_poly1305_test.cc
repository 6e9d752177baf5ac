#include "base/net/chacha20_poly1305.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/net/aead_testutil.h"

namespace vantrel::base::net {
namespace {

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
  testutil::ExpectSealsAsOpenSSL<ChaCha20Poly1305>(EVP_chacha20_poly1305(), 32, 2100, 11);
}

// Ciphertexts of all ones bits keep the authenticator's limbs near their tops, where its carries
// happen on every block.
TEST_F(ChaCha20Poly1305Test, SaturatedBlocksSealAsOpenSSL) {
  for (size_t n : {16u, 1200u, 4096u}) {
    for (uint8_t key_byte : {0x00, 0xff, 0x5a}) {
      std::vector<uint8_t> key(32, key_byte), aad(16, 0xff), zeros(n, 0);
      const uint8_t nonce[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      std::vector<uint8_t> plain =
          testutil::EvpSeal(EVP_chacha20_poly1305(), key, nonce, aad, zeros);  // the key stream
      plain.resize(n);
      for (uint8_t& b : plain) b ^= 0xff;
      ChaCha20Poly1305 aead;
      ASSERT_TRUE(aead.Init(key));
      std::vector<uint8_t> got(n + 16);
      aead.Seal(nonce, aad, plain.data(), n, got.data(), got.data() + n);
      ASSERT_EQ(got, testutil::EvpSeal(EVP_chacha20_poly1305(), key, nonce, aad, plain));
      ASSERT_TRUE(std::all_of(got.begin(), got.begin() + static_cast<ptrdiff_t>(n),
                              [](uint8_t b) { return b == 0xff; }));
    }
  }
}

// A flipped bit anywhere (ciphertext, tag, additional data, nonce) or another key is refused.
TEST_F(ChaCha20Poly1305Test, RefusesWhatWasChanged) {
  testutil::ExpectRefusesWhatWasChanged<ChaCha20Poly1305>(std::vector<uint8_t>(32, 0x42));
}

TEST(ChaCha20Poly1305, RefusesOtherKeySizes) {
  ChaCha20Poly1305 aead;
  EXPECT_FALSE(aead.Init(std::vector<uint8_t>(16)));
  EXPECT_FALSE(aead.ok());
}

}  // namespace
}  // namespace vantrel::base::net
