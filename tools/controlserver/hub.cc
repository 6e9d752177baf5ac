#include "tools/controlserver/hub.h"

#include <algorithm>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::controlserver {

namespace http = base::http;
namespace json = base::json;
using base::Sprintf;

struct Hub::Conn {
  std::shared_ptr<http::WebSocket> ws;
  std::string device_id;
  std::string account_id;
  std::string user_id;
  std::string token_hash;
  std::atomic<int64_t> heard_ms{0};

  std::mutex mu;
  std::deque<std::string> out;  // guarded by mu
  bool writing = false;         // guarded by mu: queued for, or held by, a writer thread
  bool closed = false;          // guarded by mu

  // Guarded by the hub's mu_.
  std::set<std::string> claims;
  base::Time claims_at{};
  bool registered = false;
};

namespace {

// One envelope of the server's own.
std::string Envelope(std::string_view kind, std::string_view about = "",
                     std::string_view reason = "") {
  protocol::Envelope e;
  e.kind = kind;
  e.about = about;
  e.reason = reason;
  return protocol::EncodeEnvelope(e).value_or("{}");
}

}  // namespace

Result<std::string> RelayedEnvelope(std::string_view text, std::string_view from,
                                    int64_t relayed_at) {
  Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
  if (!env) return base::Fail(env.error());
  env->from = from;
  env->relayed_at = relayed_at;
  return protocol::EncodeEnvelope(*env);
}

std::set<std::string> ClaimedPeers(std::string_view text) {
  Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
  if (!env || env->payload.empty()) return {};
  Result<protocol::TunnelClaims> claims = protocol::DecodeTunnelClaims(env->payload);
  if (!claims) return {};
  return std::set<std::string>(claims->peers.begin(), claims->peers.end());
}

Hub::Hub(Store& store, base::Clock& clock, base::Logger log, HubOptions options)
    : store_(store), clock_(clock), log_(std::move(log)), options_(options) {}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  for (int i = 0; i < options_.writers; ++i) {
    writers_.emplace_back([this] { WriterLoop(); });
  }
  std::weak_ptr<Hub> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(mu_);
  idle_timer_ = clock_.AfterFunc(options_.idle_timeout / 3, [weak] {
    if (auto hub = weak.lock()) hub->IdleCheck();
  });
}

void Hub::Stop() {
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_timer_) idle_timer_->Stop();
    for (auto& [id, c] : conns_) all.push_back(c);
    for (auto& [peer, check] : checks_) {
      if (check->timer) check->timer->Stop();
      check->timer.reset();
    }
    checks_.clear();
  }
  for (auto& c : all) (void)c->ws->CloseNow();  // stopping: nothing to tell anyone
  {
    // Sockets still in their hello are ended too, and every Serve call is waited for.
    std::unique_lock<std::mutex> lock(mu_);
    for (const auto& ws : live_) (void)ws->CloseNow();
    served_.wait(lock, [this] { return serving_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    stopping_ = true;
  }
  q_cv_.notify_all();
  for (auto& t : writers_) t.join();
  writers_.clear();
}

// --- Writing --------------------------------------------------------------------------------

void Hub::Send(const std::shared_ptr<Conn>& c, std::string text) {
  bool schedule = false;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return;
    if (c->out.size() >= options_.outbox_limit) {
      overflow = true;
    } else {
      c->out.push_back(std::move(text));
      if (!c->writing) c->writing = schedule = true;
    }
  }
  if (overflow) {
    log_.Warnf("device %s is not reading its socket; dropping it", c->device_id);
    CloseConn(c, http::kClosePolicyViolation, "too many messages waiting");
    return;
  }
  if (schedule) {
    {
      std::lock_guard<std::mutex> lock(q_mu_);
      ready_.push_back(c);
    }
    q_cv_.notify_one();
  }
}

void Hub::WriterLoop() {
  while (true) {
    std::shared_ptr<Conn> c;
    {
      std::unique_lock<std::mutex> lock(q_mu_);
      q_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    // Drain this socket's messages; one writer holds a socket at a time, so order is kept.
    while (true) {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        if (c->out.empty() || c->closed) {
          c->out.clear();
          c->writing = false;
          break;
        }
        text = std::move(c->out.front());
        c->out.pop_front();
      }
      auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.write_timeout);
      Error err = c->ws->Write(ctx, http::MessageType::kText, text);
      cancel();
      if (err) {
        std::lock_guard<std::mutex> lock(c->mu);
        c->closed = true;
        c->out.clear();
        c->writing = false;
        break;
      }
    }
  }
}

