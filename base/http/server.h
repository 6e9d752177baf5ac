// The HTTP/1.1 server: keep-alive, header, read and write time limits, bounds on connections in
// all and per source address, a router with 404/405 answers, and connection take-over for routes
// that stop speaking HTTP.
//
// A connection over a socket (TLS over a socket included) costs no thread while it waits: the
// process's connection watcher holds it until its next request has come, runs a TLS handshake as
// the client's bytes arrive, and reads the request ahead of the handler (its head, and its body up
// to ServerOptions::body_read_ahead), so a slow or silent client holds a descriptor and its
// buffered bytes, nothing more. Only then does a task run the handler, which reads the body from
// the buffer; a longer body streams on from the socket on that task, or, handed to a BodySink
// (ReceiveBody), is read as it arrives with the connection back in the watcher between bursts.
// An answer the client is slow to take waits in the watcher too, within a bound per connection,
// once its handler has returned. Connections of other kinds (pipes, wrappers that need a task) are
// read and written on their task; the bounds on connections bound those tasks too.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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
// What a BodySink hears when the body came slower than its floor.
VANTREL_SENTINEL(kErrBodyTooSlow, "http: the request body came too slowly");

class ResponseWriter;

// The slowest a request body may come (ServerOptions::body_floor): at least `bytes` in every
// `window`. Zero bytes: no floor.
struct BodyFloor {
  uint64_t bytes = 0;
  Duration window{0};
};

// Takes the rest of a request's body as it arrives, and answers once it has ended (ReceiveBody).
// Both run on a task, never on the connection watcher, and never at once.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body, in order. A failure ends the body: Done gets it.
  virtual Error Write(std::span<const uint8_t> p) = 0;
  // The body has ended: err is empty when all of it came; otherwise why it stopped short
  // (kErrBodyTooSlow below the server's floor, the client's end or failure, the request's time
  // limit, the server closing, Write's failure). Writes the answer on w.
  virtual void Done(ResponseWriter& w, const Error& err) = 0;
};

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
  // Has the rest of the request's body go to sink once the handler returns, and the answer
  // written by sink's Done: between bursts of a slow body the connection waits in the connection
  // watcher, with no task. Only before the answer has begun; the handler then returns without
  // touching the body or this writer again. False when this writer cannot (ReceiveBody then
  // reads the body at once).
  virtual bool DeferBody(std::shared_ptr<BodySink> sink) {
    (void)sink;
    return false;
  }
  // Has the rest of the answer's body come from source (a file, say), read as the client takes
  // it once the handler returns: while the client is slow the connection waits in the watcher,
  // with no task. The handler returns without writing again. False when this writer cannot
  // (SendBody then copies source at once).
  virtual bool SendFrom(std::shared_ptr<Reader> source) {
    (void)source;
    return false;
  }
};

// The rest of the answer's body from source: deferred where the writer can (SendFrom), else
// copied at once. The handler returns right after it.
void SendBody(ResponseWriter& w, std::shared_ptr<Reader> source);

