#include "base/http/client.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/filesrpc/filesrpc.h"

namespace vantrel::filesrpc {

namespace http = base::http;
namespace json = base::json;

namespace {

constexpr std::string_view kHost = "http://files";
constexpr size_t kCopyBuffer = 256 << 10;

http::TransportOptions TransportFor(const DialFunc& dial, size_t idle) {
  http::TransportOptions t;
  t.dial = [dial](const base::Context& ctx, std::string_view, std::string_view) {
    return dial(ctx);
  };
  t.max_idle_per_host = idle;
  t.idle_timeout = base::Duration::zero();
  return t;
}

// The caller sees the dial function's or the connection's own error, not the HTTP client's
// record of method and address around it.
base::Error Unwrapped(base::Error err) {
  if (auto* u = dynamic_cast<const http::URLError*>(err.node())) return u->err();
  return err;
}

// Reads up to `limit` bytes; stopping at the limit is not a failure.
base::Error ReadUpTo(base::Reader& r, size_t limit, std::string* out) {
  char buf[16 << 10];
  while (out->size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out->size());
    base::Result<size_t> n = r.Read(buf, want);
    if (!n) return base::Is(n.error(), base::kEOF) ? base::Error() : n.error();
    out->append(buf, *n);
  }
  return {};
}

// A refusal from a non-200 answer: the body's first 4 KiB without trailing line ends, or the
// status line when that leaves nothing.
base::Error Refusal(http::Response& resp) {
  std::string body;
  (void)ReadUpTo(*resp.body, kMaxErrorBody, &body);
  (void)resp.body->Close();
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (body.empty()) body = resp.Status();
  return base::MakeError<FarError>(std::move(body), resp.status);
}

http::Request NewRequest(const base::Context& ctx, std::string method, std::string_view path,
                         std::string query) {
  http::Request req;
  req.method = std::move(method);
  req.url.scheme = "http";
  req.url.host = "files";
  req.url.path = std::string(path);
  req.url.raw_query = std::move(query);
  req.ctx = ctx;
  return req;
}

std::string PathQuery(const std::string& path) { return "path=" + http::QueryEscape(path); }

// Sends a request that is answered with 200 or refused.
base::Result<http::Response> Exchange(http::Client& hc, http::Request req) {
  base::Result<http::Response> resp = hc.Do(std::move(req));
  if (!resp) return base::Fail(Unwrapped(resp.error()));
  if (resp->status != 200) return base::Fail(Refusal(*resp));
  return resp;
}

// The answer envelope, decoded as Go decodes it into {id, result, error}: members in any case,
// the last of repeated ones winning, `result` kept as its raw text.
base::Error DecodeRes(std::string_view text, std::string* result, std::string* error) {
  base::Result<std::string_view> value = json::FirstValue(text);
  if (!value) return value.error();
  auto members = json::RawMembers(*value);
  if (!members) return members.error();
  for (const auto& [name, raw] : *members) {
    if (base::text::EqualFold(name, "result")) {
      *result = std::string(raw);
    } else if (base::text::EqualFold(name, "error")) {
      base::Result<json::Json> v = json::Parse(raw);
      if (!v) return v.error();
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "string", "error");
      }
      *error = v->get<std::string>();
    }
  }
  return {};
}

// Copies a body into w through one buffer, counting what got through.
Fetched CopyBody(base::Reader& body, base::Writer& w) {
  Fetched f;
  std::vector<uint8_t> buf(kCopyBuffer);
  while (true) {
    base::Result<size_t> n = body.Read(std::span<uint8_t>(buf));
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) f.err = n.error();
      break;
    }
    if (base::Error err = w.Write(std::span<const uint8_t>(buf.data(), *n))) {
      f.err = err;
      break;
    }
    f.n += static_cast<int64_t>(*n);
  }
  if (f.err) f.err = base::Errorf("%d바이트에서 끊겼습니다: %w", f.n, f.err);
  return f;
}

