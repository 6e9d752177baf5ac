#include "internal/gui/accounts.h"

#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/log.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

using base::Error;
using std::chrono::seconds;
constexpr base::Duration kAccountDeadline = seconds(30);

std::mutex& openerMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
opener& openerFn() {
  static opener* o = new opener([](const std::string& url) { return localfs::Open(url); });
  return *o;
}
Error openURL(const std::string& url) {
  opener open;
  {
    std::lock_guard lk(openerMu());
    open = openerFn();
  }
  return open(url);
}

// The remembered console account, and the lock that lets one follow fetch at a time.
std::mutex& consoleMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& consoleAcct() {
  static std::string* s = new std::string;
  return *s;
}
std::mutex& followMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string consoleAccount() {
  std::lock_guard lk(consoleMu());
  return consoleAcct();
}
void setConsoleAccount(std::string id) {
  std::lock_guard lk(consoleMu());
  consoleAcct() = std::move(id);
}

// pins.json's lock: one load or save at a time in the process.
std::mutex& pinsMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// An http or https address with a host.
bool webAddress(std::string_view text, base::http::URL* out = nullptr) {
  base::Result<base::http::URL> u = base::http::URL::Parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return false;
  if (out) *out = *u;
  return true;
}

struct orgReply {
  std::optional<std::string> data;  // JSON
  int status = 0;                   // with error: the refusal
  std::string error;
  bool refused = false;
};
std::string encodeOrg(const orgReply& r) {
  base::json::Writer w;
  w.BeginObject();
  if (r.data) w.Key("data").Raw(*r.data);
  if (r.refused) {
    w.Key("refusal").BeginObject().Int("status", r.status).String("error", r.error).EndObject();
  }
  w.EndObject();
  return w.Finish().value_or("{}");
}
// An organisation outcome for the page: a refusal resolves as an object; other failures reject.
rpcAnswer orgWord(const Error& err, std::optional<std::string> data = std::nullopt) {
  if (const ipc::OrgRefusal* r = base::As<ipc::OrgRefusal>(err)) {
    orgReply out;
    out.refused = true;
    out.status = r->Status;
    out.error = r->Text_;
    return encodeOrg(out);
  }
  if (err) return base::Fail(err);
  orgReply out;
  out.data = std::move(data);
  return encodeOrg(out);
}
// Runs one organisation request on the control socket within its deadline.
rpcAnswer orgCall(const std::function<Error(const base::Context&, const std::string&)>& call) {
  base::Result<std::string> path = sockPath();
  if (!path) return base::Fail(path.error());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
  Error err = call(ctx, *path);
  cancel();
  return orgWord(err);
}

// Takes a console token and hands it to the window: steps shared by console.open and follow.
rpcAnswer takeConsole(const rpcWin& win) {
  base::Result<std::string> path = sockPath();
  if (!path) return base::Fail(path.error());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
  base::Result<client::ConsoleToken> t = ipc::ConsoleToken(ctx, *path);
  cancel();
  if (!t) return orgWord(t.error());
  setConsoleAccount(t->account_id);
  win.OpenConsole(*t);
  return orgWord({});
}

// First login at the UI address.
base::Result<accountAnswer> loginAt(const base::Context& ctx, std::string_view ui,
                                    const std::string& email, const std::string& password,
                                    const std::string& name) {
  base::json::Writer w;
  w.BeginObject().String("email", email).String("name", name).String("password", password);
  w.EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return base::Fail(body.error());
  rpcAnswer resp = callLocal(ctx, ui, "POST", "/v1/login", *body);
  if (!resp) return base::Fail(resp.error());
  auto doc = base::json::ParseRecord(*resp, "gui.accountAnswer");
  accountAnswer a;
  Error err = doc ? base::json::Get(*doc, "result", &a.result) : doc.error();
  if (!err) err = base::json::Get(*doc, "detail", &a.detail);
  if (err) return base::Fail(base::Errorf("로그인 답을 못 읽었다: %w", err));
  return a;
}

}  // namespace

void setOpener(opener open) {
  std::lock_guard lk(openerMu());
  openerFn() = std::move(open);
}

accountAnswer accountWord(const Error& err) {
  if (!err) return {"ok", ""};
  accountAnswer a{"unavailable", err.Message()};
  if (base::Is(err, ipc::ErrBadCredentials)) a.result = "bad_credentials";
  else if (base::Is(err, ipc::ErrNameTaken)) a.result = "name_taken";
  else if (base::Is(err, ipc::ErrCurrentAccount)) a.result = "current";
  return a;
}

