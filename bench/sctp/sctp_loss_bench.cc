// sctp_loss_bench: a file from one sctp-peer process to another through the impairment relay at
// 1 % and 3 % random loss and at 1 % loss with 2 % reordering (no delay, no bottleneck, as on
// loopback), with the daemon's controller (BBR) and with loss-tolerant Reno, beside kernel TCP
// through the very same relay in the same run. For each: goodput, T3-rtx timeouts per 100 MB
// and the sender's peak RSS, with the CPU time each end used per second of the transfer, the
// acknowledgements' share of the datagrams, the losses the sender marked by each rule, what the
// relay dropped, and what the tunnel dropped besides (its queues full).
//
//   sctp_loss_bench [--mib N] [--seed N] [--runs N] [--peer PATH] [--path N] [--sender-log LEVEL]
//                   [--busy N]
//
// --runs repeats each path with seeds seed, seed+1, ... through a fresh relay and ends it with
// the medians: of each stack's goodput and of each SCTP controller's ratio to kernel TCP of the
// same run, the figure to compare on a shared machine, where one run varies by a quarter.
// --path runs one path only: 1, 2 or 3 of the three above, or 0, a lossless path, which shows
// what the processes and the relay carry at all on this machine. --sender-log keeps the sending
// sctp-peer's log at that level (its output stays in the temporary directory, which is then kept).
// --busy keeps N threads spinning for the whole run, so that every process waits for a CPU as on
// a loaded host; run under taskset (say two CPUs and --busy 4) to load the bench's CPUs only.
//
// sctp-peer sends the file twice (an ordered and an unordered stream), so each flow carries
// 2 × N MiB (100 by default: 200 MiB). Kernel TCP carries the same bytes from a child process.
// The path is the tunnel of sctp_path_bench (two network namespaces, TUN devices, the relay in
// this process), so TCP and SCTP meet the same loss in datagrams of the same size. Needs root.
// The machine is shared: compare figures of one run.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/packet.h"
#include "bench/sctp/tunnel.h"

#ifndef VANTREL_SCTP_PEER
#define VANTREL_SCTP_PEER "sctp-peer"
#endif

