#include "internal/daemon/proxy/local_proxy.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/http/message.h"
#include "base/net/addr.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/proxy/owner.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/splice.h"

namespace vantrel::proxy {
namespace {

// How long a client refused after its head may go on sending before the connection closes.
constexpr base::Duration kRefusalLinger = std::chrono::seconds(1);

// Ends a connection just answered with a refusal: the client's unread bytes, read for up to
// `linger` and dropped, would otherwise make the close a reset that can cost it the answer.
void CloseAfterAnswer(base::net::Conn& conn, base::Duration linger) {
  (void)conn.CloseWrite();
  (void)conn.SetReadDeadline(base::RealClock().Now() + linger);
  std::array<uint8_t, 4096> buf;
  for (size_t read = 0; read < 256 * 1024;) {
    auto n = conn.Read(buf);
    if (!n) break;
    read += *n;
  }
  (void)conn.Close();
}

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

// Strips the headers meant for the proxy, and those the client's Connection header names as
// meant for this hop alone, and asks the target to close after its answer.
void ForProxyHop(base::http::Request& req) {
  for (const std::string& value : req.header.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = base::text::TrimSpace(rest.substr(0, comma));
      if (!name.empty()) req.header.Del(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  req.header.Del("Proxy-Connection");
  req.header.Del("Proxy-Authorization");
  req.header.Del("Connection");
  req.header.Set("Connection", "close");
}

// Whether a plain relay's request body failed while it was read, and whether any of the target's
// answer went to the client before that: a request the client did not send whole is answered 400
// by the proxy, unless the target's own answer has begun.
struct BodyState {
  std::mutex mu;
  base::Error failed;      // guarded by mu
  bool answering = false;  // guarded by mu
  bool refused = false;    // guarded by mu: the failure came first; the target's answer is dropped
};

// The request body as the proxy forwards it, noting a failure to read it.
class WatchedBody final : public base::Reader {
 public:
  WatchedBody(std::shared_ptr<base::Reader> inner, std::shared_ptr<BodyState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = inner_->Read(p);
    if (!n && !base::Is(n.error(), base::kEOF)) {
      std::lock_guard lk(state_->mu);
      if (!state_->failed) state_->failed = n.error();
    }
    return n;
  }

 private:
  std::shared_ptr<base::Reader> inner_;
  std::shared_ptr<BodyState> state_;
};

// The client connection as the target's answer reaches it: nothing goes through once the request
// body has failed first.
class AnswerConn final : public base::net::Conn {
 public:
  AnswerConn(std::shared_ptr<base::net::Conn> conn, std::shared_ptr<BodyState> state)
      : conn_(std::move(conn)), state_(std::move(state)) {}
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return conn_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    {
      std::lock_guard lk(state_->mu);
      if (state_->refused) return base::net::kErrClosed;
      state_->answering = true;
    }
    return conn_->Write(p);
  }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::shared_ptr<BodyState> state_;
};

base::Error RelayPlain(const std::shared_ptr<Stream>& s,
                       const std::shared_ptr<base::net::Conn>& conn, base::http::Request req,
                       const WaitFunc& wait, const base::Error& carrier, base::Clock& clock) {
  auto body = std::make_shared<BodyState>();
  if (req.body_reader) req.body_reader = std::make_shared<WatchedBody>(req.body_reader, body);
  auto sent = std::make_shared<base::Chan<base::Error>>(1);
  base::Go("proxy request send", [s, req = std::move(req), wait, carrier, sent, body] {
    base::Error err = SendRequest(*s, req, wait, carrier);
    bool cut = false;
    {
      std::lock_guard lk(body->mu);
      if (body->failed) {
        body->refused = !body->answering;
        cut = true;
      }
    }
    // The target never sees the end of a request whose body failed: the stream is cut instead.
    if (cut) (void)s->Close();
    sent->Send(std::move(err));
  });
  auto answer = std::make_shared<AnswerConn>(conn, body);
  base::Error copy_err =
      CopyToSocket(answer, *s, kStallLimit, carrier, clock, [&](const base::Error& why) {
        (void)s->Close();
        (void)CloseSocket(*conn, why);
      });
  (void)s->Close();
  auto send_err = sent->Recv();
  base::Error failed;
  bool refused = false;
  {
    std::lock_guard lk(body->mu);
    failed = body->failed;
    refused = body->refused;
  }
  if (failed) {
    base::Error err = base::Errorf("reading the request body: %w", failed);
    if (refused) {
      (void)WriteProxyError(*conn, 400, err.Message());
      CloseAfterAnswer(*conn, kRefusalLinger);
    }
    return err;
  }
  // An answer that broke before its end reaches the client as a reset: a client that reads the
  // body to the end of the connection must not take what came for the whole.
  if (EndsWithReset(copy_err)) (void)CloseSocket(*conn, copy_err);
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

// Why a request head that parsed cannot be forwarded as it stands: its body's length would be
// read one way here and perhaps another way by the target.
base::Error AmbiguousBody(const base::http::Request& req) {
  const auto lengths = req.header.Values("Content-Length");
  if (lengths.size() > 1) {
    return base::Errorf("the request has %d Content-Length fields", lengths.size());
  }
  if (lengths.size() == 1 &&
      (lengths[0].empty() || lengths[0].find_first_not_of("0123456789") != std::string::npos)) {
    return base::Errorf("the request's Content-Length %q is not a number", lengths[0]);
  }
  if (lengths.size() == 1 && !req.header.Values("Transfer-Encoding").empty()) {
    return base::NewError("the request has both Content-Length and Transfer-Encoding");
  }
  return {};
}

// What a client whose request head could not be read is answered, if anything: nothing when it
// went away or its connection failed, 431 for a head over the limit, else 400.
int HeadRefusal(const base::Error& err) {
  if (base::Is(err, base::http::kErrHeaderTooLarge)) return 431;
  if (base::Is(err, base::kErrUnexpectedEOF) || base::Is(err, ErrHeadTooSlow) ||
      base::Is(err, base::net::kErrClosed) || base::Is(err, base::net::kErrDeadlineExceeded) ||
      base::ErrnoOf(err) != 0) {
    return 0;
  }
  return 400;
}

Outcome ProxyOne(const base::Context& ctx, const std::shared_ptr<base::net::Conn>& conn,
                 base::http::RawRequest& raw, const Router& router, const Opener& opener,
                 const std::shared_ptr<Carried>& carried, const event::Emit& emit,
                 base::Clock& clock) {
  Outcome out;
  if (base::Error bad = AmbiguousBody(raw.request)) {
    out.err = base::Errorf("reading the proxy request: %w", bad);
    (void)WriteProxyError(*conn, 400, out.err.Message());
    CloseAfterAnswer(*conn, kRefusalLinger);
    return out;
  }
  auto target = ProxyTarget(raw);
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
  base::Error relayed = Relay(ctx, stream, conn, raw, carrier, clock);
  e.kind = std::string(relayed ? failed : closed);
  e.err = relayed;
  event::Send(emit, e);
  return out;
}

// The client a connection counts against: the user that owns the connecting socket, else its
// address.
std::string ClientOf(const base::net::Conn& conn) {
  const auto remote = conn.RemoteAddr().IPPort();
  const auto local = conn.LocalAddr().IPPort();
  if (remote && local) {
    if (auto uid = TCPOwner(*remote, *local)) return base::Sprintf("user %d", *uid);
    return "address " + remote->Addr().String();
  }
  return "address " + conn.RemoteAddr().String();
}

// The proxy's client connections, in arrival order, with the clients they count against. A
// connection is waiting until its request head has arrived; only waiting connections give way
// to new ones.
class ProxyConns {
 public:
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<base::net::Conn> conn;
    std::string client;
    // Set while the entry is listed, and let go of by HeadArrived or Stop, under the table's
    // lock (but never released under it).
    std::shared_ptr<base::net::ConnWatcher::Watch> watch;
    std::shared_ptr<base::Timer> timer;
    // The bytes of the head so far: taken on the watcher's thread, one callback at a time, and
    // handed with the connection to its task.
    std::string head;
  };

  explicit ProxyConns(const ProxyLimits& limits) : limits_(limits) {}

  struct Admitted {
    std::shared_ptr<Entry> entry;                 // null when refused
    std::vector<std::shared_ptr<Entry>> dropped;  // to End, without the lock
    std::string refusal;
  };
  Admitted Admit(std::shared_ptr<base::net::Conn> conn, std::string client) {
    Admitted out;
    std::lock_guard lk(mu_);
    const size_t held = Held(client);
    if (held >= limits_.max_conns_per_client) {
      auto oldest = OldestWaiting(&client, 0);
      if (!oldest) {
        out.refusal = base::Sprintf(
            "the proxy is carrying %d connections for this client, its most; try again once one "
            "has ended",
            held);
        return out;
      }
      out.dropped.push_back(oldest);
    }
    if (conns_.size() - out.dropped.size() >= limits_.max_conns) {
      auto oldest = OldestWaiting(nullptr, out.dropped.empty() ? 0 : out.dropped[0]->id);
      if (!oldest) {
        out.refusal = base::Sprintf(
            "the proxy is carrying %d connections, its most; try again once one has ended",
            conns_.size());
        out.dropped.clear();
        return out;
      }
      out.dropped.push_back(oldest);
    }
    for (const auto& e : out.dropped) RemoveLocked(e->id);
    auto e = std::make_shared<Entry>();
    e->id = next_++;
    e->conn = std::move(conn);
    e->client = std::move(client);
    conns_[e->id] = e;
    waiting_.insert(e->id);
    ++per_client_[e->client];
    out.entry = std::move(e);
    return out;
  }

  // Keeps the entry's head timer; false when the entry has ended meanwhile.
  bool KeepTimer(const std::shared_ptr<Entry>& e, std::shared_ptr<base::Timer> timer) {
    std::lock_guard lk(mu_);
    if (!conns_.contains(e->id)) return false;
    e->timer = std::move(timer);
    return true;
  }

  // Starts a watch with `start` and keeps it as the entry's, in place of the one that fired;
  // nothing when the entry has ended meanwhile. Started under the lock, so that the watch kept
  // is always the newest. False when the watcher cannot hold the connection.
  bool Watch(const std::shared_ptr<Entry>& e,
             const std::function<std::shared_ptr<base::net::ConnWatcher::Watch>()>& start) {
    std::shared_ptr<base::net::ConnWatcher::Watch> fired;
    std::unique_lock lk(mu_);
    if (!conns_.contains(e->id)) return true;
    auto watch = start();
    if (!watch) return false;
    fired = std::exchange(e->watch, std::move(watch));
    lk.unlock();
    // Letting go of a watch may wait for its callback, which may want the lock.
    return true;
  }

  // The entry's head has arrived: it no longer gives way, and its head timer is stopped. False
  // when it has ended meanwhile.
  bool HeadArrived(const std::shared_ptr<Entry>& e) {
    std::shared_ptr<base::Timer> timer;
    std::shared_ptr<base::net::ConnWatcher::Watch> fired;
    {
      std::lock_guard lk(mu_);
      if (waiting_.erase(e->id) == 0) return false;
      timer = std::move(e->timer);
      fired = std::move(e->watch);
    }
    if (timer) (void)timer->Stop();
    return true;
  }

  // Takes the entry out when it is still waiting for its head.
  bool TakeWaiting(const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu_);
    if (!waiting_.contains(e->id)) return false;
    RemoveLocked(e->id);
    return true;
  }

  void Remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu_);
    RemoveLocked(e->id);
  }

