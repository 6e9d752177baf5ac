#include "internal/daemon/ipc/client.h"

#include <cerrno>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::ipc {

using base::Error;

namespace {

// A client whose every exchange dials the socket anew and keeps nothing for later.
base::http::Client socketClient(const std::string& path, base::Duration limit) {
  base::http::ClientOptions opts;
  opts.timeout = limit;
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [path](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", path);
  };
  return base::http::Client(opts);
}

// The daemon's words in a refusal: the trimmed body, or the status line when there are none.
std::string daemonSaid(base::http::Response& resp) {
  std::string body;
  Error err = resp.body ? base::ReadAll(*resp.body, &body, kBodyLimit) : Error();
  if (body.size() > kBodyLimit) body.resize(kBodyLimit);
  std::string_view trimmed = base::text::TrimSpace(body);
  if ((err && body.size() < kBodyLimit) || trimmed.empty()) return "daemon said " + resp.Status();
  return std::string(trimmed);
}

void closeBody(base::http::Response& resp) {
  if (resp.body) (void)resp.body->Close();
}

base::Result<base::http::Response> exchange(const base::Context& ctx, const std::string& path,
                                            base::Duration limit, std::string_view method,
                                            std::string_view route,
                                            const std::optional<std::string>& body) {
  base::http::Request req;
  req.method = std::string(method);
  auto url = base::http::URL::Parse("http://unix" + std::string(route));
  if (!url) return base::Fail(url.error());
  req.url = *url;
  req.ctx = ctx;
  if (body) {
    req.body = *body;
    req.header.Set("Content-Type", "application/json");
  }
  base::http::Client c = socketClient(path, limit);
  auto resp = c.Do(std::move(req));
  if (!resp) return base::Fail(classify(path, resp.error()));
  return resp;
}

}  // namespace

Error classify(const std::string& path, const Error& err) {
  int code = base::ErrnoOf(err);
  if (code == ENOENT || code == ECONNREFUSED) return ErrNotRunning;
  if (code == EACCES || code == EPERM) return ErrNotPermitted;
  return base::Errorf("ask %s: %w", path, err);
}

Error ask(const base::Context& ctx, const std::string& path, std::string_view method,
          std::string_view route, const std::optional<std::string>& body,
          const std::function<Error(std::string_view)>& into) {
  auto resp = exchange(ctx, path, kActionTimeout, method, route, body);
  if (!resp) return resp.error();
  int status = resp->status;
  if (status == 404) {
    closeBody(*resp);
    return ErrOutdatedDaemon;
  }
  if (status < 300) {
    if (!into) {
      closeBody(*resp);
      return {};
    }
    auto text = base::http::ReadBody(*resp);
    if (!text) return base::Errorf("decode %s: %w", route, text.error());
    if (Error err = into(*text)) return base::Errorf("decode %s: %w", route, err);
    return {};
  }
  std::string said = daemonSaid(*resp);
  closeBody(*resp);
  Error kind;
  switch (status) {
    case 401: kind = ErrBadCredentials; break;
    case 409: kind = ErrNameTaken; break;
    case 410: kind = ErrNoSuchAccount; break;
    case 422: kind = ErrCurrentAccount; break;
    case 501: kind = ErrGoogleOff; break;
    default: return base::NewError(said);
  }
  return base::MakeError<saidError>(said, kind);
}

Error command(const base::Context& ctx, const std::string& path, std::string_view method,
              std::string_view route, const std::optional<std::string>& body) {
  return ask(ctx, path, method, route, body, nullptr);
}

Error askOrg(const base::Context& ctx, const std::string& path, std::string_view method,
             std::string_view route, const std::optional<std::string>& body,
             const std::function<Error(std::string_view)>& into) {
  Error err = ask(ctx, path, method, route, body, into);
  const saidError* said = base::As<saidError>(err);
  if (said && base::Is(said->kind(), ErrCurrentAccount)) {
    auto doc = base::json::ParseRecord(said->Text(), "ipc.OrgRefusal");
    int64_t status = 0;
    std::string text;
    if (doc && !base::json::Get(*doc, "status", &status) &&
        !base::json::Get(*doc, "error", &text) && status != 0) {
      return base::MakeError<OrgRefusal>(static_cast<int>(status), text);
    }
  }
  return err;
}

