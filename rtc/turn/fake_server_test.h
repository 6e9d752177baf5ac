// A scripted TURN server on loopback UDP (or on a connection the test gives it) for the client's
// tests: it answers Allocate with the 401 challenge and then a relayed address, and every
// authenticated request by its script ("ok", "drop" for no answer to it or its retransmissions,
// "438" for a stale nonce with a new one, or an error code such as "400", "403", "437", "508");
// an empty script answers "ok". It records what it receives in order, and can echo what peers
// are sent back as if each peer answered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/udp_conn.h"

namespace vantrel::turn::turntest {

inline constexpr char kUser[] = "lab";
inline constexpr char kPass[] = "secret";
inline constexpr char kRealm[] = "lab.test";
inline const base::net::AddrPort kRelayed(base::net::IP::V4(203, 0, 113, 10), 50000);

using base::testwait::Eventually;
using base::testwait::kPatience;

// One thing the server received: "allocate", "refresh", "permission", "bind", "send" (a Send
// indication) or "channel" (ChannelData).
struct Received {
  std::string kind;
  std::vector<base::net::AddrPort> peers;  // XOR-PEER-ADDRESS values, in order
  uint16_t channel = 0;                    // ChannelBind's CHANNEL-NUMBER, ChannelData's number
  int lifetime = -1;                       // Refresh's LIFETIME
  std::vector<uint8_t> data;               // the payload of a Send indication or ChannelData
};

class FakeServer {
 public:
  FakeServer() : FakeServer(*base::net::ListenPacket("udp4", "127.0.0.1:0")) {}
  // Serves one client over a connection of the test's own, such as a STUNConn over an accepted
  // TCP connection.
  explicit FakeServer(std::shared_ptr<base::net::PacketConn> conn) : conn_(std::move(conn)) {
    task_ = base::Go("fake-turn", [this] { Serve(); });
  }
  ~FakeServer() {
    (void)conn_->Close();  // ends Serve
    task_.Join();
  }
  std::string addr() const { return conn_->LocalAddr().text; }
  base::net::AddrPort addrPort() const { return *conn_->LocalAddr().IPPort(); }

  // The answers to the next requests of a method, in order.
  void Script(stun::Method method, std::deque<std::string> s) {
    std::lock_guard lk(mu_);
    scripts_[method] = std::move(s);
  }
  // Refresh's script.
  void Script(std::deque<std::string> s) { Script(stun::Method::kRefresh, std::move(s)); }
  // Success answers to Allocate leave out MESSAGE-INTEGRITY.
  void Unsigned() { unsigned_ = true; }
  // Sends each Send indication's data back as a Data indication from its peer, and each
  // ChannelData back on its channel.
  void Echo() { echo_ = true; }

  std::vector<Received> received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  std::vector<Received> received(std::string_view kind) {
    std::vector<Received> out;
    for (auto& r : received()) {
      if (r.kind == kind) out.push_back(std::move(r));
    }
    return out;
  }
  int count(std::string_view kind) { return static_cast<int>(received(kind).size()); }
  // Waits (in real time) until `kind` has been received n times.
  bool WaitFor(std::string_view kind, int n) {
    return Eventually([&] { return count(kind) >= n; });
  }
  std::vector<int> refresh_lifetimes() {
    std::vector<int> out;
    for (const auto& r : received("refresh")) out.push_back(r.lifetime);
    return out;
  }
  int refreshes() { return count("refresh"); }

  // Sends raw bytes to the client as the server.
  void SendToClient(std::span<const uint8_t> b) {
    std::lock_guard lk(mu_);
    if (client_) (void)conn_->WriteTo(b, *client_);
  }

 private:
  // XOR-RELAYED-ADDRESS as a setter.
  struct AddrAttr {
    uint16_t type;
    base::net::AddrPort addr;
    Error AddTo(stun::Message& m) const { return stun::AddXORAddress(m, type, addr); }
  };

  static std::vector<base::net::AddrPort> Peers(const stun::Message& m) {
    std::vector<base::net::AddrPort> out;
    for (const auto& a : m.Attributes()) {
      if (a.type != stun::attr::kXorPeerAddress) continue;
      stun::Message one;
      if (stun::Build(one, m, stun::kBindingRequest)) continue;  // the id unmasks IPv6
      if (one.Add(a.type, m.Value(a))) continue;
      auto ap = stun::GetXORAddress(one, a.type);
      if (ap) out.push_back(*ap);
    }
    return out;
  }

