// The device's one WebSocket to the control server's signaling endpoint: opened with the bearer
// token and a greeting signed by the device key, then carrying envelopes as JSON text messages
// both ways. A dial that fails says where it stuck: the trace times the name lookup, each TCP
// connect, the TLS handshake and the upgrade, and the error names each stage with its time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/websocket.h"
#include "base/time.h"
#include "internal/protocol/protocol.h"

namespace vantrel::client {

// The longest write of one message.
inline constexpr base::Duration sendPatience = std::chrono::seconds(10);
// The largest message read; a longer one closes the socket with 1009.
inline constexpr size_t kMaxSignalMessage = 32768;

// The signaling address of a base URL: "https://" becomes "wss://", "http://" becomes "ws://"
// (exact, lower-case prefixes; anything else is kept), then "/v1/signal" is appended.
std::string signalURL(std::string_view base_url);

// A duration as the dial trace writes it: 1 s or more rounded to 10 ms, less to 1 ms (halves
// away from zero), in the duration text form.
std::string took(base::Duration d);

// One open signaling socket. Send, Ping, Close and CloseNow may be called from any task, also
// while one task reads; whole messages go out one after another.
class Signal {
 public:
  Signal(std::shared_ptr<base::http::WebSocket> conn, std::string device_id, base::Clock& clock)
      : conn_(std::move(conn)), device_id_(std::move(device_id)), clock_(clock) {}

  // Stamps sent_at on offers, answers and candidates that lack it, then writes the envelope as
  // one text message within sendPatience. A write once begun is not cut short by the caller's
  // context; a context already done writes nothing.
  base::Error Send(const base::Context& ctx, protocol::Envelope e);
  // One whole message (text or binary), decoded.
  base::Result<protocol::Envelope> Receive(const base::Context& ctx);
  // A ping, and the wait for its pong within ctx (a reader must be running).
  base::Error Ping(const base::Context& ctx);
  // The closing handshake with 1000 and no reason.
  base::Error Close();
  // Drops the connection without a closing handshake.
  base::Error CloseNow();

  const std::string& device_id() const { return device_id_; }

 private:
  const std::shared_ptr<base::http::WebSocket> conn_;
  const std::string device_id_;
  base::Clock& clock_;
};

// The timings of one dial; a stage without a time has not happened. The hooks may run on
// several tasks at once.
class dialTrace : public std::enable_shared_from_this<dialTrace> {
 public:
  // The hooks that record the stages on the dial's connection events, timed by clock.
  std::shared_ptr<base::http::ClientTrace> with(base::Clock& clock);
  // The stages so far, joined by " · ", or "no stage started".
  std::string where(base::Time now) const;

  // Each records one stage at `at`.
  void NameStart(base::Time at);
  void NameDone(base::Time at, const std::vector<std::string>& names, const base::Error& err);
  void ConnectStart(base::Time at, std::string_view addr);
  // Completes the first unfinished try to addr.
  void ConnectDone(base::Time at, std::string_view addr, const base::Error& err);
  void TLSStart(base::Time at);
  void TLSDone(base::Time at, const base::Error& err);
  void GotConn(base::Time at);

 private:
  using When = std::optional<base::Time>;
  struct tcpTry {
    std::string addr;
    base::Time start;
    When done;
    base::Error err;
  };

  mutable std::mutex mu_;
  When name_start_, name_done_;  // guarded by mu_, as every field below
  std::vector<std::string> names_;
  base::Error name_err_;
  std::vector<tcpTry> tcp_;
  When tls_start_, tls_done_;
  base::Error tls_err_;
  When got_conn_;
};

}  // namespace vantrel::client
