#include "base/http/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/http/beast_stream.h"
#include "base/net/addr.h"
#include "base/net/tls.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::base::http {

using namespace text;

namespace {

namespace bhttp = boost::beast::http;
using internal::ConnStream;
namespace beast = boost::beast;

std::string DefaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

bool IsTLSScheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

std::string HostPort(const URL& url) {
  std::string port = url.Port();
  return net::JoinHostPort(url.Hostname(), port.empty() ? DefaultPort(url.scheme) : port);
}

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + ToLower(method.substr(1));
}

// getaddrinfo on a task of its own, so that a cancelled context does not wait for it.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  struct State {
    std::mutex mu;
    Result<std::vector<std::string>> result{std::vector<std::string>{}};
    Signal done;
  };
  auto st = std::make_shared<State>();
  Go("http lookup " + host, [st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Result<std::vector<std::string>> out{std::vector<std::string>{}};
    if (rc != 0) {
      out = Fail(Errorf("lookup %s: %s", host, gai_strerror(rc)));
    } else {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto ap = net::AddrPort::FromSockaddr(ai->ai_addr);
        if (!ap) continue;
        std::string text = ap->Addr().String();
        if (std::find(out->begin(), out->end(), text) == out->end()) out->push_back(text);
      }
      freeaddrinfo(res);
      if (out->empty()) out = Fail(Errorf("lookup %s: no such host", host));
    }
    std::lock_guard lk(st->mu);
    st->result = std::move(out);
    st->done.Raise();
  });
  if (Select({OnSignal(st->done), OnDone(ctx)}) == 1 && !st->done.Raised()) {
    return Fail(ctx.Err());
  }
  std::lock_guard lk(st->mu);
  return st->result;
}

void WriteChunkSize(std::string& out, size_t n) { out += Sprintf("%x\r\n", n); }

}  // namespace

// --- Small message helpers
// ------------------------------------------------------------------------

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

bool Request::Close() const {
  for (const auto& v : header.Values("Connection")) {
    if (EqualFold(TrimSpace(v), "close")) return true;
  }
  return proto == "HTTP/1.0" && !EqualFold(header.Get("Connection"), "keep-alive");
}

std::string Response::Status() const { return Sprintf("%d %s", status, reason); }

Result<std::string> ReadBody(Response& resp, size_t limit) {
  std::string out;
  if (!resp.body) return out;
  Error err = ReadAll(*resp.body, &out, limit);
  (void)resp.body->Close();
  if (err) return Fail(err);
  return out;
}

size_t BufferedConn::Buffered() const {
  std::lock_guard lk(mu_);
  return buffered_.size() - pos_;
}

void BufferedConn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(mu_);
  buffered_ = std::string(bytes) + buffered_.substr(pos_);
  pos_ = 0;
}

std::optional<Result<size_t>> BufferedConn::ReadNow(std::span<uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (pos_ < buffered_.size()) {
      if (!conn_->ReadNow({})) return std::nullopt;
      return TakeBufferedLocked(p);
    }
  }
  return conn_->ReadNow(p);
}

size_t BufferedConn::TakeBufferedLocked(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), buffered_.size() - pos_);
  if (n == 0) return 0;
  std::memcpy(p.data(), buffered_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buffered_.size()) {
    buffered_.clear();
    buffered_.shrink_to_fit();
    pos_ = 0;
  }
  return n;
}

std::shared_ptr<net::Conn> BufferedConn::WatchVia() const {
  std::lock_guard lk(mu_);
  return pos_ < buffered_.size() ? nullptr : conn_;
}

Result<size_t> BufferedConn::DoRead(std::span<uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (pos_ < buffered_.size()) return TakeBufferedLocked(p);
  }
  return conn_->Read(p);
}

