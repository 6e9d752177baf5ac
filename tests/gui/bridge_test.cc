// The page bridge as the page meets it: vantrel-gui on an X server of the test's own, driven
// through WebKitWebDriver, with the fake daemon where the program looks for the real one (its
// socket folder mounted over /run/vantrel in a mount namespace of the driver's and the
// program's own). Calls round-trip with outside text intact, the daemon's state reaches the page
// once per change, a daemon that goes away gives `down` every 2 s and one that comes back its
// state again, an older daemon gives `outdated` then `down`, accounts and organisations answer
// in their words, and messages that do not come from the page's own document are not run. The
// main page shows the daemon's devices in its tree, and renaming, deleting and choosing an exit
// there reach the daemon as its routes. The page hears its link to a real vantrel-sess, and its
// sessions view starts a session there, splits it, and finds the same layout in the next window. The ink
// overlay lets clicks through to the window under it (a test client that logs them) except while
// drawing, always over its owner's tool bar, and goes when no tool and no mark remain; a page
// rectangle copied lands on the clipboard as a PNG (read back with xclip) of the screen's pixels
// there; a second window's tool takes the overlay over and the first hears `inkOff`. The file
// panels list this PC and another device's real vantrel-files side by side; keys move and mark,
// F5 copies with its clash question answered, F6 moves, renaming, the trash and a new folder
// change the files on disk, and a grid of 200 JPEGs there fills two requests at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/json.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/appwindow/appwindow.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/config/config.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/filesrpc/files_server_testing.h"
#include "internal/gui/files_testing.h"
#include "internal/gui/single.h"
#include "tests/fakedaemon/fixture.h"
#include "tests/gui/userdirs.h"
#include "tests/gui/webdriver.h"
#include "tests/gui/window_fixture.h"
// Last: Xlib's macros.
#include "internal/screenctl/picture_testing.h"
#include "internal/screenctl/x11/desktop_testing.h"
#include <X11/Xutil.h>

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;
using testing::Json;
using testing::ReadText;
using testing::WebDriver;

// Records every page event with the time it came, from the moment it is installed.
constexpr std::string_view kRecorder = R"JS(
  if (!window.__seen) {
    window.__seen = [];
    const page = window.__vlEvent;
    window.__vlEvent = function (name, payload, device) {
      window.__seen.push({name: name, payload: payload, device: device, at: Date.now()});
      if (page) return page(name, payload, device);
    };
  }
  return true;)JS";

