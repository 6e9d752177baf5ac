#include "base/net/aes_gcm.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

namespace vantrel::base::net {

namespace {

// VAES and VPCLMULQDQ from CPUID leaf 7 (ECX bits 9 and 10): clang's __builtin_cpu_supports
// knows neither name. The operating system's support for the vector state is what the AVX-512
// checks beside this one ask.
bool VaesAndVpclmulqdq() {
#if defined(__clang__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (c & (1u << 9)) != 0 && (c & (1u << 10)) != 0;
#else
  return __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq");
#endif
}

}  // namespace

bool AesGcm::Available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && VaesAndVpclmulqdq();
  }();
  return available;
}

void AesGcm::Reset() {
  OPENSSL_cleanse(round_keys_, sizeof round_keys_);
  OPENSSL_cleanse(powers_, sizeof powers_);
  rounds_ = 0;
}

// Everything below runs only where Available(): it is compiled for those instructions.
#pragma GCC push_options
#pragma GCC target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")
#if defined(__clang__)
#pragma clang attribute push( \
    __attribute__((target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq"))), \
    apply_to = function)
#endif
// The helpers pass 512-bit vectors among themselves only, all compiled alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's 512-bit broadcasts and extracts start from an "undefined" register it then warns of.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The hash works on blocks with their bytes reversed, read as 128-bit little-endian numbers: bit
// 127 - i is then the coefficient of x^i, and a carry-less multiply of two such numbers is their
// product shifted right by one bit.
inline __m128i Reverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
inline __m512i Reverse(__m512i v) {
  return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                                    10, 11, 12, 13, 14, 15)));
}

// 128-bit shifts right by 1, 2 and 7.
template <int k>
inline __m128i ShiftRight(__m128i v) {
  return _mm_or_si128(_mm_srli_epi64(v, k), _mm_slli_epi64(_mm_bsrli_si128(v, 8), 64 - k));
}

// The 256-bit carry-less product hi:lo of two hash elements, reduced modulo
// x^128 + x^7 + x^2 + x + 1.
inline __m128i Reduce(__m128i hi, __m128i lo) {
  // Shifted left by one bit, the high half is the low-degree half of the product and the low half
  // U the high-degree one, to be added again times x^128 = x^7 + x^2 + x + 1.
  const __m128i carry_lo = _mm_srli_epi64(lo, 63);
  const __m128i carry_hi = _mm_srli_epi64(hi, 63);
  lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_bslli_si128(carry_lo, 8));
  hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_bslli_si128(carry_hi, 8)),
                    _mm_bsrli_si128(carry_lo, 8));
  // Multiplying by x^j shifts right by j; the bits that fall off are again of degree 128 and up,
  // and are folded in once more from the top (they are few enough to fall off no further).
  const __m128i up = _mm_bslli_si128(lo, 8);
  const __m128i fallen = _mm_xor_si128(
      _mm_xor_si128(_mm_slli_epi64(up, 63), _mm_slli_epi64(up, 62)), _mm_slli_epi64(up, 57));
  const __m128i t = _mm_xor_si128(lo, fallen);
  const __m128i folded = _mm_xor_si128(_mm_xor_si128(t, ShiftRight<1>(t)),
                                       _mm_xor_si128(ShiftRight<2>(t), ShiftRight<7>(t)));
  return _mm_xor_si128(hi, folded);
}

inline __m128i Multiply(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return Reduce(_mm_xor_si128(hi, _mm_bsrli_si128(mid, 8)),
                _mm_xor_si128(lo, _mm_bslli_si128(mid, 8)));
}

// Unreduced products of up to 16 blocks, summed lane by lane.
struct Products {
  __m512i lo, mid, hi;

  Products() : lo(_mm512_setzero_si512()), mid(lo), hi(lo) {}

  void Add(__m512i a, __m512i h) {
    lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(a, h, 0x00));
    hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(a, h, 0x11));
    mid = _mm512_xor_si512(mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(a, h, 0x01),
                                                 _mm512_clmulepi64_epi128(a, h, 0x10)));
  }
  static __m128i Lanes(__m512i v) {
    const __m256i half =
        _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  }
  __m128i Sum() const {
    return Reduce(Lanes(_mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8))),
                  Lanes(_mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8))));
  }
};

