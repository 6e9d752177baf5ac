#include "internal/daemon/client/client.h"

#include <utility>

#include "base/format.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::client {

namespace json = base::json;
using base::Error;
using base::Result;

// --- Errors --------------------------------------------------------------------------------------

std::string StatusError::Text() const {
  return base::Sprintf("%s %s: server said %d: %s", Method, Path, Status, Body);
}

std::string StatusError::Message() const {
  if (auto doc = json::ParseOrdered(Body); doc && doc->is_object()) {
    std::string msg;
    if (!json::Get(*doc, "error", &msg) && !msg.empty()) return msg;
  }
  std::string_view trimmed = base::text::TrimSpace(Body);
  if (!trimmed.empty()) return std::string(trimmed);
  return Text();
}

bool IsNameTaken(const Error& err) {
  const StatusError* se = base::As<StatusError>(err);
  return se != nullptr && se->Status == 409;
}

// --- Records -------------------------------------------------------------------------------------

namespace {


Error GetTexts(const json::OrderedJson& doc,
               std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, out] : fields) {
    if (Error err = json::Get(doc, key, out)) return err;
  }
  return {};
}

// An instant as RFC 3339 text. The server's zero instant (year 1) reads as absent: it is what a
// server written in Go sends for "never", and it lies outside what a Time holds.
Error GetInstant(const json::OrderedJson& doc, std::string_view key,
                 std::optional<base::Time>* out) {
  std::string text;
  if (Error err = json::Get(doc, key, &text)) return err;
  if (json::Member(doc, key) == nullptr || json::Member(doc, key)->is_null()) return {};
  if (text.starts_with("0001-01-01T00:00:00")) {
    out->reset();
    return {};
  }
  Result<base::Time> t = base::ParseRFC3339(text);
  if (!t) return t.error();
  *out = *t;
  return {};
}

// The elements of an array member, each an object decoded by `one`; null or absent leaves *out.
template <typename T, typename F>
Error GetObjects(const json::OrderedJson& doc, std::string_view key, std::vector<T>* out, F one) {
  const json::OrderedJson* m = json::Member(doc, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) {
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(*m), "[]", std::string(key));
  }
  std::vector<T> list;
  list.reserve(m->size());
  for (const json::OrderedJson& e : *m) {
    T v{};
    if (!e.is_null()) {
      if (!e.is_object()) {
        return base::MakeError<json::UnmarshalTypeError>(json::KindName(e), "struct",
                                                         std::string(key));
      }
      if (Error err = one(e, &v)) return err;
    }
    list.push_back(std::move(v));
  }
  *out = std::move(list);
  return {};
}


void WriteInstant(json::Writer& w, std::string_view key, const std::optional<base::Time>& t) {
  w.String(key, t ? base::FormatRFC3339Nano(*t) : "0001-01-01T00:00:00Z");
}

Error DecodeDeviceFields(const json::OrderedJson& o, Device* d) {
  if (Error err = GetTexts(o, {{"device_id", &d->device_id},
                               {"device_type", &d->device_type},
                               {"name", &d->name},
                               {"tag", &d->tag},
                               {"fingerprint", &d->fingerprint},
                               {"version", &d->version}})) {
    return err;
  }
  if (Error err = json::Get(o, "online", &d->online)) return err;
  if (Error err = json::Get(o, "capabilities", &d->capabilities)) return err;
  if (Error err = GetInstant(o, "last_seen", &d->last_seen)) return err;
  if (const auto* m = json::Member(o, "admits"); m && !m->is_null()) {
    std::vector<std::string> admits;
    if (Error err = json::Get(o, "admits", &admits)) return err;
    d->admits = std::move(admits);
  }
  return {};
}

Error DecodeSeatFields(const json::OrderedJson& o, Seat* s) {
  return GetTexts(o, {{"account_id", &s->account_id},
                      {"member_id", &s->member_id},
                      {"role", &s->role},
                      {"kind", &s->kind},
                      {"name", &s->name},
                      {"tag", &s->tag}});
}

Error DecodeJoinRequestFields(const json::OrderedJson& o, JoinRequest* r) {
  if (Error err = GetTexts(
          o, {{"request_id", &r->request_id}, {"email", &r->email}, {"role", &r->role}})) {
    return err;
  }
  return GetInstant(o, "requested_at", &r->requested_at);
}