class Bridge : public testing::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (!Ready()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /run/vantrel";
    std::filesystem::create_directories("/run/vantrel");
  }
  void TearDown() override {
    if (driver) {
      driver.reset();
      (void)waitGone();
    }
    daemon.reset();
    WindowFixture::TearDown();
  }

  void startDaemon(bool ui) {
    fakedaemon::Options o;
    o.ui = ui;
    daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    ASSERT_TRUE(daemon->daemon) << daemon->err.Message();
  }
  // The same daemon again, on the same socket, with a new loopback port and token.
  void restartDaemon() {
    (void)daemon->daemon->Stop();
    fakedaemon::Options o;
    o.ui = true;
    o.config_dir = daemon->dir;
    o.snapshot_file = daemon->snapshot_file;
    o.script_file = daemon->script_file;
    o.calls_file = daemon->calls_file;
    auto d = fakedaemon::Daemon::Start(std::move(o));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    daemon->daemon = *d;
  }

  bool start(const std::string& query = "?prod=c",
             const std::string& ready = "return !!document.querySelector('#tree .trow')") {
    std::vector<std::string> env = dirs->Env(desktop->server.display());
    if (!pathFront.empty()) {
      for (std::string& e : env) {
        if (e.starts_with("PATH=")) e = "PATH=" + pathFront + ":" + e.substr(5);
      }
    }
    env.push_back("VANTREL_GUI_AUTOMATION=1");
    for (const std::string& s : testing::SanitizerEnv()) env.push_back(s);
    // The driver and the program it starts see the fake daemon's socket folder as the daemon's.
    driver = std::make_unique<WebDriver>(env, testing::MountOverRun(daemon->dir + "/run"));
    if (!driver->why().empty()) {
      ADD_FAILURE() << driver->why();
      return false;
    }
    base::Error err = driver->NewSession(VANTREL_GUI, {query});
    EXPECT_FALSE(err) << err.Message() << "\n" << log();
    if (err) return false;
    // The page's modules may still be loading when the driver hands the window over: the main
    // page is ready once its tree is drawn.
    if (!Eventually([&] { return script(ready) == "true"; })) {
      ADD_FAILURE() << "the page never drew itself\n" << log();
      return false;
    }
    return script(std::string(kRecorder)) == "true";
  }

  // One bridge call from the page: its answer as JSON, or "ERR " and the rejection's text.
  std::string call(const std::string& method, Json params = Json::array()) {
    base::Result<Json> v = driver->ExecAsync(
        "const done = arguments[arguments.length - 1];"
        "window.vantrel(arguments[0], ...arguments[1]).then("
        "  v => done(JSON.stringify(v === undefined ? null : v)),"
        "  e => done('ERR ' + e.message));",
        Json::array({method, params}));
    if (!v) return "driver: " + v.error().Message();
    return v->get<std::string>();
  }
  // The events seen so far with this name: their payloads, and the times they came.
  std::vector<Json> events(const std::string& name) {
    base::Result<Json> v = driver->Exec(
        "return JSON.stringify(window.__seen.filter(e => e.name === arguments[0]));",
        Json::array({name}));
    if (!v) return {};
    std::vector<Json> out;
    for (const Json& e : Json::parse(v->get<std::string>())) out.push_back(e);
    return out;
  }
  size_t count(const std::string& name) { return events(name).size(); }

  // A real vantrel-sess where the window looks for this user's, its errors in sess.err.
  base::Result<base::proc::Detached> startSessionServer() {
    base::proc::DetachedOptions o;
    o.env = dirs->Env(desktop->server.display());
    const int err = open((user + "/sess.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    o.stderr_fd = err;
    auto server = base::proc::SpawnDetached(
        {VANTREL_SESS, "--config", user, "--daemon-socket", "/nonexistent/daemon.sock"}, o);
    close(err);
    return server;
  }
  // Whether the page heard its link to this machine's session server come up.
  bool linkUp() {
    for (const Json& e : events("sessLink")) {
      if (e["device"] == "local" && e["payload"] == Json{{"up", true}}) return true;
    }
    return false;
  }
  // Whether a frame of the session's screen showed the text.
  bool shown(const std::string& text) {
    for (const Json& e : events("sess")) {
      if (e["device"] == "local" && e["payload"].dump().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The element a CSS selector finds, clicked by the driver as a person would.
  bool click(const std::string& css) {
    base::Result<Json> el = driver->Session("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!el || !el->is_object() || el->empty()) return false;
    const std::string id = el->begin()->get<std::string>();
    return driver->Session("POST", "/element/" + id + "/click", Json::object()).has_value();
  }
  // Key presses as the driver's key source sends them (WebDriver key codes for named keys).
  bool keys(const std::vector<std::string>& downs) {
    Json actions = Json::array();
    for (const std::string& k : downs) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto k = downs.rbegin(); k != downs.rend(); ++k) actions.push_back({{"type", "keyUp"}, {"value", *k}});
    return driver
        ->Session("POST", "/actions",
                  {{"actions", Json::array({{{"type", "key"}, {"id", "kb"}, {"actions", actions}}})}})
        .has_value();
  }
  bool called(const fakedaemon::Call& c) {
    for (const fakedaemon::Call& x : daemon->daemon->Calls()) {
      if (x == c) return true;
    }
    return false;
  }

  std::string pathFront;  // a folder searched before the system's for the programs the window starts
  std::unique_ptr<fakedaemon::Fixture> daemon;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(Bridge, CallsStatesDownsAndTheWayBack) {
  startDaemon(true);
  daemon->daemon->SetUIState(R"({"n":0})");
  ASSERT_TRUE(start()) << log();
  EXPECT_EQ(script("return String(window.vantrelBridge)"), "true");

  EXPECT_EQ(call("app.echo", Json::array({42, "text", nullptr})), R"([42,"text",null])");
  // Text that would end a script or a line, and an escaped NUL, arrive as they left.
  const std::string unsafe = "</script><b>&amp;\u2028\u2029\"\\'\n\t\x01 끝";
  const std::string nul = std::string("a\0b", 3);
  base::Result<Json> echoed = driver->ExecAsync(
      "const done = arguments[arguments.length - 1];"
      "window.vantrel('app.echo', arguments[0], arguments[1]).then("
      "  v => done(v[0] === arguments[0] && v[1] === arguments[1]), e => done('ERR ' + e.message));",
      Json::array({unsafe, nul}));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(*echoed, Json(true));
  EXPECT_EQ(call("no.such"), "ERR 모르는 메서드: no.such");

  // The daemon's state, asked and pushed; a state equal to the last reaches the page once.
  ASSERT_TRUE(Eventually([&] { return daemon->daemon->EventStreams() == 1; })) << log();
  daemon->daemon->SetUIState(R"({"n":1,"name":"</script>\u2028"})");
  EXPECT_EQ(call("daemon.state"), "{\"n\":1,\"name\":\"</script>\u2028\"}");
  daemon->daemon->SetUIState(R"({"n":1,"name":"</script>\u2028"})");
  daemon->daemon->SetUIState(R"({"n":2})");
  ASSERT_TRUE(Eventually([&] {
    std::vector<Json> s = events("state");
    return !s.empty() && s.back()["payload"] == Json{{"n", 2}};
  })) << log();
  int ones = 0;
  for (const Json& e : events("state")) ones += e["payload"].value("n", -1) == 1;
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(events("state").back()["payload"], (Json{{"n", 2}}));

  // Accounts and organisations in their words.
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {
      "POST /accounts": {"status": 401, "text": "wrong password"},
      "POST /orgs/use": {"org": {"status": 403, "error": "not a member"}},
      "POST /v1/login": {"answer": {"result": "name_taken", "detail": "pc is taken"}}}})J"));
  EXPECT_EQ(call("daemon.addAccount", Json::array({"a@b.c", "pw"})),
            R"({"result":"bad_credentials","detail":"wrong password"})");
  EXPECT_EQ(call("daemon.login", Json::array({"a@b.c", "pw", "pc"})),
            R"({"result":"name_taken","detail":"pc is taken"})");
  EXPECT_EQ(call("daemon.useOrg", Json::array({"acme"})),
            R"({"refusal":{"status":403,"error":"not a member"}})");
  EXPECT_EQ(call("daemon.tunnel", Json::array({"nas", true})), "null");
  EXPECT_EQ(call("pins.set", Json::array({Json{{"local", {{"hide", {"/tmp"}}}}}})), "null");
  EXPECT_EQ(call("pins.get"), R"({"local":{"hide":["/tmp"]}})");
  EXPECT_EQ(call("pins.set", Json::array({Json::array()})), "ERR 바로가기 목록이 객체가 아니다");
  EXPECT_EQ(log().find("\"pw\""), std::string::npos);

  // Gone: no event for the stream's end, then `down` at every attempt, 2 s apart.
  (void)daemon->daemon->Stop();
  ASSERT_TRUE(Eventually([&] { return count("down") >= 3; })) << log();
  // Spaced 2 s apart on average (a busy window thread may run two of them in one turn).
  std::vector<Json> downs = events("down");
  const double spacing = static_cast<double>(downs.back()["at"].get<int64_t>() -
                                             downs.front()["at"].get<int64_t>()) /
                         static_cast<double>(downs.size() - 1);
  EXPECT_GE(spacing, 1500) << log();
  EXPECT_LE(spacing, 6000) << log();
  EXPECT_TRUE(downs[0]["payload"].get<std::string>().starts_with("데몬에게 UI 주소를 못 물었다: "))
      << downs[0];
  EXPECT_EQ(count("outdated"), 0u);
  EXPECT_TRUE(call("daemon.state").starts_with("ERR 데몬에게 UI 주소를 못 물었다: "));

  // Back with a new port and token: its state reaches the page, even one equal to the last.
  const size_t before = count("state");
  restartDaemon();
  daemon->daemon->SetUIState(R"({"n":2})");
  ASSERT_TRUE(Eventually([&] { return count("state") > before; })) << log();
  EXPECT_EQ(events("state").back()["payload"], (Json{{"n", 2}}));
  EXPECT_EQ(call("daemon.state"), R"({"n":2})");
}

// The window's link to this machine's vantrel-sess, seen from the page: a call while no server
// runs is refused with the sentence, the server's start is heard as sessLink up for local, a
// session opened, watched and typed into through the bridge shows its echo in a sess event, and
// the server's end is heard as died.
TEST_F(Bridge, TheSessionLinkReachesThePage) {
  startDaemon(true);
  ASSERT_TRUE(start()) << log();
  EXPECT_EQ(call("sess.list", Json::array({"local"})),
            "ERR sess.list: 세션 서버에 못 붙었습니다 — vantrel-sess 가 도는지 보십시오");

  auto server = startSessionServer();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(Eventually([&] { return linkUp(); })) << log();

  const std::string opened = call("sess.open", Json::array({"local", {{"cols", 80}, {"rows", 24}}}));
  ASSERT_EQ(opened.rfind("{", 0), 0u) << opened;
  const std::string sid = Json::parse(opened).at("id");
  EXPECT_EQ(call("sess.watch", Json::array({"local", Json::array({{{"sid", sid}, {"cols", 80}, {"rows", 24}}})}))
                .rfind("[", 0),
            0u);
  EXPECT_EQ(call("sess.key", Json::array({"local", sid, "echo TYPED-$((6*7))\r"})), "null");
  ASSERT_TRUE(Eventually([&] {
    for (const Json& e : events("sess")) {
      if (e["device"] == "local" && e["payload"].dump().find("TYPED-42") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << log();

  kill(server->Pid(), SIGKILL);
  (void)server->Wait();
  ASSERT_TRUE(Eventually([&] {
    for (const Json& e : events("sessLink")) {
      if (e["device"] == "local" && e["payload"] == Json{{"up", false}, {"why", "died"}}) return true;
    }
    return false;
  })) << log();
}

// The sessions view with a real vantrel-sess: a session started from the tree, split beside
// itself, both panes drawing their own frames, a command typed into the new pane answered
// there; the next window finds the same tab and panes.
TEST_F(Bridge, TheSessionsViewSplitsAPaneAndTheNextWindowFindsTheSameLayout) {
  startDaemon(true);
  auto server = startSessionServer();
  ASSERT_TRUE(server) << server.error().Message();
  const std::string sessTree = "return !!document.querySelector(\"#tree .trow.new[data-v='local']\")";
  ASSERT_TRUE(start("?prod=c&mode=sess", sessTree)) << log();
  // The panes of the shown tab: their keys, and whether their grids have text.
  const std::string panes =
      "return Array.from(document.querySelectorAll('#sessions .spane')).map(e => e.dataset.pane + '=' +"
      " ((e.querySelector('.term[data-pane] .gwrap') || {textContent: ''}).textContent.trim() ? 'drawn' : 'blank')).join('|')";
  ASSERT_TRUE(Eventually([&] { return call("sess.list", Json::array({"local"})).rfind("[", 0) == 0; })) << log();
  ASSERT_TRUE(click("#tree .trow.new[data-v='local']"));
  ASSERT_TRUE(Eventually([&] { return script(panes).find("=drawn") != std::string::npos; }))
      << script(panes) << "\n" << log();
  const std::string one = script(panes);
  ASSERT_EQ(std::count(one.begin(), one.end(), '|'), 0) << one;
  // Ctrl+Shift+= beside it: a second session, both panes drawn.
  ASSERT_TRUE(keys({"\uE009", "\uE008", "="}));
  ASSERT_TRUE(Eventually([&] {
    const std::string p = script(panes);
    return std::count(p.begin(), p.end(), '|') == 1 && p.find("=blank") == std::string::npos;
  })) << script(panes) << "\n" << log();
  const std::string two = script(panes);
  EXPECT_EQ(script("return Array.from(document.querySelectorAll('#sessions .paddr')).map(e => e.textContent).join(' ')"),
            "[1:1] [1:2]");
  // Typing reaches the active (new) pane's shell, and its answer is drawn in that pane's grid.
  for (const char* k : {"e", "c", "h", "o", " ", "T", "Y", "P", "E", "D", "-", "$", "(", "(", "6", "*", "7", ")", ")"}) {
    ASSERT_TRUE(keys({k}));
  }
  ASSERT_TRUE(keys({"\uE007"}));
  const std::string second =
      "return document.querySelectorAll('#sessions .spane')[1].querySelector('.term .gwrap').textContent";
  EXPECT_TRUE(Eventually([&] { return script(second).find("TYPED-42") != std::string::npos; }))
      << script(second) << "\n" << log();
  // Each pane was sent its own size, and the size line is in the log.
  EXPECT_TRUE(Eventually([&] { return log().find("fit tab=local:") != std::string::npos; })) << log();
  std::filesystem::create_directories(VANTREL_GUI_SHOTS);
  if (base::Result<std::string> png = driver->Screenshot()) {
    std::ofstream(std::string(VANTREL_GUI_SHOTS) + "/sessions-split.png") << *png;
  }
  // The layout is saved 400 ms after the change; then the window closes.
  ASSERT_TRUE(Eventually([&] {
    return call("sess.layout", Json::array({"local"})).find("\\\"tabs\\\"") != std::string::npos;
  })) << log();
  driver.reset();
  ASSERT_TRUE(Eventually([&] {
    Single s = takeSingle(user);
    s.release();
    return s.first;
  }));

  ASSERT_TRUE(start("?prod=c&mode=sess", sessTree)) << log();
  EXPECT_TRUE(Eventually([&] { return script(panes) == two; })) << script(panes) << " vs " << two << "\n" << log();
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
  kill(server->Pid(), SIGTERM);
  (void)server->Wait();
}

TEST_F(Bridge, AnOlderDaemonIsOutdatedThenDown) {
  startDaemon(false);  // no GET /ui: a 404 on the route it lacks
  ASSERT_TRUE(start()) << log();
  ASSERT_TRUE(Eventually([&] { return count("down") >= 2; })) << log();
  base::Result<Json> order = driver->Exec(
      "return window.__seen.filter(e => e.name === 'outdated' || e.name === 'down')"
      ".map(e => e.name).join(' ');");
  ASSERT_TRUE(order.has_value());
  EXPECT_TRUE(order->get<std::string>().starts_with("outdated down outdated down")) << *order;
  const std::vector<Json> downs = events("down");
  EXPECT_EQ(downs[0]["payload"],
            "데몬에게 UI 주소를 못 물었다: the daemon answering is older than this binary");
  EXPECT_EQ(events("outdated")[0]["payload"], "");
}

TEST_F(Bridge, OnlyThePagesOwnDocumentIsHeard) {
  startDaemon(true);
  ASSERT_TRUE(start()) << log();
  // The top document posting to the handler itself, without the secret or with a guess.
  EXPECT_EQ(script("window.webkit.messageHandlers.vantrel.postMessage("
                   "JSON.stringify({id: 9, method: 'app.log', params: ['bare post']}));"
                   "window.webkit.messageHandlers.vantrel.postMessage("
                   "'0123456789abcdef0123456789abcdef\\n' + JSON.stringify("
                   "{id: 10, method: 'app.log', params: ['guessed post']}));"
                   "return true;"),
            "true");
  // A frame of our own origin inside the page: the handler is there, the bridge is not.
  EXPECT_EQ(script("const f = document.createElement('iframe'); f.id = 'inner';"
                   "f.src = 'vantrel://app/z.html?inner=1'; document.body.appendChild(f); return true;"),
            "true");
  ASSERT_TRUE(Eventually([&] {
    return script("const f = document.getElementById('inner');"
                  "return String(!!(f && f.contentDocument && f.contentDocument.readyState === 'complete'))") ==
           "true";
  }));
  base::Result<Json> into = driver->Session("POST", "/frame", Json{{"id", 0}});
  ASSERT_TRUE(into.has_value()) << into.error().Message();
  EXPECT_EQ(script("return typeof window.vantrel + ' ' + typeof window.webkit.messageHandlers.vantrel"),
            "undefined object");
  EXPECT_EQ(script("window.webkit.messageHandlers.vantrel.postMessage("
                   "JSON.stringify({id: 11, method: 'app.log', params: ['frame post']})); return true;"),
            "true");
  ASSERT_TRUE(driver->Session("POST", "/frame/parent", Json::object()).has_value());
  // The page's own call goes through, after the others.
  EXPECT_EQ(call("app.log", Json::array({"own call"})), "null");
  ASSERT_TRUE(Eventually([&] { return log().find("ui: own call") != std::string::npos; }));
  const std::string l = log();
  EXPECT_EQ(l.find("bare post"), std::string::npos) << l;
  EXPECT_EQ(l.find("guessed post"), std::string::npos) << l;
  EXPECT_EQ(l.find("frame post"), std::string::npos) << l;
  size_t dropped = 0;
  for (size_t at = l.find("rpc: 이 창의 문서가 보낸 것이 아닌 메시지를 버렸다"); at != std::string::npos;
       at = l.find("rpc: 이 창의 문서가 보낸 것이 아닌 메시지를 버렸다", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 3u) << l;
}

TEST_F(Bridge, TheMainPageShowsTheTreeAndItsActionsReachTheDaemon) {
  startDaemon(true);
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {
      "GET /v1/settings": {"answer": {"exit_device": "nas", "exit_on": true, "diag_record": false}},
      "PATCH /v1/settings": {"answer": {"exit_device": "laptop", "exit_on": true}}}})J"));
  // The recorded state the browser tests replay: an exit in use, a device offline, one named
  // with markup.
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  ASSERT_TRUE(start()) << log();
  const std::string devices =
      "return Array.from(document.querySelectorAll('#tree .trow.dev')).map(e => e.textContent).join('|')";
  ASSERT_TRUE(Eventually([&] { return script(devices).find("phone") != std::string::npos; }))
      << script(devices) << "\n" << log();
  // No places without a file server: this PC keeps the model's name, expanded with nothing under it.
  EXPECT_EQ(script(devices), "▾desk이 기기|▸nas|▸laptop|▸phone꺼짐|▸<img src=x onerror=alert(1)><b>org</b>");
  EXPECT_EQ(script("return document.querySelectorAll('#tree img, #tree b').length"), "0");
  EXPECT_EQ(script("return document.querySelector('#treefoot').textContent"), "Exit through nas");
  EXPECT_EQ(script("return document.querySelector('#tree .trow.dev:not(.local) .dot').className"), "dot up");
  std::filesystem::create_directories(VANTREL_GUI_SHOTS);
  if (base::Result<std::string> png = driver->Screenshot()) {
    std::ofstream(std::string(VANTREL_GUI_SHOTS) + "/main-tree.png") << *png;
  }

  // Rename nas in place: Shift+F6 on its row, a name, Enter.
  ASSERT_TRUE(click("#tree .trow.dev[data-v='d-nas']"));
  ASSERT_TRUE(keys({"\uE008", "\uE036"}));
  ASSERT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('#tree input.rename'))") == "true"; }));
  ASSERT_TRUE(keys({"a"}));
  ASSERT_TRUE(keys({"t"}));
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return called({"PATCH", "/devices", R"({"device":"nas","name":"at"})"}); }))
      << log();

  // Delete the offline phone from its menu, after the question.
  ASSERT_EQ(script("const r = document.querySelector(\"#tree .trow.dev[data-v='d-phone']\");"
                   "const b = r.getBoundingClientRect();"
                   "r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: b.left + 20, clientY: b.bottom}));"
                   "return Array.from(document.querySelectorAll('.menu .mi')).map(e => e.textContent).join('|')"),
            "연결Enter|이름 변경Shift+F6|이 기기 삭제|바로가기 기본으로 되돌리기|진단");
  ASSERT_TRUE(click(".menu .mi:nth-child(4)"));  // after the separator
  ASSERT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('.ask'))") == "true"; }));
  ASSERT_TRUE(click(".ask button.primary"));
  EXPECT_TRUE(Eventually([&] { return called({"DELETE", "/devices", R"({"device":"phone"})"}); })) << log();

  // Choose laptop as the exit.
  ASSERT_TRUE(click("#exitrow"));
  ASSERT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('.menu.exitmenu'))") == "true"; }));
  EXPECT_EQ(script("return Array.from(document.querySelectorAll('.menu .mi')).map(e => e.textContent).join('|')"),
            "Direct|✓at|laptop|<img src=x onerror=alert(1)>");  // renamed above
  ASSERT_TRUE(click(".menu.exitmenu .mi:nth-child(3)"));
  EXPECT_TRUE(Eventually([&] { return called({"PATCH", "/v1/settings", R"({"exit_device":"laptop"})"}); })) << log();
  EXPECT_TRUE(Eventually([&] {
    return script("return document.querySelector('#treefoot').textContent") == "Exit through laptop";
  }));
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

// The recorded home state with some members changed (a JSON object's text).
std::string homeWith(const std::string& members) {
  Json home = Json::parse(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  home.update(Json::parse(members));
  return home.dump();
}

TEST_F(Bridge, SettingsSignInOrganisationsAndTheUpdateReachTheDaemon) {
  startDaemon(true);
  Json set = {{"engine_on", true},     {"offer_exit", true},     {"kill_switch", false},
              {"offer_files", true},   {"offer_remote_desktop", true}, {"offer_sessions", true},
              {"diag_record", false},  {"exit_device", "nas"},   {"exit_on", true}};
  const auto scriptSettings = [&] {
    Json routes = {{"GET /v1/settings", {{"answer", set}}}, {"PATCH /v1/settings", {{"answer", set}}}};
    return daemon->daemon->SetScript(Json({{"routes", routes}}).dump());
  };
  ASSERT_FALSE(scriptSettings());
  daemon->daemon->SetUIState(homeWith(R"({"update": {"version": "1.5.0", "current": "1.4.0", "state": "",
      "can_install": true, "keeps_sessions": true}})"));
  ASSERT_TRUE(start()) << log();
  const auto switchWord = [&](const std::string& f) {
    return script("const b = document.querySelector('.ask.settings .srow[data-f=\"" + f + "\"] button');"
                  "return b ? b.textContent : ''");
  };

  // Every switch asks the daemon for the opposite value, one field, and shows its answer.
  ASSERT_TRUE(Eventually([&] { return click("#sgear") && switchWord("engine_on") == "켜짐"; })) << log();
  for (const std::string f : {"offer_exit", "kill_switch", "offer_remote_desktop", "diag_record", "offer_files",
                              "offer_sessions", "engine_on"}) {
    SCOPED_TRACE(f);
    const bool want = !set[f].get<bool>();
    set[f] = want;
    ASSERT_FALSE(scriptSettings());
    ASSERT_TRUE(click(".ask.settings .srow[data-f=\"" + f + "\"] button"));
    if (!want && (f == "offer_files" || f == "offer_sessions" || f == "engine_on")) {
      ASSERT_TRUE(Eventually([&] { return click(".dim:last-child .ask:not(.settings) button.primary"); }));
    }
    EXPECT_TRUE(Eventually([&] { return called({"PATCH", "/v1/settings", Json({{f, want}}).dump()}); })) << log();
    EXPECT_TRUE(Eventually([&] { return switchWord(f) == (want ? "켜짐" : "꺼짐"); })) << switchWord(f);
  }
  ASSERT_TRUE(click(".ask.settings .sclose"));

  // The update note and its question reach the daemon's update route with the product letter.
  ASSERT_TRUE(Eventually([&] { return script("return document.querySelector('#upnote').textContent") == "↑ 1.5.0"; }));
  ASSERT_TRUE(click("#upnote"));
  ASSERT_TRUE(Eventually([&] {
    return script("const t = document.querySelector('.ask .asktitle'); return t ? t.textContent : ''") ==
           "vantrel 1.5.0 으로 업데이트할까요?";
  }));
  ASSERT_TRUE(click(".ask button.primary"));
  EXPECT_TRUE(Eventually([&] { return called({"POST", "/update", R"({"flavor":"c"})"}); })) << log();

  // An organisation refusal shows its text.
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {"POST /orgs/use": {"org": {"status": 409, "error": "shared"}}}})J"));
  daemon->daemon->SetUIState(homeWith(R"({"orgs": {"current": "a1", "requests": 0, "tag": "kim",
      "seats": [{"account_id": "a1", "name": "", "role": "admin", "tag": "kim"},
                {"account_id": "a2", "name": "Acme", "role": "member", "tag": "ac"}], "pending": []}})"));
  ASSERT_TRUE(Eventually([&] { return script("return document.querySelector('#sacct').textContent").find("내 조직") != std::string::npos; }));
  ASSERT_TRUE(click("#sacct"));
  ASSERT_TRUE(Eventually([&] { return click(".menu.acctmenu .mi:nth-child(3)"); }));
  ASSERT_TRUE(Eventually([&] { return click(".ask button.primary"); }));
  EXPECT_TRUE(Eventually([&] { return called({"POST", "/orgs/use", R"({"account_id":"a2"})"}); })) << log();
  EXPECT_TRUE(Eventually([&] {
    return script("const t = document.querySelector('#toast'); return t ? t.textContent : ''") ==
           "공용 기기는 조직을 옮길 수 없습니다";
  }));

  // Signed out: a wrong password shows its word, the right one signs in.
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {"POST /v1/login": {"answer": {"result": "bad_credentials", "detail": "no"}}}})J"));
  daemon->daemon->SetUIState(homeWith(R"({"auth": "out"})"));
  ASSERT_TRUE(Eventually([&] { return script("return document.querySelector('#sacct').textContent") == "로그인"; }));
  ASSERT_TRUE(click("#sacct"));
  ASSERT_TRUE(Eventually([&] { return script("return String(document.activeElement.className)") == "lpw"; }));
  ASSERT_TRUE(keys({"w"}));
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] {
    return script("return document.querySelector('.ask.login .lerr').textContent") == "이메일 또는 비밀번호가 맞지 않습니다";
  })) << log();
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {"POST /v1/login": {"answer": {"result": "ok"}}}})J"));
  ASSERT_TRUE(keys({"r"}));
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('.ask.login'))") == "false"; }));
  EXPECT_TRUE(called({"POST", "/v1/login", R"({"email":"me@example.com","name":"","password":"w"})"}));
  EXPECT_TRUE(called({"POST", "/v1/login", R"({"email":"me@example.com","name":"","password":"r"})"}));
  std::filesystem::create_directories(VANTREL_GUI_SHOTS);
  if (base::Result<std::string> png = driver->Screenshot()) {
    std::ofstream(std::string(VANTREL_GUI_SHOTS) + "/main-signed-in.png") << *png;
  }
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

