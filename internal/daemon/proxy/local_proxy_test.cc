#include "internal/daemon/proxy/local_proxy.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/echo.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Events;
using proxytest::Eventually;

// An HTTP server on 127.0.0.1 that answers with what it was asked.
struct WebServer {
  std::shared_ptr<base::http::Server> server;
  std::shared_ptr<base::net::Listener> listener;
  base::TaskHandle task;
  int port = 0;

  WebServer() {
    server = base::http::Server::New([](base::http::ResponseWriter& w, base::http::Request& r) {
      std::string body;
      (void)base::ReadAll(*r.body_reader, &body, 1 << 20);
      w.header().Set("Content-Type", "text/html");
      (void)w.Write(base::Sprintf(
          "<html><body><p id=\"seen\">%s %s host=%s connection=%s proxy-connection=%s "
          "proxy-authorization=%s body=%s</p></body></html>",
          r.method, r.url.RequestURI(), r.host, base::Quote(r.header.Get("Connection")),
          base::Quote(r.header.Get("Proxy-Connection")),
          base::Quote(r.header.Get("Proxy-Authorization")), base::Quote(body)));
    });
    listener = *base::net::Listen("tcp", "127.0.0.1:0");
    port = listener->LocalAddr().IPPort()->Port();
    task = base::Go("web", [s = server, l = listener] { (void)s->Serve(l); });
  }
  ~WebServer() {
    (void)server->Close();
    task.Join();
  }
};

// The proxy over two tunnels joined by the twin: this device is "build", side b of the twin is
// the device "nas" and also the exit device "gate" when one is in use.
struct Harness {
  Events events;  // the proxy's
  std::unique_ptr<proxytest::TwinTunnels> twin;
  std::shared_ptr<Carried> carried = std::make_shared<Carried>();
  std::shared_ptr<base::net::Listener> listener;
  base::Context ctx;
  base::CancelFunc cancel;
  base::TaskHandle serve;
  base::Error served;
  int port = 0;

  std::mutex mu;
  std::string exit = "gate";
  std::vector<std::string> opened;  // "device target" per stream the opener was asked for
  DialFunc self;

  struct Options {
    base::Clock* clock = &base::RealClock();
    ProxyLimits limits;
    // Stands between the proxy and its listener.
    std::function<std::shared_ptr<base::net::Listener>(std::shared_ptr<base::net::Listener>)>
        listener;
    // Opens every stream in place of the twin (which then carries nothing), already answered.
    std::function<base::Result<std::shared_ptr<Stream>>(const Target&)> open;
  };

  explicit Harness(Local b_local = proxytest::OpenLocal())
      : Harness(std::move(b_local), Options{}) {}
  Harness(Local b_local, Options options) {
    proxytest::TwinTunnelsOptions opts;
    opts.b_local = std::move(b_local);
    twin = std::make_unique<proxytest::TwinTunnels>(std::move(opts));
    Router router;
    router.exit = [this] {
      std::lock_guard lk(mu);
      return exit;
    };
    router.named = [](const base::Context&, const std::string& name) -> base::Result<PeerName> {
      if (base::text::EqualFold(name, "nas")) return PeerName{"nas", "peer-b", false, true};
      if (base::text::EqualFold(name, "build")) return PeerName{"build", "peer-a", true, true};
      if (name == "broken") {
        return base::Fail(base::NewError("the directory said:\r\nX-Injected: yes\r\n\r\nbody"));
      }
      return PeerName{};
    };
    router.self = [this](const base::Context& c, std::string_view address) {
      std::lock_guard lk(mu);
      if (!self)
        return base::Result<std::shared_ptr<base::net::Conn>>(
            base::Fail(base::NewError("not this device's page")));
      return self(c, address);
    };
    Opener opener = WithStatus([this, a = twin->a](std::string_view device) -> OpenFunc {
      return [this, a, device = std::string(device)](const base::Context& c, const Target& t) {
        {
          std::lock_guard lk(mu);
          opened.push_back(device + " " + t.String());
        }
        return a->Open(c, t);
      };
    });
    if (options.open) {
      opener = [open = options.open](std::string_view) -> OpenFunc {
        return [open](const base::Context&, const Target& t) { return open(t); };
      };
    }
    listener = *Listen(0);
    port = listener->LocalAddr().IPPort()->Port();
    if (options.listener) listener = options.listener(listener);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    serve = base::Go("serve proxy", [this, router, opener, options] {
      served = ServeProxy(ctx, listener, router, opener, carried, events.Sink(), *options.clock,
                          options.limits);
    });
  }
  ~Harness() {
    cancel();
    serve.Join();
    twin.reset();
  }

