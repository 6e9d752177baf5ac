// The daemon link against the fake daemon where the app window looks for the real one: the UI
// address asked before every call, the loopback API's answers and refusals, the control-socket
// wrappers, the argument checks that never reach the daemon, the event stream as its reader
// parses it, and the watcher that suppresses repeated states, goes down every 2 s and comes back.
#include "internal/gui/daemonlink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/io.h"
#include "base/json.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/gui/daemon_testing.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;
using fakedaemon::Call;

class StringSource final : public base::Reader {
 public:
  // Hands the text out in chunks of at most `chunk` bytes.
  StringSource(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (at_ == text_.size()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), chunk_, text_.size() - at_});
    std::memcpy(p.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_, at_ = 0;
};

struct Seen {
  std::vector<std::string> states, diags;
};
base::Error readAll(const std::string& text, Seen& seen, bool diag, size_t chunk = 7) {
  StringSource src(text, chunk);
  return readEvents(
      src, [&](std::string_view j) { seen.states.emplace_back(j); },
      diag ? onEvent([&](std::string_view j) { seen.diags.emplace_back(j); }) : onEvent());
}

TEST(DaemonLink, TheStreamIsReadAsItsEventsAre) {
  struct Case {
    std::string name, stream;
    bool diag;
    std::vector<std::string> states, diags;
  };
  const std::vector<Case> cases = {
      {"one", "event: state\ndata: {\"a\":1}\n\n", false, {"{\"a\":1}"}, {}},
      {"spaces and CRs", "event:   state  \r\ndata:   {\"a\":2}   \r\n\r\n", false, {"{\"a\":2}"}, {}},
      {"two data lines", "event: state\ndata: [1,\ndata: 2]\n\n", false, {"[1,\n2]"}, {}},
      {"not JSON", "event: state\ndata: {oops\n\nevent: state\ndata: 3\n\n", false, {"3"}, {}},
      {"other names", "event: unavailable\ndata: {}\n\nevent: ping\ndata: 1\n\n", false, {}, {}},
      {"diag without a callback", "event: diag\ndata: {\"peer\":\"p\"}\n\n", false, {}, {}},
      {"diag", "event: diag\ndata: {\"peer\":\"p\"}\n\nevent: state\ndata: 4\n\n", true, {"4"},
       {"{\"peer\":\"p\"}"}},
      {"a blank line clears", "event: state\n\ndata: 5\n\n", false, {}, {}},
      {"comments and ids", ": hi\nid: 3\nevent: state\nretry: 1\ndata: 6\n\n", false, {"6"}, {}},
      {"no end", "event: state\ndata: 7\n", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    base::Error err = readAll(c.stream, seen, c.diag);
    EXPECT_TRUE(base::Is(err, base::kEOF)) << err.Message();
    EXPECT_EQ(seen.states, c.states);
    EXPECT_EQ(seen.diags, c.diags);
  }
}

TEST(DaemonLink, LinesGrowTo4MiBAndNoFurther) {
  const std::string big = "\"" + std::string(3 << 20, 'x') + "\"";
  Seen seen;
  EXPECT_TRUE(base::Is(readAll("event: state\ndata: " + big + "\n\n", seen, false, 1 << 16),
                       base::kEOF));
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_EQ(seen.states[0], big);

  Seen none;
  base::Error err =
      readAll("event: state\ndata: \"" + std::string(5 << 20, 'y') + "\"\n\n", none, false, 1 << 16);
  EXPECT_EQ(err.Message(), "밀어주기가 끊겼다: bufio.Scanner: token too long");
  EXPECT_TRUE(none.states.empty());
}

TEST(DaemonLink, TheAddressSplitsIntoBaseAndToken) {
  auto a = authFrom("http://127.0.0.1:4040/?token=abc&x=1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->base, "http://127.0.0.1:4040");
  EXPECT_EQ(a->token, "abc");
  EXPECT_EQ(authFrom("http://127.0.0.1:4040/?t=x").error().Message(), "UI 주소에 토큰이 없다");
  EXPECT_EQ(authFrom("http://127.0.0.1:4040/?token=").error().Message(), "UI 주소에 토큰이 없다");
  EXPECT_TRUE(authFrom("::").error().Message().starts_with("UI 주소를 못 읽었다: "));

  EXPECT_EQ(stringArgs({"\"a\""}, 2, "m").error().Message(), "m: 인자 2 개가 필요한데 1 개가 왔다");
  EXPECT_EQ(stringArgs({"\"a\"", "3"}, 2, "m").error().Message(),
            "m: 2 번째 인자가 문자열이 아니다: json: cannot unmarshal number into Go value of type "
            "string");
  EXPECT_EQ(*stringArgs({"\"a\"", "\"b\"", "4"}, 2, "m"), (std::vector<std::string>{"a", "b"}));
}

class DaemonMethods : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mergeAreas(t, {daemonMethods(), updateMethods()})); }
  std::string call(const std::string& method, const std::string& params = "[]") {
    return dispatch("{\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}", win, t);
  }
  std::vector<Call> calls() {
    std::vector<Call> out = home.daemon().Calls();
    return out;
  }
  testing::FakeHome home{testing::withUI()};
  methodTables t;
  rpcWin win;
};