TEST_F(Bridge, GoogleSignInWaitsForTheDaemonsFlow) {
  // The browser the window would start is a script that writes down the address it was given.
  pathFront = user + "/bin";
  std::filesystem::create_directories(pathFront);
  const std::string opened = user + "/opened";
  std::ofstream(pathFront + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  std::filesystem::permissions(pathFront + "/xdg-open", std::filesystem::perms::owner_all);
  startDaemon(true);
  ASSERT_FALSE(daemon->daemon->SetScript(R"J({"routes": {
      "POST /v1/login/google": {"answer": {"result": "ok", "url": "https://accounts.example/o?x=1"}},
      "POST /login/google": {"answer": {"url": "https://accounts.example/o?x=2", "email": "", "flow": 5}}}})J"));
  daemon->daemon->SetUIState(homeWith(R"({"auth": "out", "email": "", "registered": false, "suggested_name": "desk-new"})"));
  ASSERT_TRUE(start()) << log();
  const auto text = [&](const std::string& css) {
    return script("const e = document.querySelector('" + css + "'); return e ? e.textContent : ''");
  };

  // A first registration: the box waits after the browser was sent off, and the first model
  // that is signed in completes it.
  ASSERT_TRUE(Eventually([&] { return text("#sacct") == "로그인"; })) << log();
  ASSERT_TRUE(click("#sacct"));
  ASSERT_TRUE(Eventually([&] { return text(".ask.login .asktitle") == "로그인"; }));
  ASSERT_TRUE(click(".ask.login .lgoogle"));
  ASSERT_TRUE(Eventually([&] { return text(".ask.login .lerr") == "브라우저에서 Google 로그인을 마쳐 주세요"; })) << log();
  EXPECT_TRUE(called({"POST", "/v1/login/google", R"({"name":"desk-new"})"}));
  EXPECT_TRUE(Eventually([&] { return ReadText(opened) == "https://accounts.example/o?x=1\n"; })) << ReadText(opened);
  daemon->daemon->SetUIState(homeWith(R"({"auth": "out", "email": "", "registered": false})"));
  daemon->daemon->SetUIState(homeWith(R"({"email": "g@example.com"})"));
  ASSERT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('.ask.login'))") == "false"; }));
  EXPECT_EQ(text("#sacct"), "g@example.com");

  // Adding an account: only the model's Google entry of the answer's flow completes the wait,
  // and the page then asks to switch to the new account.
  ASSERT_TRUE(click("#sacct"));
  ASSERT_TRUE(Eventually([&] { return click(".menu.acctmenu .mi:last-child"); }));
  ASSERT_TRUE(Eventually([&] { return text(".ask.login .asktitle") == "다른 계정으로 로그인"; }));
  ASSERT_TRUE(click(".ask.login .lgoogle"));
  ASSERT_TRUE(Eventually([&] { return text(".ask.login .lerr") == "브라우저에서 Google 로그인을 마쳐 주세요"; })) << log();
  daemon->daemon->SetUIState(homeWith(R"({"email": "g@example.com", "google": {"flow": 4, "result": "ok", "email": "old@example.com"}})"));
  daemon->daemon->SetUIState(homeWith(R"({"email": "g@example.com", "google": {"flow": 5, "result": "ok", "email": "new@example.com"}})"));
  ASSERT_TRUE(Eventually([&] { return text(".ask .askline") == "new@example.com 로 바꿀까요?"; })) << log();
  ASSERT_TRUE(click(".ask button.primary"));
  EXPECT_TRUE(Eventually([&] { return called({"POST", "/accounts/use", R"({"email":"new@example.com"})"}); })) << log();
  EXPECT_EQ(ReadText(opened), "https://accounts.example/o?x=1\nhttps://accounts.example/o?x=2\n");
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

