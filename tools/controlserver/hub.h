// The signaling hub: one WebSocket per device, opened with a signed hello, over which it relays
// envelopes between the devices of one account (stamping the sender and the relay time), tells
// devices when the directory, their seats or join requests change, answers tunnel checks from
// the devices' tunnel claims, hands out the floor for repairing a tunnel, and pushes release
// notices. Sockets are ended with 4001 when their device is removed, 4002 when another
// connection claims the device and 4003 when the device sits in another account than its token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http/websocket.h"
#include "base/logger.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/store.h"

namespace vantrel::controlserver {

// WebSocket close codes with which the server ends a device's socket.
inline constexpr int kCloseDeviceUnknown = protocol::CloseDeviceUnknown;
inline constexpr int kCloseDeviceReplaced = protocol::CloseDeviceReplaced;
inline constexpr int kCloseDeviceMoved = protocol::CloseDeviceMoved;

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
  // Envelopes waiting for one slow device before it is dropped.
  size_t outbox_limit = 512;
  // Longest write of one message.
  base::Duration write_timeout = std::chrono::seconds(10);
  int writers = 8;
};

// The envelope `text` as relayed from `from`: the sender's fields as they came (the payload byte
// for byte), with `from` and `relayed_at` (Unix milliseconds) set by the server.
Result<std::string> RelayedEnvelope(std::string_view text, std::string_view from,
                                    int64_t relayed_at);
// The peers a "tunnel_claims" envelope lists; none when it lists nothing readable.
std::set<std::string> ClaimedPeers(std::string_view text);

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  struct Conn;

  Hub(Store& store, base::Clock& clock, base::Logger log, HubOptions options = {});
  ~Hub();
  // Starts the writer threads and the idle watch.
  void Start();
  // Closes every socket and stops the threads.
  void Stop();

  // Serves one upgraded socket on the calling thread until it ends. `token_text` is what the
  // device presented on the upgrade; the hello's proof covers it.
  void Serve(std::shared_ptr<base::http::WebSocket> ws, const Token& token,
             const std::string& token_text);

  // Notices from the REST side.
  void DirectoryChanged(const std::string& account_id, const std::string& except_device = "");
  void SeatsChanged(const std::string& user_id);
  void JoinRequested(const std::string& account_id);
  void DeviceRemoved(const std::string& device_id);
  void DeviceMoved(const std::string& device_id, const std::string& account_id);
  void TokensRevoked(const std::vector<std::string>& token_hashes);
  // Keeps the release notice (the payload of a "release" envelope) and pushes it to every
  // device now and to each one that connects later. Empty stops announcing.
  void SetRelease(const std::string& payload);

  bool Online(const std::string& device_id) const;
  size_t Count() const;

  // A hand-over of one message to one socket's writer; the message goes out in order with the
  // socket's others.
  void Send(const std::shared_ptr<Conn>& c, std::string text);

 private:
  struct Floor {
    std::string holder;
    base::Time until;
  };
  struct PendingCheck {
    std::weak_ptr<Conn> asker;
    std::string peer;
    std::shared_ptr<base::Timer> timer;
    bool answered = false;
  };

  void Handle(const std::shared_ptr<Conn>& c, const std::string& text);
  void Relay(const std::shared_ptr<Conn>& c, protocol::Envelope env);
  void TunnelCheck(const std::shared_ptr<Conn>& c, const std::string& about);
  void AnswerCheck(const std::shared_ptr<PendingCheck>& check);
  void TunnelClaims(const std::shared_ptr<Conn>& c, const protocol::Envelope& env);
  void RepairClaim(const std::shared_ptr<Conn>& c, const std::string& about);
  // Ends a socket with a close code, on a task of its own (the closing handshake waits).
  void CloseConn(const std::shared_ptr<Conn>& c, int code, const std::string& reason);
  void Unregister(const std::shared_ptr<Conn>& c);
  void Notice(const std::vector<std::shared_ptr<Conn>>& to, const std::string& kind);
  std::vector<std::shared_ptr<Conn>> InAccount(const std::string& account_id) const;
  void WriterLoop();
  void IdleCheck();

  Store& store_;
  base::Clock& clock_;
  base::Logger log_;
  const HubOptions options_;

  mutable std::mutex mu_;  // guards the tables below; no socket is written under it
  std::map<std::string, std::shared_ptr<Conn>> conns_;                  // by device id
  std::map<std::string, std::set<std::shared_ptr<Conn>>> by_account_;  // account id → sockets
  std::map<std::pair<std::string, std::string>, Floor> floors_;        // ordered device pair
  std::multimap<std::string, std::shared_ptr<PendingCheck>> checks_;   // by the peer asked about
  std::string release_;
  // Every socket being served (greeted or not) and how many Serve calls run, so that Stop can
  // end them and wait: the calls use the store and the hub.
  std::set<std::shared_ptr<base::http::WebSocket>> live_;
  int serving_ = 0;
  std::condition_variable served_;

  // Sockets with messages waiting, served by the writer threads.
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::shared_ptr<Conn>> ready_;  // guarded by q_mu_
  bool stopping_ = false;                    // guarded by q_mu_
  std::vector<std::thread> writers_;
  std::shared_ptr<base::Timer> idle_timer_;  // guarded by mu_
  std::atomic<bool> stopped_{false};
};

}  // namespace vantrel::controlserver
