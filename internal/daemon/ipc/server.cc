#include "internal/daemon/ipc/server.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::ipc {

using base::Error;
using base::http::Request;
using base::http::ResponseWriter;

std::string Path(std::string_view run_dir) { return base::filepath::Join({run_dir, "daemon.sock"}); }

// --- Records ---------------------------------------------------------------------------------------

base::Result<std::string> EncodeAddressReport(const AddressReport& r) {
  base::json::Writer w;
  w.BeginObject()
      .OmitEmptyString("direct", r.direct)
      .OmitEmptyString("direct_error", r.direct_error)
      .OmitEmptyString("exit", r.exit)
      .OmitEmptyString("exit_error", r.exit_error)
      .OmitEmptyString("exit_device", r.exit_device)
      .Bool("exit_on", r.exit_on)
      .EndObject();
  return w.Finish();
}

base::Result<AddressReport> DecodeAddressReport(std::string_view text) {
  auto doc = base::json::ParseRecord(text, "ipc.AddressReport");
  if (!doc) return base::Fail(doc.error());
  AddressReport r;
  for (auto [key, out] : {std::pair{"direct", &r.direct}, {"direct_error", &r.direct_error},
                          {"exit", &r.exit}, {"exit_error", &r.exit_error},
                          {"exit_device", &r.exit_device}}) {
    if (Error err = base::json::Get(*doc, key, out)) return base::Fail(err);
  }
  if (Error err = base::json::Get(*doc, "exit_on", &r.exit_on)) return base::Fail(err);
  return r;
}

base::Result<std::string> EncodeGoogleStart(const GoogleStart& g) {
  base::json::Writer w;
  w.BeginObject()
      .OmitEmptyString("url", g.url)
      .OmitEmptyString("email", g.email)
      .OmitEmptyUint("flow", g.flow)
      .EndObject();
  return w.Finish();
}

base::Result<GoogleStart> DecodeGoogleStart(std::string_view text) {
  auto doc = base::json::ParseRecord(text, "ipc.GoogleStart");
  if (!doc) return base::Fail(doc.error());
  GoogleStart g;
  if (Error err = base::json::Get(*doc, "url", &g.url)) return base::Fail(err);
  if (Error err = base::json::Get(*doc, "email", &g.email)) return base::Fail(err);
  if (Error err = base::json::Get(*doc, "flow", &g.flow)) return base::Fail(err);
  return g;
}

// --- Bodies --------------------------------------------------------------------------------------

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

namespace {

// Overwrites every text inside a parsed document before it is freed.
void wipeDoc(base::json::OrderedJson& v) {
  if (v.is_string()) {
    Wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipeDoc(e);
  }
}

}  // namespace

Error DecodeFields(std::string_view body, std::string_view type, std::span<const Field> fields) {
  auto first = base::json::FirstValue(body);
  if (!first) return first.error();
  for (size_t i = first->size(); i < body.size(); ++i) {
    const char c = body[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return base::Errorf("invalid character %q after top-level value", std::string(1, c));
    }
  }
  auto doc = base::json::ParseRecord(*first, std::string("ipc.") + std::string(type));
  if (!doc) return doc.error();
  struct Wiper {
    base::json::OrderedJson& d;
    ~Wiper() { wipeDoc(d); }
  } wiper{*doc};
  for (const auto& [key, value] : doc->items()) {
    bool known = std::any_of(fields.begin(), fields.end(),
                             [&](const Field& f) { return base::text::EqualFold(f.key, key); });
    if (!known) return base::Errorf("json: unknown field %q", key);
  }
  for (const Field& f : fields) {
    Error err = std::visit(
        [&](auto* out) { return base::json::Get(*doc, f.key, out); }, f.out);
    if (err) return err;
  }
  return {};
}

