// The server half of the loopback web API: token, listener, guard and the status route (the event
// streams and the publish task are in events.cc).
#include <string.h>

#include <algorithm>

#include "base/format.h"
#include "base/http/header.h"
#include "base/http/message.h"
#include "base/net/conn.h"
#include "base/net/owner.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {

namespace http = base::http;

namespace {

constexpr size_t kTokenBytes = 32;
// What a log line keeps of the token: enough to tell two apart, far too little to use.
constexpr size_t kTokenShown = 6;

}  // namespace

base::Result<std::shared_ptr<Server>> Server::New(base::Logger logger,
                                                  std::function<std::string()> lang,
                                                  base::Clock& clock) {
  std::vector<uint8_t> raw(kTokenBytes);
  if (base::Error err = base::CryptoRandom(raw); err) {
    return std::unexpected(base::Errorf("local token: %w", err));
  }
  std::string token = base::text::HexEncode(std::span<const uint8_t>(raw));
  explicit_bzero(raw.data(), raw.size());
  return std::shared_ptr<Server>(
      new Server(std::move(logger), std::move(token), std::move(lang), clock));
}

Server::Server(base::Logger logger, std::string token, std::function<std::string()> lang,
               base::Clock& clock)
    : logger_(std::move(logger)), token_(std::move(token)), lang_(std::move(lang)), clock_(clock) {}

Server::~Server() {
  if (http_) (void)http_->Close();
}

std::string Server::Scrub(std::string text) const {
  const std::string shown = token_.substr(0, kTokenShown) + "…";
  for (size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at)) {
    text.replace(at, token_.size(), shown);
    at += shown.size();
  }
  return text;
}

base::Result<std::pair<std::string, std::function<void()>>> Server::Serve(const base::Context& ctx,
                                                                          int port) {
  auto listener = base::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
  if (!listener) return std::unexpected(listener.error());
  const std::string addr = (*listener)->LocalAddr().String();
  {
    std::lock_guard lk(mu_);
    addr_ = addr;
    port_ = addr.substr(addr.rfind(':') + 1);
  }

  auto mux = std::make_shared<http::ServeMux>();
  Routes(*mux);
  // Every answer, the HTTP layer's own 404 and 405 included, tells the browser to send no
  // Referer: the page's address carries the token.
  http::Handler top = [mux](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Referrer-Policy", "no-referrer");
    mux->Serve(w, r);
  };
  http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  // Every local program connects from 127.0.0.1: connections count against the user that
  // opened them, and root and the token's holders keep a share no other user can take.
  std::weak_ptr<const Server> holders = weak_from_this();
  opts.peer_uid = [](const base::net::Conn& c) { return base::net::PeerOwner(c); };
  opts.max_conns_per_uid = kMaxConnsPerUser;
  opts.trusted_uid = [holders](uint32_t uid) {
    if (uid == 0) return true;
    auto self = holders.lock();
    return self && self->HoldsToken(uid);
  };
  opts.reserved_conns = kReservedConns;
  auto server = http::Server::New(std::move(top), opts);
  http_ = server;

  std::weak_ptr<Server> weak = weak_from_this();
  StartPublishing(ctx);
  // The end of ctx closes the server; until then nothing waits for it.
  (void)base::AfterFunc(ctx, [weak, server] {
    if (auto self = weak.lock()) self->Shutdown();
    (void)server->Close();
  });
  // Accepted on a task only while clients connect.
  server->Start(*listener, [weak](base::Error err) {
    if (err && !base::Is(err, http::kErrServerClosed)) {
      if (auto self = weak.lock()) self->Log("! local api: %v", err);
    }
  });
  // The event streams are taken-over connections, which the HTTP server no longer holds.
  return std::pair<std::string, std::function<void()>>(addr, [weak, server] {
    (void)server->Close();
    if (auto self = weak.lock()) self->Shutdown();
  });
}

std::string Server::URL() const {
  std::lock_guard lk(mu_);
  return base::Sprintf("http://%s/?token=%s", addr_, token_);
}

std::string Server::LogURL() const { return Scrub(URL()); }

void Server::Changed() {
  std::lock_guard lk(publish_mu_);
  switch (publishing_) {
    case Publishing::kIdle:
      publishing_ = Publishing::kArmed;
      ArmPublishLocked();
      break;
    case Publishing::kRunning:
      publishing_ = Publishing::kRunningChanged;
      break;
    case Publishing::kArmed:
    case Publishing::kRunningChanged:
      break;  // the next pass takes it
  }
}

void Server::Attach(std::shared_ptr<const screen::Joiner> joiner) {
  std::lock_guard lk(mu_);
  joiner_ = std::move(joiner);
}

void Server::LoginHint(bool registered, std::string suggested_name, std::optional<screen::Web> web,
                       screen::Device self) {
  std::lock_guard lk(mu_);
  registered_ = registered;
  suggested_name_ = std::move(suggested_name);
  web_ = std::move(web);
  self_ = std::move(self);
}

void Server::Writable(std::shared_ptr<Cloud> cloud, std::shared_ptr<Invalidator> directory,
                      std::shared_ptr<Settings> settings, std::shared_ptr<Addresses> addresses) {
  std::lock_guard lk(mu_);
  cloud_ = std::move(cloud);
  directory_ = std::move(directory);
  settings_ = std::move(settings);
  addresses_ = std::move(addresses);
}

void Server::SetLogPath(std::string path) {
  std::lock_guard lk(mu_);
  log_path_ = std::move(path);
}

// --- Guard --------------------------------------------------------------------------------------

namespace {

// The ways this API's own address is written, "http://" left out: by address and by name, with
// the port (left out by browsers when it is HTTP's own).
std::vector<std::string> OwnAuthorities(const std::string& port) {
  std::vector<std::string> out;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    out.push_back(std::string(host) + ":" + port);
    if (port == "80") out.push_back(host);
  }
  return out;
}

}  // namespace

