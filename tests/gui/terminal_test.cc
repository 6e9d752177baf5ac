// Terminal sessions in the real window: vantrel-gui on an X server of the test's own, driven
// through WebKitWebDriver, with the fake daemon answering the bridge's daemon calls and a real
// vantrel-sess for this PC where the window looks for it. Keys are typed into the window through
// XTest; what the page drew is read back from its grid and compared with the session server's
// own screen of the same session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/gui/single.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
#include "tests/gui/window_fixture.h"
// Last: Xlib's macros.
#include "internal/screenctl/x11/desktop_testing.h"
#include "tests/gui/term_window.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;
using screenctl::screenctl_testing::RunX;
using testing::Json;
using testing::ReadText;
using testing::Trimmed;
using testing::WebDriver;

// The flood's size: 200 MiB through a build without sanitizers, less where every byte through the
// session server's emulator costs many times more.
#if defined(__SANITIZE_THREAD__)
constexpr std::string_view kFlood = "4M";
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::string_view kFlood = "16M";
#else
constexpr std::string_view kFlood = "200M";
#endif

class Terminal : public testing::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (!Ready()) return;
    if (!base::proc::LookPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /run/vantrel";
    std::filesystem::create_directories("/run/vantrel");
    fakedaemon::Options o;
    o.ui = true;
    daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    ASSERT_TRUE(daemon->daemon) << daemon->err.Message();
    daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
    startServer();
  }
  void TearDown() override {
    if (driver) {
      driver.reset();
      (void)waitGone();
    }
    if (server) {
      kill(server->Pid(), SIGTERM);
      if (auto st = server->WaitFor(std::chrono::seconds(10)); !st || !*st) {
        kill(server->Pid(), SIGKILL);
        (void)server->Wait();
      }
      server.reset();
    }
    daemon.reset();
    WindowFixture::TearDown();
  }

  // The real vantrel-sess where the window looks for this user's, its errors in sess.err.
  void startServer() {
    base::proc::DetachedOptions o;
    std::vector<std::string> env = dirs->Env(desktop->server.display());
    env.push_back("LANG=C.UTF-8");  // the sessions' programs read and write UTF-8
    o.env = std::move(env);
    const int err = open((user + "/sess.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    auto s = base::proc::SpawnDetached(
        {VANTREL_SESS, "--config", user, "--daemon-socket", "/nonexistent/daemon.sock"}, o);
    close(err);
    ASSERT_TRUE(s) << s.error().Message();
    server.emplace(std::move(*s));
    ASSERT_TRUE(Eventually([&] { return sessrpc::Dial(sock()).has_value(); })) << ReadText(user + "/sess.err");
  }
  std::string sock() const { return user + "/sess.sock"; }

  // The window on the main page, its link to the session server up.
  bool start(const std::string& query = "?prod=c") {
    std::vector<std::string> env = dirs->Env(desktop->server.display());
    env.push_back("VANTREL_GUI_AUTOMATION=1");
    for (const std::string& s : testing::SanitizerEnv()) env.push_back(s);
    driver = std::make_unique<WebDriver>(env, testing::MountOverRun(daemon->dir + "/run"));
    if (!driver->why().empty()) {
      ADD_FAILURE() << driver->why();
      return false;
    }
    base::Error err = driver->NewSession(VANTREL_GUI, {query});
    EXPECT_FALSE(err) << err.Message() << "\n" << log();
    if (err) return false;
    if (!Eventually([&] { return script("return !!document.querySelector('#tree .trow')") == "true"; })) {
      ADD_FAILURE() << "the page never drew itself\n" << log();
      return false;
    }
    // The window's X id, for typing into it and reading its pixels.
    if (!Eventually([&] {
          std::string ids = RunX(desktop->server.display(),
                                 {"xdotool", "search", "--onlyvisible", "--class", "vantrel-gui"});
          if (ids.empty()) return false;
          win = std::stoul(ids.substr(0, ids.find('\n')));
          return win != 0;
        })) {
      ADD_FAILURE() << "the window is not on the display";
      return false;
    }
    return true;
  }

  // The window as the display shows it, in shots/NAME.png for a person to look at (the driver's
  // own screenshot leaves out the page's fixed layers). The display shows the page's drawing a
  // while after it: the picture is taken once the pixels hold still.
  void shot(const std::string& name) {
    testing::XKeys x(desktop->server.display());
    auto [w, h] = x.Size(win);
    std::vector<uint32_t> last = x.Pixels(win, 0, 0, w, h);
    for (int still = 0, i = 0; still < 3 && i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<uint32_t> now = x.Pixels(win, 0, 0, w, h);
      still = now == last ? still + 1 : 0;
      last = std::move(now);
    }
    if (last.empty()) return;
    for (uint32_t& p : last) p |= 0xff000000u;  // 0x00RRGGBB from the X server, opaque
    std::filesystem::create_directories(VANTREL_GUI_SHOTS);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_BGRA;
    png_image_write_to_file(&img, (std::string(VANTREL_GUI_SHOTS) + "/" + name + ".png").c_str(), 0,
                            last.data(), 0, nullptr);
  }
  std::string async(std::string_view js, Json args = Json::array()) {
    base::Result<Json> v = driver->ExecAsync(std::string(js), std::move(args));
    if (!v) return "driver: " + v.error().Message();
    return v->is_string() ? v->get<std::string>() : v->dump();
  }
  // The grid rows the page drew in the terminal element that css finds.
  std::vector<std::string> grid(const std::string& css) {
    Json rows = Json::parse(async(testing::kGridText, Json::array({css})), nullptr, false);
    if (!rows.is_array()) return {};
    return rows.get<std::vector<std::string>>();
  }
  // Types text into the window through XTest: characters, or keysym names in braces ("{Return}").
  void type(testing::XKeys& keys, std::string_view text) {
    keys.Focus(win);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        const size_t end = text.find('}', i);
        ASSERT_NE(end, std::string_view::npos);
        ASSERT_TRUE(keys.Type(text.substr(i + 1, end - i - 1))) << text;
        i = end;
      } else {
        ASSERT_TRUE(keys.Type(text.substr(i, 1))) << text;
      }
    }
  }

  // A pane of the test's own (options as kOwnPane takes them): its session id, columns and rows.
  struct Pane {
    std::string sid;
    int cols = 0, rows = 0;
    std::string css() const { return ".term[data-pane=\"local:" + sid + "\"]"; }
  };
  Pane ownPane(Json options = Json::object()) {
    const std::string opened = async(testing::kOwnPane, Json::array({options}));
    Json p = Json::parse(opened, nullptr, false);
    EXPECT_TRUE(p.is_object()) << opened << "\n" << log();
    if (!p.is_object()) return {};
    return {p["sid"], p["cols"], p["rows"]};
  }
  // Text typed into the session as the page's typed text goes, through the bridge.
  void key(const Pane& p, const std::string& text) {
    const std::string r = async(
        "const done = arguments[arguments.length - 1];"
        "window.vantrel('sess.key', 'local', arguments[0], arguments[1]).then("
        "  () => done('ok'), (e) => done('ERR ' + e.message));",
        Json::array({p.sid, text}));
    ASSERT_EQ(r, "ok");
  }
  // Waits until the pane's grid holds the text and is the server's own screen of its session;
  // gives the grid, or empty after the patience with the two screens reported.
  std::vector<std::string> settled(const Pane& p, std::string_view text) {
    std::vector<std::string> shown, server_rows;
    std::string why;
    if (Eventually([&] {
          shown = grid(p.css());
          if (testing::Joined(shown).find(text) == std::string::npos) return false;
          server_rows = testing::ServerScreen(sock(), p.sid, p.cols, p.rows, &why);
          return shown == server_rows;
        })) {
      return shown;
    }
    ADD_FAILURE() << "waiting for " << text << "\npage:\n" << testing::Joined(shown) << "server:\n"
                  << testing::Joined(server_rows) << why.substr(0, 300) << "\n" << ReadText(user + "/sess.err");
    return {};
  }
  // Whether a process of this name runs with this test's home (the sessions' children do).
  bool running(const std::string& comm) {
    const std::string mine = "HOME=" + dirs->root() + "/home";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string dir = e.path();
      if (ReadText(dir + "/comm") != comm + "\n") continue;
      if (ReadText(dir + "/environ").find(mine + '\0') != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<fakedaemon::Fixture> daemon;
  std::optional<base::proc::Detached> server;
  unsigned long win = 0;
};

// The fixture itself: a pane of the test's own, drawn by the terminal view from the server's
// frames, shows what typed keys made of the shell, and its grid is the server's own screen of
// the session, row for row.
TEST_F(Terminal, APaneShowsTheServersScreenOfWhatWasTyped) {
  ASSERT_TRUE(start()) << log();
  const std::string opened = async(testing::kOwnPane, Json::array({Json::object()}));
  Json pane = Json::parse(opened, nullptr, false);
  ASSERT_TRUE(pane.is_object()) << opened << "\n" << log();
  const std::string sid = pane["sid"];
  const int cols = pane["cols"], rows = pane["rows"];
  EXPECT_GE(cols, 40);
  EXPECT_GE(rows, 10);

  testing::XKeys keys(desktop->server.display());
  ASSERT_TRUE(keys.ok());
  type(keys, "echo hi{Return}");
  std::vector<std::string> shown;
  ASSERT_TRUE(Eventually([&] {
    shown = grid(".term[data-pane]");
    return std::count(shown.begin(), shown.end(), "hi") == 1;
  })) << testing::Joined(shown) << log();
  EXPECT_EQ(shown.size(), static_cast<size_t>(rows));

  // Wide characters and a line longer than the pane, typed by the shell itself.
  type(keys, "printf '\\352\\260\\200\\353\\202\\230%0" + std::to_string(cols + 5) + "d\\n' 0{Return}");
  std::vector<std::string> server_rows;
  ASSERT_TRUE(Eventually([&] {
    shown = grid(".term[data-pane]");
    server_rows = testing::ServerScreen(sock(), sid, cols, rows);
    return !server_rows.empty() && shown == server_rows &&
           testing::Joined(shown).find("\xea\xb0\x80\xeb\x82\x98" "0000") != std::string::npos;
  })) << "page:\n" << testing::Joined(shown) << "server:\n" << testing::Joined(server_rows);
  shot("terminal-pane");
}

// Full-screen programs: vttest's menu and the first screens of its cursor tests, typed through
// XTest, and vim on a file with wide characters, then the shell back from the alternate screen,
// each drawn by the page as the session server's own screen has it.
TEST_F(Terminal, VttestAndVimAreDrawnAsTheServersScreen) {
  if (!base::proc::LookPath("vttest") || !base::proc::LookPath("vim")) {
    GTEST_SKIP() << "vttest or vim is not installed (scripts/setup installs them)";
  }
  ASSERT_TRUE(start()) << log();
  // vttest's screens are drawn for a terminal of exactly 80 columns.
  const Pane p = ownPane({{"cols", 80}, {"rows", 24}});
  ASSERT_FALSE(p.sid.empty());
  testing::XKeys keys(desktop->server.display());
  ASSERT_TRUE(keys.ok());

  type(keys, "vttest 24x80.80{Return}");
  ASSERT_FALSE(settled(p, "Enter choice number (0 - 12)").empty());
  shot("terminal-vttest-menu");
  type(keys, "1{Return}");
  std::vector<std::string> first = settled(p, "Push <RETURN>");
  ASSERT_FALSE(first.empty());
  shot("terminal-vttest-1");
  EXPECT_EQ(first[0], std::string(80, '*'));
  EXPECT_EQ(first[23], std::string(80, '*'));
  // The next screens (the first two look the same, drawn another way).
  for (int screen = 2; screen <= 3; ++screen) {
    type(keys, "{Return}");
    ASSERT_FALSE(settled(p, "Push <RETURN>").empty()) << "screen " << screen;
  }
  // Through the rest of the cursor tests to the menu, and out.
  ASSERT_TRUE(Eventually([&] {
    if (testing::Joined(grid(p.css())).find("Enter choice number") != std::string::npos) return true;
    type(keys, "{Return}");
    return false;
  }));
  type(keys, "0{Return}");
  // vttest flushes what was typed while it puts the terminal back: the shell's prompt first.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> g = Trimmed(grid(p.css()));
    return testing::Joined(g).find("folks!") != std::string::npos && g.back().ends_with("#");
  })) << testing::Joined(grid(p.css()));

  const std::string file = dirs->root() + "/home/notes.txt";
  std::ofstream(file) << "alpha line\nbeta \xea\xb0\x80\xeb\x82\x98 wide\n\tindented\n";
  key(p, "clear; vim -u NONE -i NONE -N " + file + "\r");
  std::vector<std::string> vim = settled(p, "beta \xea\xb0\x80\xeb\x82\x98 wide");
  ASSERT_FALSE(vim.empty());
  EXPECT_EQ(vim[0], "alpha line");
  EXPECT_EQ(vim[3], "~");
  shot("terminal-vim");
  type(keys, ":q!{Return}");
  std::vector<std::string> back = settled(p, "#");
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(testing::Joined(back).find("alpha line"), std::string::npos) << testing::Joined(back);
}

