// The TURN client (RFC 8656): one client speaks to one TURN server over a packet connection its
// creator owns. A read loop dispatches what the server sends; requests run as transactions with
// the retransmission schedule (200 ms doubling to at most 1.6 s, seven sends in all); Allocate
// obtains a relayed address through the nonce/realm challenge of the long-term credentials, and
// the allocation keeps itself alive with refresh requests until it is closed, which releases it
// on the server (a refresh with lifetime 0).
//
// Only answers the client can trust are taken: on a connection shared with other senders the
// read loop takes packets from the TURN (or STUN) server's address only, and a response to an
// authenticated request must carry a valid MESSAGE-INTEGRITY (except the challenge codes 400,
// 401, 420 and 438, which a server sends without one). Anything undecodable or unexpected is
// logged and dropped, and reading goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/stdnet/net.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "rtc/turn/permission.h"

namespace vantrel::turn {

using base::Error;
using base::Result;

VANTREL_SENTINEL(errNilConn, "turn: conn cannot not be nil");
VANTREL_SENTINEL(errAlreadyListening, "turn: already listening");
VANTREL_SENTINEL(errDoubleLock, "try-lock is already locked");
VANTREL_SENTINEL(errTransactionClosed, "transaction closed");
VANTREL_SENTINEL(errAllRetransmissionsFailed, "all retransmissions failed for");
VANTREL_SENTINEL(errFailedToRetransmitTransaction, "turn: failed to retransmit transaction");
VANTREL_SENTINEL(errNonSTUNMessage, "non-STUN message from STUN server");
VANTREL_SENTINEL(errFailedToDecodeSTUN, "failed to decode STUN message");
VANTREL_SENTINEL(errUnexpectedSTUNRequestMessage, "unexpected STUN request message");
VANTREL_SENTINEL(errOneAllocateOnly, "only one Allocate() caller is allowed");
VANTREL_SENTINEL(errAlreadyAllocated, "already allocated");
VANTREL_SENTINEL(errTryAgain, "try again");
VANTREL_SENTINEL(errFailedToBuildRefreshRequest, "failed to build refresh request");
VANTREL_SENTINEL(errFailedToRefreshAllocation, "failed to refresh allocation");
VANTREL_SENTINEL(errFailedToGetLifetime, "failed to get lifetime from refresh response");
VANTREL_SENTINEL(errUntrustedResponse, "response without valid MESSAGE-INTEGRITY");
VANTREL_SENTINEL(errChannelBindNotFound, "no binding found for channel");

inline constexpr base::Duration defaultRTO = std::chrono::milliseconds(200);
inline constexpr base::Duration maxRtxInterval = std::chrono::milliseconds(1600);
inline constexpr int maxRtxCount = 7;
inline constexpr size_t maxDataBufferSize = 65535;
inline constexpr int maxRetryAttempts = 3;
inline constexpr int RequestedAddressFamilyIPv4 = 1;
inline constexpr int RequestedAddressFamilyIPv6 = 2;
inline constexpr int timerIDRefreshAlloc = 0;
inline constexpr int timerIDRefreshPerms = 1;
inline constexpr int timerIDCheckBindings = 2;
inline constexpr base::Duration defaultPermRefreshInterval = std::chrono::seconds(120);

// How long a transaction waits in all before it fails, for a first timeout of `rto`: the waits
// of its retransmission schedule (7.8 s with the default 200 ms).
base::Duration transactionTimeout(base::Duration rto = defaultRTO);

// An error response of the server: its text is the message type, then "(error CODE: REASON)".
class TURNError final : public base::ErrorNode {
 public:
  TURNError(stun::MessageType type, stun::ErrorCodeAttribute code)
      : type_(type), code_(std::move(code)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*stun.TURNError"; }
  int Code() const { return code_.code; }

 private:
  stun::MessageType type_;
  stun::ErrorCodeAttribute code_;
};

// An error answer as an error value: the TURN error with its code, or the message type alone
// when the answer has no ERROR-CODE.
Error errorFromResponse(const stun::Message& m);
// The answer's error code, 0 when it has none.
int errorCode(const stun::Message& m);

// One atomic word: Lock fails with errDoubleLock when it is already held.
class TryLock {
 public:
  Error Lock();
  void Unlock() { n_.store(0); }
  // Releases a lock taken with Lock when it goes out of scope.
  struct Held {
    TryLock& l;
    ~Held() { l.Unlock(); }
  };

