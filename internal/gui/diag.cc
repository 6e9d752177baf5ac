// The single windows' hand-over slots, the query of a main window opened from the hidden host,
// the log export and the bridge methods of the diagnostics window; the windows themselves are in
// diag_linux.cc.
#include "internal/gui/diag.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/config/config.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/log.h"
#include "internal/gui/query.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

using base::Error;

// The whole export: the UI address, two logs and the records, each fetch within its own 20 s.
constexpr base::Duration kExportDeadline = std::chrono::seconds(90);

struct Slots {
  std::mutex peer_mu;
  std::string peer;  // guarded by peer_mu
  std::mutex console_mu;
  std::optional<client::ConsoleToken> console;  // guarded by console_mu
  std::mutex reveal_mu;
  revealer reveal;  // guarded by reveal_mu
};

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

base::http::Client& textClient() {
  static base::http::Client* c = new base::http::Client();
  return *c;
}

Error reveal(const std::string& path) {
  revealer fn;
  {
    std::lock_guard lk(slots().reveal_mu);
    fn = slots().reveal;
  }
  return fn ? fn(path) : localfs::Reveal(path);
}

QueryValues parsedOrEmpty(std::string_view q) {
  base::Result<QueryValues> v = ParseQuery(q);
  return v ? *v : QueryValues{};
}

}  // namespace

std::string hostQuery(std::string_view base, std::string_view request) {
  QueryValues out = parsedOrEmpty(base);
  out.erase("diag");
  for (auto& [k, v] : parsedOrEmpty(request)) out[k] = v;
  const std::string text = EncodeQuery(out);
  return text.empty() ? "" : "?" + text;
}

void requestDiag(WindowId window, const std::string& peer) {
  {
    std::lock_guard lk(slots().peer_mu);
    slots().peer = peer;
  }
  Post(window, Msg::OpenDiag);
}

std::string takeDiagPending() {
  std::lock_guard lk(slots().peer_mu);
  return slots().peer;
}

void requestConsole(WindowId window, const std::optional<client::ConsoleToken>& token) {
  {
    std::lock_guard lk(slots().console_mu);
    slots().console = token;
  }
  Post(window, Msg::OpenConsole);
}

std::optional<client::ConsoleToken> takeConsolePending() {
  std::lock_guard lk(slots().console_mu);
  return std::exchange(slots().console, std::nullopt);
}

void setRevealer(revealer fn) {
  std::lock_guard lk(slots().reveal_mu);
  slots().reveal = std::move(fn);
}

base::Result<std::string> getLocalText(const base::Context& parent, std::string_view ui,
                                       std::string_view path) {
  base::Result<uiAuth> auth = authFrom(ui);
  if (!auth) return base::Fail(auth.error());
  auto [ctx, cancel] = base::WithTimeout(parent, kLocalTextDeadline);
  base::http::Request req;
  req.method = "GET";
  base::Result<base::http::URL> url = base::http::URL::Parse(auth->base + std::string(path));
  if (!url) {
    cancel();
    return base::Fail(base::Errorf("로컬 API 에 못 닿았다: %w", url.error()));
  }
  req.url = *url;
  req.ctx = ctx;
  req.header.Set("Authorization", "Bearer " + auth->token);
  base::Result<base::http::Response> resp = textClient().Do(std::move(req));
  if (!resp) {
    cancel();
    return base::Fail(base::Errorf("로컬 API 에 못 닿았다: %w", resp.error()));
  }
  if (resp->status != 200) {
    (void)resp->body->Close();
    cancel();
    return base::Fail(base::Errorf("로컬 API 가 %s", resp->Status()));
  }
  base::Result<std::string> body = base::http::ReadBody(*resp, kLocalTextMax);
  cancel();
  if (!body) return base::Fail(base::Errorf("로컬 API 의 답을 못 읽었다: %w", body.error()));
  return body;
}

