#include "rtc/sctp/receive_slabs.h"

#include <cstring>

namespace vantrel::sctp {

ReceiveSlabs::ReceiveSlabs(size_t max_live) : shelf_(std::make_shared<Shelf>()) {
  shelf_->max_live = max_live;
}

std::shared_ptr<std::vector<uint8_t>> ReceiveSlabs::Take() {
  std::unique_ptr<std::vector<uint8_t>> slab;
  {
    std::lock_guard lk(shelf_->mu);
    if (shelf_->live >= shelf_->max_live) return nullptr;
    ++shelf_->live;
    if (!shelf_->free.empty()) {
      slab = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  if (!slab) slab = std::make_unique<std::vector<uint8_t>>(kSlabSize);
  // The shelf outlives every slab taken from it: the slab's deleter holds it.
  return std::shared_ptr<std::vector<uint8_t>>(
      slab.release(), [shelf = shelf_](std::vector<uint8_t>* v) {
        std::unique_ptr<std::vector<uint8_t>> back(v);
        std::lock_guard lk(shelf->mu);
        --shelf->live;
        if (shelf->free.size() < kKeep) shelf->free.push_back(std::move(back));
      });
}

Bytes ReceiveSlabs::Copy(std::span<const uint8_t> p) {
  if (p.size() > kSlabSize) return Bytes::Copy(p);
  if (!cur_ || used_ + p.size() > cur_->size()) {
    cur_.reset();
    cur_ = Take();
    used_ = 0;
    if (!cur_) return Bytes::Copy(p);
  }
  // Earlier views into this slab read other bytes than the ones written here.
  uint8_t* at = cur_->data() + used_;
  if (!p.empty()) std::memcpy(at, p.data(), p.size());
  used_ += p.size();
  return Bytes(cur_, std::span<const uint8_t>(at, p.size()));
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
