// The run of one tray process: the icon lock, the tray log, the status the daemon gives, the
// door servers started and announced after each answer, and the order in which it all ends.
#include "cmd/daemon/tray.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/task.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/frontend.h"
#include "cmd/daemon/signals.h"
#include "internal/closewatch/closewatch.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"

namespace vantrel::daemoncmd {

base::Error runTray(const base::Context& ctx, const std::vector<std::string>& args) {
  return runIcon(ctx, "tray", "Run the notification-area icon for a daemon on this machine.", args,
                 false);
}

base::Error runOpen(const base::Context& ctx, const std::vector<std::string>& args) {
  return runIcon(ctx, "open", "Make sure Vantrel is running on this machine.", args, true);
}

iconLock takeIconLock(const std::string& configDir) {
  base::Result<std::string> dir = config::UserDir(configDir);
  if (!dir) return {[] {}, true};
  (void)base::MkdirAll(*dir, 0700);
  const base::FileLock lock = base::TryLockFile(base::filepath::Join({*dir, "tray.lock"}));
  if (lock.fd < 0) return {[] {}, !lock.held};
  return {[fd = lock.fd] { close(fd); }, true};
}

OpenedLog openTrayLog(const std::string& configDir, bool console) {
  base::Result<std::string> dir = config::UserDir(configDir);
  if (dir) (void)base::MkdirAll(*dir, 0700);
  return openLogIn(dir ? *dir : "", console, "tray");
}

// --- The status -------------------------------------------------------------------------------

screen::Model trayClient::model() {
  std::lock_guard lk(mu_);
  return snap_.model;
}

base::Error trayClient::why() {
  std::lock_guard lk(mu_);
  return unreached_;
}

std::string trayClient::lang() {
  std::lock_guard lk(mu_);
  return snap_.language;
}

tray::Exit trayClient::exit() {
  std::lock_guard lk(mu_);
  return {snap_.exit_device, snap_.exit_on,     snap_.exit_suspended,
          snap_.exit_pending, snap_.exit_failed, snap_.exit_lost};
}

bool trayClient::engineOff() {
  std::lock_guard lk(mu_);
  return snap_.engine_off;
}

std::string trayClient::shareHome() {
  std::lock_guard lk(mu_);
  return snap_.share_home;
}

bool trayClient::reload(const base::Context& c) {
  auto [limited, cancel] = base::WithTimeout(c, reloadLimit);
  base::Result<ipc::Snapshot> got = ipc::Fetch(limited, sock);
  cancel();
  std::lock_guard lk(mu_);
  if (!got) {
    if (!unreached_ || unreached_.Message() != got.error().Message()) {
      logger.Infof("the daemon stopped answering: %v", explain(got.error(), configDir, sock));
    }
    unreached_ = got.error();
    return false;
  }
  const bool was = static_cast<bool>(unreached_);
  if (was) logger.Infof("the daemon is answering");
  snap_ = std::move(*got);
  unreached_ = {};
  return was;
}

void trayClient::watchEnded(const base::Error& err) {
  if (!err) return;
  logger.Infof("the change feed stopped: %v", explain(err, configDir, sock));
}

void trayClient::changed(tray::Tray& t) {
  if (reload(ctx)) {
    announceDoor(ctx, sock, configDir, logger, trayspawn::Sess);
    spawnDoor(logger, trayspawn::Files, configDir,
              {"--daemon-socket=" + sock, "--share-home=" + shareHome()});
    announceDoor(ctx, sock, configDir, logger, trayspawn::Files);
  }
  t.Refresh();
}

// --- Door servers -----------------------------------------------------------------------------

void spawnDoor(const base::Logger& logger, const trayspawn::Door& d, const std::string& configDir,
               const std::vector<std::string>& extra) {
  trayspawn::SetNote([logger](const std::string& line) { logger.Infof("%s", line); });
  base::Result<trayspawn::Action> a = trayspawn::Summon(d, configDir, extra);
  if (!a) {
    logger.Infof("could not start the %s: %v", d.What, a.error());
    return;
  }
  logger.Infof("%s: %s", d.What, *a);
}

void spawnSession(const base::Logger& logger, const std::string& configDir) {
  spawnDoor(logger, trayspawn::Sess, configDir, {});
}

void announceDoor(const base::Context& ctx, const std::string& sock, const std::string& configDir,
                  const base::Logger& logger, const trayspawn::Door& d) {
  base::Result<trayspawn::Action> a = trayspawn::Announce(ctx, sock, configDir, d);
  if (!a) {
    logger.Infof("could not tell the daemon about the %s: %v", d.What, a.error());
    return;
  }
  logger.Infof("%s: %s", d.What, *a);
}

// --- The icon's registration ------------------------------------------------------------------

void watchTrayWindow(const base::Logger& logger, const base::Context& ctx,
                     const closewatch::Options& buses, base::Clock& clock) {
  // The item's bus name, as the tray library registers it.
  const std::string item =
      base::Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int64_t>(getpid()));
  auto logf = [logger](const std::string& line) { logger.Infof("close watch: %s", line); };
  for (int i = 0; i < windowTries; ++i) {
    base::Result<int> n = closewatch::Watch(item, logf, buses);
    if (!n) {
      logger.Infof("tray window watch: %v", n.error());
      return;
    }
    if (*n > 0) {
      logger.Infof("tray window watch: on (%d window)", static_cast<int64_t>(*n));
      return;
    }
    if (clock.Sleep(ctx, windowTry)) return;
  }
  logger.Infof("tray window watch: no systray window appeared in 10s");
}