// A mask of the first n (at most 64) bytes of a 64-byte load.
inline __mmask64 FirstBytes(size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// Absorbs n bytes into the hash y, the last block padded with zeros. powers holds H^16 .. H^1.
__m128i Absorb(__m128i y, const uint8_t* p, size_t n, const uint8_t (*powers)[16]) {
  const auto* hp = reinterpret_cast<const __m512i*>(powers);
  while (n >= 256) {
    Products s;
    const __m512i first =
        _mm512_xor_si512(Reverse(_mm512_loadu_si512(p)), _mm512_zextsi128_si512(y));
    s.Add(first, _mm512_loadu_si512(hp));
    s.Add(Reverse(_mm512_loadu_si512(p + 64)), _mm512_loadu_si512(hp + 1));
    s.Add(Reverse(_mm512_loadu_si512(p + 128)), _mm512_loadu_si512(hp + 2));
    s.Add(Reverse(_mm512_loadu_si512(p + 192)), _mm512_loadu_si512(hp + 3));
    y = s.Sum();
    p += 256;
    n -= 256;
  }
  if (n == 0) return y;
  // r blocks remain: block i is multiplied by H^(r - i), entry 16 - r + i.
  const size_t r = (n + 15) / 16;
  Products s;
  for (size_t i = 0; i < r; i += 4) {
    __m512i d = Reverse(_mm512_maskz_loadu_epi8(FirstBytes(n - 16 * i), p + 16 * i));
    if (i == 0) d = _mm512_xor_si512(d, _mm512_zextsi128_si512(y));
    s.Add(d, _mm512_loadu_si512(powers + 16 - r + i));
  }
  return s.Sum();
}

inline __m128i AbsorbLengths(__m128i y, size_t aad, size_t n, const uint8_t (*powers)[16]) {
  const __m128i lengths =
      _mm_set_epi64x(static_cast<long long>(aad * 8), static_cast<long long>(n * 8));
  return Multiply(_mm_xor_si128(y, lengths),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers[15])));
}

inline __m128i EncryptBlock(__m128i b, const uint8_t (*rk)[16], int rounds) {
  b = _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[0])));
  for (int i = 1; i < rounds; ++i) {
    b = _mm_aesenc_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[i])));
  }
  return _mm_aesenclast_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[rounds])));
}

// Counter mode from counter 2 of the nonce (1 masks the tag). Counters are kept with their last
// four bytes as a little-endian number, which the shuffle turns back to big-endian.
void Counter(const uint8_t nonce[12], const uint8_t (*rk)[16], int rounds, const uint8_t* in,
             size_t n, uint8_t* out) {
  __m512i k[15];
  for (int i = 0; i <= rounds; ++i) {
    k[i] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk[i])));
  }
  const __m512i to_big =
      _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  uint8_t start[16];
  std::memcpy(start, nonce, 12);
  const uint32_t two = 2;
  std::memcpy(start + 12, &two, 4);
  __m512i ctr = _mm512_add_epi32(
      _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(start))),
      _mm512_set_epi32(3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
  const __m512i four = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);

  while (n >= 256) {
    __m512i b0 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, to_big), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i b1 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, to_big), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i b2 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, to_big), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    __m512i b3 = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, to_big), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    for (int i = 1; i < rounds; ++i) {
      b0 = _mm512_aesenc_epi128(b0, k[i]);
      b1 = _mm512_aesenc_epi128(b1, k[i]);
      b2 = _mm512_aesenc_epi128(b2, k[i]);
      b3 = _mm512_aesenc_epi128(b3, k[i]);
    }
    b0 = _mm512_aesenclast_epi128(b0, k[rounds]);
    b1 = _mm512_aesenclast_epi128(b1, k[rounds]);
    b2 = _mm512_aesenclast_epi128(b2, k[rounds]);
    b3 = _mm512_aesenclast_epi128(b3, k[rounds]);
    _mm512_storeu_si512(out, _mm512_xor_si512(b0, _mm512_loadu_si512(in)));
    _mm512_storeu_si512(out + 64, _mm512_xor_si512(b1, _mm512_loadu_si512(in + 64)));
    _mm512_storeu_si512(out + 128, _mm512_xor_si512(b2, _mm512_loadu_si512(in + 128)));
    _mm512_storeu_si512(out + 192, _mm512_xor_si512(b3, _mm512_loadu_si512(in + 192)));
    in += 256;
    out += 256;
    n -= 256;
  }
  while (n > 0) {
    __m512i b = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, to_big), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    for (int i = 1; i < rounds; ++i) b = _mm512_aesenc_epi128(b, k[i]);
    b = _mm512_aesenclast_epi128(b, k[rounds]);
    const __mmask64 m = FirstBytes(n);
    _mm512_mask_storeu_epi8(out, m, _mm512_xor_si512(b, _mm512_maskz_loadu_epi8(m, in)));
    const size_t step = n < 64 ? n : 64;
    in += step;
    out += step;
    n -= step;
  }
}

