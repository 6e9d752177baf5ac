// The signaling hub: one WebSocket per device, opened with a signed hello, over which it relays
// envelopes between the devices of one account (stamping the sender and the relay time), tells
// devices when the directory, their seats or join requests change, answers tunnel checks from
// the devices' tunnel claims, hands out the floor for repairing a tunnel, and pushes release
// notices. Sockets are ended with 4001 when their device is removed, 4002 when another
// connection claims the device and 4003 when the device sits in another account than its token.
//
// The sockets are served by a few event-loop threads (loop.h); the hello checks and the
// directory writes, which wait on the database, run on a few worker threads, so a loop never
// waits for anything but its sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http/server.h"
#include "base/logger.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/loop.h"
#include "tools/controlserver/store.h"

namespace vantrel::controlserver {

// WebSocket close codes with which the server ends a device's socket.
inline constexpr int kCloseDeviceUnknown = protocol::CloseDeviceUnknown;
inline constexpr int kCloseDeviceReplaced = protocol::CloseDeviceReplaced;
inline constexpr int kCloseDeviceMoved = protocol::CloseDeviceMoved;

// The longest message a device reads (and the server accepts): a relayed envelope must fit it
// with the sender and the relay time the server adds.
inline constexpr size_t kMaxEnvelope = 32768;
// The longest device id the server keeps anything under (ids it makes are 17 characters).
inline constexpr size_t kMaxDeviceID = 64;

VANTREL_SENTINEL(kErrEnvelopeTooLarge, "the envelope is too large to relay");

struct HubOptions {
  // How long a new socket may take to send its hello.
  base::Duration hello_timeout = std::chrono::seconds(10);
  // How far a hello's proof time may stray from the server's clock.
  base::Duration proof_skew = std::chrono::minutes(5);
  // A socket from which nothing (not even a ping) arrived for this long is dropped.
  base::Duration idle_timeout = std::chrono::seconds(45);
  // Claims younger than this answer a tunnel check at once; older ones are asked for anew.
  base::Duration claims_fresh = std::chrono::seconds(2);
  // How long a tunnel check waits for the peer's fresh claims.
  base::Duration probe_wait = std::chrono::milliseconds(1500);
  // How long a granted repair floor stays with its holder.
  base::Duration floor_hold = std::chrono::seconds(20);
  // Bytes that may wait for one device that does not read before its socket is dropped, and
  // how long they may wait.
  size_t outbox_limit = 1 << 20;
  base::Duration drain_timeout = std::chrono::seconds(10);
  // The kernel's send buffer of a signaling socket (0 leaves it to the kernel's tuning, which
  // lets a device that reads nothing hold up to megabytes of kernel memory).
  int socket_send_buffer = 256 * 1024;
  // How long a closing handshake waits for the device's answer.
  base::Duration close_wait = std::chrono::seconds(5);
  // How often the hub looks for sockets past one of the limits above.
  base::Duration sweep_every = std::chrono::seconds(1);
  // Event-loop threads, and worker threads for hello checks and directory writes.
  int loops = 4;
  int workers = 4;
  // Signaling sockets one account may hold (greeted or not), and sockets from one address that
  // have not yet been greeted.
  size_t max_sockets_per_account = 288;
  size_t max_waiting_per_address = 128;
  // Repair floors one device, and one account, may hold at once.
  size_t max_floors_per_device = 64;
  size_t max_floors_per_account = 1024;
};

// Peers one "tunnel_claims" envelope may list, at most, for the server to keep.
inline constexpr size_t kMaxClaims = 1024;

// Reads an envelope as protocol::DecodeEnvelope does, but builds nothing of its payload, which
// is only checked and kept as the bytes it came as (the server relays it unread), and refuses a
// member of the envelope's own that is an object or a list before parsing it.
Result<protocol::Envelope> ReadEnvelope(std::string_view text);
// The envelope as relayed from `from`: the sender's fields as they came (the payload's value and
// member order kept, its white space dropped), with `from` and `relayed_at` (Unix milliseconds) set by the server. kErrEnvelopeTooLarge
// when the result would not fit a device's read limit.
Result<std::string> RelayedEnvelope(protocol::Envelope env, std::string_view from,
                                    int64_t relayed_at);
Result<std::string> RelayedEnvelope(std::string_view text, std::string_view from,
                                    int64_t relayed_at);
// The peers a "tunnel_claims" envelope lists (at most kMaxClaims, ids no longer than
// kMaxDeviceID); none when it lists nothing readable.
std::set<std::string> ClaimedPeers(const protocol::Envelope& env);
std::set<std::string> ClaimedPeers(std::string_view text);

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  struct Conn;

  Hub(Store& store, base::Clock& clock, base::Logger log, HubOptions options = {});
  ~Hub();
  // Starts the loops, the workers and the sweep.
  Error Start();
  // Ends every socket and stops the threads.
  void Stop();

