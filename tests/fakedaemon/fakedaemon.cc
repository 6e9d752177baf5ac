#include "tests/fakedaemon/fakedaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::fakedaemon {

using base::Error;
using base::http::Request;
using base::http::ResponseWriter;

namespace {

// --- The script --------------------------------------------------------------------------------

// The routes that answer a record, with the check of a scripted answer.
using AnswerCheck = std::function<Error(std::string_view)>;

template <typename F>
AnswerCheck check(F decode) {
  return [decode](std::string_view text) {
    auto v = decode(text);
    return v ? Error() : v.error();
  };
}

const std::map<std::string, AnswerCheck, std::less<>>& answerRoutes() {
  static const auto* routes = new std::map<std::string, AnswerCheck, std::less<>>{
      {"POST /login/google", check(ipc::DecodeGoogleStart)},
      {"GET /whereami", check(ipc::DecodeAddressReport)},
      {"POST /orgs/peek", check(client::DecodeJoinTarget)},
      {"POST /orgs/join", check(client::DecodeJoinTarget)},
      {"GET /orgs/requests", check(client::DecodeJoinRequests)},
      {"GET /orgs/links", check(client::DecodeJoinLinks)},
      {"POST /orgs/links", check(client::DecodeJoinLink)},
      {"POST /orgs/console", check(client::DecodeConsoleToken)},
      {"POST /v1/login", check(base::json::Parse)},
      {"POST /v1/login/google", check(base::json::Parse)},
      {"GET /v1/settings", check(base::json::Parse)},
      {"PATCH /v1/settings", check(base::json::Parse)},
      {"POST /v1/addresses", check(base::json::Parse)},
      {"GET /v1/diag/rings", check(base::json::Parse)},
      {"GET /v1/diag/records", check(base::json::Parse)},
      {"POST /v1/diag/probe", check(base::json::Parse)},
      {"POST /update",
       [](std::string_view text) {
         auto doc = base::json::ParseRecord(text, "updateAnswer");
         if (!doc) return doc.error();
         std::string version;
         return base::json::Get(*doc, "version", &version);
       }},
  };
  return *routes;
}

// Every member of an object must be one of names.
Error onlyKeys(const base::json::OrderedJson& obj, std::string_view what,
               std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      return base::Errorf("%s: unknown key %q", what, key);
    }
  }
  return {};
}

base::Result<Reply> parseReply(const std::string& route, const base::json::OrderedJson& v) {
  if (!v.is_object()) return base::Fail(base::Errorf("route %q: not an object", route));
  const std::string what = "route " + base::json::Quote(route);
  if (Error err = onlyKeys(v, what, {"status", "text", "org", "answer", "delay"})) {
    return base::Fail(err);
  }
  Reply r;
  int64_t status = 0;
  if (Error err = base::json::Get(v, "status", &status)) return base::Fail(err);
  if (Error err = base::json::Get(v, "text", &r.text)) return base::Fail(err);
  if (status != 0 && (status < 300 || status > 599)) {
    return base::Fail(base::Errorf("%s: a refusal's status is 300 to 599, not %d", what, status));
  }
  r.status = static_cast<int>(status);
  if (const auto* org = base::json::Member(v, "org")) {
    if (!org->is_object()) return base::Fail(base::Errorf("%s: org is not an object", what));
    if (Error err = onlyKeys(*org, what + " org", {"status", "error"})) return base::Fail(err);
    int64_t os = 0;
    if (Error err = base::json::Get(*org, "status", &os)) return base::Fail(err);
    if (Error err = base::json::Get(*org, "error", &r.org_error)) return base::Fail(err);
    if (os == 0) return base::Fail(base::Errorf("%s: an organisation refusal needs a status", what));
    r.org_status = static_cast<int>(os);
  }
  if (const auto* answer = base::json::Member(v, "answer")) {
    auto it = answerRoutes().find(route);
    if (it == answerRoutes().end()) {
      return base::Fail(base::Errorf("%s: this route answers no record", what));
    }
    auto text = base::json::Marshal(*answer);
    if (!text) return base::Fail(text.error());
    if (Error err = it->second(*text)) {
      return base::Fail(base::Errorf("%s: the answer does not read: %w", what, err));
    }
    r.answer = *text;
  }
  std::string delay;
  if (Error err = base::json::Get(v, "delay", &delay)) return base::Fail(err);
  if (!delay.empty()) {
    auto d = base::ParseDuration(delay);
    if (!d) return base::Fail(base::Errorf("%s: delay: %w", what, d.error()));
    r.delay = *d;
  }
  return r;
}

// Looks a route's reply up by method and path, then by path alone.
const Reply* replyFor(const Script& s, std::string_view method, std::string_view path) {
  std::string key = std::string(method) + " " + std::string(path);
  if (auto it = s.routes.find(key); it != s.routes.end()) return &it->second;
  if (auto it = s.routes.find(path); it != s.routes.end()) return &it->second;
  return nullptr;
}

// --- Files -------------------------------------------------------------------------------------

