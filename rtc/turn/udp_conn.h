// The relayed UDP connection: what Allocate gives its user, a packet connection whose local
// address is the relayed address on the TURN server. A write to a peer waits (without holding up
// its writer) for a permission for the peer's IP, then travels as a Send indication until a
// channel is bound to the peer's address, and as ChannelData after that. Datagrams from peers come in through the
// client's read loop and wait in a receive queue of 1024. The connection owns the allocation's
// timers: the allocation refresh, the permission refresh and the channel-binding check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "rtc/turn/client.h"

namespace vantrel::turn {

VANTREL_SENTINEL(errAlreadyClosed, "already closed");
VANTREL_SENTINEL(errShortBuffer, "short buffer");
VANTREL_SENTINEL(errCannotBindChannel, "cannot bind channel");
VANTREL_SENTINEL(errChannelBindBadRequest, "channel bind bad request");
VANTREL_SENTINEL(errChannelBindTransactionFailed, "channel bind transaction failed");

inline constexpr uint16_t minChannelNumber = 0x4000;
inline constexpr uint16_t maxChannelNumber = 0x7FFF;
inline constexpr size_t maxReadQueueSize = 1024;
inline constexpr base::Duration defaultBindingRefreshInterval = std::chrono::seconds(300);
inline constexpr base::Duration defaultBindingCheckInterval = std::chrono::seconds(30);
inline constexpr base::Duration permissionWait = std::chrono::milliseconds(500);

enum class bindingState : int32_t {
  bindingStateIdle = 0,          // made, never bound
  bindingStateRequest = 1,       // a first bind is running
  bindingStateUnknown = 2,       // a first bind got no answer
  bindingStateReadyUnknown = 3,  // was bound; the last refresh got no answer
  bindingStateReady = 4,         // bound
  bindingStateRefresh = 5,       // a refresh of a bound channel is running
  bindingStateFailed = 6,        // rejected; never bound again
};

// A channel number tied to one peer address.
class Binding {
 public:
  Binding(uint16_t number, const base::net::AddrPort& addr, base::Time now)
      : number_(number), addr_(addr), refreshed_at_(now) {}
  uint16_t number() const { return number_; }
  const base::net::AddrPort& addr() const { return addr_; }
  bindingState state() const { return st_.load(); }
  void setState(bindingState s) { st_.store(s); }
  base::Time refreshedAt() const;
  void setRefreshedAt(base::Time t);

  std::mutex muBind;  // makes the decision to start a bind exclusive

