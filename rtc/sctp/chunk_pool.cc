#include "rtc/sctp/chunk_pool.h"

#include <new>
#include <utility>

namespace vantrel::sctp {

namespace {

// Hands the shared pointer's one block (its counts and the record together) from the shelf. The
// control block keeps a copy of the allocator, so the shelf outlives every record made from it.
template <typename T>
struct ShelfAllocator {
  using value_type = T;
  explicit ShelfAllocator(std::shared_ptr<ChunkPool::Shelf> s) : shelf(std::move(s)) {}
  template <typename U>
  ShelfAllocator(const ShelfAllocator<U>& o) : shelf(o.shelf) {}
  T* allocate(size_t n) { return static_cast<T*>(shelf->Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { shelf->Give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ShelfAllocator<U>& o) const {
    return shelf == o.shelf;
  }
  std::shared_ptr<ChunkPool::Shelf> shelf;
};

}  // namespace

ChunkPool::Shelf::~Shelf() {
  for (void* p : takeable) ::operator delete(p);
  for (void* p : returned) ::operator delete(p);
}

void* ChunkPool::Shelf::Take(size_t size) {
  {
    std::lock_guard lk(take_mu);
    size_t expected = 0;
    block.compare_exchange_strong(expected, size);
    if (size == block.load()) {
      made++;
      if (takeable.empty()) {
        std::lock_guard g(give_mu);
        takeable.swap(returned);
      }
      if (!takeable.empty()) {
        void* p = takeable.back();
        takeable.pop_back();
        return p;
      }
    }
  }
  return ::operator new(size);
}

void ChunkPool::Shelf::Give(void* p, size_t size) {
  if (size == block.load()) {
    std::lock_guard g(give_mu);
    dropped++;
    if (returned.size() < keep) {
      if (returned.capacity() < keep) returned.reserve(keep);
      returned.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

ChunkPool::ChunkPool(size_t keep) : shelf_(std::make_shared<Shelf>(keep)) {}

std::shared_ptr<ChunkPayloadData> ChunkPool::New() const {
  return std::allocate_shared<ChunkPayloadData>(ShelfAllocator<ChunkPayloadData>(shelf_));
}

size_t ChunkPool::Live() const {
  std::lock_guard lk(shelf_->take_mu);
  std::lock_guard g(shelf_->give_mu);
  return shelf_->made - shelf_->dropped;
}

size_t ChunkPool::Free() const {
  std::lock_guard lk(shelf_->take_mu);
  std::lock_guard g(shelf_->give_mu);
  return shelf_->takeable.size() + shelf_->returned.size();
}

}  // namespace vantrel::sctp
