// Tests only: a signaling endpoint on loopback made with the HTTP kit. It checks the bearer
// token, reads the greeting, answers "ready" (or what the test chose), reads every socket on a
// task of its own (so pings are answered) and lets the test push envelopes, close a socket with
// a code, drop it, or stop and start accepting on the same port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/protocol/protocol.h"

namespace vantrel::client::testing {

class FakeSignalServer {
 public:
  // What the server does with a greeting: answer "ready" and read the socket; refuse it; never
  // answer; or answer "ready" and then stop reading (pings go unanswered).
  enum class Greet { kReady, kRefuse, kSilent, kDeaf };

  FakeSignalServer() { Start("127.0.0.1:0"); }
  ~FakeSignalServer() {
    Stop();
    // Handlers of taken-over connections run on after the server closed: wait them out.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

  std::string URL() const { return "http://" + addr_; }
  const std::string& addr() const { return addr_; }

  // Tokens accepted on the upgrade; empty accepts any.
  void AcceptTokens(std::set<std::string> tokens) {
    std::lock_guard lk(mu_);
    tokens_ = std::move(tokens);
  }
  void SetGreet(Greet g, std::string reason = "") {
    std::lock_guard lk(mu_);
    greet_ = g;
    refuse_reason_ = std::move(reason);
  }

  // Closes the listener and every socket (dropped, no closing handshake).
  void Stop() {
    std::shared_ptr<base::http::Server> server;
    std::vector<std::shared_ptr<base::http::WebSocket>> socks;
    {
      std::lock_guard lk(mu_);
      server = std::move(server_);
      socks.swap(all_);
      socks_.clear();
    }
    if (server) (void)server->Close();
    for (auto& s : socks) (void)s->CloseNow();
    deaf_release_.Raise();
    if (serve_.id() != 0) serve_.Join();
    serve_ = {};
  }
  // Listens again on the same port.
  void Restart() { Start(addr_); }

  // Greetings seen, in order.
  std::vector<protocol::Envelope> hellos() {
    std::lock_guard lk(mu_);
    return hellos_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lk(mu_);
    return authorizations_;
  }
  size_t upgrades() {
    std::lock_guard lk(mu_);
    return upgrades_;
  }
  size_t live() {
    std::lock_guard lk(mu_);
    return socks_.size();
  }
  // Waits until `n` sockets have been greeted with "ready" since the server was made.
  bool WaitReady(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return readied_ >= n; });
  }
  // Waits until `n` upgrade requests have arrived (whatever became of them).
  bool WaitUpgrades(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return upgrades_ >= n; });
  }

  // The next envelope a device sent (after its greeting), waiting up to `timeout`.
  std::optional<protocol::Envelope> Next(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    protocol::Envelope e = std::move(received_.front());
    received_.pop_front();
    return e;
  }
  // The next envelope of this kind, skipping others.
  std::optional<protocol::Envelope> NextOf(
      std::string_view kind, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::seconds(0)) return std::nullopt;
      auto e = Next(left);
      if (!e) return std::nullopt;
      if (e->kind == kind) return e;
    }
  }

  // Sends to the newest socket.
  bool Push(const protocol::Envelope& e) {
    auto ws = Newest();
    if (!ws) return false;
    auto text = protocol::EncodeEnvelope(e);
    return text && !ws->Write(base::Background(), base::http::MessageType::kText, *text);
  }
  bool PushRaw(std::string_view text) {
    auto ws = Newest();
    return ws && !ws->Write(base::Background(), base::http::MessageType::kText, text);
  }
  // Ends the newest socket with a close frame carrying `code`.
  bool CloseNewest(int code, std::string reason = "") {
    auto ws = Newest();
    if (!ws) return false;
    (void)ws->Close(code, reason);  // a socket the client dropped first is fine
    return true;
  }
  bool DropNewest() {
    auto ws = Newest();
    if (!ws) return false;
    (void)ws->CloseNow();
    return true;
  }

 private:
  void Start(const std::string& addr) {
    auto l = base::net::Listen("tcp", addr);
    ASSERT_TRUE(l) << l.error().Message();
    addr_ = (*l)->LocalAddr().text;
    auto server = base::http::Server::New(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { Handle(w, r); });
    {
      std::lock_guard lk(mu_);
      server_ = server;
    }
    serve_ = base::Go("fake signal server", [server, l = *l] { (void)server->Serve(l); });
  }

  std::shared_ptr<base::http::WebSocket> Newest() {
    std::lock_guard lk(mu_);
    return socks_.empty() ? nullptr : socks_.back();
  }

  void Handle(base::http::ResponseWriter& w, base::http::Request& r) {
    {
      std::lock_guard lk(mu_);
      ++active_;
    }
    Serve(w, r);
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.url.path != "/v1/signal") return base::http::NotFound(w, r);
    std::string auth = r.header.Get("Authorization");
    Greet greet;
    std::string reason;
    {
      std::lock_guard lk(mu_);
      ++upgrades_;
      authorizations_.push_back(auth);
      cv_.notify_all();
      if (!tokens_.empty() && (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7)))) {
        return base::http::WriteError(w, "unauthorized", 401);
      }
      greet = greet_;
      reason = refuse_reason_;
    }
    auto ws = base::http::Accept(w, r);
    if (!ws) return;
    {
      std::lock_guard lk(mu_);
      if (!server_) {
        (void)(*ws)->CloseNow();
        return;
      }
      all_.push_back(*ws);
    }
    Converse(*ws, greet, reason);
    std::lock_guard lk(mu_);
    std::erase(socks_, *ws);
    std::erase(all_, *ws);
  }

  void Converse(const std::shared_ptr<base::http::WebSocket>& ws, Greet greet,
                const std::string& reason) {
    auto first = ws->Read(base::Background());
    if (!first) return;
    auto hello = protocol::DecodeEnvelope(first->data);
    if (!hello) return;
    {
      std::lock_guard lk(mu_);
      hellos_.push_back(*hello);
    }
    if (greet == Greet::kSilent) {
      // Holds the socket without answering until the device gives up.
      (void)ws->Read(base::Background());
      return;
    }
    protocol::Envelope answer;
    answer.kind = greet == Greet::kRefuse ? "error" : "ready";
    answer.reason = reason;
    auto text = protocol::EncodeEnvelope(answer);
    if (!text) return;
    if (greet != Greet::kRefuse) {
      // Pushable before the device learns it is accepted.
      std::lock_guard lk(mu_);
      socks_.push_back(ws);
    }
    if (ws->Write(base::Background(), base::http::MessageType::kText, *text)) return;
    if (greet == Greet::kRefuse) {
      (void)ws->CloseNow();
      return;
    }
    {
      std::lock_guard lk(mu_);
      ++readied_;
      cv_.notify_all();
    }
    if (greet == Greet::kDeaf) {
      deaf_release_.Wait();
      return;
    }
    while (true) {
      auto msg = ws->Read(base::Background());
      if (!msg) break;
      auto e = protocol::DecodeEnvelope(msg->data);
      if (!e) continue;
      std::lock_guard lk(mu_);
      received_.push_back(std::move(*e));
      cv_.notify_all();
    }
  }

  std::string addr_;
  base::TaskHandle serve_;
  base::Signal deaf_release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<base::http::Server> server_;                 // guarded by mu_
  std::vector<std::shared_ptr<base::http::WebSocket>> socks_;  // guarded by mu_
  std::vector<std::shared_ptr<base::http::WebSocket>> all_;    // guarded by mu_
  int active_ = 0;                                             // guarded by mu_
  std::set<std::string> tokens_;                               // guarded by mu_
  Greet greet_ = Greet::kReady;                                // guarded by mu_
  std::string refuse_reason_;                                  // guarded by mu_
  std::vector<protocol::Envelope> hellos_;                     // guarded by mu_
  std::vector<std::string> authorizations_;                    // guarded by mu_
  std::deque<protocol::Envelope> received_;                    // guarded by mu_
  size_t upgrades_ = 0;                                        // guarded by mu_
  size_t readied_ = 0;                                         // guarded by mu_
};

}  // namespace vantrel::client::testing
