#include "base/net/chacha20_poly1305.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vantrel::base::net {

bool ChaCha20Poly1305::Runs(Kernel kernel) {
  static const bool ifma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512ifma");
  }();
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  }();
  return kernel == Kernel::kIfma ? ifma : avx2;
}

void ChaCha20Poly1305::Reset() {
  OPENSSL_cleanse(key_, sizeof key_);
  ok_ = false;
}

bool ChaCha20Poly1305::Init(std::span<const uint8_t> key) {
  return Init(key, Runs(Kernel::kIfma) ? Kernel::kIfma : Kernel::kAvx2);
}

bool ChaCha20Poly1305::Init(std::span<const uint8_t> key, Kernel kernel) {
  Reset();
  if (key.size() != 32 || !Runs(kernel)) return false;
  std::memcpy(key_, key.data(), 32);
  kernel_ = kernel;
  ok_ = true;
  return true;
}

namespace {

// Shared by both kernels (a plain load, which their regions inline).
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// The IFMA kernel runs only where Runs(Kernel::kIfma): it is compiled for those instructions.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512ifma")
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512ifma"))), \
                             apply_to = function)
#endif
// The helpers pass 512-bit vectors among themselves only, all compiled alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's 512-bit broadcasts start from an "undefined" register it then warns of.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Poly1305 (RFC 8439 2.5) over whole 16-byte blocks, with numbers in three limbs of 44, 44 and
// 42 bits. 2^130 is 5 modulo the prime, so a product's parts from 2^132 up come back times 20.
// Four blocks at a time are multiplied by r^4, r^3, r^2 and r and summed before one carry pass:
// the four products do not wait for one another, where block by block each waits for the last;
// longer runs go eight blocks at a time through 512-bit multiply-adds.
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]) {
    const uint64_t lo = Load64(key) & 0x0ffffffc0fffffffULL;
    const uint64_t hi = Load64(key + 8) & 0x0ffffffc0ffffffcULL;
    r_[0] = Power(Limbs(lo, hi, 0));
    pad0_ = Load64(key + 16);
    pad1_ = Load64(key + 24);
  }
  ~Poly1305() { OPENSSL_cleanse(this, sizeof *this); }

  void Blocks(const uint8_t* p, size_t blocks) {
    if (blocks >= 16) {
      Powers(8);
      h_ = Vector(h_, p, blocks / 8, r_);
      p += blocks / 8 * 128;
      blocks %= 8;
    }
    if (blocks >= 4) Powers(4);
    for (; blocks >= 4; blocks -= 4, p += 64) {
      // Two sums, so that their additions are two chains of carries instead of one.
      Sum d, e;
      d.Add(Plus(h_, Block(p)), r_[3]);
      e.Add(Block(p + 16), r_[2]);
      d.Add(Block(p + 32), r_[1]);
      e.Add(Block(p + 48), r_[0]);
      d.d0 += e.d0;
      d.d1 += e.d1;
      d.d2 += e.d2;
      h_ = d.Carry();
    }
    for (; blocks > 0; --blocks, p += 16) {
      Sum d;
      d.Add(Plus(h_, Block(p)), r_[0]);
      h_ = d.Carry();
    }
  }

  // n bytes, the last block padded with zeros.
  void Padded(const uint8_t* p, size_t n) {
    Blocks(p, n / 16);
    if (n % 16 != 0) {
      uint8_t last[16] = {};
      std::memcpy(last, p + n / 16 * 16, n % 16);
      Blocks(last, 1);
    }
  }

  void Lengths(size_t aad, size_t text) {
    uint8_t block[16];
    const uint64_t a = aad, t = text;
    std::memcpy(block, &a, 8);
    std::memcpy(block + 8, &t, 8);
    Blocks(block, 1);
  }

  void Finish(uint8_t tag[16]) {
    using u128 = unsigned __int128;
    Num h = Normal(Normal(h_));
    h.l[1] += h.l[0] >> 44;
    h.l[0] &= kMask44;
    h.l[2] += h.l[1] >> 44;
    h.l[1] &= kMask44;
    // h less the prime, taken (without a branch) where that does not go below zero.
    Num g;
    g.l[0] = h.l[0] + 5;
    g.l[1] = h.l[1] + (g.l[0] >> 44);
    g.l[0] &= kMask44;
    g.l[2] = h.l[2] + (g.l[1] >> 44) - (uint64_t{1} << 42);
    g.l[1] &= kMask44;
    const uint64_t take_g = (g.l[2] >> 63) - 1;
    for (int i = 0; i < 3; ++i) h.l[i] = (h.l[i] & ~take_g) | (g.l[i] & take_g);
    const uint64_t lo = h.l[0] | (h.l[1] << 44);
    const uint64_t hi = (h.l[1] >> 20) | (h.l[2] << 24);
    const u128 t = u128{lo} + pad0_;
    const uint64_t tag0 = static_cast<uint64_t>(t);
    const uint64_t tag1 = hi + pad1_ + static_cast<uint64_t>(t >> 64);
    std::memcpy(tag, &tag0, 8);
    std::memcpy(tag + 8, &tag1, 8);
  }

 private:
  static constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
  static constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;

  struct Num {
    uint64_t l[3] = {0, 0, 0};
  };

  static Num Limbs(uint64_t lo, uint64_t hi, uint64_t top) {
    return {{lo & kMask44, ((lo >> 44) | (hi << 20)) & kMask44, (hi >> 24) | (top << 40)}};
  }
  static Num Block(const uint8_t* p) { return Limbs(Load64(p), Load64(p + 8), 1); }
  static Num Plus(const Num& a, const Num& b) {
    return {{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2]}};
  }
  // One pass of carries, which leaves the low limbs below 2^44 and the top one below 2^42 but
  // for a small carry into the middle one.
  static Num Normal(Num h) {
    h.l[1] += h.l[0] >> 44;
    h.l[0] &= kMask44;
    h.l[2] += h.l[1] >> 44;
    h.l[1] &= kMask44;
    h.l[0] += (h.l[2] >> 42) * 5;
    h.l[2] &= kMask42;
    h.l[1] += h.l[0] >> 44;
    h.l[0] &= kMask44;
    return h;
  }

  // A power of r, with its upper limbs times 20 for the parts of products from 2^132 up.
  struct Power {
    Power() = default;
    explicit Power(const Num& n) : r(n), s1(n.l[1] * 20), s2(n.l[2] * 20) {}
    Num r;
    uint64_t s1 = 0, s2 = 0;
  };

  // A sum of products of (nearly) normal numbers, before the carries.
  struct Sum {
    using u128 = unsigned __int128;
    u128 d0 = 0, d1 = 0, d2 = 0;

    void Add(const Num& a, const Power& p) {
      const uint64_t* r = p.r.l;
      d0 += u128{a.l[0]} * r[0] + u128{a.l[1]} * p.s2 + u128{a.l[2]} * p.s1;
      d1 += u128{a.l[0]} * r[1] + u128{a.l[1]} * r[0] + u128{a.l[2]} * p.s2;
      d2 += u128{a.l[0]} * r[2] + u128{a.l[1]} * r[1] + u128{a.l[2]} * r[0];
    }
    Num Carry() const {
      Num h;
      u128 d = d1 + static_cast<uint64_t>(d0 >> 44);
      h.l[0] = static_cast<uint64_t>(d0) & kMask44;
      u128 e = d2 + static_cast<uint64_t>(d >> 44);
      h.l[1] = static_cast<uint64_t>(d) & kMask44;
      h.l[2] = static_cast<uint64_t>(e) & kMask42;
      h.l[0] += static_cast<uint64_t>(e >> 42) * 5;
      h.l[1] += h.l[0] >> 44;
      h.l[0] &= kMask44;
      return h;
    }
  };

  static Num Multiply(const Num& a, const Power& b) {
    Sum d;
    d.Add(a, b);
    return d.Carry();
  }

  // r_[0 .. n - 1] = r .. r^n, for n of 4 or 8.
  void Powers(int n) {
    if (powers_ >= n) return;
    if (powers_ < 4) {
      r_[1] = Power(Multiply(r_[0].r, r_[0]));
      r_[2] = Power(Multiply(r_[1].r, r_[0]));
      r_[3] = Power(Multiply(r_[1].r, r_[1]));
    }
    if (n > 4) {
      for (int i = 4; i < 8; ++i) r_[i] = Power(Multiply(r_[3].r, r_[i - 4]));
    }
    powers_ = n;
  }

  // A power of r in each of eight lanes, limb by limb.
  struct Lanes {
    __m512i r0, r1, r2, s1, s2;
  };

  // h with groups of eight blocks absorbed, in eight lanes of 52-bit multiply-adds: lane i takes
  // blocks i, i + 8, ..., each group multiplied by r^8, the last by r^(8 - i) in lane i, and the
  // lanes are summed at the end. A 44-bit limb's product is split at bit 52: the low part stays in
  // its limb, the high part goes to the next one shifted by 8 (from the top one back to the first
  // times 20).
  // a0 x + a1 y + a2 z, of each product its bits below 52 or (high) from 52 up: two products in
  // a chain of multiply-adds, the third beside it.
  template <bool high>
  static __m512i Dot(__m512i a0, __m512i x, __m512i a1, __m512i y, __m512i a2, __m512i z) {
    const auto madd = [](__m512i sum, __m512i a, __m512i b) {
      return high ? _mm512_madd52hi_epu64(sum, a, b) : _mm512_madd52lo_epu64(sum, a, b);
    };
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_add_epi64(madd(madd(zero, a0, x), a1, y), madd(zero, a2, z));
  }

  static Num Vector(const Num& h, const uint8_t* p, size_t groups, const Power (&r)[8]) {
    const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
    const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
    const __m512i top = _mm512_set1_epi64(1LL << 40);
    const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const auto all = [](uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); };
    const auto each = [&r](auto limb) {
      long long v[8];
      for (int i = 0; i < 8; ++i) v[i] = static_cast<long long>(limb(r[7 - i]));
      return _mm512_loadu_si512(v);
    };
    const Lanes eighth{all(r[7].r.l[0]), all(r[7].r.l[1]), all(r[7].r.l[2]), all(r[7].s1),
                       all(r[7].s2)};
    const Lanes last{each([](const Power& q) { return q.r.l[0]; }),
                     each([](const Power& q) { return q.r.l[1]; }),
                     each([](const Power& q) { return q.r.l[2]; }),
                     each([](const Power& q) { return q.s1; }),
                     each([](const Power& q) { return q.s2; })};
    __m512i h0 = _mm512_maskz_set1_epi64(1, static_cast<long long>(h.l[0]));
    __m512i h1 = _mm512_maskz_set1_epi64(1, static_cast<long long>(h.l[1]));
    __m512i h2 = _mm512_maskz_set1_epi64(1, static_cast<long long>(h.l[2]));
    for (size_t g = 0; g < groups; ++g, p += 128) {
      const __m512i x = _mm512_loadu_si512(p), y = _mm512_loadu_si512(p + 64);
      const __m512i lo = _mm512_permutex2var_epi64(x, even, y);
      const __m512i hi = _mm512_permutex2var_epi64(x, odd, y);
      const __m512i a0 = _mm512_add_epi64(h0, _mm512_and_si512(lo, mask44));
      const __m512i a1 = _mm512_add_epi64(
          h1, _mm512_and_si512(
                  _mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), mask44));
      const __m512i a2 = _mm512_add_epi64(h2, _mm512_or_si512(_mm512_srli_epi64(hi, 24), top));
      const Lanes& q = g + 1 == groups ? last : eighth;
      const __m512i l0 = Dot<false>(a0, q.r0, a1, q.s2, a2, q.s1);
      const __m512i u0 = Dot<true>(a0, q.r0, a1, q.s2, a2, q.s1);
      const __m512i l1 = Dot<false>(a0, q.r1, a1, q.r0, a2, q.s2);
      const __m512i u1 = Dot<true>(a0, q.r1, a1, q.r0, a2, q.s2);
      const __m512i l2 = Dot<false>(a0, q.r2, a1, q.r1, a2, q.r0);
      const __m512i u2 = Dot<true>(a0, q.r2, a1, q.r1, a2, q.r0);
      const __m512i back = _mm512_slli_epi64(u2, 8);  // times 20 into limb 0
      const __m512i e0 = _mm512_add_epi64(
          l0, _mm512_add_epi64(_mm512_slli_epi64(back, 4), _mm512_slli_epi64(back, 2)));
      const __m512i e1 = _mm512_add_epi64(l1, _mm512_slli_epi64(u0, 8));
      const __m512i e2 = _mm512_add_epi64(l2, _mm512_slli_epi64(u1, 8));
      // One carry out of each limb, all three at once: the limbs are below 2^55, so what each
      // takes in is a few bits, and the next products' inputs stay below 2^46.
      const __m512i c = _mm512_srli_epi64(e2, 42);
      h0 = _mm512_add_epi64(_mm512_and_si512(e0, mask44),
                            _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
      h1 = _mm512_add_epi64(_mm512_and_si512(e1, mask44), _mm512_srli_epi64(e0, 44));
      h2 = _mm512_add_epi64(_mm512_and_si512(e2, mask42), _mm512_srli_epi64(e1, 44));
    }
    return Normal({{static_cast<uint64_t>(_mm512_reduce_add_epi64(h0)),
                    static_cast<uint64_t>(_mm512_reduce_add_epi64(h1)),
                    static_cast<uint64_t>(_mm512_reduce_add_epi64(h2))}});
  }

  Power r_[8];  // r .. r^8, as far as computed
  int powers_ = 1;
  Num h_;
  uint64_t pad0_ = 0, pad1_ = 0;
};

