#include "base/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/http/beast_stream.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/net/watch.h"
#include "base/syscall_error.h"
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

// A body that the look-ahead parser measures and drops: its bytes stay in the connection's
// buffer for the parse that serves the request.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(bhttp::header<kIsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};
using LookaheadParser = bhttp::request_parser<DiscardBody>;

// How long a connection whose client may still be sending a body that nobody reads is kept after
// its answer (reading and dropping at most kMaxDrain more of it).
constexpr Duration kLinger = std::chrono::seconds(2);

// Reads what conn holds now, without waiting: the bytes read (0 when none are there), kEOF at
// the end of the stream, or the failure. nullopt when conn cannot be read that way.
std::optional<Result<size_t>> ReadNow(net::Conn& conn, std::span<uint8_t> p) {
  return conn.ReadNow(p);
}

// Writes to conn what it takes of data now: the bytes taken (0 also when conn cannot be written
// that way). For short answers, which a socket takes whole unless its peer has left earlier
// answers unread.
size_t WriteNow(net::Conn& conn, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    std::optional<Result<size_t>> n = conn.WriteNow(data.substr(sent));
    if (!n || !*n || **n == 0) break;
    sent += **n;
  }
  return sent;
}

// The source a connection counts against: its IP address (an IPv6 one by its /64), or empty for
// a connection that has none (a local socket).
std::string SourceKey(const net::Conn& conn) {
  std::optional<net::AddrPort> ap = conn.RemoteAddr().IPPort();
  return ap ? net::ClientKey(ap->Addr()) : std::string();
}

// Whether the process keeps enough descriptors for the rest of its work with this connection
// served. Descriptors are handed out lowest first, so a socket numbered N (with the two its
// blocking calls wait on after it) means at least N + 3 are in use.
bool DescriptorsToSpare(const net::Conn& conn) {
  const auto* sc = dynamic_cast<const net::SocketConn*>(&conn);
  if (const auto* tls = dynamic_cast<const net::TLSConn*>(&conn)) {
    sc = dynamic_cast<const net::SocketConn*>(tls->Inner().get());
  }
  rlimit lim{};
  if (sc == nullptr || getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return true;
  }
  const rlim_t reserve = std::clamp<rlim_t>(lim.rlim_cur / 16, 16, 1024);
  return static_cast<rlim_t>(sc->Fd()) + 3 + reserve <= lim.rlim_cur;
}

// Answers a connection past a bound and closes it without waiting for anything: a socket that
// cannot take the answer now is closed without it.
void RefuseConn(net::Conn& conn, int status, std::string_view text) {
  std::string answer = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\n%s\n",
      status, StatusText(status), text.size() + 1, text);
  if (WriteNow(conn, answer) == answer.size()) {
    (void)conn.CloseWrite();
    // What the client sent before it got the answer is read, so that the close sends no reset,
    // which could destroy the answer before the client has read it.
    uint8_t sink[4096];
    for (size_t taken = 0; taken < 64 * 1024;) {
      std::optional<Result<size_t>> n = ReadNow(conn, sink);
      if (!n || !*n || **n == 0) break;
      taken += **n;
    }
  }
  (void)conn.Close();
}

}  // namespace

struct Server::BodyMeter {
  uint64_t start = 0;                   // the connection's bytes read when the window began
  std::atomic<bool> done{false};        // the body is all in, or its request is over
  std::atomic<bool> tripped{false};     // a window brought too little
  std::atomic<bool> in_handler{false};  // a task has the request (before: it is read ahead)
  std::mutex mu;
  std::shared_ptr<Timer> timer;  // guarded by mu

  void Stop() {
    done.store(true);
    std::lock_guard lk(mu);
    if (timer) timer->Stop();
  }
};

struct Server::ConnState {
  ConnState(std::shared_ptr<net::Conn> c, Time accepted, size_t max_header_bytes)
      : conn(c), stream(std::move(c)), accepted(accepted) {
    internal::BoundReadBuffer(buf, max_header_bytes);
    stream.counted = &got;
  }

  // Bytes read off the connection so far, by the watcher and by its tasks: what the body floor
  // measures.
  std::atomic<uint64_t> got{0};
  int served = 0;  // requests answered before the current one

  std::shared_ptr<net::Conn> conn;
  ConnStream stream;
  beast::flat_buffer buf;

  const Time accepted;  // on the server's clock
  Time read_deadline;   // the current request's, restored after a watch moved it
  std::string source;   // the address it counts against (empty: none)

  // The request being read ahead of its task, and the close being lingered over, belong to
  // whoever owns the connection: the callback of its watch, or its task. A second parser over
  // the buffered bytes tells when enough of the request is there.
  std::unique_ptr<LookaheadParser> ahead;
  size_t scanned = 0;      // bytes of buf that the look-ahead parser took
  size_t head_bytes = 0;   // the head's length, once it is complete
  bool started = false;    // a byte of the request has come
  bool continued = false;  // "100 Continue" went out for it
  Time head_by;            // the request's deadlines (real clock), from its first byte
  Time whole_by;
  Time wait_by;            // when the wait for bytes ends (zero: never)
  bool lingering = false;  // the answer went out; the rest of a body is read and dropped
  size_t linger_left = 0;
  // The watcher saw the next request arrive on a wrapper it cannot read: the task reads it
  // through the wrapper instead of parking the connection again.
  bool read_on_task = false;

  std::optional<uint32_t> uid;  // the user it counts against, when the server bounds users

  // The answer's bytes the client has not taken yet, held while the connection waits for room,
  // and when they must be out by (zero: no limit). Owned by whoever owns the connection.
  std::string out;
  Time write_by;
  // Whether the connection is written without waiting (a socket, TLS over one).
  bool writes_now = false;

  // Sends data behind what is held: what the connection takes now goes at once, what it does not
  // is held up to `limit`; past that the caller waits for the client like any writer.
  Error Queue(std::string_view data, size_t limit) {
    if (!writes_now) return conn->Write(data);
    if (out.empty()) {
      while (!data.empty()) {
        std::optional<Result<size_t>> n = conn->WriteNow(data);
        if (!n) {
          writes_now = false;
          return conn->Write(data);
        }
        if (!*n) return n->error();
        if (**n == 0) break;
        data.remove_prefix(**n);
      }
      if (data.empty()) return {};
    }
    if (out.size() + data.size() <= limit) {
      out.append(data);
      return {};
    }
    if (Error err = FlushOut()) return err;
    return conn->Write(data);
  }
  // Waits until what is held (and, over TLS, what the session owes) has gone out.
  Error FlushOut() {
    std::string held = std::move(out);
    out.clear();
    if (held.empty() && conn->Owed() == 0) return {};
    return conn->Write(held);
  }
  // Sends what the connection takes now of what is held; true once nothing is left.
  Result<bool> SendHeld() {
    while (!out.empty()) {
      std::optional<Result<size_t>> n = conn->WriteNow(out);
      if (!n) return false;
      if (!*n) return Fail(n->error());
      if (**n == 0) return false;
      out.erase(0, **n);
    }
    if (conn->Owed() == 0) return true;
    std::optional<Result<size_t>> n = conn->WriteNow(std::string_view());
    if (n && !*n) return Fail(n->error());
    return conn->Owed() == 0;
  }
  bool Holding() const { return !out.empty() || conn->Owed() > 0; }

