// The ICE agent's task loop under its callers: one caller alone (each task runs on the caller's
// thread at once), and several callers at a time, as while a tunnel opens, when every
// candidate's reader, the check task and the signalling hand the agent their work together.
// Each task stands for handling one connectivity check: about a microsecond of work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "rtc/ice/taskloop/taskloop.h"

namespace vantrel::taskloop {
namespace {

void Work() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::shared_ptr<Loop> shared;

void BM_LoopRun(benchmark::State& state) {
  if (state.thread_index() == 0) shared = Loop::New(nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared->Run(shared->Context(), [](const base::Context&) { Work(); }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopRun)->ThreadRange(1, 8)->UseRealTime();

// The same work without a loop, on one thread: the floor of the figures above.
void BM_WorkAlone(benchmark::State& state) {
  for (auto _ : state) Work();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkAlone);

}  // namespace
}  // namespace vantrel::taskloop
