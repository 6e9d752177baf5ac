#include "base/http/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "base/format.h"
#include "base/http/test_peer.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::base::http {
namespace {

using testing::Peer;

const std::string kPeerScript = std::string(VANTREL_SOURCE_DIR) + "/tests/node/ws_peer.js";

bool HaveNodeWs() {
  return std::filesystem::exists(std::string(VANTREL_SOURCE_DIR) + "/tests/node/node_modules/ws");
}

// The npm `ws` server, started for one test.
class NodeServer {
 public:
  bool Start() {
    if (!peer_.Start({"node", kPeerScript, "server"})) return false;
    auto line = peer_.ReadLine();
    if (!line || !line->starts_with("port ")) return false;
    url_ = "ws://127.0.0.1:" + line->substr(5) + "/v1/signal";
    return true;
  }
  const std::string& url() const { return url_; }
  Peer& peer() { return peer_; }

 private:
  Peer peer_;
  std::string url_;
};

Result<std::shared_ptr<WebSocket>> DialWithToken(const std::string& url) {
  DialOptions opts;
  opts.header.Set("Authorization", "Bearer secret-token");
  return Dial(Background(), url, opts);
}

TEST(WebSocketTest, ClientAgainstNodeServer) {
  if (!HaveNodeWs()) GTEST_SKIP() << "npm ws is not installed in tests/node (run scripts/setup)";
  NodeServer server;
  ASSERT_TRUE(server.Start());
  auto ws = DialWithToken(server.url());
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();
  auto first = (*ws)->Read(Background());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->data, "auth Bearer secret-token");

  ASSERT_FALSE((*ws)->Write(Background(), MessageType::kText, "héllo"));
  auto echo = (*ws)->Read(Background());
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->type, MessageType::kText);
  EXPECT_EQ(echo->data, "héllo");
  std::string bin("\x00\x01\xff", 3);
  bin += std::string(70000, 'b');  // 64-bit length form
  ASSERT_FALSE((*ws)->Write(Background(), MessageType::kBinary, bin));
  (*ws)->SetReadLimit(100000);
  auto echo2 = (*ws)->Read(Background());
  ASSERT_TRUE(echo2.has_value());
  EXPECT_EQ(echo2->type, MessageType::kBinary);
  EXPECT_EQ(echo2->data, bin);
  (*ws)->SetReadLimit(32768);

  // A ping is answered while another task reads.
  Signal pong_seen;
  (*ws)->SetPongHandler([&](std::string_view) { pong_seen.Raise(); });
  auto reader = Go("reader", [ws = *ws] {
    auto m = ws->Read(Background());
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(CloseStatus(m.error()), kCloseMessageTooBig) << m.error().Message();
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  EXPECT_FALSE((*ws)->Ping(ctx));
  cancel();
  EXPECT_TRUE(pong_seen.Raised());
  auto ping_line = server.peer().ReadLine();
  ASSERT_TRUE(ping_line.has_value());
  EXPECT_TRUE(ping_line->starts_with("ping ")) << *ping_line;

  // A message over the limit closes the connection with 1009.
  ASSERT_FALSE((*ws)->Write(Background(), MessageType::kText, "big 40000"));
  reader.Join();
  auto closed = server.peer().ReadLine();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->starts_with("closed 1009")) << *closed;
}

TEST(WebSocketTest, ClientReportsTheServersCloseCodeAndReason) {
  if (!HaveNodeWs()) GTEST_SKIP() << "npm ws is not installed in tests/node (run scripts/setup)";
  NodeServer server;
  ASSERT_TRUE(server.Start());
  for (int code : {4001, 4002, 4003}) {
    auto ws = DialWithToken(server.url());
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE((*ws)->Read(Background()).has_value());  // the auth line
    ASSERT_FALSE(
        (*ws)->Write(Background(), MessageType::kText, Sprintf("close %d device moved", code)));
    auto m = (*ws)->Read(Background());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(CloseStatus(m.error()), code);
    const auto* ce = As<CloseError>(m.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->reason(), "device moved");
    EXPECT_FALSE(ce->local());
    // Later reads keep the same answer; writes fail.
    EXPECT_EQ(CloseStatus((*ws)->Read(Background()).error()), code);
    EXPECT_TRUE((*ws)->Write(Background(), MessageType::kText, "x"));
  }
}

