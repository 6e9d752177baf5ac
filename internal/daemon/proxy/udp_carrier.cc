#include "internal/daemon/proxy/udp_carrier.h"

#include <limits>

#include "base/format.h"

namespace vantrel::proxy {

UDPCarrier::UDPCarrier(std::shared_ptr<Stream> ch, std::function<uint64_t()> window)
    : ch_(std::move(ch)), window_(std::move(window)), read_buf_(MaxUDPFrame) {
  buf_.reserve(MaxUDPFrame);
}

std::shared_ptr<UDPCarrier> NewUDPCarrier(std::shared_ptr<Stream> ch,
                                          std::function<uint64_t()> window) {
  return std::make_shared<UDPCarrier>(std::move(ch), std::move(window));
}

base::Error UDPCarrier::Send(uint32_t flow, const Target& target, std::span<const uint8_t> data) {
  std::lock_guard lk(mu_);
  const uint64_t limit = flow == kLaneFlow ? kLaneHighWater : kUDPHighWater;
  const uint64_t buffered = ch_->BufferedAmount();
  if (buffered > limit) {
    // Queue only while the backlog is within the limit beyond what the association has in
    // flight anyway; the window is asked only when it matters.
    const uint64_t in_flight = window_ ? window_() : 0;
    const uint64_t allowed = in_flight > std::numeric_limits<uint64_t>::max() - limit
                                 ? std::numeric_limits<uint64_t>::max()
                                 : in_flight + limit;
    if (!window_ || buffered > allowed) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  buf_.clear();
  if (base::Error err = AppendUDPDatagram(buf_, flow, target, data)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return base::Errorf("framing a datagram for %s: %w", target.String(), err);
  }
  if (auto w = ch_->Write(buf_); !w) {
    return base::Errorf("writing a datagram to the UDP channel: %w", w.error());
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

base::Error UDPCarrier::SendClose(uint32_t flow) {
  std::lock_guard lk(mu_);
  buf_.clear();
  AppendUDPClose(buf_, flow);
  if (auto w = ch_->Write(buf_); !w) {
    return base::Errorf("writing a close to the UDP channel: %w", w.error());
  }
  return {};
}

base::Error UDPCarrier::Read(UDPFrame& frame) {
  auto n = ch_->Read(read_buf_);
  if (!n) return n.error();
  if (base::Error err = ParseUDPFrameInto(std::span<const uint8_t>(read_buf_.data(), *n), frame)) {
    return base::Errorf("%w: %w", ErrUDPBadFrame, err);
  }
  return {};
}

UDPCarrier::Stats UDPCarrier::GetStats() const {
  return Stats{sent_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
               refused_.load(std::memory_order_relaxed)};
}

}  // namespace vantrel::proxy