  std::string Proxy() const { return base::Sprintf("http://127.0.0.1:%d", port); }

  std::shared_ptr<base::net::Conn> Dial() {
    return *base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port));
  }

  // Sends the bytes and reads the whole answer, up to the proxy's close.
  std::string Exchange(const std::string& request) {
    auto conn = Dial();
    EXPECT_FALSE(conn->Write(request));
    std::string got;
    EXPECT_FALSE(base::ReadAll(*conn, &got, 1 << 20));
    return got;
  }

  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }

  // The kinds of the proxy's events once `last` has been sent.
  std::vector<std::string> KindsUntil(const std::string& last) {
    EXPECT_TRUE(Eventually([&] { return events.Count(last) > 0; })) << last;
    std::vector<std::string> kinds;
    for (const auto& e : events.All()) kinds.push_back(e.kind);
    return kinds;
  }
};

base::proc::Outcome Curl(std::vector<std::string> args) {
  base::proc::Options opts;
  opts.argv = {"curl", "-sS", "--max-time", "30", "--noproxy", ""};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = 60s;
  return base::proc::Run(base::Background(), opts);
}

std::string ErrorAnswer(int code, const std::string& reason) {
  return base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s\n",
      code, reason, reason.size() + 1, reason);
}

TEST(LocalProxy, CurlReachesADeviceByNameInBothForms) {
  WebServer web;
  Harness h;
  const std::string url = base::Sprintf("http://nas.vantrel.internal:%d/a/b?c=1", web.port);
  auto plain = Curl({"-x", h.Proxy(), "-H", "Proxy-Authorization: Basic dXNlcjpwYXNz", "-H",
                     "Proxy-Connection: keep-alive", "-H", "Connection: keep-alive", url});
  ASSERT_TRUE(plain.Ok()) << plain.Failure().Message();
  // Forwarded in origin form, without what was meant for the proxy, asking for a close.
  EXPECT_EQ(plain.stdout_data,
            base::Sprintf("<html><body><p id=\"seen\">GET /a/b?c=1 host=nas.vantrel.internal:%d "
                          "connection=\"close\" proxy-connection=\"\" proxy-authorization=\"\" "
                          "body=\"\"</p></body></html>",
                          web.port));
  auto posted = Curl({"-x", h.Proxy(), "--data-binary", "hello there", url});
  ASSERT_TRUE(posted.Ok()) << posted.Failure().Message();
  EXPECT_NE(posted.stdout_data.find("POST /a/b?c=1"), std::string::npos) << posted.stdout_data;
  EXPECT_NE(posted.stdout_data.find("body=\"hello there\""), std::string::npos);

  auto tunnelled = Curl({"-p", "-x", h.Proxy(), url});
  ASSERT_TRUE(tunnelled.Ok()) << tunnelled.Failure().Message();
  EXPECT_NE(tunnelled.stdout_data.find("GET /a/b?c=1 host=nas.vantrel.internal"), std::string::npos)
      << tunnelled.stdout_data;

  const std::string target = base::Sprintf("localhost:%d", web.port);
  EXPECT_EQ(h.Opened(), (std::vector<std::string>(3, "nas " + target)));
  auto kinds = h.KindsUntil("forward.closed_named");
  ASSERT_TRUE(Eventually([&] { return h.events.Count("forward.closed_named") == 3; }));
  auto started = h.events.Of("forward.started_named");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].device, "nas");
  EXPECT_EQ(started[0].peer_id, "peer-b");
  EXPECT_EQ(started[0].target, target);
  EXPECT_TRUE(started[0].detail.starts_with("127.0.0.1:")) << started[0].detail;
  EXPECT_EQ(h.events.Count("proxy.request_refused"), 0u);
}

TEST(LocalProxy, BytesBehindTheConnectReachTheTargetFirst) {
  auto echo = *proxytest::EchoServer::Start();
  Harness h;
  auto conn = h.Dial();
  std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  ASSERT_FALSE(conn->Write("CONNECT nas:" + port + " HTTP/1.1\r\nHost: nas\r\n\r\nearly bytes"));
  const std::string ack = "HTTP/1.1 200 Connection Established\r\nConnection: close\r\n\r\n";
  std::string got;
  std::array<uint8_t, 256> buf;
  while (got.size() < ack.size() + 11) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, ack + "early bytes");
}