Error DecodeJoinLinkFields(const json::OrderedJson& o, JoinLink* l) {
  if (Error err = GetTexts(o, {{"link_id", &l->link_id},
                               {"code", &l->code},
                               {"link", &l->link},
                               {"role", &l->role}})) {
    return err;
  }
  if (Error err = GetInstant(o, "created_at", &l->created_at)) return err;
  return GetInstant(o, "expires_at", &l->expires_at);
}

Error DecodeSeatsFields(const json::OrderedJson& o, Seats* s) {
  if (Error err = GetObjects(o, "seats", &s->seats, DecodeSeatFields)) return err;
  if (Error err = json::Get(o, "current", &s->current)) return err;
  if (Error err = GetObjects(o, "pending", &s->pending,
                             [](const json::OrderedJson& e, PendingJoin* p) -> Error {
                               if (Error err = GetTexts(e, {{"account_id", &p->account_id},
                                                            {"name", &p->name}})) {
                                 return err;
                               }
                               return GetInstant(e, "requested_at", &p->requested_at);
                             })) {
    return err;
  }
  return json::Get(o, "tag", &s->tag);
}

// Decodes a whole answer with one record decoder.
template <typename T, typename F>
Result<T> DecodeRecord(std::string_view text, std::string_view type, F fields) {
  Result<json::OrderedJson> doc = json::ParseRecord(text, type);
  if (!doc) return base::Fail(doc.error());
  T v{};
  if (Error err = fields(*doc, &v)) return base::Fail(err);
  return v;
}

void WriteSeat(json::Writer& w, const Seat& s) {
  w.BeginObject()
      .String("account_id", s.account_id)
      .String("member_id", s.member_id)
      .String("role", s.role)
      .String("kind", s.kind)
      .String("name", s.name)
      .String("tag", s.tag)
      .EndObject();
}

void WriteJoinLink(json::Writer& w, const JoinLink& l) {
  w.BeginObject()
      .String("link_id", l.link_id)
      .OmitEmptyString("code", l.code)
      .OmitEmptyString("link", l.link)
      .String("role", l.role);
  if (l.created_at) WriteInstant(w, "created_at", l.created_at);
  WriteInstant(w, "expires_at", l.expires_at);
  w.EndObject();
}

}  // namespace

bool Device::HasCapability(std::string_view capability) const {
  for (const std::string& c : capabilities) {
    if (c == capability) return true;
  }
  return false;
}

Result<std::string> EncodeDevice(const Device& d) {
  json::Writer w;
  w.BeginObject()
      .String("device_id", d.device_id)
      .String("device_type", d.device_type)
      .String("name", d.name)
      .OmitEmptyString("tag", d.tag)
      .String("fingerprint", d.fingerprint)
      .Bool("online", d.online)
      .String("version", d.version);
  w.Strings("capabilities", d.capabilities);
  if (d.last_seen) WriteInstant(w, "last_seen", d.last_seen);
  if (d.admits) w.Strings("admits", *d.admits);
  w.EndObject();
  return w.Finish();
}

Result<std::vector<Device>> DecodeDeviceList(std::string_view text) {
  Result<json::OrderedJson> doc = json::ParseRecord(text, "client.devicesResponse");
  if (!doc) return base::Fail(doc.error());
  std::vector<Device> devices;
  if (Error err = GetObjects(*doc, "devices", &devices, DecodeDeviceFields)) {
    return base::Fail(err);
  }
  for (Device& d : devices) {
    if (!d.tag.empty()) d.name += "." + d.tag;
  }
  return devices;
}

Result<Seats> DecodeSeats(std::string_view text) {
  return DecodeRecord<Seats>(text, "client.Seats", DecodeSeatsFields);
}

Result<JoinLink> DecodeJoinLink(std::string_view text) {
  return DecodeRecord<JoinLink>(text, "client.JoinLink", DecodeJoinLinkFields);
}

Result<JoinTarget> DecodeJoinTarget(std::string_view text) {
  return DecodeRecord<JoinTarget>(text, "client.JoinTarget",
                                  [](const json::OrderedJson& o, JoinTarget* t) {
                                    return GetTexts(o, {{"account_id", &t->account_id},
                                                        {"name", &t->name}});
                                  });
}

