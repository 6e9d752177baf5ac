#include "rtc/ice/packet_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace vantrel::ice {

void PacketBuffer::PushLocked(std::span<const uint8_t> p) {
  std::vector<uint8_t> v;
  if (!spare_.empty()) {
    v = std::move(spare_.back());
    spare_.pop_back();
  }
  v.assign(p.begin(), p.end());
  bytes_ += p.size();
  packets_.push_back(std::move(v));
}

void PacketBuffer::RecycleLocked(std::vector<uint8_t> v) {
  bytes_ -= v.size();
  if (spare_.size() < 64) spare_.push_back(std::move(v));
}

base::Result<size_t> PacketBuffer::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::kErrClosedPipe);
  if (bytes_ + p.size() > limit_) return base::Fail(kErrBufferFull);
  PushLocked(p);
  cv_.notify_one();
  return p.size();
}

base::Result<size_t> PacketBuffer::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::kErrClosedPipe);
  size_t in = 0;
  for (const auto& p : pkts) {
    if (bytes_ + p.size() > limit_) continue;
    PushLocked(p);
    ++in;
  }
  if (in > 0) cv_.notify_one();
  return in;
}

base::Error PacketBuffer::WaitLocked(std::unique_lock<std::mutex>& lk) {
  while (packets_.empty()) {
    if (closed_) return base::kEOF;
    if (deadline_ == base::Time{}) {
      cv_.wait(lk);
      continue;
    }
    auto until = base::internal::SteadyDeadline(deadline_);
    if (std::chrono::steady_clock::now() >= until) return base::net::kErrDeadlineExceeded;
    const uint64_t gen = deadline_gen_;
    cv_.wait_until(lk, until, [&] { return !packets_.empty() || closed_ || gen != deadline_gen_; });
  }
  return {};
}

base::Result<size_t> PacketBuffer::Read(std::span<uint8_t> p, bool* truncated) {
  std::unique_lock lk(mu_);
  if (base::Error err = WaitLocked(lk)) return base::Fail(err);
  std::vector<uint8_t> v = std::move(packets_.front());
  packets_.pop_front();
  const size_t n = std::min(v.size(), p.size());
  const bool cut = n < v.size();
  if (n > 0) std::memcpy(p.data(), v.data(), n);
  RecycleLocked(std::move(v));
  if (truncated != nullptr) {
    *truncated = cut;
  } else if (cut) {
    return base::Fail(kErrShortBuffer);
  }
  return n;
}

base::Result<size_t> PacketBuffer::ReadBatch(std::span<base::net::PacketConn::Message> msgs) {
  if (msgs.empty()) return 0;
  std::unique_lock lk(mu_);
  if (base::Error err = WaitLocked(lk)) return base::Fail(err);
  size_t count = 0;
  while (count < msgs.size() && !packets_.empty()) {
    std::vector<uint8_t> v = std::move(packets_.front());
    packets_.pop_front();
    auto& m = msgs[count++];
    const size_t n = std::min(v.size(), m.buf.size());
    if (n > 0) std::memcpy(m.buf.data(), v.data(), n);
    m.n = n;
    m.truncated = n < v.size();
    m.segment_size = 0;
    RecycleLocked(std::move(v));
  }
  return count;
}

std::deque<std::vector<uint8_t>> PacketBuffer::TakeAll() {
  std::lock_guard lk(mu_);
  std::deque<std::vector<uint8_t>> all;
  all.swap(packets_);
  bytes_ = 0;
  return all;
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
