// The event streams of the loopback web API and the publish task that feeds them.
//
// A stream costs no thread. Its handler takes the connection over, sends the head and the first
// event, and leaves the stream in the server's set; every later event is written by whoever has
// it (the publish task, the recorder's sampling task, or the connection watcher once a slow
// reader made room), always without waiting: what the socket does not take now waits in the
// stream until the watcher says there is room. While nothing is to be sent, the watcher looks
// out for the client leaving. Events go out as chunks of one chunked answer; a formatted event is
// shared by every stream it goes to.
//
// Lock rules: a stream's queues, flags and watch are guarded by the server lock. Whoever marks a
// stream busy (under the lock) owns its bytes in flight and is the only one to send on it until
// it clears the mark. Watches are armed under the server lock, so that one that fires at once
// finds itself recorded; they are cancelled without it, since a watch being cancelled may be
// waiting for that lock in its callback.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/format.h"
#include "base/http/header.h"
#include "base/net/socket.h"
#include "base/net/watch.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/localapi/event_stream.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {

namespace http = base::http;
namespace net = base::net;

using Chunk = EventChunkBytes;

namespace {

// One event as a chunk of the chunked answer.
Chunk EventChunk(std::string_view name, std::string_view data) {
  const std::string ev = http::EventText(name, data);
  return std::make_shared<const std::string>(base::Sprintf("%x\r\n", ev.size()) + ev + "\r\n");
}

// Sends what the socket takes now: the bytes taken (0 when it is full), or the failure.
base::Result<size_t> SendSome(net::SocketConn& sock, std::string_view p) {
  ssize_t n = -1;
  int code = 0;
  if (!sock.WithFd([&](int fd) {
        n = ::send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        code = errno;
      })) {
    return base::Fail(net::kErrClosed);
  }
  if (n >= 0) return static_cast<size_t>(n);
  if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) return size_t{0};
  return base::Fail(base::Errno(code));
}

}  // namespace

bool Server::Subscribe(const StreamPtr& s, int* status, std::string* refusal) {
  std::lock_guard lk(mu_);
  if (closed_) {
    *status = 200;
    refusal->clear();
    return false;
  }
  if (streams_.size() >= kMaxEventStreams) {
    *status = 503;
    *refusal = "too many event streams";
    return false;
  }
  s->busy = true;
  streams_.push_back(s);
  return true;
}

void Server::Unsubscribe(const StreamPtr& s) {
  std::shared_ptr<net::ConnWatcher::Watch> watch;
  {
    std::lock_guard lk(mu_);
    if (s->ended) return;
    s->ended = true;
    std::erase(streams_, s);
    watch = std::move(s->watch);
  }
  if (watch) watch->Cancel();
  if (s->conn) (void)s->conn->Close();
}

bool Server::HasSubscribers() const {
  std::lock_guard lk(mu_);
  return !streams_.empty();
}

void Server::Pump(const StreamPtr& s) {
  std::weak_ptr<Server> weak = weak_from_this();
  while (true) {
    if (s->out && s->sent < s->out->size()) {
      auto n = SendSome(*s->sock, std::string_view(*s->out).substr(s->sent));
      if (!n) return Unsubscribe(s);
      s->sent += *n;
      if (s->sent == s->out->size()) continue;
      // The reader is behind: go on once it has made room.
      std::unique_lock lk(mu_);
      if (s->ended) return;
      s->watch =
          net::ConnWatcher::Default().StartWritable(s->sock, [weak, s](net::ConnWatcher::Event ev) {
            auto self = weak.lock();
            if (!self) return;
            {
              std::lock_guard lk(self->mu_);
              s->watch.reset();  // it has fired
            }
            if (ev == net::ConnWatcher::Event::kWritable) {
              self->Pump(s);
            } else {
              self->Unsubscribe(s);
            }
          });
      if (s->watch) return;
      lk.unlock();
      return Unsubscribe(s);
    }
    s->out.reset();
    std::unique_lock lk(mu_);
    if (s->ended) return;
    if (!s->states.empty() || !s->diags.empty()) {
      std::deque<Chunk>& from = s->states.empty() ? s->diags : s->states;
      s->out = std::move(from.front());
      from.pop_front();
      s->sent = 0;
      continue;
    }
    // Nothing to send: a client says nothing more on an event stream, so bytes from it, or its
    // leaving, end the stream.
    s->watch = net::ConnWatcher::Default().Start(s->sock, [weak, s](net::ConnWatcher::Event) {
      if (auto self = weak.lock()) self->Unsubscribe(s);
    });
    if (!s->watch) {
      lk.unlock();
      return Unsubscribe(s);
    }
    s->busy = false;
    return;
  }
}

void Server::Broadcast(const std::string& blob) { Enqueue(EventChunk("state", blob), false); }