Error WriteRequest(Writer& w, const Request& req) {
  std::string head = req.method.empty() ? "GET" : req.method;
  head += ' ';
  head += req.url.RequestURI();
  head += " HTTP/1.1\r\nHost: ";
  head += req.host.empty() ? req.url.host : req.host;
  head += "\r\n";
  for (const auto& [k, v] : req.header) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") ||
        EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return Errorf("net/http: invalid header field %s", Quote(k));
    }
    head += k + ": " + v + "\r\n";
  }
  bool chunked = false;
  if (req.body_reader) {
    if (req.content_length >= 0) {
      head += Sprintf("Content-Length: %d\r\n", req.content_length);
    } else {
      head += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    head += Sprintf("Content-Length: %d\r\n", req.body.size());
  }
  head += "\r\n";
  if (!req.body_reader) {
    head += req.body;
    return w.Write(head);
  }
  if (Error err = w.Write(head)) return err;
  std::vector<uint8_t> buf(32 * 1024);
  int64_t left = req.content_length;
  while (chunked || left > 0) {
    size_t want = buf.size();
    if (!chunked) want = std::min<uint64_t>(want, static_cast<uint64_t>(left));
    auto n = req.body_reader->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (Is(n.error(), kEOF)) {
        if (chunked) return w.Write("0\r\n\r\n");
        return Errorf("http: ContentLength=%d with Body length %d", req.content_length,
                      req.content_length - left);
      }
      return n.error();
    }
    if (chunked) {
      std::string frame;
      WriteChunkSize(frame, *n);
      frame.append(reinterpret_cast<const char*>(buf.data()), *n);
      frame += "\r\n";
      if (Error err = w.Write(frame)) return err;
    } else {
      if (Error err = w.Write(std::span<const uint8_t>(buf.data(), *n))) return err;
      left -= static_cast<int64_t>(*n);
    }
  }
  return {};
}

// --- Response bodies
// ------------------------------------------------------------------------------

struct Transport::PooledConn {
  explicit PooledConn(std::shared_ptr<net::Conn> c) : conn(c), stream(std::move(c)) {}
  std::shared_ptr<net::Conn> conn;
  ConnStream stream;
  beast::flat_buffer buf;
  std::string key;
  Time idle_since;
  bool reused = false;

  // While the connection waits in the pool, the process's connection watcher notices the server
  // closing it (or sending what nobody asked for), so that a dead connection is never handed out
  // and an idle one costs no thread. A connection the watcher cannot watch (TLS) gets a one-byte
  // read on a task instead.
  struct IdleWatch {
    std::shared_ptr<net::ConnWatcher::Watch> polled;
    TaskHandle task;
    std::atomic<bool> stopping{false};
    std::atomic<bool> alive{false};  // task only: the read ended only because it was stopped
    std::atomic<bool> dead{false};   // set when the server closed or spoke
  };
  std::shared_ptr<IdleWatch> watch;

  // The watch touches only the connection, never the transport, so that the transport can end
  // it from anywhere.
  void StartIdleWatch() {
    auto w = std::make_shared<IdleWatch>();
    auto c = conn;
    std::weak_ptr<IdleWatch> weak = w;
    w->polled = net::ConnWatcher::Default().Start(c, [weak, c](net::ConnWatcher::Event) {
      if (auto w = weak.lock()) w->dead.store(true);
      (void)c->Close();
    });
    if (!w->polled) {
      w->task = Go("http idle conn", [w, c] {
        uint8_t b;
        auto n = c->Read(std::span<uint8_t>(&b, 1));
        if (!n && Is(n.error(), net::kErrDeadlineExceeded) && w->stopping.load()) {
          w->alive.store(true);
          return;
        }
        w->dead.store(true);
        (void)c->Close();
      });
    }
    watch = std::move(w);
  }

  bool Dead() const { return watch && watch->dead.load(); }

  // Closes the connection and ends its watch.
  void CloseIdle() {
    (void)conn->Close();
    if (watch) {
      if (watch->polled) {
        watch->polled->Cancel();
      } else {
        watch->task.Join();
      }
    }
    watch.reset();
  }

  // Ends the watch; true when the connection can still carry a request.
  bool StopIdleWatch() {
    if (!watch) return buf.size() == 0;
    bool alive;
    if (watch->polled) {
      alive = watch->polled->Cancel() && !watch->dead.load();
    } else {
      watch->stopping.store(true);
      (void)conn->SetReadDeadline(Time(std::chrono::nanoseconds(1)));
      watch->task.Join();
      (void)conn->SetReadDeadline(Time{});
      alive = watch->alive.load();
    }
    watch.reset();
    return alive && buf.size() == 0;
  }
};

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Fails on a Content-Length past what int64_t holds, which would read as negative or unknown.
Error CopyHead(const ResponseParser& parser, Response& resp) {
  const auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  if (resp.reason.empty()) resp.reason = std::string(StatusText(resp.status));
  resp.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    resp.header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (auto len = parser.content_length()) {
    if (*len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Errorf("bad Content-Length %s", Quote(resp.header.Get("Content-Length")));
    }
    resp.content_length = static_cast<int64_t>(*len);
  }
  return {};
}

