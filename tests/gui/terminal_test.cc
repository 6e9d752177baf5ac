// Terminal sessions in the real window: vantrel-gui on an X server of the test's own, driven
// through WebKitWebDriver, with the fake daemon answering the bridge's daemon calls and a real
// vantrel-sess for this PC where the window looks for it. Keys are typed into the window through
// XTest; what the page drew is read back from its grid and compared with the session server's
// own screen of the same session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "internal/gui/single.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
// Last: Xlib's macros.
#include "internal/screenctl/x11/desktop_testing.h"
#include "tests/gui/term_window.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;
using screenctl::screenctl_testing::Desktop;
using screenctl::screenctl_testing::RunX;
using testing::Json;
using testing::WebDriver;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Terminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = new Desktop; }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  void SetUp() override {
    if (!desktop->why.empty()) GTEST_SKIP() << desktop->why;
    if (!base::proc::LookPath("WebKitWebDriver")) {
      GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup installs webkit2gtk-driver)";
    }
    if (!base::proc::LookPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /run/vantrel";
    dirs = std::make_unique<testing::UserDirs>();
    user = dirs->User();
    std::filesystem::create_directories("/run/vantrel");
    fakedaemon::Options o;
    o.ui = true;
    daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    ASSERT_TRUE(daemon->daemon) << daemon->err.Message();
    daemon->daemon->SetUIState(readFile(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
    startServer();
  }
  void TearDown() override {
    if (driver) {
      driver.reset();
      (void)Eventually([&] {
        Single s = takeSingle(user);
        s.release();
        return s.first;
      });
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
    dirs.reset();
  }

  // The real vantrel-sess where the window looks for this user's, its errors in sess.err.
  void startServer() {
    base::proc::DetachedOptions o;
    o.env = dirs->Env(desktop->server.display());
    const int err = open((user + "/sess.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    auto s = base::proc::SpawnDetached(
        {VANTREL_SESS, "--config", user, "--daemon-socket", "/nonexistent/daemon.sock"}, o);
    close(err);
    ASSERT_TRUE(s) << s.error().Message();
    server.emplace(std::move(*s));
    ASSERT_TRUE(Eventually([&] { return sessrpc::Dial(sock()).has_value(); })) << readFile(user + "/sess.err");
  }
  std::string sock() const { return user + "/sess.sock"; }

  // The window on the main page, its link to the session server up.
  bool start(const std::string& query = "?prod=c") {
    std::vector<std::string> env = dirs->Env(desktop->server.display());
    env.push_back("VANTREL_GUI_AUTOMATION=1");
    for (const std::string& s : testing::SanitizerEnv()) env.push_back(s);
    driver = std::make_unique<WebDriver>(
        env, std::vector<std::string>{"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                      "mount --bind \"$0\" /run/vantrel && exec \"$@\"",
                                      daemon->dir + "/run"});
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

  std::string log() { return readFile(user + "/gui.log"); }
  // The window as the display shows it, in shots/NAME.png for a person to look at (the driver's
  // own screenshot leaves out the page's fixed layers).
  void shot(const std::string& name) {
    std::filesystem::create_directories(VANTREL_GUI_SHOTS);
    RunX(desktop->server.display(), {"import", "-window", std::to_string(win),
                                     std::string(VANTREL_GUI_SHOTS) + "/" + name + ".png"});
  }
  std::string script(const std::string& js, Json args = Json::array()) {
    base::Result<Json> v = driver->Exec(js, std::move(args));
    if (!v) return "error: " + v.error().Message();
    return v->is_string() ? v->get<std::string>() : v->dump();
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

  static Desktop* desktop;
  std::unique_ptr<testing::UserDirs> dirs;
  std::string user;
  std::unique_ptr<fakedaemon::Fixture> daemon;
  std::optional<base::proc::Detached> server;
  std::unique_ptr<WebDriver> driver;
  unsigned long win = 0;
};

Desktop* Terminal::desktop = nullptr;

// The fixture itself: a pane of the test's own, drawn by the terminal view from the server's
// frames, shows what typed keys made of the shell, and its grid is the server's own screen of
// the session, row for row.
TEST_F(Terminal, APaneShowsTheServersScreenOfWhatWasTyped) {
  ASSERT_TRUE(start()) << log();
  const std::string opened = async(testing::kOwnPane);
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

}  // namespace
}  // namespace vantrel::gui
