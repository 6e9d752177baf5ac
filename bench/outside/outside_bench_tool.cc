// Our half of outside_bench, run inside a lab host:
//   outside_bench_tool IFACE ROUNDS
//     per round, starts `ip addr add` of a fresh /32 on IFACE and takes the time to the route
//     watcher's message and to the line `ip monitor address` prints for the same change (read
//     from its pipe as it comes), and the run time of `ip addr add` itself; then removes the
//     address again. Prints the medians and 90th percentiles in microseconds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "base/sync.h"
#include "internal/daemon/outside/outside.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

void Ip(const std::vector<std::string>& args) {
  base::proc::Options o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.Ok()) {
    std::fprintf(stderr, "ip: %s\n", out.Failure().Message().c_str());
    std::exit(1);
  }
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::pair<double, double> MedianP90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: outside_bench_tool IFACE ROUNDS\n");
    return 2;
  }
  const std::string iface = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto watch = outside::WatchRoutes(ctx);
  if (!watch) {
    std::fprintf(stderr, "%s\n", watch.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<base::Chan<outside::Notice>> routes = *watch;

  // `ip monitor address` on a pipe; each event's first line (the one not indented) is stamped
  // as it arrives. Deletions are left out.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  base::proc::DetachedOptions options;
  options.stdout_fd = fds[1];
  auto monitor = base::proc::SpawnDetached({"ip", "monitor", "address"}, options);
  close(fds[1]);
  if (!monitor) {
    std::fprintf(stderr, "ip monitor: %s\n", monitor.error().Message().c_str());
    return 1;
  }
  auto seen = base::MakeChan<Clock::time_point>(1024);
  std::thread reader([fd = fds[0], seen] {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const Clock::time_point at = Clock::now();
      if (!line.empty() && line[0] != ' ' && line.find("Deleted") == std::string::npos) {
        (void)seen->TrySend(at);
      }
      line.clear();
    }
    close(fd);
  });

  auto drain = [&] {
    // Everything the last change stirred up has arrived well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    while (routes->TryRecv()) {
    }
    while (seen->TryRecv()) {
    }
  };
  // Until ip monitor has subscribed, a change shows only on our side.
  for (int i = 0;; ++i) {
    Ip({"addr", "add", "10.81.0.1/32", "dev", iface});
    Ip({"addr", "del", "10.81.0.1/32", "dev", iface});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (seen->TryRecv()) break;
    if (i == 100) {
      std::fprintf(stderr, "ip monitor printed nothing\n");
      return 1;
    }
  }
  drain();

  std::vector<double> ours, theirs, command;
  for (int i = 0; i < rounds; ++i) {
    const std::string addr =
        "10.80." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
    const Clock::time_point t0 = Clock::now();
    Ip({"addr", "add", addr, "dev", iface});
    const Clock::time_point ran = Clock::now();
    if (!routes->Recv()) return 1;
    const Clock::time_point ours_at = Clock::now();
    std::optional<Clock::time_point> theirs_at = seen->Recv();
    if (!theirs_at) return 1;
    ours.push_back(Us(ours_at - t0));
    theirs.push_back(Us(*theirs_at - t0));
    command.push_back(Us(ran - t0));
    Ip({"addr", "del", addr, "dev", iface});
    drain();
  }
  kill(monitor->Pid(), SIGTERM);
  (void)monitor->Wait();
  reader.join();
  cancel();

  auto [om, op] = MedianP90(ours);
  auto [tm, tp] = MedianP90(theirs);
  auto [cm, cp] = MedianP90(command);
  std::printf("from the start of `ip addr add` on %s, median (90th percentile) of %d rounds:\n",
              iface.c_str(), rounds);
  std::printf("  %-36s %9.1f us (%9.1f us)\n", "route watcher's message", om, op);
  std::printf("  %-36s %9.1f us (%9.1f us)\n", "ip monitor address's line", tm, tp);
  std::printf("  %-36s %9.1f us (%9.1f us)\n", "ip addr add, run to its end", cm, cp);
  return 0;
}