// Four blocks' states, a row of the 4x4 state per register and a block per 128-bit lane.
struct Rows {
  __m512i a, b, c, d;
};

template <int S, int r1, int r2>
inline void Half(Rows (&x)[S]) {
  for (int s = 0; s < S; ++s) x[s].a = _mm512_add_epi32(x[s].a, x[s].b);
  for (int s = 0; s < S; ++s) x[s].d = _mm512_rol_epi32(_mm512_xor_si512(x[s].d, x[s].a), r1);
  for (int s = 0; s < S; ++s) x[s].c = _mm512_add_epi32(x[s].c, x[s].d);
  for (int s = 0; s < S; ++s) x[s].b = _mm512_rol_epi32(_mm512_xor_si512(x[s].b, x[s].c), r2);
}

// The quarter round (RFC 8439 2.1) on the four columns at once.
template <int S>
inline void Quarter(Rows (&x)[S]) {
  Half<S, 16, 12>(x);
  Half<S, 8, 7>(x);
}

// Moves each row's words so that the diagonals become columns (and back).
template <int S, int b, int c, int d>
inline void Turn(Rows (&x)[S]) {
  for (int s = 0; s < S; ++s) {
    x[s].b = _mm512_shuffle_epi32(x[s].b, static_cast<_MM_PERM_ENUM>(b));
    x[s].c = _mm512_shuffle_epi32(x[s].c, static_cast<_MM_PERM_ENUM>(c));
    x[s].d = _mm512_shuffle_epi32(x[s].d, static_cast<_MM_PERM_ENUM>(d));
  }
}

