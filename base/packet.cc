#include "base/packet.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace vantrel::base {
namespace {

// Freed memory below this at the top of the heap stays with the process.
constexpr int kTrimThreshold = 256 << 20;
// Blocks up to this size come from the heap, so freeing one never unmaps it.
constexpr int kMmapThreshold = 8 << 20;
constexpr size_t kBlockAlign = 64;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fatal: packet buffer: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void TuneAllocator() {
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    block_ = std::exchange(other.block_, nullptr);
    cap_ = std::exchange(other.cap_, 0);
    off_ = std::exchange(other.off_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

void PacketBuffer::Release() {
  if (block_ != nullptr) pool_->Put(block_);
  block_ = nullptr;
  pool_.reset();
  cap_ = off_ = len_ = 0;
}

void PacketBuffer::SetSize(size_t n) {
  if (n > cap_ - off_) Die("size past the end of the block");
  len_ = static_cast<uint32_t>(n);
}

std::span<uint8_t> PacketBuffer::Prepend(size_t n) {
  if (n > off_) Die("prepend past the headroom");
  off_ -= static_cast<uint32_t>(n);
  len_ += static_cast<uint32_t>(n);
  return {data(), n};
}

std::span<uint8_t> PacketBuffer::Append(size_t n) {
  if (n > tailroom()) Die("append past the end of the block");
  const size_t at = len_;
  len_ += static_cast<uint32_t>(n);
  return {data() + at, n};
}

void PacketBuffer::TrimFront(size_t n) {
  if (n > len_) Die("trim past the end of the bytes");
  off_ += static_cast<uint32_t>(n);
  len_ -= static_cast<uint32_t>(n);
}

void PacketBuffer::Truncate(size_t n) {
  if (n < len_) len_ = static_cast<uint32_t>(n);
}

void PacketBuffer::Reset(size_t headroom) {
  if (headroom > cap_) Die("headroom past the end of the block");
  off_ = static_cast<uint32_t>(headroom);
  len_ = 0;
}

std::shared_ptr<PacketPool> PacketPool::Make(size_t block_size, size_t headroom,
                                             size_t max_free) {
  if (block_size == 0 || block_size > std::numeric_limits<uint32_t>::max() / 2 ||
      headroom > block_size) {
    Die("bad pool geometry");
  }
  return std::make_shared<PacketPool>(Key(), block_size, headroom, max_free);
}

PacketPool::PacketPool(Key, size_t block_size, size_t headroom, size_t max_free)
    : block_size_(block_size), headroom_(headroom), max_free_(max_free) {}

PacketPool::~PacketPool() {
  for (uint8_t* block : free_) ::operator delete(block, std::align_val_t(kBlockAlign));
}

uint8_t* PacketPool::TakeLocked() {
  if (!free_.empty()) {
    uint8_t* block = free_.back();
    free_.pop_back();
    return block;
  }
  ++allocations_;
  return static_cast<uint8_t*>(::operator new(block_size_, std::align_val_t(kBlockAlign)));
}

PacketBuffer PacketPool::Get() {
  PacketBuffer b;
  {
    std::lock_guard lk(mu_);
    b.block_ = TakeLocked();
  }
  b.pool_ = shared_from_this();
  b.cap_ = static_cast<uint32_t>(block_size_);
  b.off_ = static_cast<uint32_t>(headroom_);
  return b;
}

void PacketPool::GetMany(std::span<PacketBuffer> out) {
  for (PacketBuffer& b : out) b.Release();
  {
    std::lock_guard lk(mu_);
    for (PacketBuffer& b : out) b.block_ = TakeLocked();
  }
  const std::shared_ptr<PacketPool> self = shared_from_this();
  for (PacketBuffer& b : out) {
    b.pool_ = self;
    b.cap_ = static_cast<uint32_t>(block_size_);
    b.off_ = static_cast<uint32_t>(headroom_);
  }
}

void PacketPool::Put(uint8_t* block) {
  {
    std::lock_guard lk(mu_);
    if (free_.size() < max_free_) {
      free_.push_back(block);
      return;
    }
  }
  ::operator delete(block, std::align_val_t(kBlockAlign));
}

size_t PacketPool::FreeBlocks() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

size_t PacketPool::Allocations() const {
  std::lock_guard lk(mu_);
  return allocations_;
}

}  // namespace vantrel::base
