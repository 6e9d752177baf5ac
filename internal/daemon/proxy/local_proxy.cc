#include "internal/daemon/proxy/local_proxy.h"

#include <optional>

#include "base/format.h"
#include "base/http/message.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/splice.h"

namespace vantrel::proxy {
namespace {

// The largest request head read; a longer one is an unreadable request.
constexpr size_t kMaxRequestHead = 1 << 20;

// What proxyOne reports back to the accept loop.
struct Outcome {
  proxy::Route route;
  bool direct = false;
  base::Error err;
};

base::Result<Target> ProxyTarget(const base::http::RawRequest& raw) {
  const auto& req = raw.request;
  if (req.method == "CONNECT") {
    auto t = ParseHostPort(req.host);
    if (!t) return base::Fail(base::Errorf("CONNECT names host:port: %w", t.error()));
    return t;
  }
  const auto& url = req.url;
  if (url.scheme.empty()) {
    return base::Fail(base::Errorf(
        "%s %s is not a proxy request: it names no host, so this port was reached by something "
        "that does not know it is a proxy",
        req.method, raw.target));
  }
  if (url.scheme != "http") {
    return base::Fail(base::Errorf(
        "cannot proxy scheme %q in absolute form; https arrives as CONNECT", url.scheme));
  }
  std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = std::to_string(kDefaultHTTPPort);
  if (host.empty()) return base::Fail(base::NewError("the request names no host"));
  std::string joined =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto t = ParseHostPort(joined);
  if (!t) return base::Fail(base::Errorf("proxy request target: %w", t.error()));
  return t;
}

// The sentence a client is answered with for an open failure the proxy knows.
std::optional<std::string> PreambleBody(const base::Error& err, const Route& route) {
  const std::string& device = route.device;
  const std::string target = route.target.String();
  if (base::Is(err, ErrCannotAsk)) {
    return "this device is not connected right now \u2014 check its network and try again";
  }
  if (base::Is(err, ErrPeerAbsent)) {
    return device + " is not connected right now \u2014 the tunnel is kept for when it comes back";
  }
  if (base::Is(err, ErrNotAdmitted)) {
    return device + " did not let you in to " + target +
           " \u2014 there is no permission for it there; its owner or an admin can give one";
  }
  if (base::Is(err, ErrNoTarget)) {
    if (route.via_exit) return target + " did not answer; it was reached for through " + device;
    return device + " could not reach " + target +
           " \u2014 not a tunnel problem; check that service";
  }
  if (base::Is(err, ErrNoStatus)) {
    return "the peer " + device + " never reported whether it reached " + target;
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx, bool direct,
                                                 const Opener& opener, const Route& route) {
  if (direct) {
    auto conn = DialLocal(ctx, route.target.String());
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<Stream>(std::make_shared<DirectStream>(std::move(*conn)));
  }
  return opener(route.device)(ctx, route.target);
}

// The reading end of the in-memory pipe a request is written into: at the pipe's end it gives
// the writer's failure, if it had one, in place of the end.
class RequestPipe final : public base::Reader {
 public:
  struct Shared {
    std::mutex mu;
    base::Error write_err;  // guarded by mu
  };
  RequestPipe(std::shared_ptr<base::net::Conn> r, std::shared_ptr<Shared> shared)
      : r_(std::move(r)), shared_(std::move(shared)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = r_->Read(p);
    if (!n && base::Is(n.error(), base::kEOF)) {
      std::lock_guard lk(shared_->mu);
      if (shared_->write_err) return base::Fail(shared_->write_err);
    }
    return n;
  }

 private:
  std::shared_ptr<base::net::Conn> r_;
  std::shared_ptr<Shared> shared_;
};

// Writes the request to the stream in origin form, paced by `wait`.
base::Error SendRequest(Stream& s, const base::http::Request& req, const WaitFunc& wait,
                        const base::Error& carrier) {
  auto [r, w] = base::net::Pipe();
  auto shared = std::make_shared<RequestPipe::Shared>();
  base::Go("proxy request writer", [w = w, shared, req] {
    base::Error err = base::http::WriteRequest(*w, req);
    {
      std::lock_guard lk(shared->mu);
      shared->write_err = err;
    }
    (void)w->Close();
  });
  RequestPipe src(r, shared);
  auto pumped = Pump(s, src, wait, carrier);
  (void)r->Close();  // ends the writer if it is still writing
  if (pumped.err) return base::Errorf("sending the request: %w", pumped.err);
  return {};
}

// Strips the headers meant for the proxy and asks the target to close after its answer.
void ForProxyHop(base::http::Request& req) {
  req.header.Del("Proxy-Connection");
  req.header.Del("Proxy-Authorization");
  req.header.Del("Connection");
  req.header.Set("Connection", "close");
}

base::Error RelayPlain(const std::shared_ptr<Stream>& s,
                       const std::shared_ptr<base::net::Conn>& conn, base::http::Request req,
                       const WaitFunc& wait, const base::Error& carrier, base::Clock& clock) {
  auto sent = std::make_shared<base::Chan<base::Error>>(1);
  base::Go("proxy request send", [s, req = std::move(req), wait, carrier, sent] {
    sent->Send(SendRequest(*s, req, wait, carrier));
  });
  base::Error copy_err = CopyToSocket(conn, *s, kStallLimit, carrier, clock, [&] {
    (void)s->Close();
    (void)conn->Close();
  });
  (void)s->Close();
  auto send_err = sent->Recv();
  return NormalClose(copy_err ? copy_err : send_err.value_or(base::Error()));
}

base::Error Relay(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                  const std::shared_ptr<base::net::Conn>& conn, base::http::RawRequest& raw,
                  const base::Error& carrier, base::Clock& clock) {
  if (raw.request.method == "CONNECT") {
    if (base::Error err = conn->Write(base::Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\n\r\n",
                                                    200, "Connection Established"))) {
      return base::Errorf("acknowledging CONNECT: %w", err);
    }
    // Reads go through the request's reader, which may hold bytes sent right behind the CONNECT.
    return Splice(ctx, s, raw.conn, carrier, clock);
  }
  base::http::Request req = raw.request;
  ForProxyHop(req);
  if (req.content_length == 0) req.body_reader = nullptr;
  return RelayPlain(s, conn, std::move(req), DrainWait(ctx, clock), carrier, clock);
}

Outcome ProxyOne(const base::Context& ctx, const std::shared_ptr<base::net::Conn>& conn,
                 const Router& router, const Opener& opener,
                 const std::shared_ptr<Carried>& carried, const event::Emit& emit,
                 base::Clock& clock) {
  Outcome out;
  auto raw = base::http::ReadRequest(conn, kMaxRequestHead);
  if (!raw) {
    if (!base::Is(raw.error(), base::kEOF)) {
      out.err = base::Errorf("reading the proxy request: %w", raw.error());
    }
    return out;
  }
  auto target = ProxyTarget(*raw);
  if (!target) {
    (void)WriteProxyError(*conn, 400, target.error().Message());
    out.err = target.error();
    return out;
  }

  std::shared_ptr<Stream> stream;
  bool own_page = false;
  auto routed = router.Route(ctx, *target);
  base::Error route_err = routed ? base::Error() : routed.error();
  if (routed) out.route = *routed;
  if (route_err) {
    auto page = router.OwnPage(ctx, *target, route_err);
    if (page.reached) {
      stream = page.stream;
      out.route = page.route;
      route_err = {};
      own_page = true;
    }
  }
  if (route_err && !base::Is(route_err, ErrNoExit)) {
    (void)WriteProxyError(*conn, 502, route_err.Message());
    out.err = route_err;
    return out;
  }
  if (route_err) {
    out.direct = true;
    out.route = proxy::Route{"", "", *target, false};
  }

  std::function<void()> uncarry;
  if (out.route.via_exit && carried) uncarry = carried->Add(conn);
  struct Uncarry {
    std::function<void()>& fn;
    ~Uncarry() {
      if (fn) fn();
    }
  } uncarry_on_return{uncarry};

  if (!stream) {
    auto opened = OpenStream(ctx, out.direct, opener, out.route);
    if (!opened) {
      const base::Error& err = opened.error();
      if (auto sentence = PreambleBody(err, out.route)) {
        ReportOpenFailure(err, emit, out.route);
        (void)WriteProxyError(*conn, 502, *sentence);
        return out;
      }
      if (out.direct) {
        (void)WriteProxyError(
            *conn, 502,
            "this machine could not reach " + out.route.target.String() + " on its own connection");
        out.err = base::Errorf("dialling %s directly: %w", out.route.target.String(), err);
        return out;
      }
      (void)WriteProxyError(*conn, 502, "the tunnel could not carry this request");
      out.err = base::Errorf("opening a tunnel stream: %w", err);
      return out;
    }
    stream = std::move(*opened);
  }
  struct CloseStream {
    std::shared_ptr<Stream> s;
    ~CloseStream() { (void)s->Close(); }
  } close_stream{stream};

  base::Error carrier = ErrTunnel;
  std::string_view started = "forward.started_named", closed = "forward.closed_named",
                   failed = "forward.failed_named";
  if (own_page) {
    carrier = ErrOwnLine;
  } else if (out.direct) {
    carrier = ErrOwnLine;
    started = "forward.started_direct";
    closed = "forward.closed_direct";
    failed = "forward.failed_direct";
  } else if (out.route.via_exit) {
    started = "forward.started";
    closed = "forward.closed";
    failed = "forward.failed";
  }
  event::Event e;
  e.device = out.route.device;
  e.peer_id = out.route.device_id;
  e.target = out.route.target.String();
  e.detail = conn->RemoteAddr().String();
  e.kind = std::string(started);
  event::Send(emit, e);
  base::Error relayed = Relay(ctx, stream, conn, *raw, carrier, clock);
  e.kind = std::string(relayed ? failed : closed);
  e.err = relayed;
  event::Send(emit, e);
  return out;
}

}  // namespace

std::string ProxySpec::String() const { return base::Sprintf("%d:%s", local_port, device); }

base::Result<ProxySpec> ParseProxySpec(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("proxy %q needs the form %s", text, "<local port>:<device>"));
  }
  auto port = ParsePort(text.substr(0, colon));
  if (!port) return base::Fail(base::Errorf("proxy %q: local %w", text, port.error()));
  if (colon + 1 == text.size()) return base::Fail(base::Errorf("proxy %q names no device", text));
  return ProxySpec{*port, std::string(text.substr(colon + 1))};
}