// 4 * S blocks of key stream from block counter ctr, written to ks in order.
template <int S>
void Generate(const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr, uint8_t* ks) {
  const __m512i a0 = _mm512_broadcast_i32x4(
      _mm_set_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865));  // "expand 32-byte k"
  const __m512i b0 = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  const __m512i c0 =
      _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  uint32_t n[3];
  std::memcpy(n, nonce, 12);
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i d0 = _mm512_add_epi32(
      _mm512_broadcast_i32x4(_mm_set_epi32(static_cast<int>(n[2]), static_cast<int>(n[1]),
                                           static_cast<int>(n[0]), static_cast<int>(ctr))),
      _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  Rows x[S];
  __m512i d_start[S];
  for (int s = 0; s < S; ++s) {
    x[s] = {a0, b0, c0, d0};
    d_start[s] = d0;
    d0 = _mm512_add_epi32(d0, four);
  }
  for (int i = 0; i < 10; ++i) {
    Quarter<S>(x);
    Turn<S, 0x39, 0x4e, 0x93>(x);
    Quarter<S>(x);
    Turn<S, 0x93, 0x4e, 0x39>(x);
  }
  for (int s = 0; s < S; ++s) {
    const __m512i a = _mm512_add_epi32(x[s].a, a0);
    const __m512i b = _mm512_add_epi32(x[s].b, b0);
    const __m512i c = _mm512_add_epi32(x[s].c, c0);
    const __m512i d = _mm512_add_epi32(x[s].d, d_start[s]);
    // Lane j of the four rows is block j: gather them block by block.
    const __m512i ab_low = _mm512_shuffle_i32x4(a, b, 0x44);
    const __m512i cd_low = _mm512_shuffle_i32x4(c, d, 0x44);
    const __m512i ab_high = _mm512_shuffle_i32x4(a, b, 0xee);
    const __m512i cd_high = _mm512_shuffle_i32x4(c, d, 0xee);
    uint8_t* out = ks + 256 * s;
    _mm512_storeu_si512(out, _mm512_shuffle_i32x4(ab_low, cd_low, 0x88));
    _mm512_storeu_si512(out + 64, _mm512_shuffle_i32x4(ab_low, cd_low, 0xdd));
    _mm512_storeu_si512(out + 128, _mm512_shuffle_i32x4(ab_high, cd_high, 0x88));
    _mm512_storeu_si512(out + 192, _mm512_shuffle_i32x4(ab_high, cd_high, 0xdd));
  }
}

void GenerateSets(int sets, const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr,
                  uint8_t* ks) {
  switch (sets) {
    case 1:
      return Generate<1>(key, nonce, ctr, ks);
    case 2:
      return Generate<2>(key, nonce, ctr, ks);
    case 3:
      return Generate<3>(key, nonce, ctr, ks);
    case 4:
      return Generate<4>(key, nonce, ctr, ks);
    default:
      return Generate<5>(key, nonce, ctr, ks);
  }
}

void Xor(const uint8_t* in, const uint8_t* ks, size_t n, uint8_t* out) {
  for (; n >= 64; n -= 64, in += 64, ks += 64, out += 64) {
    _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_loadu_si512(in), _mm512_loadu_si512(ks)));
  }
  if (n > 0) {
    const __mmask64 m = (__mmask64{1} << n) - 1;
    _mm512_mask_storeu_epi8(
        out, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in), _mm512_loadu_si512(ks)));
  }
}

// Encrypts or decrypts n bytes with the key stream from block 1 and feeds the ciphertext to the
// authenticator as it goes (before decrypting, after encrypting, so that in may be out). Block 0
// keys the authenticator, which takes the additional data first; returns the tag.
void Run(const uint32_t key[8], const uint8_t nonce[12], std::span<const uint8_t> aad,
         const uint8_t* in, size_t n, uint8_t* out, bool seal, uint8_t tag[16]) {
  // Five sets: block 0 and a 1200-byte record's 19 blocks in one batch.
  alignas(64) uint8_t ks[5 * 256];
  size_t done = 0;
  uint32_t ctr = 0;
  // Block 0 comes with the first batch of key stream.
  const size_t first = std::min<size_t>(n, sizeof ks - 64);
  GenerateSets(static_cast<int>((first + 64 + 255) / 256), key, nonce, ctr, ks);
  Poly1305 mac(ks);
  OPENSSL_cleanse(ks, 32);
  mac.Padded(aad.data(), aad.size());
  size_t take = first;
  size_t offset = 64;
  for (;;) {
    if (!seal) mac.Padded(in + done, take);
    Xor(in + done, ks + offset, take, out + done);
    if (seal) mac.Padded(out + done, take);
    done += take;
    ctr += static_cast<uint32_t>((offset + take + 255) / 256 * 4);
    if (done == n) break;
    take = std::min<size_t>(n - done, sizeof ks);
    offset = 0;
    GenerateSets(static_cast<int>((take + 255) / 256), key, nonce, ctr, ks);
  }
  mac.Lengths(aad.size(), n);
  mac.Finish(tag);
}

}  // namespace

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC pop_options

