// A peer connection for tests, over one side of the in-memory twin: its primary channel is the
// first channel this side creates or the first non-stream channel the other side creates; the
// rest of what the other side opens goes to the forward handler (held until one is set). What a
// test needs to play with is a knob: a close that takes time on the clock, the verdict of the
// peer check, the relay and reflexive answers, and what offering and handling envelopes do.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/registry/peer.h"

namespace vantrel::registrytest {

class FakePeer final : public registry::PeerConn,
                       public std::enable_shared_from_this<FakePeer> {
 public:
  static std::shared_ptr<FakePeer> New(std::shared_ptr<proxytest::TwinConn> side,
                                       base::Clock& clock = base::RealClock());
  FakePeer(std::shared_ptr<proxytest::TwinConn> side, base::Clock& clock);

  // Creates this side's primary channel on `id` (the dialling side's way).
  base::Error OpenPrimary(const std::string& label, uint16_t id);

  base::Result<std::shared_ptr<const base::Signal>> Offer(const std::string& label) override;
  base::Error Handle(const protocol::Envelope& e) override;
  base::Error VerifyPeer() override;
  void OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) override;
  void WatchRoute(std::shared_ptr<registry::RouteWatcher> w) override;
  void ArmRestart() override { armed_ = true; }
  void RepairPathNow(const std::string& reason) override;
  std::pair<registry::Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> step) override;
  // on_repair_for_request, else the route held.
  std::pair<registry::Outcome, base::Error> RepairRouteForRequest(
      const base::Context& ctx) override {
    if (on_repair_for_request) return on_repair_for_request(ctx);
    return {registry::Outcome::RouteHeld, {}};
  }
  void Close() override;
  bool DropDiverted() override;
  std::vector<base::net::IP> Reflexives() const override;
  bool OnRelay() const override { return on_relay_; }
  std::pair<std::string, std::string> States() const override;
  bool Repairing() const override { return false; }
  std::shared_ptr<proxy::DataChannel> Primary() const override;
  std::shared_ptr<proxy::PeerConnection> WebRTC() const override { return side_; }
  std::shared_ptr<const base::Signal> ClosedSignal() const override { return closed_; }
  std::shared_ptr<const base::Signal> TornDown() const override { return torn_down_; }
  std::shared_ptr<const base::Signal> PrimaryOpened() const override { return opened_; }
  bool EverConnected() const override { return ever_connected_; }
  bool RouteLostSeen() const override { return false; }
  int ICEState() const override { return 0; }
  bool DroppedDiverted() const override { return diverted_; }

  // --- Knobs ---
  // Close takes this long on the clock before the connection is closed.
  std::atomic<base::Duration> close_delay{base::Duration::zero()};
  // What VerifyPeer returns.
  void SetVerify(base::Error err);
  std::atomic<bool> on_relay_{false};
  std::atomic<bool> ever_connected_{false};
  void SetReflexives(std::vector<base::net::IP> ips);
  // What Offer and Handle do; unset, Offer opens the primary channel on identifier 1 and Handle
  // accepts everything.
  std::function<base::Result<std::shared_ptr<const base::Signal>>(FakePeer&, const std::string&)>
      on_offer;
  std::function<base::Error(FakePeer&, const protocol::Envelope&)> on_handle;
  std::function<std::pair<registry::Outcome, base::Error>(
      const base::Context&, const std::function<base::Error(const base::Context&)>&)>
      on_build_route;
  std::function<std::pair<registry::Outcome, base::Error>(const base::Context&)>
      on_repair_for_request;
  // The connection closes (as its far end going away would) without Close being called.
  void Die();

  // --- Readings ---
  int Closes() const { return closes_; }
  bool Armed() const { return armed_; }
  std::vector<std::string> Repairs() const;
  const std::shared_ptr<proxytest::TwinConn>& Side() const { return side_; }

 private:
  void arrived(std::shared_ptr<proxy::DataChannel> dc);
  void setPrimary(const std::shared_ptr<proxy::DataChannel>& dc);

  const std::shared_ptr<proxytest::TwinConn> side_;
  base::Clock& clock_;
  const std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> torn_down_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> opened_ = std::make_shared<base::Signal>();
  std::atomic<int> closes_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> diverted_{false};

  mutable std::mutex mu_;
  std::shared_ptr<proxy::DataChannel> primary_;
  std::function<void(std::shared_ptr<proxy::DataChannel>)> forward_;
  std::vector<std::shared_ptr<proxy::DataChannel>> held_;
  std::shared_ptr<registry::RouteWatcher> watcher_;
  base::Error verify_;
  std::vector<base::net::IP> reflexives_;
  std::vector<std::string> repairs_;
  bool closing_ = false;
};

}  // namespace vantrel::registrytest
