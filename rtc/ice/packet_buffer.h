// A queue of whole packets with a byte limit, a read deadline and close: what the agent's
// receive path and the active TCP connection hand packets through.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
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
  // Takes the next packet, waiting for one: kErrShortBuffer (the packet is dropped) when it
  // does not fit, base::kEOF once closed and drained, the deadline error when it passes.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // A zero time means none; a time in the past fails waiting and later reads at once.
  void SetReadDeadline(base::Time t);
  void Close();

 private:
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