// A flood in one pane (yes | head -c 200M; 16M under ASan, 4M under TSan) leaves the page
// answering: a key typed into the other pane echoes there while the flood still runs, and the
// web process's memory stays bounded.
TEST_F(Terminal, AFloodLeavesTheOtherPaneAnsweringAndMemoryBounded) {
  ASSERT_TRUE(start()) << log();
  const Pane flood = ownPane({{"place", "left:0;top:0;bottom:0;width:49%"}});
  const Pane quiet = ownPane({{"place", "right:0;top:0;bottom:0;width:49%"}});
  ASSERT_FALSE(flood.sid.empty());
  ASSERT_FALSE(quiet.sid.empty());
  ASSERT_FALSE(settled(quiet, "#").empty());
  const long before = testing::WebProcessRss(dirs->root());
  ASSERT_GT(before, 0);

  key(flood, "yes | head -c " + std::string(kFlood) + "; echo FLOOD-$((6*7))\r");
  ASSERT_TRUE(Eventually([&] { return running("yes"); }));
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(flood.css());
    return std::count(g.begin(), g.end(), "y") > 5;
  })) << testing::Joined(grid(flood.css())) << (shot("terminal-flood-fail"), "");
  ASSERT_EQ(script("window.__keysTo = window.__panes[1]; return window.__keysTo.sid;"), quiet.sid);
  testing::XKeys keys(desktop->server.display());
  ASSERT_TRUE(keys.ok());
  type(keys, "echo typed-during{Return}");
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(quiet.css());
    return std::count(g.begin(), g.end(), "typed-during") == 1;
  })) << testing::Joined(grid(quiet.css()));
  EXPECT_TRUE(running("yes")) << "the flood ended before the key was seen: no check of the page under it";

  // To the flood's end, sampling the web process.
  long peak = before;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, testing::WebProcessRss(dirs->root()));
    std::vector<std::string> g = grid(flood.css());
    ended = std::count(g.begin(), g.end(), "FLOOD-42") == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(ended) << testing::Joined(grid(flood.css()));
  const long after = testing::WebProcessRss(dirs->root());
  std::printf("web process: %ld KiB before the flood, %ld KiB at its peak, %ld KiB after it\n", before,
              peak, after);
  EXPECT_LT(peak - before, 256 * 1024) << "the web process grew by more than 256 MiB under the flood";
  ASSERT_FALSE(settled(flood, "FLOOD-42").empty());
}