namespace {

using namespace vantrel::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kTcpPort = 5001;
// The receive buffer the daemon gives its associations.
constexpr uint32_t kDaemonReceiveBuffer = 4 << 20;

std::string g_sender_log;  // --sender-log

struct Row {
  bool ok = false;
  double mbps = 0, t3_per_100mb = 0, rss_mib = 0;
  // CPU seconds of the sender and the receiver per second of the run: above 1 a process kept
  // more than one core busy, near 1 a single-threaded one was the bottleneck.
  double tx_cpu = 0, rx_cpu = 0;
  // Datagrams the relay carried back per datagram forward: the acknowledgements' share of the
  // path (every datagram costs the relay and the tunnel the same).
  double acks_per_packet = 0;
  std::string note;
};

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSecs(const rusage& ru) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Waits for the child; its peak RSS in MiB, and its CPU seconds into *cpu when given.
double Reap(pid_t pid, int* status, double* cpu = nullptr) {
  rusage ru{};
  while (wait4(pid, status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (cpu) *cpu = CpuSecs(ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

// Starts argv in namespace ns with stdout and stderr into out.
pid_t Spawn(int ns, const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (setns(ns, CLONE_NEWNET) != 0 || fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Row SctpRow(Tunnel& t, const std::string& peer, const std::string& dir, uint64_t bytes,
            const char* cc, bool loss_tolerant) {
  std::string got = dir + "/got";
  mkdir(got.c_str(), 0755);
  // The receiver advertises the daemon's receive buffer.
  pid_t rx = Spawn(t.ns_b,
                   {peer, "--listen", std::string(kAddrB) + ":5000", "--receive", got, "--bytes",
                    std::to_string(bytes), "--end", "wait", "--name", "b", "--receive-buffer",
                    std::to_string(kDaemonReceiveBuffer)},
                   dir + "/b.out");
  std::this_thread::sleep_for(300ms);  // bound before the INIT comes
  // clang-format off
  std::vector<std::string> argv = {peer,    "--listen", std::string(kAddrA) + ":5001",
                                   "--peer", std::string(kAddrB) + ":5000",
                                   "--send", dir + "/file", "--stats", "--end", "abort",
                                   "--name", "a", "--cc", cc};
  // clang-format on
  if (loss_tolerant) argv.push_back("--loss-tolerant");
  if (!g_sender_log.empty()) {
    argv.push_back("--log");
    argv.push_back(g_sender_log);
  }
  auto t0 = Clock::now();
  std::string a_out = dir + "/a-" + cc + ".out";
  pid_t tx = Spawn(t.ns_a, argv, a_out);
  int status = 0;
  Row r;
  double tx_cpu = 0, rx_cpu = 0;
  r.rss_mib = Reap(tx, &status, &tx_cpu);
  auto t1 = Clock::now();
  // The receiver ends on the sender's ABORT, which the relay may lose.
  for (int i = 0; i < 100; i++) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(rx), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(rx, SIGKILL);
  Reap(rx, nullptr, &rx_cpu);
  std::string out = Slurp(a_out);
  std::smatch m;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      out.find(" acknowledged") == std::string::npos ||
      !std::regex_search(out, m, std::regex("t3-timeouts=([0-9]+) fast-retransmits=([0-9]+)"))) {
    r.note = "failed: " + out.substr(out.size() > 300 ? out.size() - 300 : 0);
    return r;
  }
  double sent = 2.0 * static_cast<double>(bytes);
  r.ok = true;
  r.mbps = sent * 8 / Secs(t1 - t0) / 1e6;
  r.tx_cpu = tx_cpu / Secs(t1 - t0);
  r.rx_cpu = rx_cpu / Secs(t1 - t0);
  r.t3_per_100mb = std::stod(m[1]) / (sent / 100e6);
  std::smatch w;
  if (std::regex_search(
          out, w, std::regex("rack-marked=([0-9]+) pto-marked=([0-9]+) t3-marked=([0-9]+)"))) {
    r.note = vantrel::base::Sprintf("fast-rtx=%s rack=%s pto=%s t3-marked=%s", m[2].str(),
                                    w[1].str(), w[2].str(), w[3].str());
  }
  return r;
}

// Kernel TCP (the kernel's default controller) from a child process in A to a reader in B.
Row TcpRow(Tunnel& t, uint64_t bytes) {
  int ls = InNs(t.ns_b, [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    inet_pton(AF_INET, kAddrB, &sa.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) {
      Die("tcp listen");
    }
    return s;
  });
  std::vector<uint8_t> buf(1 << 16, 7);  // made before the fork: the child only writes it
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kAddrB, &to.sin_addr);
  auto t0 = Clock::now();
  pid_t tx = fork();
  if (tx < 0) Die("fork");
  if (tx == 0) {
    if (setns(t.ns_a, CLONE_NEWNET) != 0) _exit(126);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(1);
    for (uint64_t left = bytes; left > 0;) {
      ssize_t n = write(s, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n <= 0) _exit(1);
      left -= static_cast<uint64_t>(n);
    }
    close(s);
    _exit(0);
  }
  int as = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  rusage ru0{};
  getrusage(RUSAGE_THREAD, &ru0);
  uint64_t got = 0;
  ssize_t n;
  while (as >= 0 && (n = read(as, buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(n);
  auto t1 = Clock::now();
  rusage ru1{};
  getrusage(RUSAGE_THREAD, &ru1);
  int status = 0;
  Row r;
  double tx_cpu = 0;
  r.rss_mib = Reap(tx, &status, &tx_cpu);
  r.tx_cpu = tx_cpu / Secs(t1 - t0);
  r.rx_cpu = (CpuSecs(ru1) - CpuSecs(ru0)) / Secs(t1 - t0);
  if (as >= 0) close(as);
  close(ls);
  r.ok = got == bytes;
  r.mbps = static_cast<double>(got) * 8 / Secs(t1 - t0) / 1e6;
  r.note = "(T3 does not apply)";
  return r;
}

void Print(const char* path, const char* name, const Row& r) {
  if (!r.ok) {
    std::printf("%-26s %-24s %s\n", path, name, r.note.c_str());
  } else {
    std::printf(
        "%-26s %-24s %8.1f Mbit/s  %6.1f T3/100MB  %7.1f MiB peak RSS  cpu tx %.2f rx %.2f  "
        "acks/pkt %.2f  %s\n",
        path, name, r.mbps, r.t3_per_100mb, r.rss_mib, r.tx_cpu, r.rx_cpu, r.acks_per_packet,
        r.note.c_str());
  }
  std::fflush(stdout);
}

// Runs one row and prints it with the datagrams the relay carried for it.
template <typename F>
Row Measure(Tunnel& t, const char* path, const char* name, F run) {
  auto before = t.Counters();
  uint64_t dropped = t.Dropped();
  Row r = run();
  auto after = t.Counters();
  dropped = t.Dropped() - dropped;
  double up = static_cast<double>(after[impair::kUp].received - before[impair::kUp].received);
  double down = static_cast<double>(after[impair::kDown].received - before[impair::kDown].received);
  if (up > 0) r.acks_per_packet = down / up;
  // What the relay dropped on the way out, and what the tunnel itself lost either way, beside
  // what the sender's loss detection marked.
  r.note += vantrel::base::Sprintf(" relay-lost=%d tunnel-dropped=%d",
                                   after[impair::kUp].lost - before[impair::kUp].lost, dropped);
  Print(path, name, r);
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  uint64_t mib = 100, seed = 1;
  int only = -1, busy = 0, runs = 1;
  std::string peer = VANTREL_SCTP_PEER;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--mib")
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (f == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (f == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (f == "--peer")
      peer = argv[i + 1];
    else if (f == "--path")
      only = std::atoi(argv[i + 1]);
    else if (f == "--sender-log")
      g_sender_log = argv[i + 1];
    else if (f == "--busy")
      busy = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "sctp_loss_bench: unknown flag %s\n", f.c_str());
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::printf(
        "sctp_loss_bench: skipped: needs root for its network namespaces and TUN devices\n");
    return 0;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0 || access(peer.c_str(), X_OK) != 0) {
    std::printf("sctp_loss_bench: skipped: no /dev/net/tun or no %s\n", peer.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/sctp_loss_bench.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;
  uint64_t bytes = mib << 20;
  {
    std::vector<uint8_t> chunk(1 << 20);
    int r = open("/dev/urandom", O_RDONLY);
    int w = open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t i = 0; i < mib; i++) {
      if (read(r, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()) ||
          write(w, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        Die("write the file");
      }
    }
    close(r);
    close(w);
  }
  std::printf(
      "sctp_loss_bench: %llu MiB twice per flow through impair (no delay, no bottleneck, "
      "datagrams of up to %d bytes), seed %llu\n",
      static_cast<unsigned long long>(mib), kTunMTU, static_cast<unsigned long long>(seed));
  std::atomic<bool> spin{busy > 0};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; i++) {
    spinners.emplace_back([&spin] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }
  if (busy > 0) std::printf("with %d threads spinning beside it\n", busy);
  struct Path {
    const char* name;
    double loss, reorder;
  };
  const Path paths[] = {{"no loss", 0, 0},
                        {"1% loss", 0.01, 0},
                        {"3% loss", 0.03, 0},
                        {"1% loss, 2% reordering", 0.01, 0.02}};
  for (int i = 0; i < 4; i++) {
    const Path& p = paths[i];
    if (only < 0 ? i == 0 : i != only) continue;
    std::vector<double> tcp, bbr, reno, bbr_ratio, reno_ratio;
    for (int run = 0; run < runs; run++) {
      vantrel::impair::Settings s;
      s.loss = p.loss;
      s.reorder = p.reorder;
      s.seed = seed + static_cast<uint64_t>(run);
      Tunnel tunnel(s);
      Row t = Measure(tunnel, p.name, "kernel TCP", [&] { return TcpRow(tunnel, 2 * bytes); });
      std::this_thread::sleep_for(500ms);
      Row b = Measure(tunnel, p.name, "SCTP BBR",
                      [&] { return SctpRow(tunnel, peer, dir, bytes, "bbr", false); });
      std::this_thread::sleep_for(500ms);
      Row r = Measure(tunnel, p.name, "SCTP loss-tolerant Reno",
                      [&] { return SctpRow(tunnel, peer, dir, bytes, "reno", true); });
      // A failed row counts as nothing moved.
      tcp.push_back(t.mbps);
      bbr.push_back(b.mbps);
      reno.push_back(r.mbps);
      if (t.mbps > 0) {
        bbr_ratio.push_back(b.mbps / t.mbps);
        reno_ratio.push_back(r.mbps / t.mbps);
      }
    }
    if (runs > 1) {
      std::printf(
          "%-26s median of %d runs: kernel TCP %.1f, SCTP BBR %.1f (%.2f of TCP), loss-tolerant "
          "Reno %.1f (%.2f of TCP) Mbit/s\n",
          p.name, runs, Median(tcp), Median(bbr), Median(bbr_ratio), Median(reno),
          Median(reno_ratio));
    }
  }
  spin = false;
  for (auto& t : spinners) t.join();
  if (!g_sender_log.empty()) {
    std::printf("the senders' logs are in %s\n", dir.c_str());
    return 0;
  }
  std::string cleanup = dir + "/got";
  for (const char* f :
       {"/got/ordered", "/got/unordered", "/a-bbr.out", "/a-reno.out", "/b.out", "/file"}) {
    unlink((dir + f).c_str());
  }
  rmdir(cleanup.c_str());
  rmdir(dir.c_str());
  return 0;
}
