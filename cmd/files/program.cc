#include "cmd/files/program.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <mutex>

#include "base/context.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/flag/flag.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/packet.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/doorprog/doorprog.h"
#include "internal/doorsock/doorsock.h"
#include "internal/fileshost/handler.h"
#include "internal/fileshost/preamble.h"
#include "internal/fileshost/streams.h"
#include "internal/logfile/logfile.h"

namespace vantrel::files {

namespace fp = base::filepath;
namespace http = base::http;

namespace {

constexpr base::Duration kFactsTimeout = std::chrono::seconds(2);
constexpr base::Duration kHelloTimeout = std::chrono::seconds(3);
constexpr base::Duration kShutdownGrace = std::chrono::seconds(5);
constexpr base::Duration kHeaderTimeout = std::chrono::seconds(10);

constexpr std::string_view kProgram = "vantrel-files";

// --- The command line ----------------------------------------------------------------------------

struct Flags {
  std::string config;
  bool hello = false;
  std::string daemon_socket;
  std::string share_home;
  std::vector<std::string> args;  // positional
};

// The command line: "-name" or "--name", a value after "=" or in the next argument (--hello
// takes "=true" or "=false" only); "--" or the first argument that is not a flag ends the flags.
// Gives the exit code when the program ends here: 0 after the usage on a help flag, 2 after the
// complaint and the usage.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags* f) {
  flag::FlagSet fs(std::string(kProgram), flag::ErrorHandling::kContinueOnError);
  fs.StringVar(&f->config, "config", "", "where state, logs and the socket go (field tests)");
  fs.StringVar(&f->daemon_socket, "daemon-socket", "",
               "the daemon's IPC socket, when the parent knows it");
  fs.BoolVar(&f->hello, "hello", false, "ask the running file server who it is, then exit");
  fs.StringVar(&f->share_home, "share-home", "",
               "the directory this machine offers, as the daemon knows it");
  if (base::Error err = fs.Parse(args)) return base::Is(err, flag::ErrHelp) ? 0 : 2;
  f->args = fs.Args();
  return std::nullopt;
}

// --- Asking the running server -------------------------------------------------------------------

int AskHello(doorprog::Log& log, const std::string& sock) {
  http::ClientOptions opts;
  opts.timeout = kHelloTimeout;
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [sock](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", sock);
  };
  http::Client client(opts);
  base::Result<http::Response> resp = client.Get(base::Background(), "http://files/_hello");
  base::Result<std::string> body =
      resp ? http::ReadBody(*resp, 1 << 20) : base::Result<std::string>(base::Fail(resp.error()));
  if (!body) {
    log.Line(base::Sprintf("hello: could not reach the file server - %v", body.error()));
    return 1;
  }
  base::Result<fileshost::Hello> hello = fileshost::DecodeHello(*body);
  if (!hello) {
    log.Line(base::Sprintf("hello: answered but the reply did not parse - %v", hello.error()));
    return 1;
  }
  log.Line(base::Sprintf("hello: pid=%d version=%s door=%s socket=%s", hello->pid, hello->version,
                         hello->door, sock));
  return 0;
}

// The system's own folders, never offered to anyone: this user's state (the log, the socket and
// its lock), the --config folder, the run folder with the daemon's socket, the machine's state
// and the configuration folder.
std::vector<std::string> PrivateDirs(const Flags& f) {
  std::vector<std::string> dirs;
  for (base::Result<std::string> dir :
       {config::UserDir(f.config), config::RunDir(f.config), config::StateDir(f.config)}) {
    if (dir) dirs.push_back(*dir);
  }
  if (!f.config.empty()) dirs.push_back(f.config);
  dirs.push_back(fp::Dir(config::EnvFile().path));
  return dirs;
}

// --- Waiting for the end -------------------------------------------------------------------------

// The stop request: raised once, by files.quit or by serving that ended on its own; it wakes the
// wait below through an eventfd.
class StopRequest {
 public:
  StopRequest() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Raise() {
    if (!raised_.Raise()) return;
    const uint64_t one = 1;
    (void)!write(fd_.get(), &one, sizeof one);
  }
  int fd() const { return fd_.get(); }

 private:
  base::Signal raised_;
  base::Fd fd_;
};

// Waits for SIGINT or SIGTERM (true) or the stop request (false).
bool WaitForTheEnd(int signal_fd, const StopRequest& stop) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace

std::string Facts::lang() const {
  auto now = now_.load();
  return now ? now->lang : "";
}

std::string Facts::device() const {
  auto now = now_.load();
  return now ? now->device : "";
}

void Facts::Refresh() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kFactsTimeout);
  base::Result<ipc::Snapshot> got = ipc::Fetch(ctx, sock_);
  cancel();
  if (!got) return;
  // This device: the first in the model marked as this one.
  std::string device;
  for (const screen::Device& d : got->model.devices) {
    if (d.self) {
      device = d.name;
      break;
    }
  }
  now_.store(std::make_shared<const PageFacts>(PageFacts{got->language, device}));
}

