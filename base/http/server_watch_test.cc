// The server against clients that are slow or hostile in ways that used to cost a thread each:
// TLS clients that stall in their handshake or their body, clients that never read their
// answers, slow bodies handed to a sink, and floods from one IPv6 prefix or one local user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/test_peer.h"
#include "base/net/conn_testutil.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/net/tls_testutil.h"
#include "base/process_testutil.h"
#include "base/task.h"

namespace vantrel::base::http {
namespace {

using base::testutil::ThreadsOf;
using base::testwait::Eventually;
using testing::CloseAndWait;
using testing::EchoRoutes;
using testing::ReadToEnd;

constexpr Duration kPatience = std::chrono::seconds(20);

// A server of the given routes on a listener, closed with the fixture.
struct Serving {
  Serving(Handler handler, ServerOptions opts, std::shared_ptr<net::Listener> l)
      : server(Server::New(std::move(handler), opts)), addr(l->LocalAddr().text) {
    task = Go("serve", [s = server, l] { (void)s->Serve(l); });
  }
  ~Serving() {
    CloseAndWait(server);
    task.Join();
  }
  std::shared_ptr<Server> server;
  std::string addr;
  TaskHandle task;
};

std::shared_ptr<net::Listener> Loopback() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  return *l;
}

std::shared_ptr<net::Conn> DialTCP(const std::string& addr) {
  auto c = net::Dial(Background(), "tcp", addr);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}


// The first bytes of a ClientHello: a handshake record that says it is longer than what came.
const std::string kHalfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(20, 'r'));

// TLS clients that stall (half a ClientHello, or a handshake done and half a request sent) wait
// in the connection watcher: no task each, while another TLS client is served. The stalled
// requests still come whole to their handlers once the rest arrives, and a stalled handshake is
// cut off at its limit.
TEST(ServerWatchTest, StalledTLSClientsHoldNoTaskEach) {
  net::testutil::PKI pki;
  ASSERT_TRUE(pki.ok()) << "the openssl tool made no certificates";
  auto config = net::TLSServerConfig::Load(pki.Path("ip.pem"), pki.Path("ip.key"));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(60);
  opts.read_timeout = std::chrono::seconds(60);
  auto tcp = Loopback();
  Serving s(EchoRoutes().AsHandler(), opts,
            net::NewTLSListener(tcp, *config, std::chrono::milliseconds(1500)));
  net::TLSConfig tls;
  tls.server_name = "127.0.0.1";
  tls.ca_file = pki.Path("ca.pem");
  auto tls_dial = [&]() -> std::shared_ptr<net::TLSConn> {
    auto c = net::TLSConn::Client(Background(), DialTCP(s.addr), tls);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  };
  auto get_hello = [&] {
    auto c = tls_dial();
    if (!c) return std::string("no connection");
    (void)c->Write(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return ReadToEnd(*c);
  };
  ASSERT_TRUE(get_hello().ends_with("\r\n\r\nhello"));
  const int before = ThreadsOf();

  constexpr int kEach = 100;
  std::vector<std::shared_ptr<net::TLSConn>> bodies;
  std::vector<std::shared_ptr<net::Conn>> hellos;
  for (int i = 0; i < kEach; ++i) {
    auto c = tls_dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(std::string_view(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello")));
    bodies.push_back(c);
  }
  // The half handshakes come after the whole ones: a hundred TLS handshakes on a loaded machine
  // can outlast the handshake limit, and the first half handshakes would be cut off before the
  // last ones arrived, so that the count below never saw all of them at once.
  for (int i = 0; i < kEach; ++i) {
    auto raw = DialTCP(s.addr);
    ASSERT_TRUE(raw);
    ASSERT_FALSE(raw->Write(kHalfHello));
    hellos.push_back(raw);
  }
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 2 * kEach; }))
      << s.server->ConnCount();
  // Long enough for a task started per connection to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ThreadsOf() - before, 20) << "threads for " << 2 * kEach << " stalled TLS clients";
  EXPECT_TRUE(get_hello().ends_with("\r\n\r\nhello"));

  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(bodies[i]->Write(std::string_view(", world")));
    std::string out = ReadToEnd(*bodies[i]);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nhello, world")) << out;
  }
  // The half handshakes run out of time; the connections whose handshake is done do not.
  for (auto& h : hellos) EXPECT_EQ(ReadToEnd(*h), "");
  EXPECT_TRUE(Eventually([&] { return s.server->ConnCount() == kEach - 4; }))
      << s.server->ConnCount();
}

