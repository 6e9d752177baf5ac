#include "cmd/rd/program.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/filepath.h"
#include "base/flag/flag.h"
#include "base/format.h"
#include "base/packet.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/daemon/settings/settings.h"
#include "internal/doorprog/doorprog.h"
#include "internal/doorsock/doorsock.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdhost/methods.h"
#include "internal/sessrpc/sessrpc.h"

#ifndef VANTREL_BUILD_MARK
#define VANTREL_BUILD_MARK "?"
#endif

namespace vantrel::rdprog {

namespace {

namespace fp = base::filepath;

constexpr std::string_view kProgram = "vantrel-rd";
constexpr std::string_view kBuildMark = VANTREL_BUILD_MARK;
const std::string kSockName = doorsock::SockName("rd");

struct Flags {
  std::string config;
  std::string daemon_socket;
  std::string state_dir;
  std::vector<std::string> args;  // positional
};

// The exit code when the program ends here: 0 after the usage on a help flag, 2 after the
// parser's complaint.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f) {
  flag::FlagSet fs(std::string(kProgram), flag::ErrorHandling::kContinueOnError);
  fs.StringVar(&f->config, "config", "", "where state, logs and the socket go (field tests)");
  fs.StringVar(&f->daemon_socket, "daemon-socket", "",
               "the daemon's IPC socket, when the parent knows it");
  fs.StringVar(&f->state_dir, "state-dir", "",
               "the daemon's state directory, where offer_remote_desktop is read");
  if (base::Error err = fs.Parse(args)) return base::Is(err, flag::ErrHelp) ? 0 : 2;
  f->args = fs.Args();
  return std::nullopt;
}

// Whether a secure desktop (the lock screen) may be used, asked at every switch to one.
std::function<bool()> SecureDesktopPermission(std::shared_ptr<doorprog::Log> log,
                                              std::string state_dir) {
  return [log, state_dir] {
    if (state_dir.empty()) {
      log->Logf("desktop: switched to a secure desktop - refused (no --state-dir)");
      return false;
    }
    base::Result<settings::Loaded> s = settings::Load(state_dir);
    const bool allow = s && s->settings.offer_remote_desktop;
    log->Logf("desktop: switched to a secure desktop - offer_remote_desktop=%v (err=%v)", allow,
              s ? base::Error() : s.error());
    return allow;
  };
}

// Who answers on the daemon's socket, as the kernel tells it: the daemon's user and process,
// by which its door streams are told apart from this user's own programs.
std::optional<rdhost::DaemonPeer> LearnDaemon(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), doorsock::kDialTimeout);
  auto conn = base::net::Dial(ctx, "unix", path);
  cancel();
  if (!conn) return std::nullopt;
  base::Result<base::net::PeerCred> cred = (*conn)->PeerCredentials();
  (void)(*conn)->Close();
  if (!cred) return std::nullopt;
  return rdhost::DaemonPeer{cred->uid, cred->pid};
}

// The daemon as learnt at registration, read by every new connection.
class DaemonCell {
 public:
  void Set(std::optional<rdhost::DaemonPeer> d) {
    std::lock_guard lk(mu_);
    d_ = d;
  }
  std::optional<rdhost::DaemonPeer> Get() const {
    std::lock_guard lk(mu_);
    return d_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<rdhost::DaemonPeer> d_;
};

}  // namespace