// A request body the route reads again after it was recorded.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (at_ >= s_.size()) return base::Fail(base::kEOF);
    size_t n = std::min(p.size(), s_.size() - at_);
    std::memcpy(p.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// A body as a call records it.
std::string bodyJSON(std::string_view body) {
  if (base::text::TrimSpace(body).empty()) return "null";
  if (base::json::Valid(body)) {
    if (auto compact = base::json::Compact(base::text::TrimSpace(body))) return *compact;
  }
  return base::json::Quote(body);
}

}  // namespace

base::Result<Script> ParseScript(std::string_view text) {
  Script s;
  if (base::text::TrimSpace(text).empty()) return s;
  auto doc = base::json::ParseOrdered(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::NewError("the script is not a JSON object"));
  if (Error err = onlyKeys(*doc, "script", {"routes", "doors"})) return base::Fail(err);
  if (const auto* routes = base::json::Member(*doc, "routes")) {
    if (!routes->is_object()) return base::Fail(base::NewError("routes is not an object"));
    for (const auto& [route, v] : routes->items()) {
      auto r = parseReply(route, v);
      if (!r) return base::Fail(r.error());
      s.routes[route] = std::move(*r);
    }
  }
  if (const auto* doors = base::json::Member(*doc, "doors")) {
    if (!doors->is_object()) return base::Fail(base::NewError("doors is not an object"));
    for (const auto& [door, v] : doors->items()) {
      if (!v.is_string() || !proxy::RefusalFromWord(v.get<std::string>())) {
        return base::Fail(base::Errorf(
            "door %q: the refusal is one of \"lost\", \"not-up-yet\", \"not-offered\" and "
            "\"not-admitted\"",
            door));
      }
      s.doors[door] = v.get<std::string>();
    }
  }
  return s;
}

