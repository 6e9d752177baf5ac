#include "base/http/server.h"

#include <algorithm>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/http/beast_stream.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::base::http {

using namespace text;

namespace {

namespace bhttp = boost::beast::http;
using internal::ConnStream;
namespace beast = boost::beast;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Body bytes a handler may leave unread while the connection is still kept for the next request.
constexpr size_t kMaxDrain = 256 * 1024;
// Body bytes held back before the head goes out, so that short answers get a Content-Length.
constexpr size_t kBodyBuffer = 4096;

// A Content-Length value, or -1 when it is none.
int64_t ParseLength(std::string_view v) {
  int64_t n = -1;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return -1;
  return n;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

struct Server::ConnState {
  ConnState(std::shared_ptr<net::Conn> c, Time accepted)
      : conn(c), stream(std::move(c)), accepted(accepted) {}

  std::shared_ptr<net::Conn> conn;
  ConnStream stream;
  beast::flat_buffer buf;

  const Time accepted;  // on the server's clock

  std::mutex mu;
  bool fresh = true;    // guarded by mu: no byte of a request has arrived yet
  bool idle = false;    // guarded by mu
  bool closed = false;  // guarded by mu
  CancelFunc cancel;    // guarded by mu: ends the current request's context

  // The watch for the client going away while a handler runs (one byte read in the background).
  struct Watch {
    TaskHandle task;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::string got;  // guarded by mu
  };
  std::shared_ptr<Watch> watch;  // owned by the connection's task

  void StartWatch() {
    if (watch || buf.size() > 0) return;
    auto w = std::make_shared<Watch>();
    auto c = conn;
    CancelFunc cancel_request;
    {
      std::lock_guard lk(mu);
      cancel_request = cancel;
    }
    w->task = Go("http conn watch", [w, c, cancel_request] {
      uint8_t b;
      auto n = c->Read(std::span<uint8_t>(&b, 1));
      if (n && *n == 1) {
        std::lock_guard lk(w->mu);
        w->got.assign(1, static_cast<char>(b));
        return;
      }
      if (!w->stopping.load() && cancel_request) cancel_request();
    });
    watch = std::move(w);
  }

  // Stops the watch and puts a byte it read back in front of the buffer.
  void StopWatch() {
    if (!watch) return;
    watch->stopping.store(true);
    conn->SetReadDeadline(Time(std::chrono::nanoseconds(1)));
    watch->task.Join();
    conn->SetReadDeadline(Time{});
    std::string got;
    {
      std::lock_guard lk(watch->mu);
      got = std::move(watch->got);
    }
    if (!got.empty()) {
      auto dst = buf.prepare(got.size());
      std::memcpy(dst.data(), got.data(), got.size());
      buf.commit(got.size());
    }
    watch.reset();
  }
};

namespace {

// The request body as the handler reads it.
class ServerBody final : public Reader {
 public:
  ServerBody(std::shared_ptr<Server::ConnState> cs, std::shared_ptr<RequestParser> parser,
             std::function<void()> before_first_read)
      : cs_(std::move(cs)), parser_(std::move(parser)), before_(std::move(before_first_read)) {}

  void Invalidate() {
    std::lock_guard lk(mu_);
    valid_ = false;
  }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (!valid_) return Fail(NewError("http: invalid Read on closed Body"));
    if (before_) {
      auto fn = std::move(before_);
      before_ = nullptr;
      fn();
    }
    auto n = internal::ReadBodySome(cs_->stream, cs_->buf, *parser_, p);
    if (!n && Is(n.error(), kEOF)) cs_->StartWatch();
    return n;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Server::ConnState> cs_;
  std::shared_ptr<RequestParser> parser_;
  std::function<void()> before_;
  bool valid_ = true;
};

class Writer final : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Server::ConnState> cs, const Request& req, bool close_after)
      : cs_(std::move(cs)),
        head_request_(req.method == "HEAD"),
        http10_(req.proto == "HTTP/1.0"),
        close_(close_after) {}

  Header& header() override { return header_; }
  int status() const override { return status_; }
  bool WroteHeader() const override { return wrote_header_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || hijacked_) return;
    wrote_header_ = true;
    status_ = status;
  }