TEST(LocalProxy, RefusalsAnswerWithTheirSentence) {
  WebServer web;
  auto closed = *base::net::Listen("tcp", "127.0.0.1:0");
  const int dead_port = closed->LocalAddr().IPPort()->Port();
  (void)closed->Close();

  Harness h;
  // The target refused the serving device's dial.
  const std::string down = base::Sprintf(
      "nas could not reach localhost:%d \u2014 not a tunnel problem; check that "
      "service",
      dead_port);
  EXPECT_EQ(
      h.Exchange(base::Sprintf("GET http://nas:%d/ HTTP/1.1\r\nHost: nas\r\n\r\n", dead_port)),
      ErrorAnswer(502, down));
  auto curl = Curl({"-i", "-x", h.Proxy(), base::Sprintf("http://nas:%d/", dead_port)});
  EXPECT_NE(curl.stdout_data.find("Content-Length: " + std::to_string(down.size() + 1)),
            std::string::npos)
      << curl.stdout_data;
  EXPECT_TRUE(curl.stdout_data.ends_with(down + "\n")) << curl.stdout_data;
  ASSERT_TRUE(Eventually([&] { return h.events.Count("peer.service_down") == 2; }));
  auto down_events = h.events.Of("peer.service_down");
  EXPECT_EQ(down_events[0].device, "nas");
  EXPECT_EQ(down_events[0].target, base::Sprintf("localhost:%d", dead_port));

  // Through the exit: the target did not answer.
  EXPECT_EQ(
      h.Exchange(base::Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n", dead_port)),
      ErrorAnswer(502, base::Sprintf("127.0.0.1:%d did not answer; it was reached for through gate",
                                     dead_port)));
  EXPECT_TRUE(Eventually([&] { return h.events.Count("exit.target_unreachable") == 1; }));
  // Known open failures are answered, not refused.
  EXPECT_EQ(h.events.Count("proxy.request_refused"), 0u);
}

TEST(LocalProxy, AdmissionRefused) {
  Local refusing;
  refusing.admit = [](const base::Context&, const std::string&, const Ask&) { return Admission{}; };
  refusing.knows_why = [](const std::string&) { return true; };
  Harness h(refusing);
  const std::string sentence =
      "nas did not let you in to localhost:8080 \u2014 there is no permission for it there; its "
      "owner or an admin can give one";
  EXPECT_EQ(h.Exchange("GET http://nas.vantrel.internal:8080/ HTTP/1.1\r\nHost: x\r\n\r\n"),
            ErrorAnswer(502, sentence));
  EXPECT_TRUE(Eventually([&] { return h.events.Count("peer.not_admitted") == 1; }));
}

TEST(LocalProxy, BadRequestsAndRoutingErrors) {
  Harness h;
  struct Case {
    std::string request;
    std::string answer;   // empty: none
    std::string refused;  // the error of the refusal event; empty: no event
  };
  const std::string not_proxy =
      "GET /index.html is not a proxy request: it names no host, so this port was reached by "
      "something that does not know it is a proxy";
  const std::string scheme =
      "cannot proxy scheme \"https\" in absolute form; https arrives as CONNECT";
  const std::string no_port =
      "CONNECT names host:port: \"nas\" is not host:port: address nas: missing port in address";
  // A lookup error with line breaks in it stays on one status line and adds no header.
  const std::string injected =
      "resolving \"broken\" against the directory: the directory said:  X-Injected: yes    body";
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\nHost: nas\r\n\r\n", ErrorAnswer(400, not_proxy), not_proxy},
      {"GET https://nas/ HTTP/1.1\r\nHost: nas\r\n\r\n", ErrorAnswer(400, scheme), scheme},
      {"CONNECT nas HTTP/1.1\r\nHost: nas\r\n\r\n", ErrorAnswer(400, no_port), no_port},
      {"GET http://broken/ HTTP/1.1\r\nHost: broken\r\n\r\n", ErrorAnswer(502, injected), ""},
      {"GET http://build:8080/ HTTP/1.1\r\nHost: build\r\n\r\n",
       ErrorAnswer(502, "\"build\" is this device; reach it as localhost"),
       "\"build\" is this device; reach it as localhost"},
      {"", "", ""},  // connected and closed: no answer, no event
      {"GET http://nas/ HTTP/1.1\r\nHo", "", "reading the proxy request: unexpected EOF"},
  };
  size_t refusals = 0;
  for (const auto& c : cases) {
    auto conn = h.Dial();
    if (!c.request.empty()) { ASSERT_FALSE(conn->Write(c.request)); }
    ASSERT_FALSE(conn->CloseWrite());
    std::string got;
    EXPECT_FALSE(base::ReadAll(*conn, &got, 1 << 20));
    EXPECT_EQ(got, c.answer) << c.request;
    if (!c.refused.empty() || c.request.find("broken") != std::string::npos) ++refusals;
    ASSERT_TRUE(Eventually([&] { return h.events.Count("proxy.request_refused") == refusals; }))
        << c.request;
  }
  auto refused = h.events.Of("proxy.request_refused");
  // The injected text reaches the event as the router gave it: only the answer is cleaned.
  EXPECT_TRUE(refused[3].err.Message().find("\r\nX-Injected") != std::string::npos);
  EXPECT_EQ(refused[0].err.Message(), not_proxy);
  EXPECT_EQ(refused[0].device, "");
  EXPECT_EQ(refused[4].err.Message(), "\"build\" is this device; reach it as localhost");
  EXPECT_EQ(refused[5].err.Message(), "reading the proxy request: unexpected EOF");
  EXPECT_TRUE(h.Opened().empty());
}