// Where a window's client area stands on the root window.
std::pair<int, int> rootOrigin(const std::string& display, uint64_t window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return {-1, -1};
  int x = -1, y = -1;
  ::Window child;
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XCloseDisplay(dpy);
  return {x, y};
}

// The root window's pixels in a rectangle, as RGBA rows.
std::string rootPixels(const std::string& display, int x, int y, int w, int h) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return {};
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  std::string out;
  if (img != nullptr) {
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(img, i, j);
        out += char((p >> 16) & 0xff);
        out += char((p >> 8) & 0xff);
        out += char(p & 0xff);
        out += char(0xff);
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return out;
}

std::string overlayWindows(const std::string& display) {
  base::proc::Options o;
  o.argv = {"xdotool", "search", "--name", "^vantrel overlay$"};
  o.env = screenctl::screenctl_testing::Env({"DISPLAY=" + display});
  o.timeout = std::chrono::seconds(10);
  return base::proc::Run(base::Background(), o).stdout_data;
}

TEST_F(Bridge, TheInkOverlayLetsClicksThroughAndCopiesTheScreenToTheClipboard) {
  if (!base::proc::LookPath("xdotool") || !base::proc::LookPath("xclip")) {
    GTEST_SKIP() << "xdotool or xclip is not installed (scripts/setup installs them)";
  }
  startDaemon(true);
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  ASSERT_TRUE(start()) << log();
  const std::string display = desktop->server.display();
  // A window of the test client beside the app window, logging the clicks that reach it.
  screenctl::screenctl_testing::Client under(display, {"--title", "under", "--geometry", "240x160+1640+880",
                                                       "--colour", "3366cc"});
  ASSERT_NE(under.id(), 0u);
  const auto [ux, uy] = rootOrigin(display, under.id());
  const std::string cx = std::to_string(ux + 120), cy = std::to_string(uy + 80);
  auto clickUnder = [&] {
    screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", cx, cy, "click", "1"});
  };
  auto clicksUnder = [&] {
    size_t n = 0;
    for (const std::string& e : under.Events()) n += e.starts_with("button+ 1");
    return n;
  };
  clickUnder();
  ASSERT_TRUE(Eventually([&] { return clicksUnder() == 1; })) << "the client hears no clicks";

  // The pen on, with the status bar as the tool bar the overlay must leave clickable.
  ASSERT_EQ(script("window.__downs = [];"
                   "document.addEventListener('pointerdown', e => window.__downs.push(e.target.id || e.target.tagName), true);"
                   "return true"), "true");
  const Json bar = Json::parse(script(
      "const b = document.getElementById('statusbar').getBoundingClientRect();"
      "return JSON.stringify({tool: 'pen', x: b.left, y: b.top, w: b.width, h: b.height,"
      " cw: document.documentElement.clientWidth})"));
  EXPECT_EQ(call("overlay.tool", Json::array({bar})), "null");
  ASSERT_TRUE(Eventually([&] { return !overlayWindows(display).empty(); })) << log();
  // Drawing: a drag over the client is a stroke on the overlay, not clicks for the client.
  const std::string x2 = std::to_string(ux + 200);
  ASSERT_TRUE(Eventually([&] {
    screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", cx, cy, "mousedown", "1",
                                                 "mousemove", std::to_string(ux + 160), cy, "mousemove", x2, cy,
                                                 "mouseup", "1"});
    return count("inkMarks") > 0;
  })) << log();
  // (A drag made before the page had loaded is lost, and is made again.)
  EXPECT_GE(events("inkMarks").back()["payload"]["n"].get<int>(), 1);
  EXPECT_EQ(clicksUnder(), 1u);
  // The hole over the tool bar: a click there reaches the main page beneath; a click on the
  // page elsewhere is the overlay's.
  const auto [wx, wy] = rootOrigin(display, std::stoull(Json::parse(call("app.info"))["hwnd"].get<std::string>(), nullptr, 16));
  const int bx = wx + int(bar["x"].get<double>() + bar["w"].get<double>() / 2);
  const int by = wy + int(bar["y"].get<double>() + bar["h"].get<double>() / 2);
  screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", std::to_string(bx), std::to_string(wy + 300), "click", "1"});
  screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", std::to_string(bx), std::to_string(by), "click", "1"});
  EXPECT_TRUE(Eventually([&] { return script("return String(window.__downs.length)") != "0"; })) << log();
  EXPECT_EQ(script("return JSON.stringify(window.__downs)"), R"(["statusbar"])");

  // The tool off with a mark left: the overlay stays, and every click passes through it.
  EXPECT_EQ(call("overlay.tool", Json::array({Json{{"tool", ""}}})), "null");
  ASSERT_TRUE(Eventually([&] {
    clickUnder();
    return clicksUnder() >= 2;
  })) << log();
  EXPECT_FALSE(overlayWindows(display).empty());
  // Cleared: no marks and no tool, so the overlay goes and the owner hears 0 marks.
  EXPECT_EQ(call("overlay.clear"), "null");
  EXPECT_TRUE(Eventually([&] { return overlayWindows(display).empty(); })) << log();
  EXPECT_EQ(events("inkMarks").back()["payload"], (Json{{"n", 0}}));

  // A rectangle of the page copied: the clipboard holds it as a PNG of its size and pixels.
  const Json tree = Json::parse(script(
      "const b = document.getElementById('tree').getBoundingClientRect();"
      "return JSON.stringify({x: b.left + 3, y: b.top + 2, w: 120, h: 45,"
      " cw: document.documentElement.clientWidth})"));
  EXPECT_EQ(call("screen.copy", Json::array({tree})), "null");
  auto clipboard = [&] {
    base::proc::Options o;
    o.argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
    o.env = screenctl::screenctl_testing::Env({"DISPLAY=" + display});
    o.timeout = std::chrono::seconds(10);
    return base::proc::Run(base::Background(), o).stdout_data;
  };
  screenctl::Image pic;
  ASSERT_TRUE(Eventually([&] {
    pic = screenctl::screenctl_testing::DecodePNG(clipboard());
    return pic.w > 0;
  })) << log();
  EXPECT_EQ(pic.w, 120);
  EXPECT_EQ(pic.h, 45);
  const int rx = wx + int(std::floor(tree["x"].get<double>()));
  const int ry = wy + int(std::floor(tree["y"].get<double>()));
  // The frame flashed round the copy lies outside it: the screen inside is what was copied.
  std::string want;
  size_t differ = 0;
  EXPECT_TRUE(Eventually([&] {
    want = rootPixels(display, rx, ry, 120, 45);
    if (want.size() != pic.pix.size()) return false;
    differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += uint8_t(want[i]) != pic.pix[i];
    return differ == 0;
  })) << differ << " bytes differ; copied at " << rx << "," << ry << "\n" << log();
  EXPECT_NE(log().find("뷰어: 화면 조각을 클립보드에 넣었다 — "), std::string::npos) << log();
  // An empty rectangle: nothing copied, the clipboard as it was.
  EXPECT_EQ(call("screen.copy", Json::array({Json{{"x", 5}, {"y", 5}, {"w", 0}, {"h", 5}, {"cw", 800}}})), "null");
  EXPECT_TRUE(Eventually([&] { return log().find("자리가 안 왔다(win=1 cw=800 0x5)") != std::string::npos; })) << log();
  EXPECT_EQ(screenctl::screenctl_testing::DecodePNG(clipboard()).pix, pic.pix);

  // A tool without a tool bar's place draws with no hole; a second window's tool takes the
  // overlay over and the first hears `inkOff`.
  base::Result<Json> first = driver->Session("GET", "/window");
  ASSERT_TRUE(first.has_value());
  const size_t offs = count("inkOff");
  EXPECT_EQ(call("overlay.tool", Json::array({Json{{"tool", "pen"}, {"w", 0}, {"h", 20}, {"cw", 1200}}})), "null");
  ASSERT_TRUE(Eventually([&] { return !overlayWindows(display).empty(); })) << log();
  EXPECT_TRUE(Eventually([&] {
    return log().find("통과 영역을 못 쟀다(자리가 안 왔다(win=1 cw=1200 0x20)") != std::string::npos;
  })) << log();
  base::Result<Json> second = driver->Session("POST", "/window/new", {{"type", "window"}});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", (*second)["handle"]}}));
  ASSERT_TRUE(Eventually([&] { return script("return !!document.querySelector('#tree .trow')") == "true"; }));
  EXPECT_EQ(call("overlay.tool", Json::array({Json{{"tool", "eraser"}}})), "null");
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", *first}}));
  EXPECT_TRUE(Eventually([&] { return count("inkOff") == offs + 1; })) << log();
  // The search walks every window and gives nothing when one goes while it looks (the copy's
  // frame strips end about now): it looks again.
  EXPECT_TRUE(Eventually([&] { return !overlayWindows(display).empty(); })) << log();
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}


