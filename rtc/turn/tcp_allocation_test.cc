// TCP allocations against a scripted TURN server on loopback TCP: the allocation request, dialling
// a peer (permission, Connect, ConnectionBind on a new connection), accepting a peer announced by
// a Connection-Attempt, the accept deadline, the bind answers, and closing.
#include "rtc/turn/tcp_allocation.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "rtc/turn/fake_server_test.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "lab";
constexpr char kPass[] = "secret";
constexpr char kRealm[] = "lab.test";
const base::net::AddrPort kRelayed(base::net::IP::V4(203, 0, 113, 10), 50000);
const base::net::AddrPort kPeer(base::net::IP::V4(198, 51, 100, 7), 9000);
constexpr std::string_view kGreeting = "hello from the peer";

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

struct AddrAttr {
  uint16_t type;
  base::net::AddrPort addr;
  Error AddTo(stun::Message& m) const { return stun::AddXORAddress(m, type, addr); }
};

// A TURN server over TCP. The connection that allocates is the control connection; every other
// connection starts with ConnectionBind and, once bound, echoes what it reads after greeting the
// client. Answers of CreatePermission, Connect and ConnectionBind come from scripts ("ok" when a
// script is empty).
class FakeTCPServer {
 public:
  FakeTCPServer() {
    ln_ = *base::net::Listen("tcp4", "127.0.0.1:0");
    accept_task_ = base::Go("fake-turn-accept", [this] { AcceptLoop(); });
  }
  ~FakeTCPServer() {
    (void)ln_->Close();  // ends AcceptLoop
    accept_task_.Join();
    std::vector<base::TaskHandle> tasks;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();  // ends each Serve
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
  }
  std::string addr() const { return ln_->LocalAddr().text; }

  void Script(std::string_view what, std::deque<std::string> s) {
    std::lock_guard lk(mu_);
    scripts_[std::string(what)] = std::move(s);
  }
  // A Connection-Attempt indication on the control connection.
  void SendAttempt(const base::net::AddrPort& peer, uint32_t cid) {
    stun::Message ind;
    ASSERT_FALSE(stun::Build(ind, stun::kTransactionID,
                             stun::MessageType{stun::Method::kConnectionAttempt,
                                               stun::Class::kIndication},
                             AddrAttr{stun::attr::kXorPeerAddress, peer}, proto::ConnectionID{cid},
                             stun::kFingerprint));
    std::shared_ptr<base::net::Conn> control;
    {
      std::lock_guard lk(mu_);
      control = control_;
    }
    ASSERT_TRUE(control);
    std::lock_guard wl(control_write_mu_);
    ASSERT_FALSE(control->Write(ind.Raw()));
  }