// Hands the request's body to sink: deferred where the writer can (DeferBody), else read at once
// from r.body_reader, with Done run before this returns. The handler returns right after it.
void ReceiveBody(ResponseWriter& w, Request& r, std::shared_ptr<BodySink> sink);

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
  // Connections served at once (taken-over ones do not count), and at once from one IP address;
  // zero for no bound (a local socket's connections have no address). Past the first bound a new
  // connection is answered 503 "too many connections", past the second 429 "too many
  // connections from this address", and closed. A new connection is also refused with 503 when
  // the process would have less than a sixteenth of its descriptor limit left (16 to 1024), so
  // that serving never takes the descriptors the rest of the process needs.
  size_t max_conns = 4096;
  size_t max_conns_per_addr = 0;
  // The user that opened a connection (SO_PEERCRED on a local socket; on loopback TCP the owner
  // of the connecting socket), for the per-user bound; nullopt when it cannot be told. Null: no
  // user bound. A user past max_conns_per_uid connections at once gets 429 "too many connections
  // from this user", so that one local user cannot take every connection from the others.
  std::function<std::optional<uint32_t>(const net::Conn&)> peer_uid;
  size_t max_conns_per_uid = 0;
  // Users the per-user bound leaves alone (the server's own front ends, say); only they may take
  // the last reserved_conns of max_conns, so that others together cannot crowd them out either.
  // Null: nobody.
  std::function<bool(uint32_t uid)> trusted_uid;
  size_t reserved_conns = 0;
  // Answer bytes a connection may hold that its client has not taken yet. An answer that fits
  // ends without its handler's task: the rest goes out from the connection watcher as the client
  // takes it (within write_timeout), and the connection reads no further request until it has.
  // A handler that writes more waits for the client to make room, as does its Flush.
  size_t unsent_limit = 256 * 1024;
  // The slowest a request's body may come once its head is in, on `clock` below; what a window
  // must bring is all that is left of the body when that is less. A slower body ends: while the
  // server reads it ahead, with 408 "request body came too slowly" and the connection closed;
  // read by a handler, with the read failing with kErrBodyTooSlow; handed to a sink, with the
  // sink hearing kErrBodyTooSlow. No floor by default.
  BodyFloor body_floor;
  // Body bytes read ahead of the handler while the connection waits in the watcher: a body
  // this long or shorter (chunk framing included) is in memory before the handler starts. A
  // client that asks for "100 Continue" with a body this long gets it from the server at once.
  size_t body_read_ahead = 64 * 1024;
  // Ages connections for Shutdown, which closes one that has sent nothing for longer than
  // kNewConnGrace as it closes idle ones, and times the body floor.
  Clock* clock = &RealClock();
};