// Milliseconds since 1970 now.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A ring of the last five minutes of samples of one tunnel, ending at `end`.
Json diagRing(int64_t end) {
  Json ring = Json::array();
  for (int i = 0; i <= 150; ++i) {
    ring.push_back({{"t", end - (150 - i) * 2000}, {"rx", 1.5e6}, {"tx", 2e5}, {"rx_peak", 3e6},
                    {"tx_peak", 4e5}, {"rtt", 12.2}, {"checks", i}, {"answers", i},
                    {"path", "lan"}, {"tun", "T7"}});
  }
  return ring;
}

// The diagnostics window over the fake daemon's recorded rings and records: the peers with an
// outside name kept as text, the now row, the graph and the history, a sample pushed on the diag
// stream reaching the page, a second request pointing it at the whole device, and the log export
// writing the daemon's two logs and the records and showing the folder.
TEST_F(Bridge, TheDiagnosticsWindowShowsThePeersAndTheGraphAndExportsTheLogs) {
  startDaemon(true);
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  const int64_t now = nowMs();
  daemon->daemon->SetUIRecords(std::vector<std::string>{
      Json{{"v", 1}, {"t", now - 3600000}, {"by", "d-desk"}, {"peer", "d-nas"}, {"kind", "tunnel"},
           {"tun", "T1"}, {"life", 600000}, {"paths", {"relay"}}, {"peak_up", 1e6},
           {"peak_down", 2e6}, {"end", "closed_by_peer"}}.dump(),
      Json{{"v", 1}, {"t", now - 1200000}, {"by", "d-desk"}, {"peer", "d-nas"}, {"kind", "ice"},
           {"tun", "T7"}, {"result", {{"ok", true}, {"path", "lan"}, {"ms", 700}}}}.dump(),
      Json{{"v", 1}, {"t", now - 900000}, {"by", "d-desk"}, {"peer", ""}, {"kind", "host"},
           {"what", "net_move"}, {"detail", "eth0 10.0.0.2 → wlan0=10.0.0.9 via 10.0.0.1; ok"}}.dump(),
  });
  daemon->daemon->SetUILog(false, "daemon: now\n");
  daemon->daemon->SetUILog(true, "daemon: before\n");
  pathFront = dirs->root() + "/bin";
  std::filesystem::create_directories(pathFront);
  const std::string opened = pathFront + "/opened";
  std::ofstream(pathFront + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  std::filesystem::permissions(pathFront + "/xdg-open", std::filesystem::perms::owner_all);
  ASSERT_TRUE(start()) << log();
  // The ring ends now, once the window is up (which a sanitizer build takes many seconds for):
  // a ring older than a few of its steps shows a gap up to now and its tunnel as ended.
  const Json rings = {{"every_ms", 2000}, {"points", 150}, {"rings", {{"d-nas", diagRing(nowMs())}}}};
  ASSERT_FALSE(daemon->daemon->SetScript(
      Json{{"routes", {{"GET /v1/diag/rings", {{"answer", rings}}}}}}.dump()));

  EXPECT_EQ(call("diag.open", Json::array({7})),
            "ERR diag.open: 피어가 문자열이 아니다: json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(call("diag.open", Json::array({"d-nas"})), "null");
  ASSERT_TRUE(Eventually([&] { return log().find("진단 창: 열었다 (peer=\"d-nas\")") != std::string::npos; }))
      << log();
  base::Result<Json> main = driver->Session("GET", "/window");
  ASSERT_TRUE(main.has_value());
  // The driver is handed the diagnostics window's view.
  base::Result<Json> diag = driver->Session("POST", "/window/new", {{"type", "window"}});
  ASSERT_TRUE(diag.has_value()) << diag.error().Message();
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", (*diag)["handle"]}}));
  ASSERT_TRUE(Eventually([&] { return script("return document.title") == "vantrel 진단 — desk · nas"; }))
      << script("return document.title") << "\n" << log();
  ASSERT_EQ(script(std::string(kRecorder)), "true");
  EXPECT_EQ(script("return JSON.stringify([...document.querySelectorAll('#dside .drow')].map(e => e.textContent))"),
            R"(["nasLAN","laptop—","phone꺼짐","<img src=x onerror=alert(1)>—","기기 사건"])");
  EXPECT_EQ(script("return String(document.querySelectorAll('#dside img').length)"), "0");
  ASSERT_TRUE(Eventually([&] { return script("return document.getElementById('nrtt') ? document.getElementById('nrtt').textContent : ''") == "12 ms"; }));
  EXPECT_NE(script("return document.getElementById('nowrow').textContent").find("↓ 12.0 ↑ 1.60 Mbps"), std::string::npos)
      << script("return document.getElementById('nowrow').textContent");
  EXPECT_EQ(script("return String(document.querySelectorAll('#graph path.rx').length)"), "1");
  EXPECT_EQ(script("return String(document.querySelectorAll('#graph .gap').length)"), "0");
  // Both lines, whichever days they fall on (a closed day opened by its heading).
  ASSERT_TRUE(Eventually([&] {
    return script("const d = [...document.querySelectorAll('.hday')].find(e => e.textContent.startsWith('▸'));"
                  "if (d) d.click();"
                  "return String(document.querySelectorAll('#hist tbody tr').length)") == "2";
  })) << script("return document.getElementById('hist').textContent");
  EXPECT_EQ(script("return JSON.stringify([...document.querySelectorAll('#hist tbody tr')].map(r => r.cells[4].textContent))"),
            R"(["지금 살아 있음","상대가 닫음"])");
  // A sample on the diag stream reaches the page as `diag`, and its ring.
  ASSERT_TRUE(Eventually([&] { return daemon->daemon->DiagStreams() == 1; })) << log();
  daemon->daemon->PushDiag(Json{{"peer", "d-nas"}, {"point", {{"t", nowMs()}, {"rx", 9e6}, {"tx", 1e3}, {"rtt", 30.4},
                                                              {"checks", 151}, {"answers", 150}, {"path", "lan"}, {"tun", "T7"}}}}
                               .dump());
  ASSERT_TRUE(Eventually([&] { return count("diag") == 1; })) << log();
  EXPECT_EQ(events("diag")[0]["payload"]["peer"], "d-nas");
  EXPECT_TRUE(Eventually([&] { return script("return document.getElementById('nrtt').textContent") == "30 ms"; }));
  EXPECT_TRUE(Eventually([&] { return script("return document.getElementById('nloss') ? document.getElementById('nloss').textContent : ''") == "0.7%"; }));
  // For a person to look at, once the page has painted what it drew.
  (void)driver->ExecAsync("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));");
  std::filesystem::create_directories(VANTREL_GUI_SHOTS);
  if (base::Result<std::string> png = driver->Screenshot()) {
    std::ofstream(std::string(VANTREL_GUI_SHOTS) + "/diag.png") << *png;
  }

  // The log export: both logs and the records in the per-user folder, the folder shown.
  ASSERT_TRUE(click("#logbtn"));
  ASSERT_TRUE(Eventually([&] { return script("return document.getElementById('logmsg').textContent") == "로그와 진단 기록(지금까지)을 이 폴더에 담았습니다"; }))
      << script("return document.getElementById('logmsg').textContent") << "\n" << log();
  EXPECT_EQ(ReadText(user + "/vantrel.log"), "daemon: now\n");
  EXPECT_EQ(ReadText(user + "/vantrel.log.1"), "daemon: before\n");
  const std::string jsonl = ReadText(user + "/diag.jsonl");
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 3) << jsonl;
  EXPECT_TRUE(Eventually([&] { return ReadText(opened) == user + "\n"; })) << ReadText(opened);
  EXPECT_NE(log().find("log export: 2 daemon file(s) · 3 diag record(s) into " + user), std::string::npos) << log();

  // Asked again from the main window without a peer: the page turns to the whole device.
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", *main}}));
  EXPECT_EQ(call("diag.open", Json::array()), "null");
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", (*diag)["handle"]}}));
  EXPECT_TRUE(Eventually([&] { return script("return document.title") == "vantrel 진단 — desk"; })) << log();
  EXPECT_EQ(events("diagPeer").back()["payload"], "");
  EXPECT_EQ(log().find("진단 창: 열었다"), log().rfind("진단 창: 열었다"));
  // The tray asks for it too.
  EXPECT_EQ(appwindow::Deliver(user, appwindow::CopyOpenDiag, "").value_or(false), true);
  EXPECT_TRUE(Eventually([&] { return log().find("트레이가 진단 창을 열라고 했다") != std::string::npos; }));
  // The main window closed: the diagnostics window goes with it, and the program ends.
  ASSERT_TRUE(driver->Session("POST", "/window", {{"handle", *main}}));
  EXPECT_EQ(appwindow::Dismiss(user).value_or(false), true);
  EXPECT_TRUE(Eventually([&] { return log().find("진단 창: 닫혔다") != std::string::npos; })) << log();
  EXPECT_NE(log().find("진단 창: 컨트롤러 Close hr=0x0"), std::string::npos) << log();
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

// The console window shows the organisation's console in a plain web view: no bridge and no
// message handler of ours reach its page, the sign-in seed does; asked again while it is up, no
// new token is fetched.
TEST_F(Bridge, TheConsoleWindowHasNoBridge) {
  startDaemon(true);
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  // The console, served here; its page reports what it finds of the app window.
  std::mutex mu;
  std::vector<std::string> reports;
  auto server = base::http::Server::New([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.url.path == "/report") {
      std::lock_guard lk(mu);
      reports.push_back(r.url.Query().Get("r"));
      w.WriteHeader(204);
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(
        "<!doctype html><title>console</title><script>"
        "const h = window.webkit && window.webkit.messageHandlers;"
        "const r = {bridge: typeof window.vantrel, flag: typeof window.vantrelBridge,"
        " hwnd: typeof window.vantrelHwnd, handler: !!(h && h.vantrel), ink: !!(h && h.vantrelInk),"
        " seed: sessionStorage.getItem('vl.console')};"
        "fetch('/report?r=' + encodeURIComponent(JSON.stringify(r)));"
        "</script>");
  });
  auto listener = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  base::TaskHandle serving = base::Go("console", [server, l = *listener] { (void)server->Serve(l); });
  const std::string url = "http://" + (*listener)->LocalAddr().String() + "/console";
  ASSERT_FALSE(daemon->daemon->SetScript(
      Json{{"routes", {{"POST /orgs/console", {{"answer", {{"url", url}, {"token", "tok-1"}, {"account_id", "a1"},
                                                            {"email", "a@b.c"}, {"seats", Json::array()}}}}}}}}
          .dump()));
  ASSERT_TRUE(start()) << log();
  EXPECT_EQ(call("console.open").rfind("ERR", 0), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !reports.empty();
  })) << log();
  Json r;
  {
    std::lock_guard lk(mu);
    r = Json::parse(reports[0]);
  }
  EXPECT_EQ(r["bridge"], "undefined");
  EXPECT_EQ(r["flag"], "undefined");
  EXPECT_EQ(r["hwnd"], "undefined");
  EXPECT_EQ(r["handler"], false);
  EXPECT_EQ(r["ink"], false);
  ASSERT_TRUE(r["seed"].is_string());
  EXPECT_EQ(Json::parse(r["seed"].get<std::string>())["token"], "tok-1");
  EXPECT_NE(log().find("콘솔 창: 열었다 (" + url + ")"), std::string::npos) << log();
  // Up already: raised, no second token asked for.
  auto tokens = [&] {
    size_t n = 0;
    for (const fakedaemon::Call& c : daemon->daemon->Calls()) n += c.route == "/orgs/console";
    return n;
  };
  EXPECT_EQ(tokens(), 1u);
  EXPECT_EQ(call("console.open").rfind("ERR", 0), std::string::npos);
  EXPECT_EQ(tokens(), 1u);
  EXPECT_EQ(appwindow::Dismiss(user).value_or(false), true);
  EXPECT_TRUE(Eventually([&] { return log().find("콘솔 창: 닫혔다") != std::string::npos; })) << log();
  (void)server->Close();
  serving.Join();
}

