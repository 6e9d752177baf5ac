// A tunnel: what one attached peer connection is for the stream layer. It opens streams as new
// data channels on identifiers of its own parity and hands them out once they open; it notices
// a lost route at once and, when an open takes long, asks the peer's association whether it
// still answers; it serves the channels the peer opens (streams to Accept, the UDP channel to the
// UDP exit); and it carries this side's UDP flows on one "udp1:" carrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/health.h"
#include "internal/daemon/proxy/ids.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/peerconn.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/proxy/udp_carrier.h"
#include "internal/daemon/proxy/udp_exit.h"

namespace vantrel::proxy {

// How long an open waits for its channel, and after how long it asks whether the peer answers.
inline constexpr base::Duration kChannelOpenLimit = std::chrono::seconds(30);
inline constexpr base::Duration kChannelPatience = std::chrono::seconds(3);
// How long the heartbeat question waits for its answer.
inline constexpr base::Duration kHeartbeatLimit = std::chrono::seconds(1);
// Identifiers tried for one stream before giving up on refusals.
inline constexpr int kOpenAttempts = 4;
// The sub-protocol by which the opener of a stream asks for credit flow control.
inline constexpr std::string_view kFlowProtocol = "fc1";

// A stream over a data channel of a tunnel. It has every optional operation of a stream: message
// reads and writes, whether flow control was asked for, the route, and the question to the peer.
class TunnelStream final : public MessageStream,
                           public FlowAsked,
                           public RouteAware,
                           public Asker,
                           public ReadNotifier {
 public:
  struct Hooks {
    std::function<bool()> route_down;
    std::function<base::Error(base::Duration)> unanswered;
  };
  // `ids` is the allocator that gave `id`, unset for a channel the peer opened (the identifier
  // is the peer's) and for the UDP channel (pinned for the tunnel's life).
  TunnelStream(std::shared_ptr<RawChannel> raw, std::shared_ptr<DataChannel> dc, uint16_t id,
               std::shared_ptr<IDs> ids, std::shared_ptr<const base::Signal> route_gone,
               Hooks hooks);

  uint64_t BufferedAmount() override;
  // The first call closes the raw stream, then the channel, and gives the identifier back; it
  // returns what closing the raw stream gave. Later calls return nothing at once.
  base::Error Close() override;
  bool Live() override;
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override;
  base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                               std::span<Message> out) override {
    return raw_->ReadDataChannelMessages(bufs, out);
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override;
  base::Result<size_t> WriteDataChannelMessages(std::span<const std::span<const uint8_t>> msgs,
                                                bool text) override {
    return raw_->WriteDataChannelMessages(msgs, text);
  }
  bool AskedFlow() override;
  bool RouteDown() override;
  std::shared_ptr<const base::Signal> RouteGone() override { return route_gone_; }
  base::Error Unanswered(base::Duration after) override;
  bool ReadReady() override { return raw_->ReadReady(); }
  bool OnReadable(std::function<void()> fn) override { return raw_->OnReadable(std::move(fn)); }

  uint16_t ID() const { return id_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  const std::shared_ptr<RawChannel> raw_;
  const std::shared_ptr<DataChannel> dc_;
  const uint16_t id_;
  const std::shared_ptr<IDs> ids_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<const base::Signal> route_gone_;
  const Hooks hooks_;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<Tunnel> NewTunnel(std::shared_ptr<PeerConnection>, uint16_t, bool,
                                             std::string, event::Emit, base::Clock&);
    Key() = default;
  };
  Tunnel(Key, std::shared_ptr<PeerConnection> pc, uint16_t first_channel_id, bool we_opened_it,
         std::string peer_id, event::Emit emit, base::Clock& clock);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // What to do when the peer does not answer; an error from it ends the waiting open. Set by the
  // registry right after NewTunnel.
  void SetOnUnanswered(std::function<base::Error(const std::string& peer_id)> fn);
  // What the UDP exit serving the peer's channel opens sockets and resolves names with; unset,
  // its defaults.
  void SetUDPHooks(UDPDialFunc dial, UDPResolveFunc resolve);

  // A "tcp1:" stream to the target, as soon as its channel is open; the caller waits for the
  // status byte itself.
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx, const Target& target);
  // A "door1:" stream to a door ("name" or "name/lane-token"), answered: a refusal matches
  // ErrNotAdmitted and ErrDoorNotOffered; the stream is under flow control when the peer said so.
  base::Result<std::shared_ptr<Stream>> OpenDoor(const base::Context& ctx, std::string_view door);