  std::mutex mu;
  // Guarded by mu: the exchange whose body a sink is taking, while the server reads it. Whoever
  // takes it out tells its sink how the body ended.
  std::shared_ptr<Exchange> deferred;
  // Guarded by mu: the body floor of the current request, from the end of its head.
  std::shared_ptr<BodyMeter> meter;

  void StopMeter() {
    std::shared_ptr<BodyMeter> m;
    {
      std::lock_guard lk(mu);
      m = std::exchange(meter, nullptr);
    }
    if (m) m->Stop();
  }
  // The current request's body fell below the floor.
  bool Tripped() {
    std::lock_guard lk(mu);
    return meter && meter->tripped.load();
  }
  bool fresh = true;    // guarded by mu: no byte of a request has arrived yet
  bool idle = false;    // guarded by mu
  bool closed = false;  // guarded by mu
  CancelFunc cancel;    // guarded by mu: ends the current request's context
  // Guarded by mu: the watch of a kept-alive connection that waits for its next request with no
  // task serving it. Whoever takes it out and cancels it owns the connection.
  std::shared_ptr<net::ConnWatcher::Watch> parked;

  // The watch for the client going away while a handler runs. A socket is watched by the
  // process's connection watcher; any other connection by a one-byte read on a task.
  struct Watch {
    std::shared_ptr<net::ConnWatcher::Watch> polled;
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
    // Bytes that arrive (a request sent behind this one) stay in the socket for the next read;
    // as with the task's read, the watch ends there.
    w->polled = net::ConnWatcher::Default().Start(c, [cancel_request](net::ConnWatcher::Event ev) {
      if (ev == net::ConnWatcher::Event::kHangUp && cancel_request) cancel_request();
    });
    if (!w->polled) {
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
    }
    watch = std::move(w);
  }

  // Stops the watch and puts a byte it read back in front of the buffer.
  void StopWatch() {
    if (!watch) return;
    if (watch->polled) {
      watch->polled->Cancel();
      watch.reset();
      return;
    }
    watch->stopping.store(true);
    (void)conn->SetReadDeadline(Time(std::chrono::nanoseconds(1)));
    watch->task.Join();
    (void)conn->SetReadDeadline(read_deadline);
    std::string got;
    {
      std::lock_guard lk(watch->mu);
      got = std::move(watch->got);
    }
    if (!got.empty() && buf.max_size() - buf.size() >= got.size()) {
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
    if (!n && Is(n.error(), kEOF)) {
      cs_->StopMeter();
      cs_->StartWatch();
    }
    if (!n && cs_->Tripped()) return Fail(kErrBodyTooSlow);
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
  Writer(std::shared_ptr<Server::ConnState> cs, const Request& req, bool close_after,
         size_t unsent_limit)
      : cs_(std::move(cs)),
        head_request_(req.method == "HEAD"),
        http10_(req.proto == "HTTP/1.0"),
        close_(close_after),
        unsent_limit_(unsent_limit) {}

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
    if (buf_.size() + data.size() <= kBodyBuffer) {
      buf_.append(data);
      return {};
    }
    // Too much to hold back: the head and what was held go out, then this as it is, uncopied.
    if (Error err = SendBuffered()) return err;
    return WriteBody(data);
  }

  // What the handler wrote goes out now: the call returns once the client has taken it.
  Error Flush() override {
    if (Error err = SendBuffered()) return err;
    if (Error err = cs_->FlushOut()) {
      err_ = err;
      return err;
    }
    return {};
  }

  bool DeferBody(std::shared_ptr<BodySink> sink) override {
    if (hijacked_ || head_sent_ || sink == nullptr || !on_defer) return false;
    return on_defer(std::move(sink));
  }

  bool SendFrom(std::shared_ptr<Reader> source) override {
    if (hijacked_ || err_ || source == nullptr || !on_send_from) return false;
    return on_send_from(std::move(source));
  }

  Result<std::shared_ptr<BufferedConn>> Hijack() override {
    if (hijacked_) return Fail(kErrHijacked);
    if (head_sent_) return Fail(kErrHijackAfterWrite);
    hijacked_ = true;
    if (on_hijack) on_hijack();
    cs_->StopWatch();
    std::string rest(static_cast<const char*>(cs_->buf.data().data()), cs_->buf.size());
    cs_->buf.consume(cs_->buf.size());
    (void)cs_->conn->SetDeadline(Time{});
    return std::make_shared<BufferedConn>(cs_->conn, std::move(rest));
  }

  // Ends the answer once the handler has returned.
  Error Finish() {
    if (hijacked_) return {};
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(200);
    if (!head_sent_) return SendHead(true);
    if (!buf_.empty()) {
      if (Error err = SendBuffered()) return err;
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
  // Takes a deferred body over (DeferBody), and a deferred answer's body (SendFrom).
  std::function<bool(std::shared_ptr<BodySink>)> on_defer;
  std::function<bool(std::shared_ptr<Reader>)> on_send_from;
  // The interim answer a client waiting for "100 Continue" needs before it sends the body.
  Error SendContinue() { return Send("HTTP/1.1 100 Continue\r\n\r\n"); }

 private:
  // The head (when it has not gone) and the body held back go out, or wait for room.
  Error SendBuffered() {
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

  Error Send(std::string_view data) {
    if (Error err = cs_->Queue(data, unsent_limit_)) {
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
  const size_t unsent_limit_;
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
  (void)w.Write(std::string(message) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void SendBody(ResponseWriter& w, std::shared_ptr<Reader> source) {
  if (w.SendFrom(source)) return;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    Result<size_t> n = source->Read(std::span<uint8_t>(chunk));
    if (!n || w.Write(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n))) return;
  }
}

void ReceiveBody(ResponseWriter& w, Request& r, std::shared_ptr<BodySink> sink) {
  if (w.DeferBody(sink)) return;
  Error err;
  if (r.body_reader) {
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
      Result<size_t> n = r.body_reader->Read(std::span<uint8_t>(chunk));
      if (!n) {
        if (!Is(n.error(), kEOF)) err = n.error();
        break;
      }
      if ((err = sink->Write(std::span<const uint8_t>(chunk.data(), *n)))) break;
    }
  }
  sink->Done(w, err);
}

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
    (void)w.Write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
    return;
  }
  w.WriteHeader(301);
}

}  // namespace

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  // "*" names no resource (the server answers OPTIONS * itself).
  if (r.url.path == "*") {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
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

Server::~Server() { (void)Close(); }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_shutdown_.push_back(std::move(fn));
}

size_t Server::ConnCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

namespace {

// Accept failures that pass: the process or the system is short of descriptors, memory or
// buffers for a moment, or a client gave up before it was accepted.
bool TemporaryAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// The earlier of two deadlines, a zero one counting as none.
Time Earlier(Time a, Time b) {
  if (a == Time{}) return b;
  if (b == Time{}) return a;
  return std::min(a, b);
}

Time After(Duration d) { return d > Duration::zero() ? RealClock().Now() + d : Time{}; }

std::string BadRequestText(std::string_view why) {
  std::string text = "400 Bad Request";
  if (!why.empty()) text += ": " + std::string(why);
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\n\r\n" +
         text;
}

void WriteBadRequest(net::Conn& conn, std::string_view why) {
  (void)conn.Write(BadRequestText(why));
}

// From the first byte of a request on, its own limits run.
void MarkStarted(Server::ConnState& cs, const ServerOptions& o) {
  cs.started = true;
  cs.whole_by = After(o.read_timeout);
  cs.head_by = Earlier(After(o.read_header_timeout), cs.whole_by);
  std::lock_guard lk(cs.mu);
  cs.fresh = false;
  cs.idle = false;
}

// Makes ready to read the connection's next request, after `served` others: until its first byte
// the header limits from the accept run for a first request, else the idle limit.
void NextRequest(Server::ConnState& cs, const ServerOptions& o, int served) {
  cs.StopMeter();
  cs.served = served;
  cs.ahead.reset();
  cs.scanned = 0;
  cs.head_bytes = 0;
  cs.started = false;
  cs.continued = false;
  cs.wait_by = served == 0
                   ? Earlier(After(o.read_header_timeout), After(o.read_timeout))
                   : After(o.idle_timeout > Duration::zero() ? o.idle_timeout : o.read_timeout);
  if (cs.buf.size() > 0) MarkStarted(cs, o);
}

// What a deferred answer reads of its source at a time, and whether the connection holds little
// enough unsent to take that much more.
constexpr size_t kAnswerChunk = 64 * 1024;
bool RoomForAnswer(const Server::ConnState& cs, const ServerOptions& o) {
  return cs.out.empty() || cs.out.size() + kAnswerChunk <= o.unsent_limit;
}

}  // namespace

// The state of one request while it is served, on the heap so that another task can go on with
// it: a deferred body is read by whichever task the watcher starts when its bytes come.
struct Server::Exchange {
  int served = 0;  // requests the connection answered before this one
  std::shared_ptr<RequestParser> parser;
  Request req;
  std::unique_ptr<Writer> w;
  std::shared_ptr<ServerBody> body;
  CancelFunc cancel;
  bool expect_continue = false;  // the client waits for "100 Continue", which has not gone out
  bool linger = false;           // the body was left unread: the close lingers

  // An answer's body read from a source as the client takes it (SendFrom).
  std::shared_ptr<Reader> source;

  // A body handed to a sink (DeferBody); read by one task at a time.
  std::shared_ptr<BodySink> sink;
  bool pumping = false;  // the sink has begun taking it
  std::atomic<bool> timed_out{false};  // the request's read limit ran out while it waited
};

Error Server::Serve(std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lk(mu_);
    if (ShuttingDown()) return kErrServerClosed;
    listeners_.insert(listener);
  }
  Duration pause{0};
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      if (!ShuttingDown() && TemporaryAcceptError(conn.error())) {
        PauseAccepting(pause);
        continue;
      }
      std::lock_guard lk(mu_);
      listeners_.erase(listener);
      if (ShuttingDown()) return kErrServerClosed;
      return conn.error();
    }
    pause = Duration::zero();
    Admit(std::move(*conn));
  }
}

