#include "tools/controlserver/hub.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/format.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "base/text.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/frames.h"

namespace vantrel::controlserver {

namespace http = base::http;
namespace json = base::json;
namespace net = base::net;
using base::Sprintf;

namespace {

enum Phase { kHello, kChecking, kReady };

// How long a token that a seat switch retired is remembered with its successor, for sockets
// upgraded with it just before that were not yet in the tables.
constexpr base::Duration kKeepReplaced = std::chrono::minutes(1);

// One envelope of the server's own.
std::string Envelope(std::string_view kind, std::string_view about = "",
                     std::string_view reason = "") {
  protocol::Envelope e;
  e.kind = kind;
  e.about = about;
  e.reason = reason;
  return protocol::EncodeEnvelope(e).value_or("{}");
}

bool HeaderHasToken(const http::Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (base::text::EqualFold(base::text::TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Copies one way until either side ends, then ends both.
void Pump(const std::shared_ptr<net::Conn>& from, const std::shared_ptr<net::Conn>& to) {
  std::vector<uint8_t> buf(16 * 1024);
  while (true) {
    base::Result<size_t> n = from->Read(std::span<uint8_t>(buf));
    if (!n || *n == 0) break;
    if (to->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)from->Close();
  (void)to->Close();
}

// A TLS session on a loop: what it owed the peer when it was taken goes out before anything else.
class TLSCipher final : public Cipher {
 public:
  TLSCipher(std::unique_ptr<net::TLSSession> session, std::string owed)
      : session_(std::move(session)), owed_(std::move(owed)) {}
  Error Open(std::string_view in, std::string* plain, std::string* wire) override {
    return session_->Open(in, plain, wire);
  }
  Error Seal(std::string_view plain, std::string* wire) override {
    wire->append(owed_);
    owed_.clear();
    return session_->Seal(plain, wire);
  }

 private:
  std::unique_ptr<net::TLSSession> session_;
  std::string owed_;
};

// The socket under a taken-over connection, as a descriptor of its own, the bytes the connection
// had read ahead and, over TLS, the session. A connection with no socket under it is bridged: the
// loop gets one end of a socket pair, and two tasks copy between the other end and the
// connection.
struct Taken {
  int fd = -1;
  std::string ahead;
  std::unique_ptr<Cipher> cipher;
};
base::Result<Taken> TakeSocket(const std::shared_ptr<http::BufferedConn>& conn) {
  Taken t;
  t.ahead.resize(conn->Buffered());
  size_t got = 0;
  while (got < t.ahead.size()) {
    base::Result<size_t> n = conn->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(t.ahead.data()) + got, t.ahead.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  t.ahead.resize(got);

  std::shared_ptr<net::Conn> under = conn->Underlying();
  auto sc = std::dynamic_pointer_cast<net::SocketConn>(under);
  if (auto tls = std::dynamic_pointer_cast<net::TLSConn>(under)) {
    if (auto inner = std::dynamic_pointer_cast<net::SocketConn>(tls->Inner())) {
      base::Result<net::DetachedTLS> d = tls->Detach();
      if (!d) {
        (void)conn->Close();
        return base::Fail(d.error());
      }
      t.ahead += d->plain;
      t.cipher = std::make_unique<TLSCipher>(std::move(d->session), std::move(d->wire));
      sc = inner;
    }
  }
  if (sc == nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      int code = errno;
      (void)conn->Close();
      return base::Fail(base::Errorf("socketpair: %w", base::Errno(code)));
    }
    base::Result<std::shared_ptr<net::SocketConn>> far = net::FromFd(sv[1]);
    if (!far) {
      ::close(sv[0]);
      (void)conn->Close();
      return base::Fail(far.error());
    }
    // The read-ahead bytes go first, as the loop's own.
    std::shared_ptr<net::Conn> a = conn, b = *far;
    base::Go("signal bridge in", [a, b] { Pump(a, b); });
    base::Go("signal bridge out", [a, b] { Pump(b, a); });
    t.fd = sv[0];
    return t;
  }
  int code = 0;
  // A copy of the descriptor outlives the connection's close, which also closes the two
  // descriptors its blocking calls wait on: the loop needs the socket alone.
  (void)sc->WithFd([&](int fd) {
    t.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (t.fd < 0) code = errno;
  });
  (void)sc->Close();
  (void)conn->Close();
  if (t.fd < 0) return base::Fail(base::Errorf("dup: %w", base::Errno(code ? code : EBADF)));
  return t;
}

}  // namespace

// --- What the fuzz target runs too ----------------------------------------------------------

Result<std::string> RelayedEnvelope(protocol::Envelope env, std::string_view from,
                                    int64_t relayed_at) {
  env.from = from;
  env.relayed_at = relayed_at;
  Result<std::string> out = protocol::EncodeEnvelope(env);
  if (!out) return out;
  if (out->size() > kMaxEnvelope) return base::Fail(kErrEnvelopeTooLarge);
  return out;
}

Result<protocol::Envelope> ReadEnvelope(std::string_view text) {
  static constexpr std::string_view kOwn[] = {"kind",   "to",    "from",    "device_id",
                                              "reason", "about", "sent_at", "relayed_at",
                                              "cert",   "proof", "proof_at"};
  // The whole text is checked, and each member's bytes found, in one pass that builds nothing.
  Result<std::vector<std::pair<std::string, std::string_view>>> members = json::RawMembers(text);
  if (!members) return base::Fail(members.error());
  std::string own = "{";
  std::optional<std::string_view> payload;
  for (const auto& [name, raw] : *members) {
    if (base::text::EqualFold(name, "payload")) {
      payload = raw;
      continue;
    }
    if (std::none_of(std::begin(kOwn), std::end(kOwn),
                     [&](std::string_view k) { return base::text::EqualFold(name, k); })) {
      continue;  // not the envelope's: ignored, as the full reader ignores it
    }
    // Every member of the envelope's own is a text or a number: anything else would fail to
    // read anyway, and is refused before it is parsed.
    if (raw.starts_with('{') || raw.starts_with('[')) {
      return base::Fail(base::Errorf("json: cannot unmarshal %s into Go struct field %s",
                                     raw.starts_with('{') ? "object" : "array", name));
    }
    if (own.size() > 1) own += ',';
    own += json::Quote(name);
    own += ':';
    own += raw;
  }
  own += '}';
  Result<protocol::Envelope> env = protocol::DecodeEnvelope(own);
  if (env && payload) env->payload = std::string(*payload);
  return env;
}

Result<std::string> RelayedEnvelope(std::string_view text, std::string_view from,
                                    int64_t relayed_at) {
  Result<protocol::Envelope> env = ReadEnvelope(text);
  if (!env) return base::Fail(env.error());
  return RelayedEnvelope(std::move(*env), from, relayed_at);
}

std::set<std::string> ClaimedPeers(const protocol::Envelope& env) {
  if (env.payload.empty()) return {};
  // {"peers":[ids...]}, read member by member like the envelope: what no device could have
  // claimed (more peers than an account holds, ids longer than any device's) is left out.
  Result<std::vector<std::pair<std::string, std::string_view>>> members =
      json::RawMembers(env.payload);
  if (!members) return {};
  std::optional<std::string_view> peers;
  for (const auto& [name, raw] : *members) {
    if (base::text::EqualFold(name, "peers") && raw != "null") peers = raw;
  }
  if (!peers) return {};
  Result<std::vector<std::string_view>> items = json::RawElements(*peers);
  if (!items) return {};
  std::set<std::string> out;
  for (std::string_view item : *items) {
    if (item == "null") continue;
    if (!item.starts_with('"')) return {};  // as a list holding anything but texts reads
    if (item.size() > kMaxDeviceID * 6 + 2 || out.size() >= kMaxClaims) continue;
    Result<json::Json> id = json::Parse(item);
    if (id && id->is_string() && id->get_ref<const std::string&>().size() <= kMaxDeviceID) {
      out.insert(id->get<std::string>());
    }
  }
  return out;
}

std::set<std::string> ClaimedPeers(std::string_view text) {
  Result<protocol::Envelope> env = ReadEnvelope(text);
  if (!env) return {};
  return ClaimedPeers(*env);
}

// --- Sockets and workers --------------------------------------------------------------------

struct Hub::Conn final : LoopSocket {
  explicit Conn(Hub* h) : hub(h) {}

  Hub* const hub;  // stops every socket before it goes
  // Set before the socket reaches its loop.
  std::string account_id;
  std::string user_id;
  std::string token_text;  // what the hello's proof covers
  std::string address;  // the peer's IP address
  std::string remote;   // and its port
  base::Time accepted;
  std::atomic<int> phase{kHello};
  std::atomic<int64_t> heard_ms{0};

  // Guarded by the hub's mu_ (set before the socket reaches its loop).
  std::string token_hash;  // the token the socket works under: its own, or what replaced it
  // Guarded by the hub's mu_.
  std::string device_id;  // once the hello is accepted
  std::set<std::string> claims;
  base::Time claims_at{};
  bool registered = false;
  bool waiting = true;  // counts towards its address's sockets without a hello
  bool gone = false;

  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

 protected:
  bool OnMessage(std::string text) override { return hub->OnMessage(self(), std::move(text)); }
  void OnHeard() override { heard_ms.store(base::UnixMilli(hub->clock_.Now())); }
  void OnGone() override { hub->OnGone(self()); }
};

// A few threads for the work that waits on the database or on signatures, so that no loop does.
class Hub::Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Workers() { Stop(); }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  std::vector<std::thread> threads_;
};

Hub::Hub(Store& store, base::Clock& clock, base::Logger log, HubOptions options)
    : store_(store),
      clock_(clock),
      log_(std::move(log)),
      options_(options),
      loops_(clock, Loops::Options{options.loops, kMaxEnvelope, options.outbox_limit}) {}

Hub::~Hub() { Stop(); }

Error Hub::Start() {
  if (Error err = loops_.Start()) return err;
  workers_ = std::make_unique<Workers>(options_.workers);
  std::lock_guard lk(mu_);
  started_ = true;
  ArmSweepLocked();
  return {};
}

void Hub::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    if (sweep_timer_) sweep_timer_->Stop();
    sweep_timer_.reset();
    for (auto& [peer, check] : checks_) {
      if (check->timer) check->timer->Stop();
      check->timer.reset();
    }
    checks_.clear();
  }
  // Every socket ends on its loop (stopping: nothing to tell anyone); the workers then finish
  // the hello checks and the directory writes already queued.
  loops_.Stop();
  if (workers_) workers_->Stop();
}

void Hub::ArmSweepLocked() {
  if (stopped_.load()) return;
  std::weak_ptr<Hub> weak = weak_from_this();
  sweep_timer_ = clock_.AfterFunc(options_.sweep_every, [weak] {
    if (auto hub = weak.lock()) hub->Sweep();
  });
}

// --- Taking sockets over --------------------------------------------------------------------

void Hub::Upgrade(http::ResponseWriter& w, http::Request& r, const Token& token,
                  const std::string& token_text) {
  if (r.method != "GET" || !HeaderHasToken(r.header, "Upgrade", "websocket") ||
      !HeaderHasToken(r.header, "Connection", "upgrade")) {
    return http::WriteError(w, "websocket: the request is not a WebSocket upgrade", 400);
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    w.header().Set("Sec-WebSocket-Version", "13");
    return http::WriteError(w, "websocket: unsupported version", 426);
  }
  std::string key(base::text::TrimSpace(r.header.Get("Sec-WebSocket-Key")));
  Result<std::string> nonce = base::text::Base64Decode(key);
  if (!nonce || nonce->size() != 16) {
    return http::WriteError(w, "websocket: bad Sec-WebSocket-Key", 400);
  }
  std::optional<net::AddrPort> peer = r.remote_addr.IPPort();
  // Counted by address, an IPv6 one by its /64.
  std::string address = peer ? net::ClientKey(peer->Addr()) : r.remote_addr.String();

  auto c = std::make_shared<Conn>(this);
  c->account_id = token.account_id;
  c->user_id = token.user_id;
  c->token_hash = token.hash;
  c->token_text = token_text;
  c->address = address;
  c->remote = r.remote_addr.String();
  c->accepted = clock_.Now();
  std::string refusal;
  {
    std::lock_guard lk(mu_);
    if (stopped_.load() || !started_) {
      refusal = "the server is stopping";
    } else if (sockets_per_account_[c->account_id] >= options_.max_sockets_per_account) {
      refusal = "this account has too many signaling sockets open";
    } else if (waiting_per_address_[address] >= options_.max_waiting_per_address) {
      refusal = "too many signaling sockets from this address are waiting for their hello";
    } else {
      ++sockets_per_account_[c->account_id];
      ++waiting_per_address_[address];
      live_.insert(c);
    }
    if (!refusal.empty()) {
      if (sockets_per_account_[c->account_id] == 0) sockets_per_account_.erase(c->account_id);
      if (waiting_per_address_[address] == 0) waiting_per_address_.erase(address);
    }
  }
  if (!refusal.empty()) {
    log_.Infof("signaling socket from %s refused: %s", c->remote, refusal);
    w.header().Set("Retry-After", "10");
    return http::WriteError(w, refusal, stopped_.load() ? 503 : 429);
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    live_.erase(c);
    ReleaseSlotsLocked(*c);
  };

  Result<std::shared_ptr<http::BufferedConn>> conn = w.Hijack();
  if (!conn) return forget();
  Result<Taken> taken = TakeSocket(*conn);
  if (!taken) {
    log_.Warnf("signaling socket from %s: %v", c->remote, taken.error());
    return forget();
  }
  if (options_.socket_send_buffer > 0) {
    int size = options_.socket_send_buffer;
    (void)::setsockopt(taken->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  if (!loops_.Attach(c, taken->fd, std::move(head), std::move(taken->ahead),
                     std::move(taken->cipher))) {
    forget();
  }
}

void Hub::ReleaseSlotsLocked(Conn& c) {
  auto acc = sockets_per_account_.find(c.account_id);
  if (acc != sockets_per_account_.end() && --acc->second == 0) sockets_per_account_.erase(acc);
  if (c.waiting) {
    c.waiting = false;
    auto addr = waiting_per_address_.find(c.address);
    if (addr != waiting_per_address_.end() && --addr->second == 0) waiting_per_address_.erase(addr);
  }
}

// --- Greeting -------------------------------------------------------------------------------

bool Hub::OnMessage(const std::shared_ptr<Conn>& c, std::string text) {
  // On the loop's thread: the payload is only checked, never built, so that no device's
  // envelope holds up the others' sockets on this loop.
  Result<protocol::Envelope> env = ReadEnvelope(text);
  switch (c->phase.load()) {
    case kReady:
      if (env) Handle(c, std::move(*env));
      return true;
    case kHello:
      if (!env || env->kind != protocol::kKindHello) {
        Refuse(c, "the first message must be a hello");
        return true;  // reading goes on, to see the device's answer to the close
      }
      c->phase.store(kChecking);
      workers_->Post([this, c, hello = std::move(*env)]() mutable {
        CheckHello(c, std::move(hello));
      });
      return false;  // nothing more is read until the hello is settled
    default:
      return false;
  }
}

void Hub::Refuse(const std::shared_ptr<Conn>& c, const std::string& reason) {
  log_.Infof("signaling hello from %s refused: %s", c->remote, reason);
  Send(c, Envelope("error", "", reason));
  c->Close(http::kClosePolicyViolation, reason);
}

void Hub::CheckHello(const std::shared_ptr<Conn>& c, protocol::Envelope hello) {
  // Whatever the verdict, reading goes on: after a refusal, to see the device's answer to the
  // close.
  struct ResumeAtEnd {
    Conn& c;
    ~ResumeAtEnd() { c.Resume(); }
  } resume{*c};
  const std::string device_id = hello.device_id;
  if (device_id.empty()) return Refuse(c, "the hello names no device");
  Result<Device> device = store_.DeviceByID(device_id);
  if (!device) {
    if (!base::Is(device.error(), kErrNotFound)) {
      return Refuse(c, "the server could not read its directory");
    }
    return c->Close(kCloseDeviceUnknown, "this device was removed from the directory");
  }
  if (device->account_id != c->account_id) {
    Result<std::optional<Seat>> seat = store_.SeatIn(c->user_id, device->account_id);
    if (seat && *seat) {
      return c->Close(kCloseDeviceMoved, "the device sits in another organisation than its token");
    }
    return c->Close(kCloseDeviceUnknown, "this device was removed from the directory");
  }
  // The device proves that it holds the key of the certificate registered for it.
  if (hello.cert.empty() || hello.proof.empty()) {
    return Refuse(c, "the hello carries no proof of the device's key");
  }
  int64_t now_s = base::UnixMilli(clock_.Now()) / 1000;
  int64_t skew_s = std::chrono::duration_cast<std::chrono::seconds>(options_.proof_skew).count();
  if (hello.proof_at < now_s - skew_s || hello.proof_at > now_s + skew_s) {
    return Refuse(c, "the hello's proof is out of date; check this device's clock");
  }
  if (Error err = CheckHelloProof(device->fingerprint, hello.cert, hello.proof,
                                  protocol::HelloProofMessage(device_id, c->token_text,
                                                              hello.proof_at))) {
    return Refuse(c, Sprintf("the hello's proof was refused: %s", err.Message()));
  }

  c->heard_ms.store(base::UnixMilli(clock_.Now()));
  std::shared_ptr<Conn> replaced;
  std::string release;
  {
    std::lock_guard lk(mu_);
    if (c->gone) return;
    // "ready" is queued in the same step as the socket enters the tables: no notice can come
    // before it, and no relay to this device that follows it can find the device absent.
    if (c->SendText(Envelope("ready")) != LoopSocket::Sent::kQueued) return;
    c->device_id = device_id;
    if (c->waiting) {
      c->waiting = false;
      auto addr = waiting_per_address_.find(c->address);
      if (addr != waiting_per_address_.end() && --addr->second == 0) {
        waiting_per_address_.erase(addr);
      }
    }
    auto it = conns_.find(device_id);
    if (it != conns_.end()) {
      replaced = it->second;
      by_account_[replaced->account_id].erase(replaced);
      replaced->registered = false;
    }
    conns_[device_id] = c;
    by_account_[c->account_id].insert(c);
    c->registered = true;
    release = release_;
  }
  c->phase.store(kReady);
  if (replaced) CloseConn(replaced, kCloseDeviceReplaced, "another connection claimed this device");
  // A seat switch or a removal between the directory check above and the registration found no
  // socket to close; one after it finds this socket. Looking again closes the gap.
  if (Result<Device> now = store_.DeviceByID(device_id); now) {
    if (now->account_id != c->account_id) DeviceMoved(device_id, now->account_id);
  } else if (base::Is(now.error(), kErrNotFound)) {
    DeviceRemoved(device_id);
  }
  // A revocation or a seat switch between the upgrade's token check and the socket entering the
  // tables found no socket to act on; looking again closes that gap.
  if (!RecheckToken(c)) return;
  log_.Infof("device %s connected from %s", device_id, c->remote);
  if (Error err = store_.SetLastSeen(device_id, base::UnixMilli(clock_.Now()))) {
    log_.Warnf("note when device %s was last seen: %v", device_id, err);
  }
  DirectoryChanged(c->account_id, device_id);
  if (!release.empty()) {
    protocol::Envelope notice;
    notice.kind = protocol::kKindRelease;
    notice.payload = release;
    if (Result<std::string> text = protocol::EncodeEnvelope(notice)) Send(c, *text);
  }
}

bool Hub::RecheckToken(const std::shared_ptr<Conn>& c) {
  std::string hash;
  {
    std::lock_guard lk(mu_);
    hash = c->token_hash;
  }
  const int64_t now = base::UnixMilli(clock_.Now());
  // Switches in quick succession leave a chain of tokens, each retired for the next.
  for (int hops = 0; hops < 16; ++hops) {
    Result<Token> t = store_.LiveToken(hash, now);
    if (t) {
      std::lock_guard lk(mu_);
      c->token_hash = hash;
      return true;
    }
    if (!base::Is(t.error(), kErrNotFound)) return true;  // the database's trouble, not the token's
    std::optional<Replaced> next;
    {
      std::lock_guard lk(mu_);
      if (auto it = replaced_.find(hash); it != replaced_.end()) next = it->second;
    }
    if (!next) break;
    if (next->account_id != c->account_id) {
      CloseConn(c, kCloseDeviceMoved, "the device sits in another organisation than its token");
      return false;
    }
    hash = next->by;
  }
  CloseConn(c, http::kClosePolicyViolation, "the token was revoked");
  return false;
}

void Hub::OnGone(const std::shared_ptr<Conn>& c) {
  bool was = false;
  std::string device_id;
  {
    std::lock_guard lk(mu_);
    c->gone = true;
    live_.erase(c);
    ReleaseSlotsLocked(*c);
    device_id = c->device_id;
    auto it = conns_.find(device_id);
    if (!device_id.empty() && it != conns_.end() && it->second == c) {
      conns_.erase(it);
      was = true;
      // The floors it held go with it.
      auto held = floors_held_.find(device_id);
      if (held != floors_held_.end()) {
        std::set<std::pair<std::string, std::string>> keys = held->second;
        for (const auto& key : keys) {
          auto f = floors_.find(key);
          if (f != floors_.end()) EraseFloorLocked(f);
        }
      }
    }
    if (c->registered) {
      auto acc = by_account_.find(c->account_id);
      if (acc != by_account_.end()) {
        acc->second.erase(c);
        if (acc->second.empty()) by_account_.erase(acc);
      }
      c->registered = false;
    }
  }
  if (!was) return;
  log_.Infof("device %s disconnected", device_id);
  int64_t at = base::UnixMilli(clock_.Now());
  workers_->Post([this, device_id, at] {
    if (Error err = store_.SetLastSeen(device_id, at)) {
      log_.Warnf("note when device %s was last seen: %v", device_id, err);
    }
  });
  if (!stopped_.load()) DirectoryChanged(c->account_id, device_id);
}

// --- Writing and closing --------------------------------------------------------------------

void Hub::Send(const std::shared_ptr<Conn>& c, const std::string& text) {
  if (c->SendText(text) != LoopSocket::Sent::kOverflow) return;
  std::string who;
  {
    std::lock_guard lk(mu_);
    who = c->device_id.empty() ? c->remote : c->device_id;
  }
  log_.Warnf("device %s is not reading its socket; dropping it", who);
}

void Hub::CloseConn(const std::shared_ptr<Conn>& c, int code, const std::string& reason) {
  c->Close(code, reason);
}

// --- Envelopes ------------------------------------------------------------------------------

void Hub::Handle(const std::shared_ptr<Conn>& c, protocol::Envelope env) {
  const std::string& kind = env.kind;
  if (kind == protocol::kKindOffer || kind == protocol::kKindAnswer ||
      kind == protocol::kKindCandidate || kind == protocol::kKindCallRefused ||
      kind == protocol::kKindDialRequest) {
    Relay(c, std::move(env));
  } else if (kind == protocol::kKindTunnelCheck) {
    TunnelCheck(c, env.about);
  } else if (kind == protocol::kKindTunnelClaims) {
    TunnelClaims(c, env);
  } else if (kind == protocol::kKindRepairClaim) {
    RepairClaim(c, env.about.empty() ? env.to : env.about);
  }
  // Other kinds carry nothing the server acts on.
}

void Hub::Relay(const std::shared_ptr<Conn>& c, protocol::Envelope env) {
  const std::string to = env.to;
  std::shared_ptr<Conn> target;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(to);
    if (it != conns_.end() && it->second->account_id == c->account_id) target = it->second;
  }
  if (to.empty() || to == c->device_id) {
    Send(c, Envelope("error", to, Sprintf("a %s needs another device to go to", env.kind)));
    return;
  }
  if (!target) {
    Send(c, Envelope("error", to, Sprintf("device %s is not connected", to)));
    return;
  }
  // The sender's fields pass through as they came; the server says who sent it and when.
  std::string kind = env.kind;
  Result<std::string> out = RelayedEnvelope(std::move(env), c->device_id,
                                            base::UnixMilli(clock_.Now()));
  if (!out) {
    // What the peer could not read would end its socket: the sender hears of it instead.
    Send(c, Envelope("error", to,
                     base::Is(out.error(), kErrEnvelopeTooLarge)
                         ? Sprintf("the %s is too large to relay", kind)
                         : std::string("the envelope could not be relayed")));
    return;
  }
  Send(target, *out);
}

// --- Tunnel checks, claims and repair floors ------------------------------------------------

void Hub::TunnelCheck(const std::shared_ptr<Conn>& c, const std::string& about) {
  if (about.empty()) return;
  std::shared_ptr<Conn> peer;
  bool fresh = false, held = false;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(about);
    if (it != conns_.end() && it->second->account_id == c->account_id) {
      peer = it->second;
      fresh = peer->claims_at.time_since_epoch().count() != 0 &&
              clock_.Now() - peer->claims_at <= options_.claims_fresh;
      held = peer->claims.count(c->device_id) > 0;
    }
  }
  if (!peer) {
    Send(c, Envelope("tunnel_absent", about));
    return;
  }
  if (fresh) {
    Send(c, Envelope(held ? "tunnel_held" : "tunnel_dropped", about));
    return;
  }
  // Ask the peer for its claims now, and answer when they come or when the wait is over.
  auto check = std::make_shared<PendingCheck>();
  check->asker = c;
  check->peer = about;
  std::weak_ptr<Hub> weak = weak_from_this();
  {
    std::lock_guard lk(mu_);
    if (stopped_.load()) return;
    checks_.emplace(about, check);
    check->timer = clock_.AfterFunc(options_.probe_wait, [weak, check] {
      if (auto hub = weak.lock()) hub->AnswerCheck(check);
    });
  }
  Send(peer, Envelope("tunnel_probe"));
}

void Hub::AnswerCheck(const std::shared_ptr<PendingCheck>& check) {
  std::shared_ptr<Conn> asker = check->asker.lock();
  std::string kind;
  {
    std::lock_guard lk(mu_);
    if (check->answered) return;
    check->answered = true;
    if (check->timer) check->timer->Stop();
    check->timer.reset();  // the timer's callback holds the check
    auto range = checks_.equal_range(check->peer);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == check) {
        checks_.erase(it);
        break;
      }
    }
    if (!asker) return;
    auto it = conns_.find(check->peer);
    if (it == conns_.end() || it->second->account_id != asker->account_id) {
      kind = "tunnel_absent";
    } else {
      kind = it->second->claims.count(asker->device_id) ? "tunnel_held" : "tunnel_dropped";
    }
  }
  Send(asker, Envelope(kind, check->peer));
}

