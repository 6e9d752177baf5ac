// The tray's StatusNotifierItem on a private session bus, beside a bare sd-bus client of the same
// run that registers a minimal item and emits one signal:
//   - the time from Run to the item listed by the watcher;
//   - a label-change redraw: Refresh to ItemsPropertiesUpdated seen by a panel's connection
//     (the bare client: one emitted signal to the same connection seeing it);
//   - idle RSS and wake-ups (context switches of all threads) per second, each run as a process
//     of its own for --idle seconds (60 by default).
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/task.h"
#include "internal/daemon/tray/menu.h"
#include "internal/daemon/tray/sessionbus_testing.h"
#include "internal/daemon/tray/statusnotifier.h"

namespace vantrel::tray {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Host;
using testing::PrivateBus;
using testing::Watcher;

screen::Device Dev(std::string name, std::string status, bool self = false) {
  screen::Device d;
  d.name = std::move(name);
  d.status = std::move(status);
  d.self = self;
  d.online = true;
  d.capabilities = {"FILES"};
  return d;
}

screen::Model Signed(const std::string& status) {
  screen::Model m;
  m.auth = "in";
  m.devices = {Dev("me", "lan", true), Dev("nas", status), Dev("pi", "lan"), Dev("box", "relay")};
  return m;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A minimal item: the name, one property, the registration, one signal.
struct Bare {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  static int Id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "bare");
  }
  static inline const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Id", "s", Id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END,
  };
  explicit Bare(const std::string& address) {
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    sd_bus_start(bus);
    const std::string name =
        base::Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int64_t>(getpid()));
    sd_bus_request_name(bus, name.c_str(), 0);
    sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             kVtable, nullptr);
    sd_bus_call_method(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", nullptr,
                       nullptr, "s", name.c_str());
  }
  void Signal() {
    sd_bus_emit_signal(bus, "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                       "a(ia{sv})a(ias)", 0, 0);
    sd_bus_flush(bus);
  }
  void Serve() {
    while (sd_bus_process(bus, nullptr) >= 0) {
      sd_bus_wait(bus, UINT64_MAX);
    }
  }
  ~Bare() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

int Child(const std::string& kind, const std::string& address) {
  if (kind == "bare") {
    Bare b(address);
    b.Signal();
    b.Serve();
    return 0;
  }
  Tray t;
  t.lib = NewStatusNotifier({.bus_address = address, .log = {}});
  t.Model = [] { return Signed("lan"); };
  (void)t.Run();
  return 0;
}

struct Usage {
  long rss_kib = 0;
  long switches = 0;
};

long Field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  u.rss_kib = Field(dir + "/status", "VmRSS:");
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task")) {
    const std::string st = task.path().string() + "/status";
    u.switches += Field(st, "voluntary_ctxt_switches:") + Field(st, "nonvoluntary_ctxt_switches:");
  }
  return u;
}

int Main(int argc, char** argv) {
  int idle_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--child=") && i + 1 < argc) return Child(a.substr(8), argv[i + 1]);
    if (a.starts_with("--idle=")) idle_seconds = std::stoi(a.substr(7));
  }
  PrivateBus bus;
  if (!bus.ready) {
    std::fprintf(stderr, "tray_bench: dbus-daemon did not come up\n");
    return 1;
  }
  Watcher watcher(bus);
  Host host(bus);
  auto listed = [&](size_t n) {
    return testing::Eventually([&] { return watcher.Items().size() >= n; });
  };

  // Run to listed.
  constexpr int kRuns = 20;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    const size_t n = watcher.Items().size();
    Tray t;
    t.lib = NewStatusNotifier({.bus_address = bus.address, .log = {}});
    t.Model = [] { return Signed("lan"); };
    const auto t0 = Clock::now();
    base::TaskHandle run = base::Go("tray", [&] { (void)t.Run(); });
    listed(n + 1);
    ours.push_back(Ms(Clock::now() - t0));
    t.Stop();
    run.Join();
  }
  for (int i = 0; i < kRuns; ++i) {
    const size_t n = watcher.Items().size();
    const auto t0 = Clock::now();
    Bare b(bus.address);
    listed(n + 1);
    bare.push_back(Ms(Clock::now() - t0));
  }
  const double listed_ours = Median(ours), listed_bare = Median(bare);

  // A label change, Refresh to the panel's connection seeing it.
  ours.clear();
  bare.clear();
  {
    std::mutex mu;
    std::string status = "lan";
    Tray t;
    t.lib = NewStatusNotifier({.bus_address = bus.address, .log = {}});
    t.Model = [&] {
      std::lock_guard lk(mu);
      return Signed(status);
    };
    base::TaskHandle run = base::Go("tray", [&] { (void)t.Run(); });
    testing::Eventually([&] { return host.Find("Quit") >= 0; });
    host.Pump(std::chrono::milliseconds(200));
    for (int i = 0; i < 50; ++i) {
      {
        std::lock_guard lk(mu);
        status = i % 2 ? "lan" : "p2p";
      }
      host.Forget();
      const auto t0 = Clock::now();
      t.Refresh();
      host.Pump(std::chrono::seconds(5), [&] { return host.Seen("ItemsPropertiesUpdated") > 0; });
      ours.push_back(Ms(Clock::now() - t0));
      host.Pump(std::chrono::milliseconds(20));  // nothing late is left for the next round
    }
    t.Stop();
    run.Join();
  }
  {
    Bare b(bus.address);
    for (int i = 0; i < 50; ++i) {
      host.Forget();
      const auto t0 = Clock::now();
      b.Signal();
      host.Pump(std::chrono::seconds(5), [&] { return host.Seen("ItemsPropertiesUpdated") > 0; });
      bare.push_back(Ms(Clock::now() - t0));
      host.Pump(std::chrono::milliseconds(20));
    }
  }
  const double change_ours = Median(ours), change_bare = Median(bare);

  // Idle, each in a process of its own.
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  self[len > 0 ? len : 0] = 0;
  const size_t before = watcher.Items().size();
  auto tray_proc = base::proc::SpawnDetached({self, "--child=tray", bus.address});
  auto bare_proc = base::proc::SpawnDetached({self, "--child=bare", bus.address});
  if (!tray_proc || !bare_proc) return 1;
  listed(before + 2);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Usage t0 = UsageOf(tray_proc->Pid()), b0 = UsageOf(bare_proc->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const Usage t1 = UsageOf(tray_proc->Pid()), b1 = UsageOf(bare_proc->Pid());
  kill(tray_proc->Pid(), SIGTERM);
  kill(bare_proc->Pid(), SIGTERM);
  (void)tray_proc->Wait();
  (void)bare_proc->Wait();

  std::printf("%-44s %14s %14s\n", "figure", "vantrel tray", "bare sd-bus");
  std::printf("%-44s %11.2f ms %11.2f ms\n", "Run to listed by the watcher (median of 20)",
              listed_ours, listed_bare);
  std::printf("%-44s %11.2f ms %11.2f ms\n", "label change to signal seen (median of 50)",
              change_ours, change_bare);
  std::printf("%-44s %10ld KiB %10ld KiB\n", "idle RSS", t1.rss_kib, b1.rss_kib);
  std::printf("%-44s %14.2f %14.2f\n",
              base::Sprintf("idle wake-ups per second (over %d s)", idle_seconds).c_str(),
              static_cast<double>(t1.switches - t0.switches) / idle_seconds,
              static_cast<double>(b1.switches - b0.switches) / idle_seconds);
  return 0;
}

}  // namespace
}  // namespace vantrel::tray

int main(int argc, char** argv) { return vantrel::tray::Main(argc, argv); }