// Our server with the routes the tests use.
class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::New([this](ResponseWriter& w, Request& r) {
      ++active_;
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{active_};
      if (r.header.Get("Authorization") != "Bearer tok") {
        WriteError(w, "unauthorised", 401);
        return;
      }
      auto ws = Accept(w, r);
      if (!ws) return;
      auto conn = *ws;
      // Echoes until the connection ends; the end is kept for the test to look at.
      while (true) {
        auto m = conn->Read(Background());
        if (!m) {
          ends_->Send(CloseStatus(m.error()));
          return;
        }
        if (m->data.starts_with("close ")) {
          (void)conn->Close(std::stoi(m->data.substr(6)), "bye");
          continue;
        }
        (void)conn->Write(Background(), m->type, m->data);
      }
    });
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->LocalAddr().text;
    serve_ = Go("serve", [s = server_, l = *l] { (void)s->Serve(l); });
  }
  void TearDown() override {
    http::testing::CloseAndWait(server_);
    serve_.Join();
    // Upgraded connections are their handlers' own; they end once the clients have gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (active_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(active_.load(), 0);
  }
  std::atomic<int> active_{0};

  std::shared_ptr<Server> server_;
  TaskHandle serve_;
  std::string addr_;
  // The close code each server-side connection ended with.
  std::shared_ptr<Chan<int>> ends_ = std::make_shared<Chan<int>>(16);
};

TEST_F(WebSocketServerTest, NodeClientAgainstOurServer) {
  if (!HaveNodeWs()) GTEST_SKIP() << "npm ws is not installed in tests/node (run scripts/setup)";
  Peer client;
  ASSERT_TRUE(client.Start({"node", kPeerScript, "client", "ws://" + addr_ + "/socket"}));
  std::vector<std::string> lines;
  while (true) {
    auto line = client.ReadLine();
    ASSERT_TRUE(line.has_value()) << "lines so far: " << lines.size();
    lines.push_back(*line);
    if (line->starts_with("closed")) break;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "open");
  EXPECT_EQ(lines[1], "text hello");
  EXPECT_EQ(lines[2], "binary 010203");
  EXPECT_TRUE(lines[3].starts_with("closed 1009")) << lines[3];
  std::optional<int> end;
  ASSERT_EQ(Select({OnRecv(ends_, end), OnTimeout(std::chrono::seconds(20))}), 0);
  EXPECT_EQ(end, kCloseMessageTooBig);
}

TEST_F(WebSocketServerTest, OurClientAndServerTogether) {
  // Without the bearer token the upgrade is refused, and the status is readable.
  auto refused = Dial(Background(), "ws://" + addr_ + "/");
  ASSERT_FALSE(refused.has_value());
  const auto* he = As<HandshakeError>(refused.error());
  ASSERT_NE(he, nullptr) << refused.error().Message();
  EXPECT_EQ(he->status(), 401);
  EXPECT_EQ(he->body(), "unauthorised\n");

  DialOptions opts;
  opts.header.Set("Authorization", "Bearer tok");
  auto ws = Dial(Background(), "ws://" + addr_ + "/", opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().Message();

  // Whole messages from several writers at once arrive intact.
  constexpr int kWriters = 4, kEach = 50;
  std::vector<TaskHandle> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(Go("writer", [ws = *ws, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string msg = Sprintf("%d:", i) + std::string(100 + j * 37, static_cast<char>('a' + i));
        EXPECT_FALSE(ws->Write(Background(), MessageType::kText, msg));
      }
    }));
  }
  std::map<int, int> counts;
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = (*ws)->Read(Background());
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    int who = m->data[0] - '0';
    EXPECT_EQ(m->data.size(), 2 + 100 + counts[who] * 37u);
    EXPECT_EQ(m->data.find_first_not_of(static_cast<char>('a' + who), 2), std::string::npos);
    ++counts[who];
  }
  for (auto& t : writers) t.Join();

  // A read cancelled by its context returns the context's error.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  auto r = (*ws)->Read(ctx);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();
}