void Hub::TunnelClaims(const std::shared_ptr<Conn>& c, const protocol::Envelope& env) {
  std::set<std::string> now = ClaimedPeers(env);
  std::vector<std::shared_ptr<Conn>> dropped_for;
  std::vector<std::shared_ptr<PendingCheck>> answers;
  {
    std::lock_guard lk(mu_);
    if (!c->registered) return;
    // A peer that this device stopped claiming, and that still claims this device, holds its
    // side alone: it hears that the tunnel is gone.
    for (const std::string& was : c->claims) {
      if (now.count(was)) continue;
      auto it = conns_.find(was);
      if (it != conns_.end() && it->second->account_id == c->account_id &&
          it->second->claims.count(c->device_id)) {
        dropped_for.push_back(it->second);
      }
    }
    c->claims = std::move(now);
    c->claims_at = clock_.Now();
    // Both ends hold the tunnel again: whoever was repairing it is done.
    for (const std::string& peer : c->claims) {
      auto it = conns_.find(peer);
      if (it != conns_.end() && it->second->claims.count(c->device_id)) {
        auto f = floors_.find(std::minmax(peer, c->device_id));
        if (f != floors_.end()) EraseFloorLocked(f);
      }
    }
    auto range = checks_.equal_range(c->device_id);
    for (auto it = range.first; it != range.second; ++it) answers.push_back(it->second);
  }
  for (auto& peer : dropped_for) Send(peer, Envelope("tunnel_dropped", c->device_id));
  for (auto& check : answers) AnswerCheck(check);
}