void Server::PauseAccepting(Duration& pause) {
  // Going on at once would spin; giving up would leave the listener open and unserved.
  pause = pause == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                    : std::min<Duration>(2 * pause, std::chrono::seconds(1));
  Select({OnSignal(stopping_), OnTimeout(pause)});
}

void Server::Start(std::shared_ptr<net::Listener> listener, std::function<void(Error)> done) {
  {
    std::lock_guard lk(mu_);
    if (!ShuttingDown()) listeners_.insert(listener);
  }
  if (ShuttingDown()) {
    if (done) done(kErrServerClosed);
    return;
  }
  struct Accepting {
    Duration pause{0};
    Error err;  // the failure that ended accepting
  };
  auto state = std::make_shared<Accepting>();
  std::weak_ptr<Server> weak = weak_from_this();
  auto acceptor = net::ParkingAcceptor::Start(
      "http accept", listener,
      [weak, state](std::shared_ptr<net::Conn> conn) {
        state->pause = Duration::zero();
        if (auto self = weak.lock()) {
          self->Admit(std::move(conn));
        } else {
          (void)conn->Close();
        }
      },
      [weak, state](const Error& err) {
        auto self = weak.lock();
        if (!self) return false;
        if (!self->ShuttingDown() && TemporaryAcceptError(err)) {
          self->PauseAccepting(state->pause);
          return true;
        }
        state->err = err;
        return false;
      },
      [weak, state, listener, done = std::move(done)] {
        Error err = state->err;
        if (auto self = weak.lock()) {
          std::lock_guard lk(self->mu_);
          self->listeners_.erase(listener);
          if (self->ShuttingDown()) err = kErrServerClosed;
        } else {
          err = kErrServerClosed;
        }
        if (done) done(err);
      });
  std::lock_guard lk(mu_);
  acceptors_.push_back(acceptor);
  // Shutdown or Close ran meanwhile, and so missed this one.
  if (ShuttingDown()) {
    (void)listener->Close();
    acceptor->Stop();
  }
}

void Server::Admit(std::shared_ptr<net::Conn> conn) {
  auto cs = std::make_shared<ConnState>(std::move(conn), options_.clock->Now(),
                                        options_.max_header_bytes);
  cs->source = SourceKey(*cs->conn);
  if (options_.peer_uid) cs->uid = options_.peer_uid(*cs->conn);
  const bool trusted = cs->uid && options_.trusted_uid && options_.trusted_uid(*cs->uid);
  // Serving must never take the last descriptors: the process could then open nothing else.
  int refusal = DescriptorsToSpare(*cs->conn) ? 0 : 503;
  std::string_view why = "too many connections";
  if (refusal == 0) {
    std::lock_guard lk(mu_);
    if (ShuttingDown()) {
      (void)cs->conn->Close();
      return;
    }
    auto from = cs->source.empty() ? per_addr_.end() : per_addr_.find(cs->source);
    auto by = cs->uid ? per_uid_.find(*cs->uid) : per_uid_.end();
    const size_t room = trusted || options_.max_conns <= options_.reserved_conns
                            ? options_.max_conns
                            : options_.max_conns - options_.reserved_conns;
    if (options_.max_conns > 0 && conns_.size() >= room) {
      refusal = 503;
    } else if (options_.max_conns_per_addr > 0 && from != per_addr_.end() &&
               from->second >= options_.max_conns_per_addr) {
      refusal = 429;
      why = "too many connections from this address";
    } else if (!trusted && options_.max_conns_per_uid > 0 && by != per_uid_.end() &&
               by->second >= options_.max_conns_per_uid) {
      refusal = 429;
      why = "too many connections from this user";
    } else {
      conns_.insert(cs);
      if (!cs->source.empty()) ++per_addr_[cs->source];
      if (cs->uid) ++per_uid_[*cs->uid];
    }
  }
  if (refusal != 0) {
    RefuseConn(*cs->conn, refusal, why);
    return;
  }
  // Until its first request is in, a connection waits in the watcher.
  NextRequest(*cs, options_, 0);
  if (!Park(cs, 0)) StartConn(cs, 0, false);
}

