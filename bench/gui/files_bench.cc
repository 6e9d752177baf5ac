// The file panels in the real app window (vantrel-gui on an Xvfb of the bench's own, driven
// through WebKitWebDriver, with the fake daemon where the program looks for the real one), a
// folder of 20,000 files on this PC, in the same run:
//   - shown: from Enter in the command line to the first frame after the panel shows the
//     folder, beside the bare fs.list call from the page (the bridge and the listing: the floor
//     of this path) and beside the same rows put into the document whole as one table;
//   - scrolled end to end, one body height a frame: the total and the frames' median and
//     slowest, beside the same scroll of the whole table.
// Needs root (a mount namespace over /run/vantrel), Xvfb and WebKitWebDriver; build it in Release
// for figures worth quoting.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "bench/gui/window_bench.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;

// Opens arguments[0] in the left panel from the command line and answers the ms from the Enter
// to the first frame after the panel shows it (the path line and at least arguments[1] rows drawn).
constexpr std::string_view kShow = R"JS(
  const done = arguments[arguments.length - 1];
  const dir = arguments[0];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const input = document.getElementById('cmdin');
  input.focus();
  input.value = dir;
  input.dispatchEvent(new Event('input', {bubbles: true}));
  const t0 = performance.now();
  input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', bubbles: true, cancelable: true}));
  (async () => {
    for (;;) {
      await frame();
      const shown = document.querySelector('.pane[data-side="L"] .ppath').value === dir &&
                    document.querySelectorAll('.pane[data-side="L"] .frow').length >= arguments[1];
      if (shown) break;
    }
    await frame();
    done(JSON.stringify({ms: performance.now() - t0}));
  })();)JS";

// The bare call the panel makes, from the page.
constexpr std::string_view kCall = R"JS(
  const done = arguments[arguments.length - 1];
  const t0 = performance.now();
  window.vantrel('fs.list', 'local', arguments[0], '').then((a) => {
    done(JSON.stringify({ms: performance.now() - t0, n: a.entries.length}));
  }, (e) => done('ERR ' + e.message));)JS";

// The reference: the same listing's rows as one table put into the document whole, from the
// answer to the first frame after it (the call's own time taken out).
constexpr std::string_view kWhole = R"JS(
  const done = arguments[arguments.length - 1];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  window.vantrel('fs.list', 'local', arguments[0], '').then(async (a) => {
    const old = document.getElementById('whole');
    if (old) old.remove();
    const box = document.createElement('div');
    box.id = 'whole';
    box.style.cssText = 'position:fixed;inset:60px 0 60px 400px;overflow:auto;z-index:50;background:#181818;' +
                        'font:12px monospace';
    const t0 = performance.now();
    const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');
    let html = '<table>';
    for (const e of a.entries) {
      html += '<tr><td>' + esc(e.name) + '</td><td>' + e.size + '</td><td>' + e.mtime + '</td></tr>';
    }
    box.innerHTML = html + '</table>';
    document.body.appendChild(box);
    await frame();
    await frame();
    done(JSON.stringify({ms: performance.now() - t0}));
  }, (e) => done('ERR ' + e.message));)JS";

// Scrolls the element a selector names from top to bottom, one height a frame: the total ms,
// the frames, the median and slowest frame.
constexpr std::string_view kScroll = R"JS(
  const done = arguments[arguments.length - 1];
  const el = document.querySelector(arguments[0]);
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  (async () => {
    el.scrollTop = 0;
    await frame();
    await frame();
    const times = [];
    const t0 = performance.now();
    let last = t0;
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
      el.scrollTop += el.clientHeight;
      await frame();
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    done(JSON.stringify({ms: last - t0, frames: times.length, median: times[times.length >> 1],
                         max: times[times.length - 1]}));
  })();)JS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = gui::bench::Flag(argc, argv, "--entries", 20000);
  const int rounds = gui::bench::Flag(argc, argv, "--rounds", 5);
  gui::bench::Stage stage("files_bench");
  if (!stage.ok) return 1;

  gui::testing::UserDirs dirs;
  const std::string big = dirs.root() + "/home/big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file%05d.dat", i);
    std::ofstream(big + name) << i;
  }
  std::vector<std::string> env = dirs.Env(stage.x.display());
  env.push_back("VANTREL_GUI_AUTOMATION=1");
  gui::testing::WebDriver driver(env, stage.Mount());
  if (!driver.why().empty()) {
    std::fprintf(stderr, "files_bench: %s\n", driver.why().c_str());
    return 1;
  }
  if (base::Error err = driver.NewSession(VANTREL_GUI_BIN, {"?prod=f"})) {
    std::fprintf(stderr, "files_bench: %s\n", err.Message().c_str());
    return 1;
  }
  (void)driver.Session("POST", "/timeouts", Json{{"script", 600000}});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    base::Result<Json> r = driver.Exec("return document.querySelectorAll('.pane[data-side=\"L\"] .frow').length > 0");
    if (r && r->is_boolean() && r->get<bool>()) break;
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "files_bench: the panel never listed this PC's home\n");
      return 1;
    }
  }
  auto run = [&](std::string_view js, Json args) -> Json {
    base::Result<Json> r = driver.ExecAsync(std::string(js), std::move(args));
    Json v = r && r->is_string() ? Json::parse(r->get<std::string>(), nullptr, false) : Json();
    // A failure unwinds to main, so that the window, the driver and Xvfb end with it.
    if (!r || v.is_discarded() || v.is_null()) throw std::runtime_error(r ? r->dump() : r.error().Message());
    return v;
  };
  std::vector<double> shown, call, whole;
  Json panelScroll, wholeScroll;
  try {
    for (int i = 0; i < rounds; ++i) {
      (void)run(kShow, Json::array({dirs.root() + "/home", 2}));
      shown.push_back(run(kShow, Json::array({big, 20}))["ms"].get<double>());
      if (i == rounds - 1) panelScroll = run(kScroll, Json::array({".pane[data-side=\"L\"] .rows"}));
      Json c = run(kCall, Json::array({big}));
      if (c["n"].get<int>() != entries) {
        std::fprintf(stderr, "files_bench: the listing had %d entries\n", c["n"].get<int>());
        return 1;
      }
      call.push_back(c["ms"].get<double>());
      whole.push_back(run(kWhole, Json::array({big}))["ms"].get<double>());
      if (i == rounds - 1) wholeScroll = run(kScroll, Json::array({"#whole"}));
      (void)driver.Exec("const w = document.getElementById('whole'); if (w) w.remove(); return 1");
    }
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "files_bench: %s\n", e.what());
    return 1;
  }
  driver.EndSession();
  std::printf("vantrel-gui (WebKitGTK), Xvfb, a folder of %d files on this PC, same run (ms, median of %d)\n",
              entries, rounds);
  std::printf("  shown in the panel (Enter to the frame after)    %8.1f\n", median(shown));
  std::printf("  fs.list alone from the page (floor of the path)  %8.1f\n", median(call));
  std::printf("  rows put in whole as one table (ref, no call)    %8.1f\n", median(whole));
  auto scroll = [](const char* what, const Json& s) {
    std::printf("  scrolled end to end, %-22s %8.1f in %d frames (median %.1f, slowest %.1f)\n", what,
                s["ms"].get<double>(), s["frames"].get<int>(), s["median"].get<double>(), s["max"].get<double>());
  };
  scroll("the panel", panelScroll);
  scroll("the whole table (ref)", wholeScroll);
  return 0;
}