namespace {

// A document that is a list of records; null reads as an empty list.
template <typename T, typename F>
Result<std::vector<T>> DecodeList(std::string_view text, F one) {
  Result<json::OrderedJson> doc = json::ParseOrdered(text);
  if (!doc) return base::Fail(doc.error());
  json::OrderedJson wrapped = json::OrderedJson::object();
  wrapped["list"] = std::move(*doc);
  std::vector<T> list;
  if (Error err = GetObjects(wrapped, "list", &list, one)) return base::Fail(err);
  return list;
}

}  // namespace

Result<std::vector<JoinRequest>> DecodeJoinRequests(std::string_view text) {
  return DecodeList<JoinRequest>(text, DecodeJoinRequestFields);
}

Result<std::vector<JoinLink>> DecodeJoinLinks(std::string_view text) {
  return DecodeList<JoinLink>(text, DecodeJoinLinkFields);
}

namespace {
// Fills *t member by member, so what decoded before a failure stays for the caller.
Error DecodeConsoleTokenInto(std::string_view text, ConsoleToken* t) {
  Result<json::OrderedJson> doc = json::ParseRecord(text, "client.ConsoleToken");
  if (!doc) return doc.error();
  if (Error err = GetTexts(*doc, {{"url", &t->url},
                                  {"token", &t->token},
                                  {"account_id", &t->account_id},
                                  {"email", &t->email}})) {
    return err;
  }
  if (json::Member(*doc, "seats") != nullptr) {
    // Carried byte for byte to whoever asked for the token: take the bytes from the text.
    auto members = json::RawMembers(text);
    if (!members) return members.error();
    for (const auto& [name, raw] : *members) {
      if (base::text::EqualFold(name, "seats")) t->seats = std::string(raw);
    }
  }
  return {};
}
}  // namespace

Result<ConsoleToken> DecodeConsoleToken(std::string_view text) {
  ConsoleToken t;
  if (Error err = DecodeConsoleTokenInto(text, &t)) return base::Fail(err);
  return t;
}

Result<std::string> EncodeSeats(const Seats& s) {
  json::Writer w;
  w.BeginObject().Key("seats").BeginArray();
  for (const Seat& seat : s.seats) WriteSeat(w, seat);
  w.EndArray().String("current", s.current).Key("pending").BeginArray();
  for (const PendingJoin& p : s.pending) {
    w.BeginObject().String("account_id", p.account_id).String("name", p.name);
    WriteInstant(w, "requested_at", p.requested_at);
    w.EndObject();
  }
  w.EndArray().String("tag", s.tag).EndObject();
  return w.Finish();
}

Result<std::string> EncodeJoinTarget(const JoinTarget& t) {
  json::Writer w;
  w.BeginObject().String("account_id", t.account_id).String("name", t.name).EndObject();
  return w.Finish();
}

