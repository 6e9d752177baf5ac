// The loopback web API's routes beyond the status model: the first login, the Google sign-in
// start, the daemon's log, the diagnosis views and the app window's writes.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "base/format.h"
#include "base/http/message.h"
#include "base/io.h"
#include "base/text.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/googleback/googleback.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {

namespace http = base::http;
namespace json = base::json;

namespace {

constexpr size_t kBodyLimit = 65536;
constexpr size_t kSmallBodyLimit = 1024;
constexpr base::Duration kProbeLimit = std::chrono::seconds(30);

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The text with every form the secret may take in an error replaced: as it is, escaped as in a
// JSON string (with and without the HTML-safe escapes) or a Go %q, and percent-encoded as in a
// query or a path (hex digits in either case). Longer forms go first, so none is left half.
std::string WithoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  auto inner = [](std::string quoted) { return quoted.substr(1, quoted.size() - 2); };
  auto lower_hex = [](std::string s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
      if (s[i] != '%') continue;
      for (size_t j = i + 1; j <= i + 2; ++j) {
        if (s[j] >= 'A' && s[j] <= 'F') s[j] = static_cast<char>(s[j] - 'A' + 'a');
      }
      i += 2;
    }
    return s;
  };
  std::vector<std::string> forms = {
      std::string(secret),
      inner(json::Quote(secret)),
      inner(json::OrderedJson(std::string(secret)).dump()),
      inner(base::Quote(secret)),
      http::QueryEscape(secret),
      http::PathEscape(secret),
  };
  forms.push_back(lower_hex(forms[4]));
  forms.push_back(lower_hex(forms[5]));
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    if (form.empty()) continue;
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  for (std::string& form : forms) Wipe(form);
  return text;
}

// Reads the body through a limit; past it the read fails, as an over-long body must.
base::Error ReadBody(http::Request& r, size_t limit, std::string* out) {
  if (!r.body_reader) return {};
  base::Error err = base::ReadAll(*r.body_reader, out, limit);
  if (err) return base::NewError("http: request body too large");
  return {};
}

// One JSON object from the body, as a streaming decoder reads its first value: an empty body is
// EOF, whatever follows the value is not read. With a list of known keys, any other key (matched
// as a decoder matches field names) is refused.
base::Result<json::OrderedJson> DecodeObject(std::string_view body, std::string_view type,
                                             const std::vector<std::string_view>* known) {
  auto span = json::FirstValue(body);
  if (!span) return std::unexpected(span.error());
  auto doc = json::ParseRecord(*span, type);
  if (!doc) return std::unexpected(doc.error());
  if (known) {
    for (const auto& [key, value] : doc->items()) {
      bool found = false;
      for (std::string_view k : *known) {
        if (base::text::EqualFold(key, k)) found = true;
      }
      if (!found) return std::unexpected(base::Errorf("json: unknown field %q", key));
    }
  }
  return doc;
}

// Decodes a request record with the common rules: a 64 KiB limit and unknown keys refused. On
// failure the 400 answer is written and nothing is given.
std::optional<json::OrderedJson> Decode(http::ResponseWriter& w, http::Request& r,
                                        std::string_view type, std::vector<std::string_view> known,
                                        std::string* raw_out = nullptr) {
  std::string raw;
  base::Error err = ReadBody(r, kBodyLimit, &raw);
  base::Result<json::OrderedJson> doc = std::unexpected(err);
  if (!err) doc = DecodeObject(raw, type, &known);
  if (raw_out) {
    *raw_out = std::move(raw);
  } else {
    Wipe(raw);
  }
  if (!doc) {
    http::WriteError(w, "bad request body: " + doc.error().Message(), 400);
    return std::nullopt;
  }
  return std::move(*doc);
}

// The small bodies of the tunnel and probe routes: 1 KiB, unknown keys allowed.
std::optional<json::OrderedJson> DecodeSmall(http::Request& r, std::string_view type) {
  std::string raw;
  if (ReadBody(r, kSmallBodyLimit, &raw)) return std::nullopt;
  auto doc = DecodeObject(raw, type, nullptr);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

template <typename T>
bool Field(const json::OrderedJson& doc, std::string_view key, T* out, base::Error* err) {
  if (*err) return false;
  *err = json::Get(doc, key, out);
  return !*err;
}

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

}  // namespace

