// The app window as a person meets it: vantrel-gui on an X server of the test's own (Xvfb with
// openbox), driven through WebKitWebDriver. The carried page shows with its title and colours,
// keeps to its own origin (the policy header on every answer, no inline script, nothing sent
// elsewhere), a second start hands its request to the first, the tray's requests raise and close
// the windows, the geometry is remembered and a hostile window.json is ignored, and a broken
// WebKit install shows the alert.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/eventually_test.h"
#include "base/file.h"
#include "base/text.h"
#include "internal/appwindow/appwindow.h"
#include "internal/daemon/plumbing/private_bus_test.h"
#include "internal/gui/assets.h"
#include "internal/gui/host.h"
#include "internal/gui/single.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
#include "tests/gui/window_fixture.h"
// Last: Xlib's macros.
#include "internal/screenctl/x11/desktop_testing.h"

namespace vantrel::gui {
namespace {

namespace fs = std::filesystem;
using base::testwait::Eventually;
using testing::Json;
using testing::ReadText;
using testing::WebDriver;

constexpr std::string_view kPage = "vantrel://app/z.html?prod=c&settings=1";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The distinct colours of a PNG picture, and its size.
struct Picture {
  int width = 0, height = 0;
  std::set<uint32_t> colours;
  std::vector<uint8_t> rgb;
  uint32_t At(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};
Picture decode(const std::string& png) {
  Picture pic;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return pic;
  img.format = PNG_FORMAT_RGB;
  pic.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pic.rgb.data(), 0, nullptr)) return {};
  pic.width = static_cast<int>(img.width);
  pic.height = static_cast<int>(img.height);
  for (int y = 0; y < pic.height; ++y) {
    for (int x = 0; x < pic.width; ++x) pic.colours.insert(pic.At(x, y));
  }
  return pic;
}

// A loopback listener that counts the connections it is offered; nothing should reach it.
class Outside {
 public:
  Outside() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) return;
    l_ = *l;
    base_ = "http://" + l_->LocalAddr().String();
    loop_ = std::thread([this] {
      while (auto c = l_->Accept()) {
        ++n_;
        (void)(*c)->Close();
      }
    });
  }
  ~Outside() {
    if (l_) (void)l_->Close();
    if (loop_.joinable()) loop_.join();
  }
  const std::string& base() const { return base_; }
  int connections() const { return n_.load(); }

 private:
  std::shared_ptr<base::net::Listener> l_;
  std::thread loop_;
  std::string base_;
  std::atomic<int> n_{0};
};

class AppWindow : public testing::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (!Ready()) return;
    root = dirs->root();
  }

  std::vector<std::string> env(bool automation = true) {
    std::vector<std::string> e = dirs->Env(desktop->server.display());
    if (automation) e.push_back("VANTREL_GUI_AUTOMATION=1");
    if (!system_bus.empty()) e.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus);
    for (const std::string& s : testing::SanitizerEnv()) e.push_back(s);
    return e;
  }

  // A driver session on a vantrel-gui started with the arguments.
  bool start(const std::vector<std::string>& args) {
    driver = std::make_unique<WebDriver>(env());
    if (!driver->why().empty()) {
      ADD_FAILURE() << driver->why();
      return false;
    }
    base::Error err = driver->NewSession(VANTREL_GUI, args);
    EXPECT_FALSE(err) << err.Message() << "\n" << log();
    return !err && pageReady();
  }
  // The page's modules may still be loading when the driver hands the window over: the main
  // page is ready once its tree is drawn.
  bool pageReady() {
    const bool ready = Eventually([&] {
      base::Result<Json> v = driver->Exec("return !!document.querySelector('#tree .trow')");
      return v && *v == Json(true);
    });
    EXPECT_TRUE(ready) << log();
    return ready;
  }

  bool logged(const std::string& what, size_t times = 1) {
    return Eventually([&] { return count(log(), what) >= times; });
  }
  // The tray's "close every window", then the end of the process.
  void dismiss() {
    EXPECT_EQ(*appwindow::Dismiss(user), true);
    EXPECT_TRUE(waitGone()) << log();
    driver->Forget();
    driver.reset();
  }

  base::Result<Json> rect() { return driver->Session("GET", "/window/rect"); }

  std::string root;
  std::string system_bus;  // the bus the program takes for the system's, when set
};