base::Result<Snapshot> Fetch(const base::Context& ctx, const std::string& path) {
  auto resp = exchange(ctx, path, kStatusTimeout, "GET", "/status", std::nullopt);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    closeBody(*resp);
    return base::Fail(base::Errorf("daemon said %s", resp->Status()));
  }
  auto text = base::http::ReadBody(*resp);
  if (!text) return base::Fail(base::Errorf("decode status: %w", text.error()));
  auto snap = ParseSnapshot(*text);
  if (!snap) return base::Fail(base::Errorf("decode status: %w", snap.error()));
  if (snap->language.empty()) return base::Fail(ErrOutdatedDaemon);
  return snap;
}

Error Watch(const base::Context& ctx, const std::string& path,
            const std::function<void()>& changed) {
  auto resp = exchange(ctx, path, base::Duration(0), "GET", "/watch", std::nullopt);
  if (!resp) {
    if (ctx.Err()) return {};
    return resp.error();
  }
  if (resp->status == 404) {
    closeBody(*resp);
    return ErrOutdatedDaemon;
  }
  if (resp->status != 200) {
    std::string said = daemonSaid(*resp);
    closeBody(*resp);
    return base::NewError(said);
  }
  std::vector<uint8_t> buf(4096);
  Error err;
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    for (size_t i = 0; i < *n; i++) changed();
  }
  closeBody(*resp);
  if (ctx.Err()) return {};
  return err;
}

bool sameFailure(const Error& a, const Error& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a.Message() == b.Message();
}

void WatchLoop(const base::Context& ctx, const std::string& path,
               const std::function<void()>& changed,
               const std::function<void(const Error&)>& report, base::Clock& clock) {
  Error last;
  for (;;) {
    changed();
    Error err = Watch(ctx, path, changed);
    if (report && !sameFailure(err, last)) report(err);
    if (clock.Sleep(ctx, watchRetry)) return;
    last = err;
  }
}

Error WaitGone(const base::Context& ctx, const std::string& path, base::Clock& clock) {
  for (;;) {
    auto snap = Fetch(ctx, path);
    if (!snap && base::Is(snap.error(), ErrNotRunning)) return {};
    if (Error err = clock.Sleep(ctx, kGonePoll)) return err;
  }
}

Error Stop(const base::Context& ctx, const std::string& path) {
  Error err = command(ctx, path, "POST", "/stop", std::nullopt);
  if (base::Is(err, ErrNotRunning)) return {};
  return err;
}

// --- One function per route ------------------------------------------------------------------------