void Hub::CloseConn(const std::shared_ptr<Conn>& c, int code, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return;
    c->closed = true;
    c->out.clear();
  }
  // The closing handshake waits for the peer's answer; the reading thread ends with it.
  // A peer that does not answer the closing handshake is cut off all the same.
  base::Go("signal close", [c, code, reason] { (void)c->ws->Close(code, reason); });
}

// --- Serving one socket ---------------------------------------------------------------------

void Hub::Serve(std::shared_ptr<http::WebSocket> ws, const Token& token,
                const std::string& token_text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_.load()) {
      (void)ws->CloseNow();
      return;
    }
    live_.insert(ws);
    ++serving_;
  }
  struct Done {
    Hub* hub;
    std::shared_ptr<http::WebSocket> ws;
    ~Done() {
      std::lock_guard<std::mutex> lock(hub->mu_);
      hub->live_.erase(ws);
      if (--hub->serving_ == 0) hub->served_.notify_all();
    }
  } done{this, ws};
  auto c = std::make_shared<Conn>();
  c->ws = ws;
  c->user_id = token.user_id;
  c->account_id = token.account_id;
  c->token_hash = token.hash;
  auto refuse = [&](const std::string& reason) {
    log_.Infof("signaling hello from %s refused: %s", ws->RemoteAddr().String(), reason);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.write_timeout);
    // Best effort: the socket is refused either way.
    (void)ws->Write(ctx, http::MessageType::kText, Envelope("error", "", reason));
    cancel();
    (void)ws->Close(http::kClosePolicyViolation, reason);
  };

  Result<http::Message> first = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.hello_timeout);
    Result<http::Message> m = ws->Read(ctx);
    cancel();
    return m;
  }();
  if (!first) return;
  Result<protocol::Envelope> hello = protocol::DecodeEnvelope(first->data);
  if (!hello || hello->kind != protocol::kKindHello) {
    refuse("the first message must be a hello");
    return;
  }
  c->device_id = hello->device_id;
  if (c->device_id.empty()) {
    refuse("the hello names no device");
    return;
  }
  Result<Device> device = store_.DeviceByID(c->device_id);
  if (!device) {
    if (!base::Is(device.error(), kErrNotFound)) {
      refuse("the server could not read its directory");
      return;
    }
    (void)ws->Close(kCloseDeviceUnknown, "this device was removed from the directory");
    return;
  }
  if (device->account_id != token.account_id) {
    Result<std::optional<Seat>> seat = store_.SeatIn(token.user_id, device->account_id);
    if (seat && *seat) {
      (void)ws->Close(kCloseDeviceMoved, "the device sits in another organisation than its token");
    } else {
      (void)ws->Close(kCloseDeviceUnknown, "this device was removed from the directory");
    }
    return;
  }
  // The device proves that it holds the key of the certificate registered for it.
  const std::string& cert = hello->cert;
  const std::string& proof = hello->proof;
  int64_t proof_at = hello->proof_at;
  if (cert.empty() || proof.empty()) {
    refuse("the hello carries no proof of the device's key");
    return;
  }
  int64_t now_s = base::UnixMilli(clock_.Now()) / 1000;
  int64_t skew_s = std::chrono::duration_cast<std::chrono::seconds>(options_.proof_skew).count();
  if (proof_at < now_s - skew_s || proof_at > now_s + skew_s) {
    refuse("the hello's proof is out of date; check this device's clock");
    return;
  }
  if (Error err = CheckHelloProof(device->fingerprint, cert, proof,
                                  protocol::HelloProofMessage(c->device_id, token_text, proof_at))) {
    refuse(Sprintf("the hello's proof was refused: %s", err.Message()));
    return;
  }

  c->heard_ms.store(base::UnixMilli(clock_.Now()));
  std::weak_ptr<Conn> weak = c;
  base::Clock* clock = &clock_;
  ws->SetPingHandler([weak, clock](std::string_view) {
    if (auto conn = weak.lock()) conn->heard_ms.store(base::UnixMilli(clock->Now()));
  });

  // "ready" goes first: once the socket is in the tables, notices for it may be queued too.
  Send(c, Envelope("ready"));
  std::shared_ptr<Conn> replaced;
  std::string release;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(c->device_id);
    if (it != conns_.end()) {
      replaced = it->second;
      by_account_[replaced->account_id].erase(replaced);
      replaced->registered = false;
    }
    conns_[c->device_id] = c;
    by_account_[c->account_id].insert(c);
    c->registered = true;
    release = release_;
  }
  if (replaced) CloseConn(replaced, kCloseDeviceReplaced, "another connection claimed this device");
  // A seat switch or a removal between the directory check above and the registration found no
  // socket to close; one after it finds this socket. Looking again closes the gap.
  if (Result<Device> now = store_.DeviceByID(c->device_id); now) {
    if (now->account_id != c->account_id) DeviceMoved(c->device_id, now->account_id);
  } else if (base::Is(now.error(), kErrNotFound)) {
    DeviceRemoved(c->device_id);
  }
  log_.Infof("device %s connected from %s", c->device_id, ws->RemoteAddr().String());
  if (Error err = store_.SetLastSeen(c->device_id, base::UnixMilli(clock_.Now()))) {
    log_.Warnf("note when device %s was last seen: %v", c->device_id, err);
  }
  DirectoryChanged(c->account_id, c->device_id);
  if (!release.empty()) {
    protocol::Envelope notice;
    notice.kind = protocol::kKindRelease;
    notice.payload = release;
    if (Result<std::string> text = protocol::EncodeEnvelope(notice)) Send(c, *text);
  }

  while (true) {
    Result<http::Message> m = ws->Read(base::Background());
    if (!m) break;
    c->heard_ms.store(base::UnixMilli(clock_.Now()));
    Handle(c, m->data);
  }
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->closed = true;
    c->out.clear();
  }
  (void)ws->CloseNow();  // the socket has already failed or ended
  Unregister(c);
}

