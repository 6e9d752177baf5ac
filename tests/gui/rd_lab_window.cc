// The lab's window of the remote desktop tab, run in host a: vantrel-gui on an Xvfb of its own,
// driven through WebKitWebDriver, with a's real daemon (its socket folder mounted over
// /run/vantrel). The page, in sessions mode, opens the remote desktop tab of device b from its own
// tree ("원격 데스크탑" under b) through the real bridge, and the web view decodes b's screen:
//   - a drawn picture matches b's test pattern at the frame number it shows;
//   - glass to glass: from the pattern's frame drawn on b (its log's SYNCED stamp) to the moment
//     the page drew a picture showing it, median and p99 over SECONDS;
//   - the page's decode and draw time per frame;
//   - a click in the middle of the picture: "clicked X Y" (b's pixels) goes to MARKS/clicked for
//     the lab script, which checks b's pointer;
//   - sound on: the page's player queues sound ("sound" in MARKS once it plays) until the script
//     has recorded a's null sink and written MARKS/heard.
// Usage: gui_rd_lab_window A_RUN_DIR B_ID PATTERN_LOG MARKS SECONDS. Exit 0 when every step held.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "internal/rdcap/x11/pattern.h"
#include "tests/gui/lab_window.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;
using namespace std::chrono_literals;

