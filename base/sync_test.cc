#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough never to expire on a loaded machine: it only bounds a failing test.
constexpr Duration kPatience = seconds(10);

// Runs fn on a thread that raises `started` just before calling it, and `finished` after.
class Blocked {
 public:
  explicit Blocked(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          started_.Raise();
          fn();
          finished_.Raise();
        }) {
    started_.Wait();
  }
  ~Blocked() { thread_.join(); }
  bool Finished(Duration within = kPatience) { return finished_.WaitFor(within); }

 private:
  Signal started_;
  Signal finished_;
  std::thread thread_;
};

TEST(SignalTest, RaisesOnceAndReportsIt) {
  Signal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitFor(milliseconds(1)));
  EXPECT_FALSE(s.WaitUntil(SteadyTime::clock::now() - seconds(1)));
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.Raised());
  s.Wait();
  EXPECT_TRUE(s.WaitFor(Duration::zero()));
}

TEST(SignalTest, ConcurrentRaisesHaveOneWinner) {
  Signal s;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { winners += s.Raise() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(SignalTest, RaiseWakesBlockedWaiters) {
  Signal s;
  Blocked wait([&] { s.Wait(); });
  Blocked wait_for([&] { EXPECT_TRUE(s.WaitFor(kPatience)); });
  s.Raise();
  EXPECT_TRUE(wait.Finished());
  EXPECT_TRUE(wait_for.Finished());
}

TEST(ChanTest, BuffersInOrderUpToCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.Send(5));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), 5);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CloseKeepsBufferedValuesAndRefusesNewOnes) {
  auto ch = MakeChan<std::string>(4);
  ASSERT_TRUE(ch->Send("a"));
  ASSERT_TRUE(ch->Send("b"));
  ch->Close();
  ch->Close();
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->Send("c"));
  EXPECT_FALSE(ch->TrySend("c"));
  EXPECT_EQ(ch->Recv(), "a");
  EXPECT_EQ(ch->TryRecv(), "b");
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->TryRecv(), std::nullopt);
}

TEST(ChanTest, CarriesMoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(8)));
  std::optional<std::unique_ptr<int>> got = ch.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
}