// --- Records ------------------------------------------------------------------------------------

void SettingsState::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.String("language", language);
  w.Key("languages").BeginArray();
  for (const LanguageChoice& l : languages) {
    w.BeginObject().String("code", l.code).String("name", l.name).EndObject();
  }
  w.EndArray();
  w.String("exit_device", exit_device)
      .Bool("exit_on", exit_on)
      .Bool("exit_suspended", exit_suspended)
      .Bool("exit_lost", exit_lost)
      .OmitEmptyString("exit_pending", exit_pending)
      .Bool("engine_on", engine_on)
      .Bool("offer_exit", offer_exit)
      .Bool("offer_remote_desktop", offer_remote_desktop)
      .Bool("offer_sessions", offer_sessions)
      .Bool("offer_files", offer_files)
      .Bool("kill_switch", kill_switch)
      .Bool("diag_record", diag_record)
      .OmitEmptyString("proxy_address", proxy_address)
      .OmitEmptyString("log", log);
  w.EndObject();
}

void AddressReport::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .OmitEmptyString("direct", direct)
      .OmitEmptyString("direct_error", direct_error)
      .OmitEmptyString("exit", exit)
      .OmitEmptyString("exit_error", exit_error)
      .OmitEmptyString("exit_device", exit_device)
      .Bool("exit_on", exit_on)
      .EndObject();
}

namespace {

class RecorderDiagSource final : public DiagSource {
 public:
  explicit RecorderDiagSource(diag::Recorder r) : r_(std::move(r)) {}
  bool On() override { return r_.On(); }
  diag::Selection Records(std::string_view peer, int64_t since) override {
    return r_.Records(peer, since);
  }
  diag::Selection RecordsTail(std::string_view peer, int64_t since, int64_t most) override {
    return r_.RecordsTail(peer, since, most);
  }
  std::vector<diag::Point> Ring(std::string_view peer) override { return r_.Ring(peer); }
  std::vector<std::string> RingPeers() override { return r_.RingPeers(); }

 private:
  diag::Recorder r_;
};

}  // namespace

std::shared_ptr<DiagSource> RecorderSource(diag::Recorder recorder) {
  return std::make_shared<RecorderDiagSource>(std::move(recorder));
}

// --- Shared answers -----------------------------------------------------------------------------

void Server::WriteJSON(http::ResponseWriter& w, std::string_view body) const {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (base::Error err = w.Write(std::string(body) + "\n"); err) {
    Log("! local api: write response: %v", err);
  }
}

namespace {

template <typename Rec>
base::Result<std::string> Encode(const Rec& rec) {
  json::Writer jw;
  rec.WriteJSON(jw);
  return jw.Finish();
}

}  // namespace

void Server::WriteCloudError(http::ResponseWriter& w, const base::Error& err) const {
  if (const auto* se = base::As<client::StatusError>(err); se && se->ClientFault()) {
    return http::WriteError(w, se->Message(), se->Status);
  }
  if (base::Is(err, client::ErrUnauthorized)) {
    return http::WriteError(w, "the daemon's session with the directory was rejected", 503);
  }
  http::WriteError(w, err.Message(), 502);
}

// --- Login --------------------------------------------------------------------------------------

base::Error Server::AwaitLogin(const base::Context& ctx, LoginFunc login) {
  auto done = std::make_shared<base::Signal>();
  {
    std::lock_guard lk(mu_);
    login_ = std::move(login);
    done_ = done;
  }
  base::Select({base::OnSignal(*done), base::OnSignal(ctx.Done())});
  {
    std::lock_guard lk(mu_);
    if (done_ == done) {
      login_ = nullptr;
      done_ = nullptr;
    }
  }
  if (done->Raised()) return {};
  return ctx.Err();
}

std::function<void()> Server::OfferGoogle(GoogleStartFunc start) {
  auto offered = std::make_shared<GoogleStartFunc>(std::move(start));
  {
    std::lock_guard lk(mu_);
    google_ = offered;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, offered] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    if (self->google_ == offered) self->google_ = nullptr;
  };
}

namespace {

std::string LoginAnswer(std::string_view result, std::string_view detail) {
  json::Writer w;
  w.BeginObject().String("result", result).OmitEmptyString("detail", detail).EndObject();
  return *w.Finish();
}

}  // namespace