// A start with the diagnostics window alone: no main window until the tray asks for one; the
// one it asks for has the start's query without `diag`, with the request's key merged in.
TEST_F(Bridge, ADiagnosticsOnlyStartOpensAMainWindowWhenTheTrayAsks) {
  startDaemon(true);
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  ASSERT_TRUE(start("?diag=1&prod=c", "return document.title === 'vantrel 진단 — desk'")) << log();
  EXPECT_NE(log().find("진단 전용으로 떴다 — 앱 창 없이 진단 창만"), std::string::npos) << log();
  EXPECT_EQ(script("return location.pathname + location.search"), "/d.html");
  base::Result<Json> handles = driver->Session("GET", "/window/handles");
  ASSERT_TRUE(handles.has_value());
  EXPECT_EQ(handles->size(), 1u);
  // The tray's diagnostics request raises what is there.
  EXPECT_EQ(appwindow::Deliver(user, appwindow::CopyOpenDiag, "").value_or(false), true);
  EXPECT_EQ(appwindow::Deliver(user, appwindow::CopyOpenSettings, "").value_or(false), true);
  ASSERT_TRUE(Eventually([&] {
    return log().find("트레이가 설정 창을 열라고 했다 (진단 전용 → 앱 창)") != std::string::npos;
  })) << log();
  std::string query;
  ASSERT_TRUE(Eventually([&] {
    base::Result<Json> hs = driver->Session("GET", "/window/handles");
    if (!hs || hs->size() != 2) return false;
    for (const Json& h : *hs) {
      if (!driver->Session("POST", "/window", {{"handle", h}})) return false;
      query = script("return location.pathname + location.search");
      if (query.starts_with("/z.html")) return true;
    }
    return false;
  })) << query << "\n" << log();
  EXPECT_EQ(query, "/z.html?prod=c&settings=1");
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

// The file panels with this PC on the left and nas's real vantrel-files on the right.
TEST_F(Bridge, TheFilePanelsListCopyMoveRenameTrashAndFillAThumbnailGrid) {
  namespace fs = std::filesystem;
  const std::string here = dirs->root() + "/home";
  const std::string farCfg = dirs->root() + "/farcfg";
  const std::string far = dirs->root() + "/farhome";
  fs::create_directories(farCfg);
  fs::permissions(farCfg, fs::perms::owner_all);  // the file server keeps its socket only in a closed folder
  fs::create_directories(far + "/pics");
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  write(here + "/a.txt", "new a from here");
  write(here + "/b.txt", "b moves");
  write(here + "/c.txt", "c goes to the trash");
  write(far + "/a.txt", "old a");
  write(far + "/r.txt", "renamed");
  const std::string jpeg = testing::MakeJpeg(64, 48);
  for (int i = 0; i < 200; ++i) write(far + "/pics/p" + std::to_string(1000 + i) + ".jpg", jpeg);

  fakedaemon::Options o;
  o.ui = true;
  o.doors["d-nas/files"] = farCfg + "/files.sock";
  daemon = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
  ASSERT_TRUE(daemon->daemon) << daemon->err.Message();
  daemon->daemon->SetUIState(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  config::ScopedEnv state("XDG_STATE_HOME", (dirs->root() + "/farstate").c_str());
  filesrpc::testing::FilesServer server(farCfg, far);
  ASSERT_TRUE(start("?prod=f")) << log();

  auto names = [&](const std::string& side) {
    return script("return Array.from(document.querySelectorAll('.pane[data-side=\"" + side +
                  "\"] .frow, .pane[data-side=\"" + side + "\"] .tile')).sort((a, b) => parseFloat(a.style.top) - "
                  "parseFloat(b.style.top)).map(e => e.dataset.n).join('|')");
  };
  auto path = [&](const std::string& side) {
    return script("return document.querySelector('.pane[data-side=\"" + side + "\"] .ppath').value");
  };
  auto cur = [&](const std::string& side) {
    return script("const e = document.querySelector('.pane[data-side=\"" + side + "\"] .cur'); return e ? e.dataset.n : ''");
  };
  auto typeCmd = [&](const std::string& text) {
    script("const i = document.getElementById('cmdin'); i.focus(); i.value = arguments[0];"
           "i.dispatchEvent(new Event('input', {bubbles: true})); return true",
           Json::array({text}));
    return keys({"\uE007"});
  };
  auto asking = [&]() { return script("const t = document.querySelector('.ask .asktitle'); return t ? t.textContent : ''"); };
  auto slurp = [&](const std::string& p) { return ReadText(p); };
  const std::string shots = VANTREL_GUI_SHOTS;
  fs::create_directories(shots);

  // Both panels open this PC's home; the right one goes to nas by its name and the shared folder.
  ASSERT_TRUE(Eventually([&] { return names("L") == "..|a.txt|b.txt|c.txt"; })) << names("L") << "\n" << log();
  ASSERT_TRUE(click(".pane[data-side='R'] .rows"));
  ASSERT_TRUE(typeCmd("\\\\nas" + far));
  ASSERT_TRUE(Eventually([&] { return names("R") == "..|pics|a.txt|r.txt"; })) << names("R") << "\n" << log();
  std::string farShown = "\\\\nas" + far;
  for (char& c : farShown) {
    if (c == '/') c = '\\';
  }
  EXPECT_EQ(path("R"), farShown);

  // Keys move and mark on the left: Down to a.txt, Space marks it.
  ASSERT_TRUE(click(".pane[data-side='L'] .frow[data-n='..']"));
  ASSERT_TRUE(keys({"\uE015"}));
  EXPECT_EQ(cur("L"), "a.txt");
  ASSERT_TRUE(keys({" "}));
  EXPECT_EQ(script("return Array.from(document.querySelectorAll('.pane[data-side=\"L\"] .mark')).map(e => e.dataset.n).join('|')"), "a.txt");

  // F5 copies a.txt over nas's a.txt once the clash question is answered "덮어쓰기".
  ASSERT_TRUE(keys({"\uE035"}));
  ASSERT_TRUE(Eventually([&] { return asking() == "복사"; })) << log();
  ASSERT_TRUE(keys({"\uE007"}));
  ASSERT_TRUE(Eventually([&] { return asking() == "이미 있는 파일"; })) << log();
  if (base::Result<std::string> png = driver->Screenshot()) std::ofstream(shots + "/files-clash.png") << *png;
  ASSERT_TRUE(click(".ask button[data-b='0']"));
  EXPECT_TRUE(Eventually([&] { return slurp(far + "/a.txt") == "new a from here"; })) << log();
  EXPECT_TRUE(Eventually([&] {
    return script("return document.getElementById('toast').textContent") == "1 개를 복사했습니다";
  })) << log();

  // F6 moves b.txt to nas.
  ASSERT_TRUE(keys({"\uE00C"}));  // Escape clears the mark
  EXPECT_EQ(script("return document.querySelectorAll('.pane[data-side=\"L\"] .mark').length"), "0");
  ASSERT_TRUE(keys({"\uE015"}));
  EXPECT_EQ(cur("L"), "b.txt");
  ASSERT_TRUE(keys({"\uE036"}));
  ASSERT_TRUE(Eventually([&] { return asking() == "이동"; })) << log();
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(here + "/b.txt") && slurp(far + "/b.txt") == "b moves"; })) << log();
  EXPECT_TRUE(Eventually([&] { return names("L") == "..|a.txt|c.txt" && names("R") == "..|pics|a.txt|b.txt|r.txt"; }))
      << names("L") << " / " << names("R");

  // Delete c.txt to this PC's trash.
  ASSERT_TRUE(click(".pane[data-side='L'] .frow[data-n='c.txt']"));
  ASSERT_TRUE(keys({"\uE038"}));
  ASSERT_TRUE(Eventually([&] { return asking() == "삭제"; })) << log();
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(here + "/c.txt"); })) << log();
  EXPECT_TRUE(fs::exists(dirs->root() + "/data/Trash/files/c.txt"));
  EXPECT_TRUE(Eventually([&] { return names("L") == "..|a.txt"; })) << names("L");

  // Rename r.txt on nas: Shift+F6 selects the name before its extension, a letter, Enter.
  ASSERT_TRUE(click(".pane[data-side='R'] .frow[data-n='r.txt']"));
  ASSERT_TRUE(keys({"\uE008", "\uE036"}));
  ASSERT_TRUE(Eventually([&] { return script("return String(!!document.querySelector('input.frename'))") == "true"; }));
  ASSERT_TRUE(keys({"q"}));
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return fs::exists(far + "/q.txt") && !fs::exists(far + "/r.txt"); })) << log();
  EXPECT_TRUE(Eventually([&] { return cur("R") == "q.txt"; })) << cur("R");

  // A new folder on nas.
  ASSERT_TRUE(keys({"\uE037"}));
  ASSERT_TRUE(Eventually([&] { return asking() == "새 폴더"; })) << log();
  for (const char* k : {"n", "e", "w"}) ASSERT_TRUE(keys({k}));
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(far + "/new"); })) << log();
  EXPECT_TRUE(Eventually([&] { return cur("R") == "new"; })) << cur("R");
  if (base::Result<std::string> png = driver->Screenshot()) std::ofstream(shots + "/files-panels.png") << *png;

  // The grid of 200 JPEGs on nas fills, never more than two thumbnails asked at once.
  ASSERT_EQ(script("window.__tin = 0; window.__tpeak = 0; window.__tn = 0; const base = window.vantrel;"
                   "window.__lists = 0; window.vantrel = function (m, ...a) { const p = base(m, ...a);"
                   "  if (m === 'fs.list') window.__lists++; if (m !== 'fs.thumb') return p;"
                   "  window.__tn++; window.__tin++; window.__tpeak = Math.max(window.__tpeak, window.__tin);"
                   "  return p.finally(() => { window.__tin--; }); }; return 'ok'"),
            "ok");
  ASSERT_TRUE(typeCmd("\\\\nas" + far + "/pics"));
  bool listed = false;
  for (int i = 0; i < 3 && !listed; ++i) {  // 200 entries through the door, slow under TSan
    listed = Eventually([&] { return names("R").find("p1000.jpg") != std::string::npos; });
  }
  ASSERT_TRUE(listed) << names("R") << " / " << script("return document.getElementById('cmdin').value") << "\n" << log();
  ASSERT_TRUE(keys({"\uE009", "\uE008", "2"}));
  const std::string filled = "return [...window.__vlThumbs.cache.values()].filter(v => v.startsWith('data:')).length";
  bool all = false;
  for (int i = 0; i < 3 && !all; ++i) {  // a loaded machine under the sanitizers may need a minute
    all = Eventually([&] {
      // Half a body down, and two frames for the page to hear it (scroll events come a frame at
      // a time, so faster steps would skip rows it is never shown).
      (void)driver->ExecAsync(
          "const done = arguments[arguments.length - 1];"
          "const b = document.querySelector('.pane[data-side=\"R\"] .rows'); b.scrollTop += b.clientHeight / 2;"
          "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));");
      return script(filled) == "200";
    });
  }
  ASSERT_TRUE(all) << script(filled) << "\n" << log();
  EXPECT_EQ(script("return window.__tpeak"), "2");
  EXPECT_EQ(script("return window.__tn"), "200");
  EXPECT_EQ(script("return String(document.querySelectorAll('.pane[data-side=\"R\"] .tile').length < 200)"), "true");
  if (base::Result<std::string> png = driver->Screenshot()) std::ofstream(shots + "/files-grid.png") << *png;

  // nas drops: its panel shows the lost overlay and does nothing else; Enter asks for the tunnel,
  // and once nas is up again the panel reads the same folder again.
  Json home = Json::parse(ReadText(std::string(VANTREL_GUI_TESTS) + "/page/states/home.json"));
  Json down = home;
  for (Json& dv : down["devices"]) {
    if (dv["name"] == "nas") dv["status"] = "idle";
  }
  daemon->daemon->SetUIState(down.dump());
  const std::string lost = "const l = document.querySelector('.pane[data-side=\"R\"] .lost');"
                           "return l.hidden ? '' : l.textContent";
  ASSERT_TRUE(Eventually([&] { return script(lost) == "Connection LostPress Enter to Reconnect..."; }))
      << script(lost) << "\n" << log();
  if (base::Result<std::string> png = driver->Screenshot()) std::ofstream(shots + "/files-lost.png") << *png;
  ASSERT_TRUE(keys({"\uE038"}));
  EXPECT_EQ(asking(), "");
  const std::string lists = script("return String(window.__lists)");
  ASSERT_TRUE(keys({"\uE007"}));
  EXPECT_TRUE(Eventually([&] {
    for (const fakedaemon::Call& c : daemon->daemon->Calls()) {
      if (c.route.find("tunnel") != std::string::npos && c.body.find("nas") != std::string::npos) return true;
    }
    return false;
  })) << log();
  daemon->daemon->SetUIState(home.dump());
  EXPECT_TRUE(Eventually([&] { return script(lost).empty(); })) << script(lost) << "\n" << log();
  EXPECT_TRUE(Eventually([&] { return script("return String(window.__lists)") != lists; })) << log();
  EXPECT_TRUE(Eventually([&] { return names("R").find(".jpg") != std::string::npos; })) << names("R");
  EXPECT_EQ(path("R"), farShown + "\\pics");
  EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
}

