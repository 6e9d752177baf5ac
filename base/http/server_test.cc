#include "base/http/server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/net/socket.h"
#include "base/syscall_error.h"
#include "base/task.h"

namespace vantrel::base::http {
namespace {

using testing::CloseAndWait;
using testing::ReadToEnd;

// Bounds real-time waits for what the server's tasks do: generous, since these run under the
// sanitizers on loaded machines; a passing test never waits this long.
constexpr Duration kPatience = std::chrono::seconds(20);
using testing::Peer;
using testing::RunPeer;

std::string TempDir() {
  char tmpl[] = "/tmp/vantrel-http-XXXXXX";
  return mkdtemp(tmpl);
}

// A server with the routes the tests use, on loopback TCP and on a socket file.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ServeMux mux;
    mux.Handle("GET /hello", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write("hello\n");
    });
    mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      std::string body;
      (void)ReadAll(*r.body_reader, &body);
      (void)w.Write(body);
    });
    mux.Handle("GET /whoami", [this](ResponseWriter& w, Request& r) {
      std::lock_guard lk(mu_);
      remotes_.push_back(r.remote_addr.text);
      (void)w.Write(r.remote_addr.text);
    });
    mux.Handle("GET /devices/{id}",
               [](ResponseWriter& w, Request& r) { (void)w.Write("device " + r.PathValue("id")); });
    mux.Handle("GET /stream", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 3; ++i) {
        (void)w.Write(Sprintf("part %d\n", i));
        (void)w.Flush();
      }
    });
    mux.Handle("GET /redirect", [](ResponseWriter& w, Request&) {
      w.header().Set("Location", "/hello");
      w.WriteHeader(302);
    });
    // Takes the connection over at once and echoes back as many raw bytes as the request said it
    // would send, which curl sends right behind the head.
    mux.Handle("POST /raw", [this](ResponseWriter& w, Request& r) {
      int64_t want = r.content_length;
      auto conn = w.Hijack();
      ASSERT_TRUE(conn.has_value());
      buffered_at_takeover_ = (*conn)->Buffered();
      (void)(*conn)->Write(std::string_view("HTTP/1.1 200 OK\r\n\r\n"));
      std::vector<uint8_t> buf(4096);
      while (want > 0) {
        auto n = (*conn)->Read(std::span<uint8_t>(buf.data(), std::min<size_t>(buf.size(), want)));
        if (!n) break;
        (void)(*conn)->Write(std::span<const uint8_t>(buf.data(), *n));
        want -= static_cast<int64_t>(*n);
      }
      (void)(*conn)->Close();
    });
    // Reads its body, then carries raw bytes both ways until the client stops sending.
    mux.Handle("POST /door", [this](ResponseWriter& w, Request& r) {
      std::string body;
      (void)ReadAll(*r.body_reader, &body, 65536);
      if (body != R"({"device":"d1","door":"sess"})") {
        WriteError(w, "bad request: " + body, 400);
        return;
      }
      auto conn = w.Hijack();
      ASSERT_TRUE(conn.has_value());
      buffered_at_takeover_ = (*conn)->Buffered();
      auto c = *conn;
      std::lock_guard lk(mu_);
      door_ = Go("door", [c] {
        (void)c->Write(std::string_view("HTTP/1.1 200 OK\r\n\r\n"));
        Copy(*c, *c);
        (void)c->Close();
      });
    });
    mux.Handle("GET /events", [this](ResponseWriter& w, Request& r) {
      EventWriter ev(w);
      (void)ev.Start();
      (void)ev.Send("state", R"({"n":1})");
      (void)ev.Send("state", "two\nlines");
      r.ctx.Done().Wait();
      events_ended_.Raise();
    });
    mux.Handle("GET /block", [this](ResponseWriter& w, Request& r) {
      block_entered_.Raise();
      Select({OnDone(r.ctx), OnSignal(release_)});
      (void)w.Write(r.ctx.Err() ? "cancelled" : "released");
    });
    // Declares five bytes and tries to write more, once buffered and once after a flush.
    mux.Handle("GET /overlong", [this](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Length", "5");
      if (r.url.raw_query == "flush") (void)w.Flush();
      Error first = w.Write("hello");
      Error second = w.Write(" world");
      std::lock_guard lk(mu_);
      overlong_errs_ = {first, second};
    });
    // Counts its calls; the second one is carried out and then dropped without an answer.
    mux.Handle("POST /count", [this](ResponseWriter& w, Request&) {
      if (++count_calls_ == 2) {
        auto conn = w.Hijack();
        if (conn) (void)(*conn)->Close();
        return;
      }
      (void)w.Write("counted");
    });
    mux.Handle("GET /host", [](ResponseWriter& w, Request& r) { (void)w.Write("host " + r.host); });
    mux.Handle("/any/",
               [](ResponseWriter& w, Request& r) { (void)w.Write(r.method + " " + r.url.path); });

    ServerOptions opts;
    // Long enough that a client stalled by a loaded machine between its connect and its first
    // write is not taken for a slow one.
    opts.read_header_timeout = std::chrono::seconds(1);
    server_ = Server::New(mux.AsHandler(), opts);
    auto tcp = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(tcp.has_value());
    tcp_addr_ = (*tcp)->LocalAddr().text;
    sock_path_ = dir_ + "/http.sock";
    auto unix_l = net::Listen("unix", sock_path_);
    ASSERT_TRUE(unix_l.has_value()) << unix_l.error().Message();
    serve_tcp_ = Go("serve tcp", [s = server_, l = *tcp, this] { tcp_result_ = s->Serve(l); });
    serve_unix_ = Go("serve unix", [s = server_, l = *unix_l] { (void)s->Serve(l); });
  }

  void TearDown() override {
    release_.Raise();
    CloseAndWait(server_);
    serve_tcp_.Join();
    serve_unix_.Join();
    TaskHandle door;
    {
      std::lock_guard lk(mu_);
      door = door_;
    }
    door.Join();
    std::filesystem::remove_all(dir_);
  }

  std::string Url(std::string_view path) { return "http://" + tcp_addr_ + std::string(path); }

  std::string dir_, tcp_addr_, sock_path_;
  std::shared_ptr<Server> server_;
  TaskHandle serve_tcp_, serve_unix_, door_;
  Error tcp_result_;
  std::mutex mu_;
  std::vector<std::string> remotes_;
  std::vector<Error> overlong_errs_;
  std::atomic<int> count_calls_{0};
  std::atomic<size_t> buffered_at_takeover_{0};
  Signal events_ended_, block_entered_, release_;
};

