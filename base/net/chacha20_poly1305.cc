#include "base/net/chacha20_poly1305.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vantrel::base::net {

bool ChaCha20Poly1305::Available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512ifma");
  }();
  return available;
}

void ChaCha20Poly1305::Reset() {
  OPENSSL_cleanse(key_, sizeof key_);
  ok_ = false;
}

bool ChaCha20Poly1305::Init(std::span<const uint8_t> key) {
  Reset();
  if (key.size() != 32 || !Available()) return false;
  std::memcpy(key_, key.data(), 32);
  ok_ = true;
  return true;
}

// Everything below runs only where Available(): it is compiled for those instructions.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512ifma")
// The helpers pass 512-bit vectors among themselves only, all compiled alike.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's 512-bit broadcasts start from an "undefined" register it then warns of.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

void ChaCha20Poly1305::Seal(const uint8_t nonce[12], std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out, uint8_t tag[16]) const {
  Run(key_, nonce, aad, in, n, out, true, tag);
}

bool ChaCha20Poly1305::Open(const uint8_t nonce[12], std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out,
                            const uint8_t tag[16]) const {
  uint8_t want[16];
  Run(key_, nonce, aad, in, n, out, false, want);
  return CRYPTO_memcmp(want, tag, sizeof want) == 0;
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace vantrel::base::net