  // Takes out every connection still waiting for its head.
  std::vector<std::shared_ptr<Entry>> TakeAllWaiting() {
    std::vector<std::shared_ptr<Entry>> out;
    std::lock_guard lk(mu_);
    while (!waiting_.empty()) {
      auto e = conns_.at(*waiting_.begin());
      RemoveLocked(e->id);
      out.push_back(std::move(e));
    }
    return out;
  }

  // Stops what waits on a connection taken out of the table: its watch (waiting for a callback
  // that runs now) and its head timer.
  void Stop(const std::shared_ptr<Entry>& e) {
    std::shared_ptr<base::net::ConnWatcher::Watch> watch;
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lk(mu_);
      watch = std::move(e->watch);
      timer = std::move(e->timer);
    }
    if (watch) (void)watch->Cancel();
    if (timer) (void)timer->Stop();
  }

  // Ends a connection taken out of the table: what waits on it, and its socket.
  void End(const std::shared_ptr<Entry>& e) {
    Stop(e);
    (void)e->conn->Close();
  }

 private:
  size_t Held(const std::string& client) const {
    auto it = per_client_.find(client);
    return it == per_client_.end() ? 0 : it->second;
  }

  std::shared_ptr<Entry> OldestWaiting(const std::string* client, uint64_t except) const {
    for (uint64_t id : waiting_) {
      if (id == except) continue;
      const auto& e = conns_.at(id);
      if (!client || e->client == *client) return e;
    }
    return nullptr;
  }

  void RemoveLocked(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    waiting_.erase(id);
    auto c = per_client_.find(it->second->client);
    if (c != per_client_.end() && --c->second == 0) per_client_.erase(c);
    conns_.erase(it);
  }

  const ProxyLimits limits_;
  std::mutex mu_;  // guards everything below, and the watch and timer of every entry
  std::map<uint64_t, std::shared_ptr<Entry>> conns_;
  std::set<uint64_t> waiting_;
  std::map<std::string, size_t> per_client_;
  uint64_t next_ = 1;
};