// The tag's mask: the nonce's counter 1, encrypted.
inline __m128i TagMask(const uint8_t nonce[12], const uint8_t (*rk)[16], int rounds) {
  uint8_t j0[16];
  std::memcpy(j0, nonce, 12);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  return EncryptBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j0)), rk, rounds);
}

inline __m128i Hash(std::span<const uint8_t> aad, const uint8_t* c, size_t n,
                    const uint8_t (*powers)[16]) {
  __m128i y = Absorb(_mm_setzero_si128(), aad.data(), aad.size(), powers);
  y = Absorb(y, c, n, powers);
  return AbsorbLengths(y, aad.size(), n, powers);
}

// One step of the key schedule (FIPS 197 5.2): each word of the previous key XORed with all the
// words before it, then with the word made from the other key's last one.
inline __m128i ScheduleStep(__m128i key, __m128i word) {
  key = _mm_xor_si128(key, _mm_bslli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_bslli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_bslli_si128(key, 4));
  return _mm_xor_si128(key, word);
}

#define VANTREL_AES128_STEP(i, rcon) \
  k[i] = ScheduleStep(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff))
#define VANTREL_AES256_STEP(i, rcon)                                                              \
  k[i] =                                                                                          \
      ScheduleStep(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff)); \
  if (i + 1 <= 14)                                                                                \
  k[i + 1] = ScheduleStep(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i], 0), 0xaa))

void Schedule(const uint8_t* key, size_t len, uint8_t (*out)[16]) {
  __m128i k[15];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  if (len == 16) {
    VANTREL_AES128_STEP(1, 0x01);
    VANTREL_AES128_STEP(2, 0x02);
    VANTREL_AES128_STEP(3, 0x04);
    VANTREL_AES128_STEP(4, 0x08);
    VANTREL_AES128_STEP(5, 0x10);
    VANTREL_AES128_STEP(6, 0x20);
    VANTREL_AES128_STEP(7, 0x40);
    VANTREL_AES128_STEP(8, 0x80);
    VANTREL_AES128_STEP(9, 0x1b);
    VANTREL_AES128_STEP(10, 0x36);
  } else {
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    VANTREL_AES256_STEP(2, 0x01);
    VANTREL_AES256_STEP(4, 0x02);
    VANTREL_AES256_STEP(6, 0x04);
    VANTREL_AES256_STEP(8, 0x08);
    VANTREL_AES256_STEP(10, 0x10);
    VANTREL_AES256_STEP(12, 0x20);
    VANTREL_AES256_STEP(14, 0x40);
  }
  const int count = len == 16 ? 11 : 15;
  for (int i = 0; i < count; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out[i]), k[i]);
  volatile __m128i* wipe = k;
  for (int i = 0; i < 15; ++i) wipe[i] = _mm_setzero_si128();
}

#undef VANTREL_AES128_STEP
#undef VANTREL_AES256_STEP

// Round keys, and the hash key's powers H^16 .. H^1 in entries 0 .. 15.
void Setup(std::span<const uint8_t> key, uint8_t (*round_keys)[16], uint8_t (*powers)[16]) {
  Schedule(key.data(), key.size(), round_keys);
  const int rounds = key.size() == 16 ? 10 : 14;
  const __m128i h = Reverse(EncryptBlock(_mm_setzero_si128(), round_keys, rounds));
  __m128i power = h;
  for (int i = 1; i <= 16; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[16 - i]), power);
    power = Multiply(power, h);
  }
}

}  // namespace

void AesGcm::Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in,
                  size_t n, uint8_t* out, uint8_t tag[16]) const {
  Counter(nonce, round_keys_, rounds_, in, n, out);
  const __m128i s = Reverse(Hash(aad, out, n, powers_));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag),
                   _mm_xor_si128(s, TagMask(nonce, round_keys_, rounds_)));
}

bool AesGcm::Open(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in,
                  size_t n, uint8_t* out, const uint8_t tag[16]) const {
  const __m128i s = Reverse(Hash(aad, in, n, powers_));
  uint8_t want[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(want),
                   _mm_xor_si128(s, TagMask(nonce, round_keys_, rounds_)));
  if (CRYPTO_memcmp(want, tag, sizeof want) != 0) return false;
  Counter(nonce, round_keys_, rounds_, in, n, out);
  return true;
}

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC pop_options

// Outside the region above: it runs before anything knows whether the processor can run it.
bool AesGcm::Init(std::span<const uint8_t> key) {
  Reset();
  if ((key.size() != 16 && key.size() != 32) || !Available()) return false;
  Setup(key, round_keys_, powers_);
  rounds_ = key.size() == 16 ? 10 : 14;
  return true;
}

}  // namespace vantrel::base::net
