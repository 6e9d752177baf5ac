// Emulator throughput in bytes per second on plain ASCII and on SGR-heavy output, next to
// libvterm fed the same bytes in the same 32 KiB writes (the size a session reader uses), and
// the heap that a full scrollback of full-width lines takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <thread>

#include "term/vt/emulator.h"

namespace {

constexpr int kCols = 80;
constexpr int kRows = 24;
constexpr size_t kChunk = 32 * 1024;

// About 1 MiB of lines of ordinary text, scrolling all the way.
const std::string& PlainAscii() {
  static const std::string s = [] {
    std::string out;
    const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
    for (int i = 0; out.size() < (1 << 20); ++i) {
      const size_t len = 20 + static_cast<size_t>(i * 37 % 60);
      for (size_t k = 0; k < len; ++k) out += words[(i + k) % words.size()];
      out += "\r\n";
    }
    return out;
  }();
  return s;
}

// About 1 MiB of short coloured words: a colour or attribute change every few characters, as
// ls --color, compilers and prompts produce.
const std::string& SgrHeavy() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < (1 << 20); ++i) {
      out += "\x1b[";
      out += std::to_string(31 + i % 7);
      out += "mword";
      if (i % 3 == 0) {
        out += "\x1b[1;38;5;";
        out += std::to_string(i % 256);
        out += "m!";
      }
      out += "\x1b[0m ";
      if (i % 12 == 11) out += "\r\n";
    }
    return out;
  }();
  return s;
}

void FeedOurs(benchmark::State& state, const std::string& input) {
  vantrel::vt::Emulator e(kCols, kRows);
  std::thread drain([&e] {
    uint8_t buf[256];
    while (e.Read(buf).has_value()) {
    }
  });
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += kChunk) {
      (void)e.WriteString(std::string_view(input).substr(at, kChunk));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  e.Close();
  drain.join();
}

void FeedLibvterm(benchmark::State& state, const std::string& input) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(
      vt, [](const char*, size_t, void*) {}, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += kChunk) {
      const size_t n = std::min(kChunk, input.size() - at);
      vterm_input_write(vt, input.data() + at, n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  vterm_free(vt);
}

void BM_Ours_PlainAscii(benchmark::State& s) { FeedOurs(s, PlainAscii()); }
void BM_Libvterm_PlainAscii(benchmark::State& s) { FeedLibvterm(s, PlainAscii()); }
void BM_Ours_SgrHeavy(benchmark::State& s) { FeedOurs(s, SgrHeavy()); }
void BM_Libvterm_SgrHeavy(benchmark::State& s) { FeedLibvterm(s, SgrHeavy()); }

// A full history: 10,000 lines of full-width text behind a 24-row screen. Reports the heap the
// emulator holds afterwards (grid, scrollback and the parser's string buffer once it is used).
void BM_Ours_FullScrollbackMemory(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; i < vantrel::vt::kDefaultScrollbackSize + kRows; ++i) {
    for (int x = 0; x < cols; ++x) text += static_cast<char>('a' + (i + x) % 26);
    text += "\r\n";
  }
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and mapped ones
  };
  double held = 0;
  for (auto _ : state) {
    const size_t before = heap();
    auto e = std::make_unique<vantrel::vt::Emulator>(cols, kRows);
    (void)e->WriteString(text);
    held = static_cast<double>(heap() - before);
    benchmark::DoNotOptimize(e.get());
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.counters["heap_MB"] = held / 1e6;
  state.counters["bytes_per_line"] = held / vantrel::vt::kDefaultScrollbackSize;
}

BENCHMARK(BM_Ours_PlainAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libvterm_PlainAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_SgrHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libvterm_SgrHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_FullScrollbackMemory)
    ->Arg(80)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
