// The UDP carrier: the "udp1:" channel of a tunnel, one per opening side, turned into datagrams
// and back. The channel is unordered and never retransmits; the carrier drops a datagram rather
// than queue it behind a congested association, as the open internet would lose it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/proxy/udpframe.h"

namespace vantrel::proxy {

// How much may wait beyond the association's in-flight window before a datagram is dropped: for
// flow datagrams, and for lane datagrams (flow kLaneFlow), which carry pictures and sound.
inline constexpr uint64_t kUDPHighWater = 16384;
inline constexpr uint64_t kLaneHighWater = 524288;

class UDPCarrier {
 public:
  struct Stats {
    uint64_t sent = 0;     // frames written to the channel
    uint64_t dropped = 0;  // datagrams the drop policy dropped
    uint64_t refused = 0;  // datagrams that could not be framed
  };

  // `ch` carries one frame per message. `window`, when given, is the tunnel's in-flight window in
  // bytes.
  UDPCarrier(std::shared_ptr<Stream> ch, std::function<uint64_t()> window);
  UDPCarrier(const UDPCarrier&) = delete;
  UDPCarrier& operator=(const UDPCarrier&) = delete;

  // Sends one datagram of the flow. A datagram the drop policy drops is a success.
  base::Error Send(uint32_t flow, const Target& target, std::span<const uint8_t> data);
  // Tells the far side that the flow is over. Never dropped.
  base::Error SendClose(uint32_t flow);
  // The next frame, into `frame`. Its data lies in the carrier's read buffer and is valid until
  // the next Read; one task reads a carrier. A malformed frame is an error matching both
  // ErrUDPBadFrame and the reason.
  base::Error Read(UDPFrame& frame);

  uint64_t BufferedAmount() { return ch_->BufferedAmount(); }
  base::Error Close() { return ch_->Close(); }
  Stats GetStats() const;

 private:
  const std::shared_ptr<Stream> ch_;
  const std::function<uint64_t()> window_;
  std::mutex mu_;  // makes each frame's encoding and write one step; guards buf_
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> read_buf_;  // only the reading task touches it
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};
};

// A carrier over the channel, with both buffers allocated at the largest frame and, unless one
// is given, no window.
std::shared_ptr<UDPCarrier> NewUDPCarrier(std::shared_ptr<Stream> ch,
                                          std::function<uint64_t()> window = nullptr);

}  // namespace vantrel::proxy
