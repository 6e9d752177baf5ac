// Receive buffers of an association's read path. Each datagram is copied into a slab shared
// with the datagrams read before it; its decoded chunks are views into the slab (Bytes), and the
// slab goes back to a free list when the last view goes, on whichever thread drops it. So the
// read path allocates no buffer per datagram, and the reader's thread frees none.
//
// MessageSlabs does the same for the messages that streams send: each is copied once into a
// slab that its chunks view until they are acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "rtc/sctp/bytes.h"

namespace vantrel::sctp {

class ReceiveSlabs {
 public:
  static constexpr size_t kSlabSize = 32 * 1024;
  // Free slabs kept for reuse (a quarter megabyte an idle association holds); more are freed.
  static constexpr size_t kKeep = 8;

  // max_live bounds the slabs out at once (in use or held by chunks not yet read); past it each
  // datagram gets a buffer of its own size, so a peer whose chunks stay unread pins no more
  // than that many slabs (4 MiB).
  explicit ReceiveSlabs(size_t max_live = 128, size_t slab_size = kSlabSize, size_t keep = kKeep);

  // A view of a copy of p. Not thread-safe: one read path calls it; the views may go anywhere.
  Bytes Copy(std::span<const uint8_t> p);
  // A view of n bytes for the caller to fill through the pointer before handing the view on.
  std::pair<Bytes, uint8_t*> Reserve(size_t n);

  // Slabs out (in use or held) and slabs waiting on the free list.
  size_t Live() const;
  size_t Free() const;

 private:
  // A slab's bytes are never zeroed: every view covers bytes written before it was handed out.
  struct Shelf {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<uint8_t[]>> free;
    size_t live = 0;
    size_t max_live = 0;
    size_t keep = 0;
  };
  std::shared_ptr<uint8_t> Take();

  std::shared_ptr<Shelf> shelf_;
  std::shared_ptr<uint8_t> cur_;
  size_t used_ = 0;
  size_t slab_size_;
};

// Slabs for the messages an association's streams send: a message is copied in once, under a
// short lock only to claim its room, and its chunks view it. Thread-safe.
class MessageSlabs {
 public:
  // 128 KiB slabs, two kept free, at most 64 out (8 MiB of unacknowledged messages); past that,
  // or for a message larger than a slab, a buffer of its own.
  static constexpr size_t kSlabSize = 128 * 1024;
  MessageSlabs() : slabs_(64, kSlabSize, 2) {}
  Bytes Copy(std::span<const uint8_t> msg);
  size_t Live() const { return slabs_.Live(); }

 private:
  std::mutex mu_;
  ReceiveSlabs slabs_;  // guarded by mu_
};

}  // namespace vantrel::sctp
