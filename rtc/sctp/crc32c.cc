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

uint32_t UpdateSse42(uint32_t crc, const uint8_t* p, size_t n) {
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