// Refusals for want of room are reported once in this time, not once each.
constexpr base::Duration kRefusalReport = std::chrono::seconds(10);

// Everything the proxy's connections share.
struct ProxyShared {
  ProxyShared(const base::Context& ctx, const Router& router, const Opener& opener,
              std::shared_ptr<Carried> carried, event::Emit emit, base::Clock& clock,
              const ProxyLimits& limits)
      : ctx(ctx),
        router(router),
        opener(opener),
        carried(std::move(carried)),
        emit(std::move(emit)),
        clock(clock),
        limits(limits),
        conns(limits) {}

  const base::Context ctx;
  const Router router;
  const Opener opener;
  const std::shared_ptr<Carried> carried;
  const event::Emit emit;
  base::Clock& clock;
  const ProxyLimits limits;
  ProxyConns conns;

  std::mutex report_mu;
  base::Time last_refusal_report;  // guarded by report_mu
};

void Refused(const ProxyShared& sh, const Outcome& out) {
  event::Event e;
  e.kind = out.direct ? "proxy.request_refused_direct" : "proxy.request_refused";
  e.device = out.direct ? "" : out.route.device;
  e.err = out.err;
  event::Send(sh.emit, e);
}

// Serves one connection whose request head has arrived; runs on a task of its own.
void ServeConn(const std::shared_ptr<ProxyShared>& sh,
               const std::shared_ptr<ProxyConns::Entry>& entry) {
  // The head was read without a task; the request is read from those bytes and what follows.
  auto conn = std::make_shared<base::http::BufferedConn>(entry->conn, std::move(entry->head));
  auto raw = base::http::ReadRequest(conn, sh->limits.max_head_bytes);
  (void)conn->SetReadDeadline(base::Time{});
  Outcome out;
  if (!raw) {
    int code = 0;
    if (!base::Is(raw.error(), base::kEOF)) {
      out.err = base::Errorf("reading the proxy request: %w", raw.error());
      code = HeadRefusal(raw.error());
      if (code) (void)WriteProxyError(*conn, code, out.err.Message());
    }
    if (out.err) Refused(*sh, out);
    if (code) CloseAfterAnswer(*conn, kRefusalLinger);
  } else {
    out = ProxyOne(sh->ctx, conn, *raw, sh->router, sh->opener, sh->carried, sh->emit, sh->clock);
    if (out.err) Refused(*sh, out);
  }
  sh->conns.Remove(entry);
  (void)conn->Close();
}

