#include "netstack/wire.h"

namespace vantrel::netstack {

uint64_t SumBytes(const uint8_t* p, size_t n, uint64_t sum) {
  // Eight bytes at a time as two 32-bit big-endian halves would need swaps; summing native
  // 32-bit words and swapping the folded result once gives the same one's-complement sum.
  uint64_t native = 0;
  while (n >= 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    native += a;
    native += b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t a;
    std::memcpy(&a, p, 2);
    native += a;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint8_t last[2] = {p[0], 0};
    uint16_t a;
    std::memcpy(&a, last, 2);
    native += a;
  }
  while (native >> 16) native = (native & 0xffff) + (native >> 16);
  const uint16_t folded = static_cast<uint16_t>(native);
  // The native sum is of little-endian words on this machine: swap it into network order.
  const uint16_t be = static_cast<uint16_t>(folded >> 8 | folded << 8);
  return sum + be;
}

uint16_t FoldSum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint64_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, uint32_t len) {
  uint64_t sum = SumBytes(src.data(), src.size());
  sum = SumBytes(dst.data(), dst.size(), sum);
  return sum + proto + (len >> 16) + (len & 0xffff);
}

namespace {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

struct Sip {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Word(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash(const uint8_t key[16], const uint8_t* p, size_t n) {
  const uint64_t k0 = Le64(key), k1 = Le64(key + 8);
  Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL};
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.Word(Le64(p + i));
  uint64_t last = uint64_t{n & 0xff} << 56;
  for (size_t i = 0; i < (n & 7); i++) last |= uint64_t{p[whole + i]} << (8 * i);
  s.Word(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vantrel::netstack
