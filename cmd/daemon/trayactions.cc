// The tray menu's actions: the views of the app window, the daemon switches, the app itself with
// the service behind it, a device's file page in the browser, and the quit.
#include <unistd.h>

#include <memory>

#include "base/filepath.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "base/text.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/frontend.h"
#include "cmd/daemon/tray.h"
#include "internal/appwindow/appwindow.h"
#include "internal/config/config.h"
#include "internal/daemon/filepage/filepage.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/client.h"
#include "internal/trayspawn/trayspawn.h"

namespace vantrel::daemoncmd {

namespace {

using Opener = std::function<base::Result<appwindow::Action>()>;

// Runs an app-window view on a task of its own, starting the session server first when asked,
// and logs the outcome.
void openView(trayClient& c, bool session, std::string name, Opener open,
              std::function<std::string(const std::string&)> ok,
              std::function<std::string(const base::Error&)> fail) {
  c.go(std::move(name), [logger = c.logger, configDir = c.configDir, session, open, ok, fail] {
    if (session) spawnSession(logger, configDir);
    base::Result<appwindow::Action> a = open();
    logger.Infof("%s", a ? ok(*a) : fail(a.error()));
  });
}

// The failure line of a view: the format given, with the error.
std::function<std::string(const base::Error&)> failed(std::string_view format) {
  return [format](const base::Error& err) { return base::Sprintf(format, err); };
}

}  // namespace

void trayClient::go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lk(tasks_mu_);
    ++tasks_;
  }
  base::Go(std::move(name), [this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  });
}

trayClient::~trayClient() {
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [this] { return tasks_ == 0; });
}

void trayClient::report(std::string_view what, const base::Error& err) {
  if (!err) return;
  logger.Infof("%s: %v", what, explain(err, configDir, sock));
}

void trayClient::attach(tray::Tray& t) {
  t.Model = [this] { return model(); };
  t.Unreached = [this] { return why(); };
  t.OpenSettings = [this] {
    openView(*this, false, "tray settings", [d = configDir] {
      return appwindow::OpenSettings(d);
    }, [](const std::string& a) { return "app window: " + a + ", settings"; },
             failed("could not open the settings in the app: %v"));
  };
  t.OpenApp = [this] { openApp(); };
  t.Quit = [this, &t] { stop(t); };
  t.Lang = [this] { return lang(); };
  t.Exit = [this] { return exit(); };
  t.SetExit = [this](const std::string& device) {
    report("exit device", ipc::StartExit(ctx, sock, device));
  };
  t.OpenFiles = [this](const std::string& device) { openFiles(device); };
  t.UseAccount = [this](const std::string& email) {
    go("tray account", [this, email] {
      report("switch account", ipc::UseAccount(ctx, sock, email));
    });
  };
  t.Login = [this] {
    openView(*this, true, "tray login", [d = configDir] {
      return appwindow::OpenLogin(d);
    }, [](const std::string& a) { return "app window: " + a + ", login box"; },
             failed("could not open the login box in the app: %v"));
  };
  t.OpenDiag = [this] {
    openView(*this, false, "tray diagnostics", [d = configDir] {
      return appwindow::OpenDiag(d);
    }, [](const std::string& a) { return "app window: " + a + ", diagnostics"; },
             failed("could not open the diagnostics window in the app: %v"));
  };
  t.UseOrg = [this](const std::string& id) {
    go("tray organisation", [this, id] {
      report("switch organisation", ipc::UseOrg(ctx, sock, id));
    });
  };
  t.OpenOrg = [this](const std::string& arg) {
    openView(*this, true, "tray organisation box", [d = configDir, arg] {
      return appwindow::OpenOrg(d, arg);
    }, [arg](const std::string& a) { return "app window: " + a + ", organisation box " + arg; },
             failed("could not open the organisation box in the app: %v"));
  };
  t.OpenUpdate = [this] {
    openView(*this, false, "tray update", [d = configDir] {
      return appwindow::OpenUpdate(d);
    }, [](const std::string& a) { return "app window: " + a + ", update"; },
             failed("could not open the update question in the app: %v"));
  };
  t.EngineOff = [this] { return engineOff(); };
  t.Log = [this](const std::string& line) { logger.Infof("%s", line); };
}

void trayClient::openFiles(const std::string& device) {
  if (!appwindow::Installed()) {
    // On the caller: the device's file page in the browser.
    const std::string address = filepage::PageURL(device);
    if (browse) {
      browse(address);
    } else {
      openBrowser(address, logger);
    }
    return;
  }
  openView(*this, true, "tray files", [d = configDir, device] {
    return appwindow::OpenFiles(d, device);
  }, [device](const std::string& a) { return "app window: " + a + ", files of " + device; },
           [device](const base::Error& err) {
             return base::Sprintf("could not open the files of %s in the app: %v", device, err);
           });
}

void trayClient::openApp() {
  // Never waits: this may run on the bus thread. A summon under way drops the click.
  if (summoning_.exchange(true)) return;
  go("tray summon", [this] {
    reviveEngine(logger, serviceBus, *clock);
    summon(logger, configDir);
    summoning_.store(false);
  });
}