void Server::HandleLogin(http::ResponseWriter& w, http::Request& r) {
  std::string raw;
  auto doc = Decode(w, r, "main.loginReq", {"email", "password", "name"}, &raw);
  std::string email, password, name;
  base::Error err;
  if (doc) {
    Field(*doc, "email", &email, &err);
    Field(*doc, "password", &password, &err);
    Field(*doc, "name", &name, &err);
    // The decoded tree holds its own copy of the password.
    for (auto& [key, value] : doc->items()) {
      if (value.is_string()) Wipe(value.get_ref<std::string&>());
    }
  }
  Wipe(raw);
  if (!doc) return;
  struct WipeAtEnd {
    std::string& s;
    ~WipeAtEnd() { Wipe(s); }
  } wipe{password};
  if (err) return http::WriteError(w, "bad request body: " + err.Message(), 400);

  std::lock_guard one_at_a_time(login_mu_);
  LoginFunc login;
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lk(mu_);
    login = login_;
    done = done_;
  }
  // A login that succeeded ends the wait; a request queued behind it has nothing left to do.
  if (!login || !done || done->Raised()) return WriteJSON(w, LoginAnswer("ok", ""));
  if (email.empty() || password.empty()) {
    return WriteJSON(w, LoginAnswer("bad_credentials", "email and password are required"));
  }
  base::Error lerr = login(r.ctx, email, password, Trimmed(name));
  if (lerr) {
    std::string result = "unavailable";
    if (base::Is(lerr, client::ErrUnauthorized)) {
      result = "bad_credentials";
    } else if (const auto* se = base::As<client::StatusError>(lerr); se && se->Status == 409) {
      result = "name_taken";
    }
    std::string detail = lerr.Message();
    // Whatever the login function put in its error, the password does not reach the log, in
    // whatever form it was written there.
    Log("! local api: login %s: %v", result, WithoutSecret(detail, password));
    return WriteJSON(w, LoginAnswer(result, detail));
  }
  done->Raise();
  WriteJSON(w, LoginAnswer("ok", ""));
}

void Server::HandleGoogle(http::ResponseWriter& w, http::Request& r) {
  auto doc = Decode(w, r, "main.googleReq", {"name"});
  if (!doc) return;
  std::string name;
  if (base::Error err = json::Get(*doc, "name", &name); err) {
    return http::WriteError(w, "bad request body: " + err.Message(), 400);
  }
  std::shared_ptr<GoogleStartFunc> start = Attached(google_);
  auto answer = [](std::string_view result, std::string_view url, std::string_view detail) {
    json::Writer jw;
    jw.BeginObject()
        .String("result", result)
        .OmitEmptyString("url", url)
        .OmitEmptyString("detail", detail)
        .EndObject();
    return *jw.Finish();
  };
  if (!start || !*start) {
    return WriteJSON(w, answer("unavailable", "", "no google login is on offer"));
  }
  auto url = (*start)(r.ctx, Trimmed(name));
  if (!url) {
    Log("! local api: google login start: %v", url.error());
    const bool off = base::Is(url.error(), googleback::ErrNotOffered);
    return WriteJSON(w, answer(off ? "google_off" : "unavailable", "", url.error().Message()));
  }
  WriteJSON(w, answer("ok", *url, ""));
}

// --- Log ----------------------------------------------------------------------------------------