TEST(LocalProxy, TargetsAsTheRouteNamesThem) {
  Harness h;
  // Without a port an http URL names port 80; an IPv6 host goes to the exit without brackets.
  (void)h.Exchange("GET http://nas/x HTTP/1.1\r\nHost: nas\r\n\r\n");
  (void)h.Exchange("GET http://[::1]/x HTTP/1.1\r\nHost: x\r\n\r\n");
  (void)h.Exchange("CONNECT web.nas:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(h.Opened(),
            (std::vector<std::string>{"nas localhost:80", "gate [::1]:80", "nas web:443"}));
}

TEST(LocalProxy, NoExitDialsDirectly) {
  WebServer web;
  Harness h;
  {
    std::lock_guard lk(h.mu);
    h.exit = "";
  }
  auto got = Curl({"-x", h.Proxy(), base::Sprintf("http://127.0.0.1:%d/direct", web.port)});
  ASSERT_TRUE(got.Ok()) << got.Failure().Message();
  EXPECT_NE(got.stdout_data.find("GET /direct"), std::string::npos) << got.stdout_data;
  EXPECT_TRUE(h.Opened().empty());
  h.KindsUntil("forward.closed_direct");
  auto started = h.events.Of("forward.started_direct");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].device, "");
  EXPECT_EQ(started[0].target, base::Sprintf("127.0.0.1:%d", web.port));

  auto closed = *base::net::Listen("tcp", "127.0.0.1:0");
  const int dead_port = closed->LocalAddr().IPPort()->Port();
  (void)closed->Close();
  const std::string target = base::Sprintf("127.0.0.1:%d", dead_port);
  EXPECT_EQ(h.Exchange("CONNECT " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            ErrorAnswer(502, "this machine could not reach " + target + " on its own connection"));
  h.KindsUntil("proxy.request_refused_direct");
  auto refused = h.events.Of("proxy.request_refused_direct");
  EXPECT_TRUE(refused[0].err.Message().starts_with("dialling " + target + " directly: "))
      << refused[0].err.Message();
}

TEST(LocalProxy, OwnPageOfThisDevice) {
  WebServer web;
  Harness h;
  {
    std::lock_guard lk(h.mu);
    h.self = [&](const base::Context& c, std::string_view address) {
      EXPECT_EQ(address, base::Sprintf("localhost:%d", web.port));
      return DialLocal(c, base::Sprintf("127.0.0.1:%d", web.port));
    };
  }
  auto got =
      Curl({"-x", h.Proxy(), base::Sprintf("http://build.vantrel.internal:%d/page", web.port)});
  ASSERT_TRUE(got.Ok()) << got.Failure().Message();
  EXPECT_NE(got.stdout_data.find("GET /page"), std::string::npos) << got.stdout_data;
  h.KindsUntil("forward.closed_named");
  auto started = h.events.Of("forward.started_named");
  EXPECT_EQ(started[0].device, "build");
  EXPECT_EQ(started[0].peer_id, "");
  EXPECT_TRUE(h.Opened().empty());
}