void Server::Enqueue(const Chunk& chunk, bool diag) {
  std::vector<std::pair<StreamPtr, std::shared_ptr<net::ConnWatcher::Watch>>> wake;
  {
    std::lock_guard lk(mu_);
    for (const StreamPtr& s : streams_) {
      if (diag) {
        if (!s->diag || s->diags.size() >= kDiagQueue) continue;  // a full queue misses it
        s->diags.push_back(chunk);
      } else {
        // A slow reader keeps the newest snapshots and never holds the publisher up.
        if (s->states.size() >= kStateQueue) s->states.pop_front();
        s->states.push_back(chunk);
      }
      if (!s->busy) {
        s->busy = true;
        wake.emplace_back(s, std::move(s->watch));
      }
    }
  }
  for (auto& [s, watch] : wake) {
    // A watch that fired first is ending the stream.
    if (!watch || watch->Cancel()) Pump(s);
  }
}

void Server::PushDiag(std::string_view peer, const diag::Point& point) {
  base::json::Writer jw;
  jw.BeginObject().String("peer", peer).Key("point");
  point.WriteJSON(jw);
  jw.EndObject();
  auto push = jw.Finish();
  if (!push) return;
  Enqueue(EventChunk("diag", *push), true);
}

void Server::Shutdown() {
  StopPublishing();
  std::vector<StreamPtr> ending;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ending = streams_;
  }
  for (const StreamPtr& s : ending) Unsubscribe(s);
}

void Server::StartPublishing(const base::Context& ctx) {
  std::lock_guard lk(publish_mu_);
  publish_ctx_ = ctx;
  // A change before the start is sent a settle time after it.
  if (publishing_ == Publishing::kArmed) ArmPublishLocked();
}

void Server::ArmPublishLocked() {
  if (publish_stopped_ || !publish_ctx_ || publish_ctx_->Err()) return;
  std::weak_ptr<Server> weak = weak_from_this();
  // The pass may wait on the daemon for its snapshot: it runs on a pooled task of its own rather
  // than on the timer's thread.
  publish_timer_ = clock_.AfterFunc(kSettle, [weak] {
    base::internal::RunTask([weak] {
      if (auto self = weak.lock()) self->PublishPass();
    });
  });
}

void Server::PublishPass() {
  base::Context ctx;
  {
    std::lock_guard lk(publish_mu_);
    publish_timer_.reset();
    if (publish_stopped_) {
      publishing_ = Publishing::kIdle;
      return;
    }
    // Changes that came during the pause are in this pass already.
    publishing_ = Publishing::kRunning;
    ctx = *publish_ctx_;
  }
  if (!ctx.Err() && HasSubscribers()) {
    if (auto m = Snapshot(ctx)) {
      auto blob = StateBlob(*m);
      if (!blob) {
        Log("! local api: encode state: %v", blob.error());
      } else {
        Broadcast(*blob);
      }
    }
  }
  std::lock_guard lk(publish_mu_);
  if (publishing_ == Publishing::kRunningChanged && !ctx.Err() && !publish_stopped_) {
    publishing_ = Publishing::kArmed;
    ArmPublishLocked();
  } else {
    publishing_ = Publishing::kIdle;
  }
  publish_cv_.notify_all();
}

void Server::StopPublishing() {
  std::unique_lock lk(publish_mu_);
  publish_stopped_ = true;
  if (publish_timer_) {
    publish_timer_->Stop();
    publish_timer_.reset();
  }
  publish_cv_.wait(lk, [this] {
    return publishing_ != Publishing::kRunning && publishing_ != Publishing::kRunningChanged;
  });
}

void Server::HandleEvents(http::ResponseWriter& w, http::Request& r) {
  // Only a socket can be written without a thread waiting on it.
  auto sock = std::dynamic_pointer_cast<net::SocketConn>(r.conn);
  if (!sock) return http::WriteError(w, "streaming unsupported", 500);
  auto s = std::make_shared<EventStream>();
  s->sock = sock;
  s->diag = r.url.Query().Get("diag") == "1";
  int status = 0;
  std::string refusal;
  // A HEAD gets the head alone, and so does a stream asked for once the server is shut down.
  if (r.method == "HEAD" || !Subscribe(s, &status, &refusal)) {
    if (status == 503) return http::WriteError(w, refusal, status);
    http::EventWriter ev(w);
    (void)ev.Start();
    return;
  }
  // Subscribed first, so that a change made while the snapshot is built is not missed.
  std::string event;
  if (auto m = Snapshot(r.ctx)) {
    if (auto blob = StateBlob(*m)) event = *EventChunk("state", *blob);
  } else {
    event = *EventChunk("unavailable", "{}");
  }
  auto conn = w.Hijack();
  if (!conn) {
    Unsubscribe(s);
    return;
  }
  s->conn = *conn;

  http::Header head = w.header();
  head.Set("Content-Type", "text/event-stream");
  head.Set("Cache-Control", "no-store");
  head.Set("Connection", "keep-alive");
  head.Set("Transfer-Encoding", "chunked");
  head.Set("Date", http::FormatHTTPDate(base::RealClock().Now()));
  std::string first = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : head) first += name + ": " + value + "\r\n";
  first += "\r\n";
  first += event;
  s->out = std::make_shared<const std::string>(std::move(first));
  s->sent = 0;
  Pump(s);
}

}  // namespace vantrel::localapi