  // What the server saw, by kind: "transport 6", "permission 198.51.100.7:9000",
  // "connect 198.51.100.7:9000", "bind 7", "refresh 0", "silent close" (a connection that
  // ended before its first message), "echo <bytes>".
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool WaitSeen(const std::string& what) {
    return turntest::Eventually([&] {
      auto s = Seen();
      return std::find(s.begin(), s.end(), what) != s.end();
    });
  }
  std::string nonce() {
    std::lock_guard lk(mu_);
    return nonce_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      tasks_.push_back(base::Go("fake-turn-conn", [this, conn = *c] { Serve(conn); }));
    }
  }

  void Record(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  std::string Next(const std::string& what) {
    std::lock_guard lk(mu_);
    auto& s = scripts_[what];
    if (s.empty()) return "ok";
    std::string step = s.front();
    s.pop_front();
    return step;
  }

  void Serve(std::shared_ptr<base::net::Conn> conn) {
    const auto key = stun::MessageIntegrity::LongTerm(kUser, kRealm, kPass);
    bool first = true;
    for (;;) {
      auto req = readSTUNMessage(*conn);
      if (!req) {
        if (first) Record("silent close");
        return;
      }
      first = false;
      const stun::Method method = req->Type().method;
      const stun::MessageType ok{method, stun::Class::kSuccessResponse};
      const stun::MessageType bad{method, stun::Class::kErrorResponse};
      stun::Message resp;
      Error err;
      if (method == stun::Method::kAllocate) {
        if (!req->Contains(stun::attr::kMessageIntegrity) || key.Check(*req)) {
          err = stun::Build(resp, *req, bad, stun::ErrorCodeAttribute{401, "Unauthorized"},
                            stun::Nonce(nonce()), stun::Realm(kRealm), stun::kFingerprint);
        } else {
          auto t = req->Get(stun::attr::kRequestedTransport);
          Record("transport " + std::to_string(t && !t->empty() ? (*t)[0] : 0));
          {
            std::lock_guard lk(mu_);
            control_ = conn;
          }
          err = stun::Build(resp, *req, ok, AddrAttr{stun::attr::kXorRelayedAddress, kRelayed},
                            proto::Lifetime{seconds(600)}, key, stun::kFingerprint);
        }
      } else if (method == stun::Method::kRefresh) {
        proto::Lifetime lt;
        (void)lt.GetFrom(*req);
        Record("refresh " + std::to_string(std::chrono::duration_cast<seconds>(lt.duration).count()));
        err = stun::Build(resp, *req, ok, proto::Lifetime{seconds(600)}, key, stun::kFingerprint);
      } else if (method == stun::Method::kCreatePermission || method == stun::Method::kConnect) {
        const bool perm = method == stun::Method::kCreatePermission;
        auto peer = stun::GetXORAddress(*req, stun::attr::kXorPeerAddress);
        std::string step = Next(perm ? "permission" : "connect");
        stun::TextAttribute n = stun::Nonce("");
        if (n.GetFrom(*req) || n.text != nonce()) step = "438";
        if (step == "438") {
          {
            std::lock_guard lk(mu_);
            nonce_ += "x";
          }
          err = stun::Build(resp, *req, bad, stun::ErrorCodeAttribute{438, "Stale Nonce"},
                            stun::Nonce(nonce()), stun::Realm(kRealm), stun::kFingerprint);
        } else if (step != "ok") {
          err = stun::Build(resp, *req, bad,
                            stun::ErrorCodeAttribute{std::stoi(step),
                                                     std::string(stun::ErrorReason(std::stoi(step)))},
                            key, stun::kFingerprint);
        } else if (perm) {
          Record("permission " + (peer ? peer->String() : "?"));
          err = stun::Build(resp, *req, ok, key, stun::kFingerprint);
        } else {
          Record("connect " + (peer ? peer->String() : "?"));
          err = stun::Build(resp, *req, ok, proto::ConnectionID{7}, key, stun::kFingerprint);
        }
      } else if (method == stun::Method::kConnectionBind) {
        proto::ConnectionID cid;
        (void)cid.GetFrom(*req);
        Record("bind " + std::to_string(cid.value));
        const std::string step = Next("bind");
        if (step == "ok") {
          // The bare 20-byte answer, and the peer's first bytes right behind it in one write.
          ASSERT_FALSE(stun::Build(resp, *req, ok));
          std::vector<uint8_t> out(resp.Raw().begin(), resp.Raw().end());
          out.insert(out.end(), kGreeting.begin(), kGreeting.end());
          if (conn->Write(out)) return;
          Echo(conn);
          return;
        }
        err = stun::Build(resp, *req, bad, stun::ErrorCodeAttribute{std::stoi(step), "Bad Request"},
                          stun::kFingerprint);
      } else {
        continue;
      }
      if (err) return;
      std::lock_guard wl(control_write_mu_);
      if (conn->Write(resp.Raw())) return;
    }
  }

  void Echo(const std::shared_ptr<base::net::Conn>& conn) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) return;
      Record("echo " + Text({buf.data(), *n}));
      if (conn->Write({buf.data(), *n})) return;
    }
  }

  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle accept_task_;
  std::mutex control_write_mu_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<base::TaskHandle> tasks_;
  std::shared_ptr<base::net::Conn> control_;
  std::map<std::string, std::deque<std::string>> scripts_;
  std::vector<std::string> seen_;
  std::string nonce_ = "n";
};

// A client on a TCP control connection to the server, given as "IP:port" (which the client
// resolves as a UDP address).
struct ClientSide {
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::net::PacketConn> conn;
  std::shared_ptr<Client> client;

  explicit ClientSide(const std::string& server, base::Clock* clock = nullptr) {
    auto stream = base::net::Dial(base::Background(), "tcp", server);
    EXPECT_TRUE(stream.has_value());
    conn = std::make_shared<proto::STUNConn>(*stream);
    ClientConfig c;
    c.TURNServerAddr = server;
    c.Username = kUser;
    c.Password = kPass;
    c.Conn = conn;
    c.Clock = clock;
    c.LoggerFactory = std::make_shared<base::LoggerFactory>(log, base::LogLevel::kDebug);
    client = *Client::NewClient(c);
    EXPECT_FALSE(client->Listen());
  }
  ~ClientSide() {
    // The connection first: a transaction started from here on fails at its first send, and
    // Close fails those still waiting.
    (void)conn->Close();  // ends the read loop
    client->Close();
    // The read loop and the allocation's tasks hold the client and read its clock (the test's
    // virtual clock, destroyed next): they must be over first.
    EXPECT_TRUE(turntest::Eventually([&] { return client.use_count() == 1; }));
  }
  int Count(std::string_view format) {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.format == format;
    return n;
  }
  bool WaitCount(std::string_view format, int n) {
    return turntest::Eventually([&] { return Count(format) >= n; });
  }
};

