#include "internal/daemon/proxy/proxytest/memstream.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"

namespace vantrel::proxytest {

namespace internal {

struct Message {
  std::vector<uint8_t> data;
  bool text = false;
};

// Both directions of a pair; queue[i] holds what side i will read.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue[2];
  bool closed = false;
  std::shared_ptr<const std::function<void()>> notice[2];  // side i's reader's, run without mu
};

}  // namespace internal

MemStream::MemStream(std::shared_ptr<internal::Link> link, int side)
    : link_(std::move(link)), side_(side) {}

std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemPair() {
  auto link = std::make_shared<internal::Link>();
  return {std::make_shared<MemStream>(link, 0), std::make_shared<MemStream>(link, 1)};
}

uint64_t MemStream::BufferedAmount() {
  std::lock_guard lk(mu_);
  return buffered_;
}

base::Error MemStream::Close() {
  std::shared_ptr<const std::function<void()>> tell[2];
  {
    std::lock_guard lk(link_->mu);
    link_->closed = true;
    link_->cv.notify_all();
    tell[0] = link_->notice[0];
    tell[1] = link_->notice[1];
  }
  for (auto& n : tell) {
    if (n) (*n)();
  }
  return {};
}

bool MemStream::ReadReady() {
  std::lock_guard lk(link_->mu);
  return !link_->queue[side_].empty() || link_->closed;
}

bool MemStream::OnReadable(std::function<void()> fn) {
  auto n = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  bool now;
  {
    std::lock_guard lk(link_->mu);
    link_->notice[side_] = n;
    now = n && (!link_->queue[side_].empty() || link_->closed);
  }
  if (now) (*n)();
  return true;
}

bool MemStream::Closed() const {
  std::lock_guard lk(link_->mu);
  return link_->closed;
}

bool MemStream::Live() {
  if (Closed()) return false;
  std::lock_guard lk(mu_);
  return live_;
}

base::Result<MemStream::Message> MemStream::ReadDataChannel(std::span<uint8_t> p) {
  std::unique_lock lk(link_->mu);
  auto& q = link_->queue[side_];
  link_->cv.wait(lk, [&] { return !q.empty() || link_->closed; });
  if (q.empty()) return base::Fail(base::kEOF);
  internal::Message m = std::move(q.front());
  q.pop_front();
  if (m.data.size() > p.size()) return base::Fail(kErrShortBuffer);
  if (!m.data.empty()) std::memcpy(p.data(), m.data.data(), m.data.size());
  return Message{m.data.size(), m.text};
}

base::Result<size_t> MemStream::ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                                        std::span<Message> out) {
  const size_t most = std::min(bufs.size(), out.size());
  if (most == 0) return size_t{0};
  std::unique_lock lk(link_->mu);
  auto& q = link_->queue[side_];
  link_->cv.wait(lk, [&] { return !q.empty() || link_->closed; });
  if (q.empty()) return base::Fail(base::kEOF);
  size_t n = 0;
  while (n < most && !q.empty()) {
    internal::Message& m = q.front();
    if (m.data.size() > bufs[n].size()) {
      if (n > 0) break;
      q.pop_front();
      return base::Fail(kErrShortBuffer);
    }
    if (!m.data.empty()) std::memcpy(bufs[n].data(), m.data.data(), m.data.size());
    out[n++] = Message{m.data.size(), m.text};
    q.pop_front();
  }
  return n;
}

base::Result<size_t> MemStream::DoRead(std::span<uint8_t> p) {
  for (;;) {
    auto m = ReadDataChannel(p);
    if (!m) return base::Fail(m.error());
    if (m->n > 0) return m->n;  // an empty message carries nothing to a byte reader
  }
}

base::Result<size_t> MemStream::WriteDataChannel(std::span<const uint8_t> p, bool text) {
  {
    std::shared_ptr<const std::function<void()>> tell;
    {
      std::lock_guard lk(link_->mu);
      if (link_->closed) return base::Fail(base::kErrClosedPipe);
      link_->queue[1 - side_].push_back(
          internal::Message{std::vector<uint8_t>(p.begin(), p.end()), text});
      link_->cv.notify_all();
      tell = link_->notice[1 - side_];
    }
    if (tell) (*tell)();
  }
  std::lock_guard lk(mu_);
  ++written_;
  largest_ = std::max(largest_, p.size());
  return p.size();
}

base::Result<size_t> MemStream::Write(std::span<const uint8_t> p) {
  return WriteDataChannel(p, false);
}

bool MemStream::AskedFlow() {
  std::lock_guard lk(mu_);
  return asked_flow_;
}

bool MemStream::RouteDown() {
  std::lock_guard lk(mu_);
  return route_down_;
}

std::shared_ptr<const base::Signal> MemStream::RouteGone() { return route_gone_; }

base::Error MemStream::Unanswered(base::Duration after) {
  std::function<base::Error(base::Duration)> fn;
  {
    std::lock_guard lk(mu_);
    asked_.push_back(after);
    fn = unanswered_;
  }
  return fn ? fn(after) : base::Error();
}

void MemStream::SetBufferedAmount(uint64_t n) {
  std::lock_guard lk(mu_);
  buffered_ = n;
}

void MemStream::SetLive(bool live) {
  std::lock_guard lk(mu_);
  live_ = live;
}

void MemStream::SetAskedFlow(bool asked) {
  std::lock_guard lk(mu_);
  asked_flow_ = asked;
}

void MemStream::SetRouteDown(bool down) {
  std::lock_guard lk(mu_);
  route_down_ = down;
}

void MemStream::LoseRoute() { route_gone_->Raise(); }

void MemStream::SetUnanswered(std::function<base::Error(base::Duration)> fn) {
  std::lock_guard lk(mu_);
  unanswered_ = std::move(fn);
}

std::vector<base::Duration> MemStream::Asked() const {
  std::lock_guard lk(mu_);
  return asked_;
}

uint64_t MemStream::MessagesWritten() const {
  std::lock_guard lk(mu_);
  return written_;
}

size_t MemStream::LargestWritten() const {
  std::lock_guard lk(mu_);
  return largest_;
}

}  // namespace vantrel::proxytest
