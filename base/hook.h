// A function field that is set while other threads may already read and call it: the daemon's
// serve steps set their hooks while tasks started earlier (the control socket's actions, the
// registry's and the session's notices) read them, and the directory's presence callbacks are
// set while the web API's requests already refresh the directory.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::base {

template <typename Sig>
class Hook;

// Each read takes a copy under the hook's own lock, a leaf: nothing else is called while it is
// held, and the call itself runs on the copy, so a hook may be set again while it runs.
template <typename R, typename... A>
class Hook<R(A...)> {
 public:
  using Func = std::function<R(A...)>;

  Hook() = default;
  Hook(const Hook& other) : fn_(other.get()) {}
  Hook& operator=(const Hook& other) {
    if (this != &other) set(other.get());
    return *this;
  }
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Hook> && std::is_constructible_v<Func, F>) Hook&
  operator=(F&& f) {
    set(Func(std::forward<F>(f)));
    return *this;
  }

  Func get() const {
    std::lock_guard lk(mu_);
    return fn_;
  }
  explicit operator bool() const {
    std::lock_guard lk(mu_);
    return static_cast<bool>(fn_);
  }
  R operator()(A... args) const { return get()(std::forward<A>(args)...); }

 private:
  void set(Func f) {
    {
      std::lock_guard lk(mu_);
      fn_.swap(f);
    }
    // The old function (and what it captured) ends here, outside the lock.
  }

  mutable std::mutex mu_;
  Func fn_;
};

// Functions waiting for an event that comes once (a close, an open): one added before the event
// runs when it comes, on the thread that brings it, in the order added; one added after runs at
// once on the adder's thread. No lock is held while a function runs, so it may add another.
class OnceHooks {
 public:
  void Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!ran_) {
        fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // The event came: runs what waits for it. A second call runs nothing.
  void Run() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      ran_ = true;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }

 private:
  std::mutex mu_;
  bool ran_ = false;                       // guarded by mu_
  std::vector<std::function<void()>> fns_;  // guarded by mu_
};

}  // namespace vantrel::base
