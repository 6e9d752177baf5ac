#include "rtc/ice/taskloop/taskloop.h"

#include <algorithm>

namespace vantrel::taskloop {

std::shared_ptr<Loop> Loop::New(std::function<void()> on_close) {
  std::shared_ptr<Loop> l(new Loop());
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  l->ctx_ = ctx;
  l->cancel_ = cancel;
  l->on_close_ = std::move(on_close);
  return l;
}

Loop::~Loop() {
  if (cancel_) cancel_(kErrClosed);
}

void Loop::RunTaken(const Task& fn) {
  // The turn is passed on even when fn throws, so that the loop is never left held.
  struct PassOn {
    Loop* l;
    ~PassOn() { l->PassTurn(); }
  } pass{this};
  fn(ctx_);
}

void Loop::PassTurn() {
  std::lock_guard lk(mu_);
  // The turn passes to the longest waiting caller while the loop is open; once closing has
  // begun the waiters are refused and the closer is told the loop is idle.
  if (!stopping_ && !offers_.empty()) {
    auto next = std::move(offers_.front());
    offers_.pop_front();
    next->taken.Raise();
    return;
  }
  busy_ = false;
  idle_.notify_all();
}

base::Error Loop::Run(const base::Context& ctx, Task fn) {
  if (Done().Raised()) return kErrClosed;
  std::shared_ptr<Offer> offer;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return kErrClosed;
    if (!busy_) {
      busy_ = true;
    } else {
      offer = std::make_shared<Offer>();
      offers_.push_back(offer);
    }
  }
  if (offer) {
    const int which =
        base::Select({base::OnSignal(offer->taken), base::OnSignal(Done()), base::OnDone(ctx)});
    if (which != 0) {
      std::lock_guard lk(mu_);
      // Taken is raised under the lock, so a withdrawing caller sees taken or not, never both.
      if (!offer->taken.Raised()) {
        offers_.erase(std::find(offers_.begin(), offers_.end(), offer));
        return which == 1 ? kErrClosed : ctx.Err();
      }
    }
  }
  RunTaken(fn);
  return {};
}

bool Loop::TryRun(const Task& fn) {
  if (Done().Raised()) return false;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || busy_) return false;
    busy_ = true;
  }
  RunTaken(fn);
  return true;
}

void Loop::CloseWithPreStop(const std::function<void()>& pre_stop) {
  close_once_.Do([&] {
    cancel_(kErrClosed);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    if (pre_stop) pre_stop();
    {
      // The task in progress, if any, finishes; no other is taken after it.
      std::unique_lock lk(mu_);
      idle_.wait(lk, [&] { return !busy_; });
      busy_ = true;
    }
    if (on_close_) on_close_();
    loop_done_.Raise();
  });
  loop_done_.Wait();
}

}  // namespace vantrel::taskloop
