// The built-in DNS server under load: dnsperf sends A questions for device names under the mesh
// suffix to the server on its loopback UDP harness (each dnsperf socket a flow served by
// Exchange, as the stack serves client flows), and then the same questions to a dnsmasq that
// answers them from a hosts file, in the same run, so that the two rows read against each other
// on a shared machine. Each side is measured twice, alternating.
//
// usage: dns_bench [SECONDS] [CLIENTS] [OUTSTANDING]   (defaults 10, 4, 100)
// Needs dnsperf and dnsmasq (scripts/setup installs both).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/l3test/harness.h"

using namespace vantrel;
using namespace std::chrono_literals;
namespace net = base::net;

namespace {

constexpr int kDevices = 1000;

struct Figures {
  double qps = 0;
  double avg_ms = 0;
  double max_ms = 0;
  double stddev_ms = 0;
  std::string lost;
  bool ok = false;
};

double Number(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  return std::stod(m[1]);
}

Figures Load(uint16_t port, const std::string& queries, int seconds, int clients,
             int outstanding) {
  base::proc::Options o;
  o.argv = {"dnsperf", "-s", "127.0.0.1",      "-p", std::to_string(port),
            "-d",      queries, "-l",          std::to_string(seconds),
            "-c",      std::to_string(clients), "-q", std::to_string(outstanding)};
  o.timeout = std::chrono::seconds(seconds + 60);
  auto out = base::proc::Run(base::Background(), o);
  Figures f;
  if (!out.Ok()) {
    std::fprintf(stderr, "%s\n", out.Failure().Message().c_str());
    return f;
  }
  const std::string& s = out.stdout_data;
  f.qps = Number(s, R"(Queries per second:\s+([0-9.]+))");
  f.avg_ms = Number(s, R"(Average Latency \(s\):\s+([0-9.]+))") * 1000;
  f.max_ms = Number(s, R"(Average Latency \(s\):\s+[0-9.]+ \(min [0-9.]+, max ([0-9.]+)\))") * 1000;
  f.stddev_ms = Number(s, R"(Latency StdDev \(s\):\s+([0-9.]+))") * 1000;
  std::smatch m;
  if (std::regex_search(s, m, std::regex(R"(Queries lost:\s+([^\n]+))"))) f.lost = m[1];
  f.ok = f.qps >= 0;
  if (!f.ok) std::fprintf(stderr, "dnsperf said:\n%s\n", s.c_str());
  return f;
}

uint16_t FreeUDPPort() {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return 0;
  auto ap = (*pc)->LocalAddr().IPPort();
  (void)(*pc)->Close();
  return ap ? ap->Port() : 0;
}

// Whether a DNS server answers on the port: one A question, a second's wait.
bool Answers(uint16_t port) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return false;
  const std::vector<uint8_t> q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'd', 'e',
                                  'v',  '0',  7, 'v', 'a', 'n', 't', 'r', 'e', 'l', 8, 'i', 'n',
                                  't',  'e',  'r', 'n', 'a', 'l', 0, 0, 1, 0, 1};
  if ((*pc)->WriteTo(q, net::AddrPort(net::IP::V4(127, 0, 0, 1), port))) return false;
  (void)(*pc)->SetReadDeadline(base::RealClock().Now().Add(1s));
  std::vector<uint8_t> buf(4096);
  auto n = (*pc)->ReadFrom(buf);
  return n && n->n >= 12 && buf[0] == 0x12 && buf[1] == 0x34;
}

void Print(const char* who, const Figures& f) {
  if (!f.ok) {
    std::printf("%-34s  failed\n", who);
    return;
  }
  std::printf("%-34s  %10.0f  %9.3f  %9.3f  %9.3f  %s\n", who, f.qps, f.avg_ms, f.stddev_ms,
              f.max_ms, f.lost.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  const int outstanding = argc > 3 ? std::atoi(argv[3]) : 100;
  for (const char* tool : {"dnsperf", "dnsmasq"}) {
    if (!base::proc::LookPath(tool)) {
      std::fprintf(stderr, "dns_bench: %s is not installed (scripts/setup)\n", tool);
      return 2;
    }
  }

  char tmpl[] = "/tmp/dns_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir(tmpl);
  const std::string hosts = dir / "hosts";
  const std::string queries = dir / "queries";
  {
    std::ofstream h(hosts);
    std::ofstream q(queries);
    for (int i = 0; i < kDevices; ++i) {
      h << "198.18." << (i >> 8) << '.' << (i & 0xff) << " dev" << i << ".vantrel.internal\n";
      q << "dev" << i << ".vantrel.internal A\n";
    }
  }
  std::filesystem::permissions(dir, std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);

  // Ours: every devN is a device the daemon carries, so each question takes a placeholder lease.
  l3::Resolver r;
  r.names = l3::NewNames();
  r.suffix = "vantrel.internal";
  r.carry = [](const base::Context&, const std::string& name) {
    return name.starts_with("dev") ? l3::CarriedByDevice : l3::NotCarried;
  };
  auto harness = l3test::UDPHarness::Start(r);
  if (!harness) {
    std::fprintf(stderr, "dns_bench: %s\n", harness.error().Message().c_str());
    return 1;
  }

  // The reference: dnsmasq in the foreground, answering only from the hosts file, TTL 30 as ours.
  const uint16_t dnsmasq_port = FreeUDPPort();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::proc::Options o;
  o.argv = {"dnsmasq",
            "--keep-in-foreground",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--addn-hosts=" + hosts,
            "--listen-address=127.0.0.1",
            "--bind-interfaces",
            "--port=" + std::to_string(dnsmasq_port),
            "--local-ttl=30",
            "--pid-file=",
            "--user=nobody"};
  base::proc::Outcome dnsmasq_end;
  auto dnsmasq = base::Go("dnsmasq", [&, c = ctx] { dnsmasq_end = base::proc::Run(c, o); });
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = Answers(dnsmasq_port);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    cancel();
    dnsmasq.Join();
    std::fprintf(stderr, "dns_bench: dnsmasq did not answer: %s\n",
                 dnsmasq_end.Failure() ? dnsmasq_end.Failure().Message().c_str() : "");
    return 1;
  }

  std::printf("dnsperf, %d s per row, %d clients, %d outstanding, %d names under the suffix\n",
              seconds, clients, outstanding, kDevices);
  std::printf("%-34s  %10s  %9s  %9s  %9s  %s\n", "server", "queries/s", "avg ms", "sd ms",
              "max ms", "lost");
  for (int round = 0; round < 2; ++round) {
    Print("built-in server (UDP harness)",
          Load((*harness)->Port(), queries, seconds, clients, outstanding));
    Print("dnsmasq from a hosts file", Load(dnsmasq_port, queries, seconds, clients, outstanding));
  }
  std::printf("built-in server: %llu datagrams, %llu dropped over the answers in flight cap\n",
              static_cast<unsigned long long>((*harness)->Received()),
              static_cast<unsigned long long>((*harness)->Dropped()));

  cancel();
  dnsmasq.Join();
  harness->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
