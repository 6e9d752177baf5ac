#include "cmd/sess/program.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/filepath.h"
#include "base/flag/flag.h"
#include "base/format.h"
#include "base/packet.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/doorprog/doorprog.h"
#include "internal/doorsock/doorsock.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"
#include "internal/sesshost/host.h"
#include "internal/sesshost/letter.h"
#include "internal/sesshost/upgrade.h"
#include "internal/sessrpc/sessrpc.h"

#ifndef VANTREL_BUILD_MARK
#define VANTREL_BUILD_MARK "?"
#endif

namespace vantrel::sessprog {

namespace {

namespace fp = base::filepath;

constexpr std::string_view kProgram = "vantrel-sess";
constexpr std::string_view kBuildMark = VANTREL_BUILD_MARK;
// How long shutdown waits for the windows' requests, once called off, and for the sessions'
// terminals to be gone.
constexpr base::Duration kRequestsGrace = std::chrono::seconds(10);
constexpr base::Duration kSessionsGrace = std::chrono::seconds(10);

struct Flags {
  std::string config;
  bool hello = false;
  std::string daemon_socket;
  std::vector<std::string> args;  // positional
};

// Gives the exit code when the program ends here: 0 after the usage on a help flag, 2 after the
// parser's complaint and the usage.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f) {
  flag::FlagSet fs(std::string(kProgram), flag::ErrorHandling::kContinueOnError);
  fs.StringVar(&f->config, "config", "", "where state, logs and the socket go (field tests)");
  fs.BoolVar(&f->hello, "hello", false, "ask a running session server for its pid, then exit");
  fs.StringVar(&f->daemon_socket, "daemon-socket", "",
               "where the daemon listens (the spawner passes this; empty follows --config)");
  if (base::Error err = fs.Parse(args)) return base::Is(err, flag::ErrHelp) ? 0 : 2;
  f->args = fs.Args();
  return std::nullopt;
}

int AskHello(doorprog::Log& log, const std::string& path) {
  base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(path);
  if (!c) {
    log.Logf("hello: could not connect - %v", c.error());
    return 1;
  }
  base::Result<sessrpc::Hello> hello = (*c)->Hello();
  (void)(*c)->Close();
  if (!hello) {
    log.Logf("hello: asked but got no answer - %v", hello.error());
    return 1;
  }
  log.Logf("hello: pid=%d version=%s socket=%s", hello->pid, hello->version, path);
  return 0;
}

// What the upgrade hand-over runs on: this program's log, arguments and user folder.
sesshost::UpgradeEnv UpgradeEnvOf(const std::shared_ptr<doorprog::Log>& log,
                                  const std::vector<std::string>& args, const Flags& f) {
  sesshost::UpgradeEnv env;
  env.log = [log](const std::string& line) { log->Logf("%s", line); };
  env.args = args;
  env.user_dir = [config = f.config] { return config::UserDir(config); };
  env.leave = [log] {
    log->Close();
    _exit(0);
  };
  return env;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  base::TuneAllocator();
  // The stop signals are read from a descriptor: blocked before any thread starts.
  doorprog::StopSignals stop_signals({SIGINT, SIGTERM, SIGHUP});

  Flags f;
  if (std::optional<int> code = ParseFlags(args, &f)) return *code;
  if (base::Error err = doorsock::StrayArgs(f.args)) {
    fprintf(stderr, "%s\n", err.Message().c_str());
    return doorsock::kExitStrayArgs;
  }
  // Read before an update can replace the file.
  (void)doorbuild::Stamp();

  auto log = std::make_shared<doorprog::Log>();
  if (base::Result<std::string> dir = config::UserDir(f.config)) {
    // No cap: the file is appended to for as long as the user keeps it.
    log->Open(fp::Join({*dir, "sess.log"}), std::numeric_limits<int64_t>::max());
  }
  std::shared_ptr<const base::Logger> logger = log->AsLogger();
  pty::SetLogger(logger);
  sess::SetLogger(logger);
  sessrpc::SetLogger(logger);
  sessrpc::SetWho("session server");

  base::Result<std::string> sock = doorsock::Path(f.config, sessrpc::kSockName);
  if (!sock) {
    log->Logf("could not resolve the socket path: %v", sock.error());
    log->Close();
    return 1;
  }
  if (f.hello) {
    const int rc = AskHello(*log, *sock);
    log->Close();
    return rc;
  }

  const sesshost::UpgradeEnv upgrade = UpgradeEnvOf(log, args, f);
  // A server started by an upgrade takes the old one's sessions before it opens any socket.
  sesshost::Resumed resumed = sesshost::ResumedTable(upgrade);
  if (!resumed.manager) {
    log->Close();
    return resumed.exit_code;
  }
  std::shared_ptr<sesshost::Host> host = sesshost::Host::NewWith(std::move(resumed.manager));
  host->SetLetter(sesshost::DaemonLetter([config = f.config, flag = f.daemon_socket] {
    return doorprog::DaemonSocket(config, flag);
  }));
  auto owner = [host](sessrpc::PushFunc push) { return host->NewHandler(std::move(push)); };
  auto guest = [host](sessrpc::PushFunc push) { return host->NewGuestHandler(std::move(push)); };

  base::Result<std::shared_ptr<sessrpc::Server>> served = sessrpc::Serve(*sock, owner);
  if (!served) {
    if (base::Is(served.error(), doorsock::kErrAlreadyServing)) {
      log->Logf("another session server is already listening on %s - leaving", *sock);
      log->Close();
      return doorsock::kExitAlreadyServing;
    }
    log->Logf("could not open the socket: %v", served.error());
    log->Close();
    return 1;
  }
  std::shared_ptr<sessrpc::Server> srv = *served;
  if (base::Error err = srv->ServeGuests(guest)) {
    log->Logf("could not open the guest socket - watch-only grants will not reach this machine: %v",
              err);
  }
  log->Logf("session server up - pid=%d version=%s build=%s socket=%s", getpid(), config::kVersion,
            kBuildMark, srv->Addr());
  doorprog::Register(*log, "sess", f.config, f.daemon_socket, srv->Addr());

  // Signals on a queue of one.
  stop_signals.Start("sess signals");
  const std::shared_ptr<base::Chan<int>>& signals = stop_signals.queue();

  // Servers closed by upgrades that did not happen; their tasks are waited for at the end.
  std::vector<std::shared_ptr<sessrpc::Server>> retired;
  int code = 0;
  for (bool serving = true; serving;) {
    std::optional<std::string> path;
    const int i = base::Select(
        {base::OnRecv(host->Reexec(), path), base::OnSignal(host->Asked()), base::OnRecv(signals)});
    switch (i) {
      case 0: {
        if (!path) break;
        auto [now, why] = sesshost::Reexec(srv, host, *path, *sock, upgrade);
        log->Logf("! re-exec into %s did not happen - %v - serving on as before", *path, why);
        if (!now) {
          log->Logf("could not open the socket again - leaving");
          host->CloseAll();
          code = 1;
          serving = false;
          break;
        }
        if (now != srv) {
          retired.push_back(srv);
          srv = now;
          if (base::Error err = srv->ServeGuests(guest)) {
            log->Logf("could not open the guest socket again: %v", err);
          }
        }
        break;
      }
      case 1:
        log->Logf("stopping - the tray asked (sess.quit)");
        serving = false;
        break;
      default:
        log->Logf("stopping - a signal arrived");
        serving = false;
        break;
    }
  }

  // The link first: requests still running are called off (a command's whole tree ends), so
  // that no window's request holds the stop up.
  if (srv) retired.push_back(srv);
  for (const auto& s : retired) (void)s->Close();
  const base::Time requests_until = base::RealClock().Now() + kRequestsGrace;
  bool left_running = false;
  for (const auto& s : retired) {
    const base::Duration left = requests_until - base::RealClock().Now();
    if (!s->WaitFor(left > base::Duration::zero() ? left : base::Duration::zero())) {
      left_running = true;
    }
  }
  std::shared_ptr<sess::Manager> m = host->Manager();
  std::vector<std::shared_ptr<sess::Session>> sessions;
  for (const sess::Info& i : m->List()) {
    if (auto s = m->Get(i.id)) sessions.push_back(std::move(s));
  }
  host->CloseAll();
  const base::Time until = base::RealClock().Now() + kSessionsGrace;
  for (const auto& s : sessions) {
    const base::Duration left = until - base::RealClock().Now();
    (void)s->Dead().WaitFor(left > base::Duration::zero() ? left : base::Duration::zero());
  }
  if (left_running) {
    // A request that did not end holds its window's tasks: the process ends without them, before
    // anything they may still touch is torn down.
    log->Logf("a window's request was still running at the stop - leaving without it");
    log->Close();
    std::fflush(nullptr);
    _exit(code);
  }
  // Every task of the host (the windows' pumps, the followers of jobs) ends with it.
  host->Stop();
  stop_signals.Stop();
  // What is left are the sessions' own tasks, ending with their terminals.
  if (std::vector<base::TaskInfo> left = base::WaitForTasks(kSessionsGrace); !left.empty()) {
    log->Logf("! %d task(s) still running after the stop, left behind: %s", left.size(),
              base::TaskNames(left));
    log->Close();
    std::fflush(nullptr);
    _exit(code);
  }
  log->Close();
  return code;
}

}  // namespace vantrel::sessprog
