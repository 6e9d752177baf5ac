#include "cmd/files/daemon_link.h"

#include <errno.h>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::files {

namespace http = base::http;
namespace json = base::json;

namespace {

// The most of a refusal's text that is read.
constexpr size_t kMaxSaid = 65536;

base::Error Classify(const std::string& socket, const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case ENOENT:
    case ECONNREFUSED:
      return kErrNotRunning;
    case EACCES:
    case EPERM:
      return kErrNotPermitted;
    default:
      return base::Errorf("ask %s: %w", socket, err);
  }
}

// One exchange over a connection of its own to the socket; the address's host is only a label.
base::Result<http::Response> Ask(const base::Context& ctx, const std::string& socket,
                                 std::string method, const std::string& route, std::string body) {
  http::ClientOptions opts;
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [socket](const base::Context& c, std::string_view, std::string_view) {
    return base::net::Dial(c, "unix", socket);
  };
  http::Client client(opts);
  http::Request req;
  req.method = std::move(method);
  req.url = http::URL::Parse("http://unix" + route).value_or(http::URL());
  req.ctx = ctx;
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::move(body);
  }
  base::Result<http::Response> resp = client.Do(std::move(req));
  if (!resp) return base::Fail(Classify(socket, resp.error()));
  return resp;
}

}  // namespace

base::Result<StatusFacts> FetchStatus(const base::Context& ctx, const std::string& socket) {
  base::Result<http::Response> resp = Ask(ctx, socket, "GET", "/status", "");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    if (resp->body) (void)resp->body->Close();
    return base::Fail(base::Errorf("daemon said %s", resp->Status()));
  }
  base::Result<std::string> body = http::ReadBody(*resp);
  if (!body) return base::Fail(Classify(socket, body.error()));
  auto decode_failed = [](base::Error err) {
    return base::Fail(base::Errorf("decode status: %w", err));
  };
  base::Result<std::string_view> first = json::FirstValue(*body);
  if (!first) return decode_failed(first.error());
  base::Result<json::Json> doc = json::Parse(*first);
  if (!doc) return decode_failed(doc.error());
  auto wrong = [&](const json::Json& v, const char* type, const char* field) {
    return decode_failed(base::MakeError<json::UnmarshalTypeError>(json::KindName(v), type, field));
  };
  StatusFacts facts;
  if (!doc->is_object()) {
    if (!doc->is_null()) return wrong(*doc, "ipc.Snapshot", "");
  } else {
    if (const json::Json* lang = json::Member(*doc, "language"); lang && !lang->is_null()) {
      if (!lang->is_string()) return wrong(*lang, "string", "language");
      facts.language = lang->get<std::string>();
    }
    const json::Json* model = json::Member(*doc, "model");
    const json::Json* devices =
        model && model->is_object() ? json::Member(*model, "devices") : nullptr;
    if (devices && devices->is_array()) {
      for (const json::Json& d : *devices) {
        const json::Json* self = d.is_object() ? json::Member(d, "self") : nullptr;
        if (!self || !self->is_boolean() || !self->get<bool>()) continue;
        if (const json::Json* name = json::Member(d, "name"); name && name->is_string()) {
          facts.device = name->get<std::string>();
        }
        break;
      }
    }
  }
  if (facts.language.empty()) return base::Fail(kErrOutdatedDaemon);
  return facts;
}

base::Error Register(const base::Context& ctx, const std::string& socket,
                     const Registration& registration) {
  json::Writer w;
  w.BeginObject()
      .String("door", registration.door)
      .String("address", registration.address)
      .String("user", registration.user)
      .EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return body.error();
  base::Result<http::Response> resp = Ask(ctx, socket, "POST", "/session-server", *body);
  if (!resp) return resp.error();
  if (resp->status < 300) {
    (void)resp->body->Close();
    return {};
  }
  if (resp->status == 404) {
    (void)resp->body->Close();
    return kErrOutdatedDaemon;
  }
  base::Result<std::string> said = http::ReadBody(*resp, kMaxSaid);
  std::string text = said ? std::string(base::text::TrimSpace(*said)) : "";
  if (text.empty()) text = "daemon said " + resp->Status();
  return base::NewError(text);
}

}  // namespace vantrel::files
