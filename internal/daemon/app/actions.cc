// What the control socket's write routes and the web API's device routes ask of the daemon: a
// device named by a person is checked against the account's directory, what cannot work is
// refused with a sentence meant for that person, and the account operations' errors become the
// control socket's kinds, so that it can pick its status code.
#include "internal/daemon/app/actions.h"

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/daemon/state/state.h"

namespace vantrel::app {

base::Error cloudSentence(base::Error err) {
  if (const auto* se = base::As<client::StatusError>(err)) return base::Errorf("%s", se->Message());
  return err;
}

base::Error accountError(AccountCall call, base::Error err) {
  if (!err) return err;
  auto wrap = [&](const base::Error& kind) { return base::Errorf("%w: %v", kind, err); };
  const auto* se = base::As<client::StatusError>(err);
  switch (call) {
    case AccountCall::add:
      if (base::Is(err, client::ErrUnauthorized)) return wrap(ipc::ErrBadCredentials);
      if (se && se->Status == 409) return wrap(ipc::ErrNameTaken);
      if (base::Is(err, ErrCurrentAccount)) return wrap(ipc::ErrCurrentAccount);
      return err;
    case AccountCall::google:
      if (se && se->Status == 409) return wrap(ipc::ErrNameTaken);
      return err;
    case AccountCall::forget:
    case AccountCall::use:
      if (base::Is(err, ErrCurrentAccount)) return wrap(ipc::ErrCurrentAccount);
      if (base::Is(err, state::ErrNoAccount)) return wrap(ipc::ErrNoSuchAccount);
      return err;
  }
  return err;
}

namespace {

base::Error gone() { return base::Errorf("the daemon is stopping"); }

base::Error notBuilt() { return base::Errorf("accounts are not available in this build"); }

}  // namespace

// ---- Looking devices up --------------------------------------------------------------------------

base::Result<client::Device> actionSurface::named(const base::Context& ctx, Daemon& d,
                                                   const std::string& name) {
  const std::string trimmed(base::text::TrimSpace(name));
  auto found = d.peerNamed(ctx, trimmed);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(base::Errorf("no device named %q on this account", name));
  return **found;
}

base::Result<client::Device> actionSurface::directoryEntry(const base::Context& ctx, Daemon& d,
                                                           const std::string& id) {
  if (!d.Directory) return base::Fail(base::Errorf("the directory no longer lists device %s", id));
  auto list = d.Directory->Devices(ctx);
  if (!list) return base::Fail(list.error());
  for (const client::Device& dev : **list) {
    if (dev.device_id == id) return dev;
  }
  return base::Fail(base::Errorf("the directory no longer lists device %s", id));
}

// ---- The exit ------------------------------------------------------------------------------------

base::Error actionSurface::exitTo(const base::Context& ctx, const std::string& device, bool wait,
                                  const std::string& who) {
  auto d = d_.lock();
  if (!d) return gone();
  const std::string name(base::text::TrimSpace(device));
  if (name.empty()) {
    // Turning the exit off completes at once; a caller's end does not cut that wait short.
    std::optional<base::Error> got = d->switchExit(base::WithoutCancel(ctx), "", who)->Recv();
    return got ? *got : base::Error();
  }
  auto found = named(ctx, *d, name);
  if (!found) return found.error();
  auto entry = directoryEntry(ctx, *d, found->device_id);
  if (!entry) return entry.error();
  if (!entry->HasCapability("EXIT")) {
    return base::Errorf("%q is not offering itself as an exit; run '%s offer-exit on' there first",
                        found->name, "vantrel");
  }
  if (found->device_id == d->DeviceID()) {
    return base::Errorf("%q is this machine; traffic cannot leave through itself", found->name);
  }
  auto outcome = d->switchExit(base::WithoutCancel(ctx), found->name, who);
  if (!wait) return {};
  std::optional<base::Error> got;
  base::Select({base::OnRecv(outcome, got), base::OnSignal(ctx.Done())});
  if (got) return *got;
  return base::Errorf("still opening a tunnel to %s; the exit moves when it opens: %w", found->name,
                      ctx.Err());
}

base::Error actionSurface::SetExit(const base::Context& ctx, const std::string& device) {
  return exitTo(ctx, device, true, "a command (exit-to)");
}

base::Error actionSurface::StartExit(const base::Context& ctx, const std::string& device) {
  return exitTo(ctx, device, false, "a screen (tray, vantrel vpn, phone)");
}

// ---- Tunnels -------------------------------------------------------------------------------------

base::Error actionSurface::tunnel(const base::Context& ctx, const std::string& device, bool on,
                                  bool detach) {
  auto d = d_.lock();
  if (!d) return gone();
  auto found = named(ctx, *d, device);
  if (!found) return found.error();
  if (found->device_id == d->DeviceID()) return base::Errorf("%q is this machine", found->name);
  if (!on) {
    d->DisconnectPeer(found->device_id);
    return {};
  }
  auto entry = directoryEntry(ctx, *d, found->device_id);
  if (!entry) return entry.error();
  if (!entry->online) {
    return base::Errorf(
        "%q is offline; nothing can be dialled until it is running and reaching the directory",
        found->name);
  }
  const std::string id = found->device_id;
  auto open = [d, id](const base::Context& c) { return d->ConnectPeer(c, id); };
  if (!detach) return d->timeTunnel(ctx, id, open);
  base::Go("tunnel asked for", [d, id, open, c = base::WithoutCancel(ctx)] {
    (void)d->timeTunnel(c, id, open);
  });
  return {};
}

base::Error actionSurface::Tunnel(const base::Context& ctx, const std::string& device, bool on) {
  return tunnel(ctx, device, on, false);
}

base::Error actionSurface::StartTunnel(const base::Context& ctx, const std::string& device) {
  return tunnel(ctx, device, true, true);
}

base::Error actionSurface::TunnelByID(const base::Context& ctx, const std::string& id, bool on) {
  auto d = d_.lock();
  if (!d) return gone();
  auto entry = directoryEntry(ctx, *d, std::string(base::text::TrimSpace(id)));
  if (!entry) return entry.error();
  return tunnel(ctx, entry->name, on, false);
}

// ---- Rename and delete ---------------------------------------------------------------------------

base::Error actionSurface::Rename(const base::Context& ctx, const std::string& device,
                                  const std::string& name) {
  auto d = d_.lock();
  if (!d) return gone();
  auto found = named(ctx, *d, device);
  if (!found) return found.error();
  if (base::Error err =
          d->API->RenameDevice(ctx, found->device_id, base::text::TrimSpace(name))) {
    return cloudSentence(err);
  }
  if (d->Directory) d->Directory->Invalidate();
  d->Changed();
  return {};
}

base::Error actionSurface::Delete(const base::Context& ctx, const std::string& device) {
  auto d = d_.lock();
  if (!d) return gone();
  auto found = named(ctx, *d, device);
  if (!found) return found.error();
  if (found->device_id == d->DeviceID()) {
    return base::Errorf("%q is this machine; it cannot remove its own directory entry",
                        found->name);
  }
  if (base::Error err = d->API->DeleteDevice(ctx, found->device_id)) return cloudSentence(err);
  if (d->Directory) d->Directory->Invalidate();
  d->Changed();
  return {};
}

base::Error actionSurface::DeleteByID(const base::Context& ctx, const std::string& id) {
  auto d = d_.lock();
  if (!d) return gone();
  auto entry = directoryEntry(ctx, *d, std::string(base::text::TrimSpace(id)));
  if (!entry) return entry.error();
  return Delete(ctx, entry->name);
}

// ---- Accounts ------------------------------------------------------------------------------------

base::Error actionSurface::AddAccount(const base::Context& ctx, const std::string& email,
                                      const std::string& password, const std::string& name) {
  return AddAccountFor(ctx, email, password, name, std::nullopt);
}

base::Error actionSurface::AddAccountFor(const base::Context& ctx, const std::string& email,
                                         const std::string& password, const std::string& name,
                                         std::optional<uid_t> caller) {
  auto d = d_.lock();
  if (!d) return gone();
  if (!d->account_ops_.add) return notBuilt();
  return accountError(AccountCall::add, d->account_ops_.add(ctx, email, password, name, caller));
}

base::Result<ipc::GoogleStart> actionSurface::AddAccountGoogle(const base::Context& ctx,
                                                               const std::string& name,
                                                               std::optional<uid_t> caller) {
  auto d = d_.lock();
  if (!d) return base::Fail(gone());
  if (!d->account_ops_.add_google) return base::Fail(notBuilt());
  auto started = d->account_ops_.add_google(ctx, name, caller);
  if (!started) return base::Fail(accountError(AccountCall::google, started.error()));
  return started;
}

base::Error actionSurface::ForgetAccount(const base::Context& ctx, const std::string& email) {
  auto d = d_.lock();
  if (!d) return gone();
  if (!d->account_ops_.forget) return notBuilt();
  return accountError(AccountCall::forget, d->account_ops_.forget(ctx, email));
}

base::Error actionSurface::UseAccount(const base::Context& ctx, const std::string& email) {
  auto d = d_.lock();
  if (!d) return gone();
  if (!d->account_ops_.use) return notBuilt();
  return accountError(AccountCall::use, d->account_ops_.use(ctx, email));
}

// ---- The rest ------------------------------------------------------------------------------------

base::Error actionSurface::HurrySignaling() {
  auto d = d_.lock();
  if (!d) return {};
  std::shared_ptr<signaling::Session> session = d->session_cell_->load();
  if (session && session->HurryIfDown()) {
    event::Event e;
    e.kind = "signaling.hurried_by_person";
    event::Send(d->Events, e);
  }
  return {};
}

base::Error actionSurface::SetDiagRecord(const base::Context&, bool on) {
  auto d = d_.lock();
  return d ? d->SetDiagRecord(on) : gone();
}

base::Error actionSurface::SetEngineOn(const base::Context& ctx, bool on) {
  auto d = d_.lock();
  return d ? d->SetEngineOn(ctx, on) : gone();
}

base::Error actionSurface::SetKillSwitch(const base::Context&, bool on) {
  auto d = d_.lock();
  return d ? d->SetKillSwitch(on) : gone();
}

base::Error actionSurface::SetLanguage(const std::string& code) {
  auto d = d_.lock();
  return d ? d->SetLanguage(code) : gone();
}

base::Error actionSurface::SetOfferExit(const base::Context& ctx, bool on) {
  auto d = d_.lock();
  return d ? d->SetOfferExit(ctx, on) : gone();
}

base::Error actionSurface::SetOfferFiles(const base::Context& ctx, bool on) {
  auto d = d_.lock();
  return d ? d->SetOfferFiles(ctx, on) : gone();
}

base::Error actionSurface::SetOfferRemoteDesktop(const base::Context& ctx, bool on) {
  auto d = d_.lock();
  return d ? d->SetOfferRemoteDesktop(ctx, on) : gone();
}

base::Error actionSurface::SetOfferSessions(const base::Context& ctx, bool on) {
  auto d = d_.lock();
  return d ? d->SetOfferSessions(ctx, on) : gone();
}

base::Result<ipc::AddressReport> actionSurface::WhereWeGo(const base::Context& ctx) {
  auto d = d_.lock();
  if (!d) return base::Fail(gone());
  return d->whereWeGo(ctx);
}

// ---- The web API's device writes -----------------------------------------------------------------

namespace {

class pageWrites final : public localapi::Cloud {
 public:
  explicit pageWrites(std::weak_ptr<Daemon> d) : d_(d), actions_(std::move(d)) {}
  base::Error DeleteDevice(const base::Context& ctx, std::string_view device_id) override {
    return actions_.DeleteByID(ctx, std::string(device_id));
  }
  base::Error RenameDevice(const base::Context& ctx, std::string_view device_id,
                           std::string_view name) override {
    auto d = d_.lock();
    if (!d) return gone();
    return d->API->RenameDevice(ctx, device_id, name);
  }
  base::Error Tunnel(const base::Context& ctx, std::string_view device_id, bool on) override {
    return actions_.TunnelByID(ctx, std::string(device_id), on);
  }

