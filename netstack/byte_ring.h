// The bytes of a connection's send or receive buffer: a window of stream offsets held in chunks
// that come from a pool as bytes arrive and go back as the front is consumed, so an idle
// connection holds no chunk at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::netstack {

// Fixed-size chunks on a free list. Not thread-safe: one stack core owns it.
//
// A chunk counts its holders: the ring it sits in, and each loan of its bytes to a thread that
// reads them in place (ByteRing::Lend). Put drops one hold and the chunk goes back to
// the list only with the last, so a ring cleared under a loan (its connection reset) leaves the
// borrower's bytes where they are until it gives them back.
class ChunkPool {
 public:
  static constexpr size_t kChunk = 4096;
  explicit ChunkPool(size_t max_free) : max_free_(max_free) {}
  ~ChunkPool();  // every loan must have been given back
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  uint8_t* Get();  // held once
  void Hold(uint8_t* c) { Holds(c)++; }
  void Put(uint8_t* c);
  size_t InUse() const { return in_use_; }
  size_t Free() const { return free_.size(); }

 private:
  // The count lives in a header before the chunk's bytes, a cache line of its own.
  static constexpr size_t kHeader = 64;
  static uint32_t& Holds(uint8_t* c) { return *reinterpret_cast<uint32_t*>(c - kHeader); }

  size_t max_free_;
  std::vector<uint8_t*> free_;
  size_t in_use_ = 0;
};

// Bytes of a ring lent out in place: the runs in stream order, and the chunks they sit in,
// each held once for the loan until ByteRing::GiveBack.
struct RingLoan {
  std::vector<std::span<uint8_t>> runs;
  std::vector<uint8_t*> chunks;
  size_t bytes = 0;
  uint32_t clears = 0;  // the ring's Clears() when it was lent
};

// Bytes at offsets [0, end) from the ring's front, of which any may be unwritten (out-of-order
// data lands past holes). Chunks are allocated when a byte is first written into them and
// returned when Consume moves the front past them.
class ByteRing {
 public:
  ByteRing() = default;
  ~ByteRing();  // chunks must have been given back with Clear
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  void Write(ChunkPool& pool, size_t off, std::span<const uint8_t> in);
  // Copies out bytes at [off, off + out.size()); they must have been written.
  void Read(size_t off, std::span<uint8_t> out) const;
  // The longest contiguous run of bytes starting at `off` inside one chunk (for a reader that
  // takes them without a copy); at most `n`.
  std::span<const uint8_t> Peek(size_t off, size_t n) const;
  // Lends [off, off + n), which must have been written, in place: each of its chunks is held
  // for the loan, so that neither Consume nor Clear frees one under the borrower. The loan's
  // runs are the bytes' places in order, one per chunk. The caller must keep the ring's own
  // users off those bytes until the loan is given back.
  void Lend(ChunkPool& pool, size_t off, size_t n, RingLoan& loan);
  // Drops the loan's holds (the ring may have let go of those chunks meanwhile) and empties it.
  static void GiveBack(ChunkPool& pool, RingLoan& loan);
  // Drops the first n bytes; chunks passed go back to the pool.
  void Consume(ChunkPool& pool, size_t n);
  void Clear(ChunkPool& pool);
  size_t Chunks() const { return count_; }
  // Counts the Clears: a loan made before the last one is of bytes the ring no longer has.
  uint32_t Clears() const { return clears_; }

 private:
  uint8_t*& Slot(size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }
  void Grow(size_t need);

  uint8_t** slots_ = nullptr;  // a ring of cap_ chunk pointers, null where nothing was written
  uint32_t cap_ = 0;           // a power of two
  uint32_t head_ = 0;          // slot of the chunk holding offset 0
  uint32_t count_ = 0;         // slots in use from head_ (the last one written, +1)
  uint32_t front_ = 0;         // offset 0's place inside the first chunk
  uint32_t clears_ = 0;
};

}  // namespace vantrel::netstack
