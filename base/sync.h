// Blocking-style concurrency building blocks: one-shot signals, bounded channels, Select over
// channels, signals and deadlines, WaitGroup and Once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/time.h"

namespace vantrel::base {

using SteadyTime = std::chrono::steady_clock::time_point;

class SelectCase;

namespace internal {

// Parks one Select call. Every source the call waits on holds a pointer to it while the call is
// registered and wakes it when its state changes.
class Waiter {
 public:
  void Wake();
  // Waits until woken or until the deadline passes, then clears the wake-up.
  void Wait(const std::optional<SteadyTime>& deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters parked on one source. Guarded by the source's own mutex; waking happens under that
// mutex, which is what keeps a waiter alive until it has unregistered.
class WaiterList {
 public:
  void Add(Waiter* w, bool wants_send);
  void Remove(Waiter* w);
  void WakeAll();
  void WakeReceivers();
  void WakeSenders();

 private:
  struct Entry {
    Waiter* waiter;
    bool wants_send;
  };
  std::vector<Entry> entries_;
};

// Something a Select can park on.
class Waitable {
 public:
  virtual void AddWaiter(Waiter* w, bool wants_send) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;

 protected:
  ~Waitable() = default;
};

// Spins a blocked Chan caller for a moment before it parks: a peer that is already running
// usually answers within that, and a sleep and wake-up through the kernel costs far more.
// Returns at once on a machine with a single CPU.
void SpinUntilChanged(const std::atomic<uint32_t>& changes, uint32_t seen);

// The steady time `d` from now, saturating instead of overflowing for huge durations.
SteadyTime SteadyAfter(Duration d);
// The steady time at which a deadline on the real clock falls: its monotonic reading when it has
// one, else as far from now as its wall time lies from the wall time now. Time::max() is never.
SteadyTime SteadyDeadline(Time t);

struct CaseBuilder;
int RunSelect(std::span<const SelectCase> cases, bool block);
[[noreturn]] void Die(const char* message);

}  // namespace internal

// A one-shot event: raised once, never lowered. Checking a raised signal is one atomic load.
// The signal must outlive every call on it, including a Raise still returning on another thread,
// so signals shared between threads live in a shared_ptr-owned object.
class Signal final : public internal::Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal and wakes everyone waiting for it. True only for the call that raised it.
  bool Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

  void Wait() const;
  // Each returns whether the signal is raised.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime deadline) const;

 private:
  void AddWaiter(internal::Waiter* w, bool wants_send) const override;
  void RemoveWaiter(internal::Waiter* w) const override;

  std::atomic<bool> raised_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable internal::WaiterList waiters_;  // guarded by mu_
};

// One case of a Select, built with OnRecv, OnSend, OnSignal, OnDeadline, OnTimeout or OnDone.
// It refers to its channel, signal and output variable, which must outlive the Select.
class SelectCase {
 private:
  friend struct internal::CaseBuilder;
  friend int internal::RunSelect(std::span<const SelectCase> cases, bool block);

  using PollFn = bool (*)(const SelectCase&);

  const internal::Waitable* source_ = nullptr;
  PollFn poll_ = nullptr;
  void* target_ = nullptr;
  void* out_ = nullptr;
  bool* sent_ = nullptr;
  bool wants_send_ = false;
  std::optional<SteadyTime> deadline_;
};

// A bounded FIFO channel, shared between threads through a shared_ptr (see MakeChan).
//
// The capacity is at least 1: Go's unbuffered rendezvous has no form here (a capacity of 0 is a
// programming error and aborts); use a Signal for pure notification and capacity 1 for a
// hand-over. Sending on a closed channel drops the value and reports false rather than failing
// hard, so a producer racing a Close needs no extra lock.
template <typename T>
class Chan final : public internal::Waitable {
 public:
  explicit Chan(size_t capacity) : ring_(capacity) {
    if (capacity == 0) internal::Die("base::Chan: capacity must be at least 1");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the channel is full. False (the value is dropped) if the channel is or becomes
  // closed.
  bool Send(T value) {
    std::unique_lock lk(mu_);
    if (count_ == ring_.size() && !closed_) SpinLocked(lk);
    while (count_ == ring_.size() && !closed_) {
      ++blocked_senders_;
      not_full_.wait(lk);
      --blocked_senders_;
    }
    if (closed_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Never blocks: false (the value is dropped) when full or closed.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    if (count_ == 0 && !closed_) SpinLocked(lk);
    while (count_ == 0 && !closed_) {
      ++blocked_receivers_;
      not_empty_.wait(lk);
      --blocked_receivers_;
    }
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }

  // Never blocks: nullopt when nothing is buffered (whether or not the channel is closed).
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }

  // Idempotent. Wakes every blocked sender and receiver; buffered values stay receivable.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    changes_.fetch_add(1, std::memory_order_relaxed);
    not_empty_.notify_all();
    not_full_.notify_all();
    waiters_.WakeAll();
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  size_t Cap() const { return ring_.size(); }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  friend struct internal::CaseBuilder;

  void AddWaiter(internal::Waiter* w, bool wants_send) const override {
    std::lock_guard lk(mu_);
    waiters_.Add(w, wants_send);
  }
  void RemoveWaiter(internal::Waiter* w) const override {
    std::lock_guard lk(mu_);
    waiters_.Remove(w);
  }

  void SpinLocked(std::unique_lock<std::mutex>& lk) {
    const uint32_t seen = changes_.load(std::memory_order_relaxed);
    lk.unlock();
    internal::SpinUntilChanged(changes_, seen);
    lk.lock();
  }

  void PushLocked(T&& value) {
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(value));
    ++count_;
    changes_.fetch_add(1, std::memory_order_relaxed);
    if (blocked_receivers_ > 0) not_empty_.notify_one();
    waiters_.WakeReceivers();
  }

