// The HTTP/1.1 server: one task per connection, a header time limit, keep-alive, a router with
// 404/405 answers, and connection take-over for routes that stop speaking HTTP.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::base::http {

// What Serve returns once Shutdown or Close has run.
VANTREL_SENTINEL(kErrServerClosed, "http: Server closed");
// What Hijack returns when the answer has already begun.
VANTREL_SENTINEL(kErrHijackAfterWrite, "http: hijack after the response was started");
// What a write returns when it would go past the Content-Length the handler set.
VANTREL_SENTINEL(kErrContentLength, "http: wrote more than the declared Content-Length");
// What a write returns after the connection was taken over.
VANTREL_SENTINEL(kErrHijacked, "http: connection has been hijacked");
// What a connection wrapper's Read wraps when it judged the bytes a client sent before HTTP
// unacceptable: the server answers a bare 400 before it closes the connection.
VANTREL_SENTINEL(kErrBadRequest, "http: malformed request");

// The handler's side of one answer. The head goes out with the first Flush, once the buffered
// body outgrows a small buffer, or when the handler returns (then with a Content-Length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status with the header as it stands; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view data) = 0;
  // Sends what is buffered now (the head first, when it has not gone).
  virtual Error Flush() = 0;
  // Takes the connection over: the server stops serving it and the caller owns it, with every
  // byte that arrived after what the handler read of the request. Deadlines are cleared. Only
  // before the answer has begun.
  virtual Result<std::shared_ptr<BufferedConn>> Hijack() = 0;
  // The status sent or to be sent (200 until WriteHeader).
  virtual int status() const = 0;
  virtual bool WroteHeader() const = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// A plain-text answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status and the message followed by a newline.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Routes by method and path. Patterns are "[METHOD ]/path": a segment "{name}" matches one path
// segment and "{name...}" the rest; a pattern ending in "/" matches every path below it. A GET
// route also answers HEAD. An unmatched path answers 404; a path served for other methods 405
// "Method Not Allowed" with an Allow header. A path with empty, "." or ".." segments, and a
// subtree's root named without its final slash, answer 301 to the clean path.
class ServeMux {
 public:
  void Handle(std::string_view pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;  // "" for any
    std::vector<std::string> segments;
    bool subtree = false;  // ends in "/" or "{x...}"
    bool exact_only = false;
    Handler handler;
    int order = 0;
  };
  bool Match(const Route& route, std::string_view path,
             std::vector<std::pair<std::string, std::string>>* values) const;
  std::vector<Route> routes_;
};

struct ServerOptions {
  // Longest time from a request's first byte to the end of its head; zero for none. Once the
  // connection is taken over no deadline applies.
  Duration read_header_timeout{0};
  // Longest time to read a whole request, body included, from its first byte (from the accept
  // for a connection's first request); zero for none. It also bounds the head when
  // read_header_timeout is zero, and the wait for the next request when idle_timeout is.
  Duration read_timeout{0};
  // Longest time from the end of a request's head to the end of its answer, so that a client
  // that stops reading cannot hold the connection; zero for none.
  Duration write_timeout{0};
  // Longest wait for the next request on a kept-alive connection; zero for none.
  Duration idle_timeout{0};
  // Bounds the request head, and so also each chunk-size line and the trailer section of a
  // chunked body.
  size_t max_header_bytes = 1 << 20;
  // Ages connections for Shutdown, which closes one that has sent nothing for longer than
  // kNewConnGrace as it closes idle ones.
  Clock* clock = &RealClock();
};

// How long a connection that has not begun a request counts as on its way to one; past that,
// Shutdown treats it as idle.
inline constexpr Duration kNewConnGrace = std::chrono::seconds(5);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handler, ServerOptions options = {});
  ~Server();

  // Accepts connections and serves each on a task of its own until Shutdown or Close; then
  // returns kErrServerClosed. A shortage of descriptors, memory or buffers, or an aborted
  // connection, makes it pause (5 ms, doubling up to 1 s) and go on; other accept failures are
  // returned as they are. A connection waiting for its next (or first) request has no task: the
  // process's connection watcher starts one when the request comes.
  Error Serve(std::shared_ptr<net::Listener> listener);
  // Stops accepting, runs the shutdown hooks, closes idle connections (and those that have sent
  // nothing for kNewConnGrace, checked again as it waits) and waits for the connections in use
  // to finish (or for ctx to end: its error). Taken-over connections are the
  // handlers' own and are not waited for.
  Error Shutdown(const Context& ctx);
  // Stops accepting and closes every connection at once, ending every request's context.
  Error Close();
  // fn runs (on its own task) when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);

  // Connections currently served (taken-over ones excluded).
  size_t ConnCount() const;

  struct ConnState;  // inside the kit

 private:
  Server(Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(options) {}
  // Starts a task serving cs, which has served `served` requests (woke: the watcher saw the
  // next one coming); false, with the connection closed and forgotten, when no task can start.
  bool StartConn(const std::shared_ptr<ConnState>& cs, int served, bool woke);
  void ServeConn(std::shared_ptr<ConnState> cs, int served, bool woke);
  // Hands a connection that waits for its next request to the watcher; false when it cannot be
  // watched (the caller serves it on a task).
  bool Park(const std::shared_ptr<ConnState>& cs, int served);
  // Closes a connection whose watch the caller took out, when it could end that watch first.
  void CloseParked(const std::shared_ptr<ConnState>& cs,
                   std::shared_ptr<net::ConnWatcher::Watch> parked);
  void Forget(const std::shared_ptr<ConnState>& cs);
  bool ShuttingDown() const { return shutting_down_.load(); }

  const Handler handler_;
  const ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mu_;
  std::set<std::shared_ptr<net::Listener>> listeners_;                  // guarded by mu_
  std::set<std::shared_ptr<ConnState>> conns_;                          // guarded by mu_
  std::vector<std::function<void()>> on_shutdown_;                      // guarded by mu_
  std::shared_ptr<Signal> conns_changed_ = std::make_shared<Signal>();  // guarded by mu_
  Signal stopping_;  // raised by Shutdown and Close: ends a pause between accepts
};

// Server-sent events over an answer: Start sends the head (text/event-stream, no-store,
// keep-alive) and flushes; each Send writes one event and flushes it.
class EventWriter {
 public:
  explicit EventWriter(ResponseWriter& w) : w_(w) {}
  Error Start();
  // "event: <name>\ndata: <line>\n...\n\n"; a multi-line data gives one data line per line. An
  // empty name sends no event line.
  Error Send(std::string_view name, std::string_view data);

 private:
  ResponseWriter& w_;
};

}  // namespace vantrel::base::http
