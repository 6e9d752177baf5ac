// CRC-32C of one SCTP packet, hot (the same buffer over and over, everything in L1) and cold (2 MiB
// of other memory touched between packets, as a data-channel thread streams ~100 KB of packets and
// OpenSSL's tables between two checksums). Beside the library's Crc32cUpdate (which reads a buffer
// as whole_clmul does) and its byte table, the ways of joining crc32 lanes it was chosen from:
//   lanes128_tables  three lanes of 128 bytes joined through two 4x256-entry shift tables (8 KiB)
//   lanes128_clmul   the same lanes joined by a carry-less multiply, reduced with crc32
//   whole_clmul      three lanes of about n/3 bytes each, so one join per packet, same multiply
// The cold figures are timed around the checksum call alone (median_ns: the median call; fast90_ns:
// the mean of the fastest 90 %); "timer" is that timing's own cost, to take off the others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtc/sctp/crc32c.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#endif

namespace {

using namespace vantrel::sctp;

#if defined(__x86_64__)
#define HW __attribute__((target("sse4.2,pclmul")))

constexpr uint32_t kPoly = 0x82F63B78u;

uint32_t TableByte(uint32_t c) {
  for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
  return c;
}

// x^e mod P, bit-reflected like the register (bit 31 is x^0).
uint32_t XPow(uint64_t e) {
  uint32_t r = 0x80000000u;
  for (uint64_t i = 0; i < e; i++) r = (r & 1) ? (r >> 1) ^ kPoly : r >> 1;
  return r;
}

HW uint32_t Serial(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

// The three lanes over [p, p + 3 * lane): lane registers a (started from crc), b and c.
struct Lanes {
  uint64_t a, b, c;
};
HW inline Lanes RunLanes(uint32_t crc, const uint8_t* p, size_t lane) {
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
  return {a, b, c};
}

// --- lanes128_tables: the join by shift tables.
struct ShiftTables {
  uint32_t t[4][256];
};
ShiftTables MakeShift(size_t bytes) {
  uint32_t basis[32];
  for (int bit = 0; bit < 32; bit++) {
    uint32_t c = 1u << bit;
    for (size_t i = 0; i < bytes; i++) c = (c >> 8) ^ TableByte(c & 0xFF);
    basis[bit] = c;
  }
  ShiftTables s{};
  for (int k = 0; k < 4; k++)
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t v = 0;
      for (int bit = 0; bit < 8; bit++)
        if (b & (1u << bit)) v ^= basis[8 * k + bit];
      s.t[k][b] = v;
    }
  return s;
}
const ShiftTables kShift128 = MakeShift(128);
const ShiftTables kShift256 = MakeShift(256);
uint32_t Shift(const ShiftTables& s, uint32_t c) {
  return s.t[0][c & 0xFF] ^ s.t[1][(c >> 8) & 0xFF] ^ s.t[2][(c >> 16) & 0xFF] ^ s.t[3][c >> 24];
}

HW uint32_t Lanes128Tables(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 384; p += 384, n -= 384) {
    Lanes l = RunLanes(crc, p, 128);
    crc = Shift(kShift256, static_cast<uint32_t>(l.a)) ^
          Shift(kShift128, static_cast<uint32_t>(l.b)) ^ static_cast<uint32_t>(l.c);
  }
  return Serial(crc, p, n);
}

// --- The join by carry-less multiply: crc32_u64(0, v) is v * x^32 mod P, and the 64-bit product of
// two reflected 32-bit values carries one extra factor x, so a register moved past `lane` bytes is
// crc32_u64(0, clmul(reg, x^(8 * lane - 33))). Both moved registers share one reduction.
HW inline uint32_t Join(const Lanes& l, uint32_t k_two, uint32_t k_one) {
  __m128i regs = _mm_set_epi64x(static_cast<int64_t>(static_cast<uint32_t>(l.b)),
                                static_cast<int64_t>(static_cast<uint32_t>(l.a)));
  __m128i ks = _mm_set_epi64x(k_one, k_two);
  __m128i prod =
      _mm_xor_si128(_mm_clmulepi64_si128(regs, ks, 0x00), _mm_clmulepi64_si128(regs, ks, 0x11));
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(prod)))) ^
         static_cast<uint32_t>(l.c);
}

const uint32_t kK128 = XPow(8 * 128 - 33);
const uint32_t kK256 = XPow(8 * 256 - 33);

HW uint32_t Lanes128Clmul(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 384; p += 384, n -= 384) crc = Join(RunLanes(crc, p, 128), kK256, kK128);
  return Serial(crc, p, n);
}

// --- whole_clmul: lanes of n/3 rounded down to 8 bytes, at most kMaxLane; the two constants for
// each lane length are worked out at start-up.
constexpr size_t kMaxLane = 2048;
constexpr size_t kMinWhole = 96;
struct LaneKeys {
  uint32_t two, one;
};
std::array<LaneKeys, kMaxLane / 8 + 1> MakeKeys() {
  std::array<LaneKeys, kMaxLane / 8 + 1> k{};
  for (size_t lane = 8; lane <= kMaxLane; lane += 8)
    k[lane / 8] = {XPow(16 * lane - 33), XPow(8 * lane - 33)};
  return k;
}
const auto kKeys = MakeKeys();

HW uint32_t WholeClmul(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= kMinWhole) {
    size_t lane = std::min(n / 24 * 8, kMaxLane);
    const LaneKeys& k = kKeys[lane / 8];
    crc = Join(RunLanes(crc, p, lane), k.two, k.one);
    p += 3 * lane;
    n -= 3 * lane;
  }
  return Serial(crc, p, n);
}