// A body read from a connection that belongs to no pool. Bytes read past the body's end go back
// to the connection, where the next message starts.
class ConnBody final : public Body {
 public:
  ConnBody(std::shared_ptr<BufferedConn> conn, std::shared_ptr<ConnStream> stream,
           std::shared_ptr<beast::flat_buffer> buf, std::unique_ptr<ResponseParser> parser)
      : conn_(std::move(conn)),
        stream_(std::move(stream)),
        buf_(std::move(buf)),
        parser_(std::move(parser)) {}
  Error Close() override { return {}; }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    auto n = internal::ReadBodySome(*stream_, *buf_, *parser_, p);
    if (!n && Is(n.error(), kEOF) && buf_->size() > 0) {
      conn_->Unread(std::string_view(static_cast<const char*>(buf_->data().data()), buf_->size()));
      buf_->consume(buf_->size());
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<BufferedConn> conn_;
  std::shared_ptr<ConnStream> stream_;
  std::shared_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<ResponseParser> parser_;
};

}  // namespace

// A body read from a pooled connection: at its end the connection goes back to the pool when
// both sides allow it; closed early, the connection is closed.
class PooledBody final : public Body {
 public:
  PooledBody(std::shared_ptr<Transport> transport, std::shared_ptr<Transport::PooledConn> pc,
             std::unique_ptr<ResponseParser> parser, bool reusable, Context ctx,
             std::function<bool()> stop_watch, std::function<void()> release, uint64_t limit)
      : transport_(std::move(transport)),
        pc_(std::move(pc)),
        parser_(std::move(parser)),
        reusable_(reusable),
        ctx_(std::move(ctx)),
        stop_watch_(std::move(stop_watch)),
        release_(std::move(release)),
        limit_(limit) {}
  ~PooledBody() override { (void)Close(); }

  Error Close() override {
    std::lock_guard lk(mu_);
    // A body read to its last byte (or one that had none) leaves the connection reusable even
    // when nobody asked for the end.
    Finish(parser_->is_done());
    return {};
  }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (done_) return Fail(done_err_ ? done_err_ : kEOF);
    auto n = internal::ReadBodySome(pc_->stream, pc_->buf, *parser_, p);
    if (!n) {
      Error err = n.error();
      if (!Is(err, kEOF)) {
        if (Error cerr = ctx_.Err()) err = cerr;
        Finish(false);
        done_err_ = err;
        return Fail(err);
      }
      Finish(true);
      return Fail(kEOF);
    }
    read_ += *n;
    if (limit_ > 0 && read_ > limit_) {
      Finish(false);
      done_err_ = Errorf("http: response body longer than %d bytes", limit_);
      return Fail(done_err_);
    }
    return n;
  }

 private:
  // Under mu_.
  void Finish(bool complete) {
    if (done_) return;
    done_ = true;
    bool watch_stopped = stop_watch_ ? stop_watch_() : true;
    if (complete && reusable_ && watch_stopped) {
      transport_->PutIdle(std::move(pc_));
    } else {
      (void)pc_->conn->Close();
    }
    pc_.reset();
    if (release_) release_();
  }

  std::mutex mu_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transport::PooledConn> pc_;
  std::unique_ptr<ResponseParser> parser_;
  bool reusable_;
  Context ctx_;
  std::function<bool()> stop_watch_;
  std::function<void()> release_;
  uint64_t limit_;
  uint64_t read_ = 0;
  bool done_ = false;
  Error done_err_;
};

