// A queue of whole packets with a byte limit, a read deadline and close: what the agent's
// receive path, the active TCP connection and the transport multiplexer's endpoints hand packets
// through. Storage of packets read is kept for later ones, so a steady stream allocates nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace vantrel::ice {

using base::Error;
using base::Result;

VANTREL_SENTINEL(kErrShortBuffer, "short buffer");
VANTREL_SENTINEL(kErrBufferFull, "packetio.Buffer is full, discarding write");

class PacketBuffer {
 public:
  static constexpr size_t kDefaultLimit = 4 * 1024 * 1024;
  explicit PacketBuffer(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Copies one packet in: base::kErrClosedPipe once closed, kErrBufferFull past the limit.
  base::Result<size_t> Write(std::span<const uint8_t> p);
  // Copies a batch in under one lock hold and wakes the reader once. Packets past the limit are
  // dropped (the rest still go in while room lasts); returns how many went in, or
  // base::kErrClosedPipe once closed.
  base::Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> pkts);
  // Takes the next packet, waiting for one: base::kEOF once closed and drained, the deadline
  // error when it passes. A packet longer than p leaves its first part in p and the rest is
  // lost: with `truncated` given it is set and the length copied returned, without it the read
  // fails with kErrShortBuffer.
  base::Result<size_t> Read(std::span<uint8_t> p, bool* truncated = nullptr);
  // Waits as Read does, then takes as many queued packets as msgs has room for, each into its
  // message's buf (n set; a packet longer than buf sets truncated and keeps its start only).
  base::Result<size_t> ReadBatch(std::span<base::net::PacketConn::Message> msgs);
  // Every queued packet at once, without waiting (a reader that is about to be handed packets
  // directly takes what was queued before).
  std::deque<std::vector<uint8_t>> TakeAll();
  // A zero time means none; a time in the past fails waiting and later reads at once.
  void SetReadDeadline(base::Time t);
  void Close();

 private:
  // Waits until a packet is queued; the error to return otherwise. Caller holds mu_.
  base::Error WaitLocked(std::unique_lock<std::mutex>& lk);
  // Takes the front packet's storage back for reuse. Caller holds mu_.
  void RecycleLocked(std::vector<uint8_t> v);
  void PushLocked(std::span<const uint8_t> p);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;  // guarded by mu_
  std::vector<std::vector<uint8_t>> spare_;   // guarded by mu_: storage to reuse
  size_t bytes_ = 0;
  bool closed_ = false;
  base::Time deadline_{};
  uint64_t deadline_gen_ = 0;
  const size_t limit_;
};

}  // namespace vantrel::ice
