#include "cmd/daemon/run.h"

#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/packet.h"
#include "base/task.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/console.h"
#include "cmd/daemon/early.h"
#include "cmd/daemon/flags.h"
#include "cmd/daemon/hosted.h"
#include "cmd/daemon/signals.h"
#include "cmd/daemon/verify.h"
#include "internal/appwindow/appwindow.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/proxy/local_proxy.h"
#include "internal/daemon/state/state.h"

namespace vantrel::daemoncmd {

namespace {

// How long the end of the program waits for the tasks that its servers and tunnels leave
// ending after the daemon closed.
constexpr base::Duration kTasksGrace = std::chrono::seconds(5);

// Runs `fn` when the scope ends, whichever way it ends.
template <typename F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

std::string errorLine(const base::Error& err) {
  // The text may be the daemon's, which has it from another device or the control server: an
  // escape sequence in it must not drive the reader's terminal. Line breaks between the parts of
  // a joined error stay.
  const std::string text = err.Message();
  std::string printable;
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    printable += ipc::Printable(rest.substr(0, nl)) + "\n";
  }
  printable += ipc::Printable(rest);
  return base::Sprintf("%s: %s\n", kProgram, printable);
}

void exit(const base::Error& err) {
  if (!err) std::exit(0);
  quiet(STDERR_FILENO)(errorLine(err));
  std::exit(1);
}

Zone localZone(base::Time at) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at.Sys()));
  struct tm tm {};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  const long abs_min = (off < 0 ? -off : off) / 60;
  return {base::Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", abs_min / 60, abs_min % 60),
          tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

int workStatus(const base::Error& err, const base::Logger& log) {
  if (!err) return 0;
  // The daemon core logged its own sentence when the token was refused.
  if (base::Is(err, app::ErrLoginRequired)) return kExitLoginRequired;
  log.Infof("%v", err);
  return 1;
}

base::Error run(const base::Context& ctx, const base::Logger& log, const frontEnd& fe,
                const std::vector<std::string>& args) {
  // 1. The daemon's flags; a bad one ends the process with status 2, a help flag with 0.
  flag::FlagSet fs(std::string(kProgram), flag::ErrorHandling::kExitOnError);
  fs.SetOutput(programStderrOutput());
  DaemonFlags f;
  defineDaemonFlags(fs, &f, hostname());
  (void)fs.Parse(args);
  // 2. A word the command table did not take.
  if (!fs.Args().empty()) {
    printHelp(programStderrOutput());
    return base::Errorf("unknown command %q", fs.Args().front());
  }
  // 3.
  std::optional<proxy::ProxySpec> proxy_option;
  if (!f.proxy.empty()) {
    base::Result<proxy::ProxySpec> parsed = proxy::ParseProxySpec(f.proxy);
    if (!parsed) return parsed.error();
    proxy_option = *parsed;
  }
  // 4.
  if (f.logout) {
    base::Result<std::string> dir = config::StateDir(f.config);
    if (!dir) return dir.error();
    if (base::Error err = state::Clear(*dir)) return err;
    log.Infof("stored token discarded");
    return {};
  }
  // 5.
  if (f.device_type.empty()) {
    return base::NewError("--device-type cannot be empty; omit it to use this build's value");
  }
  // 6.
  log.Infof("%s", config::Build());
  const Zone zone = localZone(base::RealClock().Now());
  log.Infof("log times are local time: %s (%s), and every line below is stamped with no offset",
            zone.offset, zone.abbreviation);
  // 7. Signals end the first context; the quit function ends the second with its own cause.
  auto [signal_ctx, release_signals] = signalContext(ctx);
  auto [cause_ctx, end_cause] = base::WithCancelCause(signal_ctx);
  OnExit release{[&, release_signals = release_signals, end_cause = end_cause] {
    release_signals();
    end_cause({});
  }};
  // 8.
  app::Options opts;
  opts.ConfigDir = f.config;
  opts.DeviceType = f.device_type;
  opts.Name = f.name;
  opts.LocalAPI = f.local_api;
  opts.LocalAPIPort = f.local_api_port;
  opts.Proxy = proxy_option;
  opts.Tun = f.tun;
  opts.FakeFingerprint = f.fake_fingerprint;
  opts.NoPrivateCandidates = f.no_private_candidates;
  opts.ForceRelay = f.force_relay;
  // 9.
  fe.hook(opts, [end_cause = end_cause] { end_cause(errQuitFromMenu); });
  // 10. Every task from here on is the daemon's, and is waited for when it stops.
  const uint64_t first_task = base::NextTaskID();
  base::Result<std::shared_ptr<app::Daemon>> d = app::Wire(cause_ctx, log, std::move(opts));
  if (!d) return d.error();
  OnExit close{[daemon = *d] { daemon->Close(); }};
  // 11. The verification runs answer or dial one tunnel instead of serving.
  if (f.listen || f.connect) {
    (*d)->Start();
    if (f.listen) return (*d)->AcceptCalls(cause_ctx);
    base::Result<std::shared_ptr<registry::Conn>> tunnel = (*d)->Dial(cause_ctx, f.peer);
    if (!tunnel) return tunnel.error();
    return roundTrip(cause_ctx, *tunnel, log);
  }
  // 12.
  return fe.serve(signal_ctx, cause_ctx, end_cause, **d, first_task, kTasksGrace);
}

int Main(const std::vector<std::string>& args) {
  base::TuneAllocator();
  // At most two malloc arenas. glibc gives a thread that finds the arenas busy a new one, up to
  // eight per core, each keeping its own free memory that a trim cannot give back; the daemon's
  // threads mostly wait, and with two the data path's allocating threads still keep apart (its
  // throughput through the proxy and the TUN stays the same) while the idle daemon holds about
  // 0.6 MiB less.
  mallopt(M_ARENA_MAX, 2);
  // A write to a pipe or socket whose reader went away fails with EPIPE and takes the writer's
  // own way out, in every role: the byte pipes and the MCP server write into pipes from ssh or an
  // assistant, and the daemon copies its log to a reader that may go.
  signal(SIGPIPE, SIG_IGN);
  // 1. Early commands work on the standard streams as inherited, before anything else.
  if (!args.empty()) {
    if (const EarlyCommand* early = findEarly(args.front())) {
      exit((*early)(std::vector<std::string>(args.begin() + 1, args.end())));
    }
  }
  // 2.
  const bool console = attachConsole();
  // 3.
  if (Dispatched d = dispatch(args); d.handled) exit(d.err);
  // 4. The daemon. The stop signals go to the signal watch, in every thread from here on.
  blockStopSignals();
  const std::function<void()> restore = disableQuickEdit();
  OpenedLog log = openLog(configDirArg(args), console);
  // A sign-in needed in a foreground run opens the app window's login box, where that program
  // comes with this executable.
  std::function<base::Result<std::string>()> ask;
  if (appwindow::Installed()) {
    ask = [dir = configDirArg(args)]() -> base::Result<std::string> {
      return appwindow::OpenLogin(dir);
    };
  }
  frontEnd fe{log.logger, log.path, ask, underServiceManager};
  const int status = runHosted([&](const base::Context& ctx) {
    return workStatus(run(ctx, log.logger, fe, args), log.logger);
  });
  // Every task is joined before the program returns: one still running could touch what exit
  // tears down. One that does not end is named, and the process ends without tearing anything
  // down.
  if (std::vector<base::TaskInfo> left = base::WaitForTasks(kTasksGrace); !left.empty()) {
    log.logger.Warnf("! %d task(s) still running %v after the stop, left behind: %s", left.size(),
                     kTasksGrace, base::TaskNames(left));
    log.close();
    restore();
    std::fflush(nullptr);
    ::_exit(status);
  }
  log.close();
  restore();
  return status;
}

}  // namespace vantrel::daemoncmd