Result<std::string> EncodeJoinRequests(const std::vector<JoinRequest>& list) {
  json::Writer w;
  w.BeginArray();
  for (const JoinRequest& r : list) {
    w.BeginObject()
        .String("request_id", r.request_id)
        .String("email", r.email)
        .String("role", r.role);
    WriteInstant(w, "requested_at", r.requested_at);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

Result<std::string> EncodeJoinLink(const JoinLink& l) {
  json::Writer w;
  WriteJoinLink(w, l);
  return w.Finish();
}

Result<std::string> EncodeConsoleToken(const ConsoleToken& t) {
  json::Writer w;
  w.BeginObject()
      .String("url", t.url)
      .String("token", t.token)
      .String("account_id", t.account_id)
      .String("email", t.email);
  if (!t.seats.empty()) w.Raw("seats", t.seats);
  w.EndObject();
  return w.Finish();
}

std::string JoinCodeOf(std::string_view pasted) {
  std::string_view s = base::text::TrimSpace(pasted);
  if (size_t at = s.rfind("/j/"); at != std::string_view::npos) s = s.substr(at + 3);
  if (size_t cut = s.find_first_of("?#/"); cut != std::string_view::npos) s = s.substr(0, cut);
  return std::string(s);
}

// --- Client --------------------------------------------------------------------------------------

namespace {

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An id placed in a path: escaped, so that an id holding "/", "?" or ".." can never send the
// bearer token to another route.
std::string Segment(std::string_view id) { return base::http::PathEscape(id); }

// A request body of flat members, in the order given.
class Body {
 public:
  Body() { w_.BeginObject(); }
  Body& Text(std::string_view key, std::string_view v) {
    w_.String(key, v);
    return *this;
  }
  Body& Flag(std::string_view key, bool v) {
    w_.Bool(key, v);
    return *this;
  }
  Body& Texts(std::string_view key, const std::vector<std::string>& list) {
    w_.Strings(key, list);
    return *this;
  }
  Result<std::string> Finish() {
    w_.EndObject();
    return w_.Finish();
  }

 private:
  json::Writer w_;
};

// Reads at most `limit` bytes of a body and closes it.
std::string ReadPrefix(base::http::Response& resp, size_t limit) {
  std::string out;
  uint8_t buf[1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = resp.body->Read(std::span<uint8_t>(buf, want));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  (void)resp.body->Close();
  return out;
}

// Closes a body whose content does not matter. A short one is read to its end first, so that
// its connection goes back to the pool instead of being closed.
void Discard(base::http::Response& resp) {
  if (resp.content_length >= 0 && resp.content_length <= static_cast<int64_t>(kMaxErrorBody)) {
    ReadPrefix(resp, kMaxErrorBody + 1);
  }
  (void)resp.body->Close();
}

}  // namespace

struct Client::Sent {
  base::http::Response resp;
  base::CancelFunc release;  // ends the first try's own time limit once the body is read
};

Client::Client(std::string base_url, Options options)
    : base_url_(TrimTrailingSlashes(std::move(base_url))), clock_(*options.clock) {
  base::http::ClientOptions http;
  http.timeout = kExchangeLimit;
  http.max_response_body = options.max_answer_body;
  http.transport.tls_ca_file = std::move(options.ca_file);
  http_ = std::make_shared<base::http::Client>(std::move(http));
}

void Client::DropPooledConnections() { http_->DropPooledConnections(); }

std::string Client::TokenNow() const { return token ? token() : std::string(); }

Result<base::http::Request> Client::build(const base::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& body) const {
  Result<base::http::URL> url = base::http::URL::Parse(base_url_ + std::string(path));
  if (!url) return base::Fail(base::Errorf("build request: %w", url.error()));
  base::http::Request req;
  req.method = std::string(method);
  req.url = std::move(*url);
  req.ctx = ctx;
  if (body) {
    req.body = *body;
    req.content_length = static_cast<int64_t>(body->size());
    req.header.Set("Content-Type", "application/json");
  }
  if (std::string bearer = TokenNow(); !bearer.empty()) {
    req.header.Set("Authorization", "Bearer " + bearer);
  }
  return req;
}

Result<Client::Sent> Client::send(const base::Context& ctx, base::http::Client& http,
                                  std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body) {
  std::optional<base::Time> deadline = ctx.Deadline();
  bool short_first = !deadline || clock_.Until(*deadline) > kRetryFloor;
  if (short_first) {
    auto [try_ctx, cancel] = base::WithTimeout(ctx, kFirstTryLimit, clock_);
    Result<base::http::Request> req = build(try_ctx, method, path, body);
    if (!req) {
      cancel();
      return base::Fail(req.error());
    }
    Result<base::http::Response> resp = http.Do(std::move(*req));
    if (resp) return Sent{std::move(*resp), cancel};
    cancel();
    bool ran_out = base::Is(try_ctx.Err(), base::kDeadlineExceeded) &&
                   base::Is(resp.error(), base::kDeadlineExceeded);
    if (ctx.Err() || !ran_out) {
      return base::Fail(base::Errorf("%s %s: %w", method, path, resp.error()));
    }
    // The first try ran out of its time while the caller still waits: the pooled connection it
    // took has most likely gone dead without a word. Start afresh on new connections.
    DropPooledConnections();
    if (on_stale_retry) on_stale_retry(path);
  }
  Result<base::http::Request> req = build(ctx, method, path, body);
  if (!req) return base::Fail(req.error());
  Result<base::http::Response> resp = http.Do(std::move(*req));
  if (!resp) return base::Fail(base::Errorf("%s %s: %w", method, path, resp.error()));
  return Sent{std::move(*resp), nullptr};
}

Error Client::doWith(const base::Context& ctx, const std::shared_ptr<base::http::Client>& http,
                     std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, const Decoder& decode) {
  Result<Sent> sent = send(ctx, http ? *http : *http_, method, path, body);
  if (!sent) return sent.error();
  base::http::Response& resp = sent->resp;
  struct Release {
    base::CancelFunc f;
    ~Release() {
      if (f) f();
    }
  } release{sent->release};
  if (resp.status == 401) {
    Discard(resp);
    return ErrUnauthorized;
  }
  if (resp.status < 200 || resp.status > 299) {
    std::string text = ReadPrefix(resp, kMaxErrorBody);
    return base::MakeError<StatusError>(std::string(method), std::string(path), resp.status,
                                        std::string(base::text::TrimSpace(text)));
  }
  if (!decode) {
    Discard(resp);
    return {};
  }
  Result<std::string> data = base::http::ReadBody(resp);
  if (!data) return base::Errorf("decode response: %w", data.error());
  // One JSON value is read from the body; whatever follows it is not looked at.
  Result<std::string_view> value = json::FirstValue(*data);
  if (!value) return base::Errorf("decode response: %w", value.error());
  if (Error err = decode(*value)) return base::Errorf("decode response: %w", err);
  return {};
}

// --- Requests ------------------------------------------------------------------------------------

namespace {

// Reads named text members of an answer. A member of the wrong kind does not keep the others
// from being read; the first such error is returned.
Client::Decoder Texts(std::initializer_list<std::pair<const char*, std::string*>> fields) {
  std::vector<std::pair<const char*, std::string*>> list(fields);
  return [list](std::string_view body) -> Error {
    Result<json::OrderedJson> doc = json::ParseRecord(body, "struct");
    if (!doc) return doc.error();
    Error first;
    for (auto [key, out] : list) {
      if (Error err = json::Get(*doc, key, out); err && !first) first = err;
    }
    return first;
  };
}

}  // namespace

Result<std::string> Client::Login(const base::Context& ctx, std::string_view email,
                                  std::string_view password, std::string_view device_label) {
  auto body = Body().Text("email", email).Text("password", password).Text("device_label", device_label).Finish();
  if (!body) return base::Fail(base::Errorf("encode request: %w", body.error()));
  std::string token;
  if (Error err = Do(ctx, "POST", "/v1/login", *body, Texts({{"token", &token}}))) {
    return base::Fail(err);
  }
  if (token.empty()) return base::Fail(base::NewError("server returned no token"));
  return token;
}

Result<Client::GoogleLogin> Client::LoginGoogle(const base::Context& ctx, std::string_view code,
                                                std::string_view verifier,
                                                std::string_view redirect,
                                                std::string_view device_label) {
  auto body = Body()
                  .Text("code", code)
                  .Text("code_verifier", verifier)
                  .Text("redirect_uri", redirect)
                  .Text("device_label", device_label)
                  .Finish();
  if (!body) return base::Fail(base::Errorf("encode request: %w", body.error()));
  GoogleLogin out;
  if (Error err = Do(ctx, "POST", "/v1/login/google", *body,
                     Texts({{"token", &out.token}, {"email", &out.email}}))) {
    return base::Fail(err);
  }
  if (out.token.empty()) return base::Fail(base::NewError("server returned no token"));
  return out;
}

Result<std::string> Client::RegisterDevice(const base::Context& ctx, std::string_view device_type,
                                           std::string_view name, std::string_view fingerprint,
                                           const std::vector<std::string>& capabilities,
                                           std::string_view version) {
  auto body = Body()
                  .Text("device_type", device_type)
                  .Text("name", name)
                  .Text("fingerprint", fingerprint)
                  .Texts("capabilities", capabilities)
                  .Text("version", version)
                  .Finish();
  if (!body) return base::Fail(base::Errorf("encode request: %w", body.error()));
  std::string id;
  if (Error err = Do(ctx, "POST", "/v1/devices", *body, Texts({{"device_id", &id}}))) {
    return base::Fail(err);
  }
  return id;
}

Error Client::SetCapabilities(const base::Context& ctx, std::string_view device_id,
                              const std::vector<std::string>& capabilities) {
  auto body = Body().Texts("capabilities", capabilities).Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "PATCH", "/v1/devices/" + Segment(device_id), *body, nullptr);
}

Error Client::SetVersion(const base::Context& ctx, std::string_view device_id,
                         std::string_view version) {
  auto body = Body().Text("version", version).Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "PATCH", "/v1/devices/" + Segment(device_id), *body, nullptr);
}

Error Client::RenameDevice(const base::Context& ctx, std::string_view device_id,
                           std::string_view name) {
  auto body = Body().Text("name", name).Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "PATCH", "/v1/devices/" + Segment(device_id), *body, nullptr);
}