TEST_F(ServerTest, CurlOverTCPRoutesAndKeepAlive) {
  auto [rc, out] = RunPeer({"curl", "-s", "-i", Url("/hello")});
  ASSERT_EQ(rc, 0);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 6"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello\n")) << out;

  struct Case {
    std::vector<std::string> args;
    std::string want_status, want_body;
  } cases[] = {
      {{"/nope"}, "404", "404 page not found\n"},
      {{"-X", "POST", "/hello"}, "405", "Method Not Allowed\n"},
      {{"-I", "/hello"}, "200", ""},
      {{"/devices/abc"}, "200", "device abc"},
      {{"-X", "DELETE", "/any/x/y"}, "200", "DELETE /any/x/y"},
      {{"--data-binary", "some body", "/echo"}, "200", "some body"},
      {{"/stream"}, "200", "part 0\npart 1\npart 2\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "|%{http_code}"};
    for (size_t i = 0; i + 1 < c.args.size(); ++i) argv.push_back(c.args[i]);
    argv.push_back(Url(c.args.back()));
    auto [rc2, out2] = RunPeer(argv);
    ASSERT_EQ(rc2, 0);
    size_t bar = out2.rfind('|');
    std::string body = out2.substr(0, bar);
    if (c.args[0] == "-I") body.clear();
    EXPECT_EQ(out2.substr(bar + 1), c.want_status) << c.args.back();
    EXPECT_EQ(body, c.want_body) << c.args.back();
  }
  auto [rc3, out3] = RunPeer({"curl", "-s", "-i", "-X", "POST", Url("/hello")});
  EXPECT_NE(out3.find("Allow: GET, HEAD"), std::string::npos) << out3;
  EXPECT_NE(out3.find("X-Content-Type-Options: nosniff"), std::string::npos) << out3;

  // Two requests in one curl run share one connection.
  auto [rc4, out4] = RunPeer({"curl", "-s", Url("/whoami"), Url("/whoami")});
  ASSERT_EQ(rc4, 0);
  std::lock_guard lk(mu_);
  ASSERT_EQ(remotes_.size(), 2u);
  EXPECT_EQ(remotes_[0], remotes_[1]);
}

TEST_F(ServerTest, CurlOverUnixSocketWithTakeOver) {
  auto [rc, out] = RunPeer({"curl", "-s", "--unix-socket", sock_path_, "http://ipc/hello"});
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "hello\n");

  // The body curl sends behind the head comes back through the taken-over connection.
  std::string payload(3000, 'p');
  payload += "end";
  auto [rc2, out2] = RunPeer({"curl", "-s", "--unix-socket", sock_path_, "-H",
                              "Expect:", "--data-binary", payload, "http://ipc/raw"});
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(out2, payload);
}

TEST_F(ServerTest, TakeOverKeepsBytesSentWithTheHead) {
  auto conn = net::Dial(Background(), "unix", sock_path_);
  ASSERT_TRUE(conn.has_value());
  std::string body = R"({"device":"d1","door":"sess"})";
  std::string req = "POST /door HTTP/1.1\r\nHost: ipc\r\nContent-Type: application/json\r\n" +
                    Sprintf("Content-Length: %d\r\n\r\n", body.size()) + body + "first raw bytes";
  ASSERT_FALSE((*conn)->Write(req));
  auto raw = ReadResponse(*conn, "POST");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->response.status, 200);
  EXPECT_EQ(raw->response.content_length, -1);
  EXPECT_EQ(buffered_at_takeover_.load(), std::string("first raw bytes").size());
  ASSERT_FALSE(raw->conn->Write(std::string_view(" and more")));
  ASSERT_FALSE((*conn)->CloseWrite());
  std::string echoed;
  EXPECT_FALSE(ReadAll(*raw->conn, &echoed));
  EXPECT_EQ(echoed, "first raw bytes and more");

  // A refused door gets an ordinary answer on a connection that stays usable.
  auto conn2 = net::Dial(Background(), "unix", sock_path_);
  ASSERT_TRUE(conn2.has_value());
  ASSERT_FALSE((*conn2)->Write(std::string_view(
      "POST /door HTTP/1.1\r\nHost: ipc\r\nContent-Length: 2\r\n\r\n{}GET /hello HTTP/1.1\r\n"
      "Host: ipc\r\n\r\n")));
  auto refused = ReadResponse(*conn2, "POST");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->response.status, 400);
  auto text = ReadBody(refused->response);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "bad request: {}\n");
  auto next = ReadResponse(refused->conn, "GET");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*ReadBody(next->response), "hello\n");
}

TEST_F(ServerTest, EventsReadByCurlAndClientGoneEndsTheRequest) {
  Peer curl;
  ASSERT_TRUE(curl.Start({"curl", "-s", "-N", "-i", Url("/events")}));
  std::vector<std::string> lines;
  while (lines.size() < 20) {
    auto line = curl.ReadLine();
    ASSERT_TRUE(line.has_value()) << "got " << lines.size() << " lines";
    lines.push_back(*line);
    if (*line == "data: lines") break;
  }
  auto has = [&](std::string_view s) {
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  EXPECT_TRUE(has("Content-Type: text/event-stream\r"));
  EXPECT_TRUE(has("Cache-Control: no-store\r"));
  EXPECT_TRUE(has("event: state"));
  EXPECT_TRUE(has(R"(data: {"n":1})"));
  EXPECT_TRUE(has("data: two"));
  EXPECT_FALSE(events_ended_.Raised());
  curl.Kill();
  EXPECT_TRUE(events_ended_.WaitFor(kPatience));
}

TEST_F(ServerTest, HeaderTimeoutDropsASlowClient) {
  auto conn = net::Dial(Background(), "tcp", tcp_addr_);
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE((*conn)->Write(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n")));
  (void)(*conn)->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
  uint8_t b[64];
  auto n = (*conn)->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), kEOF)) << n.error().Message();
}

TEST_F(ServerTest, ShutdownWaitsForActiveRequestsAndCloseCancelsThem) {
  Client client;
  Result<Response> result = Fail(NewError("not run"));
  auto task = Go("block", [&] {
    result = client.Get(Background(), Url("/block"));
    if (result) (void)ReadBody(*result);
  });
  ASSERT_TRUE(block_entered_.WaitFor(kPatience));
  // An idle keep-alive connection does not hold Shutdown up.
  Client idle_client;
  auto hello = idle_client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(hello.has_value());
  (void)ReadBody(*hello);
  ASSERT_EQ(idle_client.transport()->IdleCount(), 1u);

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  Error err = server_->Shutdown(ctx);
  EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(server_->ConnCount(), 1u);  // the blocked request's
  cancel();
  serve_tcp_.Join();
  EXPECT_TRUE(Is(tcp_result_, kErrServerClosed));
  // Close drops the connection under the blocked request, which ends the client's wait too.
  (void)server_->Close();
  task.Join();
  EXPECT_FALSE(result.has_value());
}