Result<RawResponse> ReadResponse(std::shared_ptr<net::Conn> conn, std::string_view method,
                                 size_t max_header_bytes) {
  auto raw = std::make_shared<ConnStream>(conn);
  auto buf = std::make_shared<beast::flat_buffer>();
  internal::BoundReadBuffer(*buf, max_header_bytes);
  auto parser = std::make_unique<ResponseParser>();
  try {
    parser->header_limit(static_cast<uint32_t>(max_header_bytes));
    parser->body_limit(boost::none);
    if (method == "HEAD") parser->skip(true);
    boost::system::error_code ec;
    bhttp::read_header(*raw, *buf, *parser, ec);
    if (ec) return Fail(raw->ToError(ec));
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  RawResponse out;
  if (Error err = CopyHead(*parser, out.response)) return Fail(err);
  // Bytes past the head move into the buffered connection; the body parser then reads through
  // it, so a caller may use either the body or the connection.
  std::string rest(static_cast<const char*>(buf->data().data()), buf->size());
  buf->consume(buf->size());
  out.conn = std::make_shared<BufferedConn>(conn, std::move(rest));
  auto body_stream = std::make_shared<ConnStream>(out.conn);
  out.response.body = std::make_shared<ConnBody>(out.conn, body_stream, buf, std::move(parser));
  return out;
}

// --- Transport
// ------------------------------------------------------------------------------------

std::string URLError::Text() const {
  return Sprintf("%s %s: %s", op_, Quote(url_), err_.Message());
}

std::shared_ptr<Transport> Transport::New(TransportOptions options) {
  return std::shared_ptr<Transport>(new Transport(std::move(options)));
}

Transport::~Transport() { CloseIdleConnections(); }

void Transport::CloseIdleConnections() {
  std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
  for (auto& [key, conns] : idle) {
    for (auto& pc : conns) pc->CloseIdle();
  }
}

void Transport::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  CloseIdleConnections();
}

size_t Transport::IdleCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [key, conns] : idle_) {
    for (const auto& pc : conns) n += pc->Dead() ? 0 : 1;
  }
  return n;
}

void Transport::PutIdle(std::shared_ptr<PooledConn> pc) {
  pc->idle_since = RealClock().Now();
  std::vector<std::shared_ptr<PooledConn>> dead;
  {
    std::lock_guard lk(mu_);
    auto& list = idle_[pc->key];
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->Dead()) {
        dead.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    if (!closed_ && list.size() < options_.max_idle_per_host) {
      pc->StartIdleWatch();
      list.push_back(std::move(pc));
    }
  }
  for (auto& d : dead) d->CloseIdle();
  if (pc) (void)pc->conn->Close();
}

namespace {

// Whether a request may go out a second time after a reused connection failed under it, as
// Go's transport decides.
bool Idempotent(const Request& req) {
  static constexpr std::string_view kSafe[] = {"", "GET", "HEAD", "OPTIONS", "TRACE"};
  if (std::find(std::begin(kSafe), std::end(kSafe), req.method) != std::end(kSafe)) return true;
  return req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

}  // namespace

std::shared_ptr<Transport::PooledConn> Transport::TakeIdle(const std::string& key) {
  while (true) {
    std::shared_ptr<PooledConn> pc;
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      pc = std::move(it->second.back());
      it->second.pop_back();
    }
    bool expired = options_.idle_timeout > Duration::zero() &&
                   RealClock().Now() - pc->idle_since > options_.idle_timeout;
    bool open = pc->StopIdleWatch();
    if (!expired && open) {
      pc->reused = true;
      return pc;
    }
    pc->CloseIdle();
  }
}