TEST(LocalProxy, CloseAllCutsExitCarriedConnections) {
  auto echo = *proxytest::EchoServer::Start();
  Harness h;
  std::vector<std::shared_ptr<base::net::Conn>> conns;
  const std::string ack = "HTTP/1.1 200 Connection Established\r\nConnection: close\r\n\r\n";
  // Two through the exit, one to a named device.
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("127.0.0.1"), std::string("nas")}) {
    auto conn = h.Dial();
    std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
    ASSERT_FALSE(conn->Write("CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: x\r\n\r\nping"));
    std::string got;
    std::array<uint8_t, 256> buf;
    while (got.size() < ack.size() + 4) {
      auto n = conn->Read(buf);
      ASSERT_TRUE(n);
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    conns.push_back(conn);
  }
  EXPECT_EQ(h.carried->CloseAll(), 2);
  // A cut connection reads a reset: its program must not take it for a whole transfer.
  for (size_t i = 0; i < 2; ++i) {
    std::string rest;
    const base::Error err = base::ReadAll(*conns[i], &rest, 1 << 20);
    EXPECT_EQ(base::ErrnoOf(err), ECONNRESET) << err.Message();
  }
  ASSERT_TRUE(Eventually(
      [&] { return h.events.Count("forward.closed") + h.events.Count("forward.failed") == 2; }));
  // The named device's connection still carries.
  ASSERT_FALSE(conns[2]->Write("pong"));
  std::array<uint8_t, 4> buf;
  ASSERT_FALSE(base::ReadFull(*conns[2], buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
  EXPECT_EQ(h.carried->CloseAll(), 0);
}

bool AcceptTaskLive() {
  for (const base::TaskInfo& t : base::LiveTasks()) {
    if (t.name == "local proxy") return true;
  }
  return false;
}

// Between clients the proxy holds no task for its listener; it still ends with its context, and
// with the listener's failure when the listener is closed under it while it waits.
TEST(LocalProxy, ServeEndsWithTheContextAndOnAFailedListener) {
  {
    Harness h;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(h.Exchange("GET http://build:8080/ HTTP/1.1\r\nHost: x\r\n\r\n")
                      .starts_with("HTTP/1.1 502 \"build\" is this device"));
      EXPECT_TRUE(Eventually([] { return !AcceptTaskLive(); }));
    }
    h.cancel();
    h.serve.Join();
    EXPECT_FALSE(h.served);
    EXPECT_TRUE(Eventually([] { return !AcceptTaskLive(); }));
  }
  Harness h;
  EXPECT_TRUE(Eventually([] { return !AcceptTaskLive(); }));
  (void)h.listener->Close();
  h.serve.Join();
  ASSERT_TRUE(h.served);
  EXPECT_TRUE(h.served.Message().starts_with(base::Sprintf("accepting on 127.0.0.1:%d: ", h.port)))
      << h.served.Message();
}

TEST(LocalProxy, ProxySpec) {
  auto ok = ParseProxySpec("3128:gate:x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->local_port, 3128);
  EXPECT_EQ(ok->device, "gate:x");
  EXPECT_EQ(ok->String(), "3128:gate:x");
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"3128", "proxy \"3128\" needs the form <local port>:<device>"},
      {"0:gate", "proxy \"0:gate\": local port 0 is outside 1-65535"},
      {"x:gate", "proxy \"x:gate\": local port \"x\" is not a number"},
      {"3128:", "proxy \"3128:\" names no device"},
  };
  for (const auto& c : cases) {
    auto got = ParseProxySpec(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

// Reads what the proxy answers until it closes, giving up after ten seconds.
std::string AnswerOf(base::net::Conn& conn) {
  (void)conn.SetReadDeadline(base::RealClock().Now() + 10s);
  std::string got;
  (void)base::ReadAll(conn, &got, 1 << 20);
  return got;
}

// Whether the connection is still open: nothing to read and no end within a moment.
bool StillOpen(base::net::Conn& conn) {
  (void)conn.SetReadDeadline(base::RealClock().Now() + 20ms);
  std::array<uint8_t, 1> b;
  auto n = conn.Read(b);
  (void)conn.SetReadDeadline(base::Time{});
  return !n && base::Is(n.error(), base::net::kErrDeadlineExceeded);
}

TEST(LocalProxy, MalformedHeadsAreAnswered) {
  WebServer web;
  Harness h;
  const std::string url = base::Sprintf("http://nas:%d/", web.port);
  struct Case {
    std::string head;  // the request line is put in front
    int code;
  };
  const Case cases[] = {
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"Content-Length: 5, 5\r\n\r\nhello", 400},
      {"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: identity\r\n\r\n", 400},
      {std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"X-A: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    auto conn = h.Dial();
    ASSERT_FALSE(conn->Write("POST " + url + " HTTP/1.1\r\nHost: nas\r\n" + c.head));
    const std::string got = AnswerOf(*conn);
    const std::string status = base::Sprintf("HTTP/1.1 %d reading the proxy request: ", c.code);
    EXPECT_TRUE(got.starts_with(status)) << base::Quote(c.head.substr(0, 80)) << " -> " << got;
    ++refused;
    ASSERT_TRUE(Eventually([&] { return h.events.Count("proxy.request_refused") == refused; }))
        << base::Quote(c.head.substr(0, 80));
  }
  EXPECT_TRUE(h.Opened().empty());
}

TEST(LocalProxy, BadChunkIsRefusedAndNeverReachesTheTargetWhole) {
  // The target answers only once it has read a whole request.
  auto target = *base::net::Listen("tcp", "127.0.0.1:0");
  std::atomic<int> whole{0};
  auto serve = base::Go("whole-request target", [&] {
    auto conn = target->Accept();
    if (!conn) return;
    auto req = base::http::ReadRequest(*conn);
    if (!req) return;
    std::string body;
    if (!base::ReadAll(*req->request.body_reader, &body, 1 << 20)) {
      ++whole;
      (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    (void)(*conn)->Close();
  });
  Harness h;
  const int port = target->LocalAddr().IPPort()->Port();
  auto conn = h.Dial();
  ASSERT_FALSE(conn->Write(base::Sprintf(
      "POST http://nas:%d/up HTTP/1.1\r\nHost: nas\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n",
      port)));
  EXPECT_TRUE(AnswerOf(*conn).starts_with("HTTP/1.1 400 reading the request body: ")) << port;
  ASSERT_TRUE(Eventually([&] { return h.events.Count("forward.failed_named") == 1; }));
  EXPECT_TRUE(h.events.Of("forward.failed_named")[0].err.Message().starts_with(
      "reading the request body: "));
  (void)target->Close();
  serve.Join();
  EXPECT_EQ(whole.load(), 0);
}

// A stream that gives its inner stream's bytes and fails where the inner one ends: a tunnel
// that broke under them.
class BreakingStream final : public Stream {
 public:
  explicit BreakingStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  base::Error Close() override { return inner_->Close(); }
  bool Live() override { return inner_->Live(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = inner_->Read(p);
    if (!n && base::Is(n.error(), base::kEOF)) return base::Fail(base::NewError("the path died"));
    return n;
  }

 private:
  std::shared_ptr<Stream> inner_;
};

// The answer to a plain request reaches the client with an end only after the stream carrying
// it ended; one that the stream's failure cut short reaches it as a reset, so that a client
// reading the body to the end of the connection never takes the part for the whole.
TEST(LocalProxy, AnAnswerCutShortReachesTheClientAsAReset) {
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  for (size_t i = 0; answer.size() < 300 * 1024; ++i) answer += static_cast<char>('a' + i % 26);
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the stream fails" : "the stream ends");
    std::mutex mu;
    std::shared_ptr<proxytest::MemStream> far;  // the serving end, once opened
    Harness::Options options;
    options.open = [&](const Target&) -> base::Result<std::shared_ptr<Stream>> {
      auto [near, f] = proxytest::MemPair();
      std::lock_guard lk(mu);
      far = f;
      if (broken) return std::shared_ptr<Stream>(std::make_shared<BreakingStream>(near));
      return std::shared_ptr<Stream>(near);
    };
    Harness h(proxytest::OpenLocal(), options);
    auto conn = h.Dial();
    ASSERT_FALSE(conn->Write("GET http://nas:8080/big HTTP/1.1\r\nHost: nas\r\n\r\n"));
    std::shared_ptr<proxytest::MemStream> serving;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      serving = far;
      return serving != nullptr;
    }));
    std::string request;
    std::vector<uint8_t> buf(kMaxMessage);
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = serving->Read(buf);
      ASSERT_TRUE(n) << request;
      request.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(request.starts_with("GET /big HTTP/1.1\r\n")) << request;
    for (size_t off = 0; off < answer.size(); off += kMaxMessage) {
      ASSERT_TRUE(serving->Write(std::string_view(answer).substr(off, kMaxMessage)));
    }
    (void)serving->Close();

    (void)conn->SetReadDeadline(base::RealClock().Now() + 20s);
    std::string got;
    base::Error end;
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (broken) {
      EXPECT_EQ(base::ErrnoOf(end), ECONNRESET) << end.Message();
      EXPECT_LE(got.size(), answer.size());
      ASSERT_TRUE(Eventually([&] { return h.events.Count("forward.failed_named") == 1; }));
    } else {
      EXPECT_TRUE(base::Is(end, base::kEOF)) << end.Message();
      EXPECT_TRUE(got == answer) << got.size();
      ASSERT_TRUE(Eventually([&] { return h.events.Count("forward.closed_named") == 1; }));
    }
  }
}

TEST(LocalProxy, FieldsNamedInConnectionStayOnThisHop) {
  // The echo target sends the forwarded request back as the answer.
  auto echo = *proxytest::EchoServer::Start();
  Harness h;
  const std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  auto conn = h.Dial();
  ASSERT_FALSE(conn->Write("GET http://nas:" + port +
                           "/ HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive, X-Secret,x-other "
                           "\r\nX-Secret: s\r\nX-Other: o\r\nX-Kept: k\r\n\r\n"));
  std::string got;
  std::array<uint8_t, 1024> buf;
  (void)conn->SetReadDeadline(base::RealClock().Now() + 10s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got,
            "GET / HTTP/1.1\r\nHost: nas:" + port + "\r\nX-Kept: k\r\nConnection: close\r\n\r\n");
}

TEST(LocalProxy, HeadsHaveATimeLimit) {
  base::VirtualClock clock;
  Harness::Options opts;
  opts.clock = &clock;
  Harness h(proxytest::OpenLocal(), opts);
  auto silent = h.Dial();
  auto partial = h.Dial();
  ASSERT_FALSE(partial->Write("GET http://nas:80/ HTTP/1.1\r\nHost: na"));
  ASSERT_TRUE(clock.WaitForTimers(2, 20s));  // both are in, each with its head time limit
  clock.Advance(kProxyHeadLimit - 1ms);
  // Neither waits on a task of its own.
  for (const auto& t : base::LiveTasks()) EXPECT_NE(t.name, "proxy client");
  EXPECT_TRUE(StillOpen(*silent));
  EXPECT_TRUE(StillOpen(*partial));
  clock.Advance(1ms);
  EXPECT_EQ(AnswerOf(*silent), "");
  EXPECT_EQ(AnswerOf(*partial), "");
  ASSERT_TRUE(Eventually([&] { return h.events.Count("proxy.request_refused") == 1; }));
  const base::Error err = h.events.Of("proxy.request_refused")[0].err;
  EXPECT_TRUE(base::Is(err, ErrHeadTooSlow)) << err.Message();
  EXPECT_EQ(err.Message(),
            "reading the proxy request: the request head did not arrive in time (10s)");
  // A head that arrives in time is served.
  EXPECT_TRUE(h.Exchange("GET http://build:8080/ HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 502 \"build\" is this device"));
}

// Dials the proxy from a socket owned by `uid` (the test runs as root); null when this process
// cannot take another user's file-system identity.
std::shared_ptr<base::net::Conn> DialAs(uint32_t uid, int port) {
  std::shared_ptr<base::net::Conn> conn;
  std::thread t([&] {
    (void)setfsuid(uid);
    if (static_cast<uint32_t>(setfsuid(uid)) != uid) return;
    auto c = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port));
    (void)setfsuid(0);
    if (c) conn = *c;
  });
  t.join();
  return conn;
}

