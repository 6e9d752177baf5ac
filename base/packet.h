// Pooled packet buffers for the packet path: blocks with headroom for headers that a protocol
// layer prepends, kept on a free list so that steady traffic allocates nothing per packet, and
// the allocator tuning every executable applies at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vantrel::base {

// Sets glibc's trim and mmap thresholds so that freed buffers stay in the process: on these
// machines one madvise or munmap costs about 100 µs, which a packet path that gives memory back
// per packet pays on every packet. Every executable calls it first thing in main.
void TuneAllocator();

class PacketPool;

// A packet's bytes inside a pooled block: [headroom | bytes | tailroom]. Move-only; the block goes
// back to its pool when the buffer is destroyed. An empty buffer (default-made or moved from)
// holds no block.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&& other) noexcept { *this = std::move(other); }
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() { Release(); }

  explicit operator bool() const { return block_ != nullptr; }

  uint8_t* data() { return block_ + off_; }
  const uint8_t* data() const { return block_ + off_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<uint8_t> bytes() { return {data(), len_}; }
  std::span<const uint8_t> bytes() const { return {data(), len_}; }
  size_t headroom() const { return off_; }
  size_t tailroom() const { return cap_ - off_ - len_; }

  // Everything from the start of the bytes to the end of the block: where a read lands before
  // SetSize says how much it filled.
  std::span<uint8_t> Space() { return {data(), cap_ - off_}; }
  // The bytes become the first n of Space(). Aborts past the block's end.
  void SetSize(size_t n);
  // Grows the bytes at the front by n, into the headroom, and returns the n new bytes (for a
  // header). Aborts when the headroom is short: the pool was made with too little.
  std::span<uint8_t> Prepend(size_t n);
  // Grows the bytes at the back by n and returns the n new bytes. Aborts past the block's end.
  std::span<uint8_t> Append(size_t n);
  // Drops n bytes from the front (a header read) or keeps only the first n.
  void TrimFront(size_t n);
  void Truncate(size_t n);
  // Empties the bytes and puts the start back `headroom` bytes into the block.
  void Reset(size_t headroom);

 private:
  friend class PacketPool;

  void Release();

  std::shared_ptr<PacketPool> pool_;
  uint8_t* block_ = nullptr;
  uint32_t cap_ = 0;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// Blocks of one size on a free list. Get takes a block from the list (allocating only when it is
// empty); a buffer's block returns to the list when the buffer dies, up to max_free blocks, past
// which blocks are freed. Safe from any thread.
class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  struct Key {
   private:
    friend class PacketPool;
    Key() = default;
  };

  // Blocks of block_size bytes whose buffers start with `headroom` bytes free in front.
  static std::shared_ptr<PacketPool> Make(size_t block_size, size_t headroom,
                                          size_t max_free = 4096);
  PacketPool(Key, size_t block_size, size_t headroom, size_t max_free);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // An empty buffer with the pool's headroom.
  PacketBuffer Get();
  // Fills every element of out with a fresh buffer, under one lock.
  void GetMany(std::span<PacketBuffer> out);

  size_t block_size() const { return block_size_; }
  size_t headroom() const { return headroom_; }
  // Blocks waiting on the free list, and blocks allocated since the pool was made: a steady
  // load keeps the second still.
  size_t FreeBlocks() const;
  size_t Allocations() const;

 private:
  friend class PacketBuffer;

  uint8_t* TakeLocked();
  void Put(uint8_t* block);

  const size_t block_size_;
  const size_t headroom_;
  const size_t max_free_;
  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;  // guarded by mu_
  size_t allocations_ = 0;      // guarded by mu_
};

}  // namespace vantrel::base
