// WebSocket connections (RFC 6455) for both ends: the client's upgrade over the HTTP client's
// dialling, the server's upgrade inside a handler, whole-message reads with a size limit, pings,
// and close codes with their reasons.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace vantrel::base::http {

enum class MessageType { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// A connection ended by a close frame: the peer's (or, for a message over the read limit, our
// own 1009). Reads after the close keep returning it.
class CloseError : public ErrorNode {
 public:
  CloseError(int code, std::string reason, bool local)
      : code_(code), reason_(std::move(reason)), local_(local) {}
  std::string Text() const override;
  std::string TypeName() const override { return "websocket.CloseError"; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool local() const { return local_; }

 private:
  int code_;
  std::string reason_;
  bool local_;
};

// The close code in err's chain, or -1 when it holds none.
int CloseStatus(const Error& err);

// A refused upgrade: the server answered with `status` instead of 101.
class HandshakeError : public ErrorNode {
 public:
  HandshakeError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::string Text() const override;
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

VANTREL_SENTINEL(kErrCloseSent, "websocket: close sent");

// One WebSocket connection. One task reads at a time; writes, pings and closes may come from any
// task at once and go out whole, one after another. Ping needs a reader running to see its pong.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  enum class Role { kClient, kServer };
  WebSocket(std::shared_ptr<net::Conn> conn, Role role, size_t read_limit);
  ~WebSocket();

  // Reads one whole message (text and binary alike), answering pings on the way. A message over
  // the read limit closes the connection with 1009 and fails. When ctx ends the connection is
  // dropped and the context's error returned.
  Result<Message> Read(const Context& ctx);
  // Writes one message as one frame. When ctx ends during the write the connection is dropped.
  Error Write(const Context& ctx, MessageType type, std::string_view data);
  // Sends a ping and waits for its pong (which the reading task receives).
  Error Ping(const Context& ctx);
  // The closing handshake: sends the close frame, waits up to 5 s for the peer's, then closes.
  Error Close(int code, std::string_view reason);
  // Drops the connection without a closing handshake.
  Error CloseNow();

  void SetReadLimit(size_t bytes);
  // Called on the reading task for each ping (after the pong went out) and each pong.
  void SetPingHandler(std::function<void(std::string_view payload)> fn);
  void SetPongHandler(std::function<void(std::string_view payload)> fn);

  net::Addr RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  Error WriteFrame(int opcode, std::string_view payload);        // takes write_mu_
  Error WriteFrameLocked(int opcode, std::string_view payload);  // under write_mu_
  Error ReadExact(uint8_t* out, size_t n);                       // under read_mu_
  Result<Message> ReadLocked();                                  // under read_mu_
  Error Fail(int code, std::string reason);                      // closes with code

  const std::shared_ptr<net::Conn> conn_;
  const Role role_;

  std::mutex read_mu_;  // one reader; lock order: read_mu_ before write_mu_ before mu_
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;

  std::mutex write_mu_;  // one frame at a time

  mutable std::mutex mu_;
  size_t read_limit_;                                        // guarded by mu_
  bool close_sent_ = false;                                  // guarded by mu_
  bool reading_ = false;                                     // guarded by mu_
  Error read_err_;                                           // guarded by mu_
  std::map<std::string, std::shared_ptr<Signal>> pings_;     // guarded by mu_
  std::function<void(std::string_view)> on_ping_, on_pong_;  // guarded by mu_
  // Raised once reading has ended: the peer's close frame, a failure or a dropped connection.
  std::shared_ptr<Signal> read_done_ = std::make_shared<Signal>();
};

struct DialOptions {
  // Extra request headers for the upgrade ("Authorization": "Bearer ...").
  Header header;
  // Where connections come from (dial function, TLS, pool settings); none makes a plain one.
  std::shared_ptr<Transport> transport;
  std::shared_ptr<ClientTrace> trace;
  size_t read_limit = 32768;
};

// Opens a WebSocket to a ws:// or wss:// URL. A refusal is a HandshakeError with the status and
// at most 4096 bytes of the answer's body.
Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        const DialOptions& options = {});

struct AcceptOptions {
  size_t read_limit = 32768;
};

// Upgrades the request inside a handler: answers 101 and takes the connection over. A request
// that is no WebSocket upgrade is answered 400 (426 for another protocol version).
Result<std::shared_ptr<WebSocket>> Accept(ResponseWriter& w, Request& r,
                                          const AcceptOptions& options = {});

}  // namespace vantrel::base::http
