// What stalled clients cost a running vantrel-control, as it is deployed (TLS) and on loopback
// (plain HTTP): its threads and resident memory, and how long another client waits for GET
// /v1/whoami on a connection of its own (median and 99th of 50, its handshake included), with
// the server alone (the reference), then with N clients each stalled part way through a request
// body, then with M more stalled part way through their opening (half a ClientHello over TLS,
// half a request head over plain HTTP). The clients come from eight loopback addresses, so that
// the server's bound per address does not refuse them.
//
//   control_conns_bench [BODIES] [OPENINGS] [PROGRAM]   (defaults 2000, 1000, the built program)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/net/tls_testutil.h"
#include "base/process_testutil.h"

extern char** environ;

namespace base = vantrel::base;
namespace net = vantrel::base::net;

namespace {

// The program, serving from a fresh data folder; its pid and address once it listens.
struct Running {
  pid_t pid = -1;
  std::string addr;
};

Running Start(const std::string& program, const std::string& data,
              const std::vector<std::string>& extra) {
  Running r;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv = {program, "--data", data, "--listen", "127.0.0.1:0",
                                   "--password-cost", "1000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&r.pid, program.c_str(), &fa, nullptr, args.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string line;
  char c;
  while (r.pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const size_t at = line.find("://");
  if (at != std::string::npos) r.addr = line.substr(at + 3);
  return r;
}

// A connection from 127.0.0.<2 + i % 8>.
std::shared_ptr<net::Conn> DialFrom(int i, const std::string& addr) {
  auto to = net::AddrPort::Parse(addr);
  if (!to) return nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, dst{};
  from.sin_family = dst.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + i % 8);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(to->Port());
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return nullptr;
  }
  auto c = net::FromFd(fd);
  return c ? *c : nullptr;
}

struct Client {
  std::string addr;
  bool tls = false;
  net::TLSConfig config;

  std::shared_ptr<net::Conn> Open(int i) const {
    std::shared_ptr<net::Conn> c = DialFrom(i, addr);
    if (!c || !tls) return c;
    auto t = net::TLSConn::Client(base::Background(), c, config);
    return t ? *t : nullptr;
  }
};

struct Figures {
  int threads = 0;
  double rss_mib = 0;
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
};

Figures Measure(const Client& client, pid_t pid) {
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<net::Conn> c = client.Open(i);
    std::string out;
    bool ok = c && !c->Write(std::string_view(
                       "GET /v1/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (ok) {
      (void)c->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
      (void)base::ReadAll(*c, &out);
      ok = out.find("\"ip\"") != std::string::npos;
    }
    f.failed += !ok;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[ms.size() * 99 / 100];
  usleep(500'000);  // what the requests started settles first
  f.threads = base::testutil::ThreadsOf(pid);
  f.rss_mib = base::testutil::RSSMiBOf(pid);
  return f;
}

void Print(const std::string& what, const Figures& f) {
  std::printf("  %-40s %8d %10.1f %10.2f %10.2f", what.c_str(), f.threads, f.rss_mib, f.p50_ms,
              f.p99_ms);
  if (f.failed > 0) std::printf("   (%d requests failed)", f.failed);
  std::printf("\n");
  std::fflush(stdout);
}

// The first bytes of a ClientHello: a handshake record that says it is longer than what came.
const std::string kHalfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(20, 'r'));

}  // namespace

int main(int argc, char** argv) {
  const int bodies = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int openings = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string program = argc > 3 ? argv[3] : VANTREL_CONTROL;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 2 * (bodies + openings) + 512));
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);
  net::testutil::PKI pki;
  if (!pki.ok()) {
    std::fprintf(stderr, "the openssl tool made no certificates\n");
    return 1;
  }
  std::printf("vantrel-control: %s\n", program.c_str());
  std::printf("  %-40s %8s %10s %10s %10s\n", "", "threads", "RSS MiB", "whoami p50",
              "p99 (ms)");
  for (bool tls : {false, true}) {
    std::string data = "/tmp/control-conns-XXXXXX";
    if (mkdtemp(data.data()) == nullptr) return 1;
    std::vector<std::string> extra;
    if (tls) extra = {"--tls-cert", pki.Path("ip.pem"), "--tls-key", pki.Path("ip.key")};
    Running run = Start(program, data, extra);
    if (run.pid <= 0 || run.addr.empty()) {
      std::fprintf(stderr, "the program did not start\n");
      return 1;
    }
    Client client{run.addr, tls, {}};
    client.config.server_name = "127.0.0.1";
    client.config.ca_file = pki.Path("ca.pem");
    const char* kind = tls ? "TLS" : "plain HTTP";
    std::printf("%s\n", kind);
    (void)Measure(client, run.pid);  // warms what the first requests start
    Print("server alone (reference)", Measure(client, run.pid));

    std::vector<std::shared_ptr<net::Conn>> held;
    int failed = 0;
    const std::string head =
        "POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000\r\n\r\n{\"email\":\"";
    for (int i = 0; i < bodies; ++i) {
      std::shared_ptr<net::Conn> c = client.Open(i);
      if (!c || c->Write(head + std::string(100, 'a'))) {
        ++failed;
        continue;
      }
      held.push_back(std::move(c));
    }
    Print(base::Sprintf("+ %d stalled in their body", bodies - failed), Measure(client, run.pid));
    for (int i = 0; i < openings; ++i) {
      std::shared_ptr<net::Conn> c = DialFrom(i, run.addr);
      if (!c || c->Write(tls ? kHalfHello : std::string("POST /v1/login HTTP/1.1\r\nHo"))) {
        ++failed;
        continue;
      }
      held.push_back(std::move(c));
    }
    Print(base::Sprintf(tls ? "+ %d stalled in their ClientHello" : "+ %d stalled in their head",
                        openings),
          Measure(client, run.pid));
    if (failed > 0) std::printf("  (%d clients could not connect)\n", failed);
    held.clear();
    kill(run.pid, SIGTERM);
    waitpid(run.pid, nullptr, 0);
    std::filesystem::remove_all(data);
  }
  return 0;
}
