#include "internal/daemon/registry/registrytest/fake_peer.h"

#include <utility>

#include "base/context.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/verify/verify.h"

namespace vantrel::registrytest {

std::shared_ptr<FakePeer> FakePeer::New(std::shared_ptr<proxytest::TwinConn> side,
                                        base::Clock& clock) {
  auto p = std::make_shared<FakePeer>(std::move(side), clock);
  std::weak_ptr<FakePeer> weak = p;
  p->side_->OnDataChannel([weak](std::shared_ptr<proxy::DataChannel> dc) {
    if (auto self = weak.lock()) self->arrived(std::move(dc));
  });
  return p;
}

FakePeer::FakePeer(std::shared_ptr<proxytest::TwinConn> side, base::Clock& clock)
    : side_(std::move(side)), clock_(clock) {}

void FakePeer::setPrimary(const std::shared_ptr<proxy::DataChannel>& dc) {
  {
    std::lock_guard lk(mu_);
    primary_ = dc;
  }
  auto opened = opened_;
  dc->OnOpen([opened] { opened->Raise(); });
}

void FakePeer::arrived(std::shared_ptr<proxy::DataChannel> dc) {
  std::function<void(std::shared_ptr<proxy::DataChannel>)> fwd;
  {
    std::unique_lock lk(mu_);
    if (!primary_ && !proxy::IsForwardLabel(dc->Label())) {
      lk.unlock();
      setPrimary(dc);
      return;
    }
    if (!forward_) {
      held_.push_back(std::move(dc));
      return;
    }
    fwd = forward_;
  }
  fwd(std::move(dc));
}

base::Error FakePeer::OpenPrimary(const std::string& label, uint16_t id) {
  proxy::DataChannelInit init;
  init.id = id;
  auto dc = side_->CreateDataChannel(label, init);
  if (!dc) return dc.error();
  setPrimary(*dc);
  return {};
}

base::Result<std::shared_ptr<const base::Signal>> FakePeer::Offer(const std::string& label) {
  if (on_offer) return on_offer(*this, label);
  if (base::Error err = OpenPrimary(label, 1)) return base::Fail(err);
  return std::shared_ptr<const base::Signal>(opened_);
}

base::Error FakePeer::Handle(const protocol::Envelope& e) {
  if (on_handle) return on_handle(*this, e);
  return {};
}

base::Error FakePeer::VerifyPeer() {
  std::lock_guard lk(mu_);
  return verify_;
}

void FakePeer::SetVerify(base::Error err) {
  std::lock_guard lk(mu_);
  verify_ = std::move(err);
}

void FakePeer::OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) {
  std::vector<std::shared_ptr<proxy::DataChannel>> held;
  {
    std::lock_guard lk(mu_);
    forward_ = h;
    held.swap(held_);
  }
  for (auto& dc : held) h(std::move(dc));
}

void FakePeer::WatchRoute(std::shared_ptr<registry::RouteWatcher> w) {
  {
    std::lock_guard lk(mu_);
    watcher_ = w;
  }
  side_->WatchRoute([w] { w->RouteLost(); });
}

void FakePeer::RepairPathNow(const std::string& reason) {
  std::lock_guard lk(mu_);
  repairs_.push_back(reason.empty() ? "this machine moved" : reason);
}

std::vector<std::string> FakePeer::Repairs() const {
  std::lock_guard lk(mu_);
  return repairs_;
}

std::pair<registry::Outcome, base::Error> FakePeer::BuildRoute(
    const base::Context& ctx, std::function<base::Error(const base::Context&)> step) {
  if (on_build_route) return on_build_route(ctx, step);
  base::Error err = step(ctx);
  if (!err) return {registry::Outcome::RouteRestored, {}};
  if (base::Is(err, verify::ErrMismatch)) return {registry::Outcome::FingerprintMismatch, err};
  if (base::Is(err, registry::ErrPeerFull)) return {registry::Outcome::TooManyConnections, err};
  if (base::Is(err, base::kDeadlineExceeded)) return {registry::Outcome::OutOfTime, err};
  if (base::Is(err, base::kCanceled)) return {registry::Outcome::Abandoned, err};
  return {registry::Outcome::RouteUnrecoverable, err};
}

void FakePeer::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  ++closes_;
  const base::Duration d = close_delay.load();
  if (d > base::Duration::zero()) {
    auto t = clock_.NewTimer(d);
    t->C()->Recv();
  }
  closed_->Raise();
  side_->Close();
  torn_down_->Raise();
}

void FakePeer::Die() { closed_->Raise(); }

bool FakePeer::DropDiverted() {
  if (!ever_connected_) return false;
  diverted_ = true;
  Close();
  return true;
}

std::vector<base::net::IP> FakePeer::Reflexives() const {
  std::lock_guard lk(mu_);
  return reflexives_;
}

void FakePeer::SetReflexives(std::vector<base::net::IP> ips) {
  std::lock_guard lk(mu_);
  reflexives_ = std::move(ips);
}

std::pair<std::string, std::string> FakePeer::States() const {
  if (closed_->Raised()) return {"closed", "closed"};
  if (ever_connected_) return {"connected", "connected"};
  return {"checking", "connecting"};
}

std::shared_ptr<proxy::DataChannel> FakePeer::Primary() const {
  std::lock_guard lk(mu_);
  return primary_;
}

}  // namespace vantrel::registrytest
