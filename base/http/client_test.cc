#include "base/http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/http/test_peer.h"
#include "base/http/websocket.h"
#include "base/task.h"
#include "base/net/tls.h"

namespace vantrel::base::http {
namespace {

using testing::Peer;
using testing::RunPeer;

// `openssl s_server -www` with a server certificate for localhost and 127.0.0.1, signed by a
// test CA made for the test.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-https-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string failed = testing::MakeTestCertificates(dir_, "DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(server_.Start({"openssl", "s_server", "-www", "-accept", "0", "-cert",
                               dir_ + "/s.pem", "-key", dir_ + "/s.key"},
                              true));
    while (auto line = server_.ReadLine()) {
      if (line->starts_with("ACCEPT")) {
        port_ = line->substr(line->rfind(':') + 1);
        break;
      }
    }
    ASSERT_FALSE(port_.empty());
  }
  void TearDown() override {
    server_.Kill();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, port_;
  Peer server_;
};

TEST_F(TLSServerTest, VerifiesTheChainAndTheName) {
  ClientOptions opts;
  opts.transport.tls_ca_file = dir_ + "/ca.pem";
  Client client(opts);
  auto trace = std::make_shared<ClientTrace>();
  bool tls_started = false;
  Error tls_err = NewError("not called");
  trace->tls_handshake_start = [&] { tls_started = true; };
  trace->tls_handshake_done = [&](const Error& e) { tls_err = e; };
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Request req;
    req.url = *URL::Parse("https://" + host + ":" + port_ + "/");
    req.trace = trace;
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << host << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_NE(body->find("s_server"), std::string::npos) << *body;
    EXPECT_TRUE(tls_started);
    EXPECT_FALSE(tls_err) << tls_err.Message();
  }

  // The same server under a name its certificate does not carry.
  ClientOptions wrong = opts;
  wrong.transport.dial = [this](const Context& ctx, std::string_view, std::string_view) {
    return net::Dial(ctx, "tcp", "127.0.0.1:" + port_);
  };
  Client misnamed(wrong);
  auto resp = misnamed.Get(Background(), "https://files.example:" + port_ + "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(As<net::CertificateError>(resp.error()), nullptr) << resp.error().Message();

  // Without the test CA the chain is not trusted.
  Client untrusting;
  auto resp2 = untrusting.Get(Background(), "https://localhost:" + port_ + "/");
  ASSERT_FALSE(resp2.has_value());
  EXPECT_NE(As<net::CertificateError>(resp2.error()), nullptr) << resp2.error().Message();
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// A server that answers every connection with `head` and then `piece` again and again until the
// client stops taking it (or 64 MiB went). Records how much each connection took.
class HostileServer {
 public:
  HostileServer(std::string head, std::string piece) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = *l;
    task_ = Go("hostile server", [this, head = std::move(head), piece = std::move(piece)] {
      std::string chunk;
      while (chunk.size() < 64 * 1024) chunk += piece;
      while (true) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::vector<uint8_t> buf(4096);
        (void)(*conn)->Read(buf);  // the request head, whatever it is
        (void)(*conn)->SetWriteDeadline(RealClock().Now() + std::chrono::seconds(20));
        size_t sent = head.size();
        if (!(*conn)->Write(head)) {
          while (sent < (64u << 20) && !(*conn)->Write(chunk)) sent += chunk.size();
        }
        (void)(*conn)->Close();
        std::lock_guard lk(mu_);
        sent_.push_back(sent);
      }
    });
  }
  ~HostileServer() {
    (void)listener_->Close();
    task_.Join();
  }
  std::string Addr() const { return listener_->LocalAddr().text; }
  // What the last connection took, once it ended.
  size_t LastSent() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        if (!sent_.empty()) return sent_.back();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return SIZE_MAX;
  }

 private:
  std::shared_ptr<net::Listener> listener_;
  TaskHandle task_;
  std::mutex mu_;
  std::vector<size_t> sent_;
};