bool decode(ResponseWriter& w, Request& r, std::string_view type, std::span<const Field> fields,
            std::string* raw) {
  std::string body;
  if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, kBodyLimit + 1);
  if (body.size() > kBodyLimit) {
    Wipe(body);
    writeText(w, 413, "request body too large");
    return false;
  }
  Error err = DecodeFields(body, type, fields);
  if (raw) {
    *raw = std::move(body);
  } else {
    Wipe(body);
  }
  if (err) {
    writeText(w, 400, "bad request: " + err.Message());
    return false;
  }
  return true;
}

// --- Answers -------------------------------------------------------------------------------------

void writeText(ResponseWriter& w, int status, std::string_view message) {
  base::http::WriteError(w, message, status);
}

void writeJSON(ResponseWriter& w, int status, std::string_view document) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(document);
  (void)w.Write("\n");
}

void report(ResponseWriter& w, const Error& err) {
  if (err) {
    writeText(w, 500, err.Message());
    return;
  }
  w.WriteHeader(204);
}

// --- Serve ---------------------------------------------------------------------------------------

Error removeStale(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("check %s: %w", path, base::Errno(errno));
  }
  if (S_ISDIR(st.st_mode)) return base::Errorf("%s is a directory; refusing to remove it", path);
  if (!S_ISSOCK(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
    return base::Errorf("%s exists, is not a socket and is not empty; refusing to remove it",
                        path);
  }
  if (S_ISSOCK(st.st_mode)) {
    // A socket someone still accepts on belongs to a running daemon: taking it over would leave
    // that daemon serving nobody while its clients reach this one.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLiveLimit);
    auto conn = base::net::Dial(ctx, "unix", path);
    cancel();
    if (conn) {
      (void)(*conn)->Close();
      return base::Errorf("%w: %s", ErrSocketLive, path);
    }
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove stale %s: %w", path, base::Errno(errno));
  }
  return {};
}

namespace {

// The process's umask is shared by every thread: bind calls made here take turns.
std::mutex umask_mu;

// Binds with a umask that leaves the socket file at most 0660 from the moment it exists, so no
// one outside the group can connect in the window before the mode is set.
base::Result<std::shared_ptr<base::net::Listener>> listenTight(const std::string& path) {
  std::lock_guard lk(umask_mu);
  mode_t old = umask(0117);
  auto ln = base::net::Listen("unix", path);
  umask(old);
  return ln;
}

void serveStatus(const Options& o, ResponseWriter& w, Request& r) {
  auto model = o.snap->Snapshot(r.ctx);
  if (!model) {
    writeText(w, 503, "directory unavailable: " + model.error().Message());
    return;
  }
  Snapshot s;
  s.model = std::move(*model);
  s.language = o.lang();
  if (o.proxy) s.proxy_address = o.proxy();
  if (o.offering) s.offers_exit = o.offering();
  if (o.offering_files) s.offers_files = o.offering_files();
  if (o.offer_users) s.offer_users = o.offer_users();
  if (o.offering_sessions) s.offers_sessions = o.offering_sessions();
  if (o.local_user) s.local_user = o.local_user();
  if (o.exit) {
    ExitReport e = o.exit();
    s.exit_device = e.Device;
    s.exit_on = e.On;
    s.exit_suspended = e.Suspended;
    s.exit_pending = e.Pending;
    s.exit_failed = e.Failed;
    s.exit_lost = e.Lost;
    s.kill_switch = e.KillSwitch;
  }
  if (o.engine_off) s.engine_off = o.engine_off();
  if (o.share_home) s.share_home = o.share_home();
  if (o.diag_record) s.diag_record = o.diag_record();
  if (!o.version.empty()) s.version = o.version;
  auto text = Marshal(s);
  if (!text) {
    writeText(w, 500, text.error().Message());
    return;
  }
  writeJSON(w, 200, *text);
}

void serveWatch(const Options& o, const base::Signal& stopping, ResponseWriter& w, Request& r) {
  Subscription sub = o.subscribe();
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  Error err = w.Flush();
  while (!err) {
    if (!sub.wakes) {
      // A feed that never wakes (the login door's) stays open and silent.
      base::Select({base::OnDone(r.ctx), base::OnSignal(stopping)});
      break;
    }
    std::optional<bool> wake;
    int which = base::Select(
        {base::OnRecv(sub.wakes, wake), base::OnDone(r.ctx), base::OnSignal(stopping)});
    if (which != 0 || !wake) break;
    err = w.Write("\n");
    if (!err) err = w.Flush();
  }
  if (sub.cancel) sub.cancel();
}

}  // namespace