void trayClient::stop(tray::Tray& t) {
  // 1.
  const int n = trayspawn::Sessions(configDir);
  if (n > 0) {
    const quitAnswer answer = confirm(lang(), n);
    if (!answer.shown) {
      logger.Infof("the quit question could not be shown (%v); quitting ends %d terminal sessions",
                   answer.why, static_cast<int64_t>(n));
    }
    if (!answer.go) return;
  }
  // 2.
  quit(errQuitFromMenu);
  // 3.
  dismiss(logger, configDir);
  // 4.
  auto [limited, cancel] = base::WithTimeout(base::Background(), quitGrace, *clock);
  base::Error err = ipc::Stop(limited, sock);
  if (err) {
    // 5.
    report("stop the daemon", err);
  } else if (ipc::WaitGone(limited, sock, *clock)) {
    // 6.
    logger.Infof(
        "the daemon accepted the stop but had not finished after %s; this machine's DNS and "
        "routing may not have been put back",
        base::FormatDuration(quitGrace));
  }
  cancel();
  // 7.
  t.Stop();
}

void dismiss(const base::Logger& logger, const std::string& configDir) {
  base::Result<bool> asked = appwindow::Dismiss(configDir);
  if (!asked) {
    logger.Infof("could not ask the app windows to close: %v", asked.error());
  } else if (*asked) {
    logger.Infof("app window: asked every window to close");
  } else {
    logger.Infof("app window: none were open");
  }
  base::Result<trayspawn::Action> sess = trayspawn::Dismiss(configDir);
  if (!sess) {
    logger.Infof("could not stop the session server: %v", sess.error());
  } else {
    logger.Infof("%s: %s", trayspawn::Sess.What, *sess);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), dismissFilesGrace);
  base::Result<trayspawn::Action> files = trayspawn::DismissFiles(ctx, configDir);
  cancel();
  if (!files) {
    logger.Infof("could not stop the file server: %v", files.error());
  } else {
    logger.Infof("%s: %s", trayspawn::Files.What, *files);
  }
}

void summon(const base::Logger& logger, const std::string& configDir) {
  spawnSession(logger, configDir);
  base::Result<appwindow::Action> a = appwindow::Summon(configDir);
  if (!a) {
    logger.Infof("could not put the app window on screen: %v", a.error());
    return;
  }
  logger.Infof("app window: %s", *a);
}

bool serviceStopped(uint32_t state) { return state != 0 && state != 2 && state != 4; }

void awaitStopped(const base::Context& ctx, const std::string& bus, base::Clock& clock) {
  auto [limited, cancel] = base::WithTimeout(ctx, settlingWait, clock);
  while (serviceState(bus) == 3) {
    if (clock.Sleep(limited, serviceTick)) break;
  }
  cancel();
}

void reviveEngine(const base::Logger& logger, const std::string& bus, base::Clock& clock) {
  if (!serviceStopped(serviceState(bus))) return;
  awaitStopped(base::Background(), bus, clock);
  if (base::Error err = startService(bus)) logger.Infof("could not start the service: %v", err);
}

quitAnswer confirmQuit(const std::string& lang, int n) {
  const std::string text =
      i18n::Expand(i18n::Text(lang, "tray.quit_confirm"), {{"detail", std::to_string(n)}});
  // The question is a program of its own, so that the toolkit behind it never stays loaded in
  // the idle tray.
  std::string exe;
  char buf[4096];
  const ssize_t len = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (len > 0) {
    exe = base::filepath::Join({base::filepath::Dir(std::string(buf, static_cast<size_t>(len))),
                                config::BinaryName("question")});
  }
  if (exe.empty()) return {true, false, base::NewError("our own executable cannot be found")};
  base::proc::Options o;
  o.argv = {exe, "Vantrel", text};
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.started) return {true, false, out.err};
  if (out.status.code == 0) return {true, true, {}};
  if (out.status.code == 1) return {false, true, {}};
  return {true, false,
          base::NewError(base::text::TrimSpace(out.stderr_data).empty()
                             ? out.status.String()
                             : std::string(base::text::TrimSpace(out.stderr_data)))};
}

void openBrowser(const std::string& address, const base::Logger& logger) {
  // Only web addresses go to the desktop's opener: anything else could name a file or a
  // program to run.
  const std::string lower = base::text::ToLower(address);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    logger.Infof("not opening %q in the browser: only http and https addresses are opened",
                 address);
    return;
  }
  base::Error err;
  base::Result<std::string> opener = base::proc::LookPath("xdg-open");
  if (!opener) {
    err = opener.error();
  } else {
    // The handle is dropped at once: the opener is reaped in the background, never waited for.
    base::Result<base::proc::Detached> child = base::proc::SpawnDetached({*opener, address});
    if (!child) err = child.error();
  }
  if (err) logger.Infof("could not open the browser (%v); the address is %s", err, address);
}

}  // namespace vantrel::daemoncmd
