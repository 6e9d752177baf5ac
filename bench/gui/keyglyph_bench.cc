// Keystroke to glyph on one Xvfb, in the same run: a key pressed through XTest, then the window's
// pixels read with XGetImage until the echoed glyph shows. The same echo loop (a shell that
// redraws "[k]" at the start of its line for each key k read) runs in xterm, the reference, and
// in a session of a real vantrel-sess shown in the real app window (vantrel-gui through
// WebKitWebDriver, the fake daemon answering its daemon calls). Then frames per second and the
// page's draw time per frame (the terminal view's drawing and the layout it forces, not the
// engine's paint) for a 200 x 60 session flooded with output, read from the page's own log of
// draw times. The session server holds every frame 16 ms after the change that woke it (its
// frame floor): that is counted in the window's latency and caps its frames at 62.5 a second.
// Needs root (a mount namespace over /run/vantrel), Xvfb, xterm, xdotool and WebKitWebDriver;
// build it in Release for figures worth quoting.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/proc/proc.h"
#include "bench/gui/window_bench.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
// Last: Xlib's macros.
#include "tests/gui/term_window.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoop =
    "clear; stty raw -echo; while IFS= read -rn1 c; do printf '\\r[%s]' \"$c\"; done";

// The first visible window of a class, or 0.
unsigned long WindowOf(const std::string& display, const std::string& cls) {
  base::proc::Options o;
  o.argv = {"xdotool", "search", "--onlyvisible", "--class", cls};
  o.env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  o.timeout = std::chrono::seconds(10);
  for (int i = 0; i < 200; ++i) {
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    if (out.Ok() && !out.stdout_data.empty()) return std::stoul(out.stdout_data);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Milliseconds from each key's press to the first change of the pixels where its glyph shows
// (found by a first key whose change is waited for); empty, with the reason, on failure.
// When given, pressed and shown get each key's moments in milliseconds since the epoch.
std::vector<double> Latencies(gui::testing::XKeys& x, unsigned long win, int n, std::string* why,
                              std::vector<double>* pressed = nullptr, std::vector<double>* shown = nullptr) {
  x.Focus(win);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [w, h] = x.Size(win);
  std::vector<uint32_t> before = x.Pixels(win, 0, 0, w, h);
  x.Type("0");
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (x.Pixels(win, 0, 0, w, h) == before) {
    if (Clock::now() > give_up) {
      *why = "the first key never showed";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<uint32_t> after = x.Pixels(win, 0, 0, w, h);
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const size_t at = static_cast<size_t>(j) * static_cast<size_t>(w) + static_cast<size_t>(i);
      if (before.size() > at && after.size() > at && before[at] != after[at]) {
        x0 = std::min(x0, i), y0 = std::min(y0, j), x1 = std::max(x1, i), y1 = std::max(y1, j);
      }
    }
  }
  if (x1 < 0) {
    *why = "the first key changed nothing on screen";
    return {};
  }
  const int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
  std::mt19937 rng(7);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    // Each key differs from the one before it, so its glyph changes the pixels.
    const char k = static_cast<char>('a' + i % 26);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 40));
    const std::vector<uint32_t> base = x.Pixels(win, x0, y0, rw, rh);
    const auto t0 = Clock::now();
    const auto wall = std::chrono::system_clock::now();
    x.Type(std::string(1, k));
    for (;;) {
      if (x.Pixels(win, x0, y0, rw, rh) != base) break;
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        *why = std::string("the glyph of ") + k + " never showed";
        return {};
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.push_back(ms);
    const double epoch =
        std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
    if (pressed) pressed->push_back(epoch);
    if (shown) shown->push_back(epoch + ms);
  }
  return out;
}

std::string Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return base::Sprintf("median %6.2f ms   p99 %6.2f ms   worst %6.2f ms  (%d keys)", at(0.5), at(0.99),
                       ms.back(), ms.size());
}