  Error Write(std::string_view data) override {
    if (hijacked_) return kErrHijacked;
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) {
      return NewError("http: request method or response status code does not allow body");
    }
    int64_t declared = head_sent_ ? declared_ : ParseLength(header_.Get("Content-Length"));
    if (declared >= 0 && written_ + data.size() > static_cast<uint64_t>(declared)) {
      return kErrContentLength;  // the extra bytes would be read as the next answer
    }
    written_ += data.size();
    if (head_request_) return {};
    if (head_sent_) return WriteBody(data);
    buf_.append(data);
    if (buf_.size() > kBodyBuffer) return Flush();
    return {};
  }

  Error Flush() override {
    if (hijacked_) return kErrHijacked;
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) {
      if (Error err = SendHead(false)) return err;
    }
    if (!buf_.empty()) {
      std::string data = std::move(buf_);
      buf_.clear();
      return WriteBody(data);
    }
    return {};
  }

  Result<std::shared_ptr<BufferedConn>> Hijack() override {
    if (hijacked_) return Fail(kErrHijacked);
    if (head_sent_) return Fail(kErrHijackAfterWrite);
    hijacked_ = true;
    if (on_hijack) on_hijack();
    cs_->StopWatch();
    std::string rest(static_cast<const char*>(cs_->buf.data().data()), cs_->buf.size());
    cs_->buf.consume(cs_->buf.size());
    cs_->conn->SetDeadline(Time{});
    return std::make_shared<BufferedConn>(cs_->conn, std::move(rest));
  }

  // Ends the answer once the handler has returned.
  Error Finish() {
    if (hijacked_) return {};
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) return SendHead(true);
    if (!buf_.empty()) {
      if (Error err = Flush()) return err;
    }
    if (chunked_) return Send("0\r\n\r\n");
    if (declared_ >= 0 && static_cast<int64_t>(written_) < declared_ && !head_request_) {
      close_ = true;  // the client is still waiting for bytes that will never come
    }
    return {};
  }

  bool hijacked() const { return hijacked_; }
  bool keep_alive() const { return !close_ && !err_; }
  bool head_sent() const { return head_sent_; }
  void set_close() { close_ = true; }
  // Lets the server stop tracking the connection.
  std::function<void()> on_hijack;

 private:
  Error Send(std::string_view data) {
    if (Error err = cs_->conn->Write(data)) {
      err_ = err;
      return err;
    }
    return {};
  }

  Error WriteBody(std::string_view data) {
    if (data.empty()) return {};
    if (chunked_) {
      std::string frame = Sprintf("%x\r\n", data.size());
      frame.append(data);
      frame += "\r\n";
      return Send(frame);
    }
    return Send(data);
  }

  Error SendHead(bool final) {
    head_sent_ = true;
    if (EqualFold(header_.Get("Connection"), "close")) close_ = true;
    bool allowed = BodyAllowed(status_);
    std::string cl = header_.Get("Content-Length");
    if (!allowed) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (!cl.empty()) {
      declared_ = ParseLength(cl);
      header_.Del("Transfer-Encoding");
    } else if (final) {
      if (!head_request_ || written_ > 0) header_.Set("Content-Length", std::to_string(written_));
    } else if (!head_request_) {
      if (http10_) {
        close_ = true;
      } else {
        header_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    if (!header_.Has("Date")) header_.Set("Date", FormatHTTPDate(RealClock().Now()));
    if (close_ && !EqualFold(header_.Get("Connection"), "close")) {
      header_.Set("Connection", "close");
    }
    std::string reason(StatusText(status_));
    std::string head =
        Sprintf("HTTP/1.1 %03d %s\r\n", status_, reason.empty() ? "status code" : reason);
    for (const auto& [k, v] : header_) {
      if (k.find_first_of("\r\n:") != std::string::npos ||
          v.find_first_of("\r\n") != std::string::npos) {
        continue;  // a field that would split the head is dropped
      }
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (final && !head_request_ && allowed) {
      head += buf_;
      buf_.clear();
    }
    return Send(head);
  }

  std::shared_ptr<Server::ConnState> cs_;
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  const bool head_request_;
  const bool http10_;
  bool close_;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string buf_;
  Error err_;
};

}  // namespace

// --- Helpers
// --------------------------------------------------------------------------------------

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

// --- ServeMux
// -------------------------------------------------------------------------------------

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  Route r;
  size_t sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = TrimSpace(pattern.substr(sp + 1));
  }
  std::string_view rest = path.substr(1);
  if (path.ends_with("/")) {
    r.subtree = true;
    rest = rest.substr(0, rest.size() - (rest.empty() ? 0 : 1));
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    r.segments.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (!r.segments.empty() && r.segments.back().ends_with("...}")) r.subtree = true;
  r.handler = std::move(handler);
  r.order = static_cast<int>(routes_.size());
  routes_.push_back(std::move(r));
}