base::Result<std::vector<Call>> ReadCalls(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::vector<Call> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::text::TrimSpace(line).empty()) continue;
    auto members = base::json::RawMembers(line);
    if (!members) return base::Fail(base::Errorf("%s: %w", path, members.error()));
    Call c;
    for (const auto& [key, raw] : *members) {
      if (key == "body") {
        c.body = std::string(raw);
        continue;
      }
      auto v = base::json::Parse(raw);
      if (!v || !v->is_string()) continue;
      if (key == "method") c.method = v->get<std::string>();
      if (key == "route") c.route = v->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// --- The daemon --------------------------------------------------------------------------------

struct Daemon::State : std::enable_shared_from_this<Daemon::State> {
  Options opts;
  std::string socket_path;
  base::Clock* clock = nullptr;
  // The doors of the user-level servers are kept for the user the fake daemon runs as.
  std::shared_ptr<sessreg::Table> table =
      sessreg::New([] { return std::optional<uid_t>(getuid()); });
  base::Signal stop_asked;
  base::Signal stopping;

  mutable std::mutex mu;  // guards everything below
  ipc::Snapshot snap;
  Script script;
  std::vector<Call> calls;
  int calls_fd = -1;
  std::map<uint64_t, std::shared_ptr<base::Chan<bool>>> watchers;
  uint64_t next_watcher = 0;
  std::vector<std::weak_ptr<proxy::Stream>> doors;
  std::vector<std::weak_ptr<base::http::BufferedConn>> lane_conns;

  std::shared_ptr<base::http::Server> server;
  std::shared_ptr<base::net::Listener> listener;
  base::TaskHandle serve_task;
  // The loopback web API (Options::ui).
  std::shared_ptr<base::http::Server> ui_server;
  std::shared_ptr<base::net::Listener> ui_listener;
  base::TaskHandle ui_task;
  std::string ui_url, ui_token;
  std::string ui_state = "{}";                                            // guarded by mu
  // An open event stream: the events to write (whole "event: ...\n\n" blocks), and whether it
  // asked for diag samples too.
  struct Stream {
    std::shared_ptr<base::Chan<std::string>> ch;
    bool diag = false;
  };
  std::map<uint64_t, Stream> streams;  // guarded by mu
  // What GET /v1/log answers, current and previous; none: 404 "no log file".
  std::optional<std::string> ui_log, ui_log_prev;  // guarded by mu
  // The diagnosis records GET /v1/diag/records hands out (unless the script answers it).
  std::optional<std::vector<std::string>> ui_records;  // guarded by mu
  uint64_t next_stream = 0;                                               // guarded by mu
  base::TaskHandle watch_task;
  // The files' folders are followed with inotify. A change is queued there by the close or the
  // rename that made it, so draining the queue at each request sees every change made before the
  // request, whatever the file system's time stamps can tell apart.
  int notify_fd = -1;
  int snap_wd = -1, script_wd = -1;
  std::string snap_name, script_name;
  int wake_fd = -1;  // ends the follower task
  std::once_flag stop_once;

  void Log(const std::string& line) const {
    if (opts.log) {
      opts.log(line);
    } else {
      std::fprintf(stderr, "fakedaemon: %s\n", line.c_str());
    }
  }

  void WakeLocked() {
    for (auto& [id, ch] : watchers) (void)ch->TrySend(true);
  }

  // Reads the snapshot file; one that does not read leaves the snapshot before it.
  void LoadSnapshotLocked() {
    auto text = base::ReadFile(opts.snapshot_file);
    auto read = text ? ipc::ParseSnapshot(*text) : base::Result<ipc::Snapshot>(base::Fail(text.error()));
    if (!read) {
      Log(base::Sprintf("the snapshot %s does not read (%v); serving the one before it",
                        opts.snapshot_file, read.error()));
      return;
    }
    snap = std::move(*read);
    WakeLocked();
  }

  void LoadScriptLocked() {
    auto text = base::ReadFile(opts.script_file);
    auto read = text ? ParseScript(*text) : base::Result<Script>(base::Fail(text.error()));
    if (!read) {
      Log(base::Sprintf("the script %s does not read (%v); keeping the one before it",
                        opts.script_file, read.error()));
      return;
    }
    script = std::move(*read);
  }

  // Reads again the files that changed since the last look.
  void Refresh() {
    std::lock_guard lk(mu);
    bool snap_changed = false;
    std::optional<bool> script_there;  // set when the script file changed: whether it is there
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(notify_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string_view name = ev->len ? std::string_view(ev->name) : "";
        if (ev->mask & IN_Q_OVERFLOW) {
          snap_changed = true;
          script_there = true;
        }
        if (ev->wd == snap_wd && name == snap_name) snap_changed = true;
        if (ev->wd == script_wd && name == script_name) {
          script_there = !(ev->mask & (IN_DELETE | IN_MOVED_FROM));
        }
      }
    }
    if (snap_changed) LoadSnapshotLocked();
    if (script_there) {
      if (*script_there) {
        LoadScriptLocked();
      } else {
        script = {};
      }
    }
  }

  void Record(std::string method, std::string route, std::string_view body) {
    Call c{std::move(method), std::move(route), bodyJSON(body)};
    std::string line = "{\"method\":" + base::json::Quote(c.method) +
                       ",\"route\":" + base::json::Quote(c.route) + ",\"body\":" + c.body + "}\n";
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    if (calls_fd >= 0 && write(calls_fd, line.data(), line.size()) != ssize_t(line.size())) {
      Log(base::Sprintf("could not append to %s: %v", opts.calls_file, base::Errno(errno)));
    }
  }

  std::optional<Reply> ReplyFor(std::string_view method, std::string_view path) const {
    std::lock_guard lk(mu);
    const Reply* r = replyFor(script, method, path);
    return r ? std::optional<Reply>(*r) : std::nullopt;
  }

  // The scripted answer of a route, decoded; the zero record when there is none.
  template <typename T, typename Dec>
  base::Result<T> Answer(std::string_view route, Dec decode) const {
    std::optional<std::string> text;
    {
      std::lock_guard lk(mu);
      if (auto it = script.routes.find(route); it != script.routes.end()) text = it->second.answer;
    }
    if (!text) return T{};
    return decode(*text);
  }

  // Changes the served snapshot and wakes every watch.
  template <typename F>
  Error Change(F fn) {
    std::lock_guard lk(mu);
    if (Error err = fn(snap)) return err;
    WakeLocked();
    return {};
  }

  // Records the call (as `route`) with its body, which stays readable, then plays the script's
  // delay and refusal for the route; true when that answered the request (or it ended).
  bool Scripted(ResponseWriter& w, Request& r, std::string route, std::optional<Reply>* reply) {
    std::string body;
    if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, ipc::kBodyLimit + 1);
    Record(r.method, std::move(route), body);
    r.content_length = static_cast<int64_t>(body.size());
    r.body_reader = std::make_shared<StringReader>(std::move(body));
    *reply = ReplyFor(r.method, r.url.path);
    if (*reply && (*reply)->delay > base::Duration::zero()) {
      if (clock->Sleep(r.ctx, (*reply)->delay)) return true;
    }
    if (*reply && (*reply)->status != 0) {
      ipc::writeText(w, (*reply)->status, (*reply)->text);
      return true;
    }
    return false;
  }

  // The front of every request: the files looked at again, the call recorded, then the script's
  // delay and refusals before the daemon's own route.
  void Front(const base::http::ServeMux& mux, ResponseWriter& w, Request& r) {
    Refresh();
    const std::string& path = r.url.path;
    const bool read = (r.method == "GET" || r.method == "HEAD") &&
                      (path == "/status" || path == "/watch" || path == "/ui");
    if (read) {
      mux.Serve(w, r);
      return;
    }
    std::optional<Reply> reply;
    if (Scripted(w, r, path, &reply)) return;
    if (reply && reply->org_status != 0) {
      base::json::Writer j;
      j.BeginObject().Int("status", reply->org_status).String("error", reply->org_error);
      j.EndObject();
      ipc::writeJSON(w, 422, j.Finish().value_or("{}"));
      return;
    }
    if (path.starts_with("/lane/")) {
      LaneWriter lw(w, *this);
      mux.Serve(lw, r);
      return;
    }
    mux.Serve(w, r);
  }

  // The loopback API: the token first, then the state and its stream, then the scripted routes.
  void UIFront(ResponseWriter& w, Request& r) {
    Refresh();
    if (r.header.Get("Authorization") != "Bearer " + ui_token) {
      ipc::writeText(w, 401, "unauthorised");
      return;
    }
    const std::string& path = r.url.path;
    if (r.method == "GET" && path == "/v1/state") {
      std::string state;
      {
        std::lock_guard lk(mu);
        state = ui_state;
      }
      ipc::writeJSON(w, 200, state);
      return;
    }
    if (r.method == "GET" && path == "/v1/events") {
      Events(w, r);
      return;
    }
    std::optional<Reply> reply;
    if (Scripted(w, r, r.url.raw_query.empty() ? path : path + "?" + r.url.raw_query, &reply)) {
      return;
    }
    if (r.method == "GET" && path == "/v1/diag/records" && !(reply && reply->answer)) {
      if (std::optional<std::string> answer = Records(r)) {
        ipc::writeJSON(w, 200, *answer);
        return;
      }
    }
    if (r.method == "GET" && path == "/v1/log") {
      std::optional<std::string> text;
      {
        std::lock_guard lk(mu);
        text = r.url.Query().Get("prev") == "1" ? ui_log_prev : ui_log;
      }
      if (!text) {
        ipc::writeText(w, 404, "no log file");
        return;
      }
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(*text);
      return;
    }
    ipc::writeJSON(w, 200, reply && reply->answer ? *reply->answer : std::string("{}"));
  }

  // The records of SetUIRecords that the query asks for: newer than `since`, and about `peer`
  // (written for it or by it) when one is named; nothing when none were set.
  std::optional<std::string> Records(Request& r) {
    std::vector<std::string> all;
    {
      std::lock_guard lk(mu);
      if (!ui_records) return std::nullopt;
      all = *ui_records;
    }
    const base::http::Values q = r.url.Query();
    const std::string peer = q.Get("peer");
    const int64_t since = std::atoll(q.Get("since").c_str());
    std::string out = "{\"on\":true,\"records\":[";
    bool first = true;
    for (const std::string& rec : all) {
      auto v = base::json::Parse(rec);
      if (!v || !v->is_object()) continue;
      int64_t t = 0;
      std::string about, by;
      (void)base::json::Get(*v, "t", &t);
      (void)base::json::Get(*v, "peer", &about);
      (void)base::json::Get(*v, "by", &by);
      if (t <= since || (!peer.empty() && about != peer && by != peer)) continue;
      if (!first) out += ',';
      first = false;
      out += rec;
    }
    return out + "]}";
  }

  void Events(ResponseWriter& w, Request& r) {
    auto ch = std::make_shared<base::Chan<std::string>>(256);
    uint64_t id = 0;
    std::string first;
    {
      std::lock_guard lk(mu);
      id = next_stream++;
      streams[id] = Stream{ch, r.url.Query().Get("diag") == "1"};
      first = "event: state\ndata: " + ui_state + "\n\n";
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    std::string next = std::move(first);
    while (true) {
      if (w.Write(next) || w.Flush()) break;
      std::optional<std::string> got;
      if (base::Select({base::OnRecv(ch, got), base::OnDone(r.ctx), base::OnSignal(stopping)}) != 0 ||
          !got) {
        break;
      }
      next = std::move(*got);
    }
    std::lock_guard lk(mu);
    streams.erase(id);
  }

  // Passes an answer through, keeping the connection a lane route takes over so that CutLanes
  // and Stop can end it.
  class LaneWriter final : public ResponseWriter {
   public:
    LaneWriter(ResponseWriter& w, State& st) : w_(w), st_(st) {}
    base::http::Header& header() override { return w_.header(); }
    void WriteHeader(int status) override { w_.WriteHeader(status); }
    Error Write(std::string_view data) override { return w_.Write(data); }
    Error Flush() override { return w_.Flush(); }
    base::Result<std::shared_ptr<base::http::BufferedConn>> Hijack() override {
      auto conn = w_.Hijack();
      if (conn) {
        std::lock_guard lk(st_.mu);
        std::erase_if(st_.lane_conns, [](const auto& c) { return c.expired(); });
        st_.lane_conns.push_back(*conn);
      }
      return conn;
    }
    int status() const override { return w_.status(); }
    bool WroteHeader() const override { return w_.WroteHeader(); }

   private:
    ResponseWriter& w_;
    State& st_;
  };

  size_t CutLanes() {
    std::vector<std::weak_ptr<base::http::BufferedConn>> open;
    {
      std::lock_guard lk(mu);
      open.swap(lane_conns);
    }
    size_t n = 0;
    for (auto& c : open) {
      if (auto conn = c.lock()) {
        (void)conn->Close();
        ++n;
      }
    }
    return n;
  }

  void Status(ResponseWriter& w) {
    ipc::Snapshot s;
    {
      std::lock_guard lk(mu);
      s = snap;
    }
    auto text = ipc::Marshal(s);
    if (!text) {
      ipc::writeText(w, 500, text.error().Message());
      return;
    }
    ipc::writeJSON(w, 200, *text);
  }

  void Watch(ResponseWriter& w, Request& r) {
    auto wakes = base::MakeChan<bool>(1);
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = next_watcher++;
      watchers[id] = wakes;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    Error err = w.Flush();
    while (!err) {
      std::optional<bool> wake;
      int which = base::Select(
          {base::OnRecv(*wakes, wake), base::OnDone(r.ctx), base::OnSignal(stopping)});
      if (which != 0) break;
      err = w.Write("\n");
      if (!err) err = w.Flush();
    }
    std::lock_guard lk(mu);
    watchers.erase(id);
  }

  std::string From() const {
    if (!opts.from.empty()) return opts.from;
    std::lock_guard lk(mu);
    if (!snap.model.self_id.empty()) return snap.model.self_id;
    for (const screen::Device& d : snap.model.devices) {
      if (d.self) return d.device_id;
    }
    return "";
  }

  base::Result<std::shared_ptr<proxy::Stream>> OpenDoor(const base::Context& ctx,
                                                        const std::string& device,
                                                        const std::string& door) {
    Refresh();
    {
      std::lock_guard lk(mu);
      if (auto it = script.doors.find(door); it != script.doors.end()) {
        return base::Fail(proxy::RefusalFromWord(it->second));
      }
    }
    std::string address;
    std::optional<sessreg::Registration> reg;
    auto found = table->Resolve(door);
    if (auto it = opts.doors.find(device + "/" + door); it != opts.doors.end()) {
      // A door of one device of the snapshot: its own server, whatever this user registered.
      address = it->second;
    } else if (found) {
      address = found->address;
      reg = *found;
    } else if (base::Is(found.error(), sessreg::ErrLost)) {
      return base::Fail(base::Errorf("%w: %v", proxy::ErrDoorLost, found.error()));
    } else if (auto it = opts.doors.find(door); it != opts.doors.end()) {
      address = it->second;
    } else if (base::Is(found.error(), sessreg::ErrNotYet)) {
      return base::Fail(proxy::ErrDoorNotUpYet);
    } else {
      return base::Fail(proxy::ErrDoorNotOffered);
    }
    auto conn = base::net::Dial(ctx, "unix", address);
    if (!conn) {
      return base::Fail(
          base::Errorf("%w: dialling %s: %v", proxy::ErrDoorLost, address, conn.error()));
    }
    if (reg) {
      if (Error err = sessreg::CheckServer(**conn, *reg)) {
        (void)(*conn)->Close();
        return base::Fail(base::Errorf("%w: %v", proxy::ErrDoorLost, err));
      }
    }
    if (door.starts_with("chan-")) {
      auto line = sessreg::EncodeChanPreamble({From()});
      Error err = line ? (*conn)->Write(*line) : line.error();
      if (err) {
        (void)(*conn)->Close();
        return base::Fail(base::Errorf("%w: writing the preamble: %v", proxy::ErrDoorLost, err));
      }
    }
    auto stream = std::make_shared<proxy::DirectStream>(*conn);
    std::lock_guard lk(mu);
    std::erase_if(doors, [](const auto& d) { return d.expired(); });
    doors.push_back(stream);
    return std::shared_ptr<proxy::Stream>(stream);
  }

  // Follows the files' folders, so that a changed snapshot wakes the watches without a request.
  base::Error WatchFiles() {
    notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd < 0) return base::Errorf("follow the files: %w", base::Errno(errno));
    constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    auto follow = [&](const std::string& file, int* wd, std::string* name) -> base::Error {
      if (file.empty()) return {};
      const std::string dir = base::filepath::Dir(file);
      *wd = inotify_add_watch(notify_fd, dir.c_str(), kMask);
      if (*wd < 0) return base::Errorf("follow %s: %w", dir, base::Errno(errno));
      *name = base::filepath::Base(file);
      return {};
    };
    if (base::Error err = follow(opts.snapshot_file, &snap_wd, &snap_name)) return err;
    if (base::Error err = follow(opts.script_file, &script_wd, &script_name)) return err;
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return base::Errorf("follow the files: %w", base::Errno(errno));
    return {};
  }

  void FollowFiles() {
    for (;;) {
      pollfd fds[2] = {{notify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) Refresh();
    }
  }

  void CloseFds() {
    if (wake_fd >= 0) close(wake_fd);
    if (notify_fd >= 0) close(notify_fd);
    wake_fd = notify_fd = -1;
  }
  // A daemon that never started has only its descriptors to give back.
  ~State() {
    CloseFds();
    if (calls_fd >= 0) close(calls_fd);
  }

  Error StopNow() {
    Error err;
    std::call_once(stop_once, [&] {
      stopping.Raise();
      if (server) err = server->Close();
      if (listener) (void)listener->Close();
      serve_task.Join();
      if (ui_server) (void)ui_server->Close();
      if (ui_listener) (void)ui_listener->Close();
      ui_task.Join();
      if (wake_fd >= 0) {
        uint64_t one = 1;
        (void)write(wake_fd, &one, sizeof one);
      }
      watch_task.Join();
      {
        // A request still being answered may be reading the change notes (Refresh, under mu).
        std::lock_guard lk(mu);
        CloseFds();
      }
      std::vector<std::weak_ptr<proxy::Stream>> open;
      {
        std::lock_guard lk(mu);
        open.swap(doors);
        if (calls_fd >= 0) close(calls_fd);
        calls_fd = -1;
      }
      for (auto& d : open) {
        if (auto s = d.lock()) (void)s->Close();
      }
      (void)CutLanes();
      (void)unlink(socket_path.c_str());
    });
    return err;
  }
};

