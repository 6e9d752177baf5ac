#include "rtc/sctp/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace vantrel::sctp {
namespace {

constexpr std::array<uint32_t, 256> MakeCastagnoliTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> castagnoliTable = MakeCastagnoliTable();

#if defined(__x86_64__)
bool DetectSse42() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}
const bool kHaveSse42 = DetectSse42();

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
// One crc32 instruction waits for the one before it (three cycles each) while the CPU could
// start one per cycle, so a long run is read as three lanes at once and the lanes' registers are
// joined at the end. A register moved past n zero bytes is a linear map of it; for the two lane
// distances it is kept as four 256-entry tables, one per register byte.
constexpr size_t kLane = 128;

struct ShiftTables {
  uint32_t t[4][256];
};

// The map "run `bytes` zero bytes through the register", built from its values on single bits.
ShiftTables MakeShift(size_t bytes) {
  uint32_t basis[32];
  for (int bit = 0; bit < 32; bit++) {
    uint32_t c = 1u << bit;
    for (size_t i = 0; i < bytes; i++) c = (c >> 8) ^ castagnoliTable[c & 0xFF];
    basis[bit] = c;
  }
  ShiftTables s{};
  for (int k = 0; k < 4; k++) {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t v = 0;
      for (int bit = 0; bit < 8; bit++) {
        if (b & (1u << bit)) v ^= basis[8 * k + bit];
      }
      s.t[k][b] = v;
    }
  }
  return s;
}

const ShiftTables kShiftOne = MakeShift(kLane);
const ShiftTables kShiftTwo = MakeShift(2 * kLane);

uint32_t Shift(const ShiftTables& s, uint32_t c) {
  return s.t[0][c & 0xFF] ^ s.t[1][(c >> 8) & 0xFF] ^ s.t[2][(c >> 16) & 0xFF] ^ s.t[3][c >> 24];
}

uint32_t UpdateSse42(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 3 * kLane) {
    uint64_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      uint64_t va, vb, vc;
      std::memcpy(&va, p + i, 8);
      std::memcpy(&vb, p + kLane + i, 8);
      std::memcpy(&vc, p + 2 * kLane + i, 8);
      a = _mm_crc32_u64(a, va);
      b = _mm_crc32_u64(b, vb);
      c = _mm_crc32_u64(c, vc);
    }
    // Linear in the register and the data: lane a's register run past lanes b and c, lane b's
    // past lane c, and lane c's as it is.
    crc = Shift(kShiftTwo, static_cast<uint32_t>(a)) ^ Shift(kShiftOne, static_cast<uint32_t>(b)) ^
          static_cast<uint32_t>(c);
    p += 3 * kLane;
    n -= 3 * kLane;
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
  if (kHaveSse42) return UpdateSse42(crc, p.data(), p.size());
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
