#include "internal/daemon/proxy/lanes.h"

#include "base/format.h"
#include "base/random.h"

namespace vantrel::proxy {

std::string NewLaneToken() { return base::RandomHex(kLaneTokenBytes); }

std::optional<std::string> LaneToken(const Target& target) {
  std::string_view host = target.host;
  if (!host.starts_with(kLaneHostPrefix)) return std::nullopt;
  host.remove_prefix(kLaneHostPrefix.size());
  if (!ValidLaneToken(host)) return std::nullopt;
  return std::string(host);
}

std::shared_ptr<Lanes> NewLanes() { return std::make_shared<Lanes>(); }

Lanes::InLane Lanes::OpenIn() {
  InLane lane{NewLaneToken(), std::make_shared<LaneQueue>(kLaneInQueue), nullptr};
  {
    std::lock_guard lk(mu_);
    in_[lane.token] = lane.queue;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  lane.close = [weak = weak_from_this(), token = lane.token, done] {
    if (done->exchange(true)) return;
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->in_.erase(token);
    }
  };
  return lane;
}

void Lanes::DeliverIn(std::string_view token, std::span<const uint8_t> datagram) {
  std::shared_ptr<LaneQueue> queue;
  {
    std::lock_guard lk(mu_);
    if (auto it = in_.find(token); it != in_.end()) queue = it->second;
  }
  if (!queue) {
    in_unknown_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The caller's buffer holds the next frame soon.
  if (queue->TrySend(std::vector<uint8_t>(datagram.begin(), datagram.end()))) {
    in_delivered_.fetch_add(1, std::memory_order_relaxed);
  } else {
    in_overflow_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::function<void()> Lanes::BindOut(const std::string& token, LaneSend send) {
  auto lane = std::make_shared<OutLane>(OutLane{std::move(send)});
  {
    std::lock_guard lk(mu_);
    out_[token] = lane;
  }
  return [weak = weak_from_this(), token, lane = std::weak_ptr<OutLane>(lane)] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->out_.find(token);
    // An older binding's unbind must not take away a newer one.
    if (it != self->out_.end() && it->second == lane.lock()) self->out_.erase(it);
  };
}

base::Error Lanes::SendOut(std::string_view token, std::span<const uint8_t> datagram) {
  std::shared_ptr<OutLane> lane;
  {
    std::lock_guard lk(mu_);
    if (auto it = out_.find(token); it != out_.end()) lane = it->second;
  }
  if (!lane) {
    out_unknown_.fetch_add(1, std::memory_order_relaxed);
    return ErrNoLane;
  }
  if (base::Error err = lane->send(datagram)) return err;
  out_delivered_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

LaneSend LaneSender(const base::Context& ctx, CarrierFunc udp, const std::string& token) {
  return
      [ctx, udp = std::move(udp), target = Target{std::string(kLaneHostPrefix) + token, kLanePort}](
          std::span<const uint8_t> datagram) -> base::Error {
        auto carrier = udp(ctx);
        if (!carrier) return carrier.error();
        return (*carrier)->Send(kLaneFlow, target, datagram);
      };
}

std::function<std::string()> LaneCounter(const base::Context& ctx, const CarrierFunc& udp) {
  auto carrier = udp(ctx);
  if (!carrier) return [] { return std::string("lane carrier=unavailable"); };
  const UDPCarrier::Stats start = (*carrier)->GetStats();
  return [c = *carrier, start] {
    const UDPCarrier::Stats now = c->GetStats();
    return base::Sprintf("lane carrier sent=%d dropped=%d", now.sent - start.sent,
                         now.dropped - start.dropped);
  };
}

}  // namespace vantrel::proxy
