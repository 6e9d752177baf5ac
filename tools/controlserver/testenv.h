// A control server on a loopback port with a virtual clock, and clients of it made with the
// project's own HTTP and WebSocket clients: shared by the server's tests and its load bench.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "tools/controlserver/server.h"

namespace vantrel::controlserver::testing {

// A device's key and self-signed certificate, as a daemon keeps them.
class Identity {
 public:
  Identity();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  const std::string& der() const { return der_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // ECDSA (DER) over the SHA-256 of message.
  std::string Sign(std::string_view message) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string der_;
  std::string fingerprint_;
};

// A JSON object of text members, in the order given.
std::string Body(std::initializer_list<std::pair<std::string, std::string>> fields);

struct Answer {
  int status = 0;
  std::string body;
  base::json::Json json;  // the body parsed, or null
};

class Env {
 public:
  // Starts a server on 127.0.0.1 with its data in a fresh temporary folder. `tune` may change
  // the configuration before the server is made; `wrap`, when given, is the listener served in
  // place of the loopback one it is handed (clients that show other addresses, say).
  explicit Env(std::function<void(ServerConfig&)> tune = nullptr, bool virtual_clock = true,
               std::function<std::shared_ptr<base::net::Listener>(
                   std::shared_ptr<base::net::Listener>)> wrap = nullptr);
  ~Env();

  const std::string& url() const { return url_; }
  std::string host() const;
  base::Clock& clock() { return virtual_ ? static_cast<base::Clock&>(*vclock_) : base::RealClock(); }
  base::VirtualClock& vclock() { return *vclock_; }
  ControlServer& server() { return *server_; }
  const std::string& dir() const { return dir_; }

  Answer Call(std::string_view method, std::string_view path, std::string_view token = "",
              std::string_view body = "");
  // The same from another loopback address (127.0.0.0/8), on a connection of its own.
  Answer CallFrom(const std::string& source, std::string_view method, std::string_view path,
                  std::string_view token = "", std::string_view body = "");
  // Signs up and logs in; the token.
  std::string NewAccount(const std::string& email, const std::string& password = "password1");
  std::string Register(const std::string& token, const std::string& name, const Identity& id);

  // A signaling socket greeted with a signed hello, or the failure.
  base::Result<std::shared_ptr<base::http::WebSocket>> Dial(const std::string& token);
  base::Result<std::shared_ptr<base::http::WebSocket>> Connect(const std::string& token,
                                                               const std::string& device_id,
                                                               const Identity& id);
  std::string Hello(const std::string& token, const std::string& device_id, const Identity& id,
                    int64_t at_unix);

 private:
  Answer Call(base::http::Client& client, std::string_view method, std::string_view path,
              std::string_view token, std::string_view body);

  std::string dir_;
  std::unique_ptr<base::VirtualClock> vclock_;
  bool virtual_;
  std::shared_ptr<ControlServer> server_;
  std::shared_ptr<base::http::Server> http_;
  std::shared_ptr<base::net::Listener> listener_;
  base::TaskHandle serving_;
  std::string url_;
  base::http::Client client_;
};

// A connection to addr from the loopback address `source`.
base::Result<std::shared_ptr<base::net::Conn>> DialFrom(const std::string& source,
                                                        const std::string& addr);

// The next message of a socket as JSON, within a real-time limit.
base::Result<base::json::Json> Next(base::http::WebSocket& ws,
                                    base::Duration limit = std::chrono::seconds(20));
// Reads messages until one of `kind` arrives; others are skipped.
base::Result<base::json::Json> NextOf(base::http::WebSocket& ws, std::string_view kind,
                                      base::Duration limit = std::chrono::seconds(20));
base::Error SendText(base::http::WebSocket& ws, std::string_view text);

}  // namespace vantrel::controlserver::testing