base::Error WriteProxyError(base::Writer& w, int code, std::string_view reason) {
  std::string clean(reason);
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return w.Write(base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s\n",
      code, clean, clean.size() + 1, clean));
}

base::Error ServeProxy(const base::Context& ctx, const std::shared_ptr<base::net::Listener>& l,
                       const Router& router, const Opener& opener,
                       const std::shared_ptr<Carried>& carried, const event::Emit& emit,
                       base::Clock& clock) {
  auto stop = base::AfterFunc(ctx, [l] { (void)l->Close(); });
  struct Shared {
    Router router;
    Opener opener;
    std::shared_ptr<Carried> carried;
    event::Emit emit;
  };
  auto shared = std::make_shared<Shared>(Shared{router, opener, carried, emit});
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      stop();
      if (ctx.Err()) return {};
      return base::Errorf("accepting on %s: %w", l->LocalAddr().String(), conn.error());
    }
    base::Go("proxy client", [ctx, conn = std::move(*conn), shared, &clock] {
      Outcome out =
          ProxyOne(ctx, conn, shared->router, shared->opener, shared->carried, shared->emit, clock);
      (void)conn->Close();
      if (!out.err) return;
      event::Event e;
      e.kind = out.direct ? "proxy.request_refused_direct" : "proxy.request_refused";
      e.device = out.direct ? "" : out.route.device;
      e.err = out.err;
      event::Send(shared->emit, e);
    });
  }
}

}  // namespace vantrel::proxy
