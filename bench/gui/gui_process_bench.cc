// The app window (vantrel-gui) beside a bare GTK window with a WebKit view loading the same
// carried page (gui_bare_webview), on an Xvfb of the bench's own, in the same run:
//   - start to first paint: from the spawn to the page's title bar and status bar colours on the
//     screen, read off the X server. Cold: per-user folders made anew for the run (no WebKit
//     cache, no stored data); warm: the folders of the run before;
//   - idle cost with one window over --idle seconds (60 by default), each program alone: CPU
//     time and memory of its whole process tree (the UI process with WebKit's web and network
//     processes), as proportional set size, and the UI process's own RSS.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "bench/proc_stats.h"
#include "internal/rdinput/xvfb_testing.h"
#include "tests/gui/userdirs.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The window both programs open: 1200 x 800, centred on a 1920 x 1080 screen.
constexpr int kLeft = 360, kTop = 140, kWidth = 1200, kHeight = 800;
// Two points of the page: its side panel (--bg-side) and its status bar (--bg-bar), neither of
// them the window's own background.
constexpr int kSideX = kLeft + 100, kSideY = kTop + kHeight / 2;
constexpr int kStatusX = kLeft + kWidth / 2, kStatusY = kTop + kHeight - 12;
constexpr unsigned long kSideColour = 0x181818, kStatusColour = 0x1c1a17;

struct Stats {
  std::vector<double> v;
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
};

std::vector<pid_t> tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      all.emplace_back(pid, parent);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, parent] : all) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  return out;
}

long treeTicks(pid_t root) {
  long n = 0;
  for (pid_t p : tree(root)) n += benchproc::CpuTicks(p);
  return n;
}

unsigned long pixel(Display* dpy, int x, int y) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

class Bench {
 public:
  explicit Bench(const std::string& display) : display_(display) {
    dpy_ = XOpenDisplay(display.c_str());
  }
  ~Bench() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // A set of per-user folders, kept until the bench ends.
  const gui::testing::UserDirs& freshHome() {
    homes_.push_back(std::make_unique<gui::testing::UserDirs>());
    return *homes_.back();
  }

  std::optional<base::proc::Detached> spawn(const Program& p, const gui::testing::UserDirs& dirs) {
    base::proc::DetachedOptions o;
    o.env = dirs.Env(display_);
    auto d = base::proc::SpawnDetached(p.argv, o);
    if (!d) return std::nullopt;
    return std::move(*d);
  }

  // Milliseconds from the spawn to the page on the screen; negative when it never showed.
  double untilPainted(const Program& p, const gui::testing::UserDirs& dirs,
                      std::optional<base::proc::Detached>* keep = nullptr) {
    // The screen is cleared first, so that no earlier window's pixels count.
    XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), 0);
    XClearWindow(dpy_, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
    const auto t0 = Clock::now();
    std::optional<base::proc::Detached> d = spawn(p, dirs);
    if (!d) return -1;
    double ms = -1;
    while (Clock::now() - t0 < std::chrono::seconds(30)) {
      if (pixel(dpy_, kSideX, kSideY) == kSideColour &&
          pixel(dpy_, kStatusX, kStatusY) == kStatusColour) {
        ms = Ms(Clock::now() - t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (ms < 0) {
      std::fprintf(stderr, "%s: the page never showed (side %06lx, status bar %06lx)\n",
                   p.name.c_str(), pixel(dpy_, kSideX, kSideY), pixel(dpy_, kStatusX, kStatusY));
    }
    if (keep != nullptr) {
      *keep = std::move(d);
    } else {
      stop(*d);
    }
    return ms;
  }

  static void stop(base::proc::Detached& d) {
    const std::vector<pid_t> all = tree(d.Pid());
    (void)d.Kill(SIGTERM);
    if (auto st = d.WaitFor(std::chrono::seconds(10)); !st || !*st) {
      (void)d.Kill(SIGKILL);
      (void)d.Wait();
    }
    // WebKit's helpers end with their UI process; wait for them so the next run starts clean.
    for (pid_t p : all) {
      for (int i = 0; i < 500 && kill(p, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

 private:
  std::string display_;
  Display* dpy_ = nullptr;
  std::vector<std::unique_ptr<gui::testing::UserDirs>> homes_;
};

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60, runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--idle=")) idle_seconds = std::stoi(a.substr(7));
    if (a.starts_with("--runs=")) runs = std::stoi(a.substr(7));
  }
  rdinput::rdinput_testing::Xvfb x(1920, 1080);
  if (x.display().empty()) {
    std::fprintf(stderr, "gui_process_bench: %s\n", x.why().c_str());
    return 1;
  }
  Bench bench(x.display());
  if (!bench.ok()) {
    std::fprintf(stderr, "gui_process_bench: cannot open %s\n", x.display().c_str());
    return 1;
  }
  const std::vector<Program> programs = {
      {"vantrel-gui", {VANTREL_GUI_BIN}},
      {"bare GTK window + WebKit view", {GUI_BARE_BIN, "vantrel://app/z.html?prod=c"}},
  };

  // Start to first paint, the two programs taking turns.
  std::vector<Stats> cold(programs.size()), warm(programs.size());
  std::vector<const gui::testing::UserDirs*> warm_home;
  for (size_t i = 0; i < programs.size(); ++i) {
    warm_home.push_back(&bench.freshHome());
    (void)bench.untilPainted(programs[i], *warm_home[i]);  // fills the folders
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < programs.size(); ++i) {
      cold[i].v.push_back(bench.untilPainted(programs[i], bench.freshHome()));
      warm[i].v.push_back(bench.untilPainted(programs[i], *warm_home[i]));
    }
  }
  std::printf("%-44s %18s %30s\n", "start to first paint of z.html (ms)", programs[0].name.c_str(),
              programs[1].name.c_str());
  std::printf("%-44s %9.0f (min %4.0f) %20.0f (min %4.0f)\n", "  cold, median of runs",
              cold[0].median(), cold[0].min(), cold[1].median(), cold[1].min());
  std::printf("%-44s %9.0f (min %4.0f) %20.0f (min %4.0f)\n", "  warm, median of runs",
              warm[0].median(), warm[0].min(), warm[1].median(), warm[1].min());

  // Idle, one program at a time.
  std::printf("\nidle with one window over %d s\n", idle_seconds);
  const long hz = sysconf(_SC_CLK_TCK);
  for (size_t i = 0; i < programs.size(); ++i) {
    std::optional<base::proc::Detached> d;
    const double ms = bench.untilPainted(programs[i], *warm_home[i], &d);
    if (ms < 0 || !d) {
      std::printf("  %s: never painted\n", programs[i].name.c_str());
      if (d) Bench::stop(*d);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settled after its first paint
    const long before = treeTicks(d->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long ticks = treeTicks(d->Pid()) - before;
    long pss = 0;
    const std::vector<pid_t> procs = tree(d->Pid());
    for (pid_t p : procs) pss += benchproc::KiB(p, "smaps_rollup", "Pss:");
    const long rss = benchproc::KiB(d->Pid(), "status", "VmRSS:");
    std::printf(
        "  %-32s CPU %6.0f ms (%5.2f %% of a core)   PSS of %zu processes %6.1f MiB   "
        "UI process RSS %6.1f MiB\n",
        programs[i].name.c_str(), 1000.0 * ticks / hz, 100.0 * ticks / hz / idle_seconds,
        procs.size(), pss / 1024.0, rss / 1024.0);
    Bench::stop(*d);
  }
  return 0;
}