TEST_F(ServerTest, ShutdownEndsWhenRequestsFinish) {
  Client client;
  auto task = Go("block", [&] {
    auto r = client.Get(Background(), Url("/block"));
    if (r) {
      EXPECT_EQ(*ReadBody(*r), "released");
    }
  });
  ASSERT_TRUE(block_entered_.WaitFor(kPatience));
  auto hook_ran = std::make_shared<Signal>();
  server_->RegisterOnShutdown([hook_ran] { hook_ran->Raise(); });
  Go("release", [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_.Raise();
  });
  EXPECT_FALSE(server_->Shutdown(Background()));
  EXPECT_TRUE(hook_ran->WaitFor(kPatience));
  task.Join();
  EXPECT_EQ(server_->ConnCount(), 0u);
}

// Polls cond in real time; false when it does not hold within the guard.
bool Eventually(const std::function<bool()>& cond, Duration guard = kPatience) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServerShutdownTest, SilentConnectionsAreClosedOnceOlderThanTheGrace) {
  VirtualClock clock;
  auto entered = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  ServerOptions opts;
  opts.clock = &clock;
  auto server = Server::New(
      [entered, release](ResponseWriter& w, Request& r) {
        entered->Raise();
        Select({OnDone(r.ctx), OnSignal(*release)});
        (void)w.Write(r.ctx.Err() ? "cancelled" : "released");
      },
      opts);
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->LocalAddr().text;
  auto serve_result = std::make_shared<Error>();
  auto serve = Go("serve", [server, l = *l, serve_result] { *serve_result = server->Serve(l); });
  // However the test ends, nothing is left waiting on the server.
  struct CloseAtEnd {
    std::shared_ptr<Server> server;
    ~CloseAtEnd() { (void)server->Close(); }
  } close_at_end{server};

  // One client connects and says nothing; another has a request in progress.
  auto silent = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(Eventually([&] { return server->ConnCount() == 1; }));
  auto busy = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(busy.has_value());
  ASSERT_FALSE((*busy)->Write(std::string_view("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(entered->WaitFor(kPatience));

  clock.Advance(std::chrono::seconds(4));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto shutdown_result = std::make_shared<Error>(NewError("not returned"));
  auto shutdown =
      Go("shutdown", [server, ctx, shutdown_result] { *shutdown_result = server->Shutdown(ctx); });
  // Within the grace the silent connection may still be on its way to a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(shutdown.Finished());
  EXPECT_EQ(server->ConnCount(), 2u);

  // Past it, Shutdown closes the silent connection but still waits for the request.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return server->ConnCount() == 1; }));
  (void)(*silent)->SetReadDeadline(RealClock().Now() + kPatience);
  uint8_t b[16];
  auto n = (*silent)->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), kEOF)) << n.error().Message();
  EXPECT_FALSE(shutdown.Finished());

  release->Raise();
  std::string answer;
  (void)(*busy)->SetReadDeadline(RealClock().Now() + kPatience);
  (void)ReadAll(**busy, &answer);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("released")) << answer;
  ASSERT_TRUE(shutdown.JoinFor(kPatience));
  EXPECT_FALSE(*shutdown_result) << shutdown_result->Message();
  cancel();
  serve.Join();
  EXPECT_TRUE(Is(*serve_result, kErrServerClosed)) << serve_result->Message();
}

// --- The client against the server ---------------------------------------------------------------

TEST_F(ServerTest, ClientReusesConnectionsAndTracesDials) {
  Client client;
  std::mutex mu;
  std::vector<std::string> events;
  auto trace = std::make_shared<ClientTrace>();
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  trace->dns_start = [&](std::string_view h) { note("dns " + std::string(h)); };
  trace->dns_done = [&](const std::vector<std::string>& a, const Error& e) {
    note(Sprintf("dns done %t %v", !a.empty(), e));
  };
  trace->connect_start = [&](std::string_view, std::string_view a) {
    note("connect " + std::string(a));
  };
  trace->connect_done = [&](std::string_view, std::string_view a, const Error& e) {
    note(Sprintf("connected %s %v", a, e));
  };
  trace->got_conn = [&](bool reused) { note(Sprintf("conn reused=%t", reused)); };
  trace->got_first_response_byte = [&] { note("first byte"); };

  std::string port = tcp_addr_.substr(tcp_addr_.rfind(':') + 1);
  for (int i = 0; i < 2; ++i) {
    Request req;
    auto u = URL::Parse("http://localhost:" + port + "/whoami");
    ASSERT_TRUE(u.has_value());
    req.url = *u;
    req.trace = trace;
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    (void)ReadBody(*resp);
  }
  std::lock_guard lk(mu);
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(events[0], "dns localhost");
  EXPECT_EQ(events[1], "dns done true <nil>");
  EXPECT_TRUE(events[2].starts_with("connect ")) << events[2];
  EXPECT_EQ(events.back(), "first byte");
  EXPECT_EQ(events[events.size() - 2], "conn reused=true");
  std::lock_guard lk2(mu_);
  EXPECT_EQ(remotes_[0], remotes_[1]);
}

TEST_F(ServerTest, ClientOverDialFuncAndPoolSwap) {
  std::atomic<int> dials{0};
  ClientOptions opts;
  opts.transport.dial = [&](const Context& ctx, std::string_view, std::string_view addr) {
    EXPECT_EQ(addr, "files:80");
    ++dials;
    return net::Dial(ctx, "unix", sock_path_);
  };
  opts.transport.max_idle_per_host = 1;
  Client client(opts);
  auto get = [&](std::string path) {
    auto r = client.Get(Background(), "http://files" + path);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *ReadBody(*r) : "";
  };
  EXPECT_EQ(get("/hello"), "hello\n");
  EXPECT_EQ(get("/devices/a%20b"), "device a b");
  EXPECT_EQ(dials.load(), 1);
  client.DropPooledConnections();
  EXPECT_EQ(get("/hello"), "hello\n");
  EXPECT_EQ(dials.load(), 2);

  // A streamed body of unknown length goes out chunked.
  struct Src : Reader {
    int left = 5;
    Result<size_t> DoRead(std::span<uint8_t> p) override {
      if (left-- == 0) return Fail(kEOF);
      p[0] = 'a' + left;
      return 1;
    }
  };
  Request req;
  req.method = "POST";
  req.url = *URL::Parse("http://files/echo");
  req.body_reader = std::make_shared<Src>();
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*ReadBody(*resp), "edcba");
}