std::string ReadSome(base::net::Conn& c, size_t n) {
  std::vector<uint8_t> buf(n);
  if (base::ReadFull(c, buf)) return "<read failed>";
  return Text(buf);
}

TEST(TurnTCPAllocation, DialsAPeerThroughTheRelay) {
  FakeTCPServer server;
  ClientSide s(server.addr());
  auto a = s.client->AllocateTCP();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->Addr().network, "tcp");
  EXPECT_EQ((*a)->Addr().text, kRelayed.String());
  EXPECT_TRUE(base::Is(s.client->AllocateTCP().error(), errAlreadyAllocated));

  // A stale nonce on the permission is replaced and the request retried.
  server.Script("permission", {"438", "ok"});
  auto c = (*a)->Dial("tcp4", kPeer.String());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->ConnectionID.value, 7u);
  EXPECT_EQ((*c)->LocalAddr().text, kRelayed.String());
  EXPECT_EQ((*c)->RemoteAddr().network, "tcp");
  EXPECT_EQ((*c)->RemoteAddr().text, kPeer.String());
  EXPECT_EQ((*a)->allocation()->Nonce(), "nx");
  // The bind answer is read to its end and no further: the peer's bytes behind it are ours.
  EXPECT_EQ(ReadSome(**c, kGreeting.size()), kGreeting);
  ASSERT_FALSE((*c)->Write(std::string_view("ping")));
  EXPECT_EQ(ReadSome(**c, 4), "ping");
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"transport 6", "permission " + kPeer.String(),
                                      "connect " + kPeer.String(), "bind 7", "echo ping"}));
  ASSERT_FALSE((*c)->Close());
  ASSERT_FALSE((*a)->Close());
  EXPECT_TRUE(server.WaitSeen("refresh 0"));
}

TEST(TurnTCPAllocation, DialFailuresCloseTheNewConnection) {
  FakeTCPServer server;
  ClientSide s(server.addr());
  auto a = s.client->AllocateTCP();
  ASSERT_TRUE(a.has_value()) << a.error().Message();

  // An error answer to Connect: "<type> (error <code>: <reason>)".
  server.Script("connect", {"447"});
  auto c = (*a)->DialTCP("tcp", {}, kPeer);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            stun::MessageType(stun::Method::kConnect, stun::Class::kErrorResponse).String() +
                " (error 447: Connection Timeout or Failure)");
  EXPECT_TRUE(server.WaitSeen("silent close"));

  // A refused permission stops the dial before Connect. (kPeer's IP was permitted by the first
  // dial, whose permission succeeded: a dial to it asks for none.)
  server.Script("permission", {"403"});
  c = (*a)->DialTCP("tcp", {}, base::net::AddrPort(base::net::IP::V4(192, 0, 2, 99), 7));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("(error 403: Forbidden)"), std::string::npos)
      << c.error().Message();

  // A bind refused on the new connection.
  server.Script("bind", {"400"});
  c = (*a)->DialTCP("tcp", {}, kPeer);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message().rfind("failed to bind connection: ", 0), 0u) << c.error().Message();
  EXPECT_NE(c.error().Message().find("(error 400: Bad Request)"), std::string::npos);

  // A connection that is not TCP is refused once Connect has named the peer connection.
  auto [mine, theirs] = base::net::Pipe();
  c = (*a)->DialTCPWithConn(mine, "tcp", kPeer);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(base::Is(c.error(), errTCPAddrCast));
  (void)mine->Close();  // test pipe
  (void)theirs->Close();

  // A peer that does not resolve as a TCP address.
  EXPECT_FALSE((*a)->Dial("tcp", "not an address").has_value());
  ASSERT_FALSE((*a)->Close());
}