Result<std::vector<Device>> Client::ListDevices(const base::Context& ctx) {
  std::string path = "/v1/devices";
  if (std::string me = self ? self() : std::string(); !me.empty()) {
    path += "?for=" + base::http::QueryEscape(me);
  }
  std::vector<Device> devices;
  Error err = Do(ctx, "GET", path, std::nullopt, [&](std::string_view body) -> Error {
    Result<std::vector<Device>> list = DecodeDeviceList(body);
    if (!list) return list.error();
    devices = std::move(*list);
    return {};
  });
  if (err) return base::Fail(err);
  return devices;
}

Error Client::DeleteDevice(const base::Context& ctx, std::string_view device_id) {
  return Do(ctx, "DELETE", "/v1/devices/" + Segment(device_id), std::nullopt, nullptr);
}

Result<std::string> Client::Whoami(const base::Context& ctx,
                                   const std::shared_ptr<base::http::Client>& http) {
  std::string ip;
  if (Error err = doWith(ctx, http, "GET", "/v1/whoami", std::nullopt, Texts({{"ip", &ip}}))) {
    return base::Fail(err);
  }
  if (ip.empty()) return base::Fail(base::NewError("this server does not report the caller's address"));
  return ip;
}

Result<std::string> Client::AccountEmail(const base::Context& ctx) {
  std::string email;
  if (Error err = Do(ctx, "GET", "/v1/whoami", std::nullopt, Texts({{"email", &email}}))) {
    return base::Fail(err);
  }
  return email;
}

