// ICE candidates: one transport address of an ICE session, local (this agent can send from it)
// or remote (announced by the peer, or seen as the source of a check). A candidate knows its
// foundation, priority, text forms and extension attributes; a started local candidate also owns
// its packet connection and the receive task that reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/ice/addr.h"
#include "rtc/ice/enums.h"
#include "rtc/ice/taskloop/taskloop.h"
#include "rtc/stun/message.h"

namespace vantrel::ice {

class Candidate;
class CandidatePair;

VANTREL_SENTINEL(ErrRunCanceled, "run was canceled by done");
VANTREL_SENTINEL(ErrDetermineNetworkType, "unable to determine networkType");
// A candidate line with a type other than host, srflx, prflx or relay.
VANTREL_SENTINEL(ErrUnknownCandidateTyp, "unknown candidate typ");
VANTREL_SENTINEL(errParseTCPType, "failed to parse TCP type");
VANTREL_SENTINEL(errParseExtension, "failed to parse extension");
// ErrClosed is the task loop's, under the agent's name.
inline const base::Error& ErrClosed = taskloop::kErrClosed;

inline constexpr uint16_t ComponentRTP = 1;
inline constexpr uint8_t kDefaultTCPPriorityOffset = 27;
inline constexpr size_t receiveMTU = 8192;

// An atomic point in time, wall and monotonic readings both; the zero time until first written.
// A reader racing a writer may see the wall reading of one write with the monotonic reading of
// the other: intervals use the monotonic one, and the wall one is only shown.
class AtomicTime {
 public:
  base::Time Load() const {
    const int64_t wall = wall_.load(std::memory_order_acquire);
    const int64_t mono = mono_.load(std::memory_order_acquire);
    if (mono == kUnset) return base::Time(base::Duration(wall));
    return base::Time::FromReadings(base::Duration(wall), base::Duration(mono));
  }
  void Store(base::Time t) {
    wall_.store(t.time_since_epoch().count(), std::memory_order_release);
    mono_.store(t.HasMono() ? t.Mono().count() : kUnset, std::memory_order_release);
  }
  // Sets the time only when it is still unset.
  void StoreIfUnset(base::Time t) {
    if (set_.exchange(true)) return;
    Store(t);
  }

 private:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> wall_{0};
  std::atomic<int64_t> mono_{kUnset};
  std::atomic<bool> set_{false};
};

struct CandidateExtension {
  std::string key;
  std::string value;
  friend bool operator==(const CandidateExtension&, const CandidateExtension&) = default;
};

// What a started candidate needs of the agent that started it. The agent implements it; calls
// marked "on the loop" are made from a task on the agent's task loop.
class CandidateAgent {
 public:
  virtual ~CandidateAgent() = default;
  virtual const std::shared_ptr<taskloop::Loop>& TaskLoop() const = 0;
  virtual const base::Logger& Log() const = 0;
  virtual uint8_t TCPPriorityOffset() const = 0;
  virtual void RegisterStartedCandidate(const std::shared_ptr<Candidate>& c) = 0;
  virtual void UnregisterStartedCandidate(const Candidate* c) = 0;
  // On the loop: an inbound STUN message that arrived on `local` from `src`.
  virtual void HandleInbound(stun::Message& m, const std::shared_ptr<Candidate>& local,
                             const NetAddr& src) = 0;
  // On the loop: the remote candidate of local's network type at `src`, marked as received
  // now; null when there is none.
  virtual std::shared_ptr<Candidate> ValidateNonSTUNTraffic(const std::shared_ptr<Candidate>& local,
                                                            const NetAddr& src) = 0;
  // The agent's receive queue, which the ICE connection reads.
  virtual Result<size_t> WriteToBuffer(std::span<const uint8_t> p) = 0;
  // A batch into that queue, handed over at once: how many packets went in (those past the
  // queue's limit are dropped). By default one at a time.
  virtual Result<size_t> WriteBatchToBuffer(std::span<const std::span<const uint8_t>> pkts);
  virtual std::shared_ptr<CandidatePair> SelectedPair() const = 0;
  // The clock the agent's timing rules read; activity times are taken from it.
  virtual base::Clock& GetClock() const = 0;
};

// A packet connection that can also break a blocked write loose.
class WriteAborter {
 public:
  virtual ~WriteAborter() = default;
  virtual Error AbortWrite() = 0;
};

// Whether the calling thread is a candidate's receiving task. Whoever takes the agent's packets
// as they arrive (Conn::SetPacketHandler) may answer them from that task: a write there must not
// wait for the agent's task loop, which may itself be waiting for that task to end.
bool OnCandidateReceiveTask();

class Candidate : public std::enable_shared_from_this<Candidate> {
 public:
  virtual ~Candidate();
  Candidate(const Candidate&) = delete;
  Candidate& operator=(const Candidate&) = delete;

