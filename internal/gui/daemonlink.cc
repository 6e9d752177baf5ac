#include "internal/gui/daemonlink.h"

#include <cstring>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

namespace {

using base::Error;
using std::chrono::seconds;

// The process's client of the loopback API: no time limit of its own, each call's context
// bounds it.
base::http::Client& localClient() {
  static base::http::Client* c = new base::http::Client();
  return *c;
}

// The trimmed head of a refusal's body.
std::string refusalText(base::http::Response& resp) {
  std::string text;
  text.resize(kRefusalQuote);
  size_t got = 0;
  while (got < text.size()) {
    base::Result<size_t> n =
        resp.body->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()) + got,
                                           text.size() - got));
    if (!n) break;
    got += *n;
  }
  text.resize(got);
  (void)resp.body->Close();
  return std::string(base::text::TrimSpace(text));
}

// A deadline from now, for one bridge method.
template <typename F>
auto withDeadline(base::Duration d, F f) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  auto out = f(ctx);
  cancel();
  return out;
}

rpcAnswer nullOr(const Error& err) {
  if (err) return base::Fail(err);
  return std::string("null");
}

// A line reader over a stream: a buffer that starts small and grows up to the line limit.
class lineReader {
 public:
  explicit lineReader(base::Reader& r) : r_(r) { buf_.reserve(kEventLineStart); }
  // One line without its line feed (and a carriage return before it); kEOF at the end.
  base::Result<std::string_view> next() {
    if (start_ > 0 && start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    while (true) {
      const size_t lf = buf_.find('\n', scan_);
      if (lf != std::string::npos) {
        std::string_view line(buf_.data() + start_, lf - start_);
        start_ = scan_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      scan_ = buf_.size();
      if (eof_) {
        if (start_ == buf_.size()) return base::Fail(base::kEOF);
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        return line;
      }
      // Room for more: what was handed out goes first; then the buffer may double.
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      if (buf_.size() >= kEventLineMax) return base::Fail(ErrLineTooLong);
      const size_t room = std::max(buf_.capacity() - buf_.size(), size_t{4096});
      const size_t want = std::min(room, kEventLineMax - buf_.size());
      const size_t had = buf_.size();
      buf_.resize(had + want);
      base::Result<size_t> n =
          r_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + had, want));
      buf_.resize(had + (n ? *n : 0));
      if (!n) {
        if (base::Is(n.error(), base::kEOF)) {
          eof_ = true;
          continue;
        }
        return base::Fail(n.error());
      }
      if (buf_.capacity() - buf_.size() < 4096 && buf_.capacity() < kEventLineMax) {
        buf_.reserve(std::min(buf_.capacity() * 2, kEventLineMax));
      }
    }
  }

 private:
  base::Reader& r_;
  std::string buf_;
  size_t start_ = 0, scan_ = 0;
  bool eof_ = false;
};

}  // namespace

base::Result<std::string> sockPath() {
  base::Result<std::string> p = config::SocketPath("");
  if (!p) return base::Fail(base::Errorf("소켓 자리를 못 찾았다: %w", p.error()));
  return p;
}

base::Result<std::string> uiURLNow(const base::Context& ctx) {
  base::Result<std::string> path = sockPath();
  if (!path) return path;
  base::Result<std::string> url = ipc::UIURL(ctx, *path);
  if (!url) return base::Fail(base::Errorf("데몬에게 UI 주소를 못 물었다: %w", url.error()));
  if (url->empty()) return base::Fail(base::NewError("이 데몬은 로컬 UI 를 안 띄운다(헤드리스)"));
  return url;
}

base::Result<uiAuth> authFrom(std::string_view ui) {
  base::Result<base::http::URL> u = base::http::URL::Parse(ui);
  if (!u) return base::Fail(base::Errorf("UI 주소를 못 읽었다: %w", u.error()));
  uiAuth a;
  a.token = u->Query().Get("token");
  if (a.token.empty()) return base::Fail(base::NewError("UI 주소에 토큰이 없다"));
  a.base = u->scheme + "://" + u->host;
  return a;
}