http::Handler Facts::Wrap(http::Handler next) {
  if (sock_.empty()) return next;
  return [self = shared_from_this(), next = std::move(next)](http::ResponseWriter& w,
                                                             http::Request& r) {
    self->Refresh();
    next(w, r);
  };
}

int Run(const std::vector<std::string>& args) {
  base::TuneAllocator();
  // The termination signals are read from a descriptor: blocked before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Flags f;
  if (std::optional<int> code = ParseFlags(args, &f)) return *code;
  if (base::Error err = doorsock::StrayArgs(f.args)) {
    fprintf(stderr, "%s\n", err.Message().c_str());
    return doorsock::kExitStrayArgs;
  }
  base::Result<std::string> sock = doorsock::Path(f.config, doorsock::SockName("files"));
  if (!sock) {
    fprintf(stderr, "%s\n",
            base::Sprintf("could not work out where the socket goes: %v", sock.error()).c_str());
    return 1;
  }
  // Read before an update can replace the file.
  (void)doorbuild::Stamp();

  // Shared with the server's tasks, which may outlive a shutdown whose grace ran out.
  auto log = std::make_shared<doorprog::Log>();
  if (base::Result<std::string> dir = config::UserDir(f.config)) {
    if (!base::MkdirAll(*dir, 0700)) log->Open(fp::Join({*dir, "files.log"}), logfile::kMaxBytes);
  }
  if (f.hello) {
    const int rc = AskHello(*log, *sock);
    log->Close();
    return rc;
  }

  base::Result<std::shared_ptr<base::net::Listener>> listener = doorsock::Claim(*sock);
  if (!listener) {
    if (base::Is(listener.error(), doorsock::kErrAlreadyServing)) {
      log->Line(base::Sprintf("another file server is already listening on %s - leaving", *sock));
      log->Close();
      return doorsock::kExitAlreadyServing;
    }
    log->Line(base::Sprintf("could not open the socket: %v", listener.error()));
    log->Close();
    return 1;
  }
  const std::string address = (*listener)->LocalAddr().text;
  log->Line(base::Sprintf("file server up - pid=%d version=%s socket=%s", getpid(),
                          config::kVersion, address));

  base::Fd signal_fd(signalfd(-1, &sigs, SFD_CLOEXEC));
  auto stop = std::make_shared<StopRequest>();
  // The pages ask the daemon the program registers with: --daemon-socket, else the one that
  // goes with --config. Without either there is nobody to ask.
  std::string facts_socket = f.daemon_socket;
  if (facts_socket.empty() && !f.config.empty()) {
    facts_socket = doorprog::DaemonSocket(f.config, "").value_or("");
  }
  auto facts = std::make_shared<Facts>(facts_socket);
  fileshost::Options opts;
  opts.roots = fileshost::HomeRoots(f.share_home, "Downloads", true);
  opts.lang = [facts] { return facts->lang(); };
  opts.device = [facts] { return facts->device(); };
  opts.quit = [stop] { stop->Raise(); };
  opts.wrap_pages = [facts](http::Handler next) { return facts->Wrap(std::move(next)); };
  opts.logf = [log](const std::string& line) { log->Line(line); };
  opts.private_dirs = PrivateDirs(f);
  http::ServerOptions so;
  so.read_header_timeout = kHeaderTimeout;
  // A slow sender holds no thread (bodies are read as they come), and a body slower than the
  // floor ends, its part file gone.
  so.body_floor = fileshost::kBodyFloor;
  auto server = http::Server::New(fileshost::Handler(std::move(opts)), so);
  auto serving_failed = std::make_shared<std::atomic<bool>>(false);
  base::TaskHandle serve = base::Go("serve files.sock", [=, l = *listener] {
    base::Error err = fileshost::Serve(server, l);
    if (!base::Is(err, http::kErrServerClosed)) {
      log->Line(base::Sprintf("stopped serving: %v", err));
      // Nothing answers on the socket any more, but the claim would keep a new server out.
      *serving_failed = true;
      stop->Raise();
    }
  });

  doorprog::Register(*log, "files", f.config, f.daemon_socket, address);

  if (WaitForTheEnd(signal_fd.get(), *stop)) {
    log->Line("stopping - a signal arrived");
  } else if (!*serving_failed) {
    log->Line(base::Sprintf("stopping - the tray asked (%s)", "files.quit"));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kShutdownGrace);
  if (server->Shutdown(ctx)) (void)server->Close();
  cancel();
  (void)(*listener)->Close();
  serve.Join();
  log->Close();
  return *serving_failed ? 1 : 0;
}

}  // namespace vantrel::files
