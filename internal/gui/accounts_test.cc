// Accounts, organisations and pins against the fake daemon: the result words the page gets,
// the organisation refusals that resolve as objects, the console token and its hand-over
// script, sign-in addresses that are never opened, and pins.json written whole or not at all.
#include "internal/gui/accounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/gui/daemon_testing.h"
#include "internal/gui/daemonlink.h"

namespace vantrel::gui {
namespace {

using fakedaemon::Call;

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mergeAreas(t, {accountMethods(), orgMethods()}));
    setOpener([this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
      return url.find("fails") != std::string::npos ? base::NewError("no browser") : base::Error();
    });
  }
  void TearDown() override { setOpener([](const std::string&) { return base::Error(); }); }
  std::string call(const std::string& method, const std::string& params = "[]") {
    return dispatch("{\"id\":2,\"method\":\"" + method + "\",\"params\":" + params + "}", win, t);
  }
  void script(const std::string& json) { ASSERT_FALSE(home.daemon().SetScript(json)); }
  std::vector<std::string> takeOpened() {
    std::lock_guard lk(mu);
    return std::exchange(opened, {});
  }

  testing::FakeHome home{testing::withUI()};
  methodTables t;
  rpcWin win;
  std::mutex mu;
  std::vector<std::string> opened;
};