// Lines of at most kMaxWatchLine bytes, line end included, from at most kMaxWatch bytes.
class LineReader {
 public:
  explicit LineReader(base::Reader& r) : r_(r) {}
  // A line without its end; kEOF at the end of the stream.
  base::Result<std::string> Next() {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() >= kMaxWatchLine) return base::Fail(base::NewError("line too long"));
      if (ended_) {
        if (buf_.empty()) return base::Fail(end_ ? end_ : base::kEOF);
        std::string line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (total_ >= kMaxWatch) {
        ended_ = true;
        continue;
      }
      char chunk[kMaxWatchLine];
      const size_t want = std::min<uint64_t>(kMaxWatchLine - buf_.size(), kMaxWatch - total_);
      base::Result<size_t> n = r_.Read(chunk, want);
      if (!n) {
        ended_ = true;
        if (!base::Is(n.error(), base::kEOF)) end_ = n.error();
        if (end_ && !buf_.empty()) return base::Fail(end_);
        continue;
      }
      total_ += *n;
      buf_.append(chunk, *n);
    }
  }

 private:
  base::Reader& r_;
  std::string buf_;
  uint64_t total_ = 0;
  bool ended_ = false;
  base::Error end_;
};

}  // namespace

Client::Client(DialFunc dial) {
  http::ClientOptions o;
  o.transport = TransportFor(dial, 1);
  hc_ = std::make_unique<http::Client>(o);
}

Client::~Client() { hc_->CloseIdleConnections(); }

void Client::Close() { hc_->CloseIdleConnections(); }

std::shared_ptr<Client> NewClient(DialFunc dial) {
  return std::make_shared<Client>(std::move(dial));
}

base::Result<std::string> Client::Call(const base::Context& ctx, std::string_view method,
                                       const std::vector<std::string>& params) {
  json::Writer w;
  w.BeginObject().Int("id", 1).String("method", method);
  if (!params.empty()) {
    w.Key("params").BeginArray();
    for (const std::string& p : params) w.Raw(p);
    w.EndArray();
  }
  w.EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return base::Fail(body.error());
  if (body->size() > MaxBody) {
    return base::Fail(base::Errorf("%s: 주문이 규약 한도(%d바이트)를 넘었다", method, MaxBody));
  }
  http::Request req = NewRequest(ctx, "POST", "/rpc", "");
  req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(body->size());
  req.body = std::move(*body);
  base::Result<http::Response> resp = hc_->Do(std::move(req));
  if (!resp) return base::Fail(Unwrapped(resp.error()));
  if (resp->status != 200) {
    (void)resp->body->Close();
    return base::Fail(base::Errorf("파일 문이 이 주문을 규약으로 안 봤다: %s", resp->Status()));
  }
  std::string text;
  base::Error read = ReadUpTo(*resp->body, kMaxAnswer, &text);
  (void)resp->body->Close();
  std::string result, far;
  base::Error bad = DecodeRes(text, &result, &far);
  // A read that broke inside the answer leaves it undecodable; one that broke after it does not
  // matter, as the rest would have been thrown away.
  if (bad) {
    if (read) bad = read;
    if (base::Error cerr = ctx.Err()) bad = cerr;
    return base::Fail(base::Errorf("답이 이 규약이 아니다: %w", bad));
  }
  if (!far.empty()) return base::Fail(base::MakeError<FarError>(std::move(far), 0));
  return result;
}

Fetched Client::FetchSized(const base::Context& ctx, const std::string& path, base::Writer& w,
                           const std::function<void(int64_t)>& sized) {
  base::Result<http::Response> resp =
      Exchange(*hc_, NewRequest(ctx, "GET", "/file", PathQuery(path)));
  if (!resp) return {.n = 0, .err = resp.error()};
  if (sized && resp->content_length >= 0) sized(resp->content_length);
  Fetched f = CopyBody(*resp->body, w);
  (void)resp->body->Close();
  return f;
}