// Serves the connection on a task of its own; one whose task cannot start is ended.
void StartConn(const std::shared_ptr<ProxyShared>& sh,
               const std::shared_ptr<ProxyConns::Entry>& entry) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  base::TaskHandle t = base::Go("proxy client", [sh, entry, ran] {
    ran->store(true);
    ServeConn(sh, entry);
  });
  if (t.Finished() && !ran->load()) {
    sh->conns.Remove(entry);
    sh->conns.End(entry);
  }
}

// Whether the bytes hold the blank line that ends a request head; `from` is where the bytes of
// the last read begin.
bool HeadEnds(const std::string& head, size_t from) {
  const size_t at = from < 3 ? 0 : from - 3;
  return head.find("\n\r\n", at) != std::string::npos || head.find("\n\n", at) != std::string::npos;
}

void WatchHead(const std::shared_ptr<ProxyShared>& sh,
               const std::shared_ptr<ProxyConns::Entry>& entry);

// On the watcher's thread: takes what the client has sent. A complete head (or more bytes than a
// head may have, or the end of the connection) goes to a task; otherwise the connection waits
// again, still without one.
void HeadBytes(const std::shared_ptr<ProxyShared>& sh,
               const std::shared_ptr<ProxyConns::Entry>& entry) {
  base::net::Conn& conn = *entry->conn;
  std::array<uint8_t, 16 * 1024> buf;
  const size_t room =
      sh->limits.max_head_bytes + 1 - std::min(entry->head.size(), sh->limits.max_head_bytes);
  // Only what is there: the watcher's thread serves every waiting connection.
  (void)conn.SetReadDeadline(base::RealClock().Now() + std::chrono::milliseconds(1));
  auto n = conn.Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), room)));
  (void)conn.SetReadDeadline(base::Time{});
  bool whole = true;
  if (n) {
    const size_t from = entry->head.size();
    entry->head.append(reinterpret_cast<const char*>(buf.data()), *n);
    whole = HeadEnds(entry->head, from) || entry->head.size() > sh->limits.max_head_bytes;
  } else if (base::Is(n.error(), base::net::kErrDeadlineExceeded)) {
    whole = false;
  }
  if (!whole) {
    WatchHead(sh, entry);
    return;
  }
  // The end of the connection or a failure goes to the task as well, which tells what it makes
  // of it.
  if (sh->conns.HeadArrived(entry)) StartConn(sh, entry);
}

