// The diagnostics exchange, the recording switch, the names the records give devices, and the
// speed test.
#include "internal/daemon/app/diag_exchange.h"

#include <tuple>

#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/door_dial.h"
#include "internal/daemon/diag/exchange.h"
#include "internal/daemon/peerlink/peerlink.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {

void diagExchanger::Attach(const std::shared_ptr<Daemon>& d) {
  std::lock_guard lk(mu_);
  if (d_.expired()) d_ = d;
}

void diagExchanger::Trigger(const event::Event& e) {
  if (e.kind != "ice.path" || e.peer_id.empty()) return;
  std::shared_ptr<Daemon> d;
  {
    std::lock_guard lk(mu_);
    d = d_.lock();
  }
  if (!d || !d->Diag.On()) return;
  {
    std::lock_guard lk(mu_);
    if (!pending_.insert(e.peer_id).second) return;
  }
  std::weak_ptr<diagExchanger> weak = weak_from_this();
  std::weak_ptr<Daemon> daemon = d;
  // The exchange may wait up to kBound on the peer: it runs on a task of its own, never on the
  // timer's pool.
  clock_->AfterFunc(kDelay, [weak, daemon, peer = e.peer_id] {
    base::Go("diag exchange", [weak, daemon, peer] {
      auto self = weak.lock();
      if (!self) return;
      if (auto d = daemon.lock()) {
        self->exchange(*d, peer);
        return;
      }
      std::lock_guard lk(self->mu_);
      self->pending_.erase(peer);
    });
  });
}

void diagExchanger::exchange(Daemon& d, const std::string& peer) {
  struct Unmark {
    diagExchanger* x;
    const std::string& peer;
    ~Unmark() {
      std::lock_guard lk(x->mu_);
      x->pending_.erase(peer);
    }
  } unmark{this, peer};
  if (!d.Diag.On()) return;

  int64_t since = 0;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = since_.find(peer); it != since_.end()) {
      since = it->second;
      known = true;
    }
  }
  if (!known) {
    auto [t, err] = d.Diag.LastFrom(peer);
    if (err && t == 0) {
      failed(d, peer, err);
      return;
    }
    since = t;
  }
  int64_t running = since;
  auto keep = [&] {
    std::lock_guard lk(mu_);
    since_[peer] = running;
  };

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, *clock_);
  auto stream = d.openDoorStream(ctx, peer, "diag");
  if (!stream) {
    keep();
    cancel();
    failed(d, peer, stream.error());
    return;
  }
  diag::Ask ask;
  ask.since = since;
  for (std::string_view k : diag::ExchangeKinds) ask.kinds.emplace_back(k);
  ask.about = d.Diag.Self();
  int64_t stored = 0;
  base::Error err =
      diag::Fetch(ctx, *stream, ask, [&](const diag::Line& line) -> base::Error {
        // Only the peer's own records: a peer passing on another device's is not believed.
        if (line.head.by != peer) return {};
        if (base::Error e = d.Diag.Append(line)) return e;
        ++stored;
        if (line.head.t > running) running = line.head.t;
        return {};
      }).second;
  keep();
  (void)(*stream)->Close();
  cancel();
  if (err) {
    failed(d, peer, err);
    return;
  }
  if (stored > 0 && d.Events) {
    event::Event e;
    e.kind = "diag.exchanged";
    e.peer_id = peer;
    e.detail = std::to_string(stored);
    d.Events(e);
  }
}

void diagExchanger::failed(Daemon& d, const std::string& peer, const base::Error& err) {
  if (base::Is(err, proxy::ErrDoorNotOffered) || base::Is(err, diag::ErrNoAnswer)) return;
  if (!d.Events) return;
  event::Event e;
  e.kind = "diag.exchange_failed";
  e.peer_id = peer;
  e.err = err;
  d.Events(e);
}

event::Emit exchangeTrigger(std::shared_ptr<diagExchanger> x) {
  if (!x) return [](const event::Event&) {};
  return [x = std::move(x)](const event::Event& e) { x->Trigger(e); };
}

// --- The daemon's side -----------------------------------------------------------------------

base::Error Daemon::SetDiagRecord(bool on) {
  if (base::Error err = settings::Write(Dir, "diag_record", on ? "yes" : "no")) return err;
  if (base::Error err = Diag.SetOn(on)) {
    logger_.Warnf("diagnosis record: closing %s: %v", Diag.Path(), err);
  }
  Changed();
  return {};
}

std::string Daemon::diagPeerName(const std::string& device_id) {
  if (!Directory) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2), *clock_);
  auto dev = Directory->LookupID(ctx, device_id);
  cancel();
  return dev ? dev->name : "";
}

namespace {
// One speed test per process; a second one never waits for the first.
std::mutex probe_mu;
}  // namespace

base::Result<diag::ProbeResult> Daemon::DiagProbe(const base::Context& ctx,
                                                  const std::string& peer_id,
                                                  const std::string& direction) {
  if (direction != "down" && direction != "up") {
    return base::Fail(base::Errorf("direction %q: down or up", direction));
  }
  std::unique_lock lk(probe_mu, std::try_to_lock);
  if (!lk.owns_lock()) return base::Fail(ErrProbeBusy);
  auto stream = openDoorStream(ctx, peer_id, "speed");
  if (!stream) {
    if (base::Is(stream.error(), proxy::ErrDoorNotOffered)) {
      return base::Fail(
          base::Errorf("that device's vantrel is older than the speed test: %w", stream.error()));
    }
    return base::Fail(stream.error());
  }
  std::shared_ptr<peer::Conn> conn;
  if (Conns) {
    if (auto [entry, ok] = Conns->Get(peer_id); ok && entry) conn = peerlink::Unwrap(entry->Peer());
  }
  uint64_t t3 = 0, fast = 0;
  if (conn) std::tie(t3, fast) = conn->DiagRetransmits();
  diag::ProbeAsk ask;
  ask.dir = direction;
  auto [result, err] = diag::Probe(ctx, *stream, ask, *clock_);
  if (base::Is(err, diag::ErrNoAnswer) || base::Is(err, diag::ErrProbeEmpty)) {
    err = base::Errorf("%w — that device may be older than the speed test", err);
  }
  if (err) return base::Fail(err);
  if (conn) conn->DiagActive(result, t3, fast);
  return result;
}

namespace {
class proberOf final : public localapi::DiagProber {
 public:
  explicit proberOf(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}
  base::Result<diag::ProbeResult> DiagProbe(const base::Context& ctx, std::string_view peer,
                                            std::string_view dir) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrNotCarrying);
    return d->DiagProbe(ctx, std::string(peer), std::string(dir));
  }

 private:
  const std::weak_ptr<Daemon> d_;
};
}  // namespace

std::shared_ptr<localapi::DiagProber> daemonProber(std::weak_ptr<Daemon> d) {
  return std::make_shared<proberOf>(std::move(d));
}

}  // namespace vantrel::app