TEST_F(ServerTest, ClientLimitsTimeoutsAndRedirects) {
  {
    Client client;
    auto r = client.Get(Background(), Url("/redirect"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header.Get("Location"), "/hello");
  }
  {
    ClientOptions opts;
    opts.max_redirects = 3;
    Client client(opts);
    auto r = client.Get(Background(), Url("/redirect"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*ReadBody(*r), "hello\n");
  }
  {
    ClientOptions opts;
    opts.max_response_body = 10;
    Client client(opts);
    auto r = client.Get(Background(), Url("/stream"));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(ReadBody(*r).has_value());
  }
  {
    ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(100);
    Client client(opts);
    auto r = client.Get(Background(), Url("/block"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();
    EXPECT_NE(As<URLError>(r.error()), nullptr);
    EXPECT_TRUE(r.error().Message().starts_with("Get \"http://")) << r.error().Message();
  }
  {
    // Nothing listens there: the dial's own error comes through.
    Client client;
    auto l = net::Listen("tcp", "127.0.0.1:0");
    std::string addr = (*l)->LocalAddr().text;
    (void)(*l)->Close();
    auto r = client.Get(Background(), "http://" + addr + "/");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("refused"), std::string::npos) << r.error().Message();
  }
}

TEST_F(ServerTest, ClientRetriesAConnectionTheServerDropped) {
  Client client;
  auto r = client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(r.has_value());
  (void)ReadBody(*r);
  ASSERT_EQ(client.transport()->IdleCount(), 1u);
  // The server goes away and comes back on the same port: the pooled connection is dead.
  CloseAndWait(server_);
  serve_tcp_.Join();
  server_ = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("again"); });
  auto l = net::Listen("tcp", tcp_addr_);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  serve_tcp_ = Go("serve tcp", [s = server_, l = *l] { (void)s->Serve(l); });
  auto r2 = client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(*ReadBody(*r2), "again");
}

// Sends raw bytes on a fresh connection and returns everything the server answers until it closes.
std::string RawExchange(const std::string& addr, std::string_view bytes) {
  auto conn = net::Dial(Background(), "tcp", addr);
  if (!conn) return "dial failed";
  (void)(*conn)->Write(bytes);
  (void)(*conn)->CloseWrite();
  (void)(*conn)->SetReadDeadline(RealClock().Now() + kPatience);
  std::string out;
  (void)ReadAll(**conn, &out);
  return out;
}

TEST_F(ServerTest, AmbiguousBodyFramingIsRefused) {
  // Each request hides a second one where a server reading the body another way would find it.
  const std::string hidden = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, head, want_status;
  } cases[] = {
      {"unknown transfer coding", "Transfer-Encoding: gzip\r\n", "501"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", "501"},
      {"two transfer-encoding fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "400"},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "400"},
      {"signed length", "Content-Length: +5\r\n", "400"},
      // Lengths past int64_t would reach the handler as negative or as "unknown".
      {"length past int64", "Content-Length: 9223372036854775808\r\n", "400"},
      {"length of all ones", "Content-Length: 18446744073709551615\r\n", "400"},
  };
  for (const auto& c : cases) {
    std::string out = RawExchange(
        tcp_addr_, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" + hidden);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.want_status + " ")) << c.name << ": " << out;
    EXPECT_EQ(out.find("hello"), std::string::npos) << c.name << ": " << out;
  }
  // Plain chunked bodies and pipelined requests still work.
  std::string out = RawExchange(tcp_addr_,
                                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                "\r\n3\r\nabc\r\n0\r\n\r\n" +
                                    hidden);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_NE(out.find("\r\n\r\nabc"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello\n")) << out;
}

TEST_F(ServerTest, NoMoreBodyThanTheDeclaredLengthGoesOut) {
  for (std::string query : {"", "flush"}) {
    std::string out = RawExchange(tcp_addr_, "GET /overlong?" + query +
                                                 " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // The answer carries exactly the five declared bytes, and the next answer follows at once.
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << query << ": " << out;
    EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << query << ": " << out;
    EXPECT_TRUE(out.substr(head_end + 4).starts_with("helloHTTP/1.1 200 OK"))
        << query << ": " << out;
    std::lock_guard lk(mu_);
    ASSERT_EQ(overlong_errs_.size(), 2u);
    EXPECT_FALSE(overlong_errs_[0]) << query;
    EXPECT_TRUE(Is(overlong_errs_[1], kErrContentLength))
        << query << ": " << overlong_errs_[1].Message();
  }
}

TEST_F(ServerTest, ClientPoolKeepsConnectionsWhoseBodyEnded) {
  Client client;
  // A HEAD answer has no body: closing it at once gives the connection back.
  Request head;
  head.method = "HEAD";
  head.url = *URL::Parse(Url("/hello"));
  auto r1 = client.Do(std::move(head));
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  (void)r1->body->Close();
  EXPECT_EQ(client.transport()->IdleCount(), 1u);

  // All six declared bytes read, without asking for the end.
  auto r2 = client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  uint8_t six[6];
  ASSERT_FALSE(ReadFull(*r2->body, six));
  (void)r2->body->Close();
  EXPECT_EQ(client.transport()->IdleCount(), 1u);

  // A body left half read is not reused: its connection is closed, the next exchange dials.
  auto r3 = client.Get(Background(), Url("/stream"));
  ASSERT_TRUE(r3.has_value());
  uint8_t three[3];
  ASSERT_FALSE(ReadFull(*r3->body, three));
  (void)r3->body->Close();
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  auto r4 = client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(r4.has_value());
  EXPECT_EQ(*ReadBody(*r4), "hello\n");
  EXPECT_EQ(client.transport()->IdleCount(), 1u);
}

TEST_F(ServerTest, ClientResendsOnlyWhatIsSafeToRepeat) {
  Client client;
  auto post = [&] {
    Request req;
    req.method = "POST";
    req.url = *URL::Parse(Url("/count"));
    req.body = "x";
    return client.Do(std::move(req));
  };
  auto r1 = post();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*ReadBody(*r1), "counted");
  ASSERT_EQ(client.transport()->IdleCount(), 1u);
  // The server acts on the second POST and then drops the reused connection: sending it again
  // would act twice.
  auto r2 = post();
  EXPECT_FALSE(r2.has_value());
  EXPECT_EQ(count_calls_.load(), 2);

  // A pooled connection the server has closed meanwhile is noticed before it is used, so even
  // a POST goes out on a fresh one.
  auto r3 = client.Get(Background(), Url("/hello"));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(*ReadBody(*r3), "hello\n");
  ASSERT_EQ(client.transport()->IdleCount(), 1u);
  CloseAndWait(server_);
  serve_tcp_.Join();
  for (int i = 0; i < 5000 && client.transport()->IdleCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client.transport()->IdleCount(), 0u);
  server_ = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("again"); });
  auto l = net::Listen("tcp", tcp_addr_);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  serve_tcp_ = Go("serve tcp", [s = server_, l = *l] { (void)s->Serve(l); });
  auto r4 = post();
  ASSERT_TRUE(r4.has_value()) << r4.error().Message();
  EXPECT_EQ(*ReadBody(*r4), "again");
}

TEST_F(ServerTest, RequestSentWhileTheLastRunsIsServedNext) {
  auto conn = net::Dial(Background(), "tcp", tcp_addr_);
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE((*conn)->Write(std::string_view("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(block_entered_.WaitFor(kPatience));
  // The next request arrives while the handler still runs: the server's watch for a vanished
  // client takes its first byte, which must neither end the running request nor get lost.
  ASSERT_FALSE((*conn)->Write(std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release_.Raise();
  (void)(*conn)->SetReadDeadline(RealClock().Now() + kPatience);
  auto first = ReadResponse(*conn);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*ReadBody(first->response), "released");
  auto second = ReadResponse(first->conn);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*ReadBody(second->response), "hello\n");
}

TEST_F(ServerTest, UncleanPathsAreRedirectedToTheirCleanForm) {
  struct Case {
    std::string request_line, want_location;
  } cases[] = {
      // Not a host "hello" with the path "/any/z": the path as it was sent, cleaned.
      {"GET //hello/any/z", "/hello/any/z"},
      {"GET /any//z?q=1", "/any/z?q=1"},
      {"GET /any/x/../../hello", "/hello"},
      {"GET /any/%2e%2e/hello", "/hello"},
      {"GET /any/./y/", "/any/y/"},
      {"DELETE /any/a/..", "/any"},
      {"GET /any", "/any/"},  // the subtree's root without its slash
  };
  for (const auto& c : cases) {
    std::string out = RawExchange(tcp_addr_, c.request_line + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 301 ")) << c.request_line << ": " << out;
    EXPECT_NE(out.find("\r\nLocation: " + c.want_location + "\r\n"), std::string::npos)
        << c.request_line << ": " << out;
  }
  std::string out = RawExchange(tcp_addr_, "GET /any/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.ends_with("\r\n\r\nGET /any/")) << out;
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// Sends head, then piece again and again until the peer stops taking it (or 64 MiB went): how
// much went out.
size_t Flood(net::Conn& conn, std::string_view head, std::string_view piece) {
  (void)conn.SetWriteDeadline(RealClock().Now() + std::chrono::seconds(20));
  if (conn.Write(head)) return 0;
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += piece;
  size_t sent = head.size();
  while (sent < (64u << 20)) {
    if (conn.Write(chunk)) break;
    sent += chunk.size();
  }
  return sent;
}

// A chunk-size line or trailer section of any length used to be buffered whole, also on routes
// whose handler never reads the body: the server now gives up on them at the header limit.
TEST_F(ServerTest, EndlessChunkLinesAndTrailersAreCutOff) {
  const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, head, piece;
  } cases[] = {
      {"extension, body read", "POST /echo HTTP/1.1\r\n" + chunked + "3;", "a"},
      {"extension, body never read", "POST /hello HTTP/1.1\r\n" + chunked + "3;", "a"},
      {"one long trailer line", "POST /echo HTTP/1.1\r\n" + chunked + "1\r\nx\r\n0\r\nX: ", "a"},
      {"many trailer fields", "POST /echo HTTP/1.1\r\n" + chunked + "0\r\n", "X-Trailer: yes\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = net::Dial(Background(), "tcp", tcp_addr_);
    ASSERT_TRUE(conn.has_value());
    size_t sent = Flood(**conn, c.head, c.piece);
    EXPECT_LT(sent, 16u << 20) << c.name << ": the server kept reading";
  }
  // A chunked body with a short extension and trailer is still served.
  std::string out = RawExchange(tcp_addr_, "POST /echo HTTP/1.1\r\n" + chunked +
                                               "3;name=value\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nabc")) << out;
}

// RFC 9112: HTTP/1.1 names its host once; an absolute target's authority is the host; OPTIONS *
// is about the server and answered, and "*" means nothing to other methods.
TEST_F(ServerTest, HostRulesAndAsteriskForm) {
  struct Case {
    std::string name, request, want_prefix, want_in;
  } cases[] = {
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "missing required Host header"},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ",
       "too many Host headers"},
      {"HTTP/1.0 needs none", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 ", "hello"},
      {"absolute form", "GET http://named.example/host HTTP/1.1\r\nHost: other\r\n\r\n",
       "HTTP/1.1 200 ", "host named.example"},
      {"origin form", "GET /host HTTP/1.1\r\nHost: other\r\n\r\n", "HTTP/1.1 200 ", "host other"},
      {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
       "Content-Length: 0\r\n"},
      {"get asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", "Connection: close"},
  };
  for (const auto& c : cases) {
    std::string out = RawExchange(tcp_addr_, c.request);
    EXPECT_TRUE(out.starts_with(c.want_prefix)) << c.name << ": " << out;
    EXPECT_NE(out.find(c.want_in), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("Location:"), std::string::npos) << c.name << ": " << out;
  }
}

// After an HTTP/1.0 request with a chunked body the connection ends, even when the client asked
// to keep it.
TEST_F(ServerTest, Http10ChunkedClosesTheConnection) {
  auto conn = net::Dial(Background(), "tcp", tcp_addr_);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Write(std::string_view(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"));
  (void)(*conn)->SetReadDeadline(RealClock().Now() + kPatience);
  std::string out;
  Error err = ReadAll(**conn, &out);
  EXPECT_FALSE(err) << err.Message() << "; read " << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
}

// A listener that fails as a process out of descriptors does, a few times, before it works.
class ExhaustedListener final : public net::Listener {
 public:
  ExhaustedListener(std::shared_ptr<net::Listener> inner, std::vector<int> codes)
      : inner_(std::move(inner)), codes_(std::move(codes)) {}
  Result<std::shared_ptr<net::Conn>> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (next_ < codes_.size()) {
        return Fail(Errorf("accept tcp: %w", Errno(codes_[next_++])));
      }
    }
    return inner_->Accept();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  std::mutex mu_;
  std::vector<int> codes_;
  size_t next_ = 0;
};

TEST(ServerAcceptTest, RunningOutOfDescriptorsPausesInsteadOfStopping) {
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const std::string addr = (*tcp)->LocalAddr().text;
  auto listener = std::make_shared<ExhaustedListener>(
      *tcp, std::vector<int>{EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EMFILE});
  auto server = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("served"); });
  Error served;
  Signal returned;
  TaskHandle serve = Go("serve", [&] {
    served = server->Serve(listener);
    returned.Raise();
  });
  Client client(ClientOptions{.timeout = std::chrono::seconds(10)});
  auto resp = client.Get(Background(), "http://" + addr + "/");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp).value_or(""), "served");
  EXPECT_FALSE(returned.Raised());
  // Any other failure still ends Serve with that failure; closing ends it as closed.
  (void)server->Close();
  serve.Join();
  EXPECT_TRUE(Is(served, kErrServerClosed)) << served.Message();

  auto tcp2 = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp2.has_value());
  auto server2 = Server::New([](ResponseWriter&, Request&) {});
  Error err = server2->Serve(std::make_shared<ExhaustedListener>(*tcp2, std::vector<int>{EBADF}));
  EXPECT_EQ(ErrnoOf(err), EBADF) << err.Message();
  (void)server2->Close();
}

// Start serves as Serve does but holds no task while nobody connects; it ends as Serve would
// have returned: closed by Shutdown or Close, or with an accept failure that does not pass. A
// listener of no socket is accepted from by one task, passing failures paused over as before.
TEST(ServerAcceptTest, StartHoldsNoTaskBetweenConnectionsAndEndsAsServeWould) {
  auto has_task = [](const std::string& name) {
    for (const TaskInfo& t : LiveTasks()) {
      if (t.name == name) return true;
    }
    return false;
  };
  struct Ending {
    std::mutex mu;
    std::vector<Error> errs;
    std::function<void(Error)> Fn() {
      return [this](Error err) {
        std::lock_guard lk(mu);
        errs.push_back(err);
      };
    }
    size_t Count() {
      std::lock_guard lk(mu);
      return errs.size();
    }
    Error First() {
      std::lock_guard lk(mu);
      return errs.empty() ? Error() : errs.front();
    }
  };
  Client client(ClientOptions{.timeout = std::chrono::seconds(10)});

  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const std::string addr = (*tcp)->LocalAddr().text;
  auto server = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("served"); });
  Ending parked;
  server->Start(*tcp, parked.Fn());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto c = net::Dial(Background(), "tcp", addr);
      ASSERT_TRUE(c.has_value());
      (void)(*c)->SetReadDeadline(RealClock().Now() + kPatience);
      ASSERT_FALSE((*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
      auto resp = ReadResponse(*c);
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(ReadBody(resp->response).value_or(""), "served");
      (void)(*c)->Close();
    }
    EXPECT_TRUE(testwait::Eventually([&] { return !has_task("http accept"); }));
  }
  EXPECT_EQ(parked.Count(), 0u);
  ASSERT_FALSE(server->Shutdown(Background()));
  ASSERT_TRUE(testwait::Eventually([&] { return parked.Count() == 1; }));
  EXPECT_TRUE(Is(parked.First(), kErrServerClosed)) << parked.First().Message();
  EXPECT_FALSE(net::Dial(Background(), "tcp", addr).has_value());
  // Started once closed: ended at once.
  Ending late;
  auto tcp_late = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp_late.has_value());
  server->Start(*tcp_late, late.Fn());
  EXPECT_EQ(late.Count(), 1u);
  EXPECT_TRUE(Is(late.First(), kErrServerClosed));
  (void)(*tcp_late)->Close();

  auto tcp2 = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp2.has_value());
  const std::string addr2 = (*tcp2)->LocalAddr().text;
  auto server2 = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("served"); });
  Ending passing;
  server2->Start(std::make_shared<ExhaustedListener>(*tcp2, std::vector<int>{EMFILE, ENOBUFS}),
                 passing.Fn());
  auto resp = client.Get(Background(), "http://" + addr2 + "/");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBody(*resp).value_or(""), "served");
  EXPECT_EQ(passing.Count(), 0u);
  (void)server2->Close();
  ASSERT_TRUE(testwait::Eventually([&] { return passing.Count() == 1; }));
  EXPECT_TRUE(Is(passing.First(), kErrServerClosed)) << passing.First().Message();

  auto tcp3 = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp3.has_value());
  auto server3 = Server::New([](ResponseWriter&, Request&) {});
  Ending failing;
  server3->Start(std::make_shared<ExhaustedListener>(*tcp3, std::vector<int>{EBADF}), failing.Fn());
  ASSERT_TRUE(testwait::Eventually([&] { return failing.Count() == 1; }));
  EXPECT_EQ(ErrnoOf(failing.First()), EBADF) << failing.First().Message();
  (void)server3->Close();
  (void)(*tcp3)->Close();
  EXPECT_EQ(failing.Count(), 1u);
}