bool ServeMux::Match(const Route& route, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* values) const {
  if (!path.starts_with("/")) return false;
  std::string_view rest = path.substr(1);
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& seg = route.segments[i];
    bool wild = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    if (wild && seg.ends_with("...}")) {
      values->emplace_back(seg.substr(1, seg.size() - 5), std::string(rest));
      return true;
    }
    if (rest.empty() && path.size() > 1 && i > 0) return false;
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (wild) {
      if (part.empty()) return false;
      values->emplace_back(seg.substr(1, seg.size() - 2), std::string(part));
    } else if (part != seg) {
      return false;
    }
    if (slash == std::string_view::npos) {
      rest = {};
      if (i + 1 < route.segments.size()) return false;
      return !route.subtree;
    }
    rest = rest.substr(slash + 1);
  }
  // All segments matched; what remains is "" after a trailing slash, or more path.
  if (route.subtree) return true;
  return route.segments.empty() && rest.empty() && path == "/";
}

namespace {

// The path with "." and ".." segments resolved and repeated slashes folded, keeping a final
// slash, as Go's mux cleans it.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.ends_with("/")) out += '/';
  return out;
}

// A 301 to `path` with the request's query.
void RedirectTo(ResponseWriter& w, const Request& r, const std::string& path) {
  URL u;
  u.path = path;
  u.raw_query = r.url.raw_query;
  std::string location = u.String();
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    w.Write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

}  // namespace

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  // Handlers see clean paths only; any other is sent to its clean form first.
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(r.url.path);
    if (clean != r.url.path) {
      RedirectTo(w, r, clean);
      return;
    }
  }
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> best_values;
  std::set<std::string> allowed;
  auto rank = [](const Route& rt) {
    int wild = 0;
    for (const auto& s : rt.segments) wild += s.starts_with("{");
    // Exact routes first, then wildcard routes, then subtrees by depth.
    return std::tuple(rt.subtree ? 1 : 0, rt.subtree ? -static_cast<int>(rt.segments.size()) : 0,
                      wild, rt.method.empty() ? 1 : 0, rt.order);
  };
  for (const Route& rt : routes_) {
    std::vector<std::pair<std::string, std::string>> values;
    if (!Match(rt, r.url.path, &values)) continue;
    bool method_ok =
        rt.method.empty() || rt.method == r.method || (rt.method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      allowed.insert(rt.method);
      if (rt.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || rank(rt) < rank(*best)) {
      best = &rt;
      best_values = std::move(values);
    }
  }
  if (best) {
    r.path_values = std::move(best_values);
    best->handler(w, r);
    return;
  }
  // "/tree" where only the subtree "/tree/" is served: send the client there.
  if (allowed.empty() && !r.url.path.ends_with("/")) {
    std::string with_slash = r.url.path + "/";
    size_t slashes = std::count(with_slash.begin(), with_slash.end(), '/');
    for (const Route& rt : routes_) {
      std::vector<std::pair<std::string, std::string>> values;
      bool method_ok =
          rt.method.empty() || rt.method == r.method || (rt.method == "GET" && r.method == "HEAD");
      bool exact = rt.subtree && !(!rt.segments.empty() && rt.segments.back().ends_with("...}")) &&
                   rt.segments.size() + 1 == slashes;
      if (method_ok && exact && Match(rt, with_slash, &values)) {
        RedirectTo(w, r, with_slash);
        return;
      }
    }
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

Handler ServeMux::AsHandler() const {
  auto self = std::make_shared<ServeMux>(*this);
  return [self](ResponseWriter& w, Request& r) { self->Serve(w, r); };
}

// --- Server
// ---------------------------------------------------------------------------------------

std::shared_ptr<Server> Server::New(Handler handler, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), options));
}