  std::string Next(stun::Method method) {
    std::lock_guard lk(mu_);
    auto& s = scripts_[method];
    if (s.empty()) return "ok";
    std::string step = s.front();
    s.pop_front();
    return step;
  }

  void HandleChannelData(std::span<const uint8_t> b, const base::net::AddrPort& from) {
    Received r;
    r.kind = "channel";
    r.channel = static_cast<uint16_t>(b[0] << 8 | b[1]);
    const size_t len = static_cast<size_t>(b[2] << 8 | b[3]);
    if (b.size() < 4 + len) return;
    r.data.assign(b.begin() + 4, b.begin() + 4 + static_cast<ptrdiff_t>(len));
    {
      std::lock_guard lk(mu_);
      received_.push_back(r);
    }
    if (echo_) (void)conn_->WriteTo(b, from);
  }

  void Serve() {
    std::vector<uint8_t> buf(65536);
    const auto key = stun::MessageIntegrity::LongTerm(kUser, kRealm, kPass);
    for (;;) {
      auto p = conn_->ReadFrom(buf);
      if (!p) {
        if (base::Is(p.error(), base::net::kErrTruncated)) continue;
        return;
      }
      {
        std::lock_guard lk(mu_);
        client_ = p->from;
      }
      const std::span<const uint8_t> in(buf.data(), p->n);
      if (proto::IsChannelData(in)) {
        HandleChannelData(in, p->from);
        continue;
      }
      stun::Message req;
      if (req.Decode(in)) continue;
      const stun::Method method = req.Type().method;
      Received r;
      r.peers = Peers(req);
      if (req.Type().klass == stun::Class::kIndication) {
        if (method != stun::Method::kSend) continue;
        r.kind = "send";
        auto d = req.Get(stun::attr::kData);
        if (d) r.data.assign(d->begin(), d->end());
        {
          std::lock_guard lk(mu_);
          received_.push_back(r);
        }
        if (echo_ && d && !r.peers.empty()) {
          stun::Message ind;
          if (!stun::Build(ind, stun::kTransactionID,
                           stun::MessageType{stun::Method::kData, stun::Class::kIndication},
                           proto::PeerAddress{r.peers[0]}, proto::Data{*d}, stun::kFingerprint)) {
            (void)conn_->WriteTo(ind.Raw(), p->from);
          }
        }
        continue;
      }
      stun::Message resp;
      const stun::MessageType ok{method, stun::Class::kSuccessResponse};
      const stun::MessageType bad{method, stun::Class::kErrorResponse};
      Error err;
      if (method == stun::Method::kAllocate) {
        r.kind = "allocate";
        Record(r);
        if (!req.Contains(stun::attr::kMessageIntegrity) || key.Check(req)) {
          err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{401, "Unauthorized"},
                            stun::Nonce(Nonce()), stun::Realm(kRealm), stun::kFingerprint);
        } else if (unsigned_) {
          err = stun::Build(resp, req, ok, stun::XORMappedAddress{kRelayed}, stun::kFingerprint);
        } else {
          err = stun::Build(resp, req, ok, AddrAttr{stun::attr::kXorRelayedAddress, kRelayed},
                            proto::Lifetime{std::chrono::seconds(600)}, key, stun::kFingerprint);
        }
        if (!err) (void)conn_->WriteTo(resp.Raw(), p->from);
        continue;
      }
      if (method == stun::Method::kRefresh) {
        r.kind = "refresh";
        proto::Lifetime lt;
        if (!lt.GetFrom(req)) {
          r.lifetime = static_cast<int>(
              std::chrono::duration_cast<std::chrono::seconds>(lt.duration).count());
        }
      } else if (method == stun::Method::kCreatePermission) {
        r.kind = "permission";
      } else if (method == stun::Method::kChannelBind) {
        r.kind = "bind";
        auto n = req.Get(stun::attr::kChannelNumber);
        if (n && n->size() == 4) r.channel = static_cast<uint16_t>((*n)[0] << 8 | (*n)[1]);
      } else {
        continue;
      }
      // A retransmission gets the answer its first transmission got, as from a real server.
      const std::string id(req.ID().begin(), req.ID().end());
      std::string step;
      {
        std::lock_guard lk(mu_);
        if (auto it = answered_.find(id); it != answered_.end()) step = it->second;
      }
      if (!step.empty()) {
        if (step != "drop") (void)conn_->WriteTo(answers_[id], p->from);
        continue;
      }
      Record(r);
      step = Next(method);
      stun::TextAttribute n = stun::Nonce("");
      if (key.Check(req)) {
        step = "401";
      } else if (n.GetFrom(req) || n.text != Nonce()) {
        step = "438";
      }
      {
        std::lock_guard lk(mu_);
        answered_[id] = step;
      }
      if (step == "drop") continue;
      if (step == "438") {
        std::string fresh;
        {
          std::lock_guard lk(mu_);
          nonce_ += "x";
          fresh = nonce_;
        }
        err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{438, "Stale Nonce"},
                          stun::Nonce(fresh), stun::Realm(kRealm), stun::kFingerprint);
      } else if (step == "ok") {
        if (method == stun::Method::kRefresh) {
          err = stun::Build(resp, req, ok, proto::Lifetime{std::chrono::seconds(600)}, key,
                            stun::kFingerprint);
        } else {
          err = stun::Build(resp, req, ok, key, stun::kFingerprint);
        }
      } else {
        err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{std::stoi(step), "Scripted"},
                          key, stun::kFingerprint);
      }
      if (err) continue;
      answers_[id].assign(resp.Raw().begin(), resp.Raw().end());
      (void)conn_->WriteTo(resp.Raw(), p->from);
    }
  }

  void Record(const Received& r) {
    std::lock_guard lk(mu_);
    received_.push_back(r);
  }
  std::string Nonce() {
    std::lock_guard lk(mu_);
    return nonce_;
  }

  std::shared_ptr<base::net::PacketConn> conn_;
  base::TaskHandle task_;
  std::mutex mu_;
  std::map<stun::Method, std::deque<std::string>> scripts_;  // guarded by mu_
  std::vector<Received> received_;                           // guarded by mu_
  std::optional<base::net::AddrPort> client_;                // guarded by mu_
  std::string nonce_ = "n";                                  // guarded by mu_
  std::map<std::string, std::string> answered_;  // guarded by mu_: step by transaction id
  std::map<std::string, std::vector<uint8_t>> answers_;  // Serve's own
  std::atomic<bool> unsigned_{false};
  std::atomic<bool> echo_{false};
};