base::Result<std::string> Client::Thumb(const base::Context& ctx, const std::string& path) {
  base::Result<http::Response> resp =
      Exchange(*hc_, NewRequest(ctx, "GET", "/file", PathQuery(path) + "&thumb=1"));
  if (!resp) {
    if (const FarError* far = AsFar(resp.error()); far != nullptr && far->Code() == 404) {
      return base::Fail(ErrNoThumb);
    }
    return base::Fail(resp.error());
  }
  if (resp->header.Get("Vantrel-Thumb").empty()) {
    (void)resp->body->Close();
    return base::Fail(ErrNoThumb);
  }
  std::string jpeg;
  base::Error err = ReadUpTo(*resp->body, kMaxThumb + 1, &jpeg);
  (void)resp->body->Close();
  if (err) return base::Fail(err);
  if (jpeg.size() > kMaxThumb) return base::Fail(ErrNoThumb);
  return jpeg;
}

base::Result<int64_t> Client::PushWith(const base::Context& ctx, const std::string& path,
                                       base::Reader& r, int64_t size, const PushOpts& opts) {
  std::string query = PathQuery(path);
  if (opts.Replace) query += "&replace=1";
  if (!opts.Mtime.IsZero()) {
    const int64_t ns = opts.Mtime.time_since_epoch().count();
    // Whole seconds, rounded down, so a time before 1970 stays before it.
    int64_t secs = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) --secs;
    query += base::Sprintf("&mtime=%d", secs);
  }
  if (!opts.Root.empty()) query += "&root=" + http::QueryEscape(opts.Root);
  http::Request req = NewRequest(ctx, "PUT", "/file", std::move(query));
  // The reader stays the caller's: the request only borrows it for the exchange.
  req.body_reader = std::shared_ptr<base::Reader>(&r, [](base::Reader*) {});
  req.content_length = size >= 0 ? size : -1;
  base::Result<http::Response> resp = Exchange(*hc_, std::move(req));
  if (!resp) return base::Fail(resp.error());
  std::string answer, rest;
  (void)ReadUpTo(*resp->body, kMaxErrorBody, &answer);
  (void)ReadUpTo(*resp->body, kMaxErrorBody, &rest);
  (void)resp->body->Close();
  if (opts.space != nullptr) {
    base::Result<json::Json> doc = json::Parse(answer);
    if (doc && doc->is_object()) {
      Space s;
      if (!json::Get(*doc, "room", &s.Room) && !json::Get(*doc, "total", &s.Total)) {
        *opts.space = s;
      }
    }
  }
  return size;
}

base::Result<std::string> Call(const base::Context& ctx, const DialFunc& dial,
                               std::string_view method, const std::vector<std::string>& params) {
  Client c(dial);
  return c.Call(ctx, method, params);
}

Fetched FetchSized(const base::Context& ctx, const DialFunc& dial, const std::string& path,
                   base::Writer& w, const std::function<void(int64_t)>& sized) {
  Client c(dial);
  return c.FetchSized(ctx, path, w, sized);
}

Fetched Fetch(const base::Context& ctx, const DialFunc& dial, const std::string& path,
              base::Writer& w) {
  return FetchSized(ctx, dial, path, w, nullptr);
}

base::Result<std::string> Thumb(const base::Context& ctx, const DialFunc& dial,
                                const std::string& path) {
  Client c(dial);
  return c.Thumb(ctx, path);
}

base::Error Watch(const base::Context& ctx, const DialFunc& dial, const std::string& path,
                  const WatchFunc& changed) {
  http::ClientOptions o;
  o.transport = TransportFor(dial, 0);
  http::Client hc(o);
  base::Result<http::Response> resp =
      Exchange(hc, NewRequest(ctx, "GET", "/watch", PathQuery(path)));
  if (!resp) {
    hc.CloseIdleConnections();
    return resp.error();
  }
  LineReader lines(*resp->body);
  base::Error out;
  base::Result<std::string> first = lines.Next();
  if (!first || *first != "armed") {
    out = ctx.Err() ? ctx.Err() : ErrNoWatch;
  } else {
    while (true) {
      base::Result<std::string> line = lines.Next();
      if (!line) {
        if (base::Error cerr = ctx.Err()) {
          out = cerr;
        } else if (!base::Is(line.error(), base::kEOF)) {
          out = line.error();
        }
        break;
      }
      if (*line == "changed" && changed) changed();
    }
  }
  (void)resp->body->Close();
  hc.CloseIdleConnections();
  return out;
}

}  // namespace vantrel::filesrpc