 private:
  std::atomic<int32_t> n_{0};
};

struct TransactionResult {
  stun::Message Msg;
  base::net::AddrPort From;
  int Retries = 0;
  Error Err;
};

// A request waiting for its answer, retransmitted on the client's clock.
struct Transaction {
  std::string Key;
  std::vector<uint8_t> Raw;
  base::net::AddrPort To;
  // The request carried MESSAGE-INTEGRITY: its answer must too.
  bool authenticated = false;
  std::mutex mutex;  // guards nRtx, interval, timer and finished
  int nRtx = 0;
  base::Duration interval{};
  std::shared_ptr<base::Timer> timer;
  // Answered or closed: no retransmission timer is armed for it any more. An answer can come in
  // between the first send and the arming of its timer.
  bool finished = false;
  // Carries the one result; absent when the result is ignored.
  std::shared_ptr<base::Chan<TransactionResult>> resultCh;
};

// Runs a handler every `interval`; the next period starts when the handler returns. Between
// periods only a timer of the clock is armed: the handler runs on a task started when the period
// ends, so an allocation's timers hold no thread while they wait (their periods are seconds to
// minutes, and the handlers block on transactions). The task holds only copies of what it needs,
// so the timer may be stopped (even from its own handler) while the task winds down. The task
// does use the clock: destroying the timer waits for a task that Cancel left winding down, so the
// clock need only outlive the timer.
class PeriodicTimer {
 public:
  PeriodicTimer(int id, base::Duration interval, std::function<void(int)> handler,
                base::Clock& clock)
      : id_(id), interval_(interval), handler_(std::move(handler)), clock_(clock) {}
  ~PeriodicTimer() { Stop(); }
  bool Start();
  // Stops the timer and waits for its task (a running handler, or one that Cancel left winding
  // down), unless called from the handler itself.
  void Stop() { stop(true); }
  // Stops the timer without waiting for a running handler (which ends after it returns): for a
  // handler stopping another timer whose handler may be stopping this one.
  void Cancel() { stop(false); }
  bool IsRunning();
  base::Duration interval() const { return interval_; }

 private:
  // One run from Start to stop: what its clock timer and handler tasks share.
  struct Run {
    int id;
    base::Duration interval;
    std::function<void(int)> handler;
    base::Clock* clock;
    base::Signal cancel;
    std::atomic<std::thread::id> runner{};
    std::mutex mu;
    std::shared_ptr<base::Timer> timer;  // the period armed now; guarded by mu
    base::TaskHandle task;               // the last handler's task; guarded by mu
  };
  // Arms the next period unless the run is cancelled.
  static void arm(const std::shared_ptr<Run>& run);
  void stop(bool wait);

  const int id_;
  const base::Duration interval_;
  const std::function<void(int)> handler_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<Run> run_;  // guarded by mu_; set while running
  // The last run stopped without waiting: Stop still waits for its task. Guarded by mu_.
  std::shared_ptr<Run> cancelled_;
};

struct ClientConfig {
  std::string STUNServerAddr;
  std::string TURNServerAddr;
  std::string Username;
  std::string Password;
  std::string Realm;
  std::string Software;
  base::Duration RTO{};
  std::shared_ptr<base::net::PacketConn> Conn;
  std::shared_ptr<stdnet::Net> Net;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
  int RequestedAddressFamily = 0;
  // How often the permissions are renewed; zero means 120 s.
  base::Duration PermissionRefreshInterval{};
  // The clock of the retransmission and refresh timers (the real clock when unset).
  base::Clock* Clock = nullptr;
};

class Client;
class TCPAllocation;
class UDPConn;

// What an allocation is made from: the relayed address the server granted, and what later
// requests on it need.
struct AllocationConfig {
  std::shared_ptr<turn::Client> Client;
  base::net::AddrPort RelayedAddr;
  base::net::AddrPort ServerAddr;
  stun::MessageIntegrity Integrity;
  std::string Nonce;
  std::string Username;
  std::string Realm;
  base::Duration Lifetime{};
  std::shared_ptr<stdnet::Net> Net;
  base::Logger Log;
  // Zero for the defaults: 120 s, 300 s and 30 s.
  base::Duration PermissionRefreshInterval{};
  base::Duration BindingRefreshInterval{};
  base::Duration BindingCheckInterval{};
  base::Clock* Clock = nullptr;  // the real clock when unset
};

// A relay allocation on the server, with its permissions. Two timers keep it alive: one refreshes
// the allocation every half of the granted lifetime, the other renews every filed permission
// (120 s by default). Both stop for good on a final error (400, 401, 403, 437, or a closed or
// reset connection). The owner (a relayed connection) starts the timers and releases the
// allocation when it closes.
class Allocation : public std::enable_shared_from_this<Allocation> {
 public:
  static std::shared_ptr<Allocation> New(const AllocationConfig& config);
  ~Allocation();