// A client on loopback speaking to `server`, its log kept for the tests to count lines.
struct ClientSide {
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::net::PacketConn> conn;
  std::shared_ptr<Client> client;

  explicit ClientSide(const std::string& server, base::Duration rto = {},
                      base::Clock* clock = nullptr) {
    conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    ClientConfig c;
    c.TURNServerAddr = server;
    c.Username = kUser;
    c.Password = kPass;
    c.Conn = conn;
    c.RTO = rto;
    c.Clock = clock;
    c.LoggerFactory = std::make_shared<base::LoggerFactory>(log, base::LogLevel::kTrace);
    auto made = Client::NewClient(c);
    EXPECT_TRUE(made.has_value());
    client = *made;
    EXPECT_FALSE(client->Listen());
  }
  ~ClientSide() {
    // The connection first: a transaction started from here on fails at its first send, and
    // Close fails those still waiting.
    (void)conn->Close();  // ends the read loop
    client->Close();
    // The read loop and a relayed connection's bind and permission tasks hold the client, and
    // they still read its clock (often the test's virtual clock, destroyed next): they must be
    // over first.
    EXPECT_TRUE(Eventually([&] { return client.use_count() == 1; }));
  }
  // A relayed connection; nullptr (and a test failure) when Allocate fails.
  std::shared_ptr<UDPConn> Allocate() {
    auto made = client->Allocate();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? *made : nullptr;
  }
  int Count(std::string_view format) {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.format == format;
    return n;
  }
  // Waits (in real time) for a log line.
  bool WaitForLine(std::string_view format, int n = 1) {
    return Eventually([&] { return Count(format) >= n; });
  }
};

}  // namespace vantrel::turn::turntest