TEST_F(Accounts, LoginsAnswerWithTheDaemonsWords) {
  script(R"J({"routes": {"POST /v1/login": {"answer": {"result": "bad_credentials", "detail": "nope"}}}})J");
  EXPECT_EQ(call("daemon.login", R"(["a@b.c", "pw", ""])"),
            "window.__vlResolve(2, {\"result\":\"bad_credentials\",\"detail\":\"nope\"})");
  EXPECT_EQ(home.daemon().Calls().back(),
            (Call{"POST", "/v1/login", R"({"email":"a@b.c","name":"","password":"pw"})"}));
  EXPECT_EQ(call("daemon.login", R"(["a@b.c", "pw"])"),
            rpcReject(2, base::NewError("daemon.login: 인자 3 개가 필요한데 2 개가 왔다")));
  script(R"J({"routes": {"POST /v1/login": {"answer": [1]}}})J");
  EXPECT_TRUE(call("daemon.login", R"(["a@b.c", "pw", "pc"])")
                  .starts_with("window.__vlReject(2, \"로그인 답을 못 읽었다: "));

  script(R"J({"routes": {"POST /v1/login/google": {"answer": {"result": "ok", "url": "https://accounts.example/o?x=1"}}}})J");
  EXPECT_EQ(call("daemon.loginGoogle", R"(["pc"])"), "window.__vlResolve(2, {\"result\":\"ok\"})");
  EXPECT_EQ(takeOpened(), (std::vector<std::string>{"https://accounts.example/o?x=1"}));
  EXPECT_EQ(home.daemon().Calls().back(), (Call{"POST", "/v1/login/google", R"({"name":"pc"})"}));
  script(R"J({"routes": {"POST /v1/login/google": {"answer": {"result": "ok", "url": "file:///etc/passwd"}}}})J");
  EXPECT_EQ(call("daemon.loginGoogle", R"(["pc"])"),
            "window.__vlResolve(2, {\"result\":\"unavailable\",\"detail\":\"데몬이 http·https 가 아닌 "
            "주소를 줬다: file:///etc/passwd\"})");
  script(R"J({"routes": {"POST /v1/login/google": {"answer": {"result": "ok", "url": "https://fails.example/"}}}})J");
  EXPECT_EQ(call("daemon.loginGoogle", R"(["pc"])"),
            "window.__vlResolve(2, {\"result\":\"unavailable\",\"detail\":\"브라우저를 못 열었다: no "
            "browser\"})");
  script(R"J({"routes": {"POST /v1/login/google": {"answer": {"result": "google_off", "detail": "off"}}}})J");
  EXPECT_EQ(call("daemon.loginGoogle", R"(["pc"])"),
            "window.__vlResolve(2, {\"result\":\"google_off\",\"detail\":\"off\"})");
  EXPECT_EQ(takeOpened(), (std::vector<std::string>{"https://fails.example/"}));
}

TEST_F(Accounts, AccountRefusalsBecomeResultWords) {
  struct Case {
    int status;
    std::string word;
  };
  for (const Case& c : std::vector<Case>{{401, "bad_credentials"}, {409, "name_taken"},
                                         {422, "current"}, {500, "unavailable"}}) {
    SCOPED_TRACE(c.word);
    script(base::Sprintf(R"J({"routes": {"POST /accounts": {"status": %d, "text": "said so"}}})J",
                         c.status));
    EXPECT_EQ(call("daemon.addAccount", R"(["a@b.c", "pw"])"),
              "window.__vlResolve(2, {\"result\":\"" + c.word + "\",\"detail\":\"said so\"})");
  }
  script("{}");
  EXPECT_EQ(call("daemon.addAccount", R"(["a@b.c", "pw"])"), "window.__vlResolve(2, {\"result\":\"ok\"})");
  EXPECT_EQ(home.daemon().Calls().back(),
            (Call{"POST", "/accounts", R"({"email":"a@b.c","password":"pw"})"}));
  EXPECT_EQ(call("daemon.useAccount", R"(["a@b.c"])"), "window.__vlResolve(2, null)");
  EXPECT_EQ(home.daemon().Calls().back(), (Call{"POST", "/accounts/use", R"({"email":"a@b.c"})"}));
  EXPECT_EQ(call("daemon.forgetAccount", R"(["a@b.c"])"), "window.__vlResolve(2, null)");
  EXPECT_EQ(home.daemon().Calls().back(), (Call{"DELETE", "/accounts", R"({"email":"a@b.c"})"}));
  script(R"J({"routes": {"DELETE /accounts": {"status": 410, "text": "no such account"}}})J");
  EXPECT_EQ(call("daemon.forgetAccount", R"(["x@b.c"])"),
            rpcReject(2, base::NewError("no such account")));

  script(R"J({"routes": {"POST /login/google": {"status": 501, "text": "google is off here"}}})J");
  EXPECT_EQ(call("daemon.addAccountGoogle"),
            "window.__vlResolve(2, {\"result\":\"google_off\",\"detail\":\"google is off here\"})");
  script(R"J({"routes": {"POST /login/google": {"answer": {"url": "https://g.example/a", "flow": 77}}}})J");
  EXPECT_EQ(call("daemon.addAccountGoogle"), "window.__vlResolve(2, {\"result\":\"ok\",\"flow\":77})");
  script(R"J({"routes": {"POST /login/google": {"answer": {"email": "a@b.c", "flow": 78}}}})J");
  EXPECT_EQ(call("daemon.addAccountGoogle"),
            "window.__vlResolve(2, {\"result\":\"ok\",\"email\":\"a@b.c\"})");
  script(R"J({"routes": {"POST /login/google": {"answer": {"url": "http:///nohost"}}}})J");
  EXPECT_EQ(call("daemon.addAccountGoogle"),
            "window.__vlResolve(2, {\"result\":\"unavailable\",\"detail\":\"데몬이 http·https 가 아닌 "
            "주소를 줬다: http:///nohost\"})");
  EXPECT_EQ(takeOpened(), (std::vector<std::string>{"https://g.example/a"}));
}

TEST_F(Accounts, OrganisationRefusalsResolveAsObjects) {
  script(R"J({"routes": {"POST /orgs/use": {"org": {"status": 403, "error": "not a member"}}}})J");
  EXPECT_EQ(call("daemon.useOrg", R"(["acme"])"),
            "window.__vlResolve(2, {\"refusal\":{\"status\":403,\"error\":\"not a member\"}})");
  script("{}");
  EXPECT_EQ(call("daemon.useOrg", R"(["acme"])"), "window.__vlResolve(2, {})");
  EXPECT_EQ(home.daemon().Calls().back(), (Call{"POST", "/orgs/use", R"({"account_id":"acme"})"}));
  EXPECT_EQ(call("daemon.setMyTag", R"(["ops"])"), "window.__vlResolve(2, {})");
  EXPECT_EQ(home.daemon().Calls().back(), (Call{"PATCH", "/orgs/me", R"({"tag":"ops"})"}));
  EXPECT_EQ(call("daemon.changePassword", R"(["old", "new", "yes"])"), "window.__vlResolve(2, {})");
  EXPECT_EQ(home.daemon().Calls().back(),
            (Call{"POST", "/orgs/me/password",
                  R"({"current_password":"old","password":"new","end_sessions":false})"}));
  EXPECT_EQ(call("daemon.changePassword", R"(["old", "new", true])"), "window.__vlResolve(2, {})");
  EXPECT_EQ(home.daemon().Calls().back().body,
            R"({"current_password":"old","password":"new","end_sessions":true})");
  script(R"J({"routes": {"PATCH /orgs/me": {"status": 500, "text": "control server down"}}})J");
  EXPECT_EQ(call("daemon.setMyTag", R"(["ops"])"), rpcReject(2, base::NewError("control server down")));
}

TEST_F(Accounts, TheConsoleOpensFollowsAndSeedsItsPage) {
  EXPECT_EQ(call("console.open"), rpcReject(2, ErrNoWindow));
  EXPECT_EQ(call("console.follow", R"(["acme"])"), "window.__vlResolve(2, null)");
  std::vector<std::optional<client::ConsoleToken>> handed;
  bool up = false;
  win.ConsoleUp = [&] { return up; };
  win.OpenConsole = [&](const std::optional<client::ConsoleToken>& tok) { handed.push_back(tok); };
  script(R"J({"routes": {"POST /orgs/console": {"answer": {"url": "https://console.example/c", "token": "tok-1", "account_id": "acme", "email": "a@b.c"}}}})J");
  EXPECT_EQ(call("console.open"), "window.__vlResolve(2, {})");
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_TRUE(handed[0].has_value());
  EXPECT_EQ(handed[0]->token, "tok-1");
  // Up: brought to the front without a token; following the same account fetches nothing.
  up = true;
  EXPECT_EQ(call("console.open"), "window.__vlResolve(2, {})");
  EXPECT_EQ(call("console.follow", R"(["acme"])"), "window.__vlResolve(2, null)");
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[1].has_value());
  script(R"J({"routes": {"POST /orgs/console": {"answer": {"url": "https://console.example/c", "token": "tok-2", "account_id": "beta"}}}})J");
  EXPECT_EQ(call("console.follow", R"(["beta"])"), "window.__vlResolve(2, {})");
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[2]->token, "tok-2");
  int consoles = 0;
  for (const Call& c : home.daemon().Calls()) consoles += c.route == "/orgs/console";
  EXPECT_EQ(consoles, 2);
  script(R"J({"routes": {"POST /orgs/console": {"org": {"status": 403, "error": "not an admin"}}}})J");
  EXPECT_EQ(call("console.follow", R"(["gamma"])"),
            "window.__vlResolve(2, {\"refusal\":{\"status\":403,\"error\":\"not an admin\"}})");

  client::ConsoleToken tok{"https://console.example:8443/c/x?y=1", "t\"</script>", "acme", "a@b.c", ""};
  auto seed = ConsoleSeed(tok);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(*seed,
            "(function(){try{if(location.origin!==\"https://console.example:8443\")return;"
            "if(sessionStorage.getItem(\"vl.console.handed\"))return;"
            "sessionStorage.setItem(\"vl.console\",\"{\\\"account\\\":\\\"acme\\\",\\\"email\\\":"
            "\\\"a@b.c\\\",\\\"seats\\\":[],\\\"token\\\":\\\"t\\\\\\\"\\\\u003c/script\\\\u003e\\\"}\");"
            "sessionStorage.setItem(\"vl.console.handed\",\"1\");}catch(e){}})();");
  tok.url = "javascript:alert(1)";
  EXPECT_EQ(ConsoleSeed(tok).error().Message(), "콘솔 주소가 이상하다: \"javascript:alert(1)\"");
}

TEST_F(Accounts, PinsAreAnObjectOfAtMostOneMiBWrittenWhole) {
  EXPECT_EQ(call("pins.get"), "window.__vlResolve(2, {})");
  EXPECT_EQ(call("pins.set"), rpcReject(2, base::NewError("pins.set: 목록이 없다")));
  for (const std::string& bad : std::vector<std::string>{"[]", "\"x\"", "null", "3"}) {
    EXPECT_EQ(call("pins.set", "[" + bad + "]"),
              rpcReject(2, base::NewError("바로가기 목록이 객체가 아니다")))
        << bad;
  }
  EXPECT_EQ(call("pins.set", "[{}]"), "window.__vlResolve(2, null)");
  const std::string path = home.UserDir() + "/pins.json";
  EXPECT_EQ(*base::ReadFile(path), "{}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("pins.set", R"([{"local": {"add": [{"name": "w", "path": "/w"}], "hide": []}}])"),
            "window.__vlResolve(2, null)");
  EXPECT_EQ(call("pins.get"),
            "window.__vlResolve(2, {\"local\":{\"add\":[{\"name\":\"w\",\"path\":\"/w\"}],\"hide\":[]}})");

  const std::string big = "{\"k\":\"" + std::string(2 << 20, 'x') + "\"}";
  EXPECT_EQ(savePins(big).Message(), base::Sprintf("바로가기 목록이 너무 큽니다 (%d 바이트)", big.size()));
  EXPECT_EQ(savePins(std::string(kMaxPins - 8, ' ') + "{\"a\":1}"), base::Error());
  // A damaged file reads as none.
  ASSERT_FALSE(atomicfile::Write(path, std::string_view("{\"a\":"), 0600));
  EXPECT_EQ(loadPins(), "{}");
}

// A writer killed at any moment leaves the old pins or the new ones, never a part.
TEST_F(Accounts, PinsSurviveACrashMidWrite) {
  const std::string a = "{\"a\":\"" + std::string(900 << 10, 'a') + "\"}";
  const std::string b = "{\"b\":\"" + std::string(900 << 10, 'b') + "\"}";
  ASSERT_FALSE(savePins(a));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)savePins(i % 2 ? a : b);
    }
    usleep(static_cast<useconds_t>(3000 + round * 1700));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string now = loadPins();
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace vantrel::gui
