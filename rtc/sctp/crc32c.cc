#include "rtc/sctp/crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#endif

namespace vantrel::sctp {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeCastagnoliTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> castagnoliTable = MakeCastagnoliTable();

#if defined(__x86_64__)
unsigned CpuidEcx() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) ? c : 0;
}
const bool kHaveSse42 = (CpuidEcx() & bit_SSE4_2) != 0;
const bool kHaveClmul = kHaveSse42 && (CpuidEcx() & bit_PCLMUL) != 0;

uint32_t UpdateSse42Serial(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    n--;
  }
  return c32;
}

// One crc32 instruction waits for the one before it (three cycles each) while the CPU could start
// one per cycle, so a buffer is read as three lanes of a third of it each, run side by side, and
// the lanes' registers are joined once at the end. Moving a register past n zero bytes multiplies
// it by x^(8n) mod P. crc32 of a 64-bit word w from a zero register is w * x^32 mod P, and the
// carry-less product of two bit-reflected 32-bit values is their product times x, so
// crc32(0, clmul(reg, x^(8n - 33) mod P)) moves reg past n bytes in a dozen cycles. The join
// reads one 8-byte entry of constants, where joining through shift tables read eight scattered
// cache lines per 384 bytes: cheap while those sit in L1, but between two checksums a data-channel
// thread streams enough packets and cipher state to push them out.
//
// A join costs what about 32 bytes cost serially, so short buffers stay serial; lanes stop growing
// at kMaxLane so the constants for every lane length fit 2 KiB (a longer buffer is read in blocks
// of three such lanes).
constexpr size_t kMinLanes = 96;
constexpr size_t kMaxLane = 2048;

// x^e mod P, bit-reflected as the register is (bit 31 holds x^0).
constexpr uint32_t XPowMod(uint32_t r, uint64_t e) {
  for (uint64_t i = 0; i < e; i++) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
  return r;
}

struct LaneKeys {
  uint32_t two;  // moves lane a past lanes b and c: x^(16 lane - 33)
  uint32_t one;  // moves lane b past lane c: x^(8 lane - 33)
};
using LaneKeyTable = std::array<LaneKeys, kMaxLane / 8 + 1>;

// Indexed by lane length / 8; each entry is the one before times x^64 and x^128.
constexpr LaneKeyTable MakeLaneKeys() {
  LaneKeyTable k{};
  uint32_t one = XPowMod(0x80000000u, 8 * 8 - 33), two = XPowMod(0x80000000u, 16 * 8 - 33);
  for (size_t i = 1; i < k.size(); i++) {
    k[i] = {two, one};
    one = XPowMod(one, 64);
    two = XPowMod(two, 128);
  }
  return k;
}
constexpr LaneKeyTable kLaneKeys = MakeLaneKeys();

uint32_t UpdateSse42Lanes(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= kMinLanes) {
    const size_t lane = std::min(n / 24 * 8, kMaxLane);
    uint64_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < lane; i += 8) {
      uint64_t va, vb, vc;
      std::memcpy(&va, p + i, 8);
      std::memcpy(&vb, p + lane + i, 8);
      std::memcpy(&vc, p + 2 * lane + i, 8);
      a = _mm_crc32_u64(a, va);
      b = _mm_crc32_u64(b, vb);
      c = _mm_crc32_u64(c, vc);
    }
    // Linear in the registers and the data: a moved past lanes b and c, b past lane c, c as it
    // is. The two products are summed before their one shared reduction.
    const LaneKeys& k = kLaneKeys[lane / 8];
    const __m128i regs = _mm_set_epi64x(static_cast<int64_t>(static_cast<uint32_t>(b)),
                                        static_cast<int64_t>(static_cast<uint32_t>(a)));
    const __m128i keys = _mm_set_epi64x(k.one, k.two);
    const __m128i sum = _mm_xor_si128(_mm_clmulepi64_si128(regs, keys, 0x00),
                                      _mm_clmulepi64_si128(regs, keys, 0x11));
    crc = static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(sum)))) ^
          static_cast<uint32_t>(c);
    p += 3 * lane;
    n -= 3 * lane;
  }
  return UpdateSse42Serial(crc, p, n);
}
#else
const bool kHaveSse42 = false;
#endif

}  // namespace

bool Crc32cHardware() { return kHaveSse42; }

uint32_t Crc32cUpdateTable(uint32_t crc, std::span<const uint8_t> p) {
  for (uint8_t b : p) crc = castagnoliTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Crc32cUpdate(uint32_t crc, std::span<const uint8_t> p) {
#if defined(__x86_64__)
  if (kHaveClmul) return UpdateSse42Lanes(crc, p.data(), p.size());
  if (kHaveSse42) return UpdateSse42Serial(crc, p.data(), p.size());
#endif
  return Crc32cUpdateTable(crc, p);
}

uint32_t GeneratePacketChecksum(std::span<const uint8_t> raw) {
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  uint32_t crc = 0xFFFFFFFFu;
  crc = Crc32cUpdate(crc, raw.subspan(0, 8));
  crc = Crc32cUpdate(crc, kZero);
  crc = Crc32cUpdate(crc, raw.subspan(12));
  return ~crc;
}

}  // namespace vantrel::sctp