void Hub::Unregister(const std::shared_ptr<Conn>& c) {
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(c->device_id);
    if (it != conns_.end() && it->second == c) {
      conns_.erase(it);
      was = true;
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
  log_.Infof("device %s disconnected", c->device_id);
  if (Error err = store_.SetLastSeen(c->device_id, base::UnixMilli(clock_.Now()))) {
    log_.Warnf("note when device %s was last seen: %v", c->device_id, err);
  }
  if (!stopped_.load()) DirectoryChanged(c->account_id, c->device_id);
}

void Hub::Handle(const std::shared_ptr<Conn>& c, const std::string& text) {
  Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
  if (!env) return;
  const std::string& kind = env->kind;
  if (kind == protocol::kKindOffer || kind == protocol::kKindAnswer ||
      kind == protocol::kKindCandidate || kind == protocol::kKindCallRefused ||
      kind == protocol::kKindDialRequest) {
    Relay(c, std::move(*env));
  } else if (kind == protocol::kKindTunnelCheck) {
    TunnelCheck(c, env->about);
  } else if (kind == protocol::kKindTunnelClaims) {
    TunnelClaims(c, *env);
  } else if (kind == protocol::kKindRepairClaim) {
    RepairClaim(c, env->about.empty() ? env->to : env->about);
  }
  // Other kinds carry nothing the server acts on.
}

void Hub::Relay(const std::shared_ptr<Conn>& c, protocol::Envelope env) {
  const std::string to = env.to;
  std::shared_ptr<Conn> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  env.from = c->device_id;
  env.relayed_at = base::UnixMilli(clock_.Now());
  Result<std::string> out = protocol::EncodeEnvelope(env);
  if (!out) {
    Send(c, Envelope("error", to, "the envelope could not be relayed"));
    return;
  }
  Send(target, std::move(*out));
}

// --- Tunnel checks, claims and repair floors ------------------------------------------------

void Hub::TunnelCheck(const std::shared_ptr<Conn>& c, const std::string& about) {
  if (about.empty()) return;
  std::shared_ptr<Conn> peer;
  bool fresh = false, held = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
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
  std::set<std::string> now;
  if (!env.payload.empty()) {
    if (Result<protocol::TunnelClaims> claims = protocol::DecodeTunnelClaims(env.payload)) {
      now.insert(claims->peers.begin(), claims->peers.end());
    }
  }
  std::vector<std::shared_ptr<Conn>> dropped_for;
  std::vector<std::shared_ptr<PendingCheck>> answers;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
        floors_.erase(std::minmax(peer, c->device_id));
      }
    }
    auto range = checks_.equal_range(c->device_id);
    for (auto it = range.first; it != range.second; ++it) answers.push_back(it->second);
  }
  for (auto& peer : dropped_for) Send(peer, Envelope("tunnel_dropped", c->device_id));
  for (auto& check : answers) AnswerCheck(check);
}

