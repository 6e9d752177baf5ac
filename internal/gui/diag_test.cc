// The single windows' surroundings without a display: the query of a main window opened from a
// diagnostics-only start's host, the hand-over slots, and the log export against the fake daemon
// where the app window looks for the real one (files, modes, the records file removed when the
// daemon records nothing, a daemon that is not running, a folder that cannot be shown).
#include "internal/gui/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/gui/daemon_testing.h"
#include "internal/gui/daemonlink.h"

namespace vantrel::gui {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Diag, HostQueryDropsDiagAndSetsTheRequestsKeys) {
  struct Case {
    std::string base, request, want;
  };
  const std::vector<Case> cases = {
      {"?diag=1&prod=c", "", "?prod=c"},
      {"?diag=1", "", ""},
      {"?diag=1&prod=c", "?settings=1", "?prod=c&settings=1"},
      {"prod=c&x=1&x=2", "?x=3", "?prod=c&x=3"},
      {"?prod=c", "?mode=files&dev=a%20b", "?dev=a+b&mode=files&prod=c"},
      {"?prod=%zz", "?login=1", "?login=1"},       // a base that does not parse counts as empty
      {"?prod=c", "?org=%zz", "?prod=c"},          // a request that does not parse adds nothing
      {"?prod=c", "?diag=1", "?diag=1&prod=c"},    // only the base loses its diag
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostQuery(c.base, c.request), c.want) << c.base << " + " << c.request;
}

TEST(Diag, TheLaterPeerWinsAndTheConsoleSlotEmptiesWhenRead) {
  requestDiag(0, "a");
  requestDiag(0, "b");
  EXPECT_EQ(takeDiagPending(), "b");
  EXPECT_EQ(takeDiagPending(), "b");  // kept: the next request overwrites it
  requestDiag(0, "");
  EXPECT_EQ(takeDiagPending(), "");
  client::ConsoleToken t;
  t.url = "https://console.example/";
  requestConsole(0, t);
  std::optional<client::ConsoleToken> got = takeConsolePending();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->url, t.url);
  EXPECT_FALSE(takeConsolePending().has_value());
  requestConsole(0, std::nullopt);
  EXPECT_FALSE(takeConsolePending().has_value());
}

TEST(Diag, DiagOpenChecksItsPeer) {
  methodTables t;
  ASSERT_FALSE(mergeAreas(t, {diagMethods()}));
  std::vector<std::string> asked;
  rpcWin win;
  EXPECT_EQ(dispatch(R"({"id":1,"method":"diag.open","params":["p"]})", win, t),
            "window.__vlReject(1, \"gui: 이 플랫폼에는 아직 창 층이 없다\")");
  win.OpenDiag = [&](const std::string& p) { asked.push_back(p); };
  EXPECT_EQ(dispatch(R"({"id":2,"method":"diag.open","params":[7]})", win, t),
            "window.__vlReject(2, \"diag.open: 피어가 문자열이 아니다: json: cannot unmarshal number "
            "into Go value of type string\")");
  EXPECT_EQ(dispatch(R"({"id":3,"method":"diag.open","params":["p 1"]})", win, t),
            "window.__vlResolve(3, null)");
  EXPECT_EQ(dispatch(R"({"id":4,"method":"diag.open","params":[]})", win, t),
            "window.__vlResolve(4, null)");
  EXPECT_EQ(asked, (std::vector<std::string>{"p 1", ""}));
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    setRevealer([this](const std::string& path) -> base::Error {
      shown.push_back(path);
      return refuse;
    });
  }
  void TearDown() override { setRevealer(nullptr); }
  std::string file(std::string_view name) { return home.UserDir() + "/" + std::string(name); }

  testing::FakeHome home{testing::withUI()};
  std::vector<std::string> shown;
  base::Error refuse;
};

