// Captured UDP flows. A flow is one local sender (address and port) talking to one device: its
// datagrams travel over that device's UDP carrier in frames that carry the flow's identifier and
// the target as the serving device sees it, and replies come back in frames of the same
// identifier, written to the sender from the address it sent to. A flow ends after kUDPIdle
// without traffic, when the far side closes it, or when its carrier breaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/udp_carrier.h"

namespace vantrel::l3 {

inline constexpr base::Duration kUDPSweep = std::chrono::seconds(30);
inline constexpr base::Duration kUDPIdle = std::chrono::seconds(120);
inline constexpr base::Duration kUDPDropReport = std::chrono::seconds(30);
// The largest UDP payload over IPv4: each pump reads into one buffer of this size.
inline constexpr size_t kUDPReadBuffer = 65507;

// What opening a UDP target gives: the device's carrier, the target as the serving device sees
// it, and the device's name.
struct UDPOpened {
  std::shared_ptr<proxy::UDPCarrier> carrier;
  proxy::Target served;
  std::string device;
};
using UDPOpener =
    std::function<base::Result<UDPOpened>(const base::Context& ctx, const proxy::Target& target)>;

// The stack's UDP counters since it started: datagrams handed to endpoints, and those dropped
// for a full endpoint queue.
struct UDPInStats {
  uint64_t received = 0;
  uint64_t dropped = 0;
};

struct UDPFlowsConfig {
  UDPOpener open;
  event::Emit emit;
  // The stack's task admission: every task of the flows is admitted by enter and counted out
  // by leave.
  std::function<bool()> enter;
  std::function<void()> leave;
  std::function<UDPInStats()> in_stats;  // may be absent
  base::Clock* clock = nullptr;          // null: the real clock
};

class UDPFlows : public std::enable_shared_from_this<UDPFlows> {
 public:
  struct Key {};
  UDPFlows(Key, UDPFlowsConfig c);
  static std::shared_ptr<UDPFlows> Make(UDPFlowsConfig c);

  // Takes one local socket, connected to `source` and sending from the address it sent to, for
  // `target` (the host the destination stands for and its port). Never blocks: when admitted, a
  // task opens the target and pumps the socket; otherwise the socket is closed.
  void Carry(const base::Context& ctx, std::shared_ptr<base::net::Conn> sock,
             const base::net::AddrPort& source, proxy::Target target);

  // What the flows hold now, for tests and diagnostics.
  struct FlowView {
    uint32_t id = 0;
    base::net::AddrPort source;
    std::string device;
    size_t sockets = 0;
  };
  std::vector<FlowView> Flows() const;
  uint64_t Misdelivered() const { return misdelivered_.load(); }

 private:
  struct FlowKey {
    base::net::AddrPort source;
    std::string device;
    friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
  };
  struct TargetLess {
    bool operator()(const proxy::Target& a, const proxy::Target& b) const {
      return std::tie(a.host, a.port) < std::tie(b.host, b.port);
    }
  };
  struct Flow {
    uint32_t id = 0;
    FlowKey key;
    std::shared_ptr<proxy::UDPCarrier> carrier;
    std::mutex mu;  // guards conns and closed
    std::map<proxy::Target, std::shared_ptr<base::net::Conn>, TargetLess> conns;
    bool closed = false;
    std::atomic<int64_t> last_seen{0};  // Unix nanoseconds of the last traffic either way

    bool AddConn(const proxy::Target& t, std::shared_ptr<base::net::Conn> c);
    void RemoveConn(const proxy::Target& t);
    std::shared_ptr<base::net::Conn> Conn(const proxy::Target& t);
  };

  void Touch(Flow& f);
  void Route(const base::Context& ctx, const std::shared_ptr<base::net::Conn>& sock,
             const base::net::AddrPort& source, const proxy::Target& target);
  std::shared_ptr<Flow> FlowFor(const base::net::AddrPort& source, const std::string& device,
                                const std::shared_ptr<proxy::UDPCarrier>& carrier);
  void StartReader(const base::Context& ctx, const std::shared_ptr<proxy::UDPCarrier>& carrier);
  void Pump(const base::Context& ctx, const std::shared_ptr<Flow>& f,
            const std::shared_ptr<base::net::Conn>& sock, const proxy::Target& served);
  void Read(const base::Context& ctx, const std::shared_ptr<proxy::UDPCarrier>& carrier);
  void Deliver(const proxy::UDPFrame& frame);
  void Sweep(const base::Context& ctx);
  void RetireCarrier(const std::shared_ptr<proxy::UDPCarrier>& carrier);
  void Retire(const std::shared_ptr<Flow>& f);
  void NoteDrops();
  void Emit(const std::string& kind, std::string target, base::Error err, std::string detail = {});
  // Runs fn on a task admitted by enter, counted out by leave; false when not admitted.
  bool Spawn(std::string name, std::function<void()> fn);

  const UDPFlowsConfig c_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards the four below; never held while a flow's mu is taken
  std::map<FlowKey, std::shared_ptr<Flow>> flows_;
  std::map<uint32_t, std::shared_ptr<Flow>> by_id_;
  std::set<proxy::UDPCarrier*> readers_;
  uint32_t next_ = 0;
  bool sweeping_ = false;

  std::atomic<uint64_t> misdelivered_{0};

  std::mutex drop_mu_;  // guards the three below; stands alone
  uint64_t drop_said_ = 0;
  uint64_t drop_seen_ = 0;
  std::optional<base::Time> drop_when_;
};

}  // namespace vantrel::l3