rpcAnswer callLocal(const base::Context& ctx, std::string_view ui, std::string_view method,
                    std::string_view path, const std::optional<std::string>& body) {
  base::Result<uiAuth> auth = authFrom(ui);
  if (!auth) return base::Fail(auth.error());
  base::http::Request req;
  req.method = std::string(method);
  base::Result<base::http::URL> url = base::http::URL::Parse(auth->base + std::string(path));
  if (!url) return base::Fail(base::Errorf("로컬 API 에 못 닿았다: %w", url.error()));
  req.url = *url;
  req.ctx = ctx;
  req.header.Set("Authorization", "Bearer " + auth->token);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
    req.content_length = static_cast<int64_t>(body->size());
  } else if (method != "GET") {
    req.content_length = 0;
  }
  base::Result<base::http::Response> resp = localClient().Do(std::move(req));
  if (!resp) return base::Fail(base::Errorf("로컬 API 에 못 닿았다: %w", resp.error()));
  if (resp->status != 200) {
    const std::string text = refusalText(*resp);
    return base::Fail(base::Errorf("로컬 API 가 %s: %s", resp->Status(), text));
  }
  base::Result<std::string> data = base::http::ReadBody(*resp);
  if (!data) return base::Fail(base::Errorf("로컬 API 의 답을 못 읽었다: %w", data.error()));
  if (!base::json::Valid(*data)) {
    return base::Fail(base::Errorf("로컬 API 의 답이 JSON 이 아니다(%d바이트)", data->size()));
  }
  return data;
}

rpcAnswer daemonGet(const base::Context& ctx, std::string_view path) {
  base::Result<std::string> ui = uiURLNow(ctx);
  if (!ui) return base::Fail(ui.error());
  return callLocal(ctx, *ui, "GET", path, std::nullopt);
}

rpcAnswer daemonPost(const base::Context& ctx, std::string_view path,
                     const std::optional<std::string>& body) {
  base::Result<std::string> ui = uiURLNow(ctx);
  if (!ui) return base::Fail(ui.error());
  return callLocal(ctx, *ui, "POST", path, body);
}

rpcAnswer daemonState(const base::Context& ctx) { return daemonGet(ctx, "/v1/state"); }

rpcAnswer settingsFrom(const base::Context& ctx, std::string_view ui,
                       const std::optional<std::string>& patch) {
  if (!patch) return callLocal(ctx, ui, "GET", "/v1/settings", std::nullopt);
  if (!base::json::Valid(*patch)) {
    return base::Fail(base::Errorf("설정 갱신이 JSON 이 아니다(%d바이트)", patch->size()));
  }
  return callLocal(ctx, ui, "PATCH", "/v1/settings", patch);
}

rpcAnswer daemonSettings(const base::Context& ctx, const std::optional<std::string>& patch) {
  if (patch && !base::json::Valid(*patch)) return settingsFrom(ctx, "", patch);
  base::Result<std::string> ui = uiURLNow(ctx);
  if (!ui) return base::Fail(ui.error());
  return settingsFrom(ctx, *ui, patch);
}

Error daemonTunnel(const base::Context& ctx, const std::string& device, bool on) {
  base::Result<std::string> path = sockPath();
  if (!path) return path.error();
  return on ? ipc::StartTunnel(ctx, *path, device) : ipc::Tunnel(ctx, *path, device, false);
}

Error daemonRename(const base::Context& ctx, const std::string& device, const std::string& name) {
  base::Result<std::string> path = sockPath();
  if (!path) return path.error();
  return ipc::Rename(ctx, *path, device, name);
}

Error daemonHurry(const base::Context& ctx) {
  base::Result<std::string> path = sockPath();
  if (!path) return path.error();
  return ipc::HurrySignaling(ctx, *path);
}

Error daemonDelete(const base::Context& ctx, const std::string& device) {
  base::Result<std::string> path = sockPath();
  if (!path) return path.error();
  return ipc::Delete(ctx, *path, device);
}

base::Result<std::vector<std::string>> stringArgs(const std::vector<std::string>& params, size_t n,
                                                  std::string_view method) {
  if (params.size() < n) {
    return base::Fail(base::Errorf("%s: 인자 %d 개가 필요한데 %d 개가 왔다", method, n, params.size()));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    base::Result<std::string> s = stringParam(params[i]);
    if (!s) {
      return base::Fail(base::Errorf("%s: %d 번째 인자가 문자열이 아니다: %w", method, i + 1, s.error()));
    }
    out.push_back(std::move(*s));
  }
  return out;
}

