// Writing a typical device status record with the streaming writer, and reading it back.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace vantrel::base::json {
namespace {

std::string WriteStatus(int peers) {
  Writer w;
  w.BeginObject()
      .String("device_id", "d-7f3a9c2e41b04d6f")
      .String("name", "office-desktop")
      .String("state", "running")
      .String("address", "100.64.12.7")
      .OmitEmptyString("dns_suffix", "")
      .Int("since_ms", 1718000000123)
      .Float("load", 0.37)
      .Bool("relay", false);
  w.Key("peers").BeginArray();
  for (int i = 0; i < peers; ++i) {
    w.BeginObject()
        .String("id", "d-peer-" + std::to_string(i))
        .String("endpoint", "192.0.2." + std::to_string(i % 250) + ":41641")
        .Int("rx_bytes", 123456789 + i)
        .Int("tx_bytes", 98765432 + i)
        .Float("rtt_ms", 12.5 + i)
        .Bool("direct", i % 2 == 0)
        .EndObject();
  }
  w.EndArray().EndObject();
  return *w.Finish();
}

void BM_WriteStatus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteStatus(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_WriteStatus)->Arg(4)->Arg(64);

void BM_ParseStatus(benchmark::State& state) {
  const std::string text = WriteStatus(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseOrdered(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStatus)->Arg(4)->Arg(64);

void BM_RawMembersStatus(benchmark::State& state) {
  const std::string text = WriteStatus(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RawMembers(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawMembersStatus)->Arg(4)->Arg(64);

}  // namespace
}  // namespace vantrel::base::json
