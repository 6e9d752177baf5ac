// The control socket as the daemon serves it: the routes whose collaborators the daemon has,
// in its run directory, handed to the run group on the machine.
#include <fcntl.h>
#include <unistd.h>

#include "base/syscall_error.h"
#include "internal/daemon/app/actions.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/door_dial.h"

namespace vantrel::app {
namespace {

class JoinerSnapshotter final : public ipc::Snapshotter {
 public:
  explicit JoinerSnapshotter(std::shared_ptr<screen::Joiner> joiner) : joiner_(std::move(joiner)) {}
  base::Result<screen::Model> Snapshot(const base::Context& ctx) override {
    return joiner_->Snapshot(ctx);
  }

 private:
  const std::shared_ptr<screen::Joiner> joiner_;
};

}  // namespace

ipc::Options Daemon::controlSocketOptions(Announce announce) {
  // The socket's routes outlive no daemon: they reach it through a checked weak pointer, so the
  // server holding them keeps nothing alive.
  std::weak_ptr<Daemon> weak = weak_from_this();
  ipc::Options o;
  o.snap = std::make_shared<JoinerSnapshotter>(Model);
  o.lang = [lang = lang_] { return lang->Get(); };
  o.share_home = [home = share_home_] { return home; };
  o.diag_record = [rec = Diag] { return rec.On(); };
  o.ui_url = [weak] {
    auto d = weak.lock();
    return d ? d->UIURL() : std::string();
  };
  o.subscribe = [watch = watch_] { return watch->Subscribe(); };
  if (stop_) {
    o.stop = [weak] {
      if (auto d = weak.lock()) d->stopAfterRelease();
    };
  }
  o.proxy = [weak] {
    auto d = weak.lock();
    return d ? d->ProxyAddress() : std::string();
  };
  o.offering = [weak] {
    auto d = weak.lock();
    if (!d) return false;
    std::lock_guard lk(d->offer_mu_);
    return d->offer_exit_;
  };
  o.offering_files = [weak] {
    auto d = weak.lock();
    if (!d) return false;
    std::lock_guard lk(d->offer_mu_);
    return d->offer_files_;
  };
  o.offer_users = [weak] {
    auto d = weak.lock();
    return d ? d->offerUsers() : std::map<std::string, std::vector<std::string>>{};
  };
  o.register_session_server = std::move(announce);
  o.offering_sessions = [weak]() -> std::optional<bool> {
    auto d = weak.lock();
    return d ? d->sessionsOffer() : std::nullopt;
  };
  o.open_door = [weak](const base::Context& c, const std::string& device, const std::string& door)
      -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto d = weak.lock();
    if (!d) return base::Fail(ErrNotCarrying);
    return d->openDoorStream(c, device, door);
  };
  o.lanes = lanes_;
  o.exit = [weak] {
    auto d = weak.lock();
    return d ? d->exitChoice() : ipc::ExitReport{};
  };
  o.version = std::string(config::kVersion);
  o.update = [weak](const base::Context& c,
                    const std::string& flavor) -> base::Result<std::string> {
    auto d = weak.lock();
    if (!d) return base::Fail(base::NewError("the daemon has stopped"));
    return d->StartUpdate(c, flavor);
  };
  o.engine_off = [weak] {
    auto d = weak.lock();
    return d && d->engineIsOff();
  };
  // The actions reach the saved accounts through these; set before the socket serves.
  account_ops_.add = [weak](const base::Context& c, const std::string& email,
                            const std::string& password, const std::string& name,
                            std::optional<uid_t> caller) -> base::Error {
    auto d = weak.lock();
    if (!d) return base::NewError("the daemon has stopped");
    return d->AddAccount(c, email, password, name, caller);
  };
  account_ops_.add_google = [weak](const base::Context& c, const std::string& name,
                                   std::optional<uid_t> caller) -> base::Result<ipc::GoogleStart> {
    auto d = weak.lock();
    if (!d) return base::Fail(base::NewError("the daemon has stopped"));
    return d->AddAccountGoogle(c, name, caller);
  };
  account_ops_.forget = [weak](const base::Context& c, const std::string& email) -> base::Error {
    auto d = weak.lock();
    if (!d) return base::NewError("the daemon has stopped");
    return d->ForgetAccount(c, email);
  };
  account_ops_.use = [weak](const base::Context& c, const std::string& email) -> base::Error {
    auto d = weak.lock();
    if (!d) return base::NewError("the daemon has stopped");
    return d->SwitchAccount(c, email);
  };
  auto actions = std::make_shared<actionSurface>(weak);
  o.actions = actions;
  o.orgs = orgActions();
  o.login_google = [actions](const base::Context& c, const std::string& name,
                             std::optional<uid_t> caller) {
    return actions->AddAccountGoogle(c, name, caller);
  };
  return o;
}

void Daemon::stopAfterRelease() {
  // A stop a person asked for lifts the kill switch's backstop as well.
  releaseExitRouting(true);
  if (stop_) stop_();
}

base::Result<ipc::StopFunc> Daemon::openControlSocket(const std::string& run_dir, ipc::Options o) {
  auto socket = config::SocketPath(config_dir_);
  if (!socket) return base::Fail(socket.error());
  const std::string& path = *socket;
  auto group = prepareRunDir(run_dir, config_dir_.empty(), runGroup());
  if (!group) return base::Fail(group.error());
  auto stop = ipc::Serve(path, std::move(o));
  if (!stop) return base::Fail(stop.error());
  if (*group &&
      fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), **group, AT_SYMLINK_NOFOLLOW) != 0) {
    base::Error err = base::Errorf("hand %s to group %s: %w", path, kRunGroup, base::Errno(errno));
    (void)(*stop)();
    return base::Fail(err);
  }
  return stop;
}

bool Daemon::serveControlSocket(const std::string& run_dir, Announce announce) {
  auto stop = openControlSocket(run_dir, controlSocketOptions(std::move(announce)));
  if (!stop) {
    logger_.Warnf("! status socket unavailable: %v", stop.error());
    return false;
  }
  closers_.push_back({"control socket", [stop = *stop] { (void)stop(); }});
  return true;
}

}  // namespace vantrel::app
