// Self-update in the daemon: a person's request for the offered release and the run that
// downloads, checks, records and installs it; at the next start, the report of the last attempt.
#include "internal/daemon/app/update.h"

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::app {

using namespace selfupdate;

std::function<installFunc(Daemon& d)> installerFor = platformInstaller;
// The installer's record of this machine's install (install.json in the machine state folder)
// names the edition letter; a missing or unreadable record names none.
std::function<std::string()> installedFlavor = [] {
  base::Result<std::string> dir = config::StateDir("");
  if (!dir) return std::string();
  base::Result<std::string> text =
      base::ReadFile(base::filepath::Join({*dir, "install.json"}), 1 << 20);
  if (!text) return std::string();
  base::Result<base::json::Json> v = base::json::Parse(*text);
  std::string flavor;
  if (v && v->is_object()) (void)base::json::Get(*v, "Flavor", &flavor);
  return flavor;
};
std::function<void(Daemon& d, const std::string& steps_path)> showUpdateWindow =
    [](Daemon& d, const std::string& steps_path) { d.showUpdateWindow(steps_path); };

installFunc platformInstaller(Daemon& d) {
  std::weak_ptr<Daemon> weak = d.weak_from_this();
  return installerWith(
      [weak](std::string_view key) {
        auto d = weak.lock();
        return d ? d->Text(key) : i18n::Text("en", key);
      },
      [weak](const std::string& steps) {
        if (auto d = weak.lock()) showUpdateWindow(*d, steps);
      });
}

base::Result<std::string> Daemon::StartUpdate(const base::Context& ctx, const std::string& flavor) {
  release::File file;
  std::string version;
  installFunc install;
  {
    std::lock_guard lk(update_.mu);
    if (!update_.last || !update_.manifest) return base::Fail(ErrNoUpdate);
    // A run goes on when its offer was taken away and brought back by later notices, though the
    // new offer shows nothing running: one run at a time all the same.
    if (update_running_ || update_.last->state == "downloading" ||
        update_.last->state == "installing") {
      return base::Fail(ErrUpdateRunning);
    }
    const release::Manifest& m = *update_.manifest;
    const std::string effective = flavor.empty() ? installedFlavor() : flavor;
    std::optional<release::File> picked = m.Find(config::kOS, config::kArch, effective);
    if (!picked && effective.empty()) picked = onlyFileFor(m, config::kOS, config::kArch);
    if (!picked) {
      return base::Fail(base::Errorf("release %s has no file for %s/%s %q", m.version, config::kOS,
                                     config::kArch, effective));
    }
    install = installerFor ? installerFor(*this) : installFunc();
    if (!install) return base::Fail(ErrUpdateNotHere);
    auto next = std::make_shared<screen::Update>(*update_.last);
    next->state = "downloading";
    next->error.clear();
    update_.last = std::move(next);
    update_running_ = true;
    file = std::move(*picked);
    version = m.version;
  }
  Changed();

  std::string base_url;
  std::shared_ptr<base::http::Transport> transport;
  if (API) {
    base_url = API->base_url();
    if (API->http()) transport = API->http()->transport();
  }
  // The run outlives the request that started it: it keeps the request's values, not its end.
  base::TaskHandle run = base::Go(
      "update", [self = shared_from_this(), ctx = base::WithoutCancel(ctx), base_url, transport,
                 file, version, reopen = reopenFor(flavor), install] {
        self->runUpdate(ctx, base_url, transport, file, version, reopen, install);
      });
  {
    std::lock_guard lk(update_.mu);
    update_run_ = std::move(run);
  }
  return version;
}

void Daemon::runUpdate(const base::Context& ctx, const std::string& base_url,
                       std::shared_ptr<base::http::Transport> transport, const release::File& file,
                       const std::string& version, const std::string& reopen,
                       const installFunc& install) {
  const std::string folder = Dir + "/" + std::string(kUpdateFolder);
  base::Error err;
  auto path = fetchVerified(ctx, std::move(transport), base_url, file, folder);
  if (!path) {
    err = path.error();
  } else {
    setUpdateState(version, "installing", "");
    attempt a;
    a.version = version;
    a.from = std::string(config::kVersion);
    a.at = clock_->Now();
    a.reopen = reopen;
    err = writeAttempt(folder, a);
    if (!err) {
      logger_.Infof("update: installing %s (%s) over %s", version, file.name, config::kVersion);
      err = install(ctx, file, *path);
    }
  }
  if (err) logger_.Warnf("! update to %s failed: %v", version, err);
  // The run ends in the same hold that shows its failure, so a start seen after "failed" is
  // never refused as still under way.
  bool changed = false;
  {
    std::lock_guard lk(update_.mu);
    update_running_ = false;
    if (err) changed = restateLocked(version, "failed", err.Message());
  }
  if (changed) Changed();
}

bool Daemon::restateLocked(const std::string& version, const std::string& state,
                           const std::string& reason) {
  if (!update_.last || update_.last->version != version) return false;
  auto next = std::make_shared<screen::Update>(*update_.last);
  next->state = state;
  next->error = reason;
  update_.last = std::move(next);
  return true;
}

void Daemon::setUpdateState(const std::string& version, const std::string& state,
                            const std::string& reason) {
  bool changed = false;
  {
    std::lock_guard lk(update_.mu);
    changed = restateLocked(version, state, reason);
  }
  if (changed) Changed();
}

void Daemon::reportUpdateAttempt() {
  attemptReport r = selfupdate::reportUpdateAttempt(Dir, config::kVersion);
  if (r.line.starts_with("! ")) {
    logger_.Warnf("%s", r.line);
  } else if (!r.line.empty()) {
    logger_.Infof("%s", r.line);
  }
  last_attempt_ = std::move(r.record);
}

}  // namespace vantrel::app