  // The function the peer connection calls with each data channel the peer opens. `ctx` is the
  // tunnel's serving context; `local` the serving configuration.
  std::function<void(std::shared_ptr<DataChannel>)> Handler(const base::Context& ctx, Local local);

  // The route under the connection is lost: every wait holding the current route signal ends at
  // once with ErrRouteLost; later opens wait on a fresh signal.
  void RouteLost();

  // This side's UDP carrier, opening the "udp1:" channel on first use. Concurrent first callers
  // wait for one opening and all get its result.
  base::Result<std::shared_ptr<UDPCarrier>> UDP(const base::Context& ctx);

  // Identifiers in use, the UDP channel's not counted.
  size_t InUse() const;
  bool TookIdle() { return ids_->TookIdle(); }
  uint64_t Closed() const { return ids_->Closed(); }
  uint16_t Distinct() const { return ids_->Distinct(); }

  // The smaller of the association's congestion window and the peer's receiver window; 0
  // without an SCTP transport.
  uint64_t InFlightWindow() const;

  // The transport's health, when its association is established.
  std::optional<proxy::Health> Health() const;
  // Its text form, or empty without one.
  std::string HealthLine() const;

  const std::string& PeerID() const { return peer_id_; }

 private:
  base::Result<std::shared_ptr<Stream>> OpenLabeled(const base::Context& ctx,
                                                    const std::string& label);
  base::Result<std::shared_ptr<Stream>> OpenOn(const base::Context& ctx, uint16_t id,
                                               const std::string& label);
  // Waits for the channel to open and takes it over. `ask` is asked once after the patience.
  base::Result<std::shared_ptr<RawChannel>> Detach(
      const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
      const std::function<base::Error(base::Duration)>& ask,
      const std::shared_ptr<const base::Signal>& route);
  std::shared_ptr<const base::Signal> RouteGoneSignal() const;
  bool RouteIsDown() const;
  base::Error Unanswered(base::Duration after);
  // The heartbeat's round trip, when the peer's association answered.
  std::optional<base::Duration> AnswersHeartbeat();
  TunnelStream::Hooks StreamHooks();
  void Step(std::string_view word, const DataChannel& dc);
  void SayDead(const base::Error& err);
  void Emit(std::string kind, std::string detail = "", base::Error err = {}) const;
  // The sink that ends every detail with the health line.
  event::Emit WithHealth();
  // The stream of a channel the peer opened, taken over now that it is open; null, the channel
  // closed and the failure reported, when it cannot be taken over.
  std::shared_ptr<TunnelStream> TakeOver(const std::shared_ptr<DataChannel>& dc);
  void ServeStream(const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
                   const Local& local);
  void ServeUDP(const base::Context& ctx, const std::shared_ptr<DataChannel>& dc,
                const Local& local);
  bool UDPOpen() const;
  std::pair<UDPCarrier::Stats, bool> UDPStats() const;
  std::pair<uint64_t, uint64_t> Checks() const;

  const std::shared_ptr<PeerConnection> pc_;
  const std::shared_ptr<IDs> ids_;
  const std::string peer_id_;
  const event::Emit emit_;
  base::Clock& clock_;
  std::atomic<bool> dead_said_{false};

  mutable std::mutex route_mu_;  // guards route_lost_ only
  std::shared_ptr<base::Signal> route_lost_;

  // Held across the whole opening of the UDP channel, so that concurrent first callers wait for
  // one opening. Lock order: udp_mu_, then udp_ptr_mu_.
  std::mutex udp_mu_;
  // Guards udp_ alone, so that reading the counters never waits for an opening.
  mutable std::mutex udp_ptr_mu_;
  std::shared_ptr<UDPCarrier> udp_;

  mutable std::mutex hooks_mu_;  // guards the three below
  std::function<base::Error(const std::string&)> on_unanswered_;
  UDPDialFunc udp_dial_;
  UDPResolveFunc udp_resolve_;
};

// The tunnel on a peer connection whose primary channel has `first_channel_id`; `we_opened_it`
// when this side created that channel (the dialling side did). Timers run on `clock`.
std::shared_ptr<Tunnel> NewTunnel(std::shared_ptr<PeerConnection> pc, uint16_t first_channel_id,
                                  bool we_opened_it, std::string peer_id, event::Emit emit,
                                  base::Clock& clock = base::RealClock());

// The health line of a tunnel that may be absent.
std::string HealthLine(const std::shared_ptr<Tunnel>& t);

}  // namespace vantrel::proxy