// The clipboard of files shared with other programs, and pictures pasted into a real session.
TEST_F(Bridge, TheClipboardCarriesFilesAndPicturesIntoASession) {
  if (!cliptext::cliptext_testing::HaveXclip()) {
    GTEST_SKIP() << "xclip is not installed (scripts/setup installs it)";
  }
  startDaemon(true);
  ASSERT_TRUE(start()) << log();
  const std::string display = desktop->server.display();
  auto xread = [&](const std::string& target) {
    base::proc::Options o;
    o.argv = {"xclip", "-display", display, "-selection", "clipboard", "-t", target, "-o"};
    o.timeout = std::chrono::seconds(10);
    base::proc::Outcome out = base::proc::Run(base::Background(), o);
    return out.Ok() ? out.stdout_data : "xclip failed: " + out.stderr_data;
  };
  // Another program's put, once it holds the clipboard.
  auto copy = [&](const std::string& bytes, const std::string& target) {
    auto holder = cliptext::cliptext_testing::Copy(display, bytes, target);
    EXPECT_TRUE(holder.has_value());
    EXPECT_TRUE(Eventually([&] { return xread(target) == bytes; })) << target;
    return holder;
  };
  const std::string home = dirs->root() + "/home";
  std::ofstream(home + "/a b.txt") << "a";
  std::ofstream(home + "/c.txt") << "c";
  const std::string a = home + "/a b.txt", c = home + "/c.txt";
  const std::string ua = "file://" + home + "/a%20b.txt", uc = "file://" + home + "/c.txt";

  // A copy: other programs read the list and its drop effect; the page reads it back with the
  // number of the put.
  const std::string put = call("fs.clipPut", Json::array({Json::array({a, "", c})}));
  ASSERT_EQ(put.rfind("{\"seq\":", 0), 0u) << put << log();
  const uint64_t seq1 = Json::parse(put)["seq"];
  EXPECT_EQ(xread("text/uri-list"), ua + "\r\n" + uc + "\r\n");
  EXPECT_EQ(xread("x-special/gnome-copied-files"), "copy\n" + ua + "\n" + uc);
  EXPECT_EQ(Json::parse(call("fs.clipGet")), Json({{"paths", {a, c}}, {"move", false}, {"seq", seq1}}));
  // A cut reads back as a move, under a higher number.
  const std::string cut = call("fs.clipPut", Json::array({Json::array({c}), true}));
  ASSERT_EQ(cut.rfind("{\"seq\":", 0), 0u) << cut;
  const uint64_t seq2 = Json::parse(cut)["seq"];
  EXPECT_GT(seq2, seq1);
  EXPECT_EQ(xread("x-special/gnome-copied-files"), "cut\n" + uc);
  EXPECT_EQ(Json::parse(call("fs.clipGet")), Json({{"paths", {c}}, {"move", true}, {"seq", seq2}}));
  EXPECT_EQ(call("fs.clipPut", Json::array({Json::array({"", ""})})), "ERR gui: 끌 것이 없다");
  EXPECT_NE(log().find("clip: 올리기 1개 move=true seq=" + std::to_string(seq2) + " err=<nil>"),
            std::string::npos)
      << log();

  // Another program's list: a new number, so the page's paste takes it; pasted into a pane's
  // folder it is a transfer.
  std::filesystem::create_directories(home + "/pane");
  std::ofstream(home + "/from xclip.txt") << "theirs";
  auto theirs = copy("file://" + home + "/from%20xclip.txt\r\n", "text/uri-list");
  Json got;
  ASSERT_TRUE(Eventually([&] {
    got = Json::parse(call("fs.clipGet"));
    return got["paths"] == Json::array({home + "/from xclip.txt"});
  })) << got.dump() << log();
  EXPECT_EQ(got["move"], false);
  EXPECT_NE(got["seq"], seq2);
  EXPECT_EQ(call("fs.transfer", Json::array({"local", got["paths"], "local", home + "/pane",
                                             false, nullptr, 1})),
            R"({"n":1,"move":false})");
  EXPECT_EQ(ReadText(home + "/pane/from xclip.txt"), "theirs");
  // Text alone is no file list.
  auto text = copy("plain words", "UTF8_STRING");
  ASSERT_TRUE(Eventually([&] {
    got = Json::parse(call("fs.clipGet"));
    return got["paths"] == Json::array();
  })) << got.dump();
  EXPECT_EQ(got["move"], false);

  // A session on this machine, wide enough that a pasted path stays on one line.
  auto server = startSessionServer();
  ASSERT_TRUE(server) << server.error().Message();
  // The server goes with the test on every path, a failed assertion's too.
  struct Stop {
    base::proc::Detached& p;
    ~Stop() {
      kill(p.Pid(), SIGKILL);
      (void)p.Wait();
    }
  } stop{*server};
  ASSERT_TRUE(Eventually([&] { return linkUp(); })) << log();
  const std::string opened = call("sess.open", Json::array({"local", {{"cols", 220}, {"rows", 30}}}));
  ASSERT_EQ(opened.rfind("{", 0), 0u) << opened;
  const std::string sid = Json::parse(opened).at("id");
  ASSERT_EQ(call("sess.watch", Json::array({"local", Json::array({{{"sid", sid}, {"cols", 220},
                                                                     {"rows", 30}}})}))
                .rfind("[", 0),
            0u);
  const std::string pasteDir = dirs->root() + "/run/vantrel-paste";

  // Text on the clipboard is pasted as text, and no file is written.
  auto words = copy("echo PASTED-$((6*7))", "UTF8_STRING");
  EXPECT_EQ(call("sess.pasteClip", Json::array({"local", sid})), "null");
  EXPECT_EQ(call("sess.key", Json::array({"local", sid, "\r"})), "null");
  EXPECT_TRUE(Eventually([&] { return shown("PASTED-42"); })) << log();
  EXPECT_FALSE(std::filesystem::exists(pasteDir));

  // A picture put by another program as image/png is saved as it came and its path typed in.
  screenctl::Image img;
  img.w = 3, img.h = 2;
  img.pix = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255};
  const std::string png = *screenctl::EncodePNG(img);
  auto picture = copy(png, "image/png");
  auto pastePicture = [&](const std::string& method, Json params) -> std::string {
    EXPECT_EQ(call("sess.key", Json::array({"local", sid, "printf 'SEEN:%s:END\\n' "})), "null");
    const std::string answer = call(method, std::move(params));
    EXPECT_EQ(call("sess.key", Json::array({"local", sid, "\r"})), "null");
    if (answer.rfind("{\"path\":", 0) != 0) {
      ADD_FAILURE() << method << ": " << answer << log();
      return "";
    }
    const std::string path = Json::parse(answer)["path"];
    EXPECT_TRUE(Eventually([&] { return shown("SEEN:" + path + ":END"); })) << path << log();
    return path;
  };
  const std::string first = pastePicture("sess.pasteClip", Json::array({"local", sid}));
  EXPECT_EQ(first.rfind(pasteDir + "/paste-", 0), 0u) << first;
  EXPECT_EQ(ReadText(first), png);

  // A bitmap (image/bmp) becomes a PNG of its pixels; the folder keeps only the newest file, and
  // a folder inside it stays.
  std::filesystem::create_directory(pasteDir + "/kept");
  std::string bmp = "BM" + std::string(12, '\0');
  const char header[40] = {40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24};
  bmp += std::string(header, 40) + std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);
  auto bitmap = copy(bmp, "image/bmp");
  const std::string second = pastePicture("sess.pasteClip", Json::array({"local", sid}));
  screenctl::Image back = screenctl::screenctl_testing::DecodePNG(ReadText(second));
  ASSERT_EQ(back.w, 2);
  ASSERT_EQ(back.h, 1);
  EXPECT_EQ(std::vector<uint8_t>(back.pix.begin(), back.pix.begin() + 8),
            (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pasteDir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", std::filesystem::path(second).filename()}));

  // The page's own picture, as base64.
  const std::string third = pastePicture(
      "sess.pasteImage", Json::array({"local", sid, base::text::Base64Encode(png)}));
  EXPECT_EQ(ReadText(third), png);
  EXPECT_FALSE(std::filesystem::exists(second));
  struct stat st {};
  ASSERT_EQ(stat(pasteDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Nothing that can be pasted.
  auto other = copy("x", "application/x-vantrel-test");
  EXPECT_TRUE(Eventually([&] {
    return call("sess.pasteClip", Json::array({"local", sid})) == "ERR 클립보드에 붙일 것이 없습니다";
  })) << log();
}

// Files dragged out of the window onto another program's window, and from another program's
// window into the page.
TEST_F(Bridge, FilesDragOutOfTheWindowAndDropIntoIt) {
  if (!base::proc::LookPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
  startDaemon(true);
  ASSERT_TRUE(start()) << log();
  const std::string display = desktop->server.display();
  using screenctl::screenctl_testing::Program;
  using screenctl::screenctl_testing::RunX;
  const std::string home = dirs->root() + "/home";
  std::ofstream(home + "/a b.txt") << "a";
  std::ofstream(home + "/c.txt") << "c";
  const std::string a = home + "/a b.txt", c = home + "/c.txt";
  const std::string ua = "file://" + home + "/a%20b.txt", uc = "file://" + home + "/c.txt";

  EXPECT_EQ(call("fs.drag"), "ERR gui: 끌 것이 없다");
  EXPECT_EQ(call("fs.drag", Json::array({Json::array({"", ""})})), "ERR gui: 끌 것이 없다");
  EXPECT_EQ(call("fs.drag", Json::array({"x"})),
            "ERR fs.drag: 경로 목록을 못 읽었다: json: cannot unmarshal string into Go value of type []string");

  const uint64_t hwnd = std::stoull(Json::parse(call("app.info"))["hwnd"].get<std::string>(), nullptr, 16);
  const auto [wx, wy] = rootOrigin(display, hwnd);
  // Where the peer's window is now (the window manager may have placed it anew).
  auto origin = [&](Program& p) -> std::pair<int, int> {
    std::vector<std::string> lines = p.Lines(1);
    if (lines.empty()) return {-1, -1};
    std::istringstream in(lines[0]);
    std::string word;
    uint64_t xid = 0;
    in >> word >> xid;
    std::pair<int, int> at = rootOrigin(display, xid);
    (void)Eventually([&] {
      std::pair<int, int> now = rootOrigin(display, xid);
      const bool still = now == at;
      at = now;
      return still;
    });
    return at;
  };
  auto xy = [](int x, int y) { return std::vector<std::string>{std::to_string(x), std::to_string(y)}; };
  auto move = [&](int x, int y) {
    std::vector<std::string> argv = {"xdotool", "mousemove"};
    for (const std::string& v : xy(x, y)) argv.push_back(v);
    RunX(display, argv);
  };

  // In: the page takes the drop and asks for the paths, as its panes do (ahead of the panes, which
  // refuse a drop anywhere but on a folder).
  ASSERT_EQ(script("window.__dropped = null;"
                   "document.addEventListener('dragover', e => { e.preventDefault(); e.stopPropagation(); }, true);"
                   "document.addEventListener('drop', e => { e.preventDefault(); e.stopPropagation();"
                   "  window.vantrelDropPaths(e.dataTransfer.files).then("
                   "    p => window.__dropped = JSON.stringify(p), e => window.__dropped = 'ERR ' + e.message); },"
                   "  true);"
                   "return true"),
            "true");
  Program source(display, {VANTREL_DRAGPEER, "source", a, c});
  const auto [sx, sy] = origin(source);
  ASSERT_GE(sx, 0) << "the drag source never showed";
  // Under ThreadSanitizer the web view, slowed down, leaves the drop's handshake with a drag
  // from another program hanging now and then; the drop is checked in the other builds.
  if (!kThreadSanitizer) {
    move(sx + 60, sy + 60);
    RunX(display, {"xdotool", "mousedown", "1"});
    int step = 0;
    EXPECT_TRUE(Eventually([&] {
      move(sx + 70 + 4 * (step++ % 30), sy + 60);
      return source.Lines().size() > 1;
    })) << "the source never began its drag";
    // Over the page for a while (the page is not asked meanwhile: its view is busy with the
    // drag), then let go.
    for (int i = 0; i < 60; ++i) move(wx + 400 + i % 20, wy + 300 + i / 20);
    RunX(display, {"xdotool", "mouseup", "1"});
    EXPECT_TRUE(Eventually([&] { return source.Lines().size() > 2; })) << "the drag never ended";
    std::string got;
    EXPECT_TRUE(Eventually([&] { return (got = script("return String(window.__dropped)")) != "null"; })) << log();
    EXPECT_EQ(got, Json::array({a, c}).dump()) << log();
    EXPECT_NE(log().find("drop: 경로 2개"), std::string::npos) << log();
  }
  // Out: the button pressed in the page, the drag started, then moved over the target and let go.
  {
    Program target(display, {VANTREL_DRAGPEER, "target"});
    const auto [tx, ty] = origin(target);
    ASSERT_GE(tx, 0) << "the drop target never showed";
    auto dragTo = [&](Json params, size_t seen) {
      move(wx + 300, wy + 300);
      RunX(display, {"xdotool", "mousedown", "1"});
      auto answer = std::async(std::launch::async, [&, params] { return call("fs.drag", params); });
      int step = 0;
      const bool felt = Eventually([&] {
        move(tx + 120 + (step++ % 20), ty + 100);
        return target.Lines().size() > seen;
      });
      RunX(display, {"xdotool", "mouseup", "1"});
      EXPECT_TRUE(felt) << "the target never felt the drag\n" << log();
      return answer.get();
    };
    // A target that would move takes a copy when only a copy is allowed.
    EXPECT_EQ(dragTo(Json::array({Json::array({a, c})}), 1), "\"copied\"") << log();
    std::vector<std::string> lines = target.Lines(3);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "drop copy " + ua + "|" + uc + "|");
    EXPECT_NE(log().find("drag: 결과=copied"), std::string::npos) << log();
    EXPECT_EQ(dragTo(Json::array({Json::array({c}), true}), 3), "\"moved\"") << log();
    lines = target.Lines(4);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "drop move " + uc + "|");
  }
  // Let go over nothing that takes files: refused; Escape: cancelled.
  auto started = [&] {
    size_t n = 0;
    const std::string l = log();
    for (size_t at = l.find("drag: 끌기 시작"); at != std::string::npos; at = l.find("drag: 끌기 시작", at + 1)) ++n;
    return n;
  };
  auto dragNowhere = [&](const std::vector<std::string>& end) {
    move(wx + 300, wy + 300);
    RunX(display, {"xdotool", "mousedown", "1"});
    const size_t before = started();
    auto answer = std::async(std::launch::async, [&] { return call("fs.drag", Json::array({Json::array({a})})); });
    EXPECT_TRUE(Eventually([&] { return started() > before; })) << log();
    move(5, 1070);
    move(8, 1072);
    RunX(display, end);
    if (end[1] == "key") RunX(display, {"xdotool", "mouseup", "1"});
    return answer.get();
  };
  EXPECT_EQ(dragNowhere({"xdotool", "mouseup", "1"}), "\"refused\"") << log();
  EXPECT_EQ(dragNowhere({"xdotool", "key", "Escape"}), "\"cancelled\"") << log();

}

}  // namespace
}  // namespace vantrel::gui