TEST(LocalProxy, ConnectionCapsPerClientAndInTotal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open sockets as other users";
  auto echo = *proxytest::EchoServer::Start();
  const std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  Harness::Options opts;
  opts.limits.max_conns = 4;
  opts.limits.max_conns_per_client = 2;
  Harness h(proxytest::OpenLocal(), opts);
  const std::string ack = "HTTP/1.1 200 Connection Established\r\nConnection: close\r\n\r\n";
  // A CONNECT to the echo target, carrying: it no longer gives way to newer connections.
  auto carrying = [&](std::shared_ptr<base::net::Conn> conn) {
    EXPECT_FALSE(conn->Write("CONNECT nas:" + port + " HTTP/1.1\r\nHost: x\r\n\r\nping"));
    std::string got;
    std::array<uint8_t, 256> buf;
    (void)conn->SetReadDeadline(base::RealClock().Now() + 10s);
    while (got.size() < ack.size() + 4) {
      auto n = conn->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, ack + "ping");
    (void)conn->SetReadDeadline(base::Time{});
    return conn;
  };
  const std::string served = "GET http://build:8080/ HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answered = "HTTP/1.1 502 \"build\" is this device";

  // Two idle connections of this client fill its share; each newer one pushes out the oldest.
  auto idle1 = h.Dial();
  auto idle2 = h.Dial();
  ASSERT_TRUE(Eventually([&] { return StillOpen(*idle2); }));
  EXPECT_TRUE(h.Exchange(served).starts_with(answered));
  EXPECT_EQ(AnswerOf(*idle1), "");
  EXPECT_TRUE(StillOpen(*idle2));
  auto carry1 = carrying(h.Dial());
  EXPECT_TRUE(StillOpen(*idle2));
  auto carry2 = carrying(h.Dial());
  EXPECT_EQ(AnswerOf(*idle2), "");
  // Both carry: nothing of this client gives way any more.
  auto refused = h.Dial();
  EXPECT_EQ(AnswerOf(*refused),
            ErrorAnswer(503,
                        "the proxy is carrying 2 connections for this client, its most; try "
                        "again once one has ended"));
  auto full = [&] {
    size_t n = 0;
    for (const auto& e : h.events.Of("proxy.request_refused")) {
      n += e.err.Message().starts_with("the proxy is carrying");
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return full() == 1; }));

  // Another user is a client of its own.
  auto other = DialAs(4242, h.port);
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Write(served));
  EXPECT_TRUE(AnswerOf(*other).starts_with(answered));
  auto other1 = carrying(DialAs(4242, h.port));
  auto other2 = carrying(DialAs(4242, h.port));
  // Four connections carry: a third user finds the proxy full.
  auto third = DialAs(4343, h.port);
  ASSERT_TRUE(third);
  EXPECT_EQ(AnswerOf(*third),
            ErrorAnswer(503,
                        "the proxy is carrying 4 connections, its most; try again once one has "
                        "ended"));
  // Refusals are reported once in a while, not each.
  EXPECT_EQ(full(), 1u);
  // Once one ends, there is room again.
  (void)carry1->Close();
  EXPECT_TRUE(Eventually([&] {
    auto c = h.Dial();
    (void)c->Write(served);
    return AnswerOf(*c).starts_with(answered);
  }));
}