int Run(const std::vector<std::string>& args, Sources sources) {
  base::TuneAllocator();
  // The stop signals are read from a descriptor: blocked before any thread starts.
  doorprog::StopSignals stop_signals({SIGINT, SIGTERM});

  Flags f;
  if (std::optional<int> code = ParseFlags(args, &f)) return *code;
  if (base::Error err = doorsock::StrayArgs(f.args)) {
    fprintf(stderr, "%s\n", err.Message().c_str());
    return doorsock::kExitStrayArgs;
  }

  auto log = std::make_shared<doorprog::Log>();
  rddesk::Shared().SetAllowSecure(SecureDesktopPermission(log, f.state_dir));

  base::Result<std::string> sock = doorsock::Path(f.config, kSockName);
  if (!sock) {
    fprintf(stderr, "could not work out where the socket goes: %s\n",
            sock.error().Message().c_str());
    return 1;
  }
  if (base::Result<std::string> dir = config::UserDir(f.config)) {
    (void)base::MkdirAll(*dir, 0700);
    // No cap: the file is appended to for as long as the user keeps it.
    log->Open(fp::Join({*dir, "rd.log"}), std::numeric_limits<int64_t>::max());
  }
  std::shared_ptr<const base::Logger> logger = log->AsLogger();
  sessrpc::SetWho("remote desktop");
  sessrpc::SetLogger(logger);

  rdhost::Options ho;
  ho.screen = std::move(sources.screen);
  ho.audio = std::move(sources.audio);
  ho.log = logger;
  base::Result<std::shared_ptr<rdhost::Host>> host = rdhost::Host::New(std::move(ho));
  if (!host) {
    log->Logf("%v", host.error());
    log->Close();
    return 1;
  }
  std::shared_ptr<rdhost::Methods> methods = rdhost::Methods::New({.host = *host});

  // Whoever reaches the socket drives the screen: only this user's programs and the daemon are
  // served, and of those only this user's own may stop the host.
  auto daemon = std::make_shared<DaemonCell>();
  const uid_t self = geteuid();
  sessrpc::AdmitHandler admit =
      [methods, daemon, self](sessrpc::PushFunc push,
                              const sessrpc::Peer& peer) -> base::Result<std::shared_ptr<sessrpc::Handler>> {
    const rdhost::PeerKind kind = rdhost::JudgePeer(peer.cred, self, daemon->Get());
    if (kind == rdhost::PeerKind::kRefused) {
      if (!peer.cred) return base::Fail(base::NewError("the peer's credentials are unknown"));
      return base::Fail(base::Errorf("uid %d (pid %d) is neither this user nor the daemon",
                                     peer.cred->uid, peer.cred->pid));
    }
    return methods->NewHandler(std::move(push), kind == rdhost::PeerKind::kDoor);
  };
  sessrpc::ServerLimits limits;
  limits.max_message = rdhost::kMaxViewerMessage;
  base::Result<std::shared_ptr<sessrpc::Server>> served =
      sessrpc::Server::ServeAdmitting(*sock, admit, limits);
  if (!served) {
    if (base::Is(served.error(), doorsock::kErrAlreadyServing)) {
      log->Logf("another remote desktop server is already listening on %s - leaving", *sock);
      log->Close();
      return doorsock::kExitAlreadyServing;
    }
    log->Logf("could not open the socket: %v", served.error());
    log->Close();
    return 1;
  }
  std::shared_ptr<sessrpc::Server> srv = *served;
  log->Logf("remote desktop server up - pid=%d version=%s build=%s socket=%s", getpid(),
            config::kVersion, kBuildMark, srv->Addr());

  // The daemon is learnt before it hears of the socket, so that its first door stream is known
  // for what it is; lanes are asked for on its socket whether or not it took the registration.
  if (base::Result<std::string> path = doorprog::DaemonSocket(f.config, f.daemon_socket)) {
    daemon->Set(LearnDaemon(*path));
    (*host)->SetDaemonPath(*path);
  }
  doorprog::Register(*log, "rd", f.config, f.daemon_socket, srv->Addr());

  methods->StartClip(rdhost::WatcherClip(), rddesk::Shared());

  // Signals on a queue of one.
  stop_signals.Start("rd signals");
  const std::shared_ptr<base::Chan<int>>& signals = stop_signals.queue();
  if (base::Select({base::OnSignal(methods->Asked()), base::OnRecv(signals)}) == 0) {
    log->Logf("stopping - the tray asked (%s)", "rd.quit");
  } else {
    log->Logf("stopping - a signal arrived");
  }

  // Closing ends every connection; waiting lets each end its watch and listen and lift the keys
  // it held before the program goes.
  (void)srv->Close();
  srv->Wait();
  stop_signals.Stop();
  log->Close();
  return 0;
}

}  // namespace vantrel::rdprog
