// The page bridge of the app window beside the engine's bare message road, on an Xvfb of the
// bench's own, in the same run:
//   - a bridge round trip from the page (window.vantrel until its promise settles), median and
//     p99: an empty call (app.echo without params) and a 1 MiB answer (pins.get of a pins.json of
//     nearly 1 MiB), timed inside the page, whose clock ticks in whole milliseconds: a sample is
//     the mean of 20 calls in a row (2 for the 1 MiB answer);
//   - events per second from the daemon's event stream into the page: the fake daemon writes
//     distinct states as fast as it can for --events seconds, the page counts what reaches it;
//   - the reference: a bare GTK window with a WebKit view whose page posts a script message that
//     its handler answers at once with a script (null, and a 1 MiB string), and the rate at which
//     scripts pushed from the program run in the page: the ceiling of any bridge on this engine.
// Needs root (the fake daemon's socket folder is mounted over /run/vantrel in a namespace of the
// program's own), Xvfb and WebKitWebDriver. Build it in Release for figures worth quoting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/rdinput/xvfb_testing.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;

constexpr std::string_view kRecorder = R"JS(
  window.__ev = {n: 0, first: 0, last: 0};
  const page = window.__vlEvent;
  window.__vlEvent = function (name, payload, device) {
    if (name === 'state' && payload && payload.bench) {
      const now = performance.now();
      if (!window.__ev.first) window.__ev.first = now;
      window.__ev.last = now;
      window.__ev.n++;
      return;
    }
    if (page) return page(name, payload, device);
  };
  return true;)JS";

constexpr std::string_view kRoundTrips = R"JS(
  const done = arguments[arguments.length - 1];
  const rounds = arguments[0], big = arguments[1];
  const stats = (t) => { t.sort((a, b) => a - b);
    return {median: t[Math.floor(t.length / 2)], p99: t[Math.floor(t.length * 0.99)]}; };
  // The page's clock ticks in whole milliseconds: each sample is the mean of k calls in a row.
  const measure = async (method, n, k) => { const t = [];
    for (let i = 0; i < n; i++) { const s = performance.now();
      for (let j = 0; j < k; j++) await window.vantrel(method);
      t.push((performance.now() - s) / k); }
    return stats(t); };
  (async () => {
    await measure('app.echo', 50, 1);
    const empty = await measure('app.echo', rounds, 20);
    await window.vantrel('pins.set', {k: 'x'.repeat(big)});
    const got = await window.vantrel('pins.get');
    if (got.k.length !== big) throw new Error('pins.get gave ' + got.k.length);
    const large = await measure('pins.get', Math.max(20, Math.floor(rounds / 10)), 2);
    done(JSON.stringify({empty: empty, big: large}));
  })().catch(e => done('ERR ' + e.message));)JS";

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = flag(argc, argv, "--rounds", 2000);
  const int event_seconds = flag(argc, argv, "--events", 3);
  if (geteuid() != 0) {
    std::fprintf(stderr, "bridge_bench: needs root for a mount namespace over /run/vantrel\n");
    return 1;
  }
  rdinput::rdinput_testing::Xvfb x(1280, 900);
  if (x.display().empty()) {
    std::fprintf(stderr, "bridge_bench: %s\n", x.why().c_str());
    return 1;
  }
  gui::testing::UserDirs dirs;
  std::vector<std::string> env = dirs.Env(x.display());
  env.push_back("VANTREL_GUI_AUTOMATION=1");

  // The reference first, alone on the display.
  base::proc::Options ref;
  ref.argv = {GUI_BARE_BIN, "--bridge-bench", std::to_string(rounds)};
  ref.env = env;
  ref.timeout = std::chrono::seconds(300);
  base::proc::Outcome bare = base::proc::Run(base::Background(), ref);
  Json b = Json::parse(bare.stdout_data, nullptr, false);
  if (!bare.Ok() || b.is_discarded()) {
    std::fprintf(stderr, "bridge_bench: the bare view gave %s\n", bare.stdout_data.c_str());
    return 1;
  }

  fakedaemon::Options o;
  o.ui = true;
  fakedaemon::Fixture daemon(fakedaemon::SampleSnapshot(), o);
  if (!daemon.daemon) {
    std::fprintf(stderr, "bridge_bench: %s\n", daemon.err.Message().c_str());
    return 1;
  }
  gui::testing::WebDriver driver(env, gui::testing::MountOverRun(daemon.dir + "/run"));
  if (!driver.why().empty()) {
    std::fprintf(stderr, "bridge_bench: %s\n", driver.why().c_str());
    return 1;
  }
  if (base::Error err = driver.NewSession(VANTREL_GUI_BIN, {"?settings=1"})) {
    std::fprintf(stderr, "bridge_bench: %s\n", err.Message().c_str());
    return 1;
  }
  (void)driver.Session("POST", "/timeouts", Json{{"script", 600000}});
  const int big = (1 << 20) - 64;
  base::Result<Json> trips = driver.ExecAsync(std::string(kRoundTrips), Json::array({rounds, big}));
  Json ours = trips ? Json::parse(trips->get<std::string>(), nullptr, false) : Json();
  if (!trips || ours.is_discarded()) {
    std::fprintf(stderr, "bridge_bench: %s\n",
                 trips ? trips->get<std::string>().c_str() : trips.error().Message().c_str());
    return 1;
  }

  // Events: distinct states as fast as the fake daemon writes them.
  (void)driver.Exec(std::string(kRecorder));
  while (daemon.daemon->EventStreams() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string pad(400, 'p');
  uint64_t pushed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(event_seconds);
  while (std::chrono::steady_clock::now() < until) {
    daemon.daemon->SetUIState(base::Sprintf(R"({"bench":true,"n":%d,"pad":"%s"})", ++pushed, pad));
    if (pushed % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what is on its way arrives
  base::Result<Json> ev = driver.Exec("return window.__ev;");
  driver.EndSession();
  if (!ev) {
    std::fprintf(stderr, "bridge_bench: %s\n", ev.error().Message().c_str());
    return 1;
  }
  const double n = (*ev)["n"].get<double>();
  const double span_ms = (*ev)["last"].get<double>() - (*ev)["first"].get<double>();

  auto ms = [](const Json& j, const char* k) { return j[k].get<double>(); };
  std::printf("bridge round trip from the page (ms; samples of 20 calls, 2 for 1 MiB)\n");
  std::printf("                                       %-28s %s\n", "vantrel-gui page bridge",
              "bare WebKit script message");
  std::printf("  empty call, median / p99             %7.3f / %-18.3f %7.3f / %.3f\n",
              ms(ours["empty"], "median"), ms(ours["empty"], "p99"), ms(b["empty"], "median"),
              ms(b["empty"], "p99"));
  std::printf("  1 MiB answer, median / p99           %7.3f / %-18.3f %7.3f / %.3f\n",
              ms(ours["big"], "median"), ms(ours["big"], "p99"), ms(b["big"], "median"),
              ms(b["big"], "p99"));
  std::printf("\nevents into the page per second\n");
  std::printf("  daemon stream -> page (410-byte states)  %9.0f /s  (%.0f of %llu written reached "
              "the page; the rest were dropped at the fake daemon's stream queue)\n",
              span_ms > 0 ? n * 1000.0 / span_ms : 0.0, n, static_cast<unsigned long long>(pushed));
  std::printf("  ceiling: bare scripts pushed into a page %9.0f /s  (%d scripts)\n",
              b["pushes"].get<double>() * 1000.0 / b["push_ms"].get<double>(),
              b["pushes"].get<int>());
  return 0;
}