  const base::net::AddrPort& RelayedAddr() const { return relayed_addr_; }
  const base::net::AddrPort& ServerAddr() const { return server_addr_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  const std::shared_ptr<stdnet::Net>& net() const { return net_; }
  const stun::MessageIntegrity& integrity() const { return integrity_; }
  const std::string& username() const { return username_; }
  const std::string& realm() const { return realm_; }
  const base::Logger& log() const { return log_; }
  base::Clock& clock() const { return *clock_; }
  base::Duration Lifetime() const;
  std::string Nonce() const;
  PermissionMap& permMap() { return perm_map_; }

  // Starts both refresh timers (the allocation timer only when the lifetime allows one).
  void startRefreshTimers();
  // Stops both refresh timers; with `wait`, waits for a running handler.
  void stopRefreshTimers(bool wait);
  // Releases the allocation on the server: a refresh with lifetime 0, not waited for.
  Error release();

  // One refresh with the given lifetime; waits for the answer unless `dont_wait`.
  Error refreshAllocation(base::Duration lifetime, bool dont_wait);
  void onRefreshTimers(int id);
  bool refreshing() { return refresh_alloc_timer_ && refresh_alloc_timer_->IsRunning(); }
  bool refreshingPermissions() {
    return refresh_perms_timer_ && refresh_perms_timer_->IsRunning();
  }

  // One CreatePermission request for every address (a XOR-PEER-ADDRESS each, in order);
  // errTryAgain after a stale nonce (which is replaced), the server's error otherwise.
  Error CreatePermissions(std::span<const base::net::AddrPort> addrs);
  // The synchronous permission step of a dial: under the permission's lock, an idle permission
  // is requested for `addr` and marked permitted, or removed from the map on failure; one
  // already requested or permitted is left alone.
  Error createPermission(const std::shared_ptr<Permission>& p, const base::net::AddrPort& addr);
  // Renews every filed permission in one request; nothing is sent when none is filed.
  Error refreshPermissions();

  // Takes the new nonce of a 438 answer (any request of this allocation).
  void setNonceFromMsg(const stun::Message& m);
  void stopRefreshingIfFinal(const Error& err);

 private:
  Allocation() = default;

  std::shared_ptr<Client> client_;
  base::net::AddrPort relayed_addr_;
  base::net::AddrPort server_addr_;
  PermissionMap perm_map_;
  stun::MessageIntegrity integrity_;
  std::string username_;
  std::string realm_;
  std::shared_ptr<stdnet::Net> net_;
  base::Clock* clock_ = nullptr;
  base::Logger log_;
  mutable std::shared_mutex mutex_;  // guards nonce_ and lifetime_
  std::string nonce_;
  base::Duration lifetime_{};
  std::unique_ptr<PeriodicTimer> refresh_alloc_timer_;
  std::unique_ptr<PeriodicTimer> refresh_perms_timer_;
};

bool isFinalRefreshError(const Error& err);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> NewClient(const ClientConfig& config);
  ~Client();

