// Records of DATA chunks drawn from free lists instead of the allocator. A DATA chunk's record
// is made on one thread (the writer cutting a message, or the read path decoding a packet) and
// dropped on another (the read path handling the peer's SACK, or the reader taking a message),
// so with the allocator each record cost an allocation and a free across threads. Records from a
// pool go back to its free list on whichever thread drops them; the pool lives until its last
// record is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/sctp/chunk.h"

namespace vantrel::sctp {

class ChunkPool {
 public:
  // Free records kept for reuse; past that, dropped records go back to the allocator.
  static constexpr size_t kKeep = 4096;

  explicit ChunkPool(size_t keep = kKeep);

  // A fresh record (all fields at their defaults). Thread-safe.
  std::shared_ptr<ChunkPayloadData> New() const;

  // Records out (made and not yet dropped), and free records kept.
  size_t Live() const;
  size_t Free() const;

  struct Shelf;

 private:
  std::shared_ptr<Shelf> shelf_;
};

// The pool's free lists. Taking and returning have a lock each, so a maker and a dropper on two
// threads do not meet on one lock but when the maker's list runs dry and takes the returned
// ones in one swap.
struct ChunkPool::Shelf {
  explicit Shelf(size_t keep) : keep(keep) {}
  ~Shelf();
  void* Take(size_t size);
  void Give(void* p, size_t size);

  const size_t keep;
  std::mutex take_mu;
  std::vector<void*> takeable;  // guarded by take_mu
  size_t made = 0;              // guarded by take_mu
  std::mutex give_mu;
  std::vector<void*> returned;  // guarded by give_mu
  size_t dropped = 0;           // guarded by give_mu
  // The one size the shelf keeps (the shared pointer's block); set by the first take.
  std::atomic<size_t> block{0};
};

}  // namespace vantrel::sctp