// The AVX2 kernel runs only where Runs(Kernel::kAvx2): it is compiled for those instructions
// (and BMI2's multiplies that leave the flags alone).
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#endif
// The cipher's rounds keep more values live than there are registers: scheduling with an eye on
// that before allocating them spills a good deal less (a fifth off the key stream's time).
#pragma GCC optimize("schedule-insns", "sched-pressure")
// The helpers pass 256-bit vectors among themselves only, all compiled alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
namespace avx2 {

using u128 = unsigned __int128;

// Zeros n bytes that held secrets, as OPENSSL_cleanse does, but inline: the empty statement that
// may read the memory keeps the compiler from dropping the stores as dead. A call of
// OPENSSL_cleanse on the authenticator's state costs a fifth of a short record's authenticator.
inline void Wipe(void* p, size_t n) {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

// Poly1305 (RFC 8439 2.5) over whole 16-byte blocks. Block by block the number is kept in 64-bit
// limbs h0 + h1 2^64 + h2 2^128 (h2 a few bits) and multiplied by r = r0 + r1 2^64 with four
// 64x64-bit products and two small ones: r's clamped top limb is a multiple of 4, so the part of
// h1 r1 2^64 from 2^130 up comes back (2^130 being 5 modulo the prime) as h1 (r1 / 4) 5, that is
// h1 times s1 = r1 + r1 / 4, at 2^0, and h2 r1 2^192 as h2 s1 at 2^64.
// Runs of 24 blocks and more go four at a time through 256-bit registers in five limbs of 26
// bits, one block per 64-bit lane and 32x32-bit products, as the IFMA kernel's eight lanes do.
// Runs of up to 40 blocks also go block by block in between the rounds of the next batch of key
// stream (GenerateWords), where they cost little.
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]) {
    r0_ = Load64(key) & 0x0ffffffc0fffffffULL;
    r1_ = Load64(key + 8) & 0x0ffffffc0ffffffcULL;
    s1_ = r1_ + (r1_ >> 2);
    pad0_ = Load64(key + 16);
    pad1_ = Load64(key + 24);
  }
  ~Poly1305() {
    static_assert(offsetof(Poly1305, pad1_) + sizeof pad1_ - offsetof(Poly1305, h0_) ==
                  kScalarBytes);
    if (have_powers_) Wipe(powers_, sizeof powers_);
    Wipe(&h0_, kScalarBytes);
  }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  void Blocks(const uint8_t* p, size_t blocks) {
    if (blocks >= kVectorBlocks) {
      Vector(p, blocks / 4);
      p += blocks / 4 * 64;
      blocks %= 4;
    }
    Scalar(p, blocks);
  }

  // The block by block state, for the key stream's rounds to take blocks in between them
  // (GenerateWords): h in and out, r and s1 in.
  struct Chain {
    uint64_t h0, h1, h2, r0, r1, s1;
  };
  Chain chain() const { return {h0_, h1_, h2_, r0_, r1_, s1_}; }
  void set_chain(const Chain& c) {
    h0_ = c.h0;
    h1_ = c.h1;
    h2_ = c.h2;
  }

  // Whole blocks one by one.
  void Scalar(const uint8_t* p, size_t blocks) {
    // In locals: the members would go through memory from one block to the next.
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    const uint64_t r0 = r0_, r1 = r1_, s1 = s1_;
    for (; blocks > 0; --blocks, p += 16) {
      Step(h0, h1, h2, Load64(p), Load64(p + 8), 1, r0, r1, s1);
    }
    h0_ = h0;
    h1_ = h1;
    h2_ = h2;
  }

  // n bytes, the last block padded with zeros. That block is read with loads alone: copied to a
  // zeroed buffer first, its 8-byte halves would be read across the copy's smaller stores, which
  // the processor cannot forward, and a 13-byte DTLS header would cost about 20 cycles more.
  void Padded(const uint8_t* p, size_t n) {
    Blocks(p, n / 16);
    p += n / 16 * 16;
    const size_t rest = n % 16;
    if (rest >= 8) {
      Absorb(Load64(p), Partial(p + 8, rest - 8), 1);
    } else if (rest > 0) {
      Absorb(Partial(p, rest), 0, 1);
    }
  }

  void Lengths(size_t aad, size_t text) { Absorb(aad, text, 1); }

  void Finish(uint8_t tag[16]) {
    // Below 2^130 but for a carry, then less the prime where that does not go below zero: h + 5
    // reaches 2^130 just where h is at least the prime, and its low 128 bits are then h - p's.
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    const uint64_t c = (h2 & ~uint64_t{3}) + (h2 >> 2);
    h2 &= 3;
    u128 t = u128{h0} + c;
    h0 = static_cast<uint64_t>(t);
    t = u128{h1} + static_cast<uint64_t>(t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += static_cast<uint64_t>(t >> 64);
    t = u128{h0} + 5;
    const uint64_t g0 = static_cast<uint64_t>(t);
    t = u128{h1} + static_cast<uint64_t>(t >> 64);
    const uint64_t g1 = static_cast<uint64_t>(t);
    const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
    const uint64_t take_g = 0 - (g2 >> 2);
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    t = u128{h0} + pad0_;
    const uint64_t tag0 = static_cast<uint64_t>(t);
    const uint64_t tag1 = h1 + pad1_ + static_cast<uint64_t>(t >> 64);
    std::memcpy(tag, &tag0, 8);
    std::memcpy(tag + 8, &tag1, 8);
  }

 private:
  // From this many blocks on the 256-bit lanes pay for their set-up (the powers of r, the lanes'
  // sum): on a Zen 3, 15 blocks take 92 ns block by block and 114 ns in lanes, 32 blocks 200 and
  // 176 ns.
  static constexpr size_t kVectorBlocks = 24;
  static constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;

  // h = h r, with r = r0 + r1 2^64 clamped and s1 = r1 + r1 / 4. With h2 at most 7 the sums stay
  // below 2^127 and the result's h2 is at most 4. Written with the multiply and add-with-carry
  // intrinsics: GCC 12 takes the same sums in 128-bit integers through memory, which put a
  // store and a load on the chain of every step (some 35 cycles a block instead of 15).
  static void Multiply(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1,
                       uint64_t s1) {
    using ull = unsigned long long;
    ull a_hi, b_hi, c_hi, d_hi;
    const ull a_lo = _mulx_u64(h0, r0, &a_hi);  // d0 = h0 r0 + h1 s1
    const ull b_lo = _mulx_u64(h1, s1, &b_hi);
    const ull c_lo = _mulx_u64(h0, r1, &c_hi);  // d1 = h0 r1 + h1 r0 + h2 s1
    const ull d_lo = _mulx_u64(h1, r0, &d_hi);
    const uint64_t e = h2 * s1;
    uint64_t d2 = h2 * r0;
    ull d0_lo, d0_hi, d1_lo, d1_hi;
    _addcarry_u64(_addcarry_u64(0, a_lo, b_lo, &d0_lo), a_hi, b_hi, &d0_hi);
    _addcarry_u64(_addcarry_u64(0, c_lo, d_lo, &d1_lo), c_hi, d_hi, &d1_hi);
    _addcarry_u64(_addcarry_u64(0, d1_lo, e, &d1_lo), d1_hi, 0, &d1_hi);
    _addcarry_u64(_addcarry_u64(0, d1_lo, d0_hi, &d1_lo), d1_hi, 0, &d1_hi);
    d2 += d1_hi;
    // The bits from 2^130 up come back times 5: (d2 - d2 % 4) + d2 / 4.
    const uint64_t c = (d2 & ~uint64_t{3}) + (d2 >> 2);
    ull l0, l1;
    const unsigned char k = _addcarry_u64(_addcarry_u64(0, d0_lo, c, &l0), d1_lo, 0, &l1);
    h0 = l0;
    h1 = l1;
    h2 = (d2 & 3) + k;
  }

  // h = (h + m) r, m = m0 + m1 2^64 + top 2^128.
  static void Step(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t m0, uint64_t m1, uint64_t top,
                   uint64_t r0, uint64_t r1, uint64_t s1) {
    unsigned long long l0, l1;
    const unsigned char k = _addcarry_u64(_addcarry_u64(0, h0, m0, &l0), h1, m1, &l1);
    h0 = l0;
    h1 = l1;
    h2 += top + k;
    Multiply(h0, h1, h2, r0, r1, s1);
  }

  void Absorb(uint64_t m0, uint64_t m1, uint64_t top) {
    Step(h0_, h1_, h2_, m0, m1, top, r0_, r1_, s1_);
  }

  // The k < 8 bytes at p, little-endian, with zeros above.
  static uint64_t Partial(const uint8_t* p, size_t k) {
    if (k >= 4) {
      uint32_t lo, hi;  // bytes 0-3 and k - 4 .. k - 1
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + k - 4, 4);
      return lo | (uint64_t{hi} >> (8 * (8 - k)) << 32);
    }
    if (k == 0) return 0;
    // Bytes 0, k / 2 and k - 1 are all the bytes there are, some of them twice.
    return uint64_t{p[0]} | uint64_t{p[k / 2]} << (8 * (k / 2)) |
           uint64_t{p[k - 1]} << (8 * (k - 1));
  }

  // A number in 64-bit limbs (h2 at most 4) in 26-bit ones, the top one below 2^27.
  static void Split(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5]) {
    l[0] = h0 & kMask26;
    l[1] = (h0 >> 26) & kMask26;
    l[2] = ((h0 >> 52) | (h1 << 12)) & kMask26;
    l[3] = (h1 >> 14) & kMask26;
    l[4] = (h1 >> 40) | (h2 << 24);
  }

  // powers_[k] = r^(k + 1) in 26-bit limbs, for k up to 3.
  void Powers() {
    if (have_powers_) return;
    uint64_t h0 = r0_, h1 = r1_, h2 = 0;
    Split(h0, h1, h2, powers_[0]);
    for (int k = 1; k < 4; ++k) {
      Multiply(h0, h1, h2, r0_, r1_, s1_);
      Split(h0, h1, h2, powers_[k]);
    }
    have_powers_ = true;
  }

  // A power of r in each lane, limb by limb, the upper limbs times 5 too for the parts of
  // products from 2^130 up.
  struct Lanes {
    __m256i r[5], s[5];  // s[0] unused
  };

  // Groups of four blocks in 256-bit lanes: construct, any number of Group calls (the last one
  // with last set), Finish. Lanes 0-3 take blocks 0, 2, 1, 3 of each group (the order in which
  // 64-bit unpacking leaves them), each group multiplied by r^4, the last by r^4, r^2, r^3 and r in
  // lanes 0-3; h enters in lane 0 and the lanes are summed at the end. The limbs going in are
  // below 2^28 and r's below 2^27 (times 5 below 2^30), so each of the five products of a limb's
  // sum is below 2^58 and the sum below 2^61.
  class Wide {
   public:
    explicit Wide(Poly1305& mac) : mac_(mac) {
      mac.Powers();
      for (int i = 0; i < 5; ++i) {
        const auto lane = [&](int k) { return static_cast<long long>(mac.powers_[k][i]); };
        all_.r[i] = _mm256_set1_epi64x(lane(3));
        last_.r[i] = _mm256_setr_epi64x(lane(3), lane(1), lane(2), lane(0));
        all_.s[i] = _mm256_add_epi64(all_.r[i], _mm256_slli_epi64(all_.r[i], 2));
        last_.s[i] = _mm256_add_epi64(last_.r[i], _mm256_slli_epi64(last_.r[i], 2));
      }
      uint64_t l[5];
      Split(mac.h0_, mac.h1_, mac.h2_, l);
      for (int i = 0; i < 5; ++i) h_[i] = _mm256_setr_epi64x(static_cast<long long>(l[i]), 0, 0, 0);
    }
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;

    inline void Group(const uint8_t* p, bool last) {
      const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask26));
      const __m256i top = _mm256_set1_epi64x(1LL << 24);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      const __m256i lo = _mm256_unpacklo_epi64(x, y);
      const __m256i hi = _mm256_unpackhi_epi64(x, y);
      const auto mul = [](__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); };
      const auto add = [](__m256i a, __m256i b) { return _mm256_add_epi64(a, b); };
      const __m256i a0 = add(h_[0], _mm256_and_si256(lo, mask));
      const __m256i a1 = add(h_[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
      const __m256i a2 = add(
          h_[2], _mm256_and_si256(
                     _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
      const __m256i a3 = add(h_[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
      const __m256i a4 = add(h_[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), top));
      const Lanes& q = last ? last_ : all_;
      __m256i d0 = add(add(mul(a0, q.r[0]), mul(a1, q.s[4])),
                       add(add(mul(a2, q.s[3]), mul(a3, q.s[2])), mul(a4, q.s[1])));
      __m256i d1 = add(add(mul(a0, q.r[1]), mul(a1, q.r[0])),
                       add(add(mul(a2, q.s[4]), mul(a3, q.s[3])), mul(a4, q.s[2])));
      __m256i d2 = add(add(mul(a0, q.r[2]), mul(a1, q.r[1])),
                       add(add(mul(a2, q.r[0]), mul(a3, q.s[4])), mul(a4, q.s[3])));
      __m256i d3 = add(add(mul(a0, q.r[3]), mul(a1, q.r[2])),
                       add(add(mul(a2, q.r[1]), mul(a3, q.r[0])), mul(a4, q.s[4])));
      __m256i d4 = add(add(mul(a0, q.r[4]), mul(a1, q.r[3])),
                       add(add(mul(a2, q.r[2]), mul(a3, q.r[1])), mul(a4, q.r[0])));
      // Carries in two chains, 0-1-2-3 and 3-4-0-1, which leave every limb below 2^26 + 2^12.
      const auto carry = [&](__m256i& from, __m256i& to) {
        to = add(to, _mm256_srli_epi64(from, 26));
        from = _mm256_and_si256(from, mask);
      };
      carry(d0, d1);
      carry(d3, d4);
      carry(d1, d2);
      const __m256i c = _mm256_srli_epi64(d4, 26);
      d4 = _mm256_and_si256(d4, mask);
      d0 = add(d0, add(c, _mm256_slli_epi64(c, 2)));
      carry(d2, d3);
      carry(d0, d1);
      carry(d3, d4);
      h_[0] = d0;
      h_[1] = d1;
      h_[2] = d2;
      h_[3] = d3;
      h_[4] = d4;
    }

    // The lanes' sum (limbs below 2^29), its carries, and back in 64-bit limbs.
    void Finish() {
      uint64_t l[5];
      for (int i = 0; i < 5; ++i) {
        const __m128i s =
            _mm_add_epi64(_mm256_castsi256_si128(h_[i]), _mm256_extracti128_si256(h_[i], 1));
        l[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s))));
      }
      for (int i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= kMask26;
      }
      l[0] += (l[4] >> 26) * 5;
      l[4] &= kMask26;
      l[1] += l[0] >> 26;
      l[0] &= kMask26;
      u128 t = u128{l[0]} + (u128{l[1]} << 26) + (u128{l[2]} << 52);
      mac_.h0_ = static_cast<uint64_t>(t);
      t = (t >> 64) + (u128{l[3]} << 14) + (u128{l[4]} << 40);
      mac_.h1_ = static_cast<uint64_t>(t);
      mac_.h2_ = static_cast<uint64_t>(t >> 64);
    }

   private:
    Poly1305& mac_;
    Lanes all_, last_;
    __m256i h_[5];
  };

  void Vector(const uint8_t* p, size_t groups) {
    Wide wide(*this);
    for (size_t g = 0; g < groups; ++g, p += 64) wide.Group(p, g + 1 == groups);
    wide.Finish();
  }

  // The scalar state, wiped as one run of kScalarBytes from h0_.
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
  uint64_t r0_ = 0, r1_ = 0, s1_ = 0;
  uint64_t pad0_ = 0, pad1_ = 0;
  static constexpr size_t kScalarBytes = 8 * sizeof(uint64_t);
  uint64_t powers_[4][5];
  bool have_powers_ = false;
};