Result<std::shared_ptr<net::Conn>> Transport::DialConn(const Context& ctx, const URL& url,
                                                       const ClientTrace* trace) {
  std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = DefaultPort(url.scheme);
  std::string addr = net::JoinHostPort(host, port);
  std::shared_ptr<net::Conn> conn;
  if (options_.dial) {
    if (trace && trace->connect_start) trace->connect_start("tcp", addr);
    auto c = options_.dial(ctx, "tcp", addr);
    if (trace && trace->connect_done) trace->connect_done("tcp", addr, c ? Error() : c.error());
    if (!c) return Fail(c.error());
    conn = std::move(*c);
  } else {
    std::vector<std::string> ips;
    if (net::IP::Parse(host)) {
      ips.push_back(host);
    } else {
      if (trace && trace->dns_start) trace->dns_start(host);
      auto found = LookupHost(ctx, host);
      if (trace && trace->dns_done) {
        trace->dns_done(found ? *found : std::vector<std::string>{},
                        found ? Error() : found.error());
      }
      if (!found) return Fail(Errorf("dial tcp: %w", found.error()));
      ips = std::move(*found);
    }
    Error last;
    for (const auto& ip : ips) {
      std::string a = net::JoinHostPort(ip, port);
      if (trace && trace->connect_start) trace->connect_start("tcp", a);
      auto c = net::Dial(ctx, "tcp", a);
      if (trace && trace->connect_done) trace->connect_done("tcp", a, c ? Error() : c.error());
      if (c) {
        conn = std::move(*c);
        break;
      }
      last = c.error();
      if (ctx.Err()) break;
    }
    if (!conn) return Fail(last);
  }
  if (IsTLSScheme(url.scheme)) {
    if (trace && trace->tls_handshake_start) trace->tls_handshake_start();
    Context hctx = ctx;
    CancelFunc cancel;
    if (options_.tls_handshake_timeout > Duration::zero()) {
      std::tie(hctx, cancel) = WithTimeout(ctx, options_.tls_handshake_timeout);
    }
    Result<std::shared_ptr<net::Conn>> tc = Fail(Error());
    if (options_.tls) {
      tc = options_.tls(hctx, conn, host);
    } else {
      net::TLSConfig config;
      config.server_name = host;
      config.ca_file = options_.tls_ca_file;
      auto c = net::TLSConn::Client(hctx, conn, config);
      if (c) {
        tc = std::shared_ptr<net::Conn>(std::move(*c));
      } else {
        tc = Fail(c.error());
      }
    }
    if (cancel) cancel();
    if (trace && trace->tls_handshake_done) trace->tls_handshake_done(tc ? Error() : tc.error());
    if (!tc) {
      (void)conn->Close();
      return Fail(tc.error());
    }
    conn = std::move(*tc);
  }
  return conn;
}

Result<Response> Transport::RoundTrip(Request& req) {
  const ClientTrace* trace = req.trace.get();
  std::string key = req.url.scheme + "://" + HostPort(req.url);
  bool replayable = !req.body_reader && Idempotent(req);
  for (int attempt = 0;; ++attempt) {
    if (Error err = req.ctx.Err()) return Fail(err);
    std::shared_ptr<PooledConn> pc = attempt == 0 ? TakeIdle(key) : nullptr;
    if (!pc) {
      auto c = DialConn(req.ctx, req.url, trace);
      if (!c) {
        if (Error err = req.ctx.Err()) return Fail(err);
        return Fail(c.error());
      }
      pc = std::make_shared<PooledConn>(std::move(*c));
      pc->key = key;
      internal::BoundReadBuffer(pc->buf, options_.max_response_header_bytes);
    }
    if (trace && trace->got_conn) trace->got_conn(pc->reused);
    std::function<bool()> stop_watch = AfterFunc(req.ctx, [conn = pc->conn] { (void)conn->Close(); });
    bool got_byte = false;
    pc->stream.on_first_byte = [&got_byte, trace] {
      got_byte = true;
      if (trace && trace->got_first_response_byte) trace->got_first_response_byte();
    };
    Error write_err = WriteRequest(*pc->conn, req);
    auto parser = std::make_unique<ResponseParser>();
    Error read_err;
    try {
      while (true) {
        parser->header_limit(static_cast<uint32_t>(options_.max_response_header_bytes));
        parser->body_limit(boost::none);
        if (req.method == "HEAD") parser->skip(true);
        boost::system::error_code ec;
        bhttp::read_header(pc->stream, pc->buf, *parser, ec);
        if (ec) {
          read_err = pc->stream.ToError(ec);
          if (ec == bhttp::error::header_limit) {
            read_err = Errorf("net/http: server response headers exceeded %d bytes; aborted",
                              options_.max_response_header_bytes);
          }
          break;
        }
        int status = static_cast<int>(parser->get().result_int());
        if (status >= 100 && status < 200 && status != 101) {
          parser = std::make_unique<ResponseParser>();
          continue;
        }
        break;
      }
    } catch (const std::exception& e) {
      read_err = NewError(e.what());
    }
    pc->stream.on_first_byte = nullptr;
    if (read_err) {
      stop_watch();
      (void)pc->conn->Close();
      if (Error err = req.ctx.Err()) return Fail(err);
      // A pooled connection the server had already closed: try once more on a fresh one.
      if (pc->reused && !got_byte && replayable && attempt == 0) continue;
      return Fail(write_err ? write_err : read_err);
    }
    Response resp;
    if (Error err = CopyHead(*parser, resp)) {
      stop_watch();
      (void)pc->conn->Close();
      return Fail(err);
    }
    bool reusable = !write_err && parser->get().keep_alive() && !parser->need_eof() &&
                    !req.Close() && options_.max_idle_per_host > 0 && resp.status != 101;
    resp.body = std::make_shared<PooledBody>(shared_from_this(), pc, std::move(parser), reusable,
                                             req.ctx, std::move(stop_watch), nullptr, 0);
    return resp;
  }
}