// The Host names this API's own address, so that a page of another site whose name was made to
// point at 127.0.0.1 (DNS rebinding) reaches nothing.
bool Server::HostOK(const http::Request& r) const {
  std::string port;
  {
    std::lock_guard lk(mu_);
    port = port_;
  }
  for (const std::string& own : OwnAuthorities(port)) {
    if (base::text::EqualFold(r.host, own)) return true;
  }
  return false;
}

// A page may call only when it was served from this API's own origin: scheme, host and port, as a
// browser writes an origin.
bool Server::OriginOK(const http::Request& r) const {
  if (!r.header.Has("Origin")) return true;
  const std::string origin = r.header.Get("Origin");
  std::string port;
  {
    std::lock_guard lk(mu_);
    port = port_;
  }
  for (const std::string& own : OwnAuthorities(port)) {
    if (origin == "http://" + own) return true;
  }
  return false;
}

bool Server::Authorised(const http::Request& r) const {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string first = r.header.Get("Authorization");
  std::string_view value = first;
  if (!value.starts_with(kBearer)) return false;
  std::string_view given = base::text::TrimSpace(value.substr(kBearer.size()));
  if (given.size() != token_.size()) return false;
  // Every byte is compared, so the time taken says nothing about where a guess went wrong.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token_[i]);
  }
  return diff == 0;
}

bool Server::HoldsToken(uint32_t uid) const {
  std::lock_guard lk(holders_mu_);
  return holders_.contains(uid);
}

http::Handler Server::Guard(http::Handler handler) const {
  std::weak_ptr<const Server> weak = weak_from_this();
  return [weak, handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    auto self = weak.lock();
    if (!self) return http::WriteError(w, "unavailable", 503);
    if (!self->HostOK(r)) return http::WriteError(w, "bad host", 403);
    if (!self->OriginOK(r)) return http::WriteError(w, "bad origin", 403);
    if (!self->Authorised(r)) return http::WriteError(w, "unauthorised", 401);
    if (r.peer_uid) {
      std::lock_guard lk(self->holders_mu_);
      self->holders_.insert(*r.peer_uid);
    }
    handler(w, r);
  };
}

void Server::Routes(http::ServeMux& mux) {
  std::weak_ptr<Server> weak = weak_from_this();
  auto bind = [&](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    return Guard([weak, fn](http::ResponseWriter& w, http::Request& r) {
      if (auto self = weak.lock()) ((*self).*fn)(w, r);
    });
  };
  mux.Handle("GET /v1/state", bind(&Server::HandleState));
  mux.Handle("GET /v1/events", bind(&Server::HandleEvents));
  mux.Handle("POST /v1/login", bind(&Server::HandleLogin));
  mux.Handle("POST /v1/login/google", bind(&Server::HandleGoogle));
  mux.Handle("GET /v1/log", bind(&Server::HandleLog));
  mux.Handle("GET /v1/diag/rings", bind(&Server::HandleRings));
  mux.Handle("GET /v1/diag/records", bind(&Server::HandleRecords));
  mux.Handle("POST /v1/diag/probe", bind(&Server::HandleProbe));
  mux.Handle("PATCH /v1/devices/{id}", bind(&Server::HandleRename));
  mux.Handle("DELETE /v1/devices/{id}", bind(&Server::HandleDelete));
  mux.Handle("POST /v1/devices/{id}/tunnel", bind(&Server::HandleTunnel));
  mux.Handle("GET /v1/settings", bind(&Server::HandleGetSettings));
  mux.Handle("PATCH /v1/settings", bind(&Server::HandlePatchSettings));
  mux.Handle("POST /v1/addresses", bind(&Server::HandleAddresses));
}

// --- The model ----------------------------------------------------------------------------------

std::optional<screen::Model> Server::Snapshot(const base::Context& ctx) const {
  std::shared_ptr<const screen::Joiner> joiner;
  bool registered;
  std::string suggested;
  screen::Device self;
  std::optional<screen::Web> web;
  {
    std::lock_guard lk(mu_);
    joiner = joiner_;
    registered = registered_;
    suggested = suggested_name_;
    self = self_;
    web = web_;
  }
  if (joiner) {
    auto m = joiner->Snapshot(ctx);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  const std::string lang = lang_ ? lang_() : "en";
  screen::Model m = screen::LoggedOut(registered, suggested, lang, self);
  m.web = std::move(web);
  return m;
}

base::Result<std::string> Server::StateBlob(const screen::Model& m) const {
  std::shared_ptr<Settings> settings = Attached(settings_);
  if (!settings) return screen::Marshal(m);
  const SettingsState v = settings->View();
  base::json::Writer w;
  w.BeginObject();
  screen::WriteModelMembers(w, m);
  w.Key("exit").BeginObject();
  w.String("exit_device", v.exit_device)
      .Bool("exit_on", v.exit_on)
      .Bool("exit_suspended", v.exit_suspended)
      .Bool("exit_lost", v.exit_lost)
      .OmitEmptyString("exit_pending", v.exit_pending);
  w.EndObject().EndObject();
  return w.Finish();
}

void Server::HandleState(http::ResponseWriter& w, http::Request& r) {
  auto m = Snapshot(r.ctx);
  if (!m) return http::WriteError(w, "directory unavailable", 503);
  auto body = screen::Marshal(*m);
  if (!body) {
    Log("! local api: write state: %v", body.error());
    return http::WriteError(w, "internal error", 500);
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (base::Error err = w.Write(*body + "\n"); err) Log("! local api: write state: %v", err);
}

}  // namespace vantrel::localapi