// Two blocks' states, a row of the 4x4 state per register and a block per 128-bit lane.
struct Rows {
  __m256i a, b, c, d;
};

inline __m256i Rotate(__m256i x, int bits) {
  return _mm256_or_si256(_mm256_slli_epi32(x, bits), _mm256_srli_epi32(x, 32 - bits));
}

template <int S>
inline void Quarter(Rows (&x)[S]) {
  // Rotations by whole bytes move bytes within each word.
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                        1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  for (int s = 0; s < S; ++s) x[s].a = _mm256_add_epi32(x[s].a, x[s].b);
  for (int s = 0; s < S; ++s) x[s].d = _mm256_shuffle_epi8(_mm256_xor_si256(x[s].d, x[s].a), rot16);
  for (int s = 0; s < S; ++s) x[s].c = _mm256_add_epi32(x[s].c, x[s].d);
  for (int s = 0; s < S; ++s) x[s].b = Rotate(_mm256_xor_si256(x[s].b, x[s].c), 12);
  for (int s = 0; s < S; ++s) x[s].a = _mm256_add_epi32(x[s].a, x[s].b);
  for (int s = 0; s < S; ++s) x[s].d = _mm256_shuffle_epi8(_mm256_xor_si256(x[s].d, x[s].a), rot8);
  for (int s = 0; s < S; ++s) x[s].c = _mm256_add_epi32(x[s].c, x[s].d);
  for (int s = 0; s < S; ++s) x[s].b = Rotate(_mm256_xor_si256(x[s].b, x[s].c), 7);
}