void Hub::EraseFloorLocked(std::map<std::pair<std::string, std::string>, Floor>::iterator it) {
  auto held = floors_held_.find(it->second.holder);
  if (held != floors_held_.end()) {
    held->second.erase(it->first);
    if (held->second.empty()) floors_held_.erase(held);
  }
  auto acc = floors_per_account_.find(it->second.account_id);
  if (acc != floors_per_account_.end() && --acc->second == 0) floors_per_account_.erase(acc);
  floors_.erase(it);
}

void Hub::RepairClaim(const std::shared_ptr<Conn>& c, const std::string& about) {
  // Nothing is kept under an id no device can have.
  if (about.empty() || about == c->device_id || about.size() > kMaxDeviceID) return;
  std::shared_ptr<Conn> peer;
  bool granted = false, full = false;
  {
    std::lock_guard lk(mu_);
    auto key = std::minmax(c->device_id, about);
    base::Time now = clock_.Now();
    auto it = floors_.find(key);
    if (it != floors_.end() && it->second.holder == c->device_id) {
      it->second.until = now + options_.floor_hold;
      granted = true;
    } else if (it == floors_.end() || now >= it->second.until) {
      if (it != floors_.end()) EraseFloorLocked(it);
      auto held = floors_held_.find(c->device_id);
      size_t mine = held == floors_held_.end() ? 0 : held->second.size();
      auto acc = floors_per_account_.find(c->account_id);
      size_t ours = acc == floors_per_account_.end() ? 0 : acc->second;
      if (mine >= options_.max_floors_per_device || ours >= options_.max_floors_per_account) {
        full = true;
      } else {
        floors_.emplace(key, Floor{c->device_id, c->account_id, now + options_.floor_hold});
        floors_held_[c->device_id].insert(std::pair<std::string, std::string>(key));
        ++floors_per_account_[c->account_id];
        granted = true;
      }
    }
    auto p = conns_.find(about);
    if (p != conns_.end() && p->second->account_id == c->account_id) peer = p->second;
  }
  if (full) {
    // The device's claim ends without an answer, as any error about that peer ends it.
    Send(c, Envelope("error", about, "too many repairs are under way at once"));
    return;
  }
  Send(c, Envelope(granted ? "repair_floor" : "repair_yield", about));
  if (granted && peer) Send(peer, Envelope("repair_hold", c->device_id));
}