std::string encodeAnswer(const accountAnswer& a) {
  base::json::Writer w;
  w.BeginObject().String("result", a.result).OmitEmptyString("detail", a.detail).EndObject();
  return w.Finish().value_or("{}");
}

accountAnswer openGoogle(std::string_view url) {
  base::http::URL u;
  if (!webAddress(url, &u)) {
    return {"unavailable", "데몬이 http·https 가 아닌 주소를 줬다: " + std::string(url)};
  }
  if (Error err = openURL(u.String())) return {"unavailable", "브라우저를 못 열었다: " + err.Message()};
  return {"ok", ""};
}

base::Result<std::string> ConsoleOrigin(std::string_view url) {
  base::http::URL u;
  if (!webAddress(url, &u)) return base::Fail(base::Errorf("콘솔 주소가 이상하다: %q", url));
  return u.scheme + "://" + u.host;
}

base::Result<std::string> ConsoleSeed(const client::ConsoleToken& t) {
  base::Result<std::string> origin = ConsoleOrigin(t.url);
  if (!origin) return origin;
  base::json::Writer w;
  w.BeginObject().String("account", t.account_id).String("email", t.email);
  w.Key("seats").Raw(t.seats.empty() ? std::string_view("[]") : std::string_view(t.seats));
  w.String("token", t.token).EndObject();
  base::Result<std::string> seed = w.Finish();
  if (!seed) return seed;
  return "(function(){try{if(location.origin!==" + base::json::Quote(*origin) + ")return;" +
         "if(sessionStorage.getItem(\"vl.console.handed\"))return;" +
         "sessionStorage.setItem(\"vl.console\"," + base::json::Quote(*seed) + ");" +
         "sessionStorage.setItem(\"vl.console.handed\",\"1\");}catch(e){}})();";
}

base::Result<std::string> pinsPath() {
  base::Result<std::string> dir = config::UserDir("");
  if (!dir) return dir;
  return *dir + "/pins.json";
}

bool isJSONObject(std::string_view text) {
  // Valid JSON that opens with a brace is an object (its keys are strings by the grammar);
  // checked by the scanner alone, without building the value.
  const std::string_view t = base::text::TrimSpace(text);
  return !t.empty() && t.front() == '{' && base::json::Valid(t);
}

std::string loadPins() {
  std::lock_guard lk(pinsMu());
  base::Result<std::string> path = pinsPath();
  if (!path) return "{}";
  base::Result<std::string> text = base::ReadFile(*path, kMaxPins);
  if (!text || !isJSONObject(*text)) return "{}";
  return *text;
}

Error savePins(std::string_view text) {
  if (text.size() > kMaxPins) return base::Errorf("바로가기 목록이 너무 큽니다 (%d 바이트)", text.size());
  if (!isJSONObject(text)) return base::NewError("바로가기 목록이 객체가 아니다");
  std::lock_guard lk(pinsMu());
  base::Result<std::string> path = pinsPath();
  if (!path) return path.error();
  if (Error err = base::MkdirAll(path->substr(0, path->rfind('/')), 0700)) return err;
  return atomicfile::Write(*path, text, 0600);
}

