#include "internal/fileshost/preamble.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vantrel::fileshost {

namespace json = base::json;

namespace {

// The failure of a scope line: its own sentence, matching its sentinel and the kit's bad
// request.
base::Error Refused(const base::Error& why) {
  return base::Wrap(why.Message(), {why, base::http::kErrBadRequest});
}

// A member as Go decodes it into a string, bool or list field: absent and null leave the zero
// value; a value of another kind fails.
bool ReadString(const json::Json& obj, std::string_view key, std::string* out) {
  const json::Json* v = json::Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}
bool ReadBool(const json::Json& obj, std::string_view key, bool* out) {
  const json::Json* v = json::Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

class ScopedListener final : public base::net::Listener {
 public:
  ScopedListener(std::shared_ptr<base::net::Listener> inner, base::Context stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    auto conn = inner_->Accept();
    if (!conn) return conn;
    return std::shared_ptr<base::net::Conn>(std::make_shared<ScopedConn>(std::move(*conn), stop_));
  }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<base::net::Listener> inner_;
  base::Context stop_;
};

// The stop contexts, one per live server.
std::mutex g_stops_mu;
std::vector<std::pair<std::weak_ptr<base::http::Server>, base::Context>>
    g_stops;  // guarded by g_stops_mu

}  // namespace

base::Result<FilesPreamble> ParsePreamble(std::string_view line) {
  base::Result<json::Json> doc = json::Parse(line);
  if (!doc || !doc->is_object()) return base::Fail(kErrPreambleParse);
  FilesPreamble pre;
  if (!ReadBool(*doc, "page", &pre.page)) return base::Fail(kErrPreambleParse);
  const json::Json* roots = json::Member(*doc, "roots");
  if (roots == nullptr || roots->is_null()) return pre;
  if (!roots->is_array()) return base::Fail(kErrPreambleParse);
  for (const json::Json& r : *roots) {
    FilesRoot root;
    if (!r.is_null()) {
      if (!r.is_object() || !ReadString(r, "path", &root.path) || !ReadBool(r, "ro", &root.ro)) {
        return base::Fail(kErrPreambleParse);
      }
    }
    pre.roots.push_back(std::move(root));
  }
  return pre;
}

std::string EncodePreamble(const FilesPreamble& preamble) {
  json::Writer w;
  w.BeginObject().Key("roots").BeginArray();
  for (const FilesRoot& r : preamble.roots) {
    w.BeginObject().String("path", r.path).OmitEmptyBool("ro", r.ro).EndObject();
  }
  w.EndArray().OmitEmptyBool("page", preamble.page).EndObject();
  return w.Finish().value_or("{}") + "\n";
}

const FilesPreamble* ScopedConn::scope() const {
  std::lock_guard lk(mu_);
  return pre_ ? &*pre_ : nullptr;
}

void ScopedConn::Settle() {
  // Read into locals: only settle_mu_ is held while the connection blocks.
  base::Error err;
  std::optional<FilesPreamble> pre;
  std::string buf(kMaxPreamble, '\0');
  size_t n = 0, start = 0;
  auto read_more = [&]() -> base::Result<size_t> {
    return conn_->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + n, buf.size() - n));
  };
  if (auto first = read_more(); !first) {
    // Nothing to judge: every later read reports the connection's own failure.
    err = first.error();
  } else if (n = *first; n > 0 && buf[0] == '{') {
    size_t nl;
    while ((nl = std::string_view(buf).substr(0, n).find('\n')) == std::string_view::npos) {
      if (n == buf.size()) break;
      auto more = read_more();
      if (!more) break;
      n += *more;
    }
    if (nl == std::string_view::npos) {
      err = Refused(kErrPreambleUnbounded);
    } else if (base::Result<FilesPreamble> got =
                   ParsePreamble(std::string_view(buf).substr(0, nl + 1))) {
      pre = std::move(*got);
      start = nl + 1;
    } else {
      err = Refused(kErrPreambleParse);
    }
  }
  std::lock_guard lk(mu_);
  err_ = std::move(err);
  pre_ = std::move(pre);
  if (!err_) ahead_.assign(buf, start, n - start);
}

base::Result<size_t> ScopedConn::DoRead(std::span<uint8_t> p) {
  if (!settled_.load(std::memory_order_acquire)) {
    std::lock_guard settle(settle_mu_);
    if (!settled_.load(std::memory_order_relaxed)) {
      Settle();
      settled_.store(true, std::memory_order_release);
    }
  }
  {
    std::lock_guard lk(mu_);
    if (err_) return base::Fail(err_);
    if (pos_ < ahead_.size()) {
      const size_t n = std::min(p.size(), ahead_.size() - pos_);
      memcpy(p.data(), ahead_.data() + pos_, n);
      pos_ += n;
      if (pos_ == ahead_.size()) {
        ahead_.clear();
        ahead_.shrink_to_fit();
        pos_ = 0;
      }
      return n;
    }
  }
  return conn_->Read(p);
}

const FilesPreamble* ScopeOf(const base::http::Request& r) {
  const auto* sc = dynamic_cast<const ScopedConn*>(r.conn.get());
  return sc == nullptr ? nullptr : sc->scope();
}

std::optional<base::Context> StopOf(const base::http::Request& r) {
  const auto* sc = dynamic_cast<const ScopedConn*>(r.conn.get());
  return sc == nullptr ? std::nullopt : sc->stop();
}

base::Context StopSignal(const std::shared_ptr<base::http::Server>& server) {
  base::CancelFunc cancel;
  base::Context stop;
  {
    std::lock_guard lk(g_stops_mu);
    std::erase_if(g_stops, [](const auto& e) { return e.first.expired(); });
    for (const auto& [s, ctx] : g_stops) {
      if (s.lock() == server) return ctx;
    }
    std::tie(stop, cancel) = base::WithCancel(base::Background());
    g_stops.emplace_back(server, stop);
  }
  server->RegisterOnShutdown([cancel] { cancel(); });
  return stop;
}

base::Error Serve(const std::shared_ptr<base::http::Server>& server,
                  std::shared_ptr<base::net::Listener> listener) {
  return server->Serve(std::make_shared<ScopedListener>(std::move(listener), StopSignal(server)));
}

}  // namespace vantrel::fileshost
