#include "base/format.h"
#include "rtc/ice/packet_buffer.h"

#include <cstring>

#include "base/clock.h"
#include "base/io.h"
#include "base/net/conn.h"

namespace vantrel::ice {

base::Result<size_t> PacketBuffer::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::kErrClosedPipe);
  if (bytes_ + p.size() > limit_) return base::Fail(kErrBufferFull);
  std::vector<uint8_t> v;
  if (!spare_.empty()) {
    v = std::move(spare_.back());
    spare_.pop_back();
  }
  v.assign(p.begin(), p.end());
  bytes_ += p.size();
  packets_.push_back(std::move(v));
  cv_.notify_one();
  return p.size();
}

base::Result<size_t> PacketBuffer::Read(std::span<uint8_t> p) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!packets_.empty()) {
      std::vector<uint8_t> v = std::move(packets_.front());
      packets_.pop_front();
      bytes_ -= v.size();
      const size_t n = v.size();
      const bool fits = n <= p.size();
      if (fits && n > 0) std::memcpy(p.data(), v.data(), n);
      if (spare_.size() < 64) spare_.push_back(std::move(v));
      if (!fits) return base::Fail(kErrShortBuffer);
      return n;
    }
    if (closed_) return base::Fail(base::kEOF);
    if (deadline_ == base::Time{}) {
      cv_.wait(lk);
      continue;
    }
    const auto left = deadline_ - base::RealClock().Now();
    if (left <= base::Duration::zero()) return base::Fail(base::net::kErrDeadlineExceeded);
    const uint64_t gen = deadline_gen_;
    cv_.wait_for(lk, left, [&] { return !packets_.empty() || closed_ || gen != deadline_gen_; });
  }
}

void PacketBuffer::SetReadDeadline(base::Time t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  ++deadline_gen_;
  cv_.notify_all();
}

void PacketBuffer::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace vantrel::ice
