// Timers under load: Reset from many threads over many live timers (the lock-free later Reset
// beside the locked one, which is every Reset on a virtual clock and was every Reset before),
// and the threads a burst of due callbacks leaves behind, beside the same burst on a pool that
// starts a thread whenever none is idle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

constexpr int kTimers = 10000;

std::vector<std::shared_ptr<Timer>> ArmMany(Clock& clock, int n) {
  std::vector<std::shared_ptr<Timer>> timers;
  timers.reserve(n);
  for (int i = 0; i < n; ++i) timers.push_back(clock.AfterFunc(1h + Duration(i), [] {}));
  return timers;
}

void StopAll(std::vector<std::shared_ptr<Timer>>& timers) {
  for (auto& t : timers) t->Stop();
}

// Each thread resets timers of its own stride to ever later times, as an association restarts
// its retransmission timer on every packet: the lock-free path.
void BM_ResetLater(benchmark::State& state) {
  static std::vector<std::shared_ptr<Timer>> timers;
  if (state.thread_index() == 0) timers = ArmMany(RealClock(), kTimers);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(timers[i % kTimers]->Reset(2h + Duration(++step)));
    i += 13;
  }
  if (state.thread_index() == 0) StopAll(timers);
}
BENCHMARK(BM_ResetLater)->ThreadRange(1, 8)->UseRealTime();

// The same on the locked path: a virtual clock's Reset always takes the queue lock and moves the
// timer in the heap, as every Reset did before.
void BM_ResetLocked(benchmark::State& state) {
  static std::unique_ptr<VirtualClock> clock;
  static std::vector<std::shared_ptr<Timer>> timers;
  if (state.thread_index() == 0) {
    clock = std::make_unique<VirtualClock>();
    timers = ArmMany(*clock, kTimers);
  }
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t step = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(timers[i % kTimers]->Reset(2h + Duration(++step)));
    i += 13;
  }
  if (state.thread_index() == 0) {
    StopAll(timers);
    timers.clear();
    clock.reset();
  }
}
BENCHMARK(BM_ResetLocked)->ThreadRange(1, 8)->UseRealTime();

// Arming and stopping with many timers live: the cost of the queue at that size.
void BM_ArmStopWithLive(benchmark::State& state) {
  auto live = ArmMany(RealClock(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = RealClock().AfterFunc(30min, [] {});
    t->Stop();
  }
  StopAll(live);
  state.counters["live"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ArmStopWithLive)->Arg(1000)->Arg(100000);

int ThreadsAlive() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

constexpr int kBurst = 2000;

// A callback that takes a little while (as one waiting on a lock might), so the burst finds
// every worker busy.
void Work() { std::this_thread::sleep_for(1ms); }

// Peak threads while a burst runs, from a start by `launch(fn)` of each callback.
template <typename Launch>
int BurstPeak(Launch launch) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<Signal>();
  for (int i = 0; i < kBurst; ++i) {
    launch([ran, all] {
      Work();
      if (++*ran == kBurst) all->Raise();
    });
  }
  int peak = ThreadsAlive();
  while (!all->WaitFor(200us)) peak = std::max(peak, ThreadsAlive());
  return peak;
}

// 2,000 timers due at once on the real clock; "threads" is the peak the process reached and
// "threads_unbounded" the same burst handed to a pool that grows without bound.
void BM_DueBurst(benchmark::State& state) {
  int peak = 0, unbounded = 0, base = ThreadsAlive();
  for (auto _ : state) {
    std::vector<std::shared_ptr<Timer>> timers;
    timers.reserve(kBurst);
    const auto at = 5ms;
    peak = BurstPeak([&](std::function<void()> fn) {
      timers.push_back(RealClock().AfterFunc(at, std::move(fn)));
    });
  }
  unbounded = BurstPeak([](std::function<void()> fn) { internal::RunTask(std::move(fn)); });
  state.counters["threads_before"] = base;
  state.counters["threads"] = peak;
  state.counters["threads_unbounded"] = unbounded;
}
BENCHMARK(BM_DueBurst)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantrel::base