Error readEvents(base::Reader& r, const onEvent& on_state, const onEvent& on_diag) {
  lineReader lines(r);
  std::string name, data;
  bool has_data = false;
  while (true) {
    base::Result<std::string_view> line = lines.next();
    if (!line) {
      if (base::Is(line.error(), base::kEOF)) return line.error();
      return base::Errorf("밀어주기가 끊겼다: %w", line.error());
    }
    if (base::text::TrimSpace(*line).empty()) {
      if (name == "state" && base::json::Valid(data)) {
        on_state(data);
      } else if (name == "diag" && on_diag && base::json::Valid(data)) {
        on_diag(data);
      }
      name.clear();
      data.clear();
      has_data = false;
    } else if (line->starts_with("event:")) {
      name = std::string(base::text::TrimSpace(line->substr(6)));
    } else if (line->starts_with("data:")) {
      if (has_data) data += '\n';
      data += base::text::TrimSpace(line->substr(5));
      has_data = true;
    }
  }
}

streamOutcome streamEvents(const base::Context& ctx, std::string_view ui, const onEvent& on_state,
                           const onEvent& on_diag) {
  base::Result<uiAuth> auth = authFrom(ui);
  if (!auth) return {false, auth.error()};
  base::http::Request req;
  base::Result<base::http::URL> url =
      base::http::URL::Parse(auth->base + "/v1/events" + (on_diag ? "?diag=1" : ""));
  if (!url) return {false, base::Errorf("밀어주기에 못 붙었다: %w", url.error())};
  req.url = *url;
  req.ctx = ctx;
  req.header.Set("Authorization", "Bearer " + auth->token);
  base::Result<base::http::Response> resp = localClient().Do(std::move(req));
  if (!resp) return {false, base::Errorf("밀어주기에 못 붙었다: %w", resp.error())};
  if (resp->status != 200) {
    const std::string text = refusalText(*resp);
    return {false, base::Errorf("밀어주기가 %s: %s", resp->Status(), text)};
  }
  Logf("push: 붙었다 — %s/v1/events", auth->base);
  // Per connection: a state equal to the last one passed on is skipped.
  int received = 0, skipped = 0;
  std::string last;
  bool have_last = false;
  const onEvent state = [&](std::string_view json) {
    ++received;
    if (have_last && json == last) {
      ++skipped;
      return;
    }
    last.assign(json);
    have_last = true;
    Logf("push: 스냅샷 #%d (%d바이트 · 같은 것 %d번 건너뛰었다)", received, json.size(), skipped);
    skipped = 0;
    on_state(json);
  };
  Error err = readEvents(*resp->body, state, on_diag);
  (void)resp->body->Close();
  return {true, err};
}

streamOutcome connectOnce(const base::Context& ctx, const onEvent& on_state,
                          const onEvent& on_diag) {
  base::Result<std::string> ui = uiURLNow(ctx);
  if (!ui) return {false, ui.error()};
  return streamEvents(ctx, *ui, on_state, on_diag);
}

void watchDaemon(const base::Context& ctx, const onEvent& on_state, const onEvent& on_diag,
                 const std::function<void(const Error&)>& on_down, base::Clock& clock) {
  while (true) {
    streamOutcome o = connectOnce(ctx, on_state, on_diag);
    if (ctx.Err()) return;
    if (o.connected) {
      Logf("push: 끊겼다 — 다시 붙는다: %v", o.err);
    } else {
      Logf("push: 못 붙었다: %v", o.err);
      on_down(o.err);
    }
    if (clock.Sleep(ctx, kWatchRetry)) return;
  }
}

