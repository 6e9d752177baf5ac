// The connection sampler's cost: one one-second tick of 100 connections that are all sending
// with a backlog (rates, peaks, an open capacity episode, a ring point every second tick into a
// real recorder's rings, the ten-second counter window), beside the same loop that only reads
// each connection once and does nothing with it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/diag/diag.h"
#include "internal/daemon/peer/sampler.h"

namespace vantrel::peer {
namespace {

using namespace std::chrono_literals;

constexpr int kConns = 100;

// A connection whose association sends 1 MB/s and receives 100 kB/s with a steady backlog.
struct busySource final : samplerSource {
  diag::Recorder rec;
  std::string peer;
  uint64_t sent = 0, recv = 0;
  sctp::WireCounts w;

  bool hasTransport() override { return true; }
  std::optional<sctpReading> reading() override {
    return sctpReading{.sent = sent, .recv = recv, .cwnd = 64000, .srtt = 0.02, .pending = 90000};
  }
  sctpCongestion congestion() override { return sctpCongestion{.cwnd = 64000, .srtt = 0.02}; }
  std::pair<uint64_t, uint64_t> retransmits() override { return {1, 2}; }
  std::pair<uint64_t, uint64_t> lossJudgments() override { return {3, 4}; }
  sctp::WireCounts wireCounts() override { return w; }
  std::optional<sctp::SendState> sendState() override { return std::nullopt; }
  std::optional<pairReading> selectedPair() override {
    return pairReading{.rtt = 0.02, .checks = 10, .answers = 10};
  }
  bool recording() override { return true; }
  void notePeak(uint64_t, uint64_t, uint64_t, uint64_t) override {}
  connView view() override { return connView{.tun = "oa:ab", .att = "oa:ab", .path = "lan"}; }
  void sample(const diag::Point& p) override { rec.Sample(peer, p); }
  void write(diag::Head, std::shared_ptr<const diag::Body>) override {}

  void advance() {
    sent += 1000000;
    recv += 100000;
    w.PacketsSent += 800;
    w.PacketsRecv += 400;
    w.DATAsRecv += 80;
    w.SACKsSent += 40;
  }
};

struct fleet {
  diag::Recorder rec;
  std::vector<std::unique_ptr<busySource>> srcs;
  std::vector<std::unique_ptr<diagSampler>> samplers;
  explicit fleet(const std::string& dir) {
    rec = diag::Recorder::New(dir, nullptr, false);
    for (int i = 0; i < kConns; ++i) {
      auto s = std::make_unique<busySource>();
      s->rec = rec;
      s->peer = "peer-" + std::to_string(i);
      samplers.push_back(std::make_unique<diagSampler>(*s));
      srcs.push_back(std::move(s));
    }
  }
};

std::string benchDir() {
  auto d = std::filesystem::temp_directory_path() / "diag_sampler_bench";
  std::filesystem::create_directories(d);
  return d.string();
}

// One second of 100 connections' sampling.
void BM_SamplerTick100(benchmark::State& state) {
  fleet f(benchDir());
  base::Time now = base::FromUnixMilli(1700000000000);
  for (auto _ : state) {
    now = now + 1s;
    for (int i = 0; i < kConns; ++i) {
      f.srcs[i]->advance();
      f.samplers[i]->tick(now);
    }
  }
  state.SetItemsProcessed(state.iterations() * kConns);
}
BENCHMARK(BM_SamplerTick100);

// Reference: the same loop reading each connection once and dropping the reading.
void BM_EmptyTick100(benchmark::State& state) {
  fleet f(benchDir());
  for (auto _ : state) {
    for (int i = 0; i < kConns; ++i) {
      f.srcs[i]->advance();
      auto r = static_cast<samplerSource&>(*f.srcs[i]).reading();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kConns);
}
BENCHMARK(BM_EmptyTick100);

}  // namespace
}  // namespace vantrel::peer