  // Starts the read loop; errAlreadyListening while one runs.
  Error Listen();
  // Fails every transaction still waiting with errTransactionClosed. The connection belongs to
  // the creator, who closes it (which ends the read loop).
  void Close();
  Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to);
  Result<TransactionResult> PerformTransaction(const stun::Message& m,
                                               const base::net::AddrPort& to, bool ignore_result);
  // Whether the bytes were STUN or TURN traffic for this client, and why they were refused.
  Result<bool> HandleInbound(std::span<const uint8_t> data, const base::net::AddrPort& from);
  // Obtains a relayed address: the relayed connection to peers through it.
  Result<std::shared_ptr<UDPConn>> Allocate();
  // An allocation whose relayed transport is TCP (RFC 6062), on a client whose connection to
  // the server is a stream (TCP or TLS).
  Result<std::shared_ptr<TCPAllocation>> AllocateTCP();
  // Forgets the relayed connection and the TCP allocation.
  void OnDeallocated(const base::net::AddrPort& relayed);

  const std::optional<base::net::AddrPort>& TURNServerAddr() const { return turn_server_addr_; }
  int requestedAddressFamily() const { return requested_address_family_; }
  base::Duration rto() const { return rto_; }
  size_t pendingTransactions();
  base::Clock& clock() const { return *clock_; }
  std::shared_ptr<UDPConn> relayedUDPConn();
  // Files the connection that Data indications and ChannelData are handed to (Allocate does).
  void setRelayedUDPConn(const std::shared_ptr<UDPConn>& conn);

 private:
  Client() = default;
  // One turn of reading the server's packets: true once the reads went idle (the reader parks),
  // false when the connection is closed.
  bool readTurn(base::net::ParkingReader& reader);
  // Runs the Allocate exchange for a relay of the given transport (proto::kProtoUDP or
  // proto::kProtoTCP): what the allocation is made from. The caller holds alloc_try_lock_.
  Result<AllocationConfig> requestAllocation(uint8_t protocol);
  // Hands a Connection-Attempt indication to the TCP allocation (tcp_allocation.cc).
  Result<bool> handleConnectionAttempt(const stun::Message& m);
  Result<bool> handleSTUNMessage(std::span<const uint8_t> data, const base::net::AddrPort& from);
  Result<bool> handleChannelData(std::span<const uint8_t> data);
  void startRtxTimer(const std::shared_ptr<Transaction>& tr);
  void onRtxTimeout(const std::string& key, int n_rtx);
  void deliver(const std::shared_ptr<Transaction>& tr, TransactionResult r);

  std::shared_ptr<base::net::PacketConn> conn_;
  std::shared_ptr<stdnet::Net> net_;
  std::optional<base::net::AddrPort> stun_server_addr_;
  std::optional<base::net::AddrPort> turn_server_addr_;
  std::string username_;
  std::string password_;
  std::string realm_;
  std::string software_;
  base::Duration rto_ = defaultRTO;
  int requested_address_family_ = RequestedAddressFamilyIPv4;
  base::Duration permission_refresh_interval_{};
  base::Clock* clock_ = &base::RealClock();
  base::Logger log_;
  TryLock alloc_try_lock_;
  TryLock listen_try_lock_;
  std::mutex reader_mu_;
  std::shared_ptr<base::net::ParkingReader> reader_;  // guarded by reader_mu_
  std::shared_mutex mutex_;  // guards relayed_conn_, relayed_addr_ and tcp_allocation_
  // The relayed connection belongs to its user; the client only hands it what arrives.
  std::weak_ptr<UDPConn> relayed_conn_;
  base::net::AddrPort relayed_addr_;
  std::weak_ptr<TCPAllocation> tcp_allocation_;
  // Makes a transaction lookup and what follows it atomic against retransmission and close.
  std::mutex mutex_tr_map_;
  std::map<std::string, std::shared_ptr<Transaction>> tr_map_;  // guarded by mutex_tr_map_
  // Keys of requests sent with MESSAGE-INTEGRITY use this key to check their answers.
  std::shared_mutex integrity_mu_;
  std::optional<stun::MessageIntegrity> integrity_;  // guarded by integrity_mu_
};

}  // namespace vantrel::turn