// Moves each row's words so that the diagonals become columns (and back). Row b stays: the next
// round starts with it, while a, c and d are done with a few steps before the end of a round, so
// moving them costs no time on the longest chain.
template <int S, int a, int c, int d>
inline void Turn(Rows (&x)[S]) {
  for (int s = 0; s < S; ++s) {
    x[s].a = _mm256_shuffle_epi32(x[s].a, a);
    x[s].c = _mm256_shuffle_epi32(x[s].c, c);
    x[s].d = _mm256_shuffle_epi32(x[s].d, d);
  }
}

// 2 * S blocks of key stream from block counter ctr, written to ks in order.
template <int S>
void Generate(const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr, uint8_t* ks) {
  const __m256i a0 = _mm256_broadcastsi128_si256(
      _mm_set_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865));  // "expand 32-byte k"
  const __m256i b0 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  const __m256i c0 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  uint32_t n[3];
  std::memcpy(n, nonce, 12);
  const __m256i two = _mm256_setr_epi32(2, 0, 0, 0, 2, 0, 0, 0);
  __m256i d0 = _mm256_add_epi32(
      _mm256_broadcastsi128_si256(_mm_set_epi32(static_cast<int>(n[2]), static_cast<int>(n[1]),
                                                static_cast<int>(n[0]), static_cast<int>(ctr))),
      _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));
  Rows x[S];
  __m256i d_start[S];
  for (int s = 0; s < S; ++s) {
    x[s] = {a0, b0, c0, d0};
    d_start[s] = d0;
    d0 = _mm256_add_epi32(d0, two);
  }
  for (int i = 0; i < 10; ++i) {
    Quarter<S>(x);
    Turn<S, 0x93, 0x39, 0x4e>(x);
    Quarter<S>(x);
    Turn<S, 0x39, 0x93, 0x4e>(x);
  }
  for (int s = 0; s < S; ++s) {
    const __m256i a = _mm256_add_epi32(x[s].a, a0);
    const __m256i b = _mm256_add_epi32(x[s].b, b0);
    const __m256i c = _mm256_add_epi32(x[s].c, c0);
    const __m256i d = _mm256_add_epi32(x[s].d, d_start[s]);
    // Lane j of the four rows is block j: gather them block by block.
    __m256i* out = reinterpret_cast<__m256i*>(ks + 128 * s);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c, d, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(a, b, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(c, d, 0x31));
  }
}

// pairs * 2 blocks of key stream, pairs from 1 to 4.
void GeneratePairs(size_t pairs, const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr,
                   uint8_t* ks) {
  switch (pairs) {
    case 4:
      return Generate<4>(key, nonce, ctr, ks);
    case 3:
      return Generate<3>(key, nonce, ctr, ks);
    case 2:
      return Generate<2>(key, nonce, ctr, ks);
    default:
      return Generate<1>(key, nonce, ctr, ks);
  }
}

// Eight blocks at once, word-sliced: a 256-bit register per state word, a block per 32-bit lane,
// so that a quarter round works on whole registers and the rounds need no shuffles; only the end
// transposes the lanes back into blocks.

// Words w .. w + 7 of the eight blocks, a register per word, to out + 64 j for block j.
inline void StoreWords(__m256i w0, __m256i w1, __m256i w2, __m256i w3, __m256i w4, __m256i w5,
                       __m256i w6, __m256i w7, uint8_t* out) {
  // 32-bit pairs, then 64-bit ones: words w .. w + 3 of blocks j and j + 4 in one register, whose
  // 128-bit halves then go together.
  const __m256i t0 = _mm256_unpacklo_epi32(w0, w1), t1 = _mm256_unpackhi_epi32(w0, w1);
  const __m256i t2 = _mm256_unpacklo_epi32(w2, w3), t3 = _mm256_unpackhi_epi32(w2, w3);
  const __m256i t4 = _mm256_unpacklo_epi32(w4, w5), t5 = _mm256_unpackhi_epi32(w4, w5);
  const __m256i t6 = _mm256_unpacklo_epi32(w6, w7), t7 = _mm256_unpackhi_epi32(w6, w7);
  const __m256i u[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                        _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                        _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                        _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j),
                        _mm256_permute2x128_si256(u[j], u[j + 4], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * (j + 4)),
                        _mm256_permute2x128_si256(u[j], u[j + 4], 0x31));
  }
}

// The rounds of GenerateWords in assembly: left to itself the compiler spills some thirty
// registers a double round, and it keeps the authenticator's steps between them no better.
// Registers: words 0-7 in ymm0-7, words 12-15 in ymm8-11, two of the c words (8-11) in ymm12 and
// ymm13 and the other two in their places in memory (%[st], 32 bytes a word), ymm14 and ymm15
// scratch for the rotations by 12 and 7. By 16 and 8 the bytes move within each word: one byte
// shuffle, its order in memory at words 16 and 17. A half round takes its quarter rounds two at
// a time, each pair needing two c words, and the first pair of each half round the two that the
// last pair of the one before left in registers: swapping the other two in costs two stores and
// two loads a half round, off the chain of dependent steps.
// clang-format off
#define VT_AT(k) #k "*32(%[st])"
#define VT_LOAD(k, x) "vmovdqa " VT_AT(k) ", %%ymm" #x "\n\t"
#define VT_STORE(k, x) "vmovdqa %%ymm" #x ", " VT_AT(k) "\n\t"
#define VT_ADD(x, y) "vpaddd %%ymm" #x ", %%ymm" #y ", %%ymm" #y "\n\t"
#define VT_XOR(x, y) "vpxor %%ymm" #x ", %%ymm" #y ", %%ymm" #y "\n\t"
#define VT_BYTES(k, x) "vpshufb " VT_AT(k) ", %%ymm" #x ", %%ymm" #x "\n\t"
// b = (b ^ c) rotated left by n, and f = (f ^ g) the same.
#define VT_ROTATE2(n, c, b, g, f)            \
  "vpxor %%ymm" #c ", %%ymm" #b ", %%ymm14\n\t" \
  "vpxor %%ymm" #g ", %%ymm" #f ", %%ymm15\n\t" \
  "vpslld $" #n ", %%ymm14, %%ymm" #b "\n\t"    \
  "vpslld $" #n ", %%ymm15, %%ymm" #f "\n\t"    \
  "vpsrld $32-" #n ", %%ymm14, %%ymm14\n\t"     \
  "vpsrld $32-" #n ", %%ymm15, %%ymm15\n\t"     \
  "vpor %%ymm14, %%ymm" #b ", %%ymm" #b "\n\t"  \
  "vpor %%ymm15, %%ymm" #f ", %%ymm" #f "\n\t"
// Quarter rounds (a, b, c, d) and (e, f, g, h) side by side.
#define VT_QUARTERS(a, b, c, d, e, f, g, h)                                                     \
  VT_ADD(b, a) VT_ADD(f, e) VT_XOR(a, d) VT_XOR(e, h) VT_BYTES(16, d) VT_BYTES(16, h)           \
  VT_ADD(d, c) VT_ADD(h, g) VT_ROTATE2(12, c, b, g, f) VT_ADD(b, a) VT_ADD(f, e) VT_XOR(a, d)  \
  VT_XOR(e, h) VT_BYTES(17, d) VT_BYTES(17, h) VT_ADD(d, c) VT_ADD(h, g)                        \
  VT_ROTATE2(7, c, b, g, f)