bool HaveClmul() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_2) && (c & bit_PCLMUL);
}
#endif

enum Variant { kLibrary, kTable, kLanes128Tables, kLanes128Clmul, kWholeClmul, kTimer };
const char* const kNames[] = {"library",        "table",       "lanes128_tables",
                              "lanes128_clmul", "whole_clmul", "timer"};

uint32_t Run(int v, uint32_t crc, const uint8_t* p, size_t n) {
  switch (v) {
    case kLibrary:
      return Crc32cUpdate(crc, {p, n});
    case kTable:
      return Crc32cUpdateTable(crc, {p, n});
#if defined(__x86_64__)
    case kLanes128Tables:
      return Lanes128Tables(crc, p, n);
    case kLanes128Clmul:
      return Lanes128Clmul(crc, p, n);
    case kWholeClmul:
      return WholeClmul(crc, p, n);
#endif
    default:
      return crc;
  }
}

bool Available(int v) {
#if defined(__x86_64__)
  return v <= kTable || v == kTimer || HaveClmul();
#else
  return v <= kTable || v == kTimer;
#endif
}

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Every variant must give the table's answer before it is timed.
bool Agrees(int v) {
  for (size_t n = 0; n <= 7000; n += (n < 2100 ? 1 : 97)) {
    auto b = Random(n + 3, static_cast<unsigned>(n));
    if (Run(v, 0x1234567u, b.data() + 3, n) != Crc32cUpdateTable(0x1234567u, {b.data() + 3, n}))
      return false;
  }
  return true;
}

void BM_Hot(benchmark::State& state) {
  int v = static_cast<int>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  if (!Available(v)) return state.SkipWithError("no sse4.2/pclmul");
  if (!Agrees(v)) return state.SkipWithError("disagrees with the table");
  auto b = Random(n, 1);
  for (auto _ : state) benchmark::DoNotOptimize(Run(v, 0xFFFFFFFFu, b.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(kNames[v]);
}

// The time stamp counter, fenced so the call cannot spill over either edge, scaled against the
// clock (cheaper to read than the clock; on these virtual machines it still moves in ~10 ns steps).
#if defined(__x86_64__)
uint64_t Ticks() {
  _mm_lfence();
  uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}
void Drain() { _mm_mfence(); }
#else
void Drain() { std::atomic_thread_fence(std::memory_order_seq_cst); }
uint64_t Ticks() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
#endif
double MeasureTicksPerSecond() {
  auto c0 = std::chrono::steady_clock::now();
  uint64_t t0 = Ticks();
  while (std::chrono::steady_clock::now() - c0 < std::chrono::milliseconds(50)) {
  }
  uint64_t t1 = Ticks();
  return static_cast<double>(t1 - t0) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
}
const double kTicksPerSecond = MeasureTicksPerSecond();

// Cold: between two packets, 2 MiB of other memory is read and written (L1 and L2 lose the
// checksum's tables and code data). range(2) = 1 writes the packet again right before the checksum,
// as the sender's marshalling or the receiver's copy out of the socket leaves it in L1.
void BM_Cold(benchmark::State& state) {
  int v = static_cast<int>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  bool warm_packet = state.range(2) != 0;
  if (!Available(v)) return state.SkipWithError("no sse4.2/pclmul");
  if (v != kTimer && !Agrees(v)) return state.SkipWithError("disagrees with the table");
  constexpr size_t kPackets = 64;
  auto packets = Random(kPackets * 2048, 2);
  std::vector<uint8_t> other(2 << 20, 1);
  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  size_t k = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < other.size(); i += 64) other[i]++;
    uint8_t* p = packets.data() + (k++ % kPackets) * 2048;
    if (warm_packet) std::memset(p, static_cast<int>(k), n);
    benchmark::ClobberMemory();
    // The rewrite's stores wait on their lines coming back from far away: drain them first, or the
    // checksum's time is the memset's.
    Drain();
    uint64_t t0 = Ticks();
    benchmark::DoNotOptimize(Run(v, 0xFFFFFFFFu, p, n));
    uint64_t t1 = Ticks();
    double s = static_cast<double>(t1 - t0) / kTicksPerSecond;
    state.SetIterationTime(s);
    ns.push_back(s * 1e9);
  }
  benchmark::DoNotOptimize(other.data());
  // The machine is shared: a preempted call weighs on the mean, not on the median or on the mean
  // of the fastest 90 % (which also sees through the clock's steps of ~10 ns).
  std::sort(ns.begin(), ns.end());
  state.counters["median_ns"] = ns[ns.size() / 2];
  size_t keep = ns.size() * 9 / 10;
  double sum = 0;
  for (size_t i = 0; i < keep; i++) sum += ns[i];
  state.counters["fast90_ns"] = sum / static_cast<double>(keep);
  state.SetLabel(std::string(kNames[v]) + (warm_packet ? ", packet warm" : ", packet cold"));
}

void HotArgs(benchmark::internal::Benchmark* b) {
  for (int v = kLibrary; v <= kWholeClmul; v++)
    for (int n : {100, 1232}) b->Args({v, n});
}
void ColdArgs(benchmark::internal::Benchmark* b) {
  for (int warm : {1, 0})
    for (int v = kLibrary; v <= kTimer; v++)
      for (int n : {100, 1232}) b->Args({v, n, warm});
}
BENCHMARK(BM_Hot)->Apply(HotArgs);
BENCHMARK(BM_Cold)->Apply(ColdArgs)->UseManualTime()->Iterations(20000);

}  // namespace
