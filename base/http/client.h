// The HTTP/1.1 client: a transport that dials (or takes a caller's dial function), keeps idle
// connections per host for reuse and reports each dial stage, and a client over a swappable
// transport with a total time limit per exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::base::http {

// A transport failure, as Go's url.Error: `Get "http://h/p": cause`. Unwraps to the cause.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string TypeName() const override { return "*url.Error"; }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, url_;
  Error err_;
};

// Makes a TLS client connection over an open one, verifying `server_name`.
using TLSFunc = std::function<Result<std::shared_ptr<net::Conn>>(
    const Context& ctx, std::shared_ptr<net::Conn> raw, const std::string& server_name)>;

struct TransportOptions {
  // Opens connections; empty means the transport looks the name up itself and dials TCP.
  net::DialFunc dial;
  // Wraps connections to https:// and wss:// addresses; empty means a TLS client that verifies
  // the chain (against tls_ca_file when given, else the system's roots) and the host name.
  TLSFunc tls;
  std::string tls_ca_file;
  // Idle connections kept per host; 0 keeps none (every exchange dials).
  size_t max_idle_per_host = 2;
  // An idle connection older than this is not reused; zero keeps them without limit.
  Duration idle_timeout = std::chrono::seconds(90);
  size_t max_response_header_bytes = 1 << 20;
  // Longest TLS handshake; zero for none.
  Duration tls_handshake_timeout = std::chrono::seconds(10);
};

// One pool of connections. An exchange keeps the transport it started on, so a transport can be
// dropped while its exchanges run on to their end.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(TransportOptions options = {});
  ~Transport();

  // Sends one request and reads the response head. A reused connection that turns out dead
  // before answering is replaced by a fresh one when the body can be sent again.
  Result<Response> RoundTrip(Request& req);
  // Opens a new connection to the URL's host (TLS for https/wss), outside the pool, with the
  // request's trace hooks.
  Result<std::shared_ptr<net::Conn>> DialConn(const Context& ctx, const URL& url,
                                              const ClientTrace* trace);
  void CloseIdleConnections();
  // Closes the idle connections and keeps none from then on: an exchange still running, or one
  // made later, has its connection closed at its end instead of pooled, so that no idle
  // connection (and no watch of one) outlives an owner that closed the transport as it ended.
  void Close();
  // Idle connections kept, not counting those the server has closed meanwhile.
  size_t IdleCount() const;
  const TransportOptions& options() const { return options_; }

  struct PooledConn;  // inside the kit

 private:
  explicit Transport(TransportOptions options) : options_(std::move(options)) {}
  friend class PooledBody;
  void PutIdle(std::shared_ptr<PooledConn> pc);
  std::shared_ptr<PooledConn> TakeIdle(const std::string& key);

  const TransportOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> idle_;  // guarded by mu_
  bool closed_ = false;                                                   // guarded by mu_
};

struct ClientOptions {
  TransportOptions transport;
  // Total limit of one exchange, from dialling to the last body byte; zero for none.
  Duration timeout{0};
  // Redirects followed per request; 0 returns 3xx answers as they are.
  int max_redirects = 0;
  // Response bodies longer than this fail while being read; zero for no limit.
  uint64_t max_response_body = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request. Any status is a response; failures to reach the server or read its answer
  // head are a URLError around the cause (the context's error when it ended first).
  Result<Response> Do(Request req);
  // Convenience: GET the URL.
  Result<Response> Get(const Context& ctx, std::string_view url);

  // Replaces the transport with a fresh one and closes the idle connections of the old one;
  // exchanges already running keep the old transport until they end.
  void DropPooledConnections();
  void CloseIdleConnections();
  // Transport::Close on the transport, and on every one that DropPooledConnections puts in its
  // place later.
  void Close();
  std::shared_ptr<Transport> transport() const { return transport_.load(); }
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  AtomicSharedPtr<Transport> transport_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::base::http