namespace {

// The daemon's write actions over the served snapshot.
// What an action of a stopped daemon gives. The actions hold the state weakly: the state holds
// the server, whose routes hold the actions.
Error gone() { return base::NewError("the fake daemon is stopping"); }

class Actions final : public ipc::Actions {
 public:
  explicit Actions(std::weak_ptr<Daemon::State> s) : s_(std::move(s)) {}

  Error AddAccount(const base::Context&, const std::string&, const std::string&,
                   const std::string&) override {
    return {};
  }
  Error Delete(const base::Context&, const std::string& device) override {
    return change([&](ipc::Snapshot& snap) {
      auto& devs = snap.model.devices;
      auto it = std::find_if(devs.begin(), devs.end(),
                             [&](const screen::Device& d) { return d.name == device; });
      if (it == devs.end()) return noDevice(device);
      devs.erase(it);
      return Error();
    });
  }
  Error ForgetAccount(const base::Context&, const std::string&) override { return {}; }
  Error HurrySignaling() override { return {}; }
  Error Rename(const base::Context&, const std::string& device, const std::string& name) override {
    return change([&](ipc::Snapshot& snap) {
      for (screen::Device& d : snap.model.devices) {
        if (d.name == device) {
          d.name = name;
          return Error();
        }
      }
      return noDevice(device);
    });
  }
  Error SetDiagRecord(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.diag_record = on;
      return Error();
    });
  }
  Error SetEngineOn(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.engine_off = !on;
      snap.exit_on = on && !snap.exit_device.empty();
      return Error();
    });
  }
  Error SetExit(const base::Context&, const std::string& device) override { return exitTo(device); }
  Error SetKillSwitch(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.kill_switch = on;
      return Error();
    });
  }
  Error SetLanguage(const std::string& code) override {
    return change([&](ipc::Snapshot& snap) {
      snap.language = code;
      snap.model.lang = code;
      return Error();
    });
  }
  Error SetOfferExit(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.offers_exit = on;
      return Error();
    });
  }
  Error SetOfferFiles(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.offers_files = on;
      return Error();
    });
  }
  Error SetOfferRemoteDesktop(const base::Context&, bool) override { return {}; }
  Error SetOfferSessions(const base::Context&, bool on) override {
    return change([&](ipc::Snapshot& snap) {
      snap.offers_sessions = on;
      return Error();
    });
  }
  Error StartExit(const base::Context&, const std::string& device) override {
    return exitTo(device);
  }
  Error StartTunnel(const base::Context&, const std::string&) override { return {}; }
  Error Tunnel(const base::Context&, const std::string&, bool) override { return {}; }
  Error UseAccount(const base::Context&, const std::string&) override { return {}; }
  base::Result<ipc::AddressReport> WhereWeGo(const base::Context&) override {
    auto s = s_.lock();
    if (!s) return base::Fail(gone());
    return s->Answer<ipc::AddressReport>("GET /whereami", ipc::DecodeAddressReport);
  }

 private:
  template <typename F>
  Error change(F fn) {
    auto s = s_.lock();
    if (!s) return gone();
    return s->Change(fn);
  }

  static Error noDevice(const std::string& device) {
    return base::Errorf("no device named %q on this account", device);
  }

  Error exitTo(const std::string& device) {
    const std::string name(base::text::TrimSpace(device));
    return change([&](ipc::Snapshot& snap) {
      if (name.empty()) {
        snap.exit_device.clear();
        snap.exit_on = false;
        return Error();
      }
      bool known = std::any_of(snap.model.devices.begin(), snap.model.devices.end(),
                               [&](const screen::Device& d) { return d.name == name; });
      if (!known) return noDevice(name);
      snap.exit_device = name;
      snap.exit_on = !snap.engine_off;
      return Error();
    });
  }

  std::weak_ptr<Daemon::State> s_;
};