TEST_F(WebSocketServerTest, CloseHandshakeCarriesTheCode) {
  DialOptions opts;
  opts.header.Set("Authorization", "Bearer tok");
  auto ws = Dial(Background(), "ws://" + addr_ + "/", opts);
  ASSERT_TRUE(ws.has_value());
  ASSERT_FALSE((*ws)->Write(Background(), MessageType::kText, "close 4002"));
  auto m = (*ws)->Read(Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(CloseStatus(m.error()), 4002);
  EXPECT_EQ(As<CloseError>(m.error())->reason(), "bye");

  // Our own close: the server's reader sees 1000 and our Close returns once answered.
  auto ws2 = Dial(Background(), "ws://" + addr_ + "/", opts);
  ASSERT_TRUE(ws2.has_value());
  EXPECT_FALSE((*ws2)->Close(kCloseNormal, ""));
  std::optional<int> first, second;
  ASSERT_EQ(Select({OnRecv(ends_, first), OnTimeout(std::chrono::seconds(20))}), 0);
  ASSERT_EQ(Select({OnRecv(ends_, second), OnTimeout(std::chrono::seconds(20))}), 0);
  // The first connection's server side sent 4002 and got it echoed; the second saw our 1000.
  // The two handlers end on their own tasks, in either order.
  std::multiset<int> ends = {*first, *second};
  EXPECT_EQ(ends, (std::multiset<int>{4002, kCloseNormal}));
}

// --- Framing against raw bytes -------------------------------------------------------------------

// Our client end and a raw end (playing the server) of one loopback TCP connection.
struct RawPair {
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<net::Conn> raw;
};

RawPair MakeRawPair(size_t read_limit = 32768) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  auto c = net::Dial(Background(), "tcp", (*l)->LocalAddr().text);
  EXPECT_TRUE(c.has_value());
  auto s = (*l)->Accept();
  EXPECT_TRUE(s.has_value());
  (void)(*l)->Close();
  (void)(*s)->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
  return {std::make_shared<WebSocket>(*c, WebSocket::Role::kClient, read_limit), *s};
}

// One unmasked frame as a server sends it.
std::string Frame(int first_byte, std::string_view payload) {
  std::string f(1, static_cast<char>(first_byte));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  f.append(payload);
  return f;
}

std::string CloseBody(int code, std::string_view reason) {
  std::string b;
  b += static_cast<char>(code >> 8);
  b += static_cast<char>(code & 0xFF);
  b.append(reason);
  return b;
}

// Reads one unmasked-or-masked frame from the raw end: opcode and unmasked payload.
std::pair<int, std::string> ReadRawFrame(net::Conn& c) {
  auto exact = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
      if (!r) return std::string();
      got += *r;
    }
    return out;
  };
  std::string h = exact(2);
  if (h.size() != 2) return {-1, ""};
  size_t len = static_cast<uint8_t>(h[1]) & 0x7F;
  if (len == 126) {
    std::string e = exact(2);
    len = (static_cast<uint8_t>(e[0]) << 8) | static_cast<uint8_t>(e[1]);
  }
  std::string key = (h[1] & 0x80) ? exact(4) : "";
  std::string p = exact(len);
  for (size_t i = 0; i < p.size() && !key.empty(); ++i) p[i] ^= key[i & 3];
  return {static_cast<uint8_t>(h[0]) & 0x0F, p};
}

TEST(WebSocketFramingTest, FragmentsWithControlFramesBetween) {
  auto [ws, raw] = MakeRawPair();
  // "héllo" split inside the two-byte "é", a ping between the fragments.
  std::string text = "h\xc3\xa9llo";
  ASSERT_FALSE(
      raw->Write(Frame(0x01, text.substr(0, 2)) + Frame(0x89, "p1") + Frame(0x80, text.substr(2))));
  auto m = ws->Read(Background());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, text);
  auto [op, payload] = ReadRawFrame(*raw);
  EXPECT_EQ(op, 0xA);
  EXPECT_EQ(payload, "p1");

  // A close frame between fragments ends the connection with the peer's code.
  ASSERT_FALSE(raw->Write(Frame(0x02, "ab") + Frame(0x88, CloseBody(4003, "replaced"))));
  auto m2 = ws->Read(Background());
  ASSERT_FALSE(m2.has_value());
  EXPECT_EQ(CloseStatus(m2.error()), 4003);
  EXPECT_EQ(ReadRawFrame(*raw), std::make_pair(0x8, CloseBody(4003, "")));
}

