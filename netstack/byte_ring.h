// The bytes of a connection's send or receive buffer: a window of stream offsets held in chunks
// that come from a pool as bytes arrive and go back as the front is consumed, so an idle
// connection holds no chunk at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/packet.h"

namespace vantrel::netstack {

// The holder count of a chunk, or of a received packet whose bytes a ring took in place
// (ChunkPool::Adopt): the ring's slots point at its bytes, and it goes once the last is let go.
struct ChunkHead {
  uint32_t holds = 0;
  bool adopted = false;
};

// Fixed-size chunks on a free list. Not thread-safe: one stack core owns it.
//
// A chunk counts its holders: the ring it sits in, and each loan of its bytes to a thread that
// reads them in place (ByteRing::Lend). Put drops one hold and the chunk goes back to
// the list only with the last, so a ring cleared under a loan (its connection reset) leaves the
// borrower's bytes where they are until it gives them back.
//
// A received packet can stand in for chunks (Adopt): a ring that takes a long segment's bytes in
// place points its slots into the packet's block instead of copying them, each slot holding the
// packet once, and the block goes back to its own pool with the last hold.
class ChunkPool {
 public:
  static constexpr size_t kChunk = 4096;
  explicit ChunkPool(size_t max_free) : max_free_(max_free) {}
  ~ChunkPool();  // every loan must have been given back
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  uint8_t* Get();  // held once
  // The count of a chunk Get gave.
  static ChunkHead* HeadOf(uint8_t* c) { return reinterpret_cast<ChunkHead*>(c - kHeader); }
  // Takes the packet over, held once (by the caller, who puts that hold when done with it).
  ChunkHead* Adopt(base::PacketBuffer pkt);
  void Hold(ChunkHead* h) { h->holds++; }
  void Put(ChunkHead* h);
  void Put(uint8_t* c) { Put(HeadOf(c)); }
  // Chunks, and packets adopted, that something still holds.
  size_t InUse() const { return in_use_; }
  size_t Free() const { return free_.size(); }

 private:
  // The count lives in a header before the chunk's bytes, a cache line of its own.
  static constexpr size_t kHeader = 64;

  size_t max_free_;
  std::vector<uint8_t*> free_;
  size_t in_use_ = 0;
};

// Bytes of a ring lent out in place: the runs in stream order, and the chunks they sit in,
// each held once for the loan until ByteRing::GiveBack.
struct RingLoan {
  std::vector<std::span<uint8_t>> runs;
  std::vector<ChunkHead*> chunks;
  size_t bytes = 0;
  uint32_t clears = 0;  // the ring's Clears() when it was lent
};

// Where bytes written into a ring sit, when the ring may take them in place instead of copying:
// inside a packet adopted for it (ChunkPool::Adopt), whose block ends at `end`.
struct RingSource {
  ChunkHead* head = nullptr;
  const uint8_t* end = nullptr;
};

// Bytes at offsets [0, end) from the ring's front, of which any may be unwritten (out-of-order
// data lands past holes). Each slot is the place of kChunk offsets: a chunk, allocated when a
// byte is first written into it, or a stretch of an adopted packet's block (one that Write was
// allowed to take in place). Slots go back when Consume moves the front past them.
class ByteRing {
 public:
  ByteRing() = default;
  ~ByteRing();  // chunks must have been given back with Clear
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Copies `in` into the ring at `off`. With `src`, where `in` lies in an adopted packet's
  // block, a slot not yet written that `in` covers from its start is taken in place instead:
  // its place becomes the bytes of `in` there and the kChunk bytes after them in the block,
  // which must all lie before src->end (later bytes of the slot are written into that block).
  // The bytes taken in place.
  size_t Write(ChunkPool& pool, size_t off, std::span<const uint8_t> in,
               const RingSource* src = nullptr);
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
  struct Place {
    uint8_t* data;  // offset kChunk * i's byte; null where nothing was written
    ChunkHead* head;
  };
  Place& Slot(size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }
  void Grow(size_t need);

  Place* slots_ = nullptr;     // a ring of cap_ places
  uint32_t cap_ = 0;           // a power of two
  uint32_t head_ = 0;          // slot of the chunk holding offset 0
  uint32_t count_ = 0;         // slots in use from head_ (the last one written, +1)
  uint32_t front_ = 0;         // offset 0's place inside the first chunk
  uint32_t clears_ = 0;
};

}  // namespace vantrel::netstack
