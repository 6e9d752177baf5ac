// Many threads racing Select, Close, cancellation and timer Stop/Reset on shared objects. Its
// value is in running clean under ThreadSanitizer and AddressSanitizer; the one functional check
// is that every value sent is received exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"

namespace vantrel::base {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

VANTREL_SENTINEL(kErrStress, "stress");

constexpr int kThreads = 16;
constexpr int kRounds = 30;
constexpr int kOps = 150;

// What one round's threads fight over.
struct Arena {
  std::shared_ptr<Chan<int>> values = MakeChan<int>(4);
  std::shared_ptr<Chan<int>> closing = MakeChan<int>(1);
  Signal stop;
  Context ctx;
  CancelCauseFunc cancel;
  Context virtual_child;
  CancelFunc cancel_virtual_child;
  std::vector<std::shared_ptr<Timer>> timers;  // fixed once the threads start
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
};

std::shared_ptr<Arena> NewArena(VirtualClock& vclock, std::mt19937& rng) {
  auto arena = std::make_shared<Arena>();
  std::tie(arena->ctx, arena->cancel) = WithCancelCause(Background());
  std::tie(arena->virtual_child, arena->cancel_virtual_child) =
      WithTimeout(arena->ctx, milliseconds(rng() % 50), vclock);
  std::weak_ptr<Arena> weak = arena;
  // Timer callbacks only close, raise and cancel: a value sent from one could arrive after the
  // round's final count.
  std::vector<std::function<void()>> actions = {
      [weak] {
        if (auto a = weak.lock()) a->closing->Close();
      },
      [weak] {
        if (auto a = weak.lock()) a->stop.Raise();
      },
      [weak] {
        if (auto a = weak.lock()) a->cancel(kErrStress);
      },
      [] {},
  };
  for (const auto& action : actions) {
    arena->timers.push_back(RealClock().AfterFunc(microseconds(rng() % 3000), action));
    arena->timers.push_back(vclock.AfterFunc(milliseconds(rng() % 40), action));
  }
  arena->timers.push_back(RealClock().NewTimer(microseconds(rng() % 2000)));
  return arena;
}

void Sender(Arena& a, std::mt19937& rng) {
  for (int i = 0; i < kOps; ++i) {
    int v = i;
    if (rng() % 2) {
      if (a.values->TrySend(v)) ++a.sent;
      continue;
    }
    bool sent = false;
    const int fired =
        Select({OnSend(a.values, v, &sent), OnDone(a.ctx), OnTimeout(microseconds(200))});
    if (fired == 0 && sent) ++a.sent;
  }
}

void Receiver(Arena& a) {
  for (int i = 0; i < kOps; ++i) {
    std::optional<int> v;
    const int fired = Select({OnRecv(a.values, v), OnRecv(a.closing), OnSignal(a.stop),
                              OnDone(a.ctx), OnDone(a.virtual_child), OnRecv(a.timers.back()->C()),
                              OnTimeout(microseconds(200))});
    if (fired == 0 && v) ++a.received;
  }
}

void Churner(Arena& a, VirtualClock& vclock, std::mt19937& rng) {
  for (int i = 0; i < kOps; ++i) {
    Timer& t = *a.timers[rng() % a.timers.size()];
    if (rng() % 2) {
      t.Stop();
    } else {
      t.Reset(microseconds(rng() % 2000));
    }
    auto [child, cancel_child] = WithTimeout(a.ctx, milliseconds(rng() % 20), vclock);
    auto stop = AfterFunc(child, [] {});
    if (rng() % 2) stop();
    cancel_child();
  }
}

void Spoiler(Arena& a, VirtualClock& vclock, bool advance, std::mt19937& rng) {
  const int strike = static_cast<int>(rng() % kOps);
  for (int i = 0; i < kOps; ++i) {
    if (advance) vclock.Advance(microseconds(500));
    if (i != strike) continue;
    switch (rng() % 3) {
      case 0:
        a.values->Close();
        break;
      case 1:
        a.cancel(kErrStress);
        break;
      default:
        a.stop.Raise();
        a.cancel_virtual_child();
        break;
    }
  }
}

TEST(StressTest, ThreadsRaceSelectCloseCancelAndTimers) {
  VirtualClock vclock;
  std::mt19937 rng(1);
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<Arena> arena = NewArena(vclock, rng);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&vclock, arena, i, seed = rng()] {
        std::mt19937 local(seed);
        switch (i % 4) {
          case 0:
            Sender(*arena, local);
            break;
          case 1:
            Receiver(*arena);
            break;
          case 2:
            Churner(*arena, vclock, local);
            break;
          default:
            Spoiler(*arena, vclock, i == 3, local);
            break;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& t : arena->timers) t->Stop();
    arena->values->Close();
    arena->cancel(Error());
    arena->cancel_virtual_child();
    while (arena->values->TryRecv()) ++arena->received;
    ASSERT_EQ(arena->sent.load(), arena->received.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace vantrel::base