methodArea daemonMethods() {
  methodArea m;
  m.emplace_back("daemon.state", [](const rpcWin&, const std::vector<std::string>&) {
    return withDeadline(seconds(3), [](const base::Context& ctx) { return daemonState(ctx); });
  });
  m.emplace_back("daemon.settings", [](const rpcWin&, const std::vector<std::string>& p) {
    std::optional<std::string> patch;
    if (!p.empty()) patch = p[0];
    return withDeadline(patch ? seconds(30) : seconds(3),
                        [&](const base::Context& ctx) { return daemonSettings(ctx, patch); });
  });
  m.emplace_back("daemon.addresses", [](const rpcWin&, const std::vector<std::string>&) {
    return withDeadline(seconds(25), [](const base::Context& ctx) {
      return daemonPost(ctx, "/v1/addresses", std::nullopt);
    });
  });
  m.emplace_back("diag.rings", [](const rpcWin&, const std::vector<std::string>&) {
    return withDeadline(seconds(3),
                        [](const base::Context& ctx) { return daemonGet(ctx, "/v1/diag/rings"); });
  });
  m.emplace_back("diag.records", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    std::string peer;
    int64_t since = 0;
    if (!p.empty()) {
      base::Result<std::string> s = stringParam(p[0]);
      if (!s) return base::Fail(base::Errorf("diag.records: 피어가 문자열이 아니다: %w", s.error()));
      peer = *s;
    }
    if (p.size() > 1) {
      base::Result<int64_t> n = intParam(p[1]);
      if (!n) return base::Fail(base::Errorf("diag.records: since 가 수가 아니다: %w", n.error()));
      since = *n;
    }
    base::http::Values q;
    if (!peer.empty()) q.Add("peer", peer);
    if (since > 0) q.Add("since", std::to_string(since));
    std::string path = "/v1/diag/records";
    if (const std::string enc = q.Encode(); !enc.empty()) path += "?" + enc;
    return withDeadline(seconds(10), [&](const base::Context& ctx) { return daemonGet(ctx, path); });
  });
  m.emplace_back("diag.probe", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 2, "diag.probe");
    if (!args) return base::Fail(base::NewError("diag.probe: 피어와 방향(down·up)이 필요하다"));
    base::json::Writer w;
    w.BeginObject().String("dir", (*args)[1]).String("peer", (*args)[0]).EndObject();
    base::Result<std::string> body = w.Finish();
    if (!body) return base::Fail(body.error());
    return withDeadline(seconds(40),
                        [&](const base::Context& ctx) { return daemonPost(ctx, "/v1/diag/probe", *body); });
  });
  m.emplace_back("daemon.tunnel", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    if (p.size() < 2) return base::Fail(base::NewError("daemon.tunnel: 어느 기기를 켜고 끌지가 없다"));
    base::Result<std::string> dev = stringParam(p[0]);
    if (!dev) return base::Fail(base::Errorf("daemon.tunnel: 기기가 문자열이 아니다: %w", dev.error()));
    base::Result<bool> on = boolParam(p[1]);
    if (!on) {
      return base::Fail(base::Errorf("daemon.tunnel: 켜기/끄기가 참거짓이 아니다: %w", on.error()));
    }
    return withDeadline(seconds(3), [&](const base::Context& ctx) {
      return nullOr(daemonTunnel(ctx, *dev, *on));
    });
  });
  m.emplace_back("daemon.rename", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    if (p.size() < 2) {
      return base::Fail(base::NewError("daemon.rename: 어느 기기를 무엇으로 바꿀지가 없다"));
    }
    base::Result<std::string> dev = stringParam(p[0]);
    if (!dev) return base::Fail(base::Errorf("daemon.rename: 기기가 문자열이 아니다: %w", dev.error()));
    base::Result<std::string> name = stringParam(p[1]);
    if (!name) {
      return base::Fail(base::Errorf("daemon.rename: 새 이름이 문자열이 아니다: %w", name.error()));
    }
    return withDeadline(seconds(30), [&](const base::Context& ctx) {
      return nullOr(daemonRename(ctx, *dev, *name));
    });
  });
  m.emplace_back("daemon.hurry", [](const rpcWin&, const std::vector<std::string>&) {
    return withDeadline(seconds(3),
                        [](const base::Context& ctx) { return nullOr(daemonHurry(ctx)); });
  });
  m.emplace_back("daemon.delete", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "daemon.delete");
    if (!args) return base::Fail(args.error());
    return withDeadline(seconds(30), [&](const base::Context& ctx) {
      return nullOr(daemonDelete(ctx, (*args)[0]));
    });
  });
  return m;
}

methodArea updateMethods() {
  methodArea m;
  m.emplace_back("daemon.update", [](const rpcWin&, const std::vector<std::string>& p) -> rpcAnswer {
    auto args = stringArgs(p, 1, "daemon.update");
    if (!args) return base::Fail(args.error());
    base::Result<std::string> path = sockPath();
    if (!path) return base::Fail(path.error());
    base::Result<std::string> version = withDeadline(seconds(30), [&](const base::Context& ctx) {
      return ipc::StartUpdate(ctx, *path, (*args)[0]);
    });
    if (!version) return base::Fail(version.error());
    return base::json::Quote(*version);
  });
  return m;
}

}  // namespace vantrel::gui
