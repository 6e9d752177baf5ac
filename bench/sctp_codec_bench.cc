// SCTP packet codec: CRC-32C with the SSE4.2 instruction against the table it falls back to
// (the reference, run in the same process), and decoding and encoding a full DATA packet.
#include <benchmark/benchmark.h>

#include <vector>

#include "rtc/sctp/crc32c.h"
#include "rtc/sctp/packet.h"

namespace {

using namespace vantrel::sctp;

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

void BM_Crc32cHardware(benchmark::State& state) {
  auto b = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc32cUpdate(0xFFFFFFFF, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(Crc32cHardware() ? "sse4.2" : "table (no sse4.2)");
}
BENCHMARK(BM_Crc32cHardware)->Arg(1188);

void BM_Crc32cTable(benchmark::State& state) {
  auto b = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc32cUpdateTable(0xFFFFFFFF, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->Arg(1188);

// A 1188-byte packet: one DATA chunk with 1160 bytes of user data, as the association sends.
std::vector<uint8_t> DataPacket() {
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = 1;
  auto d = std::make_shared<ChunkPayloadData>();
  d->tsn = 1;
  d->beginningFragment = d->endingFragment = true;
  d->userData = Bytes::Own(Buffer(1160));
  p.chunks = {d};
  return *p.Marshal(true);
}

void BM_PacketDecode(benchmark::State& state) {
  Bytes raw = Bytes::Own(DataPacket());
  for (auto _ : state) {
    Packet p;
    benchmark::DoNotOptimize(p.Unmarshal(true, raw));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_PacketDecode);

void BM_PacketEncode(benchmark::State& state) {
  Packet p;
  (void)p.Unmarshal(true, Bytes::Own(DataPacket()));
  std::vector<uint8_t> out;
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(p.MarshalTo(true, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_PacketEncode);

}  // namespace
