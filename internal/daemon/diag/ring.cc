// The per-peer rings of sample points: the last RingPoints points of each peer's connection,
// kept in memory for the diagnosis view, whether or not recording to the file is on.
#include <algorithm>

#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/state.h"

namespace vantrel::diag {

namespace internal {

// Tunnel ids are two ICE ufrags; room for long ones up front keeps a copied point from
// allocating when it lands in a slot.
constexpr size_t kTunReserve = 96;
constexpr size_t kPathReserve = 16;

PointRing::PointRing() {
  for (Point& p : pts) {
    p.tun.reserve(kTunReserve);
    p.path.reserve(kPathReserve);
  }
}

}  // namespace internal

void Point::WriteJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Int("t", t)
      .Uint("rx", rx)
      .Uint("tx", tx)
      .Uint("rx_peak", rx_peak)
      .Uint("tx_peak", tx_peak);
  if (rtt) w.Float("rtt", *rtt);
  w.Uint("checks", checks)
      .Uint("answers", answers)
      .OmitEmptyInt("held", held)
      .OmitEmptyString("path", path)
      .OmitEmptyString("tun", tun)
      .EndObject();
}

base::Result<std::string> Point::JSON() const {
  base::json::Writer w;
  WriteJSON(w);
  return w.Finish();
}

void Recorder::Sample(std::string_view peer, const Point& point) const {
  if (!state_ || peer.empty()) return;
  internal::State& s = *state_;
  std::shared_ptr<const std::function<void(std::string_view, const Point&)>> callback;
  {
    std::lock_guard lk(s.rings_mu);
    auto it = s.rings.find(peer);
    if (it == s.rings.end()) {
      it = s.rings.emplace(std::string(peer), std::make_unique<internal::PointRing>()).first;
    }
    internal::PointRing& r = *it->second;
    r.pts[r.next] = point;  // copies into the slot's own capacity
    r.next = (r.next + 1) % RingPoints;
    if (r.n < RingPoints) ++r.n;
    callback = s.on_sample;
  }
  if (callback && *callback) (*callback)(peer, point);
}

std::vector<Point> Recorder::Ring(std::string_view peer) const {
  if (!state_) return {};
  std::lock_guard lk(state_->rings_mu);
  auto it = state_->rings.find(peer);
  if (it == state_->rings.end()) return {};
  const internal::PointRing& r = *it->second;
  std::vector<Point> out;
  out.reserve(r.n);
  for (size_t i = 0; i < r.n; ++i) out.push_back(r.pts[(i + r.next + RingPoints - r.n) % RingPoints]);
  return out;
}

std::vector<std::string> Recorder::RingPeers() const {
  if (!state_) return {};
  std::lock_guard lk(state_->rings_mu);
  std::vector<std::string> out;
  out.reserve(state_->rings.size());
  for (const auto& [peer, ring] : state_->rings) out.push_back(peer);  // the map is sorted
  return out;
}

void Recorder::OnSample(std::function<void(std::string_view peer, const Point& point)> fn) const {
  if (!state_) return;
  std::lock_guard lk(state_->rings_mu);
  state_->on_sample =
      std::make_shared<const std::function<void(std::string_view, const Point&)>>(std::move(fn));
}

}  // namespace vantrel::diag
