// vantrel-control: the development control server. One process serves the REST routes, the
// signaling socket, the development Google sign-in and release downloads on one port: plain
// HTTP on a loopback address, TLS with a certificate and key anywhere else. Its state lives in
// SQLite in the data folder, created on first start.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/task.h"
#include "base/text.h"
#include "tools/controlserver/server.h"

namespace {

namespace base = vantrel::base;
namespace http = vantrel::base::http;
namespace net = vantrel::base::net;
namespace cs = vantrel::controlserver;

constexpr const char* kHelp = R"(usage: vantrel-control --data DIR [options]

The development control server: accounts, devices, organisations, the signaling socket, TURN
credentials, a Google sign-in stand-in and release notices, on one port.

  --data DIR               folder of the database (created 0700, schema made on first start)
  --listen ADDR:PORT       where to listen (default 127.0.0.1:8443; port 0 picks a free one)
  --tls-cert FILE          PEM certificate chain; with --tls-key, serves HTTPS and wss
  --tls-key FILE           PEM private key of that certificate
                           Without them the server speaks plain HTTP, on loopback only.
  --public-url URL         the address devices use (https://ctl.example); join links and the
                           console address are built on it (default: each request's Host)
  --signup                 let new people create accounts (page /signup/, POST /v1/signup)
  --password-cost N        PBKDF2-SHA256 iterations for new password hashes (default 600000)
  --signup-limit N         sign-ups from one address within 15 minutes before each further
                           one waits twice as long as the last (default 20)
  --turn-secret-file FILE  the TURN server's shared secret (coturn's static-auth-secret)
  --turn-uri URI           a TURN URI handed out with credentials (repeatable), e.g.
                           turn:turn.example:3478?transport=udp
                           TURN credentials (GET /v1/turn-credentials) need both
                           --turn-secret-file and at least one --turn-uri; without
                           them that route answers 503.
  --turn-ttl DURATION      lifetime of a TURN credential (default 24h)
  --google-email EMAIL     turn on the Google sign-in stand-in: /auth/google/start sends the
                           browser straight back to the device with a code for this address
  --release-key FILE       Ed25519 private key (PEM) that signs release manifests
  --release-manifest FILE  release manifest to sign and announce to every device; SIGHUP reads
                           the key and the manifest again and announces them anew
  --release-dir DIR        folder served at /dl/<name>
  --log-level LEVEL        trace, debug, info (default), warn or error
  --help                   this text

On start it prints "listening on <address>" on standard output. SIGINT or SIGTERM stops it.
)";

// Certificates, keys and secrets are far smaller than this.
constexpr size_t kMaxOperatorFile = 1 << 20;

std::atomic<bool> g_serve_failed{false};

// A decimal count from `least` up to a hundred million.
bool Count(const std::string& v, long least, int* out) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < least || n > 100000000) return false;
  *out = static_cast<int>(n);
  return true;
}

