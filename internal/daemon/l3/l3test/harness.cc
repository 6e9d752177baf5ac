#include "internal/daemon/l3/l3test/harness.h"

#include <array>
#include <cstring>

namespace vantrel::l3test {

namespace net = base::net;

FlowConn::FlowConn(SendFunc send, base::Clock& clock) : send_(std::move(send)), clock_(clock) {}

FlowConn::~FlowConn() {
  if (timer_) timer_->Stop();
}

bool FlowConn::Push(std::vector<uint8_t> datagram) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(datagram));
  }
  changed_.notify_all();
  return true;
}

size_t FlowConn::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

base::Error FlowConn::Close() {
  std::shared_ptr<base::Timer> timer;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  changed_.notify_all();
  return {};
}

base::Error FlowConn::SetReadDeadline(base::Time t) {
  std::shared_ptr<base::Timer> old;
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    old = std::move(timer_);
    generation = ++generation_;
    expired_ = !t.IsZero() && clock_.Until(t) <= base::Duration::zero();
  }
  if (old) old->Stop();
  if (t.IsZero() || clock_.Until(t) <= base::Duration::zero()) {
    changed_.notify_all();
    return {};
  }
  std::weak_ptr<FlowConn> weak = weak_from_this();
  auto timer = clock_.AfterFunc(clock_.Until(t), [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      if (self->generation_ != generation) return;
      self->expired_ = true;
    }
    self->changed_.notify_all();
  });
  std::lock_guard lk(mu_);
  if (generation_ == generation && !closed_) {
    timer_ = std::move(timer);
  } else {
    timer->Stop();
  }
  return {};
}

base::Result<size_t> FlowConn::DoRead(std::span<uint8_t> p) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return !queue_.empty() || closed_ || expired_; });
  if (closed_) return base::Fail(net::kErrClosed);
  if (queue_.empty()) return base::Fail(net::kErrDeadlineExceeded);
  std::vector<uint8_t> d = std::move(queue_.front());
  queue_.pop_front();
  if (d.size() > p.size()) return base::Fail(net::kErrTruncated);
  std::memcpy(p.data(), d.data(), d.size());
  return d.size();
}

base::Result<std::unique_ptr<UDPHarness>> UDPHarness::Start(l3::Resolver r, base::Clock& clock) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return base::Fail(pc.error());
  return std::make_unique<UDPHarness>(std::move(*pc), std::move(r), clock);
}

UDPHarness::UDPHarness(std::shared_ptr<net::PacketConn> pc, l3::Resolver r, base::Clock& clock)
    : pc_(std::move(pc)),
      resolver_(std::move(r)),
      clock_(clock),
      ctx_(base::WithCancel(base::Background())) {
  if (auto ap = pc_->LocalAddr().IPPort()) port_ = ap->Port();
  (void)pc_->SetReadBuffer(4 << 20);
  (void)pc_->SetWriteBuffer(4 << 20);
  reader_ = base::Go("dns harness read", [this] { ReadLoop(); });
}

UDPHarness::~UDPHarness() {
  ctx_.second();
  (void)pc_->Close();
  reader_.Join();
  std::vector<std::shared_ptr<FlowConn>> flows;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [from, flow] : flows_) flows.push_back(flow);
  }
  for (auto& flow : flows) (void)flow->Close();
  serving_.Wait();
}

void UDPHarness::ReadLoop() {
  constexpr size_t kBatch = 32;
  std::vector<std::array<uint8_t, 65536>> bufs(kBatch);
  std::array<net::PacketConn::Message, kBatch> msgs;
  while (true) {
    for (size_t i = 0; i < kBatch; ++i) {
      msgs[i] = net::PacketConn::Message();
      msgs[i].buf = bufs[i];
    }
    auto n = pc_->ReadBatch(msgs);
    if (!n) {
      if (base::Is(n.error(), net::kErrClosed)) return;
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      const auto& m = msgs[i];
      received_.fetch_add(1);
      std::vector<uint8_t> datagram(m.buf.begin(), m.buf.begin() + m.n);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      auto& flow = flows_[m.addr];
      if (!flow) {
        const net::AddrPort to = m.addr;
        flow = std::make_shared<FlowConn>(
            [pc = pc_, to](std::span<const uint8_t> p) { return pc->WriteTo(p, to); }, clock_);
        serving_.Add(1);
        base::Go("dns harness flow", [this, to, f = flow] { Serve(to, f); });
      }
      flow->Push(std::move(datagram));
    }
  }
}

void UDPHarness::Serve(const net::AddrPort& from, const std::shared_ptr<FlowConn>& flow) {
  while (true) {
    dropped_.fetch_add(l3::Exchange(ctx_.first, flow, resolver_, clock_));
    // A datagram that came as the exchange ended starts the next one, as it would on the stack.
    std::lock_guard lk(mu_);
    if (stopping_ || flow->Queued() == 0) {
      if (auto it = flows_.find(from); it != flows_.end() && it->second == flow) flows_.erase(it);
      break;
    }
  }
  (void)flow->Close();
  serving_.Done();
}

}  // namespace vantrel::l3test
