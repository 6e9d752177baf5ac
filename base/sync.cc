#include "base/sync.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vantrel::base {
namespace internal {

// Long enough to cover a running peer's turn-around, short enough not to matter when it is not.
constexpr auto kChanSpin = std::chrono::microseconds(5);

void Die(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

void Waiter::Wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_one();
}

void Waiter::Wait(const std::optional<SteadyTime>& deadline) {
  std::unique_lock lk(mu_);
  if (deadline) {
    cv_.wait_until(lk, *deadline, [&] { return woken_; });
  } else {
    cv_.wait(lk, [&] { return woken_; });
  }
  woken_ = false;
}

void WaiterList::Add(Waiter* w, bool wants_send) { entries_.push_back({w, wants_send}); }

void WaiterList::Remove(Waiter* w) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [w](const Entry& e) { return e.waiter == w; });
  if (it != entries_.end()) entries_.erase(it);
}

void WaiterList::WakeAll() {
  for (const Entry& e : entries_) e.waiter->Wake();
}

void WaiterList::WakeReceivers() {
  for (const Entry& e : entries_) {
    if (!e.wants_send) e.waiter->Wake();
  }
}

void WaiterList::WakeSenders() {
  for (const Entry& e : entries_) {
    if (e.wants_send) e.waiter->Wake();
  }
}

void SpinUntilChanged(const std::atomic<uint32_t>& changes, uint32_t seen) {
  static const bool multi_cpu = std::thread::hardware_concurrency() > 1;
  if (!multi_cpu) return;
  const SteadyTime give_up = SteadyTime::clock::now() + kChanSpin;
  for (int i = 1;; ++i) {
    if (changes.load(std::memory_order_relaxed) != seen) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if (i % 16 == 0 && SteadyTime::clock::now() >= give_up) return;
  }
}

SteadyTime SteadyAfter(Duration d) {
  const SteadyTime now = SteadyTime::clock::now();
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(d);
  if (step > SteadyTime::max() - now) return SteadyTime::max();
  return now + step;
}

SteadyTime SteadyDeadline(Time t) {
  if (t.HasMono() && t.Mono() >= Duration::zero()) {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(t.Mono()));
  }
  if (t == Time::max()) return SteadyTime::max();
  return SteadyAfter(t.Wall() - RealNow().Wall());
}

namespace {

// A cheap per-thread generator for Select's random start; quality hardly matters here.
uint32_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                    static_cast<uint64_t>(SteadyTime::clock::now().time_since_epoch().count());
    return seed | 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// Tries every case once in a random order; the index of the one that fired, or kNoCase. The
// order is a fresh shuffle, drawn as it goes, so each ready case is equally likely to win
// whatever lies between them (a random start alone favours a ready case after idle ones).
int PollOnce(std::span<const SelectCase> cases, bool has_deadline,
             bool (*poll)(const SelectCase&, SteadyTime)) {
  const size_t n = cases.size();
  if (n == 0) return kNoCase;
  SteadyTime now{};
  if (has_deadline) now = SteadyTime::clock::now();
  constexpr size_t kInline = 32;
  std::array<uint32_t, kInline> inline_order;
  std::vector<uint32_t> heap_order;
  uint32_t* order = inline_order.data();
  if (n > kInline) {
    heap_order.resize(n);
    order = heap_order.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  for (size_t i = 0; i < n; ++i) {
    std::swap(order[i], order[i + NextRandom() % (n - i)]);
    const size_t k = order[i];
    if (poll(cases[k], now)) return static_cast<int>(k);
  }
  return kNoCase;
}

}  // namespace

int RunSelect(std::span<const SelectCase> cases, bool block) {
  std::optional<SteadyTime> earliest;
  for (const SelectCase& c : cases) {
    if (c.deadline_ && (!earliest || *c.deadline_ < *earliest)) earliest = c.deadline_;
  }
  auto poll = [](const SelectCase& c, SteadyTime now) {
    if (c.deadline_) return now >= *c.deadline_;
    return c.poll_(c);
  };
  int fired = PollOnce(cases, earliest.has_value(), poll);
  if (fired != kNoCase || !block) return fired;

  // Register first, then poll again: a change after registration wakes us, one before it is seen
  // by the poll, so no wake-up is lost.
  Waiter waiter;
  for (const SelectCase& c : cases) {
    if (c.source_ != nullptr) c.source_->AddWaiter(&waiter, c.wants_send_);
  }
  for (;;) {
    fired = PollOnce(cases, earliest.has_value(), poll);
    if (fired != kNoCase) break;
    waiter.Wait(earliest);
  }
  for (const SelectCase& c : cases) {
    if (c.source_ != nullptr) c.source_->RemoveWaiter(&waiter);
  }
  return fired;
}

SelectCase CaseBuilder::OnSignal(const Signal& s) {
  SelectCase c;
  c.source_ = &s;
  c.target_ = const_cast<Signal*>(&s);
  c.poll_ = [](const SelectCase& sc) { return static_cast<const Signal*>(sc.target_)->Raised(); };
  return c;
}

SelectCase CaseBuilder::OnDeadline(SteadyTime t) {
  SelectCase c;
  c.deadline_ = t;
  return c;
}

}  // namespace internal

bool Signal::Raise() {
  if (Raised()) return false;
  std::lock_guard lk(mu_);
  if (raised_.load(std::memory_order_relaxed)) return false;
  raised_.store(true, std::memory_order_release);
  cv_.notify_all();
  waiters_.WakeAll();
  return true;
}

void Signal::Wait() const {
  if (Raised()) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d) const {
  if (Raised()) return true;
  return WaitUntil(internal::SteadyAfter(d));
}

bool Signal::WaitUntil(SteadyTime deadline) const {
  if (Raised()) return true;
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return raised_.load(std::memory_order_relaxed); });
}

void Signal::AddWaiter(internal::Waiter* w, bool wants_send) const {
  std::lock_guard lk(mu_);
  waiters_.Add(w, wants_send);
}

void Signal::RemoveWaiter(internal::Waiter* w) const {
  std::lock_guard lk(mu_);
  waiters_.Remove(w);
}

SelectCase OnSignal(const Signal& s) { return internal::CaseBuilder::OnSignal(s); }
SelectCase OnDeadline(SteadyTime t) { return internal::CaseBuilder::OnDeadline(t); }
SelectCase OnDeadline(Time t) { return OnDeadline(internal::SteadyDeadline(t)); }
SelectCase OnTimeout(Duration d) { return OnDeadline(internal::SteadyAfter(d)); }

int Select(std::initializer_list<SelectCase> cases) {
  return internal::RunSelect(std::span<const SelectCase>(cases.begin(), cases.size()), true);
}
int Select(std::span<const SelectCase> cases) { return internal::RunSelect(cases, true); }
int TrySelect(std::initializer_list<SelectCase> cases) {
  return internal::RunSelect(std::span<const SelectCase>(cases.begin(), cases.size()), false);
}
int TrySelect(std::span<const SelectCase> cases) { return internal::RunSelect(cases, false); }

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lk(mu_);
  count_ += delta;
  if (count_ < 0) internal::Die("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

}  // namespace vantrel::base