// An answer the client does not take waits in the watcher once its handler has returned, and
// the connection reads nothing further (a request sent behind it waits) until the client has
// taken it all; past the write limit the connection is closed, with no task waiting for it.
TEST(ServerWatchTest, AnswersTheClientDoesNotTakeHoldNoTask) {
  constexpr size_t kBig = 1 << 20;
  std::atomic<int> returned{0}, hellos{0};
  ServeMux mux;
  mux.Handle("GET /big", [&](ResponseWriter& w, Request&) {
    const std::string chunk(64 * 1024, 'z');
    for (size_t sent = 0; sent < kBig; sent += chunk.size()) {
      if (w.Write(chunk)) break;
    }
    ++returned;
  });
  mux.Handle("GET /hello", [&](ResponseWriter& w, Request&) {
    ++hellos;
    (void)w.Write("hello");
  });
  const std::string dir =
      std::filesystem::temp_directory_path() / ("http-room-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ServerOptions opts;
  opts.unsent_limit = 2 * kBig;
  {
    auto l = net::Listen("unix", dir + "/a.sock");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    Serving s(mux.AsHandler(), opts, *l);
    auto c = net::Dial(Background(), "unix", dir + "/a.sock");
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE((*c)->Write(std::string_view(
        "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(Eventually([&] { return returned.load() == 1; }))
        << "the handler waited for the client to read its answer";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hellos.load(), 0) << "a request was read while the last answer was held";
    EXPECT_EQ(s.server->ConnCount(), 1u);

    (void)(*c)->SetReadDeadline(RealClock().Now() + kPatience);
    auto big = ReadResponse(*c);
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    EXPECT_EQ(ReadBody(big->response).value_or(""), std::string(kBig, 'z'));
    auto hello = ReadResponse(big->conn);
    ASSERT_TRUE(hello.has_value()) << hello.error().Message();
    EXPECT_EQ(ReadBody(hello->response).value_or(""), "hello");
    EXPECT_EQ(hellos.load(), 1);
  }
  opts.write_timeout = std::chrono::milliseconds(500);
  {
    auto l = net::Listen("unix", dir + "/b.sock");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    Serving s(mux.AsHandler(), opts, *l);
    auto c = net::Dial(Background(), "unix", dir + "/b.sock");
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE((*c)->Write(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_TRUE(Eventually([&] { return returned.load() == 2; }));
    EXPECT_TRUE(Eventually([&] { return s.server->ConnCount() == 0; }))
        << "the connection outlived its write limit";
  }
  std::filesystem::remove_all(dir);
}

// What a sink hears, and how often.
struct Tally {
  std::atomic<int> writing{0};  // sinks that have had bytes
  std::atomic<int> done{0}, too_slow{0}, closed{0}, failed{0};
};

// Counts the body's bytes; answers how many came, 408 when too slow.
class CountingSink final : public BodySink {
 public:
  explicit CountingSink(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  Error Write(std::span<const uint8_t> p) override {
    if (got_ == 0 && !p.empty()) ++tally_->writing;
    got_ += p.size();
    return {};
  }
  void Done(ResponseWriter& w, const Error& err) override {
    ++tally_->done;
    if (Is(err, kErrBodyTooSlow)) {
      ++tally_->too_slow;
      return WriteError(w, "too slow", 408);
    }
    if (Is(err, kErrServerClosed)) ++tally_->closed;
    if (err) {
      ++tally_->failed;
      return WriteError(w, err.Message(), 400);
    }
    (void)w.Write(Sprintf("got %d", got_));
  }

 private:
  std::shared_ptr<Tally> tally_;
  uint64_t got_ = 0;
};

// Bodies handed to a sink wait in the watcher between their bursts: a hundred sending slowly
// past the read-ahead hold no task each. Whole bodies (framed by length or chunked) reach the
// sink whole; a body slower than the server's floor (here 60 KiB a minute, on a virtual clock)
// ends with the sink's 408; one whose client goes away, or still open when the server closes,
// tells the sink so.
TEST(ServerWatchTest, BodiesHandedToASinkHoldNoTaskAndMeetTheirFloor) {
  VirtualClock clock;
  auto tally = std::make_shared<Tally>();
  ServeMux mux;
  mux.Handle("POST /upload", [tally](ResponseWriter& w, Request& r) {
    ReceiveBody(w, r, std::make_shared<CountingSink>(tally));
  });
  mux.Handle("GET /hello", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  ServerOptions opts;
  opts.clock = &clock;
  opts.body_floor = {.bytes = 60 * 1024, .window = std::chrono::seconds(60)};
  auto s = std::make_unique<Serving>(mux.AsHandler(), opts, Loopback());
  ASSERT_TRUE(DialTCP(s->addr));
  const int before = ThreadsOf();

  constexpr int kSlow = 100;
  constexpr size_t kLength = 1 << 20, kFirst = 70 * 1024;
  const std::string head = Sprintf(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", kLength);
  std::vector<std::shared_ptr<net::Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = DialTCP(s->addr);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(head + std::string(kFirst, 'b')));
    slow.push_back(c);
  }
  ASSERT_TRUE(Eventually([&] { return tally->writing.load() == kSlow; })) << tally->writing.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ThreadsOf() - before, 20) << "threads for " << kSlow << " slow bodies";

  // One sends the rest; a chunked one comes whole too, past the read-ahead in pieces.
  ASSERT_FALSE(slow[0]->Write(std::string(kLength - kFirst, 'b')));
  auto first = ReadResponse(slow[0]);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(ReadBody(first->response).value_or(""), Sprintf("got %d", kLength));
  auto chunked = DialTCP(s->addr);
  const std::string piece = Sprintf("%x\r\n%s\r\n", kFirst, std::string(kFirst, 'c'));
  ASSERT_FALSE(chunked->Write(
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
      piece));
  ASSERT_TRUE(Eventually([&] { return tally->writing.load() == kSlow + 1; }));
  ASSERT_FALSE(chunked->Write(piece + "0\r\n\r\n"));
  EXPECT_TRUE(ReadToEnd(*chunked).ends_with(Sprintf("\r\n\r\ngot %d", 2 * kFirst)));

  // The first minute brought 70 KiB each: enough. The second brings nothing.
  clock.Advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tally->too_slow.load(), 0);
  ASSERT_FALSE(slow[1]->Write(std::string(60 * 1024, 'b')));
  ASSERT_TRUE(Eventually([&] { return ThreadsOf() - before < 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return tally->too_slow.load() == kSlow - 2; }))
      << tally->too_slow.load();
  std::string out = ReadToEnd(*slow[2]);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << out.substr(0, 200);
  EXPECT_TRUE(out.ends_with("\r\n\r\ntoo slow\n")) << out.substr(0, 200);

  // slow[1] kept up; it goes away halfway.
  ASSERT_FALSE(slow[1]->Close());
  ASSERT_TRUE(Eventually([&] { return tally->failed.load() == 1; }));

  // One still sending when the server closes.
  auto last = DialTCP(s->addr);
  ASSERT_FALSE(last->Write(head + std::string(kFirst, 'b')));
  ASSERT_TRUE(Eventually([&] { return tally->writing.load() == kSlow + 2; }));
  s.reset();
  ASSERT_TRUE(Eventually([&] { return tally->closed.load() == 1; }));
  EXPECT_EQ(tally->done.load(), kSlow + 2);
}

// The floor holds for bodies the server reads ahead, and for those a handler reads itself:
// below it the first are answered 408 by the server, the second's read fails as too slow.
TEST(ServerWatchTest, TheBodyFloorHoldsWhereverTheBodyIsRead) {
  VirtualClock clock;
  ServerOptions opts;
  opts.clock = &clock;
  opts.body_floor = {.bytes = 1024, .window = std::chrono::seconds(60)};
  // The echo counts what its handler has read, so that the clock moves only once the server
  // has read all that the client sent: a window that closed with part of it still in the
  // socket would have the rest fill the next window, and that window pass.
  auto handed = std::make_shared<std::atomic<size_t>>(0);
  ServeMux routes;
  routes.Handle("POST /echo", [handed](ResponseWriter& w, Request& r) {
    std::string body;
    std::vector<uint8_t> chunk(16 * 1024);
    for (;;) {
      Result<size_t> n = r.body_reader->Read(chunk);
      if (!n && Is(n.error(), kEOF)) break;
      if (!n) return WriteError(w, n.error().Message(), 400);
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
      *handed += *n;
    }
    (void)w.Write(body);
  });
  Serving s(routes.AsHandler(), opts, Loopback());
  // Within the read-ahead: the handler never runs.
  auto ahead = DialTCP(s.addr);
  ASSERT_FALSE(ahead->Write(std::string_view(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789")));
  // Past it: the handler reads the rest itself, on its task.
  auto long_body = DialTCP(s.addr);
  ASSERT_FALSE(long_body->Write(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'a')));
  // A small body that comes whole, if slowly, is no body too slow.
  auto small = DialTCP(s.addr);
  ASSERT_FALSE(small->Write(std::string_view(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n01234")));
  ASSERT_TRUE(clock.WaitForTimers(3, kPatience));
  ASSERT_FALSE(small->Write(std::string_view("56789")));
  std::string out = ReadToEnd(*small);
  EXPECT_TRUE(out.ends_with("\r\n\r\n0123456789")) << out;
  // The handlers have read the small body and all that came of the long one.
  ASSERT_TRUE(Eventually([&] { return handed->load() == 10 + 70000; })) << handed->load();
  clock.Advance(std::chrono::seconds(60));
  out = ReadToEnd(*ahead);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nrequest body came too slowly\n")) << out;
  // The long body's first minute brought 70,000 bytes; its second brings none.
  clock.Advance(std::chrono::seconds(60));
  out = ReadToEnd(*long_body);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhttp: the request body came too slowly\n")) << out;
}

// Clients of one IPv6 /64 count as one address, however many of its addresses they use.
TEST(ServerWatchTest, IPv6ClientsCountByTheirSlash64) {
  ServerOptions opts;
  opts.max_conns_per_addr = 3;
  opts.read_header_timeout = std::chrono::seconds(60);
  auto l = std::make_shared<net::testutil::AddressedListener>(
      Loopback(), std::vector<std::string>{"[2001:db8:1:2::1]:40000", "[2001:db8:1:2::2]:40000",
                                           "[2001:db8:1:2:ffff::3]:40000",
                                           "[2001:db8:1:2::4]:40000", "[2001:db8:1:3::1]:40000"});
  Serving s(EchoRoutes().AsHandler(), opts, l);
  std::vector<std::shared_ptr<net::Conn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(DialTCP(s.addr));
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 3; }));
  auto fourth = DialTCP(s.addr);
  std::string out = ReadToEnd(*fourth);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ntoo many connections from this address\n")) << out;
  // Another /64 is another client.
  auto other = DialTCP(s.addr);
  ASSERT_FALSE(other->Write(
      std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  EXPECT_TRUE(ReadToEnd(*other).ends_with("\r\n\r\nhello"));
}

// Connections are bounded per user as the server is told who opened them: past the bound that
// user hears why, while others and connections of no known user are served. A trusted user is
// bound by the total alone, and has a share of it the others together cannot take.
TEST(ServerWatchTest, ConnectionsAreBoundedPerUserWithAShareForTheTrusted) {
  ServerOptions opts;
  opts.max_conns = 6;
  opts.reserved_conns = 2;
  opts.max_conns_per_uid = 2;
  opts.read_header_timeout = std::chrono::seconds(60);
  // The user by the source address: 127.0.0.2 is 1000, 127.0.0.3 is 1001 (trusted), others
  // nobody known.
  opts.peer_uid = [](const net::Conn& c) -> std::optional<uint32_t> {
    const std::string ip = c.RemoteAddr().IPPort()->Addr().String();
    if (ip == "127.0.0.2") return 1000;
    if (ip == "127.0.0.3") return 1001;
    return std::nullopt;
  };
  opts.trusted_uid = [](uint32_t uid) { return uid == 1001; };
  Serving s(EchoRoutes().AsHandler(), opts, Loopback());
  auto from = [&](const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{}, to{};
    a.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    auto ap = net::AddrPort::Parse(s.addr).value();
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(ap.Port());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return std::shared_ptr<net::Conn>(net::FromFd(fd).value());
  };
  auto served = [&](const std::string& source) {
    auto c = from(source);
    (void)c->Write(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return ReadToEnd(*c);
  };
  std::vector<std::shared_ptr<net::Conn>> held = {from("127.0.0.2"), from("127.0.0.2")};
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 2; }));
  std::string out = served("127.0.0.2");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ntoo many connections from this user\n")) << out;
  EXPECT_TRUE(served("127.0.0.4").ends_with("\r\n\r\nhello"));
  EXPECT_TRUE(served("127.0.0.3").ends_with("\r\n\r\nhello"));

  // Others fill all but the reserved share; the trusted user takes it, past the user bound.
  // Each count is taken once the connections served and closed before are gone from it: one
  // still counted would let the next count be met before all the held ones are in.
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 2; }));
  held.push_back(from("127.0.0.4"));
  held.push_back(from("127.0.0.4"));
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 4; }));
  out = served("127.0.0.4");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << out;
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 4; }));
  held.push_back(from("127.0.0.3"));
  held.push_back(from("127.0.0.3"));
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 6; }));
  out = served("127.0.0.3");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << out;

  // The room comes back as the user's connections end.
  for (int i : {0, 2, 3}) ASSERT_FALSE(held[i]->Close());
  ASSERT_TRUE(Eventually([&] { return s.server->ConnCount() == 3; }));
  EXPECT_TRUE(served("127.0.0.2").ends_with("\r\n\r\nhello"));
}

}  // namespace
}  // namespace vantrel::base::http