void Server::HandleLog(http::ResponseWriter& w, http::Request& r) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    path = log_path_;
  }
  if (path.empty()) return http::WriteError(w, "this daemon writes no log file", 404);
  if (r.url.Query().Get("prev") == "1") path += ".1";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return http::WriteError(w, "no log file", 404);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kLogTail) {
    (void)::lseek(fd, st.st_size - kLogTail, SEEK_SET);
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

// --- Diagnosis ----------------------------------------------------------------------------------

void Server::SetDiag(std::shared_ptr<DiagSource> source) {
  std::lock_guard lk(mu_);
  rings_ = std::move(source);
}

void Server::SetDiagProber(std::shared_ptr<DiagProber> prober) {
  std::lock_guard lk(mu_);
  prober_ = std::move(prober);
}

void Server::HandleRings(http::ResponseWriter& w, http::Request&) {
  std::shared_ptr<DiagSource> src = Attached(rings_);
  json::Writer jw;
  jw.BeginObject()
      .Int("every_ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(diag::RingEvery).count())
      .Int("points", static_cast<int64_t>(diag::RingPoints));
  jw.Key("rings").BeginObject();
  if (src) {
    for (const std::string& peer : src->RingPeers()) {
      jw.Key(peer).BeginArray();
      for (const diag::Point& p : src->Ring(peer)) p.WriteJSON(jw);
      jw.EndArray();
    }
  }
  jw.EndObject().EndObject();
  auto body = jw.Finish();
  if (!body) return http::WriteError(w, body.error().Message(), 500);
  WriteJSON(w, *body);
}

void Server::HandleRecords(http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.url.Query();
  int64_t since = 0;
  if (const std::string s = q.Get("since"); !s.empty()) {
    // A decimal number with an optional sign, as the app window writes it.
    const size_t skip = s.size() > 1 && s[0] == '+' && s[1] != '-' ? 1 : 0;
    auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), since);
    if (ec == std::errc::result_out_of_range) {
      return http::WriteError(
          w, base::Sprintf("since: strconv.ParseInt: parsing %q: value out of range", s), 400);
    }
    if (ec != std::errc() || end != s.data() + s.size() || s == "-") {
      return http::WriteError(
          w, base::Sprintf("since: strconv.ParseInt: parsing %q: invalid syntax", s), 400);
    }
  }
  const std::string peer = q.Get("peer");
  std::shared_ptr<DiagSource> src = Attached(rings_);
  json::Writer jw;
  jw.BeginObject();
  if (!src) {
    jw.Bool("on", false).Key("records").BeginArray().EndArray();
  } else {
    jw.Bool("on", src->On());
    diag::Selection sel = src->Records(peer, since);
    jw.Key("records").BeginArray();
    for (const diag::Line& line : sel.lines) jw.Raw(line.raw);
    jw.EndArray();
    if (sel.err) jw.String("err", sel.err.Message());
  }
  jw.EndObject();
  auto body = jw.Finish();
  if (!body) return http::WriteError(w, body.error().Message(), 500);
  WriteJSON(w, *body);
}

void Server::HandleProbe(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<DiagProber> prober = Attached(prober_);
  if (!prober) return http::WriteError(w, "this daemon cannot run the speed test", 503);
  auto doc = DecodeSmall(r, "main.probeReq");
  std::string peer, dir;
  base::Error err;
  if (!doc || !Field(*doc, "peer", &peer, &err) || !Field(*doc, "dir", &dir, &err) ||
      peer.empty()) {
    return http::WriteError(w, "bad request: peer and dir", 400);
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kProbeLimit);
  auto result = prober->DiagProbe(ctx, peer, dir);
  cancel();
  if (!result) {
    const std::string text = result.error().Message();
    return http::WriteError(w, text, text.find("already running") != std::string::npos ? 409 : 502);
  }
  WriteJSON(w, result->JSON());
}

// --- Device writes ------------------------------------------------------------------------------

void Server::DeviceWriteDone(bool invalidate) {
  std::shared_ptr<Invalidator> directory = Attached(directory_);
  if (invalidate && directory) directory->Invalidate();
  Changed();
}

void Server::HandleRename(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Cloud> cloud = Attached(cloud_);
  if (!cloud) return http::WriteError(w, "not logged in", 503);
  auto doc = Decode(w, r, "main.renameReq", {"name"});
  if (!doc) return;
  std::string name;
  if (base::Error err = json::Get(*doc, "name", &name); err) {
    return http::WriteError(w, "bad request body: " + err.Message(), 400);
  }
  if (base::Error err = cloud->RenameDevice(r.ctx, r.PathValue("id"), Trimmed(name)); err) {
    return WriteCloudError(w, err);
  }
  DeviceWriteDone(true);
  w.WriteHeader(204);
}

void Server::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Cloud> cloud = Attached(cloud_);
  if (!cloud) return http::WriteError(w, "not logged in", 503);
  if (base::Error err = cloud->DeleteDevice(r.ctx, r.PathValue("id")); err) {
    return WriteCloudError(w, err);
  }
  DeviceWriteDone(true);
  w.WriteHeader(204);
}

