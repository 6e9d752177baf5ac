// The development control server: the REST routes under /v1/, the signaling socket at
// /v1/signal, the development stand-in for Google sign-in, join-link and account pages, and the
// release downloads, all as one HTTP handler over the storage and the signaling hub.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/server.h"
#include "base/logger.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/hub.h"
#include "tools/controlserver/passwords.h"
#include "tools/controlserver/store.h"

namespace vantrel::controlserver {

// The longest request body a route reads.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

struct ServerConfig {
  // Folder of the database (created 0700 when missing).
  std::string data_dir;
  // The server's own address as devices reach it ("https://ctl.example"), for join links and the
  // console address; empty takes it from each request's Host header.
  std::string public_url;
  bool tls = false;
  // Whether new people may create accounts (the sign-up page and Google sign-in).
  bool signup_open = false;
  int password_cost = kDefaultPasswordCost;
  // Password derivations that run at once (the rest wait in bounded queues).
  int password_threads = 2;
  // Sign-ups from one address within 15 minutes before each further one waits longer.
  int free_signups_per_address = 20;
  // Devices one account (person or organisation) may hold.
  size_t max_devices_per_account = 256;
  // TURN credentials: the shared secret configured in the TURN server and its URIs; without
  // both, the credential route answers 503.
  std::string turn_secret;
  std::vector<std::string> turn_uris;
  base::Duration turn_ttl = std::chrono::hours(24);
  // The development stand-in for Google sign-in: the e-mail address every sign-in gets; empty
  // leaves Google sign-in off.
  std::string google_email;
  // Google sign-in flows kept until their exchange; past this the oldest is dropped.
  size_t max_google_flows = 1024;
  // Release notices: the Ed25519 signing key, the manifest to sign and announce, and the folder
  // the files are downloaded from.
  std::string release_key;
  std::string release_manifest;
  std::string release_dir;
  HubOptions hub;
};

// How the program serves HTTP: time limits, bounds on connections and the body read-ahead.
base::http::ServerOptions HTTPServerOptions();

class ControlServer {
 public:
  static Result<std::shared_ptr<ControlServer>> New(ServerConfig config, base::Clock& clock,
                                                    base::Logger log);
  ~ControlServer();

  base::http::Handler Handler();
  // Reads the release key and manifest again and announces the manifest to every device.
  Error LoadRelease();
  // Ends every signaling socket and the hub's threads.
  void Stop();

  Hub& hub() { return *hub_; }
  Store& store() { return *store_; }
  Passwords& passwords() { return *passwords_; }
  // The release key's public half (hex), empty without a key.
  std::string ReleasePublicKey() const;

  // Google sign-in flows waiting for their exchange.
  size_t GoogleFlowCount() const;

  struct GoogleCode {
    std::string email;
    std::string challenge;
    std::string redirect_uri;
    base::Time expires;
    uint64_t seq = 0;  // the order of the starts
  };

 private:
  ControlServer(ServerConfig config, base::Clock& clock, base::Logger log)
      : config_(std::move(config)), clock_(clock), log_(std::move(log)) {}
  void Routes(base::http::ServeMux& mux);

  const ServerConfig config_;
  base::Clock& clock_;
  base::Logger log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Passwords> passwords_;
  std::shared_ptr<Hub> hub_;

  mutable std::mutex mu_;
  std::map<std::string, GoogleCode> google_codes_;  // by code digest; guarded by mu_
  uint64_t google_seq_ = 0;                        // guarded by mu_
  std::string release_key_hex_;                    // guarded by mu_
};

}  // namespace vantrel::controlserver
