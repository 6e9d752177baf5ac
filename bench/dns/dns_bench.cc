// The built-in DNS server under load: dnsperf sends A questions for device names under the mesh
// suffix to the server on its loopback UDP harness (each dnsperf socket a flow of the server, as
// the stack hands it client flows), and then the same questions to a dnsmasq that answers them
// from a hosts file, in the same run, so that the two rows read against each other on a shared
// machine. The two sides alternate for a number of rounds (6 unless told), and a closing summary
// gives each side's range over the rounds; latency percentiles come from dnsperf's per-query
// report.
//
// The worst latency of a row is one query's, and on a shared machine it is mostly a wait for a
// CPU (of the server, or of dnsperf itself) rather than a server's work, so each row also gives
// how busy the machine's CPUs were during it (steal: time the host took the VM's CPUs away), and
// our server's row the slowest read it handed to the server, on the wall clock and on the CPU;
// the summary sets each round's worst latencies side by side, as they met the same load.
//
// Then a fresh client (a new socket, so a new flow, for every question) times its questions
// while the server is idle, and while floods run: questions each from a new source port, and
// questions for ever new names from one port (a placeholder flood; the fresh client asks from
// another source address then, as the flood's own source is paced).
//
// usage: dns_bench [SECONDS] [CLIENTS] [OUTSTANDING] [THREADS] [ROUNDS]   (defaults 10, 4, 100, 1:
// dnsperf's -l, -c, -q and -T; 6 rounds)
// Needs dnsperf and dnsmasq (scripts/setup installs both).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  double p99_ms = 0;
  double p999_ms = 0;
  double max_ms = 0;
  std::string lost;
  bool ok = false;
  // The machine during the row: the share of all CPUs' time that was busy, and that the host
  // took away (steal), in percent.
  double busy_pct = -1;
  double steal_pct = -1;
  // Ours only: the slowest read of datagrams the server answered, wall and CPU time in ms.
  double slowest_ms = -1;
  double slowest_cpu_ms = -1;
};

// The machine's CPU time so far, from /proc/stat's first line, in its ticks.
struct CPUTimes {
  uint64_t total = 0, idle = 0, steal = 0;
  bool ok = false;
};

CPUTimes ReadCPUTimes() {
  CPUTimes t;
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t v[8] = {};  // user nice system idle iowait irq softirq steal
  if (!(in >> label) || label != "cpu") return t;
  for (uint64_t& x : v) {
    if (!(in >> x)) return t;
  }
  for (uint64_t x : v) t.total += x;
  t.idle = v[3] + v[4];
  t.steal = v[7];
  t.ok = true;
  return t;
}

// The value below which the given share of the sorted samples lie.
double Percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return -1;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()));
  return sorted[i];
}

double Number(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  return std::stod(m[1]);
}