// A listener whose connections judge the first bytes a client sends: "bad" before HTTP fails
// every read with a verdict wrapping kErrBadRequest. With `via`, they hold no bytes of their own
// and are watched through the socket under them.
class JudgingConn final : public net::Conn {
 public:
  explicit JudgingConn(std::shared_ptr<net::Conn> inner, bool via = false)
      : inner_(std::move(inner)), via_(via) {}
  std::shared_ptr<net::Conn> WatchVia() const override { return via_ ? inner_ : nullptr; }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = inner_->Read(p);
    if (n && *n >= 3 && std::string_view(reinterpret_cast<char*>(p.data()), 3) == "bad") {
      return Fail(Wrap("the prelude was refused", {kErrBadRequest}));
    }
    return n;
  }
  Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

 private:
  std::shared_ptr<net::Conn> inner_;
  const bool via_;
};

class JudgingListener final : public net::Listener {
 public:
  explicit JudgingListener(std::shared_ptr<net::Listener> inner, bool via = false)
      : inner_(std::move(inner)), via_(via) {}
  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return std::shared_ptr<net::Conn>(std::make_shared<JudgingConn>(*c, via_));
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  const bool via_;
};

// A wrapper watched through the socket under it: a request that arrives while its connection
// waits in the watcher is read through the wrapper, not taken for the connection's end.
TEST(ServerConnTest, WrappersWatchedThroughTheirSocketServeEveryRequest) {
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const std::string addr = (*tcp)->LocalAddr().text;
  auto server = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  TaskHandle serve = Go("serve", [server, l = std::make_shared<JudgingListener>(*tcp, true)] {
    (void)server->Serve(l);
  });
  auto conn = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->SetReadDeadline(RealClock().Now() + kPatience);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE((*conn)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto resp = ReadResponse(*conn);
    ASSERT_TRUE(resp.has_value()) << "request " << i << ": " << resp.error().Message();
    EXPECT_EQ(ReadBody(resp->response).value_or(""), "ok");
  }
  CloseAndWait(server);
  serve.Join();
}

