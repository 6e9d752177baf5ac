#include "tools/controlserver/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/protocol/protocol.h"
#include "internal/verify/verify.h"

namespace vantrel::controlserver {

namespace http = base::http;
namespace json = base::json;
using base::Errorf;
using base::Sprintf;

namespace {

constexpr size_t kMaxBody = kMaxRequestBody;
constexpr int64_t kJoinLinkLifeMs = 24 * 3600 * 1000;
constexpr int64_t kWebTokenLifeMs = 3600 * 1000;
constexpr auto kGoogleCodeLife = std::chrono::minutes(5);
// A PKCE S256 challenge is the unpadded base64url of a SHA-256: 43 characters.
constexpr size_t kChallengeLen = 43;
// Loopback callback addresses and flow states are short; nothing longer is kept or sent back.
constexpr size_t kMaxRedirect = 512;
constexpr size_t kMaxState = 512;
// Operator files: a TURN secret, a release key and a manifest are small.
constexpr size_t kMaxManifest = 1 << 20;

// Real top-level domains that a tag may not be, so that "laptop.<tag>" never reads as a site.
const std::set<std::string_view> kTopLevelDomains = {
    "app", "arpa", "art", "biz", "blog", "cloud", "club", "com", "dev", "edu", "email", "gov",
    "info", "int", "io", "kim", "local", "mil", "mobi", "name", "net", "online", "org", "page",
    "pro", "shop", "site", "store", "tech", "top", "tv", "vip", "web", "website", "xyz", "ac",
    "ai", "at", "au", "be", "br", "ca", "cc", "ch", "cn", "co", "cz", "de", "dk", "es", "eu",
    "fi", "fr", "gg", "hk", "id", "ie", "il", "in", "it", "jp", "kr", "me", "mx", "nl", "no",
    "nz", "pl", "pt", "ru", "se", "sg", "tw", "uk", "us", "vn", "za", "internal", "localhost"};

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client gone mid-answer has nobody left to tell
}

void Refuse(http::ResponseWriter& w, int status, std::string_view message) {
  json::Writer jw;
  jw.BeginObject().String("error", message).EndObject();
  WriteJSON(w, status, jw.Finish().value_or("{}"));
}

void NoContent(http::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

void Internal(http::ResponseWriter& w, const base::Logger& log, const Error& err) {
  log.Errorf("request failed: %v", err);
  Refuse(w, 500, "the server could not do that");
}

void WriteHTML(http::ResponseWriter& w, int status, std::string_view title,
               std::string_view body_html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                            "form-action 'self'");
  w.WriteHeader(status);
  (void)w.Write(Sprintf("<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                  "content=\"width=device-width\"><title>%s</title></head><body style=\"font: 16px "
                  "sans-serif; margin: 2em; line-height: 1.6\">%s</body></html>",
                  title, body_html));
}

// The request's body as a JSON object; answers 400 and gives nullopt otherwise.
std::optional<json::Json> ReadObject(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (r.body_reader) {
    if (Error err = base::ReadAll(*r.body_reader, &body, kMaxBody)) {
      Refuse(w, 400, "the request body is too large or was cut off");
      return std::nullopt;
    }
  }
  if (base::text::TrimSpace(body).empty()) body = "{}";
  Result<json::Json> v = json::Parse(body);
  if (!v || !v->is_object()) {
    Refuse(w, 400, "the request body is not a JSON object");
    return std::nullopt;
  }
  return std::move(*v);
}

// A text member; false (after answering 400) when present with another kind.
bool GetText(http::ResponseWriter& w, const json::Json& obj, std::string_view key,
             std::string* out) {
  if (Error err = json::Get(obj, key, out)) {
    Refuse(w, 400, err.Message());
    return false;
  }
  return true;
}

// A text member that must be there and not be empty; false (after answering 400 naming it)
// otherwise.
bool Require(http::ResponseWriter& w, const json::Json& obj, std::string_view key,
             std::string* out) {
  if (!GetText(w, obj, key, out)) return false;
  if (out->empty()) {
    Refuse(w, 400, Sprintf("%s is required", key));
    return false;
  }
  return true;
}

// The caller's IP address, the key under which its sign-ups, failed sign-ins and password work
// are counted: an IPv6 caller by its /64, which a single host commonly holds whole.
std::string CallerAddress(const http::Request& r) {
  std::optional<base::net::AddrPort> a = r.remote_addr.IPPort();
  return a ? base::net::ClientKey(a->Addr()) : r.remote_addr.String();
}

// Retry-After of a refusal that lasts `wait`, in whole seconds.
void RetryAfter(http::ResponseWriter& w, base::Duration wait) {
  w.header().Set("Retry-After",
                 std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
}

bool ValidTag(std::string_view tag) {
  return protocol::TagShape(tag) && !kTopLevelDomains.count(tag);
}

bool ValidOrgName(std::string_view name) {
  if (name.empty() || !base::text::ValidUTF8(name) || base::text::RuneCount(name) > 40) return false;
  for (unsigned char c : name)
    if (c < 32 || c == 127) return false;
  return true;
}

bool ValidEmail(std::string_view email) {
  if (email.size() > 254 || !base::text::ValidUTF8(email)) return false;
  for (unsigned char c : email)
    if (c <= 32 || c == 127) return false;
  size_t at = email.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size();
}

std::string Time3339(int64_t ms) { return base::FormatRFC3339(base::FromUnixMilli(ms)); }

std::string Sha256B64URL(std::string_view s) {
  std::string hex = Digest(s);
  return base::text::Base64RawURLEncode(base::text::HexDecode(hex).value_or(""));
}

bool IsLoopbackRedirect(std::string_view uri) {
  Result<http::URL> u = http::URL::Parse(uri);
  if (!u || u->scheme != "http" || u->host.empty()) return false;
  std::string host = u->Hostname();
  if (host == "localhost") return true;
  Result<base::net::IP> ip = base::net::IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

http::ServerOptions HTTPServerOptions() {
  http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(60);
  // Long enough for a device to download a release over a slow line (it allows itself 30
  // minutes); signaling sockets are taken over and keep no deadline.
  opts.write_timeout = std::chrono::minutes(30);
  opts.idle_timeout = std::chrono::seconds(120);
  // Connections being read or kept alive (signaling sockets are counted by the hub instead).
  opts.max_conns = 16384;
  opts.max_conns_per_addr = 512;
  // The longest request body any route reads, and one byte more to tell a longer one: a client
  // sending a body slowly waits in the connection watcher for as long as it takes, holding no
  // thread.
  opts.body_read_ahead = kMaxRequestBody + 1;
  return opts;
}

// --- Construction ---------------------------------------------------------------------------

Result<std::shared_ptr<ControlServer>> ControlServer::New(ServerConfig config, base::Clock& clock,
                                                          base::Logger log) {
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return base::Fail(Errorf("create %s: %s", config.data_dir, ec.message()));
  ::chmod(config.data_dir.c_str(), 0700);
  std::string db_path = config.data_dir + "/control.db";
  Result<std::unique_ptr<Store>> store = Store::Open(db_path);
  if (!store) return base::Fail(Errorf("open the database %s: %w", db_path, store.error()));
  ::chmod(db_path.c_str(), 0600);
  std::shared_ptr<ControlServer> s(new ControlServer(std::move(config), clock, std::move(log)));
  s->store_ = std::move(*store);
  PasswordOptions po;
  po.cost = s->config_.password_cost;
  po.threads = s->config_.password_threads;
  po.free_signups_per_address = s->config_.free_signups_per_address;
  s->passwords_ = std::make_unique<Passwords>(clock, po);
  s->hub_ = std::make_shared<Hub>(*s->store_, clock, s->log_.Sub("signal"), s->config_.hub);
  if (Error err = s->hub_->Start()) return base::Fail(err);
  if (!s->config_.release_key.empty() || !s->config_.release_manifest.empty()) {
    if (Error err = s->LoadRelease()) return base::Fail(err);
  }
  return s;
}

ControlServer::~ControlServer() { Stop(); }

void ControlServer::Stop() {
  if (hub_) hub_->Stop();
}

size_t ControlServer::GoogleFlowCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return google_codes_.size();
}

std::string ControlServer::ReleasePublicKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return release_key_hex_;
}

Error ControlServer::LoadRelease() {
  if (config_.release_key.empty() || config_.release_manifest.empty()) {
    return base::NewError("release notices need both a signing key and a manifest");
  }
  Result<std::unique_ptr<ReleaseSigner>> signer = ReleaseSigner::Load(config_.release_key);
  if (!signer) return signer.error();
  // A FIFO or a device named here must not hang or exhaust the server: only a regular file of
  // a sane size is read.
  Result<std::string> manifest = base::ReadFile(config_.release_manifest, kMaxManifest);
  if (!manifest) return manifest.error();
  if (!json::Valid(*manifest)) return Errorf("%s is not JSON", config_.release_manifest);
  Result<std::string> sig = (*signer)->SignManifest(*manifest);
  if (!sig) return sig.error();
  Result<std::string> payload =
      protocol::EncodeReleaseNotice(protocol::ReleaseNotice{*manifest, *sig});
  if (!payload) return payload.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_key_hex_ = (*signer)->PublicKeyHex();
  }
  log_.Infof("announcing the release in %s, signed by key %s", config_.release_manifest,
             (*signer)->KeyID());
  hub_->SetRelease(*payload);
  return {};
}