  T PopLocked() {
    std::optional<T>& slot = ring_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    changes_.fetch_add(1, std::memory_order_relaxed);
    if (blocked_senders_ > 0) not_full_.notify_one();
    waiters_.WakeSenders();
    return value;
  }

  // Select's receive: ready when a value is buffered or the channel is closed and drained (the
  // output is then nullopt, Go's `v, ok := <-ch` with ok false).
  bool PollRecv(std::optional<T>* out) {
    std::lock_guard lk(mu_);
    if (count_ > 0) {
      if (out != nullptr) {
        *out = PopLocked();
      } else {
        (void)PopLocked();
      }
      return true;
    }
    if (!closed_) return false;
    if (out != nullptr) out->reset();
    return true;
  }

  // Select's send: ready when there is room (the value is moved in) or the channel is closed (the
  // value stays with the caller).
  bool PollSend(T* value, bool* sent) {
    std::lock_guard lk(mu_);
    if (closed_) {
      if (sent != nullptr) *sent = false;
      return true;
    }
    if (count_ == ring_.size()) return false;
    PushLocked(std::move(*value));
    if (sent != nullptr) *sent = true;
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> ring_;  // its size is the capacity
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  int blocked_senders_ = 0;
  int blocked_receivers_ = 0;
  std::atomic<uint32_t> changes_{0};  // bumped under mu_ on every push, pop and close
  mutable internal::WaiterList waiters_;
};

template <typename T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

namespace internal {

struct CaseBuilder {
  template <typename T>
  static SelectCase Recv(Chan<T>& ch, std::optional<T>* out) {
    SelectCase c;
    c.source_ = &ch;
    c.target_ = &ch;
    c.out_ = out;
    c.poll_ = [](const SelectCase& sc) {
      return static_cast<Chan<T>*>(sc.target_)->PollRecv(static_cast<std::optional<T>*>(sc.out_));
    };
    return c;
  }

  template <typename T>
  static SelectCase Send(Chan<T>& ch, T* value, bool* sent) {
    SelectCase c;
    c.source_ = &ch;
    c.target_ = &ch;
    c.out_ = value;
    c.sent_ = sent;
    c.wants_send_ = true;
    c.poll_ = [](const SelectCase& sc) {
      return static_cast<Chan<T>*>(sc.target_)->PollSend(static_cast<T*>(sc.out_), sc.sent_);
    };
    return c;
  }

  static SelectCase OnSignal(const Signal& s);
  static SelectCase OnDeadline(SteadyTime t);
};

}  // namespace internal

// Receives into `out` (nullopt when the channel is closed and drained).
template <typename T>
SelectCase OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return internal::CaseBuilder::Recv(ch, &out);
}
template <typename T>
SelectCase OnRecv(const std::shared_ptr<Chan<T>>& ch, std::optional<T>& out) {
  return internal::CaseBuilder::Recv(*ch, &out);
}
// Receives and discards the value (Go's `case <-ch:`).
template <typename T>
SelectCase OnRecv(Chan<T>& ch) {
  return internal::CaseBuilder::Recv<T>(ch, nullptr);
}
template <typename T>
SelectCase OnRecv(const std::shared_ptr<Chan<T>>& ch) {
  return internal::CaseBuilder::Recv<T>(*ch, nullptr);
}

// Sends `value` when there is room: it is moved out only when this case fires with *sent true.
// On a closed channel the case fires with *sent false and the value untouched.
template <typename T>
SelectCase OnSend(Chan<T>& ch, T& value, bool* sent = nullptr) {
  return internal::CaseBuilder::Send(ch, &value, sent);
}
template <typename T>
SelectCase OnSend(const std::shared_ptr<Chan<T>>& ch, T& value, bool* sent = nullptr) {
  return internal::CaseBuilder::Send(*ch, &value, sent);
}

SelectCase OnSignal(const Signal& s);
SelectCase OnDeadline(SteadyTime t);
// A deadline on the real clock (see SteadyDeadline).
SelectCase OnDeadline(Time t);
// A deadline `d` from now (measured when the case is built).
SelectCase OnTimeout(Duration d);

// What TrySelect returns when no case is ready (Go's `default:`).
inline constexpr int kNoCase = -1;

// Waits until one case is ready, completes it and returns its index. When several are ready, one
// is chosen at random. A channel value is taken only by the case that is reported. With no cases
// at all, Select waits forever, as Go's does.
int Select(std::initializer_list<SelectCase> cases);
int Select(std::span<const SelectCase> cases);
// Completes a ready case without waiting, or returns kNoCase.
int TrySelect(std::initializer_list<SelectCase> cases);
int TrySelect(std::span<const SelectCase> cases);

// Waits for a set of tasks to finish (Go's sync.WaitGroup). A negative counter aborts.
class WaitGroup {
 public:
  void Add(int64_t delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

// Runs a function once (Go's sync.Once); concurrent callers wait until the first call finishes.
// Reset re-arms it for state that must be set up again after a teardown.
class Once {
 public:
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    // As in Go, a function that throws still counts as done.
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Waits for a running Do to finish, then re-arms.
  void Reset() {
    std::lock_guard lk(mu_);
    done_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// A shared_ptr that threads load and replace at once, as std::atomic<std::shared_ptr> would.
// libstdc++ 12 releases that type's internal lock with relaxed ordering after a load, so a load
// and a later store are not ordered and ThreadSanitizer reports them; this one holds a mutex for
// the pointer copy only. The old pointer is released outside the lock, so a destructor that
// takes locks of its own cannot deadlock against a reader.
template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT: as std::atomic
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) { (void)exchange(std::move(p)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    {
      std::lock_guard lk(mu_);
      p_.swap(p);
    }
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace vantrel::base
