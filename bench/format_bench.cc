// Cost of the Go-verb formatter on typical log lines and of the duration text form.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

void BM_SprintfPlainText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("the daemon stopped answering"));
  }
}
BENCHMARK(BM_SprintfPlainText);

void BM_SprintfCounters(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sprintf("rwnd=%d cwnd=%d buffered=%d sent=%d recv=%d srtt=%.0fms ids=%d/%d/%d", 1048576,
                65536, 4096, 123456789, 98765432, 12.6, 1, 2, 3));
  }
}
BENCHMARK(BM_SprintfCounters);

void BM_SprintfQuotedAndError(benchmark::State& state) {
  const Error cause = NewError("connection refused");
  const std::string device = "office-pc";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("could not reach %q's session server: %v", device, cause));
  }
}
BENCHMARK(BM_SprintfQuotedAndError);

void BM_SprintfHexAndDuration(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sprintf("window message: %s (hwnd=%#x) after %v", "WM_CLOSE", 0x1a2b3c, 1500ms));
  }
}
BENCHMARK(BM_SprintfHexAndDuration);

void BM_SprintfFloats(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Sprintf("%.1f Mbps  %.1f s  %g  %v", 93.4567, 10.02, 1280.0, 0.3333333333333333));
  }
}
BENCHMARK(BM_SprintfFloats);

void BM_Errorf(benchmark::State& state) {
  const Error cause = NewError("file already closed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Errorf("write %s: %w", "/run/vantrel/daemon.sock", cause));
  }
}
BENCHMARK(BM_Errorf);

void BM_FormatDuration(benchmark::State& state) {
  const std::vector<Duration> durations = {0s, 3ns, 15us, 1500us, 250ms, 1230ms, 150s, 1h + 5s};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatDuration(durations[i++ % durations.size()]));
  }
}
BENCHMARK(BM_FormatDuration);

}  // namespace
}  // namespace vantrel::base
