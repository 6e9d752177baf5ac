// Costs of the concurrency kit: a channel round trip between two threads, Select over four
// channels, and arming then stopping a timer.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/clock.h"
#include "base/sync.h"

namespace vantrel::base {
namespace {

// One value to an echo thread and back per iteration.
void BM_ChanPingPong(benchmark::State& state) {
  auto ping = MakeChan<int>(1);
  auto pong = MakeChan<int>(1);
  std::thread echo([&] {
    while (auto v = ping->Recv()) pong->Send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping->Send(i++);
    benchmark::DoNotOptimize(pong->Recv());
  }
  ping->Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

// A Select over four channels with one ready, on one thread: the cost of Select itself.
void BM_SelectFourReady(benchmark::State& state) {
  std::shared_ptr<Chan<int>> chans[4];
  for (auto& c : chans) c = MakeChan<int>(1);
  std::optional<int> v[4];
  int i = 0;
  for (auto _ : state) {
    chans[i % 4]->TrySend(i);
    ++i;
    benchmark::DoNotOptimize(Select({OnRecv(chans[0], v[0]), OnRecv(chans[1], v[1]),
                                     OnRecv(chans[2], v[2]), OnRecv(chans[3], v[3])}));
  }
}
BENCHMARK(BM_SelectFourReady);

// A Select over four channels fed by another thread, so most calls park and are woken.
void BM_SelectFourFromThread(benchmark::State& state) {
  std::shared_ptr<Chan<int>> chans[4];
  for (auto& c : chans) c = MakeChan<int>(64);
  Signal done;
  std::thread producer([&] {
    for (int i = 0;; ++i) {
      bool sent = false;
      int v = i;
      if (Select({OnSend(chans[i % 4], v, &sent), OnSignal(done)}) == 1) return;
    }
  });
  std::optional<int> v[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Select({OnRecv(chans[0], v[0]), OnRecv(chans[1], v[1]),
                                     OnRecv(chans[2], v[2]), OnRecv(chans[3], v[3])}));
  }
  done.Raise();
  producer.join();
}
BENCHMARK(BM_SelectFourFromThread)->UseRealTime();

// Arming a timer far in the future and stopping it, as request deadlines do.
void BM_TimerAfterFuncStop(benchmark::State& state) {
  Clock& clock = RealClock();
  for (auto _ : state) {
    auto t = clock.AfterFunc(std::chrono::hours(1), [] {});
    benchmark::DoNotOptimize(t->Stop());
  }
}
BENCHMARK(BM_TimerAfterFuncStop);

// The same with a thousand other timers pending, so the heap has depth.
void BM_TimerChurnWithPending(benchmark::State& state) {
  Clock& clock = RealClock();
  std::vector<std::shared_ptr<Timer>> pending;
  for (int i = 0; i < 1000; ++i) {
    pending.push_back(clock.AfterFunc(std::chrono::hours(1) + std::chrono::seconds(i), [] {}));
  }
  for (auto _ : state) {
    auto t = clock.AfterFunc(std::chrono::minutes(30), [] {});
    benchmark::DoNotOptimize(t->Reset(std::chrono::minutes(40)));
    benchmark::DoNotOptimize(t->Stop());
  }
  for (auto& t : pending) t->Stop();
}
BENCHMARK(BM_TimerChurnWithPending);

}  // namespace
}  // namespace vantrel::base