// The organisation actions: the scripted answers, otherwise success.
class OrgActions final : public ipc::OrgActions {
 public:
  explicit OrgActions(std::weak_ptr<Daemon::State> s) : s_(std::move(s)) {}

  Error AnswerJoin(const base::Context&, const std::string&, bool) override { return {}; }
  Error ChangePassword(const base::Context&, const std::string&, const std::string&,
                       bool) override {
    return {};
  }
  base::Result<client::ConsoleToken> ConsoleToken(const base::Context&) override {
    return answer<client::ConsoleToken>("POST /orgs/console", client::DecodeConsoleToken);
  }
  base::Result<client::JoinLink> CreateJoinLink(const base::Context&, const std::string&,
                                                const std::string&) override {
    return answer<client::JoinLink>("POST /orgs/links", client::DecodeJoinLink);
  }
  base::Result<std::vector<client::JoinLink>> JoinLinks(const base::Context&) override {
    return answer<std::vector<client::JoinLink>>("GET /orgs/links", client::DecodeJoinLinks);
  }
  base::Result<client::JoinTarget> JoinOrg(const base::Context&, const std::string&) override {
    return answer<client::JoinTarget>("POST /orgs/join", client::DecodeJoinTarget);
  }
  base::Result<std::vector<client::JoinRequest>> JoinRequests(const base::Context&) override {
    return answer<std::vector<client::JoinRequest>>("GET /orgs/requests",
                                                        client::DecodeJoinRequests);
  }
  base::Result<client::JoinTarget> PeekJoin(const base::Context&, const std::string&) override {
    return answer<client::JoinTarget>("POST /orgs/peek", client::DecodeJoinTarget);
  }
  Error RevokeJoinLink(const base::Context&, const std::string&) override { return {}; }
  Error SetMyTag(const base::Context&, const std::string&) override { return {}; }
  Error SwitchOrg(const base::Context&, const std::string&) override { return {}; }
  Error UpdateOrg(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }

 private:
  template <typename T, typename Dec>
  base::Result<T> answer(std::string_view route, Dec decode) {
    auto s = s_.lock();
    if (!s) return base::Fail(gone());
    return s->Answer<T>(route, decode);
  }

  std::weak_ptr<Daemon::State> s_;
};

// The version an install starts with: the scripted answer, else the offered release.
base::Result<std::string> updateVersion(Daemon::State& s) {
  auto scripted = s.Answer<std::string>("POST /update", [](std::string_view text)
                                                            -> base::Result<std::string> {
    auto doc = base::json::ParseRecord(text, "updateAnswer");
    if (!doc) return base::Fail(doc.error());
    std::string version;
    if (Error err = base::json::Get(*doc, "version", &version)) return base::Fail(err);
    return version;
  });
  if (!scripted || !scripted->empty()) return scripted;
  std::lock_guard lk(s.mu);
  if (!s.snap.model.update) return base::Fail(base::NewError("no update is offered"));
  return s.snap.model.update->version;
}

}  // namespace

base::Result<std::shared_ptr<Daemon>> Daemon::Start(Options o) {
  auto s = std::make_shared<State>();
  s->clock = o.clock ? o.clock : &base::RealClock();
  s->opts = std::move(o);
  const Options& opts = s->opts;
  if (opts.config_dir.empty()) return base::Fail(base::NewError("fakedaemon: no --config folder"));
  if (opts.snapshot_file.empty()) return base::Fail(base::NewError("fakedaemon: no snapshot file"));

  auto readFiles = [&]() -> Error {
    auto text = base::ReadFile(opts.snapshot_file);
    if (!text) return base::Errorf("read the snapshot: %w", text.error());
    auto snap = ipc::ParseSnapshot(*text);
    if (!snap) {
      return base::Errorf("the snapshot %s does not read: %w", opts.snapshot_file, snap.error());
    }
    s->snap = std::move(*snap);
    if (opts.script_file.empty() || access(opts.script_file.c_str(), F_OK) != 0) return {};
    auto st = base::ReadFile(opts.script_file);
    if (!st) return base::Errorf("read the script: %w", st.error());
    auto script = ParseScript(*st);
    if (!script) {
      return base::Errorf("the script %s does not read: %w", opts.script_file, script.error());
    }
    s->script = std::move(*script);
    return {};
  };
  // Read, followed, and read again: a change made before the folders were followed is not lost.
  if (Error err = readFiles()) return base::Fail(err);
  if (Error err = s->WatchFiles()) return base::Fail(err);
  if (Error err = readFiles()) return base::Fail(err);
  if (!opts.calls_file.empty()) {
    s->calls_fd = open(opts.calls_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (s->calls_fd < 0) {
      return base::Fail(base::Errorf("open %s: %w", opts.calls_file, base::Errno(errno)));
    }
  }

  auto path = config::SocketPath(opts.config_dir);
  if (!path) return base::Fail(path.error());
  s->socket_path = *path;
  if (Error err = base::MkdirAll(base::filepath::Dir(*path), 0750)) return base::Fail(err);
  if (Error err = ipc::removeStale(*path)) return base::Fail(err);
  auto ln = base::net::Listen("unix", *path);
  if (!ln) return base::Fail(base::Errorf("listen on %s: %w", *path, ln.error()));
  (void)chmod(path->c_str(), ipc::kSocketMode);
  s->listener = *ln;

  // The daemon's own routes, over these actions.
  auto io = std::make_shared<ipc::Options>();
  std::weak_ptr<State> weak = s;
  io->actions = std::make_shared<Actions>(weak);
  io->orgs = std::make_shared<OrgActions>(weak);
  io->register_session_server = [weak](const sessreg::Registration& reg,
                                       const sessreg::Caller& caller) {
    auto st = weak.lock();
    if (!st) return gone();
    return st->table->Register(reg, caller);
  };
  io->login = [](const base::Context&, const std::string&, const std::string&,
                 const std::string&) { return Error(); };
  io->login_google = [weak](const base::Context&, const std::string&,
                            std::optional<uid_t>) -> base::Result<ipc::GoogleStart> {
    auto st = weak.lock();
    if (!st) return base::Fail(gone());
    return st->Answer<ipc::GoogleStart>("POST /login/google", ipc::DecodeGoogleStart);
  };
  io->update = [weak](const base::Context&, const std::string&) -> base::Result<std::string> {
    auto st = weak.lock();
    if (!st) return base::Fail(gone());
    return updateVersion(*st);
  };
  io->open_door = [weak](const base::Context& ctx, const std::string& device,
                         const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto st = weak.lock();
    if (!st) return base::Fail(proxy::ErrDoorLost);
    return st->OpenDoor(ctx, device, door);
  };
  io->lanes = opts.lanes;
  std::shared_ptr<const ipc::Options> routes = io;

  auto mux = std::make_shared<base::http::ServeMux>();
  mux->Handle("GET /status", [weak](ResponseWriter& w, Request&) {
    if (auto st = weak.lock()) st->Status(w);
  });
  mux->Handle("GET /watch", [weak](ResponseWriter& w, Request& r) {
    if (auto st = weak.lock()) st->Watch(w, r);
  });
  mux->Handle("POST /stop", [weak](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    (void)w.Flush();
    if (auto st = weak.lock()) st->stop_asked.Raise();
  });
  ipc::writeRoutes(*mux, routes);
  ipc::sessionServerRoute(*mux, routes);
  ipc::loginRoutes(*mux, routes);
  ipc::doorRoutes(*mux, routes);
  ipc::orgRoutes(*mux, routes);
  ipc::updateRoute(*mux, routes);
  if (opts.lanes) ipc::laneRoutes(*mux, routes);
  if (opts.ui) {
    auto uln = base::net::Listen("tcp", "127.0.0.1:0");
    if (!uln) return base::Fail(base::Errorf("listen on loopback: %w", uln.error()));
    s->ui_listener = *uln;
    s->ui_token = base::RandomHex(32);
    s->ui_url = "http://" + s->ui_listener->LocalAddr().String() + "/?token=" + s->ui_token;
    mux->Handle("GET /ui", [weak](ResponseWriter& w, Request&) {
      auto st = weak.lock();
      if (!st) return;
      base::json::Writer j;
      j.BeginObject().String("url", st->ui_url).EndObject();
      ipc::writeJSON(w, 200, j.Finish().value_or("{}"));
    });
    s->ui_server = base::http::Server::New([weak](ResponseWriter& w, Request& r) {
      if (auto st = weak.lock()) {
        st->UIFront(w, r);
      } else {
        ipc::writeText(w, 503, "the fake daemon is stopping");
      }
    });
    s->ui_task = base::Go("fakedaemon ui", [server = s->ui_server, listener = s->ui_listener] {
      (void)server->Serve(listener);
    });
  }

  base::http::ServerOptions so;
  so.read_header_timeout = ipc::kHeaderTimeout;
  s->server = base::http::Server::New(
      [weak, mux](ResponseWriter& w, Request& r) {
        if (auto st = weak.lock()) {
          st->Front(*mux, w, r);
        } else {
          ipc::writeText(w, 503, "the fake daemon is stopping");
        }
      },
      so);
  s->serve_task = base::Go("fakedaemon serve", [server = s->server, listener = s->listener] {
    (void)server->Serve(listener);
  });
  s->watch_task = base::Go("fakedaemon files", [s] { s->FollowFiles(); });

  std::shared_ptr<Daemon> d(new Daemon());
  d->s_ = std::move(s);
  return d;
}

Daemon::~Daemon() {
  if (s_) (void)s_->StopNow();
}

const std::string& Daemon::SocketPath() const { return s_->socket_path; }

Error Daemon::Stop() { return s_->StopNow(); }

const base::Signal& Daemon::StopAsked() const { return s_->stop_asked; }

std::vector<Call> Daemon::Calls() const {
  std::lock_guard lk(s_->mu);
  return s_->calls;
}

ipc::Snapshot Daemon::Served() const {
  s_->Refresh();
  std::lock_guard lk(s_->mu);
  return s_->snap;
}

void Daemon::SetSnapshot(ipc::Snapshot snap) {
  (void)s_->Change([&](ipc::Snapshot& cur) {
    cur = std::move(snap);
    return Error();
  });
}

Error Daemon::SetScript(std::string_view json) {
  auto script = ParseScript(json);
  if (!script) return script.error();
  std::lock_guard lk(s_->mu);
  s_->script = std::move(*script);
  return {};
}

size_t Daemon::CutLanes() { return s_->CutLanes(); }

std::string Daemon::UIURL() const { return s_->ui_url; }

void Daemon::SetUIState(std::string json) {
  std::vector<std::shared_ptr<base::Chan<std::string>>> open;
  {
    std::lock_guard lk(s_->mu);
    s_->ui_state = json;
    for (auto& [id, st] : s_->streams) open.push_back(st.ch);
  }
  const std::string event = "event: state\ndata: " + json + "\n\n";
  for (auto& ch : open) (void)ch->TrySend(event);
}

void Daemon::PushDiag(const std::string& json) {
  std::vector<std::shared_ptr<base::Chan<std::string>>> open;
  {
    std::lock_guard lk(s_->mu);
    for (auto& [id, st] : s_->streams) {
      if (st.diag) open.push_back(st.ch);
    }
  }
  const std::string event = "event: diag\ndata: " + json + "\n\n";
  for (auto& ch : open) (void)ch->TrySend(event);
}

size_t Daemon::DiagStreams() const {
  std::lock_guard lk(s_->mu);
  return std::count_if(s_->streams.begin(), s_->streams.end(),
                       [](const auto& e) { return e.second.diag; });
}

void Daemon::SetUIRecords(std::optional<std::vector<std::string>> records) {
  std::lock_guard lk(s_->mu);
  s_->ui_records = std::move(records);
}

void Daemon::SetUILog(bool prev, std::optional<std::string> text) {
  std::lock_guard lk(s_->mu);
  (prev ? s_->ui_log_prev : s_->ui_log) = std::move(text);
}

size_t Daemon::EventStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->streams.size();
}

size_t Daemon::Watchers() const {
  std::lock_guard lk(s_->mu);
  return s_->watchers.size();
}

}  // namespace vantrel::fakedaemon