// ymm12 and ymm13 to words j and k, then words l and m to them.
#define VT_SWAP(j, k, l, m) VT_STORE(j, 12) VT_STORE(k, 13) VT_LOAD(l, 12) VT_LOAD(m, 13)
// One of the authenticator's blocks, h = (h + m) r, where %[n] (blocks left) is not zero: as
// Poly1305::Step, in the general registers, with the products' halves in t0-t4.
#define VT_MAC                                                       \
  "test %[n], %[n]\n\t"                                              \
  "jz 2f\n\t"                                                        \
  "add (%[p]), %[h0]\n\t"                                            \
  "adc 8(%[p]), %[h1]\n\t"                                           \
  "adc $1, %[h2]\n\t"                                                \
  "mov %[h0], %%rdx\n\t"                                             \
  "mulx 18*32(%[st]), %[t0], %[t1]\n\t" /* h0 r0 */                  \
  "mulx 18*32+8(%[st]), %[t2], %[t3]\n\t" /* h0 r1 */                \
  "mov %[h1], %%rdx\n\t"                                             \
  "mulx 18*32+16(%[st]), %[h0], %[t4]\n\t" /* h1 s1 */              \
  "add %[t0], %[h0]\n\t"                                             \
  "adc %[t1], %[t4]\n\t"         /* d0 = t4:h0 */                    \
  "mulx 18*32(%[st]), %[t0], %[t1]\n\t" /* h1 r0 */                  \
  "add %[t0], %[t2]\n\t"                                             \
  "adc %[t1], %[t3]\n\t"                                             \
  "mov %[h2], %[t0]\n\t"                                             \
  "imul 18*32+16(%[st]), %[t0]\n\t" /* h2 s1 */                     \
  "imul 18*32(%[st]), %[h2]\n\t" /* d2 = h2 r0 */                    \
  "add %[t0], %[t2]\n\t"                                             \
  "adc $0, %[t3]\n\t"                                                \
  "add %[t4], %[t2]\n\t"                                             \
  "adc $0, %[t3]\n\t"            /* d1 = t3:t2, with d0's high half */ \
  "mov %[t2], %[h1]\n\t"                                             \
  "add %[t3], %[h2]\n\t"         /* d2 with d1's high half */        \
  "mov %[h2], %[t0]\n\t"                                             \
  "shr $2, %[t0]\n\t"                                                \
  "mov %[h2], %[t1]\n\t"                                             \
  "and $-4, %[t1]\n\t"                                               \
  "add %[t1], %[t0]\n\t"         /* from 2^130 up, times 5 */        \
  "and $3, %[h2]\n\t"                                                \
  "add %[t0], %[h0]\n\t"                                             \
  "adc $0, %[h1]\n\t"                                                \
  "adc $0, %[h2]\n\t"                                                \
  "add $16, %[p]\n\t"                                                \
  "dec %[n]\n\t"                                                     \
  "2:\n\t"
// Ten double rounds (%[i] counts them down): columns (0 4 8 12, 1 5 9 13, then 2 6 10 14,
// 3 7 11 15), diagonals (0 5 10 15, 1 6 11 12, then 2 7 8 13, 3 4 9 14). One of the
// authenticator's blocks follows each of the first three pairs of quarter rounds, and one more
// the last pair where that many would leave more than three a double round for the rest: the
// blocks' chain of steps (about 15 cycles each) then keeps pace with the rounds (about 45 cycles
// a double round) instead of filling the processor's queues ahead of them.
#define VT_ROUNDS                                                                            \
  VT_LOAD(0, 0) VT_LOAD(1, 1) VT_LOAD(2, 2) VT_LOAD(3, 3) VT_LOAD(4, 4) VT_LOAD(5, 5)        \
  VT_LOAD(6, 6) VT_LOAD(7, 7) VT_LOAD(12, 8) VT_LOAD(13, 9) VT_LOAD(14, 10) VT_LOAD(15, 11)  \
  VT_LOAD(8, 12) VT_LOAD(9, 13)                                                              \
  "1:\n\t"                                                                                   \
  VT_QUARTERS(0, 4, 12, 8, 1, 5, 13, 9) VT_MAC                                               \
  VT_SWAP(8, 9, 10, 11)                                                                      \
  VT_QUARTERS(2, 6, 12, 10, 3, 7, 13, 11) VT_MAC                                             \
  VT_QUARTERS(0, 5, 12, 11, 1, 6, 13, 8) VT_MAC                                              \
  VT_SWAP(10, 11, 8, 9)                                                                      \
  VT_QUARTERS(2, 7, 12, 9, 3, 4, 13, 10)                                                     \
  "imul $3, %[i], %%rdx\n\t"                                                                 \
  "sub $3, %%rdx\n\t"                                                                         \
  "cmp %%rdx, %[n]\n\t"                                                                      \
  "jbe 3f\n\t"                                                                               \
  VT_MAC                                                                                     \
  "3:\n\t"                                                                                   \
  "decq %[i]\n\t"                                                                            \
  "jnz 1b\n\t"                                                                               \
  VT_STORE(0, 0) VT_STORE(1, 1) VT_STORE(2, 2) VT_STORE(3, 3) VT_STORE(4, 4) VT_STORE(5, 5)  \
  VT_STORE(6, 6) VT_STORE(7, 7) VT_STORE(12, 8) VT_STORE(13, 9) VT_STORE(14, 10)             \
  VT_STORE(15, 11) VT_STORE(8, 12) VT_STORE(9, 13)
// clang-format on

// Rotations by whole bytes move bytes within each word.
alignas(16) constexpr uint8_t kRotate16[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                               10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr uint8_t kRotate8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};

// Eight blocks of key stream from block counter ctr, written to ks in order. In between its
// rounds the authenticator (its state in mac) takes the blocks whole 16-byte blocks at p, up to
// 40: the rounds keep the vector units busy and leave the general registers and their multiplier
// idle, the authenticator's steps the other way round, so that most of their time is shared.
void GenerateWords(const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr, uint8_t* ks,
                   Poly1305::Chain& mac, const uint8_t* p, size_t blocks) {
  uint32_t n[3];
  std::memcpy(n, nonce, 12);
  const uint32_t start[16] = {
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
      key[0],     key[1],     key[2],     key[3],      // the key
      key[4],     key[5],     key[6],     key[7],      //
      ctr,        n[0],       n[1],       n[2]};       // the block counter and the nonce
  const auto all = [&start](int i) { return _mm256_set1_epi32(static_cast<int>(start[i])); };
  // The state words, the byte orders of the rotations by 16 and 8, and r0, r1 and s1.
  __m256i x[19];
  for (int i = 0; i < 16; ++i) x[i] = all(i);
  const __m256i counters = _mm256_add_epi32(x[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  x[12] = counters;
  const auto order = [](const uint8_t(&o)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o)));
  };
  x[16] = order(kRotate16);
  x[17] = order(kRotate8);
  x[18] = _mm256_setr_epi64x(static_cast<long long>(mac.r0), static_cast<long long>(mac.r1),
                             static_cast<long long>(mac.s1), 0);
  // Few registers are named (the rounds take all the vector ones, and sanitizer builds keep a
  // frame pointer): the rounds' count stays in memory and the rest is found from x.
  uint64_t rounds = 10, t0, t1, t2, t3, t4;
  asm(VT_ROUNDS
      : "+m"(x), [i] "+m"(rounds), [n] "+r"(blocks), [p] "+r"(p), [h0] "+r"(mac.h0),
        [h1] "+r"(mac.h1), [h2] "+r"(mac.h2), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
        [t3] "=&r"(t3), [t4] "=&r"(t4)
      : [st] "r"(x)
      // "memory": the authenticator's steps read the blocks at p, which the compiler must not
      // move a store of (sealing's ciphertext) after, nor one over them (opening in place) before.
      : "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
        "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc", "memory");
  const auto add = [&x, &all](int i) { return _mm256_add_epi32(x[i], all(i)); };
  StoreWords(add(0), add(1), add(2), add(3), add(4), add(5), add(6), add(7), ks);
  StoreWords(add(8), add(9), add(10), add(11), _mm256_add_epi32(x[12], counters), add(13), add(14),
             add(15), ks + 32);
  // With the key stream, words 4-11 before the last additions would give the key; and r. Zeroed
  // by stores the compiler cannot merge into a rep stos, whose start-up costs some 10 ns here.
  asm volatile(
      "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
      "vmovdqa %%ymm0, 4*32(%[st])\n\t"
      "vmovdqa %%ymm0, 5*32(%[st])\n\t"
      "vmovdqa %%ymm0, 6*32(%[st])\n\t"
      "vmovdqa %%ymm0, 7*32(%[st])\n\t"
      "vmovdqa %%ymm0, 8*32(%[st])\n\t"
      "vmovdqa %%ymm0, 9*32(%[st])\n\t"
      "vmovdqa %%ymm0, 10*32(%[st])\n\t"
      "vmovdqa %%ymm0, 11*32(%[st])\n\t"
      "vmovdqa %%ymm0, 18*32(%[st])\n\t"
      : "+m"(x)
      : [st] "r"(x)
      : "xmm0");
}

