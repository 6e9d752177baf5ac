#include "internal/fileshost/preamble.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/net/socket.h"
#include "base/net/watch.h"
#include "base/syscall_error.h"
#include "base/task.h"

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

// Accept failures that pass: the process or the system is short of descriptors, memory or
// buffers for a moment, or a client gave up before it was accepted.
bool Passing(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Accepts on the socket's listener on a task of its own and hands each connection on once its
// first bytes have settled its scope. Until then a socket waits in the connection watcher and
// its bytes are taken as they arrive, so a connection that sends its scope line and nothing
// more (or nothing at all) holds no thread. A connection that is not a socket is handed on at
// once and settles on its first read.
class ScopedListener final : public base::net::Listener,
                             public std::enable_shared_from_this<ScopedListener> {
 public:
  ScopedListener(std::shared_ptr<base::net::Listener> inner, base::Context stop,
                 base::Duration wait)
      : inner_(std::move(inner)), stop_(std::move(stop)), wait_(wait) {}

  void Start() {
    task_ = base::Go("files accept", [self = shared_from_this()] { self->AcceptLoop(); });
  }
  void Join() { task_.Join(); }

  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return base::Fail(end_);
    std::shared_ptr<base::net::Conn> conn = std::move(ready_.front());
    ready_.pop_front();
    return conn;
  }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }

  base::Error Close() override {
    base::Error err = inner_->Close();
    std::set<std::shared_ptr<Starting>> starting;
    std::deque<std::shared_ptr<base::net::Conn>> ready;
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        ended_ = true;
        end_ = base::net::kErrClosed;
      }
      closing_.Raise();
      starting.swap(starting_);
      ready.swap(ready_);
    }
    cv_.notify_all();
    for (const auto& st : starting) {
      std::shared_ptr<base::net::ConnWatcher::Watch> watch;
      {
        std::lock_guard lk(st->mu);
        st->done = true;
        watch = std::move(st->watch);
      }
      if (watch) watch->Cancel();
      (void)st->conn->Close();
    }
    for (const auto& c : ready) (void)c->Close();
    return err;
  }

 private:
  // A socket whose scope line is still on its way.
  struct Starting {
    std::shared_ptr<ScopedConn> conn;
    std::shared_ptr<base::net::SocketConn> sock;
    base::Time deadline;
    size_t fed = 0;
    std::mutex mu;
    bool done = false;                                   // guarded by mu
    std::shared_ptr<base::net::ConnWatcher::Watch> watch;  // guarded by mu
  };

  void AcceptLoop() {
    base::Duration pause{0};
    for (;;) {
      base::Result<std::shared_ptr<base::net::Conn>> conn = inner_->Accept();
      if (!conn) {
        if (Passing(conn.error()) && !closing_.Raised()) {
          // Going on at once would spin; giving up would leave the socket unserved.
          pause = pause == base::Duration::zero()
                      ? base::Duration(std::chrono::milliseconds(5))
                      : std::min<base::Duration>(2 * pause, std::chrono::seconds(1));
          base::Select({base::OnSignal(closing_), base::OnTimeout(pause)});
          continue;
        }
        End(conn.error());
        return;
      }
      pause = base::Duration::zero();
      auto sc = std::make_shared<ScopedConn>(*conn, stop_);
      auto sock = std::dynamic_pointer_cast<base::net::SocketConn>(*conn);
      if (sock == nullptr) {
        Hand(sc);
        continue;
      }
      auto st = std::make_shared<Starting>();
      st->conn = std::move(sc);
      st->sock = std::move(sock);
      st->deadline = base::RealClock().Now() + wait_;
      bool room;
      {
        std::lock_guard lk(mu_);
        room = !ended_ && starting_.size() < kMaxStarting;
        if (room) starting_.insert(st);
      }
      if (room) {
        Arm(st);
      } else {
        Refuse(*st->sock);
      }
    }
  }

  // Too many connections on their way in: a bare 503, never waited for.
  static void Refuse(base::net::Conn& conn) {
    (void)conn.SetWriteDeadline(base::RealClock().Now() + std::chrono::milliseconds(100));
    (void)conn.Write(std::string_view(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\ntoo many connections are starting"));
    (void)conn.Close();
  }

  void End(base::Error err) {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        ended_ = true;
        end_ = std::move(err);
      }
    }
    cv_.notify_all();
  }

  void Hand(std::shared_ptr<ScopedConn> conn) {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        ready_.push_back(std::move(conn));
        conn = nullptr;
      }
    }
    if (conn) {
      (void)conn->Close();
      return;
    }
    cv_.notify_one();
  }

  void Drop(const std::shared_ptr<Starting>& st) {
    {
      std::lock_guard lk(mu_);
      starting_.erase(st);
    }
    (void)st->conn->Close();
  }

  void Arm(const std::shared_ptr<Starting>& st) {
    const base::Duration left = st->deadline - base::RealClock().Now();
    if (left <= base::Duration::zero()) {
      Drop(st);
      return;
    }
    std::weak_ptr<ScopedListener> weak = weak_from_this();
    std::unique_lock lk(st->mu);  // the callback waits for the watch to be stored
    if (st->done) return;
    st->watch = base::net::ConnWatcher::Default().Start(
        st->sock,
        [weak, st](base::net::ConnWatcher::Event ev) {
          {
            std::lock_guard lk(st->mu);
            st->watch = nullptr;
            if (st->done) return;
          }
          if (auto self = weak.lock()) {
            self->Take(st, ev);
          } else {
            (void)st->conn->Close();
          }
        },
        std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (st->watch != nullptr) return;
    // Closed meanwhile.
    st->done = true;
    lk.unlock();
    Drop(st);
  }

  // On the watcher's thread: takes what arrived without waiting for more.
  void Take(const std::shared_ptr<Starting>& st, base::net::ConnWatcher::Event ev) {
    if (ev != base::net::ConnWatcher::Event::kReadable) {
      Drop(st);  // gone, or too slow
      return;
    }
    char buf[kMaxPreamble];
    ssize_t got = -1;
    int code = 0;
    st->sock->WithFd([&](int fd) {
      got = recv(fd, buf, kMaxPreamble - st->fed, MSG_DONTWAIT);
      code = errno;
    });
    if (got < 0 && (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)) {
      Arm(st);
      return;
    }
    if (got < 0 || (got == 0 && st->fed == 0)) {
      Drop(st);
      return;
    }
    st->fed += static_cast<size_t>(got);
    if (!st->conn->Feed(std::string_view(buf, static_cast<size_t>(got)), got == 0)) {
      Arm(st);
      return;
    }
    {
      std::lock_guard lk(mu_);
      starting_.erase(st);
    }
    Hand(st->conn);
  }

  const std::shared_ptr<base::net::Listener> inner_;
  const base::Context stop_;
  const base::Duration wait_;
  base::TaskHandle task_;
  base::Signal closing_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;                                  // guarded by mu_
  base::Error end_;                                     // guarded by mu_
  std::deque<std::shared_ptr<base::net::Conn>> ready_;  // guarded by mu_
  std::set<std::shared_ptr<Starting>> starting_;        // guarded by mu_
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

bool ScopedConn::Feed(std::string_view got, bool ended) {
  std::lock_guard lk(mu_);
  if (line_.empty() && !got.empty() && got[0] != '{') {
    // Unscoped: every byte is HTTP's.
    ahead_.assign(got);
  } else {
    line_.append(got);
    const size_t nl = line_.find('\n');
    if (nl != std::string::npos && nl < kMaxPreamble) {
      if (base::Result<FilesPreamble> pre = ParsePreamble(std::string_view(line_).substr(0, nl + 1))) {
        pre_ = std::move(*pre);
        ahead_.assign(line_, nl + 1);
      } else {
        err_ = Refused(kErrPreambleParse);
      }
    } else if (line_.size() >= kMaxPreamble || ended) {
      err_ = Refused(kErrPreambleUnbounded);
    } else {
      return false;
    }
    line_.clear();
    line_.shrink_to_fit();
  }
  settled_.store(true, std::memory_order_release);
  return true;
}

void ScopedConn::Settle() {
  std::vector<uint8_t> buf(kMaxPreamble);
  size_t fed = 0;
  for (;;) {
    base::Result<size_t> got = conn_->Read(std::span<uint8_t>(buf.data(), kMaxPreamble - fed));
    if (!got && fed == 0) {
      // Nothing to judge: every later read reports the connection's own failure.
      std::lock_guard lk(mu_);
      err_ = got.error();
      settled_.store(true, std::memory_order_release);
      return;
    }
    if (!got) {
      (void)Feed({}, true);
      return;
    }
    fed += *got;
    if (Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *got), false)) return;
  }
}

