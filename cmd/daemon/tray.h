// The tray process (`vantrel tray`, and `vantrel open` from the application menu): one icon per
// desktop user, following the daemon's change feed, starting and announcing the user's door
// servers, and running the menu's actions, the quit included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "internal/closewatch/closewatch.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/tray/menu.h"
#include "internal/trayspawn/trayspawn.h"

namespace vantrel::daemoncmd {

VANTREL_SENTINEL(errNotAskedYet, "the daemon has not been asked yet");

inline constexpr base::Duration reloadLimit = std::chrono::seconds(15);
inline constexpr base::Duration quitGrace = std::chrono::seconds(45);
inline constexpr base::Duration dismissFilesGrace = std::chrono::seconds(3);
inline constexpr base::Duration settlingWait = std::chrono::seconds(15);
inline constexpr base::Duration serviceTick = std::chrono::milliseconds(500);
inline constexpr int windowTries = 100;
inline constexpr base::Duration windowTry = std::chrono::milliseconds(100);

// The command entries.
base::Error runTray(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runOpen(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runIcon(const base::Context& ctx, std::string_view name, std::string_view blurb,
                    const std::vector<std::string>& args, bool asked);

// One icon per user: an exclusive lock on tray.lock in the per-user folder. won is false only
// when another process holds it; any other failure lets the icon run without the guard.
struct iconLock {
  std::function<void()> release;
  bool won = true;
};
iconLock takeIconLock(const std::string& configDir);

struct OpenedLog;
// tray.log in the per-user folder of the --config value.
OpenedLog openTrayLog(const std::string& configDir, bool console);

// The user's answer to the quit question.
struct quitAnswer {
  bool go = true;      // quit
  bool shown = true;   // false: the question could not be put on screen (go is then true)
  base::Error why;     // why it could not
};
// Asks whether to quit although n terminal sessions end, in the language given.
quitAnswer confirmQuit(const std::string& lang, int n);

// The service's state: 0 unknown (no unit, or unreadable), 1 stopped, 2 starting, 3 stopping,
// 4 running.
uint32_t serviceState(const std::string& bus);
bool serviceStopped(uint32_t state);
base::Error startService(const std::string& bus);

// Opens an http or https address in the desktop's browser, without waiting for it.
void openBrowser(const std::string& address, const base::Logger& logger);

// Everything the tray process shares between its tasks.
class trayClient {
 public:
  std::string sock;
  std::string configDir;
  base::Logger logger;
  base::CancelCauseFunc quit;
  base::Context ctx = base::Background();  // the tray's context

  // The outside world, replaceable in tests.
  base::Clock* clock = &base::RealClock();  // the quit's and the service wait's limits
  std::string serviceBus;                    // systemd's bus; empty: the system bus
  std::function<quitAnswer(const std::string& lang, int n)> confirm = confirmQuit;
  std::function<void(const std::string& address)> browse;  // openBrowser when unset

  // Status accessors; each copies under mu.
  screen::Model model();
  base::Error why();
  std::string lang();
  tray::Exit exit();
  bool engineOff();
  std::string shareHome();

  // Reads the daemon's status; true on the first answer, or the first after failures.
  bool reload(const base::Context& c);
  void watchEnded(const base::Error& err);
  // The change feed's callback.
  void changed(tray::Tray& t);
  // Fills every callback of the tray.
  void attach(tray::Tray& t);
  void report(std::string_view what, const base::Error& err);
  // The quit from the menu.
  void stop(tray::Tray& t);
  // Makes sure of the service, then puts the app window up; repeated calls while one runs are
  // dropped.
  void openApp();
  void openFiles(const std::string& device);
  // Runs fn on a task of its own that the client waits for when it goes away.
  void go(std::string name, std::function<void()> fn);

  trayClient() = default;
  trayClient(const trayClient&) = delete;
  trayClient& operator=(const trayClient&) = delete;
  ~trayClient();

 private:
  std::mutex mu_;
  ipc::Snapshot snap_;
  base::Error unreached_ = errNotAskedYet;
  std::atomic<bool> summoning_{false};  // an icon click's summon is under way
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // action tasks still running
};

// Starts a door server when needed and logs the outcome.
void spawnDoor(const base::Logger& logger, const trayspawn::Door& d, const std::string& configDir,
               const std::vector<std::string>& extra);
void spawnSession(const base::Logger& logger, const std::string& configDir);
void announceDoor(const base::Context& ctx, const std::string& sock, const std::string& configDir,
                  const base::Logger& logger, const trayspawn::Door& d);
// Closes the app windows and stops both door servers, logging each step.
void dismiss(const base::Logger& logger, const std::string& configDir);
// Starts the session server and puts the app window on screen.
void summon(const base::Logger& logger, const std::string& configDir);
// Starts the daemon's service when it is stopped, after waiting out a stop under way.
void reviveEngine(const base::Logger& logger, const std::string& bus, base::Clock& clock);
void awaitStopped(const base::Context& ctx, const std::string& bus, base::Clock& clock);
// Logs how the icon's registration went, and follows the buses once it is registered.
// Tries run on the clock; the buses are the user's unless given.
void watchTrayWindow(const base::Logger& logger, const base::Context& ctx,
                     const closewatch::Options& buses = {}, base::Clock& clock = base::RealClock());

}  // namespace vantrel::daemoncmd