TEST_F(DaemonMethods, TheLoopbackAPIAnswersAsTheDaemonSentIt) {
  home.daemon().SetUIState("{\"devices\": [ {\"id\":\"<x>\"} ]}");
  EXPECT_EQ(call("daemon.state"),
            "window.__vlResolve(1, {\"devices\":[{\"id\":\"\\u003cx\\u003e\"}]})");
  ASSERT_FALSE(home.daemon().SetScript(R"J({"routes": {
      "GET /v1/settings": {"answer": {"language": "ko"}},
      "POST /v1/addresses": {"status": 503, "text": "  not logged in \n"}}})J"));
  EXPECT_EQ(call("daemon.settings"), "window.__vlResolve(1, {\"language\":\"ko\"})");
  EXPECT_EQ(call("daemon.settings", "[null]"), "window.__vlResolve(1, {})");
  EXPECT_EQ(call("daemon.settings", "[{\"kill_switch\": true}]"), "window.__vlResolve(1, {})");
  EXPECT_EQ(call("daemon.addresses"),
            "window.__vlReject(1, \"로컬 API 가 503 Service Unavailable: not logged in\")");
  EXPECT_EQ(call("diag.records", "[\"\", 0]"), "window.__vlResolve(1, {})");
  EXPECT_EQ(call("diag.records", "[\"p 1\", 5]"), "window.__vlResolve(1, {})");
  EXPECT_EQ(call("diag.probe", "[\"p\", \"down\"]"), "window.__vlResolve(1, {})");
  EXPECT_EQ(call("diag.rings"), "window.__vlResolve(1, {})");
  EXPECT_EQ(calls(), (std::vector<Call>{
                         {"GET", "/v1/settings", "null"},
                         {"PATCH", "/v1/settings", "null"},
                         {"PATCH", "/v1/settings", "{\"kill_switch\":true}"},
                         {"POST", "/v1/addresses", "null"},
                         {"GET", "/v1/diag/records", "null"},
                         {"GET", "/v1/diag/records?peer=p+1&since=5", "null"},
                         {"POST", "/v1/diag/probe", "{\"dir\":\"down\",\"peer\":\"p\"}"},
                         {"GET", "/v1/diag/rings", "null"},
                     }));
}

TEST_F(DaemonMethods, ControlSocketCallsAndTheirArgumentChecks) {
  EXPECT_EQ(call("daemon.tunnel", "[\"nas\", true]"), "window.__vlResolve(1, null)");
  EXPECT_EQ(call("daemon.tunnel", "[\"nas\", false]"), "window.__vlResolve(1, null)");
  EXPECT_EQ(call("daemon.rename", "[\"nas\", \"attic\"]"), "window.__vlResolve(1, null)");
  EXPECT_EQ(call("daemon.hurry"), "window.__vlResolve(1, null)");
  EXPECT_EQ(call("daemon.delete", "[\"phone\"]"), "window.__vlResolve(1, null)");
  const std::vector<Call> made = calls();
  struct Check {
    std::string params, method, answer;
  };
  const std::vector<Check> refused = {
      {"[\"nas\"]", "daemon.tunnel", "daemon.tunnel: 어느 기기를 켜고 끌지가 없다"},
      {"[1, true]", "daemon.tunnel",
       "daemon.tunnel: 기기가 문자열이 아니다: json: cannot unmarshal number into Go value of type "
       "string"},
      {"[\"nas\", 1]", "daemon.tunnel",
       "daemon.tunnel: 켜기/끄기가 참거짓이 아니다: json: cannot unmarshal number into Go value of "
       "type bool"},
      {"[\"nas\"]", "daemon.rename", "daemon.rename: 어느 기기를 무엇으로 바꿀지가 없다"},
      {"[\"nas\", 2]", "daemon.rename",
       "daemon.rename: 새 이름이 문자열이 아니다: json: cannot unmarshal number into Go value of "
       "type string"},
      {"[]", "daemon.delete", "daemon.delete: 인자 1 개가 필요한데 0 개가 왔다"},
      {"[\"p\"]", "diag.probe", "diag.probe: 피어와 방향(down·up)이 필요하다"},
      {"[\"p\", 1]", "diag.probe", "diag.probe: 피어와 방향(down·up)이 필요하다"},
      {"[1]", "diag.records",
       "diag.records: 피어가 문자열이 아니다: json: cannot unmarshal number into Go value of type "
       "string"},
      {"[\"p\", \"x\"]", "diag.records",
       "diag.records: since 가 수가 아니다: json: cannot unmarshal string into Go value of type "
       "int64"},
      {"[]", "daemon.update", "daemon.update: 인자 1 개가 필요한데 0 개가 왔다"},
  };
  for (const Check& c : refused) {
    SCOPED_TRACE(c.method + c.params);
    EXPECT_EQ(call(c.method, c.params), rpcReject(1, base::NewError(c.answer)));
  }
  // None of the refused calls reached the daemon.
  EXPECT_EQ(calls(), made);
  EXPECT_EQ(made, (std::vector<Call>{
                      {"POST", "/tunnel", "{\"device\":\"nas\",\"on\":true,\"detach\":true}"},
                      {"POST", "/tunnel", "{\"device\":\"nas\",\"on\":false}"},
                      {"PATCH", "/devices", "{\"device\":\"nas\",\"name\":\"attic\"}"},
                      {"POST", "/signaling/hurry", "{}"},
                      {"DELETE", "/devices", "{\"device\":\"phone\"}"},
                  }));
  ASSERT_FALSE(home.daemon().SetScript(
      R"J({"routes": {"POST /tunnel": {"status": 404, "text": "no device named nas"}}})J"));
  EXPECT_EQ(call("daemon.tunnel", "[\"nas\", true]"),
            rpcReject(1, base::NewError("the daemon answering is older than this binary")));
}

