#include "internal/daemon/proxy/ids.h"

namespace vantrel::proxy {

uint16_t Parity(uint16_t first_channel_id, bool we_opened_it) {
  const uint16_t p = first_channel_id & 1;
  return we_opened_it ? p : static_cast<uint16_t>(p ^ 1);
}

IDs::IDs(uint16_t parity, uint16_t first_channel_id, base::Clock& clock)
    : next_((first_channel_id & 1) == (parity & 1) ? static_cast<uint16_t>(first_channel_id + 2)
                                                    : static_cast<uint16_t>(parity & 1)),
      start_(next_),
      clock_(clock) {}

base::Result<uint16_t> IDs::FreshLocked() {
  const uint16_t id = next_;
  in_use_.insert(id);
  next_ = static_cast<uint16_t>(next_ + 2);
  return id;
}

base::Result<uint16_t> IDs::TakeLocked() {
  // Only the oldest is looked at: the list is in the order of giving back.
  if (!freed_.empty() && clock_.Now() - freed_.front().rested_at >= kQuarantine) {
    const uint16_t id = freed_.front().id;
    freed_.pop_front();
    in_use_.insert(id);
    return id;
  }
  if (next_ >= kLimit) return base::Fail(ErrNoIdentifiers);
  return FreshLocked();
}

base::Result<uint16_t> IDs::Take() {
  std::lock_guard lk(mu_);
  return TakeLocked();
}

base::Result<uint16_t> IDs::TakeFresh() {
  std::lock_guard lk(mu_);
  if (next_ < kLimit) return FreshLocked();
  return TakeLocked();
}

void IDs::Release(uint16_t id) {
  std::lock_guard lk(mu_);
  if (in_use_.erase(id) == 0) return;
  ++closed_;
  if (pinned_ >= static_cast<int>(in_use_.size())) went_idle_ = true;
  freed_.push_back(Freed{id, clock_.Now()});
}

void IDs::Reject(uint16_t id) {
  std::lock_guard lk(mu_);
  if (in_use_.erase(id) == 0) return;
  freed_.push_back(Freed{id, clock_.Now()});
}

void IDs::Pin(uint16_t id) {
  std::lock_guard lk(mu_);
  if (in_use_.contains(id)) ++pinned_;
}

bool IDs::TookIdle() {
  std::lock_guard lk(mu_);
  const bool was = went_idle_;
  went_idle_ = false;
  return was;
}

uint64_t IDs::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t IDs::InUse() const {
  std::lock_guard lk(mu_);
  return in_use_.size();
}

size_t IDs::Resting() const {
  std::lock_guard lk(mu_);
  return freed_.size();
}

uint16_t IDs::Distinct() const {
  std::lock_guard lk(mu_);
  return static_cast<uint16_t>(static_cast<uint16_t>(next_ - start_) / 2);
}

}  // namespace vantrel::proxy