// --- The run ----------------------------------------------------------------------------------

base::Error runIcon(const base::Context& ctx, std::string_view name, std::string_view blurb,
                    const std::vector<std::string>& args, bool asked) {
  // The stop signals go to the signal watch in every thread started from here on.
  blockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  // 1.
  CommandFlags cf = commandFlags(name, "", blurb);
  if (base::Error err = cf.fs->Parse(args)) return err;
  const std::string configDir = *cf.config;
  // 2.
  base::Result<std::string> sock = socketFor(configDir);
  if (!sock) return sock.error();
  // 3.
  iconLock lock = takeIconLock(configDir);
  // 4.
  OpenedLog log = openTrayLog(configDir, false);
  const base::Logger logger = log.logger;
  // 5.
  const bool service = asked, window = asked, icon = lock.won;
  // 6.
  if (service) reviveEngine(logger, "", base::RealClock());
  if (window) summon(logger, configDir);
  // 7.
  if (!icon) {
    log.close();
    lock.release();
    return {};
  }
  // 8.
  logger.Infof("%s (tray)", config::Build());
  // 9.
  spawnSession(logger, configDir);
  // 10. Signals end the first context; the quit ends the second with its own cause. The
  // sender of each stop signal is logged.
  std::function<void()> unwatchSenders = watchStopSignalsFrom([logger](int signo, pid_t pid) {
    auto [line, described] = closewatch::Line(closewatch::FromSignal(signo, pid));
    if (described) logger.Infof("close watch: %s", line);
  });
  auto [signal_ctx, release_signals] = signalContext(ctx);
  auto [tray_ctx, end_cause] = base::WithCancelCause(signal_ctx);
  // 11.
  auto client = std::make_shared<trayClient>();
  client->sock = *sock;
  client->configDir = configDir;
  client->logger = logger;
  client->quit = end_cause;
  client->ctx = tray_ctx;
  tray::Tray t;
  client->attach(t);
  // 12.
  base::TaskHandle watch = base::Go("tray watch", [client, &t, tray_ctx = tray_ctx] {
    ipc::WatchLoop(
        tray_ctx, client->sock, [&] { client->changed(t); },
        [&](const base::Error& err) { client->watchEnded(err); });
  });
  base::TaskHandle signals = base::Go("tray signals", [&t, tray_ctx = tray_ctx] {
    tray_ctx.Done().Wait();
    t.Stop();
  });
  base::TaskHandle window_watch =
      base::Go("tray window watch", [logger, tray_ctx = tray_ctx] {
        watchTrayWindow(logger, tray_ctx);
      });
  // 13.
  if (base::Error err = t.Run()) logger.Infof("tray: %v", err);
  // 14.
  logger.Infof("tray stopped: %s", stopReason(signal_ctx, base::Cause(tray_ctx)));
  // 15.
  end_cause({});
  watch.Join();
  signals.Join();
  window_watch.Join();
  closewatch::Unwatch();
  release_signals();
  unwatchSenders();
  log.close();
  lock.release();
  return {};
}

}  // namespace vantrel::daemoncmd
