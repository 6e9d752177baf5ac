// The tools that run work on another device through its session server: commands and detached
// jobs (exec), job watches, terminal tabs (open); and what every remote tool shares: one call to
// the far session server over the door "sess", and the letter address of this session.
#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/vanmcp/remote.h"

namespace vantrel::vanmcp {

namespace json = base::json;
using OJson = json::OrderedJson;

std::string orQ(std::string_view s) { return s.empty() ? std::string("?") : std::string(s); }

base::Clock& Server::clock() const { return Clock ? *Clock : base::RealClock(); }

// --- The call pattern -----------------------------------------------------------------------------

sessLink::~sessLink() {
  if (stop_) stop_();
  if (client_) (void)client_->Close();
  if (cancel_) cancel_();
}

base::Result<std::unique_ptr<sessLink>> sessLink::open(const base::Context& ctx, Server& s,
                                                       const screen::Device& d,
                                                       base::Duration wait) {
  auto l = std::unique_ptr<sessLink>(new sessLink());
  std::tie(l->ctx_, l->cancel_) = base::WithTimeout(ctx, wait, s.clock());
  if (!s.Door) {
    return base::Fail(base::Errorf("could not reach %s's session server: %w", d.name,
                                   base::NewError("no daemon to open doors with")));
  }
  auto conn = s.Door(l->ctx_, d.device_id, "sess");
  if (!conn) {
    return base::Fail(base::Errorf("could not reach %s's session server: %w", d.name, conn.error()));
  }
  l->client_ = std::shared_ptr<sessrpc::Client>(sessrpc::NewClient(*conn));
  // A closed stream ends a waiting call: that is how the deadline and the tool's end reach it.
  l->stop_ = base::AfterFunc(l->ctx_, [c = l->client_] { (void)c->Close(); });
  return l;
}

base::Result<std::string> sessLink::call(std::string_view method, const std::string& param) {
  return client_->Call(method, {param});
}

bool sessLink::late() const { return static_cast<bool>(ctx_.Err()); }

base::Error sessLink::classify(const base::Error& err, std::string_view method,
                               const std::string& name, std::string late_text,
                               std::string older_text) const {
  if (late()) return base::NewError(std::move(late_text));
  const std::string msg = err.Message();
  if (msg.find(method) != std::string::npos &&
      msg.find(std::string(method) + ":") == std::string::npos) {
    return base::NewError(std::move(older_text));
  }
  return base::Errorf("%s: %w", name, err);
}

base::Result<std::string> sessCall(const base::Context& ctx, Server& s, const screen::Device& d,
                                   base::Duration wait, std::string_view method,
                                   const std::string& param, const std::string& late_text,
                                   const std::string& older_text) {
  auto link = sessLink::open(ctx, s, d, wait);
  if (!link) return base::Fail(link.error());
  auto got = (*link)->call(method, param);
  if (!got) return base::Fail((*link)->classify(got.error(), method, d.name, late_text, older_text));
  return got;
}

base::Result<std::string> Server::sessQuick(const base::Context& ctx, std::string_view method,
                                            const std::string& request, const screen::Device& d) {
  return sessCall(
      ctx, *this, d, kSessWait, method, request,
      base::Sprintf("%s did not answer within 30 s", d.name),
      base::Sprintf("%s's session server is too old for this (version %s; it needs 1.4.4): it has "
                    "to be upgraded first",
                    d.name, orQ(d.version)));
}

base::Result<json::OrderedJson> Server::notifyHere(const base::Context& ctx) {
  const std::string name = box();
  if (name.empty()) {
    return base::Fail(base::NewError(
        "this session has no mailbox (started without --channel), so there is nowhere to send "
        "the letter; leave notify off and look for the .exit file"));
  }
  auto snap = snapshot(ctx);
  if (!snap) return base::Fail(snap.error());
  OJson addr;
  addr["device"] = snap->model.self_id;
  addr["box"] = name;
  return addr;
}

// --- Arguments ------------------------------------------------------------------------------------

base::Error argNumber(std::string_view args, const OJson& doc, std::string_view key,
                      std::optional<std::string>* out) {
  const OJson* m = json::Member(doc, key);
  if (!m || m->is_null()) return {};
  if (m->is_string()) {
    // A quoted number is taken as Go's json.Number takes it: only when it is a number literal.
    std::string text = m->get<std::string>();
    if (!json::Valid(text) || !json::Parse(text)->is_number()) {
      return base::Errorf("json: invalid number literal, trying to unmarshal %q into Number",
                          "\"" + text + "\"");
    }
    *out = std::move(text);
    return {};
  }
  if (!m->is_number()) {
    return base::Error(std::make_shared<json::UnmarshalTypeError>(json::KindName(*m),
                                                                  "json.Number", std::string(key)));
  }
  // The number exactly as the caller wrote it (the last matching member, as Go reads it).
  auto raws = json::RawMembers(args);
  if (!raws) return raws.error();
  for (const auto& [k, raw] : *raws) {
    if (base::text::EqualFold(k, key) && raw != "null") *out = std::string(raw);
  }
  return {};
}

bool wholeNumber(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, 10);
  return ec == std::errc() && end == digits.data() + digits.size();
}