bool Server::StartConn(const std::shared_ptr<ConnState>& cs, int served, bool ready) {
  auto self = shared_from_this();
  return RunFor(cs, "http conn " + cs->conn->RemoteAddr().text,
                [self, cs, served, ready] { self->ServeConn(cs, served, ready); });
}

bool Server::RunFor(const std::shared_ptr<ConnState>& cs, std::string name,
                    std::function<void()> fn) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  TaskHandle task = Go(std::move(name), [ran, fn = std::move(fn)] {
    ran->store(true);
    fn();
  });
  // A task that never ran yet has finished could not be started: nobody else would ever close
  // the connection or take it off the books.
  if (task.Finished() && !ran->load()) {
    End(cs);
    return false;
  }
  return true;
}

bool Server::ParkFor(const std::shared_ptr<ConnState>& cs, bool for_room, Time until,
                     std::function<void(Server& self, net::ConnWatcher::Event ev)> fn) {
  std::weak_ptr<Server> weak = weak_from_this();
  Duration limit{0};
  if (until != Time{}) {
    limit = std::max<Duration>(until - RealClock().Now(), std::chrono::nanoseconds(1));
  }
  auto on_event = [weak, cs, fn = std::move(fn)](net::ConnWatcher::Event ev) {
    std::shared_ptr<net::ConnWatcher::Watch> mine;
    bool closed;
    {
      std::lock_guard lk(cs->mu);
      mine = std::exchange(cs->parked, nullptr);
      closed = cs->closed;
    }
    auto self = weak.lock();
    if (!self) {
      (void)cs->conn->Close();
      return;
    }
    // Shutdown, Close or a body's floor took the watch out and now waits for this call to
    // return: the connection is theirs.
    if (mine == nullptr) return;
    if (closed) return self->End(cs);
    fn(*self, ev);
  };
  std::lock_guard lk(cs->mu);  // the callback waits for the watch to be stored
  if (cs->closed) return false;
  net::ConnWatcher& watcher = net::ConnWatcher::Default();
  cs->parked = for_room ? watcher.StartWritable(cs->conn, std::move(on_event), limit)
                        : watcher.Start(cs->conn, std::move(on_event), limit);
  return cs->parked != nullptr;
}

bool Server::Await(const std::shared_ptr<ConnState>& cs, int served, bool for_room) {
  // A buffer grown by the last request is given back while the connection waits for the next.
  if (cs->buf.size() == 0) cs->buf.shrink_to_fit();
  Time until = cs->wait_by;
  // A TLS client has its handshake's own limit, from the accept.
  if (const auto* tls = dynamic_cast<const net::TLSConn*>(cs->conn.get());
      tls != nullptr && !tls->HandshakeDone()) {
    until = Earlier(until, tls->HandshakeDeadline());
  }
  if (!ParkFor(cs, for_room, until, [cs, served](Server& self, net::ConnWatcher::Event ev) {
        self.OnWatch(cs, served, ev);
      })) {
    return false;
  }
  CheckTripped(cs);
  return true;
}

void Server::CheckTripped(const std::shared_ptr<ConnState>& cs) {
  std::shared_ptr<net::ConnWatcher::Watch> mine;
  {
    std::lock_guard lk(cs->mu);
    if (!cs->meter || !cs->meter->tripped.load() || cs->meter->in_handler.load()) return;
    mine = std::exchange(cs->parked, nullptr);
  }
  if (mine == nullptr) return;  // the watch fired: its callback goes on
  mine->Cancel();
  TooSlow(cs);
}

