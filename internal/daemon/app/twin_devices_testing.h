// Two devices in one process over real peer connections: a signaling hub that relays as the
// control server does, a directory of both, and the daemon's own dialling and answering. For the
// tests and benches that need a real tunnel without two processes.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/app/calls.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/registry/registry.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peerlink/peerlink.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app::twintest {

using namespace std::chrono_literals;

class Hub;

class HubSub final : public connect::Subscription {
 public:
  std::shared_ptr<base::Chan<protocol::Envelope>> C() const override { return ch; }
  void Settle() override { settled = true; }
  bool Settled() const override { return settled; }
  bool Superseded() const override { return false; }
  void Release() override {
    if (on_release) on_release();
    ch->Close();
  }
  const std::shared_ptr<base::Chan<protocol::Envelope>> ch = base::MakeChan<protocol::Envelope>(256);
  std::function<void()> on_release;
  std::atomic<bool> settled{false};
};

// One device's signaling session on a hub that relays as the control server does: to the
// recipient's conversation with the sender, else, for an offer, as a new call.
class HubSession final : public connect::Session,
                         public std::enable_shared_from_this<HubSession> {
 public:
  HubSession(std::string self, Hub* hub) : self_(std::move(self)), hub_(hub) {}
  base::Error WaitConnected(const base::Context&) override { return {}; }
  void Hurry() override {}
  base::Result<std::shared_ptr<connect::Subscription>> Subscribe(const std::string& peer) override {
    std::lock_guard lk(mu_);
    if (subs_.contains(peer)) return base::Fail(signaling::ErrConversationClaimed);
    return std::shared_ptr<connect::Subscription>(subLocked(peer));
  }
  base::Error Send(const base::Context&, const protocol::Envelope& e) override;
  // The peer is there.
  protocol::Verdict AskAbout(const base::Context&, const std::string&) override {
    return protocol::VerdictHeld;
  }
  protocol::Floor ClaimRepair(const base::Context&, const std::string&) override {
    return protocol::FloorUnknown;
  }
  bool Unreachable(const base::Error&) const override { return false; }

  void Deliver(protocol::Envelope e) {
    std::lock_guard lk(mu_);
    if (auto it = subs_.find(e.from); it != subs_.end()) {
      (void)it->second->ch->TrySend(std::move(e));
      return;
    }
    if (e.kind != "offer") return;
    auto sub = subLocked(e.from);
    (void)calls->TrySend(connect::Call{std::move(e), sub, false});
  }

  const std::shared_ptr<base::Chan<connect::Call>> calls = base::MakeChan<connect::Call>(8);
  const std::string self_;

 private:
  std::shared_ptr<HubSub> subLocked(const std::string& peer) {
    auto s = std::make_shared<HubSub>();
    std::weak_ptr<HubSub> weak = s;
    s->on_release = [this, peer, weak] {
      std::lock_guard lk(mu_);
      auto it = subs_.find(peer);
      if (it != subs_.end() && it->second == weak.lock()) subs_.erase(it);
    };
    subs_[peer] = s;
    return s;
  }

  Hub* const hub_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HubSub>> subs_;
};

class Hub {
 public:
  std::shared_ptr<HubSession> Join(const std::string& id) {
    auto s = std::make_shared<HubSession>(id, this);
    std::lock_guard lk(mu_);
    sessions_[id] = s;
    return s;
  }
  void Relay(const std::string& from, protocol::Envelope e) {
    std::shared_ptr<HubSession> to;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(e.to); it != sessions_.end()) to = it->second.lock();
    }
    e.from = from;
    if (to) to->Deliver(std::move(e));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<HubSession>> sessions_;
};

inline base::Error HubSession::Send(const base::Context&, const protocol::Envelope& e) {
  hub_->Relay(self_, e);
  return {};
}

class DirectoryAPI final : public connect::API {
 public:
  base::Result<std::vector<client::Device>> ListDevices(const base::Context&) override {
    return devices;
  }
  base::Result<client::Client::TURN> TURNCredential(const base::Context&,
                                                    const std::string&) override {
    return base::Fail(base::NewError("no relay here"));
  }
  std::vector<client::Device> devices;
};

struct device {
  std::string id;
  std::shared_ptr<HubSession> session;
  std::shared_ptr<registry::Registry> conns;
  connect::Options opts;
};


// Devices "dev-a" and "dev-b" with identities under `dir`; b answers calls as the daemon does
// until Stop. Admission, offers and doors of b are the caller's to set before Dial.
class Twin {
 public:
  explicit Twin(const std::filesystem::path& dir) {
    auto id_a = identity::LoadOrCreate((dir / "a").string());
    auto id_b = identity::LoadOrCreate((dir / "b").string());
    if (!id_a || !id_b) return;
    api = std::make_shared<DirectoryAPI>();
    client::Device da, db;
    da.device_id = "dev-a";
    da.device_type = "linux";
    da.online = true;
    da.fingerprint = id_a->fingerprint;
    db = da;
    db.device_id = "dev-b";
    db.fingerprint = id_b->fingerprint;
    api->devices = {da, db};
    a = make("dev-a", *id_a);
    b = make("dev-b", *id_b);
    ok = true;
  }
  ~Twin() { Stop(); }

  // a dials b; b answers.
  base::Result<std::shared_ptr<proxy::Tunnel>> Dial() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    ans_.Connect = b.opts;
    ans_.Conns = b.conns;
    answered_ = base::Go("answer", [this, ctx = ctx] {
      (void)acceptCalls(
          ctx,
          [calls = b.session->calls](const base::Context& c) -> base::Result<connect::Call> {
            std::optional<connect::Call> call;
            if (base::Select({base::OnRecv(calls, call), base::OnDone(c)}) == 1) {
              return base::Fail(c.Err());
            }
            return *call;
          },
          [this](const base::Context& c, const connect::Call& call) { answerCall(c, ans_, call); },
          base::Logger());
    });
    auto entry = a.conns->Dial(ctx, "dev-b", app::Dialer(a.opts), {});
    if (!entry) return base::Fail(entry.error());
    auto tunnel = (*entry)->Tunnel();
    if (!tunnel) return base::Fail(base::NewError("no tunnel"));
    return tunnel;
  }
  void Stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    answered_.Join();
    a.conns->CloseAll();
    b.conns->CloseAll();
  }

  bool ok = false;
  std::shared_ptr<DirectoryAPI> api;
  Hub hub;
  device a, b;

 private:
  device make(const std::string& id, const identity::Identity& ident) {
    device d;
    d.id = id;
    d.session = hub.Join(id);
    d.conns = registry::Registry::New([id] { return id; });
    d.opts.API = api;
    d.opts.Session = d.session;
    d.opts.Identity = std::make_shared<const identity::Identity>(ident);
    d.opts.SelfDeviceID = [id] { return id; };
    d.opts.RelayWait = -1s;
    d.opts.NewPeer = peerlink::NewPeer;
    return d;
  }

  answering ans_;
  base::CancelFunc cancel_;
  base::TaskHandle answered_;
};

}  // namespace vantrel::app::twintest