 private:
  std::weak_ptr<Daemon> d_;
  actionSurface actions_;
};

}  // namespace

std::shared_ptr<ipc::Actions> Daemon::actionsSurface() {
  return std::make_shared<actionSurface>(weak_from_this());
}

std::shared_ptr<localapi::Cloud> Daemon::pageWritesSurface() {
  return std::make_shared<pageWrites>(weak_from_this());
}

// ---- The seams the exit routing fills ------------------------------------------------------------

ipc::AddressReport Daemon::whereWeGo(const base::Context& ctx) {
  ipc::AddressReport r;
  std::shared_ptr<localapi::Addresses> surface = addressSurface();
  if (!surface) {
    r.direct_error = "measuring the way out is not built into this daemon yet";
    r.exit_device = ExitDevice();
    r.exit_on = exitInEffect();
    return r;
  }
  const localapi::AddressReport got = surface->Check(ctx);
  r.direct = got.direct;
  r.direct_error = got.direct_error;
  r.exit = got.exit;
  r.exit_error = got.exit_error;
  r.exit_device = got.exit_device;
  r.exit_on = got.exit_on;
  return r;
}

base::Error Daemon::ConnectPeer(const base::Context& ctx, const std::string& peer_id) {
  if (open_tunnel_) return open_tunnel_(ctx, peer_id);
  auto conn = Dial(ctx, peer_id);
  return conn ? base::Error() : conn.error();
}

}  // namespace vantrel::app
