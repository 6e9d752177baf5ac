#include "rtc/sctp/receive_slabs.h"

#include <cstring>

namespace vantrel::sctp {

ReceiveSlabs::ReceiveSlabs(size_t max_live, size_t slab_size, size_t keep)
    : shelf_(std::make_shared<Shelf>()), slab_size_(slab_size) {
  shelf_->max_live = max_live;
  shelf_->keep = keep;
}

std::shared_ptr<uint8_t> ReceiveSlabs::Take() {
  std::unique_ptr<uint8_t[]> slab;
  {
    std::lock_guard lk(shelf_->mu);
    if (shelf_->live >= shelf_->max_live) return nullptr;
    ++shelf_->live;
    if (!shelf_->free.empty()) {
      slab = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  if (!slab) slab = std::make_unique_for_overwrite<uint8_t[]>(slab_size_);
  // The shelf outlives every slab taken from it: the slab's deleter holds it.
  return std::shared_ptr<uint8_t>(
      slab.release(), [shelf = shelf_](uint8_t* v) {
        std::unique_ptr<uint8_t[]> back(v);
        std::lock_guard lk(shelf->mu);
        --shelf->live;
        if (shelf->free.size() < shelf->keep) shelf->free.push_back(std::move(back));
      });
}

Bytes ReceiveSlabs::Copy(std::span<const uint8_t> p) {
  auto [view, at] = Reserve(p.size());
  if (!p.empty()) std::memcpy(at, p.data(), p.size());
  return view;
}

std::pair<Bytes, uint8_t*> ReceiveSlabs::Reserve(size_t n) {
  auto own = [n] {
    std::shared_ptr<uint8_t[]> v = std::make_shared_for_overwrite<uint8_t[]>(n);
    uint8_t* at = v.get();
    return std::pair{Bytes(std::move(v), std::span<const uint8_t>(at, n)), at};
  };
  if (n > slab_size_) return own();
  if (!cur_ || used_ + n > slab_size_) {
    cur_.reset();
    cur_ = Take();
    used_ = 0;
    if (!cur_) return own();
  }
  // Earlier views into this slab read other bytes than the ones written here.
  uint8_t* at = cur_.get() + used_;
  used_ += n;
  return {Bytes(cur_, std::span<const uint8_t>(at, n)), at};
}

Bytes MessageSlabs::Copy(std::span<const uint8_t> msg) {
  std::pair<Bytes, uint8_t*> room;
  {
    std::lock_guard lk(mu_);
    room = slabs_.Reserve(msg.size());
  }
  // The room is this message's alone: other writers claim room past it.
  if (!msg.empty()) std::memcpy(room.second, msg.data(), msg.size());
  return std::move(room.first);
}

size_t ReceiveSlabs::Live() const {
  std::lock_guard lk(shelf_->mu);
  return shelf_->live;
}

size_t ReceiveSlabs::Free() const {
  std::lock_guard lk(shelf_->mu);
  return shelf_->free.size();
}

}  // namespace vantrel::sctp