// A listener that fails its first accepts with the given errors, as a process out of
// descriptors does.
class FailingListener final : public base::net::Listener {
 public:
  FailingListener(std::shared_ptr<base::net::Listener> inner, std::vector<int> codes)
      : inner_(std::move(inner)), codes_(std::move(codes)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (next_ < codes_.size()) {
        return base::Fail(base::Errorf("accept tcp: %w", base::Errno(codes_[next_++])));
      }
    }
    return inner_->Accept();
  }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<base::net::Listener> inner_;
  std::mutex mu_;
  std::vector<int> codes_;
  size_t next_ = 0;
};

TEST(LocalProxy, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  Harness::Options opts;
  opts.listener = [](std::shared_ptr<base::net::Listener> l) {
    return std::make_shared<FailingListener>(
        l, std::vector<int>{EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EMFILE});
  };
  Harness h(proxytest::OpenLocal(), opts);
  EXPECT_TRUE(h.Exchange("GET http://build:8080/ HTTP/1.1\r\nHost: x\r\n\r\n")
                  .starts_with("HTTP/1.1 502 \"build\" is this device"));
  EXPECT_FALSE(h.serve.Finished());

  // Any other failure still ends serving with it.
  Harness::Options bad;
  bad.listener = [](std::shared_ptr<base::net::Listener> l) {
    return std::make_shared<FailingListener>(l, std::vector<int>{EBADF});
  };
  Harness ended(proxytest::OpenLocal(), bad);
  ended.serve.Join();
  EXPECT_EQ(base::ErrnoOf(ended.served), EBADF) << ended.served.Message();
}

}  // namespace
}  // namespace vantrel::proxy