// A wrapper's verdict on what came before HTTP is answered with a bare 400, a connection that
// merely fails is closed without one, and handlers see the connection as the listener gave it.
TEST(ServerConnTest, WrapperVerdictsAndTheAcceptedConnection) {
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const std::string addr = (*tcp)->LocalAddr().text;
  std::atomic<bool> saw_wrapper{false};
  auto server = Server::New([&](ResponseWriter& w, Request& r) {
    saw_wrapper = std::dynamic_pointer_cast<JudgingConn>(r.conn) != nullptr;
    (void)w.Write("ok");
  });
  TaskHandle serve = Go(
      "serve", [server, l = std::make_shared<JudgingListener>(*tcp)] { (void)server->Serve(l); });
  auto exchange = [&](std::string_view sent) {
    auto conn = net::Dial(Background(), "tcp", addr);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return std::string();
    (void)(*conn)->Write(sent);
    (void)(*conn)->SetReadDeadline(RealClock().Now() + kPatience);
    std::string out;
    (void)ReadAll(**conn, &out);
    return out;
  };
  std::string out = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(saw_wrapper.load());
  out = exchange("bad things");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n400 Bad Request")) << out;

  // Such a connection kept alive after its request waits on its task, yet counts as idle:
  // Shutdown closes it instead of waiting for it.
  auto kept = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(kept.has_value());
  ASSERT_FALSE((*kept)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto resp = ReadResponse(*kept);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBody(resp->response).value_or(""), "ok");
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_FALSE(server->Shutdown(ctx));
  cancel();
  CloseAndWait(server);
  serve.Join();
}

