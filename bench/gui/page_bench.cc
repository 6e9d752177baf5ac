// The main page in the real app window (vantrel-gui on an Xvfb of the bench's own, driven
// through WebKitWebDriver, with the fake daemon serving a recorded state where the program looks
// for the real one), in the same run:
//   - first paint of z.html: the engine's first contentful paint and the moment the tree showed
//     the daemon's devices (as the driver's polling first saw it, a few ms late), from the
//     page's navigation start;
//   - the tree of 500 devices redrawn after one change by the reconciling renderer, beside
//     rebuilding its markup whole (page/reconcile.js, the script the Chromium bench runs too).
// The start-to-screen figure beside a bare GTK window with a WebKit view is gui_process_bench's.
// Needs root (a mount namespace over /run/vantrel), Xvfb and WebKitWebDriver; build it in Release
// for figures worth quoting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "bench/gui/window_bench.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;

// Once the tree shows the daemon's devices: the engine's first contentful paint (-1 when it
// does not report one) and the page's time now, both from its navigation start. The driver hands
// the window over while the page's modules may still load, so the bench asks until then.
constexpr std::string_view kFirstPaint = R"JS(
  if (document.querySelectorAll('#tree .trow.dev').length < 2) return null;
  const fcp = performance.getEntriesByName('first-contentful-paint');
  return JSON.stringify({fcp: fcp.length ? fcp[0].startTime : -1, seen: performance.now()});)JS";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = gui::bench::Flag(argc, argv, "--rounds", 30);
  const int devices = gui::bench::Flag(argc, argv, "--devices", 500);
  gui::bench::Stage stage("page_bench");
  if (!stage.ok) return 1;

  std::vector<double> fcp, seen;
  Json fig;
  for (int run = 0; run < 5; ++run) {
    gui::testing::UserDirs dirs;  // cold: no WebKit cache or data of an earlier run
    std::vector<std::string> env = dirs.Env(stage.x.display());
    env.push_back("VANTREL_GUI_AUTOMATION=1");
    gui::testing::WebDriver driver(env, stage.Mount());
    if (!driver.why().empty()) {
      std::fprintf(stderr, "page_bench: %s\n", driver.why().c_str());
      return 1;
    }
    if (base::Error err = driver.NewSession(VANTREL_GUI_BIN, {})) {
      std::fprintf(stderr, "page_bench: %s\n", err.Message().c_str());
      return 1;
    }
    (void)driver.Session("POST", "/timeouts", Json{{"script", 600000}});
    base::Result<Json> paint;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      paint = driver.Exec(std::string(kFirstPaint));
    } while ((!paint || paint->is_null()) && std::chrono::steady_clock::now() < give_up);
    Json p = paint && paint->is_string() ? Json::parse(paint->get<std::string>(), nullptr, false) : Json();
    if (!paint || p.is_discarded() || p.is_null()) {
      std::fprintf(stderr, "page_bench: %s\n", paint ? paint->dump().c_str() : paint.error().Message().c_str());
      return 1;
    }
    fcp.push_back(p["fcp"].get<double>());
    seen.push_back(p["seen"].get<double>());
    if (run == 4) {
      const std::string src = gui::bench::ReadFile(std::string(VANTREL_BENCH_PAGE) + "/reconcile.js");
      for (const char* only : {"reconcile", "rebuild", "reconcileLayout", "rebuildLayout"}) {
        base::Result<Json> r = driver.ExecAsync(
            "const done = arguments[arguments.length - 1];(" + src + ")(arguments[0], arguments[1], 5, arguments[2])"
            ".then(v => done(JSON.stringify(v)), e => done('ERR ' + e.message));",
            Json::array({devices, rounds, only}));
        Json one = r && r->is_string() ? Json::parse(r->get<std::string>(), nullptr, false) : Json();
        if (!r || one.is_discarded() || one.is_null() || !one.value("same", false)) {
          std::fprintf(stderr, "page_bench: %s\n", r ? r->dump().c_str() : r.error().Message().c_str());
          return 1;
        }
        fig["rows"] = one["rows"];
        fig[only] = one[only];
      }
    }
    driver.EndSession();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("vantrel-gui (WebKitGTK), Xvfb, same run\n");
  std::printf("first paint of the main page (ms from navigation start, median of 5 cold starts)\n");
  if (median(fcp) < 0) {
    std::printf("  first contentful paint (not reported by this engine)   tree with the daemon's devices (polled) %7.1f\n",
                median(seen));
  } else {
    std::printf("  first contentful paint %7.1f   tree with the daemon's devices (polled) %7.1f\n", median(fcp), median(seen));
  }
  auto row = [&](const char* name, const char* a, const char* b) {
    std::printf("  %-27s %.3f / %.3f    with layout %.3f / %.3f\n", name, fig[a]["median"].get<double>(),
                fig[a]["p99"].get<double>(), fig[b]["median"].get<double>(), fig[b]["p99"].get<double>());
  };
  std::printf("tree of %d devices (%d rows) redrawn after one change (ms per redraw, median / p99 of %d)\n",
              devices, fig["rows"].get<int>(), rounds);
  row("reconciled", "reconcile", "reconcileLayout");
  row("markup rebuilt whole (ref)", "rebuild", "rebuildLayout");
  return 0;
}