TEST(WebSocketFramingTest, BadFramesCloseTheConnectionWithTheRightCode) {
  std::string huge_len = std::string("\x82\x7f", 2) + std::string("\x40\0\0\0\0\0\0\0", 8);
  struct Case {
    std::string name, bytes;
    int want;
  } cases[] = {
      {"64-bit length over the limit", huge_len, kCloseMessageTooBig},
      {"fragments adding up past the limit",
       Frame(0x02, std::string(100, 'a')) + Frame(0x80, std::string(100, 'b')),
       kCloseMessageTooBig},
      {"masked frame from the server",
       std::string("\x81\x81"
                   "abcdx",
                   7),
       kCloseProtocolError},
      {"reserved bit", Frame(0xC1, "x"), kCloseProtocolError},
      {"long ping", Frame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"fragmented ping", Frame(0x09, "p"), kCloseProtocolError},
      {"continuation first", Frame(0x80, "x"), kCloseProtocolError},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"),
       kCloseProtocolError},
      {"unknown opcode", Frame(0x83, "x"), kCloseProtocolError},
      {"invalid UTF-8 text", Frame(0x81, "a\xff"), kCloseInvalidPayload},
      {"close of one byte", Frame(0x88, "\x03"), kCloseProtocolError},
      {"close code not allowed on the wire", Frame(0x88, CloseBody(1005, "")), kCloseProtocolError},
      {"close reason not UTF-8", Frame(0x88, CloseBody(1000, "bad \xc3")), kCloseInvalidPayload},
  };
  for (const auto& c : cases) {
    auto [ws, raw] = MakeRawPair(150);
    ASSERT_FALSE(raw->Write(c.bytes)) << c.name;
    auto m = ws->Read(Background());
    ASSERT_FALSE(m.has_value()) << c.name;
    const auto* ce = As<CloseError>(m.error());
    ASSERT_NE(ce, nullptr) << c.name << ": " << m.error().Message();
    EXPECT_EQ(ce->code(), c.want) << c.name;
    EXPECT_TRUE(ce->local()) << c.name;
    auto [op, payload] = ReadRawFrame(*raw);
    EXPECT_EQ(op, 0x8) << c.name;
    ASSERT_GE(payload.size(), 2u) << c.name;
    EXPECT_EQ((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]), c.want)
        << c.name;
  }
}

TEST(WebSocketFramingTest, RegisteredCloseCodesAreAccepted) {
  for (int code : {1000, 1001, 1011, 1012, 1013, 1014, 3000, 4999}) {
    auto [ws, raw] = MakeRawPair();
    ASSERT_FALSE(raw->Write(Frame(0x88, CloseBody(code, "later"))));
    auto m = ws->Read(Background());
    ASSERT_FALSE(m.has_value());
    const auto* ce = As<CloseError>(m.error());
    ASSERT_NE(ce, nullptr) << code << ": " << m.error().Message();
    EXPECT_EQ(ce->code(), code);
    EXPECT_FALSE(ce->local()) << code;
    EXPECT_EQ(ce->reason(), "later");
  }
}

TEST(WebSocketFramingTest, PingFailsWhenTheConnectionEndsWithoutAPong) {
  auto [ws, raw] = MakeRawPair();
  auto reader = Go("reader", [ws = ws] { EXPECT_FALSE(ws->Read(Background()).has_value()); });
  auto peer = Go("peer", [raw = raw] {
    auto [op, payload] = ReadRawFrame(*raw);
    EXPECT_EQ(op, 0x9);
    (void)raw->Close();  // gone without answering
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  Error err = ws->Ping(ctx);
  cancel();
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, kDeadlineExceeded)) << err.Message();
  peer.Join();
  reader.Join();
}

TEST(WebSocketFramingTest, CloseAfterTheReaderEndedDoesNotWaitForAnAnswer) {
  auto [ws, raw] = MakeRawPair();
  auto reader = Go("reader", [ws = ws] {
    auto m = ws->Read(Background());
    EXPECT_EQ(CloseStatus(m.error()), kCloseAbnormal);
  });
  ASSERT_FALSE(raw->CloseWrite());  // the peer stops sending without a close frame
  reader.Join();
  auto done = std::make_shared<Signal>();
  auto closer = Go("closer", [ws = ws, done] {
    (void)ws->Close(kCloseNormal, "");
    done->Raise();
  });
  // Nothing can answer any more, so Close must not sit out its wait for the peer's frame.
  EXPECT_TRUE(done->WaitFor(std::chrono::seconds(3)));
  closer.Join();
}

TEST(WebSocketFramingTest, LongCloseReasonIsCutOnACharacterBoundary) {
  auto [ws, raw] = MakeRawPair();
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";  // 200 bytes of "é"
  auto closer = Go("closer", [ws = ws, reason] { EXPECT_FALSE(ws->Close(4001, reason)); });
  auto [op, payload] = ReadRawFrame(*raw);
  EXPECT_EQ(op, 0x8);
  EXPECT_LE(payload.size(), 125u);
  EXPECT_EQ(payload.substr(0, 2), CloseBody(4001, ""));
  std::string sent = payload.substr(2);
  EXPECT_TRUE(text::ValidUTF8(sent));
  EXPECT_EQ(sent, reason.substr(0, 122));
  ASSERT_FALSE(raw->Write(Frame(0x88, CloseBody(4001, ""))));
  closer.Join();
}

}  // namespace
}  // namespace vantrel::base::http
