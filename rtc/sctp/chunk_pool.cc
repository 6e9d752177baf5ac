#include "rtc/sctp/chunk_pool.h"

#include <new>
#include <utility>

namespace vantrel::sctp {

namespace {

// Hands the shared pointer's one block (its counts and the record together) from the shelf.
template <typename T>
struct ShelfAllocator {
  using value_type = T;
  explicit ShelfAllocator(ChunkPool::Shelf* s) : shelf(s) {}
  template <typename U>
  ShelfAllocator(const ShelfAllocator<U>& o) : shelf(o.shelf) {}
  T* allocate(size_t n) { return static_cast<T*>(shelf->Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { shelf->Give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ShelfAllocator<U>& o) const {
    return shelf == o.shelf;
  }
  ChunkPool::Shelf* shelf;
};

}  // namespace

ChunkPool::Shelf::~Shelf() {
  for (void* p : takeable) ::operator delete(p);
  for (void* p : returned) ::operator delete(p);
}

void* ChunkPool::Shelf::Take(size_t size) {
  {
    std::lock_guard lk(take_mu);
    made++;
    // Only takes write it, once; gives on other threads read it.
    if (block.load(std::memory_order_relaxed) == 0) block.store(size, std::memory_order_relaxed);
    if (size == block.load(std::memory_order_relaxed)) {
      if (takeable.empty()) {
        std::lock_guard g(give_mu);
        takeable.swap(returned);
      }
      if (!takeable.empty()) {
        void* p = takeable.back();
        takeable.pop_back();
        // Records come back from the threads that read or acknowledged them: fetch the next
        // one's lines while this one is filled in.
        if (!takeable.empty()) {
          const char* next = static_cast<const char*>(takeable.back());
          for (size_t at = 0; at < size && at < 256; at += 64) __builtin_prefetch(next + at, 1);
        }
        return p;
      }
    }
  }
  return ::operator new(size);
}

void ChunkPool::Shelf::Give(void* p, size_t size) {
  bool last;
  {
    std::lock_guard g(give_mu);
    dropped++;
    if (size == block.load(std::memory_order_relaxed) && returned.size() < keep) {
      if (returned.capacity() < keep) returned.reserve(keep);
      returned.push_back(p);
      p = nullptr;
    }
    last = closed && dropped == final_made;
  }
  if (p) ::operator delete(p);
  if (last) delete this;
}

bool ChunkPool::Shelf::Close() {
  std::lock_guard lk(take_mu);
  std::lock_guard g(give_mu);
  closed = true;
  final_made = made;
  return dropped == made;
}

ChunkPool::ChunkPool(size_t keep) : shelf_(new Shelf(keep)) {}

ChunkPool::~ChunkPool() {
  if (shelf_->Close()) delete shelf_;
}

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