TEST_F(Export, TheLogsAndTheRecordsLandInTheUsersFolder) {
  home.daemon().SetUILog(false, "line 1\nline 2 </script>\n");
  home.daemon().SetUILog(true, "older\n");
  ASSERT_FALSE(home.daemon().SetScript(R"J({"routes": {"GET /v1/diag/records": {"answer":
      {"on": true, "records": [{"v": 1, "t": 5, "kind": "host", "what": "wake"},
                               {"v": 1, "t": 6, "kind": "death", "cause": "route_lost", "x": {"y": [1, 2]}}]}}}})J"));
  base::Result<exportResult> r = exportLogs(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->daemon);
  EXPECT_EQ(r->diag, 2);
  EXPECT_EQ(r->dir, home.UserDir());
  EXPECT_EQ(r->why, "");
  EXPECT_EQ(slurp(file("vantrel.log")), "line 1\nline 2 </script>\n");
  EXPECT_EQ(slurp(file("vantrel.log.1")), "older\n");
  EXPECT_EQ(slurp(file("diag.jsonl")),
            "{\"v\":1,\"t\":5,\"kind\":\"host\",\"what\":\"wake\"}\n"
            "{\"v\":1,\"t\":6,\"kind\":\"death\",\"cause\":\"route_lost\",\"x\":{\"y\":[1,2]}}\n");
  for (const char* f : {"vantrel.log", "vantrel.log.1", "diag.jsonl"}) EXPECT_EQ(modeOf(file(f)), 0600u) << f;
  EXPECT_EQ(modeOf(home.UserDir()), 0700u);
  EXPECT_EQ(shown, (std::vector<std::string>{file("vantrel.log")}));
  EXPECT_EQ(encodeExport(*r), "{\"daemon\":true,\"diag\":2,\"dir\":\"" + home.UserDir() + "\",\"why\":\"\"}");

  // No previous log and no records now: the records file goes, the old previous log stays.
  home.daemon().SetUILog(true, std::nullopt);
  ASSERT_FALSE(home.daemon().SetScript(R"J({"routes": {"GET /v1/diag/records": {"answer": {"on": true, "records": []}}}})J"));
  r = exportLogs(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->diag, 0);
  EXPECT_TRUE(r->daemon);
  EXPECT_FALSE(std::filesystem::exists(file("diag.jsonl")));
  EXPECT_EQ(r->why, "");

  // No current log either: why holds the daemon's answer; the records that fail to read are
  // logged, not fatal.
  home.daemon().SetUILog(false, std::nullopt);
  ASSERT_FALSE(home.daemon().SetScript(R"J({"routes": {"GET /v1/diag/records": {"status": 500, "text": "boom"}}})J"));
  shown.clear();
  r = exportLogs(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->daemon);
  EXPECT_EQ(r->why, "로컬 API 가 404 Not Found");
  EXPECT_EQ(r->diag, 0);
  EXPECT_EQ(shown, (std::vector<std::string>{file("gui.log")}));
}

TEST_F(Export, WithoutADaemonOnlyTheWindowsLogIsShown) {
  home.Stop();
  base::Result<exportResult> r = exportLogs(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->daemon);
  EXPECT_EQ(r->diag, 0);
  EXPECT_NE(r->why.find("데몬에게 UI 주소를 못 물었다"), std::string::npos) << r->why;
  EXPECT_EQ(shown, (std::vector<std::string>{file("gui.log")}));
  // A folder that cannot be shown fails the call.
  refuse = base::NewError("no file manager");
  r = exportLogs(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "폴더를 못 열었습니다: no file manager");
}

TEST_F(Export, TextFetchesNameTheirRefusals) {
  base::Result<std::string> ui = uiURLNow(base::Background());
  ASSERT_TRUE(ui.has_value()) << ui.error().Message();
  base::Result<std::string> text = getLocalText(base::Background(), *ui, "/v1/log");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "로컬 API 가 404 Not Found");
  // A token that is not the daemon's.
  std::string wrong = *ui;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  text = getLocalText(base::Background(), wrong, "/v1/log");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "로컬 API 가 401 Unauthorized");
  home.Stop();
  text = getLocalText(base::Background(), *ui, "/v1/log");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Message().starts_with("로컬 API 에 못 닿았다: ")) << text.error().Message();
}

}  // namespace
}  // namespace vantrel::gui