TEST_F(AppWindow, ShowsTheCarriedPageAndKeepsToItsOrigin) {
  ASSERT_TRUE(start({"?settings=1"}));
  EXPECT_EQ(*driver->Session("GET", "/url"), kPage);
  EXPECT_EQ(*driver->Session("GET", "/title"), "Vantrel");
  EXPECT_EQ(script("return window.vantrelHwnd.startsWith('hwnd 0x')"), "true");

  // Drawn: the page's own colours, the status bar at the bottom, text on it. (Until the page
  // paints, the view shows the page's background colour alone.)
  std::string png;
  Picture pic;
  EXPECT_TRUE(Eventually([&] {
    base::Result<std::string> shot = driver->Screenshot();
    if (!shot) return false;
    png = *shot;
    pic = decode(png);
    return pic.colours.size() > 16;
  }));
  fs::create_directories(VANTREL_GUI_SHOTS);
  std::ofstream(std::string(VANTREL_GUI_SHOTS) + "/main.png", std::ios::binary) << png;
  ASSERT_GT(pic.width, 900);
  EXPECT_GT(pic.colours.size(), 16u);
  EXPECT_EQ(pic.At(pic.width / 2, pic.height - 3), 0x1c1a17u);  // --bg-bar
  EXPECT_EQ(pic.At(100, 300), 0x181818u);                       // --bg-side

  // Every answer carries the policy and no-store; a missing file answers the 404 text.
  base::Result<Json> answers = driver->ExecAsync(R"(
    const done = arguments[arguments.length - 1];
    Promise.all(['ui.css', 'z.js', 'z.html?x=1', 'nothing.png'].map((n) => fetch(n).then(
        async (r) => [n, r.status, r.headers.get('content-security-policy'),
                      r.headers.get('cache-control'), r.headers.get('content-type'),
                      n === 'nothing.png' ? await r.text() : ''])))
      .then(done, (e) => done(String(e)));)");
  ASSERT_TRUE(answers.has_value()) << answers.error().Message();
  ASSERT_TRUE(answers->is_array()) << answers->dump();
  const std::map<std::string, std::pair<int, std::string>> want = {
      {"ui.css", {200, "text/css; charset=utf-8"}},
      {"z.js", {200, "text/javascript; charset=utf-8"}},
      {"z.html?x=1", {200, "text/html; charset=utf-8"}},
      {"nothing.png", {404, "text/plain; charset=utf-8"}}};
  for (const Json& a : *answers) {
    const std::string name = a[0];
    EXPECT_EQ(a[1], want.at(name).first) << name;
    EXPECT_EQ(a[2], kContentSecurityPolicy) << name;
    EXPECT_EQ(a[3], "no-store") << name;
    EXPECT_EQ(a[4], want.at(name).second) << name;
    if (name == "nothing.png") {
      EXPECT_EQ(a[5], "이 화면이 부른 자원이 바이너리 안에 없다: web/nothing.png");
    }
  }

  // An inline script, an inline handler and eval do not run; an inline style attribute works.
  EXPECT_EQ(script(R"(
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    const d = document.createElement('div');
    d.setAttribute('onclick', 'window.__handler = 1');
    document.body.appendChild(d);
    d.click();
    let evaluated = false;
    try { eval('evaluated = true'); } catch (e) {}
    const p = document.createElement('p');
    p.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(p);
    return [window.__inline === 1, window.__handler === 1, evaluated,
            getComputedStyle(p).color].join(' ');)"),
            "false false false rgb(1, 2, 3)");
  EXPECT_TRUE(logged("gui: 보안 정책이 막았다 — inline")) << log();

  // Nothing leaves for another origin: fetches, pictures, sockets, style sheets, frames, a new
  // window and a followed link are all refused, and logged.
  Outside outside;
  ASSERT_FALSE(outside.base().empty());
  const std::string base = outside.base();
  ASSERT_EQ(script(R"(
    const base = arguments[0];
    fetch(base + '/fetch').catch(() => {});
    new Image().src = base + '/img.png';
    try { new WebSocket(base.replace('http', 'ws') + '/ws'); } catch (e) {}
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = base + '/style.css';
    document.head.appendChild(css);
    const pre = document.createElement('link');
    pre.rel = 'preconnect';
    pre.href = base + '/';
    document.head.appendChild(pre);
    const f = document.createElement('iframe');
    f.src = base + '/frame';
    document.body.appendChild(f);
    window.open(base + '/popup');
    const a = document.createElement('a');
    a.href = base + '/nav';
    document.body.appendChild(a);
    a.click();
    return 'sent';)",
                   Json::array({base})),
            "sent");
  // (The refused frame is logged by its origin alone; the pop-up, which no gesture asked for, is
  // never even asked for.)
  EXPECT_TRUE(logged("gui: 바깥 요청 — " + base + "\n")) << log();
  for (std::string path : {"/fetch", "/img.png", "/ws", "/style.css", "/nav"}) {
    std::string address = base + path;
    if (path == "/ws") address.replace(0, 4, "ws");
    EXPECT_TRUE(logged("gui: 바깥 요청 — " + address)) << address << "\n" << log();
  }
  // Time for anything that did leave to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(outside.connections(), 0);
  EXPECT_EQ(*driver->Session("GET", "/url"), kPage);

  // A file the folder lacks, opened as a page: the readable 404 text.
  ASSERT_TRUE(driver->Session("POST", "/url", {{"url", "vantrel://app/nothing.png"}}));
  EXPECT_EQ(script("return document.contentType + ' ' + document.body.innerText"),
            "text/plain 이 화면이 부른 자원이 바이너리 안에 없다: web/nothing.png");
  EXPECT_EQ(count(log(), "Sanitizer"), 0u) << log();
}