// Runs a program with its standard output in a file, so that reading a long per-query report
// costs this process (where our server runs) nothing while the load runs. False when it could not
// run or did not end well.
bool RunToFile(const std::vector<std::string>& argv, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Figures Load(uint16_t port, const std::string& queries, int seconds, int clients, int outstanding,
             int threads, const std::string& report) {
  Figures f;
  const CPUTimes before = ReadCPUTimes();
  const bool ran =
      RunToFile({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l",
                 std::to_string(seconds), "-c", std::to_string(clients), "-q",
                 std::to_string(outstanding), "-T", std::to_string(threads), "-v"},
                report);
  const CPUTimes after = ReadCPUTimes();
  if (before.ok && after.ok && after.total > before.total) {
    const double total = static_cast<double>(after.total - before.total);
    f.busy_pct = 100 * (total - static_cast<double>(after.idle - before.idle)) / total;
    f.steal_pct = 100 * static_cast<double>(after.steal - before.steal) / total;
  }
  std::ifstream in(report);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ran) {
    std::fprintf(stderr, "dnsperf failed:\n%s\n",
                 s.substr(s.size() > 4000 ? s.size() - 4000 : 0).c_str());
    return f;
  }
  // The summary after the per-query lines.
  const size_t stats = s.find("Statistics:");
  const std::string tail = stats == std::string::npos
                               ? s.substr(s.size() > 4000 ? s.size() - 4000 : 0)
                               : s.substr(stats);
  f.qps = Number(tail, R"(Queries per second:\s+([0-9.]+))");
  f.avg_ms = Number(tail, R"(Average Latency \(s\):\s+([0-9.]+))") * 1000;
  f.max_ms =
      Number(tail, R"(Average Latency \(s\):\s+[0-9.]+ \(min [0-9.]+, max ([0-9.]+)\))") * 1000;
  // "> NOERROR dev1.vantrel.internal A 0.000174" per answered query.
  std::vector<double> each;
  for (size_t at = s.find("\n> "); at != std::string::npos; at = s.find("\n> ", at + 1)) {
    const size_t end = s.find('\n', at + 1);
    const size_t blank = s.rfind(' ', end);
    each.push_back(std::strtod(s.c_str() + blank + 1, nullptr) * 1000);
  }
  std::sort(each.begin(), each.end());
  f.p99_ms = Percentile(each, 0.99);
  f.p999_ms = Percentile(each, 0.999);
  std::smatch m;
  if (std::regex_search(tail, m, std::regex(R"(Queries lost:\s+([^\n]+))"))) f.lost = m[1];
  f.ok = f.qps >= 0;
  if (!f.ok) std::fprintf(stderr, "dnsperf said:\n%s\n", tail.c_str());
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
  const std::vector<uint8_t> q = {0x12, 0x34, 1,   0,   0,   1,   0,   0,   0,   0,   0,   0,   4,
                                  'd',  'e',  'v', '0', 7,   'v', 'a', 'n', 't', 'r', 'e', 'l', 8,
                                  'i',  'n',  't', 'e', 'r', 'n', 'a', 'l', 0,   0,   1,   0,   1};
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
  std::printf("%-34s  %10.0f  %8.3f  %8.3f  %8.3f  %8.3f  %5.0f %%  %5.1f %%  %s", who, f.qps,
              f.avg_ms, f.p99_ms, f.p999_ms, f.max_ms, f.busy_pct, f.steal_pct, f.lost.c_str());
  if (f.slowest_ms >= 0) {
    std::printf("  slowest read %.2f ms, %.2f on CPU", f.slowest_ms, f.slowest_cpu_ms);
  }
  std::printf("\n");
}

struct Range {
  double median, min, max;
};

// Of a non-empty list.
Range RangeOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Range{v[(v.size() - 1) / 2], v.front(), v.back()};
}

// One side's rows as "median (min-max)" of queries per second, p99 and worst latency, over the
// rows that ran.
void PrintRange(const char* who, const std::vector<Figures>& rows) {
  std::vector<double> qps, p99, max;
  for (const Figures& f : rows) {
    if (!f.ok) continue;
    qps.push_back(f.qps);
    p99.push_back(f.p99_ms);
    max.push_back(f.max_ms);
  }
  if (qps.empty()) {
    std::printf("%-34s  no row ran\n", who);
    return;
  }
  const Range q = RangeOf(qps), p = RangeOf(p99), m = RangeOf(max);
  std::printf("%-34s  %.0f (%.0f-%.0f) q/s, p99 %.2f (%.2f-%.2f) ms, max %.1f (%.1f-%.1f) ms\n",
              who, q.median, q.min, q.max, p.median, p.min, p.max, m.median, m.min, m.max);
}

// The rounds where both rows ran: each round's worst latencies side by side, how often ours was
// at or below dnsmasq's, the median of their ratio, and what the machine and our server did.
void PrintRounds(const std::vector<Figures>& ours, const std::vector<Figures>& theirs) {
  std::vector<double> ratio, busy, steal, slowest, slowest_cpu;
  int at_or_below = 0;
  std::string pairs;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    const Figures &a = ours[i], &b = theirs[i];
    if (!a.ok || !b.ok) continue;
    char pair[64];
    std::snprintf(pair, sizeof pair, "%s%.1f/%.1f", pairs.empty() ? "" : "  ", a.max_ms, b.max_ms);
    pairs += pair;
    if (a.max_ms <= b.max_ms) ++at_or_below;
    if (b.max_ms > 0) ratio.push_back(a.max_ms / b.max_ms);
    for (const Figures* f : {&a, &b}) {
      if (f->busy_pct >= 0) busy.push_back(f->busy_pct);
      if (f->steal_pct >= 0) steal.push_back(f->steal_pct);
    }
    if (a.slowest_ms >= 0) {
      slowest.push_back(a.slowest_ms);
      slowest_cpu.push_back(a.slowest_cpu_ms);
    }
  }
  if (ratio.empty()) return;
  const Range r = RangeOf(ratio);
  std::printf("worst ms by round, ours/dnsmasq's: %s\n", pairs.c_str());
  std::printf("ours at or below dnsmasq's in %d of %zu rounds; ours/dnsmasq's %.2f (%.2f-%.2f)\n",
              at_or_below, ratio.size(), r.median, r.min, r.max);
  if (!busy.empty()) {
    const Range b = RangeOf(busy), s = RangeOf(steal);
    std::printf("machine during the rows: CPUs busy %.0f (%.0f-%.0f) %%, steal %.1f (%.1f-%.1f) %%\n",
                b.median, b.min, b.max, s.median, s.min, s.max);
  }
  if (!slowest.empty()) {
    const Range w = RangeOf(slowest), c = RangeOf(slowest_cpu);
    std::printf("built-in server's slowest read: %.2f (%.2f-%.2f) ms, on CPU %.2f (%.2f-%.2f) ms\n",
                w.median, w.min, w.max, c.median, c.min, c.max);
  }
}