// The client reads bodies with the server's body reader, so an endless chunk line or trailer from
// a hostile server is cut off the same way, in plain exchanges and in a WebSocket refusal.
TEST(ClientHostileServerTest, EndlessChunkLinesAndTrailersAreCutOff) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, head, piece;
  } cases[] = {
      {"extension", head + "3;", "a"},
      {"trailer fields", head + "1\r\nx\r\n0\r\n", "X-Trailer: yes\r\n"},
  };
  for (const auto& c : cases) {
    HostileServer server(c.head, c.piece);
    Client client;
    auto resp = client.Get(Background(), "http://" + server.Addr() + "/");
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
    auto body = ReadBody(*resp);
    EXPECT_FALSE(body.has_value()) << c.name;
    EXPECT_LT(server.LastSent(), 16u << 20) << c.name << ": the client kept reading";
  }
  HostileServer refusal("HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n3;", "a");
  auto ws = Dial(Background(), "ws://" + refusal.Addr() + "/");
  EXPECT_FALSE(ws.has_value());
  EXPECT_LT(refusal.LastSent(), 16u << 20) << "the WebSocket handshake kept reading";
}

// A Content-Length past int64_t used to come out as a negative length or as "unknown".
TEST(ClientHostileServerTest, ContentLengthPastInt64IsRefused) {
  for (std::string len : {"9223372036854775808", "18446744073709551615"}) {
    HostileServer server("HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n", "a");
    Client client;
    auto resp = client.Get(Background(), "http://" + server.Addr() + "/");
    ASSERT_FALSE(resp.has_value()) << len << ": length " << resp->content_length;
    EXPECT_NE(resp.error().Message().find("bad Content-Length \"" + len + "\""),
              std::string::npos)
        << resp.error().Message();
  }
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// A closed client keeps no connection: one whose exchange was under way at the close is closed
// at the exchange's end rather than pooled (an owner that closed the client as it ended would
// otherwise find the pooled connection's watch still running), and so is one made later, also
// after DropPooledConnections. The server sends each body once it is told to, and counts the
// connections that the client closed.
TEST(ClientClose, AnExchangeThatEndsAfterTheCloseLeavesNoIdleConnection) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<net::Listener> listener = *l;
  auto send_body = std::make_shared<Chan<bool>>(4);
  std::atomic<int> closed_by_client{0};
  TaskHandle server = Go("close test server", [&] {
    std::vector<TaskHandle> conns;
    while (auto conn = listener->Accept()) {
      conns.push_back(Go("close test conn", [&, c = *conn] {
        std::vector<uint8_t> buf(4096);
        while (true) {
          auto n = c->Read(buf);  // a request head, or the client's close
          if (!n) {
            closed_by_client++;
            return;
          }
          if (c->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"))) return;
          if (!send_body->Recv()) return;
          if (c->Write(std::string_view("hello"))) return;
        }
      }));
    }
    for (auto& t : conns) t.Join();
  });
  const std::string url = "http://" + listener->LocalAddr().text + "/";

  Client client;
  auto fetch = [&](bool close_before_body) {
    auto resp = client.Get(Background(), url);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    if (close_before_body) client.Close();
    ASSERT_TRUE(send_body->TrySend(true));
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(*body, "hello");
  };
  // Open, the client pools the connection.
  fetch(false);
  EXPECT_EQ(client.transport()->IdleCount(), 1u);
  fetch(false);  // reused
  EXPECT_EQ(client.transport()->IdleCount(), 1u);
  EXPECT_EQ(closed_by_client.load(), 0);
  // Closed while an exchange runs on the pooled connection: that one goes at the exchange's end.
  fetch(true);
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  EXPECT_TRUE(testwait::Eventually([&] { return closed_by_client.load() == 1; }));
  fetch(false);
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  client.DropPooledConnections();
  fetch(false);
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  EXPECT_TRUE(testwait::Eventually([&] { return closed_by_client.load() == 3; }));

  // Whatever a failure left pooled goes, so that the server's tasks end.
  client.CloseIdleConnections();
  send_body->Close();
  (void)listener->Close();
  server.Join();
}

}  // namespace
}  // namespace vantrel::base::http