namespace {

struct Body {
  base::json::Writer w;
  Body() { w.BeginObject(); }
  Body& S(std::string_view k, std::string_view v) {
    w.String(k, v);
    return *this;
  }
  Body& B(std::string_view k, bool v) {
    w.Bool(k, v);
    return *this;
  }
  std::optional<std::string> Done() {
    w.EndObject();
    auto text = w.Finish();
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
};

Error onCall(const base::Context& ctx, const std::string& path, std::string_view route, bool on) {
  return command(ctx, path, "POST", route, Body().B("on", on).Done());
}

Error sendAccount(const base::Context& ctx, const std::string& path, std::string_view route,
                  std::string& email, std::string& password, const std::string& name) {
  base::json::Writer w;
  w.BeginObject().String("email", email).String("password", password);
  w.OmitEmptyString("name", name).EndObject();
  auto text = w.Finish();
  Wipe(password);
  if (!text) return text.error();
  std::optional<std::string> body(std::move(*text));
  Error err = command(ctx, path, "POST", route, body);
  Wipe(*body);
  return err;
}

}  // namespace

Error Login(const base::Context& ctx, const std::string& path, std::string email,
            std::string password, const std::string& name) {
  return sendAccount(ctx, path, "/login", email, password, name);
}

base::Result<GoogleStart> LoginGoogle(const base::Context& ctx, const std::string& path,
                                      const std::string& name) {
  base::json::Writer w;
  w.BeginObject().String("email", "").String("password", "").OmitEmptyString("name", name);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return base::Fail(body.error());
  GoogleStart out;
  Error err = ask(ctx, path, "POST", "/login/google", *body, [&](std::string_view text) {
    auto g = DecodeGoogleStart(text);
    if (!g) return g.error();
    out = *g;
    return Error();
  });
  if (err) return base::Fail(err);
  return out;
}

Error AddAccount(const base::Context& ctx, const std::string& path, std::string email,
                 std::string password, const std::string& name) {
  return sendAccount(ctx, path, "/accounts", email, password, name);
}

Error UseAccount(const base::Context& ctx, const std::string& path, const std::string& email) {
  return command(ctx, path, "POST", "/accounts/use", Body().S("email", email).Done());
}

Error ForgetAccount(const base::Context& ctx, const std::string& path, const std::string& email) {
  return command(ctx, path, "DELETE", "/accounts", Body().S("email", email).Done());
}

Error Tunnel(const base::Context& ctx, const std::string& path, const std::string& device,
             bool on) {
  return command(ctx, path, "POST", "/tunnel", Body().S("device", device).B("on", on).Done());
}

Error StartTunnel(const base::Context& ctx, const std::string& path, const std::string& device) {
  return command(ctx, path, "POST", "/tunnel",
                 Body().S("device", device).B("on", true).B("detach", true).Done());
}

Error Rename(const base::Context& ctx, const std::string& path, const std::string& device,
             const std::string& name) {
  return command(ctx, path, "PATCH", "/devices",
                 Body().S("device", device).S("name", name).Done());
}

Error Delete(const base::Context& ctx, const std::string& path, const std::string& device) {
  return command(ctx, path, "DELETE", "/devices", Body().S("device", device).Done());
}

Error SetExit(const base::Context& ctx, const std::string& path, const std::string& device) {
  return command(ctx, path, "POST", "/exit", Body().S("device", device).Done());
}

Error StartExit(const base::Context& ctx, const std::string& path, const std::string& device) {
  return command(ctx, path, "POST", "/exit",
                 Body().S("device", device).B("detach", true).Done());
}

Error SetKillSwitch(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/kill-switch", on);
}
Error SetOfferExit(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/offer-exit", on);
}
Error SetOfferSessions(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/offer-sessions", on);
}
Error SetOfferFiles(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/offer-files", on);
}
Error SetOfferRemoteDesktop(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/offer-remote-desktop", on);
}
Error SetDiagRecord(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/diag-record", on);
}
Error SetEngineOn(const base::Context& ctx, const std::string& path, bool on) {
  return onCall(ctx, path, "/engine", on);
}

Error SetLanguage(const base::Context& ctx, const std::string& path, const std::string& code) {
  return command(ctx, path, "POST", "/language", Body().S("code", code).Done());
}

Error HurrySignaling(const base::Context& ctx, const std::string& path) {
  return command(ctx, path, "POST", "/signaling/hurry", std::string("{}"));
}

base::Result<AddressReport> WhereWeGo(const base::Context& ctx, const std::string& path) {
  AddressReport out;
  Error err = ask(ctx, path, "GET", "/whereami", std::nullopt, [&](std::string_view text) {
    auto r = DecodeAddressReport(text);
    if (!r) return r.error();
    out = *r;
    return Error();
  });
  if (err) return base::Fail(err);
  return out;
}

Error RegisterSessionServer(const base::Context& ctx, const std::string& path,
                            const sessreg::Registration& reg) {
  auto body = sessreg::EncodeRegistration(reg);
  if (!body) return body.error();
  auto resp = exchange(ctx, path, kActionTimeout, "POST", "/session-server", *body);
  if (!resp) return resp.error();
  const int status = resp->status;
  if (status < 300) {
    closeBody(*resp);
    return {};
  }
  std::string said = daemonSaid(*resp);
  closeBody(*resp);
  // The route's own 404 names the door; the router's means the daemon has no such route.
  if (status == 404 && said == "404 page not found") return ErrOutdatedDaemon;
  if (status == 404) return base::MakeError<saidError>(said, sessreg::ErrUnknownDoor);
  if (status == 403) return base::MakeError<saidError>(said, sessreg::ErrNotYours);
  return base::NewError(said);
}

base::Result<std::string> StartUpdate(const base::Context& ctx, const std::string& path,
                                      const std::string& flavor) {
  std::string version;
  Error err = ask(ctx, path, "POST", "/update", Body().S("flavor", flavor).Done(),
                  [&](std::string_view text) {
                    auto doc = base::json::ParseRecord(text, "ipc.updateAnswer");
                    if (!doc) return doc.error();
                    return base::json::Get(*doc, "version", &version);
                  });
  if (err) return base::Fail(err);
  return version;
}

base::Result<std::string> UIURL(const base::Context& ctx, const std::string& path) {
  std::string url;
  Error err = ask(ctx, path, "GET", "/ui", std::nullopt, [&](std::string_view text) {
    auto doc = base::json::ParseRecord(text, "ipc.uiAddress");
    if (!doc) return doc.error();
    return base::json::Get(*doc, "url", &url);
  });
  if (err) return base::Fail(err);
  return url;
}

namespace {

// An organisation call whose answer decodes into T with `dec`.
template <typename T, typename Dec>
base::Result<T> orgCall(const base::Context& ctx, const std::string& path,
                        std::string_view method, std::string_view route,
                        const std::optional<std::string>& body, Dec dec) {
  T out{};
  Error err = askOrg(ctx, path, method, route, body, [&](std::string_view text) {
    auto v = dec(text);
    if (!v) return v.error();
    out = std::move(*v);
    return Error();
  });
  if (err) return base::Fail(err);
  return out;
}

}  // namespace

Error UseOrg(const base::Context& ctx, const std::string& path, const std::string& account_id) {
  return askOrg(ctx, path, "POST", "/orgs/use", Body().S("account_id", account_id).Done(),
                nullptr);
}

base::Result<client::JoinTarget> PeekJoin(const base::Context& ctx, const std::string& path,
                                          const std::string& link) {
  return orgCall<client::JoinTarget>(ctx, path, "POST", "/orgs/peek",
                                     Body().S("link", link).Done(), client::DecodeJoinTarget);
}

base::Result<client::JoinTarget> JoinOrg(const base::Context& ctx, const std::string& path,
                                         const std::string& link) {
  return orgCall<client::JoinTarget>(ctx, path, "POST", "/orgs/join",
                                     Body().S("link", link).Done(), client::DecodeJoinTarget);
}

base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context& ctx,
                                                            const std::string& path) {
  return orgCall<std::vector<client::JoinRequest>>(ctx, path, "GET", "/orgs/requests",
                                                   std::nullopt, client::DecodeJoinRequests);
}