// --- Notices from the REST side -------------------------------------------------------------

std::vector<std::shared_ptr<Hub::Conn>> Hub::InAccount(const std::string& account_id) const {
  std::lock_guard lk(mu_);
  auto it = by_account_.find(account_id);
  if (it == by_account_.end()) return {};
  return std::vector<std::shared_ptr<Conn>>(it->second.begin(), it->second.end());
}

void Hub::Notice(const std::vector<std::shared_ptr<Conn>>& to, const std::string& kind) {
  std::string text = Envelope(kind);
  for (const auto& c : to) Send(c, text);
}

void Hub::DirectoryChanged(const std::string& account_id, const std::string& except_device) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard lk(mu_);
    auto it = by_account_.find(account_id);
    if (it == by_account_.end()) return;
    for (const auto& c : it->second)
      if (c->device_id != except_device) to.push_back(c);
  }
  Notice(to, "directory_changed");
}

void Hub::SeatsChanged(const std::string& user_id) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_)
      if (c->user_id == user_id) to.push_back(c);
  }
  Notice(to, "seats_changed");
}

void Hub::JoinRequested(const std::string& account_id) {
  Result<std::vector<std::string>> admins = store_.MemberUserIDs(account_id, true);
  if (!admins) return;
  std::set<std::string> who(admins->begin(), admins->end());
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_)
      if (who.count(c->user_id)) to.push_back(c);
  }
  Notice(to, "join_requested");
}