void Server::StartMeter(const std::shared_ptr<ConnState>& cs, uint64_t body_in) {
  const BodyFloor& floor = options_.body_floor;
  if (floor.bytes == 0 || floor.window <= Duration::zero()) return;
  auto m = std::make_shared<BodyMeter>();
  {
    std::lock_guard lk(cs->mu);
    if (cs->meter) return;
    // The first window counts from the head's end: what came of the body with it counts in.
    const uint64_t got = cs->got.load();
    m->start = got - std::min(got, body_in);
    cs->meter = m;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  std::weak_ptr<ConnState> weak_cs = cs;
  std::weak_ptr<BodyMeter> weak_m = m;
  auto timer = options_.clock->AfterFunc(floor.window, [weak, weak_cs, weak_m] {
    auto self = weak.lock();
    auto cs = weak_cs.lock();
    auto m = weak_m.lock();
    if (self && cs && m) self->BodyWindow(cs, m);
  });
  std::lock_guard lk(m->mu);
  if (m->done.load()) {
    timer->Stop();
  } else {
    m->timer = std::move(timer);
  }
}

void Server::BodyWindow(const std::shared_ptr<ConnState>& cs,
                        const std::shared_ptr<BodyMeter>& m) {
  if (m->done.load()) return;
  const uint64_t got = cs->got.load();
  if (got - m->start >= options_.body_floor.bytes) {
    m->start = got;
    std::lock_guard lk(m->mu);
    if (!m->done.load() && m->timer) m->timer->Reset(options_.body_floor.window);
    return;
  }
  m->tripped.store(true);
  std::shared_ptr<net::ConnWatcher::Watch> parked;
  std::shared_ptr<Exchange> ex;
  {
    std::lock_guard lk(cs->mu);
    if (cs->meter != m) return;
    parked = std::exchange(cs->parked, nullptr);
    ex = cs->deferred;
  }
  if (parked == nullptr) {
    // A task reads it: a read that waits ends now. (The watcher, reading it ahead now, ends it
    // when it parks the connection again.)
    if (m->in_handler.load()) (void)cs->conn->SetReadDeadline(Time(std::chrono::nanoseconds(1)));
    return;
  }
  parked->Cancel();
  if (ex) {
    // Its sink is taking it: the sink hears why it ends, on a task.
    auto self = shared_from_this();
    RunFor(cs, "http body", [self, cs, ex] { self->PumpBody(cs, ex); });
  } else if (!m->in_handler.load()) {
    TooSlow(cs);
  } else {
    End(cs);
  }
}

void Server::TooSlow(const std::shared_ptr<ConnState>& cs) {
  cs->StopMeter();
  constexpr std::string_view kText = "request body came too slowly\n";
  const std::string answer = Sprintf(
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
      kText.size(), kText);
  if (WriteNow(*cs->conn, answer) != answer.size()) return End(cs);
  CloseConn(cs, true);
}

bool Server::Park(const std::shared_ptr<ConnState>& cs, int served) {
  if (Await(cs, served)) return true;
  {
    std::lock_guard lk(cs->mu);
    if (cs->closed) return false;
  }
  // A wrapper holding bytes of its own (TLS records taken off the socket, what came behind a
  // preamble) is watched once they are read: they are read now.
  if (!cs->conn->ReadNow({})) return false;
  OnWatch(cs, served, net::ConnWatcher::Event::kReadable);
  return true;
}

void Server::OnWatch(const std::shared_ptr<ConnState>& cs, int served, net::ConnWatcher::Event ev) {
  using Event = net::ConnWatcher::Event;
  // A request on its way is still served after Shutdown began; a connection between requests is
  // closed.
  if (ev == Event::kTimeout || (ShuttingDown() && !cs->started && !cs->lingering)) return End(cs);
  // What the socket holds goes through a buffer of the watcher's own, so that a connection's
  // buffer grows by what came, not by the size of a read.
  static thread_local std::vector<uint8_t> scratch(64 * 1024);
  bool ended = ev == Event::kHangUp, failed = false;
  if (cs->lingering) {
    while (!ended && cs->linger_left > 0) {
      auto n = ReadNow(
          *cs->conn, std::span<uint8_t>(scratch.data(), std::min(scratch.size(), cs->linger_left)));
      if (!n || !*n) ended = true;
      if (ended || **n == 0) break;
      cs->linger_left -= std::min(cs->linger_left, **n);
    }
    if (ended || cs->linger_left == 0 || !Await(cs, served)) End(cs);
    return;
  }
  // What a TLS handshake owes the client goes first: the client waits for it.
  if (cs->conn->Owed() > 0) {
    std::optional<Result<size_t>> n = cs->conn->WriteNow(std::string_view());
    if (n && !*n) return End(cs);
  }
  while (!ended && cs->buf.size() < cs->buf.max_size()) {
    size_t room = std::min(scratch.size(), cs->buf.max_size() - cs->buf.size());
    auto n = ReadNow(*cs->conn, std::span<uint8_t>(scratch.data(), room));
    if (!n) {
      // A wrapper watched through the connection under it: what arrived is read through the
      // wrapper, on the connection's task.
      cs->read_on_task = true;
      StartConn(cs, served, false);
      return;
    }
    if (!*n) {
      ended = true;
      failed = !Is(n->error(), kEOF);
      // A wrapper's verdict on what came before HTTP is answered with a bare 400.
      if (Is(n->error(), kErrBadRequest)) (void)WriteNow(*cs->conn, BadRequestText(""));
      break;
    }
    if (**n == 0) break;
    cs->got.fetch_add(**n, std::memory_order_relaxed);
    if (!cs->started) MarkStarted(*cs, options_);
    auto dst = cs->buf.prepare(**n);
    std::memcpy(dst.data(), scratch.data(), **n);
    cs->buf.commit(**n);
  }
  bool ready = cs->started && Scan(*cs);
  // From the end of the head on, the body has its floor.
  if (cs->ahead && cs->ahead->is_header_done()) {
    if (cs->ahead->is_done()) {
      cs->StopMeter();
    } else {
      StartMeter(cs, cs->buf.size() - cs->head_bytes);
    }
  }
  // A client that ended its side after a whole head still has its request served: the handler
  // finds the body cut short.
  if (!ready && ended && !failed && cs->ahead && cs->ahead->is_header_done()) ready = true;
  if (ready) {
    StartConn(cs, served, true);
    return;
  }
  if (ended) return End(cs);
  if (cs->started) {
    cs->wait_by = cs->ahead && cs->ahead->is_header_done() ? cs->whole_by : cs->head_by;
  }
  if (!Await(cs, served, cs->conn->Owed() > 0)) StartConn(cs, served, false);
}

void Server::Resume(const std::shared_ptr<ConnState>& cs, int served) {
  if (ShuttingDown()) return End(cs);
  {
    std::lock_guard lk(cs->mu);
    if (cs->closed) return End(cs);
    cs->idle = cs->buf.size() == 0;
  }
  NextRequest(*cs, options_, served);
  // What came behind the last request may be all of the next.
  if (cs->started && Scan(*cs)) {
    StartConn(cs, served, true);
    return;
  }
  if (!Park(cs, served)) StartConn(cs, served, false);
}

bool Server::AwaitRoom(const std::shared_ptr<ConnState>& cs, int served, bool keep, bool linger) {
  return ParkFor(cs, true, cs->write_by,
                 [cs, served, keep, linger](Server& self, net::ConnWatcher::Event ev) {
                   self.OnRoom(cs, served, keep, linger, ev);
                 });
}

void Server::OnRoom(const std::shared_ptr<ConnState>& cs, int served, bool keep, bool linger,
                    net::ConnWatcher::Event ev) {
  // The answer's time ran out with the client still not taking it.
  if (ev == net::ConnWatcher::Event::kTimeout) return End(cs);
  // A hang-up is tried too: a client that only shut its sending side still reads.
  Result<bool> sent = cs->SendHeld();
  if (!sent) return End(cs);
  if (!*sent) {
    if (!AwaitRoom(cs, served, keep, linger)) End(cs);
    return;
  }
  if (!keep) return CloseConn(cs, linger);
  Resume(cs, served);
}

bool Server::Scan(ConnState& cs) {
  if (!cs.ahead) {
    cs.ahead = std::make_unique<LookaheadParser>();
    cs.ahead->header_limit(static_cast<uint32_t>(options_.max_header_bytes));
    cs.ahead->body_limit(boost::none);
    cs.ahead->eager(false);
    cs.scanned = 0;
    cs.head_bytes = 0;
  }
  LookaheadParser& p = *cs.ahead;
  while (!p.is_done() && cs.scanned < cs.buf.size()) {
    const auto data = cs.buf.data();
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::const_buffer(static_cast<const char*>(data.data()) + cs.scanned,
                                               data.size() - cs.scanned),
                     ec);
    cs.scanned += n;
    if (p.is_header_done() && cs.head_bytes == 0) cs.head_bytes = cs.scanned;
    if (ec == bhttp::error::need_more) break;
    // Bytes that do not parse are the task's to answer: the same parse fails there.
    if (ec) return true;
    if (n == 0) break;
  }
  if (p.is_done()) return true;
  // A full buffer takes no more: the task reads on, or answers what is wrong.
  if (cs.buf.size() >= cs.buf.max_size()) return true;
  if (!p.is_header_done()) return false;
  const size_t body = cs.buf.size() - cs.head_bytes;
  if (body >= options_.body_read_ahead) return true;
  // A client waiting for "100 Continue" sends nothing more until it has it: the server says it
  // for a body it reads ahead anyway, and leaves any other to the handler.
  if (!cs.continued && text::EqualFold(p.get()[bhttp::field::expect], "100-continue")) {
    auto len = p.content_length();
    if (!len || *len > options_.body_read_ahead) return true;
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    size_t sent = WriteNow(*cs.conn, kContinue);
    // Nothing sent: the handler's first read says it. Part of it: the answers can no longer be
    // told apart, and the connection ends with whatever its task writes.
    if (sent == 0) return true;
    if (sent < kContinue.size()) {
      (void)cs.conn->CloseWrite();
      return true;
    }
    cs.continued = true;
  }
  return false;
}