methodArea accountMethods() {
  methodArea m;
  m.emplace_back("daemon.login", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 3, "daemon.login");
    if (!args) return base::Fail(args.error());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
    base::Result<std::string> ui = uiURLNow(ctx);
    base::Result<accountAnswer> a =
        ui ? loginAt(ctx, *ui, (*args)[0], (*args)[1], (*args)[2])
           : base::Result<accountAnswer>(base::Fail(ui.error()));
    cancel();
    if (!a) return base::Fail(a.error());
    return encodeAnswer(*a);
  });
  m.emplace_back("daemon.loginGoogle", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "daemon.loginGoogle");
    if (!args) return base::Fail(args.error());
    base::json::Writer w;
    w.BeginObject().String("name", (*args)[0]).EndObject();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
    rpcAnswer resp = daemonPost(ctx, "/v1/login/google", w.Finish().value_or("{}"));
    cancel();
    if (!resp) return base::Fail(resp.error());
    auto doc = base::json::ParseRecord(*resp, "gui.googleLogin");
    accountAnswer a;
    std::string url;
    Error err = doc ? base::json::Get(*doc, "result", &a.result) : doc.error();
    if (!err) err = base::json::Get(*doc, "detail", &a.detail);
    if (!err) err = base::json::Get(*doc, "url", &url);
    if (err) return base::Fail(base::Errorf("Google 로그인 답을 못 읽었다: %w", err));
    if (a.result != "ok") return encodeAnswer(a);
    return encodeAnswer(openGoogle(url));
  });
  m.emplace_back("daemon.addAccount", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 2, "daemon.addAccount");
    if (!args) return base::Fail(args.error());
    base::Result<std::string> path = sockPath();
    if (!path) return base::Fail(path.error());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
    Error err = ipc::AddAccount(ctx, *path, (*args)[0], (*args)[1], "");
    cancel();
    return encodeAnswer(accountWord(err));
  });
  m.emplace_back("daemon.addAccountGoogle", [](const rpcWin&, const std::vector<std::string>&) -> rpcAnswer {
    base::Result<std::string> path = sockPath();
    if (!path) return base::Fail(path.error());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
    base::Result<ipc::GoogleStart> g = ipc::LoginGoogle(ctx, *path, "");
    cancel();
    accountAnswer a;
    std::string email;
    uint64_t flow = 0;
    if (!g) {
      a = base::Is(g.error(), ipc::ErrGoogleOff) ? accountAnswer{"google_off", g.error().Message()}
                                                 : accountWord(g.error());
    } else if (!g->url.empty()) {
      a = openGoogle(g->url);
      flow = g->flow;
    } else {
      a = {"ok", ""};
      email = g->email;
    }
    base::json::Writer w;
    w.BeginObject().String("result", a.result).OmitEmptyString("detail", a.detail);
    w.OmitEmptyString("email", email);
    if (flow != 0) w.Uint("flow", flow);
    w.EndObject();
    return w.Finish();
  });
  const auto byEmail = [](std::string method, auto call) {
    return std::make_pair(method, rpcHandler([method, call](const rpcWin&,
                                                            const std::vector<std::string>& p)
                                                 -> rpcAnswer {
      auto args = stringArgs(p, 1, method);
      if (!args) return base::Fail(args.error());
      base::Result<std::string> path = sockPath();
      if (!path) return base::Fail(path.error());
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kAccountDeadline);
      Error err = call(ctx, *path, (*args)[0]);
      cancel();
      if (err) return base::Fail(err);
      return std::string("null");
    }));
  };
  m.push_back(byEmail("daemon.useAccount", ipc::UseAccount));
  m.push_back(byEmail("daemon.forgetAccount", ipc::ForgetAccount));
  m.emplace_back("pins.get", [](const rpcWin&, const std::vector<std::string>&) -> rpcAnswer {
    return loadPins();
  });
  m.emplace_back("pins.set", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    if (p.empty()) return base::Fail(base::NewError("pins.set: 목록이 없다"));
    if (Error err = savePins(p[0])) return base::Fail(err);
    return std::string("null");
  });
  return m;
}

methodArea orgMethods() {
  methodArea m;
  m.emplace_back("daemon.useOrg", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "daemon.useOrg");
    if (!args) return base::Fail(args.error());
    return orgCall([&](const base::Context& ctx, const std::string& path) {
      return ipc::UseOrg(ctx, path, (*args)[0]);
    });
  });
  m.emplace_back("daemon.setMyTag", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "daemon.setMyTag");
    if (!args) return base::Fail(args.error());
    return orgCall([&](const base::Context& ctx, const std::string& path) {
      return ipc::SetMyTag(ctx, path, (*args)[0]);
    });
  });
  m.emplace_back("daemon.changePassword", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 2, "daemon.changePassword");
    if (!args) return base::Fail(args.error());
    bool end = false;
    if (p.size() > 2) {
      auto v = base::json::Parse(p[2]);
      end = v && v->is_boolean() && v->get<bool>();
    }
    return orgCall([&](const base::Context& ctx, const std::string& path) {
      return ipc::ChangePassword(ctx, path, (*args)[0], (*args)[1], end);
    });
  });
  m.emplace_back("console.open", [](const rpcWin& win, const std::vector<std::string>&) -> rpcAnswer {
    if (!win.OpenConsole || !win.ConsoleUp) return base::Fail(ErrNoWindow);
    if (win.ConsoleUp()) {
      win.OpenConsole(std::nullopt);
      return orgWord({});
    }
    return takeConsole(win);
  });
  m.emplace_back("console.follow", [](const rpcWin& win, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "console.follow");
    if (!args) return base::Fail(args.error());
    if (!win.OpenConsole || !win.ConsoleUp || !win.ConsoleUp()) return std::string("null");
    std::lock_guard lk(followMu());
    if ((*args)[0] == consoleAccount()) return std::string("null");
    return takeConsole(win);
  });
  return m;
}

}  // namespace vantrel::gui
