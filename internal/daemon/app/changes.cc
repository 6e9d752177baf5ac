// The change feed: every change to what the screens show wakes the web API and each subscriber
// of the control socket's GET /watch, which then fetch the status themselves.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

ipc::Subscription Watchers::Subscribe() {
  auto feed = base::MakeChan<bool>(1);
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    feeds_[id] = feed;
  }
  // The cancel may outlive the table (a feed still answering as the daemon closes).
  return ipc::Subscription{feed, [weak = weak_from_this(), id] {
                             auto self = weak.lock();
                             if (!self) return;
                             std::lock_guard lk(self->mu_);
                             self->feeds_.erase(id);
                           }};
}

void Watchers::Fire() {
  std::lock_guard lk(mu_);
  for (auto& [id, feed] : feeds_) (void)feed->TrySend(true);
}

size_t Watchers::Len() const {
  std::lock_guard lk(mu_);
  return feeds_.size();
}

}  // namespace vantrel::app
