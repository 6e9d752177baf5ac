#include "internal/fileshost/handler.h"

#include <unistd.h>

#include <memory>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/fileshost/streams.h"

namespace vantrel::fileshost {

namespace fp = base::filepath;
namespace http = base::http;
namespace json = base::json;

namespace {

// The handler's state, fixed once built and read without a lock.
struct Host {
  Access access;
  std::function<localfs::Places()> places;
  std::function<void()> quit;
  http::Handler pages;
};

using Params = std::vector<json::Json>;
using Answer = base::Result<std::string>;  // the result, encoded

base::Error Said(std::string text) { return base::NewError(std::move(text)); }

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// One call's view of the access check: the roots of the grants it was given, which are the only
// folders its work may open on a scoped connection.
class Checks {
 public:
  Checks(const Host& host, const FilesPreamble* scope) : host_(host), scope_(scope) {}
  base::Error Check(const std::string& path, bool write) {
    Grant g = host_.access.Check(scope_, path, write);
    if (!g.refusal && !g.root.empty()) roots_.push_back(std::move(g.root));
    return g.refusal;
  }
  localfs::Opener Opener() const { return OpenerFor(scope_, roots_); }

 private:
  const Host& host_;
  const FilesPreamble* scope_;
  std::vector<std::string> roots_;
};

template <typename T>
Answer Encoded(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return localfs::ToJson(*r);
}

Answer List(const Host& host, const FilesPreamble* scope, const Params& p) {
  std::string path, base_dir;
  if (!p.empty() && !DecodeParam(p[0], &path))
    return base::Fail(Said("fs.list: the path is not a string"));
  if (p.size() > 1) (void)DecodeParam(p[1], &base_dir);
  if (scope != nullptr && Blank(path) && !scope->roots.empty()) path = scope->roots.front().path;
  base::Result<std::string> dir = localfs::ResolveDir(path, base_dir);
  if (!dir) return base::Fail(dir.error());
  Checks checks(host, scope);
  if (base::Error no = checks.Check(*dir, false)) return base::Fail(no);
  return Encoded(localfs::List(*dir, "", checks.Opener()));
}

Answer Size(const Host& host, const FilesPreamble* scope, const Params& p) {
  if (p.empty()) return base::Fail(Said("fs.size: there is no path to measure"));
  std::string path;
  if (!DecodeParam(p[0], &path)) return base::Fail(Said("fs.size: the path is not a string"));
  // The folder measured is the one checked.
  base::Result<std::string> dir = localfs::ResolveDir(path, "");
  if (!dir) return base::Fail(dir.error());
  Checks checks(host, scope);
  if (base::Error no = checks.Check(*dir, false)) return base::Fail(no);
  return Encoded(localfs::DirSize(*dir, checks.Opener()));
}

Answer Mkdir(const Host& host, const FilesPreamble* scope, const Params& p) {
  if (p.size() < 2) return base::Fail(Said("fs.mkdir: there is no place and no name"));
  std::string place, name;
  if (!DecodeParam(p[0], &place)) return base::Fail(Said("fs.mkdir: the place is not a string"));
  if (!DecodeParam(p[1], &name)) return base::Fail(Said("fs.mkdir: the name is not a string"));
  // The folder made is the place joined with the name as it will be used: trimmed.
  Checks checks(host, scope);
  if (base::Error no = checks.Check(fp::Join({place, base::text::TrimSpace(name)}), true)) {
    return base::Fail(no);
  }
  return Encoded(localfs::Mkdir(place, name, checks.Opener()));
}

Answer Delete(const Host& host, const FilesPreamble* scope, const Params& p) {
  if (p.empty()) return base::Fail(Said("fs.delete: there is nothing to delete"));
  std::vector<std::string> paths;
  if (!DecodeParam(p[0], &paths)) return base::Fail(Said("fs.delete: the path list did not read"));
  bool permanent = false;
  if (p.size() > 1) (void)DecodeParam(p[1], &permanent);
  Checks checks(host, scope);
  for (const std::string& path : paths) {
    if (base::Error no = checks.Check(path, true)) return base::Fail(no);
  }
  return Encoded(localfs::Delete(paths, permanent, checks.Opener()));
}

Answer Places(const Host& host, const FilesPreamble* scope, const std::optional<Params>& p) {
  localfs::Places places = host.places();
  if (scope != nullptr) places = ScopedPlaces(std::move(places), *scope);
  std::vector<std::string> pins;
  if (p && !p->empty() && DecodeParam(p->front(), &pins)) {
    std::vector<std::string> kept = localfs::KeepDirs(pins);
    if (scope != nullptr) kept = host.access.InScope(scope, kept);
    places.pins = std::move(kept);
  }
  return localfs::ToJson(places);
}

Answer Rename(const Host& host, const FilesPreamble* scope, const Params& p) {
  if (p.size() < 2) return base::Fail(Said("fs.rename: there is no path and no name"));
  std::string path, name;
  if (!DecodeParam(p[0], &path)) return base::Fail(Said("fs.rename: the path is not a string"));
  if (!DecodeParam(p[1], &name)) return base::Fail(Said("fs.rename: the name is not a string"));
  Checks checks(host, scope);
  if (base::Error no = checks.Check(path, true)) return base::Fail(no);
  // The new name is written too: it must not become one that is never offered. (A name that is
  // not a plain name is refused by the rename itself.)
  if (const std::string_view to = base::text::TrimSpace(name);
      !to.empty() && to.find_first_of("/\\") == std::string_view::npos && to != "." &&
      to != "..") {
    if (base::Error no = checks.Check(fp::Join({fp::Dir(fp::Clean(path)), to}), true)) {
      return base::Fail(no);
    }
  }
  return Encoded(localfs::Rename(path, name, checks.Opener()));
}

Answer Quit(const Host& host, const FilesPreamble* scope) {
  if (scope != nullptr) return base::Fail(kErrScopeRPC);
  if (!host.quit) {
    return base::Fail(Said("this file server lives inside the daemon and cannot be asked to stop"));
  }
  host.quit();
  return json::Quote("stopping");
}

Answer Call(const Host& host, const FilesPreamble* scope, const Req& req) {
  static const Params kNone;
  const Params& p = req.params ? *req.params : kNone;
  const std::string& m = req.method;
  if (m == "fs.list") return List(host, scope, p);
  if (m == "fs.size") return Size(host, scope, p);
  if (m == "fs.mkdir") return Mkdir(host, scope, p);
  if (m == "fs.delete") return Delete(host, scope, p);
  if (m == "fs.places") return Places(host, scope, req.params);
  if (m == "fs.rename") return Rename(host, scope, p);
  if (m == "files.quit") return Quit(host, scope);
  if (m == "files.build") return json::Quote(doorbuild::Stamp());
  return base::Fail(base::Errorf("this file server does not know %q", m));
}

void ServeRPC(const Host& host, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::WriteError(w, "this path takes POST", 405);
    return;
  }
  base::Result<Req> req = ReadReq(*r.body_reader);
  if (!req) {
    http::WriteError(w, "the request did not parse", 400);
    return;
  }
  Res res;
  res.id = req->id;
  if (Answer a = Call(host, ScopeOf(r), *req)) {
    res.result = std::move(*a);
  } else {
    res.error = a.error().Message();
  }
  // A listing can run to megabytes: it goes out as it is, in a body of declared length.
  const ResLine line = EncodeResPieces(res);
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(line.size()));
  if (w.Write(line.head) || w.Write(*line.result)) return;
  (void)w.Write(line.tail);
}