std::shared_ptr<base::net::Conn> ScopedConn::WatchVia() const {
  if (!settled_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(mu_);
  if (err_ || !ahead_.empty()) return nullptr;
  return conn_;
}

std::optional<base::Result<size_t>> ScopedConn::ReadNow(std::span<uint8_t> p) {
  if (!settled_.load(std::memory_order_acquire)) return std::nullopt;
  if (!conn_->ReadNow({})) return std::nullopt;
  if (p.empty()) return size_t{0};
  {
    std::lock_guard lk(mu_);
    if (err_) return base::Fail(err_);
    if (pos_ < ahead_.size()) return TakeAheadLocked(p);
  }
  return conn_->ReadNow(p);
}

size_t ScopedConn::TakeAheadLocked(std::span<uint8_t> p) {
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

base::Result<size_t> ScopedConn::DoRead(std::span<uint8_t> p) {
  if (!settled_.load(std::memory_order_acquire)) {
    std::lock_guard settle(settle_mu_);
    if (!settled_.load(std::memory_order_relaxed)) Settle();
  }
  {
    std::lock_guard lk(mu_);
    if (err_) return base::Fail(err_);
    if (pos_ < ahead_.size() && !p.empty()) return TakeAheadLocked(p);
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
                  std::shared_ptr<base::net::Listener> listener, base::Duration preamble_wait) {
  auto scoped =
      std::make_shared<ScopedListener>(std::move(listener), StopSignal(server), preamble_wait);
  scoped->Start();
  base::Error err = server->Serve(scoped);
  (void)scoped->Close();
  scoped->Join();
  return err;
}

}  // namespace vantrel::fileshost