// How long a connection that has not begun a request counts as on its way to one; past that,
// Shutdown treats it as idle.
inline constexpr Duration kNewConnGrace = std::chrono::seconds(5);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handler, ServerOptions options = {});
  ~Server();

  // Accepts connections and serves them until Shutdown or Close; then returns kErrServerClosed.
  // A shortage of descriptors, memory or buffers, or an aborted connection, makes it pause (5 ms,
  // doubling up to 1 s) and go on; other accept failures are returned as they are. A connection
  // waiting for its next (or first) request, or for the rest of it, has no task: the process's
  // connection watcher starts one when the request is in.
  Error Serve(std::shared_ptr<net::Listener> listener);
  // As Serve, but returns at once and holds no task while nobody connects: connections are
  // accepted on a task only while they come (net::ParkingAcceptor). `done` runs once, with what
  // Serve would have returned, when accepting is over.
  void Start(std::shared_ptr<net::Listener> listener, std::function<void(Error)> done = nullptr);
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
  // Starts a task serving cs, which has served `served` requests (ready: its next request is in
  // the buffer); false, with the connection closed and forgotten, when no task can start.
  bool StartConn(const std::shared_ptr<ConnState>& cs, int served, bool ready);
  // A connection just accepted: refused, or served from the watcher until its first request.
  void Admit(std::shared_ptr<net::Conn> conn);
  // The pause after a passing accept failure (5 ms, doubling up to 1 s), cut short by a stop.
  void PauseAccepting(Duration& pause);
  void ServeConn(std::shared_ptr<ConnState> cs, int served, bool ready);
  // Hands a connection that waits for bytes (of its next request, or of the one it is reading, or
  // the last ones of a lingering close) to the watcher, or, while it owes the client bytes, for
  // room to send them; false when it cannot be watched (the caller serves it on a task).
  bool Await(const std::shared_ptr<ConnState>& cs, int served, bool for_room = false);
  // Parks the connection in the watcher until it has bytes (or, for_room, room to send) or
  // `until` (zero: no limit); fn then runs on the watcher's thread with the connection the
  // caller's again, unless Shutdown or Close took it meanwhile, or it was closed (then ended
  // here). False when it cannot be watched.
  bool ParkFor(const std::shared_ptr<ConnState>& cs, bool for_room, Time until,
               std::function<void(Server& self, net::ConnWatcher::Event ev)> fn);
  // Await, first reading what a wrapper holds where the watcher cannot watch it until then; false
  // when the caller must read the connection on its task.
  bool Park(const std::shared_ptr<ConnState>& cs, int served);
  // The connection has answered `served` requests: from the watcher, waits for the next one or
  // starts its task.
  void Resume(const std::shared_ptr<ConnState>& cs, int served);
  // Where an exchange goes once its handler (or its body's sink) is done, on its task.
  enum class Then { kNext, kClose, kParked, kHijacked };
  struct Exchange;
  Then EndExchange(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex);
  // Sends the answer's rest from the watcher, then goes on (keep) or ends the connection.
  bool AwaitRoom(const std::shared_ptr<ConnState>& cs, int served, bool keep, bool linger);
  void OnRoom(const std::shared_ptr<ConnState>& cs, int served, bool keep, bool linger,
              net::ConnWatcher::Event ev);
  // Sends a deferred answer's body from its source, on a task, parking the connection while the
  // client has not taken enough of it.
  void PumpAnswer(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex);
  bool AwaitAnswerRoom(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex);
  // Reads a deferred body into its sink, on a task, parking the connection while nothing comes.
  void PumpBody(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex);
  bool AwaitBody(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<Exchange>& ex);
  // The body floor of the connection's current request: started once its head is in, checked
  // at the end of each window; a body below it is ended wherever it is being read.
  struct BodyMeter;
  void StartMeter(const std::shared_ptr<ConnState>& cs, uint64_t body_in);
  void BodyWindow(const std::shared_ptr<ConnState>& cs, const std::shared_ptr<BodyMeter>& meter);
  // A connection taken out of the watcher whose body, still being read ahead, came too slowly:
  // answered 408 and closed.
  void TooSlow(const std::shared_ptr<ConnState>& cs);
  // After a watch for the current request's bytes is stored: a floor that ran out meanwhile,
  // with nothing parked to end, is acted on now.
  void CheckTripped(const std::shared_ptr<ConnState>& cs);
  // Ends a connection after its last exchange: a lingering close or at once.
  void CloseConn(const std::shared_ptr<ConnState>& cs, bool linger);
  // On the watcher's thread, when the wait of Await ends.
  void OnWatch(const std::shared_ptr<ConnState>& cs, int served, net::ConnWatcher::Event ev);
  // Parses what came since the last look; true once the task can take the request over without
  // waiting for the client.
  bool Scan(ConnState& cs);
  // Closes a connection whose watch the caller took out, when it could end that watch first.
  void CloseParked(const std::shared_ptr<ConnState>& cs,
                   std::shared_ptr<net::ConnWatcher::Watch> parked);
  // Closes a connection that the caller owns, and forgets it.
  void End(const std::shared_ptr<ConnState>& cs);
  // Tells the sink of a body the connection was reading that it ended with the server closing.
  void EndDeferred(const std::shared_ptr<ConnState>& cs);
  // Runs fn on a task for the connection; false, with the connection ended, when none can start.
  bool RunFor(const std::shared_ptr<ConnState>& cs, std::string name, std::function<void()> fn);
  void Forget(const std::shared_ptr<ConnState>& cs);
  bool ShuttingDown() const { return shutting_down_.load(); }

  const Handler handler_;
  const ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mu_;
  std::set<std::shared_ptr<net::Listener>> listeners_;                  // guarded by mu_
  std::vector<std::shared_ptr<net::ParkingAcceptor>> acceptors_;        // guarded by mu_: Start's
  std::set<std::shared_ptr<ConnState>> conns_;                          // guarded by mu_
  std::map<std::string, size_t> per_addr_;  // guarded by mu_: connections by source address
  std::map<uint32_t, size_t> per_uid_;      // guarded by mu_: connections by user
  std::vector<std::function<void()>> on_shutdown_;                      // guarded by mu_
  std::shared_ptr<Signal> conns_changed_ = std::make_shared<Signal>();  // guarded by mu_
  Signal stopping_;  // raised by Shutdown and Close: ends a pause between accepts
};

// One server-sent event as it goes on the wire: "event: <name>\n" (none for an empty name), a
// "data: " line per line of data, and a blank line.
std::string EventText(std::string_view name, std::string_view data);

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