  const std::string& ID() const { return id_; }
  NetworkType GetNetworkType() const { return network_type_; }
  CandidateType Type() const { return candidate_type_; }
  uint16_t Component() const { return component_; }
  void SetComponent(uint16_t c) { component_ = c; }
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  const std::optional<CandidateRelatedAddress>& RelatedAddress() const { return related_; }
  TCPType GetTCPType() const { return tcp_type_; }
  // The socket address to send to or from; absent while a host is known only by a
  // multicast-DNS name.
  const std::optional<NetAddr>& addr() const { return resolved_; }
  bool filterForLocationTracking() const { return is_location_tracked_; }

  base::Time LastSent() const;
  base::Time LastReceived() const;
  // Marks the candidate as having sent (outbound) or received at `now`.
  void seen(bool outbound, base::Time now);
  // Carries another candidate's activity times over where this one has none yet.
  void copyActivityFrom(const Candidate& old);

  std::string Foundation() const;
  uint16_t LocalPreference() const;
  uint32_t Priority() const;

  bool Equal(const Candidate& other) const;
  bool transportAddressEqual(const Candidate& other) const;
  // "udp4 host 10.0.0.1:5000 (resolved: 10.0.0.1:5000)"
  std::string String() const;

  std::vector<CandidateExtension> Extensions() const;
  std::optional<CandidateExtension> GetExtension(std::string_view key) const;
  Error AddExtension(CandidateExtension ext);
  // Stores an extension as a candidate line carried it: appended as it stands, so a repeated
  // key stays repeated and an empty key is kept, and the line is written back as it was read.
  // Not for "tcptype", which the parser takes as the TCP type.
  void appendParsedExtension(CandidateExtension ext) { extensions_.push_back(std::move(ext)); }

  // The candidate line without the "candidate:" prefix.
  std::string Marshal() const;

  // --- I/O of a local candidate -----------------------------------------------------------------

  // Begins I/O on `conn`: registers with the agent and starts the receive task, which waits for
  // `agent_started` (or an abort) before it reads.
  void start(const std::shared_ptr<CandidateAgent>& agent,
             std::shared_ptr<base::net::PacketConn> conn,
             std::shared_ptr<base::Signal> agent_started);
  // Sends to the destination's resolved address. Only the closed-pipe error is returned; other
  // send failures are logged and reported as success, as ICE expects of a lossy path.
  Result<size_t> writeTo(std::span<const uint8_t> p, const Candidate& dst);
  // Every packet, in order, as one datagram each, in one batch; the bytes sent. Failures as
  // writeTo's.
  Result<size_t> writeBatchTo(std::span<const std::span<const uint8_t>> pkts, const Candidate& dst);
  // Full teardown: abortIO, wait for the receive task, unregister. Not from the receive task.
  virtual Error close();
  // Breaks reads and writes loose and closes the connection, once; every call returns the first
  // error of those steps.
  Error abortIO();
  Error setWriteDeadline(base::Time t);
  // Points every cache entry naming `old_remote` at `new_remote`.
  void replaceRemoteCandidateCacheValues(const std::shared_ptr<Candidate>& old_remote,
                                         const std::shared_ptr<Candidate>& new_remote);

  // The candidate as a context for work handed to the agent's loop: done once aborted.
  const base::Context& context() const { return ctx_; }
  // ErrRunCanceled once the receive task has ended, nothing before.
  Error Err() const;

  // For tests and the agent: the number of cached remote sources.
  size_t RemoteCacheSize() const;

  // Sets the resolved address and network type from an IP (hosts, and a remote host whose
  // multicast-DNS name has resolved).
  Error setIPAddr(const base::net::IP& ip);

 protected:
  Candidate() = default;

  std::string id_;
  NetworkType network_type_ = static_cast<NetworkType>(0);
  CandidateType candidate_type_ = CandidateType::kUnspecified;
  uint16_t component_ = 0;
  std::string address_;
  int port_ = 0;
  std::optional<CandidateRelatedAddress> related_;
  TCPType tcp_type_ = TCPType::kUnspecified;
  std::optional<NetAddr> resolved_;
  std::string network_;  // the configured network text, kept by hosts for setIPAddr
  std::string foundation_override_;
  uint32_t priority_override_ = 0;
  uint16_t relay_local_preference_ = 0;
  bool is_location_tracked_ = false;
  std::vector<CandidateExtension> extensions_;

