// Width reflow of a main screen whose scrollback is full (10,000 lines at 200 columns): the cost
// of one width change, 200 -> 120 and 120 -> 200 columns, with the lines re-broken each time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "term/vt/emulator.h"

namespace {

// With VT_BENCH_KEEP_MALLOC=1, freed buffers stay in the process instead of going back to the
// kernel, to show how much of a reflow is the allocator returning and refaulting pages.
const bool kMallocKept = [] {
  const char* keep = std::getenv("VT_BENCH_KEEP_MALLOC");
  if (keep == nullptr || std::string(keep) != "1") return false;
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

constexpr int kWide = 200;
constexpr int kNarrow = 120;
constexpr int kRows = 50;

// Lines as a shell session leaves them: many short ones (prompts, blank lines, listings), some
// near the width, a few that wrap over several rows; some coloured, some with wide characters.
std::string SessionText(int lines) {
  std::mt19937 rng(7);
  const std::string words = "build ok src/term/vt/reflow.cc 1234 warning: unused -- lorem ipsum ";
  std::string out;
  for (int i = 0; i < lines; ++i) {
    const int kind = static_cast<int>(rng() % 10);
    size_t len;
    if (kind < 4) {
      len = rng() % 40;
    } else if (kind < 8) {
      len = 40 + rng() % 110;
    } else if (kind < 9) {
      len = 150 + rng() % 50;
    } else {
      len = 200 + rng() % 400;
    }
    if (i % 7 == 0) out += "\x1b[1;34m";
    for (size_t k = 0; k < len; ++k) {
      if (i % 11 == 0 && k % 9 == 4) {
        out += "漢";
        ++k;
      } else {
        out += words[(static_cast<size_t>(i) * 13 + k) % words.size()];
      }
    }
    if (i % 7 == 0) out += "\x1b[m";
    out += "\r\n";
  }
  return out;
}

// Each iteration starts from a scrollback filled to its 10,000 lines at 200 columns; range(0)
// is the number of width changes timed: 1 narrows to 120 columns, 2 also widens back.
void BM_ReflowFullScrollback(benchmark::State& state) {
  const std::string text = SessionText(14000);
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::make_unique<vantrel::vt::Emulator>(kWide, kRows);
    (void)e->WriteString(text);
    lines = e->GetScrollback()->Len();
    state.ResumeTiming();
    e->Resize(kNarrow, kRows);
    if (state.range(0) > 1) e->Resize(kWide, kRows);
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.counters["scrollback_lines"] = static_cast<double>(lines);
  state.counters["per_reflow"] =
      benchmark::Counter(static_cast<double>(state.range(0) * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_ReflowFullScrollback)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