std::string Async(gui::testing::WebDriver& d, std::string_view js, Json args) {
  base::Result<Json> v = d.ExecAsync(std::string(js), std::move(args));
  if (!v) return "ERR driver: " + v.error().Message();
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// Types text into the session through the bridge, as the page's typed text goes.
std::string Key(gui::testing::WebDriver& d, const std::string& sid, std::string_view text) {
  return Async(d,
               "const done = arguments[arguments.length - 1];"
               "window.vantrel('sess.key', 'local', arguments[0], arguments[1]).then("
               "  () => done('ok'), (e) => done('ERR ' + e.message));",
               Json::array({sid, text}));
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = gui::bench::Flag(argc, argv, "--keys", 200);
  const int flood_s = gui::bench::Flag(argc, argv, "--seconds", 10);
  gui::bench::Stage stage("keyglyph_bench", 1920, 1200);
  if (!stage.ok) return 1;
  for (const char* p : {"xterm", "xdotool", "bash"}) {
    if (!base::proc::LookPath(p)) {
      std::fprintf(stderr, "keyglyph_bench: %s is not installed (scripts/setup installs it)\n", p);
      return 1;
    }
  }
  const std::string display = stage.x.display();
  gui::testing::UserDirs dirs;
  gui::testing::XKeys x(display);
  if (!x.ok()) {
    std::fprintf(stderr, "keyglyph_bench: cannot open the display\n");
    return 1;
  }

  // The reference: xterm running the loop itself.
  std::vector<double> xterm_ms;
  {
    base::proc::DetachedOptions o;
    o.env = dirs.Env(display);
    auto xterm = base::proc::SpawnDetached(
        {"/usr/bin/xterm", "-geometry", "80x24+0+0", "-e", "bash", "-c", std::string(kLoop)}, o);
    if (!xterm) {
      std::fprintf(stderr, "keyglyph_bench: xterm: %s\n", xterm.error().Message().c_str());
      return 1;
    }
    const unsigned long win = WindowOf(display, "xterm");
    std::string why;
    if (win != 0) xterm_ms = Latencies(x, win, keys, &why);
    kill(xterm->Pid(), SIGTERM);
    (void)xterm->Wait();
    if (xterm_ms.empty()) {
      std::fprintf(stderr, "keyglyph_bench: xterm: %s\n", win == 0 ? "no window" : why.c_str());
      return 1;
    }
  }

  // The real window, with this PC's session server where it looks for it.
  base::proc::DetachedOptions so;
  so.env = dirs.Env(display);
  std::filesystem::create_directories(dirs.User());
  chmod(dirs.User().c_str(), 0700);
  const int err = open((dirs.User() + "/sess.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  so.stderr_fd = err;
  auto server = base::proc::SpawnDetached(
      {VANTREL_SESS_BIN, "--config", dirs.User(), "--daemon-socket", "/nonexistent/daemon.sock"}, so);
  if (err >= 0) close(err);
  if (!server) {
    std::fprintf(stderr, "keyglyph_bench: vantrel-sess: %s\n", server.error().Message().c_str());
    return 1;
  }
  struct Stop {
    base::proc::Detached& p;
    ~Stop() {
      kill(p.Pid(), SIGTERM);
      (void)p.Wait();
    }
  } stop_server{*server};
  std::vector<std::string> env = dirs.Env(display);
  env.push_back("VANTREL_GUI_AUTOMATION=1");
  gui::testing::WebDriver driver(env, stage.Mount());
  if (!driver.why().empty()) {
    std::fprintf(stderr, "keyglyph_bench: %s\n", driver.why().c_str());
    return 1;
  }
  if (base::Error e = driver.NewSession(VANTREL_GUI_BIN, {"?prod=c"})) {
    std::fprintf(stderr, "keyglyph_bench: %s\n", e.Message().c_str());
    return 1;
  }
  (void)driver.Session("POST", "/timeouts", Json{{"script", 600000}});
  const unsigned long win = WindowOf(display, "vantrel-gui");
  std::string opened;
  for (int i = 0; i < 200; ++i) {
    opened = Async(driver, gui::testing::kOwnPane, Json::array({Json::object()}));
    if (!opened.starts_with("ERR")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server or the page not up yet
  }
  Json pane = Json::parse(opened, nullptr, false);
  if (win == 0 || !pane.is_object()) {
    std::fprintf(stderr, "keyglyph_bench: the window's pane: %s\n", opened.c_str());
    return 1;
  }
  std::string sid = pane["sid"];
  Key(driver, sid, std::string(kLoop) + "\r");
  std::string why;
  (void)driver.Exec("window.__pane.keyAt.length = window.__pane.shownAt.length = 0; return true;");
  std::vector<double> pressed, shown;
  std::vector<double> gui_ms = Latencies(x, win, keys, &why, &pressed, &shown);
  if (gui_ms.empty()) {
    std::fprintf(stderr, "keyglyph_bench: the window: %s\n", why.c_str());
    return 1;
  }
  // The road split where the page sees it: the press to the key's event in the page, the event
  // to its frame drawn by the terminal view, the frame drawn to the pixels on the display. The
  // page's first pair is the key that found where the glyph shows.
  std::vector<double> to_event, to_drawn, to_pixels;
  base::Result<Json> marks = driver.Exec("return [window.__pane.keyAt, window.__pane.shownAt];");
  if (marks && marks->is_array() && (*marks)[1].size() == pressed.size() + 1) {
    for (size_t i = 0; i < pressed.size(); ++i) {
      const double ev = (*marks)[0][i + 1].get<double>(), drawn = (*marks)[1][i + 1].get<double>();
      to_event.push_back(ev - pressed[i]);
      to_drawn.push_back(drawn - ev);
      to_pixels.push_back(shown[i] - drawn);
    }
  }

  // A 200 x 60 session flooded with output, in a window large enough to show it whole.
  XResizeWindow(x.dpy(), win, 1800, 1150);
  XSync(x.dpy(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)driver.Exec("window.__pane.el.remove(); return true;");
  opened = Async(driver, gui::testing::kOwnPane,
                 Json::array({{{"cols", 200}, {"rows", 60}, {"font", "12px/17px monospace"}}}));
  pane = Json::parse(opened, nullptr, false);
  if (!pane.is_object()) {
    std::fprintf(stderr, "keyglyph_bench: the 200 x 60 pane: %s\n", opened.c_str());
    return 1;
  }
  sid = pane["sid"];
  Key(driver, sid, "od -An -tx1 -w99 /dev/urandom | head -c 2000M\r");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto count = [&] {
    base::Result<Json> v = driver.Exec("return window.__pane.frames;");
    return v && v->is_number() ? v->get<int64_t>() : -1;
  };
  (void)driver.Exec("window.__pane.draws.length = 0; return true;");
  const int64_t f0 = count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(flood_s));
  const int64_t f1 = count();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  base::Result<Json> draws = driver.Exec("return window.__pane.draws.slice();");
  Key(driver, sid, "\x03");
  if (f0 < 0 || f1 < 0 || !draws || !draws->is_array() || draws->size() < 200) {
    std::fprintf(stderr, "keyglyph_bench: the flood drew too few frames (%lld, then %lld; %s)\n",
                 static_cast<long long>(f0), static_cast<long long>(f1),
                 draws ? std::to_string(draws->size()).c_str() : draws.error().Message().c_str());
    return 1;
  }
  // As the page's log has them: mean and maximum of each 200 frames.
  std::vector<double> means, maxes;
  std::vector<double> all = draws->get<std::vector<double>>();
  for (size_t i = 0; i + 200 <= all.size(); i += 200) {
    double sum = 0, mx = 0;
    for (size_t j = i; j < i + 200; ++j) sum += all[j], mx = std::max(mx, all[j]);
    means.push_back(sum / 200), maxes.push_back(mx);
  }
  std::sort(means.begin(), means.end());
  std::sort(maxes.begin(), maxes.end());

  // A flood in one pane (yes | head -c 200M) and keys typed into another: each key's press to
  // its echo drawn in the page, and the web process's memory before and at its peak.
  (void)driver.Exec("for (const p of window.__panes) p.el.remove(); window.__panes = []; return true;");
  Json left = Json::parse(Async(driver, gui::testing::kOwnPane,
                                Json::array({{{"place", "left:0;top:0;bottom:0;width:49%"}}})),
                          nullptr, false);
  Json right = Json::parse(Async(driver, gui::testing::kOwnPane,
                                 Json::array({{{"place", "right:0;top:0;bottom:0;width:49%"}}})),
                           nullptr, false);
  if (!left.is_object() || !right.is_object()) {
    std::fprintf(stderr, "keyglyph_bench: the flood's panes did not open\n");
    return 1;
  }
  Key(driver, right["sid"], std::string(kLoop) + "\r");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_before = gui::testing::WebProcessRss(dirs.root());
  Key(driver, left["sid"], "yes | head -c 200M; echo FLOOD-DONE\r");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (void)driver.Exec("window.__keysTo = window.__panes[1]; window.__panes[1].keyAt.length = "
                    "window.__panes[1].shownAt.length = 0; return true;");
  x.Focus(win);
  std::vector<double> flood_ms;
  long rss_peak = rss_before;
  for (int i = 0; i < 40; ++i) {
    const double press =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    x.Type(std::string(1, static_cast<char>('a' + i % 26)));
    base::Result<Json> drawn;
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      drawn = driver.Exec("const s = window.__panes[1].shownAt; return s.length > arguments[0] ? s[arguments[0]] : null;",
                          Json::array({i}));
    } while ((!drawn || drawn->is_null()) && Clock::now() < give_up);
    if (!drawn || !drawn->is_number()) break;
    flood_ms.push_back(drawn->get<double>() - press);
    rss_peak = std::max(rss_peak, gui::testing::WebProcessRss(dirs.root()));
  }
  base::Result<Json> still = driver.Exec(
      "return !window.__panes[0].f.l.some((l) => (l.s || []).some((s) => s.t.includes('FLOOD-DONE')));");
  const bool during = still && still->is_boolean() && still->get<bool>();
  Key(driver, left["sid"], "\x03");

  std::printf("keystroke to glyph on the same Xvfb (XTest press to the first changed pixel), same run\n");
  std::printf("  xterm (reference)            %s\n", Summary(xterm_ms).c_str());
  std::printf("  vantrel-gui, session pane    %s\n", Summary(gui_ms).c_str());
  if (!to_event.empty()) {
    std::printf("    press to the key's event in the page     %s\n", Summary(to_event).c_str());
    std::printf("    event to its frame drawn in the page     %s\n", Summary(to_drawn).c_str());
    std::printf("    frame drawn to the pixels on the display %s\n", Summary(to_pixels).c_str());
    std::printf("    (the page's clock counts whole milliseconds)\n");
  }
  std::printf("    counted in it: the session server's 16 ms frame floor after the echo\n");
  std::printf("200 x 60 session flooded with od output, %.1f s\n", secs);
  std::printf("  frames drawn per second      %6.1f   (ceiling: 62.5, the server's 16 ms frame floor)\n",
              static_cast<double>(f1 - f0) / secs);
  std::printf("  page draw time per frame     mean %.2f ms (median of %zu blocks of 200; range %.2f-%.2f)   "
              "max %.2f ms (median of the blocks' maxima; worst %.2f)\n",
              means[means.size() / 2], means.size(), means.front(), means.back(), maxes[maxes.size() / 2],
              maxes.back());
  std::printf("a key typed into one pane while the other floods (yes | head -c 200M)%s\n",
              during ? "" : " (the flood had ended before the last key)");
  std::printf("  press to its echo drawn in the page %s\n",
              flood_ms.empty() ? "no figure" : Summary(flood_ms).c_str());
  std::printf("  web process resident: %ld MiB before the flood, %ld MiB at its peak\n", rss_before / 1024,
              rss_peak / 1024);
  driver.EndSession();
  return 0;
}