Server::~Server() { Close(); }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_shutdown_.push_back(std::move(fn));
}

size_t Server::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

Error Server::Serve(std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lk(mu_);
    if (ShuttingDown()) return kErrServerClosed;
    listeners_.insert(listener);
  }
  std::weak_ptr<Server> weak = weak_from_this();
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      std::lock_guard lk(mu_);
      listeners_.erase(listener);
      if (ShuttingDown()) return kErrServerClosed;
      return conn.error();
    }
    auto cs = std::make_shared<ConnState>(std::move(*conn), options_.clock->Now());
    {
      std::lock_guard lk(mu_);
      if (ShuttingDown()) {
        cs->conn->Close();
        continue;
      }
      conns_.insert(cs);
    }
    auto self = shared_from_this();
    Go("http conn " + cs->conn->RemoteAddr().text, [self, cs] { self->ServeConn(cs); });
  }
}

void Server::Forget(const std::shared_ptr<ConnState>& cs) {
  std::shared_ptr<Signal> changed;
  {
    std::lock_guard lk(mu_);
    conns_.erase(cs);
    changed = std::exchange(conns_changed_, std::make_shared<Signal>());
  }
  changed->Raise();
}

Error Server::Close() {
  shutting_down_.store(true);
  std::set<std::shared_ptr<net::Listener>> listeners;
  std::set<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lk(mu_);
    listeners = listeners_;
    conns = conns_;
  }
  Error first;
  for (const auto& l : listeners) {
    Error err = l->Close();
    if (err && !first && !Is(err, net::kErrClosed)) first = err;
  }
  for (const auto& cs : conns) {
    CancelFunc cancel;
    {
      std::lock_guard lk(cs->mu);
      cs->closed = true;
      cancel = cs->cancel;
    }
    cs->conn->Close();
    if (cancel) cancel();
  }
  return first;
}

Error Server::Shutdown(const Context& ctx) {
  shutting_down_.store(true);
  std::set<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    listeners = listeners_;
    hooks = on_shutdown_;
  }
  Error first;
  for (const auto& l : listeners) {
    Error err = l->Close();
    if (err && !first && !Is(err, net::kErrClosed)) first = err;
  }
  for (auto& fn : hooks) Go("http shutdown hook", fn);
  while (true) {
    std::set<std::shared_ptr<ConnState>> conns;
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(mu_);
      conns = conns_;
      changed = conns_changed_;
    }
    if (conns.empty()) return first;
    Time now = options_.clock->Now();
    for (const auto& cs : conns) {
      bool idle;
      {
        std::lock_guard lk(cs->mu);
        idle = cs->idle || (cs->fresh && now - cs->accepted > kNewConnGrace);
        if (idle) cs->closed = true;
      }
      if (idle) cs->conn->Close();
    }
    int which = Select({OnSignal(*changed), OnDone(ctx), OnTimeout(std::chrono::milliseconds(20))});
    if (which == 1) return ctx.Err();
  }
}