void Server::HandleTunnel(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Cloud> cloud = Attached(cloud_);
  if (!cloud) return http::WriteError(w, "not logged in", 503);
  auto doc = DecodeSmall(r, "main.tunnelReq");
  bool on = false;
  base::Error err;
  if (!doc || !Field(*doc, "on", &on, &err)) return http::WriteError(w, "bad request", 400);
  if (base::Error terr = cloud->Tunnel(r.ctx, r.PathValue("id"), on); terr) {
    return WriteCloudError(w, terr);
  }
  DeviceWriteDone(false);
  w.WriteHeader(204);
}

// --- Settings and addresses ---------------------------------------------------------------------

void Server::HandleGetSettings(http::ResponseWriter& w, http::Request&) {
  std::shared_ptr<Settings> settings = Attached(settings_);
  if (!settings) return http::WriteError(w, "not logged in", 503);
  auto body = Encode(settings->View());
  if (!body) return http::WriteError(w, body.error().Message(), 500);
  WriteJSON(w, *body);
}

void Server::HandlePatchSettings(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Settings> settings = Attached(settings_);
  if (!settings) return http::WriteError(w, "not logged in", 503);
  auto doc = Decode(w, r, "main.settingsReq",
                    {"language", "exit_device", "offer_exit", "offer_remote_desktop",
                     "offer_sessions", "offer_files", "kill_switch", "diag_record", "engine_on"});
  if (!doc) return;

  // Read every key first, so that a key of the wrong kind changes nothing.
  std::optional<std::string> language, exit_device;
  std::optional<bool> flags[7];
  const char* flag_keys[7] = {"offer_exit",  "offer_remote_desktop", "offer_sessions",
                              "offer_files", "kill_switch",          "diag_record",
                              "engine_on"};
  base::Error err;
  auto text = [&](std::string_view key, std::optional<std::string>* out) {
    const json::OrderedJson* m = json::Member(*doc, key);
    if (!m || m->is_null()) return;
    std::string v;
    if (Field(*doc, key, &v, &err)) *out = std::move(v);
  };
  text("language", &language);
  text("exit_device", &exit_device);
  for (int i = 0; i < 7; ++i) {
    const json::OrderedJson* m = json::Member(*doc, flag_keys[i]);
    if (!m || m->is_null()) continue;
    bool v = false;
    if (Field(*doc, flag_keys[i], &v, &err)) flags[i] = v;
  }
  if (err) return http::WriteError(w, "bad request body: " + err.Message(), 400);

  // Applied in a fixed order; the first refusal ends the request and what went before stays.
  if (language) {
    if (base::Error e = settings->SetLanguage(Trimmed(*language)); e) {
      return http::WriteError(w, e.Message(), 400);
    }
  }
  if (exit_device) {
    if (base::Error e = settings->SetExitDevice(Trimmed(*exit_device)); e) {
      return http::WriteError(w, e.Message(), 400);
    }
  }
  using Setter = std::function<base::Error(bool)>;
  const std::pair<Setter, int> steps[7] = {
      {[&](bool on) { return settings->SetOfferExit(r.ctx, on); }, 502},
      {[&](bool on) { return settings->SetOfferRemoteDesktop(r.ctx, on); }, 502},
      {[&](bool on) { return settings->SetOfferSessions(r.ctx, on); }, 502},
      {[&](bool on) { return settings->SetOfferFiles(r.ctx, on); }, 502},
      {[&](bool on) { return settings->SetKillSwitch(on); }, 500},
      {[&](bool on) { return settings->SetDiagRecord(on); }, 500},
      {[&](bool on) { return settings->SetEngineOn(r.ctx, on); }, 500},
  };
  for (int i = 0; i < 7; ++i) {
    if (!flags[i]) continue;
    if (base::Error e = steps[i].first(*flags[i]); e) {
      return http::WriteError(w, e.Message(), steps[i].second);
    }
  }
  auto body = Encode(settings->View());
  if (!body) return http::WriteError(w, body.error().Message(), 500);
  WriteJSON(w, *body);
}

void Server::HandleAddresses(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<Addresses> addresses = Attached(addresses_);
  if (!addresses) return http::WriteError(w, "not logged in", 503);
  auto body = Encode(addresses->Check(r.ctx));
  if (!body) return http::WriteError(w, body.error().Message(), 500);
  WriteJSON(w, *body);
}

}  // namespace vantrel::localapi