int64_t clockNs(clockid_t c) {
  timespec ts{};
  clock_gettime(c, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The page side: b's row opened in the page's tree and its "원격 데스크탑" chosen, which opens the
// tab; then the tab's view found in the module the page loaded.
constexpr const char* kOpen = R"(
  const done = arguments[arguments.length - 1];
  const dev = arguments[0];
  const row = (kind) => Array.from(document.querySelectorAll('#tree .trow.' + kind))
    .find((r) => (r.getAttribute('data-k') || '') === kind + '\u0000' + dev);
  const wait = (f, ms) => new Promise((ok, no) => {
    const end = Date.now() + ms;
    const step = () => { const v = f(); if (v) ok(v); else if (Date.now() > end) no(new Error('timed out')); else setTimeout(step, 50); };
    step();
  });
  (async () => {
    const d = await wait(() => row('dev'), 60000);
    if (!row('rd')) d.querySelector('.caret').click();
    (await wait(() => row('rd'), 10000)).click();
    const RD = await import('./rdtab.js');
    const v = await wait(() => RD.RDV.get(dev), 10000);
    const body = v.root.closest('.sbody');
    const T = (window.__rdt = { RD, v: v.api, drawn: [], drawMs: [],
      tab: (document.querySelector('#tabs .stab.act') || { dataset: {} }).dataset.tab || '',
      box: body ? body.clientWidth + 'x' + body.clientHeight : 'none' });
    return 'opened ' + T.tab + ' ' + T.box;
  })().then(done, (e) => done('error ' + e));
)";

// Every picture the tab's view draws: its frame number read back with the time it was drawn.
constexpr const char* kTime = R"(
    const T = window.__rdt;
    const ctx = T.v.view.ctx;
    const draw = ctx.drawImage.bind(ctx);
    ctx.drawImage = (f, x, y) => {
      const t0 = performance.now();
      draw(f, x, y);
      const t1 = performance.now();
      const row = ctx.getImageData(0, 20, 800, 1).data;
      let k = 0;
      for (let i = 0; i < 20; i++) {
        const p = (i * 40 + 20) * 4;
        if ((row[p] + row[p + 1] + row[p + 2]) / 3 > 128) k |= 1 << i;
      }
      T.drawMs.push(t1 - t0);
      if (T.drawn.length < 20000) T.drawn.push([k >>> 0, performance.timeOrigin + t1]);
    };
    return 'timing';
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: gui_rd_lab_window A_RUN_DIR B_ID PATTERN_LOG MARKS SECONDS\n");
    return 2;
  }
  const std::string run = argv[1], dev = argv[2], patternLog = argv[3], marks = argv[4];
  const int seconds = std::atoi(argv[5]);
  gui::testing::Checks check;
  auto mark = [&](const char* name, const std::string& text = "1") { std::ofstream(marks + "/" + name) << text; };
  auto until = [](auto f, std::chrono::seconds patience) { return gui::testing::Until(f, patience); };

  std::vector<std::string> extra;
  if (const char* pulse = getenv("PULSE_SERVER")) extra.push_back(std::string("PULSE_SERVER=") + pulse);
  gui::testing::LabWindow win("gui_rd_lab_window", run, {"?mode=sess"}, 1600, 1000, extra);
  if (!win.Why().empty()) {
    std::fprintf(stderr, "%s\n", win.Why().c_str());
    return 1;
  }
  gui::testing::WebDriver& driver = win.Driver();
  auto script = [&](const std::string& js, Json args = Json::array()) { return win.Script(js, std::move(args)); };
  auto log = [&] { return win.Log(); };

  // Room for b's 1024x768 at its own size beside the tree, before anything is open.
  (void)driver.Session("POST", "/window/rect", {{"x", 0}, {"y", 0}, {"width", 1600}, {"height", 1000}});
  // The page knows b once a's daemon has the account's devices.
  if (!check(until([&] {
    return script("return !!document.querySelector('#tree .trow.dev')") == "true";
  }, 90s), "the page lists the account's devices")) {
    std::fprintf(stderr, "%s\n", log().c_str());
    return 1;
  }
  // The host crops b's screen to the tab body's shape: while the body is not 4:3, b's own shape,
  // the tab is closed, the window sized to make it so and the tab opened again, so that the
  // picture is b's whole screen from the first open on.
  int winW = 1600, winH = 1000;
  std::string opened, box;
  for (int i = 0; i < 4; ++i) {
    base::Result<Json> m = driver.ExecAsync(kOpen, Json::array({dev}));
    opened = m && m->is_string() ? m->get<std::string>() : m ? m->dump() : m.error().Message();
    if (!opened.starts_with("opened " + dev + ":@rd ")) break;
    base::Result<Json> b = driver.Exec(
        "const r = window.__rdt.v.view.root.closest('.sbody'); return [r.clientWidth, r.clientHeight];");
    if (!b || !b->is_array()) break;
    const int bw = (*b)[0].get<int>(), bh = (*b)[1].get<int>();
    box = std::to_string(bw) + "x" + std::to_string(bh);
    if (bw * 3 == bh * 4) break;
    script("document.querySelector('#tabs .stab.act .tx').click()");
    const int th = bh - bh % 3, tw = th / 3 * 4;
    winW += tw - bw;
    winH += th - bh;
    (void)driver.Session("POST", "/window/rect", {{"width", winW}, {"height", winH}});
    std::this_thread::sleep_for(500ms);
  }
  if (!check(opened.starts_with("opened " + dev + ":@rd "), "the tree opens b's tab: " + opened)) {
    std::fprintf(stderr, "%s\n", log().c_str());
    return 1;
  }
  std::printf("tab %s box %s\n", opened.c_str(), box.c_str());
  script(kTime);
  // The page's log lines (the gauge lines among them) go to the window's log.
  const auto pageLogs = [&] {
    std::istringstream lines(log());
    std::string line, out;
    while (std::getline(lines, line)) {
      if (line.find("rd ") != std::string::npos) out += line + "\n";
    }
    return out;
  };
  if (!check(until([&] { return script("const v = window.__rdt.v; return v.shows() && v.view.cv.width === 1024 && v.view.cv.height === 768") == "true"; }, 90s),
             "b's screen shows in the tab")) {
    std::fprintf(stderr, "%s\n%s\n", pageLogs().c_str(), log().c_str());
    return 1;
  }

  // A picture read back against the pattern at the number it shows (grid of points below the
  // number's row), the largest mean difference over five pictures.
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    base::Result<Json> px = driver.Exec(R"(
      const c = window.__rdt.v.view.cv;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const row = (y) => y * c.width * 4;
      let k = 0;
      for (let i = 0; i < 20; i++) { const p = row(20) + (i * 40 + 20) * 4; if ((d[p] + d[p + 1] + d[p + 2]) / 3 > 128) k |= 1 << i; }
      const pts = [];
      for (let y = 60; y < c.height; y += 37) for (let x = 3; x < c.width; x += 41) { const p = row(y) + x * 4; pts.push([x, y, d[p], d[p + 1], d[p + 2]]); }
      return { k: k >>> 0, w: c.width, h: c.height, pts };)");
    if (!px || !px->is_object()) {
      check(false, "a picture read back");
      break;
    }
    const uint32_t k = (*px)["k"].get<uint32_t>();
    double sum = 0;
    size_t n = 0;
    for (const Json& p : (*px)["pts"]) {
      uint8_t bgr[3];
      rdcap::testpattern::Pixel(k, p[0].get<int>(), p[1].get<int>(), bgr);
      sum += std::abs(p[2].get<int>() - bgr[2]) + std::abs(p[3].get<int>() - bgr[1]) +
             std::abs(p[4].get<int>() - bgr[0]);
      n += 3;
    }
    worst = std::max(worst, n ? sum / double(n) : 255.0);
    if (i == 0) {
      check((*px)["w"] == 1024 && (*px)["h"] == 768,
            "the picture is b's 1024x768: " + (*px)["w"].dump() + "x" + (*px)["h"].dump());
    }
  }
  check(worst < 8, "pictures match b's pattern (worst mean difference " + std::to_string(worst) + " of 255)");

  // Glass to glass over the run: each frame number's first drawing against its SYNCED stamp.
  script("window.__rdt.drawn = []; window.__rdt.drawMs = []");
  const int64_t monoToReal = clockNs(CLOCK_REALTIME) - clockNs(CLOCK_MONOTONIC);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  base::Result<Json> drawn = driver.Exec("return { d: window.__rdt.drawn, ms: window.__rdt.drawMs }");
  std::map<uint32_t, int64_t> synced;
  {
    std::ifstream in(patternLog);
    std::string word;
    uint32_t k;
    int64_t put, sync;
    std::string line;
    while (std::getline(in, line)) {
      if (std::sscanf(line.c_str(), "frame %u %ld %ld", &k, &put, &sync) == 3) synced[k] = sync;
    }
  }
  std::vector<double> g2g, drawMs;
  std::map<uint32_t, bool> seen;
  if (drawn && drawn->is_object()) {
    for (const Json& e : (*drawn)["d"]) {
      const uint32_t k = e[0].get<uint32_t>();
      if (seen[k]) continue;
      seen[k] = true;
      auto it = synced.find(k);
      if (it == synced.end()) continue;
      g2g.push_back(e[1].get<double>() - double(it->second + monoToReal) / 1e6);
    }
    for (const Json& e : (*drawn)["ms"]) drawMs.push_back(e.get<double>());
  }
  check(g2g.size() >= size_t(seconds) * 5, "pictures timed: " + std::to_string(g2g.size()));
  std::printf("g2g %.1f %.1f %zu\n", pct(g2g, 0.5), pct(g2g, 0.99), g2g.size());
  std::printf("draw %.2f %.2f %zu\n", pct(drawMs, 0.5), pct(drawMs, 0.99), drawMs.size());
  // The page's own gauge lines: decode time per frame, averaged over 150 frames.
  const std::string pl = pageLogs();
  std::vector<double> dec, hand;
  {
    std::istringstream lines(pl);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("rd frames ") == std::string::npos) continue;
      if (size_t at = line.find(" decode="); at != std::string::npos) dec.push_back(std::atof(line.c_str() + at + 8));
      if (size_t at = line.find(" hand="); at != std::string::npos) hand.push_back(std::atof(line.c_str() + at + 6));
    }
  }
  // Medians of the gauge lines' averages over 150 frames each.
  std::printf("decode %.2f %zu\n", pct(dec, 0.5), dec.size());
  std::printf("hand %.2f %zu\n", pct(hand, 0.5), hand.size());
  check(!dec.empty(), "the page's gauge lines");

  // A click in the middle of the picture (centred in the canvas) moves b's pointer to b's middle.
  base::Result<Json> mid = driver.Exec(
      "const r = window.__rdt.v.view.cv.getBoundingClientRect();"
      "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  const int mx = mid && mid->is_array() ? (*mid)[0].get<int>() : 512;
  const int my = mid && mid->is_array() ? (*mid)[1].get<int>() : 384;
  Json actions = Json::array({{{"type", "pointerMove"}, {"x", mx}, {"y", my}, {"duration", 0}},
                              {{"type", "pointerDown"}, {"button", 0}},
                              {{"type", "pointerUp"}, {"button", 0}}});
  const bool clicked =
      driver
          .Session("POST", "/actions",
                   {{"actions", Json::array({{{"type", "pointer"}, {"id", "mouse"},
                                              {"parameters", {{"pointerType", "mouse"}}},
                                              {"actions", actions}}})}})
          .has_value();
  check(clicked, "a click in the tab");
  mark("clicked", "512 384\n");

  // Sound: on, playing once the player has sound queued and the context runs.
  script("window.__rdt.v.sound(true)");
  const bool playing = until([&] {
    return script("const s = window.__rdt.v.view.snd; return !!s && !!s.node && s.ctx.state === 'running' && !!s.stat && s.n > 50") == "true";
  }, 60s);
  check(playing, "sound plays: " + script("const s = window.__rdt.v.view.snd; return s ? JSON.stringify({ n: s.n, stat: s.stat, err: s.err, st: s.ctx && s.ctx.state }) : 'off'"));
  mark("sound");
  until([&] { return std::filesystem::exists(marks + "/heard"); }, 60s);
  std::printf("snd %s\n", script("const s = window.__rdt.v.view.snd; return s ? JSON.stringify({ n: s.n, gaps: s.gaps, stat: s.stat }) : 'off'").c_str());
  check(log().find("Sanitizer") == std::string::npos, "no sanitizer report in the window's log");
  if (check.failed) std::fprintf(stderr, "%s\n%s\n", pl.c_str(), log().c_str());
  driver.EndSession();
  return check.failed;
}