void Server::ServeConn(std::shared_ptr<ConnState> cs) {
  bool hijacked = false;
  for (int served = 0;; ++served) {
    if (ShuttingDown()) break;
    {
      std::lock_guard lk(cs->mu);
      if (cs->closed) break;
      cs->idle = served > 0 && cs->buf.size() == 0;
    }
    Duration first_wait = served > 0 ? options_.idle_timeout : options_.read_header_timeout;
    cs->conn->SetReadDeadline(first_wait > Duration::zero() ? RealClock().Now() + first_wait
                                                            : Time{});
    auto mark_active = [cs, this] {
      std::lock_guard lk(cs->mu);
      cs->fresh = false;
      cs->idle = false;
      if (options_.read_header_timeout > Duration::zero()) {
        cs->conn->SetReadDeadline(RealClock().Now() + options_.read_header_timeout);
      }
    };
    if (cs->buf.size() > 0) {
      mark_active();
    } else {
      cs->stream.on_first_byte = mark_active;
    }
    auto parser = std::make_shared<RequestParser>();
    parser->header_limit(static_cast<uint32_t>(options_.max_header_bytes));
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    try {
      bhttp::read_header(cs->stream, cs->buf, *parser, ec);
    } catch (const std::exception&) {
      ec = bhttp::error::bad_method;
    }
    cs->stream.on_first_byte = nullptr;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        cs->conn->Write(std::string_view(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"));
      } else if (ec != boost::asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != boost::asio::error::connection_aborted &&
                 ec != bhttp::error::partial_message) {
        cs->conn->Write(std::string_view(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request"));
      }
      break;
    }
    cs->conn->SetReadDeadline(Time{});

    const auto& msg = parser->get();
    // "chunked" alone is the only transfer coding served: with any other the body's end is
    // unknown, and bytes read the wrong way could pass for a request of their own.
    auto te = msg.equal_range(bhttp::field::transfer_encoding);
    if (auto te_fields = std::distance(te.first, te.second); te_fields > 1) {
      cs->conn->Write(std::string_view(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request: too many transfer encodings"));
      break;
    } else if (te_fields == 1 && !EqualFold(TrimSpace(te.first->value()), "chunked")) {
      cs->conn->Write(std::string_view(
          "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\nUnsupported transfer encoding"));
      break;
    }
    Request req;
    req.method = std::string(msg.method_string());
    std::string target(msg.target());
    // A target that is a path stays a path, even one beginning "//" (no authority in it).
    auto url = URL::Parse(target.starts_with("/") ? "http://h" + target : target);
    if (url && target.starts_with("/")) {
      url->scheme.clear();
      url->host.clear();
    }
    if (!url || !target.starts_with("/")) {
      if (target.find("://") != std::string::npos && url) {
        url->scheme.clear();
        url->host.clear();
      } else if (target != "*") {
        cs->conn->Write(std::string_view(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request"));
        break;
      }
    }
    if (url) req.url = std::move(*url);
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    if (auto len = parser->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    } else if (!parser->chunked()) {
      req.content_length = 0;
    }
    req.remote_addr = cs->conn->RemoteAddr();
    auto [ctx, cancel] = WithCancel(Background());
    req.ctx = ctx;
    {
      std::lock_guard lk(cs->mu);
      cs->cancel = cancel;
      if (cs->closed) cancel();
    }
    Writer w(cs, req, req.Close() || ShuttingDown());
    w.on_hijack = [this, cs] { Forget(cs); };
    bool expect_continue = EqualFold(req.header.Get("Expect"), "100-continue");
    auto body = std::make_shared<ServerBody>(cs, parser, [cs, expect_continue, &w] {
      if (expect_continue && !w.head_sent()) {
        cs->conn->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
      }
    });
    req.body_reader = body;
    if (parser->is_done()) cs->StartWatch();

    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      ReportTaskFailure("http handler", e.what());
      if (!w.head_sent() && !w.hijacked()) {
        w.header() = Header();
        WriteError(w, "500 Internal Server Error", 500);
      }
      w.set_close();
    }
    body->Invalidate();
    if (w.hijacked()) {
      cancel();
      hijacked = true;
      break;
    }
    if (!parser->is_done() && !expect_continue) {
      // Reads what the handler left of the body, within reason, so the connection can carry on.
      std::vector<uint8_t> sink(16 * 1024);
      size_t drained = 0;
      while (!parser->is_done() && drained <= kMaxDrain) {
        auto n = internal::ReadBodySome(cs->stream, cs->buf, *parser, sink);
        if (!n) break;
        drained += *n;
      }
    }
    if (!parser->is_done()) w.set_close();
    Error err = w.Finish();
    cs->StopWatch();
    cancel();
    {
      std::lock_guard lk(cs->mu);
      cs->cancel = nullptr;
    }
    if (err || !w.keep_alive()) break;
  }
  if (!hijacked) {
    cs->StopWatch();
    cs->conn->Close();
    Forget(cs);
  }
}

// --- Server-sent events
// ---------------------------------------------------------------------------

Error EventWriter::Start() {
  w_.header().Set("Content-Type", "text/event-stream");
  w_.header().Set("Cache-Control", "no-store");
  w_.header().Set("Connection", "keep-alive");
  w_.WriteHeader(200);
  return w_.Flush();
}

Error EventWriter::Send(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += "\n";
  }
  while (true) {
    size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += "\n";
    if (nl == std::string_view::npos) break;
    data = data.substr(nl + 1);
  }
  out += "\n";
  if (Error err = w_.Write(out)) return err;
  return w_.Flush();
}

}  // namespace vantrel::base::http