// Read and write limits per request: a body sent too slowly, or an answer nobody reads, does not
// hold the connection's task for good.
TEST(ServerTimeoutTest, SlowBodiesAndSlowReadersAreCutOff) {
  Signal write_failed;
  Error write_err;
  ServeMux mux;
  mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    if (Error err = ReadAll(*r.body_reader, &body)) {
      WriteError(w, "read: " + err.Message(), 400);
      return;
    }
    (void)w.Write(body);
  });
  mux.Handle("GET /big", [&](ResponseWriter& w, Request&) {
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 4096; ++i) {
      if (Error err = w.Write(chunk)) {
        write_err = err;
        write_failed.Raise();
        return;
      }
    }
  });
  ServerOptions opts;
  // The read limit also runs from the accept: long enough for a client stalled between its
  // connect and its first write.
  opts.read_timeout = std::chrono::seconds(1);
  opts.write_timeout = std::chrono::milliseconds(300);
  auto server = Server::New(mux.AsHandler(), opts);
  auto tcp = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  const std::string addr = (*tcp)->LocalAddr().text;
  TaskHandle serve = Go("serve", [server, l = *tcp] { (void)server->Serve(l); });

  // Three of ten body bytes, then nothing: the server answers or closes well before our limit.
  auto conn = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Write(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  (void)(*conn)->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
  std::string out;
  Error err = ReadAll(**conn, &out);
  // The answer itself may be cut off by the write limit, which has passed by then too.
  EXPECT_FALSE(Is(err, net::kErrDeadlineExceeded)) << "the server waited for the body: " << out;

  // A client that never reads the answer: the handler's writes fail.
  auto reader = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(reader.has_value());
  (void)(*reader)->Write(std::string_view("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(write_failed.WaitFor(std::chrono::seconds(10))) << "the answer never timed out";
  EXPECT_TRUE(Is(write_err, net::kErrDeadlineExceeded)) << write_err.Message();

  CloseAndWait(server);
  serve.Join();
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// Threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// ThreadSanitizer lets no forked child of a process with threads start threads of its own.
bool ForkedChildCannotStartThreads() {
#if defined(__SANITIZE_THREAD__)
  return ThreadCount() > 1;
#else
  return false;
#endif
}

// Under a thread limit, a connection whose task cannot start used to stay open and counted
// forever (and Shutdown waited for it): it is closed and forgotten at once. Runs in a child that
// serves as an unprivileged user, where the limit holds.
TEST(ServerLimitTest, ConnectionWhoseTaskCannotStartIsClosed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user under a thread limit";
  if (ForkedChildCannotStartThreads()) {
    GTEST_SKIP() << "this process runs threads already: run the test on its own under TSan";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    auto tcp = net::Listen("tcp", "127.0.0.1:0");
    if (!tcp) _exit(10);
    const std::string addr = (*tcp)->LocalAddr().text;
    // A user of its own: the thread limit counts every thread of the user on the machine, so a
    // shared one such as nobody would let another run of this test (or any nobody process) use
    // up the room this one measures.
    const uid_t user = 2000000000u + static_cast<uid_t>(getpid());
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(11);
    auto server = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
    TaskHandle serve = Go("serve", [server, l = *tcp] { (void)server->Serve(l); });
    // This process runs two threads now; the limit leaves room for one more at most.
    rlimit lim{3, 3};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(12);
    std::vector<std::shared_ptr<net::Conn>> conns;
    for (int i = 0; i < 6; ++i) {
      auto c = net::Dial(Background(), "tcp", addr);
      if (!c) _exit(13);
      // A request, so that the connection needs a task at once.
      (void)(*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      conns.push_back(*c);
    }
    int answered = 0, ended = 0;
    for (auto& c : conns) {
      (void)c->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
      std::string out;
      Error err = ReadAll(*c, &out);
      if (Is(err, net::kErrDeadlineExceeded)) continue;  // still open: the fault
      // Closed with the request unread, the connection may end in a reset rather than an EOF.
      if (!err && out.starts_with("HTTP/1.1 200")) {
        ++answered;
      } else {
        ++ended;
      }
    }
    // A connection is taken off the books just after it is closed.
    for (int i = 0; i < 500 && server->ConnCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t left = server->ConnCount();
    (void)server->Close();
    _exit(ended >= 1 && answered + ended == 6 && left == 0 ? 0 : 20 + ended);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status << " (exit " << WEXITSTATUS(status) << ")";
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// A connection from a loopback source address of our choosing (127.0.0.0/8 is all this host).
Result<std::shared_ptr<net::SocketConn>> DialFrom(const std::string& source,
                                                  const std::string& to) {
  auto ap = net::AddrPort::Parse(to);
  if (!ap) return Fail(ap.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, dst{};
  from.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(ap->Port());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(Errno(code));
  }
  return net::FromFd(fd);
}


// A server on loopback with a body-echo route, a route that refuses a body without reading it,
// and limits long enough that no client here is cut off by them.
struct SlowFixture {
  explicit SlowFixture(ServerOptions opts = {}) {
    ServeMux mux = testing::EchoRoutes();
    mux.Handle("POST /refuse",
               [](ResponseWriter& w, Request&) { WriteError(w, "too large", 413); });
    opts.read_header_timeout = std::chrono::seconds(60);
    opts.read_timeout = std::chrono::seconds(60);
    server = Server::New(mux.AsHandler(), opts);
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr = (*l)->LocalAddr().text;
    serving = Go("serve", [s = server, l = *l] { (void)s->Serve(l); });
  }
  ~SlowFixture() {
    CloseAndWait(server);
    serving.Join();
  }
  std::string Get(std::string_view path) {
    Client client(ClientOptions{.timeout = kPatience});
    auto resp = client.Get(Background(), "http://" + addr + std::string(path));
    if (!resp) return "failed: " + resp.error().Message();
    return ReadBody(*resp).value_or("unread");
  }

  std::shared_ptr<Server> server;
  std::string addr;
  TaskHandle serving;
};

// Clients that send a head or a body slowly (here: part of it, then nothing) wait in the
// connection watcher: they hold no task each, and other clients are served meanwhile. Whatever
// part of the request is read ahead, the handler later gets all of it.
TEST(ServerConnTest, SlowClientsWaitWithoutATaskEach) {
  SlowFixture f;
  ASSERT_EQ(f.Get("/hello"), "hello");
  const int before = ThreadCount();
  constexpr int kSlow = 200;
  std::vector<std::shared_ptr<net::Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = net::Dial(Background(), "tcp", f.addr);
    ASSERT_TRUE(c.has_value());
    std::string_view part =
        i % 2 == 0 ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le"
                   : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nhello";
    ASSERT_FALSE((*c)->Write(part));
    slow.push_back(*c);
  }
  ASSERT_TRUE(Eventually([&] { return f.server->ConnCount() == kSlow; }));
  // Long enough for a task started per connection to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ThreadCount() - before, 20) << "threads for " << kSlow << " slow clients";
  EXPECT_EQ(f.Get("/hello"), "hello");

  // The slow ones finish their requests and get their answers.
  for (int i = 0; i < 4; ++i) {
    std::string_view rest = i % 2 == 0 ? "ngth: 5\r\nConnection: close\r\n\r\nworld" : ", world";
    ASSERT_FALSE(slow[i]->Write(rest));
    ASSERT_FALSE(slow[i]->CloseWrite());
    std::string out = ReadToEnd(*slow[i]);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
    EXPECT_TRUE(out.ends_with(i % 2 == 0 ? "\r\n\r\nworld" : "\r\n\r\nhello, world")) << out;
  }
}

// Connections are bounded in all and per source address; past either bound a new one hears why
// and is closed, and the room comes back as connections end.
TEST(ServerConnTest, ConnectionsAreBoundedInAllAndPerAddress) {
  ServerOptions opts;
  opts.max_conns = 5;
  opts.max_conns_per_addr = 3;
  SlowFixture f(opts);
  std::vector<std::shared_ptr<net::Conn>> held;
  auto hold = [&](const std::string& source) {
    auto c = DialFrom(source, f.addr);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (c) held.push_back(*c);
    return c ? *c : nullptr;
  };
  for (int i = 0; i < 3; ++i) hold("127.0.0.1");
  ASSERT_TRUE(Eventually([&] { return f.server->ConnCount() == 3; }));
  auto fourth = hold("127.0.0.1");
  ASSERT_TRUE(fourth);
  std::string out = ReadToEnd(*fourth);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ntoo many connections from this address\n")) << out;

  hold("127.0.0.2");
  hold("127.0.0.2");
  ASSERT_TRUE(Eventually([&] { return f.server->ConnCount() == 5; }));
  auto sixth = hold("127.0.0.3");
  ASSERT_TRUE(sixth);
  out = ReadToEnd(*sixth);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << out;
  EXPECT_NE(out.find("\r\nRetry-After: 1\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\ntoo many connections\n")) << out;

  // One of the first address's ends: that address is served again.
  ASSERT_FALSE(held[0]->Close());
  ASSERT_TRUE(Eventually([&] { return f.server->ConnCount() == 4; }));
  auto again = hold("127.0.0.1");
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->Write(
      std::string_view("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  out = ReadToEnd(*again);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("hello")) << out;
}

// A client that waits for "100 Continue" gets it for a body the server reads ahead; a body
// that the handler does not read does not hold the answer back: it goes out at once, and the
// connection ends after what the client still sends has been taken for a moment.
TEST(ServerConnTest, ContinueAndBodiesTheHandlerLeaves) {
  SlowFixture f;
  auto c = net::Dial(Background(), "tcp", f.addr);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->Write(std::string_view(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  (void)(*c)->SetReadDeadline(RealClock().Now() + kPatience);
  std::string got(25, '\0');
  ASSERT_FALSE(ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE((*c)->Write(std::string_view("hello")));
  auto resp = ReadResponse(*c);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBody(resp->response).value_or(""), "hello");
  ASSERT_FALSE((*c)->Close());

  // Ten megabytes announced, more than the read-ahead sent, then nothing: the handler starts and
  // its refusal comes while the rest never does.
  auto big = net::Dial(Background(), "tcp", f.addr);
  ASSERT_TRUE(big.has_value());
  ASSERT_FALSE(
      (*big)->Write("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" +
                    std::string(80 * 1024, 'b')));
  (void)(*big)->SetReadDeadline(RealClock().Now() + std::chrono::seconds(10));
  auto refused = ReadResponse(*big);
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->response.status, 413);
  EXPECT_EQ(refused->response.header.Get("Connection"), "close");
  EXPECT_EQ(ReadBody(refused->response).value_or(""), "too large\n");
  uint8_t b;
  auto end = refused->conn->Read(std::span<uint8_t>(&b, 1));  // our side is shut after the answer
  EXPECT_TRUE(!end && Is(end.error(), kEOF));
  ASSERT_TRUE(Eventually([&] { return f.server->ConnCount() == 0; }));
}

}  // namespace
}  // namespace vantrel::base::http

namespace vantrel::base::http {
namespace {

// A server that runs out of descriptors, with connections piling up past what it may open, keeps
// running: what cannot be opened is an error for that connection (or a pause in accepting), and
// once the clients let go it serves again. Runs in a child with a low descriptor limit.
TEST(ServerLimitTest, RunningOutOfDescriptorsIsNoCrash) {
  if (ForkedChildCannotStartThreads()) {
    GTEST_SKIP() << "this process runs threads already: run the test on its own under TSan";
  }
  int report[2], stop[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);
    auto tcp = net::Listen("tcp", "127.0.0.1:0");
    if (!tcp) _exit(10);
    uint16_t port = (*tcp)->LocalAddr().IPPort()->Port();
    // Room for the server's own descriptors and a few connections, no more.
    int open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      open_now += !e.path().empty();
    rlimit lim{static_cast<rlim_t>(open_now + 64), static_cast<rlim_t>(open_now + 64)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(11);
    auto server = Server::New([](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
    TaskHandle serve = Go("serve", [server, l = *tcp] { (void)server->Serve(l); });
    if (write(report[1], &port, sizeof port) != sizeof port) _exit(12);
    char c;
    (void)read(stop[0], &c, 1);
    (void)server->Close();
    serve.Join();
    _exit(0);
  }
  uint16_t port = 0;
  ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::shared_ptr<net::Conn>> conns;
  for (int i = 0; i < 60; ++i) {
    auto c = net::Dial(Background(), "tcp", addr);
    ASSERT_TRUE(c.has_value());
    (void)(*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    conns.push_back(*c);
  }
  // Some are answered and kept; past what the process may spare, the rest hear why they are
  // refused; none of it ends the server.
  int answered = 0, refused = 0;
  for (auto& c : conns) {
    (void)c->SetReadDeadline(RealClock().Now() + std::chrono::seconds(5));
    uint8_t b[512];
    auto n = c->Read(b);
    std::string_view got = n ? std::string_view(reinterpret_cast<char*>(b), *n) : "";
    answered += got.ends_with("hello");
    refused += got.starts_with("HTTP/1.1 503 ") && got.ends_with("too many connections\n");
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(answered + refused, 60);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the server died: status " << status;
  conns.clear();
  Client client(ClientOptions{.timeout = kPatience});
  std::string body;
  for (int i = 0; i < 100 && body != "hello"; ++i) {
    auto resp = client.Get(Background(), "http://" + addr + "/");
    body = resp ? ReadBody(*resp).value_or("") : "";
    if (body != "hello") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "hello");
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (int fd : {report[0], report[1], stop[0], stop[1]}) close(fd);
}

}  // namespace
}  // namespace vantrel::base::http
