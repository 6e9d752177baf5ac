#include "base/periodic.h"

#include <utility>

#include "base/task.h"

namespace vantrel::base {

Periodic::Periodic(Key, Clock& clock, Duration period, std::function<void(Time)> turn,
                   std::function<void()> ended)
    : clock_(clock), period_(period), turn_(std::move(turn)), ended_(std::move(ended)) {}

Periodic::~Periodic() {
  if (timer_) timer_->Stop();
  // The context's hook holds this weakly; it is dropped so that a long-lived context does not
  // keep one closure per finished owner.
  if (unhook_) unhook_();
}

std::shared_ptr<Periodic> Periodic::Start(Clock& clock, Duration period,
                                          std::function<void(Time)> turn,
                                          std::function<void()> ended) {
  auto p = std::make_shared<Periodic>(Key{}, clock, period, std::move(turn), std::move(ended));
  std::weak_ptr<Periodic> weak = p;
  std::lock_guard lk(p->mu_);
  p->timer_ = clock.AfterFunc(period, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
  return p;
}

std::shared_ptr<Periodic> Periodic::Start(const Context& ctx, Clock& clock, Duration period,
                                          std::function<void(Time)> turn,
                                          std::function<void()> ended) {
  auto p = Start(clock, period, std::move(turn), std::move(ended));
  std::weak_ptr<Periodic> weak = p;
  auto unhook = AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) self->Stop();
  });
  std::lock_guard lk(p->mu_);
  if (p->stopped_) {
    // Stopped already (the context was done): nothing is left to unhook.
  } else {
    p->unhook_ = std::move(unhook);
  }
  return p;
}

void Periodic::fire() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    running_ = true;
  }
  turn_(clock_.Now());
  std::function<void()> ended;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    if (stopped_) {
      ended = takeEnd();
    } else {
      timer_->Reset(period_);
    }
  }
  if (ended) ended();
}

std::function<void()> Periodic::takeEnd() {
  // The turn's captures go with the end's, outside the lock.
  auto turn = std::move(turn_);
  turn_ = nullptr;
  auto ended = std::move(ended_);
  ended_ = nullptr;
  if (!ended) {
    // Nothing to run: the captures are still let go by the caller, outside the lock.
    return [turn = std::move(turn)] {};
  }
  return [turn = std::move(turn), ended = std::move(ended)] { ended(); };
}

bool Periodic::Stop() {
  std::function<void()> ended;
  bool has_end = false;
  std::function<bool()> unhook;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    stopped_ = true;
    if (timer_) timer_->Stop();
    unhook = std::move(unhook_);
    unhook_ = nullptr;
    if (!running_) {
      has_end = ended_ != nullptr;
      ended = takeEnd();
    }
  }
  if (unhook) unhook();
  // Off the caller's thread: the caller may hold locks that the owner's end takes.
  if (has_end) {
    Go("periodic end", std::move(ended));
  } else {
    ended = nullptr;
  }
  return true;
}

bool Periodic::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace vantrel::base