 private:
  const uint16_t number_;
  const base::net::AddrPort addr_;
  std::atomic<bindingState> st_{bindingState::bindingStateIdle};
  mutable std::shared_mutex mutex_;  // guards refreshed_at_
  base::Time refreshed_at_;
};

// The channel bindings of one allocation, by number and by peer address. Bindings are never
// removed, and a number is never handed out twice: once every number of the range is taken,
// create gives none and new peers are reached through Send indications.
class BindingManager {
 public:
  explicit BindingManager(uint16_t first = minChannelNumber, uint16_t last = maxChannelNumber)
      : next_(first), last_(last) {}
  // A new idle binding for addr with the next free number, or nullptr when none is left.
  std::shared_ptr<Binding> create(const base::net::AddrPort& addr, base::Time now);
  std::shared_ptr<Binding> findByAddr(const base::net::AddrPort& addr) const;
  std::shared_ptr<Binding> findByNumber(uint16_t number) const;
  size_t size() const;
  std::vector<std::shared_ptr<Binding>> all() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<uint16_t, std::shared_ptr<Binding>> chan_map_;                // guarded by mutex_
  std::map<base::net::AddrPort, std::shared_ptr<Binding>> addr_map_;     // guarded by mutex_
  uint32_t next_;                                                        // guarded by mutex_
  const uint32_t last_;
};

class UDPConn final : public base::net::PacketConn,
                      public base::net::ReadinessSource,
                      public std::enable_shared_from_this<UDPConn> {
 public:
  // A started connection: its three timers run. `last_channel` narrows the channel numbers
  // (tests use it to run out of them).
  static std::shared_ptr<UDPConn> NewUDPConn(const AllocationConfig& config,
                                             uint16_t last_channel = maxChannelNumber);
  ~UDPConn() override;

  // A datagram from a peer: "short buffer" (the datagram is gone) when it does not fit p.
  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  // Every queued datagram that fits in msgs (at least one, waiting as ReadFrom does); one longer
  // than its buffer is cut and marked truncated.
  base::Result<size_t> ReadBatch(std::span<Message> msgs) override;
  // Sends p to a peer through the relay. The first write to a new peer IP starts its permission
  // request and returns at once: what is written to that IP meanwhile is held and leaves once
  // the permission is granted (or after 500 ms regardless), and is dropped if it is refused.
  Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override;
  // Stops the timers and releases the allocation; errAlreadyClosed the second time.
  Error Close() override;
  // A read deadline fires once: the first read at or after it times out, later reads wait
  // again until a new deadline is set. A zero time means none.
  Error SetDeadline(base::Time t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(base::Time t) override;
  Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override;
  // The receive queue's readiness, for a reader that holds no thread while it is empty.
  bool WaitReadable(base::Duration d) override;
  std::shared_ptr<base::net::ConnWatcher::Watch> OnReadable(std::function<void()> fn) override;

  // A peer's datagram (from a Data indication or ChannelData), queued without waiting; dropped
  // with a warning when the queue is full.
  void HandleInbound(std::span<const uint8_t> data, const base::net::AddrPort& from);

  Allocation& allocation() { return *alloc_; }
  BindingManager& bindings() { return binding_mgr_; }
  bool closed() const { return close_ch_.Raised(); }

  // Starts a bind when the binding's state asks for one (a first bind, a retry, a due refresh).
  void maybeBind(const std::shared_ptr<Binding>& b);

 private:
  UDPConn(const AllocationConfig& config, uint16_t last_channel);
  struct Inbound {
    std::vector<uint8_t> data;  // keeps its capacity from one datagram to the next
    base::net::AddrPort from;
  };

  void permitInBackground(const std::shared_ptr<Permission>& p, const base::net::AddrPort& addr);
  // Sends through the channel bound to `to`, or as a Send indication while none is.
  Error send(std::span<const uint8_t> p, const base::net::AddrPort& to);
  void sendHeld(const std::vector<Permission::Held>& held);
  Error sendChannelData(std::span<const uint8_t> p, uint16_t number);
  Error sendIndication(std::span<const uint8_t> p, const base::net::AddrPort& to);
  void bindChannel(const std::shared_ptr<Binding>& b, bindingState from);
  Error bind(const Binding& b);
  void handleBindChannelError(const Error& err, const std::shared_ptr<Binding>& b,
                              bindingState from);
  Error opError(std::string_view op, const Error& cause) const;
  // Waits until a datagram is queued, or gives the close or deadline error (under read_mu_).
  Error waitReadable(std::unique_lock<std::mutex>& lk);

  std::shared_ptr<Allocation> alloc_;
  BindingManager binding_mgr_;
  std::unique_ptr<PeriodicTimer> check_bindings_timer_;
  base::Duration binding_refresh_interval_ = defaultBindingRefreshInterval;
  base::Signal close_ch_;
  std::mutex close_mutex_;  // makes Close exclusive; taken before the timers' locks

  // The receive queue: a ring of maxReadQueueSize slots.
  std::mutex read_mu_;
  std::condition_variable read_cv_;
  std::vector<Inbound> ring_;           // guarded by read_mu_
  size_t head_ = 0;                     // guarded by read_mu_
  size_t count_ = 0;                    // guarded by read_mu_
  bool deadline_fired_ = false;         // guarded by read_mu_
  uint64_t deadline_gen_ = 0;           // guarded by read_mu_: counts SetReadDeadline calls
  std::shared_ptr<base::Timer> read_timer_;  // guarded by read_mu_
  // Run once by the next datagram queued or by Close; guarded by read_mu_.
  std::function<void()> on_readable_;
  uint64_t on_readable_id_ = 0;  // guarded by read_mu_: which OnReadable armed it
  // Takes the armed readiness callback, if any (under read_mu_), to run after unlocking.
  std::function<void()> takeOnReadable();
};

}  // namespace vantrel::turn