// The cache rules: a credential is reused until an hour before it expires (one that lives an
// hour or less is fetched on every call); a 503 means the server hands out none, which holds for
// five minutes; any other failure leaves the cache as it was. The lock is held across the fetch,
// so concurrent callers wait for the one in progress and then find its result.
Result<Client::TURN> Client::TURNCredential(const base::Context& ctx, std::string_view device_id) {
  std::lock_guard lock(turn_mu_);
  if (turn_.fetched && clock_.Now() < turn_.renew_at) {
    return TURN{turn_.available ? turn_.cred : protocol::TURNCredential{}, turn_.available};
  }
  protocol::TURNCredential cred;
  Error err = Do(ctx, "GET", "/v1/turn-credentials?device_id=" + base::http::QueryEscape(device_id),
                 std::nullopt, [&](std::string_view body) -> Error {
                   Result<protocol::TURNCredential> c = protocol::DecodeTURNCredential(body);
                   if (!c) return c.error();
                   cred = std::move(*c);
                   return {};
                 });
  if (err) {
    if (const StatusError* se = base::As<StatusError>(err); se && se->Status == 503) {
      turn_ = TurnCache{{}, false, clock_.Now() + kTURNUnavailableFor, true};
      return TURN{};
    }
    return base::Fail(err);
  }
  base::Time now = clock_.Now();
  const base::Duration ttl = std::chrono::seconds(cred.ttl);
  base::Time renew_at = ttl > std::chrono::hours(1) ? now + ttl - std::chrono::hours(1) : now;
  turn_ = TurnCache{cred, true, renew_at, true};
  return TURN{std::move(cred), true};
}

void Client::InvalidateTURN() {
  std::lock_guard lock(turn_mu_);
  turn_ = TurnCache{};
}

// --- Organisations and seats ---------------------------------------------------------------------

Error Client::Seats(const base::Context& ctx, client::Seats* out) {
  return Do(ctx, "GET", "/v1/seats", std::nullopt, [&](std::string_view body) -> Error {
    Result<json::OrderedJson> doc = json::ParseRecord(body, "client.Seats");
    if (!doc) return doc.error();
    // What decoded before a failure stays in *out, as the caller may still show it.
    return DecodeSeatsFields(*doc, out);
  });
}

Result<Switched> Client::SwitchSeat(const base::Context& ctx, std::string_view account_id,
                                    std::string_view device_id, std::string_view device_label) {
  Body b;
  b.Text("device_id", device_id).Text("device_label", device_label);
  if (!account_id.empty()) b.Text("account_id", account_id);
  auto body = b.Finish();
  if (!body) return base::Fail(base::Errorf("encode request: %w", body.error()));
  Switched out;
  Error err = Do(ctx, "POST", "/v1/seats/switch", *body, [&](std::string_view text) -> Error {
    Result<json::OrderedJson> doc = json::ParseRecord(text, "client.Switched");
    if (!doc) return doc.error();
    if (Error e = GetTexts(*doc, {{"token", &out.token}, {"account_id", &out.account_id}})) {
      return e;
    }
    return GetObjects(*doc, "seats", &out.seats, DecodeSeatFields);
  });
  if (err) return base::Fail(err);
  if (out.token.empty()) return base::Fail(base::NewError("server returned no token"));
  return out;
}