std::vector<uint8_t> Question(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A client that asks each question from a new socket, one at a time, and times the answer.
struct FreshFigures {
  double median_ms = -1;
  double p99_ms = -1;
  double max_ms = -1;
  int lost = 0;
  int failed = 0;  // answered, but not NOERROR with an address
  int asked = 0;
};

// Names of devices asked before, or (new_names) names never asked, which take new leases.
FreshFigures Fresh(uint16_t port, const std::string& source, int questions, bool new_names) {
  FreshFigures f;
  std::vector<double> took;
  const net::AddrPort server(net::IP::V4(127, 0, 0, 1), port);
  static int serial = 0;
  for (int i = 0; i < questions; ++i) {
    auto pc = net::ListenPacket("udp4", source + ":0");
    if (!pc) break;
    ++f.asked;
    const std::string name = new_names ? "devfresh" + std::to_string(serial++) + ".vantrel.internal"
                                       : "dev" + std::to_string(i % kDevices) + ".vantrel.internal";
    const auto q = Question(static_cast<uint16_t>(i), name);
    const auto start = std::chrono::steady_clock::now();
    (void)(*pc)->WriteTo(q, server);
    (void)(*pc)->SetReadDeadline(base::RealClock().Now().Add(1s));
    std::vector<uint8_t> buf(512);
    auto n = (*pc)->ReadFrom(buf);
    if (!n) {
      ++f.lost;
      continue;
    }
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (n->n < 12 || (buf[3] & 0xf) != 0 || buf[7] == 0) ++f.failed;
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    f.median_ms = Percentile(took, 0.5);
    f.p99_ms = Percentile(took, 0.99);
    f.max_ms = took.back();
  }
  return f;
}

void PrintFresh(const char* when, const FreshFigures& f, const std::string& flood) {
  std::printf("%-44s  %8.3f  %8.3f  %8.3f  %4d/%-4d  %4d  %s\n", when, f.median_ms, f.p99_ms,
              f.max_ms, f.lost, f.asked, f.failed, flood.c_str());
}

// Sends questions to the server until stopped: from a new socket (so a new source port) each,
// or, with `one_port`, all from one socket, each for a name never asked before. Counts what it
// sent.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  base::TaskHandle task;

  Flood(uint16_t port, bool one_port) {
    task = base::Go("dns flood", [this, port, one_port] {
      const net::AddrPort server(net::IP::V4(127, 0, 0, 1), port);
      std::shared_ptr<net::PacketConn> kept;
      uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_ptr<net::PacketConn> pc = kept;
        if (!pc) {
          auto fresh = net::ListenPacket("udp4", "127.0.0.1:0");
          if (!fresh) continue;
          pc = *fresh;
          if (one_port) kept = pc;
        }
        const std::string name = one_port
                                     ? "devflood" + std::to_string(i) + ".vantrel.internal"
                                     : "dev" + std::to_string(i % kDevices) + ".vantrel.internal";
        if (!pc->WriteTo(Question(static_cast<uint16_t>(i), name), server)) {
          sent.fetch_add(1, std::memory_order_relaxed);
        }
        ++i;
        if (!one_port) (void)pc->Close();
      }
    });
  }
  ~Flood() {
    stop = true;
    task.Join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  const int outstanding = argc > 3 ? std::atoi(argv[3]) : 100;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 6;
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
  const std::string report = dir / "dnsperf.out";
  {
    std::ofstream h(hosts);
    std::ofstream q(queries);
    for (int i = 0; i < kDevices; ++i) {
      h << "198.18." << (i >> 8) << '.' << (i & 0xff) << " dev" << i << ".vantrel.internal\n";
      q << "dev" << i << ".vantrel.internal A\n";
    }
  }
  std::filesystem::permissions(
      dir, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);

  // Ours: every devN is a device the daemon carries, so each question takes a placeholder lease.
  l3::Resolver r;
  r.names = l3::NewNames();
  r.suffix = "vantrel.internal";
  r.carry = [](const base::Context&, const std::string& name) {
    return name.starts_with("dev") ? l3::CarriedByDevice : l3::NotCarried;
  };
  r.carry_ready = [] { return true; };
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

  std::printf(
      "dnsperf, %d s per row, %d clients, %d outstanding, %d threads, %d names under the suffix\n",
      seconds, clients, outstanding, threads, kDevices);
  std::printf("%-34s  %10s  %8s  %8s  %8s  %8s  %7s  %7s  %s\n", "server", "queries/s", "avg ms",
              "p99 ms", "p99.9 ms", "max ms", "busy", "steal", "lost");
  std::vector<Figures> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    (void)(*harness)->TakeSlowest();
    ours.push_back(
        Load((*harness)->Port(), queries, seconds, clients, outstanding, threads, report));
    const l3test::UDPHarness::Slowest slowest = (*harness)->TakeSlowest();
    ours.back().slowest_ms = std::chrono::duration<double, std::milli>(slowest.wall).count();
    ours.back().slowest_cpu_ms = std::chrono::duration<double, std::milli>(slowest.cpu).count();
    Print("built-in server (UDP harness)", ours.back());
    theirs.push_back(Load(dnsmasq_port, queries, seconds, clients, outstanding, threads, report));
    Print("dnsmasq from a hosts file", theirs.back());
  }
  std::printf("over %d rounds, median (min-max):\n", rounds);
  PrintRange("built-in server (UDP harness)", ours);
  PrintRange("dnsmasq from a hosts file", theirs);
  PrintRounds(ours, theirs);
  std::printf("built-in server: %llu datagrams, %llu dropped for want of room\n",
              static_cast<unsigned long long>((*harness)->Received()),
              static_cast<unsigned long long>((*harness)->Dropped()));

  // A fresh client beside floods, each flood running for the client's questions.
  constexpr int kFreshQuestions = 500;
  const uint16_t port = (*harness)->Port();
  std::printf(
      "\nfresh client, %d questions, each from a new socket, 1 s to answer (bad: not an "
      "address)\n",
      kFreshQuestions);
  std::printf("%-44s  %8s  %8s  %8s  %9s  %4s  %s\n", "while", "med ms", "p99 ms", "max ms", "lost",
              "bad", "flood");
  PrintFresh("idle", Fresh(port, "127.0.0.1", kFreshQuestions, false), "");
  auto flooded = [&](const char* what, bool one_port, const std::string& source, bool new_names) {
    const l3::DNSStats before = (*harness)->Stats();
    const auto start = std::chrono::steady_clock::now();
    FreshFigures f;
    uint64_t sent;
    {
      Flood flood(port, one_port);
      std::this_thread::sleep_for(200ms);  // the flood is under way
      f = Fresh(port, source, kFreshQuestions, new_names);
      sent = flood.sent.load();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const l3::DNSStats after = (*harness)->Stats();
    char text[200];
    std::snprintf(text, sizeof text, "%.0f q/s sent, %.0f answered/s, %llu dropped", sent / secs,
                  (after.answered - before.answered) / secs,
                  static_cast<unsigned long long>(after.dropped_flows + after.dropped_busy +
                                                  after.dropped_queue - before.dropped_flows -
                                                  before.dropped_busy - before.dropped_queue));
    PrintFresh(what, f, text);
  };
  flooded("questions each from a new port", false, "127.0.0.1", false);
  flooded("new names from one port (new names, 127.0.0.2)", true, "127.0.0.2", true);
  PrintFresh("idle again", Fresh(port, "127.0.0.1", kFreshQuestions, false), "");

  cancel();
  dnsmasq.Join();
  harness->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