TEST_F(AppWindow, ASecondStartAndTheTrayReachTheFirst) {
  ASSERT_TRUE(start({"?settings=1"}));
  auto dev = [&] {
    return script("return document.querySelector('.devcell.act .name').textContent");
  };
  // Without a daemon the active panel shows this PC, named as its places name it.
  base::Result<Json> places = driver->ExecAsync(
      "const done = arguments[arguments.length - 1];"
      "window.vantrel('fs.places', 'local', []).then(p => done(p.name || '이 기기'), e => done('ERR ' + e.message));");
  ASSERT_TRUE(places.has_value()) << places.error().Message();
  const std::string here = places->get<std::string>();
  EXPECT_TRUE(Eventually([&] { return dev() == here; })) << dev() << " " << here;
  // The requests to open a device the page is handed, as they come (beside the `down` of the
  // missing daemon).
  ASSERT_EQ(script("const page = window.__vlEvent; window.__seen = [];"
                   "window.__vlEvent = (n, p, d) => { if (n === 'openDev') window.__seen.push(n + ' ' + p);"
                   " return page(n, p, d); };"
                   "return 'ok';"),
            "ok");

  // A second start with a device: it hands the request over and ends at once; the first window
  // opens that device's files.
  base::proc::Options o;
  o.argv = {VANTREL_GUI, "?mode=files&dev=x"};
  o.env = env(false);
  o.timeout = std::chrono::seconds(20);
  base::proc::Outcome second = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(second.Ok()) << second.Failure().Message() << "\n" << log();
  EXPECT_FALSE(second.timed_out);
  // No daemon here, so no device is named x yet: the page keeps the request for a live model.
  EXPECT_TRUE(Eventually([&] { return script("return window.__seen.join(',')") == "openDev x"; }))
      << script("return window.__seen.join(',')");
  EXPECT_EQ(dev(), here);
  EXPECT_EQ(*driver->Session("GET", "/url"), kPage);
  EXPECT_TRUE(logged("트레이가 \"x\" 의 파일을 열라고 했다")) << log();

  // Minimised, then `vantrel open` (the tray's summon, with an icon already running) raises it.
  const std::string visible = "return document.visibilityState";
  ASSERT_TRUE(driver->Session("POST", "/window/minimize"));
  EXPECT_TRUE(Eventually([&] { return script(visible) == "hidden"; })) << script(visible);
  const int tray = open((user + "/tray.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(tray, 0);
  ASSERT_EQ(flock(tray, LOCK_EX | LOCK_NB), 0);
  base::proc::Options open_app;
  open_app.argv = {VANTREL_BIN, "open", "--config", user};
  open_app.env = env(false);
  open_app.timeout = std::chrono::seconds(60);
  base::proc::Outcome opened = base::proc::Run(base::Background(), open_app);
  close(tray);
  EXPECT_TRUE(opened.Ok()) << opened.Failure().Message();
  EXPECT_TRUE(Eventually([&] { return script(visible) == "visible"; })) << script(visible);
  EXPECT_NE(ReadText(user + "/tray.log").find("app window: raised an existing window"),
            std::string::npos)
      << ReadText(user + "/tray.log");

  // Another window: 48 right and down of the first, and its page knows it is not the first.
  base::Result<Json> first = rect();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  base::Result<Json> handle = driver->Session("POST", "/window/new", {{"type", "window"}});
  ASSERT_TRUE(handle.has_value()) << handle.error().Message();
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", (*handle)["handle"]}}));
  EXPECT_EQ(*driver->Session("GET", "/url"), std::string(kPage) + "&fresh=1");
  base::Result<Json> second_rect = rect();
  ASSERT_TRUE(second_rect.has_value());
  EXPECT_EQ((*second_rect)["x"].get<int>(), (*first)["x"].get<int>() + 48) << second_rect->dump();
  EXPECT_EQ((*second_rect)["y"].get<int>(), (*first)["y"].get<int>() + 48) << second_rect->dump();

  // The tray's dismiss closes both, and the program ends.
  dismiss();
  EXPECT_TRUE(logged("closeAll: 창 2개를 닫는다")) << log();
  EXPECT_FALSE(fs::exists(user + "/gui.sock"));
  EXPECT_EQ(count(log(), "Sanitizer"), 0u) << log();
}

TEST_F(AppWindow, GeometryIsRememberedAndAHostileFileIsIgnored) {
  const Json centred = {{"x", 360}, {"y", 140}, {"width", 1200}, {"height", 800}};
  auto same = [](const Json& got, const Json& want) {
    for (const char* k : {"x", "y", "width", "height"}) {
      if (got[k] != want[k]) return false;
    }
    return true;
  };
  ASSERT_TRUE(start({}));
  EXPECT_TRUE(Eventually([&] { return same(*rect(), centred); })) << rect()->dump();

  // Moved and resized: remembered once it settles, and restored at the next start.
  const Json moved = {{"x", 200}, {"y", 150}, {"width", 1300}, {"height", 850}};
  ASSERT_TRUE(driver->Session("POST", "/window/rect", moved));
  EXPECT_TRUE(Eventually([&] {
    return ReadText(user + "/window.json") == R"({"x":200,"y":150,"w":1300,"h":850,"max":false})";
  })) << ReadText(user + "/window.json");
  dismiss();
  ASSERT_TRUE(start({}));
  EXPECT_TRUE(Eventually([&] { return same(*rect(), moved); })) << rect()->dump();
  dismiss();

  // Huge, negative, off every screen, too small, not JSON: the default, centred.
  for (std::string hostile : {
           R"({"x":0,"y":0,"w":2000000000,"h":2000000000,"max":false})",
           R"({"x":-100000,"y":-100000,"w":1200,"h":800,"max":false})",
           R"({"x":50000,"y":200,"w":1200,"h":800,"max":false})",
           R"({"x":10,"y":10,"w":100,"h":80,"max":false})",
           R"({"x":10,"y":10,"w":1200)",
       }) {
    std::ofstream(user + "/window.json") << hostile;
    ASSERT_TRUE(start({}));
    EXPECT_TRUE(Eventually([&] { return same(*rect(), centred); }))
        << hostile << " " << rect()->dump();
    dismiss();
  }
  EXPECT_EQ(count(log(), "Sanitizer"), 0u) << log();
}

// logind says the machine woke: every window's page hears `resume`.
// The web view itself decodes the remote desktop's H.264 onto the tab's canvas and plays its AAC
// through the sound worklet loaded from the carried pages, with sound allowed to start without a
// click (the view's autoplay policy): a red then a blue picture read back, the context running.
TEST_F(AppWindow, TheRemoteDesktopTabDecodesAndPlaysInTheWebView) {
  ASSERT_TRUE(start({}));
  const std::string dir = std::string(VANTREL_GUI_TESTS) + "/page/rd_fixture/";
  const std::string h264 = base::text::Base64Encode(ReadText(dir + "red_blue.h264"));
  const std::string aac = base::text::Base64Encode(ReadText(dir + "tone.aac"));
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(aac.empty());
  // The tab mounted over the page with a bridge that answers every call, its frames and sound
  // units cut from the streams.
  base::Result<Json> set = driver->ExecAsync(R"(
    const done = arguments[arguments.length - 1];
    const bytes = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
    const vid = bytes(arguments[0]);
    const aud = bytes(arguments[1]);
    import('./rdtab.js').then((RD) => {
      const T = (window.__rdt = { RD, logs: [] });
      RD.rdInit({ call: () => Promise.resolve(null), log: (t) => T.logs.push(t), toast: (t) => T.logs.push('toast ' + t),
        sessions: () => true, current: () => 'far', live: () => true });
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:640px;height:480px;z-index:99999';
      document.body.appendChild(box);
      T.v = RD.rdMount(box, { id: 'far', name: 'far' });
      const b64 = (u) => { let s = ''; for (const c of u) s += String.fromCharCode(c); return btoa(s); };
      const starts = [];
      for (let i = 0; i + 4 < vid.length; i++) {
        if (vid[i] === 0 && vid[i + 1] === 0 && vid[i + 2] === 1) {
          if ((vid[i + 3] & 31) === 9) starts.push(i > 0 && vid[i - 1] === 0 ? i - 1 : i);
          i += 2;
        }
      }
      T.frames = starts.map((s, k) => {
        const au = vid.subarray(s, k + 1 < starts.length ? starts[k + 1] : vid.length);
        let key = false;
        for (let j = 0; j + 3 < au.length; j++) if (au[j] === 0 && au[j + 1] === 0 && au[j + 2] === 1 && (au[j + 3] & 31) === 5) key = true;
        return { key, data: b64(au) };
      });
      T.push = (from, to) => { for (let i = from; i < to; i++) RD.rdEvent('rdFrame', { seq: i, key: T.frames[i].key, at: Date.now(), view: 0, data: T.frames[i].data }, 'far'); };
      T.mid = () => { const c = T.v.view.cv; return [...c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data].join(','); };
      const sfi = (aud[2] >> 2) & 15;
      T.ch = ((aud[2] & 1) << 2) | (aud[3] >> 6);
      T.asc = btoa(String.fromCharCode(((((aud[2] >> 6) & 3) + 1) << 3) | (sfi >> 1), ((sfi & 1) << 7) | (T.ch << 3)));
      T.units = [];
      for (let i = 0; i + 7 <= aud.length;) {
        const len = ((aud[i + 3] & 3) << 11) | (aud[i + 4] << 3) | (aud[i + 5] >> 5);
        T.units.push(b64(aud.subarray(i + (aud[i + 1] & 1 ? 7 : 9), i + len)));
        i += len;
      }
      T.push(0, 30);
      done(T.frames.length);
    }, (e) => done(String(e)));)",
                                             Json::array({h264, aac}));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(*set, Json(60)) << set->dump();
  const auto logs = [&] { return script("return window.__rdt.logs.join('\\n')"); };
  // The picture: red, then blue after the second keyframe, at the stream's size and codec.
  const auto red = [](const std::string& px) {
    int r = 0, g = 0, b = 0;
    return sscanf(px.c_str(), "%d,%d,%d", &r, &g, &b) == 3 && r > 240 && g < 20 && b < 20;
  };
  EXPECT_TRUE(Eventually([&] { return red(script("return window.__rdt.mid()")); }))
      << script("return window.__rdt.mid()") << "\n" << logs();
  EXPECT_EQ(script("return window.__rdt.v.shows()"), "true");
  script("window.__rdt.push(30, 60)");
  EXPECT_TRUE(Eventually([&] {
    int r = 0, g = 0, b = 0;
    return sscanf(script("return window.__rdt.mid()").c_str(), "%d,%d,%d", &r, &g, &b) == 3 && b > 240 && r < 20;
  })) << script("return window.__rdt.mid()") << "\n" << logs();
  EXPECT_EQ(script("const c = window.__rdt.v.view.cv; return c.width + 'x' + c.height"), "320x240");
  EXPECT_EQ(script("return window.__rdt.v.view.codec"), "avc1.42c00d");

  // Sound turned on with no click: the context runs, the worklet plays the burst, drops its oldest
  // part, and runs dry once at the end.
  script(R"(
    const T = window.__rdt;
    T.v.sound(true);
    T.RD.rdEvent('rdAudioFmt', { rate: 48000, ch: T.ch, asc: T.asc, kbps: 64 }, 'far');)");
  EXPECT_TRUE(Eventually([&] { return script("return !!window.__rdt.v.view.snd.node") == "true"; })) << logs();
  script("const T = window.__rdt; T.units.forEach((d, i) => T.RD.rdEvent('rdAudio', { seq: i, data: d }, 'far'))");
  EXPECT_TRUE(Eventually([&] {
    return script("const s = window.__rdt.v.view.snd.stat; return !!s && s.under >= 1") == "true";
  })) << logs();
  EXPECT_EQ(script("return window.__rdt.v.view.snd.ctx.state"), "running");
  EXPECT_EQ(script("return window.__rdt.v.view.snd.err"), "");
  EXPECT_EQ(script("return window.__rdt.v.view.snd.stat.under"), "1");
  EXPECT_NE(script("return window.__rdt.v.view.snd.stat.drop"), "0") << logs();
}

TEST_F(AppWindow, AResumeFromSleepReachesThePage) {
  bustest::PrivateBus bus;
  system_bus = bus.Start();
  if (system_bus.empty()) GTEST_SKIP() << "no dbus-daemon to play the system bus";
  bustest::FakeLogind logind;
  ASSERT_TRUE(logind.Start(system_bus));
  ASSERT_TRUE(start({}));
  ASSERT_EQ(script(R"(
    window.__heard = [];
    const was = window.__vlEvent;
    window.__vlEvent = (name, payload) => { window.__heard.push(name); was(name, payload); };
    return 'ready';)"),
            "ready");
  // The program subscribes while the test waits for its window; a wake-up sent before that is
  // not heard, so it is sent until one is.
  const bool heard = Eventually([&] {
    logind.PrepareForSleep(false);
    for (int i = 0; i < 25; ++i) {
      if (script("return window.__heard.includes('resume')") == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
  EXPECT_TRUE(heard) << log();
  EXPECT_TRUE(logged("gui: 절전에서 돌아왔다 — 화면에 resume 을 민다")) << log();
  dismiss();
}

// WebKit's web process cannot be started (here: its program replaced by a file that does not
// run, in a mount namespace of the test's own): the alert, then exit status 1.
TEST_F(AppWindow, WithoutItsWebProcessTheAlertShows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string helper = std::string(VANTREL_WEBKIT_EXEC_DIR) + "/WebKitWebProcess";
  // A main window's start, and a start with the diagnostics window alone.
  for (const std::string query : {"?settings=1", "?diag=1"}) {
    SCOPED_TRACE(query);
    std::ofstream(user + "/gui.log", std::ios::trunc).flush();
    base::proc::DetachedOptions o;
    o.env = env(false);
    auto gui = base::proc::SpawnDetached(
        {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
         "mount --bind /dev/null \"$0\" && exec \"$1\" \"$2\"", helper, VANTREL_GUI, query},
        o);
    ASSERT_TRUE(gui.has_value());
    EXPECT_TRUE(logged("창을 띄우지 못했다: " + std::string(ErrNoWebView.Message()))) << log();
    // The person closes the box (the window manager's close, as its title bar's button sends).
    base::proc::Options find;
    find.argv = {"xdotool", "search", "--sync", "--name", "^Vantrel$"};
    find.env = env(false);
    find.timeout = std::chrono::seconds(30);
    base::proc::Outcome found = base::proc::Run(base::Background(), find);
    ASSERT_TRUE(found.Ok()) << found.Failure().Message() << log();
    const ::Window box = std::stoul(found.stdout_data);
    Display* dpy = XOpenDisplay(desktop->server.display().c_str());
    ASSERT_NE(dpy, nullptr);
    base::Result<std::optional<base::proc::ExitStatus>> st;
    for (int i = 0; i < 10; ++i) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = box;
      e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = 2;  // a pager or a tool like this one
      XSendEvent(dpy, DefaultRootWindow(dpy), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XFlush(dpy);
      st = gui->WaitFor(std::chrono::seconds(2));
      if (st && *st) break;
    }
    XCloseDisplay(dpy);
    ASSERT_TRUE(st.has_value() && st->has_value()) << log();
    EXPECT_EQ((*st)->code, 1);
    EXPECT_TRUE(logged("gui: 웹 뷰의 도움 프로그램을 못 띄운다: " + helper)) << log();
    if (query == "?diag=1") {
      EXPECT_TRUE(logged("진단 창: 웹 뷰를 못 붙였다")) << log();
    }
  }
}

}  // namespace
}  // namespace vantrel::gui