void Server::CloseParked(const std::shared_ptr<ConnState>& cs,
                         std::shared_ptr<net::ConnWatcher::Watch> parked) {
  (void)cs->conn->Close();
  // Cancel fails when the watch fired: its callback saw the watch gone and left the connection
  // here.
  parked->Cancel();
  EndDeferred(cs);
  Forget(cs);
}

void Server::End(const std::shared_ptr<ConnState>& cs) {
  (void)cs->conn->Close();
  EndDeferred(cs);
  Forget(cs);
}

void Server::EndDeferred(const std::shared_ptr<ConnState>& cs) {
  std::shared_ptr<Exchange> ex;
  {
    std::lock_guard lk(cs->mu);
    ex = std::exchange(cs->deferred, nullptr);
  }
  if (ex == nullptr) return;
  cs->StopMeter();
  // The sink hears that its body will not end, on a task: it may have a file to remove.
  auto done = [ex] {
    ex->sink->Done(*ex->w, kErrServerClosed);
    ex->sink = nullptr;
    ex->cancel();
  };
  TaskHandle task = Go("http body closed", done);
  (void)task;
}

void Server::Forget(const std::shared_ptr<ConnState>& cs) {
  std::shared_ptr<Signal> changed;
  {
    std::lock_guard lk(mu_);
    if (conns_.erase(cs) == 0) return;
    if (auto it = per_addr_.find(cs->source); it != per_addr_.end() && --it->second == 0) {
      per_addr_.erase(it);
    }
    if (auto it = cs->uid ? per_uid_.find(*cs->uid) : per_uid_.end();
        it != per_uid_.end() && --it->second == 0) {
      per_uid_.erase(it);
    }
    changed = std::exchange(conns_changed_, std::make_shared<Signal>());
  }
  changed->Raise();
}

Error Server::Close() {
  shutting_down_.store(true);
  stopping_.Raise();
  std::set<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<net::ParkingAcceptor>> acceptors;
  std::set<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lk(mu_);
    listeners = listeners_;
    acceptors = std::exchange(acceptors_, {});
    conns = conns_;
  }
  Error first;
  for (const auto& l : listeners) {
    Error err = l->Close();
    if (err && !first && !Is(err, net::kErrClosed)) first = err;
  }
  // A parked acceptor hears nothing of its listener's close.
  for (const auto& a : acceptors) a->Stop();
  for (const auto& cs : conns) {
    CancelFunc cancel;
    std::shared_ptr<net::ConnWatcher::Watch> parked;
    {
      std::lock_guard lk(cs->mu);
      cs->closed = true;
      cancel = cs->cancel;
      parked = std::exchange(cs->parked, nullptr);
    }
    if (parked) {
      CloseParked(cs, std::move(parked));
      continue;
    }
    (void)cs->conn->Close();
    if (cancel) cancel();
  }
  return first;
}

Error Server::Shutdown(const Context& ctx) {
  shutting_down_.store(true);
  stopping_.Raise();
  std::set<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<net::ParkingAcceptor>> acceptors;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    listeners = listeners_;
    acceptors = std::exchange(acceptors_, {});
    hooks = on_shutdown_;
  }
  Error first;
  for (const auto& l : listeners) {
    Error err = l->Close();
    if (err && !first && !Is(err, net::kErrClosed)) first = err;
  }
  // A parked acceptor hears nothing of its listener's close.
  for (const auto& a : acceptors) a->Stop();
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
      std::shared_ptr<net::ConnWatcher::Watch> parked;
      {
        std::lock_guard lk(cs->mu);
        idle = cs->idle || (cs->fresh && now - cs->accepted > kNewConnGrace);
        if (idle) {
          cs->closed = true;
          parked = std::exchange(cs->parked, nullptr);
        }
      }
      if (parked) {
        CloseParked(cs, std::move(parked));
      } else if (idle) {
        (void)cs->conn->Close();
      }
    }
    int which = Select({OnSignal(*changed), OnDone(ctx), OnTimeout(std::chrono::milliseconds(20))});
    if (which == 1) return ctx.Err();
  }
}

