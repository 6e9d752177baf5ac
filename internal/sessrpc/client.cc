#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/task.h"
#include "internal/doorsock/doorsock.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sessrpc/log.h"
#include "internal/sessrpc/wire.h"

namespace vantrel::sessrpc {

namespace json = base::json;

VANTREL_SENTINEL(kErrGone, "the link to the session server is gone");

namespace internal {

struct Link {
  explicit Link(std::shared_ptr<base::net::Conn> c)
      : conn(std::move(c)), pushes(std::make_shared<base::Chan<Push>>(kPushBuf)) {}

  const std::shared_ptr<base::net::Conn> conn;
  // Held while one request is written, so that each goes out as one whole line. Never held
  // together with mu.
  std::mutex wmu;
  std::mutex mu;
  int64_t seq = 0;                                              // guarded by mu
  std::unordered_map<int64_t, std::shared_ptr<Slot>> waiting;   // guarded by mu
  bool closed = false;                                          // guarded by mu
  std::string why;                                              // guarded by mu
  const std::shared_ptr<base::Chan<Push>> pushes;
};

namespace {

void Deliver(Link& link, Res res) {
  if (res.id != 0) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(link.mu);
      auto it = link.waiting.find(res.id);
      if (it == link.waiting.end()) return;  // a Post's answer, or one nobody waits for
      slot = std::move(it->second);
      link.waiting.erase(it);
    }
    (void)slot->TrySend(Answer(std::move(res.result), std::move(res.error)));
    return;
  }
  const size_t queued = link.pushes->Len();
  if (res.push == kLossyPush && queued >= kPushBuf - kEventRoom) {
    Logf("session link: dropped a frame (%d queued) - the window is not keeping up", queued);
    return;
  }
  if (!link.pushes->TrySend(Push{res.push, std::move(res.result)})) {
    Logf("session link: dropped a push (%s) - the window is not keeping up", res.push);
  }
}

void End(Link& link, const base::Error& err) {
  std::unordered_map<int64_t, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lk(link.mu);
    link.closed = true;
    taken.swap(link.waiting);
  }
  std::string msg(kErrGone.Message());
  if (!base::Is(err, base::net::kErrClosed)) msg += ": " + err.Message();
  {
    std::lock_guard lk(link.mu);
    link.why = WhyEnded(err);
  }
  for (auto& [id, slot] : taken) (void)slot->TrySend(Answer("", msg));
}

void ReadLoop(const std::shared_ptr<Link>& link) {
  Framer framer(*link->conn, kMaxMessage);
  const base::Error err =
      ReadEach<Res>(framer, DecodeRes, [&](Res res) { Deliver(*link, std::move(res)); });
  End(*link, err);
  link->pushes->Close();
}

}  // namespace
}  // namespace internal

Client::~Client() {
  (void)Close();
  reader_.Join();
}

base::Result<int64_t> Client::Send(std::string_view method, const std::vector<std::string>& params,
                                   std::shared_ptr<internal::Slot> slot) {
  internal::Link& link = *link_;
  int64_t id = 0;
  {
    std::lock_guard lk(link.mu);
    if (link.closed) return base::Fail(kErrGone);
    id = ++link.seq;
    if (slot) link.waiting.emplace(id, slot);
  }
  base::Result<std::string> line = EncodeReq(id, method, params);
  base::Error err = line ? base::Error() : line.error();
  if (!err) {
    std::lock_guard lk(link.wmu);
    err = link.conn->Write(*line);
  }
  if (err) {
    if (slot) {
      std::lock_guard lk(link.mu);
      link.waiting.erase(id);
    }
    return base::Fail(base::Errorf("could not send %s: %w", method, err));
  }
  return id;
}

base::Result<Client::Wait> Client::Start(std::string_view method,
                                         const std::vector<std::string>& params) {
  auto slot = std::make_shared<internal::Slot>(1);
  base::Result<int64_t> id = Send(method, params, slot);
  if (!id) return base::Fail(id.error());
  return Wait([slot]() -> base::Result<std::string> {
    std::optional<internal::Answer> answer = slot->Recv();
    if (!answer) return base::Fail(kErrGone);
    if (!answer->second.empty()) return base::Fail(base::MakeError<FarError>(answer->second));
    return std::move(answer->first);
  });
}

base::Result<std::string> Client::Call(std::string_view method,
                                       const std::vector<std::string>& params) {
  base::Result<Wait> wait = Start(method, params);
  if (!wait) return base::Fail(wait.error());
  return (*wait)();
}

base::Error Client::Post(std::string_view method, const std::vector<std::string>& params) {
  base::Result<int64_t> id = Send(method, params, nullptr);
  return id ? base::Error() : id.error();
}

base::Result<Hello> Client::Hello() {
  base::Result<std::string> raw = Call("link.hello");
  if (!raw) return base::Fail(raw.error());
  base::Result<json::OrderedJson> rec = json::ParseRecord(*raw, "sessrpc.Hello");
  base::Error err = rec ? base::Error() : rec.error();
  sessrpc::Hello hello;
  if (!err) err = json::Get(*rec, "pid", &hello.pid);
  if (!err) err = json::Get(*rec, "version", &hello.version);
  if (err) return base::Fail(base::Errorf("could not read the link.hello answer: %w", err));
  return hello;
}

std::shared_ptr<base::Chan<Push>> Client::Pushes() const { return link_->pushes; }

std::string Client::Why() const {
  std::lock_guard lk(link_->mu);
  return link_->why;
}

base::Error Client::Close() { return link_->conn->Close(); }

std::unique_ptr<Client> NewClient(std::shared_ptr<base::net::Conn> conn) {
  auto link = std::make_shared<internal::Link>(std::move(conn));
  base::TaskHandle reader = base::Go("session link reader", [link] { internal::ReadLoop(link); });
  return std::make_unique<Client>(std::move(link), std::move(reader));
}

base::Result<std::unique_ptr<Client>> Dial(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDialTimeout);
  base::Result<std::shared_ptr<base::net::Conn>> conn = base::net::Dial(ctx, "unix", path);
  cancel();
  if (!conn) {
    return base::Fail(base::Errorf("could not reach the session server %s: %w", path, conn.error()));
  }
  return NewClient(std::move(*conn));
}

base::Result<std::string> SocketPath(std::string_view override_dir) {
  return doorsock::Path(override_dir, kSockName);
}

bool IsFarRefusal(const base::Error& err) { return base::As<FarRefusalError>(err) != nullptr; }

std::string WhyEnded(const base::Error& err) {
  if (!err) return "the socket ended without saying why";
  if (base::Is(err, base::net::kErrClosed)) return "this side closed the socket";
  if (base::Is(err, base::kEOF) || base::Is(err, base::kErrUnexpectedEOF)) {
    return "the other side closed the socket";
  }
  return err.Message();
}

}  // namespace vantrel::sessrpc