TEST(TurnTCPAllocation, AcceptsPeersAnnouncedByConnectionAttempts) {
  base::VirtualClock clock;
  FakeTCPServer server;
  ClientSide s(server.addr(), &clock);
  const base::net::AddrPort peer(base::net::IP::V4(198, 51, 100, 9), 4444);

  // Needs the control connection, which only an allocation makes: allocate, close, then an
  // attempt finds the slot empty.
  auto first = s.client->AllocateTCP();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_FALSE((*first)->Close());
  server.SendAttempt(peer, 8);
  ASSERT_TRUE(s.WaitCount("No TCP allocation exists", 1));

  auto a = s.client->AllocateTCP();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  server.SendAttempt(peer, 9);
  auto c = (*a)->AcceptTCP();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->ConnectionID.value, 9u);
  EXPECT_EQ((*c)->RemoteAddr().text, peer.String());
  EXPECT_EQ(ReadSome(**c, kGreeting.size()), kGreeting);
  EXPECT_TRUE(server.WaitSeen("bind 9"));

  // A deadline already past: the server is dialled, the accept fails at once with a time-out
  // and the new connection is closed.
  (*a)->SetDeadline(clock.Now() - seconds(1));
  auto late = (*a)->Accept();
  ASSERT_FALSE(late.has_value());
  const auto* op = base::As<OpError>(late.error());
  ASSERT_NE(op, nullptr) << late.error().Message();
  EXPECT_TRUE(op->Timeout());
  EXPECT_EQ(late.error().Message(), "accept tcp " + kRelayed.String() + ": i/o timeout");
  EXPECT_TRUE(server.WaitSeen("silent close"));
  // It holds for later accepts too, until it is moved.
  EXPECT_FALSE((*a)->Accept().has_value());

  // A deadline ahead fires while an accept waits; moving it to none lets the next one through.
  (*a)->SetDeadline(clock.Now() + seconds(5));
  Result<std::shared_ptr<TCPConn>> waited = base::Fail(base::NewError("not done"));
  base::Signal done;
  auto acceptor = base::Go("test-accept", [&] {
    waited = (*a)->AcceptTCP();
    done.Raise();
  });
  EXPECT_FALSE(done.WaitFor(milliseconds(20)));
  clock.Advance(seconds(5));
  ASSERT_TRUE(done.WaitFor(turntest::kPatience));
  acceptor.Join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::net::kErrDeadlineExceeded));
  (*a)->SetDeadline(base::Time());
  server.SendAttempt(peer, 10);
  c = (*a)->AcceptTCP();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->ConnectionID.value, 10u);

  // Attempts beyond the queue are dropped with a warning; the read loop goes on.
  for (uint32_t i = 0; i <= connAttemptQueueSize; ++i) server.SendAttempt(peer, 100 + i);
  ASSERT_TRUE(s.WaitCount("Dropped connection attempt from %s: %d attempts already wait for Accept", 1));

  // Closing releases the allocation and ends an accept still waiting.
  for (size_t i = 0; i < connAttemptQueueSize; ++i) {
    ASSERT_TRUE((*a)->AcceptTCP().has_value());
  }
  base::Signal closed_done;
  acceptor = base::Go("test-accept", [&] {
    waited = (*a)->AcceptTCP();
    closed_done.Raise();
  });
  EXPECT_FALSE(closed_done.WaitFor(milliseconds(20)));
  ASSERT_FALSE((*a)->Close());
  ASSERT_TRUE(closed_done.WaitFor(turntest::kPatience));
  acceptor.Join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::net::kErrClosed));
  EXPECT_TRUE(server.WaitSeen("refresh 0"));
  ASSERT_FALSE((*c)->Close());
}

// The answer to ConnectionBind as it comes off the peer connection.
TEST(TurnTCPAllocation, BindAnswers) {
  FakeTCPServer server;
  ClientSide s(server.addr());
  auto a = s.client->AllocateTCP();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto header = [](uint16_t type, uint16_t length, uint32_t cookie = stun::kMagicCookie) {
    std::vector<uint8_t> h{uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length),
                           uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8),
                           uint8_t(cookie)};
    h.resize(20, 0xAB);
    return h;
  };
  stun::Message indication;
  ASSERT_FALSE(stun::Build(indication, stun::kTransactionID,
                           stun::MessageType{stun::Method::kData, stun::Class::kIndication}));
  const std::vector<uint8_t> ind(indication.Raw().begin(), indication.Raw().end());
  const std::vector<uint8_t> bare = header(0x010B, 0);
  struct Case {
    std::string name;
    std::vector<uint8_t> answer;
    Error want;  // empty: bound
  };
  const std::vector<Case> cases = {
      {"bare success", bare, {}},
      {"cut header", std::vector<uint8_t>(bare.begin(), bare.begin() + 12),
       proto::kErrIncompleteTURNFrame},
      {"no cookie", header(0x010B, 0, 0x01020304), proto::kErrInvalidTURNFrame},
      {"cut body", header(0x010B, 8), base::kErrUnexpectedEOF},
      {"indication", ind, errUnexpectedSTUNRequestMessage},
  };
  for (const auto& tc : cases) {
    auto [mine, theirs] = *base::net::SocketPair();
    TCPConn conn(mine, kPeer, *a, proto::ConnectionID{5});
    auto answer = base::Go("test-answer", [&, theirs = theirs] {
      (void)readSTUNMessage(*theirs);  // the request
      (void)theirs->Write(tc.answer);
      (void)theirs->CloseWrite();
    });
    Error err = (*a)->BindConnection(conn, proto::ConnectionID{5});
    answer.Join();
    if (!tc.want) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, tc.want)) << tc.name << ": " << err.Message();
    }
    (void)mine->Close();  // test sockets
    (void)theirs->Close();
  }
  ASSERT_FALSE((*a)->Close());
}

}  // namespace
}  // namespace vantrel::turn