void Server::ServeConn(std::shared_ptr<ConnState> cs, int first, bool ready) {
  for (int served = first;; ++served) {
    // A request already in is served after Shutdown began (and the connection ends after it).
    if (ShuttingDown() && !ready) break;
    if (!ready) {
      const bool waiting = served > 0 && cs->buf.size() == 0;
      {
        std::lock_guard lk(cs->mu);
        if (cs->closed) break;
        cs->idle = waiting;
      }
      NextRequest(*cs, options_, served);
      // What came behind the last request may be all of the next; otherwise the connection
      // waits for the rest in the watcher, with no task.
      if (cs->started && Scan(*cs)) {
        ready = true;
      } else if (!std::exchange(cs->read_on_task, false) && Park(cs, served)) {
        return;
      }
    }
    (void)cs->conn->SetWriteDeadline(Time{});
    Time whole_request;  // the read deadline of the whole request, once its first byte came
    if (ready) {
      whole_request = cs->whole_by;
      (void)cs->conn->SetReadDeadline(whole_request);
    } else {
      // A connection the watcher cannot hold is read by its task. Until the first byte: the
      // header limits from the accept for a first request, else the idle limit. From the first
      // byte on, the request's own limits.
      cs->read_deadline = Time{};
      (void)cs->conn->SetReadDeadline(cs->wait_by);
      auto mark_active = [cs, this, &whole_request] {
        whole_request = After(options_.read_timeout);
        std::lock_guard lk(cs->mu);
        cs->fresh = false;
        cs->idle = false;
        Time head = Earlier(After(options_.read_header_timeout), whole_request);
        if (head != Time{}) (void)cs->conn->SetReadDeadline(head);
      };
      // A kept-alive connection served by its task stays idle, and so closable by Shutdown,
      // until its next request's first byte comes.
      if (cs->buf.size() > 0) {
        mark_active();
      } else {
        cs->stream.on_first_byte = mark_active;
      }
    }
    ready = false;
    cs->ahead.reset();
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
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        (void)cs->conn->Write(std::string_view(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"));
      } else if (ec == boost::asio::error::connection_aborted) {
        if (Is(cs->stream.ToError(ec), kErrBadRequest)) WriteBadRequest(*cs->conn, "");
      } else if (ec != boost::asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        WriteBadRequest(*cs->conn, "");
      }
      break;
    }
    if (!parser->is_done()) StartMeter(cs, cs->buf.size());
    {
      std::lock_guard lk(cs->mu);
      if (cs->meter) cs->meter->in_handler.store(true);
    }
    cs->read_deadline = whole_request;
    cs->whole_by = whole_request;
    (void)cs->conn->SetReadDeadline(whole_request);
    cs->write_by = After(options_.write_timeout);
    (void)cs->conn->SetWriteDeadline(cs->write_by);

    const auto& msg = parser->get();
    // "chunked" alone is the only transfer coding served: with any other the body's end is
    // unknown, and bytes read the wrong way could pass for a request of their own.
    auto te = msg.equal_range(bhttp::field::transfer_encoding);
    if (auto te_fields = std::distance(te.first, te.second); te_fields > 1) {
      WriteBadRequest(*cs->conn, "too many transfer encodings");
      break;
    } else if (te_fields == 1 && !EqualFold(TrimSpace(te.first->value()), "chunked")) {
      (void)cs->conn->Write(std::string_view(
          "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\nUnsupported transfer encoding"));
      break;
    }
    // A length past int64_t would reach the handler as negative or as "unknown".
    if (auto len = parser->content_length();
        len && *len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      WriteBadRequest(*cs->conn, "bad Content-Length");
      break;
    }
    // HTTP/1.1 names its host exactly once.
    auto hosts = msg.equal_range(bhttp::field::host);
    const auto host_fields = std::distance(hosts.first, hosts.second);
    if (msg.version() >= 11 && host_fields == 0 && msg.method() != bhttp::verb::connect) {
      WriteBadRequest(*cs->conn, "missing required Host header");
      break;
    }
    if (host_fields > 1) {
      WriteBadRequest(*cs->conn, "too many Host headers");
      break;
    }
    auto ex = std::make_shared<Exchange>();
    ex->served = served;
    ex->parser = parser;
    Request& req = ex->req;
    req.method = std::string(msg.method_string());
    std::string target(msg.target());
    std::string authority;  // the host named by an absolute-form target
    // A target that is a path stays a path, even one beginning "//" (no authority in it).
    auto url = URL::Parse(target.starts_with("/") ? "http://h" + target : target);
    if (url && target.starts_with("/")) {
      url->scheme.clear();
      url->host.clear();
    }
    if (!url || !target.starts_with("/")) {
      if (target.find("://") != std::string::npos && url) {
        authority = url->host;
        url->scheme.clear();
        url->host.clear();
      } else if (target == "*") {
        url = URL();
        url->path = "*";
      } else {
        WriteBadRequest(*cs->conn, "");
        break;
      }
    }
    if (url) req.url = std::move(*url);
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    // In absolute form the target's authority is the host, whatever the Host header says.
    req.host = authority.empty() ? req.header.Get("Host") : authority;
    if (auto len = parser->content_length()) {
      req.content_length = static_cast<int64_t>(*len);
    } else if (!parser->chunked()) {
      req.content_length = 0;
    }
    req.remote_addr = cs->conn->RemoteAddr();
    if (req.remote_addr.network == "unix") {
      if (auto cred = cs->conn->PeerCredentials()) req.peer = *cred;
    }
    req.peer_uid = cs->uid;
    req.conn = cs->conn;
    auto [ctx, cancel] = WithCancel(Background());
    req.ctx = ctx;
    ex->cancel = cancel;
    {
      std::lock_guard lk(cs->mu);
      cs->cancel = cancel;
      if (cs->closed) cancel();
    }
    // An HTTP/1.0 client cannot be trusted to have framed a chunked body as we read it: the
    // connection ends after the answer.
    const bool close_after =
        req.Close() || ShuttingDown() || (req.proto == "HTTP/1.0" && parser->chunked());
    cs->writes_now = cs->conn->WriteNow(std::string_view()).has_value();
    ex->w = std::make_unique<Writer>(cs, req, close_after, options_.unsent_limit);
    Writer& w = *ex->w;
    w.on_hijack = [this, cs] { Forget(cs); };
    Exchange* deferring = ex.get();
    w.on_defer = [deferring](std::shared_ptr<BodySink> sink) {
      if (deferring->sink) return false;
      deferring->sink = std::move(sink);
      deferring->body->Invalidate();
      return true;
    };
    w.on_send_from = [deferring](std::shared_ptr<Reader> source) {
      if (deferring->sink || deferring->source) return false;
      deferring->source = std::move(source);
      return true;
    };
    // A client that asked for "100 Continue" and has not had it yet sends the body only once a
    // handler reads it.
    const bool expect_continue =
        EqualFold(req.header.Get("Expect"), "100-continue") && !cs->continued;
    ex->expect_continue = expect_continue;
    ex->body = std::make_shared<ServerBody>(cs, parser, [deferring, expect_continue] {
      if (expect_continue && !deferring->w->head_sent()) {
        (void)deferring->w->SendContinue();
        deferring->expect_continue = false;
      }
    });
    req.body_reader = ex->body;
    if (parser->is_done()) cs->StartWatch();

    try {
      if (req.method == "OPTIONS" && req.url.path == "*") {
        // About the server as a whole, not a resource: answered here.
        w.header().Set("Content-Length", "0");
      } else {
        handler_(w, req);
      }
    } catch (const std::exception& e) {
      ReportTaskFailure("http handler", e.what());
      if (!w.head_sent() && !w.hijacked()) {
        w.header() = Header();
        WriteError(w, "500 Internal Server Error", 500);
      }
      w.set_close();
      ex->sink = nullptr;
    }
    if (ex->sink && !w.hijacked()) {
      // The body goes to its sink as it comes; the connection waits in the watcher meanwhile.
      PumpBody(cs, ex);
      return;
    }
    if (ex->source && !w.hijacked()) {
      PumpAnswer(cs, ex);
      return;
    }
    Then next = EndExchange(cs, ex);
    if (next == Then::kNext) continue;
    if (next == Then::kClose) CloseConn(cs, ex->linger);
    return;
  }
  CloseConn(cs, false);
}

Server::Then Server::EndExchange(const std::shared_ptr<ConnState>& cs,
                                  const std::shared_ptr<Exchange>& ex) {
  Writer& w = *ex->w;
  RequestParser& parser = *ex->parser;
  ex->body->Invalidate();
  if (w.hijacked()) {
    ex->cancel();
    return Then::kHijacked;
  }
  if (!parser.is_done() && !ex->expect_continue) {
    // Reads what the handler left of the body, within reason, so the connection can carry on.
    // Over a socket only what has come: a client sending the rest slowly gets its answer and a
    // lingering close, not a task waiting for its bytes.
    std::vector<uint8_t> sink(16 * 1024);
    size_t drained = 0;
    const bool now = cs->conn->ReadNow({}).has_value();
    cs->stream.nonblocking = now;
    while (!parser.is_done() && drained <= kMaxDrain) {
      auto n = internal::ReadBodySome(cs->stream, cs->buf, parser, sink);
      if (!n) break;
      drained += *n;
    }
    cs->stream.nonblocking = false;
    ex->linger = now && !parser.is_done();
  }
  cs->StopMeter();
  if (!parser.is_done()) w.set_close();
  Error err = w.Finish();
  cs->StopWatch();
  ex->cancel();
  {
    std::lock_guard lk(cs->mu);
    cs->cancel = nullptr;
  }
  if (err) return Then::kClose;
  const bool keep = w.keep_alive();
  if (cs->Holding()) {
    // The client has not taken all of the answer: the rest waits in the watcher, and the
    // connection reads no further request until it has gone.
    Result<bool> sent = cs->SendHeld();
    if (!sent) return Then::kClose;
    if (!*sent) {
      if (AwaitRoom(cs, ex->served + 1, keep, ex->linger)) return Then::kParked;
      if (cs->FlushOut()) return Then::kClose;
    }
  }
  return keep ? Then::kNext : Then::kClose;
}