base::Result<StopFunc> Serve(const std::string& path, Options opts) {
  auto o = std::make_shared<const Options>(std::move(opts));
  if (Error err = removeStale(path)) return base::Fail(err);
  auto ln = listenTight(path);
  if (!ln) return base::Fail(base::Errorf("listen on %s: %w", path, ln.error()));
  // The umask already gave the mode; setting it names the rule and covers a umask that the
  // kernel did not apply (a file system that ignores it).
  if (chmod(path.c_str(), kSocketMode) != 0) {
    Error cause = base::Errno(errno);
    (void)(*ln)->Close();
    return base::Fail(base::Errorf("secure %s: %w", path, cause));
  }

  // Raised as the stop begins: change feeds end, so that only requests being answered are
  // waited for.
  auto stopping = std::make_shared<base::Signal>();
  base::http::ServeMux mux;
  mux.Handle("GET /status", [o](ResponseWriter& w, Request& r) { serveStatus(*o, w, r); });
  if (o->actions) writeRoutes(mux, o);
  if (o->ui_url) {
    mux.Handle("GET /ui", [o](ResponseWriter& w, Request&) {
      base::json::Writer j;
      j.BeginObject().String("url", o->ui_url()).EndObject();
      writeJSON(w, 200, j.Finish().value_or("{}"));
    });
  }
  if (o->subscribe) {
    mux.Handle("GET /watch",
               [o, stopping](ResponseWriter& w, Request& r) { serveWatch(*o, *stopping, w, r); });
  }
  if (o->stop) {
    mux.Handle("POST /stop", [o](ResponseWriter& w, Request&) {
      w.WriteHeader(204);
      (void)w.Flush();
      o->stop();
    });
  }
  auto front = std::make_shared<FrontEndUsers>();
  if (o->register_session_server) sessionServerRoute(mux, o, front);
  loginRoutes(mux, o);
  if (o->open_door) doorRoutes(mux, o);
  if (o->lanes) laneRoutes(mux, o);
  if (o->orgs) orgRoutes(mux, o);
  if (o->update) updateRoute(mux, o);

  base::http::ServerOptions so;
  so.read_header_timeout = kHeaderTimeout;
  // Bounded per user as the socket tells it; root and the front ends' users keep a share.
  so.peer_uid = [](const base::net::Conn& c) -> std::optional<uint32_t> {
    base::Result<base::net::PeerCred> cred = c.PeerCredentials();
    if (!cred) return std::nullopt;
    return cred->uid;
  };
  so.max_conns_per_uid = kMaxConnsPerUser;
  so.trusted_uid = [front](uint32_t uid) { return uid == 0 || front->Has(uid); };
  so.reserved_conns = kReservedConns;
  auto server = base::http::Server::New(mux.AsHandler(), so);
  std::shared_ptr<base::net::Listener> listener = *ln;
  // Accepted on a task only while front ends connect: a daemon nobody talks to holds no thread
  // for its socket.
  auto served = std::make_shared<base::Signal>();
  server->Start(listener, [served](Error) { served->Raise(); });
  auto once = std::make_shared<std::once_flag>();
  return StopFunc([server, listener, served, once, stopping] {
    Error err;
    std::call_once(*once, [&] {
      // An answer being written (the login that ends the login door's wait) goes out whole.
      stopping->Raise();
      auto [grace, cancel] = base::WithTimeout(base::Background(), kStopGrace);
      (void)server->Shutdown(grace);
      cancel();
      err = server->Close();
      (void)listener->Close();
      served->Wait();
    });
    return err;
  });
}

}  // namespace vantrel::ipc
