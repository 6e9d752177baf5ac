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
  // Free records kept for reuse on each side (returned, and taken back by the maker); past that,
  // dropped records go back to the allocator.
  static constexpr size_t kKeep = 4096;

  explicit ChunkPool(size_t keep = kKeep);
  // Records still held keep the free lists until the last of them is dropped.
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A fresh record (all fields at their defaults). Thread-safe.
  std::shared_ptr<ChunkPayloadData> New() const;

  // Records out (made and not yet dropped, a taker's ready ones included), and free records kept.
  size_t Live() const;
  size_t Free() const;

  struct Shelf;

  // Hands one task records the pool gives it a batch at a time: the pool's lock is then taken
  // once per batch rather than once per record, and a locked instruction on a hot path waits
  // for every store before it. Used by one task at a time, and gone before its pool; the records
  // it hands out go back to the pool like any other, and its unused ones when it goes.
  class Taker {
   public:
    static constexpr size_t kBatch = 32;
    explicit Taker(const ChunkPool& pool) : shelf_(pool.shelf_) {}
    ~Taker();
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    std::shared_ptr<ChunkPayloadData> New();
    // A block for New's shared pointer.
    void* Take(size_t size);
    const Shelf* shelf() const { return shelf_; }

   private:
    Shelf* shelf_;
    size_t size_ = 0;             // of the blocks held
    std::vector<void*> blocks_;
  };

 private:
  Shelf* shelf_;
};

// Fetches the cache lines of n bytes from p, to be written. Records cross threads (made by the
// writer's, sent and released by the read path's, read by the reader's), so a walk over queued
// records fetches the ones it reaches next. On x86-64 the fetch is PREFETCHW, which takes the
// line for writing: the compiler's write prefetch for the baseline target is a plain read
// prefetch, after which the first store still waits for the other core to give the line up.
// Processors without the instruction run it as a no-op.
inline void FetchLines(const void* p, size_t n) {
  const char* at = static_cast<const char*>(p);
  for (size_t off = 0; off < n; off += 64) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(at[off]));
#else
    __builtin_prefetch(at + off, 1);
#endif
  }
}

// A record's lines, its reference counts (just before it) included.
inline void FetchRecord(const ChunkPayloadData* c) {
  FetchLines(reinterpret_cast<const char*>(c) - 16, sizeof(ChunkPayloadData) + 16);
}

// The pool's free lists. Taking and returning have a lock each, so a maker and a dropper on two
// threads do not meet on one lock but when the maker's list runs dry and takes the returned
// ones in one swap. Records point at the shelf without counting references (a count shared by
// every record would bounce between the threads on each one): the shelf counts the records
// made and dropped, and the last of the pool and its records deletes it.
struct ChunkPool::Shelf {
  explicit Shelf(size_t keep) : keep(keep) {}
  ~Shelf();
  void* Take(size_t size);
  // Up to n blocks of size into out, counted as made; none when size is not the kept one.
  void TakeMany(size_t size, size_t n, std::vector<void*>& out);
  void Give(void* p, size_t size);
  // The pool goes; true when no record is out, so the caller deletes the shelf.
  bool Close();

  const size_t keep;
  // The one size the shelf keeps (the shared pointer's block); set by the first take.
  std::atomic<size_t> block{0};
  // The taking side and the returning side on cache lines of their own.
  alignas(64) std::mutex take_mu;
  std::vector<void*> takeable;  // guarded by take_mu
  size_t made = 0;              // guarded by take_mu
  alignas(64) std::mutex give_mu;
  std::vector<void*> returned;  // guarded by give_mu
  size_t dropped = 0;           // guarded by give_mu
  bool closed = false;          // guarded by give_mu
  size_t final_made = 0;        // guarded by give_mu; made, once closed
};

}  // namespace vantrel::sctp
