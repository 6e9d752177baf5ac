// The status model as GET /status builds it: 64 devices, each with a full history of connection
// attempts in the activity view, joined into a model and written as JSON. Beside it, as
// references: the copy of the view that every snapshot takes, writing an already-built model, and
// copying as many bytes as the JSON has (the floor for any answer of that size).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/packet.h"
#include "bench/status_fixture.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/screen/joiner.h"

namespace vantrel::screen {
namespace {

using namespace statusbench;

void Report(benchmark::State& state, size_t bytes, size_t lines) {
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["lines"] = static_cast<double>(lines);
}

size_t Lines(const Model& m) {
  size_t n = 0;
  for (const Device& d : m.devices) {
    for (const SharedAttempt& a : d.attempts) n += a->lines.size();
  }
  return n;
}

// Attempts kept per device and lines per attempt: one short attempt each; the full ten attempts
// kept, short (started, path, verdict) and of a typical length; and ten long ones. With running,
// every device's newest attempt is still under way (all 64 connecting at once), which each
// snapshot renders afresh.
void Histories(benchmark::internal::Benchmark* b) {
  b->ArgNames({"attempts", "lines", "running"});
  for (auto [attempts, lines] : {std::pair{1, 3}, {10, 3}, {10, 12}, {10, 40}}) {
    b->Args({attempts, lines, 0});
  }
  b->Args({10, 12, 1});
}

std::shared_ptr<view::View> ViewFor(base::VirtualClock& clock, const benchmark::State& state) {
  return FullView(clock, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                  state.range(2) != 0);
}

// The figure: a snapshot built and written, as one GET /status answers it.
void BM_SnapshotAndMarshal(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(ViewFor(clock, state));
  size_t bytes = 0;
  size_t lines = 0;
  for (auto _ : state) {
    base::Result<Model> m = j->Snapshot(base::Background());
    base::Result<std::string> text = Marshal(*m);
    bytes = text->size();
    lines = Lines(*m);
    benchmark::DoNotOptimize(text);
  }
  Report(state, bytes, lines);
}
BENCHMARK(BM_SnapshotAndMarshal)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// Reference: the copy of the view that each snapshot takes under the view's lock.
void BM_ViewCopy(benchmark::State& state) {
  base::VirtualClock clock;
  auto v = ViewFor(clock, state);
  for (auto _ : state) benchmark::DoNotOptimize(v->Peers());
}
BENCHMARK(BM_ViewCopy)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// Reference: writing a model that is already built.
void BM_MarshalOnly(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(ViewFor(clock, state));
  const Model m = *j->Snapshot(base::Background());
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(m));
}
BENCHMARK(BM_MarshalOnly)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// Reference: a fresh string of the JSON's size filled by copying, as any answer of that size costs.
void BM_CopyBytes(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(ViewFor(clock, state));
  const std::string text = *Marshal(*j->Snapshot(base::Background()));
  for (auto _ : state) {
    std::string copy;
    copy.reserve(text.size());
    copy.append(text);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CopyBytes)->Apply(Histories)->Unit(benchmark::kMicrosecond);

// The command line's text of the same snapshot.
void BM_StatusText(benchmark::State& state) {
  base::VirtualClock clock;
  auto j = JoinerOver(FullView(clock, 10, 12));
  ipc::Snapshot s;
  s.model = *j->Snapshot(base::Background());
  s.language = "en";
  const base::Time now = clock.Now();
  for (auto _ : state) benchmark::DoNotOptimize(ipc::Render(now, s));
}
BENCHMARK(BM_StatusText)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::screen
