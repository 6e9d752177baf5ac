#include "rtc/ice/taskloop/taskloop.h"

#include <algorithm>

namespace vantrel::taskloop {

std::shared_ptr<Loop> Loop::New(std::function<void()> on_close) {
  std::shared_ptr<Loop> l(new Loop());
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  l->ctx_ = ctx;
  l->cancel_ = cancel;
  l->on_close_ = std::move(on_close);
  base::Go("ice taskloop", [l] { l->Serve(); });
  return l;
}

Loop::~Loop() {
  if (cancel_) cancel_(kErrClosed);
}

void Loop::Serve() {
  for (;;) {
    std::shared_ptr<Offer> offer;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !offers_.empty(); });
      if (stopping_) break;
      offer = std::move(offers_.front());
      offers_.pop_front();
      // Taken under the lock, so a caller withdrawing its offer sees either taken or not
      // taken, never both.
      offer->taken.Raise();
    }
    offer->fn(ctx_);
    offer->fn = nullptr;
    offer->finished.Raise();
  }
  if (on_close_) on_close_();
  loop_done_.Raise();
}

base::Error Loop::Run(const base::Context& ctx, Task fn) {
  if (Done().Raised()) return kErrClosed;
  auto offer = std::make_shared<Offer>();
  offer->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return kErrClosed;
    offers_.push_back(offer);
  }
  cv_.notify_one();
  const int which = base::Select({base::OnSignal(offer->taken), base::OnSignal(Done()),
                                  base::OnDone(ctx)});
  if (which != 0) {
    std::lock_guard lk(mu_);
    if (!offer->taken.Raised()) {
      offers_.erase(std::find(offers_.begin(), offers_.end(), offer));
      return which == 1 ? kErrClosed : ctx.Err();
    }
  }
  offer->finished.Wait();
  return {};
}

void Loop::CloseWithPreStop(const std::function<void()>& pre_stop) {
  close_once_.Do([&] {
    cancel_(kErrClosed);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (pre_stop) pre_stop();
  });
  loop_done_.Wait();
}

}  // namespace vantrel::taskloop