// The page's own sessions view and terminal input with the real server: a session started from
// the tree, typed into through XTest and drawn as the server's screen; Ctrl+C interrupting the
// shell's program; the window made larger and `stty size` following the pane's new size; a
// selection dragged over the grid landing on the clipboard (read with xclip); text pasted with
// Ctrl+V reaching the shell.
TEST_F(Terminal, TheSessionsViewTypesInterruptsResizesCopiesAndPastes) {
  if (!base::proc::LookPath("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
  ASSERT_TRUE(start("?prod=c&mode=sess")) << log();
  ASSERT_TRUE(Eventually([&] { return script("return !!document.querySelector(\"#tree .trow.new[data-v='local']\")") == "true"; }));
  ASSERT_EQ(script("document.querySelector(\"#tree .trow.new[data-v='local']\").click(); return true;"), "true");
  const std::string css = "#sessions .spane .term[data-pane]";
  std::string key;
  ASSERT_TRUE(Eventually([&] {
    key = script("const t = document.querySelector(arguments[0]); return t && t.querySelector('.gwrap') ? "
                 "t.dataset.pane : ''",
                 Json::array({css}));
    return key.rfind("local:", 0) == 0;
  })) << key << "\n" << log();
  // The pane's size as the page measures it.
  auto fit = [&] {
    Json f = Json::parse(async("const done = arguments[arguments.length - 1];"
                               "import('./term.js').then((T) => done(JSON.stringify(T.gridFit(document.querySelector(arguments[0])))));",
                               Json::array({css})),
                         nullptr, false);
    return f.is_object() ? std::make_pair(f.value("cols", 0), f.value("rows", 0)) : std::make_pair(0, 0);
  };
  Pane p{key.substr(6), 0, 0};
  std::tie(p.cols, p.rows) = fit();
  ASSERT_GT(p.cols, 10);
  testing::XKeys keys(desktop->server.display());
  ASSERT_TRUE(keys.ok());

  type(keys, "echo hi{Return}");
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(css);
    return std::count(g.begin(), g.end(), "hi") == 1;
  })) << testing::Joined(grid(css)) << log();
  ASSERT_FALSE(settled({p.sid, p.cols, p.rows}, "hi").empty());

  // Ctrl+C in a shell reaches its program as an interrupt.
  type(keys, "sleep 300{Return}");
  ASSERT_TRUE(Eventually([&] { return running("sleep"); }));
  keys.Focus(win);
  ASSERT_TRUE(keys.Type("c", true));
  ASSERT_TRUE(Eventually([&] { return !running("sleep"); })) << testing::Joined(grid(css));

  // A larger window: the pane's new size reaches the shell.
  type(keys, "clear; stty size{Return}");
  const std::string before = std::to_string(p.rows) + " " + std::to_string(p.cols);
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(css);
    return std::count(g.begin(), g.end(), before) == 1;
  })) << before << "\n" << testing::Joined(grid(css));
  auto [w, h] = keys.Size(win);
  XResizeWindow(keys.dpy(), win, static_cast<unsigned>(w + 160), static_cast<unsigned>(h + 90));
  XSync(keys.dpy(), False);
  std::pair<int, int> bigger;
  ASSERT_TRUE(Eventually([&] {
    bigger = fit();
    return bigger.first > p.cols && bigger.second > p.rows;
  })) << bigger.first << "x" << bigger.second;
  // Asked again until the shell's answer is the pane's size (the window may grow in steps, and
  // the size goes to the server 120 ms after the last change).
  std::string after;
  ASSERT_TRUE(Eventually([&] {
    bigger = fit();
    after = std::to_string(bigger.second) + " " + std::to_string(bigger.first);
    type(keys, "clear; stty size{Return}");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> g = Trimmed(grid(css));
    return g.size() >= 2 && g[g.size() - 2] == after;
  })) << after << "\n" << testing::Joined(grid(css));
  EXPECT_NE(after, before);
  shot("terminal-sessions-resized");

  // A drag over the word on the screen copies it, as a shell's selection is copied at release.
  type(keys, "clear; echo COPY-ME-PLEASE{Return}");
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(css);
    return std::count(g.begin(), g.end(), "COPY-ME-PLEASE") == 1;
  }));
  Json at = Json::parse(script("const rows = [...document.querySelector(arguments[0]).querySelectorAll('.grow')];"
                               "const r = rows.find((e) => e.textContent.trim() === 'COPY-ME-PLEASE');"
                               "const b = r.children[0].getBoundingClientRect();"
                               "const cw = b.width / r.children[0].textContent.length;"
                               "return JSON.stringify({x0: b.left + cw * 0.2, x1: b.left + cw * 13.8, y: b.top + b.height / 2});",
                               Json::array({css})),
                        nullptr, false);
  ASSERT_TRUE(at.is_object()) << at;
  int ox = 0, oy = 0;
  Window child;
  XTranslateCoordinates(keys.dpy(), win, DefaultRootWindow(keys.dpy()), 0, 0, &ox, &oy, &child);
  const std::string y = std::to_string(oy + static_cast<int>(at["y"].get<double>()));
  RunX(desktop->server.display(),
       {"xdotool", "mousemove", std::to_string(ox + static_cast<int>(at["x0"].get<double>())), y, "mousedown", "1"});
  RunX(desktop->server.display(),
       {"xdotool", "mousemove", std::to_string(ox + static_cast<int>(at["x1"].get<double>())), y});
  RunX(desktop->server.display(), {"xdotool", "mouseup", "1"});
  ASSERT_TRUE(Eventually([&] {
    return cliptext::cliptext_testing::Paste(desktop->server.display()) == std::optional<std::string>("COPY-ME-PLEASE");
  })) << log();

  // Ctrl+V pastes the clipboard's text into the shell.
  std::optional<base::proc::Detached> holder =
      cliptext::cliptext_testing::Copy(desktop->server.display(), "echo PASTED-$((6*7))");
  ASSERT_TRUE(holder);
  type(keys, "clear{Return}");
  keys.Focus(win);
  ASSERT_TRUE(keys.Type("v", true));
  ASSERT_TRUE(Eventually([&] { return testing::Joined(grid(css)).find("echo PASTED-$((6*7))") != std::string::npos; }))
      << testing::Joined(grid(css)) << log();
  type(keys, "{Return}");
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> g = grid(css);
    return std::count(g.begin(), g.end(), "PASTED-42") == 1;
  })) << testing::Joined(grid(css));
  kill(holder->Pid(), SIGTERM);
  (void)holder->Wait();
}

}  // namespace
}  // namespace vantrel::gui