// --- Routes ---------------------------------------------------------------------------------

http::Handler ControlServer::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  Routes(*mux);
  return [mux](http::ResponseWriter& w, http::Request& r) { mux->Serve(w, r); };
}

void ControlServer::Routes(http::ServeMux& mux) {
  Store& store = *store_;
  Hub& hub = *hub_;
  Passwords& passwords = *passwords_;
  const ServerConfig& cfg = config_;
  base::Clock& clock = clock_;
  const base::Logger& log = log_;
  auto now_ms = [&clock] { return base::UnixMilli(clock.Now()); };

  auto base_url = [&cfg](const http::Request& r) {
    if (!cfg.public_url.empty()) return std::string(base::text::TrimRight(cfg.public_url, "/"));
    return std::string(cfg.tls ? "https://" : "http://") + r.host;
  };

  struct Caller {
    Token token;
    User user;
    std::string text;
  };
  // The bearer token's holder; answers 401 and gives nullopt for a missing or dead token.
  auto authed = [&store, now_ms](http::ResponseWriter& w, http::Request& r,
                                 bool allow_web = true) -> std::optional<Caller> {
    std::string header = r.header.Get("Authorization");
    if (header.size() > 7 && header.compare(0, 7, "Bearer ") == 0) {
      std::string text = header.substr(7);
      Result<Token> t = store.LookupToken(text, now_ms());
      if (t && (allow_web || t->kind == "session")) {
        Result<User> u = store.UserByID(t->user_id);
        if (u) return Caller{*t, *u, text};
      }
    }
    Refuse(w, 401, "unauthorized");
    return std::nullopt;
  };

  // Looks at the caller's token again once the request's body is in, since a token revoked
  // while the body was on its way must act no more; answers 401 when it is gone.
  auto still_authed = [&store, now_ms](http::ResponseWriter& w, const Caller& c) {
    if (store.LookupToken(c.text, now_ms())) return true;
    Refuse(w, 401, "unauthorized");
    return false;
  };

  auto seat_of = [&store](const Caller& c) -> Result<std::optional<Seat>> {
    return store.SeatIn(c.user.id, c.token.account_id);
  };
  // The caller's seat in the token's account when it is an admin one; answers 403 otherwise.
  auto admin = [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, const Caller& c) -> std::optional<Seat> {
    Result<std::optional<Seat>> seat = seat_of(c);
    if (!seat) {
      Internal(w, log, seat.error());
      return std::nullopt;
    }
    if (!*seat || (*seat)->role != "admin") {
      Refuse(w, 403, "only an admin of the organisation can do that");
      return std::nullopt;
    }
    return **seat;
  };

  auto write_seat = [](json::Writer& jw, const Seat& s) {
    jw.BeginObject().String("account_id", s.account.id).String("member_id", s.member_id);
    jw.String("role", s.role).String("kind", s.account.kind).String("name", s.account.name);
    jw.String("tag", s.account.tag).EndObject();
  };
  auto seats_json = [&store, write_seat](const std::string& user_id) -> Result<std::string> {
    Result<std::vector<Seat>> seats = store.SeatsOf(user_id);
    if (!seats) return base::Fail(seats.error());
    json::Writer jw;
    jw.BeginArray();
    for (const Seat& s : *seats) write_seat(jw, s);
    jw.EndArray();
    return jw.Finish();
  };

  auto issue_session = [&store, now_ms](const std::string& user_id, const std::string& account_id,
                                        const std::string& label) {
    return store.IssueToken(user_id, account_id, "session", label, now_ms(), 0);
  };
  // The account a fresh sign-in works in: the person's first seat.
  auto first_seat = [&store](const std::string& user_id) -> Result<std::string> {
    Result<std::vector<Seat>> seats = store.SeatsOf(user_id);
    if (!seats) return base::Fail(seats.error());
    if (seats->empty()) return base::Fail(base::NewError("the person has no seat"));
    return seats->front().account.id;
  };
  auto notify_accounts_of = [&store, &hub](const std::string& user_id) {
    Result<std::vector<Seat>> seats = store.SeatsOf(user_id);
    if (!seats) return;
    for (const Seat& s : *seats) hub.DirectoryChanged(s.account.id);
  };

  // --- Accounts and sign-in --------------------------------------------------------------

  // The answer to a sign-up, and its status; *wait is set when the address must wait.
  auto signup = [&store, &cfg, &passwords, now_ms](std::string email, const std::string& password,
                                                   const std::string& address, int* status,
                                                   base::Duration* wait) -> std::string {
    email = std::string(base::text::TrimSpace(email));
    if (!cfg.signup_open) {
      *status = 403;
      return "signup is not open on this server";
    }
    if (!ValidEmail(email)) {
      *status = 400;
      return "that is not an email address";
    }
    if (base::text::RuneCount(password) < 8) {
      *status = 400;
      return "the password needs 8 characters or more";
    }
    if (*wait = passwords.AdmitSignUp(address); *wait > base::Duration::zero()) {
      *status = 429;
      return Sprintf("too many sign-ups from this address; try again in %s",
                     base::FormatDuration(std::chrono::ceil<std::chrono::seconds>(*wait)));
    }
    Result<std::string> hash = passwords.Hash(password, address);
    if (!hash) {
      passwords.SignUpNotTried(address);
      *status = 503;
      return hash.error().Message();
    }
    Result<User> u = store.CreateUser(email, *hash, now_ms());
    if (!u) {
      *status = base::Is(u.error(), kErrExists) ? 409 : 500;
      return *status == 409 ? "there is already an account with that email" : "the server could not create the account";
    }
    *status = 201;
    return "";
  };

  mux.Handle("POST /v1/signup", [signup](http::ResponseWriter& w, http::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    std::string email, password;
    if (!Require(w, *body, "email", &email) || !Require(w, *body, "password", &password)) return;
    int status = 0;
    base::Duration wait{0};
    std::string msg = signup(email, password, CallerAddress(r), &status, &wait);
    if (status == 429) RetryAfter(w, wait);
    if (status != 201) return Refuse(w, status, msg);
    json::Writer jw;
    jw.BeginObject().String("email", base::text::TrimSpace(email)).EndObject();
    WriteJSON(w, 201, jw.Finish().value_or("{}"));
  });

  mux.Handle("/signup/", [signup, &cfg](http::ResponseWriter& w, http::Request& r) {
    const char* form =
        "<form method=\"post\"><p><label>Email <input name=\"email\" type=\"email\" "
        "required></label></p><p><label>Password <input name=\"password\" type=\"password\" "
        "minlength=\"8\" required></label></p><p><button>Create the account</button></p></form>";
    if (r.method == "GET" || r.method == "HEAD") {
      if (!cfg.signup_open) return WriteHTML(w, 200, "Vantrel", "<p>Signup is not open on this server.</p>");
      return WriteHTML(w, 200, "Vantrel", std::string("<h1>Sign up</h1>") + form);
    }
    if (r.method != "POST") {
      w.header().Set("Allow", "GET, HEAD, POST");
      return http::WriteError(w, "Method Not Allowed", 405);
    }
    std::string body;
    if (r.body_reader && base::ReadAll(*r.body_reader, &body, kMaxBody)) {
      return WriteHTML(w, 400, "Vantrel", "<p>That form was too large.</p>");
    }
    http::Values v = http::Values::Parse(body);
    int status = 0;
    base::Duration wait{0};
    std::string msg = signup(v.Get("email"), v.Get("password"), CallerAddress(r), &status, &wait);
    if (status == 429) RetryAfter(w, wait);
    if (status != 201) {
      return WriteHTML(w, status, "Vantrel",
                       "<h1>Sign up</h1><p>" + base::text::HtmlEscape(msg) + "</p>" + form);
    }
    WriteHTML(w, 201, "Vantrel", "<p>Your account is ready. Sign in from Vantrel.</p>");
  });

  mux.Handle("GET /reset/", [](http::ResponseWriter& w, http::Request&) {
    WriteHTML(w, 200, "Vantrel",
              "<p>This server sends no email. Ask its operator to set a new password, or sign "
              "in on a device that is still signed in and change it there.</p>");
  });

  mux.Handle("POST /v1/login", [=, &store, &passwords](http::ResponseWriter& w, http::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    std::string email, password, label;
    if (!Require(w, *body, "email", &email) || !Require(w, *body, "password", &password) ||
        !GetText(w, *body, "device_label", &label)) {
      return;
    }
    email = std::string(base::text::TrimSpace(email));
    // No account has an e-mail that sign-up refuses: such a sign-in is refused before it is
    // counted, so that what the server keeps per e-mail stays small.
    if (!ValidEmail(email)) return Refuse(w, 400, "that is not an email address");
    std::string address = CallerAddress(r);
    // Counted as failed from here on, so that sign-ins sent at once get no more tries than
    // sign-ins sent one after another.
    if (base::Duration wait = passwords.AdmitSignIn(email, address);
        wait > base::Duration::zero()) {
      RetryAfter(w, wait);
      return Refuse(w, 429,
                    Sprintf("too many failed sign-ins; try again in %s",
                            base::FormatDuration(std::chrono::ceil<std::chrono::seconds>(wait))));
    }
    Result<User> u = store.UserByEmail(email);
    // One derivation whatever the e-mail holds (no account, no password, a password), so that
    // the answer's time tells nothing about it.
    Result<bool> ok = passwords.Check(password, u ? std::string_view(u->password) : "", address);
    if (!ok) {
      passwords.SignInNotTried(email, address);
      return Refuse(w, 503, ok.error().Message());
    }
    if (!u || !*ok) return Refuse(w, 401, "that email or password was not accepted");
    Result<std::string> account = first_seat(u->id);
    if (!account) return Internal(w, log, account.error());
    // Issued only while the password checked is still the person's: one changed while this
    // sign-in waited for its derivation (with the other sessions ended) keeps the old one out.
    Result<std::string> token =
        store.IssueTokenForPassword(u->id, u->password, *account, "session", label, now_ms());
    if (!token && base::Is(token.error(), kErrChanged)) {
      return Refuse(w, 401, "that email or password was not accepted");
    }
    passwords.SignInSucceeded(email, address);
    if (!token) return Internal(w, log, token.error());
    log.Infof("%s signed in", u->email);
    json::Writer jw;
    jw.BeginObject().String("token", *token).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("GET /v1/whoami", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    json::Writer jw;
    jw.BeginObject();
    std::optional<base::net::AddrPort> addr = r.remote_addr.IPPort();
    jw.String("ip", addr ? addr->Addr().Unmap().String() : "");
    if (r.header.Has("Authorization")) {
      std::optional<Caller> c = authed(w, r);
      if (!c) return;
      jw.String("email", c->user.email).String("account_id", c->token.account_id);
    }
    jw.EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  // --- Devices ---------------------------------------------------------------------------

  // Whether the account may take one more device; answers 403 otherwise. A bound keeps one
  // account from taking every socket and descriptor of the server.
  auto room_for_device = [&store, &cfg, &log](http::ResponseWriter& w,
                                              const std::string& account_id) {
    Result<size_t> n = store.DeviceCount(account_id);
    if (!n) {
      Internal(w, log, n.error());
      return false;
    }
    if (*n >= cfg.max_devices_per_account) {
      Refuse(w, 403, Sprintf("this organisation already holds the most devices it may (%d)",
                             cfg.max_devices_per_account));
      return false;
    }
    return true;
  };

  mux.Handle("POST /v1/devices", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    Device d;
    std::string name;
    if (!Require(w, *body, "device_type", &d.device_type) || !Require(w, *body, "name", &name) ||
        !Require(w, *body, "fingerprint", &d.fingerprint) ||
        !GetText(w, *body, "version", &d.version)) {
      return;
    }
    if (const json::Json* caps = json::Member(*body, "capabilities"); caps && !caps->is_null()) {
      if (!caps->is_array()) return Refuse(w, 400, "capabilities must be a list of words");
      for (const auto& v : *caps) {
        if (!v.is_string()) return Refuse(w, 400, "capabilities must be a list of words");
        d.capabilities.push_back(v.get<std::string>());
      }
    }
    d.name = std::string(base::text::TrimSpace(name));
    if (!protocol::ValidDeviceName(d.name)) {
      return Refuse(w, 400, "a device name is 1 to 64 characters without a colon");
    }
    if (!verify::normalize(d.fingerprint)) {
      return Refuse(w, 400, "the fingerprint is not a SHA-256 fingerprint");
    }
    d.id = NewID('d');
    d.account_id = c->token.account_id;
    d.owner_id = c->user.id;
    Result<bool> taken = store.NameTaken(d.account_id, d.owner_id, d.name, "");
    if (!taken) return Internal(w, log, taken.error());
    if (*taken) return Refuse(w, 409, "another device in this account has that name");
    if (!room_for_device(w, d.account_id)) return;
    if (Error err = store.CreateDevice(d, now_ms())) return Internal(w, log, err);
    log.Infof("%s registered device %s (%q)", c->user.email, d.id, d.name);
    hub.DirectoryChanged(d.account_id);
    json::Writer jw;
    jw.BeginObject().String("device_id", d.id).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("GET /v1/devices", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    Result<std::vector<Device>> devices = store.DevicesIn(c->token.account_id);
    if (!devices) return Internal(w, log, devices.error());
    json::Writer jw;
    jw.BeginObject().Key("devices").BeginArray();
    for (const Device& d : *devices) {
      jw.BeginObject().String("device_id", d.id).String("device_type", d.device_type);
      jw.String("name", d.name);
      // Another person's devices carry that person's tag, so that names stay apart.
      if (d.owner_id != c->user.id) jw.OmitEmptyString("tag", d.owner_tag);
      jw.String("fingerprint", d.fingerprint).Bool("online", hub.Online(d.id));
      jw.String("version", d.version).Key("capabilities").BeginArray();
      for (const std::string& cap : d.capabilities) jw.String(cap);
      jw.EndArray();
      // Only a device that has a list shows one: an empty list restricts everything, while no
      // list restricts nothing.
      if (d.admits) {
        jw.Key("admits").BeginArray();
        for (const std::string& word : *d.admits) jw.String(word);
        jw.EndArray();
      }
      if (d.last_seen_ms > 0) jw.String("last_seen", Time3339(d.last_seen_ms));
      jw.EndObject();
    }
    jw.EndArray().EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  // A device of the caller's account that the caller may change: their own, or any as admin.
  auto own_device = [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, const Caller& c,
                        const std::string& id) -> std::optional<Device> {
    Result<Device> d = store.DeviceByID(id);
    if (!d || d->account_id != c.token.account_id) {
      if (d || base::Is(d.error(), kErrNotFound)) {
        Refuse(w, 404, "no such device in this account");
      } else {
        Internal(w, log, d.error());
      }
      return std::nullopt;
    }
    if (d->owner_id != c.user.id) {
      Result<std::optional<Seat>> seat = seat_of(c);
      if (!seat || !*seat || (*seat)->role != "admin") {
        Refuse(w, 403, "only the device's owner or an admin can change it");
        return std::nullopt;
      }
    }
    return *d;
  };

  mux.Handle("PATCH /v1/devices/{id}", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::optional<Device> d = own_device(w, *c, r.PathValue("id"));
    if (!d) return;
    if (json::Member(*body, "name")) {
      std::string name;
      if (!GetText(w, *body, "name", &name)) return;
      name = std::string(base::text::TrimSpace(name));
      if (!protocol::ValidDeviceName(name)) {
        return Refuse(w, 400, "a device name is 1 to 64 characters without a colon");
      }
      Result<bool> taken = store.NameTaken(d->account_id, d->owner_id, name, d->id);
      if (!taken) return Internal(w, log, taken.error());
      if (*taken) return Refuse(w, 409, "another device in this account has that name");
      d->name = name;
    }
    if (json::Member(*body, "version") && !GetText(w, *body, "version", &d->version)) return;
    if (const json::Json* caps = json::Member(*body, "capabilities")) {
      if (!caps->is_array()) return Refuse(w, 400, "capabilities must be a list of words");
      d->capabilities.clear();
      for (const auto& v : *caps) {
        if (!v.is_string()) return Refuse(w, 400, "capabilities must be a list of words");
        d->capabilities.push_back(v.get<std::string>());
      }
    }
    // "admits": a list of words sets the device's admission list (empty included); null
    // removes it.
    if (const json::Json* admits = json::Member(*body, "admits")) {
      if (admits->is_null()) {
        d->admits.reset();
      } else {
        if (!admits->is_array()) return Refuse(w, 400, "admits must be a list of words or null");
        std::vector<std::string> words;
        for (const auto& v : *admits) {
          if (!v.is_string()) return Refuse(w, 400, "admits must be a list of words or null");
          words.push_back(v.get<std::string>());
        }
        d->admits = std::move(words);
      }
    }
    if (Error err = store.UpdateDevice(*d)) return Internal(w, log, err);
    hub.DirectoryChanged(d->account_id);
    NoContent(w);
  });

  mux.Handle("DELETE /v1/devices/{id}", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    std::optional<Device> d = own_device(w, *c, r.PathValue("id"));
    if (!d) return;
    if (Error err = store.DeleteDevice(d->id)) return Internal(w, log, err);
    log.Infof("%s removed device %s", c->user.email, d->id);
    hub.DeviceRemoved(d->id);
    hub.DirectoryChanged(d->account_id, d->id);
    NoContent(w);
  });

  mux.Handle("GET /v1/turn-credentials", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    if (cfg.turn_secret.empty() || cfg.turn_uris.empty()) {
      return Refuse(w, 503, "this server has no TURN relay");
    }
    std::string device_id = r.url.Query().Get("device_id");
    if (device_id.empty()) return Refuse(w, 400, "device_id is required");
    Result<Device> d = store.DeviceByID(device_id);
    if (!d || d->account_id != c->token.account_id) {
      return Refuse(w, 404, "no such device in this account");
    }
    // A credential names its device: only that device's owner may have one for it.
    if (d->owner_id != c->user.id) return Refuse(w, 403, "that device is someone else's");
    int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(cfg.turn_ttl).count();
    TurnCredential cred =
        MintTurnCredential(cfg.turn_secret, device_id, now_ms() / 1000 + ttl);
    Result<std::string> out = protocol::EncodeTURNCredential(
        protocol::TURNCredential{cred.username, cred.password, ttl, cfg.turn_uris});
    if (!out) return Internal(w, log, out.error());
    WriteJSON(w, 200, *out);
  });

  // --- Seats and organisations -----------------------------------------------------------

  mux.Handle("GET /v1/seats", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    Result<std::string> seats = seats_json(c->user.id);
    if (!seats) return Internal(w, log, seats.error());
    Result<std::vector<JoinRequest>> pending = store.RequestsBy(c->user.id);
    if (!pending) return Internal(w, log, pending.error());
    json::Writer jw;
    jw.BeginObject().Raw("seats", *seats).String("current", c->token.account_id);
    jw.Key("pending").BeginArray();
    for (const JoinRequest& p : *pending) {
      Result<Account> a = store.AccountByID(p.account_id);
      jw.BeginObject().String("account_id", p.account_id).String("name", a ? a->name : "");
      jw.String("requested_at", Time3339(p.requested_ms)).EndObject();
    }
    jw.EndArray().String("tag", c->user.tag).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("POST /v1/seats/switch", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r, false);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string device_id, label, account_id;
    if (!GetText(w, *body, "device_id", &device_id) ||
        !GetText(w, *body, "device_label", &label) ||
        !GetText(w, *body, "account_id", &account_id)) {
      return;
    }
    std::optional<Device> device;
    if (!device_id.empty()) {
      Result<Device> d = store.DeviceByID(device_id);
      if (!d) return Refuse(w, 404, "no such device");
      if (d->owner_id != c->user.id) return Refuse(w, 403, "that device is someone else's");
      device = *d;
    }
    // Without an account the seat is the one where the device sits now.
    if (account_id.empty()) account_id = device ? device->account_id : c->token.account_id;
    Result<std::optional<Seat>> seat = store.SeatIn(c->user.id, account_id);
    if (!seat) return Internal(w, log, seat.error());
    if (!*seat) return Refuse(w, 403, "you have no seat in that organisation");
    const bool move = device && device->account_id != account_id;
    if (move) {
      Result<bool> taken = store.NameTaken(account_id, device->owner_id, device->name, device->id);
      if (!taken) return Internal(w, log, taken.error());
      if (*taken) return Refuse(w, 409, "another device in that organisation has this name");
      if (!room_for_device(w, account_id)) return;
    }
    // The new token takes the old one's place: the caller stores it, and the old one is retired
    // (and the device moved) in the same step, which a token revoked meanwhile does not take.
    Result<std::string> token = store.ReplaceToken(c->token.hash, c->user.id, account_id, "session",
                                                   label, now_ms(), move ? device->id : "");
    if (!token && base::Is(token.error(), kErrNotFound)) return Refuse(w, 401, "unauthorized");
    if (!token) return Internal(w, log, token.error());
    hub.TokenReplaced(c->token.hash, Digest(*token), account_id);
    if (move) {
      log.Infof("device %s moved to account %s", device->id, account_id);
      hub.DeviceMoved(device->id, account_id);
      hub.DirectoryChanged(device->account_id, device->id);
      hub.DirectoryChanged(account_id, device->id);
    }
    Result<std::string> seats = seats_json(c->user.id);
    if (!seats) return Internal(w, log, seats.error());
    json::Writer jw;
    jw.BeginObject().String("token", *token).String("account_id", account_id);
    jw.Raw("seats", *seats).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  auto peek = [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r, bool join) {
    std::optional<Caller> c = authed(w, r, false);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string code;
    if (!Require(w, *body, "code", &code)) return;
    Result<JoinLink> link = store.LiveLinkByCode(std::string(base::text::TrimSpace(code)), now_ms());
    if (!link) {
      return Refuse(w, 404, "this link no longer works: it may have been used, expired or been revoked");
    }
    Result<Account> account = store.AccountByID(link->account_id);
    if (!account) return Internal(w, log, account.error());
    Result<std::optional<Seat>> seat = store.SeatIn(c->user.id, account->id);
    if (!seat) return Internal(w, log, seat.error());
    if (*seat) return Refuse(w, 409, "you are already in that organisation");
    if (join) {
      if (Error err = store.UseLink(link->id, now_ms())) {
        return Refuse(w, 404, "this link no longer works: it may have been used, expired or been revoked");
      }
      Result<JoinRequest> req = store.CreateRequest(account->id, c->user.id, link->role, now_ms());
      if (!req && !base::Is(req.error(), kErrExists)) return Internal(w, log, req.error());
      log.Infof("%s asked to join account %s", c->user.email, account->id);
      hub.JoinRequested(account->id);
      hub.SeatsChanged(c->user.id);
    }
    json::Writer jw;
    jw.BeginObject().String("account_id", account->id).String("name", account->name).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  };
  mux.Handle("POST /v1/join/peek",
             [peek](http::ResponseWriter& w, http::Request& r) { peek(w, r, false); });
  mux.Handle("POST /v1/join", [peek](http::ResponseWriter& w, http::Request& r) { peek(w, r, true); });

  mux.Handle("GET /v1/join-requests", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c || !admin(w, *c)) return;
    Result<std::vector<JoinRequest>> reqs = store.RequestsFor(c->token.account_id);
    if (!reqs) return Internal(w, log, reqs.error());
    json::Writer jw;
    jw.BeginObject().Key("requests").BeginArray();
    for (const JoinRequest& q : *reqs) {
      jw.BeginObject().String("request_id", q.id).String("email", q.email).String("role", q.role);
      jw.String("requested_at", Time3339(q.requested_ms)).EndObject();
    }
    jw.EndArray().EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  auto answer_join = [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r, bool approve) {
    std::optional<Caller> c = authed(w, r);
    if (!c || !admin(w, *c)) return;
    Result<JoinRequest> q = store.RequestByID(c->token.account_id, r.PathValue("id"));
    if (!q) return Refuse(w, 404, "no such join request");
    if (approve) {
      Result<std::string> member = store.AddMember(q->account_id, q->user_id, q->role, now_ms());
      if (!member && !base::Is(member.error(), kErrExists)) return Internal(w, log, member.error());
    }
    if (Error err = store.DeleteRequest(q->id)) return Internal(w, log, err);
    log.Infof("join request %s %s", q->id, approve ? "approved" : "denied");
    hub.SeatsChanged(q->user_id);
    NoContent(w);
  };
  mux.Handle("POST /v1/join-requests/{id}/approve",
             [answer_join](http::ResponseWriter& w, http::Request& r) { answer_join(w, r, true); });
  mux.Handle("DELETE /v1/join-requests/{id}",
             [answer_join](http::ResponseWriter& w, http::Request& r) { answer_join(w, r, false); });

  auto notify_members = [&store, &hub](const std::string& account_id) {
    Result<std::vector<std::string>> members = store.MemberUserIDs(account_id, false);
    if (!members) return;
    for (const std::string& u : *members) hub.SeatsChanged(u);
  };

  mux.Handle("POST /v1/join-links", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    std::optional<Seat> seat = admin(w, *c);
    if (!seat) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string name, role;
    if (!GetText(w, *body, "name", &name) || !Require(w, *body, "role", &role)) return;
    if (role != "admin" && role != "member") return Refuse(w, 400, "a role is admin or member");
    name = std::string(base::text::TrimSpace(name));
    Account account = seat->account;
    if (account.name.empty()) {
      // Others join an organisation with a name; the first link gives it one.
      if (name.empty()) return Refuse(w, 409, "name the organisation first");
      if (!ValidOrgName(name)) return Refuse(w, 400, "a name is 1 to 40 letters");
      account.name = name;
      account.kind = "org";
      if (Error err = store.UpdateAccount(account)) return Internal(w, log, err);
      notify_members(account.id);
    }
    std::string code = base::text::Base64RawURLEncode(base::CryptoRandomBytes(16));
    JoinLink link{NewID('l'), account.id, role, now_ms(), now_ms() + kJoinLinkLifeMs};
    if (Error err = store.CreateLink(link, Digest(code), c->user.id)) return Internal(w, log, err);
    json::Writer jw;
    jw.BeginObject().String("link_id", link.id).String("code", code);
    jw.String("link", base_url(r) + "/j/" + code).String("role", role);
    jw.String("created_at", Time3339(link.created_ms));
    jw.String("expires_at", Time3339(link.expires_ms)).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("GET /v1/join-links", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c || !admin(w, *c)) return;
    Result<std::vector<JoinLink>> links = store.LiveLinks(c->token.account_id, now_ms());
    if (!links) return Internal(w, log, links.error());
    // Codes are kept only as digests, so a listing cannot show them again.
    json::Writer jw;
    jw.BeginObject().Key("links").BeginArray();
    for (const JoinLink& l : *links) {
      jw.BeginObject().String("link_id", l.id).String("role", l.role);
      jw.String("created_at", Time3339(l.created_ms));
      jw.String("expires_at", Time3339(l.expires_ms)).EndObject();
    }
    jw.EndArray().EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("DELETE /v1/join-links/{id}", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c || !admin(w, *c)) return;
    Error err = store.RevokeLink(c->token.account_id, r.PathValue("id"));
    if (base::Is(err, kErrNotFound)) return Refuse(w, 404, "no such join link");
    if (err) return Internal(w, log, err);
    NoContent(w);
  });

  mux.Handle("PATCH /v1/me", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string tag;
    if (!GetText(w, *body, "tag", &tag)) return;
    tag = std::string(base::text::TrimSpace(tag));
    if (!tag.empty()) {
      if (!ValidTag(tag)) {
        return Refuse(w, 400, "a tag is 1 to 32 lowercase letters, digits or -, and not a top-level domain");
      }
      Result<std::optional<User>> holder = store.UserTagged(tag);
      if (!holder) return Internal(w, log, holder.error());
      if (*holder && (*holder)->id != c->user.id) return Refuse(w, 409, "that tag is taken");
      // An organisation's tag may equal the tag of one of its admins, and no one else's.
      Result<std::vector<std::string>> accounts = store.AccountsTagged(tag);
      if (!accounts) return Internal(w, log, accounts.error());
      for (const std::string& a : *accounts) {
        Result<std::optional<Seat>> seat = store.SeatIn(c->user.id, a);
        if (!seat) return Internal(w, log, seat.error());
        if (!*seat || (*seat)->role != "admin") {
          return Refuse(w, 409, "an organisation has that tag");
        }
      }
    }
    Error err = store.SetUserTag(c->user.id, tag);
    if (base::Is(err, kErrExists)) return Refuse(w, 409, "that tag is taken");
    if (err) return Internal(w, log, err);
    hub.SeatsChanged(c->user.id);
    notify_accounts_of(c->user.id);
    NoContent(w);
  });

  mux.Handle("POST /v1/me/password", [=, &store, &hub, &passwords, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r, false);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string current, password;
    bool end_sessions = false;
    if (!Require(w, *body, "current_password", &current) ||
        !Require(w, *body, "password", &password)) {
      return;
    }
    if (Error err = json::Get(*body, "end_sessions", &end_sessions)) {
      return Refuse(w, 400, err.Message());
    }
    if (c->user.password.empty()) {
      return Refuse(w, 409, "this account signs in with Google and has no password to change");
    }
    Result<bool> right =
        passwords.Check(current, c->user.password, CallerAddress(r), Passwords::Work::kAccount);
    if (!right) return Refuse(w, 503, right.error().Message());
    if (!*right) return Refuse(w, 403, "the current password is wrong");
    if (base::text::RuneCount(password) < 8) {
      return Refuse(w, 400, "the new password needs 8 characters or more");
    }
    Result<std::string> hash = passwords.Hash(password, CallerAddress(r));
    if (!hash) return Refuse(w, 503, hash.error().Message());
    // The caller's token and the password checked are looked at again in the change's own
    // transaction: a session ended by a change racing this one, or a password changed since it
    // was read, changes nothing.
    Result<std::vector<std::string>> revoked = store.SetPassword(
        c->user.id, c->token.hash, c->user.password, *hash, now_ms(), end_sessions);
    if (!revoked && base::Is(revoked.error(), kErrNotFound)) return Refuse(w, 401, "unauthorized");
    if (!revoked && base::Is(revoked.error(), kErrChanged)) {
      return Refuse(w, 403, "the current password is wrong");
    }
    if (!revoked) return Internal(w, log, revoked.error());
    log.Infof("%s changed the password", c->user.email);
    if (end_sessions) {
      log.Infof("%s ended %d other sessions", c->user.email, revoked->size());
      hub.TokensRevoked(*revoked);
    }
    NoContent(w);
  });

  mux.Handle("PATCH /v1/org", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r);
    if (!c) return;
    std::optional<Seat> seat = admin(w, *c);
    if (!seat) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    std::string name, tag;
    if (!GetText(w, *body, "name", &name) || !GetText(w, *body, "tag", &tag)) return;
    Account account = seat->account;
    name = std::string(base::text::TrimSpace(name));
    tag = std::string(base::text::TrimSpace(tag));
    if (!name.empty()) {
      if (!ValidOrgName(name)) return Refuse(w, 400, "a name is 1 to 40 letters");
      account.name = name;
      account.kind = "org";
    }
    if (!tag.empty()) {
      if (!ValidTag(tag)) {
        return Refuse(w, 400, "a tag is 1 to 32 lowercase letters, digits or -, and not a top-level domain");
      }
      Result<std::vector<std::string>> tagged = store.AccountsTagged(tag);
      if (!tagged) return Internal(w, log, tagged.error());
      for (const std::string& a : *tagged)
        if (a != account.id) return Refuse(w, 409, "another organisation has that tag");
      Result<std::optional<User>> holder = store.UserTagged(tag);
      if (!holder) return Internal(w, log, holder.error());
      if (*holder) {
        Result<std::optional<Seat>> their = store.SeatIn((*holder)->id, account.id);
        if (!their) return Internal(w, log, their.error());
        if (!*their || (*their)->role != "admin") {
          return Refuse(w, 409, "an organisation's tag can equal only an admin's own tag");
        }
      }
      account.tag = tag;
    }
    if (Error err = store.UpdateAccount(account)) return Internal(w, log, err);
    notify_members(account.id);
    hub.DirectoryChanged(account.id);
    NoContent(w);
  });

  mux.Handle("POST /v1/web-token", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r, false);
    if (!c) return;
    auto body = ReadObject(w, r);
    if (!body) return;
    if (!still_authed(w, *c)) return;
    Result<std::string> token =
        store.IssueTokenUnder(c->token.hash, c->user.id, c->token.account_id, "web", "web console",
                              now_ms(), now_ms() + kWebTokenLifeMs);
    if (!token && base::Is(token.error(), kErrNotFound)) return Refuse(w, 401, "unauthorized");
    if (!token) return Internal(w, log, token.error());
    Result<std::string> seats = seats_json(c->user.id);
    if (!seats) return Internal(w, log, seats.error());
    json::Writer jw;
    jw.BeginObject().String("url", base_url(r) + "/console/").String("token", *token);
    jw.String("account_id", c->token.account_id).String("email", c->user.email);
    jw.Raw("seats", *seats).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  mux.Handle("GET /console/", [](http::ResponseWriter& w, http::Request&) {
    WriteHTML(w, 200, "Vantrel",
              "<p>The web console of this development server shows nothing more than this page. "
              "Use the devices' own screens to manage the organisation.</p>");
  });

  mux.Handle("GET /j/{code}", [](http::ResponseWriter& w, http::Request&) {
    WriteHTML(w, 200, "Vantrel",
              "<p>This is an invitation to a Vantrel organisation. Open Vantrel on your device, "
              "choose to join an organisation and paste this link there.</p>");
  });

  // --- Signaling -------------------------------------------------------------------------

  mux.Handle("GET /v1/signal", [=, &hub](http::ResponseWriter& w, http::Request& r) {
    std::optional<Caller> c = authed(w, r, false);
    if (!c) return;
    hub.Upgrade(w, r, c->token, c->text);
  });

  // --- Google sign-in, development stand-in ----------------------------------------------

  mux.Handle("GET /auth/google/start", [=, this, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    if (cfg.google_email.empty()) return http::NotFound(w, r);
    http::Values q = r.url.Query();
    std::string challenge = q.Get("code_challenge"), method = q.Get("code_challenge_method");
    std::string redirect = q.Get("redirect_uri"), state = q.Get("state");
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"code_challenge", &challenge},
                               {"redirect_uri", &redirect},
                               {"state", &state}}) {
      if (value->empty()) return http::WriteError(w, Sprintf("%s is required", name), 400);
    }
    if (method != "S256") return http::WriteError(w, "code_challenge_method must be S256", 400);
    // What is kept until the exchange has a bounded size: a S256 challenge, a short loopback
    // address; the state only goes back in the redirect, but that too is bounded.
    if (challenge.size() != kChallengeLen ||
        challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789-_") != std::string::npos) {
      return http::WriteError(w, "code_challenge must be a S256 challenge (43 base64url characters)",
                              400);
    }
    if (redirect.size() > kMaxRedirect) return http::WriteError(w, "redirect_uri is too long", 400);
    if (state.size() > kMaxState) return http::WriteError(w, "state is too long", 400);
    // The code goes only back to the device that asked: a loopback address.
    if (!IsLoopbackRedirect(redirect)) {
      return http::WriteError(w, "redirect_uri must be a loopback http address", 400);
    }
    http::Values back;
    Result<User> user = store.UserByEmail(cfg.google_email);
    if (!user && !cfg.signup_open) {
      back.Add("error", "signup_closed");
    } else {
      std::string code = base::text::Base64RawURLEncode(base::CryptoRandomBytes(32));
      std::lock_guard<std::mutex> lock(mu_);
      base::Time now = clock.Now();
      std::erase_if(google_codes_, [now](const auto& kv) { return kv.second.expires <= now; });
      // Flows waiting for their exchange are bounded: the oldest one makes room.
      if (!google_codes_.empty() && google_codes_.size() >= cfg.max_google_flows) {
        auto oldest = std::min_element(
            google_codes_.begin(), google_codes_.end(),
            [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        google_codes_.erase(oldest);
      }
      google_codes_[Digest(code)] = GoogleCode{cfg.google_email, challenge, redirect,
                                               now + kGoogleCodeLife, ++google_seq_};
      back.Add("code", code);
    }
    back.Add("state", state);
    w.header().Set("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                   back.Encode());
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(302);
  });

  mux.Handle("POST /v1/login/google", [=, this, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    auto body = ReadObject(w, r);
    if (!body) return;
    std::string code, verifier, redirect, label;
    if (!Require(w, *body, "code", &code) || !Require(w, *body, "code_verifier", &verifier) ||
        !Require(w, *body, "redirect_uri", &redirect) ||
        !GetText(w, *body, "device_label", &label)) {
      return;
    }
    std::optional<GoogleCode> entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = google_codes_.find(Digest(code));
      if (it != google_codes_.end()) {
        if (it->second.expires > clock.Now()) entry = it->second;
        google_codes_.erase(it);  // a code is good for one exchange
      }
    }
    std::string want = entry ? entry->challenge : "";
    std::string got = Sha256B64URL(verifier);
    bool ok = entry && entry->redirect_uri == redirect && want.size() == got.size() &&
              CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
    if (!ok) return Refuse(w, 401, "the sign-in code was not accepted");
    Result<User> user = store.UserByEmail(entry->email);
    if (!user) {
      if (!cfg.signup_open) return Refuse(w, 403, "signup is not open on this server");
      user = store.CreateUser(entry->email, "", now_ms());
      if (!user) return Internal(w, log, user.error());
    }
    Result<std::string> account = first_seat(user->id);
    if (!account) return Internal(w, log, account.error());
    Result<std::string> token = issue_session(user->id, *account, label);
    if (!token) return Internal(w, log, token.error());
    log.Infof("%s signed in through the Google stand-in", user->email);
    json::Writer jw;
    jw.BeginObject().String("token", *token).String("email", user->email).EndObject();
    WriteJSON(w, 200, jw.Finish().value_or("{}"));
  });

  // --- Release downloads -----------------------------------------------------------------

  mux.Handle("GET /dl/{name}", [=, &store, &hub, &cfg, &clock, &log](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.PathValue("name");
    if (cfg.release_dir.empty() || name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return http::NotFound(w, r);
    }
    int dir = ::open(cfg.release_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return http::NotFound(w, r);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return http::NotFound(w, r);
    }
    base::Fd file(fd);
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    // Read as the device takes it: a device that stops reading holds no thread for its 30
    // minutes, only the file and its connection.
    if (r.method != "HEAD") http::SendBody(w, std::make_shared<base::FileReader>(std::move(file)));
  });
}

}  // namespace vantrel::controlserver