namespace {

// Decodes a record's members, turning the first failure into "arguments: %w".
struct Decoder {
  const OJson& doc;
  base::Error err;
  template <typename T>
  Decoder& get(std::string_view key, T* out) {
    if (!err) err = json::Get(doc, key, out);
    return *this;
  }
};

base::Error argumentsError(const base::Error& err) { return base::Errorf("arguments: %w", err); }

std::string marshalOrdered(const OJson& v) {
  auto out = json::Marshal(v);
  return out ? std::move(*out) : std::string("null");
}

}  // namespace

// --- vantrel_exec ---------------------------------------------------------------------------------

base::Result<std::string> runExec(const base::Context& ctx, Server& s, std::string_view args) {
  auto doc = json::ParseRecord(args, "vanmcp.execArgs");
  if (!doc) return base::Fail(argumentsError(doc.error()));
  std::string device, command, cwd, out_file, err_file;
  bool detach = false, keep_awake = false, notify = false;
  std::optional<std::string> timeout;
  Decoder dec{*doc, {}};
  dec.get("device", &device).get("command", &command).get("cwd", &cwd).get("detach", &detach);
  dec.get("stdout", &out_file).get("stderr", &err_file).get("keep_awake", &keep_awake);
  dec.get("notify", &notify);
  if (!dec.err) dec.err = argNumber(args, *doc, "timeout_sec", &timeout);
  if (dec.err) return base::Fail(argumentsError(dec.err));

  if (detach) {
    if (timeout) {
      return base::Fail(base::NewError(
          "timeout_sec does not go with detach: a detached job runs until it ends"));
    }
    OJson req;
    req["command"] = command;
    req["cwd"] = cwd;
    req["stdout"] = out_file;
    req["stderr"] = err_file;
    req["keepAwake"] = keep_awake;
    return runSpawn(ctx, s, device, notify, std::move(req));
  }
  if (!out_file.empty() || !err_file.empty() || keep_awake || notify) {
    return base::Fail(base::NewError("stdout, stderr, keep_awake and notify go with detach=true"));
  }
  int64_t secs = 0;
  if (timeout && !wholeNumber(*timeout, &secs)) {
    return base::Fail(base::NewError("timeout_sec must be a whole number of seconds"));
  }
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  // A limit far past what any session server takes (it refuses it anyway) is held to a century,
  // so that the wait stays within the clock's range.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  const base::Duration wait =
      std::chrono::seconds(secs > 0 ? std::min(secs, kLongest) : 60) + std::chrono::seconds(30);
  OJson req;
  req["command"] = command;
  req["cwd"] = cwd;
  req["timeoutSec"] = secs;
  auto raw = sessCall(
      ctx, s, *d, wait, "sess.exec", marshalOrdered(req),
      base::Sprintf("%s did not answer within %v", d->name, wait),
      base::Sprintf("%s's session server is older than exec (version %s): it has to be upgraded "
                    "first",
                    d->name, orQ(d->version)));
  if (!raw) return base::Fail(raw.error());
  auto ans = json::ParseRecord(*raw, "vanmcp.execAnswer");
  int64_t exit_code = 0, dropped = 0, ms = 0;
  bool timed_out = false, held = false;
  std::string out, err, shell;
  base::Error bad = ans ? base::Error() : ans.error();
  if (!bad) {
    Decoder a{*ans, {}};
    a.get("exit", &exit_code).get("stdout", &out).get("stderr", &err).get("timedOut", &timed_out);
    a.get("dropped", &dropped).get("held", &held).get("shell", &shell).get("ms", &ms);
    bad = a.err;
  }
  if (bad) {
    return base::Fail(
        base::Errorf("%s answered in a shape this vantrel does not read: %w", d->name, bad));
  }
  std::string text;
  if (timed_out) {
    text = base::Sprintf("timed out after %d ms on %s (%s); the process tree was killed\n", ms,
                         d->name, shell);
  } else {
    text = base::Sprintf("exit: %d  (%d ms on %s, %s)\n", exit_code, ms, d->name, shell);
  }
  if (held) {
    text += base::Sprintf(
        "⚠ the command finished, but something it started still held its output pipe, so the "
        "wait stopped after 3 s. That program is most likely still running on %s — check before "
        "starting it again. To launch a background program, send its output to a file (or NUL / "
        "/dev/null), not to this command's output.\n",
        d->name);
  }
  if (dropped > 0) {
    text += base::Sprintf(
        "⚠ output was cut: %d bytes past 1 MiB per stream were dropped. Write big output to a "
        "file and use vantrel_fetch.\n",
        dropped);
  }
  text += "--- stdout ---\n" + out;
  if (!err.empty()) text += "\n--- stderr ---\n" + err;
  return text;
}