Error Client::PeekJoin(const base::Context& ctx, std::string_view code, JoinTarget* out) {
  return PostJoinCode(ctx, "/v1/join/peek", code, out);
}

Error Client::Join(const base::Context& ctx, std::string_view code, JoinTarget* out) {
  return PostJoinCode(ctx, "/v1/join", code, out);
}

Error Client::PostJoinCode(const base::Context& ctx, std::string_view path, std::string_view code,
                           JoinTarget* out) {
  auto body = Body().Text("code", code).Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "POST", path, *body,
            Texts({{"account_id", &out->account_id}, {"name", &out->name}}));
}

Result<std::vector<JoinRequest>> Client::JoinRequests(const base::Context& ctx) {
  std::vector<JoinRequest> list;
  Error err = Do(ctx, "GET", "/v1/join-requests", std::nullopt, [&](std::string_view body) -> Error {
    Result<json::OrderedJson> doc = json::ParseRecord(body, "struct");
    if (!doc) return doc.error();
    return GetObjects(*doc, "requests", &list, DecodeJoinRequestFields);
  });
  if (err) return base::Fail(err);
  return list;
}

Error Client::AnswerJoin(const base::Context& ctx, std::string_view request_id, bool approve) {
  if (approve) {
    return Do(ctx, "POST", "/v1/join-requests/" + Segment(request_id) + "/approve", std::nullopt,
              nullptr);
  }
  return Do(ctx, "DELETE", "/v1/join-requests/" + Segment(request_id), std::nullopt, nullptr);
}

Result<JoinLink> Client::CreateJoinLink(const base::Context& ctx, std::string_view name,
                                        std::string_view role) {
  auto body = Body().Text("name", name).Text("role", role).Finish();
  if (!body) return base::Fail(base::Errorf("encode request: %w", body.error()));
  JoinLink link;
  Error err = Do(ctx, "POST", "/v1/join-links", *body, [&](std::string_view text) -> Error {
    Result<JoinLink> l = DecodeJoinLink(text);
    if (!l) return l.error();
    link = std::move(*l);
    return {};
  });
  if (err) return base::Fail(err);
  // The link is ours to build, so it always leads to the server this client talks to.
  if (!link.code.empty()) link.link = base_url_ + "/j/" + link.code;
  return link;
}

Result<std::vector<JoinLink>> Client::JoinLinks(const base::Context& ctx) {
  std::vector<JoinLink> list;
  Error err = Do(ctx, "GET", "/v1/join-links", std::nullopt, [&](std::string_view body) -> Error {
    Result<json::OrderedJson> doc = json::ParseRecord(body, "struct");
    if (!doc) return doc.error();
    return GetObjects(*doc, "links", &list, DecodeJoinLinkFields);
  });
  if (err) return base::Fail(err);
  return list;
}

Error Client::RevokeJoinLink(const base::Context& ctx, std::string_view link_id) {
  return Do(ctx, "DELETE", "/v1/join-links/" + Segment(link_id), std::nullopt, nullptr);
}

Error Client::SetMyTag(const base::Context& ctx, std::string_view tag) {
  auto body = Body().Text("tag", tag).Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "PATCH", "/v1/me", *body, nullptr);
}

Error Client::ChangePassword(const base::Context& ctx, std::string_view current,
                             std::string_view password, bool end_sessions) {
  auto body = Body()
                  .Text("current_password", current)
                  .Text("password", password)
                  .Flag("end_sessions", end_sessions)
                  .Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "POST", "/v1/me/password", *body, nullptr);
}

Error Client::UpdateOrg(const base::Context& ctx, std::string_view name, std::string_view tag) {
  Body b;
  if (!name.empty()) b.Text("name", name);
  if (!tag.empty()) b.Text("tag", tag);
  auto body = b.Finish();
  if (!body) return base::Errorf("encode request: %w", body.error());
  return Do(ctx, "PATCH", "/v1/org", *body, nullptr);
}

Error Client::WebToken(const base::Context& ctx, ConsoleToken* out) {
  return Do(ctx, "POST", "/v1/web-token", std::string("{}"),
            [&](std::string_view body) { return DecodeConsoleTokenInto(body, out); });
}

}  // namespace vantrel::client