TEST(ChanTest, CloseWakesBlockedReceiverAndSender) {
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Blocked recv([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  Blocked send([&] { EXPECT_FALSE(full.Send(2)); });
  empty.Close();
  full.Close();
  EXPECT_TRUE(recv.Finished());
  EXPECT_TRUE(send.Finished());
  EXPECT_EQ(full.Recv(), 1);
}

TEST(ChanTest, BlockedSenderProceedsWhenRoomFrees) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  Blocked send([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(send.Finished());
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kEach = 2000;
  auto ch = MakeChan<int>(8);
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      while (auto v = ch->Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch->Send(p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  ch->Close();
  for (auto& t : consumers) t.join();
  const int64_t n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

using SyncDeathTest = ::testing::Test;

TEST_F(SyncDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Chan<int>(0), "capacity must be at least 1");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Add(1);
        wg.Done();
        wg.Done();
      },
      "negative WaitGroup counter");
}

TEST(SelectTest, ReportsTheReadyCaseAndDeliversItsValue) {
  Chan<int> a(1);
  Chan<int> b(1);
  Signal s;
  std::optional<int> va;
  std::optional<int> vb;
  ASSERT_TRUE(b.Send(42));
  EXPECT_EQ(Select({OnRecv(a, va), OnRecv(b, vb), OnSignal(s)}), 1);
  EXPECT_EQ(vb, 42);
  EXPECT_EQ(va, std::nullopt);
  EXPECT_EQ(b.Len(), 0u);

  s.Raise();
  EXPECT_EQ(Select({OnRecv(a, va), OnSignal(s)}), 1);

  a.Close();
  va = 5;
  EXPECT_EQ(Select({OnRecv(a, va), OnTimeout(kPatience)}), 0);
  EXPECT_EQ(va, std::nullopt) << "a closed, drained channel fires with no value";
}

TEST(SelectTest, TrySelectNeverWaits) {
  Chan<int> ch(1);
  Signal s;
  std::optional<int> v;
  EXPECT_EQ(TrySelect({OnRecv(ch, v), OnSignal(s)}), kNoCase);
  EXPECT_EQ(TrySelect({}), kNoCase);
  ASSERT_TRUE(ch.Send(3));
  EXPECT_EQ(TrySelect({OnSignal(s), OnRecv(ch, v)}), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(TrySelect({OnDeadline(SteadyTime::clock::now()), OnSignal(s)}), 0);
  EXPECT_EQ(TrySelect({OnTimeout(Duration::max())}), kNoCase) << "a huge timeout must not wrap";
}

TEST(SelectTest, DeadlineFiresWhenNothingElseDoes) {
  Chan<int> ch(1);
  std::optional<int> v;
  const auto start = SteadyTime::clock::now();
  EXPECT_EQ(Select({OnRecv(ch, v), OnTimeout(milliseconds(20)), OnTimeout(kPatience)}), 1);
  EXPECT_GE(SteadyTime::clock::now() - start, milliseconds(20));
}

TEST(SelectTest, SendCaseHandsOverOrReportsClosed) {
  Chan<std::unique_ptr<int>> ch(1);
  auto value = std::make_unique<int>(1);
  bool sent = false;
  EXPECT_EQ(Select({OnSend(ch, value, &sent)}), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(value, nullptr);

  auto second = std::make_unique<int>(2);
  EXPECT_EQ(TrySelect({OnSend(ch, second, &sent)}), kNoCase) << "full";
  EXPECT_NE(second, nullptr);

  ch.Close();
  EXPECT_EQ(Select({OnSend(ch, second, &sent)}), 0);
  EXPECT_FALSE(sent);
  ASSERT_NE(second, nullptr) << "a refused value stays with the caller";
  EXPECT_EQ(*second, 2);
}

TEST(SelectTest, BlockedSendCaseProceedsWhenRoomFrees) {
  auto ch = MakeChan<int>(1);
  ASSERT_TRUE(ch->Send(1));
  Blocked send([&] {
    int v = 2;
    bool sent = false;
    EXPECT_EQ(Select({OnSend(ch, v, &sent)}), 0);
    EXPECT_TRUE(sent);
  });
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_TRUE(send.Finished());
  EXPECT_EQ(ch->Recv(), 2);
}

// Each way of waking a blocked Select: a value, a close, a raise.
TEST(SelectTest, BlockedSelectWakesOnEverySource) {
  struct Case {
    const char* name;
    int want;
    std::function<void(Chan<int>&, Chan<int>&, Signal&)> act;
  };
  const Case cases[] = {
      {"send", 0, [](Chan<int>& a, Chan<int>&, Signal&) { a.Send(9); }},
      {"close", 1, [](Chan<int>&, Chan<int>& b, Signal&) { b.Close(); }},
      {"raise", 2, [](Chan<int>&, Chan<int>&, Signal& s) { s.Raise(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> a(1);
    Chan<int> b(1);
    Signal s;
    int fired = -2;
    Blocked waiting([&] {
      std::optional<int> va;
      std::optional<int> vb;
      fired = Select({OnRecv(a, va), OnRecv(b, vb), OnSignal(s)});
    });
    c.act(a, b, s);
    EXPECT_TRUE(waiting.Finished());
    EXPECT_EQ(fired, c.want);
  }
}

TEST(SelectTest, ChoosesFairlyAmongReadyCases) {
  Chan<int> a(1);
  Chan<int> b(1);
  Signal always;
  always.Raise();
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> va;
    std::optional<int> vb;
    ++counts[Select({OnRecv(a, va), OnRecv(b, vb), OnSignal(always)})];
  }
  for (int c : counts) EXPECT_GT(c, 600) << counts[0] << " " << counts[1] << " " << counts[2];
}

// Cases that are not ready must not tilt the choice toward the ready case that follows them.
TEST(SelectTest, ChoosesUniformlyWhateverLiesBetweenReadyCases) {
  const std::vector<std::vector<bool>> layouts = {
      {true, false, false, true},
      {true, true, false, false, false, true},
      {false, true, false, false, false, false, false, true},
  };
  Signal raised;
  raised.Raise();
  Signal never;
  for (const std::vector<bool>& ready : layouts) {
    std::vector<SelectCase> cases;
    for (bool r : ready) cases.push_back(OnSignal(r ? raised : never));
    const int ready_count = static_cast<int>(std::count(ready.begin(), ready.end(), true));
    constexpr int kRounds = 6000;
    std::vector<int> counts(ready.size(), 0);
    for (int i = 0; i < kRounds; ++i) ++counts[TrySelect(cases)];
    for (size_t k = 0; k < ready.size(); ++k) {
      if (!ready[k]) {
        EXPECT_EQ(counts[k], 0);
        continue;
      }
      const double share = static_cast<double>(counts[k]) * ready_count / kRounds;
      EXPECT_GT(share, 0.8) << "case " << k << " of " << ready.size();
      EXPECT_LT(share, 1.2) << "case " << k << " of " << ready.size();
    }
  }
}

TEST(SelectTest, SameChannelInTwoCases) {
  Chan<int> ch(2);
  std::optional<int> v1;
  std::optional<int> v2;
  Blocked waiting([&] {
    const int fired = Select({OnRecv(ch, v1), OnRecv(ch, v2)});
    EXPECT_EQ(fired == 0 ? v1 : v2, 5);
  });
  ch.Send(5);
  EXPECT_TRUE(waiting.Finished());
}

// Receivers race on the same channels through Select while producers send: every value must
// come out exactly once.
TEST(SelectTest, ConcurrentReceiversLoseNoValue) {
  constexpr int kProducers = 4;
  constexpr int kReceivers = 6;
  constexpr int kEach = 3000;
  auto a = MakeChan<int>(4);
  auto b = MakeChan<int>(1);
  Signal stop;
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        std::optional<int> va;
        std::optional<int> vb;
        const int fired = Select({OnRecv(a, va), OnRecv(b, vb), OnSignal(stop)});
        if (fired == 0 && va) ++seen[*va];
        if (fired == 1 && vb) ++seen[*vb];
        if (fired == 2) return;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int v = p * kEach + i;
        ASSERT_TRUE(i % 2 ? a->Send(v) : b->Send(v));
      }
    });
  }
  for (auto& t : producers) t.join();
  // Drain what the receivers have not taken yet, then stop them.
  while (a->Len() > 0 || b->Len() > 0) std::this_thread::yield();
  stop.Raise();
  for (auto& t : receivers) t.join();
  int lost = 0;
  int doubled = 0;
  for (auto& n : seen) {
    lost += n.load() == 0;
    doubled += n.load() > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ++ran;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), 8);
  for (auto& t : threads) t.join();
}

TEST(OnceTest, RunsOnceAndLatecomersWaitForIt) {
  Once once;
  Signal in_first;
  Signal release;
  std::atomic<int> runs{0};
  std::thread first([&] {
    once.Do([&] {
      ++runs;
      in_first.Raise();
      release.Wait();
    });
  });
  in_first.Wait();
  Signal second_returned;
  std::thread second([&] {
    once.Do([&] { ++runs; });
    second_returned.Raise();
  });
  // A short real wait is the only way to see that the second caller is held back.
  EXPECT_FALSE(second_returned.WaitFor(milliseconds(20)));
  EXPECT_FALSE(once.Done());
  release.Raise();
  EXPECT_TRUE(second_returned.WaitFor(kPatience));
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());

  once.Reset();
  EXPECT_FALSE(once.Done());
  once.Do([&] { ++runs; });
  once.Do([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

// Readers and writers at once: every load sees a whole value that some writer stored (its
// contents written before the store), and nothing leaks or is freed twice (ASan, TSan).
TEST(AtomicSharedPtrTest, ConcurrentLoadsSeeWholeStoredValues) {
  struct Value {
    int a, b;
  };
  AtomicSharedPtr<const Value> cell(std::make_shared<const Value>(Value{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto v = cell.load();
        if (!v || v->a != v->b) torn.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= 20000; ++i) {
        const int n = i * 2 + w;
        if (i % 2) {
          cell.store(std::make_shared<const Value>(Value{n, n}));
        } else {
          auto old = cell.exchange(std::make_shared<const Value>(Value{n, n}));
          if (!old || old->a != old->b) torn.fetch_add(1);
        }
      }
    });
  }
  threads[3].join();
  threads[4].join();
  stop.store(true);
  for (int r = 0; r < 3; ++r) threads[r].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load().use_count(), 2);  // the cell's and this copy
}

}  // namespace
}  // namespace vantrel::base
