#include "rtc/sctp/chunk_pool.h"

#include <algorithm>
#include <new>
#include <utility>

namespace vantrel::sctp {

namespace {

// Hands the shared pointer's one block (its counts and the record together) from the shelf.
// The taker whose New runs on this thread: it lends itself to the allocation only, so that the
// allocator the shared pointer keeps stays one pointer wide (the block is given back to the
// shelf, after the taker may have gone).
thread_local ChunkPool::Taker* lending = nullptr;

// Hands the shared pointer's one block (its counts and the record together) from the shelf, or
// from the lending taker of this shelf.
template <typename T>
struct ShelfAllocator {
  using value_type = T;
  explicit ShelfAllocator(ChunkPool::Shelf* s) : shelf(s) {}
  template <typename U>
  ShelfAllocator(const ShelfAllocator<U>& o) : shelf(o.shelf) {}
  T* allocate(size_t n) {
    const size_t size = n * sizeof(T);
    ChunkPool::Taker* t = lending;
    return static_cast<T*>(t != nullptr && t->shelf() == shelf ? t->Take(size) : shelf->Take(size));
  }
  void deallocate(T* p, size_t n) { shelf->Give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ShelfAllocator<U>& o) const {
    return shelf == o.shelf;
  }
  ChunkPool::Shelf* shelf;
};

// Fetches the lines of a block about to be filled in: records come back from the threads that
// read or acknowledged them.
void FetchBlock(const void* p, size_t size) { FetchLines(p, std::min<size_t>(size, 256)); }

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
        if (!takeable.empty()) FetchBlock(takeable.back(), size);
        return p;
      }
    }
  }
  return ::operator new(size);
}

void ChunkPool::Shelf::TakeMany(size_t size, size_t n, std::vector<void*>& out) {
  size_t fresh = 0;
  {
    std::lock_guard lk(take_mu);
    if (block.load(std::memory_order_relaxed) == 0) block.store(size, std::memory_order_relaxed);
    if (size != block.load(std::memory_order_relaxed)) return;
    made += n;
    if (takeable.empty()) {
      std::lock_guard g(give_mu);
      takeable.swap(returned);
    }
    const size_t kept = std::min(n, takeable.size());
    out.insert(out.end(), takeable.end() - static_cast<ptrdiff_t>(kept), takeable.end());
    takeable.resize(takeable.size() - kept);
    fresh = n - kept;
  }
  for (; fresh > 0; fresh--) out.push_back(::operator new(size));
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

ChunkPool::Taker::~Taker() {
  for (void* p : blocks_) shelf_->Give(p, size_);
}

void* ChunkPool::Taker::Take(size_t size) {
  if (blocks_.empty()) {
    shelf_->TakeMany(size, kBatch, blocks_);
    if (blocks_.empty()) return shelf_->Take(size);
    size_ = size;
  }
  if (size != size_) return shelf_->Take(size);
  void* p = blocks_.back();
  blocks_.pop_back();
  if (!blocks_.empty()) FetchBlock(blocks_.back(), size);
  return p;
}

std::shared_ptr<ChunkPayloadData> ChunkPool::Taker::New() {
  struct Lend {
    explicit Lend(Taker* t) { lending = t; }
    ~Lend() { lending = nullptr; }
  } lend(this);
  return std::allocate_shared<ChunkPayloadData>(ShelfAllocator<ChunkPayloadData>(shelf_));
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
