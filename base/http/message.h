// HTTP requests and responses as the client and the server hand them around, and the connection
// wrapper that keeps bytes read ahead of a message head when a connection changes hands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/io.h"
#include "base/net/conn.h"

namespace vantrel::base::http {

// What the client calls at each stage of opening a connection, so that a caller can time where a
// dial stuck. Every member is optional; hooks may run on several threads at once.
struct ClientTrace {
  std::function<void(std::string_view host)> dns_start;
  std::function<void(const std::vector<std::string>& addrs, const Error& err)> dns_done;
  std::function<void(std::string_view network, std::string_view addr)> connect_start;
  std::function<void(std::string_view network, std::string_view addr, const Error& err)>
      connect_done;
  std::function<void()> tls_handshake_start;
  std::function<void(const Error& err)> tls_handshake_done;
  std::function<void(bool reused)> got_conn;
  std::function<void()> got_first_response_byte;
};

// A request. The client sends `body` (or streams `body_reader`); the server fills `body_reader`
// with the request body as it arrives.
struct Request {
  std::string method = "GET";
  // Client: the absolute URL. Server: the request target with host and scheme empty.
  URL url;
  Header header;
  // The Host header's value (server), or an override of the URL's host (client).
  std::string host;
  std::string proto = "HTTP/1.1";

  std::string body;
  std::shared_ptr<Reader> body_reader;
  // Bytes in body_reader, or -1 when unknown (the client then sends the body chunked). The server
  // sets it from Content-Length (-1 for chunked bodies).
  int64_t content_length = -1;

  // Client: bounds the whole exchange, the reading of the response body included. Server: ends
  // when the client goes away, the handler returns or the server closes.
  Context ctx;
  // Client only: dial and first-byte hooks of this request.
  std::shared_ptr<ClientTrace> trace;

  // Server only.
  net::Addr remote_addr;
  // The credentials of the process that connected, on AF_UNIX connections; nullopt otherwise.
  std::optional<net::PeerCred> peer;
  // The user the connection counts against (ServerOptions::peer_uid), when the server was told.
  std::optional<uint32_t> peer_uid;
  // The connection the request came in on, as the listener accepted it: for facts a wrapper
  // around it keeps (peer credentials, what it read ahead of HTTP). Never read or written.
  std::shared_ptr<net::Conn> conn;
  std::vector<std::pair<std::string, std::string>> path_values;
  // The value a route pattern's "{name}" segment matched, or "".
  std::string PathValue(std::string_view name) const;
  bool Close() const;  // the client asked for the connection to close after this exchange
};

// A response body as the client reads it: Read gives kEOF at its end. Closing it early gives
// the connection up instead of returning it to the pool.
class Body : public Reader, public Closer {};

struct Response {
  int status = 0;
  std::string reason;  // "Not Found"
  std::string proto = "HTTP/1.1";
  Header header;
  int64_t content_length = -1;  // -1 when the response did not say
  std::shared_ptr<Body> body;   // never null for responses the client returns

  // "404 Not Found".
  std::string Status() const;
};

// Reads all of a response body up to `limit` bytes (more is an error) and closes it.
Result<std::string> ReadBody(Response& resp, size_t limit = SIZE_MAX);

// A connection whose first reads return bytes already taken off the wire (read ahead of a message
// head); everything else goes to the connection underneath.
class BufferedConn final : public net::Conn {
 public:
  BufferedConn(std::shared_ptr<net::Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<net::PeerCred> PeerCredentials() const override { return conn_->PeerCredentials(); }
  // The buffered bytes first, then the connection's own.
  std::optional<Result<size_t>> ReadNow(std::span<uint8_t> p) override;
  std::optional<Result<size_t>> WriteNow(std::span<const uint8_t> p) override {
    return conn_->WriteNow(p);
  }
  using net::Conn::WriteNow;
  size_t Owed() const override { return conn_->Owed(); }
  // The connection underneath once the buffer is empty.
  std::shared_ptr<net::Conn> WatchVia() const override;
  std::shared_ptr<net::Conn> WritableVia() const override { return conn_; }

  // The bytes still waiting to be read from the buffer.
  size_t Buffered() const;
  // Puts bytes back in front of the buffer (read ahead past a message that ended).
  void Unread(std::string_view bytes);
  const std::shared_ptr<net::Conn>& Underlying() const { return conn_; }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override;
  Error DoWrite(std::span<const uint8_t> p) override { return conn_->Write(p); }

 private:
  // Copies buffered bytes (some are left) into p; holds mu_.
  size_t TakeBufferedLocked(std::span<uint8_t> p);

  std::shared_ptr<net::Conn> conn_;
  mutable std::mutex mu_;
  std::string buffered_;  // guarded by mu_
  size_t pos_ = 0;        // guarded by mu_
};

// A response read straight off a connection: the head, a body framed by that head, and the
// connection with any bytes that arrived after the head. After a 200 to a connection take-over,
// the caller reads the raw stream from `conn`, not from the body.
struct RawResponse {
  Response response;
  std::shared_ptr<BufferedConn> conn;
};
// Reads one response head from conn (`method` is the request's: a HEAD answer has no body).
Result<RawResponse> ReadResponse(std::shared_ptr<net::Conn> conn, std::string_view method = "GET",
                                 size_t max_header_bytes = 1 << 20);
// The head of a request read by ReadRequest was longer than its limit.
VANTREL_SENTINEL(kErrHeaderTooLarge, "http: request header too large");

// A request read straight off a connection by a program that handles one request itself (a
// proxy): the head, a body framed by that head, and the connection with any bytes that arrived
// after the head. Unlike the server's requests, `request.url` keeps the target as written: an
// absolute-form target keeps its scheme and host, and a CONNECT target is the authority alone in
// `url.host`. `request.host` is the target's authority when it names one, else the Host header.
struct RawRequest {
  Request request;
  std::string target;  // the request target exactly as on the request line
  std::shared_ptr<BufferedConn> conn;
};
// Reads one request head from conn. A connection that ends before any byte of a request gives
// kEOF. A target that is neither a path, "*", absolute nor (for CONNECT) an authority is an error.
Result<RawRequest> ReadRequest(std::shared_ptr<net::Conn> conn, size_t max_header_bytes = 1 << 20);
// Writes a request (head and body) to w as HTTP/1.1; the Host header comes from req.host or the
// URL.
Error WriteRequest(Writer& w, const Request& req);

}  // namespace vantrel::base::http