int Usage(const std::string& msg) {
  std::fprintf(stderr, "vantrel-control: %s\n(see vantrel-control --help)\n", msg.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cs::ServerConfig cfg;
  std::string listen = "127.0.0.1:8443", cert, key, turn_secret_file;
  base::LogLevel level = base::LogLevel::kInfo;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--signup") {
      cfg.signup_open = true;
    } else if (!value(&v)) {
      return Usage(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a);
    } else if (a == "--data") {
      cfg.data_dir = v;
    } else if (a == "--listen") {
      listen = v;
    } else if (a == "--tls-cert") {
      cert = v;
    } else if (a == "--tls-key") {
      key = v;
    } else if (a == "--public-url") {
      cfg.public_url = v;
    } else if (a == "--password-cost") {
      if (!Count(v, 1, &cfg.password_cost)) {
        return Usage("--password-cost takes a count of iterations");
      }
    } else if (a == "--signup-limit") {
      if (!Count(v, 0, &cfg.free_signups_per_address)) {
        return Usage("--signup-limit takes a count of sign-ups");
      }
    } else if (a == "--turn-secret-file") {
      turn_secret_file = v;
    } else if (a == "--turn-uri") {
      cfg.turn_uris.push_back(v);
    } else if (a == "--turn-ttl") {
      base::Result<base::Duration> d = base::ParseDuration(v);
      if (!d || *d < std::chrono::minutes(1)) return Usage("--turn-ttl takes a duration of 1m or more");
      cfg.turn_ttl = *d;
    } else if (a == "--google-email") {
      cfg.google_email = v;
    } else if (a == "--release-key") {
      cfg.release_key = v;
    } else if (a == "--release-manifest") {
      cfg.release_manifest = v;
    } else if (a == "--release-dir") {
      cfg.release_dir = v;
    } else if (a == "--log-level") {
      std::optional<base::LogLevel> l = base::ParseLogLevel(v);
      if (!l) return Usage("unknown log level " + v);
      level = *l;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (cfg.data_dir.empty()) return Usage("--data is needed");
  if (cert.empty() != key.empty()) return Usage("--tls-cert and --tls-key go together");
  // Operator files are read only when they are regular files of a sane size: a FIFO or a device
  // named by mistake must not hang the start (or fill the memory).
  for (const std::string* file : {&cert, &key}) {
    if (file->empty()) continue;
    if (base::Result<std::string> r = base::ReadFile(*file, kMaxOperatorFile); !r) {
      std::fprintf(stderr, "vantrel-control: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  if (!turn_secret_file.empty()) {
    base::Result<std::string> secret = base::ReadFile(turn_secret_file, kMaxOperatorFile);
    if (!secret) {
      std::fprintf(stderr, "vantrel-control: %s\n", secret.error().Message().c_str());
      return 1;
    }
    cfg.turn_secret = std::string(base::text::TrimSpace(*secret));
    if (cfg.turn_secret.empty()) return Usage(turn_secret_file + " holds no secret");
  }
  cfg.tls = !cert.empty();

  base::Result<net::AddrPort> addr = net::AddrPort::Parse(listen);
  if (!addr) return Usage("--listen takes an IP address and a port: " + listen);
  if (!cfg.tls && !addr->Addr().IsLoopback()) {
    return Usage("plain HTTP is served on loopback only; give --tls-cert and --tls-key");
  }

  // Every device holds a socket open: take every descriptor the hard limit allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by one thread with sigwait, so block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  base::Logger log("control", base::StderrSink(), level);
  base::Result<std::shared_ptr<cs::ControlServer>> server =
      cs::ControlServer::New(cfg, base::RealClock(), log);
  if (!server) {
    std::fprintf(stderr, "vantrel-control: %s\n", server.error().Message().c_str());
    return 1;
  }
  if (std::string pub = (*server)->ReleasePublicKey(); !pub.empty()) {
    log.Infof("release key: %s", pub);
  }

  base::Result<std::shared_ptr<net::Listener>> tcp = net::Listen("tcp", listen);
  if (!tcp) {
    std::fprintf(stderr, "vantrel-control: listen on %s: %s\n", listen.c_str(),
                 tcp.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<net::Listener> listener = *tcp;
  if (cfg.tls) {
    base::Result<std::shared_ptr<net::TLSServerConfig>> tls = net::TLSServerConfig::Load(cert, key);
    if (!tls) {
      std::fprintf(stderr, "vantrel-control: %s\n", tls.error().Message().c_str());
      return 1;
    }
    listener = net::NewTLSListener(listener, *tls);
  }

  std::shared_ptr<http::Server> http_server =
      http::Server::New((*server)->Handler(), cs::HTTPServerOptions());

  std::printf("listening on %s://%s\n", cfg.tls ? "https" : "http",
              (*tcp)->LocalAddr().String().c_str());
  std::fflush(stdout);

  // Serving that ends on its own (the listener failed) stops the program as a signal would.
  base::TaskHandle serving = base::Go("http serve", [http_server, listener, log] {
    base::Error err = http_server->Serve(listener);
    if (err && !base::Is(err, http::kErrServerClosed)) {
      log.Errorf("serving stopped: %v", err);
      g_serve_failed.store(true);
      kill(getpid(), SIGTERM);
    }
  });
  while (true) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig == SIGHUP) {
      if (cfg.release_manifest.empty()) continue;
      if (base::Error err = (*server)->LoadRelease()) log.Errorf("reload the release: %v", err);
      continue;
    }
    break;
  }
  log.Infof("stopping");
  (*server)->Stop();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  // Exchanges still running after the grace are cut off by Close.
  (void)http_server->Shutdown(ctx);
  cancel();
  (void)http_server->Close();
  serving.JoinFor(std::chrono::seconds(5));
  return g_serve_failed.load() ? 1 : 0;
}