  // Answers an upgrade request to the signaling socket (101, or a refusal) and serves the
  // socket on a loop. `token_text` is what the device presented; the hello's proof covers it.
  void Upgrade(base::http::ResponseWriter& w, base::http::Request& r, const Token& token,
               const std::string& token_text);

  // Notices from the REST side.
  void DirectoryChanged(const std::string& account_id, const std::string& except_device = "");
  void SeatsChanged(const std::string& user_id);
  void JoinRequested(const std::string& account_id);
  void DeviceRemoved(const std::string& device_id);
  void DeviceMoved(const std::string& device_id, const std::string& account_id);
  void TokensRevoked(const std::vector<std::string>& token_hashes);
  // A seat switch put the token new_hash, working in account_id, in the place of old_hash. The
  // sockets opened with the old one become the new one's (revoking it closes them), since their
  // device takes the new token from the switch's answer and closing them now could make it dial
  // again with the old one before it has stored the new; a socket whose device sits in another
  // account than the new token is closed with 4003, as such a device's new socket would be.
  void TokenReplaced(const std::string& old_hash, const std::string& new_hash,
                     const std::string& account_id);
  // Keeps the release notice (the payload of a "release" envelope) and pushes it to every
  // device now and to each one that connects later. Empty stops announcing.
  void SetRelease(const std::string& payload);

  bool Online(const std::string& device_id) const;
  // Greeted devices, and sockets served (greeted or not).
  size_t Count() const;
  size_t Sockets() const;
  // Repair floors held now.
  size_t FloorCount() const;
  // Bytes waiting for a greeted device's socket to take them.
  size_t Queued(const std::string& device_id) const;

 private:
  struct Floor {
    std::string holder;
    std::string account_id;
    base::Time until;
  };
  // A token that a seat switch retired: what took its place, and when.
  struct Replaced {
    std::string by;
    std::string account_id;
    base::Time at;
  };
  struct PendingCheck {
    std::weak_ptr<Conn> asker;
    std::string peer;
    std::shared_ptr<base::Timer> timer;
    bool answered = false;
  };
  class Workers;

  // From the loops.
  bool OnMessage(const std::shared_ptr<Conn>& c, std::string text);
  void OnGone(const std::shared_ptr<Conn>& c);
  // On a worker.
  void CheckHello(const std::shared_ptr<Conn>& c, protocol::Envelope hello);
  // Looks at a greeted socket's token again; false (the socket closed) when it was revoked, or
  // retired for a token of another account, after the upgrade checked it.
  bool RecheckToken(const std::shared_ptr<Conn>& c);
  void Refuse(const std::shared_ptr<Conn>& c, const std::string& reason);

  void Send(const std::shared_ptr<Conn>& c, const std::string& text);
  void Handle(const std::shared_ptr<Conn>& c, protocol::Envelope env);
  void Relay(const std::shared_ptr<Conn>& c, protocol::Envelope env);
  void TunnelCheck(const std::shared_ptr<Conn>& c, const std::string& about);
  void AnswerCheck(const std::shared_ptr<PendingCheck>& check);
  void TunnelClaims(const std::shared_ptr<Conn>& c, const protocol::Envelope& env);
  void RepairClaim(const std::shared_ptr<Conn>& c, const std::string& about);
  void CloseConn(const std::shared_ptr<Conn>& c, int code, const std::string& reason);
  void Notice(const std::vector<std::shared_ptr<Conn>>& to, const std::string& kind);
  std::vector<std::shared_ptr<Conn>> InAccount(const std::string& account_id) const;
  void Sweep();
  void ArmSweepLocked();
  // Under mu_.
  void EraseFloorLocked(std::map<std::pair<std::string, std::string>, Floor>::iterator it);
  void ReleaseSlotsLocked(Conn& c);

  Store& store_;
  base::Clock& clock_;
  base::Logger log_;
  const HubOptions options_;
  Loops loops_;
  std::unique_ptr<Workers> workers_;

  mutable std::mutex mu_;  // guards the tables below; no socket waits under it
  std::map<std::string, std::shared_ptr<Conn>> conns_;                  // by device id
  std::map<std::string, std::set<std::shared_ptr<Conn>>> by_account_;  // account id → sockets
  std::set<std::shared_ptr<Conn>> live_;  // every socket served, greeted or not
  std::map<std::string, size_t> sockets_per_account_;
  std::map<std::string, size_t> waiting_per_address_;
  std::map<std::pair<std::string, std::string>, Floor> floors_;  // ordered device pair
  std::map<std::string, std::set<std::pair<std::string, std::string>>> floors_held_;  // by holder
  std::map<std::string, size_t> floors_per_account_;
  std::multimap<std::string, std::shared_ptr<PendingCheck>> checks_;  // by the peer asked about
  std::map<std::string, Replaced> replaced_;  // by the retired token's digest, for a minute
  std::string release_;
  std::shared_ptr<base::Timer> sweep_timer_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace vantrel::controlserver
