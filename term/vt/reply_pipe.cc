#include "term/vt/reply_pipe.h"

#include <algorithm>
#include <cstring>

namespace vantrel::vt {

base::Error ReplyPipe::DoWrite(std::span<const uint8_t> p) {
  std::lock_guard wl(write_mu_);
  std::unique_lock l(mu_);
  if (closed_) return base::kErrClosedPipe;
  if (p.empty()) return {};
  data_ = p.data();
  left_ = p.size();
  cv_.notify_all();
  cv_.wait(l, [&] { return left_ == 0 || closed_; });
  data_ = nullptr;
  if (left_ > 0) {
    left_ = 0;
    return base::kErrClosedPipe;
  }
  return {};
}

base::Result<size_t> ReplyPipe::Read(std::span<uint8_t> p) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return left_ > 0 || closed_; });
  if (closed_) return base::Fail(base::kEOF);
  if (p.empty()) return 0;
  const size_t n = std::min(p.size(), left_);
  std::memcpy(p.data(), data_, n);
  data_ += n;
  left_ -= n;
  if (left_ == 0) cv_.notify_all();
  return n;
}

void ReplyPipe::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

bool ReplyPipe::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

}  // namespace vantrel::vt
