// The tray process (`vantrel tray`) against the fake daemon on a private session bus, beside a
// bare sd-bus client of the same run (tray_bench's child) that registers one item:
//   - the time from the process's start to its item listed by the watcher with the first status
//     drawn (a device row of the daemon's answer in the menu); the bare client: start to listed;
//   - idle RSS and CPU time over --idle seconds (60 by default), both processes side by side.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "bench/proc_stats.h"
#include "internal/daemon/tray/sessionbus_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long RssKiB(pid_t pid) { return benchproc::KiB(pid, "status", "VmRSS:"); }
using benchproc::CpuTicks;

bool listedAs(tray::testing::Watcher& w, const std::string& name) {
  for (const std::string& s : w.Items()) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--idle=")) idle_seconds = std::stoi(a.substr(7));
  }
  tray::testing::PrivateBus bus;
  if (!bus.ready) {
    std::fprintf(stderr, "tray_process_bench: dbus-daemon did not come up\n");
    return 1;
  }
  tray::testing::Watcher watcher(bus);
  fakedaemon::Fixture fd;
  if (!fd.daemon) {
    std::fprintf(stderr, "tray_process_bench: %s\n", fd.err.Message().c_str());
    return 1;
  }
  base::proc::DetachedOptions o;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + fd.dir,
                                   "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + fd.dir + "/none"};

  // Start to listed with the status drawn.
  constexpr int kRuns = 9;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    auto p = base::proc::SpawnDetached({VANTREL_BIN, "tray", "--config", fd.dir}, o);
    if (!p) return 1;
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(p->Pid()) + "-1";
    tray::testing::Host host(bus);
    host.name = name;
    const bool up = base::testwait::Eventually([&] {
      if (!listedAs(watcher, name)) return false;
      for (const auto& r : host.Layout()) {
        auto it = r.props.find("label");
        if (it != r.props.end() && it->second.find("nas") != std::string::npos) return true;
      }
      return false;
    });
    ours.push_back(Ms(Clock::now() - t0));
    (void)p->Kill(SIGTERM);
    (void)p->Wait();
    if (!up) {
      std::fprintf(stderr, "tray_process_bench: the icon did not come up\n");
      return 1;
    }
    const auto b0 = Clock::now();
    auto b = base::proc::SpawnDetached({TRAY_BENCH_BIN, "--child=bare", bus.address});
    if (!b) return 1;
    const std::string bname = "org.kde.StatusNotifierItem-" + std::to_string(b->Pid()) + "-1";
    (void)base::testwait::Eventually([&] { return listedAs(watcher, bname); });
    bare.push_back(Ms(Clock::now() - b0));
    (void)b->Kill(SIGTERM);
    (void)b->Wait();
  }

  // Idle, side by side.
  auto p = base::proc::SpawnDetached({VANTREL_BIN, "tray", "--config", fd.dir}, o);
  auto b = base::proc::SpawnDetached({TRAY_BENCH_BIN, "--child=bare", bus.address});
  if (!p || !b) return 1;
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(p->Pid()) + "-1";
  (void)base::testwait::Eventually([&] { return listedAs(watcher, name); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start's own work
  const long tc0 = CpuTicks(p->Pid()), bc0 = CpuTicks(b->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long tc1 = CpuTicks(p->Pid()), bc1 = CpuTicks(b->Pid());
  const long trss = RssKiB(p->Pid()), brss = RssKiB(b->Pid());
  (void)p->Kill(SIGTERM);
  (void)b->Kill(SIGTERM);
  (void)p->Wait();
  (void)b->Wait();
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));

  std::printf("%-52s %14s %14s\n", "figure", "vantrel tray", "bare sd-bus");
  std::printf("%-52s %11.1f ms %11.1f ms\n", "start to listed (tray: with the status drawn)",
              Median(ours), Median(bare));
  std::printf("%-52s %10ld KiB %10ld KiB\n", "idle RSS", trss, brss);
  std::printf("%-52s %11.1f ms %11.1f ms\n",
              base::Sprintf("idle CPU time over %ds", idle_seconds).c_str(),
              static_cast<double>(tc1 - tc0) * tick_ms, static_cast<double>(bc1 - bc0) * tick_ms);
  return 0;
}