// --- Client
// ---------------------------------------------------------------------------------------

Client::Client(ClientOptions options)
    : options_(std::move(options)), transport_(Transport::New(options_.transport)) {}

void Client::DropPooledConnections() {
  auto fresh = Transport::New(options_.transport);
  auto old = transport_.exchange(fresh);
  old->CloseIdleConnections();
  // Looked at after the swap: a Close that came meanwhile closed either the old transport or
  // this one.
  if (closed_.load()) fresh->Close();
}

void Client::CloseIdleConnections() { transport_.load()->CloseIdleConnections(); }

void Client::Close() {
  closed_.store(true);
  transport_.load()->Close();
}

Result<Response> Client::Get(const Context& ctx, std::string_view url) {
  auto u = URL::Parse(url);
  if (!u) return Fail(MakeError<URLError>("Get", std::string(url), u.error()));
  Request req;
  req.ctx = ctx;
  req.url = std::move(*u);
  return Do(std::move(req));
}

Result<Response> Client::Do(Request req) {
  std::string op = OpName(req.method);
  std::string url_text = req.url.String();
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Fail(MakeError<URLError>(
        op, url_text, Errorf("unsupported protocol scheme %s", Quote(req.url.scheme))));
  }
  if (req.url.host.empty()) {
    return Fail(MakeError<URLError>(op, url_text, NewError("http: no Host in request URL")));
  }
  CancelFunc cancel;
  if (options_.timeout > Duration::zero()) {
    std::tie(req.ctx, cancel) = WithTimeout(req.ctx, options_.timeout);
  }
  auto fail = [&](Error err) -> Result<Response> {
    if (cancel) cancel();
    return Fail(MakeError<URLError>(OpName(req.method), req.url.String(), std::move(err)));
  };
  std::shared_ptr<Transport> transport = transport_.load();
  for (int redirects = 0;; ++redirects) {
    auto resp = transport->RoundTrip(req);
    if (!resp) return fail(resp.error());
    int s = resp->status;
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
                    resp->header.Has("Location") && options_.max_redirects > 0;
    if (redirect && (s == 307 || s == 308) && req.body_reader) redirect = false;
    if (!redirect) {
      if (cancel || options_.max_response_body > 0) {
        // Wraps the body so the timeout stays armed until the body is done with.
        struct Wrapped final : Body {
          std::shared_ptr<Body> inner;
          CancelFunc cancel;
          uint64_t limit = 0, read = 0;
          std::mutex mu;
          ~Wrapped() override { (void)Close(); }
          Error Close() override {
            Error err = inner->Close();
            std::lock_guard lk(mu);
            if (cancel) {
              cancel();
              cancel = nullptr;
            }
            return err;
          }
          Result<size_t> DoRead(std::span<uint8_t> p) override {
            auto n = inner->Read(p);
            if (!n) {
              if (Is(n.error(), kEOF)) (void)Close();
              return n;
            }
            read += *n;
            if (limit > 0 && read > limit) {
              (void)Close();
              return Fail(Errorf("http: response body longer than %d bytes", limit));
            }
            return n;
          }
        };
        auto w = std::make_shared<Wrapped>();
        w->inner = std::move(resp->body);
        w->cancel = cancel;
        w->limit = options_.max_response_body;
        resp->body = std::move(w);
      }
      return resp;
    }
    if (redirects >= options_.max_redirects) {
      (void)resp->body->Close();
      return fail(Errorf("stopped after %d redirects", options_.max_redirects));
    }
    auto next = req.url.ResolveReference(resp->header.Get("Location"));
    (void)resp->body->Close();
    if (!next) return fail(next.error());
    req.url = std::move(*next);
    req.host.clear();
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
  }
}

}  // namespace vantrel::base::http