// Parks the connection in the watcher until bytes arrive.
void WatchHead(const std::shared_ptr<ProxyShared>& sh,
               const std::shared_ptr<ProxyConns::Entry>& entry) {
  // The callback holds neither strongly: the watcher drops a callback under its own lock, where
  // the entry's last reference must not go (its watch would be cancelled there).
  std::weak_ptr<ProxyShared> weak = sh;
  std::weak_ptr<ProxyConns::Entry> weak_entry = entry;
  const bool watched = sh->conns.Watch(entry, [&] {
    return base::net::ConnWatcher::Default().Start(
        entry->conn, [weak, weak_entry](base::net::ConnWatcher::Event) {
          auto sh = weak.lock();
          auto entry = weak_entry.lock();
          // Readable or hung up alike: the read tells which.
          if (sh && entry) HeadBytes(sh, entry);
        });
  });
  if (!watched) {
    // A connection the watcher cannot hold waits for its head on a task, under a deadline of
    // its own.
    (void)entry->conn->SetReadDeadline(base::RealClock().Now() + sh->limits.head_limit);
    if (sh->conns.HeadArrived(entry)) StartConn(sh, entry);
  }
}

// The head time limit of a connection ran out. One that sent part of a head is reported; one that
// sent nothing goes as quietly as one that closed without a word.
void HeadTooSlow(const std::shared_ptr<ProxyShared>& sh,
                 const std::shared_ptr<ProxyConns::Entry>& entry) {
  if (!sh->conns.TakeWaiting(entry)) return;
  sh->conns.Stop(entry);
  bool sent = !entry->head.empty();
  if (!sent) {
    std::array<uint8_t, 1> b;
    (void)entry->conn->SetReadDeadline(base::RealClock().Now() + std::chrono::milliseconds(1));
    auto n = entry->conn->Read(b);
    sent = n.has_value();
  }
  (void)entry->conn->Close();
  if (sent) {
    Outcome out;
    out.err =
        base::Errorf("reading the proxy request: %w (%s)", ErrHeadTooSlow, sh->limits.head_limit);
    Refused(*sh, out);
  }
}