TEST(DaemonLinkWithout, ADaemonWithoutTheLoopbackRouteIsOutdated) {
  testing::FakeHome home;  // no GET /ui: a daemon older than the route
  base::Result<std::string> ui = uiURLNow(base::Background());
  ASSERT_FALSE(ui.has_value());
  EXPECT_TRUE(base::Is(ui.error(), ipc::ErrOutdatedDaemon));
  EXPECT_EQ(ui.error().Message(),
            "데몬에게 UI 주소를 못 물었다: the daemon answering is older than this binary");
  home.Stop();
  ui = uiURLNow(base::Background());
  EXPECT_TRUE(base::Is(ui.error(), ipc::ErrNotRunning)) << ui.error().Message();
}

// The watcher on the virtual clock: states pass once each per connection, a daemon that went
// away gives a down every 2 s, one that comes back brings its state again.
TEST(DaemonLinkWatch, StatesOnceDownEveryTwoSecondsAndBack) {
  testing::FakeHome home{testing::withUI()};
  base::VirtualClock clock;
  std::mutex mu;
  std::vector<std::string> states, downs;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  home.daemon().SetUIState("{\"n\":0}");
  std::thread watcher([&, ctx = ctx] {
    watchDaemon(
        ctx,
        [&](std::string_view s) {
          std::lock_guard lk(mu);
          states.emplace_back(s);
        },
        nullptr,
        [&](const base::Error& err) {
          std::lock_guard lk(mu);
          downs.push_back(err.Message());
        },
        clock);
  });
  auto seen = [&](size_t n_states, size_t n_downs) {
    return Eventually([&] {
      std::lock_guard lk(mu);
      return states.size() == n_states && downs.size() == n_downs;
    });
  };
  ASSERT_TRUE(seen(1, 0));
  ASSERT_TRUE(Eventually([&] { return home.daemon().EventStreams() == 1; }));
  home.daemon().SetUIState("{\"n\":0}");
  home.daemon().SetUIState("{\"n\":1}");
  home.daemon().SetUIState("{\"n\":1}");
  home.daemon().SetUIState("{\"n\":2}");
  ASSERT_TRUE(seen(3, 0));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(states, (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}"}));
  }

  // The daemon stops: the stream ends (no down), then each attempt 2 s apart fails.
  home.Stop();
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
    clock.Advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(seen(3, i - 1));
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen(3, i));
  }
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(downs[0].starts_with("데몬에게 UI 주소를 못 물었다: ")) << downs[0];
  }

  // Back, on a new port and token: the same state as before is passed on again.
  home.Restart();
  home.daemon().SetUIState("{\"n\":2}");
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(20)));
  clock.Advance(kWatchRetry);
  ASSERT_TRUE(seen(4, 3));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(states.back(), "{\"n\":2}");
  }
  cancel();
  home.Stop();
  watcher.join();
}

}  // namespace
}  // namespace vantrel::gui