void ServeHello(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(
      EncodeHello({.pid = getpid(), .version = std::string(config::kVersion), .door = "files"}));
}

}  // namespace

std::string EncodeHello(const Hello& hello) {
  json::Writer w;
  w.BeginObject().Int("pid", hello.pid).String("version", hello.version).String("door", hello.door);
  w.EndObject();
  return w.Finish().value_or("{}") + "\n";
}

base::Result<Hello> DecodeHello(std::string_view text) {
  base::Result<json::Json> doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Hello h;
  if (doc->is_null()) return h;
  if (!doc->is_object()) {
    return base::Fail(
        base::MakeError<json::UnmarshalTypeError>(json::KindName(*doc), "fileshost.Hello", ""));
  }
  if (const json::Json* v = json::Member(*doc, "pid"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) {
      return base::Fail(
          base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "int", "pid"));
    }
    h.pid = v->get<int64_t>();
  }
  for (auto [key, field] : {std::pair{"version", &h.version}, std::pair{"door", &h.door}}) {
    const json::Json* v = json::Member(*doc, key);
    if (v != nullptr && !DecodeParam(*v, field)) {
      return base::Fail(
          base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "string", key));
    }
  }
  return h;
}

http::Handler Handler(Options options) {
  auto logf = options.logf ? options.logf : [](const std::string&) {};
  auto host = std::make_shared<Host>(Host{
      .access = Access(options.private_dirs),
      .places = options.places ? options.places : [] { return localfs::PlacesOf(); },
      .quit = options.quit,
      .pages = nullptr,
  });
  auto pages = std::make_shared<Pages>(options.roots, options.device, options.lang, options.clock);
  if (base::Error err = pages->Check()) logf(base::Sprintf("file page: %v", err));
  if (base::Error err = pages->CheckInbox())
    logf(base::Sprintf("file page cannot receive: %v", err));
  http::Handler page_handler = [pages](http::ResponseWriter& w, http::Request& r) {
    pages->Serve(w, r);
  };
  host->pages = options.wrap_pages ? options.wrap_pages(page_handler) : page_handler;
  return [host](http::ResponseWriter& w, http::Request& r) {
    // A connection given the pages alone reaches nothing else, whatever path it asks for.
    if (const FilesPreamble* scope = ScopeOf(r); scope != nullptr && scope->page) {
      host->pages(w, r);
      return;
    }
    const std::string& path = r.url.path;
    if (path == "/_hello") {
      ServeHello(w);
    } else if (path == "/rpc") {
      ServeRPC(*host, w, r);
    } else if (path == "/file") {
      ServeFile(host->access, w, r);
    } else if (path == "/watch") {
      ServeWatch(host->access, w, r);
    } else if (ScopeOf(r) != nullptr) {
      // The pages have folders of their own and do not look at a scope: a connection given some
      // folders reaches none of them, and one given the pages comes in above.
      http::WriteError(w, kErrScopeRPC.Message(), 403);
    } else {
      host->pages(w, r);
    }
  };
}

}  // namespace vantrel::fileshost