void Server::PumpAnswer(const std::shared_ptr<ConnState>& cs,
                        const std::shared_ptr<Exchange>& ex) {
  Writer& w = *ex->w;
  // The watch for the client leaving would hold the socket the wait for room needs; a client
  // that leaves fails the writes anyway.
  cs->StopWatch();
  std::vector<uint8_t> chunk(kAnswerChunk);
  while (true) {
    if (!RoomForAnswer(*cs, options_)) {
      // The client has not taken enough: the rest waits until it has made room.
      Result<bool> sent = cs->SendHeld();
      if (!sent) {
        w.set_close();
        break;
      }
      if (RoomForAnswer(*cs, options_)) continue;
      if (AwaitAnswerRoom(cs, ex)) return;
      if (cs->FlushOut()) {
        w.set_close();
        break;
      }
      continue;
    }
    Result<size_t> n = ex->source->Read(std::span<uint8_t>(chunk));
    if (!n) {
      // A source that fails part way leaves the answer short: the connection cannot carry on.
      if (!Is(n.error(), kEOF)) w.set_close();
      break;
    }
    if (w.Write(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n))) break;
  }
  ex->source = nullptr;
  Then next = EndExchange(cs, ex);
  if (next == Then::kNext) return ServeConn(cs, ex->served + 1, false);
  if (next == Then::kClose) CloseConn(cs, ex->linger);
}

bool Server::AwaitAnswerRoom(const std::shared_ptr<ConnState>& cs,
                             const std::shared_ptr<Exchange>& ex) {
  return ParkFor(cs, true, cs->write_by, [cs, ex](Server& self, net::ConnWatcher::Event ev) {
    Result<bool> sent = Result<bool>(false);
    if (ev != net::ConnWatcher::Event::kTimeout) sent = cs->SendHeld();
    if (ev == net::ConnWatcher::Event::kTimeout || !sent) {
      // The answer's time ran out, or the client went.
      ex->cancel();
      return self.End(cs);
    }
    if (!RoomForAnswer(*cs, self.options_)) {
      if (!self.AwaitAnswerRoom(cs, ex)) {
        ex->cancel();
        self.End(cs);
      }
      return;
    }
    auto again = self.shared_from_this();
    self.RunFor(cs, "http answer", [again, cs, ex] { again->PumpAnswer(cs, ex); });
  });
}

void Server::PumpBody(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex) {
  if (!ex->pumping) {
    ex->pumping = true;
    // The watch for the client leaving (of a body read to its end before) would hold the socket
    // the wait for the body's bytes needs.
    cs->StopWatch();
    {
      std::lock_guard lk(cs->mu);
      cs->deferred = ex;
    }
    // A client waiting for "100 Continue" sends the body only once it has it.
    if (ex->expect_continue) {
      (void)ex->w->SendContinue();
      ex->expect_continue = false;
    }
  }
  std::vector<uint8_t> chunk(64 * 1024);
  Error end;
  bool now = cs->conn->ReadNow({}).has_value();
  while (true) {
    if (cs->Tripped()) {
      end = kErrBodyTooSlow;
      break;
    }
    if (ex->timed_out.load()) {
      end = Errorf("http: reading the body: %w", net::kErrDeadlineExceeded);
      break;
    }
    cs->stream.nonblocking = now;
    Result<size_t> n = internal::ReadBodySome(cs->stream, cs->buf, *ex->parser, chunk);
    cs->stream.nonblocking = false;
    if (n) {
      if (Error err = ex->sink->Write(std::span<const uint8_t>(chunk.data(), *n))) {
        end = err;
        break;
      }
      continue;
    }
    if (Is(n.error(), kEOF)) break;
    if (Is(n.error(), internal::kErrWouldBlock)) {
      if (AwaitBody(cs, ex)) return;
      now = false;  // the watcher cannot hold it: this task waits for the bytes
      continue;
    }
    end = cs->Tripped() ? kErrBodyTooSlow : n.error();
    break;
  }
  {
    std::lock_guard lk(cs->mu);
    if (cs->deferred != ex) return;  // Close took it over, and tells the sink
    cs->deferred = nullptr;
  }
  cs->StopMeter();
  ex->sink->Done(*ex->w, end);
  ex->sink = nullptr;
  Then next = EndExchange(cs, ex);
  if (next == Then::kNext) return ServeConn(cs, ex->served + 1, false);
  if (next == Then::kClose) CloseConn(cs, ex->linger);
}

bool Server::AwaitBody(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex) {
  // The read-ahead's buffer is given back while the body waits for its next bytes.
  if (cs->buf.size() == 0) cs->buf.shrink_to_fit();
  if (!ParkFor(cs, false, cs->whole_by, [cs, ex](Server& self, net::ConnWatcher::Event ev) {
        if (ev == net::ConnWatcher::Event::kTimeout) ex->timed_out.store(true);
        // Whatever came (bytes, the end, a failure), the pump reads it and tells the sink.
        auto again = self.shared_from_this();
        self.RunFor(cs, "http body", [again, cs, ex] { again->PumpBody(cs, ex); });
      })) {
    return false;
  }
  // The floor's window may have ended while this parked, when its look found nothing parked:
  // this task goes on and ends the body.
  if (cs->Tripped()) {
    std::shared_ptr<net::ConnWatcher::Watch> mine;
    {
      std::lock_guard lk(cs->mu);
      mine = std::exchange(cs->parked, nullptr);
    }
    if (mine != nullptr) {
      mine->Cancel();
      return false;
    }
  }
  return true;
}

void Server::CloseConn(const std::shared_ptr<ConnState>& cs, bool linger) {
  cs->StopWatch();
  if (linger && !ShuttingDown()) {
    // The client may still be sending a body nobody reads: closing with its bytes unread would
    // reset the connection, which can destroy the answer before the client has read it. So the
    // answer ends with our side shut, and what still comes is read and dropped for a moment.
    {
      std::lock_guard lk(cs->mu);
      cs->idle = true;
    }
    cs->lingering = true;
    cs->linger_left = kMaxDrain;
    cs->wait_by = After(kLinger);
    (void)cs->conn->CloseWrite();
    if (Await(cs, 0)) return;
  }
  End(cs);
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

std::string EventText(std::string_view name, std::string_view data) {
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
  return out;
}

Error EventWriter::Send(std::string_view name, std::string_view data) {
  if (Error err = w_.Write(EventText(name, data))) return err;
  return w_.Flush();
}

}  // namespace vantrel::base::http
