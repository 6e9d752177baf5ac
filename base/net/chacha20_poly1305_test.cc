#include "base/net/chacha20_poly1305.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "base/net/aead_testutil.h"

namespace vantrel::base::net {
namespace {

using Kernel = ChaCha20Poly1305::Kernel;

// The AEAD keyed for one kernel, for the shared AEAD tests that call Init(key).
template <Kernel K>
struct WithKernel : ChaCha20Poly1305 {
  bool Init(std::span<const uint8_t> key) { return ChaCha20Poly1305::Init(key, K); }
};

// Every test runs on each kernel the processor runs.
template <typename Aead>
class ChaCha20Poly1305Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Aead probe;
    if (!probe.Init(std::vector<uint8_t>(32))) GTEST_SKIP() << "this processor lacks the kernel";
  }
};

struct KernelName {
  template <typename Aead>
  static std::string GetName(int) {
    return std::is_same_v<Aead, WithKernel<Kernel::kIfma>> ? "IFMA" : "AVX2";
  }
};

using Kernels = ::testing::Types<WithKernel<Kernel::kIfma>, WithKernel<Kernel::kAvx2>>;
TYPED_TEST_SUITE(ChaCha20Poly1305Test, Kernels, KernelName);

// The AEAD example of RFC 8439 (2.8.2).
TYPED_TEST(ChaCha20Poly1305Test, KnownAnswer) {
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
  TypeParam aead;
  ASSERT_TRUE(aead.Init(key));
  std::vector<uint8_t> out(text.size());
  uint8_t tag[16];
  aead.Seal(nonce, aad, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(),
            tag);
  EXPECT_EQ(std::memcmp(out.data(), want_start, sizeof want_start), 0);
  EXPECT_EQ(std::memcmp(tag, want_tag, sizeof tag), 0);
}

// Every length up to a few batches of key stream (the IFMA kernel takes 1216 bytes with block 0,
// then 1280 at a time; the AVX2 one 448, then 512), and random longer ones, with additional data
// from none to more than two blocks: sealed as OpenSSL seals, opened back, in place too.
TYPED_TEST(ChaCha20Poly1305Test, SealsAsOpenSSLAndOpens) {
  testutil::ExpectSealsAsOpenSSL<TypeParam>(EVP_chacha20_poly1305(), 32, 4200, 11);
}

// Lengths on either side of each block, batch and authenticator step (a 16-byte block, four and
// eight of them at a time and the 24 from which the AVX2 kernel's go four at a time, 64-byte key
// stream blocks, two to eight of them at a time, batches of 1216 and 1280 bytes for the IFMA
// kernel, of 448 and 512 for the AVX2 one, whose opening starts with the one to seven blocks left
// over whole batches, each step from 512 to 960 bytes), each with every length of additional data
// up to 40 bytes (13 in DTLS) and a few that run the authenticator's wide steps themselves.
TYPED_TEST(ChaCha20Poly1305Test, BoundariesSealAsOpenSSL) {
  std::vector<size_t> aads;
  for (size_t a = 0; a <= 40; ++a) aads.push_back(a);
  for (size_t a : {63, 64, 127, 128, 129, 200, 383, 384, 515}) aads.push_back(a);
  std::vector<size_t> lengths;
  for (size_t edge :
       {0, 16, 64, 128, 256, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024, 1200, 1216,
        1472, 1984, 2496, 3776}) {
    for (size_t n = edge < 2 ? 0 : edge - 2; n <= edge + 2; ++n) lengths.push_back(n);
  }
  for (size_t n : {15, 31, 47, 113, 127 + 64, 255, 1100}) lengths.push_back(n);
  uint8_t key[32], nonce[12];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 29 + 3);
  for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(i * 17 + 9);
  TypeParam aead;
  ASSERT_TRUE(aead.Init(key));
  for (size_t n : lengths) {
    for (size_t a : aads) {
      SCOPED_TRACE(testing::Message() << "length " << n << " aad " << a);
      std::vector<uint8_t> aad(a), plain(n);
      for (size_t i = 0; i < a; ++i) aad[i] = static_cast<uint8_t>(i * 7 + n);
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + a);
      nonce[0] = static_cast<uint8_t>(n);
      nonce[11] = static_cast<uint8_t>(a);
      const std::vector<uint8_t> want =
          testutil::EvpSeal(EVP_chacha20_poly1305(), key, nonce, aad, plain);
      std::vector<uint8_t> got(n + 16);
      aead.Seal(nonce, aad, plain.data(), n, got.data(), got.data() + n);
      ASSERT_EQ(got, want);
      ASSERT_TRUE(aead.Open(nonce, aad, got.data(), n, got.data(), want.data() + n));
      ASSERT_TRUE(std::equal(plain.begin(), plain.end(), got.begin()));
    }
  }
}

// Ciphertexts of all ones bits keep the authenticator's limbs near their tops, where its carries
// happen on every block.
TYPED_TEST(ChaCha20Poly1305Test, SaturatedBlocksSealAsOpenSSL) {
  for (size_t n : {16u, 1200u, 4096u}) {
    for (uint8_t key_byte : {0x00, 0xff, 0x5a}) {
      std::vector<uint8_t> key(32, key_byte), aad(16, 0xff), zeros(n, 0);
      const uint8_t nonce[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      std::vector<uint8_t> plain =
          testutil::EvpSeal(EVP_chacha20_poly1305(), key, nonce, aad, zeros);  // the key stream
      plain.resize(n);
      for (uint8_t& b : plain) b ^= 0xff;
      TypeParam aead;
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
TYPED_TEST(ChaCha20Poly1305Test, RefusesWhatWasChanged) {
  testutil::ExpectRefusesWhatWasChanged<TypeParam>(std::vector<uint8_t>(32, 0x42));
}

TEST(ChaCha20Poly1305, RefusesOtherKeySizes) {
  ChaCha20Poly1305 aead;
  EXPECT_FALSE(aead.Init(std::vector<uint8_t>(16)));
  EXPECT_FALSE(aead.ok());
}

// A kernel is keyed just where the processor runs it, and the plain Init takes the fastest.
TEST(ChaCha20Poly1305, KeysOnlyKernelsThatRun) {
  const std::vector<uint8_t> key(32, 1);
  for (Kernel k : {Kernel::kIfma, Kernel::kAvx2}) {
    ChaCha20Poly1305 aead;
    EXPECT_EQ(aead.Init(key, k), ChaCha20Poly1305::Runs(k));
    EXPECT_EQ(aead.ok(), ChaCha20Poly1305::Runs(k));
  }
  ChaCha20Poly1305 best;
  ASSERT_EQ(best.Init(key), ChaCha20Poly1305::Available());
  if (best.ok()) {
    EXPECT_EQ(best.kernel(), ChaCha20Poly1305::Runs(Kernel::kIfma) ? Kernel::kIfma : Kernel::kAvx2);
  }
}

}  // namespace
}  // namespace vantrel::base::net