namespace vantrel::gui {
namespace {

// The pointer on the display, as xdotool reads it.
std::pair<int, int> pointerAt(const std::string& display) {
  const std::string at =
      screenctl::screenctl_testing::RunX(display, {"xdotool", "getmouselocation"});
  int x = -1, y = -1;
  if (std::sscanf(at.c_str(), "x:%d y:%d", &x, &y) != 2) return {-1, -1};
  return {x, y};
}

TEST_F(Bridge, TheRemoteDesktopGrabKeepsThePointerInsideThePicture) {
  if (!base::proc::LookPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  startDaemon(true);
  ASSERT_TRUE(start()) << log();
  const std::string display = desktop->server.display();
  const auto [wx, wy] = rootOrigin(
      display, std::stoull(Json::parse(call("app.info"))["hwnd"].get<std::string>(), nullptr, 16));
  const int cw = std::stoi(script("return String(document.documentElement.clientWidth)"));
  const Json rect = {{"x", 100}, {"y", 80}, {"w", 200}, {"h", 120}, {"cw", cw}};
  // Not a rectangle the page could send: refused, nothing grabbed.
  EXPECT_EQ(call("rd.grab", Json::array({"nodeFAR", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}, {"cw", 0}}})),
            "ERR rd.grab: 자리가 안 왔다(win=1 cw=0 10x10)");
  EXPECT_EQ(call("rd.grab", Json::array({"nodeFAR", rect})), "null") << log();
  // Warped outside, the pointer stays on the rectangle's edge.
  screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", "2", "2"});
  auto [x, y] = pointerAt(display);
  EXPECT_GE(x, wx + 100) << log();
  EXPECT_LT(x, wx + 300);
  EXPECT_GE(y, wy + 80);
  EXPECT_LT(y, wy + 200);
  screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", "1900", "1000"});
  std::tie(x, y) = pointerAt(display);
  EXPECT_LT(x, wx + 300);
  EXPECT_LT(y, wy + 200);
  // Released, the pointer goes anywhere again.
  EXPECT_EQ(call("rd.grab", Json::array({"nodeFAR", nullptr})), "null");
  screenctl::screenctl_testing::RunX(display, {"xdotool", "mousemove", "2", "2"});
  EXPECT_EQ(pointerAt(display), (std::pair{2, 2}));
  EXPECT_NE(log().find("rd: 마우스를 가뒀다 — CSS 200x120 @ 100,80"), std::string::npos) << log();
  EXPECT_NE(log().find("rd: 마우스를 풀었다"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::gui