base::Result<std::string> runSpawn(const base::Context& ctx, Server& s, const std::string& device,
                                   bool notify, json::OrderedJson req) {
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  if (notify) {
    auto addr = s.notifyHere(ctx);
    if (!addr) return base::Fail(addr.error());
    req["notify"] = std::move(*addr);
  }
  auto raw = s.sessQuick(ctx, "sess.spawn", marshalOrdered(req), *d);
  if (!raw) return base::Fail(raw.error());
  auto ans = json::ParseRecord(*raw, "vanmcp.spawnAnswer");
  int64_t pid = 0;
  std::string out_file, err_file, exit_file, shell;
  std::vector<std::string> notes;
  base::Error bad = ans ? base::Error() : ans.error();
  if (!bad) {
    Decoder a{*ans, {}};
    a.get("pid", &pid).get("stdoutFile", &out_file).get("stderrFile", &err_file);
    a.get("exitFile", &exit_file).get("notes", &notes).get("shell", &shell);
    bad = a.err;
  }
  if (bad) {
    return base::Fail(
        base::Errorf("%s answered in a shape this vantrel does not read: %w", d->name, bad));
  }
  std::string text = base::Sprintf("started on %s (%s): pid %d\n", d->name, shell, pid);
  text += base::Sprintf("stdout: %s\n", out_file);
  text += base::Sprintf("stderr: %s\n", err_file);
  text += base::Sprintf(
      "When it ends, its exit code is written to %s. That file is the sign it has ended; if the "
      "session server there restarts before then, the file is not written.\n",
      exit_file);
  if (notify) text += "A letter will come to this session's mailbox when it ends.\n";
  for (const std::string& n : notes) text += "⚠ " + n + "\n";
  return text;
}

// --- vantrel_watch --------------------------------------------------------------------------------