base::Result<int64_t> exportDiag(const base::Context& ctx, std::string_view ui,
                                 const std::string& path) {
  base::Result<std::string> text = getLocalText(ctx, ui, "/v1/diag/records");
  if (!text) return base::Fail(text.error());
  base::Result<std::vector<std::pair<std::string, std::string_view>>> members =
      base::json::RawMembers(*text);
  if (!members) return base::Fail(base::Errorf("진단 기록을 못 읽었다: %w", members.error()));
  std::string out;
  int64_t n = 0;
  for (const auto& [key, raw] : *members) {
    if (key != "records") continue;
    base::Result<std::vector<std::string_view>> records = base::json::RawElements(raw);
    if (!records) return base::Fail(base::Errorf("진단 기록을 못 읽었다: %w", records.error()));
    out.clear();
    n = 0;
    for (std::string_view r : *records) {
      // One record a line, whatever spacing the daemon gave it.
      base::Result<std::string> line = base::json::Compact(r);
      if (!line) return base::Fail(base::Errorf("진단 기록을 못 읽었다: %w", line.error()));
      out += *line;
      out += '\n';
      ++n;
    }
  }
  if (n == 0) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Errorf("진단 기록을 못 지웠다: %w", base::Errno(errno)));
    }
    return int64_t{0};
  }
  if (Error err = atomicfile::Write(path, out, 0600)) {
    return base::Fail(base::Errorf("진단 기록을 못 썼습니다: %w", err));
  }
  return n;
}

base::Result<exportResult> exportLogs(const base::Context& ctx) {
  base::Result<std::string> dir = config::UserDir("");
  if (!dir) return base::Fail(dir.error());
  if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("mkdir %s: %w", *dir, base::Errno(errno)));
  }
  exportResult r;
  r.dir = *dir;
  int files = 0;
  base::Result<std::string> ui = uiURLNow(ctx);
  if (!ui) {
    r.why = ui.error().Message();
  } else {
    const std::pair<std::string_view, std::string_view> logs[] = {
        {"/v1/log", "vantrel.log"}, {"/v1/log?prev=1", "vantrel.log.1"}};
    for (const auto& [route, name] : logs) {
      base::Result<std::string> text = getLocalText(ctx, *ui, route);
      if (!text) {
        if (name == "vantrel.log") r.why = text.error().Message();
        continue;
      }
      if (Error err = atomicfile::Write(base::filepath::Join({*dir, name}), *text, 0600)) {
        return base::Fail(base::Errorf("로그를 못 썼습니다: %w", err));
      }
      ++files;
    }
    base::Result<int64_t> n = exportDiag(ctx, *ui, base::filepath::Join({*dir, "diag.jsonl"}));
    if (n) {
      r.diag = *n;
    } else {
      Logf("log export: diag: %v", n.error());
    }
  }
  r.daemon = files > 0;
  const std::string shown = base::filepath::Join({*dir, r.daemon ? "vantrel.log" : "gui.log"});
  if (Error err = reveal(shown)) return base::Fail(base::Errorf("폴더를 못 열었습니다: %w", err));
  Logf("log export: %d daemon file(s) · %d diag record(s) into %s %s", files, r.diag, r.dir, r.why);
  return r;
}

std::string encodeExport(const exportResult& r) {
  base::json::Writer w;
  w.BeginObject().Bool("daemon", r.daemon).Int("diag", r.diag).String("dir", r.dir);
  w.String("why", r.why).EndObject();
  return w.Finish().value_or("{}");
}

methodArea diagMethods() {
  methodArea m;
  m.emplace_back("diag.open", [](const rpcWin& win, const std::vector<std::string>& p) -> rpcAnswer {
    std::string peer;
    if (!p.empty()) {
      base::Result<std::string> s = stringParam(p[0]);
      if (!s) return base::Fail(base::Errorf("diag.open: 피어가 문자열이 아니다: %w", s.error()));
      peer = *s;
    }
    if (!win.OpenDiag) return base::Fail(ErrNoWindow);
    win.OpenDiag(peer);
    return std::string("null");
  });
  m.emplace_back("app.exportLogs", [](const rpcWin&, const std::vector<std::string>&) -> rpcAnswer {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kExportDeadline);
    base::Result<exportResult> r = exportLogs(ctx);
    cancel();
    if (!r) return base::Fail(r.error());
    return encodeExport(*r);
  });
  return m;
}

}  // namespace vantrel::gui