void Hub::RepairClaim(const std::shared_ptr<Conn>& c, const std::string& about) {
  if (about.empty() || about == c->device_id) return;
  std::shared_ptr<Conn> peer;
  bool granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto key = std::minmax(c->device_id, about);
    base::Time now = clock_.Now();
    auto it = floors_.find(key);
    granted = it == floors_.end() || it->second.holder == c->device_id || now >= it->second.until;
    if (granted) floors_[key] = Floor{c->device_id, now + options_.floor_hold};
    auto p = conns_.find(about);
    if (p != conns_.end() && p->second->account_id == c->account_id) peer = p->second;
  }
  Send(c, Envelope(granted ? "repair_floor" : "repair_yield", about));
  if (granted && peer) Send(peer, Envelope("repair_hold", c->device_id));
}

// --- Notices from the REST side -------------------------------------------------------------

std::vector<std::shared_ptr<Hub::Conn>> Hub::InAccount(const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_account_.find(account_id);
  if (it == by_account_.end()) return {};
  return std::vector<std::shared_ptr<Conn>>(it->second.begin(), it->second.end());
}

void Hub::Notice(const std::vector<std::shared_ptr<Conn>>& to, const std::string& kind) {
  std::string text = Envelope(kind);
  for (const auto& c : to) Send(c, text);
}

void Hub::DirectoryChanged(const std::string& account_id, const std::string& except_device) {
  std::vector<std::shared_ptr<Conn>> to = InAccount(account_id);
  std::erase_if(to, [&](const auto& c) { return c->device_id == except_device; });
  Notice(to, "directory_changed");
}

void Hub::SeatsChanged(const std::string& user_id) {
  std::vector<std::shared_ptr<Conn>> to;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conns_)
      if (who.count(c->user_id)) to.push_back(c);
  }
  Notice(to, "join_requested");
}

void Hub::DeviceRemoved(const std::string& device_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(device_id);
    if (it != conns_.end()) c = it->second;
  }
  if (c) CloseConn(c, kCloseDeviceUnknown, "this device was removed from the directory");
}

void Hub::DeviceMoved(const std::string& device_id, const std::string& account_id) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(device_id);
    if (it != conns_.end() && it->second->account_id != account_id) c = it->second;
  }
  if (c) CloseConn(c, kCloseDeviceMoved, "the device sits in another organisation than its token");
}

void Hub::TokensRevoked(const std::vector<std::string>& token_hashes) {
  std::set<std::string> gone(token_hashes.begin(), token_hashes.end());
  std::vector<std::shared_ptr<Conn>> hit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conns_)
      if (gone.count(c->token_hash)) hit.push_back(c);
  }
  // The device dials again and learns from the refused upgrade that its token is gone.
  for (auto& c : hit) CloseConn(c, http::kClosePolicyViolation, "the token was revoked");
}

void Hub::SetRelease(const std::string& payload) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.count(device_id) > 0;
}

size_t Hub::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

void Hub::IdleCheck() {
  int64_t cutoff = base::UnixMilli(clock_.Now()) -
                   std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout).count();
  std::vector<std::shared_ptr<Conn>> stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conns_)
      if (c->heard_ms.load() < cutoff) stale.push_back(c);
    if (!stopped_.load()) {
      std::weak_ptr<Hub> weak = weak_from_this();
      idle_timer_ = clock_.AfterFunc(options_.idle_timeout / 3, [weak] {
        if (auto hub = weak.lock()) hub->IdleCheck();
      });
    }
  }
  for (auto& c : stale) {
    log_.Infof("device %s went quiet; dropping its socket", c->device_id);
    (void)c->ws->CloseNow();
  }
}

}  // namespace vantrel::controlserver