void Hub::DeviceRemoved(const std::string& device_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(device_id);
    if (it != conns_.end()) c = it->second;
  }
  if (c) CloseConn(c, kCloseDeviceUnknown, "this device was removed from the directory");
}

void Hub::DeviceMoved(const std::string& device_id, const std::string& account_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(device_id);
    if (it != conns_.end() && it->second->account_id != account_id) c = it->second;
  }
  if (c) CloseConn(c, kCloseDeviceMoved, "the device sits in another organisation than its token");
}

void Hub::TokensRevoked(const std::vector<std::string>& token_hashes) {
  std::set<std::string> revoked(token_hashes.begin(), token_hashes.end());
  std::vector<std::shared_ptr<Conn>> hit;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : live_)
      if (revoked.count(c->token_hash)) hit.push_back(c);
  }
  // The device dials again and learns from the refused upgrade that its token is gone.
  for (auto& c : hit) CloseConn(c, http::kClosePolicyViolation, "the token was revoked");
}

void Hub::TokenReplaced(const std::string& old_hash, const std::string& new_hash,
                        const std::string& account_id) {
  std::vector<std::shared_ptr<Conn>> elsewhere;
  {
    std::lock_guard lk(mu_);
    replaced_[old_hash] = Replaced{new_hash, account_id, clock_.Now()};
    for (const auto& c : live_) {
      if (c->token_hash != old_hash) continue;
      if (c->account_id == account_id) {
        c->token_hash = new_hash;
      } else {
        elsewhere.push_back(c);
      }
    }
  }
  for (auto& c : elsewhere) {
    CloseConn(c, kCloseDeviceMoved, "the device sits in another organisation than its token");
  }
}