base::Result<std::string> runWatch(const base::Context& ctx, Server& s, std::string_view args) {
  auto doc = json::ParseRecord(args, "vanmcp.watchArgs");
  if (!doc) return base::Fail(argumentsError(doc.error()));
  std::string device, path;
  int64_t pid = 0;
  bool keep_awake = false;
  Decoder dec{*doc, {}};
  dec.get("device", &device).get("pid", &pid).get("path", &path).get("keep_awake", &keep_awake);
  if (dec.err) return base::Fail(argumentsError(dec.err));
  if ((pid > 0) == !path.empty()) {
    return base::Fail(base::NewError("give exactly one of pid or path"));
  }
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  auto addr = s.notifyHere(ctx);
  if (!addr) return base::Fail(addr.error());
  OJson req;
  req["keepAwake"] = keep_awake;
  req["notify"] = std::move(*addr);
  if (pid > 0) {
    req["pid"] = pid;
  } else {
    req["path"] = path;
  }
  auto raw = s.sessQuick(ctx, "sess.watchjob", marshalOrdered(req), *d);
  if (!raw) return base::Fail(raw.error());
  auto ans = json::ParseRecord(*raw, "vanmcp.watchAnswer");
  std::string what;
  std::vector<std::string> notes;
  base::Error bad = ans ? base::Error() : ans.error();
  if (!bad) bad = Decoder{*ans, {}}.get("what", &what).get("notes", &notes).err;
  if (bad) {
    return base::Fail(
        base::Errorf("%s answered in a shape this vantrel does not read: %w", d->name, bad));
  }
  std::string text = base::Sprintf(
      "watching %s on %s: a letter comes to this session's mailbox when it ends or appears. If "
      "the session server there restarts first, the watch is lost.\n",
      what, d->name);
  for (const std::string& n : notes) text += "⚠ " + n + "\n";
  return text;
}

// --- vantrel_open ---------------------------------------------------------------------------------

base::Result<std::string> runOpen(const base::Context& ctx, Server& s, std::string_view args) {
  auto doc = json::ParseRecord(args, "vanmcp.openArgs");
  if (!doc) return base::Fail(argumentsError(doc.error()));
  std::string device, dir, kind;
  Decoder dec{*doc, {}};
  dec.get("device", &device).get("dir", &dir).get("kind", &kind);
  if (dec.err) return base::Fail(argumentsError(dec.err));
  if (kind.empty()) kind = "claude";
  if (kind != "claude" && kind != "shell") {
    return base::Fail(base::Errorf("kind must be claude or shell, got %q", kind));
  }
  auto d = s.farDevice(ctx, device, "SESS");
  if (!d) return base::Fail(d.error());
  auto link = sessLink::open(ctx, s, *d, kSessWait);
  if (!link) return base::Fail(link.error());
  OJson req;
  req["dir"] = dir;
  req["cols"] = openCols;
  req["rows"] = openRows;
  req["kind"] = kind;
  auto raw = (*link)->call("sess.open", marshalOrdered(req));
  if (!raw) return base::Fail(base::Errorf("%s: %w", d->name, raw.error()));
  std::string id, name, got_dir, got_kind;
  auto ans = json::ParseRecord(*raw, "vanmcp.openAnswer");
  if (!ans || Decoder{*ans, {}}.get("id", &id).get("name", &name).get("dir", &got_dir)
                  .get("kind", &got_kind).err ||
      id.empty()) {
    return base::Fail(base::Errorf("%s answered in a shape this vantrel does not read", d->name));
  }
  if (got_kind != kind) {
    auto q = json::Marshal(json::Json(id));
    (void)(*link)->call("sess.close", q ? *q : std::string("null"));
    return base::Fail(base::Errorf(
        "%s's session server is older than vantrel_open (version %s): it opened a plain shell, "
        "which was closed again. Upgrade it first",
        d->name, orQ(d->version)));
  }
  std::string text =
      base::Sprintf("opened %s on %s: session %s, in %s\n", kind, d->name, id, orQ(got_dir));
  text += base::Sprintf(
      "It shows in the vantrel app's tree under %s, where the person there can watch and type "
      "into it.\n",
      d->name);
  if (kind == "claude") {
    text += base::Sprintf(
        "Claude Code starts with a full-screen warning about the development channel (and may "
        "ask to trust the folder); the person at %s has to choose in that tab before it runs. "
        "This tool cannot press keys there.\n",
        d->name);
    const std::string box_name = BoxName(got_dir);
    text += base::Sprintf(
        "Once it runs, its mailbox is %q (the folder name; -2 and on if that name is taken): "
        "write to it with vantrel_message device=%s to=%s.\n",
        box_name, d->name, box_name);
  }
  return text;
}

}  // namespace vantrel::vanmcp