  // Fills a reflexive or relay candidate from its configuration.
  Error FillReflexive(const std::string& id, const std::string& network, const std::string& address,
                      int port, uint16_t component, uint32_t priority,
                      const std::string& foundation, const std::string& rel_addr, int rel_port,
                      CandidateType type, bool tcp_addr);

 private:
  void recvLoop(std::shared_ptr<base::Signal> agent_started);
  // One turn of reading: true once the reads went idle (the reader parks), false when reading
  // is over.
  bool recvTurn(base::net::ParkingReader& reader);
  // Checks that a data packet from src comes from a remote candidate: true when it is data to
  // hand to the agent's queue.
  bool handleInboundPacket(const NetAddr& src);
  // Hands STUN messages read together to the agent, in order, as one task of its loop.
  struct InboundSTUN {
    stun::Message m;
    NetAddr src;
  };
  void handleInboundSTUN(std::vector<InboundSTUN>& batch);
  std::shared_ptr<Candidate> validateSTUNTrafficCache(const AddrPortKey& key);
  void addRemoteCandidateCache(const AddrPortKey& key, const std::shared_ptr<Candidate>& remote);

  AtomicTime last_sent_;
  AtomicTime last_received_;

  // I/O state, set by start before the receive task runs.
  std::mutex io_mu_;
  std::shared_ptr<base::net::PacketConn> conn_;
  std::weak_ptr<CandidateAgent> agent_;
  base::Clock* clock_ = &base::RealClock();  // the agent's, once started
  std::atomic<bool> started_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Reads conn_ while datagrams come; guarded by io_mu_, set once the agent has started.
  std::shared_ptr<base::net::ParkingReader> reader_;
  bool gro_ = false;     // the turns' own: whether conn_ reads with GRO
  base::Signal closed_;  // raised when the reading is over
  base::Once abort_once_;
  Error abort_err_;

  mutable std::shared_mutex cache_mu_;
  std::unordered_map<AddrPortKey, std::shared_ptr<Candidate>, AddrPortKeyHash> cache_;
};

using CandidatePtr = std::shared_ptr<Candidate>;

struct CandidateHostConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  ice::TCPType TCPType = ice::TCPType::kUnspecified;
  bool IsLocationTracked = false;
};

struct CandidateServerReflexiveConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  std::string RelAddr;
  int RelPort = 0;
};
using CandidatePeerReflexiveConfig = CandidateServerReflexiveConfig;

struct CandidateRelayConfig {
  std::string CandidateID;
  std::string Network;
  std::string Address;
  int Port = 0;
  uint16_t Component = 0;
  uint32_t Priority = 0;
  std::string Foundation;
  std::string RelAddr;
  int RelPort = 0;
  std::string RelayProtocol;
  std::function<Error()> OnClose;
};

class CandidateHost final : public Candidate {
 public:
  const std::string& network() const { return network_; }

 private:
  friend Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig& c);
  CandidateHost() = default;
};

class CandidateServerReflexive final : public Candidate {
 private:
  friend Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
      const CandidateServerReflexiveConfig& c);
  CandidateServerReflexive() = default;
};

class CandidatePeerReflexive final : public Candidate {
 private:
  friend Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(
      const CandidatePeerReflexiveConfig& c);
  CandidatePeerReflexive() = default;
};

class CandidateRelay final : public Candidate {
 public:
  const std::string& RelayProtocol() const { return relay_protocol_; }
  // The shared close, then the close action (once); the action's result wins when there is one.
  Error close() override;

 private:
  friend Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig& c);
  CandidateRelay() = default;
  std::string relay_protocol_;
  std::mutex on_close_mu_;
  std::function<Error()> on_close_;
};

Result<std::shared_ptr<CandidateHost>> NewCandidateHost(const CandidateHostConfig& c);
Result<std::shared_ptr<CandidateServerReflexive>> NewCandidateServerReflexive(
    const CandidateServerReflexiveConfig& c);
Result<std::shared_ptr<CandidatePeerReflexive>> NewCandidatePeerReflexive(
    const CandidatePeerReflexiveConfig& c);
Result<std::shared_ptr<CandidateRelay>> NewCandidateRelay(const CandidateRelayConfig& c);

// The network type of a network text ("udp...", "tcp...", any case) for an IP: the IP decides
// the version, an IPv4-mapped address counting as IPv4.
Result<NetworkType> determineNetworkType(std::string_view network, const base::net::IP& ip);

// "candidate:" and 32 characters from [a-zA-Z0-9+/].
std::string generateCandidateID();

// Parses a candidate line, with or without the "candidate:" prefix.
Result<CandidatePtr> UnmarshalCandidate(std::string_view raw);

}  // namespace vantrel::ice