void Hub::SetRelease(const std::string& payload) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    release_ = payload;
    for (auto& [id, c] : conns_) all.push_back(c);
  }
  if (payload.empty()) return;
  protocol::Envelope notice;
  notice.kind = protocol::kKindRelease;
  notice.payload = payload;
  Result<std::string> text = protocol::EncodeEnvelope(notice);
  if (!text) return;
  for (auto& c : all) Send(c, *text);
}

bool Hub::Online(const std::string& device_id) const {
  std::lock_guard lk(mu_);
  return conns_.count(device_id) > 0;
}

size_t Hub::Count() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

size_t Hub::Sockets() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

size_t Hub::Queued(const std::string& device_id) const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(device_id);
    if (it == conns_.end()) return 0;
    c = it->second;
  }
  return c->Pending().bytes;
}

size_t Hub::FloorCount() const {
  std::lock_guard lk(mu_);
  return floors_.size();
}

// --- The sweep ------------------------------------------------------------------------------

void Hub::Sweep() {
  const base::Time now = clock_.Now();
  const int64_t cutoff =
      base::UnixMilli(now) -
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout).count();
  struct Drop {
    std::shared_ptr<Conn> c;
    std::string who;
    const char* why;
  };
  std::vector<Drop> drops;
  {
    // Lock order: the hub's mu_, then a socket's own.
    std::lock_guard lk(mu_);
    for (const auto& c : live_) {
      std::string who = c->device_id.empty() ? c->remote : c->device_id;
      LoopSocket::Backlog b = c->Pending();
      if (b.gone) continue;
      if (c->phase.load() != kReady) {
        if (now - c->accepted > options_.hello_timeout) {
          drops.push_back({c, who, "sent no hello in time"});
        }
      } else if (c->heard_ms.load() < cutoff) {
        drops.push_back({c, who, "went quiet"});
        continue;
      }
      if (b.bytes > 0 && b.since.time_since_epoch().count() != 0 &&
          now - b.since > options_.drain_timeout) {
        drops.push_back({c, who, "is not reading its socket"});
      } else if (b.close_at.time_since_epoch().count() != 0 &&
                 now - b.close_at > options_.close_wait) {
        drops.push_back({c, who, "did not answer the close"});
      }
    }
    for (auto it = floors_.begin(); it != floors_.end();) {
      auto next = std::next(it);
      if (now >= it->second.until) EraseFloorLocked(it);
      it = next;
    }
    // Long past any socket's hello, a retired token's successor is not asked for any more.
    std::erase_if(replaced_, [&](const auto& kv) { return now - kv.second.at > kKeepReplaced; });
    ArmSweepLocked();
  }
  for (const Drop& d : drops) {
    log_.Infof("device %s %s; dropping its socket", d.who, d.why);
    d.c->Drop();
  }
}

}  // namespace vantrel::controlserver