void GenerateWords(const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr, uint8_t* ks) {
  Poly1305::Chain none{};
  GenerateWords(key, nonce, ctr, ks, none, nullptr, 0);
}

#undef VT_AT
#undef VT_LOAD
#undef VT_STORE
#undef VT_ADD
#undef VT_XOR
#undef VT_BYTES
#undef VT_ROTATE2
#undef VT_QUARTERS
#undef VT_SWAP
#undef VT_MAC
#undef VT_ROUNDS

// 1 to 8 blocks of key stream: eight word-sliced, fewer (a short record's) in pairs, whose
// rounds take less time for one or two pairs than the word-sliced ones for eight blocks.
void GenerateBlocks(size_t blocks, const uint32_t key[8], const uint8_t nonce[12], uint32_t ctr,
                    uint8_t* ks) {
  if (blocks == 8) return GenerateWords(key, nonce, ctr, ks);
  GeneratePairs((blocks + 1) / 2, key, nonce, ctr, ks);
}

void Xor(const uint8_t* in, const uint8_t* ks, size_t n, uint8_t* out) {
  for (; n >= 32; n -= 32, in += 32, ks += 32, out += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks))));
  }
  if (n >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks))));
    n -= 16, in += 16, ks += 16, out += 16;
  }
  if (n >= 8) {
    const uint64_t v = Load64(in) ^ Load64(ks);
    std::memcpy(out, &v, 8);
    n -= 8, in += 8, ks += 8, out += 8;
  }
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// As the IFMA kernel's Run, in batches of eight blocks, the first with block 0 and 448 bytes.
// Up to 448 bytes that is all (GenerateBlocks). Beyond, each further batch is made word-sliced
// while the authenticator takes ciphertext in between the rounds; only what is left then goes to
// it after them. Sealing encrypts a batch before the next one's rounds (which take its ciphertext
// in); opening decrypts it after them, so that a ciphertext decrypted in place has been read
// first. A sealed 1200-byte record goes as 8 + 8 + 4 blocks, the last 4 made as 8: in pairs they
// would take less time alone (on a Zen 3 some 130 ns against 180) but leave the authenticator's
// 32 blocks to go after them (180 ns more, against some 20 in between the rounds), and
// word-sliced in 128-bit registers they take as long as 8.
// Opening has all of its ciphertext from the start, so that the authenticator's chain of steps,
// not the rounds, is what takes the longest: the first batch is as many blocks as are left over
// whole batches (in pairs, a 1200-byte record's 4 blocks in some 130 ns against 200 for 8), for
// the chain to start sooner, and the ciphertext's blocks go evenly to the rounds of the batches
// after it (up to kRoundBlocks each), so that few wait for their end: a 1200-byte record opens
// as 4 + 8 + 8 blocks, 32 + 32 of its 75 blocks in between the rounds.
void Run(const uint32_t key[8], const uint8_t nonce[12], std::span<const uint8_t> aad,
         const uint8_t* in, size_t n, uint8_t* out, bool seal, uint8_t tag[16]) {
  constexpr size_t kBatch = 512;
  // Opening's most for one batch's rounds: their time (on a Zen 3) holds some 30 of the chain's
  // steps, more make them wait (40, the most GenerateWords takes, cost 60 ns more than 28), and
  // what the rounds do not take goes after them at about the same rate per block.
  constexpr size_t kRoundBlocks = 32;
  alignas(32) uint8_t ks[2][kBatch];
  const size_t all_blocks = (n + 63) / 64 + 1;  // block 0 with them
  size_t first_blocks = std::min<size_t>(8, all_blocks);
  if (!seal && n > kBatch - 64 && all_blocks % 8 != 0) first_blocks = all_blocks % 8;
  const size_t first = std::min<size_t>(n, first_blocks * 64 - 64);
  GenerateBlocks(first_blocks, key, nonce, 0, ks[0]);
  Poly1305 mac(ks[0]);
  Wipe(ks[0], 32);
  mac.Padded(aad.data(), aad.size());
  const uint8_t* stream = ks[0] + 64;  // the key stream of the batch at done
  size_t done = 0, take = first;
  uint32_t ctr = static_cast<uint32_t>(first_blocks);
  const uint8_t* text = seal ? out : in;  // the ciphertext
  size_t taken = 0;                       // of it, the bytes the authenticator has taken in
  if (seal) Xor(in, stream, take, out);
  for (int next = 1; done + take < n; next ^= 1, ctr += 8) {
    // The batch at done, whole blocks (28 or 32 of the authenticator's). Opening after a short
    // first batch: the whole blocks left, spread over the rounds still to come, but at least what
    // is left of the batch at done, which is decrypted (in place perhaps) next.
    size_t blocks = take / 16;
    if (!seal && first_blocks < 8) {
      const size_t rounds = (n - done - take + kBatch - 1) / kBatch;
      const size_t left = n / 16 - taken / 16;
      const size_t need = done + take > taken ? (done + take - taken) / 16 : 0;
      blocks = std::max(need, std::min(kRoundBlocks, (left + rounds - 1) / rounds));
    }
    Poly1305::Chain chain = mac.chain();
    GenerateWords(key, nonce, ctr, ks[next], chain, text + taken, blocks);
    mac.set_chain(chain);
    Wipe(&chain, sizeof chain);
    taken += blocks * 16;
    if (!seal) Xor(in + done, stream, take, out + done);
    done += take;
    take = std::min<size_t>(n - done, kBatch);
    stream = ks[next];
    if (seal) Xor(in + done, stream, take, out + done);
  }
  mac.Padded(text + taken, n - taken);
  if (!seal) Xor(in + done, stream, take, out + done);
  mac.Lengths(aad.size(), n);
  mac.Finish(tag);
}

}  // namespace avx2
}  // namespace

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC pop_options

void ChaCha20Poly1305::Seal(const uint8_t nonce[12], std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out, uint8_t tag[16]) const {
  if (kernel_ == Kernel::kIfma) {
    Run(key_, nonce, aad, in, n, out, true, tag);
  } else {
    avx2::Run(key_, nonce, aad, in, n, out, true, tag);
  }
}

bool ChaCha20Poly1305::Open(const uint8_t nonce[12], std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out,
                            const uint8_t tag[16]) const {
  uint8_t want[16];
  if (kernel_ == Kernel::kIfma) {
    Run(key_, nonce, aad, in, n, out, false, want);
  } else {
    avx2::Run(key_, nonce, aad, in, n, out, false, want);
  }
  return CRYPTO_memcmp(want, tag, sizeof want) == 0;
}

}  // namespace vantrel::base::net
