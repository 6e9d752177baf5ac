#include "rtc/ice/taskloop/taskloop.h"

#include <algorithm>

#include "base/clock.h"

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
  {
    std::lock_guard lk(mu_);
    // Once closing has begun the waiters are refused and the closer is told the loop is idle.
    if (stopping_ || offers_.empty()) {
      busy_ = false;
      idle_.notify_all();
      return;
    }
  }
  // The loop stays held: the queued tasks run on one pooled thread, back to back. Should no
  // thread be had, they run here instead, after this caller's own task.
  try {
    base::internal::RunTask([self = shared_from_this()] { self->Drain(); });
  } catch (...) {
    Drain();
  }
}

void Loop::Drain() {
  for (;;) {
    std::shared_ptr<Offer> offer;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || offers_.empty()) {
        busy_ = false;
        idle_.notify_all();
        return;
      }
      offer = std::move(offers_.front());
      offers_.pop_front();
      offer->taken = true;
    }
    // What a task throws goes back to its caller, whose own thread it would have ended on.
    try {
      (*offer->fn)(ctx_);
    } catch (...) {
      offer->thrown = std::current_exception();
    }
    offer->done.Raise();
  }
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
      offer->fn = &fn;
      offers_.push_back(offer);
    }
  }
  if (!offer) {
    RunTaken(fn);
    return {};
  }
  const int which =
      base::Select({base::OnSignal(offer->done), base::OnSignal(Done()), base::OnDone(ctx)});
  if (which != 0) {
    std::unique_lock lk(mu_);
    // Taken is set under the lock, so a withdrawing caller sees taken or not, never both.
    if (!offer->taken) {
      offers_.erase(std::find(offers_.begin(), offers_.end(), offer));
      return which == 1 ? kErrClosed : ctx.Err();
    }
    lk.unlock();
    // A taken task runs to its end, however long, even when the caller's context ends.
    offer->done.Wait();
  }
  // Taken out of the offer, so that the thrown object ends with the caller's own reference
  // whichever thread lets the offer go last.
  if (std::exception_ptr thrown = std::move(offer->thrown)) std::rethrow_exception(thrown);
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
