#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/doorsock/doorsock.h"
#include "internal/sessrpc/log.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sessrpc/wire.h"

namespace vantrel::sessrpc {

namespace json = base::json;

namespace {

// Accepting again after running out of descriptors or memory waits this long at first, doubling
// up to the most, so that a full table does not spin the accept loop.
constexpr base::Duration kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr base::Duration kAcceptRetryMost = std::chrono::seconds(1);

// Failures of accept that concern one client or the moment, not the listener.
bool Passing(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EMFILE || e == ENFILE ||
         e == ENOBUFS || e == ENOMEM;
}
bool Exhausted(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// The writing side of one served connection: one whole line at a time, answers and pushes alike.
// Handlers may keep the push function after the connection ended; writes then fail silently.
struct LineWriter {
  explicit LineWriter(std::shared_ptr<base::net::Conn> c) : conn(std::move(c)) {}
  void Write(int64_t id, std::string_view push, std::string_view result, std::string_view error) {
    base::Result<std::string> line = EncodeRes(id, push, result, error);
    if (!line) return;
    std::lock_guard lk(mu);
    (void)conn->Write(*line);
  }
  const std::shared_ptr<base::net::Conn> conn;
  std::mutex mu;
};

// A maker that does not look at the peer.
AdmitHandler Admitting(NewHandler nh) {
  if (!nh) return nullptr;
  return [nh = std::move(nh)](PushFunc push, const Peer&) -> base::Result<std::shared_ptr<Handler>> {
    return nh(std::move(push));
  };
}

std::string HelloJSON() {
  json::Writer w;
  w.BeginObject().Int("pid", getpid()).String("version", config::kVersion).EndObject();
  return *w.Finish();
}

}  // namespace

base::Result<std::string> Marshal(const Value& v) {
  if (const auto* doc = std::get_if<json::OrderedJson>(&v)) return json::Marshal(*doc);
  json::Writer w;
  w.Raw(std::get<RawJSON>(v).text);
  return w.Finish();
}

Server::Server(std::shared_ptr<base::net::Listener> ln, AdmitHandler ah, ServerLimits limits)
    : ln_(std::move(ln)),
      ah_(std::move(ah)),
      addr_(ln_->LocalAddr().String()),
      limits_(limits),
      budget_(std::make_shared<Budget>(limits.max_buffered)),
      guest_budget_(std::make_shared<Budget>(limits.max_guest_buffered, budget_.get())) {}

base::Result<std::shared_ptr<Server>> Server::Serve(const std::string& path, NewHandler nh,
                                                    ServerLimits limits) {
  return ServeAdmitting(path, Admitting(std::move(nh)), limits);
}

base::Result<std::shared_ptr<Server>> Server::ServeAdmitting(const std::string& path,
                                                             AdmitHandler ah,
                                                             ServerLimits limits) {
  base::Result<std::shared_ptr<base::net::Listener>> ln = doorsock::Claim(path);
  if (!ln) return base::Fail(ln.error());
  std::shared_ptr<Server> s(new Server(*ln, std::move(ah), limits));
  s->StartAccepting(s->ln_, s->ah_, false);
  return s;
}

base::Error Server::ServeGuests(NewHandler nh) {
  base::Result<std::shared_ptr<base::net::Listener>> ln =
      doorsock::Claim(addr_ + std::string(kGuestSuffix));
  if (!ln) return ln.error();
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      gln_ = *ln;
      StartAccepting(*ln, Admitting(std::move(nh)), true);
      return {};
    }
  }
  (void)(*ln)->Close();
  return base::net::kErrClosed;
}

std::string Server::Addr() const { return addr_; }

bool Server::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Error Server::Close() {
  std::vector<std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<Handler>>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  closing_.Raise();
  base::Error err = ln_->Close();
  std::shared_ptr<base::net::Listener> gln;
  {
    std::lock_guard lk(mu_);
    gln = gln_;
  }
  if (gln) (void)gln->Close();
  // A request still running would hold its connection's task, and with it Wait, for as long as
  // it runs: it is told first.
  for (const auto& [c, handler] : conns) {
    if (handler) handler->Interrupt();
  }
  for (const auto& [c, handler] : conns) (void)c->Close();
  return err;
}

void Server::Wait() {
  std::unique_lock lk(tasks_->mu);
  tasks_->cv.wait(lk, [&] { return tasks_->running == 0; });
}

bool Server::WaitFor(base::Duration limit) {
  std::unique_lock lk(tasks_->mu);
  return tasks_->cv.wait_for(lk, limit, [&] { return tasks_->running == 0; });
}

void Server::Tasks::Add() {
  std::lock_guard lk(mu);
  ++running;
}

void Server::Tasks::Done() {
  std::lock_guard lk(mu);
  if (--running == 0) cv.notify_all();
}

void Server::StartAccepting(std::shared_ptr<base::net::Listener> ln, AdmitHandler ah,
                            bool guests) {
  tasks_->Add();
  base::Go("session link accept", [self = shared_from_this(), ln = std::move(ln),
                                   ah = std::move(ah), guests, tasks = tasks_]() mutable {
    self->AcceptLoop(ln, ah, guests);
    ln.reset();
    ah = nullptr;
    self.reset();
    tasks->Done();
  });
}