Error AnswerJoin(const base::Context& ctx, const std::string& path, const std::string& request_id,
                 bool approve) {
  return askOrg(ctx, path, "POST", "/orgs/requests",
                Body().S("request_id", request_id).B("approve", approve).Done(), nullptr);
}

base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context& ctx,
                                                      const std::string& path) {
  return orgCall<std::vector<client::JoinLink>>(ctx, path, "GET", "/orgs/links", std::nullopt,
                                                client::DecodeJoinLinks);
}

base::Result<client::JoinLink> CreateJoinLink(const base::Context& ctx, const std::string& path,
                                              const std::string& name, const std::string& role) {
  return orgCall<client::JoinLink>(ctx, path, "POST", "/orgs/links",
                                   Body().S("name", name).S("role", role).Done(),
                                   client::DecodeJoinLink);
}

Error RevokeJoinLink(const base::Context& ctx, const std::string& path,
                     const std::string& link_id) {
  return askOrg(ctx, path, "DELETE", "/orgs/links", Body().S("link_id", link_id).Done(),
                nullptr);
}

Error SetMyTag(const base::Context& ctx, const std::string& path, const std::string& tag) {
  return askOrg(ctx, path, "PATCH", "/orgs/me", Body().S("tag", tag).Done(), nullptr);
}

Error ChangePassword(const base::Context& ctx, const std::string& path, std::string current,
                     std::string password, bool end_sessions) {
  auto body = Body()
                  .S("current_password", current)
                  .S("password", password)
                  .B("end_sessions", end_sessions)
                  .Done();
  Wipe(current);
  Wipe(password);
  Error err = askOrg(ctx, path, "POST", "/orgs/me/password", body, nullptr);
  if (body) Wipe(*body);
  return err;
}

Error UpdateOrg(const base::Context& ctx, const std::string& path, const std::string& name,
                const std::string& tag) {
  return askOrg(ctx, path, "PATCH", "/orgs/current", Body().S("name", name).S("tag", tag).Done(),
                nullptr);
}

base::Result<client::ConsoleToken> ConsoleToken(const base::Context& ctx,
                                                const std::string& path) {
  return orgCall<client::ConsoleToken>(ctx, path, "POST", "/orgs/console", std::nullopt,
                                       client::DecodeConsoleToken);
}

}  // namespace vantrel::ipc