// Takes a newly accepted connection in: makes room for it or refuses it, limits the time to its
// request head, and parks it, without a task, until its head has arrived.
void Arrived(const std::shared_ptr<ProxyShared>& sh, const std::shared_ptr<base::net::Conn>& conn) {
  auto admitted = sh->conns.Admit(conn, ClientOf(*conn));
  for (const auto& e : admitted.dropped) sh->conns.End(e);
  if (!admitted.entry) {
    // Refused on the accepting task: only what the client has sent already is read.
    (void)WriteProxyError(*conn, 503, admitted.refusal);
    CloseAfterAnswer(*conn, base::Duration::zero());
    bool report = false;
    {
      std::lock_guard lk(sh->report_mu);
      const base::Time now = sh->clock.Now();
      if (sh->last_refusal_report == base::Time{} ||
          now - sh->last_refusal_report >= kRefusalReport) {
        sh->last_refusal_report = now;
        report = true;
      }
    }
    if (report) {
      Outcome out;
      out.err = base::NewError(admitted.refusal);
      Refused(*sh, out);
    }
    return;
  }
  const auto entry = admitted.entry;
  std::weak_ptr<ProxyShared> weak = sh;
  std::weak_ptr<ProxyConns::Entry> weak_entry = entry;
  auto timer = sh->clock.AfterFunc(sh->limits.head_limit, [weak, weak_entry] {
    auto sh = weak.lock();
    auto entry = weak_entry.lock();
    if (sh && entry) HeadTooSlow(sh, entry);
  });
  if (!sh->conns.KeepTimer(entry, timer)) {
    (void)timer->Stop();
    return;
  }
  WatchHead(sh, entry);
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
void StartProxy(const base::Context& ctx, const std::shared_ptr<base::net::Listener>& l,
                const Router& router, const Opener& opener, const std::shared_ptr<Carried>& carried,
                const event::Emit& emit, std::function<void(base::Error)> done, base::Clock& clock,
                const ProxyLimits& limits) {
  auto sh = std::make_shared<ProxyShared>(ctx, router, opener, carried, emit, clock, limits);
  struct Accepting {
    base::Duration pause{0};  // the turn's own
    base::Error err;          // the failure that ended accepting
    std::mutex mu;
    bool ended = false;          // guarded by mu
    std::function<bool()> stop;  // guarded by mu: drops the context's close
    // guarded by mu: keeps the acceptor while it accepts or waits to, until it ends
    std::shared_ptr<base::net::ParkingAcceptor> acceptor;
  };
  auto state = std::make_shared<Accepting>();
  auto acceptor = base::net::ParkingAcceptor::Start(
      "local proxy", l,
      [sh, state](std::shared_ptr<base::net::Conn> conn) {
        state->pause = base::Duration::zero();
        Arrived(sh, std::move(conn));
      },
      [sh, state, l](const base::Error& err) {
        if (!sh->ctx.Err() && base::net::TemporaryAcceptError(err)) {
          // Going on at once would spin; giving up would leave the listener open and unserved.
          state->pause = state->pause == base::Duration::zero()
                             ? base::Duration(std::chrono::milliseconds(5))
                             : std::min<base::Duration>(2 * state->pause, std::chrono::seconds(1));
          (void)sh->clock.Sleep(sh->ctx, state->pause);
          return true;
        }
        if (!sh->ctx.Err()) {
          state->err = base::Errorf("accepting on %s: %w", l->LocalAddr().String(), err);
        }
        return false;
      },
      [sh, state, done = std::move(done)] {
        std::function<bool()> stop;
        std::shared_ptr<base::net::ParkingAcceptor> acceptor;  // its caller holds it too
        {
          std::lock_guard lk(state->mu);
          state->ended = true;
          stop = std::move(state->stop);
          acceptor = std::move(state->acceptor);
        }
        if (stop) (void)stop();
        // Nothing is left waiting for a request that will never be served.
        for (const auto& e : sh->conns.TakeAllWaiting()) sh->conns.End(e);
        if (done) done(state->err);
      });
  // The end of ctx closes the listener; a parked acceptor hears of that only through Stop.
  std::weak_ptr<base::net::ParkingAcceptor> weak = acceptor;
  auto stop = base::AfterFunc(ctx, [l, weak] {
    (void)l->Close();
    if (auto a = weak.lock()) a->Stop();
  });
  std::lock_guard lk(state->mu);
  if (state->ended) {
    (void)stop();
    return;
  }
  state->stop = std::move(stop);
  state->acceptor = std::move(acceptor);
}

base::Error ServeProxy(const base::Context& ctx, const std::shared_ptr<base::net::Listener>& l,
                       const Router& router, const Opener& opener,
                       const std::shared_ptr<Carried>& carried, const event::Emit& emit,
                       base::Clock& clock, const ProxyLimits& limits) {
  struct Result {
    base::Error err;
    base::Signal done;
  };
  auto result = std::make_shared<Result>();
  StartProxy(
      ctx, l, router, opener, carried, emit,
      [result](base::Error err) {
        result->err = std::move(err);
        result->done.Raise();
      },
      clock, limits);
  result->done.Wait();
  return result->err;
}

}  // namespace vantrel::proxy