void Server::AcceptLoop(const std::shared_ptr<base::net::Listener>& ln, const AdmitHandler& ah,
                        bool guests) {
  base::Duration retry{};
  for (;;) {
    base::Result<std::shared_ptr<base::net::Conn>> conn = ln->Accept();
    if (!conn) {
      if (IsClosed()) return;
      if (!Passing(conn.error())) {
        Logf("%s: stopped accepting: %v", Who(), conn.error());
        return;
      }
      if (Exhausted(conn.error())) {
        retry = retry == base::Duration{} ? kAcceptRetryFirst : std::min(retry * 2, kAcceptRetryMost);
        Logf("%s: could not accept (%v) - trying again in %v", Who(), conn.error(), retry);
        closing_.WaitFor(retry);
      }
      continue;
    }
    retry = base::Duration{};
    base::Error full;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)(*conn)->Close();
        return;
      }
      if (conns_.size() >= limits_.max_conns) {
        full = kErrTooManyLinks;
      } else if (guests && guest_conns_ >= limits_.max_guest_conns) {
        full = kErrTooManyGuests;
      } else {
        conns_.emplace(*conn, nullptr);
        if (guests) ++guest_conns_;
      }
    }
    if (full) {
      Refuse(*conn, ah, guests, full);
      continue;
    }
    tasks_->Add();
    base::Go("session link conn", [self = shared_from_this(), c = *conn, ah = AdmitHandler(ah),
                                   guests, tasks = tasks_]() mutable {
      self->ServeConn(c, ah, guests);
      // What the task holds goes before it says it is done, the server too, so that nothing of
      // the connection or of the server is dropped on this thread once Wait has returned.
      c.reset();
      ah = nullptr;
      self.reset();
      tasks->Done();
    });
  }
}

namespace {

base::Result<std::shared_ptr<Handler>> MakeHandler(const AdmitHandler& ah,
                                                   const std::shared_ptr<LineWriter>& out,
                                                   bool guest) {
  if (!ah) return nullptr;
  Peer peer{.guest = guest};
  if (base::Result<base::net::PeerCred> cred = out->conn->PeerCredentials()) peer.cred = *cred;
  return ah(
      [out](std::string_view name, const Value& payload) {
        base::Result<std::string> bytes = Marshal(payload);
        if (bytes) out->Write(0, name, *bytes, "");
      },
      peer);
}

}  // namespace

void Server::Refuse(const std::shared_ptr<base::net::Conn>& conn, const AdmitHandler& ah,
                    bool guest, const base::Error& why) {
  auto out = std::make_shared<LineWriter>(conn);
  base::Result<std::shared_ptr<Handler>> handler = MakeHandler(ah, out, guest);
  if (handler && *handler) (*handler)->Close(WhyEnded(why));
  (void)conn->Close();
}

void Server::ServeConn(const std::shared_ptr<base::net::Conn>& conn, const AdmitHandler& ah,
                       bool guest) {
  auto out = std::make_shared<LineWriter>(conn);
  base::Result<std::shared_ptr<Handler>> made = MakeHandler(ah, out, guest);
  if (!made) {
    Logf("%s: refused a connection - %v", Who(), made.error());
    {
      std::lock_guard lk(mu_);
      conns_.erase(conn);
      if (guest) --guest_conns_;
    }
    (void)conn->Close();
    return;
  }
  std::shared_ptr<Handler> handler = std::move(*made);
  bool closing = false;
  {
    std::lock_guard lk(mu_);
    closing = closed_;
    if (auto it = conns_.find(conn); it != conns_.end()) it->second = handler;
  }
  // A Close that came while the handler was made did not see it.
  if (closing && handler) handler->Interrupt();
  TailReader tail(*conn);
  Framer framer(tail, limits_.max_message, guest ? guest_budget_.get() : budget_.get());
  const base::Error err = ReadEach<Req>(framer, DecodeReq, [&](const Req& req) {
    if (req.method == "link.hello") {
      out->Write(req.id, "", HelloJSON(), "");
    } else if (!handler) {
      out->Write(req.id, "", "", "this server carries no session methods");
    } else {
      base::Result<Value> result = handler->Call(req.method, req.params);
      if (!result) {
        out->Write(req.id, "", "", result.error().Message());
      } else if (base::Result<std::string> bytes = Marshal(*result); !bytes) {
        out->Write(req.id, "", "", "could not marshal the answer: " + bytes.error().Message());
      } else {
        out->Write(req.id, "", *bytes, "");
      }
      handler->Answered();
    }
  });
  std::string reason = WhyEnded(err);
  if (base::As<json::SyntaxError>(err) != nullptr) {
    reason += " - " + tail.Describe(framer.offset());
  }
  if (handler) handler->Close(reason);
  {
    std::lock_guard lk(mu_);
    conns_.erase(conn);
    if (guest) --guest_conns_;
  }
  (void)conn->Close();
}

}  // namespace vantrel::sessrpc
